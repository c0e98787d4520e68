// The kernel's device tree: which source is taken, what the new tree holds, and every failure
// of its construction with its messages and releases (the fixture's ledger check proves that
// nothing else stays allocated).

#include <gtest/gtest.h>

#include "support/stage_fixture.h"

namespace {

using fake_uefi::add_device_tree_table;

// Runs the boot stage that builds the kernel's device tree and inspects the tree it hands over, or
// the errors and status when it gives up. A test prepares the fake machine first (Secure Boot
// state, a named file, a firmware table), then calls run_stage with the UTF-8 command line and
// reads the Outcome. Trees from different sources carry an "origin" property, by which the result
// shows where it came from. After a success the handed-over memory must be marked as kept; after a
// failure nothing may remain allocated.
const std::string kFromFiles = "files";
const std::string kFromFirmware = "firmware";

// The explicit empty map gives the tree a /chosen node without properties; std::nullopt in its
// place would leave the node out.
std::vector<uint8_t> marked_tree(const std::string& origin)
{
    return build_tree({}, {{"origin", str0(origin.c_str())}}, std::map<std::string, std::string>{});
}

struct SourceCase {
    const char* name;
    int secure_boot;             // 3 enabled, 2 disabled, 1 unreadable
    bool file_named;             // "dtb=board.dtb" in the load options, the file on the volume
    int firmware;                // 0 no table, 1 sound table, 2 table with a bad header
    const char* cmdline;         // the UTF-8 line (the stage sees only this)
    std::string origin;          // "" for a tree created empty
    std::vector<std::string> messages;
    bool file_read;
    uint32_t version = 17;       // of the file's and the table's trees (16: no structure size)
};


// Shared by the parameterised test and by the plain TEST_F tests below. The plain ones have no
// parameter, so they must not call GetParam.
class DeviceTreeSource : public StageTest, public ::testing::WithParamInterface<SourceCase> {};

TEST_P(DeviceTreeSource, ChoosesBySecureBootStateAndTellsWhich)
{
    const SourceCase& c = GetParam();
    set_secure_boot(c.secure_boot);
    auto tree = [&](const std::string& origin) {
        return c.version == 16 ? as_version16(marked_tree(origin)) : marked_tree(origin);
    };
    if (c.file_named)
        name_dtb_file(tree(kFromFiles));
    std::vector<uint8_t> firmware_copy;
    if (c.firmware == 1)
        firmware_copy = tree(kFromFirmware);
    if (c.firmware == 2)
        firmware_copy.assign(256, 0x42);
    const void* firmware = c.firmware ? add_device_tree_table(m, firmware_copy) : nullptr;

    Outcome out = run_stage(c.cmdline);
    ASSERT_TRUE(out.handover.has_value()) << m.console_text();
    EXPECT_EQ(messages(), c.messages);
    EXPECT_EQ(m.count("File.Read") != 0, c.file_read);

    EXPECT_EQ(fdt_version(out.handover->tree), 17u);  // whatever the source's version
    std::map<std::string, std::string> root = properties(out.handover->tree, 0);
    if (c.origin.empty()) {
        EXPECT_EQ(root.count("origin"), 0u);
        EXPECT_EQ(root["#address-cells"], be32(2));
    } else {
        EXPECT_EQ(root["origin"], str0(c.origin.c_str()));
    }
    if (firmware != nullptr) {  // the firmware's tree is only read
        EXPECT_EQ(std::memcmp(firmware, firmware_copy.data(), firmware_copy.size()), 0);
    }
    keep_handed_over_memory();
}

const std::string kExiting = "Exiting boot services...";
const std::string kEnabled = "UEFI Secure Boot is enabled.";

INSTANTIATE_TEST_SUITE_P(
    Cases, DeviceTreeSource,
    ::testing::Values(
        SourceCase{"DisabledTakesFilesOverFirmware", 2, true, 1, "dtb=board.dtb",
                   kFromFiles, {"Using DTB from command line", kExiting}, true},
        SourceCase{"DisabledNoFileNamedTakesFirmware", 2, false, 1, "",
                   kFromFirmware, {"Using DTB from configuration table", kExiting}, false},
        SourceCase{"DisabledNothingGeneratesEmpty", 2, false, 0, "",
                   "", {"Generating empty DTB", kExiting}, false},
        SourceCase{"EnabledIgnoresFiles", 3, true, 1, "root=/dev/vda dtb=board.dtb",
                   kFromFirmware,
                   {kEnabled, "ERROR: Ignoring DTB from command line.", "Using DTB from configuration table",
                    kExiting},
                   false},
        SourceCase{"UnknownIgnoresDtbInsideALongerWord", 1, true, 0, "xdtb=1",
                   "",
                   {"ERROR: Could not determine UEFI Secure Boot status.",
                    "ERROR: Ignoring DTB from command line.", "Generating empty DTB", kExiting},
                   false},
        SourceCase{"EnabledWithoutDtbSaysNothingOfFiles", 3, false, 0, "quiet2",
                   "", {kEnabled, "Generating empty DTB", kExiting}, false},
        SourceCase{"BadFirmwareHeaderGivesEmptyTree", 3, false, 2, "",
                   "",
                   {kEnabled, "ERROR: Invalid header detected on UEFI supplied FDT, ignoring ...",
                    "Generating empty DTB", kExiting},
                   false},
        SourceCase{"DisabledTakesVersion16File", 2, true, 0, "dtb=board.dtb",
                   kFromFiles, {"Using DTB from command line", kExiting}, true, 16},
        SourceCase{"DisabledNoFileTakesVersion16Firmware", 2, false, 1, "",
                   kFromFirmware, {"Using DTB from configuration table", kExiting}, false, 16}),
    [](const ::testing::TestParamInfo<SourceCase>& info) { return std::string(info.param.name); });

// No file and no firmware table are set up, so everything in the tree was written by the stage.
// Properties and subnodes are compared as whole sets, which makes an unexpected extra fail too.
TEST_F(DeviceTreeSource, EmptyTreeHoldsExactlyTheRootCellsAndChosen)
{
    Outcome out = run_stage("console=ttyAMA0 root=/dev/vda");
    ASSERT_TRUE(out.handover.has_value());
    const void* tree = out.handover->tree;
    ASSERT_EQ(fdt_check_header(tree), 0);
    // The size handed over has to match the one in the tree's own header, since the receiver may
    // go by either.
    EXPECT_EQ(out.handover->tree_size, fdt_totalsize(tree));
    EXPECT_EQ(out.handover->kernel_destination, kImageAddr);
    EXPECT_EQ(fdt_num_mem_rsv(tree), 0);

    EXPECT_EQ(properties(tree, 0), (std::map<std::string, std::string>{
                                       {"#address-cells", be32(2)}, {"#size-cells", be32(2)}}));
    EXPECT_EQ(subnodes(tree, 0), std::vector<std::string>{"chosen"});
    int chosen = fdt_path_offset(tree, "/chosen");
    EXPECT_TRUE(subnodes(tree, chosen).empty());

    // The expected memory-map values come from the record the stage installed, so the properties
    // must hold the final map and not the placeholders that reserve their room.
    const memory_map_record* map = static_cast<const memory_map_record*>(
        m.table(BOOT_MEMORY_MAP_TABLE_GUID));
    ASSERT_NE(map, nullptr);
    // Numbers in a device tree are big-endian. The two addresses take 8 bytes, the size,
    // descriptor size and version 4 bytes each.
    EXPECT_EQ(properties(tree, chosen),
              (std::map<std::string, std::string>{
                  {"bootargs", str0("console=ttyAMA0 root=/dev/vda")},
                  {"keltu,uefi-system-table",
                   be64(reinterpret_cast<uintptr_t>(m.system_table()))},
                  {"keltu,uefi-mmap-start", be64(reinterpret_cast<uintptr_t>(map->descriptors))},
                  {"keltu,uefi-mmap-size", be32(map->size)},
                  {"keltu,uefi-mmap-desc-size", be32(48)},
                  {"keltu,uefi-mmap-desc-ver", be32(1)}}));
    // The tree lies in 2 MiB of loader-data pages of its own.
    const fake_uefi::Ledger::Block* block = m.ledger().find(tree);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block->size, KERNEL_TREE_SIZE);
    EXPECT_EQ(block->type, EfiLoaderData);
    keep_handed_over_memory();
}

