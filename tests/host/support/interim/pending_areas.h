// Fake-firmware services that another area's fake firmware will provide (pages and the memory
// map, variables, a file system), in the small form these tests need. They go as soon as that
// area's fake firmware is merged; tests set their behaviour through PendingAreas.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "support/fake_uefi/machine.h"

namespace fake_uefi {

struct PendingAreas : Machine::Extension {
    // The firmware's memory map: these descriptors, then one EfiLoaderData descriptor per live
    // page block, descriptor_size bytes apart.
    std::vector<EFI_MEMORY_DESCRIPTOR> map;
    UINT32 descriptor_size = 48;
    // Runs before each GetMemoryMap (1-based call number), so a test can change the map.
    std::function<void(unsigned call, std::vector<EFI_MEMORY_DESCRIPTOR>& map)> before_map;
    unsigned map_calls = 0;

    int secure_boot = 3;  // 3 enabled, 2 disabled, 1 "SecureBoot" unreadable

    std::vector<void*> pages;  // host memory behind the page blocks
    ~PendingAreas() override;
};

// The image's own volume, holding one file "board.dtb" with these bytes.
void offer_dtb_file(Machine& m, const std::vector<uint8_t>& data);

}  // namespace fake_uefi
