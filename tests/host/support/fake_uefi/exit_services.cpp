// ExitBootServices and SetVirtualAddressMap; see exit_services.h.

#include "support/fake_uefi/exit_services.h"

#include <cstring>

#include "support/fake_uefi/pages.h"

namespace fake_uefi {

// The machine pointer is set only by a successful exit, so without one there is nothing to report.
// The scan starts just after the logged exit call; SetVirtualAddressMap is the one service allowed
// from there on.
void ExitServices::report(std::vector<std::string>& findings) const
{
    if (!exited || machine == nullptr)
        return;
    const std::vector<Call>& calls = machine->calls();
    for (size_t i = exit_call_index + 1; i < calls.size(); ++i)
        if (calls[i].service != "SetVirtualAddressMap")
            findings.push_back("call of " + calls[i].service + " after ExitBootServices");
}

// Unlike report(), this lists SetVirtualAddressMap too, so a test can check the exact sequence.
std::vector<std::string> calls_after_exit(Machine& m)
{
    std::vector<std::string> out;
    ExitServices& e = m.state<ExitServices>();
    if (!e.exited)
        return out;
    const std::vector<Call>& calls = m.calls();
    for (size_t i = e.exit_call_index + 1; i < calls.size(); ++i)
        out.push_back(calls[i].service);
    return out;
}

namespace {

EFI_STATUS EFIAPI exit_boot_services(EFI_HANDLE image_handle, UINTN key)
{
    ServiceCall call("ExitBootServices", strprintf("key=%#x", key));
    Machine& m = call.machine();
    ExitServices& e = m.state<ExitServices>();
    // Counted before the injection check, so injected failures use up attempts as well.
    ++e.exit_calls;
    if (call.injected())
        return call.status();
    if (e.exited || image_handle != m.image_handle())
        return call.finish(EFI_INVALID_PARAMETER);
    Pages& pages = m.state<Pages>();
    // Makes the caller's key stale on the first map_changes_at_exit attempts. With 2, calls one
    // and two fail even with a freshly read key, and the third succeeds if the key was read again
    // after the second.
    if (e.exit_calls <= e.map_changes_at_exit)
        ++pages.key;
    if (key != pages.key)
        return call.finish(EFI_INVALID_PARAMETER);
    e.exited = true;
    // Takes the newest log entry as this call, which marks where the later calls begin.
    e.exit_call_index = m.calls().size() - 1;
    e.machine = &m;
    return call.finish(EFI_SUCCESS);
}

EFI_STATUS EFIAPI set_virtual_address_map(UINTN size, UINTN descriptor_size, UINT32 version,
                                          EFI_MEMORY_DESCRIPTOR* map)
{
    ServiceCall call("SetVirtualAddressMap",
                     strprintf("size=%u descriptor_size=%u version=%u", size, descriptor_size,
                               version));
    ExitServices& e = call.machine().state<ExitServices>();
    // Stored before any check, so the address is known even when the call is refused.
    e.virtual_map_address = map;
    if (call.injected())
        return call.status();
    // The service exists only once boot services are gone, and only once.
    if (!e.exited || e.virtual_map_set)
        return call.finish(EFI_UNSUPPORTED);
    // An empty map may come with a null pointer; otherwise the size must be whole descriptors, so
    // 96 bytes of 48 pass and 100 do not.
    if (size != 0 && (map == nullptr || descriptor_size == 0 || size % descriptor_size != 0))
        return call.finish(EFI_INVALID_PARAMETER);
    e.virtual_map_set = true;
    e.virtual_map_size = size;
    e.virtual_descriptor_size = descriptor_size;
    e.virtual_descriptor_version = version;
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(map);
    // Copies the bytes, so the test sees the map as it was at the call even if the loader changes
    // its buffer later.
    e.virtual_map.assign(bytes, bytes + size);
    return call.finish(EFI_SUCCESS);
}

}  // namespace
}  // namespace fake_uefi

FAKE_UEFI_EXTENSION(exit_services)
{
    machine.boot_services().ExitBootServices = &fake_uefi::exit_boot_services;
    machine.runtime_services().SetVirtualAddressMap = &fake_uefi::set_virtual_address_map;
}
