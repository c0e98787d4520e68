/*
 * Cache clean routines, reached only through the clean slots of cpu_cache_op_table
 * (boot/cache_ops.h). In: r0 = start, r11 = end of the range [start, end), r4 bit 0 =
 * caches_off_bit, r9 = MIDR, r1 = 0 (the dispatcher's masked difference). Each returns
 * through lr, uses no stack, keeps r4-r8 and sp, and writes no memory.
 *
 * While caches_off_bit is set the data cache is left alone: the ARMv6 and ARMv7 cleans still
 * invalidate the instruction cache and run their barriers, every other clean returns at once.
 * Only the ARMv7 clean by address uses the range; the others work on the whole cache.
 */
#include "boot/arm.h"
#include "boot/image_layout.h"

/* The ARM946E-S data-cache size field of its largest cache, 1 MiB: 8192 sets, the set in
 * bits 17:5 of an index operand, clear of the way bits 31:30. */
#define ARM946_DSIZE_LARGEST    11

        .syntax unified
        .arm

/*
 * v7_caches_clean (CPUID scheme): whole data cache when ID_MMFR1 offers the whole-cache
 * operation, else line by line over the range (line size from CTR.DminLine). The line loop
 * stops on reaching the last line instead of stepping past it, so a range that ends at the
 * top of the address space does not wrap; an empty range (end at or below start) cleans
 * nothing. The barriers are the CP15 operations, which SCTLR.CP15BEN (set here) enables at
 * PL1 on ARMv6 and ARMv7 alike, and the DSB and ISB instructions in HYP mode. The whole-cache
 * operation, which only ARMv6 processors of the CPUID scheme have, is reached by a branch, not
 * made conditional, so that an ARMv7 processor never meets it (see CACHE_OP in boot/arm.h).
 * Changes r0, r1, r2, r10, r11 and the flags.
 */
FUNC v7_caches_clean, .text.boot.cache_clean
        ENABLE_CP15_BARRIERS r1, r2
        tst     r4, #CACHES_OFF_BIT
        bne     3f
        READ_SYSREG(r1, ID_MMFR1)
        tst     r1, #0xf0000                    /* whole level-1 data cache operations */
        beq     1f                              /* ARMv7 has none: not even reached there */
        mov     r1, #0
        CACHE_OP(r1, DCACHE_CLEAN_INV_ALL)
        b       3f
1:      cmp     r0, r11
        bhs     3f                              /* empty range */
        READ_SYSREG(r1, CTR)
        mov     r1, r1, lsr #16
        and     r1, r1, #0xf
        mov     r2, #4
        mov     r2, r2, lsl r1                  /* r2 = line size in bytes */
        sub     r10, r2, #1
        bic     r0, r0, r10                     /* first line */
        sub     r11, r11, #1
        bic     r11, r11, r10                   /* last line */
2:      CACHE_OP(r0, DCCIMVAC)
        cmp     r0, r11
        addlo   r0, r0, r2
        blo     2b
3:      mov     r1, #0
        TEST_HYP_MODE r2
        beq     4f
        CACHE_OP(r1, CP15DSB)
        CACHE_OP(r1, ICIALLU)
        CACHE_OP(r1, CP15DSB)
        CACHE_OP(r1, CP15ISB)
        mov     pc, lr
4:      DSB                                     /* HYP mode: see TEST_HYP_MODE */
        CACHE_OP(r1, ICIALLU)
        DSB
        ISB
        mov     pc, lr
ENDFUNC v7_caches_clean

/* v6_caches_clean (ARM11): whole data cache (unless caches_off_bit), instruction cache, whole
 * unified cache (unless caches_off_bit), barrier. Changes r1. */
FUNC v6_caches_clean, .text.boot.cache_clean
        mov     r1, #0
        tst     r4, #CACHES_OFF_BIT
        bne     1f
        CACHE_OP(r1, DCACHE_CLEAN_INV_ALL)
        CACHE_OP(r1, ICIALLU)
        CACHE_OP(r1, UCACHE_CLEAN_INV_ALL)
        CACHE_OP(r1, CP15DSB)
        mov     pc, lr
1:      CACHE_OP(r1, ICIALLU)
        CACHE_OP(r1, CP15DSB)
        mov     pc, lr
