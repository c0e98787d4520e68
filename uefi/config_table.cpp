// Lookup of a configuration table by GUID, and the removal of one that the loader installed.

#include "common/mem.h"
#include "uefi/loader.h"

extern "C" void* find_config_table(EFI_GUID guid)
{
    const EFI_CONFIGURATION_TABLE* tables = system_table->ConfigurationTable;
    for (UINTN i = 0; i < system_table->NumberOfTableEntries; ++i)
        if (memcmp(&tables[i].VendorGuid, &guid, sizeof guid) == 0)
            return tables[i].VendorTable;  // the firmware's order: the first match wins
    return nullptr;
}

extern "C" void remove_config_table(const EFI_GUID& guid, void* block)
{
    EFI_BOOT_SERVICES* bs = system_table->BootServices;
    // Freeing a block that an entry still names would hand freed memory to whoever reads
    // the table next.
    if (!EFI_ERROR(bs->InstallConfigurationTable(efi_guid_arg(guid), nullptr)))
        bs->FreePool(block);
}
