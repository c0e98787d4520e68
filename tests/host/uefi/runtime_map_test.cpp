// The runtime virtual layout on its own: the worked layout, the alignment rules at their edges,
// the copy into a buffer that must not overflow, and the no-virtual-map case.

#include <gtest/gtest.h>

#include <vector>

#include "support/stage_fixture.h"

namespace {

struct Layout {
    std::vector<uint8_t> map;
    UINT32 descriptor_size;

    Layout(const std::vector<EFI_MEMORY_DESCRIPTOR>& descriptors, UINT32 size = 48)
        : map(descriptors.size() * size, 0x5a), descriptor_size(size)
    {
        for (size_t i = 0; i < descriptors.size(); ++i)
            std::memcpy(&map[i * size], &descriptors[i], sizeof descriptors[i]);
    }
    EFI_MEMORY_DESCRIPTOR& at(size_t i)
    {
        return *reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(&map[i * descriptor_size]);
    }
    EFI_STATUS assign(std::vector<uint8_t>& out, UINT32* count)
    {
        return assign_runtime_virtual_addresses(reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(map.data()),
                                                static_cast<UINT32>(map.size()), descriptor_size,
                                                reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(out.data()),
                                                count, static_cast<UINT32>(out.size()));
    }
};

class RuntimeLayout : public FakeUefiTest {};

TEST_F(RuntimeLayout, WorkedLayoutInMapOrder)
{
    Layout l(worked_example_map());
    std::vector<uint8_t> out(l.map.size(), 0);
    UINT32 count = 99;
    ASSERT_EQ(l.assign(out, &count), EFI_SUCCESS);
    ASSERT_EQ(count, 4u);

    const UINT64 expected[] = {0x20000000, 0x20403000, 0x20600000, 0x20800000};
    const size_t runtime_rows[] = {1, 3, 4, 5};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(l.at(runtime_rows[i]).VirtualStart, expected[i]) << "row " << i;
        // The copy is the whole descriptor (48 bytes, padding included) with the new address.
        EXPECT_EQ(std::memcmp(&out[i * 48], &l.map[runtime_rows[i] * 48], 48), 0) << "row " << i;
    }
    EXPECT_EQ(l.at(0).VirtualStart, 0u);  // other descriptors are not touched
    EXPECT_EQ(l.at(2).VirtualStart, 0u);
}

TEST_F(RuntimeLayout, AlignmentAtItsEdges)
{
    struct {
        const char* what;
        UINT64 start, pages, expected;
    } cases[] = {
        {"exactly 2 MiB on a 2 MiB boundary takes 2 MiB", 0x3f800000, 512, 0x20200000},
        {"511 pages on a 2 MiB boundary takes 64 KiB", 0x3f800000, 511, 0x20010000},
        {"4 MiB off a 2 MiB boundary takes 64 KiB", 0x3f810000, 1024, 0x20010000},
        {"0x3000 above 64 KiB stays 0x3000 above 64 KiB", 0x3f5f3000, 1, 0x20013000},
    };
    for (const auto& c : cases) {
        // A first region of one page leaves the cursor at 0x20001000, off every boundary.
        Layout l({descriptor(EfiRuntimeServicesData, 0x50000000, 1, kRuntime),
                  descriptor(EfiRuntimeServicesCode, c.start, c.pages, kRuntime)});
        std::vector<uint8_t> out(l.map.size());
        UINT32 count;
        ASSERT_EQ(l.assign(out, &count), EFI_SUCCESS);
        EXPECT_EQ(l.at(1).VirtualStart, c.expected) << c.what;
    }
}

TEST_F(RuntimeLayout, CopyStopsAtTheBufferEnd)
{
    // The buffer was sized from a smaller map: room for two of the four runtime descriptors
    // and a part of a third; guard bytes follow it.
    Layout l(worked_example_map());
    const UINT32 room = 2 * 48 + 40;
    std::vector<uint8_t> guarded(room + 16, 0xcc);
    UINT32 count;
    EXPECT_EQ(assign_runtime_virtual_addresses(
                  reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(l.map.data()),
                  static_cast<UINT32>(l.map.size()), 48,
                  reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(guarded.data()), &count, room),
              EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(count, 2u);
    for (size_t i = 2 * 48; i < guarded.size(); ++i)
        ASSERT_EQ(guarded[i], 0xcc) << "byte " << i << " written past the two copies";
}

// Descriptor sizes that no map can be walked with (overlapping records, no progress at all, or
// 64-bit fields off their alignment) are refused with the map unchanged.
TEST_F(RuntimeLayout, UnusableDescriptorSizesAreRefused)
{
    for (UINT32 size : {0u, 8u, 39u, 44u, 52u}) {
        SCOPED_TRACE(size);
        Layout l(worked_example_map());
        l.descriptor_size = size;
        const std::vector<uint8_t> before = l.map;
        std::vector<uint8_t> out(l.map.size());
        UINT32 count = 7;
        EXPECT_EQ(l.assign(out, &count), EFI_INVALID_PARAMETER);
        EXPECT_EQ(count, 0u);
        EXPECT_EQ(l.map, before);
    }
}

// A part of a descriptor at the end of the map is no descriptor: nothing of it is read or set.
TEST_F(RuntimeLayout, PartOfADescriptorAtTheEndIsNoDescriptor)
{
    Layout l({descriptor(EfiRuntimeServicesData, 0x3f800000, 16, kRuntime)});
    const EFI_MEMORY_DESCRIPTOR tail = descriptor(EfiRuntimeServicesData, 0x3fa00000, 16, kRuntime);
    l.map.insert(l.map.end(), reinterpret_cast<const uint8_t*>(&tail),
                 reinterpret_cast<const uint8_t*>(&tail) + 40);  // 40 of 48 bytes
    std::vector<uint8_t> out(2 * 48);
    UINT32 count = 0;
    EXPECT_EQ(l.assign(out, &count), EFI_SUCCESS);
    EXPECT_EQ(count, 1u);
    EFI_MEMORY_DESCRIPTOR last;
    std::memcpy(&last, &l.map[48], sizeof last);
    EXPECT_EQ(last.VirtualStart, 0u);
}

TEST_F(RuntimeLayout, NoVirtualMapKeepsPhysicalAddressesAndCopiesNothing)
{
    no_virtual_map = 1;
    Layout l(worked_example_map());
    UINT32 count = 7;
    EXPECT_EQ(assign_runtime_virtual_addresses(reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(l.map.data()),
                                               static_cast<UINT32>(l.map.size()), 48, nullptr,
                                               &count, 0),
              EFI_SUCCESS);
    EXPECT_EQ(count, 0u);
    for (size_t i : {1, 3, 4, 5})
        EXPECT_EQ(l.at(i).VirtualStart, l.at(i).PhysicalStart);
    EXPECT_EQ(l.at(0).VirtualStart, 0u);
}

}  // namespace
