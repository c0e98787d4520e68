// The RAM-start finder over device trees built here with libfdt's sequential-write functions.

#include <gtest/gtest.h>

#include <libfdt.h>

#include <cstring>
#include <string>
#include <vector>

#include "boot/ram_start.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Cells = std::vector<uint32_t>;

// The value is kept as plain bytes, so a case can give a property a length that is no whole number
// of cells, or a string without its end.
struct Prop {
    std::string name;
    Bytes value;
};

// A tree as plain data, which Tree turns into the flattened form. Nothing is checked here, so
// malformed content reaches the finder as written.
struct Node {
    std::string name;
    std::vector<Prop> props;
    std::vector<Node> children;
};

// Device-tree cells are big-endian whatever the host is: 0x60100000 becomes the bytes 60 10 00 00.
// An empty list gives an empty value.
Bytes be(const Cells& cells)
{
    Bytes b;
    for (uint32_t c : cells) {
        for (int shift = 24; shift >= 0; shift -= 8)
            b.push_back(uint8_t(c >> shift));
    }
    return b;
}

Bytes str(const char* s) { return Bytes(s, s + std::strlen(s) + 1); }       // with its NUL
Bytes raw(const char* s) { return Bytes(s, s + std::strlen(s)); }            // without

// The cells are one flat list; the root's cell counts decide how they group into entries. {0,
// 0x60000000, 0x1000000} is one entry with two address cells and one size cell.
Node memory(const Cells& reg, const char* prop = "reg")
{
    return {"memory", {{"device_type", str("memory")}, {prop, be(reg)}}, {}};
}

// The window is one address and one size, in the root's cell counts like the memory entries, so a
// case with two address cells must pass the high cell first.
Node chosen(const Cells& window) { return {"chosen", {{"keltu,usable-memory-range", be(window)}}, {}}; }

// The root's name is empty, as the flattened format wants. Cases about missing or malformed cell
// counts build their root Node by hand, because this helper adds both properties as whole cells.
Node root(uint32_t ac, uint32_t sc, std::vector<Node> children)
{
    return {"", {{"#address-cells", be({ac})}, {"#size-cells", be({sc})}}, std::move(children)};
}

// A finished flattened tree in an 8-byte-aligned buffer of exactly its total size. As version
// 16 its header has no structure-block size (the word left 0, as dtc leaves it).
class Tree {
public:
    explicit Tree(const Node& root, uint32_t version = 17)
    {
        std::vector<uint64_t> work(64 * 1024 / 8);
        void* w = work.data();
        EXPECT_EQ(fdt_create(w, int(work.size() * 8)), 0);
        EXPECT_EQ(fdt_finish_reservemap(w), 0);
        emit(w, root);
        EXPECT_EQ(fdt_finish(w), 0);
        if (version == 16) {
            fdt_set_version(w, 16);
            fdt_set_last_comp_version(w, 16);
            fdt_set_size_dt_struct(w, 0);
        }
        words_.assign(work.begin(), work.begin() + (fdt_totalsize(w) + 7) / 8);
    }
    const void* data() const { return words_.data(); }
    size_t size() const { return fdt_totalsize(words_.data()); }
    Bytes bytes() const
    {
        auto p = reinterpret_cast<const uint8_t*>(words_.data());
        return Bytes(p, p + size());
    }

private:
    // Properties go before the children because the flattened format wants a node's properties
    // ahead of its subnodes. Each begin is matched by an end after the recursion, so nesting
    // follows the Node tree.
    static void emit(void* w, const Node& n)
    {
        EXPECT_EQ(fdt_begin_node(w, n.name.c_str()), 0);
        for (const Prop& p : n.props)
            EXPECT_EQ(fdt_property(w, p.name.c_str(), p.value.data(), int(p.value.size())), 0);
        for (const Node& c : n.children)
            emit(w, c);
        EXPECT_EQ(fdt_end_node(w), 0);
    }
    std::vector<uint64_t> words_;
};

struct Case {
    const char* name;
    uint32_t guess;
    Node tree;
    uint32_t expected;
    uint32_t version = 17;  // of the tree's header
};

