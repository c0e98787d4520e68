// Malformed device trees from outside, each through the structural check, the RAM-start finder
// and the device-tree stage (as a "dtb=" file and as the firmware's table): the check refuses
// it, the finder returns its guess, the file is refused with its message, and the firmware's
// tree is treated as none. Every tree that the check or the finder reads ends at a page that
// cannot be read, so a read past it faults, and every call runs under a watchdog, so a walk
// that does not end fails the run instead of hanging it.

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>

#include "boot/ram_start.h"
#include "common/fdt_check.h"
#include "support/stage_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kGuess = 0x80000000;
constexpr uint32_t kBank = 0x60000000;  // the sound tree's only memory bank
const std::string kNotValid = "ERROR: Device Tree header not valid!";
const std::string kTruncated = "ERROR: Truncated device tree! foo!";
const std::string kConstruct = "ERROR: Unable to construct new device tree.";
const std::string kFinal = "ERROR: Failed to update FDT and exit boot services";
const std::string kFirmwareBad = "ERROR: Invalid header detected on UEFI supplied FDT, ignoring ...";

// A small tree as dtc or a bootloader lays it out: header, one reservation and its terminator,
// structure block, strings block, with a memory bank below the guess so that the finder's
// answer tells whether it read the tree.
Bytes sound_tree()
{
    std::vector<uint64_t> work(0x4000 / 8);
    void* w = work.data();
    EXPECT_EQ(fdt_create(w, 0x4000), 0);
    EXPECT_EQ(fdt_add_reservemap_entry(w, 0x48000000, 0x100000), 0);
    EXPECT_EQ(fdt_finish_reservemap(w), 0);
    EXPECT_EQ(fdt_begin_node(w, ""), 0);
    EXPECT_EQ(fdt_property_u32(w, "#address-cells", 1), 0);
    EXPECT_EQ(fdt_property_u32(w, "#size-cells", 1), 0);
    EXPECT_EQ(fdt_property_string(w, "model", "keltu,check-test"), 0);
    EXPECT_EQ(fdt_begin_node(w, "memory@60000000"), 0);
    EXPECT_EQ(fdt_property_string(w, "device_type", "memory"), 0);
    const uint8_t reg[8] = {0x60, 0, 0, 0, 0x10, 0, 0, 0};
    EXPECT_EQ(fdt_property(w, "reg", reg, sizeof reg), 0);
    EXPECT_EQ(fdt_end_node(w), 0);
    EXPECT_EQ(fdt_begin_node(w, "chosen"), 0);
    EXPECT_EQ(fdt_property_string(w, "bootargs", "console=ttyAMA0"), 0);
    EXPECT_EQ(fdt_end_node(w), 0);
    EXPECT_EQ(fdt_end_node(w), 0);
    EXPECT_EQ(fdt_finish(w), 0);
    const uint8_t* p = static_cast<const uint8_t*>(w);
    return Bytes(p, p + fdt_totalsize(w));
}

uint32_t get32(const Bytes& b, size_t off)
{
    return uint32_t(b[off]) << 24 | uint32_t(b[off + 1]) << 16 | uint32_t(b[off + 2]) << 8 |
           b[off + 3];
}

void put32(Bytes& b, size_t off, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[off + i] = uint8_t(v >> (24 - 8 * i));
}

// Header fields by byte offset.
constexpr size_t kTotalSize = 4, kOffStruct = 8, kOffStrings = 12, kOffRsv = 16, kVersion = 20,
                 kLastComp = 24, kSizeStrings = 32, kSizeStruct = 36;

// Byte offset in the blob of a property's tag (then its length and its name offset).
size_t property_at(const Bytes& b, const char* node, const char* name)
{
    std::vector<uint64_t> copy((b.size() + 7) / 8);
    std::memcpy(copy.data(), b.data(), b.size());
    const int n = fdt_path_offset(copy.data(), node);
    EXPECT_GE(n, 0) << node;
    const struct fdt_property* p = fdt_get_property(copy.data(), n, name, nullptr);
    EXPECT_NE(p, nullptr) << name;
    return reinterpret_cast<const uint8_t*>(p) - reinterpret_cast<const uint8_t*>(copy.data());
}

// The blob with `n` zero bytes inserted at the structure block's start: the structure block
// lands n bytes further on, the strings with it.
Bytes shift_structure(Bytes b, uint32_t n)
{
    const uint32_t off = get32(b, kOffStruct);
    b.insert(b.begin() + off, n, 0);
    put32(b, kOffStruct, off + n);
    put32(b, kOffStrings, get32(b, kOffStrings) + n);
    put32(b, kTotalSize, get32(b, kTotalSize) + n);
    return b;
}

