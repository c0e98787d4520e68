// The last stage of the boot sequence: the kernel's device tree, the exit from boot services
// with the final memory map written into it, the runtime virtual map, and the hand-over to the
// start-up code. It returns only on failure, with EFI_LOAD_ERROR (or the status of the runtime
// buffer's sizing), after releasing what it took.
//
// Source of the tree: files named by "dtb=" only when Secure Boot is found disabled, else the
// firmware's device-tree table, else a new empty tree. A tree of the firmware's is only read.

#include "common/mem.h"
#include "uefi/loader.h"

namespace {

EFI_STATUS on_final_memory_map_callback(memory_map_record* map, void* context)
{
    return on_final_memory_map(map, static_cast<exit_context*>(context));
}

// After a failed SetVirtualAddressMap the firmware runs at its physical addresses, and the
// kernel must not take the layout for granted: every runtime region says "not mapped".
void mark_runtime_regions_unmapped(memory_map_record* map)
{
    // The layout has walked this map: its descriptor size is a whole record or more.
    for (UINT32 offset = 0; map->size - offset >= map->descriptor_size;
         offset += map->descriptor_size) {
        EFI_MEMORY_DESCRIPTOR* d =
            reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(map->descriptors + offset);
        if (d->Attribute & EFI_MEMORY_RUNTIME)
            d->VirtualStart = ~0ull;
    }
}

}  // namespace

extern "C" EFI_STATUS prepare_device_tree_and_leave_firmware(
    EFI_HANDLE image_handle, EFI_LOADED_IMAGE_PROTOCOL* loaded_image, UINT32 image_addr,
    char* cmdline)
{
    EFI_BOOT_SERVICES* bs = system_table->BootServices;
    exit_context context;
    memset(&context, 0, sizeof context);
    UINTN descriptor_size = 0;
    UINT32 descriptor_version = 0;

    if (!no_virtual_map) {
        void* buffer = nullptr;
        EFI_STATUS status = alloc_runtime_descriptor_buffer(
            &buffer, &descriptor_size, &descriptor_version, &context.runtime_buffer_size);
        if (EFI_ERROR(status)) {
            log_printf(LOG_ERR "ERROR: Unable to retrieve UEFI memory map.\n");
            log_printf(LOG_ERR "ERROR: Failed to update FDT and exit boot services\n");
            return status;
        }
        context.runtime_descriptors = static_cast<EFI_MEMORY_DESCRIPTOR*>(buffer);
    }

    UINT32 source_tree = 0;  // from files: ours to release on failure
    UINT32 tree_size = 0;
    const void* source = nullptr;
    UINT32 new_tree = 0;

    if (query_secure_boot_state() == secure_boot_disabled) {
        EFI_STATUS status = load_files_named_by_option(loaded_image, u"dtb=", 8, 0xffffffffu,
                                                       0xffffffffu, &source_tree, &tree_size);
        if (status == EFI_SUCCESS) {
            source = reinterpret_cast<const void*>(static_cast<uintptr_t>(source_tree));
        } else {
            source_tree = 0;
            tree_size = 0;
            if (status != EFI_NOT_READY) {
                log_printf(LOG_ERR "ERROR: Failed to load device tree!\n");
                goto fail;
            }
        }
    } else if (strstr(cmdline, "dtb=") != nullptr) {
        log_printf(LOG_ERR "ERROR: Ignoring DTB from command line.\n");
    }

    if (source != nullptr) {
        log_printf(LOG_INFO "Using DTB from command line\n");
    } else {
        UINTN size = 0;
        source = find_firmware_device_tree(&size);
        if (source != nullptr) {
            tree_size = size;
            log_printf(LOG_INFO "Using DTB from configuration table\n");
        } else {
            log_printf(LOG_INFO "Generating empty DTB\n");
        }
    }

    // The last message on the way to the kernel.
    log_printf(LOG_INFO "Exiting boot services...\n");

    if (EFI_ERROR(alloc_pages_below(KERNEL_TREE_SIZE, &new_tree, 0xffffffffu))) {
        log_printf(LOG_ERR "ERROR: Unable to allocate memory for new device tree.\n");
        goto fail;
    }
    {
        void* tree = reinterpret_cast<void*>(static_cast<uintptr_t>(new_tree));
        if (fill_kernel_device_tree(tree, source, tree_size, cmdline) != 0) {
            log_printf(LOG_ERR "ERROR: Unable to construct new device tree.\n");
            free_page_range(KERNEL_TREE_SIZE, new_tree);
            goto fail;
        }

        context.device_tree = tree;
        if (EFI_ERROR(exit_boot_services_with_retry(image_handle, &context,
                                                    &on_final_memory_map_callback))) {
            // After an ExitBootServices call that answered EFI_INVALID_PARAMETER boot services
            // may be partly shut down: the console and the memory services are not called
            // again, and what the stage took stays where it is.
            if (boot_services_may_be_down)
                return EFI_LOAD_ERROR;
            log_printf(LOG_ERR "ERROR: Exit boot services failed.\n");
            free_page_range(KERNEL_TREE_SIZE, new_tree);
            goto fail;
        }

        // Boot services are gone: one runtime call, then the hand-over. Nothing is printed or
        // released from here on.
        if (!no_virtual_map) {
            EFI_STATUS status = system_table->RuntimeServices->SetVirtualAddressMap(
                context.runtime_descriptor_count * descriptor_size, descriptor_size,
                descriptor_version, context.runtime_descriptors);
            if (status != EFI_SUCCESS)
                mark_runtime_regions_unmapped(context.map);
        }
        record_exit_cpu_state();
        uefi_boot_continue(image_addr, tree, load_be32(static_cast<UINT8*>(tree) + 4));
    }

fail:
    if (source_tree != 0)
        free_page_range(tree_size, source_tree);
    if (!no_virtual_map)
        bs->FreePool(context.runtime_descriptors);
    log_printf(LOG_ERR "ERROR: Failed to update FDT and exit boot services\n");
    return EFI_LOAD_ERROR;
}
