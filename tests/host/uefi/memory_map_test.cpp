// Memory-map snapshots and page allocation on the fake firmware's memory map.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "support/loader_fixture.h"

namespace {

using fake_uefi::Ledger;
using fake_uefi::Region;

constexpr EFI_MEMORY_TYPE kFree = EfiConventionalMemory;

// Starts each test from the loader fixture's firmware state; the tests replace pages().map to set
// what the firmware reports.
class MemoryMap : public LoaderTest {
protected:
    // A map of n conventional 16-page regions, 1 MiB apart.
    void map_of(unsigned n)
    {
        pages().map.clear();
        for (unsigned i = 0; i < n; ++i)
            pages().map.push_back(Region{kFree, 0x40000000ull + i * 0x100000ull, 16});
    }
};

// ---------------------------------------------------------------- snapshot_memory_map

TEST_F(MemoryMap, CapacityHoldsThirtyTwoSpareDescriptors)
{
    map_of(20);  // 20 descriptors of 48 bytes
    // Both modes must give the same sizes and contents; only the memory type, the table entry and
    // who releases the block differ.
    for (int install : {0, 1}) {
        SCOPED_TRACE(install);
        memory_map_record* record = nullptr;
        ASSERT_EQ(snapshot_memory_map(&record, install), EFI_SUCCESS);
        const Ledger::Block* block = m.ledger().find(record);
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(block->size, 2520u);  // 24 + 960 + 32 * 48
        // An installed record has to outlive the loader, so it lies in ACPI reclaim memory; the
        // private one is ordinary loader data.
        EXPECT_EQ(block->type, install ? EfiACPIReclaimMemory : EfiLoaderData);
        // The capacity leaves out the 24-byte header: 960 + 1536 = 2496, while the block itself is
        // 2520 bytes.
        EXPECT_EQ(record->capacity, 2496u);
        EXPECT_EQ(record->size, 960u);
        EXPECT_EQ(record->descriptor_size, 48u);
        EXPECT_EQ(record->descriptor_version, 1u);
        EXPECT_EQ(record->key, pages().key);
        // The walk steps by the reported 48 bytes, not by the size of the descriptor structure,
        // which firmware may exceed.
        auto d = fake_uefi::descriptors_in(record->descriptors, record->size,
                                           record->descriptor_size);
        ASSERT_EQ(d.size(), 20u);
        // The last of the 20 regions starts at 0x40000000 + 19 * 0x100000, which shows that the
        // whole map was stored.
        EXPECT_EQ(d[19].PhysicalStart, 0x41300000ull);
        EXPECT_EQ(d[19].NumberOfPages, 16ull);
        EXPECT_EQ(m.table(BOOT_MEMORY_MAP_TABLE_GUID), install ? record : nullptr);
        if (install) {
            m.ledger().keep(record);  // the kernel's, by design
        } else {
            system_table->BootServices->FreePool(record);
        }
    }
}

// Installing a table may allocate memory and so change the map. Filling the record last keeps its
// contents and key current; the first GetMemoryMap only asks for the size.
TEST_F(MemoryMap, InstallsBeforeItFills)
{
    memory_map_record* record = nullptr;
    ASSERT_EQ(snapshot_memory_map(&record, 1), EFI_SUCCESS);
    std::vector<std::string> order;
    for (const std::string& name : m.call_names())
        if (name == "GetMemoryMap" || name == "InstallConfigurationTable" || name == "AllocatePool")
            order.push_back(name);
    EXPECT_EQ(order, (std::vector<std::string>{"GetMemoryMap", "AllocatePool",
                                               "InstallConfigurationTable", "GetMemoryMap"}));
    m.ledger().keep(record);
}

struct SnapshotFailure {
    const char* name;
    const char* service;
    EFI_STATUS injected;
    // Which call of the service fails, counted from 1. For GetMemoryMap, 1 is the size query and 2
    // is the fill.
    unsigned nth;
    int install;
    // Differs from the injected status in the query rows, where even a success becomes
    // EFI_LOAD_ERROR; later failures are passed on as they are.
    EFI_STATUS expected;
};

class SnapshotFailures : public MemoryMap, public ::testing::WithParamInterface<SnapshotFailure> {};

TEST_P(SnapshotFailures, LeaveNoRecordAndNoTable)
{
    const SnapshotFailure& c = GetParam();
    m.fail(c.service, c.injected, c.nth);
    // A recognisable value that is never dereferenced: a failure must leave the caller's pointer
    // as it was, not set it to null.
    memory_map_record* record = reinterpret_cast<memory_map_record*>(0x1234);
    EXPECT_EQ(snapshot_memory_map(&record, c.install), c.expected);
    EXPECT_EQ(record, reinterpret_cast<memory_map_record*>(0x1234));
    EXPECT_EQ(m.table(BOOT_MEMORY_MAP_TABLE_GUID), nullptr);
    // Covers the rows that fail after the allocation too: the block has to be released on each of
    // those paths.
    EXPECT_EQ(m.ledger().live_count(Ledger::Kind::Pool), 0u);
    // The snapshot reports through its status alone, so any message is left to the caller.
    EXPECT_EQ(m.console_text(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Table, SnapshotFailures,
    ::testing::Values(
        // the size query answers anything but EFI_BUFFER_TOO_SMALL: EFI_LOAD_ERROR
        SnapshotFailure{"QueryAnswersSuccess", "GetMemoryMap", EFI_SUCCESS, 1, 0, EFI_LOAD_ERROR},
        SnapshotFailure{"QueryFails", "GetMemoryMap", EFI_DEVICE_ERROR, 1, 1, EFI_LOAD_ERROR},
        SnapshotFailure{"PoolFails", "AllocatePool", EFI_OUT_OF_RESOURCES, 1, 1,
                        EFI_OUT_OF_RESOURCES},
        SnapshotFailure{"InstallFails", "InstallConfigurationTable", EFI_OUT_OF_RESOURCES, 1, 1,
                        EFI_OUT_OF_RESOURCES},
        SnapshotFailure{"FillFails", "GetMemoryMap", EFI_DEVICE_ERROR, 2, 0, EFI_DEVICE_ERROR},
        SnapshotFailure{"FillFailsInstalled", "GetMemoryMap", EFI_DEVICE_ERROR, 2, 1,
                        EFI_DEVICE_ERROR}),
    [](const auto& info) { return std::string(info.param.name); });

// If the block were freed first, the configuration table would for a moment point at released
// memory. A second InstallConfigurationTable call, this time for removal, must therefore come
// before FreePool.
TEST_F(MemoryMap, FailedFillRemovesTheTableBeforeFreeingTheBlock)
{
    m.fail("GetMemoryMap", EFI_DEVICE_ERROR, 2);
    memory_map_record* record = nullptr;
    EXPECT_EQ(snapshot_memory_map(&record, 1), EFI_DEVICE_ERROR);
    auto names = m.call_names();
    // Only the last three calls matter here: the failed fill and the two cleanup steps, in that
    // order.
    std::vector<std::string> tail(names.end() - 3, names.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"GetMemoryMap", "InstallConfigurationTable",
                                              "FreePool"}));
}

// When the table entry cannot be removed, the block is left allocated on purpose: losing some
// memory is better than a published pointer to a freed block.
TEST_F(MemoryMap, FailedFillKeepsTheBlockWhenTheRemovalFails)
{
    m.fail("GetMemoryMap", EFI_DEVICE_ERROR, 2);
    // The first InstallConfigurationTable call publishes the record and succeeds; the second is
    // the removal.
    m.fail("InstallConfigurationTable", EFI_DEVICE_ERROR, 2);
    memory_map_record* record = nullptr;
    EXPECT_EQ(snapshot_memory_map(&record, 1), EFI_DEVICE_ERROR);
    EXPECT_EQ(record, nullptr);
    const void* installed = m.table(BOOT_MEMORY_MAP_TABLE_GUID);
    ASSERT_NE(installed, nullptr);
    EXPECT_TRUE(m.ledger().find(installed)->live);  // the table names live memory
    EXPECT_EQ(m.count("FreePool"), 0u);
}

TEST_F(MemoryMap, MapGrownByMoreThanThirtyTwoDescriptorsFails)
{
    // 32 more descriptors are the most that the spare room takes, and 33 are one too many.
    for (unsigned extra : {32u, 33u}) {
        SCOPED_TRACE(extra);
        // Rebuilt each round, which also drops the descriptors that the hook added in the round
        // before. The capacity is (4 + 32) * 48 = 1728 bytes.
        map_of(4);
        unsigned calls = 0;
        pages().before_get_memory_map = [&](fake_uefi::Pages& p) {
            // The map grows just before the fill. Growing it at the first call would enlarge the
            // size that the query reports, and the record would simply be made larger.
            if (++calls == 2)
                for (unsigned i = 0; i < extra; ++i)
                    p.map.push_back(Region{EfiBootServicesData, 0x50000000ull + i * 0x1000, 1});
        };
        memory_map_record* record = nullptr;
        const EFI_STATUS s = snapshot_memory_map(&record, 0);
        if (extra == 32) {
            ASSERT_EQ(s, EFI_SUCCESS);
            // 36 descriptors of 48 bytes fill the record to its last byte, and that still counts
            // as fitting.
            EXPECT_EQ(record->size, record->capacity);
            system_table->BootServices->FreePool(record);
        } else {
            EXPECT_EQ(s, EFI_BUFFER_TOO_SMALL);
        }
    }
}

// A descriptor size so large that the record (its header, the map and 32 spare descriptors)
// passes 4 GiB: no such block exists. Computed in 32 bits, the size wraps to a 16-byte block
// that the fill then overruns.
TEST_F(MemoryMap, RecordSizePastFourGibIsRefused)
{
    map_of(1);
    pages().descriptor_size = 0x0f83e0f8;  // 24 + 33 * this = 2^33 + 16
    memory_map_record* record = reinterpret_cast<memory_map_record*>(0x1234);
    EXPECT_EQ(snapshot_memory_map(&record, 0), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(record, reinterpret_cast<memory_map_record*>(0x1234));
    // The size has to be checked before the pool is asked, since a wrapped request for 16 bytes
    // would succeed.
    EXPECT_EQ(m.count("AllocatePool"), 0u);
    EXPECT_EQ(m.count("GetMemoryMap"), 1u);  // the size query only
}

// ---------------------------------------------------------------- alloc_pages_below

struct Below {
    UINT32 size;
    // The highest address the allocation may touch, inclusive; it need not be the last byte of a
    // page.
    UINT32 highest;
    const char* detail;  // what AllocatePages is asked for
};

// The limit is brought down to the last byte of a whole page: 0x12345 + 1 is rounded down to
// 0x12000, less 1 gives 0x11fff. 0x1fffffff already ends a page and stays. Sizes round up, and
// 0xffffffff bytes must give 1048576 pages, where adding 4095 in 32 bits would wrap and ask for
// none. A size of 0 is passed on as 0 pages.
TEST_F(MemoryMap, AllocPagesBelowAsksForWholePagesBelowThePageEnd)
{
    const Below cases[] = {
        {1, 0x1fffffff, "type=1 memory_type=2 pages=1 address=0x1fffffff"},
        {4096, 0x12345, "type=1 memory_type=2 pages=1 address=0x11fff"},
        {4097, 0xffffffff, "type=1 memory_type=2 pages=2 address=0xffffffff"},
        {0xffffffff, 0xffffffff, "type=1 memory_type=2 pages=1048576 address=0xffffffff"},
        {0, 0xffffffff, "type=1 memory_type=2 pages=0 address=0xffffffff"},
    };
    // Each round makes the next AllocatePages call fail, counting on from the calls of the earlier
    // rounds.
    for (const Below& c : cases) {
        SCOPED_TRACE(c.detail);
        // Only the request matters here: the firmware refuses it.
        m.fail("AllocatePages", EFI_OUT_OF_RESOURCES, m.count("AllocatePages") + 1);
        UINT32 addr = 7;
        EXPECT_EQ(alloc_pages_below(c.size, &addr, c.highest), EFI_OUT_OF_RESOURCES);
        // The request carries the limit in its address field; on failure that value must not leak
        // into the caller's variable.
        EXPECT_EQ(addr, 7u);
        EXPECT_EQ(m.calls().back().detail, c.detail);
    }
}

TEST_F(MemoryMap, AllocPagesBelowStoresTheFirmwaresAddress)
{
    UINT32 addr = 0;
    ASSERT_EQ(alloc_pages_below(8193, &addr, 0xffffffff), EFI_SUCCESS);
    auto live = live_pages();
    ASSERT_EQ(live.size(), 1u);
    EXPECT_EQ(live[0].address, addr);
    EXPECT_EQ(live[0].size, 3u * 4096);
    EXPECT_EQ(live[0].type, EfiLoaderData);
    // Takes the byte size that was asked for, not the rounded one; both functions round 8193 up to
    // 3 pages, so nothing is left over.
    free_page_range(8193, addr);
}

TEST_F(MemoryMap, AllocPagesBelowAFirstPageEndAsksNothing)
{
    // No page ends at or below 0xffe: the rounding must not wrap to 4 GiB.
    UINT32 addr = 7;
    // 0xffe + 1 rounds down to 0, and taking 1 from that would give 0xffffffff, a limit that
    // allows every 32-bit address.
    EXPECT_EQ(alloc_pages_below(1, &addr, 0xffe), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(m.count("AllocatePages"), 0u);
    EXPECT_EQ(addr, 7u);
}

// ---------------------------------------------------------------- free_page_range

TEST_F(MemoryMap, FreePageRangeRoundsUpToWholePages)
{
    const struct {
        UINT32 size;
        const char* detail;
    } cases[] = {{1, "address=0x40000000 pages=1"},
                 {8192, "address=0x40000000 pages=2"},
                 {8193, "address=0x40000000 pages=3"}};
    // Nothing was allocated at this address, so the injected success answers in place of a real
    // release.
    for (const auto& c : cases) {
        m.fail("FreePages", EFI_SUCCESS, m.count("FreePages") + 1);  // recorded, not carried out
        free_page_range(c.size, 0x40000000);
        EXPECT_EQ(m.calls().back().detail, c.detail);
    }
    const size_t before = m.calls().size();
    // A size of 0 must not reach the firmware at all, unlike in alloc_pages_below, which does ask
    // for 0 pages.
    free_page_range(0, 0x40000000);
    EXPECT_EQ(m.calls().size(), before);
}

// ---------------------------------------------------------------- alloc_pages_lowest

struct Lowest {
    const char* name;
    // In the order in which the firmware reports it, which need not be by address.
    std::vector<Region> map;
    UINT32 size;
    UINT32 align;
    // The start address may not lie below this; it is rounded up to the alignment like the start
    // of a range.
    UINT32 lowest;
    std::vector<unsigned> refused;  // AllocatePages calls (1-based) that the firmware refuses
    EFI_STATUS status;
    // Expected start on success; the failing rows put 0 here and it is not compared.
    UINT32 addr;
};

class LowestCases : public MemoryMap, public ::testing::WithParamInterface<Lowest> {};

TEST_P(LowestCases, FirstFitInMapOrder)
{
    const Lowest& c = GetParam();
    pages().map = c.map;
    for (unsigned n : c.refused)
        m.fail("AllocatePages", EFI_NOT_FOUND, n);
    // Must survive a failure unchanged, so it is a value that no row expects as a result.
    UINT32 addr = 0xdead;
    EXPECT_EQ(alloc_pages_lowest(c.size, c.align, &addr, c.lowest), c.status);
    EXPECT_EQ(m.ledger().live_count(Ledger::Kind::Pool), 0u);  // the snapshot is freed
    if (c.status != EFI_SUCCESS) {
        EXPECT_EQ(addr, 0xdeadu);
        EXPECT_TRUE(live_pages().empty());
        return;
    }
    EXPECT_EQ(addr, c.addr);
    auto live = live_pages();
    ASSERT_EQ(live.size(), 1u);
    EXPECT_EQ(live[0].address, c.addr);
    // Widened to 64 bits before rounding, so that the expected size cannot wrap for a size near 4
    // GiB.
    EXPECT_EQ(live[0].size, (static_cast<uint64_t>(c.size) + 4095) & ~4095ull);
    EXPECT_EQ(live[0].type, EfiLoaderData);
    free_page_range(c.size, addr);
}

// Both ranges hold 48 MiB, enough for a 34 MiB request, and the one at the higher address comes
// first. The expected address therefore tells map order from address order.
const std::vector<Region> kTwoRanges = {{kFree, 0x40000000, 0x3000}, {kFree, 0x30000000, 0x3000}};

// Most rows ask for 0x2200000 bytes, which is 0x2200 pages. With 2 MiB alignment, a range from
// 0x40001000 of 0x23ff pages ends at 0x42400000, exactly where an allocation from 0x40200000 ends;
// one page less and it fails. A minimum of 0x50000000 needs the range to reach 0x52200000.
// Alignments under a page act as a page, so 0x40001800 moves up to 0x40002000. A range may end at
// 4 GiB itself, where a 32-bit end address would be 0. A refused range is skipped, not fatal.
INSTANTIATE_TEST_SUITE_P(
    Table, LowestCases,
    ::testing::Values(
        Lowest{"Exact34MiB", {{kFree, 0x40000000, 0x3000}}, 0x2200000, 0x1000, 0, {},
               EFI_SUCCESS, 0x40000000},
        Lowest{"OnePageShort", {{kFree, 0x40000000, 0x21ff}}, 0x2200000, 0x1000, 0, {},
               EFI_NOT_FOUND, 0},
        Lowest{"MapOrderNotAddressOrder", kTwoRanges, 0x2200000, 0x1000, 0, {}, EFI_SUCCESS,
               0x40000000},
        Lowest{"OtherTypesPassedOver",
               {{EfiBootServicesData, 0x10000000, 0x100000}, {EfiLoaderData, 0x20000000, 0x100000},
                {EfiReservedMemoryType, 0x28000000, 0x100000},
                {EfiACPIReclaimMemory, 0x2c000000, 0x10000}, {kFree, 0x48000000, 0x4000}},
               0x2200000, 0x1000, 0, {}, EFI_SUCCESS, 0x48000000},
        Lowest{"HotPluggablePassedOver",
               {{kFree, 0x10000000, 0x100000, EFI_MEMORY_WB | EFI_MEMORY_HOT_PLUGGABLE},
                {kFree, 0x48000000, 0x4000}},
               0x2200000, 0x1000, 0, {}, EFI_SUCCESS, 0x48000000},
        Lowest{"AlignedStartReachesExactly", {{kFree, 0x40001000, 0x23ff}}, 0x2200000, 0x200000, 0, {},
               EFI_SUCCESS, 0x40200000},
        Lowest{"AlignedStartDoesNotFit", {{kFree, 0x40001000, 0x23fe}}, 0x2200000, 0x200000, 0,
               {}, EFI_NOT_FOUND, 0},
        Lowest{"LowestStartInsideRange", {{kFree, 0x4f000000, 0x4000}}, 0x2200000, 0x1000,
               0x50000000, {}, EFI_SUCCESS, 0x50000000},
        Lowest{"LowestStartLeavesTooLittle", {{kFree, 0x4f000000, 0x3000}}, 0x2200000, 0x1000,
               0x50000000, {}, EFI_NOT_FOUND, 0},
        Lowest{"AlignmentZeroActsAsPage", {{kFree, 0x40000000, 0x10}}, 0x1000, 0, 0x40000800,
               {}, EFI_SUCCESS, 0x40001000},
        Lowest{"AlignmentBelowPageRoundsToPage", {{kFree, 0x40001000, 0x10}}, 0x1000, 0x800,
               0x40001800, {}, EFI_SUCCESS, 0x40002000},
        Lowest{"RefusedRangeGivesTheNextFit", kTwoRanges, 0x2200000, 0x1000, 0, {1}, EFI_SUCCESS,
               0x30000000},
        Lowest{"EveryRangeRefused", kTwoRanges, 0x2200000, 0x1000, 0, {1, 2}, EFI_NOT_FOUND, 0},
        Lowest{"AtOrAbove4GiBPassedOver",
               {{kFree, 0x100000000ull, 0x10000}, {kFree, 0xfe000000, 0x2000},
                {kFree, 0x60000000, 0x4000}},
               0x2200000, 0x1000, 0, {}, EFI_SUCCESS, 0x60000000},
        Lowest{"EndingExactlyAt4GiB", {{kFree, 0xfde00000, 0x2200}}, 0x2200000, 0x1000, 0, {},
               EFI_SUCCESS, 0xfde00000},
        Lowest{"NothingConventional", {{EfiReservedMemoryType, 0x40000000, 0x10000}}, 0x1000,
               0x1000, 0, {}, EFI_NOT_FOUND, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// The failing pool call belongs to the snapshot taken first. Its own status comes back, not
// EFI_NOT_FOUND, and no pages are requested without a map to search.
TEST_F(MemoryMap, AllocPagesLowestPassesOnASnapshotFailure)
{
    m.fail("AllocatePool", EFI_OUT_OF_RESOURCES);
    UINT32 addr = 1;
    EXPECT_EQ(alloc_pages_lowest(0x1000, 0x1000, &addr, 0), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(addr, 1u);
    EXPECT_EQ(m.count("AllocatePages"), 0u);
}

// A descriptor distance that cannot be walked (none, shorter than a descriptor, or off the
// 64-bit fields' alignment) offers no place, whatever the map holds.
TEST_F(MemoryMap, AllocPagesLowestWithAnUnusableDescriptorSizeFindsNothing)
{
    // A distance of 0 would never advance, and 8 or 24 would make descriptors overlap. 44 is long
    // enough but no multiple of 8, so the second descriptor's 64-bit fields would be misaligned.
    for (const uint32_t size : {0u, 8u, 24u, 36u, 44u}) {
        SCOPED_TRACE(size);
        pages().descriptor_size = size;
        UINT32 addr = 1;
        EXPECT_EQ(alloc_pages_lowest(0x1000, 0x1000, &addr, 0), EFI_NOT_FOUND);
        EXPECT_EQ(addr, 1u);
        EXPECT_EQ(m.count("AllocatePages"), 0u);
        // The snapshot itself succeeds with these sizes, so the early way out still has to free
        // it.
        EXPECT_EQ(m.ledger().live_count(Ledger::Kind::Pool), 0u);
    }
}

// ---------------------------------------------------------------- relocate_image_copy

TEST_F(MemoryMap, RelocateCopiesToThePreferredAddress)
{
    pages().map.clear();
    // Backed by real host memory, because the copy is written through the returned address; a
    // made-up address such as 0x40000000 would crash here.
    const UINT32 region = pages().add_host_region(8);
    std::vector<uint8_t> old(5000);
    for (size_t i = 0; i < old.size(); ++i)
        old[i] = static_cast<uint8_t>(i * 7);
    // Addresses are 32 bits wide throughout, so the test relies on host pointers that fit in a
    // UINT32.
    UINT32 block = static_cast<UINT32>(reinterpret_cast<uintptr_t>(old.data()));
    // Copies 5000 bytes into an allocation of 8192, so the two sizes are separate arguments. On
    // success the first argument is changed from the old address to the new one.
    ASSERT_EQ(relocate_image_copy(&block, 5000, 8192, region + 0x2000, 0x1000, 0), EFI_SUCCESS);
    EXPECT_EQ(block, region + 0x2000);
    EXPECT_EQ(std::memcmp(reinterpret_cast<void*>(block), old.data(), 5000), 0);
    EXPECT_EQ(old[4999], static_cast<uint8_t>(4999 * 7));  // the old block untouched
    // Freed by the allocation size, not by the number of bytes copied.
    free_page_range(8192, block);
}

TEST_F(MemoryMap, RelocateFallsBackToTheLowestFit)
{
    pages().map.clear();
    const UINT32 region = pages().add_host_region(16);
    uint32_t old[4] = {1, 2, 3, 4};
    UINT32 block = static_cast<UINT32>(reinterpret_cast<uintptr_t>(old));
    // The preferred address is not free memory: the lowest fit 64 KiB-aligned is taken.
    ASSERT_EQ(relocate_image_copy(&block, sizeof old, 4096, 0x1000, 0x1000, region + 0x5000),
              EFI_SUCCESS);
    // The region is free from its start, so landing 0x5000 further on shows that the minimum
    // address also binds the fallback.
    EXPECT_EQ(block, region + 0x5000);
    EXPECT_EQ(std::memcmp(reinterpret_cast<void*>(block), old, sizeof old), 0);
    free_page_range(4096, block);
}

TEST_F(MemoryMap, RelocateFailures)
{
    uint8_t data[16] = {};
    UINT32 block = static_cast<UINT32>(reinterpret_cast<uintptr_t>(data));
    // The three argument errors are a null pointer, nothing to copy, and an image one byte larger
    // than its allocation. All are refused before any firmware call.
    EXPECT_EQ(relocate_image_copy(nullptr, 1, 4096, 0, 0, 0), EFI_INVALID_PARAMETER);
    EXPECT_EQ(relocate_image_copy(&block, 0, 4096, 0, 0, 0), EFI_INVALID_PARAMETER);
    EXPECT_EQ(relocate_image_copy(&block, 4097, 4096, 0, 0, 0), EFI_INVALID_PARAMETER);
    EXPECT_EQ(m.calls().size(), 0u);

    pages().map = {Region{EfiReservedMemoryType, 0x40000000, 0x10000}};  // nothing free
    // Both attempts fail here, at the preferred address and in the search for the lowest fit; the
    // caller's address stays valid and one error is printed.
    EXPECT_EQ(relocate_image_copy(&block, 16, 4096, 0x40000000, 0, 0), EFI_NOT_FOUND);
    EXPECT_EQ(block, static_cast<UINT32>(reinterpret_cast<uintptr_t>(data)));
    EXPECT_EQ(m.console_text(), "EFI stub: ERROR: Failed to allocate usable memory for kernel.\n");
}

}  // namespace
