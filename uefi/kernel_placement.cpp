// Kernel placement: 34 MiB of conventional memory, first fit in map order, of which a 32 MiB
// window 0x3000 above a 2 MiB boundary is kept; the kernel destination lies 0x8000 above that
// boundary, so the start-up code's 16 KiB page table just below it lies in the window too. A
// kernel that would not fit from the destination to the window's end is refused first.

#include "boot/image_layout.h"
#include "uefi/loader.h"

extern "C" {
// From the image's own link: the payload's size word (the unpacked kernel's length) and the
// information table, whose kernel_bss_size is the kernel's own figure for its zero-filled memory.
extern const uint8_t payload_size_word[];
extern const struct image_info_table image_info_table;
}

namespace {

// The kernel is unpacked at the destination and clears its BSS beyond its end; both must lie
// in the window, or the unpack and the kernel write over whatever the firmware keeps above it
// (runtime regions, the tree, the memory-map snapshot, the initrd). 64-bit, so that no pair of
// 32-bit figures can wrap round into a fit.
bool kernel_fits_window(UINT32* size, UINT32* bss)
{
    *size = read_size_word(payload_size_word);
    *bss = image_info_table.kernel_bss_size;
    return static_cast<UINT64>(*size) + *bss <= KERNEL_WINDOW_FROM_IMAGE;
}

// 64-bit bounds: an allocation may end exactly at 4 GiB.
void free_pages_between(UINT64 start, UINT64 end)
{
    if (end > start)
        system_table->BootServices->FreePages(start,
                                              static_cast<UINTN>((end - start) >> EFI_PAGE_SHIFT));
}

}  // namespace

extern "C" EFI_STATUS place_kernel_image(UINT32* image_addr, UINT32* image_alloc_size,
                                         UINT32* reserve_addr, UINT32* reserve_length,
                                         EFI_LOADED_IMAGE_PROTOCOL* loaded_image,
                                         EFI_HANDLE image_handle)
{
    (void)loaded_image;
    (void)image_handle;

    // Refused before any memory is taken and before the boot sequence has done anything.
    UINT32 kernel_size, kernel_bss;
    if (!kernel_fits_window(&kernel_size, &kernel_bss)) {
        log_printf(LOG_ERR "ERROR: Kernel of %lu bytes with %lu bytes of BSS does not fit its "
                           "window of %lu bytes\n",
                   static_cast<unsigned long>(kernel_size), static_cast<unsigned long>(kernel_bss),
                   static_cast<unsigned long>(KERNEL_WINDOW_FROM_IMAGE));
        return EFI_LOAD_ERROR;
    }

    UINT32 alloc = 0;
    const EFI_STATUS status = alloc_pages_lowest(KERNEL_ALLOC_SIZE, EFI_PAGE_SIZE, &alloc, 0);
    if (EFI_ERROR(status)) {
        log_printf(LOG_ERR "ERROR: Unable to allocate memory for uncompressed kernel.\n");
        return status;
    }

    // A base at most 0x3000 below the allocation keeps the window inside it; otherwise the
    // next 2 MiB boundary, at most 0x1ff000 into the 2 MiB spare of the allocation.
    UINT32 kernel_base;
    if ((alloc & (KERNEL_BASE_ALIGN - 1)) <= KERNEL_RESERVE_OFFSET) {
        kernel_base = alloc & ~(KERNEL_BASE_ALIGN - 1);
    } else {
        kernel_base = ((alloc - 1) | (KERNEL_BASE_ALIGN - 1)) + 1;
        log_printf(LOG_INFO "Free memory starts at 0x%lx, setting kernel_base to 0x%lx\n",
                   static_cast<unsigned long>(alloc), static_cast<unsigned long>(kernel_base));
    }

    // Keep the window, give back the head below it and the tail above it (a failure leaves
    // those pages allocated; the placement holds all the same).
    const UINT32 window = kernel_base + KERNEL_RESERVE_OFFSET;
    free_pages_between(alloc, window);
    free_pages_between(static_cast<UINT64>(window) + KERNEL_RESERVE_SIZE,
                       static_cast<UINT64>(alloc) + KERNEL_ALLOC_SIZE);

    *image_addr = kernel_base + KERNEL_IMAGE_OFFSET;
    *image_alloc_size = 0;  // the image lies inside the window: nothing else is allocated
    *reserve_addr = window;
    *reserve_length = KERNEL_RESERVE_SIZE;
    log_printf(LOG_DEBUG "DEBUG: image addr == 0x%lx, reserve_addr == 0x%lx\n",
               static_cast<unsigned long>(*image_addr), static_cast<unsigned long>(window));
    return EFI_SUCCESS;
}