TEST_F(DeviceTreeSource, EmptyCommandLineWritesNoBootargs)
{
    Outcome out = run_stage("");
    ASSERT_TRUE(out.handover.has_value());
    int chosen = fdt_path_offset(out.handover->tree, "/chosen");
    // The property is left out altogether, not written as an empty string.
    EXPECT_EQ(properties(out.handover->tree, chosen).count("bootargs"), 0u);
    keep_handed_over_memory();
}

TEST_F(DeviceTreeSource, SourceLosesItsReservationsAndKeepsEverythingElse)
{
    // Each piece of the source tests one rule: the reservations must go, model and stdout-path
    // must stay, bootargs must be replaced, and the map size has the wrong length (8 bytes) so
    // that overwriting it in place would show.
    std::vector<uint8_t> source = build_tree(
        {{0x40000000, 0x1000}, {0x48000000, 0x200000}, {0x50000000, 0x10}},
        {{"model", str0("fake board")}, {"#address-cells", be32(1)}},
        std::map<std::string, std::string>{{"stdout-path", str0("/pl011@9000000")},
                                           {"bootargs", str0("from the firmware")},
                                           {"keltu,uefi-mmap-size", be64(7)}});
    const void* firmware = add_device_tree_table(m, source);
    set_secure_boot(3);

    Outcome out = run_stage("root=/dev/vda");
    ASSERT_TRUE(out.handover.has_value());
    const void* tree = out.handover->tree;
    EXPECT_EQ(fdt_num_mem_rsv(tree), 0);
    std::map<std::string, std::string> root = properties(tree, 0);
    EXPECT_EQ(root["model"], str0("fake board"));
    EXPECT_EQ(root["#address-cells"], be32(1));  // a source's cells are its own
    // Root cells are added to a generated tree alone; adding one here would change how the
    // source's addresses are read.
    EXPECT_EQ(root.count("#size-cells"), 0u);
    EXPECT_GE(fdt_path_offset(tree, "/memory@40000000"), 0);
    std::map<std::string, std::string> chosen = properties(tree, fdt_path_offset(tree, "/chosen"));
    EXPECT_EQ(chosen["stdout-path"], str0("/pl011@9000000"));
    EXPECT_EQ(chosen["bootargs"], str0("root=/dev/vda"));
    // The 8-byte value of the source was replaced by a 4-byte one. The final size is filled in
    // later and needs a property of exactly that length.
    EXPECT_EQ(chosen["keltu,uefi-mmap-size"].size(), 4u);  // the placeholder's length
    // The firmware's tree still has its reservations: only the copy lost them.
    EXPECT_EQ(fdt_num_mem_rsv(firmware), 3);
    keep_handed_over_memory();
}

