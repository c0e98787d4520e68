// The "video=efifb:" items: what each item writes into graphics_option, what an invalid item
// leaves alone, and the prefix test they are read with.

#include <gtest/gtest.h>

#include <string>

#include "support/fake_uefi/fixture.h"

namespace {

// A record that no valid item produces, so that every field an item does not write shows.
constexpr graphics_option_record kEarlier = {7, 0xaaaa, 0xbbbb, 0x55, 0x66};

struct ItemsCase {
    const char* items;
    graphics_option_record expected;
};

void PrintTo(const ItemsCase& c, std::ostream* os)
{
    *os << '"' << c.items << '"';
}

class GraphicsItems : public ::testing::TestWithParam<ItemsCase> {};

TEST_P(GraphicsItems, WriteTheRecord)
{
    const ItemsCase& c = GetParam();
    graphics_option = kEarlier;
    parse_framebuffer_options(c.items);
    const graphics_option_record& r = graphics_option;
    EXPECT_EQ(r.kind, c.expected.kind);
    EXPECT_EQ(r.mode_or_width, c.expected.mode_or_width);
    EXPECT_EQ(r.height, c.expected.height);
    EXPECT_EQ(r.pixel_format, c.expected.pixel_format);
    EXPECT_EQ(r.bits_per_pixel, c.expected.bits_per_pixel);
}

constexpr graphics_option_record unchanged = kEarlier;

INSTANTIATE_TEST_SUITE_P(
    Cases, GraphicsItems,
    ::testing::Values(
        ItemsCase{"", unchanged},
        // auto writes only the kind: the resolution's fields stay, unread.
        ItemsCase{"1024x768,auto", {3, 1024, 768, -1, 0}},
        ItemsCase{"auto,1024x768-rgb", {2, 1024, 768, 0, 0}},
        ItemsCase{"1024x768-bgr", {2, 1024, 768, 1, 0}},
        ItemsCase{"mode=0x1f", {1, 31, 0xbbbb, 0x55, 0x66}},
        ItemsCase{"mode=0X1F", {1, 31, 0xbbbb, 0x55, 0x66}},
        ItemsCase{"mode=017", {1, 15, 0xbbbb, 0x55, 0x66}},
        ItemsCase{"mode=12", {1, 12, 0xbbbb, 0x55, 0x66}},
        ItemsCase{"mode=08", unchanged},
        ItemsCase{"mode=0x", unchanged},
        ItemsCase{"mode=", {1, 0, 0xbbbb, 0x55, 0x66}},
        ItemsCase{"mode=,list", {4, 0, 0xbbbb, 0x55, 0x66}},
        ItemsCase{"mode=0x100000005", {1, 5, 0xbbbb, 0x55, 0x66}},  // low 32 bits
        ItemsCase{"800x600-32", {2, 800, 600, -1, 32}},
        ItemsCase{"800x600-256", {2, 800, 600, -1, 0}},  // low 8 bits: any depth
        ItemsCase{"800x600-24,", {2, 800, 600, -1, 24}},
        ItemsCase{"4294967297x1", {2, 1, 1, -1, 0}},
        // Each invalid, passed over; the item after the next comma still counts.
        ItemsCase{"800X600,auto", {3, 0xaaaa, 0xbbbb, 0x55, 0x66}},
        ItemsCase{"800x,auto", {3, 0xaaaa, 0xbbbb, 0x55, 0x66}},
        ItemsCase{"800x-rgb,auto", {3, 0xaaaa, 0xbbbb, 0x55, 0x66}},
        ItemsCase{"800x600-,auto", {3, 0xaaaa, 0xbbbb, 0x55, 0x66}},
        ItemsCase{"800x600-RGB,auto", {3, 0xaaaa, 0xbbbb, 0x55, 0x66}},
        ItemsCase{"800x600-rgb24,auto", {3, 0xaaaa, 0xbbbb, 0x55, 0x66}},
        ItemsCase{"800x600 ,auto", {3, 0xaaaa, 0xbbbb, 0x55, 0x66}},
        ItemsCase{"+800x600,auto", {3, 0xaaaa, 0xbbbb, 0x55, 0x66}},
        ItemsCase{"auto2,list", {4, 0xaaaa, 0xbbbb, 0x55, 0x66}},
        ItemsCase{"lists,auto", {3, 0xaaaa, 0xbbbb, 0x55, 0x66}},
        ItemsCase{"AUTO", unchanged},
        ItemsCase{"mode=5x,auto", {3, 0xaaaa, 0xbbbb, 0x55, 0x66}},
        ItemsCase{"mode = 5", unchanged},
        ItemsCase{",,auto,", {3, 0xaaaa, 0xbbbb, 0x55, 0x66}},
        ItemsCase{"800x600-rgbx,list", {4, 0xaaaa, 0xbbbb, 0x55, 0x66}},
        ItemsCase{"1024x768-bgr,mode=2", {1, 2, 768, 1, 0}},
        ItemsCase{"list,800x600-rgbx", {4, 0xaaaa, 0xbbbb, 0x55, 0x66}}));

TEST(GraphicsItems, AtLoadNothingIsChosen)
{
    reset_loader_state();
    EXPECT_EQ(graphics_option.kind, 0u);
    EXPECT_EQ(graphics_option.mode_or_width, 0u);
    EXPECT_EQ(graphics_option.bits_per_pixel, 0u);
}

struct PrefixCase {
    const char* s;
    const char* prefix;
    int expected;
};

TEST(HasPrefix, ComparesTheLengthOfThePrefix)
{
    const PrefixCase cases[] = {
        {"mode=3", "mode=", 1}, {"mode", "mode=", 0}, {"", "", 1},  {"x", "", 1},
        {"Auto", "auto", 0},    {"auto", "auto", 1},  {"au", "auto", 0},
    };
    for (const PrefixCase& c : cases)
        EXPECT_EQ(has_prefix(c.s, c.prefix), c.expected) << c.s << " / " << c.prefix;
}

// Through the command line: only "video" values that begin "efifb:" reach the parser, and the
// record adds up over several of them (the last valid item of all decides).
class VideoOption : public FakeUefiTest {};

TEST_F(VideoOption, OnlyEfifbValuesAndTheLastValidItemDecides)
{
    struct {
        const char* line;
        UINT32 kind;
        UINT32 mode_or_width;
    } cases[] = {
        {"video=efifb:mode=3", 1, 3},
        {"video=efifb:mode=3 video=efifb:bogus", 1, 3},
        {"video=efifb:mode=3 video=efifb:640x480", 2, 640},
        {"video=efifb:640x480 video=efifb:auto", 3, 640},
        {"video=vesafb:mode=3", 0, 0},
        {"video=efifb", 0, 0},
        {"video=EFIFB:mode=3", 0, 0},
        {"video", 0, 0},
    };
    for (const auto& c : cases) {
        graphics_option = graphics_option_record{0, 0, 0, 0, 0};
        ASSERT_EQ(parse_boot_options(c.line), EFI_SUCCESS);
        EXPECT_EQ(graphics_option.kind, c.kind) << c.line;
        EXPECT_EQ(graphics_option.mode_or_width, c.mode_or_width) << c.line;
    }
    EXPECT_EQ(m.console_text(), "");  // the parser never prints
}

}  // namespace