ENDFUNC v6_caches_clean

/* test_clean_caches_clean (ARM926 and other ARMv5TEJ): test, clean and invalidate until the
 * data cache reports no dirty line; instruction cache invalidated, write buffer drained.
 * Changes only the flags (r1 is 0 from the dispatcher and serves as the operand). */
FUNC test_clean_caches_clean, .text.boot.cache_clean
        tst     r4, #CACHES_OFF_BIT
        movne   pc, lr
1:      TEST_CACHE_OP(DCACHE_TEST_CLEAN_INV)
        bne     1b
        CACHE_OP(r1, ICIALLU)
        CACHE_OP(r1, CP15DSB)
        mov     pc, lr
ENDFUNC test_clean_caches_clean

/*
 * v4_read_flush (StrongARM and other ARMv4/ARMv5TE): replace every data-cache line by reading
 * a cache's worth of the image's own code, upward from here, then invalidate the caches and
 * drain the write buffer. Size and line from CTR, or 64 KiB in 32-byte lines when CTR reads as
 * MIDR (no CTR); at most 192 KiB, which lies inside the image (code, payload, BSS, stack and
 * boot heap). Changes r1, r2, r3, r11 and the flags.
 */
FUNC v4_read_flush, .text.boot.cache_clean
        tst     r4, #CACHES_OFF_BIT
        movne   pc, lr
        mov     r1, #0x10000                    /* size */
        mov     r2, #32                         /* line */
        READ_SYSREG(r3, CTR)
        cmp     r3, r9
        beq     1f
        mov     r11, r3, lsr #18
        and     r11, r11, #7
        mov     r1, #0x400
        mov     r1, r1, lsl r11                 /* 1 KiB << size field */
        tst     r3, #0x4000
        addne   r1, r1, r1, lsr #1              /* M set: one and a half times */
        mov     r11, r3, lsr #12
        and     r11, r11, #3
        mov     r2, #8
        mov     r2, r2, lsl r11                 /* 8 << line-length field */
1:      adr     r3, v4_read_flush
        bic     r3, r3, #0x3f
        add     r11, r3, r1
2:      ldr     r1, [r3], r2
        cmp     r3, r11
        blo     2b
        mov     r1, #0
        CACHE_OP(r1, ICIALLU)
        CACHE_OP(r1, DCACHE_INVALIDATE_ALL)
        CACHE_OP(r1, CP15DSB)
        mov     pc, lr
ENDFUNC v4_read_flush

/* dcache_clean_whole (FA526): whole data cache cleaned and invalidated, instruction cache
 * invalidated, write buffer drained. Changes r1. */
FUNC dcache_clean_whole, .text.boot.cache_clean
        tst     r4, #CACHES_OFF_BIT
        movne   pc, lr
        mov     r1, #0
        CACHE_OP(r1, DCACHE_CLEAN_INV_ALL)
        CACHE_OP(r1, ICIALLU)
        CACHE_OP(r1, CP15DSB)
        mov     pc, lr
ENDFUNC dcache_clean_whole

/*
 * mpu_split_clean_by_index (ARM940T, ARM946E-S): clean and invalidate every line of the data
 * cache by index, in the running processor's own index format, so that every dirty line is
 * written back before the disable invalidates the cache; then the instruction cache is
 * invalidated and the write buffer drained. The two processors share row 5 and tell apart by
 * MIDR's part number (bits 15:4): 0x940 is the ARM940T, every other part the ARM946E-S.
 * Changes r0, r1, r2, r3, r10, r11 and the flags.
 */
FUNC mpu_split_clean_by_index, .text.boot.cache_clean
        tst     r4, #CACHES_OFF_BIT
        movne   pc, lr
        mov     r1, r9, lsl #16
        mov     r1, r1, lsr #20                 /* part number */
        cmp     r1, #0x940
        beq     arm940_dcache_clean_by_index
        READ_SYSREG(r3, CTR)
        /* falls through into arm946_dcache_clean_by_index */
ENDFUNC mpu_split_clean_by_index