// With nothing to write, the stage does not touch bootargs, so the firmware's own arguments reach
// the kernel.
TEST_F(DeviceTreeSource, EmptyCommandLineLeavesTheSourcesBootargs)
{
    add_device_tree_table(m, build_tree({}, {}, std::map<std::string, std::string>{
                                                    {"bootargs", str0("from the firmware")}}));
    Outcome out = run_stage("");
    ASSERT_TRUE(out.handover.has_value());
    int chosen = fdt_path_offset(out.handover->tree, "/chosen");
    EXPECT_EQ(properties(out.handover->tree, chosen)["bootargs"], str0("from the firmware"));
    keep_handed_over_memory();
}

TEST_F(DeviceTreeSource, SourceWithoutChosenGetsOne)
{
    // std::nullopt builds the source without /chosen. The stage has to add the node before it can
    // store bootargs in it.
    add_device_tree_table(m, build_tree({}, {{"model", str0("b")}}, std::nullopt));
    Outcome out = run_stage("a");
    ASSERT_TRUE(out.handover.has_value());
    EXPECT_EQ(properties(out.handover->tree, fdt_path_offset(out.handover->tree, "/chosen"))
                  ["bootargs"],
              str0("a"));
    keep_handed_over_memory();
}

TEST_F(DeviceTreeSource, FileBlockOfTheTreesSizeOrLongerIsTaken)
{
    // The length in the tree's header counts, not the length of the file: with 100 bytes of 0xee
    // appended the tree is still accepted. One byte too few is refused, see TruncatedByOneByte.
    for (size_t extra : {0u, 100u}) {
        std::vector<uint8_t> file = marked_tree(kFromFiles);
        file.resize(file.size() + extra, 0xee);
        name_dtb_file(file);
        // The first pass left the fake firmware after ExitBootServices with its virtual map set.
        // Both marks are reset so that the second pass starts with boot services available.
        exits().exited = false;
        exits().virtual_map_set = false;
        Outcome out = run_stage("");
        ASSERT_TRUE(out.handover.has_value()) << "extra " << extra << "\n" << m.console_text();
        // The command line passed to the stage is empty, so the file was found through the image's
        // load options.
        EXPECT_EQ(properties(out.handover->tree, 0)["origin"], str0("files"));
        keep_handed_over_memory();
    }
}

