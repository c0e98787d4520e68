// Measurement of tagged events into the TPM: the firmware's EFI_TCG2_PROTOCOL hashes a range of
// memory, extends a PCR with the digest and logs an EV_EVENT_TAG event whose tag says what was
// measured. A machine without the protocol is passed over in silence; nothing here stops the
// boot, so callers may ignore the result.

#include "common/mem.h"
#include "uefi/efi_tcg2.h"
#include "uefi/loader.h"

extern "C" {

const tagged_event tagged_event_table[2] = {
    {9, 0x8f3b22ec, 13, "Keltu initrd"},
    {9, 0x8f3b22ed, 26, "LOADED_IMAGE::LoadOptions"},
};

}  // extern "C"

namespace {

constexpr UINT32 kEventHeaderBytes = sizeof(EFI_TCG2_EVENT) + sizeof(TCG_PCClientTaggedEvent);
static_assert(kEventHeaderBytes == 26, "the tag text follows 26 bytes of event header");

}  // namespace

extern "C" EFI_STATUS extend_pcr_with_tagged_event(const void* data, UINT32 size, UINT32 event)
{
    EFI_BOOT_SERVICES* bs = system_table->BootServices;

    // Only the pointer tells: a firmware may answer success and leave it NULL.
    EFI_TCG2_PROTOCOL* tcg2 = nullptr;
    bs->LocateProtocol(efi_guid_arg(EFI_TCG2_PROTOCOL_GUID), nullptr,
                       reinterpret_cast<void**>(&tcg2));
    if (tcg2 == nullptr)
        return EFI_UNSUPPORTED;

    const tagged_event& entry = tagged_event_table[event];
    const UINT32 total = kEventHeaderBytes + entry.tagged_event_data_size;
    EFI_TCG2_EVENT* record = nullptr;
    EFI_STATUS status = bs->AllocatePool(EfiLoaderData, total, reinterpret_cast<void**>(&record));
    if (!EFI_ERROR(status)) {
        // The record is packed: its 32-bit fields from offset 10 on are unaligned, which the
        // packed types make the compiler write bytewise.
        record->Size = total;
        record->Header.HeaderSize = sizeof(EFI_TCG2_EVENT_HEADER);
        record->Header.HeaderVersion = EFI_TCG2_EVENT_HEADER_VERSION;
        record->Header.PCRIndex = entry.pcr;
        record->Header.EventType = EV_EVENT_TAG;
        TCG_PCClientTaggedEvent* tag = reinterpret_cast<TCG_PCClientTaggedEvent*>(record->Event);
        tag->taggedEventID = entry.tagged_event_id;
        tag->taggedEventDataSize = entry.tagged_event_data_size;
        memcpy(tag->taggedEventData, entry.tagged_event_data, entry.tagged_event_data_size);

        status = tcg2->HashLogExtendEvent(tcg2, 0,
                                          static_cast<EFI_PHYSICAL_ADDRESS>(
                                              reinterpret_cast<UINTN>(data)),
                                          size, record);
        bs->FreePool(record);
    }
    if (EFI_ERROR(status))
        log_printf(LOG_WARN "WARNING: Failed to measure data for event %d: 0x%lx\n",
                   static_cast<int>(event), static_cast<unsigned long>(status));
    return status;
}
