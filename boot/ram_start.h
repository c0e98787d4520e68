/*
 * RAM-start finder: reads the bootloader's device tree for the lowest usable memory.
 *
 * Contract:
 * - refine_ram_start_from_dt(guess, tree) returns the RAM start that the kernel destination is
 *   derived from (destination = result + 0x8000): the lowest usable memory base aligned up to
 *   2 MiB, or `guess` itself when the guess lies in a memory bank (no window) or when the tree
 *   tells nothing usable. It never fails, never writes the tree and always returns. `tree`
 *   may be any value, null included: only an address on an 8-byte boundary is read at all;
 *   when its first word is the devicetree magic, the 40-byte header must be readable, and
 *   what it names inside [tree, tree + totalsize) when its totalsize is 2 MiB or less. A tree
 *   that fails the structural check of common/fdt_check.h, or is larger, yields `guess`
 *   without libfdt walking it.
 * - It runs before the GOT fix-up, on the image's stack, with the caches as the bootloader left
 *   them: no global data, no GOT entry, constant strings reached relative to the code, and every
 *   big-endian cell read byte by byte (no unaligned access).
 * - Plain procedures under the ARM procedure call standard (r4-r11 and sp kept).
 */
#ifndef KELTU_BOOT_RAM_START_H
#define KELTU_BOOT_RAM_START_H

#include <stdint.h>

extern "C" {

/* The RAM start: the guess, or the lowest usable memory base aligned up to 2 MiB. */
uint32_t refine_ram_start_from_dt(uint32_t guess, const void* tree);

/* The first cell of the root property `name` ("#address-cells", "#size-cells"), or 1 when the
 * root, the property or its first four bytes are missing. */
uint32_t dt_root_cells(const void* tree, const char* name);

/* count > 1: (big-endian cells[0] << 32) | big-endian cells[1]; otherwise big-endian cells[0]. */
uint64_t read_be_cells(const void* cells, uint32_t count);

}

/* Kernel-destination alignment of a RAM start found in the tree. */
constexpr uint32_t RAM_START_ALIGNMENT = 0x200000;

#endif
