// The firmware's own configuration tables; see firmware_tables.h.

#include "support/fake_uefi/firmware_tables.h"

#include "uefi/loader.h"

namespace fake_uefi {

// The blob is copied into the machine's state first and the copy's address is installed, so the
// caller's vector may go away. There is one copy: a later call replaces it.
void* add_device_tree_table(Machine& m, const std::vector<uint8_t>& blob)
{
    FirmwareTables& t = m.state<FirmwareTables>();
    t.device_tree = blob;
    m.add_table(EFI_DTB_TABLE_GUID, t.device_tree.data());
    return t.device_tree.data();
}

// The table lives in the machine's state, so its address outlasts this call.
void add_rt_properties_table(Machine& m, UINT32 runtime_services_supported)
{
    FirmwareTables& t = m.state<FirmwareTables>();
    t.rt_properties.Version = EFI_RT_PROPERTIES_TABLE_VERSION;
    t.rt_properties.Length = sizeof(EFI_RT_PROPERTIES_TABLE);
    t.rt_properties.RuntimeServicesSupported = runtime_services_supported;
    m.add_table(EFI_RT_PROPERTIES_TABLE_GUID, &t.rt_properties);
}

}  // namespace fake_uefi
