// The bounded formatter: conversions, flags, qualifiers, the bound, UTF-16 text, and the
// decimal method against the host's printf.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>

#include "uefi/loader.h"

namespace {

// One row of the table that two tests share. The call is kept as a function rather than as a
// format and arguments, because rows differ in the number and types of their arguments and each
// must be repeatable at many buffer sizes.
struct Case {
    // Printed with a failed check, since the row's call cannot be shown otherwise.
    const char* what;
    std::function<int(char*, UINT32)> run;
    std::string expected;  // the text stored in a large buffer
    int result;            // -1: the length of `expected`
};

// The lambda captures nothing, so arguments must be constants or names at namespace scope. They
// pass through `...` unconverted, so their types must match the qualifier: 1u for %u, but 1ull for
// %llu.
#define F(...) [](char* b, UINT32 n) { return format_bounded(b, n, __VA_ARGS__); }

const CHAR16 kE9[] = {0x00e9, 0};
// A surrogate pair: 0x10000 + (0x3d << 10) + 0x200 = U+1F600, which takes four bytes in UTF-8.
const CHAR16 kPair[] = {0xd83d, 0xde00, 0};
const CHAR16 kLowAlone[] = {0xdc00, 0};
// A high surrogate with no low one after it: it becomes U+FFFD (ef bf bd), and the 'A' must still
// come out rather than be swallowed as the second half.
const CHAR16 kHighThenA[] = {0xd800, u'A', 0};
const CHAR16 kAE9[] = {u'a', 0x00e9, 0};
const CHAR16 kEuro[] = {0x20ac, u'!', 0};

// Some rows depart from standard printf: %#x of 0 gives 0x0, and an unknown conversion ends the
// output. "(null)" is all or nothing under a precision: 5 stores none of its six characters. For
// %ls, precision counts UTF-8 bytes and never splits a sequence; a high surrogate needs four bytes
// left even when its replacement takes three, so %.3ls of kHighThenA is empty. Lengths past
// INT_MAX stick at 2147483647, as when a 0x prefix is added to a precision of that size; those
// rows leave the text empty because it is not compared.
const Case kCases[] = {
    {"plain text", F("hello"), "hello", -1},
    {"percent", F("%%"), "%", -1},
    {"flags before %% stop", F("a%5%b"), "a", -1},
    {"trailing %", F("ab%"), "ab", -1},
    {"unknown q", F("ab%qcd"), "ab", -1},
    {"unknown L", F("x%Lx", 1), "x", -1},
    {"unknown z", F("x%zu", 1u), "x", -1},
    {"unknown f", F("x%f", 1.0), "x", -1},
    {"h then l", F("x%hlx", 1), "x", -1},
    {"width", F("%5d", -42), "  -42", -1},
    {"zero fill after sign", F("%05d", -42), "-0042", -1},
    {"left", F("%-5d|", 42), "42   |", -1},
    {"left cancels zero", F("%-05d", 42), "42   ", -1},
    {"plus", F("%+d", 5), "+5", -1},
    {"space", F("% d", 5), " 5", -1},
    {"plus wins over space", F("%+ d", 5), "+5", -1},
    {"plus ignored by u", F("%+u", 5u), "5", -1},
    {"precision cancels zero", F("%08.3d", 42), "     042", -1},
    {"negative * precision keeps zero", F("%05.*d", -1, 42), "00042", -1},
    {"negative * width is left", F("%*d", -4, 7), "7   ", -1},
    {"* width", F("%*d|", 4, 7), "   7|", -1},
    {"zero", F("%d", 0), "0", -1},
    {"zero, precision 0", F("%.0d", 0), "", -1},
    {"zero, precision 0, width", F("%5.0d", 0), "     ", -1},
    {"zero, precision 0, plus", F("%+.0d", 0), "+", -1},
    {"hhu precision 0 of 0", F("%.0hhu", 0), "", -1},
    {"hhu precision 0 of 24", F("%.0hhu", 24), "24", -1},
    {"alt octal", F("%#o", 8), "010", -1},
    {"alt octal with precision", F("%#.3o", 8), "010", -1},
    {"alt octal of 0", F("%#o", 0), "0", -1},
    {"alt octal of 0, precision 0", F("%#.0o", 0), "0", -1},
    {"alt hex of 0", F("%#x", 0), "0x0", -1},
    {"alt hex of 0, precision 0", F("%#.0x", 0), "", -1},
    {"alt hex", F("%#x", 0x1f), "0x1f", -1},
    {"alt HEX", F("%#X", 0x1f), "0X1F", -1},
    {"alt hex zero fill", F("%#010x", 0x1234), "0x00001234", -1},
    {"alt dropped for d", F("%#d", 12), "12", -1},
    {"hex digits", F("%x %X", 0xabcdef12u, 0xabcdef12u), "abcdef12 ABCDEF12", -1},
    {"pointer", F("%p", reinterpret_cast<void*>(0x1234)), "00001234", -1},
    {"alt pointer", F("%#p", reinterpret_cast<void*>(0x1234)), "0x00001234", -1},
    {"ll pointer takes one slot", F("%llp %d", reinterpret_cast<void*>(0x1234), 7),
     "00001234 7", -1},
    {"h sign-extends", F("%hd", 0x18000), "-32768", -1},
    {"hh truncates", F("%hhu", 0x1ff), "255", -1},
    {"hh sign-extends", F("%hhd", 0x80), "-128", -1},
    {"l and none read one slot", F("%lx %x", 1u, 2u), "1 2", -1},
    {"status", F("%lx", EFI_LOAD_ERROR), "80000001", -1},
    {"ll", F("%u %llu %u", 1u, 18446744073709551615ull, 3u), "1 18446744073709551615 3", -1},
    {"ll signed", F("%lld", -9223372036854775807ll - 1), "-9223372036854775808", -1},
    {"ll hex", F("%llx", 0x123456789abcdef0ull), "123456789abcdef0", -1},
    {"ll octal", F("%llo", 18446744073709551615ull), "1777777777777777777777", -1},
    {"2^32 - 1", F("%u", 4294967295u), "4294967295", -1},
    {"2^32", F("%llu", 4294967296ull), "4294967296", -1},
    {"10^19", F("%llu", 10000000000000000000ull), "10000000000000000000", -1},
    {"int min", F("%d", -2147483647 - 1), "-2147483648", -1},
    {"null s", F("%s", static_cast<char*>(nullptr)), "(null)", -1},
    {"null s precision 5", F("%.5s", static_cast<char*>(nullptr)), "", -1},
    {"null s precision 6", F("%.6s", static_cast<char*>(nullptr)), "(null)", -1},
    {"null ls", F("%ls", static_cast<CHAR16*>(nullptr)), "(null)", -1},
    {"s precision", F("%.3s", "hello"), "hel", -1},
    {"s width", F("%5s", "ab"), "   ab", -1},
    {"s left", F("%-5s|", "ab"), "ab   |", -1},
    {"s zero flag ignored", F("%05s", "ab"), "   ab", -1},
    {"c", F("%c%c", 'o', 'k'), "ok", -1},
    {"c width", F("%3c|%-3c|", 'a', 'b'), "  a|b  |", -1},
    {"c of 0 counts", F("%c", 0), std::string(1, '\0'), 1},
    {"lc of 0", F("%lc", 0), "", 0},
    {"lc lone high", F("%lc", 0xd800), "\xef\xbf\xbd", -1},
    {"lc euro, precision ignored", F("%.1lc", 0x20ac), "\xe2\x82\xac", -1},
    {"ls 2 bytes", F("%ls", kE9), "\xc3\xa9", -1},
    {"ls pair", F("%ls", kPair), "\xf0\x9f\x98\x80", -1},
    {"ls lone low", F("%ls", kLowAlone), "\xef\xbf\xbd", -1},
    {"ls high then A", F("%ls", kHighThenA), "\xef\xbf\xbd" "A", -1},
    {"ls 3 bytes", F("%ls", kEuro), "\xe2\x82\xac!", -1},
    {"ls precision 3 of pair", F("%.3ls", kPair), "", -1},
    {"ls precision 3 of high A", F("%.3ls", kHighThenA), "", -1},
    {"ls precision 4 of high A", F("%.4ls", kHighThenA), "\xef\xbf\xbd" "A", -1},
    {"ls precision 1 of e9", F("%.1ls", kE9), "", -1},
    {"ls precision 2 of e9", F("%.2ls", kE9), "\xc3\xa9", -1},
    {"ls width counts bytes", F("%4ls|", kE9), "  \xc3\xa9|", -1},
    {"* precision ls", F("%.*ls", 3, kAE9), "a\xc3\xa9", -1},
    {"huge width saturates", F("%2147483648d", 1), "", 2147483647},
    {"huge precision with prefix", F("%#.2147483647x", 1), "", 2147483647},
    {"* width of int min", F("%*d", -2147483647 - 1, 1), "", 2147483647},
    {"counts saturate", F("%2147483647d%2147483647d", 1, 2), "", 2147483647},
};

TEST(FormatBounded, CasesInALargeBuffer)
{
    for (const Case& c : kCases) {
        char buf[512];
        // A nonzero fill, so that a NUL found later must have been written by the formatter.
        std::memset(buf, 0x55, sizeof buf);
        int n = c.run(buf, sizeof buf);
        int expected_result = c.result >= 0 ? c.result : static_cast<int>(c.expected.size());
        EXPECT_EQ(n, expected_result) << c.what;
        // A saturated result lies far beyond the buffer, so only the terminator in the last byte
        // can be checked.
        if (expected_result < static_cast<int>(sizeof buf)) {
            // The length is given explicitly because the "c of 0 counts" row has a NUL within its
            // text, where a C string comparison would stop early.
            EXPECT_EQ(std::string(buf, c.expected.size()), c.expected) << c.what;
            EXPECT_EQ(buf[expected_result], '\0') << c.what;
        } else {
            EXPECT_EQ(buf[sizeof buf - 1], '\0') << c.what;
        }
    }
}

// Every case again into every smaller buffer: nothing is stored past size - 1, the result
// stays that of the whole output, the NUL stands at min(size - 1, result), and the text seen
// in the buffer is a prefix of the whole output (it ends early where a sequence did not fit).
TEST(FormatBounded, EveryBufferSizeIsRespected)
{
    for (const Case& c : kCases) {
        char full[512];
        int total = c.run(full, sizeof full);
        // Leaves out the saturated rows: their whole text is not in `full`, and the loop below
        // would run through some two billion sizes.
        if (total >= static_cast<int>(sizeof full))
            continue;
        // Runs from no buffer at all, through `total`, where the last byte of text gives way to
        // the NUL, to total + 1, where everything fits.
        for (UINT32 size = 0; size <= static_cast<UINT32>(total) + 1; ++size) {
            // Size is at most 512 here, so at least eight filled bytes always lie past the bound
            // to reveal an overrun.
            char buf[520];
            std::memset(buf, 0x55, sizeof buf);
            ASSERT_EQ(c.run(buf, size), total) << c.what << " size " << size;
            for (UINT32 i = size; i < sizeof buf; ++i)
                ASSERT_EQ(buf[i], 0x55) << c.what << " size " << size << " byte " << i;
            // With size 0 not even a NUL may be stored, and size - 1 would wrap around.
            if (size == 0)
                continue;
            UINT32 nul = std::min<UINT32>(size - 1, total);
            ASSERT_EQ(buf[nul], '\0') << c.what << " size " << size;
            // This can be less than `nul`. "a\xc3\xa9" at size 3 has its terminator at 2, but the
            // two-byte sequence does not fit after 'a', so the text ends at 1.
            size_t seen = std::strlen(buf);
            ASSERT_LE(seen, nul) << c.what << " size " << size;
            ASSERT_EQ(std::memcmp(buf, full, seen), 0) << c.what << " size " << size;
        }
    }
}

TEST(FormatBounded, BoundEdges)
{
    char buf[8];
    std::memset(buf, 'x', sizeof buf);
    EXPECT_EQ(format_bounded(nullptr, 0, "hello"), 5);  // size 0: the buffer may be absent
    // One byte holds only the NUL, yet the result still counts all five characters.
    EXPECT_EQ(format_bounded(buf, 1, "hello"), 5);
    EXPECT_EQ(buf[0], '\0');
    EXPECT_EQ(buf[1], 'x');
    EXPECT_EQ(format_bounded(buf, 4, "hello"), 5);
    EXPECT_STREQ(buf, "hel");
    // The count stops with the output: "ab" gives 2, and the "cd" after the unknown conversion is
    // not counted.
    EXPECT_EQ(format_bounded(buf, sizeof buf, "ab%qcd"), 2);
    EXPECT_STREQ(buf, "ab");
}

TEST(FormatBounded, MultiByteSequencesAreStoredWholeOrNotAtAll)
{
    char buf[8];
    std::memset(buf, 'x', sizeof buf);
    // Two bytes are left for text: 'a' takes one, and the sequence needs two. Both the byte where
    // it would have begun and the one at size - 1 must be NUL.
    EXPECT_EQ(format_bounded(buf, 3, "%ls", kAE9), 3);
    EXPECT_EQ(buf[0], 'a');
    EXPECT_EQ(buf[1], '\0');
    EXPECT_EQ(buf[2], '\0');
    EXPECT_EQ(buf[3], 'x');
    std::memset(buf, 'x', sizeof buf);
    EXPECT_EQ(format_bounded(buf, 4, "%ls", kAE9), 3);
    EXPECT_EQ(std::string(buf, 4), std::string("a\xc3\xa9\0", 4));
}

// Integers against the host's printf, whose rules agree for these flags (the alternate form
// of x, which differs for zero, is left to the table).
TEST(FormatBounded, IntegersMatchTheHostPrintf)
{
    // A fixed seed, so that a failing combination comes up again on the next run.
    std::mt19937_64 rng(12345);
    const char* flag_sets[] = {"", "-", "0", "+", " ", "-+", "0 ", "#"};
    const char* conversions[] = {"d", "i", "u", "x", "X", "o"};
    for (int iter = 0; iter < 20000; ++iter) {
        uint64_t v = rng();
        switch (iter % 5) {
        // Varies the bit length, since unshifted draws nearly all have 19 or 20 decimal digits.
        // The count stays below 64, beyond which the shift is undefined.
        case 0: v >>= rng() % 64; break;
        case 1: v = static_cast<uint64_t>(rng() % 100000); break;
        // Values at or just under a power of two, such as 2^32 and 2^32 - 1; 1 - 2 wraps to the
        // largest 64-bit value.
        case 2: v = (1ull << (rng() % 64)) - (rng() % 3); break;
        default: break;
        }
        const char* conv = conversions[rng() % 6];
        const char* flags = flag_sets[rng() % 8];
        if (flags[0] == '#' && (conv[0] == 'x' || conv[0] == 'X' || conv[0] == 'd' ||
                                conv[0] == 'i'))
            flags = "";
        std::string spec = std::string("%") + flags;
        // A width of 0 is read as the zero flag instead, which is a valid combination too.
        if (rng() % 2)
            spec += std::to_string(rng() % 25);
        if (rng() % 3 == 0)
            spec += "." + std::to_string(rng() % 22);
        bool wide = rng() % 2;
        // Width is at most 24, precision at most 21, and 64 bits take 22 octal digits plus a
        // possible leading 0, so 64 bytes never truncate.
        char ours[64], theirs[64];
        if (wide) {
            std::string f = spec + "ll" + conv;
            // The value is passed unsigned even for d and i, which read the same bits as signed;
            // this is how negative numbers are covered.
            int a = format_bounded(ours, sizeof ours, f.c_str(), v);
            int b = std::snprintf(theirs, sizeof theirs, f.c_str(), v);
            ASSERT_EQ(a, b) << f << " " << v;
            ASSERT_STREQ(ours, theirs) << f << " " << v;
        } else {
            std::string f = spec + conv;
            uint32_t w = static_cast<uint32_t>(v);
            int a = format_bounded(ours, sizeof ours, f.c_str(), w);
            int b = std::snprintf(theirs, sizeof theirs, f.c_str(), w);
            ASSERT_EQ(a, b) << f << " " << w;
            ASSERT_STREQ(ours, theirs) << f << " " << w;
        }
    }
}

// A 64-bit value after an odd number of 32-bit slots: on ARM it lies at the next multiple of
// 8, passing over the slot between; the formatter finds it where the caller put it.
TEST(FormatBounded, LongLongAfterAnOddSlot)
{
    char buf[32];
    // The last %u checks where reading resumes after the 64-bit value: a wrong step would print
    // something other than 6.
    EXPECT_EQ(format_bounded(buf, sizeof buf, "%u %u %llu %u", 1u, 2u, 5ull, 6u), 7);
    EXPECT_STREQ(buf, "1 2 5 6");
}

}  // namespace
