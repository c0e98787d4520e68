// SetVariable of the fake firmware, over the store of variables.h, as the UEFI specification
// describes it: Attributes 0, or DataSize 0, deletes the variable (EFI_NOT_FOUND when there is
// none); a write needs boot-service access (runtime access alone is refused) and the attributes
// of the variable it replaces. Appending and authenticated writes are not modelled.

#include "support/fake_uefi/variables.h"
#include "uefi/efi_variable.h"

namespace fake_uefi {
namespace {

constexpr UINT32 kAppendWrite = 0x40;
constexpr UINT32 kAuthenticated = 0x20 | 0x10 | 0x08;  // time-based, enhanced and counter based

EFI_STATUS EFIAPI set_variable(CHAR16* name, EFI_GUID* vendor, UINT32 attributes,
                               UINTN data_size, VOID* data)
{
    ServiceCall call("SetVariable",
                     (name ? utf16_to_utf8(name) : std::string("(null)")) + " " +
                         (vendor ? guid_text(*vendor) : std::string("(null)")) +
                         strprintf(" attributes=%#x size=%u", attributes, data_size));
    if (call.injected())
        return call.status();
    if (name == nullptr || name[0] == 0 || vendor == nullptr)
        return call.finish(EFI_INVALID_PARAMETER);
    if (attributes & (kAppendWrite | kAuthenticated)) {
        call.machine().unmodelled("SetVariable with append or authenticated attributes");
        return call.finish(EFI_UNSUPPORTED);
    }
    Variables& vars = call.machine().state<Variables>();
    const Variables::Variable* existing = vars.find(name, *vendor);
    if (attributes == 0 || data_size == 0) {
        if (existing == nullptr)
            return call.finish(EFI_NOT_FOUND);
        vars.remove(name, *vendor);
        return call.finish(EFI_SUCCESS);
    }
    if (!(attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS) || data == nullptr)
        return call.finish(EFI_INVALID_PARAMETER);
    if (existing != nullptr && existing->attributes != attributes)
        return call.finish(EFI_INVALID_PARAMETER);
    const UINT8* bytes = static_cast<const UINT8*>(data);
    vars.set(name, *vendor, std::vector<uint8_t>(bytes, bytes + data_size), attributes);
    return call.finish(EFI_SUCCESS);
}

}  // namespace
}  // namespace fake_uefi

FAKE_UEFI_EXTENSION(set_variable)
{
    machine.runtime_services().SetVariable = &fake_uefi::set_variable;
}
