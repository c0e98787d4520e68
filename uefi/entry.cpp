// UEFI entry point. The loader is not built yet: the firmware gets EFI_UNSUPPORTED back.

#include "uefi/loader.h"

extern "C" {

EFI_SYSTEM_TABLE* system_table = nullptr;

EFI_STATUS uefi_image_entry(EFI_HANDLE, EFI_SYSTEM_TABLE* SystemTable)
{
    system_table = SystemTable;
    return EFI_UNSUPPORTED;
}

}  // extern "C"
