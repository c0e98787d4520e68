// Pages and the memory map of the fake firmware: AllocatePages of every allocation type,
// FreePages (whole allocations or any page-aligned part of one), and GetMemoryMap with 48-byte
// descriptors as AAVMF gives them and a map key that changes with every change of the map.
//
// The map is a list of regions in map order, which tests set up (map = {...}) or extend; the
// default machine has 256 MiB of conventional memory at 0x40000000, as QEMU's virt board.
// Pages at a given address (AllocateAddress) are bookkeeping only, unless the test described
// real host memory with add_host_region(). Pages below a highest address or anywhere
// (AllocateMaxAddress, AllocateAnyPages) come from host memory: the loader writes into them.
// Every page range is in the machine's ledger; a part given back splits its allocation there,
// so leaks and double frees of any part show in the report.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "support/fake_uefi/machine.h"

namespace fake_uefi {

struct Region {
    EFI_MEMORY_TYPE type;
    uint64_t start;
    uint64_t pages;
    uint64_t attribute = EFI_MEMORY_WB;
};

struct Pages : Machine::Extension {
    Pages();
    ~Pages() override;

    std::vector<Region> map;
    uint32_t descriptor_size = 48;
    uint32_t descriptor_version = EFI_MEMORY_DESCRIPTOR_VERSION;
    uint32_t key = 0x1000;
    // Runs at the start of every GetMemoryMap that is not an injected failure.
    std::function<void(Pages&)> before_get_memory_map;

    // A conventional region of host memory, appended to the map; returns its address.
    uint32_t add_host_region(uint32_t pages);

    // Bytes of descriptors that GetMemoryMap would store now.
    // (A descriptor size of 0, which tests may set, still stores 48-byte descriptors.)
    uint32_t stride() const { return descriptor_size != 0 ? descriptor_size : 48; }
    uint32_t map_bytes() const { return static_cast<uint32_t>(map.size()) * stride(); }

    // Used by the services.
    void set_type(uint64_t start, uint64_t pages, EFI_MEMORY_TYPE type);
    struct HostRange {
        void* memory;
        uint64_t bytes;
    };
    std::vector<HostRange> host_memory;
    bool is_host_memory(uint64_t start, uint64_t bytes) const;
};

// The descriptors of a memory_map_record-like buffer, for tests.
std::vector<EFI_MEMORY_DESCRIPTOR> descriptors_in(const uint8_t* descriptors, uint32_t size,
                                                  uint32_t descriptor_size);

}  // namespace fake_uefi
