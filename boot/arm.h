/*
 * The ARM processor as the start-up code sees it: every CP15 system register it uses is named
 * once here by its coprocessor encoding, together with the few instructions of later
 * architecture versions that the ARMv4 assembler does not know. Assembly uses the names through
 * READ_SYSREG / WRITE_SYSREG, C++ through the read_ / write_ accessors generated below.
 *
 * Encodings are "coproc, opc1, CRn, CRm, opc2" as in the ARM Architecture Reference Manual.
 */
#ifndef KELTU_BOOT_ARM_H
#define KELTU_BOOT_ARM_H

/* Program status register fields. */
#define PSR_MODE_MASK   0x1f
#define PSR_MODE_USR    0x10
#define PSR_MODE_SVC    0x13
#define PSR_MODE_HYP    0x1a
#define PSR_T           0x20
#define PSR_F           0x40
#define PSR_I           0x80
#define PSR_A           0x100

/* Identification registers. */
#define MIDR        p15, 0, c0, c0, 0
#define CTR         p15, 0, c0, c0, 1
#define MPIDR       p15, 0, c0, c0, 5
#define ID_PFR1     p15, 0, c0, c1, 1
#define ID_MMFR0    p15, 0, c0, c1, 4
#define ID_MMFR1    p15, 0, c0, c1, 5
#define ID_ISAR4    p15, 0, c0, c2, 4

/* PL1 system control, translation and protection-unit registers. */
#define SCTLR       p15, 0, c1, c0, 0
#define TTBR0       p15, 0, c2, c0, 0
#define TTBCR       p15, 0, c2, c0, 2
#define DACR        p15, 0, c3, c0, 0

/* Protection-unit registers (ARM740T, ARM940T, ARM946E-S): region 7 base and size, cacheable
 * and bufferable bits per region, access permissions two bits per region. The data forms also
 * serve a unified cache. */
#define PU_DATA_REGION7     p15, 0, c6, c7, 0
#define PU_INSN_REGION7     p15, 0, c6, c7, 1
#define PU_DATA_CACHEABLE   p15, 0, c2, c0, 0
#define PU_INSN_CACHEABLE   p15, 0, c2, c0, 1
#define PU_BUFFERABLE       p15, 0, c3, c0, 0
#define PU_DATA_ACCESS      p15, 0, c5, c0, 0
#define PU_INSN_ACCESS      p15, 0, c5, c0, 1

/* Cache, branch-predictor and TLB operations (written with MCR; the value is ignored by the
 * whole-cache operations and is an address or set/index for the others). */
#define CACHE_INVALIDATE_UNIFIED    p15, 0, c7, c0, 0   /* ARM740T: whole unified cache */
#define ICIALLU                     p15, 0, c7, c5, 0   /* invalidate whole instruction cache */
#define CP15ISB                     p15, 0, c7, c5, 4   /* instruction synchronisation barrier */
#define BPIALL                      p15, 0, c7, c5, 6   /* invalidate all branch predictors */
#define DCACHE_INVALIDATE_ALL       p15, 0, c7, c6, 0   /* invalidate whole data cache */
#define CACHES_INVALIDATE_ALL       p15, 0, c7, c7, 0   /* invalidate instruction and data caches */
#define CP15DSB                     p15, 0, c7, c10, 4  /* drain write buffer / data barrier */
#define DCACHE_CLEAN_INV_ALL        p15, 0, c7, c14, 0  /* clean and invalidate whole data cache */
#define DCCIMVAC                    p15, 0, c7, c14, 1  /* clean and invalidate data line by address */
#define DCACHE_CLEAN_INV_INDEX      p15, 0, c7, c14, 2  /* clean and invalidate data entry by index */
#define DCACHE_TEST_CLEAN_INV       p15, 0, c7, c14, 3  /* MRC into the flags: Z set when clean */
#define UCACHE_CLEAN_INV_ALL        p15, 0, c7, c15, 0  /* ARMv6: clean and invalidate unified cache */
#define TLBIALL                     p15, 0, c8, c7, 0   /* invalidate instruction and data TLBs */

