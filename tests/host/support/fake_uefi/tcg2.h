// EFI_TCG2_PROTOCOL of the fake firmware: a TPM 2.0 that records every HashLogExtendEvent call
// (flags, the measured bytes as they were at the call, the event's bytes, and whether the event
// lay in a live pool block), and an event log that tests lay out per format: GetEventLog answers
// the status, location and last-entry offset set for the asked format. A final-events table can
// be installed beside it. Nothing is present until a test calls attach().
#pragma once

#include <cstdint>
#include <vector>

#include "support/fake_uefi/machine.h"
#include "uefi/efi_tcg2.h"

namespace fake_uefi {

struct Tcg2 : Machine::Extension {
    struct Extend {
        uint64_t flags;
        uint64_t data_address;
        uint64_t data_length;
        std::vector<uint8_t> data;   // the measured bytes
        std::vector<uint8_t> event;  // the EFI_TCG2_EVENT, Size bytes
        bool event_in_live_pool;
    };
    struct Log {
        EFI_STATUS status = EFI_NOT_FOUND;  // EFI_NOT_FOUND: no log of this format
        std::vector<uint8_t> bytes;         // the log, from its first event
        int64_t last_entry = 0;             // offset of the last event from the location
        bool last_entry_zero = false;       // answer a last entry of 0
        bool location_zero = false;         // answer success with location 0
    };

    EFI_TCG2_PROTOCOL protocol{};
    EFI_HANDLE handle = nullptr;
    EFI_STATUS extend_status = EFI_SUCCESS;
    std::vector<Extend> extends;
    Log log2;  // EFI_TCG2_EVENT_LOG_FORMAT_TCG_2
    Log log1;  // EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2
    std::vector<uint8_t> final_events;  // the table's bytes, when set_final_events() ran

    // Installs the protocol on a handle of its own.
    void attach(Machine& m);
    // Installs EFI_TCG2_FINAL_EVENTS_TABLE with these events.
    void set_final_events(Machine& m, uint64_t number_of_events,
                          const std::vector<uint8_t>& events);
};

// Crypto-agile log building blocks, for tests.
struct Algorithm {
    uint16_t id;
    uint16_t digest_size;
};
std::vector<uint8_t> spec_id_event(const std::vector<Algorithm>& algorithms);
// A TCG_PCR_EVENT2 with one digest per (hashAlg, size) pair, digests filled with fill.
std::vector<uint8_t> pcr_event2(uint32_t pcr, uint32_t type, const std::vector<Algorithm>& digests,
                                const std::vector<uint8_t>& data, uint8_t fill = 0xab);
// A TCG_PCR_EVENT (TCG 1.2).
std::vector<uint8_t> pcr_event(uint32_t pcr, uint32_t type, const std::vector<uint8_t>& data);

}  // namespace fake_uefi
