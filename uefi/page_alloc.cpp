// Page allocation: EfiLoaderData pages below a highest address, at the lowest fitting place of
// conventional memory, and their release. Sizes are the loader's 32-bit byte counts; the
// firmware's addresses and page counts are 64-bit and compared as such.

#include "uefi/loader.h"

namespace {

constexpr UINT64 four_gib = 0x100000000ull;

// Whole 4096-byte pages for a byte size, without the overflow of (size + 4095) near 4 GiB.
UINT32 pages_for(UINT32 size)
{
    return size == 0 ? 0 : ((size - 1) >> EFI_PAGE_SHIFT) + 1;
}

const EFI_MEMORY_DESCRIPTOR* descriptor_at(const memory_map_record* map, UINT32 index)
{
    return reinterpret_cast<const EFI_MEMORY_DESCRIPTOR*>(map->descriptors +
                                                          index * map->descriptor_size);
}

}  // namespace

extern "C" {

EFI_STATUS alloc_pages_below(UINT32 size, UINT32* addr, UINT32 highest)
{
    // The highest address lowered to the last byte of a whole page: 0x12345 becomes 0x11fff,
    // 0xffffffff stays. Below 0xfff no page fits at all (the rounding would wrap to 4 GiB).
    const UINT32 last = ((highest + 1) & ~(EFI_PAGE_SIZE - 1)) - 1;
    if (last > highest)
        return EFI_OUT_OF_RESOURCES;
    EFI_PHYSICAL_ADDRESS address = last;
    const EFI_STATUS status = system_table->BootServices->AllocatePages(
        AllocateMaxAddress, EfiLoaderData, pages_for(size), &address);
    if (!EFI_ERROR(status))
        *addr = static_cast<UINT32>(address);
    return status;
}

void free_page_range(UINT32 size, UINT32 addr)
{
    if (size == 0)
        return;
    // No caller can act on a failure: the pages then stay with the loader.
    system_table->BootServices->FreePages(addr, pages_for(size));
}

EFI_STATUS alloc_pages_lowest(UINT32 size, UINT32 align, UINT32* addr, UINT32 lowest)
{
    memory_map_record* map = nullptr;
    EFI_STATUS status = snapshot_memory_map(&map, 0);
    if (EFI_ERROR(status))
        return status;

    if (align < EFI_PAGE_SIZE)
        align = EFI_PAGE_SIZE;
    const UINT32 pages = pages_for(size);
    const UINT64 rounded = static_cast<UINT64>(pages) << EFI_PAGE_SHIFT;

    // A map that cannot be walked offers no place: nothing fits.
    const UINT32 count = memory_descriptor_size_usable(map->descriptor_size)
                             ? map->size / map->descriptor_size
                             : 0;
    status = EFI_NOT_FOUND;
    for (UINT32 i = 0; i < count; ++i) {
        const EFI_MEMORY_DESCRIPTOR* d = descriptor_at(map, i);
        if (d->Type != EfiConventionalMemory || (d->Attribute & EFI_MEMORY_HOT_PLUGGABLE) != 0 ||
            d->NumberOfPages < pages)
            continue;
        UINT64 start = d->PhysicalStart > lowest ? d->PhysicalStart : lowest;
        start = ((start - 1) | (align - 1)) + 1;
        const UINT64 end = start + rounded;
        if (end > d->PhysicalStart + (d->NumberOfPages << EFI_PAGE_SHIFT))
            continue;
        // The loader's addresses are 32-bit: a place that does not lie wholly below 4 GiB
        // could not be handed back, so it is passed over like a range that does not fit.
        if (end > four_gib)
            continue;
        EFI_PHYSICAL_ADDRESS address = start;
        if (EFI_ERROR(system_table->BootServices->AllocatePages(AllocateAddress, EfiLoaderData,
                                                                pages, &address)))
            continue;
        *addr = static_cast<UINT32>(start);
        status = EFI_SUCCESS;
        break;
    }

    system_table->BootServices->FreePool(map);
    return status;
}

}  // extern "C"
