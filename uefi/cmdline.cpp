// The command line from the load options: UTF-16 LoadOptions become one NUL-terminated UTF-8
// pool buffer of at most 1023 bytes of text, cut at the last unquoted blank when too long.

#include "common/char_class.h"
#include "uefi/loader.h"

namespace {

constexpr UINT32 kLimit = 1024;  // the text must stay below this many bytes

inline bool is_high_surrogate(UINT32 u) { return u >= 0xd800 && u <= 0xdbff; }
inline bool is_low_surrogate(UINT32 u) { return u >= 0xdc00 && u <= 0xdfff; }

// UTF-8 length of the line in the units: up to the first NUL or LF, and, when that passes the
// limit, up to the last blank outside double quotes. The byte counts are the formatter's
// (1, 2 or 3 a unit, 4 a surrogate pair, 3 an unpaired surrogate), so "%.*ls" with this length
// stops where the count did.
UINT32 cmdline_length(const CHAR16* units, UINT32 count_of_units)
{
    UINT32 count = 0;
    UINT32 safe = 0;
    bool quoted = false;
    UINT32 i = 0;
    while (i < count_of_units) {
        const UINT32 u = units[i];
        if (u < 0x80) {
            if (u == 0 || u == '\n')
                return count;
            if (u == '"')
                quoted = !quoted;
            else if (!quoted && (char_class_table[u] & CHAR_CLASS_BLANK))
                safe = count;
            count += 1;
            i += 1;
        } else if (u < 0x800) {
            count += 2;
            i += 1;
        } else if (is_high_surrogate(u) && i + 1 == count_of_units) {
            i += 1;  // a high surrogate as the very last unit is not counted
        } else if (is_high_surrogate(u) && is_low_surrogate(units[i + 1])) {
            count += 4;
            i += 2;
        } else {
            count += 3;
            i += 1;
        }
        if (count >= kLimit) {
            log_printf(LOG_ERR "ERROR: Command line is too long: truncated to %d bytes\n",
                       static_cast<int>(safe));
            return safe;
        }
    }
    return count;
}

}  // namespace

extern "C" {

char* load_options_to_cmdline(EFI_LOADED_IMAGE_PROTOCOL* loaded_image, UINT32* size)
{
    const UINT32 options_size = loaded_image->LoadOptionsSize;
    const CHAR16* options = static_cast<const CHAR16*>(loaded_image->LoadOptions);

    // All the raw bytes are measured, whatever the conversion keeps; a failure (no TPM) is
    // reported by the measurement itself and changes nothing here. A NULL pointer means no
    // options whatever the size says: there is nothing to hand the TPM.
    if (options_size != 0 && options != nullptr)
        extend_pcr_with_tagged_event(options, options_size, TAGGED_EVENT_LOAD_OPTIONS);

    const UINT32 units = options_size >> 1;  // an odd last byte is not converted
    const UINT32 length = options == nullptr || units == 0 ? 0 : cmdline_length(options, units);

    char* line = nullptr;
    if (EFI_ERROR(system_table->BootServices->AllocatePool(EfiLoaderData, length + 1,
                                                           reinterpret_cast<void**>(&line))))
        return nullptr;
    format_bounded(line, length + 1, "%.*ls", static_cast<int>(length), options);
    *size = length + 1;
    return line;
}

void load_options_hook(CHAR16** options, UINT32* options_size)
{
    // The load options are searched for file options as the firmware gave them.
    (void)options;
    (void)options_size;
}

}  // extern "C"
