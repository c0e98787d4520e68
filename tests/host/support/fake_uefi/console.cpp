// The console: ConOut.OutputString records each text as handed over.

#include "support/fake_uefi/machine.h"

namespace fake_uefi {
namespace {

EFI_STATUS EFIAPI output_string(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* self, CHAR16* text)
{
    ServiceCall call("ConOut.OutputString");
    if (call.injected())
        return call.status();
    if (self != &call.machine().con_out() || text == nullptr)
        return call.finish(EFI_INVALID_PARAMETER);
    call.machine().record_console_write(text);
    return call.finish(EFI_SUCCESS);
}

}  // namespace
}  // namespace fake_uefi

FAKE_UEFI_EXTENSION(console)
{
    machine.con_out().OutputString = &fake_uefi::output_string;
}
