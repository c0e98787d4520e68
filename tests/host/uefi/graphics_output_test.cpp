// The graphics step on the fake firmware: the choice of device, the choice of mode for every
// kind of item, the listing, the failures (each leaves the block zero and nothing allocated),
// and the step's place in the boot sequence.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "support/fake_uefi/events.h"
#include "support/fake_uefi/fixture.h"
#include "support/fake_uefi/graphics.h"

namespace {

using fake_uefi::Events;
using fake_uefi::GopDevice;
using fake_uefi::GopMode;
using fake_uefi::Graphics;
using fake_uefi::Ledger;

// Short names keep each mode on one line in the tables below. With auto they keep the
// enumeration's own type, so they serve both as a GopMode format and as the integer argument of
// mode_bits_per_pixel.
constexpr auto RGB = PixelRedGreenBlueReserved8BitPerColor;
constexpr auto BGR = PixelBlueGreenRedReserved8BitPerColor;
constexpr auto MASK = PixelBitMask;
constexpr auto BLT = PixelBltOnly;
// Two mask sets with the same colour bits. The first uses bits 0 to 23, a depth of 24; the second
// also fills the reserved byte, a depth of 32. Modes 3 and 6 of choice_modes differ in nothing
// else.
constexpr EFI_PIXEL_BITMASK kMask24 = {0x00ff0000, 0x0000ff00, 0x000000ff, 0};
constexpr EFI_PIXEL_BITMASK kMask32 = {0x00ff0000, 0x0000ff00, 0x000000ff, 0xff000000};

// Compares the whole object, padding included, so a single byte that a failed step wrote and did
// not clear is enough to fail the test.
bool all_zero(const display_info_block* block)
{
    const std::vector<uint8_t> zero(sizeof *block, 0);
    return std::memcmp(block, zero.data(), sizeof *block) == 0;
}

// Shared base of the graphics tests. A test adds devices and sets graphics_option, then calls
// run(), which leaves the result in block and remembers where the step's own calls begin in the
// machine's call log.
class GraphicsOutput : public FakeUefiTest {
protected:
    void TearDown() override
    {
        // The block is pool memory of the fake machine, so it goes back before the base class
        // finishes with that machine. Only the last block is known here: a test that calls run()
        // twice must free the first one itself.
        free_display_info_block(block);
        FakeUefiTest::TearDown();
    }
    Graphics& gfx() { return m.state<Graphics>(); }

    // The block and the size query as the boot sequence makes them, then the step.
    EFI_STATUS run()
    {
        block = create_display_info_block();
        // EXPECT and not ASSERT: the fatal form returns without a value and cannot be used in a
        // function that returns a status.
        EXPECT_NE(block, nullptr);
        // The size in bytes of the handle list, which the step takes as an argument: two devices
        // give 2 * sizeof(EFI_HANDLE). Devices must therefore be added before run().
        const UINTN size = static_cast<UINTN>(m.handles_with(EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID).size() *
                                              sizeof(EFI_HANDLE));
        // Taken after the block is created, so that the block's own AllocatePool stays out of
        // step_calls(). A second run() moves the mark forward, and the calls of the first run are
        // no longer reported.
        first_call = m.calls().size();
        return setup_graphics_output(block, efi_guid_arg(EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID), size);
    }
    // Calls made by the step itself, "name detail".
    std::vector<std::string> step_calls(const std::string& service) const
    {
        // The details come back in call order, so the size of the result is the number of calls
        // and an index picks one of them.
        std::vector<std::string> out;
        for (size_t i = first_call; i < m.calls().size(); ++i)
            if (m.calls()[i].service == service)
                out.push_back(m.calls()[i].detail);
        return out;
    }

