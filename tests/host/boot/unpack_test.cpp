// The boot heap, the decoder run and its failure texts, and the size word.

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "boot/image_layout.h"
#include "boot/unpack.h"
#include "tests/support/crc32_reference.h"
#include "xz.h"

namespace {

// Runs the boot allocator, the CRC-32 routine and the single-call XZ decoder on the host and
// compares them with worked-out addresses, a reference CRC and fixture files. The allocator keeps
// its state in four globals (heap_start, heap_end, heap_cursor, heap_live_count), so both fixtures
// set them all before a test; a null cursor makes the next allocation begin at heap_start. The
// decoder draws on the same heap, which is why a successful run is also checked for leftover
// blocks. An unreadable fixture file is recorded as a failure and yields an empty vector.
std::vector<uint8_t> read_file(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    EXPECT_TRUE(f.good()) << path;
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

class BootHeap : public ::testing::Test {
protected:
    // Larger than the 1024 bytes given to the heap, so a cursor pushed past heap_end by a failed
    // request still points inside this array.
    alignas(8) uint8_t arena[4096 + 8];
    void SetUp() override
    {
        // An unaligned start shows the 8-byte rounding.
        heap_start = arena + 3;
        heap_end = arena + 3 + 1024;
        heap_cursor = nullptr;
        heap_live_count = 0;
    }
};

TEST_F(BootHeap, FirstBlockStartsAtTheAlignedHeapStart)
{
    void* a = heap_alloc(0);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 8, 0u);
    // The array is 8-byte aligned, so arena + 3 rounds up to arena + 8 and five bytes are skipped.
    EXPECT_EQ(a, arena + 8);
    EXPECT_EQ(heap_live_count, 1u);
    void* b = heap_alloc(5);
    EXPECT_EQ(b, arena + 8);  // a zero-sized block takes no room
    void* c = heap_alloc(1);
    // The 5-byte block ends at arena + 13, which rounds up to arena + 16.
    EXPECT_EQ(c, arena + 16);
    EXPECT_EQ(heap_live_count, 3u);
}

TEST_F(BootHeap, NegativeSizeFailsAndLeavesTheCursor)
{
    heap_alloc(16);
    uint8_t* cursor = heap_cursor;
    // Read as signed, this is the lowest 32-bit value and 0xffffffff is -1. Both are refused
    // before the cursor moves, unlike a positive request that is too large.
    EXPECT_EQ(heap_alloc(0x80000000u), nullptr);
    EXPECT_EQ(heap_alloc(0xffffffffu), nullptr);
    EXPECT_EQ(heap_cursor, cursor);
    EXPECT_EQ(heap_live_count, 1u);
}

TEST_F(BootHeap, TheLastByteIsNeverHandedOut)
{
    // The heap spans arena+3 .. arena+1027; the first block starts at arena+8.
    const uint32_t room = static_cast<uint32_t>(heap_end - (arena + 8));
    // Here room is 1027 - 8 = 1019; a block must end strictly below heap_end, so 1018 is the
    // largest that fits.
    EXPECT_EQ(heap_alloc(room), nullptr);              // would end exactly at heap_end
    // The refused request has already moved the cursor, so it is cleared to start again from
    // heap_start.
    heap_cursor = nullptr;
    EXPECT_NE(heap_alloc(room - 1), nullptr);          // ends at heap_end - 1
}

TEST_F(BootHeap, AFailedRequestMovesTheCursorUntilEverythingIsReleased)
{
    void* a = heap_alloc(100);
    ASSERT_NE(a, nullptr);
    // The block would start at arena + 112 (108 rounded up) and end at arena + 2112, while
    // heap_end is arena + 1027.
    EXPECT_EQ(heap_alloc(2000), nullptr);
    EXPECT_GT(heap_cursor, heap_end);
    EXPECT_EQ(heap_alloc(8), nullptr);                 // still past the end
    // The failed requests were not counted, so this single release brings the count from 1 to 0,
    // and reaching zero is what rewinds the cursor.
    heap_release(reinterpret_cast<void*>(0x1234));     // the address is not looked at
    EXPECT_EQ(heap_live_count, 0u);
    EXPECT_EQ(heap_cursor, heap_start);
    EXPECT_EQ(heap_alloc(8), arena + 8);
}

TEST(SizeWord, ReadsLittleEndianAtAnyAlignment)
{
    const uint8_t bytes[] = {0xff, 0xdc, 0xaa, 0x89, 0x01, 0xee};
    // The bytes dc aa 89 01, lowest first, give 0x0189aadc. Of two neighbouring addresses at least
    // one is off a word boundary.
    EXPECT_EQ(read_size_word(bytes + 1), 0x0189aadcu);
    EXPECT_EQ(read_size_word(bytes + 2), 0xee0189aau);
}

TEST(Crc32Table, MatchesTheReflectedIeeePolynomial)
{
    crc32_table_fill();
    EXPECT_EQ(crc32_lookup_table[0], 0u);
    EXPECT_EQ(crc32_lookup_table[1], 0x77073096u);
    // The single set bit of index 0x80 reaches bit 0 after seven shifts, so the eighth step leaves
    // exactly the polynomial.
    EXPECT_EQ(crc32_lookup_table[128], 0xEDB88320u);
    EXPECT_EQ(crc32_lookup_table[255], 0x2D02EF8Du);
}

TEST(Crc32, KnownCheckValue)
{
    crc32_table_fill();
    const char* text = "123456789";
    EXPECT_EQ(xz_crc32(reinterpret_cast<const uint8_t*>(text), 9, 0), 0xCBF43926u);
    // A zero length must hand back the running CRC unchanged, without reading through the null
    // pointer.
    EXPECT_EQ(xz_crc32(nullptr, 0, 0x12345678u), 0x12345678u);
}

// Every start within two words and every length up to five words: heads, whole words and
// tails of each size, alone and together; each run continues a CRC already under way, as the
// decoder's successive calls do.
TEST(Crc32, EveryAlignmentOfStartAndLengthMatchesTheReference)
{
    crc32_table_fill();
    alignas(8) uint8_t buf[64];
    for (size_t i = 0; i < sizeof buf; ++i)
        buf[i] = static_cast<uint8_t>(i * 151 + 7);
    for (size_t start = 0; start < 8; ++start)
        for (size_t len = 0; len <= 20; ++len) {
            const uint32_t seed = xz_crc32(buf, start, 0);
            EXPECT_EQ(xz_crc32(buf + start, len, seed), reference_crc32(buf + start, len, seed))
                << "start " << start << " length " << len;
        }
}

TEST(Crc32, LongBufferAtAnOddStart)
{
    crc32_table_fill();
    std::vector<uint8_t> buf((1 << 20) + 8);
    uint32_t x = 1;
    for (auto& b : buf) {
        x = x * 1103515245u + 12345u;
        // The top byte is taken because the low bits of a generator with a power-of-two modulus
        // repeat after short periods.
        b = static_cast<uint8_t>(x >> 24);
    }
    // From offset 1 there are three bytes up to a word boundary, then 2^20 bytes of whole words,
    // ending at offset 2^20 + 4 inside the buffer.
    const size_t n = (1 << 20) + 3;
    EXPECT_EQ(xz_crc32(buf.data() + 1, n, 0), reference_crc32(buf.data() + 1, n, 0));
}

TEST(XzResultText, EachResultHasItsText)
{
    struct {
        int result;
        const char* text;
    } cases[] = {
        {3, "XZ decompressor ran out of memory"},
        {5, "Input is not in the XZ format (wrong magic bytes)"},
        {6, "Input was encoded with settings that are not supported by this XZ decoder"},
        {7, "XZ-compressed data is corrupt"},
        {8, "XZ-compressed data is corrupt"},
        {0, "Bug in the XZ decompressor"},
        {2, "Bug in the XZ decompressor"},
        {4, "Bug in the XZ decompressor"},
        {42, "Bug in the XZ decompressor"},
    };
    for (const auto& c : cases)
        EXPECT_STREQ(xz_result_text(c.result), c.text) << "result " << c.result;
}

// One decoder run over fixtures made by xz-utils, with a real 64 KiB boot heap.
class XzUnpack : public ::testing::Test {
protected:
    alignas(8) static inline uint8_t heap[0x10000];
    static inline std::string last_error;
    // Static, so it can be passed as a plain function without an object; the text therefore
    // outlives a test and SetUp has to clear it.
    static void record(const char* text) { last_error = text; }

