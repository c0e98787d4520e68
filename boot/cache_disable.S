/*
 * Cache disable routines, reached only through the disable slots of cpu_cache_op_table
 * (boot/cache_ops.h). Each turns the MMU (or protection unit) and the data cache off and then
 * invalidates; none clears SCTLR.I, so the instruction cache stays enabled, and none looks at
 * caches_off_bit. Each returns through lr, uses no stack, keeps r2-r12 and sp and changes r0
 * and the flags (v7_caches_disable also r1).
 */
#include "boot/arm.h"

        .syntax unified
        .arm

/* v4_caches_disable (ARMv4, ARMv5, ARM11): MMU, data cache and write buffer off; caches and
 * TLBs invalidated. */
FUNC v4_caches_disable, .text.boot.cache_disable
        READ_SYSREG(r0, SCTLR)
        bic     r0, r0, #(SCTLR_M | SCTLR_C | SCTLR_W)
        WRITE_SYSREG(r0, SCTLR)
        mov     r0, #0
        CACHE_OP(r0, CACHES_INVALIDATE_ALL)
        CACHE_OP(r0, TLBIALL)
        mov     pc, lr
ENDFUNC v4_caches_disable

/* v7_caches_disable (CPUID scheme): MMU and data cache off; TLBs (only with a VMSA: on a
 * protection-unit processor such as Cortex-R every TLB operation is UNDEFINED, so it is not
 * even reached there) and branch predictors invalidated, then the barriers, as instructions
 * in HYP mode (see TEST_HYP_MODE in boot/arm.h). Changes r0, r1 and the flags. */
FUNC v7_caches_disable, .text.boot.cache_disable
        READ_SYSREG(r0, SCTLR)
        bic     r0, r0, #(SCTLR_M | SCTLR_C)
        WRITE_SYSREG(r0, SCTLR)
        READ_SYSREG(r1, ID_MMFR0)
        mov     r0, #0
        tst     r1, #0xf                        /* VMSA support, 0 for none */
        beq     2f                              /* branched around, not a conditional MCR */
        CACHE_OP(r0, TLBIALL)
2:      CACHE_OP(r0, BPIALL)
        TEST_HYP_MODE r1
        beq     1f
        CACHE_OP(r0, CP15DSB)
        CACHE_OP(r0, CP15ISB)
        mov     pc, lr
1:      DSB
        ISB
        mov     pc, lr
ENDFUNC v7_caches_disable

/* mpu_split_caches_disable (ARM940T, ARM946E-S): protection unit, data cache and bit 3 off;
 * write buffer drained, data then instruction cache invalidated. */
FUNC mpu_split_caches_disable, .text.boot.cache_disable
        READ_SYSREG(r0, SCTLR)
        bic     r0, r0, #(SCTLR_M | SCTLR_C | SCTLR_W)
        WRITE_SYSREG(r0, SCTLR)
        mov     r0, #0
        CACHE_OP(r0, CP15DSB)
        CACHE_OP(r0, DCACHE_INVALIDATE_ALL)
        CACHE_OP(r0, ICIALLU)
        mov     pc, lr
ENDFUNC mpu_split_caches_disable

/* mpu_unified_caches_disable (ARM740T): protection unit, cache and write buffer off; the
 * unified cache invalidated. */
FUNC mpu_unified_caches_disable, .text.boot.cache_disable
        READ_SYSREG(r0, SCTLR)
        bic     r0, r0, #(SCTLR_M | SCTLR_C | SCTLR_W)
        WRITE_SYSREG(r0, SCTLR)
        mov     r0, #0
        CACHE_OP(r0, CACHE_INVALIDATE_UNIFIED)
        mov     pc, lr
ENDFUNC mpu_unified_caches_disable