// ---------------------------------------------------------------- failures

struct FailureCase {
    const char* name;
    // Runs inside the test on its own fixture, after the firmware table is in place and before the
    // stage starts.
    std::function<void(StageTest&)> set_up;
    // Error messages alone, in order; informational lines are not compared.
    std::vector<std::string> errors;
};

class DeviceTreeFailure : public StageTest, public ::testing::WithParamInterface<FailureCase> {};

// The last error of each failure, whatever its cause.
const std::string kFinal = "ERROR: Failed to update FDT and exit boot services";
// Added when the failure comes after the new tree's memory was allocated. A failed file load or
// allocation has its own message instead.
const std::string kConstruct = "ERROR: Unable to construct new device tree.";

// A tree of exactly `total` bytes, so that what the stage adds to it finds little room.
std::vector<uint8_t> tree_of_size(size_t total, bool with_chosen)
{
    std::optional<std::map<std::string, std::string>> chosen;
    if (with_chosen)
        chosen.emplace();
    // A first guess that leaves 1 KiB for the headers and nodes; total must not be smaller than
    // that. The loop corrects the guess.
    size_t pad = total - 0x400;
    for (int i = 0; i < 3; ++i) {
        size_t now = build_tree({}, {}, chosen, pad).size();
        // Moves the padding by the measured error. If the tree came out 16 bytes too long, total -
        // now wraps around, and the unsigned addition still lowers pad by 16. Repeating it absorbs
        // the rounding of property values to four bytes.
        pad += total - now;
    }
    std::vector<uint8_t> tree = build_tree({}, {}, chosen, pad);
    // The free room in the rows below is counted in single bytes, so a size that is merely close
    // would test a different step.
    EXPECT_EQ(tree.size(), total);
    return tree;
}

// Files are ignored unless Secure Boot is disabled, so both settings are needed for the blob to
// reach the stage.
void files(StageTest& t, const std::vector<uint8_t>& blob)
{
    t.set_secure_boot(2);
    t.name_dtb_file(blob);
}

// A sound firmware tree is present in each case, so the file cases also prove that a bad file is
// not quietly replaced by the firmware's tree.
TEST_P(DeviceTreeFailure, PrintsItsMessagesReleasesAndReturnsLoadError)
{
    const FailureCase& c = GetParam();
    std::vector<uint8_t> firmware = marked_tree(kFromFirmware);
    const void* table = add_device_tree_table(m, firmware);
    c.set_up(*this);

    Outcome out = run_stage("root=/dev/vda");
    ASSERT_FALSE(out.handover.has_value());
    EXPECT_EQ(out.status, EFI_LOAD_ERROR);
    EXPECT_EQ(errors(), c.errors);
    // The failure is reported while boot services still run, which is what lets the stage release
    // its memory and return to the firmware.
    EXPECT_EQ(m.count("ExitBootServices"), 0u);
    // The firmware's tree is neither changed nor released; the ledger check at the end shows
    // that the runtime buffer, the new tree and any file block are all given back.
    EXPECT_EQ(std::memcmp(table, firmware.data(), firmware.size()), 0);
}