/* HYP-mode registers (virtualization extensions). */
#define VPIDR       p15, 4, c0, c0, 0
#define VMPIDR      p15, 4, c0, c0, 5
#define HSCTLR      p15, 4, c1, c0, 0
#define HCR         p15, 4, c1, c1, 0
#define HDCR        p15, 4, c1, c1, 1
#define HCPTR       p15, 4, c1, c1, 2
#define HSTR        p15, 4, c1, c1, 3
#define HVBAR       p15, 4, c12, c0, 0
#define ICC_HSRE    p15, 4, c12, c9, 5
#define ICH_HCR     p15, 4, c12, c11, 0

/* SCTLR bits. */
#define SCTLR_M     (1 << 0)
#define SCTLR_A     (1 << 1)
#define SCTLR_C     (1 << 2)
#define SCTLR_W     (1 << 3)
#define SCTLR_P     (1 << 4)
#define SCTLR_CP15BEN (1 << 5)          /* D (32-bit data addressing) on ARMv4 and ARMv5 */
#define SCTLR_I     (1 << 12)
#define SCTLR_RR    (1 << 14)
#define SCTLR_U     (1 << 22)
#define SCTLR_TRE   (1 << 28)
#define SCTLR_ITD   (1 << 7)
#define SCTLR_SED   (1 << 8)
#define SCTLR_WXN   (1 << 19)
#define SCTLR_UWXN  (1 << 20)

/* ID_ISAR4 Barrier_instrs: non-zero when the DMB, DSB and ISB instructions exist. */
#define ID_ISAR4_BARRIER_MASK 0x000f0000
/* ID_PFR1 GIC field: non-zero when the GIC CPU interface has system registers. */
#define ID_PFR1_GIC_MASK 0xf0000000
/* HDCR.HPMN: the event counters that PL1 may use. */
#define HDCR_HPMN_MASK 0x1f
/* ICC_HSRE bits: SRE (system-register interface) and Enable (lower levels may use it). */
#define ICC_HSRE_SRE    (1 << 0)
#define ICC_HSRE_ENABLE (1 << 3)

#ifdef __ASSEMBLER__


/* READ_SYSREG(r0, MIDR) reads MIDR into r0; WRITE_SYSREG(r0, SCTLR) writes r0 to SCTLR. */
#define READ_SYSREG(rt, reg)   mrc_sysreg rt, reg
#define WRITE_SYSREG(rt, reg)  mcr_sysreg rt, reg

        .macro  mrc_sysreg rt, cp, opc1, crn, crm, opc2
        mrc     \cp, \opc1, \rt, \crn, \crm, \opc2
        .endm
        .macro  mcr_sysreg rt, cp, opc1, crn, crm, opc2
        mcr     \cp, \opc1, \rt, \crn, \crm, \opc2
        .endm

/* CACHE_OP(rt, ICIALLU) runs a cache, barrier or TLB operation with rt as its operand;
 * TEST_CACHE_OP(op) reads the operation's result into the condition flags (MRC to APSR_nzcv).
 * There is deliberately no conditional form: on ARMv7 it is IMPLEMENTATION DEFINED whether a
 * coprocessor instruction that the processor does not have, and whose condition fails, still
 * takes the Undefined Instruction exception. An operation that only some processors have is
 * branched around instead. */
#define CACHE_OP(rt, op)            mcr_sysreg rt, op
#define TEST_CACHE_OP(op)           mrc_flags op
        .macro  mrc_flags cp, opc1, crn, crm, opc2
        mrc     \cp, \opc1, APSR_nzcv, \crn, \crm, \opc2
        .endm

/* ARMv7 and virtualization-extension instructions, encoded by hand so that the start-up code
 * can be assembled for ARMv4 and still run them where the processor has them. */
#define ISB                 .inst 0xf57ff06f
#define DSB                 .inst 0xf57ff04f
#define ERET                .inst 0xe160006e
#define HVC_0               .inst 0xe1400070
#define MSR_ELR_HYP_LR      .inst 0xe12ef30e
/* Full-width SPSR write (msr spsr_cxsf, rN) works in HYP mode, where the spsr_hyp form is UNDEFINED. */

