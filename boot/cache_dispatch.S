/*
 * Cache entry points, the dispatcher and the processor table (contract in boot/cache_ops.h).
 *
 * Each entry point sets r3 to its slot offset and branches, without link, to
 * cache_op_by_cpu_id; the dispatcher branches into the matching row's slot, and the slot
 * returns at once or branches to its routine, which returns through lr. So every operation
 * comes back to the instruction after the caller's bl. Nothing here uses the stack; the table
 * is addressed relative to the dispatcher and every slot is a relative branch, so all of it
 * runs at any address, with the MMU on or off.
 */
#include "boot/arm.h"
#include "boot/cache_ops.h"

        .syntax unified
        .arm

/* caches_enable: r4 = kernel_destination, caches_off_bit clear. See boot/cache_ops.h. */
FUNC caches_enable, .text.boot.cache_dispatch
        mov     r3, #CACHE_SLOT_ENABLE
        b       cache_op_by_cpu_id
ENDFUNC caches_enable

/* caches_disable: no input. Keeps r4-r8, r10, r11, sp. */
FUNC caches_disable, .text.boot.cache_dispatch
        mov     r3, #CACHE_SLOT_DISABLE
        b       cache_op_by_cpu_id
ENDFUNC caches_disable

/* caches_clean_invalidate: r0 = start, r1 = end, r4 bit 0 = caches_off_bit. Keeps r4-r8, sp. */
FUNC caches_clean_invalidate, .text.boot.cache_dispatch
        mov     r11, r1                         /* the cleans take the end in r11 */
        mov     r3, #CACHE_SLOT_CLEAN
        /* falls through into the dispatcher */
ENDFUNC caches_clean_invalidate

/*
 * cache_op_by_cpu_id: r3 = slot offset. Reads MIDR into r9 and runs the slot of the first row
 * whose id matches it under the row's mask. The search needs no bound: the last row matches
 * every processor. On entry to the slot: r12 = the row, r1 = 0 (the masked difference), r2 =
 * the row's mask, Z set; r0, r4, r11 and lr as the entry point left them.
 * Changes r1, r2, r9, r12 and the flags.
 */
FUNC cache_op_by_cpu_id, .text.boot.cache_dispatch
        adr     r12, cpu_cache_op_table
        READ_SYSREG(r9, MIDR)
1:      ldmia   r12, {r1, r2}                   /* id, mask */
        eor     r1, r1, r9
        ands    r1, r1, r2
        addeq   pc, r12, r3                     /* run the slot */
        add     r12, r12, #CACHE_ROW_SIZE
        b       1b
ENDFUNC cache_op_by_cpu_id

/* One row: MIDR value and mask, then the enable, disable and clean slots. A slot names its
 * routine, or "nothing" for an operation that returns at once. */
        .macro  CACHE_SLOT routine
        .ifc    \routine, nothing
        mov     pc, lr
        .else
        b       \routine
        .endif
        .endm
        .macro  CACHE_ROW id, mask, enable, disable, clean
        .word   \id, \mask
        CACHE_SLOT \enable
        CACHE_SLOT \disable
        CACHE_SLOT \clean
        .endm

/*
 * cpu_cache_op_table: tried in order, first match wins. Named implementers and parts come
 * before the bare architecture numbers so that a named part takes its own row. Architecture
 * field (bits 19:16): 1 ARMv4, 2 ARMv4T, 5 ARMv5TE, 6 ARMv5TEJ, 7 ARMv6, 0xF CPUID scheme;
 * bits 15:12 zero mark a pre-ARM7 ID, 7 the ARM7 format.
 */
        .section .text.boot.cache_dispatch, "ax", %progbits
        .balign 4
        .global cpu_cache_op_table
        .type   cpu_cache_op_table, %object
cpu_cache_op_table:
        /*          id          mask        enable                        disable                     clean */
        CACHE_ROW   0x41000000, 0xff00f000, nothing,                      nothing,                    nothing                       /*  1 ARM, pre-ARM7 ID */
        CACHE_ROW   0x41007000, 0xfff8fe00, nothing,                      nothing,                    nothing                       /*  2 ARM7 without Thumb */
        CACHE_ROW   0x41807200, 0xffffff00, v4_caches_enable,             v4_caches_disable,          nothing                       /*  3 ARM720T */
        CACHE_ROW   0x41007400, 0xff00ff00, mpu_unified_caches_enable,    mpu_unified_caches_disable, mpu_unified_cache_invalidate  /*  4 ARM740T */
        CACHE_ROW   0x41009400, 0xff00ff00, mpu_split_caches_enable,      mpu_split_caches_disable,   mpu_split_clean_by_index      /*  5 ARM940T, ARM946E-S */
        CACHE_ROW   0x41069260, 0xff0ffff0, v4_caches_enable,             v4_caches_disable,          test_clean_caches_clean       /*  6 ARM926EJ-S */
        CACHE_ROW   0x00007000, 0x0000f000, nothing,                      nothing,                    nothing                       /*  7 other ARM7 IDs */
        CACHE_ROW   0x4401a100, 0xffffffe0, v4_caches_enable,             v4_caches_disable,          v4_read_flush                 /*  8 SA-110, SA-1100 */
        CACHE_ROW   0x6901b110, 0xfffffff0, v4_caches_enable,             v4_caches_disable,          v4_read_flush                 /*  9 SA-1110 */
        CACHE_ROW   0x56056900, 0xffffff00, v4_caches_enable,             v4_caches_disable,          v4_read_flush                 /* 10 Marvell ARMv5TE 0x69x */
        CACHE_ROW   0x56158000, 0xfffff000, v4_caches_enable,             v4_caches_disable,          test_clean_caches_clean       /* 11 Marvell variant 1, 0x8xx */
        CACHE_ROW   0x56050000, 0xff0f0000, v4_caches_enable,             v4_caches_disable,          test_clean_caches_clean       /* 12 Marvell ARMv5TE */
        CACHE_ROW   0x66015261, 0xff01fff1, v4_caches_enable_inval_first, v4_caches_disable,          dcache_clean_whole            /* 13 FA526 */
        CACHE_ROW   0x00020000, 0x000f0000, v4_caches_enable,             v4_caches_disable,          v4_read_flush                 /* 14 ARMv4T */
        CACHE_ROW   0x00050000, 0x000f0000, v4_caches_enable,             v4_caches_disable,          v4_read_flush                 /* 15 ARMv5TE */
        CACHE_ROW   0x00060000, 0x000f0000, v4_caches_enable,             v4_caches_disable,          test_clean_caches_clean       /* 16 ARMv5TEJ */
        CACHE_ROW   0x0007b000, 0x000ff000, v6_caches_enable,             v4_caches_disable,          v6_caches_clean               /* 17 ARM11 */
        CACHE_ROW   0x000f0000, 0x000f0000, v7_caches_enable,             v7_caches_disable,          v7_caches_clean               /* 18 CPUID scheme */
        CACHE_ROW   0x00000000, 0x00000000, nothing,                      nothing,                    nothing                       /* 19 every other */
        .size   cpu_cache_op_table, . - cpu_cache_op_table
        .if     (. - cpu_cache_op_table) != CACHE_TABLE_ROWS * CACHE_ROW_SIZE
        .error  "cpu_cache_op_table must have CACHE_TABLE_ROWS rows"
        .endif
