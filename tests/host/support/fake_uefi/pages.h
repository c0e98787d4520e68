// Pages and the memory map of the fake firmware: AllocatePages of every allocation type,
// FreePages (whole allocations or any page-aligned part of one), and GetMemoryMap with 48-byte
// descriptors as AAVMF gives them and a map key that changes with every change of the map.
//
// The map is a list of regions in map order, which tests set up (map = {...}) or extend; the
// default machine has 256 MiB of conventional memory at 0x40000000, as QEMU's virt board.
//
// Addresses are the machine's own, not wherever the host's allocator happens to put memory:
// the modelled RAM, [ram_base, ram_base + ram_size), is host memory mapped at exactly those
// addresses (a 32-bit host process, so a modelled address is also the host address of its
// bytes, and the loader under test can use the addresses it is given). Pages below a highest
// address or anywhere (AllocateMaxAddress, AllocateAnyPages) are taken from the free regions of
// the map that lie in the modelled RAM, highest first as UEFI firmware does; a region of the map
// outside it is a description only, and pages at a given address there (AllocateAddress) are
// bookkeeping only. add_host_region() adds free memory in the modelled RAM to a map that a test
// has emptied. Under AddressSanitizer only allocated pages of the modelled RAM are addressable.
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

    // A conventional region of `pages` pages in the modelled RAM, at the lowest address that no
    // region of the map covers, appended to the map; returns its address.
    uint32_t add_host_region(uint32_t pages);

    // Bytes of descriptors that GetMemoryMap would store now.
    // (A descriptor size of 0, which tests may set, still stores 48-byte descriptors.)
    uint32_t stride() const { return descriptor_size != 0 ? descriptor_size : 48; }
    uint32_t map_bytes() const { return static_cast<uint32_t>(map.size()) * stride(); }

    // Used by the services.
    void set_type(uint64_t start, uint64_t pages, EFI_MEMORY_TYPE type);
    // Whether [start, start + bytes) lies in the modelled RAM (host memory at those addresses).
    static bool is_host_memory(uint64_t start, uint64_t bytes);
    static constexpr uint32_t ram_base = 0x40000000;
    static constexpr uint32_t ram_size = 0x10000000;

    // Page ranges of the modelled RAM that this machine allocated: given back to the host, and
    // made unaddressable again under AddressSanitizer, when the machine ends.
    std::vector<std::pair<uint64_t, uint64_t>> touched;
};

// The descriptors of a memory_map_record-like buffer, for tests.
std::vector<EFI_MEMORY_DESCRIPTOR> descriptors_in(const uint8_t* descriptors, uint32_t size,
                                                  uint32_t descriptor_size);

}  // namespace fake_uefi
