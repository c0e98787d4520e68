// Events, timers, the clock and key input of the fake firmware.
//
// Time is a fake clock in the firmware's 100-nanosecond units that only moves when the loader
// waits: WaitForEvent advances it to the first moment one of its events is signalled (a timer
// coming due, a typed key arriving), Stall by the time asked. CreateEvent, SetTimer,
// WaitForEvent, CloseEvent and Stall are modelled; ConIn's WaitForKey is a firmware event that is
// signalled while a typed key waits, and ConIn.ReadKeyStroke takes the keys in order. Events that
// the loader created and did not close, and waits that could never end, are findings.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "support/fake_uefi/machine.h"

namespace fake_uefi {

struct Events : Machine::Extension {
    struct Event {
        uint32_t type = 0;
        bool firmware = false;  // the firmware's own (WaitForKey), not the loader's to close
        bool closed = false;
        bool timer_armed = false;
        bool periodic = false;
        uint64_t due = 0;
        uint64_t period = 0;
    };
    struct Key {
        uint64_t at;  // arrival on the clock
        EFI_INPUT_KEY key;
    };

    uint64_t now = 0;  // 100-ns units
    std::vector<std::unique_ptr<Event>> events;
    std::deque<Key> keys;
    Event* wait_for_key = nullptr;
    std::vector<std::string> problems;

    // A key that arrives `after` 100-ns units from now.
    void type_key(EFI_INPUT_KEY key, uint64_t after = 0) { keys.push_back(Key{now + after, key}); }
    Event* find(EFI_EVENT event);
    size_t open_events() const;  // the loader's, not yet closed
    bool key_waiting() const { return !keys.empty() && keys.front().at <= now; }

    void report(std::vector<std::string>& findings) const override;
};

}  // namespace fake_uefi
