// Boot options: the character classes, the tokenizer, list matching and the dispatch of
// option words to settings.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/char_class.h"
#include "support/fake_uefi/fixture.h"

namespace {

// Checks boot-line parsing from the bottom up: first the character table, the number reader, the
// tokenizer and the comma-list matcher, each called directly, then parse_boot_options as a whole.
// The parser reports through global settings, so the tests copy these into a Settings value and
// compare it with an expected one. Because the globals outlive a call, the dispatch test resets
// them before each line. The BootOptions tests run on the fake firmware m, whose call log shows
// the parser's pool use.
TEST(CharClass, BlankAndHexDigitClasses)
{
    std::string blanks, hex;
    // Starts at 1 because a NUL would end the C strings the results are compared with. The int
    // counter can reach 256 and so end the loop.
    for (int c = 1; c < 256; ++c) {
        if (char_class_table[c] & CHAR_CLASS_BLANK)
            blanks += static_cast<char>(c);
        if (char_class_table[c] & CHAR_CLASS_HEX_DIGIT)
            hex += static_cast<char>(c);
    }
    EXPECT_EQ(blanks, "\t\n\v\f\r \xa0");
    EXPECT_EQ(hex, "0123456789ABCDEFabcdef");
    // Whole entries are compared here, so a wrong bit of any other class fails too.
    EXPECT_EQ(char_class_table[0x20], 0xa0);
    EXPECT_EQ(char_class_table[0xd7], 0x10);
    EXPECT_EQ(char_class_table[0xdf], 0x02);
    EXPECT_EQ(char_class_table[0x80], 0x00);
    EXPECT_STREQ(skip_blanks(" \t\xa0x y"), "x y");
    EXPECT_STREQ(skip_blanks("  "), "");
}

TEST(ParseUnsigned, BasesAndEnds)
{
    struct {
        const char* text;
        // Base 0 lets the text choose: "0x1fZ" is read as hex, "017" as octal 15, "1024x768" as
        // decimal. With base 10, "0x10" is just 0 and stops at the x.
        unsigned base;
        unsigned long long value;
        // Characters read before end. A "0x" with no hex digit after it counts as the single digit
        // 0, so 1; "019" stops at the 9, so 2.
        size_t consumed;
    } cases[] = {
        {"0x1fZ", 0, 0x1f, 4},   {"0X10", 0, 16, 4},  {"0x", 0, 0, 1},   {"0xg", 0, 0, 1},
        {"017", 0, 15, 3},       {"0", 0, 0, 1},      {"019", 0, 1, 2},  {"1024x768", 0, 1024, 4},
        {"x", 0, 0, 0},          {"0x10", 10, 0, 1},  {"789", 10, 789, 3},
        {"18446744073709551615", 10, 18446744073709551615ull, 20},
    };
    for (const auto& c : cases) {
        // The reader must set end even when it reads nothing: for "x" it has to equal the start,
        // giving 0.
        const char* end = nullptr;
        EXPECT_EQ(parse_unsigned(c.text, &end, c.base), c.value) << c.text;
        EXPECT_EQ(static_cast<size_t>(end - c.text), c.consumed) << c.text;
    }
}

struct Token {
    std::string param;
    // Tells "a" from "a=": val is empty for both, but only the second has a value.
    bool has_val;
    std::string val;
};

std::vector<Token> tokens_of(const std::string& line)
{
    // The tokenizer takes a char*, so it gets a writable copy with its own NUL. The copy dies with
    // this function, which is why Token holds strings and not pointers.
    std::vector<char> text(line.begin(), line.end());
    text.push_back('\0');
    std::vector<Token> out;
    // Only leading blanks are skipped here. Those between tokens are the tokenizer's job: the two
    // blanks in "b=c  d=" must not produce an empty token.
    char* p = const_cast<char*>(skip_blanks(text.data()));
    while (*p != '\0') {
        char *param, *val;
        char* next = next_option_token(p, &param, &val);
        // Each call has to move forward, or the loop would not end.
        EXPECT_GT(next, p) << line;
        // A std::string must not be built from a null pointer, so a missing value becomes "" and
        // has_val keeps the difference.
        out.push_back(Token{param, val != nullptr, val ? val : ""});
        p = next;
    }
    return out;
}

TEST(NextOptionToken, SplitsTokensValuesAndQuotes)
{
    // The first '=' splits a token unless it is the first character, so "=a=b" gives "=a" and "b".
    // A quote at the start of a token or value is dropped with its partner; one further in only
    // protects blanks and stays in the text, as in x"y z"w. Byte 0xa0 is a blank even inside a
    // UTF-8 sequence, so "\xc3\xa0z" makes two tokens.
    struct {
        const char* line;
        std::vector<std::pair<std::string, const char*>> tokens;
    } cases[] = {
        {"a b=c  d=", {{"a", nullptr}, {"b", "c"}, {"d", ""}}},
        {"\"a b\" c", {{"a b", nullptr}, {"c", nullptr}}},
        {"k=\"v w\" x", {{"k", "v w"}, {"x", nullptr}}},
        {"\"k=v w\"", {{"k", "v w"}}},
        {"\"k\"=v", {{"k\"", "v"}}},
        {"=a=b", {{"=a", "b"}}},
        {"a==b", {{"a", "=b"}}},
        {"a=b=c", {{"a", "b=c"}}},
        {"x\"y z\"w q", {{"x\"y z\"w", nullptr}, {"q", nullptr}}},
        {"\xc3\xa0z", {{"\xc3", nullptr}, {"z", nullptr}}},
        {"a\tb\nc", {{"a", nullptr}, {"b", nullptr}, {"c", nullptr}}},
        {"\"unterminated x", {{"unterminated x", nullptr}}},
        {"\"", {{"", nullptr}}},
        {"k=\"", {{"k", ""}}},
        {"k=v\"", {{"k", "v\""}}},
    };
    for (const auto& c : cases) {
        std::vector<Token> got = tokens_of(c.line);
        // Stops the test on a different count, since the loop below indexes both lists with i.
        ASSERT_EQ(got.size(), c.tokens.size()) << c.line;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].param, c.tokens[i].first) << c.line << " token " << i;
            EXPECT_EQ(got[i].has_val, c.tokens[i].second != nullptr) << c.line << " token " << i;
            if (c.tokens[i].second != nullptr) {
                EXPECT_EQ(got[i].val, c.tokens[i].second) << c.line << " token " << i;
            }
        }
    }
}

