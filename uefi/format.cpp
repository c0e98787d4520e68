// Bounded formatted output: the loader's only formatter.
//
// vformat_bounded expands a format into a buffer of `size` bytes, never stores outside it,
// leaves it NUL-terminated when size > 0 and returns the length of the complete output. It
// knows c d i o p s u x X, the flags - 0 + space #, width and precision (digits or *), the
// qualifiers hh h l ll, and UTF-16 text through %ls and %lc, written as UTF-8. Any other
// conversion character stops the output where it stands.
//
// No memory is allocated and nothing divides: decimal digits come from the base-10000 method
// below, which needs only 32x32->64 multiplications.

#include "common/mem.h"
#include "uefi/loader.h"

namespace {

// Widths, precisions and the position never pass this value: a width of ten digits, or a
// total past it, is taken as this much instead of wrapping round (signed overflow would be
// undefined, and a wrapped count would tell the caller a wrong length).
constexpr UINT32 kMaxCount = 0x7fffffff;

constexpr char kDigits[] = "0123456789ABCDEF";

enum : UINT32 {
    kLeft = 1u << 0,
    kZero = 1u << 1,
    kPlus = 1u << 2,
    kSpace = 1u << 3,
    kAlt = 1u << 4,
    kSigned = 1u << 5,
};

enum Qualifier { kNone, kShort, kChar, kLong, kLongLong };

struct Output {
    char* buffer;
    UINT32 size;
    UINT32 pos;

    void advance(UINT32 n) { pos = n > kMaxCount - pos ? kMaxCount : pos + n; }

    void put(char c)
    {
        if (pos < size)
            buffer[pos] = c;
        advance(1);
    }

    // n copies of c; only the ones that land in the buffer cost a store.
    void fill(char c, INT32 n)
    {
        if (n <= 0)
            return;
        UINT32 count = static_cast<UINT32>(n);
        for (UINT32 i = 0; i < count && pos + i < size; ++i)
            buffer[pos + i] = c;
        advance(count);
    }

    void bytes(const char* text, UINT32 n)
    {
        for (UINT32 i = 0; i < n && pos + i < size; ++i)
            buffer[pos + i] = text[i];
        advance(n);
    }

    // A UTF-8 sequence of 2 to 4 bytes is stored whole or not at all: a 0 byte goes first at
    // its first position, and the sequence over it only when it ends before the last byte.
    void sequence(const char* seq, UINT32 n)
    {
        if (pos < size)
            buffer[pos] = 0;
        if (pos + n < size)
            for (UINT32 i = 0; i < n; ++i)
                buffer[pos + i] = seq[i];
        advance(n);
    }

