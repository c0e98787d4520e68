/*
 * EFI_LOAD_FILE2_PROTOCOL: a device that hands out one file's bytes (the loader's initrd
 * source); 32-bit ARM layout, pinned below.
 */
#ifndef KELTU_UEFI_EFI_LOAD_FILE_H
#define KELTU_UEFI_EFI_LOAD_FILE_H

#include "uefi/efi.h"

struct EFI_LOAD_FILE2_PROTOCOL;

typedef EFI_STATUS(EFIAPI* EFI_LOAD_FILE2)(EFI_LOAD_FILE2_PROTOCOL* This,
                                           EFI_DEVICE_PATH_PROTOCOL* FilePath, BOOLEAN BootPolicy,
                                           UINTN* BufferSize, VOID* Buffer);

struct EFI_LOAD_FILE2_PROTOCOL {
    EFI_LOAD_FILE2 LoadFile;
};
static_assert(sizeof(EFI_LOAD_FILE2_PROTOCOL) == 4, "EFI_LOAD_FILE2_PROTOCOL layout");

constexpr EFI_GUID EFI_LOAD_FILE2_PROTOCOL_GUID =
    EFI_GUID_INIT(0x4006c0c1, 0xfcb3, 0x403e, 0x99, 0x6d, 0x4a, 0x6c, 0x87, 0x24, 0xe0, 0x6d);

#endif
