// Test doubles for routines and fake-firmware services of loader areas that are not in this
// tree yet (the memory map and pages, Secure Boot, files named on the command line, the CPU
// state record, the message log). Each goes as soon as its real area is merged; tests set
// their behaviour through PendingAreas.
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

    int secure_boot = 3;  // query_secure_boot_state's answer
    // load_files_named_by_option: this status; with EFI_SUCCESS the file bytes are placed in
    // pages of their own.
    EFI_STATUS dtb_files_status = EFI_NOT_READY;
    std::vector<uint8_t> dtb_files;
    uintptr_t dtb_block = 0;
    unsigned dtb_loads = 0;
    unsigned exit_cpu_state_records = 0;

    std::vector<void*> pages;  // host memory behind the page blocks
    ~PendingAreas() override;
};

}  // namespace fake_uefi
