// The graphics step: choose one graphics output device (a usable one, the console-output device
// before any other), put it into the mode that graphics_option asks for, or list its modes and
// wait for a key, and describe the mode in force in the display-info block.
//
// A mode is usable when its pixel format, read as a signed number, is at most PixelBitMask: a
// BltOnly mode, or a format this loader does not know, has no framebuffer it could describe.
// Mode choice problems print an error and keep the current mode; the step still succeeds.

#include "uefi/loader.h"

namespace {

constexpr UINT32 kListWaitMicroseconds = 10000000;  // ten seconds

inline bool usable_format(EFI_GRAPHICS_PIXEL_FORMAT format)
{
    return static_cast<INT32>(format) <= static_cast<INT32>(PixelBitMask);
}

inline UINT8 depth_of(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* info)
{
    const EFI_PIXEL_BITMASK& m = info->PixelInformation;
    return mode_bits_per_pixel(static_cast<INT32>(info->PixelFormat), m.RedMask, m.GreenMask,
                               m.BlueMask, m.ReservedMask);
}

// What the choice needs of one mode, copied out of the firmware's information block.
struct mode_facts {
    UINT32 width;
    UINT32 height;
    INT32 format;
    UINT8 depth;
    bool usable;
};

mode_facts facts_of(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* info)
{
    return mode_facts{info->HorizontalResolution, info->VerticalResolution,
                      static_cast<INT32>(info->PixelFormat), depth_of(info),
                      usable_format(info->PixelFormat)};
}

// QueryMode into facts; the firmware's information block is freed at once. SizeOfInfo is not
// read: only the fields of the UEFI 2.0 layout are used.
EFI_STATUS query_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL* gop, UINT32 number, mode_facts* facts)
{
    UINTN size = 0;
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* info = nullptr;
    EFI_STATUS status = gop->QueryMode(gop, number, &size, &info);
    if (EFI_ERROR(status))
        return status;
    *facts = facts_of(info);
    system_table->BootServices->FreePool(info);
    return EFI_SUCCESS;
}

// The first usable device with the console-output marker, else the first usable device, else
// NULL. Handles whose protocol lookup fails are passed over.
EFI_GRAPHICS_OUTPUT_PROTOCOL* choose_device(EFI_GUID* protocol, const EFI_HANDLE* handles,
                                            UINTN count)
{
    EFI_BOOT_SERVICES* bs = system_table->BootServices;
    EFI_GRAPHICS_OUTPUT_PROTOCOL* fallback = nullptr;
    for (UINTN i = 0; i < count; ++i) {
        EFI_GRAPHICS_OUTPUT_PROTOCOL* gop = nullptr;
        if (EFI_ERROR(bs->HandleProtocol(handles[i], protocol, reinterpret_cast<void**>(&gop))))
            continue;
        // A device without mode records has no current mode to judge it by: passed over.
        if (gop == nullptr || gop->Mode == nullptr || gop->Mode->Info == nullptr ||
            !usable_format(gop->Mode->Info->PixelFormat))
            continue;
        void* marker = nullptr;
        if (!EFI_ERROR(bs->HandleProtocol(handles[i], efi_guid_arg(EFI_CONSOLE_OUT_DEVICE_GUID),
                                          &marker)))
            return gop;
        if (fallback == nullptr)
            fallback = gop;
    }
    return fallback;
}

UINT32 choose_mode_number(EFI_GRAPHICS_OUTPUT_PROTOCOL* gop, UINT32 current)
{
    const UINT32 wanted = graphics_option.mode_or_width;
    if (wanted == current)
        return current;
    if (wanted >= gop->Mode->MaxMode) {
        log_printf(LOG_ERR "ERROR: Requested mode is invalid\n");
        return current;
    }
    mode_facts facts;
    if (EFI_ERROR(query_mode(gop, wanted, &facts))) {
        log_printf(LOG_ERR "ERROR: Couldn't get mode information\n");
        return current;
    }
    if (!facts.usable) {
        log_printf(LOG_ERR "ERROR: Invalid PixelFormat\n");
        return current;
    }
    return wanted;
}

bool matches_resolution(const mode_facts& facts)
{
    return facts.width == graphics_option.mode_or_width &&
           facts.height == graphics_option.height &&
           (graphics_option.pixel_format < 0 || graphics_option.pixel_format == facts.format) &&
           (graphics_option.bits_per_pixel == 0 || graphics_option.bits_per_pixel == facts.depth);
}

UINT32 choose_resolution(EFI_GRAPHICS_OUTPUT_PROTOCOL* gop, UINT32 current)
{
    // The current mode first: it is usable, since the device was chosen by it.
    if (matches_resolution(facts_of(gop->Mode->Info)))
        return current;
    const UINT32 max = gop->Mode->MaxMode;
    for (UINT32 i = 0; i < max; ++i) {
        mode_facts facts;
        if (i == current || EFI_ERROR(query_mode(gop, i, &facts)) || !facts.usable)
            continue;
        if (matches_resolution(facts))
            return i;
    }
    log_printf(LOG_ERR "ERROR: Couldn't find requested mode\n");
    return current;
}

