// Memory-routine test program: runs memcpy, memmove and memset, as the image links them
// (common/mem_block.S, built for ARMv4), over one table of alignments, lengths and overlaps,
// with alignment checking on, and checks every byte of the area around each destination
// against a byte-by-byte reference. The decoder's word-at-a-time CRC32 (boot/xz_glue.o) runs
// the same way over every alignment of start and length, against a bit-at-a-time reference.
// It reports over ARM semihosting; the Python side (tests/system/mem_routines_test.py) judges
// the report.
//
// Report lines (values in hexadecimal):
//   "mem_check: alignment-check live=1"      an unaligned word load does take a data abort
//   "mem_check: FAIL ROUTINE dst=.. src=.. len=.. byte=.."  one failed case (the first few;
//       for crc32, src is the start offset and byte the first wrong byte of the result)
//   "mem_check: ROUTINE cases=.. failures=.."
//   "mem_check: trap vector=.. pc=.."        an unexpected exception (ends the run)
//   "mem_check: done"
// It then runs bench_large_copies, which tools/bench counts, and exits with status 0 when every
// case passed.

#include <stddef.h>
#include <stdint.h>

#include "common/mem.h"
#include "tests/support/crc32_reference.h"
#include "tests/support/semihosting.h"

extern "C" {
uint32_t crc32_lookup_table[256];
void crc32_table_fill(void);
uint32_t xz_crc32(const uint8_t* buf, size_t size, uint32_t crc);
uint32_t unaligned_load_faults(const void* address);
[[noreturn]] void check_main();
[[noreturn]] void check_trap(uint32_t vector, uint32_t pc);
void bench_large_copies();
void bench_done();
extern const uint32_t bench_bytes;
}

namespace {

using semihosting::line;

// Lengths around the word and the 32-byte block: each of the routines' paths (head bytes,
// blocks, words, last bytes) with every count of leftover bytes.
constexpr size_t kLengths[] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  11,  12,  15,  16,  17,
                               27, 28, 31, 32, 33, 35, 36, 39, 63, 64, 65, 67, 95, 96, 100,
                               127, 128, 129, 131, 255, 256, 257, 300};
constexpr size_t kMaxLength = 300;
// memmove: destination minus source, downward and upward overlaps and disjoint areas.
constexpr int kDeltas[] = {-40, -33, -32, -31, -9, -8, -7, -5, -4, -3, -2, -1, 0,
                           1,   2,   3,   4,   5,  7,  8,  9,  31, 32, 33, 40};
constexpr size_t kGuard = 48;   // bytes checked on each side of a destination
constexpr size_t kArea = kGuard + 8 + kMaxLength + kGuard;

alignas(32) uint8_t src_area[kArea];
alignas(32) uint8_t dst_area[kArea];
alignas(32) uint8_t expect_area[kArea];
alignas(32) uint8_t move_area[kArea + 2 * kGuard];
alignas(32) uint8_t move_expect[kArea + 2 * kGuard];
uint8_t move_temp[kMaxLength];

// Source bytes are 0x00-0x7f (period 128), guard bytes 0x80-0xff: a stray write of any source
// byte into the guard shows.
uint8_t source_byte(size_t i) { return static_cast<uint8_t>((i * 37 + 11) & 0x7f); }
uint8_t guard_byte(size_t i) { return static_cast<uint8_t>(0x80 | ((i * 5 + 3) & 0x7f)); }

struct tally {
    const char* name;
    uint32_t cases = 0;
    uint32_t failures = 0;
    uint32_t reported = 0;

    // Compares n bytes; counts the case and reports its first wrong byte.
    void check(const uint8_t* got, const uint8_t* want, size_t n, bool returned_ok, uint32_t dst,
               uint32_t src, uint32_t len)
    {
        ++cases;
        size_t bad = returned_ok ? n : 0xffffffffu;
        for (size_t i = 0; returned_ok && i < n; ++i)
            if (got[i] != want[i]) {
                bad = i;
                break;
            }
        if (bad == n)
            return;
        ++failures;
        if (++reported > 8)
            return;
        line l;
        l.str("mem_check: FAIL ");
        l.str(name);
        l.field("dst", dst);
        l.field("src", src);
        l.field("len", len);
        l.field("byte", static_cast<uint32_t>(bad));
        l.flush();
    }

    void report()
    {
        line l;
        l.str("mem_check: ");
        l.str(name);
        l.field("cases", cases);
        l.field("failures", failures);
        l.flush();
    }
};

void copy_bytes(uint8_t* d, const uint8_t* s, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        d[i] = s[i];
}

void check_memcpy(tally& t)
{
    for (size_t dst_off = 0; dst_off < 8; ++dst_off)
        for (size_t src_off = 0; src_off < 8; ++src_off)
            for (size_t len : kLengths) {
                for (size_t i = 0; i < kArea; ++i) {
                    src_area[i] = source_byte(i);
                    dst_area[i] = expect_area[i] = guard_byte(i);
                }
                uint8_t* dst = dst_area + kGuard + dst_off;
                const uint8_t* src = src_area + kGuard + src_off;
                copy_bytes(expect_area + kGuard + dst_off, src, len);
                const bool ok = memcpy(dst, src, len) == dst;
                t.check(dst_area, expect_area, kArea, ok, dst_off, src_off, len);
                for (size_t i = 0; i < kArea; ++i)
                    expect_area[i] = source_byte(i);
                t.check(src_area, expect_area, kArea, true, dst_off, src_off, len);
                --t.cases;  // the source check belongs to the same case
            }
}