// The rows follow the construction: load the file, allocate, check the header, check the length,
// copy, then add nodes and properties. FileShorterThanAHeader holds the correct magic and nothing
// more, so the magic alone must not pass as a header.
INSTANTIATE_TEST_SUITE_P(
    Rows, DeviceTreeFailure,
    ::testing::Values(
        FailureCase{"FileLoaderFails",
                    [](StageTest& t) {
                        // named, but the image's device has no volume
                        t.machine().set_load_options(u"dtb=board.dtb");
                    },
                    {"ERROR: Failed to handle fs_proto", "ERROR: Failed to load device tree!",
                     kFinal}},
        FailureCase{"TreeAllocationFailsAfterFiles",
                    [](StageTest& t) {
                        files(t, marked_tree(kFromFiles));
                        // The first call provides the pages for the file, the second those for the
                        // new tree. Without a file the tree's call is the first, as in the next
                        // row.
                        t.machine().fail("AllocatePages", EFI_OUT_OF_RESOURCES, 2);
                    },
                    {"ERROR: Unable to allocate memory for new device tree.", kFinal}},
        FailureCase{"TreeAllocationFailsWithFirmwareTree",
                    [](StageTest& t) {
                        t.machine().fail("AllocatePages", EFI_OUT_OF_RESOURCES, 1);
                    },
                    {"ERROR: Unable to allocate memory for new device tree.", kFinal}},
        FailureCase{"BadSourceHeader",
                    [](StageTest& t) {
                        files(t, std::vector<uint8_t>(512, 0x13));
                    },
                    {"ERROR: Device Tree header not valid!", kConstruct, kFinal}},
        FailureCase{"FileShorterThanAHeader",
                    [](StageTest& t) { files(t, std::vector<uint8_t>{0xd0, 0x0d, 0xfe, 0xed}); },
                    {"ERROR: Device Tree header not valid!", kConstruct, kFinal}},
        FailureCase{"TruncatedByOneByte",
                    [](StageTest& t) {
                        std::vector<uint8_t> tree = marked_tree(kFromFiles);
                        // The header still gives the full length, one byte more than the file has.
                        tree.pop_back();
                        files(t, tree);
                    },
                    {"ERROR: Truncated device tree! foo!", kConstruct, kFinal}},
        FailureCase{"SourceTooLargeToOpen",
                    [](StageTest& t) {
                        // The padding alone is as large as the new tree's memory, so the source
                        // with its headers cannot fit.
                        files(t, build_tree({}, {}, std::nullopt, KERNEL_TREE_SIZE));
                    },
                    {kConstruct, kFinal}},
        FailureCase{"NoRoomForTheChosenNode",
                    [](StageTest& t) {
                        // An empty "chosen" node takes 16 bytes: a start tag of 4, the name with
                        // its NUL padded to 8, and an end tag of 4. Only 8 are free.
                        files(t, tree_of_size(KERNEL_TREE_SIZE - 8, false));
                    },
                    {kConstruct, kFinal}},
        FailureCase{"NoRoomForBootargs",
                    [](StageTest& t) {
                        // The node exists, so the first addition is bootargs: 12 bytes of property
                        // header and 16 for the padded value, again with 8 free.
                        files(t, tree_of_size(KERNEL_TREE_SIZE - 8, true));
                    },
                    {kConstruct, kFinal}},
        FailureCase{"NoRoomForTheSystemTableProperty",
                    [](StageTest& t) {
                        // bootargs fits in the 64 free bytes: 12 + 16, and 9 for its name, make
                        // 37. The 27 left are too few for the system table's address, which needs
                        // 12 + 8 and 24 for its name.
                        files(t, tree_of_size(KERNEL_TREE_SIZE - 64, true));
                    },
                    {kConstruct, kFinal}}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

// Of two neighbouring addresses at least one is not a multiple of four, so the reads at offsets 1
// and 2 include an unaligned one wherever the array lies.
TEST(LoadBe32, ReadsBigEndianAtAnyAlignment)
{
    const uint8_t bytes[] = {0x00, 0xd0, 0x0d, 0xfe, 0xed, 0x01};
    EXPECT_EQ(load_be32(bytes + 1), 0xd00dfeedu);
    EXPECT_EQ(load_be32(bytes + 2), 0x0dfeed01u);
}

}  // namespace