// This value is itself 2 MiB aligned, so getting it back does not show that the guess escapes
// rounding; the case with 0x88000123 does.
constexpr uint32_t G = 0x80000000;  // the usual guess

std::vector<Case> cases()
{
    return {
        // One bank: the guess stands when the bank holds it, unaligned as it came.
        {"bank_holds_guess_at_its_base", G, root(1, 1, {memory({0x80000000, 0x20000000})}), G},
        {"bank_holds_guess_inside", 0x88000000, root(1, 1, {memory({0x80000000, 0x20000000})}),
         0x88000000},
        {"guess_in_bank_comes_back_unaligned", 0x88000123,
         root(1, 1, {memory({0x80000000, 0x20000000})}), 0x88000123},
        {"guess_at_bank_end_lies_outside", G, root(1, 1, {memory({0x60000000, 0x20000000})}),
         0x60000000},
        // Banks that do not hold it: the lowest base aligned up to 2 MiB.
        {"lowest_base_aligned_up", G,
         root(1, 1, {memory({0x90000000, 0x1000000}), memory({0x60100000, 0x1000000})}),
         0x60200000},
        {"lowest_base_zero", G, root(1, 1, {memory({0, 0x10000000})}), 0},
        {"zero_size_entry_skipped", G, root(1, 1, {memory({0x10000000, 0, 0x60000000, 0x1000})}),
         0x60000000},
        // The first entry that holds the guess ends the walk.
        {"early_return_over_a_lower_earlier_node", G,
         root(1, 1, {memory({0, 0x10000000}), memory({0x80000000, 0x10000000})}), G},
        {"early_return_within_one_reg", 0x84000000,
         root(1, 1, {memory({0, 0x10000000, 0x80000000, 0x10000000})}), 0x84000000},
        {"early_return_before_a_lower_later_node", G,
         root(1, 1, {memory({0x80000000, 0x10000000}), memory({0, 0x10000000})}), G},
        // The usable window: every entry clipped to it, the lowest clipped start wins.
        {"window_inside_bank_holding_guess", G,
         root(1, 1, {chosen({0x70000000, 0x10000000}), memory({0x60000000, 0x40000000})}),
         0x70000000},
        {"window_lowest_clipped_start", G,
         root(1, 1, {chosen({0x70000000, 0x20000000}), memory({0x88000000, 0x1000000}),
                     memory({0x40000000, 0x10000000, 0x7c100000, 0x100000})}),
         0x7c200000},
        {"window_unaligned_start_aligned_up", G,
         root(1, 1, {chosen({0x70100000, 0x10000000}), memory({0x60000000, 0x40000000})}),
         0x70200000},
        {"window_without_banks", G, root(1, 1, {chosen({0x70000000, 0x10000000})}), G},
        {"window_outside_every_bank", G,
         root(1, 1, {chosen({0x70000000, 0x1000000}), memory({0x90000000, 0x10000000})}), G},
        {"window_touching_bank_end_is_empty", G,
         root(1, 1, {chosen({0x70000000, 0x1000000}), memory({0x60000000, 0x10000000})}), G},
        {"window_of_size_0", G,
         root(1, 1, {chosen({0x70000000, 0}), memory({0x60000000, 0x1000000})}), G},
        {"window_shorter_than_an_entry_is_no_window", G,
         root(1, 1, {chosen({0x70000000}), memory({0x60000000, 0x1000000})}), 0x60000000},
        {"window_not_under_chosen_is_ignored", G,
         root(1, 1, {{"other", {{"keltu,usable-memory-range", be({0x70000000, 0x1000})}}, {}},
                     memory({0x60000000, 0x1000000})}),
         0x60000000},
        // Two address or size cells.
        {"sc2_bank_end_beyond_4gib_holds_guess", 0xc0000000,
         root(2, 2, {memory({0, 0x80000000, 1, 0})}), 0xc0000000},
        {"sc2_high_size_bank_not_holding_guess", 0x40000000,
         root(2, 2, {memory({0, 0x80000000, 1, 0})}), 0x80000000},
        {"ac2_high_address_entry_skipped_next_read", G,
         root(2, 2, {memory({1, 0x40000000, 0, 0x1000000, 0, 0x60000000, 0, 0x1000000})}),
         0x60000000},
        {"ac2_window_above_4gib", G,
         root(2, 2, {chosen({1, 0x70000000, 0, 0x1000000}), memory({0, 0x60000000, 0, 0x1000000})}),
         G},
        {"sc2_window_size_in_high_cell_only", G,
         root(2, 2, {chosen({0, 0x70000000, 1, 0}), memory({0, 0x60000000, 0, 0x40000000})}),
         0x70000000},
        {"ac1_sc2", G, root(1, 2, {memory({0x60000000, 0, 0x1000000})}), 0x60000000},
        {"ac2_sc1", G, root(2, 1, {memory({0, 0x60000000, 0x1000000})}), 0x60000000},
        // Partial entries and the choice of property.
        {"reg_of_12_bytes_reads_one_entry", G,
         root(1, 1, {memory({0x60000000, 0x1000000, 0x50000000})}), 0x60000000},
        {"reg_with_a_partial_cell", G,
         root(1, 1, {{"memory", {{"device_type", str("memory")},
                                 {"reg", Bytes{0x60, 0, 0, 0, 0, 0x10, 0, 0, 0x50, 0}}}, {}}}),
         0x60000000},
        {"reg_shorter_than_an_entry", G, root(1, 1, {memory({0x60000000})}), G},
        {"usable_memory_preferred_over_reg", G,
         root(1, 1, {{"memory", {{"device_type", str("memory")},
                                 {"reg", be({0x60000000, 0x1000000})},
                                 {"keltu,usable-memory", be({0x70000000, 0x1000000})}}, {}}}),
         0x70000000},
        {"usable_memory_shorter_than_an_entry_hides_reg", G,
         root(1, 1, {{"memory", {{"device_type", str("memory")},
                                 {"reg", be({0x60000000, 0x1000000})},
                                 {"keltu,usable-memory", be({0x70000000})}}, {}}}),
         G},
        // Which nodes count.
        {"nested_memory_node_with_root_cells", G,
         root(1, 1, {{"soc", {{"#address-cells", be({2})}, {"#size-cells", be({2})}},
                      {{"bus", {}, {memory({0x60000000, 0x1000000})}}}}}),
         0x60000000},
        {"other_device_type", G,
         root(1, 1, {{"cpu", {{"device_type", str("cpu")}, {"reg", be({0x60000000, 0x10})}}, {}}}),
         G},
        {"device_type_with_suffix", G,
         root(1, 1, {{"m", {{"device_type", str("memoryx")}, {"reg", be({0x60000000, 0x10})}}, {}}}),
         G},
        {"memory_node_without_reg", G,
         root(1, 1, {{"memory", {{"device_type", str("memory")}}, {}}}), G},
        {"reg_without_device_type", G, root(1, 1, {{"memory", {{"reg", be({0x60000000, 0x10})}}, {}}}),
         G},
        // Root cell counts.
        {"cell_counts_missing_mean_1", G,
         Node{"", {}, {memory({0x60000000, 0x1000000})}}, 0x60000000},
        {"address_cells_shorter_than_a_cell_means_1", G,
         Node{"", {{"#address-cells", Bytes{0, 0, 2}}, {"#size-cells", be({1})}},
              {memory({0x60000000, 0x1000000})}},
         0x60000000},
        {"address_cells_longer_value_takes_first_cell", G,
         Node{"", {{"#address-cells", be({2, 7})}, {"#size-cells", be({1})}},
              {memory({0, 0x60000000, 0x1000000})}},
         0x60000000},
        {"address_cells_3", G, root(3, 1, {memory({0, 0, 0x60000000, 0x1000000})}), G},
        {"size_cells_3", G, root(1, 3, {memory({0x60000000, 0, 0, 0x1000000})}), G},
        // Left open by the format, made safe here.
        {"address_cells_0", G, root(0, 1, {memory({0x60000000, 0x1000000})}), G},
        {"size_cells_0", G, root(1, 0, {memory({0x60000000, 0x1000000})}), G},
        {"both_cell_counts_0", G, root(0, 0, {memory({0x60000000, 0x1000000})}), G},
        {"lowest_base_above_last_2mib_boundary", G, root(1, 1, {memory({0xffe00001, 0x1000})}), G},
        {"lowest_base_at_last_2mib_boundary", G, root(1, 1, {memory({0xffe00000, 0x1000})}),
         0xffe00000},
        {"clipped_window_start_above_last_2mib_boundary", G,
         root(1, 1, {chosen({0xfff00000, 0x100000}), memory({0xf0000000, 0x0fffffff})}), G},
        // "memory" without a NUL: libfdt pads the value with zero bytes, so a comparison that
        // read past the value's end would take this node.
        {"device_type_without_nul", G,
         root(1, 1, {{"memory", {{"device_type", raw("memory")}, {"reg", be({0x60000000, 0x10})}},
                      {}}}),
         G},
        {"device_type_empty", G,
         root(1, 1, {{"memory", {{"device_type", Bytes{}}, {"reg", be({0x60000000, 0x10})}}, {}}}),
         G},
        // Older bootloaders hand over version 16, whose header does not size the structure block.
        {"version_16_bank_below_guess", G, root(1, 1, {memory({0x60100000, 0x1000000})}),
         0x60200000, 16},
    };
}

