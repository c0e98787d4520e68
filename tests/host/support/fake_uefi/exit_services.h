// The end of boot services on the fake firmware: ExitBootServices, which answers
// EFI_INVALID_PARAMETER to a key that no longer names the current memory map (the key of the
// pages model, pages.h), and SetVirtualAddressMap, which keeps a copy of the map that it
// was given. Both can also be made to fail with fail().
#pragma once

#include <cstdint>
#include <vector>

#include "support/fake_uefi/machine.h"

namespace fake_uefi {

struct ExitServices : Machine::Extension {
    // Each of the first n ExitBootServices calls finds the map changed (its key moved on) by
    // an event of the firmware's own just before it checks the key.
    unsigned map_changes_at_exit = 0;
    unsigned exit_calls = 0;
    bool exited = false;
    size_t exit_call_index = 0;  // index in calls() of the successful ExitBootServices

    bool virtual_map_set = false;
    const void* virtual_map_address = nullptr;  // the map of the last call, failed or not
    UINTN virtual_map_size = 0;
    UINTN virtual_descriptor_size = 0;
    UINT32 virtual_descriptor_version = 0;
    std::vector<uint8_t> virtual_map;  // a copy of what SetVirtualAddressMap was given

    // Every call after a successful ExitBootServices other than the one runtime call is a
    // finding: boot services are gone by then.
    void report(std::vector<std::string>& findings) const override;
    const Machine* machine = nullptr;  // set at the exit
};

// Names of the calls made after the successful ExitBootServices.
std::vector<std::string> calls_after_exit(Machine& m);

}  // namespace fake_uefi
