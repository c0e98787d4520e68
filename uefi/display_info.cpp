// The display-info block: the framebuffer description that the kernel finds under
// DISPLAY_INFO_TABLE_GUID. It is created zeroed and already installed, filled from the graphics
// mode in force as the last act of the graphics step, and removed and freed again when that step
// or the rest of the boot fails. Every failure here is silent: the graphics step is optional.

#include "common/mem.h"
#include "uefi/loader.h"

extern "C" {

display_info_block* create_display_info_block(void)
{
    EFI_BOOT_SERVICES* bs = system_table->BootServices;
    display_info_block* block = nullptr;
    if (EFI_ERROR(bs->AllocatePool(EfiACPIReclaimMemory, sizeof(display_info_block),
                                   reinterpret_cast<void**>(&block))))
        return nullptr;
    // Every byte without a field stays zero for the kernel: nothing but the fill writes it.
    memset(block, 0, sizeof *block);
    if (EFI_ERROR(bs->InstallConfigurationTable(efi_guid_arg(DISPLAY_INFO_TABLE_GUID), block))) {
        bs->FreePool(block);
        return nullptr;
    }
    return block;
}

display_info_block* create_display_info_block_forwarder(void)
{
    return create_display_info_block();
}

void free_display_info_block(display_info_block* block)
{
    if (block == nullptr)
        return;
    remove_config_table(DISPLAY_INFO_TABLE_GUID, block);
}

void mask_to_position_and_width(UINT32 mask, UINT8* position, UINT8* size)
{
    if (mask == 0) {
        *position = 0;
        *size = 0;
        return;
    }
    const unsigned low = static_cast<unsigned>(__builtin_ctz(mask));
    const unsigned high = 31u - static_cast<unsigned>(__builtin_clz(mask));
    *position = static_cast<UINT8>(low);
    *size = static_cast<UINT8>(high - low + 1);
}

void fill_display_info_block(display_info_block* block, const EFI_GRAPHICS_OUTPUT_PROTOCOL* gop)
{
    const EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE* mode = gop->Mode;
    const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* info = mode->Info;

    block->display_type = DISPLAY_TYPE_EFI_FRAMEBUFFER;
    block->width = static_cast<UINT16>(info->HorizontalResolution);
    block->height = static_cast<UINT16>(info->VerticalResolution);
    block->framebuffer_base_low = static_cast<UINT32>(mode->FrameBufferBase);
    block->framebuffer_base_high = static_cast<UINT32>(mode->FrameBufferBase >> 32);
    UINT32 flags = DISPLAY_INFO_FLAG_VALID;
    if (block->framebuffer_base_high != 0)
        flags |= DISPLAY_INFO_FLAG_BASE_ABOVE_4G;
    block->fixed_one = 1;

    if (info->PixelFormat == PixelBitMask) {
        const EFI_PIXEL_BITMASK& masks = info->PixelInformation;
        UINT8 position, size;
        mask_to_position_and_width(masks.RedMask, &position, &size);
        block->red_position = position;
        block->red_size = size;
        mask_to_position_and_width(masks.GreenMask, &position, &size);
        block->green_position = position;
        block->green_size = size;
        mask_to_position_and_width(masks.BlueMask, &position, &size);
        block->blue_position = position;
        block->blue_size = size;
        mask_to_position_and_width(masks.ReservedMask, &position, &size);
        block->reserved_position = position;
        block->reserved_size = size;
        const UINT32 depth = static_cast<UINT32>(block->red_size) + block->green_size +
                             block->blue_size + block->reserved_size;
        block->bits_per_pixel = static_cast<UINT16>(depth);
        block->line_length = static_cast<UINT16>((info->PixelsPerScanLine * depth) >> 3);
    } else {
        // 8 bits a channel. Only the two 8-bit formats reach here: the device was chosen by a
        // usable mode, and every other format counts as blue-green-red.
        const bool rgb = info->PixelFormat == PixelRedGreenBlueReserved8BitPerColor;
        block->red_size = 8;
        block->red_position = rgb ? 0 : 16;
        block->green_size = 8;
        block->green_position = 8;
        block->blue_size = 8;
        block->blue_position = rgb ? 16 : 0;
        block->reserved_size = 8;
        block->reserved_position = 24;
        block->bits_per_pixel = 32;
        block->line_length = static_cast<UINT16>(info->PixelsPerScanLine * 4);
    }
    block->framebuffer_size = static_cast<UINT32>(block->line_length) * block->height;
    block->flags = flags;
}

}  // extern "C"