    int finish()
    {
        if (size != 0)
            buffer[pos < size - 1 ? pos : size - 1] = '\0';
        return static_cast<int>(pos);
    }
};

// Accumulates decimal digits at *p into a count, stopping at kMaxCount.
INT32 read_count(const char*& p)
{
    UINT32 value = 0;
    while (*p >= '0' && *p <= '9') {
        UINT32 digit = static_cast<UINT32>(*p - '0');
        value = value > (kMaxCount - digit) / 10 ? kMaxCount : value * 10 + digit;
        ++p;
    }
    return static_cast<INT32>(value);
}

// Quotient by 10000 of a group sum: exact below 1128869999, which every group stays under.
inline UINT32 div10000(UINT32 x)
{
    return static_cast<UINT32>((static_cast<UINT64>(x) * 0x346DC5D7u) >> 43);
}

// Four decimal digits of x < 10000, units first, written backwards from *end.
inline char* four_digits(char* end, UINT32 x)
{
    for (int i = 0; i < 3; ++i) {
        UINT32 q = (x * 0xCCDu) >> 15;  // x / 10, exact for x < 16389
        *--end = static_cast<char>('0' + (x - 10 * q));
        x = q;
    }
    *--end = static_cast<char>('0' + x);
    return end;
}

// The decimal digits of v, most significant first, ending at `end`; returns their start.
// The value 0 has no digits.
char* decimal_digits(char* end, UINT64 v)
{
    const UINT32 q0 = static_cast<UINT32>(v) & 0xffff;
    const UINT32 q1 = static_cast<UINT32>(v) >> 16;
    const UINT32 q2 = static_cast<UINT32>(v >> 32) & 0xffff;
    const UINT32 q3 = static_cast<UINT32>(v >> 48);
    // Base-10000 digits of 2^16 (6, 5536), 2^32 (42, 9496, 7296), 2^48 (281, 4749, 7671, 656).
    UINT32 g = q0 + 5536 * q1 + 7296 * q2 + 656 * q3;
    UINT32 carry = div10000(g);
    char* p = four_digits(end, g - 10000 * carry);
    g = carry + 6 * q1 + 9496 * q2 + 7671 * q3;
    carry = div10000(g);
    p = four_digits(p, g - 10000 * carry);
    g = carry + 42 * q2 + 4749 * q3;
    carry = div10000(g);
    p = four_digits(p, g - 10000 * carry);
    g = carry + 281 * q3;
    carry = div10000(g);
    p = four_digits(p, g - 10000 * carry);
    p = four_digits(p, carry);  // at most 1844
    while (p < end && *p == '0')
        ++p;
    return p;
}

char* power_of_two_digits(char* end, UINT64 v, unsigned shift, bool lower)
{
    const unsigned mask = (1u << shift) - 1;
    while (v != 0) {
        unsigned d = static_cast<unsigned>(v) & mask;
        char c = kDigits[d];
        if (lower && d >= 10)
            c = static_cast<char>(c | 0x20);
        *--end = c;
        v >>= shift;
    }
    return end;
}

inline bool is_high_surrogate(UINT32 u) { return u >= 0xd800 && u <= 0xdbff; }
inline bool is_low_surrogate(UINT32 u) { return u >= 0xdc00 && u <= 0xdfff; }

// UTF-8 bytes of the UTF-16 text within `limit`; *units = the units those bytes take.
// Stops at a 0 unit, at the limit, before a character that would pass it, and before a high
// surrogate whose 3 bytes would make exactly the limit. Never reads past the unit after a
// counted high surrogate, nor past the last unit it counts.
UINT32 utf16_length(const CHAR16* text, UINT32 limit, UINT32* units)
{
    UINT32 count = 0;
    UINT32 i = 0;
    while (count < limit) {
        UINT32 u = text[i];
        if (u == 0)
            break;
        UINT32 n = u < 0x80 ? 1 : u < 0x800 ? 2 : 3;
        if (n > limit - count)
            break;
        UINT32 step = 1;
        if (is_high_surrogate(u)) {
            if (count + 3 == limit)
                break;
            if (is_low_surrogate(text[i + 1])) {
                n = 4;
                step = 2;
            }
        }
        count += n;
        i += step;
    }
    *units = i;
    return count;
}

void write_utf16(Output& out, const CHAR16* text, UINT32 units)
{
    char seq[4];
    for (UINT32 i = 0; i < units; ++i) {
        UINT32 u = text[i];
        if (u < 0x80) {
            out.put(static_cast<char>(u));
            continue;
        }
        UINT32 cp = u;
        if (is_high_surrogate(u) && i + 1 < units && is_low_surrogate(text[i + 1])) {
            cp = 0x10000 + ((u - 0xd800) << 10) + (text[i + 1] - 0xdc00);
            ++i;
        } else if (is_high_surrogate(u) || is_low_surrogate(u)) {
            cp = 0xfffd;
        }
        UINT32 n;
        if (cp < 0x800) {
            seq[0] = static_cast<char>(0xc0 | (cp >> 6));
            n = 2;
        } else if (cp < 0x10000) {
            seq[0] = static_cast<char>(0xe0 | (cp >> 12));
            n = 3;
        } else {
            seq[0] = static_cast<char>(0xf0 | (cp >> 18));
            n = 4;
        }
        for (UINT32 k = 1; k < n; ++k)
            seq[k] = static_cast<char>(0x80 | ((cp >> (6 * (n - 1 - k))) & 0x3f));
        out.sequence(seq, n);
    }
}

struct Spec {
    UINT32 flags;
    INT32 width;
    INT32 precision;  // < 0: none
    Qualifier qualifier;
};

// Spaces for the width beyond `used` (the width may have gone below 0 for a sign or prefix).
void pad_before(Output& out, const Spec& s, INT32 used)
{
    if (!(s.flags & kLeft) && s.width > used)
        out.fill(' ', s.width - used);
}

void pad_after(Output& out, const Spec& s, INT32 used)
{
    if ((s.flags & kLeft) && s.width > used)
        out.fill(' ', s.width - used);
}

void format_number(Output& out, Spec s, char conversion, UINT64 magnitude, bool negative)
{
    char sign = 0;
    if (s.flags & kSigned) {
        if (negative)
            sign = '-';
        else if (s.flags & kPlus)
            sign = '+';
        else if (s.flags & kSpace)
            sign = ' ';
        if (sign != 0)
            --s.width;
    }

    char digits[24];
    char* end = digits + sizeof digits;
    char* start;
    if (conversion == 'o')
        start = power_of_two_digits(end, magnitude, 3, false);
    else if (conversion == 'x' || conversion == 'X' || conversion == 'p')
        start = power_of_two_digits(end, magnitude, 4, conversion != 'X');
    else
        start = decimal_digits(end, magnitude);
    const INT32 ndigits = static_cast<INT32>(end - start);

    INT32 field = s.precision < 0 ? 1 : s.precision;
    if (field < ndigits)
        field = ndigits;

    const char* prefix = nullptr;
    if (s.flags & kAlt) {
        if (conversion == 'o') {
            if (field == ndigits)
                ++field;
        } else if ((conversion == 'x' || conversion == 'X' || conversion == 'p') && field > 0) {
            prefix = conversion == 'X' ? "0X" : "0x";
            s.width -= 2;
        }
    }
    if ((s.flags & kZero) && field < s.width)
        field = s.width;

    pad_before(out, s, field);
    if (sign != 0)
        out.put(sign);
    if (prefix != nullptr)
        out.bytes(prefix, 2);
    out.fill('0', field - ndigits);
    out.bytes(start, static_cast<UINT32>(ndigits));
    pad_after(out, s, field);
}

}  // namespace

