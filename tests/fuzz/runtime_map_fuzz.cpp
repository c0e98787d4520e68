// The runtime virtual map laid out over an arbitrary final memory map (the firmware's): the walk
// must stay inside the map and the copies inside their buffer, and every runtime region it
// accepts must get a virtual address that keeps its offset within 64 KiB (and a 2 MiB start for
// a large region on a 2 MiB boundary), above 0x20000000, each region after the one before.
//
// Input: byte 0 the descriptor size, byte 1 the settings (bit 0 no virtual map; the rest the
// share of the map that the copy buffer gets, in 128ths), then the map itself.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/support/fuzz_firmware.h"

namespace {

EFI_MEMORY_DESCRIPTOR at(const uint8_t* map, size_t offset)
{
    EFI_MEMORY_DESCRIPTOR d;
    std::memcpy(&d, map + offset, sizeof d);
    return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t n)
{
    if (n < 2)
        return 0;
    fuzz_firmware::reset();
    const UINT32 descriptor_size = data[0];
    no_virtual_map = data[1] & 1;
    const size_t map_size = n - 2;
    const size_t out_size = map_size * (data[1] >> 1) / 127;

    // The map and the copy buffer at their exact sizes, 8-byte aligned as pool blocks are.
    auto* map = static_cast<uint8_t*>(std::aligned_alloc(8, (map_size + 8) & ~size_t(7)));
    auto* out = static_cast<uint8_t*>(std::aligned_alloc(8, (out_size + 8) & ~size_t(7)));
    std::memcpy(map, data + 2, map_size);
    UINT32 count = 0xdeadbeef;
    const EFI_STATUS status = assign_runtime_virtual_addresses(
        reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(map), static_cast<UINT32>(map_size),
        descriptor_size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(out), &count,
        static_cast<UINT32>(out_size));

    if (descriptor_size < sizeof(EFI_MEMORY_DESCRIPTOR) ||
        descriptor_size % alignof(EFI_MEMORY_DESCRIPTOR) != 0) {
        // No walk over descriptors that overlap (or over one place for ever) or lie unaligned.
        if (status != EFI_INVALID_PARAMETER || std::memcmp(map, data + 2, map_size) != 0)
            std::abort();
    } else if (status == EFI_SUCCESS || status == EFI_BUFFER_TOO_SMALL) {
        // Whole descriptors only; a part of one at the end is no descriptor.
        UINT32 runtime = 0, copied = 0;
        uint64_t end = 0x20000000;  // where the previous region's virtual span ended
        bool wrapped = false;
        for (size_t off = 0; off + descriptor_size <= map_size; off += descriptor_size) {
            const EFI_MEMORY_DESCRIPTOR before = at(data + 2, off);
            const EFI_MEMORY_DESCRIPTOR d = at(map, off);
            if (!(before.Attribute & EFI_MEMORY_RUNTIME)) {
                if (std::memcmp(map + off, data + 2 + off, descriptor_size) != 0)
                    std::abort();  // only runtime descriptors change
                continue;
            }
            if (status == EFI_BUFFER_TOO_SMALL &&
                (copied + 1) * static_cast<size_t>(descriptor_size) > out_size)
                break;  // the walk stopped here
            ++runtime;
            if (d.PhysicalStart != before.PhysicalStart || d.NumberOfPages != before.NumberOfPages)
                std::abort();
            if (no_virtual_map) {
                if (d.VirtualStart != d.PhysicalStart)
                    std::abort();
                continue;
            }
            // The copy: this descriptor as it now stands in the map.
            if (std::memcmp(out + copied * descriptor_size, map + off, descriptor_size) != 0)
                std::abort();
            ++copied;
            // The layout's properties, as long as no 64-bit sum has wrapped.
            const uint64_t within = d.PhysicalStart & 0xffff;
            wrapped = wrapped || d.NumberOfPages > (1ull << 40) || end > (1ull << 62);
            if (wrapped)
                continue;
            const uint64_t span = d.NumberOfPages * 4096 + within;
            if ((d.VirtualStart & 0xffff) != within || d.VirtualStart - within < end)
                std::abort();
            if ((d.PhysicalStart & 0x1fffff) == 0 && span >= 0x200000 &&
                (d.VirtualStart & 0x1fffff) != 0)
                std::abort();
            end = d.VirtualStart - within + span;
        }
        if (count != (no_virtual_map ? 0 : copied) ||
            (status == EFI_SUCCESS && !no_virtual_map && copied != runtime))
            std::abort();
    } else {
        std::abort();
    }
    std::free(map);
    std::free(out);
    return 0;
}