// GoogleTest finds this by argument-dependent lookup; without it a failing case would be shown as
// the raw bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class RamStartCases : public ::testing::TestWithParam<Case> {};

TEST_P(RamStartCases, FindsTheExpectedRamStartAndLeavesTheTree)
{
    const Case& c = GetParam();
    Tree tree(c.tree, c.version);
    Bytes before = tree.bytes();
    EXPECT_EQ(refine_ram_start_from_dt(c.guess, tree.data()), c.expected)
        << std::hex << "guess 0x" << c.guess << " expected 0x" << c.expected;
    EXPECT_EQ(tree.bytes(), before) << "the tree was written";
}

// cases() supplies the list once, when the tests are registered, and the lambda names each test
// after its case instead of its index.
INSTANTIATE_TEST_SUITE_P(Trees, RamStartCases, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& i) { return i.param.name; });

// Memory that is not a tree the finder can use: the guess, whatever else the bytes say.
TEST(RamStartNoTree, GuessStands)
{
    // The control has to give an answer other than the guess. Since the intact tree yields
    // 0x60000000, a guess returned for a damaged copy comes from the damage and not from the
    // tree's content.
    const Node one_low_bank = root(1, 1, {memory({0x60000000, 0x1000000})});
    Tree good(one_low_bank);
    ASSERT_EQ(refine_ram_start_from_dt(G, good.data()), 0x60000000u);  // control

    // Offset 4 within an 8-byte-aligned array gives an address that is a multiple of 4 but not of
    // 8. The assertion before the copy keeps a grown tree from overrunning the array.
    alignas(8) uint8_t misaligned[16 * 1024 + 8];
    ASSERT_LE(good.size() + 4, sizeof misaligned);
    std::memcpy(misaligned + 4, good.data(), good.size());

    // Dividing by 8 and adding one word leaves room for the whole tree whether or not its size is
    // a multiple of 8. Just the version field is then changed; the magic and the content stay
    // valid.
    std::vector<uint64_t> bad_version(good.size() / 8 + 1);
    std::memcpy(bad_version.data(), good.data(), good.size());
    reinterpret_cast<fdt_header*>(bad_version.data())->version = cpu_to_fdt32(1);

    std::vector<uint64_t> huge(good.size() / 8 + 1);
    std::memcpy(huge.data(), good.data(), good.size());
    // The claimed size is far beyond the buffer and does not fit a signed 32-bit int, so the
    // finder must turn it down without reading up to it.
    reinterpret_cast<fdt_header*>(huge.data())->totalsize = cpu_to_fdt32(0x80000000u);

    // The structure block shifted one byte off its 4-byte boundary (strings follow it).
    std::vector<uint64_t> odd_struct(good.size() / 8 + 2);
    {
        const auto* src = static_cast<const uint8_t*>(good.data());
        auto* dst = reinterpret_cast<uint8_t*>(odd_struct.data());
        uint32_t off = fdt_off_dt_struct(good.data());
        std::memcpy(dst, src, off);
        // Everything from the structure block on moves up by one byte, which is why the vector has
        // a spare word. Both block offsets and the total size grow by one to match: a block at 64
        // is now at 65. The alignment is then the one thing wrong.
        std::memcpy(dst + off + 1, src + off, good.size() - off);
        auto* h = reinterpret_cast<fdt_header*>(dst);
        h->off_dt_struct = cpu_to_fdt32(off + 1);
        h->off_dt_strings = cpu_to_fdt32(fdt_off_dt_strings(good.data()) + 1);
        h->totalsize = cpu_to_fdt32(uint32_t(good.size() + 1));
    }

    // Both arrays are 8-byte aligned, so the address alone does not rule them out. They are also
    // shorter than a device-tree header, so the finder has to decide from the first word before it
    // reads other header fields.
    alignas(8) const uint8_t atags[] = {0, 0, 0, 5, 0x54, 0x41, 0, 1, 0, 0, 0, 0};
    alignas(8) const uint8_t le_magic[] = {0xed, 0xfe, 0x0d, 0xd0, 0, 0, 0, 0};

    struct {
        const char* what;
        const void* tree;
    } table[] = {
        {"null", nullptr},
        {"ATAG list", atags},
        {"magic in the wrong byte order", le_magic},
        {"tree at an address that is not a multiple of 8", misaligned + 4},
        {"version libfdt does not read", bad_version.data()},
        {"impossible total size", huge.data()},
        {"structure block not on a 4-byte boundary", odd_struct.data()},
    };
    for (const auto& t : table) {
        SCOPED_TRACE(t.what);
        EXPECT_EQ(refine_ram_start_from_dt(G, t.tree), G);
        // The second guess is not 2 MiB aligned and differs from the first, so an answer that is
        // rounded or fixed fails here.
        EXPECT_EQ(refine_ram_start_from_dt(0x12345678, t.tree), 0x12345678u);
    }
}