/*
 * TEST_HYP_MODE rt: Z set when the processor runs in HYP mode. Changes rt and the flags.
 * In HYP mode the CP15 barrier operations (CP15DSB, CP15ISB, c7, c10, 5) are enabled by
 * HSCTLR.CP15BEN, which is the firmware's: where the bit is implemented (on every ARMv8
 * processor, optionally on ARMv7) and clear, as firmware leaves it, they are UNDEFINED. Code
 * that can run in HYP mode uses the DSB and ISB instructions there instead: HYP mode exists only
 * on ARMv7 and later, which always have them, and the kernel finds HSCTLR as the firmware left
 * it. At PL1 the CP15 forms stay, because the CPUID-scheme routines also serve ARMv6
 * processors, which have no barrier instructions, and set SCTLR.CP15BEN themselves.
 */
        .macro  TEST_HYP_MODE rt
        mrs     \rt, cpsr
        and     \rt, \rt, #PSR_MODE_MASK
        cmp     \rt, #PSR_MODE_HYP
        .endm

/* TEST_ENTERED_IN_HYP rt: Z set when the saved program status register of the mode the road
 * runs in says that the image was entered in HYP mode. Changes rt and the flags. */
        .macro  TEST_ENTERED_IN_HYP rt
        mrs     \rt, spsr
        and     \rt, \rt, #PSR_MODE_MASK
        cmp     \rt, #PSR_MODE_HYP
        .endm

/*
 * ENABLE_CP15_BARRIERS rt, rs (CPUID-scheme processors, at PL1): sets SCTLR.CP15BEN when it is
 * clear, so that the CP15 barrier operations that follow are allowed, and synchronises the
 * write: with the ISB instruction where ID_ISAR4 reports the barrier instructions (every
 * ARMv7 processor), with the CP15 form elsewhere (an ARMv6 processor of the CPUID scheme, which
 * has no ISB instruction, no CP15BEN bit and always allows the CP15 form). Changes rt, rs and
 * the flags.
 */
        .macro  ENABLE_CP15_BARRIERS rt, rs
        READ_SYSREG(\rt, SCTLR)
        tst     \rt, #SCTLR_CP15BEN
        bne     .Lcp15ben_done\@
        orr     \rt, \rt, #SCTLR_CP15BEN
        WRITE_SYSREG(\rt, SCTLR)
        READ_SYSREG(\rs, ID_ISAR4)
        tst     \rs, #ID_ISAR4_BARRIER_MASK
        beq     .Lcp15ben_v6\@
        ISB
        b       .Lcp15ben_done\@
.Lcp15ben_v6\@:
        mov     \rs, #0
        CACHE_OP(\rs, CP15ISB)
.Lcp15ben_done\@:
        .endm

/* Assembly routines are written between FUNC and ENDFUNC, which give the symbol its type and
 * size; each sits in the named section that fixes its place in the image. */
        .macro  FUNC name, section
        .section \section, "ax", %progbits
        .global \name
        .type   \name, %function
\name:
        .endm
        .macro  ENDFUNC name
        .size   \name, . - \name
        .endm

#else /* C++ */

#include <stdint.h>

#define KELTU_SYSREG_STR2(cp, opc1, crn, crm, opc2) #cp ", " #opc1 ", %0, " #crn ", " #crm ", " #opc2
#define KELTU_SYSREG_STR(...) KELTU_SYSREG_STR2(__VA_ARGS__)

#define KELTU_DEFINE_SYSREG_RW(name, reg)                                              \
    static inline uint32_t read_##name()                                               \
    {                                                                                  \
        uint32_t v;                                                                    \
        asm volatile("mrc " KELTU_SYSREG_STR(reg) : "=r"(v));                          \
        return v;                                                                      \
    }                                                                                  \
    static inline void write_##name(uint32_t v)                                        \
    {                                                                                  \
        asm volatile("mcr " KELTU_SYSREG_STR(reg) : : "r"(v) : "memory");              \
    }

#if defined(__arm__)
KELTU_DEFINE_SYSREG_RW(midr, MIDR)
KELTU_DEFINE_SYSREG_RW(id_mmfr0, ID_MMFR0)
KELTU_DEFINE_SYSREG_RW(sctlr, SCTLR)
KELTU_DEFINE_SYSREG_RW(hsctlr, HSCTLR)
#endif

#endif /* __ASSEMBLER__ */

#endif