extern "C" int vformat_bounded(char* buffer, UINT32 size, const char* format, va_list args)
{
    Output out{buffer, size, 0};
    const char* p = format;

    while (*p != '\0') {
        if (*p != '%') {
            out.put(*p++);
            continue;
        }
        if (p[1] == '%') {
            out.put('%');
            p += 2;
            continue;
        }
        ++p;

        Spec s{0, 0, -1, kNone};
        for (;; ++p) {
            if (*p == '-')
                s.flags |= kLeft;
            else if (*p == '0')
                s.flags |= kZero;
            else if (*p == '+')
                s.flags |= kPlus;
            else if (*p == ' ')
                s.flags |= kSpace;
            else if (*p == '#')
                s.flags |= kAlt;
            else
                break;
        }

        if (*p == '*') {
            ++p;
            INT32 w = va_arg(args, INT32);
            if (w < 0) {
                s.flags |= kLeft;
                // -2147483648 has no positive counterpart: it is taken as the largest width.
                w = w == INT32(-0x7fffffff - 1) ? 0x7fffffff : -w;
            }
            s.width = w;
        } else {
            s.width = read_count(p);
        }
        if (s.flags & kLeft)
            s.flags &= ~kZero;

        if (*p == '.') {
            ++p;
            if (*p == '*') {
                ++p;
                INT32 prec = va_arg(args, INT32);
                s.precision = prec < 0 ? -1 : prec;
            } else {
                s.precision = read_count(p);
            }
            if (s.precision >= 0)
                s.flags &= ~kZero;
        }

        if (*p == 'h') {
            ++p;
            s.qualifier = kShort;
            if (*p == 'h') {
                ++p;
                s.qualifier = kChar;
            }
        } else if (*p == 'l') {
            ++p;
            s.qualifier = kLong;
            if (*p == 'l') {
                ++p;
                s.qualifier = kLongLong;
            }
        }

        const char conversion = *p;
        switch (conversion) {
        case 'c': {
            UINT32 slot = va_arg(args, UINT32);
            if (s.qualifier == kLong) {
                CHAR16 unit[2] = {static_cast<CHAR16>(slot & 0xffff), 0};
                UINT32 units;
                UINT32 len = utf16_length(unit, kMaxCount, &units);
                pad_before(out, s, static_cast<INT32>(len));
                write_utf16(out, unit, units);
                pad_after(out, s, static_cast<INT32>(len));
            } else {
                pad_before(out, s, 1);
                out.put(static_cast<char>(slot & 0xff));
                pad_after(out, s, 1);
            }
            break;
        }
        case 's': {
            const void* text = va_arg(args, const void*);
            const UINT32 limit = s.precision < 0 ? kMaxCount : static_cast<UINT32>(s.precision);
            if (text == nullptr) {
                text = limit >= 6 ? "(null)" : "";
                s.qualifier = kNone;
            }
            if (s.qualifier == kLong) {
                const CHAR16* wide = static_cast<const CHAR16*>(text);
                UINT32 units;
                UINT32 len = utf16_length(wide, limit, &units);
                pad_before(out, s, static_cast<INT32>(len));
                write_utf16(out, wide, units);
                pad_after(out, s, static_cast<INT32>(len));
            } else {
                const char* narrow = static_cast<const char*>(text);
                UINT32 len = static_cast<UINT32>(strnlen(narrow, limit));
                pad_before(out, s, static_cast<INT32>(len));
                out.bytes(narrow, len);
                pad_after(out, s, static_cast<INT32>(len));
            }
            break;
        }
        case 'd':
        case 'i': {
            INT64 v;
            if (s.qualifier == kLongLong)
                v = va_arg(args, INT64);
            else if (s.qualifier == kShort)
                v = static_cast<INT16>(va_arg(args, UINT32) & 0xffff);
            else if (s.qualifier == kChar)
                v = static_cast<INT8>(va_arg(args, UINT32) & 0xff);
            else
                v = va_arg(args, INT32);
            s.flags |= kSigned;
            s.flags &= ~kAlt;
            const bool negative = v < 0;
            const UINT64 magnitude = negative ? 0 - static_cast<UINT64>(v) : static_cast<UINT64>(v);
            format_number(out, s, conversion, magnitude, negative);
            break;
        }
        case 'o':
        case 'u':
        case 'x':
        case 'X': {
            UINT64 v;
            if (s.qualifier == kLongLong)
                v = va_arg(args, UINT64);
            else if (s.qualifier == kShort)
                v = va_arg(args, UINT32) & 0xffff;
            else if (s.qualifier == kChar)
                v = va_arg(args, UINT32) & 0xff;
            else
                v = va_arg(args, UINT32);
            s.flags &= ~(kPlus | kSpace);
            format_number(out, s, conversion, v, false);
            break;
        }
        case 'p': {
            UINT32 v = static_cast<UINT32>(reinterpret_cast<UINTN>(va_arg(args, const void*)));
            if (s.precision < 0)
                s.precision = 8;
            s.flags &= ~(kPlus | kSpace);
            format_number(out, s, 'p', v, false);
            break;
        }
        default:
            // An unknown conversion, or the format's end, stops the output here.
            return out.finish();
        }
        ++p;
    }
    return out.finish();
}

extern "C" int format_bounded(char* buffer, UINT32 size, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    int n = vformat_bounded(buffer, size, format, args);
    va_end(args);
    return n;
}
