// The message log: level marker and filter, the prefix, and the 255-byte bound.

#include <gtest/gtest.h>

#include <string>

#include "support/fake_uefi/fixture.h"

namespace {

using MessageLog = FakeUefiTest;

// A message is printed only when its level is below log_level: the marker "0" is dropped at 0 and
// printed at 1. The result counts the text after the marker and without the prefix, so "info\n"
// gives 5. A dropped message gives 0, but so does an empty one that still prints the prefix. "8"
// is no level, so its marker comes out as plain text and counts.
TEST_F(MessageLog, LevelFilterAndPrefix)
{
    struct LevelCase {
        INT32 log_level;
        const char* format;
        int result;
        const char* console;
    } cases[] = {
        {7, LOG_DEBUG "DEBUG: x\n", 0, ""},
        {7, LOG_INFO "info\n", 5, "EFI stub: info\n"},
        {7, LOG_ERR "ERROR: e\n", 9, "EFI stub: ERROR: e\n"},
        {7, "plain\n", 6, "plain\n"},
        {4, LOG_ERR "ERROR: e\n", 9, "EFI stub: ERROR: e\n"},
        {4, LOG_WARN "WARNING: w\n", 0, ""},
        {4, LOG_INFO "Booting\n", 0, ""},
        {10, LOG_DEBUG "DEBUG: d\n", 9, "EFI stub: DEBUG: d\n"},
        {0, LOG_MARKER "0" "zero\n", 0, ""},
        {1, LOG_MARKER "0" "zero\n", 5, "EFI stub: zero\n"},
        {7, LOG_CONT "more\n", 5, "more\n"},
        {7, LOG_MARKER "8" "x", 3, "\x01" "8x"},
        {7, LOG_MARKER, 1, "\x01"},
        {0, "plain", 5, "plain"},
        {-1, "plain", 0, ""},
        {7, LOG_INFO "", 0, "EFI stub: "},
    };
    for (const LevelCase& c : cases) {
        m.clear_console();
        log_level = c.log_level;
        EXPECT_EQ(log_printf(c.format), c.result) << c.format + 0 << " at " << c.log_level;
        EXPECT_EQ(m.console_text(), c.console) << "at log level " << c.log_level;
    }
}

TEST_F(MessageLog, FormatsItsArguments)
{
    EXPECT_EQ(log_printf(LOG_ERR "ERROR: status %lx in %s\n", EFI_LOAD_ERROR, "step"), 31);
    EXPECT_EQ(m.console_text(), "EFI stub: ERROR: status 80000001 in step\n");
    // The first CR LF found must be the last two units, so the one newline was expanded and no
    // other pair precedes it.
    EXPECT_EQ(m.console_units().find(u"\r\n"), m.console_units().size() - 2);
}

TEST_F(MessageLog, MessagesAreCutAt255Bytes)
{
    const std::string fits(255, 'a');
    EXPECT_EQ(log_printf(LOG_INFO "%s", fits.c_str()), 255);
    EXPECT_EQ(m.console_text(), "EFI stub: " + fits);

    m.clear_console();
    // One byte past the bound: the first 255 bytes are still printed, the note follows them, and
    // -1 replaces the count.
    const std::string over(256, 'b');
    EXPECT_EQ(log_printf(LOG_INFO "%s", over.c_str()), -1);
    EXPECT_EQ(m.console_text(), "EFI stub: " + over.substr(0, 255) + "[Message truncated]\n");

    m.clear_console();
    EXPECT_EQ(log_printf("%s", over.c_str()), -1);  // the prefix never counts
    EXPECT_EQ(m.console_text(), over.substr(0, 255) + "[Message truncated]\n");
}

}  // namespace
