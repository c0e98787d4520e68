/*
 * Cache and MMU enable routines, reached only through the enable slots of cpu_cache_op_table
 * (boot/cache_ops.h). Entered with r4 = kernel_destination (caches_off_bit clear) and lr = the
 * return into the caller of caches_enable; each returns through lr (the MMU enables keep it in
 * r12 while they call the two shared routines). None uses a stack; all keep r4, r5, r7, r8, sp.
 *
 * The MMU enables map the whole address space 1:1 in 1 MiB sections from a first-level table of
 * 4096 entries at D = (r4 - 16 KiB) rounded down to 16 KiB, cached over the 256 MiB that start
 * at D's 256 KiB boundary and uncached elsewhere; the sections holding the code that runs with
 * the MMU on stay cached and executable wherever the image runs.
 */
#include "boot/arm.h"
#include "boot/cache_ops.h"
#include "boot/image_layout.h"

        .syntax unified
        .arm

/*
 * build_identity_section_map
 * In: r4 = kernel_destination (bit 0 has no effect), r6 = attribute value A (bits 4:0).
 * Out: r3 = D, the page directory. Changes r0, r1, r2, r9, r10 and the flags.
 * Writes the 4096 entries of the directory, then the code sections again, and nothing else.
 *
 * The window test is done on section indices, not on 32-bit addresses: section i is cached
 * when W <= i * 1 MiB < W + 256 MiB, that is for i from ceil(W / 1 MiB) through 255 more. For a
 * directory at 0xF0000000 or above the window end would pass 4 GiB; counted in sections it
 * simply stops at the last entry (4095), so such a window keeps every section from W to the top
 * of the address space cached instead of wrapping round to hold none.
 */
FUNC build_identity_section_map, .text.boot.cache_enable
        sub     r3, r4, #BOOT_PGDIR_ROOM
        mov     r3, r3, lsr #14
        mov     r3, r3, lsl #14                 /* D: 16 KiB aligned */
        mov     r10, r3, lsr #18
        mov     r10, r10, lsl #18               /* W = D aligned down to 256 KiB */
        movs    r2, r10, lsl #12                /* W's offset within its MiB, if any */
        mov     r9, r10, lsr #20
        addne   r9, r9, #1                      /* r9 = first window section, ceil(W / 1 MiB) */
        add     r10, r9, #CACHE_WINDOW_SECTIONS /* r10 = first section past the window */
        mov     r0, r3
        mov     r1, #0                          /* section index */
1:      mov     r2, r1, lsl #20
        orr     r2, r2, #SECTION_ACCESS_FULL
        cmp     r1, r9
        cmphs   r10, r1
        orrhi   r2, r2, r6                      /* r9 <= i < r10: in the window */
        orrls   r2, r2, #SECTION_UNCACHED
        str     r2, [r0], #4
        add     r1, r1, #1
        cmp     r1, #PGDIR_ENTRIES
        blo     1b

        /* Every section from the first to the last byte of the code that runs with the MMU on
         * (mmu_code_start to mmu_code_end, image.lds): cached and executable wherever the image
         * or its copy lies, so that no return into a caller below this code's own section and
         * no routine beyond it takes a permission fault. The range is formed from this code's
         * own address; an end that passes 4 GiB wraps below the start and is taken as the
         * top of the address space, so nothing beyond the directory's 4096 entries is written. */
        ldr     r1, .Lmmu_code_start_rel
.Lmcs_pc:
        add     r1, pc, r1
        ldr     r2, .Lmmu_code_end_rel
.Lmce_pc:
        add     r2, pc, r2
        sub     r2, r2, #1                      /* last byte */
        cmp     r2, r1
        mvnlo   r2, #0                          /* wrapped past 4 GiB: up to the top */
        mov     r1, r1, lsr #20                 /* first code section */
        mov     r2, r2, lsr #20                 /* last code section */
        orr     r9, r6, #SECTION_ACCESS_FULL
        orr     r9, r9, #4                      /* cached, executable */