/*
 * arm946_dcache_clean_by_index: the ARM946E-S data cache, 4-way set associative with 32-byte
 * lines. An index operand holds the way in bits 31:30 and the set in bits N:5, where the set
 * count is the cache size / 128: N = 9 for 4 KiB, 10 for 8 KiB, ... 17 for 1 MiB. The size is
 * the data-cache size field of the cache type register (bits 21:18: 3 for 4 KiB up to 11 for
 * 1 MiB, with the multiplier bit 14 clear).
 * The processor itself always reports its size there. A register that gives no such size
 * (QEMU's model reads 0x0f004006: associativity 0 with the multiplier bit set, the encoding
 * of an absent cache) is taken as the largest, 1 MiB: its operands include, bit for bit, the
 * operands of every smaller size, so every (way, set) of the data cache is reached whatever
 * its size. To skip the clean instead would lose the dirty lines.
 * Also entered directly, by a test program, with a cache type register value of its choosing.
 * In: r3 = cache type register value. Changes r0, r1, r2, r3, r10, r11 and the flags.
 */
FUNC arm946_dcache_clean_by_index, .text.boot.cache_clean
        tst     r3, #(1 << 14)                  /* M set: not a size this processor has */
        movne   r3, #ARM946_DSIZE_LARGEST
        moveq   r3, r3, lsr #18
        andeq   r3, r3, #0xf                    /* size field */
        cmp     r3, #3
        rsbshs  r2, r3, #ARM946_DSIZE_LARGEST
        movlo   r3, #ARM946_DSIZE_LARGEST       /* outside 4 KiB to 1 MiB: 1 MiB */
        mov     r2, #128
        mov     r2, r2, lsl r3
        sub     r2, r2, #32                     /* r2 = the last set, (sets - 1) << 5 */
        mov     r11, #32                        /* r11 = one set */
        mov     r1, #0xc0000000                 /* r1 = way 3 */
        mov     r10, #0x40000000                /* r10 = one way */
        b       split_dcache_clean_loop
ENDFUNC arm946_dcache_clean_by_index

/*
 * arm940_dcache_clean_by_index: the ARM940T data cache, 4 KiB in 4 segments of 64 lines of 16
 * bytes. An index operand holds the line in bits 31:26 and the segment in bits 5:4.
 * Also entered directly by a test program. In: nothing. Changes r0, r1, r2, r10, r11 and the
 * flags.
 */
FUNC arm940_dcache_clean_by_index, .text.boot.cache_clean
        mov     r2, #0xfc000000                 /* r2 = line 63 */
        mov     r11, #0x04000000                /* r11 = one line */
        mov     r1, #0x30                       /* r1 = segment 3 */
        mov     r10, #0x10                      /* r10 = one segment */
        /* falls through into split_dcache_clean_loop */
ENDFUNC arm940_dcache_clean_by_index

/*
 * split_dcache_clean_loop: clean and invalidate the data-cache entries (outer | inner) for
 * outer = r1, r1 - r10, ... 0 and, within each, inner = r2, r2 - r11, ... 0 (each a multiple
 * of its step); then invalidate the instruction cache and drain the write buffer.
 * In: r1 = last outer value, r10 = outer step, r2 = last inner value, r11 = inner step.
 * Changes r0, r1, r3 and the flags.
 */
FUNC split_dcache_clean_loop, .text.boot.cache_clean
1:      mov     r3, r2
2:      orr     r0, r1, r3
        CACHE_OP(r0, DCACHE_CLEAN_INV_INDEX)
        subs    r3, r3, r11
        bhs     2b                              /* until the inner value passes 0 */
        subs    r1, r1, r10
        bhs     1b                              /* until the outer value passes 0 */
        mov     r1, #0
        CACHE_OP(r1, ICIALLU)
        CACHE_OP(r1, CP15DSB)
        mov     pc, lr
ENDFUNC split_dcache_clean_loop

/* mpu_unified_cache_invalidate (ARM740T): the unified cache invalidated; nothing is written
 * back. Changes r1. */
FUNC mpu_unified_cache_invalidate, .text.boot.cache_clean
        tst     r4, #CACHES_OFF_BIT
        movne   pc, lr
        mov     r1, #0
        CACHE_OP(r1, CACHE_INVALIDATE_UNIFIED)
        mov     pc, lr
ENDFUNC mpu_unified_cache_invalidate
