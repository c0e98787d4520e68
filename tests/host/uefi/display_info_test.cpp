// The display-info block: its creation and removal on the fake firmware (every failure leaves
// nothing behind), the fill from a graphics mode, byte by byte where the kernel reads it, and the
// mask reader.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "support/fake_uefi/fixture.h"
#include "support/fake_uefi/graphics.h"

namespace {

using fake_uefi::GopMode;
using fake_uefi::Graphics;
using fake_uefi::Ledger;

// Creates, fills and frees the display-info block on the fake firmware and checks the
// configuration table, the pool ledger and the block's bytes. Creation allocates and installs a
// zeroed block, filling copies a graphics mode into it without firmware calls, and freeing removes
// the table before the memory is released. The fill tests need no installed block: they pass a
// zeroed buffer of their own and a fake graphics device. One test reads raw byte offsets, because
// the kernel depends on the positions and not on the field names.
class DisplayInfo : public FakeUefiTest {};

TEST_F(DisplayInfo, CreatedZeroedInstalledAndInAcpiReclaimMemory)
{
    // Goes through the forwarder, while the later tests call create_display_info_block itself;
    // both must yield an installed block.
    display_info_block* block = create_display_info_block_forwarder();
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(m.table(DISPLAY_INFO_TABLE_GUID), block);
    const Ledger::Block* b = m.ledger().find(block);
    ASSERT_TRUE(b && b->live);
    EXPECT_EQ(b->size, 64u);
    // Memory of this type is preserved by the operating system until it has read what is in it, so
    // the block outlives the boot services.
    EXPECT_EQ(b->type, EfiACPIReclaimMemory);
    // The fill does not write every byte, so the rest has to be zero from the start.
    EXPECT_EQ(std::memcmp(block, std::vector<uint8_t>(64, 0).data(), 64), 0);

    free_display_info_block(block);
    EXPECT_EQ(m.table(DISPLAY_INFO_TABLE_GUID), nullptr);
    EXPECT_EQ(m.ledger().live_count(Ledger::Kind::Pool), 0u);
}

TEST_F(DisplayInfo, CreationFailuresLeaveNothing)
{
    struct {
        const char* service;
        EFI_STATUS status;
    } cases[] = {{"AllocatePool", EFI_OUT_OF_RESOURCES},
                 {"InstallConfigurationTable", EFI_OUT_OF_RESOURCES},
                 {"InstallConfigurationTable", EFI_INVALID_PARAMETER}};
    for (const auto& c : cases) {
        m.clear_failures();
        // Targets the next call of the service, counted from the start of the test. Earlier rows
        // have already used some calls, and their failures are cleared above.
        m.fail(c.service, c.status, static_cast<unsigned>(m.count(c.service)) + 1);
        EXPECT_EQ(create_display_info_block(), nullptr) << c.service;
        EXPECT_EQ(m.table(DISPLAY_INFO_TABLE_GUID), nullptr);
        // When the installation fails the block is already allocated, so creation must free it
        // before returning null.
        EXPECT_EQ(m.ledger().live_count(Ledger::Kind::Pool), 0u) << c.service;
    }
    // Creation fails silently; the null result is all the caller learns.
    EXPECT_EQ(m.console_text(), "");
}

TEST_F(DisplayInfo, FreeOfNullCallsNothing)
{
    free_display_info_block(nullptr);
    EXPECT_TRUE(m.calls().empty());
}

// A table that the firmware would not remove still names the block: freeing it would hand
// the kernel (or the firmware) a table in freed memory, so the block stays.
TEST_F(DisplayInfo, FreeKeepsTheBlockWhenTheRemovalFails)
{
    display_info_block* block = create_display_info_block();
    ASSERT_NE(block, nullptr);
    // Creation made the first call, so the second is the removal.
    m.fail("InstallConfigurationTable", EFI_DEVICE_ERROR, 2);
    free_display_info_block(block);
    auto removals = m.calls_to("InstallConfigurationTable");
    ASSERT_EQ(removals.size(), 2u);
    EXPECT_NE(removals[1].detail.find("e03fc20a-85dc-406e-b90e-4ab502371d95"), std::string::npos);
    // Installing a null table under a GUID is how UEFI removes the entry; "(nil)" is the printed
    // form of that null pointer.
    EXPECT_NE(removals[1].detail.find("(nil)"), std::string::npos) << removals[1].detail;
    EXPECT_EQ(m.count("FreePool"), 0u);
    EXPECT_EQ(m.table(DISPLAY_INFO_TABLE_GUID), block);
    ASSERT_EQ(m.ledger().live_count(Ledger::Kind::Pool), 1u);  // installed: no leak
}

struct MaskCase {
    UINT32 mask;
    UINT8 position;
    UINT8 size;
};

// The position is that of the lowest set bit, the size runs from there to the highest set bit.
// 0xf800 has bits 11 to 15 set and gives 11 and 5; 0x101 has bits 0 and 8 set and gives 0 and 9.
TEST(MaskToPositionAndWidth, LowestBitAndSpan)
{
    const MaskCase cases[] = {
        {0, 0, 0},          {1, 0, 1},           {0x80000000u, 31, 1}, {0xffffffffu, 0, 32},
        {0x00ff0000, 16, 8}, {0x0000f800, 11, 5}, {0x00000101, 0, 9},  // a gap is spanned
        {0xc0000000u, 30, 2},
    };
    for (const MaskCase& c : cases) {
        // Start values that no case expects, so both outputs must be written even for an empty
        // mask.
        UINT8 position = 0xee, size = 0xee;
        mask_to_position_and_width(c.mask, &position, &size);
        EXPECT_EQ(position, c.position) << std::hex << c.mask;
        EXPECT_EQ(size, c.size) << std::hex << c.mask;
    }
}

// The fill from a device's current mode, field by field.
struct FillCase {
    const char* what;
    GopMode mode;
    uint64_t framebuffer;
    // line_length is in bytes and follows the scan line, which may be longer than the visible
    // width.
    UINT16 width, height, bits_per_pixel, line_length;
    // The stored line length times the stored height.
    UINT32 framebuffer_size;
    UINT8 sizes[4];      // red, green, blue, reserved
    UINT8 positions[4];
    // 1 for an ordinary framebuffer; 2 is added when its address does not fit in 32 bits.
    UINT32 flags;
    UINT32 base_high;
};

// GoogleTest finds this overload through the type's namespace and prints the case's name instead
// of the bytes of the struct.
void PrintTo(const FillCase& c, std::ostream* os)
{
    *os << c.what;
}

class DisplayInfoFill : public FakeUefiTest, public ::testing::WithParamInterface<FillCase> {};

TEST_P(DisplayInfoFill, DescribesTheModeInForce)
{
    const FillCase& c = GetParam();
    auto& device = m.state<Graphics>().add_device({c.mode}, 0, false, c.framebuffer);
    display_info_block block;
    // The fill leaves some bytes alone, so a local block must start out as zeroed as a created
    // one.
    std::memset(&block, 0, sizeof block);
    fill_display_info_block(&block, &device.protocol);

    EXPECT_EQ(block.display_type, 0x70);
    EXPECT_EQ(block.width, c.width);
    EXPECT_EQ(block.height, c.height);
    EXPECT_EQ(block.bits_per_pixel, c.bits_per_pixel);
    EXPECT_EQ(block.line_length, c.line_length);
    EXPECT_EQ(block.framebuffer_size, c.framebuffer_size);
    // The cast keeps the low half: 0x123400000 is stored as 0x23400000 here and 1 in the high
    // half.
    EXPECT_EQ(block.framebuffer_base_low, static_cast<UINT32>(c.framebuffer));
    EXPECT_EQ(block.framebuffer_base_high, c.base_high);
    EXPECT_EQ(block.flags, c.flags);
    EXPECT_EQ(block.fixed_one, 1);
    const UINT8 sizes[4] = {block.red_size, block.green_size, block.blue_size,
                            block.reserved_size};
    const UINT8 positions[4] = {block.red_position, block.green_position, block.blue_position,
                                block.reserved_position};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(sizes[i], c.sizes[i]) << "channel " << i;
        EXPECT_EQ(positions[i], c.positions[i]) << "channel " << i;
    }
    EXPECT_TRUE(m.calls().empty());  // the fill reads the device's records, calls nothing
}