TEST(ListHasOption, WholeElementsOnly)
{
    struct {
        const char* list;
        const char* word;
        // An element must fill the whole space between commas or string ends. Empty elements are
        // passed over, but a blank belongs to its element, so "a, debug" does not match.
        UINT8 found;
    } cases[] = {
        {"debug", "debug", 1},        {"a,debug,b", "debug", 1}, {"debugx", "debug", 0},
        {"xdebug", "debug", 0},       {"", "debug", 0},          {"a, debug", "debug", 0},
        {"novamap,", "novamap", 1},   {",,debug", "debug", 1},   {"deb", "debug", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(list_has_option(c.list, c.word), c.found) << c.list << " / " << c.word;
}

struct Settings {
    INT32 log_level;
    UINT8 no_kaslr, option_flag0, no_initrd, no_chunk, no_virtual_map, disable_pci_dma;
    bool operator==(const Settings& o) const
    {
        // Compares padding as well: 4 bytes and six flags make 10, rounded up to 12. Both
        // functions that build a Settings therefore zero the whole struct first.
        return std::memcmp(this, &o, sizeof o) == 0;
    }
};

Settings current_settings()
{
    Settings s;
    std::memset(&s, 0, sizeof s);
    s.log_level = log_level;
    s.no_kaslr = no_kaslr;
    s.option_flag0 = option_flag0;
    s.no_initrd = no_initrd;
    s.no_chunk = no_chunk;
    s.no_virtual_map = no_virtual_map;
    s.disable_pci_dma = disable_pci_dma;
    return s;
}

std::ostream& operator<<(std::ostream& os, const Settings& s)
{
    // The unary plus turns each UINT8 into an int; without it the stream would print a raw
    // character.
    return os << "{log_level " << s.log_level << ", no_kaslr " << +s.no_kaslr << ", flag0 "
              << +s.option_flag0 << ", no_initrd " << +s.no_initrd << ", no_chunk "
              << +s.no_chunk << ", no_virtual_map " << +s.no_virtual_map
              << ", disable_pci_dma " << +s.disable_pci_dma << "}";
}

// Builds the expected result from the values an empty line leaves, log_level 7 and no_kaslr 1, so
// a case names only what its line changes. option_flag0 is filled in later by the test loop.
Settings with(std::function<void(Settings&)> change)
{
    Settings s;
    std::memset(&s, 0, sizeof s);
    s.log_level = 7;
    s.no_kaslr = 1;
    change(s);
    return s;
}

using BootOptions = FakeUefiTest;

TEST_F(BootOptions, DispatchSetsTheSettings)
{
    // Later words win: "quiet efi=debug" ends at 10, the reverse at 4. Within one efi list,
    // though, no_disable_early_pci_dma wins in either order. A bare "--" ends parsing, but "--=x"
    // has a value and does not. Names are case-sensitive.
    struct {
        const char* line;
        Settings expected;
    } cases[] = {
        {"", with([](Settings&) {})},
        {"  \t ", with([](Settings&) {})},
        {"quiet", with([](Settings& s) { s.log_level = 4; })},
        {"quiet=whatever noinitrd=0 nokaslr=no",
         with([](Settings& s) { s.log_level = 4; s.no_initrd = 1; })},
        {"quiet efi=debug", with([](Settings& s) { s.log_level = 10; })},
        {"efi=debug quiet", with([](Settings& s) { s.log_level = 4; })},
        {"-- quiet", with([](Settings&) {})},
        {"--=x quiet", with([](Settings& s) { s.log_level = 4; })},
        {"efi", with([](Settings&) {})},
        {"QUIET Quiet", with([](Settings&) {})},
        {"efi=disable_early_pci_dma", with([](Settings& s) { s.disable_pci_dma = 1; })},
        {"efi=disable_early_pci_dma,no_disable_early_pci_dma", with([](Settings&) {})},
        {"efi=no_disable_early_pci_dma,disable_early_pci_dma", with([](Settings&) {})},
        {"efi=disable_early_pci_dma efi=nochunk",
         with([](Settings& s) { s.disable_pci_dma = 1; s.no_chunk = 1; })},
        {"efi=novamap,nochunk efi=debug",
         with([](Settings& s) { s.no_virtual_map = 1; s.log_level = 10; })},
        {"\"efi=novamap\"", with([](Settings& s) { s.no_virtual_map = 1; })},
        {"efi=\"nochunk\"", with([](Settings& s) { s.no_chunk = 1; })},
        {"\"efi\"=novamap", with([](Settings&) {})},
        {"efi=debugx,xdebug", with([](Settings&) {})},
        {"dtb=a.dtb initrd=b video=efifb:800x600 video=vesa", with([](Settings&) {})},
        {"root=/dev/x \"a quiet\" b", with([](Settings&) {})},
        {"\xc3\xa0quiet", with([](Settings& s) { s.log_level = 4; })},
    };
    for (const auto& c : cases) {
        // Without the reset, a setting made by one line would show up in the next case.
        reset_loader_state();
        system_table = m.system_table();
        option_flag0 = 1;  // only an "efi" value clears it
        Settings expected = c.expected;
        // Derived from the text: an efi value clears the flag even if none of its words is known,
        // as in "efi=debugx,xdebug". In "\"efi\"=novamap" a quote stands before the '=', so strstr
        // finds nothing and 1 is expected.
        expected.option_flag0 = std::strstr(c.line, "efi=") ? 0 : 1;
        EXPECT_EQ(parse_boot_options(c.line), EFI_SUCCESS) << c.line;
        EXPECT_EQ(current_settings(), expected) << c.line;
    }
    reset_loader_state();
    system_table = m.system_table();
}

TEST_F(BootOptions, WorksOnACopyAndFreesIt)
{
    std::string line = "a=\"b c\" quiet";
    const std::string before = line;
    EXPECT_EQ(parse_boot_options(line.c_str()), EFI_SUCCESS);
    EXPECT_EQ(line, before);
    auto allocs = m.calls_to("AllocatePool");
    ASSERT_EQ(allocs.size(), 1u);
    // The line has 13 characters, and the copy adds one for the NUL.
    EXPECT_EQ(allocs[0].detail, "type=2 size=14");
    EXPECT_EQ(m.count("FreePool"), 1u);
}

TEST_F(BootOptions, LooksAtTheFirst1023BytesOnly)
{
    std::string line(1020, 'x');
    line += " quiet";  // "qui" falls inside the first 1023 bytes, "et" beyond
    EXPECT_EQ(parse_boot_options(line.c_str()), EFI_SUCCESS);
    EXPECT_EQ(log_level, 7);
    // The line is 1026 bytes long, but the copy stops at 1023 plus the NUL.
    EXPECT_EQ(m.calls_to("AllocatePool")[0].detail, "type=2 size=1024");
    // 1017 + 1 + 5 = 1023, so the whole word just fits and takes effect.
    line = std::string(1017, 'x') + " quiet";
    EXPECT_EQ(parse_boot_options(line.c_str()), EFI_SUCCESS);
    EXPECT_EQ(log_level, 4);
}

TEST_F(BootOptions, NullLineAndAllocationFailure)
{
    EXPECT_EQ(parse_boot_options(nullptr), EFI_SUCCESS);
    // A null line succeeds before any firmware service is called.
    EXPECT_EQ(m.calls().size(), 0u);
    m.fail("AllocatePool", EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(parse_boot_options("quiet"), EFI_OUT_OF_RESOURCES);
    // Without the copy no word is dispatched, so "quiet" leaves the level alone.
    EXPECT_EQ(log_level, 7);
    EXPECT_EQ(m.console_text(), "");  // the parser never prints
}

TEST(OptionFlag0, IsClearOnlyAtZero)
{
    reset_loader_state();
    EXPECT_EQ(option_flag0_is_clear(), 1);
    option_flag0 = 1;
    EXPECT_EQ(option_flag0_is_clear(), 0);
    // Puts the global back, so the 1 set above does not reach a later test.
    reset_loader_state();
}

}  // namespace
