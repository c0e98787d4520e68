/*
 * UEFI variables: the attribute bits and the vendor GUID of the globally defined variables.
 */
#ifndef KELTU_UEFI_EFI_VARIABLE_H
#define KELTU_UEFI_EFI_VARIABLE_H

#include "uefi/efi.h"

#define EFI_VARIABLE_NON_VOLATILE 0x00000001u
#define EFI_VARIABLE_BOOTSERVICE_ACCESS 0x00000002u
#define EFI_VARIABLE_RUNTIME_ACCESS 0x00000004u

constexpr EFI_GUID EFI_GLOBAL_VARIABLE =
    EFI_GUID_INIT(0x8be4df61, 0x93ca, 0x11d2, 0xaa, 0x0d, 0x00, 0xe0, 0x98, 0x03, 0x2b, 0x8c);

#endif
