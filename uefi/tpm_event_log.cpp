// The TPM event-log table: a copy of the firmware's TPM event log for the kernel, in the
// crypto-agile format when the firmware keeps one, else in the TCG 1.2 format. For the
// crypto-agile format the record also says how many bytes of events the final-events table
// already held at the copy, so that the kernel does not count them twice.
//
// Event-log records lie back to back at any byte offset: every field is read bytewise.

#include "common/mem.h"
#include "uefi/efi_tcg2.h"
#include "uefi/loader.h"

namespace {

UINT32 read_u32(const UINT8* p)
{
    return static_cast<UINT32>(p[0]) | static_cast<UINT32>(p[1]) << 8 |
           static_cast<UINT32>(p[2]) << 16 | static_cast<UINT32>(p[3]) << 24;
}

UINT16 read_u16(const UINT8* p)
{
    return static_cast<UINT16>(p[0] | p[1] << 8);
}

const char kSpecIdSignature[16] = "Spec ID Event03";  // 15 characters and the NUL

// Every event's digests are looked up in the Spec ID event's list, one search per digest: a
// list of millions of entries (a damaged log) would hold the boot for hours. The TCG algorithm
// registry names a few dozen hash algorithms; a log declaring more is taken as damaged.
constexpr UINT32 kMaxAlgorithms = 64;

// The Spec ID event's own tests: first event of a crypto-agile log, in PCR 0, EV_NO_ACTION,
// a zero digest, the signature with its NUL, one to kMaxAlgorithms algorithms. Its own
// EventSize bounds what is read of it: the fields up to the algorithm count and the whole
// digest-size list must lie inside the event.
bool is_spec_id_event(const UINT8* s)
{
    const UINT32 body = read_u32(s + offsetof(TCG_PCR_EVENT, EventSize));
    if (static_cast<UINT64>(sizeof(TCG_PCR_EVENT)) + body < SPEC_ID_DIGEST_SIZES_OFFSET)
        return false;
    if (read_u32(s + offsetof(TCG_PCR_EVENT, PCRIndex)) != 0 ||
        read_u32(s + offsetof(TCG_PCR_EVENT, EventType)) != EV_NO_ACTION)
        return false;
    for (UINT32 i = 0; i < TPM_SHA1_DIGEST_SIZE; ++i)
        if (s[offsetof(TCG_PCR_EVENT, Digest) + i] != 0)
            return false;
    if (memcmp(s + SPEC_ID_SIGNATURE_OFFSET, kSpecIdSignature,
               sizeof(kSpecIdSignature)) != 0)
        return false;
    const UINT32 algorithms = read_u32(s + SPEC_ID_ALGORITHMS_OFFSET);
    return algorithms != 0 && algorithms <= kMaxAlgorithms &&
           SPEC_ID_DIGEST_SIZES_OFFSET +
                   static_cast<UINT64>(algorithms) * sizeof(TCG_EfiSpecIdEventAlgorithmSize) <=
               static_cast<UINT64>(sizeof(TCG_PCR_EVENT)) + body;
}

constexpr UINT32 kNoLog = 0;

}  // namespace

extern "C" UINT32 tcg2_event_size(const void* event, const void* spec_id)
{
    const UINT8* e = static_cast<const UINT8*>(event);
    const UINT8* s = static_cast<const UINT8*>(spec_id);
    if (!is_spec_id_event(s))
        return 0;
    const UINT32 algorithms = read_u32(s + SPEC_ID_ALGORITHMS_OFFSET);
    const UINT32 count = read_u32(e + offsetof(TCG_PCR_EVENT2_HEAD, count));
    if (count != algorithms)
        return 0;

    // The walk counts offsets from the event's start in 64 bits and stops once they pass the
    // top of the address space: an event that would end there is no event (0), and no field
    // is read at a wrapped address.
    const UINT64 room = static_cast<UINT64>(~reinterpret_cast<UINTN>(e)) + 1;
    const UINT8* sizes = s + SPEC_ID_DIGEST_SIZES_OFFSET;
    UINT64 offset = sizeof(TCG_PCR_EVENT2_HEAD);
    for (UINT32 i = 0; i < count; ++i) {
        if (offset + sizeof(UINT16) > room)
            return 0;
        const UINT16 alg = read_u16(e + offset);
        UINT32 j = 0;
        while (j < algorithms &&
               read_u16(sizes + j * sizeof(TCG_EfiSpecIdEventAlgorithmSize)) != alg)
            ++j;
        if (j == algorithms)
            return 0;  // a digest of an algorithm that the log does not declare
        offset += sizeof(UINT16) +
                  read_u16(sizes + j * sizeof(TCG_EfiSpecIdEventAlgorithmSize) + sizeof(UINT16));
    }
    if (offset + sizeof(UINT32) > room)
        return 0;
    const UINT32 event_size = read_u32(e + offset);
    if (read_u32(e + offsetof(TCG_PCR_EVENT2_HEAD, EventType)) == 0 && event_size == 0)
        return 0;  // an all-zero event: no event at all
    const UINT64 size = offset + sizeof(UINT32) + event_size;
    if (size > room)
        return 0;
    return static_cast<UINT32>(size);
}

