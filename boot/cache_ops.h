/*
 * Cache and MMU control for every processor family the start-up code knows: three entry points,
 * one dispatcher and the processor table that picks the routines by Main ID Register.
 *
 *   caches_enable            In: r4 = kernel_destination (CACHES_OFF_BIT clear). MMU rows write
 *                            a 16 KiB identity section map just below it and turn MMU, caches
 *                            and write buffer on; protection-unit rows set up one 4 GiB region.
 *                            Keeps r4, r5, r7, r8, sp; may change r0-r3, r6, r9-r12, lr, flags.
 *   caches_disable           MMU (or protection unit) and data cache off, caches and TLBs
 *                            invalidated as the row says; SCTLR.I is never cleared.
 *                            Keeps r4-r8, r10, r11, sp; may change r0-r3, r9, r12, flags.
 *   caches_clean_invalidate  In: r0 = start, r1 = end, r4 bit 0 = CACHES_OFF_BIT. Writes the
 *                            data cache back and invalidates the instruction cache; while the
 *                            bit is set the data-cache work is skipped.
 *                            Keeps r4-r8, sp; may change r0-r3, r9-r12, flags.
 *
 * None of them pushes anything or touches memory through sp; the only memory written is the
 * page directory of caches_enable. Each sets r3 to its slot offset and branches to
 * cache_op_by_cpu_id, which reads MIDR into r9, finds the first row of cpu_cache_op_table with
 * ((MIDR ^ id) & mask) == 0, and executes the row's slot instruction in place with r12 = the
 * row, r1 = 0 and r11 = end (clean only). A slot is either a branch to the routine or
 * MOV PC, LR; the routines return through lr to the caller of the entry point.
 *
 * Included by assembly and by C++ (the host test that reads the table out of the image).
 */
#ifndef KELTU_BOOT_CACHE_OPS_H
#define KELTU_BOOT_CACHE_OPS_H

#define CACHE_TABLE_ROWS        19
#define CACHE_ROW_SIZE          20      /* id, mask, three slot instructions */
#define CACHE_SLOT_ENABLE       8
#define CACHE_SLOT_DISABLE      12
#define CACHE_SLOT_CLEAN        16

/* Section descriptor attributes of the identity map (bits 4:0; bits 11:10 full access). */
#define SECTION_ACCESS_FULL     0xc00
#define SECTION_V4_CACHED       0x1e    /* section, C, B, bit 4 (must be one on ARMv4/ARMv5) */
#define SECTION_V7_CACHED       0x0e    /* section, C, B, executable */
#define SECTION_UNCACHED        0x12    /* section, bit 4: not cached (execute-never on ARMv7) */
#define PGDIR_ENTRIES           4096
#define CACHE_WINDOW_SECTIONS   256     /* 256 MiB cached from the directory's 256 KiB boundary */

#ifndef __ASSEMBLER__
#include <stdint.h>

/* One row of cpu_cache_op_table as it lies in the image. */
struct cache_op_row {
    uint32_t id;
    uint32_t mask;
    uint32_t enable_slot;
    uint32_t disable_slot;
    uint32_t clean_slot;
};
static_assert(sizeof(cache_op_row) == CACHE_ROW_SIZE, "a table row is five words");
static_assert(__builtin_offsetof(cache_op_row, enable_slot) == CACHE_SLOT_ENABLE, "enable slot");
static_assert(__builtin_offsetof(cache_op_row, disable_slot) == CACHE_SLOT_DISABLE, "disable slot");
static_assert(__builtin_offsetof(cache_op_row, clean_slot) == CACHE_SLOT_CLEAN, "clean slot");
#endif

#endif
