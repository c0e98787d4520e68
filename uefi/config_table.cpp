// Lookup of a configuration table by GUID.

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
