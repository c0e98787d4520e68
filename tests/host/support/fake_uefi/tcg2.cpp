// EFI_TCG2_PROTOCOL.HashLogExtendEvent and GetEventLog (see tcg2.h).

#include "support/fake_uefi/tcg2.h"

#include <cstring>

namespace fake_uefi {

namespace {

// Answers the two TCG2 calls from the machine's Tcg2 state and builds event-log bytes for tests.
// attach() fills in Tcg2::protocol and installs that member, whose address both functions then
// expect as self. HashLogExtendEvent copies its input into extends; GetEventLog hands out
// addresses inside log1 or log2. The builders return byte vectors, integers low byte first, that a
// test can put in Log::bytes or pass to set_final_events().
void put_u32(std::vector<uint8_t>& out, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void put_u16(std::vector<uint8_t>& out, uint16_t v)
{
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

EFI_STATUS EFIAPI hash_log_extend_event(EFI_TCG2_PROTOCOL* self, UINT64 flags,
                                        EFI_PHYSICAL_ADDRESS data, UINT64 length,
                                        EFI_TCG2_EVENT* event)
{
    ServiceCall call("Tcg2.HashLogExtendEvent",
                     strprintf("flags=%llu length=%llu", static_cast<unsigned long long>(flags),
                               static_cast<unsigned long long>(length)));
    if (call.injected())
        return call.status();
    Machine& m = call.machine();
    Tcg2& t = m.state<Tcg2>();
    if (self != &t.protocol || event == nullptr || (data == 0 && length != 0))
        return call.finish(EFI_INVALID_PARAMETER);
    Tcg2::Extend e{};
    e.flags = flags;
    e.data_address = data;
    e.data_length = length;
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(data));
    e.data.assign(bytes, bytes + length);
    // Size is the event's first field and counts itself, so the copy runs from the start of the
    // event; memcpy reads it at any alignment.
    uint32_t size;
    std::memcpy(&size, event, sizeof(size));
    const uint8_t* ev = reinterpret_cast<const uint8_t*>(event);
    e.event.assign(ev, ev + size);
    const Ledger::Block* block = m.ledger().find(event);
    // True when the event starts a live pool block of at least size bytes; an event on the stack
    // or partway into a block gives false.
    e.event_in_live_pool = block != nullptr && block->live && block->kind == Ledger::Kind::Pool &&
                           block->address == reinterpret_cast<uintptr_t>(event) &&
                           block->size >= size;
    // Recorded before the status is given, so a call failing through extend_status still shows in
    // extends, unlike an injected or invalid one.
    t.extends.push_back(e);
    return call.finish(t.extend_status);
}

EFI_STATUS EFIAPI get_event_log(EFI_TCG2_PROTOCOL* self, EFI_TCG2_EVENT_LOG_FORMAT format,
                                EFI_PHYSICAL_ADDRESS* location, EFI_PHYSICAL_ADDRESS* last_entry,
                                BOOLEAN* truncated)
{
    ServiceCall call("Tcg2.GetEventLog", strprintf("format=%u", format));
    if (call.injected())
        return call.status();
    Tcg2& t = call.machine().state<Tcg2>();
    if (self != &t.protocol || location == nullptr || last_entry == nullptr ||
        truncated == nullptr)
        return call.finish(EFI_INVALID_PARAMETER);
    const Tcg2::Log* log = format == EFI_TCG2_EVENT_LOG_FORMAT_TCG_2     ? &t.log2
                           : format == EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 ? &t.log1
                                                                         : nullptr;
    if (log == nullptr)
        return call.finish(EFI_INVALID_PARAMETER);
    if (EFI_ERROR(log->status))
        return call.finish(log->status);
    // The addresses point into log->bytes itself, so that vector must not grow while the caller
    // reads the log. Base 0x1000 and last_entry 0x41 give 0x1041, with location_zero set or not.
    const uintptr_t base = reinterpret_cast<uintptr_t>(log->bytes.data());
    *location = log->location_zero ? 0 : base;
    *last_entry = log->last_entry_zero ? 0 : static_cast<uint64_t>(base + log->last_entry);
    *truncated = 0;
    return call.finish(log->status);
}

}  // namespace

void Tcg2::attach(Machine& m)
{
    protocol.HashLogExtendEvent = &hash_log_extend_event;
    protocol.GetEventLog = &get_event_log;
    handle = m.new_handle();
    m.install_protocol(handle, EFI_TCG2_PROTOCOL_GUID, &protocol);
}

void Tcg2::set_final_events(Machine& m, uint64_t number_of_events,
                            const std::vector<uint8_t>& events)
{
    // Two 64-bit little-endian fields, version and count. The count is not compared with events;
    // 0x102 puts 2 in byte 8 and 1 in byte 9.
    final_events.assign(16, 0);
    final_events[0] = 1;  // Version
    for (int i = 0; i < 8; ++i)
        final_events[8 + i] = static_cast<uint8_t>(number_of_events >> (8 * i));
    final_events.insert(final_events.end(), events.begin(), events.end());
    // Comes last because the insert can move the storage whose address the table gets.
    m.add_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, final_events.data());
}

std::vector<uint8_t> spec_id_event(const std::vector<Algorithm>& algorithms)
{
    std::vector<uint8_t> body(16, 0);
    std::memcpy(body.data(), "Spec ID Event03", 16);
    put_u32(body, 0);                // platformClass
    body.insert(body.end(), {0, 2, 0, 1});  // version 2.0, errata 0, uintnSize 1 (32-bit)
    put_u32(body, static_cast<uint32_t>(algorithms.size()));
    for (const Algorithm& a : algorithms) {
        put_u16(body, a.id);
        put_u16(body, a.digest_size);
    }
    body.push_back(0);  // vendorInfoSize
    // The first event has the TCG 1.2 layout even in a crypto-agile log. One algorithm gives a
    // 33-byte body, 65 bytes with the header.
    return pcr_event(0, EV_NO_ACTION, body);
}

std::vector<uint8_t> pcr_event2(uint32_t pcr, uint32_t type, const std::vector<Algorithm>& digests,
                                const std::vector<uint8_t>& data, uint8_t fill)
{
    std::vector<uint8_t> out;
    put_u32(out, pcr);
    put_u32(out, type);
    put_u32(out, static_cast<uint32_t>(digests.size()));
    // Digest lengths are not stored here; a parser takes them from the Spec ID event, so both
    // lists must agree. One 32-byte digest and 3 data bytes give 12 + 34 + 4 + 3 = 53 bytes.
    for (const Algorithm& a : digests) {
        put_u16(out, a.id);
        out.insert(out.end(), a.digest_size, fill);
    }
    put_u32(out, static_cast<uint32_t>(data.size()));
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

std::vector<uint8_t> pcr_event(uint32_t pcr, uint32_t type, const std::vector<uint8_t>& data)
{
    std::vector<uint8_t> out;
    put_u32(out, pcr);
    put_u32(out, type);
    out.insert(out.end(), 20, 0);
    put_u32(out, static_cast<uint32_t>(data.size()));
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

}  // namespace fake_uefi

// The protocol is attached per test (a machine without a TPM is the default).
FAKE_UEFI_EXTENSION(tcg2)
{
    (void)machine;
}
