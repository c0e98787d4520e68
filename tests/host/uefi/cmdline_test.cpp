// The command line from the load options: UTF-16 to UTF-8, the end at NUL or LF, the cut below
// 1024 bytes at the last unquoted blank, and the surrogate rules.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "support/fake_uefi/fixture.h"

namespace {

// Feeds UTF-16 load options to load_options_to_cmdline through the fake machine's loaded image and
// compares the UTF-8 line, the reported size and the console text with what is expected.
// Successful conversions go through convert, which also checks the returned buffer against the
// ledger and frees it; the allocation-failure test calls the function directly because it expects
// null. Table cases share one fake machine within a test, so each case sets its own options, and
// the console is cleared where a case's exact message matters.
class CommandLine : public FakeUefiTest {
protected:
    // Converts, checks the buffer's size against the ledger, frees it; returns the text.
    std::string convert(UINT32* size_out = nullptr)
    {
        // A value that no case expects, so a function that forgets to store the size fails the
        // ledger comparison below.
        UINT32 size = 0xdead;
        char* line = load_options_to_cmdline(&m.loaded_image(), &size);
        EXPECT_NE(line, nullptr);
        // Without this exit a null line would go on to memchr and the string constructor; size_out
        // is left unwritten here.
        if (line == nullptr)
            return "<null>";
        const fake_uefi::Ledger::Block* block = m.ledger().find(line);
        EXPECT_TRUE(block && block->live && block->size == size && block->type == EfiLoaderData);
        EXPECT_NE(std::memchr(line, '\0', size), nullptr);  // the text ends inside the buffer
        // The text is copied before FreePool, since line is invalid afterwards. The copy stops at
        // the first NUL, so it can be shorter than size - 1.
        std::string text(line);
        if (size_out)
            *size_out = size;
        system_table->BootServices->FreePool(line);
        return text;
    }
    // Builds the whole console line, so the comparison also proves that nothing else was printed.
    // kept is the length of the text after the cut, without its NUL.
    static std::string too_long(int kept)
    {
        return "EFI stub: ERROR: Command line is too long: truncated to " + std::to_string(kept) +
               " bytes\n";
    }
};

TEST_F(CommandLine, Conversions)
{
    struct {
        const char* what;
        std::u16string options;
        std::string text;
        // Bytes allocated, with the final NUL. For the surrogate pair followed by '!' that is 4 +
        // 1 + 1 = 6; a lone surrogate replaced by U+FFFD costs 3 bytes.
        UINT32 size;
    } cases[] = {
        {"empty", u"", "", 1},
        {"ASCII", u"root=/dev/vda quiet", "root=/dev/vda quiet", 20},
        {"ends at NUL", std::u16string(u"ab\0cd", 5), "ab", 3},
        {"ends at LF", u"ab\ncd", "ab", 3},
        {"LF inside quotes ends it too", u"a=\"b\nc\"", "a=\"b", 5},
        {"CR stays", u"a\rb", "a\rb", 4},
        {"two-byte", u"\u00e9t\u00e9", "\xc3\xa9t\xc3\xa9", 6},
        {"three-byte", u"\u20ac", "\xe2\x82\xac", 4},
        {"pair", u"\xd83d\xde00!", "\xf0\x9f\x98\x80!", 6},
        {"lone low", u"\xdc00x", "\xef\xbf\xbdx", 5},
        {"high then other", u"\xd800x", "\xef\xbf\xbdx", 5},
        {"high as the last unit", u"ab\xd800", "ab", 3},
        // The count keeps the high surrogate's 3 bytes; the formatter leaves it out.
        {"high before NUL", std::u16string(u"a\xd800\0", 3), "a", 5},
    };
    for (const auto& c : cases) {
        m.set_load_options(c.options);
        UINT32 size = 0;
        EXPECT_EQ(convert(&size), c.text) << c.what;
        EXPECT_EQ(size, c.size) << c.what;
    }
    // The console is not cleared between cases, so this one check covers all of them: neither a
    // bad surrogate nor an early end is reported.
    EXPECT_EQ(m.console_text(), "");
}

TEST_F(CommandLine, OddAndMissingOptions)
{
    // One byte is half a UTF-16 unit, so there are zero whole units and the result is an empty
    // line of one byte, the NUL.
    m.set_load_options_bytes({'a'});
    UINT32 size = 0;
    EXPECT_EQ(convert(&size), "");
    EXPECT_EQ(size, 1u);
    m.set_load_options_bytes({'a', 0, 'b'});  // the odd last byte is not converted
    EXPECT_EQ(convert(), "a");
    // A null pointer has to win over a nonzero size: the 8 bytes claimed here must not be read,
    // and the caller still gets an allocated empty line.
    m.loaded_image().LoadOptions = nullptr;
    m.loaded_image().LoadOptionsSize = 8;
    EXPECT_EQ(convert(&size), "");
    EXPECT_EQ(size, 1u);
}

// The limit counts UTF-8 bytes without the NUL: 1023 fit, 1024 do not. A line that is too long
// ends before its last blank outside quotes, so no argument is passed on in part; with no such
// blank the line becomes empty. For "ab " plus 1019 x and a two-byte character the sum is 3 + 1019
// + 2 = 1024, and "ab" remains.
TEST_F(CommandLine, CutBelow1024BytesAtTheLastUnquotedBlank)
{
    struct {
        const char* what;
        std::u16string options;
        std::string text;
        int reported;  // -1: no message
    } cases[] = {
        {"1023 bytes stay whole", u"a " + std::u16string(1021, u'x'), "a " + std::string(1021, 'x'), -1},
        {"1024 bytes are cut", u"a b " + std::u16string(1020, u'x'), "a b", 3},
        {"no blank at all", std::u16string(1024, u'x'), "", 0},
        {"blanks only inside quotes", u"\"a b c\"" + std::u16string(1020, u'x'), "", 0},
        {"quoted text cut before its quote",
         u"k=v w=\"" + std::u16string(600, u'y') + u" " + std::u16string(600, u'z') + u"\"",
         "k=v", 3},
        {"tab is a blank", u"ab\t" + std::u16string(1021, u'x'), "ab", 2},
        {"two-byte straddles the limit", u"ab " + std::u16string(1020, u'x') + u"\u00e9",
         "ab", 2},
        {"1022 + two-byte = 1024", u"ab " + std::u16string(1019, u'x') + u"\u00e9", "ab", 2},
        {"1021 + two-byte = 1023", u"ab " + std::u16string(1018, u'x') + u"\u00e9",
         "ab " + std::string(1018, 'x') + "\xc3\xa9", -1},
        {"pair to exactly 1023", u"ab " + std::u16string(1016, u'x') + u"\xd83d\xde00",
         "ab " + std::string(1016, 'x') + "\xf0\x9f\x98\x80", -1},
        {"pair to 1024", u"ab " + std::u16string(1017, u'x') + u"\xd83d\xde00", "ab", 2},
        {"0xA0 is not a blank in UTF-16", u"a\u00a0" + std::u16string(1022, u'x'), "", 0},
        {"NUL before the limit", u"ab" + std::u16string(1, u'\0') + std::u16string(2000, u'x'),
         "ab", -1},
    };
    for (const auto& c : cases) {
        // The message is compared as a whole, so text from the preceding case must be gone.
        m.clear_console();
        m.set_load_options(c.options);
        EXPECT_EQ(convert(), c.text) << c.what;
        EXPECT_EQ(m.console_text(), c.reported < 0 ? "" : too_long(c.reported)) << c.what;
    }
}

TEST_F(CommandLine, AllocationFailureLeavesTheSizeAlone)
{
    m.set_load_options(u"quiet");
    m.fail("AllocatePool", EFI_OUT_OF_RESOURCES);
    // An arbitrary start value: the caller's size must survive a failed allocation unchanged.
    UINT32 size = 77;
    EXPECT_EQ(load_options_to_cmdline(&m.loaded_image(), &size), nullptr);
    EXPECT_EQ(size, 77u);
    // The size is worked out before the allocation: five letters and the NUL make 6 bytes, and
    // type 2 is EfiLoaderData.
    EXPECT_EQ(m.calls_to("AllocatePool")[0].detail, "type=2 size=6");
}

TEST_F(CommandLine, HookChangesNothing)
{
    CHAR16 text[] = u"dtb=x";
    CHAR16* options = text;
    // In bytes, as the firmware counts load options: six units with the NUL, 12 bytes.
    UINT32 size = sizeof text;
    load_options_hook(&options, &size);
    EXPECT_EQ(options, text);
    EXPECT_EQ(size, sizeof text);
}

}  // namespace