// The blocks of a tree as libfdt writes it (reservations, structure, strings, each right after
// the one before) laid out again in `order` ('r' reservations, 'd' structure, 's' strings),
// the first after `header` bytes of the header, the reservations on an 8-byte boundary and
// the structure on a 4-byte one.
Bytes relaid(const Bytes& b, const std::string& order, uint32_t header = 40)
{
    const uint32_t rsv = get32(b, kOffRsv), dt = get32(b, kOffStruct), str = get32(b, kOffStrings);
    Bytes out(b.begin(), b.begin() + header);
    for (char block : order) {
        const uint32_t from = block == 'r' ? rsv : block == 'd' ? dt : str;
        const uint32_t to = block == 'r' ? dt : block == 'd' ? str : get32(b, kTotalSize);
        const uint32_t align = block == 'r' ? 8 : block == 'd' ? 4 : 1;
        out.resize((out.size() + align - 1) / align * align, 0);
        put32(out, block == 'r' ? kOffRsv : block == 'd' ? kOffStruct : kOffStrings,
              uint32_t(out.size()));
        out.insert(out.end(), b.begin() + from, b.begin() + to);
    }
    put32(out, kTotalSize, uint32_t(out.size()));
    return out;
}

// The structure block's FDT_END made a NOP (the sizes of a version-17 header).
Bytes without_end_tag(Bytes b)
{
    put32(b, get32(b, kOffStruct) + get32(b, kSizeStruct) - 4, 4);
    return b;
}

// Bytes placed on an 8-byte boundary that ends at an unreadable page.
class Guarded {
public:
    explicit Guarded(const Bytes& b)
    {
        const size_t page = size_t(sysconf(_SC_PAGESIZE));
        const size_t len = (b.size() + 7) & ~size_t(7);
        size_ = (len + page - 1) / page * page + page;
        base_ = static_cast<uint8_t*>(
            mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        EXPECT_NE(base_, MAP_FAILED);
        EXPECT_EQ(mprotect(base_ + size_ - page, page, PROT_NONE), 0);
        data_ = base_ + size_ - page - len;
        std::memcpy(data_, b.data(), b.size());
    }
    ~Guarded() { munmap(base_, size_); }
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;
    const void* data() const { return data_; }

private:
    uint8_t* base_ = nullptr;
    uint8_t* data_ = nullptr;
    size_t size_ = 0;
};

// Runs f on a thread of its own; one that has not returned after 10 s ends the test program
// with a failure (a thread that loops cannot be stopped).
template <class F>
auto bounded(const char* what, F f) -> decltype(f())
{
    auto result = std::async(std::launch::async, f);
    if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        std::fprintf(stderr, "%s did not return within 10 s: an unbounded walk\n", what);
        std::fflush(stderr);
        std::_Exit(1);
    }
    return result.get();
}

struct Malformed {
    const char* name;
    std::function<Bytes(Bytes)> damage;  // the sound tree -> the bytes in memory
    // The "dtb=" file holds only the first half of those bytes (the rest stays in memory as
    // zeros, as RAM past a cut-off tree would hold something).
    bool file_cut;
    std::string file_error;  // the stage's specific message for the file
    bool firmware_road;      // a firmware table with these bytes keeps to its own totalsize
};

void PrintTo(const Malformed& c, std::ostream* os) { *os << c.name; }

