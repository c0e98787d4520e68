// GetVariable as the UEFI specification describes it: EFI_NOT_FOUND for an unknown variable,
// EFI_BUFFER_TOO_SMALL (with the size needed) for a buffer too small, Attributes optional.

#include "support/fake_uefi/variables.h"

#include <cstring>

namespace fake_uefi {

// Keeps variables in a list searched by name and vendor GUID together, and serves GetVariable from
// it. set() drops an existing entry before it appends the new one, so a pair set this way occurs
// once and a replaced variable moves to the end. The service looks entries up with find() and
// copies the bytes out.
void Variables::set(const std::u16string& name, const EFI_GUID& vendor, std::vector<uint8_t> data,
                    uint32_t attributes)
{
    remove(name, vendor);
    store.push_back(Variable{name, vendor, attributes, std::move(data)});
}

void Variables::remove(const std::u16string& name, const EFI_GUID& vendor)
{
    for (auto it = store.begin(); it != store.end(); ++it)
        if (it->name == name && guid_equal(it->vendor, vendor)) {
            // Erasing invalidates the iterator, so the loop has to end here; an unknown variable
            // leaves the store as it was.
            store.erase(it);
            return;
        }
}

// The result points into store and is good only until the next set() or remove().
const Variables::Variable* Variables::find(const std::u16string& name,
                                           const EFI_GUID& vendor) const
{
    for (const Variable& v : store)
        if (v.name == name && guid_equal(v.vendor, vendor))
            return &v;
    return nullptr;
}

namespace {

EFI_STATUS EFIAPI get_variable(CHAR16* name, EFI_GUID* vendor, UINT32* attributes,
                               UINTN* data_size, VOID* data)
{
    ServiceCall call("GetVariable",
                     (name ? utf16_to_utf8(name) : std::string("(null)")) + " " +
                         (vendor ? guid_text(*vendor) : std::string("(null)")) +
                         strprintf(" size=%u attributes=%s", data_size ? *data_size : 0u,
                                   attributes ? "yes" : "no"));
    if (call.injected())
        return call.status();
    if (name == nullptr || vendor == nullptr || data_size == nullptr)
        return call.finish(EFI_INVALID_PARAMETER);
    const Variables::Variable* v = call.machine().state<Variables>().find(name, *vendor);
    if (v == nullptr)
        return call.finish(EFI_NOT_FOUND);
    // Tested before data, so the usual size query with a null buffer and size 0 gets the size; a
    // null buffer with enough size is invalid, also for an empty variable.
    if (*data_size < v->data.size()) {
        *data_size = static_cast<UINTN>(v->data.size());
        return call.finish(EFI_BUFFER_TOO_SMALL);
    }
    if (data == nullptr)
        return call.finish(EFI_INVALID_PARAMETER);
    copy_bytes(data, v->data.data(), v->data.size());
    *data_size = static_cast<UINTN>(v->data.size());
    // Written on success alone; a size query leaves the caller's attributes untouched.
    if (attributes != nullptr)
        *attributes = v->attributes;
    return call.finish(EFI_SUCCESS);
}

}  // namespace
}  // namespace fake_uefi

FAKE_UEFI_EXTENSION(variables)
{
    machine.state<fake_uefi::Variables>();
    machine.runtime_services().GetVariable = &fake_uefi::get_variable;
}
