// Memory-map snapshots: a copy of the firmware's memory map in a memory_map_record with room
// for 32 more descriptors, optionally installed as a configuration table for the kernel.

#include "uefi/loader.h"

extern "C" bool memory_descriptor_size_usable(UINT32 descriptor_size)
{
    return descriptor_size >= sizeof(EFI_MEMORY_DESCRIPTOR) &&
           descriptor_size % alignof(EFI_MEMORY_DESCRIPTOR) == 0;
}

extern "C" EFI_STATUS snapshot_memory_map(memory_map_record** map, int install)
{
    EFI_BOOT_SERVICES* bs = system_table->BootServices;

    // Size query: only EFI_BUFFER_TOO_SMALL tells the size of the map.
    UINTN map_size = 0;
    UINTN key = 0;
    UINTN descriptor_size = 0;
    UINT32 descriptor_version = 0;
    EFI_STATUS status =
        bs->GetMemoryMap(&map_size, nullptr, &key, &descriptor_size, &descriptor_version);
    if (status != EFI_BUFFER_TOO_SMALL)
        return EFI_LOAD_ERROR;

    // Room for 32 more descriptors than the map had: the allocation below, and later ones
    // (the exit's retry), may grow it. Summed in 64 bits: sizes from the firmware that pass
    // 4 GiB with the record's header describe no block that could be allocated, and in 32 bits
    // would wrap to a small one that the fill overruns.
    const UINT64 wide = static_cast<UINT64>(map_size) +
                        static_cast<UINT64>(MEMORY_MAP_SPARE_DESCRIPTORS) * descriptor_size;
    if (wide > 0xffffffffull - sizeof(memory_map_record))
        return EFI_OUT_OF_RESOURCES;
    const UINT32 capacity = static_cast<UINT32>(wide);
    memory_map_record* record = nullptr;
    status = bs->AllocatePool(install ? EfiACPIReclaimMemory : EfiLoaderData,
                              sizeof(memory_map_record) + capacity,
                              reinterpret_cast<void**>(&record));
    if (EFI_ERROR(status))
        return status;

    // Installed before it is filled: the installation itself may change the map, and the copy
    // must describe the map as it is after every allocation.
    if (install) {
        status = bs->InstallConfigurationTable(efi_guid_arg(BOOT_MEMORY_MAP_TABLE_GUID), record);
        if (EFI_ERROR(status)) {
            bs->FreePool(record);
            return status;
        }
    }

    record->size = capacity;
    record->capacity = capacity;
    status = bs->GetMemoryMap(&record->size,
                              reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(record->descriptors),
                              &record->key, &record->descriptor_size,
                              &record->descriptor_version);
    if (EFI_ERROR(status)) {
        if (install)
            remove_config_table(BOOT_MEMORY_MAP_TABLE_GUID, record);
        else
            bs->FreePool(record);
        return status;
    }

    *map = record;
    return EFI_SUCCESS;
}
