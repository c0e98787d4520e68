// The device-tree and firmware-exit stage. Not part of this loader yet: the stage fails as it
// does on any failure of its own, with its message and EFI_LOAD_ERROR, and the boot sequence
// unwinds to the firmware.

#include "uefi/loader.h"

extern "C" EFI_STATUS prepare_device_tree_and_leave_firmware(
    EFI_HANDLE image_handle, EFI_LOADED_IMAGE_PROTOCOL* loaded_image, UINT32 image_addr,
    char* cmdline)
{
    (void)image_handle;
    (void)loaded_image;
    (void)image_addr;
    (void)cmdline;
    log_printf(LOG_ERR "ERROR: Failed to update FDT and exit boot services\n");
    return EFI_LOAD_ERROR;
}
