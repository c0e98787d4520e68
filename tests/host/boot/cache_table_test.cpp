// The processor table as linked into the image: which row each Main ID Register value takes
// first, and what each slot instruction does there (return at once, or branch to which routine).
// It covers the rows that no QEMU model reaches; the system tests run the others.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "boot/cache_ops.h"
#include "support/elf_image.h"

namespace {

using keltu_test::elf_image;

// The condition field is 0xe, so this return is unconditional. slot_action compares the whole
// word, which means a BX LR or a conditional return is reported as not a branch.
constexpr uint32_t MOV_PC_LR = 0xe1a0f00e;
const char* const NOTHING = "nothing";

// The image is loaded once for the suite and shared through the static pointer, while the table's
// address and size are looked up again before each test.
class CacheTable : public ::testing::Test {
protected:
    static void SetUpTestSuite() { elf = new elf_image(KELTU_BUILD_DIR "/demo.img.elf"); }
    static void TearDownTestSuite() { delete elf; }

    void SetUp() override
    {
        // A fatal failure in SetUp keeps the test body from running, so no test reads through an
        // image that failed to load or a table address of 0.
        ASSERT_TRUE(elf->ok()) << elf->error();
        auto sym = elf->symbol("cpu_cache_op_table");
        ASSERT_TRUE(sym.has_value());
        table = sym->value;
        table_size = sym->size;
    }

    // Rows count from 1 and the offset is in bytes from the row's start. A word that the image
    // does not hold fails the test and reads as 0, so the caller can carry on.
    uint32_t row_word(int row, uint32_t offset) const
    {
        auto w = elf->word(table + uint32_t(row - 1) * CACHE_ROW_SIZE + offset);
        EXPECT_TRUE(w.has_value());
        return w.value_or(0);
    }

    // The row (1-based) that the dispatcher runs for this MIDR: the first whose id matches
    // under its mask.
    int matching_row(uint32_t midr) const
    {
        // The XOR leaves the bits in which the MIDR and the row's id (offset 0) differ; the mask
        // (offset 4) keeps those that count. A mask of 0 accepts any MIDR, so such a row must come
        // last or it would hide the rows after it.
        for (int row = 1; row <= CACHE_TABLE_ROWS; ++row)
            if (((midr ^ row_word(row, 0)) & row_word(row, 4)) == 0)
                return row;
        // No row has number 0, so a MIDR that nothing matches fails its case.
        return 0;
    }

    // What the slot instruction does: "nothing" for MOV PC, LR, else the name of the routine an
    // unconditional branch reaches; anything else is reported as it is.
    std::string slot_action(int row, uint32_t offset) const
    {
        const uint32_t addr = table + uint32_t(row - 1) * CACHE_ROW_SIZE + offset;
        const uint32_t insn = elf->word(addr).value_or(0);
        if (insn == MOV_PC_LR)
            return NOTHING;
        // The top byte 0xea is a plain branch with the condition "always". BL (0xeb) and
        // conditional branches are turned down, since they either change LR or may fall through.
        if ((insn & 0xff000000) != 0xea000000)
            return "not a branch: " + std::to_string(insn);
        // The left shift drops the opcode byte and the arithmetic right shift extends the sign of
        // the 24-bit offset. For 0xeafffffe they give 0xfffffe00, then -2.
        const int32_t offset_words = int32_t(insn << 8) >> 8;
        // In ARM state the PC reads 8 bytes past the instruction, and the offset counts words.
        // With the offset -2 the target is addr + 8 - 8, a branch to itself.
        const uint32_t target = addr + 8 + uint32_t(offset_words) * 4;
        auto f = elf->function_at(target);
        return f ? f->name : "branch to no routine: " + std::to_string(target);
    }

