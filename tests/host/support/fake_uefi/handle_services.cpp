// Handle and protocol services over the machine's handle database: HandleProtocol,
// OpenProtocol, LocateHandle, LocateHandleBuffer, LocateProtocol, InstallProtocolInterface and
// UninstallProtocolInterface.

#include <cstring>

#include "support/fake_uefi/machine.h"

namespace fake_uefi {
namespace {

// The services build their log text before they check arguments, so a NULL GUID must be printable.
std::string guid_arg(const EFI_GUID* guid)
{
    return guid == nullptr ? std::string("(null)") : guid_text(*guid);
}

// An unknown handle answers EFI_INVALID_PARAMETER, a known one without the protocol
// EFI_UNSUPPORTED. In the second case *interface is set to NULL.
EFI_STATUS EFIAPI handle_protocol(EFI_HANDLE handle, EFI_GUID* protocol, VOID** interface)
{
    ServiceCall call("HandleProtocol", strprintf("%p ", handle) + guid_arg(protocol));
    if (call.injected())
        return call.status();
    if (protocol == nullptr || interface == nullptr)
        return call.finish(EFI_INVALID_PARAMETER);
    Machine& m = call.machine();
    if (m.handle(handle) == nullptr)
        return call.finish(EFI_INVALID_PARAMETER);
    void* found = m.protocol(handle, *protocol);
    *interface = found;
    return call.finish(found != nullptr ? EFI_SUCCESS : EFI_UNSUPPORTED);
}

// Works like handle_protocol, but with EFI_OPEN_PROTOCOL_TEST_PROTOCOL it only answers whether the
// protocol is there: interface may then be NULL and is not written. Agent and controller are
// ignored, and no record of who opened the protocol is kept here, so nothing is refused for being
// open already.
EFI_STATUS EFIAPI open_protocol(EFI_HANDLE handle, EFI_GUID* protocol, VOID** interface,
                                EFI_HANDLE agent, EFI_HANDLE controller, UINT32 attributes)
{
    (void)agent;
    (void)controller;
    ServiceCall call("OpenProtocol",
                     strprintf("%p ", handle) + guid_arg(protocol) +
                         strprintf(" attributes=%#x", attributes));
    if (call.injected())
        return call.status();
    Machine& m = call.machine();
    if (protocol == nullptr || m.handle(handle) == nullptr ||
        (interface == nullptr && attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL))
        return call.finish(EFI_INVALID_PARAMETER);
    void* found = m.protocol(handle, *protocol);
    if (interface != nullptr && attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL)
        *interface = found;
    return call.finish(found != nullptr ? EFI_SUCCESS : EFI_UNSUPPORTED);
}

// guid is dereferenced, so the callers must have refused a NULL one before they come here.
std::vector<EFI_HANDLE> search(Machine& m, EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID* guid)
{
    // Only searches by protocol are modelled; the callers reject the other types first.
    (void)type;
    return m.handles_with(*guid);
}

// Follows the two-call pattern: a call with too small a size gets the size needed, and a repeat
// with that size gets the handles.
EFI_STATUS EFIAPI locate_handle(EFI_LOCATE_SEARCH_TYPE type, EFI_GUID* protocol,
                                VOID* search_key, UINTN* buffer_size, EFI_HANDLE* buffer)
{
    ServiceCall call("LocateHandle",
                     strprintf("type=%u ", type) + guid_arg(protocol) +
                         strprintf(" size=%u", buffer_size ? *buffer_size : 0u));
    if (call.injected())
        return call.status();
    (void)search_key;
    // A search type other than ByProtocol answers EFI_UNSUPPORTED, unless buffer_size is NULL too,
    // which makes it EFI_INVALID_PARAMETER. Past this point protocol is not NULL.
    if (buffer_size == nullptr || (type == ByProtocol && protocol == nullptr) ||
        type != ByProtocol)
        return call.finish(type != ByProtocol && buffer_size != nullptr ? EFI_UNSUPPORTED
                                                                       : EFI_INVALID_PARAMETER);
    std::vector<EFI_HANDLE> found = search(call.machine(), type, protocol);
    // Comes before the size check, so a search without a match never asks for a buffer and leaves
    // *buffer_size alone.
    if (found.empty())
        return call.finish(EFI_NOT_FOUND);
    // The size is in bytes, not handles: three handles of 8 bytes need 24.
    UINTN need = static_cast<UINTN>(found.size() * sizeof(EFI_HANDLE));
    if (*buffer_size < need) {
        *buffer_size = need;
        return call.finish(EFI_BUFFER_TOO_SMALL);
    }
    // Only reached when the size is large enough, so probing with size 0 and a NULL buffer gets
    // the size instead of this error.
    if (buffer == nullptr)
        return call.finish(EFI_INVALID_PARAMETER);
    copy_bytes(buffer, found.data(), need);
    *buffer_size = need;
    return call.finish(EFI_SUCCESS);
}

// Does in one call what LocateHandle needs two for, and reports a count of handles rather than
// bytes.
EFI_STATUS EFIAPI locate_handle_buffer(EFI_LOCATE_SEARCH_TYPE type, EFI_GUID* protocol,
                                       VOID* search_key, UINTN* count, EFI_HANDLE** buffer)
{
    ServiceCall call("LocateHandleBuffer", strprintf("type=%u ", type) + guid_arg(protocol));
    if (call.injected())
        return call.status();
    (void)search_key;
    // Here the search type decides first: an unsupported one answers EFI_UNSUPPORTED even if
    // pointers are NULL as well.
    if (count == nullptr || buffer == nullptr || type != ByProtocol || protocol == nullptr)
        return call.finish(type != ByProtocol ? EFI_UNSUPPORTED : EFI_INVALID_PARAMETER);
    std::vector<EFI_HANDLE> found = search(call.machine(), type, protocol);
    if (found.empty())
        return call.finish(EFI_NOT_FOUND);
    // The buffer is the caller's to FreePool: it comes from the pool service and its ledger.
    VOID* list = nullptr;
    // Goes through the services table, so a failure of the pool service reaches this caller too.
    EFI_STATUS s = call.machine().boot_services().AllocatePool(
        EfiBootServicesData, static_cast<UINTN>(found.size() * sizeof(EFI_HANDLE)), &list);
    // The pool's own status is passed on, and *buffer and *count are still untouched.
    if (EFI_ERROR(s))
        return call.finish(s);
    copy_bytes(list, found.data(), found.size() * sizeof(EFI_HANDLE));
    *buffer = static_cast<EFI_HANDLE*>(list);
    *count = static_cast<UINTN>(found.size());
    return call.finish(EFI_SUCCESS);
}

// Takes the interface from the first handle that handles_with() lists, so with several devices the
// order of that list decides which one the loader gets.
EFI_STATUS EFIAPI locate_protocol(EFI_GUID* protocol, VOID* registration, VOID** interface)
{
    ServiceCall call("LocateProtocol", guid_arg(protocol));
    if (call.injected())
        return call.status();
    (void)registration;
    if (protocol == nullptr || interface == nullptr)
        return call.finish(EFI_INVALID_PARAMETER);
    std::vector<EFI_HANDLE> found = call.machine().handles_with(*protocol);
    // front() needs a list that is not empty. The output is cleared here, whereas the parameter
    // check above leaves it alone.
    if (found.empty()) {
        *interface = nullptr;
        return call.finish(EFI_NOT_FOUND);
    }
    *interface = call.machine().protocol(found.front(), *protocol);
    return call.finish(EFI_SUCCESS);
}

EFI_STATUS EFIAPI install_protocol_interface(EFI_HANDLE* handle, EFI_GUID* protocol,
                                             EFI_INTERFACE_TYPE type, VOID* interface)
{
    ServiceCall call("InstallProtocolInterface", guid_arg(protocol));
    if (call.injected())
        return call.status();
    Machine& m = call.machine();
    if (handle == nullptr || protocol == nullptr || type != EFI_NATIVE_INTERFACE)
        return call.finish(EFI_INVALID_PARAMETER);
    // A NULL *handle asks for a new handle, which is written back to the caller. An existing one
    // must be known to the machine and must not carry the protocol yet, so a second install of the
    // same GUID on it is refused and the first interface stays.
    if (*handle == nullptr)
        *handle = m.new_handle();
    else if (m.handle(*handle) == nullptr)
        return call.finish(EFI_INVALID_PARAMETER);
    else if (m.protocol(*handle, *protocol) != nullptr)
        return call.finish(EFI_INVALID_PARAMETER);
    m.install_protocol(*handle, *protocol, interface);
    return call.finish(EFI_SUCCESS);
}

EFI_STATUS EFIAPI uninstall_protocol_interface(EFI_HANDLE handle, EFI_GUID* protocol,
                                               VOID* interface)
{
    ServiceCall call("UninstallProtocolInterface", guid_arg(protocol));
    if (call.injected())
        return call.status();
    Machine& m = call.machine();
    if (protocol == nullptr || m.handle(handle) == nullptr)
        return call.finish(EFI_INVALID_PARAMETER);
    // The caller must name the interface that is installed. A different pointer answers
    // EFI_NOT_FOUND and removes nothing, so one owner cannot take away another's interface by GUID
    // alone.
    if (m.protocol(handle, *protocol) != interface)
        return call.finish(EFI_NOT_FOUND);
    m.uninstall_protocol(handle, *protocol);
    return call.finish(EFI_SUCCESS);
}

}  // namespace
}  // namespace fake_uefi

// Puts the functions above into the machine's boot services table, which is how the loader reaches
// them. The body stands outside the namespace, hence the qualified names. A service added to this
// group needs its entry here as well.
FAKE_UEFI_EXTENSION(handle_services)
{
    EFI_BOOT_SERVICES& bs = machine.boot_services();
    bs.HandleProtocol = &fake_uefi::handle_protocol;
    bs.OpenProtocol = &fake_uefi::open_protocol;
    bs.LocateHandle = &fake_uefi::locate_handle;
    bs.LocateHandleBuffer = &fake_uefi::locate_handle_buffer;
    bs.LocateProtocol = &fake_uefi::locate_protocol;
    bs.InstallProtocolInterface = &fake_uefi::install_protocol_interface;
    bs.UninstallProtocolInterface = &fake_uefi::uninstall_protocol_interface;
}