    std::vector<uint8_t> expected = read_file(KELTU_FIXTURE_INPUT);

    void SetUp() override
    {
        heap_start = heap;
        heap_end = heap + sizeof heap;
        heap_cursor = nullptr;
        heap_live_count = 0;
        last_error.clear();
    }

    // Takes the stream by value because it appends to it, and the length given to the decoder
    // includes those four extra bytes.
    int run(std::vector<uint8_t> stream, std::vector<uint8_t>& out, uint32_t limit)
    {
        // The size word follows the stream, as in the image; it must not be consumed.
        const uint32_t size = static_cast<uint32_t>(expected.size());
        for (int i = 0; i < 4; ++i)
            stream.push_back(static_cast<uint8_t>(size >> (8 * i)));
        // The 64 bytes beyond limit are guard bytes: a changed 0xa5 there reveals a write past the
        // limit.
        out.assign(limit + 64, 0xa5);
        return xz_single_call_unpack(stream.data(), static_cast<uint32_t>(stream.size()),
                                     out.data(), limit, record);
    }
};

TEST_F(XzUnpack, IntactStreamsUnpackExactlyAndEmptyTheHeap)
{
    for (const char* name : {"good", "nocheck"}) {
        SCOPED_TRACE(name);
        std::vector<uint8_t> out;
        const uint32_t n = static_cast<uint32_t>(expected.size());
        EXPECT_EQ(run(read_file(std::string(KELTU_FIXTURES) + "/" + name + ".xz"), out, n), 0);
        EXPECT_EQ(last_error, "");
        EXPECT_EQ(std::memcmp(out.data(), expected.data(), n), 0);
        EXPECT_EQ(out[n], 0xa5);  // nothing past the output limit
        // The second stream relies on this, since run does not reset the heap between the two.
        EXPECT_EQ(heap_live_count, 0u);
        EXPECT_EQ(heap_cursor, heap_start);
    }
}

TEST_F(XzUnpack, DamagedOrForeignStreamsFailWithTheirText)
{
    const std::vector<uint8_t> good = read_file(std::string(KELTU_FIXTURES) + "/good.xz");
    auto flipped = good;
    flipped[flipped.size() / 2] ^= 0x01;
    auto bad_magic = good;
    bad_magic[0] = 'X';
    // After run appends the size word, this half stream is followed by four unrelated bytes
    // instead of ending at the cut.
    std::vector<uint8_t> truncated(good.begin(), good.begin() + good.size() / 2);
    const std::string corrupt = "XZ-compressed data is corrupt";
    const std::string unsupported =
        "Input was encoded with settings that are not supported by this XZ decoder";
    struct {
        const char* what;
        std::vector<uint8_t> stream;
        std::string text;
    } cases[] = {
        {"wrong magic", bad_magic, "Input is not in the XZ format (wrong magic bytes)"},
        {"crc64 check", read_file(std::string(KELTU_FIXTURES) + "/crc64.xz"), unsupported},
        {"sha256 check", read_file(std::string(KELTU_FIXTURES) + "/sha256.xz"), unsupported},
        {"x86 filter", read_file(std::string(KELTU_FIXTURES) + "/x86.xz"), unsupported},
        {"flipped byte", flipped, corrupt},
        {"truncated", truncated, corrupt},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears the previous row's heap state and text; otherwise a row could pass on a stale
        // message, as neighbouring rows expect the same one.
        SetUp();
        std::vector<uint8_t> out;
        const uint32_t n = static_cast<uint32_t>(expected.size());
        EXPECT_EQ(run(c.stream, out, n), -1);
        EXPECT_EQ(last_error, c.text);
        EXPECT_EQ(out[n], 0xa5);
    }
}

TEST_F(XzUnpack, OutputLimitBelowTheUnpackedSizeStopsAtTheLimit)
{
    std::vector<uint8_t> out;
    // The buffer ends at limit + 64, still 36 bytes short of the full output, so a decoder that
    // ignored the limit would overwrite the whole guard area.
    const uint32_t limit = static_cast<uint32_t>(expected.size()) - 100;
    EXPECT_EQ(run(read_file(std::string(KELTU_FIXTURES) + "/good.xz"), out, limit), -1);
    EXPECT_EQ(last_error, "XZ-compressed data is corrupt");
    for (size_t i = limit; i < out.size(); ++i)
        ASSERT_EQ(out[i], 0xa5) << "byte " << i << " written past the limit";
}

TEST_F(XzUnpack, AnExhaustedHeapReportsOutOfMemory)
{
    heap_end = heap + 1000;  // too small for the decoder state
    std::vector<uint8_t> out;
    EXPECT_EQ(run(read_file(std::string(KELTU_FIXTURES) + "/good.xz"), out,
                  static_cast<uint32_t>(expected.size())),
              -1);
    EXPECT_EQ(last_error, "XZ decompressor ran out of memory");
}

}  // namespace
