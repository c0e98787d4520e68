// Console output: the loader's UTF-8 text as the UTF-16 that ConOut takes.

#include "uefi/loader.h"

namespace {

// More than this many waiting units, or the text's end, flush the buffer. One step appends at
// most two units (CR LF, or a surrogate pair), so 127 units and the zero unit always fit.
constexpr UINT32 kFlushAbove = 125;

inline bool is_continuation(unsigned char b) { return (b & 0xc0) == 0x80; }

unsigned leading_ones(unsigned char b)
{
    unsigned k = 0;
    while (k < 8 && (b & (0x80u >> k)))
        ++k;
    return k;
}

// Decodes the sequence led by p[0] with k leading ones (2 to 4). Returns the code point, or
// -1 when the sequence is invalid: a continuation byte missing (the terminating NUL never is
// one), a value past U+10FFFF, a surrogate, or a longer encoding than the value needs.
INT32 decode(const unsigned char* p, unsigned k)
{
    UINT32 value = p[0] & (0x7fu >> k);
    for (unsigned i = 1; i < k; ++i) {
        if (!is_continuation(p[i]))
            return -1;
        value = (value << 6) | (p[i] & 0x3f);
    }
    static constexpr UINT32 kShortest[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (value >= 0x110000 || (value >= 0xd800 && value <= 0xdfff) || value < kShortest[k])
        return -1;
    return static_cast<INT32>(value);
}

}  // namespace

extern "C" EFI_STATUS console_write_wide(const CHAR16* text)
{
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* out = system_table->ConOut;
    return out->OutputString(out, const_cast<CHAR16*>(text));
}

extern "C" void console_write_text(const char* text)
{
    CHAR16 units[130];
    UINT32 waiting = 0;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);

    while (*p != 0) {
        if (*p == '\n')
            units[waiting++] = u'\r';
        unsigned k = leading_ones(*p);
        INT32 value = k >= 2 && k <= 4 ? decode(p, k) : -1;
        if (value < 0) {
            // ASCII, a stray continuation byte, or an invalid sequence: the byte stands for the
            // character of the same value, and the bytes after it are read on their own.
            units[waiting++] = *p++;
        } else {
            UINT32 v = static_cast<UINT32>(value);
            if (v < 0x10000) {
                units[waiting++] = static_cast<CHAR16>(v);
            } else {
                units[waiting++] = static_cast<CHAR16>(0xd800 + ((v - 0x10000) >> 10));
                units[waiting++] = static_cast<CHAR16>(0xdc00 + (v & 0x3ff));
            }
            p += k;
        }
        if (waiting > kFlushAbove || *p == 0) {
            units[waiting] = 0;
            console_write_wide(units);  // a console error changes nothing here
            waiting = 0;
        }
    }
}