void check_memmove(tally& t)
{
    const size_t n = sizeof move_area;
    for (size_t src_off = 0; src_off < 4; ++src_off)
        for (int delta : kDeltas)
            for (size_t len : kLengths) {
                for (size_t i = 0; i < n; ++i)
                    move_area[i] = move_expect[i] = source_byte(i);
                const size_t src_at = 2 * kGuard + src_off;
                const size_t dst_at = static_cast<size_t>(static_cast<int>(src_at) + delta);
                copy_bytes(move_temp, move_expect + src_at, len);
                copy_bytes(move_expect + dst_at, move_temp, len);
                uint8_t* dst = move_area + dst_at;
                const bool ok = memmove(dst, move_area + src_at, len) == dst;
                t.check(move_area, move_expect, n, ok, static_cast<uint32_t>(dst_at),
                        static_cast<uint32_t>(src_at), len);
            }
}

void check_memset(tally& t)
{
    constexpr int kValues[] = {0x1a5, 0x00, 0xff};  // only the low byte counts
    for (int value : kValues)
        for (size_t dst_off = 0; dst_off < 8; ++dst_off)
            for (size_t len : kLengths) {
                for (size_t i = 0; i < kArea; ++i)
                    dst_area[i] = expect_area[i] = static_cast<uint8_t>(guard_byte(i) ^ 0x55);
                for (size_t i = 0; i < len; ++i)
                    expect_area[kGuard + dst_off + i] = static_cast<uint8_t>(value);
                uint8_t* dst = dst_area + kGuard + dst_off;
                const bool ok = memset(dst, value, len) == dst;
                t.check(dst_area, expect_area, kArea, ok, dst_off, static_cast<uint32_t>(value),
                        len);
            }
}

alignas(32) uint8_t bench_src[1 << 20];

// Every start within two words and every length up to ten words, continuing a CRC already
// under way; then 64 KiB from an odd start.
void check_crc32(tally& t)
{
    crc32_table_fill();
    for (size_t i = 0; i < kArea; ++i)
        src_area[i] = static_cast<uint8_t>(source_byte(i) * 3 + i);
    for (size_t start = 0; start < 8; ++start)
        for (size_t len = 0; len <= 40; ++len) {
            const uint32_t seed = reference_crc32(src_area, start, 0);
            const uint32_t got = xz_crc32(src_area + start, len, seed);
            const uint32_t want = reference_crc32(src_area + start, len, seed);
            t.check(reinterpret_cast<const uint8_t*>(&got), reinterpret_cast<const uint8_t*>(&want),
                    4, true, 0, static_cast<uint32_t>(start), static_cast<uint32_t>(len));
        }
    uint32_t x = 1;
    for (size_t i = 0; i < 0x10000 + 8; ++i) {
        x = x * 1103515245u + 12345u;
        bench_src[i] = static_cast<uint8_t>(x >> 24);
    }
    const uint32_t got = xz_crc32(bench_src + 3, 0x10000, 0);
    const uint32_t want = reference_crc32(bench_src + 3, 0x10000, 0);
    t.check(reinterpret_cast<const uint8_t*>(&got), reinterpret_cast<const uint8_t*>(&want), 4,
            true, 0, 3, 0x10000);
}
alignas(32) uint8_t bench_dst[(1 << 20) + 32];

}  // namespace

extern "C" {

__attribute__((used)) const uint32_t bench_bytes = 1 << 20;

// Large aligned operations, one of each routine (counted by tools/bench between here and
// bench_done): a copy, a downward-overlapping move (the move runs from the end) and a fill.
__attribute__((noinline)) void bench_large_copies()
{
    memcpy(bench_dst, bench_src, bench_bytes);
    memmove(bench_dst + 32, bench_dst, bench_bytes);
    memset(bench_dst, 0x5a, bench_bytes);
}

__attribute__((noinline)) void bench_done()
{
    asm volatile("nop");
}

void check_main()
{
    alignas(4) static const uint8_t probe[8] = {};
    line l;
    l.str("mem_check: alignment-check");
    l.field("live", unaligned_load_faults(probe + 1));
    l.flush();

    tally copies{"memcpy"}, moves{"memmove"}, fills{"memset"}, crcs{"crc32"};
    check_memcpy(copies);
    check_memmove(moves);
    check_memset(fills);
    check_crc32(crcs);
    copies.report();
    moves.report();
    fills.report();
    crcs.report();
    l.str("mem_check: done");
    l.flush();

    bench_large_copies();
    bench_done();
    const bool passed = copies.failures + moves.failures + fills.failures + crcs.failures == 0;
    const uint32_t reason = passed ? semihosting::EXIT_OK : semihosting::EXIT_FAILED;
    semihosting::call(semihosting::SYS_EXIT, reinterpret_cast<const void*>(reason));
    for (;;) {
    }
}

void check_trap(uint32_t vector, uint32_t pc)
{
    line l;
    l.str("mem_check: trap");
    l.field("vector", vector);
    l.field("pc", pc);
    l.flush();
    semihosting::call(semihosting::SYS_EXIT,
                      reinterpret_cast<const void*>(semihosting::EXIT_FAILED));
    for (;;) {
    }
}

}  // extern "C"
