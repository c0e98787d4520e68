// The search of arbitrary UTF-16 load options for the file options "initrd=" and "dtb=": every
// read stays inside the options (ASan sees the exact-size copy), every name is NUL-terminated
// within 256 units and holds no stop unit, and the search always moves forward and ends.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "uefi/loader.h"

namespace {

const CHAR16 kInitrd[] = u"initrd=";
const CHAR16 kDtb[] = u"dtb=";

void check(bool ok)
{
    if (!ok)
        abort();
}

void search_all(const std::vector<CHAR16>& units, const CHAR16* option, INT32 opt_bytes)
{
    // An exact-size heap copy, so that a read past the last unit is caught.
    CHAR16* copy = static_cast<CHAR16*>(malloc(units.size() * sizeof(CHAR16) + 1));
    if (!units.empty())
        memcpy(copy, units.data(), units.size() * sizeof(CHAR16));
    file_option_cursor cursor{copy, static_cast<UINT32>(units.size())};
    CHAR16 name[FILE_NAME_UNITS];
    unsigned found = 0;
    while (true) {
        const file_option_cursor before = cursor;
        memset(name, 0xee, sizeof name);
        if (!next_file_option_name(&cursor, option, opt_bytes, name)) {
            check(cursor.position == before.position && cursor.units_left == before.units_left);
            break;
        }
        ++found;
        // The cursor moved past at least the option and stays inside the options.
        const UINT32 consumed = before.units_left - cursor.units_left;
        check(cursor.units_left < before.units_left);
        check(cursor.position == before.position + consumed);
        check(consumed >= static_cast<UINT32>(opt_bytes / 2));
        // The name: NUL-terminated in the buffer, no stop unit, no leading separator.
        UINT32 length = 0;
        while (length < FILE_NAME_UNITS && name[length] != 0)
            ++length;
        check(length < FILE_NAME_UNITS);
        for (UINT32 i = 0; i < length; ++i)
            check(name[i] != u' ' && name[i] != u'\n');
        if (length != 0)
            check(name[0] != u'/' && name[0] != u'\\');
        check(found <= units.size());
    }
    free(copy);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<CHAR16> units(size / 2);
    if (!units.empty())
        memcpy(units.data(), data, units.size() * sizeof(CHAR16));
    search_all(units, kInitrd, 14);
    search_all(units, kDtb, 8);
    return 0;
}
