// The runtime virtual map: each runtime region of the final memory map gets a virtual address
// above 0x20000000, in map order. A region keeps its physical offset within 64 KiB, and one of
// at least 2 MiB that starts on a 2 MiB boundary starts on one virtually too, so the kernel can
// map it with large pages; regions follow each other with no gap beyond that rounding.

#include "common/mem.h"
#include "uefi/loader.h"

namespace {

constexpr UINT64 virtual_base = 0x20000000;
constexpr UINT64 large_alignment = 0x200000;
constexpr UINT64 small_alignment = 0x10000;

}  // namespace

extern "C" EFI_STATUS assign_runtime_virtual_addresses(EFI_MEMORY_DESCRIPTOR* descriptors,
                                                       UINT32 map_size, UINT32 descriptor_size,
                                                       EFI_MEMORY_DESCRIPTOR* out, UINT32* count,
                                                       UINT32 out_size)
{
    UINT8* const map = reinterpret_cast<UINT8*>(descriptors);
    UINT8* copy = reinterpret_cast<UINT8*>(out);
    UINT32 room = out_size;
    UINT64 cursor = virtual_base;
    *count = 0;

    // A part of a descriptor at the end of the map is no descriptor.
    if (!memory_descriptor_size_usable(descriptor_size))
        return EFI_INVALID_PARAMETER;
    for (UINT32 offset = 0; map_size - offset >= descriptor_size; offset += descriptor_size) {
        EFI_MEMORY_DESCRIPTOR* d = reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(map + offset);
        if (!(d->Attribute & EFI_MEMORY_RUNTIME))
            continue;
        d->VirtualStart = d->PhysicalStart;
        if (no_virtual_map)
            continue;

        const UINT64 within = d->PhysicalStart & (small_alignment - 1);
        const UINT64 span = d->NumberOfPages * EFI_PAGE_SIZE + within;
        const UINT64 alignment =
            ((d->PhysicalStart & (large_alignment - 1)) == 0 && span >= large_alignment) ? large_alignment
                                                                                  : small_alignment;
        cursor = ((cursor - 1) | (alignment - 1)) + 1;
        d->VirtualStart = cursor + within;
        cursor += span;

        // The buffer was sized from the map before the exit; a map that has since gained
        // runtime regions beyond it cannot be described to the firmware in full, and a partial
        // map would leave runtime code unrelocated behind the firmware's back.
        if (room < descriptor_size)
            return EFI_BUFFER_TOO_SMALL;
        memcpy(copy, d, descriptor_size);
        copy += descriptor_size;
        room -= descriptor_size;
        *count += 1;
    }
    return EFI_SUCCESS;
}