extern "C" void install_tpm_event_log_table(void)
{
    EFI_BOOT_SERVICES* bs = system_table->BootServices;
    EFI_TCG2_PROTOCOL* tcg2 = nullptr;
    if (EFI_ERROR(bs->LocateProtocol(efi_guid_arg(EFI_TCG2_PROTOCOL_GUID), nullptr,
                                     reinterpret_cast<void**>(&tcg2))) ||
        tcg2 == nullptr)
        return;

    EFI_PHYSICAL_ADDRESS location = 0;
    EFI_PHYSICAL_ADDRESS last_entry = 0;
    BOOLEAN truncated = 0;  // never looked at: the kernel learns of a full log on its own
    UINT8 format = EFI_TCG2_EVENT_LOG_FORMAT_TCG_2;
    EFI_STATUS status = tcg2->GetEventLog(tcg2, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, &location,
                                          &last_entry, &truncated);
    if (EFI_ERROR(status) || location == kNoLog) {
        format = EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2;
        status = tcg2->GetEventLog(tcg2, EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2, &location,
                                   &last_entry, &truncated);
        if (EFI_ERROR(status) || location == kNoLog)
            return;
    }

    const UINT8* log = reinterpret_cast<const UINT8*>(static_cast<UINTN>(location));
    UINT32 log_bytes = 0;
    if (last_entry != 0) {
        // A last entry below the log's start describes no log that can be copied.
        if (last_entry < location)
            return;
        const UINT8* last = reinterpret_cast<const UINT8*>(static_cast<UINTN>(last_entry));
        const UINT32 last_size =
            format == EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2
                ? static_cast<UINT32>(sizeof(TCG_PCR_EVENT)) +
                      read_u32(last + offsetof(TCG_PCR_EVENT, EventSize))
                : tcg2_event_size(last, log);
        // Sizes that wrap the 32-bit space (with the record's own 12 bytes) fit no allocation:
        // such a log is declined rather than copied short or past its block.
        const UINT64 wide = (last_entry - location) + last_size;
        if (last_size < sizeof(TCG_PCR_EVENT) && format == EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2)
            return;
        if (wide + TPM_LOG_TABLE_EXTRA > 0xffffffffull)
            return;
        log_bytes = static_cast<UINT32>(wide);
    }

    tpm_log_table* record = nullptr;
    if (EFI_ERROR(bs->AllocatePool(EfiACPIReclaimMemory, log_bytes + TPM_LOG_TABLE_EXTRA,
                                   reinterpret_cast<void**>(&record)))) {
        log_printf(LOG_ERR "ERROR: Unable to allocate memory for event log\n");
        return;
    }

    UINT32 final_bytes = 0;
    if (format == EFI_TCG2_EVENT_LOG_FORMAT_TCG_2) {
        const EFI_TCG2_FINAL_EVENTS_TABLE* final_events =
            static_cast<const EFI_TCG2_FINAL_EVENTS_TABLE*>(
                find_config_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID));
        if (final_events != nullptr && final_events->NumberOfEvents != 0) {
            const UINT8* events = reinterpret_cast<const UINT8*>(final_events + 1);
            for (INT32 left = static_cast<INT32>(final_events->NumberOfEvents); left > 0; --left) {
                const UINT32 size = tcg2_event_size(events + final_bytes, log);
                if (size == 0)
                    break;
                final_bytes += size;
            }
        }
    }

    memset(record, 0, log_bytes + TPM_LOG_TABLE_EXTRA);
    record->log_bytes = log_bytes;
    record->preboot_final_events_bytes = final_bytes;
    record->log_format = format;
    memcpy(record->log_data, log, log_bytes);

    if (EFI_ERROR(bs->InstallConfigurationTable(efi_guid_arg(TPM_LOG_TABLE_GUID), record)))
        bs->FreePool(record);
}
