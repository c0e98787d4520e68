// RAM-start finder: the lowest usable memory in the bootloader's device tree.
//
// Runs before the GOT fix-up with the caches as the bootloader left them: no global data, only
// locals and constant strings (reached relative to the code), and every big-endian cell is read
// byte by byte, so nothing here depends on the alignment of the tree's contents.

#include "boot/ram_start.h"

#include <libfdt.h>

#include "boot/image_layout.h"
#include "common/fdt_check.h"

namespace {

constexpr uint32_t DT_MAGIC = 0xD00DFEED;
constexpr uint32_t NO_BASE = 0xFFFFFFFF;
// The largest bootloader tree read: the largest that the road also keeps clear of when it
// moves (QEMU hands over trees of 1 MiB). A larger one is no tree, and the guess stands.
constexpr uint32_t MAX_TREE_SIZE = BOOT_DATA_TREE_MAX;
// The highest 2 MiB boundary below 4 GiB: a lowest base above it has no aligned RAM start.
constexpr uint32_t HIGHEST_ALIGNED_START = 0u - RAM_START_ALIGNMENT;

uint32_t be32(const uint8_t* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// A property's value and its length in bytes, or null when the node has no such property.
const uint8_t* property(const void* tree, int node, const char* name, uint32_t* len)
{
    int l = 0;
    const void* p = fdt_getprop(tree, node, name, &l);
    if (p == nullptr || l < 0)
        return nullptr;
    *len = uint32_t(l);
    return static_cast<const uint8_t*>(p);
}

// "device_type" is compared as a string only when it is NUL-terminated within its length: a
// value without a NUL is never read past its end and does not name a memory node.
bool is_memory_node(const void* tree, int node)
{
    uint32_t len = 0;
    const uint8_t* v = property(tree, node, "device_type", &len);
    if (v == nullptr)
        return false;
    for (uint32_t i = 0; i < len; ++i) {
        if (v[i] == '\0')
            return strcmp(reinterpret_cast<const char*>(v), "memory") == 0;
    }
    return false;
}

// One entry of ac address cells and sc size cells. It is usable when its size is not 0 and,
// with two address cells, its high address cell is 0 (the image lives below 4 GiB).
struct Range {
    bool usable;
    uint32_t base;
    uint64_t end;  // base + size, in 64 bits
};

Range read_range(const uint8_t* e, uint32_t ac, uint32_t sc)
{
    Range r = {false, 0, 0};
    uint64_t size = read_be_cells(e + 4 * ac, sc);
    if (size == 0 || (ac == 2 && be32(e) != 0))
        return r;
    r.usable = true;
    r.base = be32(e + 4 * (ac - 1));
    r.end = uint64_t(r.base) + size;
    return r;
}

}  // namespace

extern "C" uint64_t read_be_cells(const void* cells, uint32_t count)
{
    const uint8_t* p = static_cast<const uint8_t*>(cells);
    if (count > 1)
        return (uint64_t(be32(p)) << 32) | be32(p + 4);
    return be32(p);
}

extern "C" uint32_t dt_root_cells(const void* tree, const char* name)
{
    int root = fdt_path_offset(tree, "/");
    if (root < 0)
        return 1;
    uint32_t len = 0;
    const uint8_t* p = property(tree, root, name, &len);
    if (p == nullptr || len <= 3)
        return 1;
    return be32(p);
}

extern "C" uint32_t refine_ram_start_from_dt(uint32_t guess, const void* tree)
{
    // libfdt reads only trees on an 8-byte boundary, so any other address yields the guess
    // whatever it holds; testing that first means that a stray r2 such as 0xdeadbeef is never
    // dereferenced (it may well name no memory at all).
    if (tree == nullptr || (reinterpret_cast<uintptr_t>(tree) & 7) != 0)
        return guess;
    if (be32(static_cast<const uint8_t*>(tree)) != DT_MAGIC)
        return guess;
    // libfdt trusts the lengths inside a tree whose header it accepts: one damaged property
    // length can make its walk loop forever, an unaligned block fault with the MMU off. A tree
    // that fails the structural check tells nothing and is never walked. Nothing bounds the
    // tree but its own header, so its size is held to the largest tree read at all.
    if (!device_tree_sound(tree, MAX_TREE_SIZE))
        return guess;

    uint32_t ac = dt_root_cells(tree, "#address-cells");
    uint32_t sc = dt_root_cells(tree, "#size-cells");
    // Counts of 0 give entries without an address or a size (and with both 0, entries of no
    // width): such a tree describes no memory the image can use, so the guess stands and no
    // property is read at all.
    if (ac == 0 || sc == 0 || ac > 2 || sc > 2)
        return guess;
    const uint32_t entry_bytes = 4 * (ac + sc);

    // The usable window: the first entry of /chosen's "keltu,usable-memory-range".
    bool window = false;
    uint32_t ubase = 0;
    uint64_t uend = 0;
    int chosen = fdt_path_offset(tree, "/chosen");
    if (chosen >= 0) {
        uint32_t len = 0;
        const uint8_t* p = property(tree, chosen, "keltu,usable-memory-range", &len);
        if (p != nullptr && len >= entry_bytes) {
            Range w = read_range(p, ac, sc);
            if (!w.usable)  // size 0, or a window above 4 GiB
                return guess;
            window = true;
            ubase = w.base;
            uend = w.end;
        }
    }

    int node = fdt_next_node(tree, -1, nullptr);
    if (node < 0)
        return guess;
    uint32_t min = NO_BASE;
    for (; node >= 0; node = fdt_next_node(tree, node, nullptr)) {
        if (!is_memory_node(tree, node))
            continue;
        uint32_t len = 0;
        const uint8_t* cells = property(tree, node, "keltu,usable-memory", &len);
        if (cells == nullptr)
            cells = property(tree, node, "reg", &len);
        if (cells == nullptr)
            continue;
        // Whole entries only: a trailing partial entry (or partial cell) is ignored, and a
        // property shorter than one entry contributes nothing (its node's "reg" is not read).
        const uint32_t usable_len = len & ~3u;
        for (uint32_t off = 0; usable_len - off >= entry_bytes; off += entry_bytes) {
            Range e = read_range(cells + off, ac, sc);
            if (!e.usable)
                continue;
            if (window) {
                uint64_t start = e.base > ubase ? e.base : ubase;
                uint64_t limit = e.end < uend ? e.end : uend;
                if (start < limit && start < min)
                    min = uint32_t(start);
            } else {
                if (e.base <= guess && guess < e.end)
                    return guess;
                if (e.base < min)
                    min = e.base;
            }
        }
    }

    // None found, or a lowest value above the last 2 MiB boundary below 4 GiB, which would
    // wrap to 0 when aligned up: the guess stands.
    if (min > HIGHEST_ALIGNED_START)
        return guess;
    return ((min - 1) | (RAM_START_ALIGNMENT - 1)) + 1;
}
