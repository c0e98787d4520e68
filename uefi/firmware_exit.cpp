// Leaving boot services: the buffer for the runtime map, sized before the tree is built; the
// final memory-map snapshot, installed for the kernel; the callback that lays out the runtime
// virtual map and writes the final map into the tree; ExitBootServices with its one retry.
//
// From the snapshot to each ExitBootServices call nothing allocates, frees or prints: any of
// those would change the memory map and with it the key. The callback calls no firmware
// service at all.

#include <libfdt.h>

#include "uefi/loader.h"

extern "C" {

UINT8 boot_services_may_be_down = 0;

EFI_STATUS alloc_runtime_descriptor_buffer(void** buffer, UINTN* descriptor_size,
                                           UINT32* descriptor_version, UINT32* buffer_size)
{
    EFI_BOOT_SERVICES* bs = system_table->BootServices;
    UINTN size = 0;
    UINTN key = 0;
    if (bs->GetMemoryMap(&size, nullptr, &key, descriptor_size, descriptor_version) !=
        EFI_BUFFER_TOO_SMALL)
        return EFI_LOAD_ERROR;
    EFI_STATUS status = bs->AllocatePool(EfiLoaderData, size, buffer);
    if (!EFI_ERROR(status))
        *buffer_size = size;
    return status;
}

EFI_STATUS exit_boot_services_with_retry(EFI_HANDLE image_handle, void* context,
                                         final_map_callback callback)
{
    EFI_BOOT_SERVICES* bs = system_table->BootServices;
    if (disable_pci_dma)
        disable_pci_bus_mastering();

    memory_map_record* map = nullptr;
    EFI_STATUS status = snapshot_memory_map(&map, 1);
    if (EFI_ERROR(status))
        return status;

    status = callback(map, context);
    if (EFI_ERROR(status)) {
        remove_config_table(BOOT_MEMORY_MAP_TABLE_GUID, map);
        return status;
    }

    status = bs->ExitBootServices(image_handle, map->key);
    if (status != EFI_INVALID_PARAMETER)
        return status;

    // The map changed after the snapshot (an event of the firmware's own). The firmware may
    // have shut parts of boot services down in that call; only GetMemoryMap and
    // ExitBootServices may be called now. The same record is refilled in place, the layout and
    // the tree's values are made again, and the second answer decides.
    boot_services_may_be_down = 1;
    map->size = map->capacity;
    status = bs->GetMemoryMap(&map->size,
                              reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(map->descriptors),
                              &map->key, &map->descriptor_size, &map->descriptor_version);
    if (EFI_ERROR(status))
        return status;

    status = callback(map, context);
    if (EFI_ERROR(status))
        return status;
    return bs->ExitBootServices(image_handle, map->key);
}

EFI_STATUS on_final_memory_map(memory_map_record* map, exit_context* context)
{
    context->map = map;
    EFI_STATUS layout = assign_runtime_virtual_addresses(
        reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(map->descriptors), map->size,
        map->descriptor_size, context->runtime_descriptors, &context->runtime_descriptor_count,
        context->runtime_buffer_size);
    if (EFI_ERROR(layout))
        return layout;

    void* tree = context->device_tree;
    int chosen = fdt_path_offset(tree, "/chosen");
    if (chosen < 0)
        return EFI_LOAD_ERROR;

    UINT8 start[8] = {0, 0, 0, 0};
    store_be32(start + 4, static_cast<UINT32>(reinterpret_cast<uintptr_t>(map->descriptors)));
    UINT8 size[4], descriptor_size[4], descriptor_version[4];
    store_be32(size, map->size);
    store_be32(descriptor_size, map->descriptor_size);
    store_be32(descriptor_version, map->descriptor_version);
    if (fdt_setprop_inplace(tree, chosen, "keltu,uefi-mmap-start", start, 8) != 0 ||
        fdt_setprop_inplace(tree, chosen, "keltu,uefi-mmap-size", size, 4) != 0 ||
        fdt_setprop_inplace(tree, chosen, "keltu,uefi-mmap-desc-size", descriptor_size, 4) != 0 ||
        fdt_setprop_inplace(tree, chosen, "keltu,uefi-mmap-desc-ver", descriptor_version, 4) != 0)
        return EFI_LOAD_ERROR;
    return EFI_SUCCESS;
}

}  // extern "C"