std::vector<Malformed> malformed()
{
    return {
        // libfdt's tag walk advances by 12 + length: 0 bytes modulo 2^32, for ever.
        {"PropertyLengthWrapsTheTagWalk",
         [](Bytes b) {
             put32(b, property_at(b, "/memory@60000000", "device_type") + 4, 0xfffffff4);
             return b;
         },
         false, kNotValid, true},
        {"PropertyValuePastTheStructureBlock",
         [](Bytes b) {
             put32(b, property_at(b, "/chosen", "bootargs") + 4, 0x1000);
             return b;
         },
         false, kNotValid, true},
        // No terminating entry before totalsize: libfdt counts a negative number of entries
        // and fdt_open_into copies about 4 GiB.
        {"ReservationListWithoutTerminator",
         [](Bytes b) {
             b.resize((b.size() + 7) & ~size_t(7), 0);
             put32(b, kOffRsv, uint32_t(b.size()));
             b.resize(b.size() + 16, 0x11);
             put32(b, kTotalSize, uint32_t(b.size()));
             return b;
         },
         false, kNotValid, true},
        // The terminator overwritten: the list runs on into the structure block.
        {"ReservationListRunsPastItsBlock",
         [](Bytes b) {
             put32(b, get32(b, kOffRsv) + 16 + 12, 1);
             return b;
         },
         false, kNotValid, true},
        // 64-bit fields off their boundary: multi-word loads that fault.
        {"ReservationBlockAt0x29",
         [](Bytes b) {
             put32(b, kOffRsv, 0x29);
             return b;
         },
         false, kNotValid, true},
        {"StructureBlockOffItsWordBoundary", [](Bytes b) { return shift_structure(b, 2); },
         false, kNotValid, true},
        {"PropertyNameOffsetPastTheStringsBlock",
         [](Bytes b) {
             put32(b, property_at(b, "/chosen", "bootargs") + 8, get32(b, kSizeStrings));
             return b;
         },
         false, kNotValid, true},
        {"StringsBlockOverlapsTheStructureBlock",
         [](Bytes b) {
             put32(b, kOffStrings, get32(b, kOffStruct));
             return b;
         },
         false, kNotValid, true},
        {"RootNeverEnded",  // its END_NODE, just before FDT_END, made a NOP
         [](Bytes b) {
             put32(b, get32(b, kOffStruct) + get32(b, kSizeStruct) - 8, 4);
             return b;
         },
         false, kNotValid, true},
        {"NoEndTag", without_end_tag, false, kNotValid, true},
        {"SecondTopLevelNode",  // the root's END_NODE moved before the chosen node
         [](Bytes b) {
             const size_t chosen = property_at(b, "/chosen", "bootargs") - 12;  // its BEGIN_NODE
             const size_t end = get32(b, kOffStruct) + get32(b, kSizeStruct) - 8;
             b.erase(b.begin() + end, b.begin() + end + 4);
             const uint8_t end_node[4] = {0, 0, 0, 2};
             b.insert(b.begin() + chosen, end_node, end_node + 4);
             return b;
         },
         false, kNotValid, true},
        // Below version 16 node names and property values are laid out otherwise.
        {"Version15",
         [](Bytes b) {
             put32(b, kVersion, 15);
             put32(b, kLastComp, 15);
             return b;
         },
         false, kNotValid, true},
        // Version 16 does not size the structure block. Without FDT_END its walk meets the
        // strings block, which follows it.
        {"Version16NoEndTag", [](Bytes b) { return as_version16(without_end_tag(b)); }, false,
         kNotValid, true},
        // The strings block before the structure block and one word into it.
        {"Version16StringsRunIntoTheStructure",
         [](Bytes b) {
             b = relaid(b, "rsd");
             put32(b, kSizeStrings, get32(b, kOffStruct) - get32(b, kOffStrings) + 4);
             return as_version16(b);
         },
         false, kNotValid, true},
        // The structure block last, the strings before it: nothing bounds it but totalsize,
        // which ends at the unreadable page.
        {"Version16StructureRunsToTotalSizeWithoutEndTag",
         [](Bytes b) {
             b = without_end_tag(relaid(b, "rsd"));
             if (b.size() % 8 != 0) {  // one more NOP, so that totalsize ends at the page
                 b.insert(b.end(), {0, 0, 0, 4});
                 put32(b, kTotalSize, uint32_t(b.size()));
             }
             return as_version16(b);
         },
         false, kNotValid, true},
        // The same layout, the last property's value running past totalsize.
        {"Version16PropertyValuePastTotalSize",
         [](Bytes b) {
             b = relaid(b, "rsd");
             const size_t prop = property_at(b, "/chosen", "bootargs");
             put32(b, prop + 4, uint32_t(b.size() - prop));
             return as_version16(b);
         },
         false, kNotValid, true},
        {"TruncatedTree", [](Bytes b) {
             std::fill(b.begin() + b.size() / 2, b.end(), 0);
             return b;
         },
         true, kTruncated, true},
        // A totalsize that libfdt's header check accepts, far beyond the bytes there are.
        {"HugeTotalSize",
         [](Bytes b) {
             put32(b, kTotalSize, 0x7fffff00);
             return b;
         },
         false, kTruncated, false},
    };
}

class MalformedTree : public StageTest, public ::testing::WithParamInterface<Malformed> {
protected:
    Bytes memory() const { return GetParam().damage(sound_tree()); }
    Bytes file() const
    {
        Bytes b = memory();
        if (GetParam().file_cut)
            b.resize(b.size() / 2);
        return b;
    }
};

TEST_P(MalformedTree, CheckRefusesWhatLibfdtsHeaderCheckLetsThrough)
{
    const Bytes mem = memory();
    std::vector<uint64_t> aligned((mem.size() + 7) / 8);
    std::memcpy(aligned.data(), mem.data(), mem.size());
    EXPECT_EQ(fdt_check_header(aligned.data()), 0) << "libfdt catches this one itself";

    const Bytes f = file();
    Guarded g(f);
    EXPECT_FALSE(bounded("the check", [&] { return device_tree_sound(g.data(), f.size()); }));
}

TEST_P(MalformedTree, FinderReturnsItsGuess)
{
    Guarded g(memory());
    EXPECT_EQ(bounded("the finder", [&] { return refine_ram_start_from_dt(kGuess, g.data()); }),
              kGuess);
}