    static elf_image* elf;
    uint32_t table = 0, table_size = 0;
};
elf_image* CacheTable::elf = nullptr;

TEST_F(CacheTable, HasNineteenRowsAndTheLastMatchesEverything)
{
    // The size check also backs the other tests: it shows that rows 1 to CACHE_TABLE_ROWS, as
    // row_word addresses them, fill the symbol exactly.
    EXPECT_EQ(table_size, uint32_t(CACHE_TABLE_ROWS * CACHE_ROW_SIZE));
    EXPECT_EQ(table % 4, 0u);
    EXPECT_EQ(row_word(19, 4), 0u) << "last row's mask";
}

struct row_case {
    uint32_t midr;
    int row;
    const char* what;
};

// One or more IDs per row, and the boundaries between rows.
const row_case kRowCases[] = {
    {0x41560610, 1, "ARM610: implementer 0x41, pre-ARM7 ID"},
    {0x41000000, 1, "implementer 0x41, all zero otherwise"},
    {0x41007100, 2, "ARM710: ARM7 format, no Thumb"},
    {0x41047003, 2, "bit 23 clear, variant 4, part 0x700"},
    {0x4100711f, 2, "part 0x711, any revision"},
    {0x41807204, 3, "ARM720T"},
    {0x41807400, 4, "ARM740T (bit 23 set, not row 3)"},
    {0x41047400, 4, "ARM740T, other variant"},
    {0x41029400, 5, "ARM940T (ARMv4T, but row 5 comes first)"},
    {0x41059461, 5, "ARM946E-S"},
    {0x41069265, 6, "ARM926EJ-S"},
    {0x41269260, 6, "ARM926EJ-S, variant 2"},
    {0x41807003, 7, "bit 23 set, part 0x70x: not row 2"},
    {0x41087100, 7, "variant bit 19 set: not row 2"},
    {0x41807700, 7, "ARM7TDMI"},
    {0x54007100, 7, "ARM7 format, another implementer"},
    {0x4401a100, 8, "SA-110"},
    {0x4401a112, 8, "SA-1100"},
    {0x6901b119, 9, "SA-1110"},
    {0x56056930, 10, "Marvell part 0x693 (not row 12)"},
    {0x56158041, 11, "Marvell variant 1, part 0x804"},
    {0x56256a00, 12, "Marvell ARMv5TE part 0x6a0"},
    {0x56150000, 12, "Marvell variant 1 part 0x000 (not row 11's 0x8xx)"},
    {0x66015261, 13, "FA526, revision 1"},
    {0x66015263, 13, "FA526, revision 3"},
    {0x66015262, 19, "FA526 with an even revision"},
    {0x54029252, 14, "TI925T"},
    {0x41129200, 14, "ARM920T"},
    {0x69054117, 15, "PXA270"},
    {0x69052100, 15, "XScale"},
    {0x4106a262, 16, "ARM1026EJ-S"},
    {0x4117b363, 17, "ARM1136 reporting ARMv6"},
    {0x4107b760, 17, "ARM1176 reporting ARMv6"},
    {0x4107c000, 19, "ARMv6 without part 0xBxx"},
    {0x410fb767, 18, "ARM1176 reporting the CPUID scheme"},
    {0x410fb022, 18, "ARM11MPCore"},
    {0x410fc090, 18, "Cortex-A9"},
    {0x410fc0f0, 18, "Cortex-A15"},
    {0x411fc153, 18, "Cortex-R5"},
    {0x4401a200, 19, "architecture 1, part 0xa20: not rows 8 or 9"},
    {0x4e041234, 19, "architecture 4"},
    {0x00000000, 19, "all zero"},
};

// Rows overlap, so the order matters as much as the ids and masks. Moving a row or widening its
// mask can change the first match for an ID that its own row still accepts.
TEST_F(CacheTable, FirstMatchingRow)
{
    for (const auto& c : kRowCases)
        EXPECT_EQ(matching_row(c.midr), c.row) << c.what << " (MIDR " << std::hex << c.midr << ")";
}

// The expected routine for each slot. slot_action returns a std::string, so the comparison with
// these pointers goes by characters, not by address.
struct slots_case {
    int row;
    const char *enable, *disable, *clean;
};

// Rows 1, 2, 7 and 19 return at once from all three slots, so a processor that only the last row
// matches gets no cache operation. Row 3 enables and disables but has nothing to clean.
const slots_case kSlots[] = {
    {1, NOTHING, NOTHING, NOTHING},
    {2, NOTHING, NOTHING, NOTHING},
    {3, "v4_caches_enable", "v4_caches_disable", NOTHING},
    {4, "mpu_unified_caches_enable", "mpu_unified_caches_disable", "mpu_unified_cache_invalidate"},
    {5, "mpu_split_caches_enable", "mpu_split_caches_disable", "mpu_split_clean_by_index"},
    {6, "v4_caches_enable", "v4_caches_disable", "test_clean_caches_clean"},
    {7, NOTHING, NOTHING, NOTHING},
    {8, "v4_caches_enable", "v4_caches_disable", "v4_read_flush"},
    {9, "v4_caches_enable", "v4_caches_disable", "v4_read_flush"},
    {10, "v4_caches_enable", "v4_caches_disable", "v4_read_flush"},
    {11, "v4_caches_enable", "v4_caches_disable", "test_clean_caches_clean"},
    {12, "v4_caches_enable", "v4_caches_disable", "test_clean_caches_clean"},
    {13, "v4_caches_enable_inval_first", "v4_caches_disable", "dcache_clean_whole"},
    {14, "v4_caches_enable", "v4_caches_disable", "v4_read_flush"},
    {15, "v4_caches_enable", "v4_caches_disable", "v4_read_flush"},
    {16, "v4_caches_enable", "v4_caches_disable", "test_clean_caches_clean"},
    {17, "v6_caches_enable", "v4_caches_disable", "v6_caches_clean"},
    {18, "v7_caches_enable", "v7_caches_disable", "v7_caches_clean"},
    {19, NOTHING, NOTHING, NOTHING},
};

TEST_F(CacheTable, SlotsBranchToTheRowsRoutinesOrReturn)
{
    for (const auto& c : kSlots) {
        SCOPED_TRACE("row " + std::to_string(c.row));
        EXPECT_EQ(slot_action(c.row, CACHE_SLOT_ENABLE), c.enable);
        EXPECT_EQ(slot_action(c.row, CACHE_SLOT_DISABLE), c.disable);
        EXPECT_EQ(slot_action(c.row, CACHE_SLOT_CLEAN), c.clean);
    }
}

// The order the start-up code relies on: enables and section map before the dispatcher; the
// dispatcher, table, disables and cleans in one stretch ending at cache_clean_end, followed by
// the hand-over code; and a move distance that keeps the copy clear of the cache routines.
TEST_F(CacheTable, PlacementAndMoveDistance)
{
    // A missing symbol fails the test and yields 0, so the remaining checks still run and may
    // report failures that follow from it.
    auto at = [&](const char* name) {
        auto s = elf->symbol(name);
        EXPECT_TRUE(s.has_value()) << name;
        return s ? s->value : 0;
    };
    // These must lie between boot_fixup_and_run and cache_block_start, outside the stretch that
    // the distance check below protects at its far end.
    const char* const enables[] = {"build_identity_section_map", "mmu_enable_common",
                                   "v4_caches_enable", "v4_caches_enable_inval_first",
                                   "v6_caches_enable", "v7_caches_enable",
                                   "mpu_split_caches_enable", "mpu_unified_caches_enable"};
    const char* const stretch[] = {"v4_caches_disable", "v7_caches_disable",
                                   "mpu_split_caches_disable", "mpu_unified_caches_disable",
                                   "v7_caches_clean", "v6_caches_clean", "test_clean_caches_clean",
                                   "v4_read_flush", "dcache_clean_whole", "mpu_split_clean_by_index",
                                   "mpu_unified_cache_invalidate"};
    const uint32_t start = at("cache_block_start"), end = at("cache_clean_end");
    for (const char* e : enables) {
        EXPECT_GT(at(e), at("boot_fixup_and_run")) << e;
        EXPECT_LT(at(e), start) << e;
    }
    // The subtraction is unsigned: a dispatcher placed before the block's start wraps to a huge
    // value and fails too. Below 0x20 there is room for at most seven instruction words ahead of
    // it.
    EXPECT_LT(at("cache_op_by_cpu_id") - start, 0x20u) << "entry points, then the dispatcher";
    EXPECT_GT(table, at("cache_op_by_cpu_id"));
    for (const char* s : stretch) {
        EXPECT_GT(at(s), table) << s;
        EXPECT_LT(at(s), end) << s;
    }
    // Equality is allowed because cache_clean_end marks the first address after the cleans, where
    // the hand-over code may begin directly.
    EXPECT_LE(end, at("kernel_entry_hyp_vectors"));
    EXPECT_EQ(at("mmu_enable_common") % 32, 0u);

    // Here the symbol's value is itself the distance in bytes, not an address in the image.
    const uint32_t distance = at("move_distance");
    EXPECT_EQ(distance % 256, 0u);
    // The distance must cover the code from boot_fixup_and_run to the end of the cleans with 255
    // bytes to spare. If that code took 0x1234 bytes, 0x1300 would fail (0x1300 - 255 = 0x1201)
    // and 0x1400 would pass (0x1301).
    EXPECT_GE(distance - 255, end - at("boot_fixup_and_run"))
        << "a copy placed 255 bytes short of the distance would overwrite the cleans";
}

}  // namespace
