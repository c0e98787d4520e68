// Fuzz target of the RAM-start finder. Input: one mode byte, the guess (4 bytes), then either
// raw bytes taken as the tree, or a recipe from which a well-formed tree is built (so that the
// walk over memory nodes, cells and windows is reached often). Checked: no crash, no read
// outside the buffer (ASan; the buffer is exactly as long as the tree), the tree never written,
// the result always the guess or a multiple of 2 MiB, and the guess for every tree that fails
// the structural check. The seed corpus (make_seeds.py) holds real trees in raw mode.
//
// The finder's contract is that a tree with the magic has a readable 40-byte header and
// [tree, tree + totalsize) readable. Raw input is therefore padded to a whole header and its
// totalsize clamped to the buffer; everything else in the bytes is left as it came.

#include <libfdt.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "boot/ram_start.h"
#include "common/fdt_check.h"

namespace {

class Reader {
public:
    Reader(const uint8_t* p, size_t n) : p_(p), n_(n) {}
    uint8_t u8()
    {
        if (n_ == 0)
            return 0;
        --n_;
        return *p_++;
    }
    uint32_t u32()
    {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i)
            v = (v << 8) | u8();
        return v;
    }
    // Cell values near the edges that matter: 0, 2 MiB boundaries, 4 GiB, the guess.
    uint32_t cell(uint32_t guess)
    {
        static const uint32_t edges[] = {0, 1, 0x1000, 0x1fffff, 0x200000, 0x40000000,
                                         0x80000000, 0xffe00000, 0xffe00001, 0xffffffff};
        uint8_t k = u8();
        if (k < 10)
            return edges[k];
        if (k < 14)
            return guess + (k - 12);
        return u32();
    }

private:
    const uint8_t* p_;
    size_t n_;
};

void check(uint32_t guess, const void* tree, size_t len)
{
    std::vector<uint8_t> before(static_cast<const uint8_t*>(tree),
                                static_cast<const uint8_t*>(tree) + len);
    uint32_t r = refine_ram_start_from_dt(guess, tree);
    if (r != guess && r % RAM_START_ALIGNMENT != 0)
        abort();
    if (r != guess && !device_tree_sound(tree, uint32_t(len)))
        abort();
    if (std::memcmp(before.data(), tree, len) != 0)
        abort();
}

void run_raw(uint32_t guess, const uint8_t* data, size_t size, bool misalign)
{
    size_t len = size < sizeof(fdt_header) ? sizeof(fdt_header) : size;
    size_t shift = misalign ? 4 : 0;
    void* mem = nullptr;
    if (posix_memalign(&mem, 8, len + shift) != 0)
        return;
    uint8_t* tree = static_cast<uint8_t*>(mem) + shift;
    std::memset(tree, 0, len);
    if (size)
        std::memcpy(tree, data, size);
    if (fdt_magic(tree) == FDT_MAGIC && fdt_totalsize(tree) > len)
        reinterpret_cast<fdt_header*>(tree)->totalsize = cpu_to_fdt32(uint32_t(len));
    check(guess, tree, len);
    free(mem);
}

void put_cells_prop(void* w, Reader& in, const char* name, uint32_t guess)
{
    // Up to 40 bytes, in whole cells or not.
    uint8_t len = in.u8() % 41;
    std::vector<uint8_t> v(len + 4);  // never empty: libfdt copies from its data pointer
    for (size_t i = 0; i < len; i += 4) {
        uint32_t c = in.cell(guess);
        for (size_t j = 0; j < 4 && i + j < len; ++j)
            v[i + j] = uint8_t(c >> (24 - 8 * j));
    }
    fdt_property(w, name, v.data(), len);
}

void put_count(void* w, Reader& in, const char* name)
{
    uint8_t k = in.u8() % 7;
    if (k == 6)
        return;  // absent
    if (k == 5) {
        const uint8_t short_value[2] = {0, 2};
        fdt_property(w, name, short_value, 2);
        return;
    }
    fdt_property_u32(w, name, k);  // 0 to 4
}

void put_memory_node(void* w, Reader& in, uint32_t guess, int depth)
{
    uint8_t kind = in.u8();
    fdt_begin_node(w, "memory");
    switch (kind & 3) {
    case 0: fdt_property_string(w, "device_type", "memory"); break;
    case 1: fdt_property(w, "device_type", "memory", 6); break;  // no NUL
    case 2: fdt_property_string(w, "device_type", "cpu"); break;
    default: break;
    }
    if (kind & 4)
        put_cells_prop(w, in, "reg", guess);
    if (kind & 8)
        put_cells_prop(w, in, "keltu,usable-memory", guess);
    if ((kind & 0x30) && depth < 3)
        put_memory_node(w, in, guess, depth + 1);
    fdt_end_node(w);
}

void run_built(uint32_t guess, const uint8_t* data, size_t size)
{
    Reader in(data, size);
    std::vector<uint64_t> work(16 * 1024 / 8);
    void* w = work.data();
    fdt_create(w, int(work.size() * 8));
    fdt_finish_reservemap(w);
    fdt_begin_node(w, "");
    put_count(w, in, "#address-cells");
    put_count(w, in, "#size-cells");
    uint8_t shape = in.u8();
    if (shape & 1) {
        fdt_begin_node(w, "chosen");
        if (shape & 2)
            put_cells_prop(w, in, "keltu,usable-memory-range", guess);
        fdt_end_node(w);
    }
    for (int i = 0, n = (shape >> 2) % 6; i < n; ++i)
        put_memory_node(w, in, guess, 0);
    fdt_end_node(w);
    if (fdt_finish(w) != 0)
        return;
    size_t len = fdt_totalsize(w);
    void* mem = nullptr;
    if (posix_memalign(&mem, 8, len) != 0)
        return;
    std::memcpy(mem, w, len);
    check(guess, mem, len);
    free(mem);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 5)
        return 0;
    uint8_t mode = data[0];
    uint32_t guess = uint32_t(data[1]) << 24 | uint32_t(data[2]) << 16 | uint32_t(data[3]) << 8 |
                     data[4];
    data += 5;
    size -= 5;
    if (mode & 1)
        run_built(guess, data, size);
    else
        run_raw(guess, data, size, mode & 2);
    return 0;
}
