/*
 * Structural check of a flattened device tree that comes from outside (the bootloader's r2, a
 * "dtb=" file, the firmware's configuration table), made before libfdt walks it. libfdt trusts
 * the lengths and offsets inside a tree whose header it accepts: a property length that wraps
 * its tag walk around to the same offset loops forever, a reservation list without its
 * terminating entry makes fdt_open_into copy a negative size, and a reservation block off its
 * 8-byte boundary is read with multi-word loads that fault. A tree that passes this check has
 * none of that, and every libfdt walk over it stays inside its blocks and ends.
 *
 * Contract:
 * - device_tree_sound(tree, known_size) returns true only when all of these hold:
 *   - `tree` is not null and lies on an 8-byte boundary (libfdt's own rule);
 *   - `known_size` (the bytes the caller knows to be readable from `tree`: a file's size, or
 *     0xffffffff when nothing bounds the tree but its own header) is at least the header, the
 *     header has the magic, version 16 or later (older versions lay out node names and
 *     property values differently) and a last compatible version of 17 or earlier (the newest
 *     that libfdt reads), and totalsize lies between the header's size (36 bytes for version
 *     16, 40 from 17 on) and both `known_size` and 0x7fffffff, without [tree, tree +
 *     totalsize) wrapping the address space;
 *   - the reservation block starts on an 8-byte boundary, the structure block on a 4-byte
 *     boundary, all blocks after the header; the structure and strings blocks (offset plus
 *     size) end inside totalsize. Version 16 does not size the structure block: it is taken
 *     to reach at most to totalsize or to the start of the first block after it
 *     (reservation block, non-empty strings block), and to end with its FDT_END tag;
 *   - the reservation list has its terminating entry (size 0, where libfdt stops) inside
 *     totalsize, and the header, the list with that entry, the structure block and the
 *     strings block do not overlap one another;
 *   - the structure block, walked from its start, holds NOP tags, exactly one node at the top
 *     (the root) with properties only inside nodes and every node ended, then FDT_END; every
 *     tag, node name (NUL-terminated) and property header and value lies inside the block,
 *     each step advancing by at least one tag; every property's name offset names a
 *     NUL-terminated string inside the strings block.
 * - It reads only the header, the reservation list and the structure and strings blocks, each
 *   inside totalsize, and at most once per byte of the structure block plus one backward scan
 *   of the strings block: its work is bounded by the tree's size. It never writes.
 * - It runs before the GOT fix-up (from the RAM-start finder, with the MMU and caches as the
 *   bootloader left them, and from the UEFI loader): no global data, no GOT entry, every
 *   multi-byte field read byte by byte, so nothing depends on alignment beyond the check of
 *   the tree's own address.
 */
#ifndef KELTU_COMMON_FDT_CHECK_H
#define KELTU_COMMON_FDT_CHECK_H

#include <stdint.h>

extern "C" {

bool device_tree_sound(const void* tree, uint32_t known_size);

}

/* known_size when nothing bounds the tree but its own header (the firmware's table). */
constexpr uint32_t DEVICE_TREE_SIZE_UNKNOWN = 0xffffffffu;

#endif
