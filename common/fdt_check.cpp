// Structural check of a flattened device tree from outside (contract in common/fdt_check.h).
//
// Runs before the GOT fix-up: locals only, every field read byte by byte. Offsets are kept
// relative to the tree's start and compared by subtraction, so no sum of two header fields can
// wrap around 32 bits before it is tested.

#include "common/fdt_check.h"

namespace {

constexpr uint32_t DT_MAGIC = 0xd00dfeed;
constexpr uint32_t HEADER_SIZE = 40;            // the header of version 17
constexpr uint32_t V16_HEADER_SIZE = 36;        // version 16's: no structure-block size
constexpr uint32_t FIRST_VERSION = 16;          // older ones lay out names and values otherwise
constexpr uint32_t READ_VERSION = 17;           // the version whose header sizes both blocks
constexpr uint32_t MAX_TOTAL_SIZE = 0x7fffffff; // libfdt keeps offsets in an int
constexpr uint32_t RESERVE_ENTRY_SIZE = 16;     // u64 address, u64 size

// Structure-block tags.
constexpr uint32_t TAG_BEGIN_NODE = 1;
constexpr uint32_t TAG_END_NODE = 2;
constexpr uint32_t TAG_PROP = 3;
constexpr uint32_t TAG_NOP = 4;
constexpr uint32_t TAG_END = 9;

uint32_t be32(const uint8_t* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

uint32_t align_tag(uint32_t off) { return (off + 3) & ~3u; }

// [start, end) in bytes from the tree's start. An empty span overlaps nothing.
struct Span {
    uint32_t start, end;
};

bool overlap(Span a, Span b)
{
    return a.start < a.end && b.start < b.end && a.start < b.end && b.start < a.end;
}

// The length of the strings block up to and including its last NUL: a name offset below it
// starts a string that ends inside the block.
uint32_t terminated_length(const uint8_t* strings, uint32_t size)
{
    while (size != 0 && strings[size - 1] != 0)
        --size;
    return size;
}

// The structure block walked tag by tag. `off` never passes `size`, and every step moves it
// by at least one tag, so the walk ends within size / 4 steps.
bool structure_sound(const uint8_t* s, uint32_t size, uint32_t names_end)
{
    uint32_t off = 0;
    uint32_t depth = 0;
    bool root_seen = false;
    for (;;) {
        if (size - off < 4)
            return false;
        const uint32_t tag = be32(s + off);
        off += 4;
        switch (tag) {
        case TAG_BEGIN_NODE:
            if (depth == 0) {
                if (root_seen)
                    return false;
                root_seen = true;
            }
            while (off < size && s[off] != 0)
                ++off;
            if (off == size)
                return false;
            off = align_tag(off + 1);
            ++depth;
            break;
        case TAG_END_NODE:
            if (depth == 0)
                return false;
            --depth;
            break;
        case TAG_PROP: {
            if (depth == 0 || size - off < 8)
                return false;
            const uint32_t len = be32(s + off);
            const uint32_t name = be32(s + off + 4);
            off += 8;
            if (len > size - off || name >= names_end)
                return false;
            off = align_tag(off + len);
            break;
        }
        case TAG_NOP:
            break;
        case TAG_END:
            return depth == 0 && root_seen;
        default:
            return false;
        }
        if (off > size)  // a name or value ending in the block's last, partial word
            return false;
    }
}

}  // namespace

extern "C" bool device_tree_sound(const void* tree, uint32_t known_size)
{
    const uintptr_t addr = reinterpret_cast<uintptr_t>(tree);
    if (tree == nullptr || (addr & 7) != 0 || known_size < V16_HEADER_SIZE)
        return false;
    const uint8_t* t = static_cast<const uint8_t*>(tree);
    if (be32(t) != DT_MAGIC)
        return false;
    const uint32_t total = be32(t + 4);
    const uint32_t off_struct = be32(t + 8);
    const uint32_t off_strings = be32(t + 12);
    const uint32_t off_rsv = be32(t + 16);
    const uint32_t version = be32(t + 20);
    const uint32_t last_comp = be32(t + 24);
    const uint32_t size_strings = be32(t + 32);

    if (version < FIRST_VERSION || last_comp > READ_VERSION)
        return false;
    const bool struct_sized = version >= READ_VERSION;
    const uint32_t header = struct_sized ? HEADER_SIZE : V16_HEADER_SIZE;
    if (total < header || total > known_size || total > MAX_TOTAL_SIZE ||
        total - 1 > ~uintptr_t(0) - addr)
        return false;

    // Block offsets: after the header, the reservation block on 8 bytes (it holds 64-bit
    // fields), the structure block on 4 (it holds 32-bit tags); both sized blocks inside.
    if (off_rsv < header || (off_rsv & 7) != 0 || off_struct < header ||
        (off_struct & 3) != 0 || off_strings < header)
        return false;
    if (off_struct > total || off_strings > total || size_strings > total - off_strings)
        return false;
    // Version 16 does not size the structure block: it may reach to totalsize or to the
    // start of the first block after it, and ends where its walk meets FDT_END. The
    // reservation block is never empty (it holds its terminating entry).
    uint32_t size_struct;
    if (struct_sized) {
        size_struct = be32(t + 36);
        if (size_struct > total - off_struct)
            return false;
    } else {
        uint32_t struct_limit = total;
        if (off_rsv >= off_struct && off_rsv < struct_limit)
            struct_limit = off_rsv;
        if (size_strings != 0 && off_strings >= off_struct && off_strings < struct_limit)
            struct_limit = off_strings;
        size_struct = struct_limit - off_struct;
    }
    const Span structure = {off_struct, off_struct + size_struct};
    const Span strings = {off_strings, off_strings + size_strings};

    // The reservation list, up to its terminating entry, inside its block: from its offset to
    // the next block that starts at or above it, or to totalsize.
    uint32_t rsv_limit = total;
    if (size_struct != 0 && off_struct >= off_rsv && off_struct < rsv_limit)
        rsv_limit = off_struct;
    if (size_strings != 0 && off_strings >= off_rsv && off_strings < rsv_limit)
        rsv_limit = off_strings;
    uint32_t rsv_end = off_rsv;
    for (;;) {
        if (rsv_end > rsv_limit || rsv_limit - rsv_end < RESERVE_ENTRY_SIZE)
            return false;
        const uint8_t* entry = t + rsv_end;
        rsv_end += RESERVE_ENTRY_SIZE;
        if ((be32(entry + 8) | be32(entry + 12)) == 0)
            break;
    }
    const Span reservations = {off_rsv, rsv_end};
    if (overlap(reservations, structure) || overlap(reservations, strings) ||
        overlap(structure, strings))
        return false;

    return structure_sound(t + off_struct, size_struct,
                           terminated_length(t + off_strings, size_strings));
}
