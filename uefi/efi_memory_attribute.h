/*
 * EFI_MEMORY_ATTRIBUTE_PROTOCOL: reading and changing the access attributes (EFI_MEMORY_RP,
 * EFI_MEMORY_RO, EFI_MEMORY_XP) of a memory range, in its 32-bit ARM layout (pinned below).
 * Addresses, lengths and attributes are 64-bit arguments even on this 32-bit machine.
 */
#ifndef KELTU_UEFI_EFI_MEMORY_ATTRIBUTE_H
#define KELTU_UEFI_EFI_MEMORY_ATTRIBUTE_H

#include "uefi/efi.h"

constexpr EFI_GUID EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID =
    EFI_GUID_INIT(0xf4560cf6, 0x40ec, 0x4b4a, 0xa1, 0x92, 0xbf, 0x1d, 0x57, 0xd0, 0xb1, 0x89);

struct EFI_MEMORY_ATTRIBUTE_PROTOCOL;

/* The access attributes that the whole range has (EFI_NO_MAPPING when they differ within it). */
typedef EFI_STATUS(EFIAPI* EFI_GET_MEMORY_ATTRIBUTES)(
    struct EFI_MEMORY_ATTRIBUTE_PROTOCOL* This, EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length,
    UINT64* Attributes);
/* Adds the given access attributes to the range. */
typedef EFI_STATUS(EFIAPI* EFI_SET_MEMORY_ATTRIBUTES)(
    struct EFI_MEMORY_ATTRIBUTE_PROTOCOL* This, EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length,
    UINT64 Attributes);
/* Takes the given access attributes off the range. */
typedef EFI_STATUS(EFIAPI* EFI_CLEAR_MEMORY_ATTRIBUTES)(
    struct EFI_MEMORY_ATTRIBUTE_PROTOCOL* This, EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length,
    UINT64 Attributes);

typedef struct EFI_MEMORY_ATTRIBUTE_PROTOCOL {
    EFI_GET_MEMORY_ATTRIBUTES GetMemoryAttributes;
    EFI_SET_MEMORY_ATTRIBUTES SetMemoryAttributes;
    EFI_CLEAR_MEMORY_ATTRIBUTES ClearMemoryAttributes;
} EFI_MEMORY_ATTRIBUTE_PROTOCOL;
static_assert(offsetof(EFI_MEMORY_ATTRIBUTE_PROTOCOL, GetMemoryAttributes) == 0,
              "EFI_MEMORY_ATTRIBUTE_PROTOCOL layout");
static_assert(offsetof(EFI_MEMORY_ATTRIBUTE_PROTOCOL, SetMemoryAttributes) == 4,
              "EFI_MEMORY_ATTRIBUTE_PROTOCOL layout");
static_assert(offsetof(EFI_MEMORY_ATTRIBUTE_PROTOCOL, ClearMemoryAttributes) == 8,
              "EFI_MEMORY_ATTRIBUTE_PROTOCOL layout");
static_assert(sizeof(EFI_MEMORY_ATTRIBUTE_PROTOCOL) == 12, "EFI_MEMORY_ATTRIBUTE_PROTOCOL layout");

#endif
