// The message log: level marker, level filter, prefix, and the 255-byte message bound.

#include "uefi/loader.h"

namespace {

constexpr UINT32 kMessageBuffer = 256;  // 255 bytes of message and the NUL

inline bool is_level_digit(char c) { return c >= '0' && c <= '7'; }

}  // namespace

extern "C" int log_printf(const char* format, ...)
{
    INT32 level = -1;
    if (format[0] == '\001' && is_level_digit(format[1]))
        level = format[1] - '0';
    if (log_level <= level)
        return 0;
    if (level >= 0)
        console_write_text("EFI stub: ");
    if (format[0] == '\001' && (is_level_digit(format[1]) || format[1] == 'c'))
        format += 2;

    char message[kMessageBuffer];
    va_list args;
    va_start(args, format);
    int n = vformat_bounded(message, kMessageBuffer, format, args);
    va_end(args);

    console_write_text(message);
    if (n > static_cast<int>(kMessageBuffer - 1)) {
        console_write_text("[Message truncated]\n");
        return -1;
    }
    return n;
}