TEST_P(MalformedTree, DtbFileIsRefused)
{
    name_dtb_file(file());
    Outcome out = bounded("the stage", [&] { return run_stage("root=/dev/vda"); });
    ASSERT_FALSE(out.handover.has_value());
    EXPECT_EQ(out.status, EFI_LOAD_ERROR);
    EXPECT_EQ(errors(), (std::vector<std::string>{GetParam().file_error, kConstruct, kFinal}));
}

TEST_P(MalformedTree, FirmwareTreeIsNoTree)
{
    if (!GetParam().firmware_road)
        GTEST_SKIP() << "a firmware table is only read up to its own totalsize";
    fake_uefi::add_device_tree_table(m, memory());
    Outcome out = bounded("the stage", [&] { return run_stage("root=/dev/vda"); });
    ASSERT_TRUE(out.handover.has_value()) << m.console_text();
    const std::vector<std::string> all = messages();
    EXPECT_NE(std::find(all.begin(), all.end(), kFirmwareBad), all.end()) << m.console_text();
    EXPECT_NE(std::find(all.begin(), all.end(), "Generating empty DTB"), all.end());
    EXPECT_EQ(properties(out.handover->tree, 0).count("model"), 0u);  // a new empty tree
    keep_handed_over_memory();
}

INSTANTIATE_TEST_SUITE_P(Rows, MalformedTree, ::testing::ValuesIn(malformed()),
                         [](const ::testing::TestParamInfo<Malformed>& i) { return i.param.name; });

// The control: the same tree undamaged passes everywhere, read to its last byte and no further,
// as version 17 and as version 16 in the layouts that bound its structure block differently.
struct Sound {
    const char* name;
    std::function<Bytes()> tree;
};

void PrintTo(const Sound& c, std::ostream* os) { *os << c.name; }

class SoundTree : public StageTest, public ::testing::WithParamInterface<Sound> {};

TEST_P(SoundTree, PassesTheCheckTheFinderAndTheStage)
{
    const Bytes tree = GetParam().tree();
    Guarded g(tree);
    EXPECT_TRUE(device_tree_sound(g.data(), tree.size()));
    EXPECT_TRUE(device_tree_sound(g.data(), DEVICE_TREE_SIZE_UNKNOWN));
    EXPECT_FALSE(device_tree_sound(g.data(), tree.size() - 1));  // more than the caller has
    EXPECT_EQ(refine_ram_start_from_dt(kGuess, g.data()), kBank);

    name_dtb_file(tree);
    Outcome out = run_stage("root=/dev/vda");
    ASSERT_TRUE(out.handover.has_value()) << m.console_text();
    EXPECT_EQ(properties(out.handover->tree, 0)["model"], str0("keltu,check-test"));
    EXPECT_EQ(fdt_version(out.handover->tree), 17u);
    keep_handed_over_memory();
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, SoundTree,
    ::testing::Values(
        Sound{"Version17", sound_tree},
        // The strings block right after the structure block ends it.
        Sound{"Version16", [] { return as_version16(sound_tree()); }},
        // The structure block last: it ends at totalsize.
        Sound{"Version16StringsFirst", [] { return as_version16(relaid(sound_tree(), "rsd")); }},
        // The structure block right after the header of 36 bytes, the reservations after it.
        Sound{"Version16StructureFirst",
              [] { return relaid(as_version16(sound_tree()), "drs", 36); }}),
    [](const ::testing::TestParamInfo<Sound>& i) { return i.param.name; });

// The two worst rows, without the check, do to libfdt what a damaged tree from outside does:
// its walk stands still, and its reservation count goes negative.
TEST(MalformedTreeFixture, ReproducesTheFaults)
{
    Bytes wrap = sound_tree();
    const size_t prop = property_at(wrap, "/memory@60000000", "device_type");
    put32(wrap, prop + 4, 0xfffffff4);
    std::vector<uint64_t> w((wrap.size() + 7) / 8);
    std::memcpy(w.data(), wrap.data(), wrap.size());
    const int offset = int(prop - get32(wrap, kOffStruct));
    int next = 0;
    EXPECT_EQ(fdt_next_tag(w.data(), offset, &next), uint32_t(FDT_PROP));
    EXPECT_EQ(next, offset);

    Bytes open;
    for (const Malformed& row : malformed())
        if (std::string(row.name) == "ReservationListWithoutTerminator")
            open = row.damage(sound_tree());
    ASSERT_FALSE(open.empty());
    std::vector<uint64_t> o((open.size() + 7) / 8);
    std::memcpy(o.data(), open.data(), open.size());
    EXPECT_LT(fdt_num_mem_rsv(o.data()), 0);
}

}  // namespace