// The first two formats have fixed 8-bit channels and differ in the place of red and blue: BGR
// puts blue in the lowest byte and red at bit 16, RGB the reverse. With a bit mask the places are
// taken from the mode's masks.
constexpr auto BGR = PixelBlueGreenRedReserved8BitPerColor;
constexpr auto RGB = PixelRedGreenBlueReserved8BitPerColor;
constexpr auto MASK = PixelBitMask;

// Bits per pixel are the sum of the channel sizes, so 5 + 6 + 5 gives 16 and masks of zero give 0,
// with no line length or size. In the padded mode a line has 832 pixels of 4 bytes, 3328 bytes,
// though 800 are visible. In the last row 70000 * 4 = 280000 is kept as 17856, and the size
// becomes 17856 * 2 = 35712.
INSTANTIATE_TEST_SUITE_P(
    Cases, DisplayInfoFill,
    ::testing::Values(
        FillCase{"bgr 1920x1080", {1920, 1080, BGR}, 0x80000000u, 1920, 1080, 32, 7680, 8294400,
                 {8, 8, 8, 8}, {16, 8, 0, 24}, 1, 0},
        FillCase{"rgb, padded lines", {800, 600, RGB, {}, 832}, 0x10000000, 800, 600, 32, 3328,
                 3328u * 600, {8, 8, 8, 8}, {0, 8, 16, 24}, 1, 0},
        FillCase{"framebuffer above 4 GiB", {640, 480, BGR}, 0x0000000123400000ull, 640, 480, 32,
                 2560, 2560u * 480, {8, 8, 8, 8}, {16, 8, 0, 24}, 3, 1},
        FillCase{"bit mask 24-bit", {1024, 768, MASK, {0x00ff0000, 0x0000ff00, 0x000000ff, 0}},
                 0x10000000, 1024, 768, 24, 3072, 3072u * 768, {8, 8, 8, 0}, {16, 8, 0, 0}, 1, 0},
        FillCase{"bit mask 565", {640, 480, MASK, {0xf800, 0x07e0, 0x001f, 0}}, 0x10000000, 640,
                 480, 16, 1280, 1280u * 480, {5, 6, 5, 0}, {11, 5, 0, 0}, 1, 0},
        FillCase{"bit mask all zero", {640, 480, MASK, {0, 0, 0, 0}}, 0x10000000, 640, 480, 0, 0,
                 0, {0, 0, 0, 0}, {0, 0, 0, 0}, 1, 0},
        // Only the low 16 bits of the resolution and of the line length are kept, and the size
        // comes from the values as stored.
        FillCase{"resolution past 16 bits", {70000, 2, BGR}, 0x10000000, 70000 & 0xffff, 2, 32,
                 static_cast<UINT16>(70000u * 4), static_cast<UINT16>(70000u * 4) * 2u,
                 {8, 8, 8, 8}, {16, 8, 0, 24}, 1, 0}));

