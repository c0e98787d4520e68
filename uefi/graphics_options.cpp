// The "video=efifb:" items: a ","-separated list that records the wanted graphics mode in
// graphics_option. Items are "mode=N", "WxH" with an optional "-rgb", "-bgr" or "-DEPTH",
// "auto" and "list"; each must end exactly at a "," or at the end of the text. An item that does
// not parse is passed over without a word, and the last valid item decides.

#include "common/char_class.h"
#include "common/mem.h"
#include "uefi/loader.h"

extern "C" {

// Initialised data, all zero at load: no choice until a valid item is parsed. The record is
// never reset, so several "video=efifb:" options add up.
graphics_option_record graphics_option = {0, 0, 0, 0, 0};

int has_prefix(const char* s, const char* prefix)
{
    return strncmp(s, prefix, strlen(prefix)) == 0 ? 1 : 0;
}

}  // extern "C"

namespace {

inline bool is_digit(char c)
{
    return (char_class_table[static_cast<unsigned char>(c)] & CHAR_CLASS_DIGIT) != 0;
}

// Where an item that ended at p lets the parse go on: at the terminating NUL, or past the ",".
// NULL when p is neither, which makes the item invalid.
inline const char* item_end(const char* p)
{
    if (*p == '\0')
        return p;
    if (*p == ',')
        return p + 1;
    return nullptr;
}

// "WxH[-rgb|-bgr|-DEPTH]". Returns where the parse goes on, or NULL for an invalid item (nothing
// written then).
const char* parse_resolution(const char* p)
{
    const char* end;
    const UINT32 width = static_cast<UINT32>(parse_unsigned(p, &end, 10));
    if (*end != 'x' || !is_digit(end[1]))
        return nullptr;
    const UINT32 height = static_cast<UINT32>(parse_unsigned(end + 1, &end, 10));
    INT32 format = -1;
    UINT8 depth = 0;
    if (*end == '-') {
        ++end;
        if (has_prefix(end, "rgb")) {
            format = PixelRedGreenBlueReserved8BitPerColor;
            end += 3;
        } else if (has_prefix(end, "bgr")) {
            format = PixelBlueGreenRedReserved8BitPerColor;
            end += 3;
        } else if (is_digit(*end)) {
            depth = static_cast<UINT8>(parse_unsigned(end, &end, 10));  // low 8 bits
        } else {
            return nullptr;
        }
    }
    const char* next = item_end(end);
    if (next == nullptr)
        return nullptr;
    graphics_option.kind = graphics_resolution;
    graphics_option.mode_or_width = width;
    graphics_option.height = height;
    graphics_option.pixel_format = format;
    graphics_option.bits_per_pixel = depth;
    return next;
}

// One item at p (not NUL). Returns where the next item starts, or NULL when the item is invalid.
const char* parse_item(const char* p)
{
    if (has_prefix(p, "mode=")) {
        const char* end;
        const UINT32 mode = static_cast<UINT32>(parse_unsigned(p + 5, &end, 0));
        const char* next = item_end(end);
        if (next != nullptr) {
            graphics_option.kind = graphics_mode_number;
            graphics_option.mode_or_width = mode;
        }
        return next;
    }
    if (is_digit(*p))
        return parse_resolution(p);
    if (has_prefix(p, "auto") && item_end(p + 4) != nullptr) {
        graphics_option.kind = graphics_auto;
        return item_end(p + 4);
    }
    if (has_prefix(p, "list") && item_end(p + 4) != nullptr) {
        graphics_option.kind = graphics_list;
        return item_end(p + 4);
    }
    return nullptr;
}

}  // namespace

extern "C" void parse_framebuffer_options(const char* items)
{
    const char* p = items;
    while (*p != '\0') {
        const char* next = parse_item(p);
        if (next == nullptr) {
            // Invalid item: skip to the next "," and past it, or to the end.
            next = p;
            while (*next != '\0' && *next != ',')
                ++next;
            if (*next == ',')
                ++next;
        }
        p = next;
    }
}
