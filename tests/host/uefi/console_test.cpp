// Console output: UTF-8 to UTF-16, LF as CR LF, and where the text is handed to OutputString.

#include <gtest/gtest.h>

#include <string>

#include "support/fake_uefi/fixture.h"

namespace {

using ConsoleText = FakeUefiTest;

// Sends UTF-8 text through console_write_text and looks at the UTF-16 units that reach the fake
// ConOut.OutputString, both their values and how they are split over calls. A conversion table
// covers valid and malformed sequences, while the flush tests count units per call to pin down
// when the buffer is handed over. The last two tests separate the functions by their handling of
// errors: console_write_text goes on after a failed call, console_write_wide returns the status.
struct Conversion {
    const char* what;
    std::string bytes;
    std::u16string units;
};

// Bytes that do not form a valid sequence are not dropped or replaced: each becomes one unit of
// the same value, so the overlong C0 80 gives U+00C0 U+0080. Some literals are split, as in "\x80"
// "a", because a hex escape would otherwise take the following letter as another digit.
const Conversion kConversions[] = {
    {"ASCII", "ok", u"ok"},
    {"LF becomes CR LF", "a\nb", u"a\r\nb"},
    {"two-byte", "\xc3\xa9", u"\u00e9"},
    {"four-byte as a pair", "\xf0\x9f\x98\x80", u"\xd83d\xde00"},
    {"three-byte", "\xe2\x82\xac", u"\u20ac"},
    {"overlong two-byte", "\xc0\x80", u"\u00c0\u0080"},
    {"encoded surrogate", "\xed\xa0\x80", u"\u00ed\u00a0\u0080"},
    {"past U+10FFFF", "\xf4\x90\x80\x80", u"\u00f4\u0090\u0080\u0080"},
    {"cut at the end", "x\xe2\x82", u"x\u00e2\u0082"},
    {"stray continuation", "\x80" "a", u"\u0080a"},
    {"five leading ones", "\xf8\x88", u"\u00f8\u0088"},
    {"lead then ASCII", "\xc3" "A", u"\u00c3A"},
    {"overlong three-byte", "\xe0\x80\xaf", u"\u00e0\u0080\u00af"},
    {"largest code point", "\xf4\x8f\xbf\xbf", u"\xdbff\xdfff"},
};

TEST_F(ConsoleText, ConvertsUtf8ToUtf16)
{
    for (const Conversion& c : kConversions) {
        m.clear_console();
        console_write_text(c.bytes.c_str());
        EXPECT_EQ(m.console_units(), c.units) << c.what;
        // Each text here is shorter than the flush threshold, so it must arrive in a single call.
        EXPECT_EQ(m.console_writes().size(), 1u) << c.what;
    }
}

TEST_F(ConsoleText, EmptyTextWritesNothing)
{
    console_write_text("");
    EXPECT_EQ(m.count("ConOut.OutputString"), 0u);
}

// Returns the number of UTF-16 units in each OutputString call, in call order.
std::vector<size_t> write_sizes(const fake_uefi::Machine& m)
{
    std::vector<size_t> sizes;
    for (const auto& w : m.console_writes())
        sizes.push_back(w.size());
    return sizes;
}

// The fill level is tested after a whole character has been added, so CR LF and surrogate pairs
// are not split between calls. With 125 units stored, an LF adds two and 127 go out together; a
// two-byte character adds one and 126 go out. A text of exactly 126 units leaves nothing for the
// end, and no empty call follows.
TEST_F(ConsoleText, FlushesAfterMoreThan125UnitsAndAtTheEnd)
{
    struct FlushCase {
        const char* what;
        std::string text;
        std::vector<size_t> sizes;
    } cases[] = {
        {"200 ASCII bytes", std::string(200, 'a'), {126, 74}},
        {"exactly 126", std::string(126, 'a'), {126}},
        {"LF after 125", std::string(125, 'a') + "\nb", {127, 1}},
        {"pair after 125", std::string(125, 'a') + "\xf0\x9f\x98\x80" "b", {127, 1}},
        {"two-byte after 125", std::string(125, 'a') + "\xc3\xa9" "b", {126, 1}},
    };
    for (const FlushCase& c : cases) {
        m.clear_console();
        console_write_text(c.text.c_str());
        EXPECT_EQ(write_sizes(m), c.sizes) << c.what;
    }
}

TEST_F(ConsoleText, ConsoleErrorsAreIgnored)
{
    // Fails the calls from the first one on, without a limit on their number.
    m.fail("ConOut.OutputString", EFI_DEVICE_ERROR, 1, -1);
    console_write_text(std::string(300, 'x').c_str());
    // 300 units go out as 126 + 126 + 48.
    EXPECT_EQ(m.count("ConOut.OutputString"), 3u);  // every flush is still tried
}

TEST_F(ConsoleText, WriteWidePassesConOutAndTheStatus)
{
    m.fail("ConOut.OutputString", EFI_DEVICE_ERROR);
    EXPECT_EQ(console_write_wide(u"x"), EFI_DEVICE_ERROR);
    EXPECT_EQ(console_write_wide(u"yz"), EFI_SUCCESS);  // the fake checks This == ConOut
    // The text of the failed call is not recorded; the second call's units are all there is.
    EXPECT_EQ(m.console_units(), u"yz");
}

}  // namespace
