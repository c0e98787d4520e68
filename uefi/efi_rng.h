/*
 * EFI_RNG_PROTOCOL: the firmware's random number generator, in its 32-bit ARM layout (pinned
 * below), and the algorithm GUID that the loader asks for by name.
 */
#ifndef KELTU_UEFI_EFI_RNG_H
#define KELTU_UEFI_EFI_RNG_H

#include "uefi/efi.h"

constexpr EFI_GUID EFI_RNG_PROTOCOL_GUID =
    EFI_GUID_INIT(0x3152bca5, 0xeade, 0x433d, 0x86, 0x2e, 0xc0, 0x1c, 0xdc, 0x29, 0x1f, 0x44);

/* An algorithm is named by a GUID. */
typedef EFI_GUID EFI_RNG_ALGORITHM;

/* Raw entropy straight from the noise source, without a deterministic generator after it. */
constexpr EFI_RNG_ALGORITHM EFI_RNG_ALGORITHM_RAW =
    EFI_GUID_INIT(0xe43176d7, 0xb6e8, 0x4827, 0xb7, 0x84, 0x7f, 0xfd, 0xc4, 0xb6, 0x85, 0x61);

struct EFI_RNG_PROTOCOL;

/* The supported algorithms: EFI_BUFFER_TOO_SMALL with the size needed when the list does not
 * fit. */
typedef EFI_STATUS(EFIAPI* EFI_RNG_GET_INFO)(struct EFI_RNG_PROTOCOL* This,
                                             UINTN* RNGAlgorithmListSize,
                                             EFI_RNG_ALGORITHM* RNGAlgorithmList);
/* RNGValueLength bytes of the algorithm (NULL: the driver's default) into RNGValue;
 * EFI_UNSUPPORTED for an algorithm the driver does not offer. */
typedef EFI_STATUS(EFIAPI* EFI_RNG_GET_RNG)(struct EFI_RNG_PROTOCOL* This,
                                            EFI_RNG_ALGORITHM* RNGAlgorithm,
                                            UINTN RNGValueLength, UINT8* RNGValue);

typedef struct EFI_RNG_PROTOCOL {
    EFI_RNG_GET_INFO GetInfo;
    EFI_RNG_GET_RNG GetRNG;
} EFI_RNG_PROTOCOL;
static_assert(offsetof(EFI_RNG_PROTOCOL, GetInfo) == 0, "EFI_RNG_PROTOCOL layout");
static_assert(offsetof(EFI_RNG_PROTOCOL, GetRNG) == 4, "EFI_RNG_PROTOCOL layout");
static_assert(sizeof(EFI_RNG_PROTOCOL) == 8, "EFI_RNG_PROTOCOL layout");

#endif
