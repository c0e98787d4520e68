// The boot sequence: the steps that prepare the firmware state for the kernel, in their fixed
// order, ending in the device-tree and firmware-exit stage, which returns only on failure.

#include "uefi/loader.h"

namespace {

// A firmware without SetVirtualAddressMap (by its runtime-properties table) turns the virtual
// map off. A table that offers the service never turns it back on.
void check_runtime_properties()
{
    const EFI_RT_PROPERTIES_TABLE* rt =
        static_cast<const EFI_RT_PROPERTIES_TABLE*>(find_config_table(EFI_RT_PROPERTIES_TABLE_GUID));
    const UINT32 supported =
        rt != nullptr ? rt->RuntimeServicesSupported & EFI_RT_SUPPORTED_ALL : EFI_RT_SUPPORTED_ALL;
    if (!(supported & EFI_RT_SUPPORTED_SET_VIRTUAL_ADDRESS_MAP))
        no_virtual_map = 1;
}

// An empty memory-reservation list for the kernel. Soft: the boot goes on without it.
void install_memreserve_record()
{
    EFI_BOOT_SERVICES* bs = system_table->BootServices;
    memreserve_record* record = nullptr;
    if (EFI_ERROR(bs->AllocatePool(EfiLoaderData, sizeof(memreserve_record),
                                   reinterpret_cast<void**>(&record)))) {
        log_printf(LOG_ERR "ERROR: Failed to allocate memreserve entry!\n");
        return;
    }
    record->size = 0;
    record->count = 0;
    record->next = 0;
    if (EFI_ERROR(bs->InstallConfigurationTable(efi_guid_arg(MEMRESERVE_TABLE_GUID), record))) {
        log_printf(LOG_ERR "ERROR: Failed to install memreserve config table!\n");
        bs->FreePool(record);
    }
    // Once installed, the kernel finds the record through the configuration table.
}

// The graphics step (soft and silent): only when at least one graphics output handle exists is
// the display-info block created; a set-up that fails takes the block away again at once.
display_info_block* set_up_graphics()
{
    UINTN handles_size = 0;
    if (system_table->BootServices->LocateHandle(ByProtocol,
                                                 efi_guid_arg(EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID),
                                                 nullptr, &handles_size,
                                                 nullptr) != EFI_BUFFER_TOO_SMALL)
        return nullptr;
    display_info_block* block = create_display_info_block_forwarder();
    if (block != nullptr &&
        EFI_ERROR(setup_graphics_output(block, efi_guid_arg(EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID),
                                        handles_size))) {
        free_display_info_block(block);
        block = nullptr;
    }
    return block;
}

// The initrd lies within 512 MiB above the image's 4 MiB-aligned address, where the kernel's
// early mappings reach it. An image so high that this passes 4 GiB takes the top of the 32-bit
// space as the limit: every page the firmware can give is below it.
UINT32 initrd_hard_limit(UINT32 image_addr)
{
    const UINT32 base = image_addr & ~0x3fffffu;
    return base >= 0xe0000000u ? 0xffffffffu : base + 0x20000000u;
}

}  // namespace

extern "C" EFI_STATUS run_boot_sequence(EFI_HANDLE image_handle,
                                        EFI_LOADED_IMAGE_PROTOCOL* loaded_image,
                                        UINT32 image_addr, char* cmdline)
{
    // The processor check is the only fatal step before the device tree; on failure its own
    // table is already removed.
    EFI_STATUS status = check_cpu_and_record_entry_state();
    if (EFI_ERROR(status))
        return status;
    display_info_block* display_info = set_up_graphics();
    install_tpm_event_log_table();
    load_initrd(loaded_image, 0xffffffff, initrd_hard_limit(image_addr), nullptr);
    install_random_seed_table();  // soft: warns on failure, the boot goes on
    check_runtime_properties();
    install_memreserve_record();
    status = prepare_device_tree_and_leave_firmware(image_handle, loaded_image, image_addr,
                                                    cmdline);
    // A failed boot leaves no framebuffer description, unless the failure came after the
    // firmware may already have shut its boot services down: then nothing is freed.
    if (!boot_services_may_be_down)
        free_display_info_block(display_info);
    return status;
}
