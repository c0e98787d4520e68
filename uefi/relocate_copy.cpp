// Copy of a block into a new page allocation, at a preferred address when the firmware gives
// it, else at the lowest fitting place. Nothing in the boot sequence calls it.

#include "common/mem.h"
#include "uefi/loader.h"

extern "C" EFI_STATUS relocate_image_copy(UINT32* block_addr, UINT32 copy_size,
                                          UINT32 block_size, UINT32 preferred, UINT32 align,
                                          UINT32 lowest)
{
    if (block_addr == nullptr || copy_size == 0 || copy_size > block_size)
        return EFI_INVALID_PARAMETER;

    UINT32 new_block = 0;
    EFI_PHYSICAL_ADDRESS address = preferred;
    const UINTN pages = ((block_size - 1) >> EFI_PAGE_SHIFT) + 1;
    if (!EFI_ERROR(system_table->BootServices->AllocatePages(AllocateAddress, EfiLoaderData,
                                                             pages, &address))) {
        new_block = preferred;
    } else {
        const EFI_STATUS status = alloc_pages_lowest(block_size, align, &new_block, lowest);
        if (EFI_ERROR(status)) {
            log_printf(LOG_ERR "ERROR: Failed to allocate usable memory for kernel.\n");
            return status;
        }
    }

    memcpy(reinterpret_cast<void*>(static_cast<uintptr_t>(new_block)),
           reinterpret_cast<const void*>(static_cast<uintptr_t>(*block_addr)), copy_size);
    *block_addr = new_block;
    return EFI_SUCCESS;
}