2:      orr     r0, r9, r1, lsl #20
        str     r0, [r3, r1, lsl #2]
        add     r1, r1, #1
        cmp     r1, r2
        bls     2b
        mov     pc, lr

.Lmmu_code_start_rel:
        .word   mmu_code_start - (.Lmcs_pc + 8)
.Lmmu_code_end_rel:
        .word   mmu_code_end - (.Lmce_pc + 8)
ENDFUNC build_identity_section_map

/*
 * mmu_enable_common
 * In: r0 = new SCTLR value (M, C and W are added here), r3 = D. Changes r0, r1.
 * TTBR0 = D, every domain manager, then SCTLR written and read back. The write, the read-back
 * and the return sit in one 32-byte block (one cache line, fetched together before the MMU
 * comes on), and the return address is formed from the read-back value (lr - (value >> 32),
 * which is lr) so that the return waits for the write to take effect.
 */
        .section .text.boot.cache_enable, "ax", %progbits
        .balign 32
FUNC mmu_enable_common, .text.boot.cache_enable
        orr     r0, r0, #(SCTLR_M | SCTLR_C | SCTLR_W)
        WRITE_SYSREG(r3, TTBR0)
        mvn     r1, #0
        WRITE_SYSREG(r1, DACR)                  /* all 16 domains manager */
.Lsctlr_block:
        WRITE_SYSREG(r0, SCTLR)
        READ_SYSREG(r0, SCTLR)
        sub     pc, lr, r0, lsr #32
        .if     (.Lsctlr_block - mmu_enable_common) + 12 > 32
        .error  "SCTLR write, read-back and return must share one 32-byte block"
        .endif
ENDFUNC mmu_enable_common

/*
 * v6_caches_enable (ARM11): alignment checking off, unaligned access on, then the ARMv4 steps.
 * Changes r0-r3, r6, r9, r10, r12, lr.
 */
FUNC v6_caches_enable, .text.boot.cache_enable
        READ_SYSREG(r0, SCTLR)
        bic     r0, r0, #SCTLR_A
        orr     r0, r0, #SCTLR_U
        WRITE_SYSREG(r0, SCTLR)
        /* falls through into v4_caches_enable */
ENDFUNC v6_caches_enable

/*
 * v4_caches_enable (ARMv4 and ARMv5 MMUs, and ARM11 through v6_caches_enable): identity map,
 * TLBs invalidated, write buffer drained, then MMU, caches, write buffer on with P, D, I and
 * round-robin replacement. The drain comes after the TLB operation: on ARMv6 the same
 * operation is the data synchronization barrier, which a TLB operation needs to complete
 * before the MMU goes on; on ARMv4 and ARMv5 the order does not matter.
 * Changes r0-r3, r6, r9, r10, r12, lr.
 */
FUNC v4_caches_enable, .text.boot.cache_enable
        mov     r12, lr
        mov     r6, #SECTION_V4_CACHED
        bl      build_identity_section_map
        mov     r0, #0
        CACHE_OP(r0, TLBIALL)
        CACHE_OP(r0, CP15DSB)                   /* the table is out, the TLB operation done */
        READ_SYSREG(r0, SCTLR)
        orr     r0, r0, #(SCTLR_P | SCTLR_CP15BEN)
        orr     r0, r0, #(SCTLR_I | SCTLR_RR)
        bl      mmu_enable_common
        mov     r0, #0
        CACHE_OP(r0, TLBIALL)
        mov     pc, r12
ENDFUNC v4_caches_enable

/*
 * v4_caches_enable_inval_first (FA526): caches invalidated before they are turned on; only I of
 * the optional bits is set. Changes r0-r3, r6, r9, r10, r12, lr.
 */
FUNC v4_caches_enable_inval_first, .text.boot.cache_enable
        mov     r12, lr
        mov     r6, #SECTION_V4_CACHED
        bl      build_identity_section_map
        mov     r0, #0
        CACHE_OP(r0, CACHES_INVALIDATE_ALL)
        CACHE_OP(r0, CP15DSB)
        CACHE_OP(r0, TLBIALL)
        READ_SYSREG(r0, SCTLR)
        orr     r0, r0, #SCTLR_I
        bl      mmu_enable_common
        mov     r0, #0
        CACHE_OP(r0, TLBIALL)
        mov     pc, r12
ENDFUNC v4_caches_enable_inval_first

/*
 * v7_caches_enable (CPUID scheme). With a VMSA: identity map with executable cached sections,
 * short descriptors through TTBR0 over the whole address space, domain 0 client (so the
 * execute-never bit of the uncached sections applies), then TLBs and branch predictors
 * invalidated and a DSB, which a TLB operation needs to complete, before the ISB and the
 * SCTLR write that turns the MMU on. Without one (a protection-unit processor such as
 * Cortex-R): only the caches and SCTLR bits, no memory written and no TLB touched.
 * Never runs in HYP mode (the road drops to SVC mode first), so the CP15 barriers serve here.
 * Changes r0-r3, r6, r9-r12, lr.
 */
FUNC v7_caches_enable, .text.boot.cache_enable
        ENABLE_CP15_BARRIERS r0, r1
        mov     r12, lr
        READ_SYSREG(r11, ID_MMFR0)
        ands    r11, r11, #0xf                  /* r11 = VMSA support, 0 for none */
        movne   r6, #SECTION_V7_CACHED
        blne    build_identity_section_map      /* r3 = D */
        mov     r0, #0
        CACHE_OP(r0, CP15DSB)                   /* the directory is in memory */
        cmp     r11, #0
        READ_SYSREG(r0, SCTLR)
        bic     r0, r0, #(SCTLR_TRE | SCTLR_A)
        orr     r0, r0, #(SCTLR_C | SCTLR_W | SCTLR_P | SCTLR_CP15BEN)
        orr     r0, r0, #(SCTLR_I | SCTLR_RR)
        orr     r0, r0, #SCTLR_U
        beq     2f
        orr     r0, r0, #SCTLR_M
        READ_SYSREG(r1, TTBCR)
        bic     r1, r1, #0x80000000             /* EAE: short descriptors */
        bic     r1, r1, #0x17                   /* PD0 clear, N = 0: TTBR0 covers everything */
        WRITE_SYSREG(r3, TTBR0)
        mvn     r2, #2
        WRITE_SYSREG(r2, DACR)                  /* domain 0 client, 1-15 manager */
        WRITE_SYSREG(r1, TTBCR)
        mov     r1, #0
        CACHE_OP(r1, TLBIALL)
        CACHE_OP(r1, BPIALL)
        CACHE_OP(r1, CP15DSB)                   /* TLB and predictor invalidation complete */
2:      mov     r1, #0
        CACHE_OP(r1, CP15ISB)
        WRITE_SYSREG(r0, SCTLR)
        READ_SYSREG(r0, SCTLR)
        CACHE_OP(r1, CP15ISB)
        mov     pc, r12
ENDFUNC v7_caches_enable

/*
 * mpu_split_caches_enable (ARM940T, ARM946E-S): region 7 covers 4 GiB, cached, buffered, full
 * access for instructions and data; protection unit, data cache, write buffer and instruction
 * cache on. Writes no memory, ignores r4. Changes r0.
 */
FUNC mpu_split_caches_enable, .text.boot.cache_enable
        mov     r0, #0x3f                       /* base 0, size 4 GiB, enabled */
        WRITE_SYSREG(r0, PU_DATA_REGION7)
        WRITE_SYSREG(r0, PU_INSN_REGION7)
        mov     r0, #0x80                       /* region 7 only */
        WRITE_SYSREG(r0, PU_DATA_CACHEABLE)
        WRITE_SYSREG(r0, PU_INSN_CACHEABLE)
        WRITE_SYSREG(r0, PU_BUFFERABLE)
        mov     r0, #0xc000                     /* region 7 full access, the others none */
        WRITE_SYSREG(r0, PU_INSN_ACCESS)
        WRITE_SYSREG(r0, PU_DATA_ACCESS)
        mov     r0, #0
        CACHE_OP(r0, CP15DSB)
        CACHE_OP(r0, ICIALLU)
        CACHE_OP(r0, DCACHE_INVALIDATE_ALL)
        READ_SYSREG(r0, SCTLR)
        orr     r0, r0, #(SCTLR_M | SCTLR_C | SCTLR_W | SCTLR_CP15BEN)
        orr     r0, r0, #SCTLR_I
        WRITE_SYSREG(r0, SCTLR)
        mov     r0, #0
        CACHE_OP(r0, ICIALLU)
        CACHE_OP(r0, DCACHE_INVALIDATE_ALL)
        mov     pc, lr
ENDFUNC mpu_split_caches_enable

/*
 * mpu_unified_caches_enable (ARM740T): region 7 covers 4 GiB, cached, buffered, full access;
 * protection unit, unified cache and write buffer on. Writes no memory, ignores r4. Changes r0.
 */
FUNC mpu_unified_caches_enable, .text.boot.cache_enable
        mov     r0, #0x3f
        WRITE_SYSREG(r0, PU_DATA_REGION7)
        mov     r0, #0x80
        WRITE_SYSREG(r0, PU_DATA_CACHEABLE)
        WRITE_SYSREG(r0, PU_BUFFERABLE)
        mov     r0, #0xc000
        WRITE_SYSREG(r0, PU_DATA_ACCESS)
        mov     r0, #0
        CACHE_OP(r0, CACHE_INVALIDATE_UNIFIED)
        READ_SYSREG(r0, SCTLR)
        orr     r0, r0, #(SCTLR_M | SCTLR_C | SCTLR_W)
        WRITE_SYSREG(r0, SCTLR)
        mov     r0, #0
        CACHE_OP(r0, CACHE_INVALIDATE_UNIFIED)
        mov     pc, lr
ENDFUNC mpu_unified_caches_enable
