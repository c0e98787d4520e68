// The PE/COFF entry point: system table, loaded image, command line and options, the booting
// line, then the boot sequence. Control comes back here only when the boot has failed; the
// status then goes back to the firmware.

#include "uefi/loader.h"

namespace {

// The built-in default command line, parsed when the load options give an empty one.
constexpr char empty_string[] = "";

}  // namespace

extern "C" {

EFI_SYSTEM_TABLE* system_table = nullptr;

EFI_STATUS take_command_line(EFI_LOADED_IMAGE_PROTOCOL* loaded_image, char** cmdline)
{
    UINT32 size = 0;
    char* line = load_options_to_cmdline(loaded_image, &size);
    if (line == nullptr) {
        log_printf(LOG_ERR "ERROR: getting command line via LOADED_IMAGE_PROTOCOL\n");
        return EFI_OUT_OF_RESOURCES;
    }

    EFI_STATUS status = EFI_SUCCESS;
    if (line[0] == '\0')
        status = parse_boot_options(empty_string);
    if (!EFI_ERROR(status))
        status = parse_boot_options(line);
    if (EFI_ERROR(status)) {
        log_printf(LOG_ERR "ERROR: Failed to parse options\n");
        system_table->BootServices->FreePool(line);
        return status;
    }

    // From here on the line stays allocated: it becomes the device tree's "bootargs".
    *cmdline = line;
    return EFI_SUCCESS;
}

EFI_STATUS uefi_image_entry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable)
{
    system_table = SystemTable;
    if (SystemTable->Hdr.Signature != EFI_SYSTEM_TABLE_SIGNATURE)
        return EFI_INVALID_PARAMETER;  // no console can be trusted: nothing is printed

    EFI_LOADED_IMAGE_PROTOCOL* loaded_image = nullptr;
    EFI_STATUS status = SystemTable->BootServices->HandleProtocol(
        ImageHandle, efi_guid_arg(EFI_LOADED_IMAGE_PROTOCOL_GUID),
        reinterpret_cast<void**>(&loaded_image));
    if (EFI_ERROR(status)) {
        log_printf(LOG_ERR "ERROR: Failed to get loaded image protocol\n");
        return status;
    }

    char* cmdline = nullptr;
    status = take_command_line(loaded_image, &cmdline);
    if (EFI_ERROR(status))
        return status;

    // The options are parsed already, so "quiet" drops this line.
    log_printf(LOG_INFO "Booting Keltu Kernel...\n");

    UINT32 image_addr = 0;
    UINT32 image_alloc_size = 0;
    UINT32 reserve_addr = 0;
    UINT32 reserve_length = 0;
    status = place_kernel_image(&image_addr, &image_alloc_size, &reserve_addr, &reserve_length,
                                loaded_image, ImageHandle);
    if (EFI_ERROR(status)) {
        log_printf(LOG_ERR "ERROR: Failed to relocate kernel\n");
        return status;
    }

    status = run_boot_sequence(ImageHandle, loaded_image, image_addr, cmdline);

    // Only a failed boot comes back: the kernel's window goes back to the firmware (the image
    // itself lies inside it, so image_alloc_size is 0 and frees nothing), unless the firmware
    // may have shut boot services down in a failed exit.
    if (!boot_services_may_be_down) {
        free_page_range(image_alloc_size, image_addr);
        free_page_range(reserve_length, reserve_addr);
    }
    return status;
}

}  // extern "C"
