// Waiting for a key with a time limit: ConIn's WaitForKey event and a one-shot timer event,
// whichever is signalled first. The timer is the loader's only event; it is closed on every
// return after its creation.

#include "uefi/loader.h"

extern "C" EFI_STATUS wait_for_key_or_timeout(UINT32 microseconds, EFI_INPUT_KEY* key)
{
    EFI_SIMPLE_TEXT_INPUT_PROTOCOL* con_in = system_table->ConIn;
    if (con_in == nullptr)
        return EFI_UNSUPPORTED;
    EFI_BOOT_SERVICES* bs = system_table->BootServices;

    EFI_EVENT timer = nullptr;
    EFI_STATUS status = bs->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &timer);
    if (EFI_ERROR(status))
        return status;

    // The firmware counts in 100-nanosecond units; the product needs 64 bits.
    status = bs->SetTimer(timer, TimerRelative, static_cast<UINT64>(microseconds) * 10);
    if (!EFI_ERROR(status)) {
        EFI_EVENT events[2] = {con_in->WaitForKey, timer};
        UINTN index = 0;
        status = bs->WaitForEvent(2, events, &index);
        if (!EFI_ERROR(status))
            status = index == 0 ? con_in->ReadKeyStroke(con_in, key) : EFI_TIMEOUT;
    }
    bs->CloseEvent(timer);  // its result changes nothing
    return status;
}