    display_info_block* block = nullptr;
    size_t first_call = 0;
};

// ------------------------------------------------------------------ device choice

struct DeviceSpec {
    // Format of the device's single mode, which is also its current one; usability is judged by
    // the current mode.
    EFI_GRAPHICS_PIXEL_FORMAT current_format;
    // Whether the handle carries the console marker that makes a usable device win over unmarked
    // ones.
    bool console_out;
};

struct DeviceCase {
    const char* what;
    std::vector<DeviceSpec> devices;
    int handle_protocol_failure;  // nth HandleProtocol call that fails, 0 none
    int chosen;                   // index, or -1: none usable
};

// googletest finds this overload through the parameter's namespace and prints the text in place of
// the raw bytes of the struct. It must stay in the same namespace as the type.
void PrintTo(const DeviceCase& c, std::ostream* os)
{
    *os << c.what;
}

class DeviceChoice : public GraphicsOutput, public ::testing::WithParamInterface<DeviceCase> {};

// Builds one device per entry, in handle order, and reads the winner from the block's width:
// device 0 is 100 wide and device 1 is 101, so a chosen index of 1 must give 101.
TEST_P(DeviceChoice, UsableConsoleDeviceFirstThenFirstUsable)
{
    const DeviceCase& c = GetParam();
    for (size_t i = 0; i < c.devices.size(); ++i) {
        // Each device's width tells which one the block describes.
        GopMode mode{static_cast<uint32_t>(100 + i), 50, c.devices[i].current_format};
        // Masks have a meaning only for the bit-mask format; the other formats leave them at their
        // defaults.
        if (mode.format == MASK)
            mode.masks = kMask32;
        gfx().add_device({mode}, 0, c.devices[i].console_out);
    }
    // Zero means that nothing is injected. Otherwise the number counts HandleProtocol calls over
    // the whole search, not per device.
    if (c.handle_protocol_failure)
        m.fail("HandleProtocol", EFI_DEVICE_ERROR, c.handle_protocol_failure);
    const EFI_STATUS status = run();
    // With no usable device the step reports EFI_NOT_FOUND, and the block must be as empty as when
    // it was created.
    if (c.chosen < 0) {
        EXPECT_EQ(status, EFI_NOT_FOUND);
        EXPECT_TRUE(all_zero(block));
    } else {
        EXPECT_EQ(status, EFI_SUCCESS);
        EXPECT_EQ(block->width, 100 + c.chosen);
    }
    EXPECT_EQ(m.count("GOP.QueryMode") + m.count("GOP.SetMode"), 0u);  // kind 0: the mode stays
    EXPECT_EQ(m.console_text(), "");
}

// For each handle the protocol is looked up first and the marker second. So failing call 1 loses
// device 0 altogether, marked or not, while failing call 2 only hides its mark: it stays the first
// usable device and wins, because device 1 has no mark either.
INSTANTIATE_TEST_SUITE_P(
    Cases, DeviceChoice,
    ::testing::Values(
        DeviceCase{"no marker: the first", {{BGR, false}, {RGB, false}}, 0, 0},
        DeviceCase{"marker later in the list", {{BGR, false}, {RGB, true}}, 0, 1},
        DeviceCase{"first marked of several", {{MASK, false}, {RGB, true}, {BGR, true}}, 0, 1},
        DeviceCase{"marked BltOnly passed over", {{BLT, true}, {BGR, false}}, 0, 1},
        DeviceCase{"unknown format passed over", {{PixelFormatMax, false}, {MASK, false}}, 0, 1},
        DeviceCase{"none usable", {{BLT, true}, {PixelFormatMax, false}}, 0, -1},
        // The first handle's protocol lookup fails: it is passed over.
        DeviceCase{"lookup of the first fails", {{BGR, true}, {RGB, false}}, 1, 1},
        // The marker lookup fails: the device is only the fallback.
        DeviceCase{"marker lookup fails", {{BGR, true}, {RGB, false}}, 2, 0}));

// The first device is usable but unmarked, so it is only kept as the fallback; the second is
// marked and ends the search. Lookups on the third would raise the count above four without
// changing the block, which is why the calls are counted.
TEST_F(GraphicsOutput, TheSearchStopsAtTheFirstMarkedDevice)
{
    gfx().add_device({{640, 480}}, 0);
    gfx().add_device({{800, 600}}, 0, true);
    gfx().add_device({{1024, 768}}, 0, true);
    EXPECT_EQ(run(), EFI_SUCCESS);
    EXPECT_EQ(block->width, 800);
    EXPECT_EQ(step_calls("HandleProtocol").size(), 4u);  // two lookups each for gop0 and gop1
}

TEST_F(GraphicsOutput, DeviceWithoutModeRecordsIsPassedOver)
{
    // The faulty device is first and marked, so it would win if its missing records were not
    // noticed. The reference is used again after the next add_device, which relies on devices not
    // moving in memory when another is added.
    GopDevice& broken = gfx().add_device({{640, 480}}, 0, true);
    gfx().add_device({{800, 600}}, 0);
    broken.protocol.Mode = nullptr;
    EXPECT_EQ(run(), EFI_SUCCESS);
    EXPECT_EQ(block->width, 800);
    // Second half: the mode record is back in place and only its Info pointer is null, so the two
    // pointers are tested one at a time.
    broken.mode.Info = nullptr;
    broken.protocol.Mode = &broken.mode;
    // run() overwrites the block pointer, so the first block has to be released before the second
    // run.
    free_display_info_block(block);
    EXPECT_EQ(run(), EFI_SUCCESS);
    EXPECT_EQ(block->width, 800);
}

// A device whose current mode is BltOnly is passed over, even when it offers usable modes.
TEST_F(GraphicsOutput, CurrentModeBltOnlyPassesTheDeviceOver)
{
    gfx().add_device({{1024, 768, BLT}, {800, 600, BGR}}, 0, true);
    // Asks for mode 1, which is usable. The answer is still EFI_NOT_FOUND, because the device is
    // judged by its current mode before the requested mode is considered.
    graphics_option = {graphics_mode_number, 1, 0, 0, 0};
    EXPECT_EQ(run(), EFI_NOT_FOUND);
    EXPECT_EQ(m.count("GOP.SetMode"), 0u);
}

// ------------------------------------------------------------------ mode choice

// Modes of the device for the choice cases: mode 1 is current.
std::vector<GopMode> choice_modes()
{
    // The position in the list is the mode number, so the device has seven modes and 7 is the
    // first invalid number. 1024x768 appears three times to tell format and depth rules apart, and
    // both larger modes are unusable, so a choice by area alone would go wrong. Inserting or
    // reordering entries shifts the numbers used by the cases.
    return {
        {640, 480, BGR},                 // 0
        {800, 600, BGR},                 // 1, current
        {1024, 768, RGB},                // 2
        {1024, 768, MASK, kMask24},      // 3: depth 24
        {1280, 1024, BLT},               // 4: unusable
        {1920, 1080, BGR, {}, 0, true},  // 5: its query fails
        {1024, 768, MASK, kMask32},      // 6: depth 32
    };
}

struct ChoiceCase {
    const char* what;
    graphics_option_record option;
    // Mode in force after the step. It is both compared with the device's current number and used
    // as an index into choice_modes().
    int final_mode;
    // True when exactly one SetMode call is expected, false when none is.
    bool set_mode;
    // Expected console text without the "EFI stub: " prefix; null means that nothing may be
    // printed.
    const char* message;
    int queries = -1;  // QueryMode calls expected, -1: not looked at
};

void PrintTo(const ChoiceCase& c, std::ostream* os)
{
    *os << c.what;
}

class ModeChoice : public GraphicsOutput, public ::testing::WithParamInterface<ChoiceCase> {};

// An unmet request is not a failure of the step: it still returns EFI_SUCCESS, prints a message
// where one is due, and the block describes the mode that stayed in force.
TEST_P(ModeChoice, ByTheOption)
{
    const ChoiceCase& c = GetParam();
    GopDevice& device = gfx().add_device(choice_modes(), 1);
    // The step reads its request from this global, so it has to be set before run().
    graphics_option = c.option;
    EXPECT_EQ(run(), EFI_SUCCESS);
    // The number has to be compared as well as the block's size: modes 2, 3 and 6 are all
    // 1024x768, and the width and height alone could not tell them apart.
    EXPECT_EQ(device.mode.Mode, static_cast<UINT32>(c.final_mode));
    EXPECT_EQ(step_calls("GOP.SetMode").size(), c.set_mode ? 1u : 0u);
    // The whole console text is compared, so an additional message fails the case just as a
    // missing one does.
    EXPECT_EQ(m.console_text(), c.message ? std::string("EFI stub: ") + c.message : "");
    const GopMode want = choice_modes()[c.final_mode];
    EXPECT_EQ(block->width, want.width);
    EXPECT_EQ(block->height, want.height);
    if (c.queries >= 0) {
        EXPECT_EQ(step_calls("GOP.QueryMode").size(), static_cast<size_t>(c.queries));
    }
}

// A request that carries no arguments: 0 for no choice, automatic choice, listing, or a number the
// step does not know.
const graphics_option_record kind(UINT32 k)
{
    return {k, 0, 0, 0, 0};
}
// A request by mode number; the number goes into the same field that holds the width in a request
// by resolution.
const graphics_option_record mode(UINT32 n)
{
    return {graphics_mode_number, n, 0, 0, 0};
}
// A request by resolution. The defaults leave the rest open: format -1 accepts any usable format
// and depth 0 accepts any depth. Formats 0, 1 and 2 select rgb, bgr and bit mask.
const graphics_option_record size(UINT32 w, UINT32 h, INT32 format = -1, UINT8 depth = 0)
{
    return {graphics_resolution, w, h, format, depth};
}

// The 1024x768 cases work by elimination. Depth 32 fits modes 2 and 6, and the lower number wins.
// Depth 24 fits only mode 3. Rgb with depth 24 fits none, since mode 2 is rgb but 32 deep and mode
// 3 is 24 deep but a bit mask. Format 2 with depth 32 skips mode 3 and takes mode 6. The automatic
// choice passes over modes 4 and 5, then takes 2 before 3 by depth and before 6 by number.
INSTANTIATE_TEST_SUITE_P(
    Cases, ModeChoice,
    ::testing::Values(
        ChoiceCase{"no choice", kind(0), 1, false, nullptr, 0},
        // A request that the current mode meets queries nothing and sets nothing.
        ChoiceCase{"mode number of the current mode", mode(1), 1, false, nullptr, 0},
        ChoiceCase{"resolution of the current mode", size(800, 600), 1, false, nullptr, 0},
        ChoiceCase{"resolution, bgr 32 of the current mode", size(800, 600, 1, 32), 1, false,
                   nullptr, 0},
        ChoiceCase{"mode number is MaxMode: nothing queried", mode(7), 1, false,
                   "ERROR: Requested mode is invalid\n", 0},
        ChoiceCase{"unknown kind", kind(9), 1, false, nullptr},
        ChoiceCase{"mode number", mode(2), 2, true, nullptr},
        ChoiceCase{"mode number, bit mask", mode(3), 3, true, nullptr},
        ChoiceCase{"mode number is MaxMode", mode(7), 1, false,
                   "ERROR: Requested mode is invalid\n"},
        ChoiceCase{"mode number far too large", mode(0xffffffffu), 1, false,
                   "ERROR: Requested mode is invalid\n"},
        ChoiceCase{"mode number whose query fails", mode(5), 1, false,
                   "ERROR: Couldn't get mode information\n"},
        ChoiceCase{"mode number BltOnly", mode(4), 1, false, "ERROR: Invalid PixelFormat\n"},
        ChoiceCase{"resolution, any format", size(1024, 768), 2, true, nullptr},
        ChoiceCase{"resolution, rgb", size(1024, 768, 0), 2, true, nullptr},
        ChoiceCase{"resolution, bgr: bit masks never match", size(1024, 768, 1), 1, false,
                   "ERROR: Couldn't find requested mode\n"},
        ChoiceCase{"resolution, depth 24: the bit-mask mode", size(1024, 768, -1, 24), 3, true,
                   nullptr},
        ChoiceCase{"resolution, depth 32: rgb before the bit mask", size(1024, 768, -1, 32), 2,
                   true, nullptr},
        ChoiceCase{"resolution, rgb depth 24: none", size(1024, 768, 0, 24), 1, false,
                   "ERROR: Couldn't find requested mode\n"},
        ChoiceCase{"resolution, format 2 depth 32", size(1024, 768, 2, 32), 6, true, nullptr},
        ChoiceCase{"resolution of a BltOnly mode", size(1280, 1024), 1, false,
                   "ERROR: Couldn't find requested mode\n"},
        ChoiceCase{"resolution of a mode whose query fails", size(1920, 1080), 1, false,
                   "ERROR: Couldn't find requested mode\n"},
        ChoiceCase{"resolution, other format number", size(640, 480, 5), 1, false,
                   "ERROR: Couldn't find requested mode\n"},
        ChoiceCase{"auto: largest usable, first of equals", kind(graphics_auto), 2, true,
                   nullptr}));

// Both modes satisfy the request. A plain search from number 0 would stop at mode 0 and switch for
// no gain, so the current mode has to be tested before the search.
TEST_F(GraphicsOutput, CurrentModeWinsOverALowerMatchingMode)
{
    gfx().add_device({{800, 600, BGR}, {800, 600, BGR}}, 1);
    graphics_option = size(800, 600);
    EXPECT_EQ(run(), EFI_SUCCESS);
    EXPECT_EQ(m.count("GOP.SetMode"), 0u);
}

struct AutoCase {
    const char* what;
    std::vector<GopMode> modes;
    // Number of the mode in force before the step; it wins a tie in area and depth.
    uint32_t current;
    // Number of the mode expected afterwards. When it equals current, no SetMode call may be made.
    uint32_t chosen;
};

void PrintTo(const AutoCase& c, std::ostream* os)
{
    *os << c.what;
}

class AutoMode : public GraphicsOutput, public ::testing::WithParamInterface<AutoCase> {};

// Checks the order of the criteria: area first, then depth, then the current mode, then the lowest
// number.
TEST_P(AutoMode, LargestAreaThenTheDeepest)
{
    const AutoCase& c = GetParam();
    GopDevice& device = gfx().add_device(c.modes, c.current);
    graphics_option = kind(graphics_auto);
    EXPECT_EQ(run(), EFI_SUCCESS);
    EXPECT_EQ(device.mode.Mode, c.chosen);
    EXPECT_EQ(step_calls("GOP.SetMode").size(), c.chosen != c.current ? 1u : 0u);
    EXPECT_EQ(m.console_text(), "");
}

// In "area, not width" 1600x100 is 160000 pixels and 800x600 is 480000, so the narrower mode wins.
// In "deeper of equal area" the 32-bit mode 1 beats the 24-bit mode 0 although its number is
// higher. Modes written without a format share GopMode's default, so they tie in depth when their
// sizes are equal.
INSTANTIATE_TEST_SUITE_P(
    Cases, AutoMode,
    ::testing::Values(
        AutoCase{"deeper of equal area",
                 {{1024, 768, MASK, kMask24}, {1024, 768, BGR}, {800, 600, BGR}}, 2, 1},
        AutoCase{"equal area and depth: the lower number",
                 {{640, 480}, {1024, 768}, {1024, 768}}, 0, 1},
        AutoCase{"equal area and depth: the current mode",
                 {{640, 480}, {1024, 768}, {1024, 768}}, 2, 2},
        AutoCase{"the current mode is the largest", {{640, 480}, {1024, 768}}, 1, 1},
        AutoCase{"area, not width", {{1600, 100}, {800, 600}}, 0, 1},
        AutoCase{"unusable larger modes passed over", {{640, 480}, {4096, 2160, BLT}}, 0, 0}));

// The firmware refuses mode 2, which is 1024x768. The block must hold the 800x600 of mode 1 with
// the device's framebuffer address: filled from the requested mode, it would describe a screen
// that is not there.
TEST_F(GraphicsOutput, RefusedSetModeLeavesTheBlockDescribingTheModeInForce)
{
    gfx().add_device(choice_modes(), 1, true, 0x20000000);
    graphics_option = mode(2);
    m.fail("GOP.SetMode", EFI_DEVICE_ERROR);
    EXPECT_EQ(run(), EFI_SUCCESS);
    EXPECT_EQ(m.console_text(), "EFI stub: ERROR: Failed to set requested mode\n");
    EXPECT_EQ(block->width, 800);
    EXPECT_EQ(block->height, 600);
    EXPECT_EQ(block->framebuffer_base_low, 0x20000000u);
}

TEST_F(GraphicsOutput, ModeErrorsAreDroppedByTheLogLevel)
{
    gfx().add_device(choice_modes(), 1);
    // The same request prints an error in the mode choice cases, so the silence expected here
    // comes from the log level alone.
    graphics_option = mode(7);
    log_level = 3;  // errors (level 3) no longer print
    EXPECT_EQ(run(), EFI_SUCCESS);
    EXPECT_EQ(m.console_text(), "");
}

// ------------------------------------------------------------------ failures before the choice

struct StepFailure {
    const char* service;
    unsigned nth;  // the block's own allocation is the first AllocatePool
    EFI_STATUS injected;
    // Status the step must return. In each row it equals the injected one: the step hands the
    // firmware's answer on unchanged.
    EFI_STATUS expected;
};

// Two rows fail the same service, so the status is printed too; the service name alone would not
// tell them apart.
void PrintTo(const StepFailure& c, std::ostream* os)
{
    *os << c.service << " " << std::hex << c.injected;
}

class StepFailures : public GraphicsOutput, public ::testing::WithParamInterface<StepFailure> {};

// Mode 2 is requested so that a step which carried on after the failure would show itself through
// a SetMode call. The one pool block still alive belongs to the caller; the handle buffer must be
// gone, including when LocateHandle fails after it was allocated.
TEST_P(StepFailures, LeaveTheBlockZeroAndNothingAllocated)
{
    const StepFailure& c = GetParam();
    gfx().add_device(choice_modes(), 1, true);
    graphics_option = mode(2);
    m.fail(c.service, c.injected, c.nth);
    EXPECT_EQ(run(), c.expected);
    EXPECT_TRUE(all_zero(block));
    EXPECT_EQ(m.count("GOP.SetMode"), 0u);
    EXPECT_EQ(m.ledger().live_count(Ledger::Kind::Pool), 1u) << m.report();  // the block only
    EXPECT_EQ(m.console_text(), "");
}

// run() takes the buffer size from the machine directly and not through the firmware, so the first
// LocateHandle call is the one that the step makes to fill its buffer.
INSTANTIATE_TEST_SUITE_P(Cases, StepFailures,
                         ::testing::Values(StepFailure{"AllocatePool", 2, EFI_OUT_OF_RESOURCES,
                                                       EFI_OUT_OF_RESOURCES},
                                           StepFailure{"LocateHandle", 1, EFI_DEVICE_ERROR,
                                                       EFI_DEVICE_ERROR},
                                           StepFailure{"LocateHandle", 1, EFI_NOT_FOUND,
                                                       EFI_NOT_FOUND}));

// Type 2 is EfiLoaderData, and the size is two devices times a 4-byte handle, since pointers are
// 32 bits wide here. The single FreePool is the return of that buffer.
TEST_F(GraphicsOutput, HandleBufferIsLoaderDataOfTheQueriedSize)
{
    gfx().add_device({{640, 480}}, 0);
    gfx().add_device({{800, 600}}, 0);
    EXPECT_EQ(run(), EFI_SUCCESS);
    auto allocs = step_calls("AllocatePool");
    ASSERT_EQ(allocs.size(), 1u);
    EXPECT_EQ(allocs[0], "type=2 size=8");
    EXPECT_EQ(step_calls("FreePool").size(), 1u);
}

// ------------------------------------------------------------------ listing

std::vector<GopMode> list_modes()
{
    // Becomes mode 5 of the list. It needs a name of its own only because the flag is set after
    // construction.
    GopMode query_fails{1920, 1080};
    query_fails.query_fails = true;
    // One entry for each way a line can look: rgb, bgr, a depth computed from masks, blt, an
    // unknown format number, a mode whose query fails, and a bit mask with no bits set.
    return {
        {640, 480, RGB},
        {800, 600, BGR},
        {640, 480, MASK, {0xf800, 0x07e0, 0x001f, 0}},
        {1280, 1024, BLT},
        {320, 200, static_cast<EFI_GRAPHICS_PIXEL_FORMAT>(7)},
        query_fails,
        {640, 480, MASK, {0, 0, 0, 0}},
    };
}

// Seven modes give the range 0-6, but there is no line for mode 5, whose query fails. Mode 2 shows
// 16, the span of its masks from bit 0 to bit 15. Mode 6 has empty masks, so nothing follows the
// hyphen, and yet it is not marked unusable. The first mark column is for the current mode, the
// second for unusable ones.
const std::string kListing =
    "Available graphics modes are 0-6\n"
    "  * = current mode\n"
    "  - = unusable mode\n"
    "Mode   0   : Resolution 640x480-rgb\n"
    "Mode   1 * : Resolution 800x600-bgr\n"
    "Mode   2   : Resolution 640x480-16\n"
    "Mode   3  -: Resolution 1280x1024-blt\n"
    "Mode   4  -: Resolution 320x200-xxx\n"
    "Mode   6   : Resolution 640x480-\n"
    "\nPress any key to continue (or wait 10 seconds)\n";

TEST_F(GraphicsOutput, ListPrintsEveryModeAndAKeyEndsTheWait)
{
    GopDevice& device = gfx().add_device(list_modes(), 1);
    graphics_option = kind(graphics_list);
    log_level = 0;  // the listing has no level: it prints even when every message is dropped
    // The fake clock counts in units of 100 ns, so 10000000 make one second.
    m.state<Events>().type_key({0, u'x'}, 2 * 10000000ull);  // two seconds in
    EXPECT_EQ(run(), EFI_SUCCESS);
    EXPECT_EQ(m.console_text(), kListing);
    // The clock stands at the moment of the key press, which shows that the wait ended there and
    // did not run to its ten seconds.
    EXPECT_EQ(m.state<Events>().now, 2 * 10000000ull);
    // Listing is not a choice: the mode stays, and the block is still filled from it.
    EXPECT_EQ(device.mode.Mode, 1u);
    EXPECT_EQ(m.count("GOP.SetMode"), 0u);
    EXPECT_EQ(block->width, 800);
}

TEST_F(GraphicsOutput, ListWithoutAKeyWaitsTenSeconds)
{
    gfx().add_device(list_modes(), 1);
    graphics_option = kind(graphics_list);
    EXPECT_EQ(run(), EFI_SUCCESS);
    EXPECT_EQ(m.console_text(), kListing);
    // 100000000 units of 100 ns are ten seconds. The clock was moved by the timer event; Stall is
    // kept for the case where the wait itself cannot be done.
    EXPECT_EQ(m.state<Events>().now, 100000000ull);
    EXPECT_EQ(m.count("Stall"), 0u);
}

struct KeyFailure {
    const char* service;  // "ConIn" alone: the system table has no ConIn
    // Status to inject; 0 selects the missing console input instead.
    EFI_STATUS status;
};

void PrintTo(const KeyFailure& c, std::ostream* os)
{
    *os << c.service;
}

class ListKeyFailures : public GraphicsOutput, public ::testing::WithParamInterface<KeyFailure> {};

// When the key wait breaks down at any of the listed points, the step says so and stalls for the
// same ten seconds, so that the listing can still be read, then carries on successfully.
TEST_P(ListKeyFailures, StallTenSeconds)
{
    const KeyFailure& c = GetParam();
    gfx().add_device({{640, 480}, {800, 600}}, 0);
    graphics_option = kind(graphics_list);
    if (c.status != 0)
        m.fail(c.service, c.status);
    else
        m.system_table()->ConIn = nullptr;
    // A key is pending 100 microseconds in, so the wait can succeed and the ReadKeyStroke case
    // gets as far as the read.
    m.state<Events>().type_key({0, u' '}, 1000);
    EXPECT_EQ(run(), EFI_SUCCESS);
    EXPECT_NE(m.console_text().find("(or wait 10 seconds)\n"
                                    "EFI stub: ERROR: Unable to read key, continuing in 10 "
                                    "seconds\n"),
              std::string::npos)
        << m.console_text();
    auto stalls = m.calls_to("Stall");
    ASSERT_EQ(stalls.size(), 1u);
    // Stall counts in microseconds: 10000000 are ten seconds.
    EXPECT_EQ(stalls[0].detail, "us=10000000");
    // The timer event must be closed on the failing paths too, for example when it was created but
    // SetTimer refused it.
    EXPECT_EQ(m.state<Events>().open_events(), 0u);
    EXPECT_EQ(m.count("GOP.SetMode"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, ListKeyFailures,
                         ::testing::Values(KeyFailure{"CreateEvent", EFI_OUT_OF_RESOURCES},
                                           KeyFailure{"SetTimer", EFI_INVALID_PARAMETER},
                                           KeyFailure{"WaitForEvent", EFI_UNSUPPORTED},
                                           KeyFailure{"ConIn.ReadKeyStroke", EFI_DEVICE_ERROR},
                                           KeyFailure{"ConIn", 0}));

TEST_F(GraphicsOutput, ListOfADeviceWithMoreModeNumbersThanModes)
{
    GopDevice& device = gfx().add_device({{640, 480}, {800, 600}, {1024, 768}}, 1);
    device.mode.MaxMode = 3;
    graphics_option = kind(graphics_list);
    m.state<Events>().type_key({0, u' '});
    EXPECT_EQ(run(), EFI_SUCCESS);
    const std::string text = m.console_text();
    // rfind with position 0 can only match at the start, so this tests that the text begins with
    // the heading.
    EXPECT_EQ(text.rfind("Available graphics modes are 0-2\n", 0), 0u) << text;
    // A capital R occurs in the listing only in "Resolution", so counting the letter counts the
    // mode lines.
    EXPECT_EQ(std::count(text.begin(), text.end(), 'R'), 3);  // three "Resolution" lines
}

// ------------------------------------------------------------------ depth

TEST(ModeBitsPerPixel, ThirtyTwoOrTheSpanOfTheMasks)
{
    // Formats other than the bit mask give 32 whatever the masks hold; the bgr row passes a stray
    // red bit to show it. For a bit mask the four masks are combined and the depth runs from the
    // lowest to the highest set bit: 0xff000000 gives 31 - 24 + 1 = 8, and no bits at all give 0.
    struct {
        INT32 format;
        EFI_PIXEL_BITMASK masks;
        UINT8 depth;
    } cases[] = {
        {RGB, {0, 0, 0, 0}, 32},
        {BGR, {1, 0, 0, 0}, 32},
        {BLT, {0, 0, 0, 0}, 32},
        {MASK, {0, 0, 0, 0}, 0},
        {MASK, {0x00ff0000, 0x0000ff00, 0x000000ff, 0}, 24},
        {MASK, {0x00ff0000, 0x0000ff00, 0x000000ff, 0xff000000}, 32},
        {MASK, {0xf800, 0x07e0, 0x001f, 0}, 16},
        {MASK, {0xff000000, 0, 0, 0}, 8},     // span from the lowest set bit
        {MASK, {0x80000000, 0, 0, 1}, 32},    // a gap is counted
        {MASK, {0x000003ff, 0x000ffc00, 0x3ff00000, 0}, 30},
    };
    for (const auto& c : cases)
        EXPECT_EQ(mode_bits_per_pixel(c.format, c.masks.RedMask, c.masks.GreenMask,
                                      c.masks.BlueMask, c.masks.ReservedMask),
                  c.depth)
            << c.format << " " << std::hex << c.masks.RedMask;
}

}  // namespace