TEST_F(DisplayInfo, LayoutAsTheKernelReadsIt)
{
    // A bit-mask mode whose fields all differ, read back at the fixed byte offsets.
    GopMode mode{0x0304, 0x0506, PixelBitMask, {0x0000fc00, 0x000003e0, 0x0000001f, 0x00ff0000},
                 0x0708};
    auto& device = m.state<Graphics>().add_device({mode}, 0, false, 0x1122334455667788ull);
    std::vector<uint8_t> bytes(64, 0);
    // Written through the struct but read from the raw bytes, so a field that moves is noticed
    // even if the code agrees with itself.
    fill_display_info_block(reinterpret_cast<display_info_block*>(bytes.data()), &device.protocol);
    // Puts little-endian values together byte by byte, since fields such as the one at 0x36 are
    // not aligned to their size.
    auto u16 = [&](size_t at) { return bytes[at] | bytes[at + 1] << 8; };
    auto u32 = [&](size_t at) {
        return static_cast<UINT32>(u16(at)) | static_cast<UINT32>(u16(at + 2)) << 16;
    };
    EXPECT_EQ(bytes[0x0f], 0x70);
    EXPECT_EQ(u16(0x12), 0x0304);
    EXPECT_EQ(u16(0x14), 0x0506);
    EXPECT_EQ(u16(0x16), 6 + 5 + 5 + 8);
    EXPECT_EQ(u32(0x18), 0x55667788u);
    // 1800 pixels per scan line of 24 bits make 43200 bits, shifted right by 3 to 5400 bytes. The
    // line is wider than the visible 0x0304 pixels.
    EXPECT_EQ(u16(0x24), (0x0708 * 24) >> 3);
    EXPECT_EQ(u32(0x1c), static_cast<UINT32>((0x0708 * 24) >> 3) * 0x0506);
    // Size and position alternate for red, green, blue and reserved; the red mask 0xfc00 covers
    // bits 10 to 15 and gives 6 and 10.
    const uint8_t channels[8] = {6, 10, 5, 5, 5, 0, 8, 16};
    EXPECT_EQ(std::memcmp(&bytes[0x26], channels, 8), 0);
    EXPECT_EQ(u16(0x32), 1);
    // Both flags are set because the high half of the framebuffer address is not zero.
    EXPECT_EQ(u32(0x36), 3u);
    EXPECT_EQ(u32(0x3a), 0x11223344u);
    // Every byte without a field is still zero.
    for (size_t at : {0x00, 0x05, 0x0e, 0x10, 0x11, 0x20, 0x23, 0x2e, 0x31, 0x34, 0x35, 0x3e,
                      0x3f})
        EXPECT_EQ(bytes[at], 0) << "offset " << at;
    for (size_t at = 0; at < 0x0f; ++at)
        EXPECT_EQ(bytes[at], 0) << "offset " << at;
}

}  // namespace