// The largest area, then the highest depth; among equals the current mode, else the lowest
// number (a later mode must be strictly better to win).
UINT32 choose_largest(EFI_GRAPHICS_OUTPUT_PROTOCOL* gop, UINT32 current)
{
    const mode_facts now = facts_of(gop->Mode->Info);
    UINT32 best = current;
    UINT32 best_area = now.width * now.height;
    UINT8 best_depth = now.depth;
    const UINT32 max = gop->Mode->MaxMode;
    for (UINT32 i = 0; i < max; ++i) {
        mode_facts facts;
        if (i == current || EFI_ERROR(query_mode(gop, i, &facts)) || !facts.usable)
            continue;
        const UINT32 area = facts.width * facts.height;
        if (area > best_area || (area == best_area && facts.depth > best_depth)) {
            best = i;
            best_area = area;
            best_depth = facts.depth;
        }
    }
    return best;
}

const char* format_name(INT32 format)
{
    switch (format) {
    case PixelRedGreenBlueReserved8BitPerColor: return "rgb";
    case PixelBlueGreenRedReserved8BitPerColor: return "bgr";
    case PixelBitMask: return "";
    case PixelBltOnly: return "blt";
    default: return "xxx";
    }
}

// Prints every mode of the device and waits up to ten seconds for a key. The mode stays.
void list_modes(EFI_GRAPHICS_OUTPUT_PROTOCOL* gop, UINT32 current)
{
    const UINT32 max = gop->Mode->MaxMode;
    log_printf("Available graphics modes are 0-%u\n", max - 1);
    console_write_text("  * = current mode\n  - = unusable mode\n");
    for (UINT32 i = 0; i < max; ++i) {
        mode_facts facts;
        if (EFI_ERROR(query_mode(gop, i, &facts)))
            continue;
        // Only a bit-mask mode states its depth; for the others the name says it all.
        const UINT8 depth = facts.format == PixelBitMask ? facts.depth : 0;
        log_printf("Mode %3u %c%c: Resolution %ux%u-%s%.0hhu\n", i, i == current ? '*' : ' ',
                   facts.usable ? ' ' : '-', facts.width, facts.height, format_name(facts.format),
                   depth);
    }
    console_write_text("\nPress any key to continue (or wait 10 seconds)\n");
    EFI_INPUT_KEY key;
    const EFI_STATUS status = wait_for_key_or_timeout(kListWaitMicroseconds, &key);
    if (status != EFI_SUCCESS && status != EFI_TIMEOUT) {
        log_printf(LOG_ERR "ERROR: Unable to read key, continuing in 10 seconds\n");
        system_table->BootServices->Stall(kListWaitMicroseconds);
    }
}

UINT32 choose_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL* gop)
{
    const UINT32 current = gop->Mode->Mode;
    switch (graphics_option.kind) {
    case graphics_mode_number: return choose_mode_number(gop, current);
    case graphics_resolution: return choose_resolution(gop, current);
    case graphics_auto: return choose_largest(gop, current);
    case graphics_list: list_modes(gop, current); return current;
    default: return current;
    }
}

}  // namespace

extern "C" {

UINT8 mode_bits_per_pixel(INT32 pixel_format, UINT32 red_mask, UINT32 green_mask,
                          UINT32 blue_mask, UINT32 reserved_mask)
{
    if (pixel_format != PixelBitMask)
        return 32;
    const UINT32 all = red_mask | green_mask | blue_mask | reserved_mask;
    if (all == 0)
        return 0;
    return static_cast<UINT8>(32 - __builtin_clz(all) - __builtin_ctz(all));
}

EFI_STATUS setup_graphics_output(display_info_block* block, EFI_GUID* protocol,
                                 UINTN handles_size)
{
    EFI_BOOT_SERVICES* bs = system_table->BootServices;
    EFI_HANDLE* handles = nullptr;
    EFI_STATUS status =
        bs->AllocatePool(EfiLoaderData, handles_size, reinterpret_cast<void**>(&handles));
    if (EFI_ERROR(status))
        return status;
    UINTN size = handles_size;
    status = bs->LocateHandle(ByProtocol, protocol, nullptr, &size, handles);
    if (EFI_ERROR(status)) {
        bs->FreePool(handles);
        return status;
    }

    // As many handles as fit whole in the byte count LocateHandle hands back; a count larger
    // than the buffer (a faulty firmware) is bounded by the buffer.
    const UINTN count = (size < handles_size ? size : handles_size) / sizeof(EFI_HANDLE);
    EFI_GRAPHICS_OUTPUT_PROTOCOL* gop = choose_device(protocol, handles, count);
    if (gop == nullptr) {
        bs->FreePool(handles);
        return EFI_NOT_FOUND;
    }

    const UINT32 choice = choose_mode(gop);
    if (choice != gop->Mode->Mode && EFI_ERROR(gop->SetMode(gop, choice)))
        log_printf(LOG_ERR "ERROR: Failed to set requested mode\n");

    // The mode the firmware reports now: the new one, or the old one after a refusal.
    fill_display_info_block(block, gop);
    bs->FreePool(handles);
    return EFI_SUCCESS;
}

}  // extern "C"
