// InstallConfigurationTable over the machine's configuration tables.

#include "support/fake_uefi/machine.h"

namespace fake_uefi {
namespace {

// The log text is built before the arguments are checked, so it has to cope with a null GUID
// itself. A null table is passed on, leaving its meaning to the machine's table service.
EFI_STATUS EFIAPI install_configuration_table(EFI_GUID* guid, VOID* table)
{
    ServiceCall call("InstallConfigurationTable",
                     (guid ? guid_text(*guid) : std::string("(null)")) + strprintf(" %p", table));
    if (call.injected())
        return call.status();
    if (guid == nullptr)
        return call.finish(EFI_INVALID_PARAMETER);
    return call.finish(call.machine().install_table_service(*guid, table));
}

}  // namespace
}  // namespace fake_uefi

FAKE_UEFI_EXTENSION(config_tables)
{
    machine.boot_services().InstallConfigurationTable = &fake_uefi::install_configuration_table;
}
