// The search of the raw UTF-16 load options for a file option ("dtb=", "initrd=") and the name
// that follows it. The options are outside input: every read stays inside the units left.

#include "common/mem.h"
#include "uefi/loader.h"

namespace {

bool is_separator(CHAR16 unit)
{
    return unit == u'\\' || unit == u'/';
}

bool ends_name(CHAR16 unit)
{
    return unit == 0 || unit == u' ' || unit == u'\n';
}

}  // namespace

extern "C" int next_file_option_name(file_option_cursor* cursor, const CHAR16* option,
                                     INT32 opt_bytes, CHAR16 name[FILE_NAME_UNITS])
{
    // An empty or negative option length names nothing.
    if (opt_bytes <= 0)
        return 0;
    const CHAR16* units = cursor->position;
    const UINT32 left = cursor->units_left;
    const UINT32 option_units = static_cast<UINT32>(opt_bytes) >> 1;

    // The option must be followed by at least one unit; the comparison is exact, byte for
    // byte, wherever the option stands (inside a longer word or quotes too).
    UINT32 at = 0;
    for (;; ++at) {
        if (at + option_units >= left)
            return 0;
        if (memcmp(units + at, option, static_cast<UINT32>(opt_bytes)) == 0)
            break;
    }

    UINT32 pos = at + option_units;
    while (pos < left && is_separator(units[pos]))
        ++pos;
    UINT32 length = 0;
    while (length < FILE_NAME_UNITS - 1 && pos < left) {
        const CHAR16 unit = units[pos++];
        if (ends_name(unit))
            break;  // consumed, not copied
        name[length++] = unit;
    }
    name[length] = 0;

    cursor->position = units + pos;
    cursor->units_left = left - pos;
    return 1;
}