TEST(RamStartCells, ReadBeCells)
{
    // Nine bytes allow a two-cell read from offset 0 and another from offset 1, the latter ending
    // exactly at the array's last byte.
    const uint8_t b[] = {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0, 0xff};
    EXPECT_EQ(read_be_cells(b, 1), 0x12345678u);
    EXPECT_EQ(read_be_cells(b, 2), 0x123456789abcdef0ull);
    EXPECT_EQ(read_be_cells(b, 0), 0x12345678u);           // "not greater than 1": one cell
    EXPECT_EQ(read_be_cells(b + 1, 1), 0x3456789au);       // any alignment
    // A count above 1 reads two cells and no more, however large it is; following this count
    // literally would run far past the array.
    EXPECT_EQ(read_be_cells(b + 1, 0xffffffffu), 0x3456789abcdef0ffull);
}

// The count is taken from the root alone and falls back to 1 when the property is missing or
// shorter than a cell. A stored 0 or 3 comes back unchanged, so refusing such counts is left to
// the caller.
TEST(RamStartCells, DtRootCells)
{
    struct {
        const char* what;
        Node tree;
        uint32_t address_cells;
    } table[] = {
        {"present", root(2, 1, {}), 2},
        {"missing", Node{"", {}, {}}, 1},
        {"three bytes", Node{"", {{"#address-cells", Bytes{0, 0, 2}}}, {}}, 1},
        {"longer value", Node{"", {{"#address-cells", be({3, 9})}}, {}}, 3},
        {"zero", root(0, 1, {}), 0},
        {"only in a child", Node{"", {}, {{"soc", {{"#address-cells", be({2})}}, {}}}}, 1},
    };
    for (const auto& t : table) {
        SCOPED_TRACE(t.what);
        Tree tree(t.tree);
        EXPECT_EQ(dt_root_cells(tree.data(), "#address-cells"), t.address_cells);
    }
    // Zeroed memory has no device-tree magic, so the property lookup fails and the default of 1
    // comes back, as for a missing property.
    alignas(8) uint8_t zeros[64] = {};
    EXPECT_EQ(dt_root_cells(zeros, "#address-cells"), 1u);
}

}  // namespace
