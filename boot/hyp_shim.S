/*
 * HYP shim: the way back up to HYP mode for start-up code that entered in HYP mode and does
 * its own work in SVC mode.
 *
 * hyp_shim_install points HVBAR at hyp_shim_vectors and resets the HYP configuration. From
 * then on SVC-mode code reaches the shim with HVC (any immediate), which is taken as a HYP
 * trap to offset 0x14 of the table:
 *
 *   r0 = 0   HVBAR := r1; returns r0 = 0 by ERET to the instruction after the HVC
 *   r0 = 1   continues at r1 in HYP mode; does not return
 *   other    changes nothing; returns r0 = 0x0badca11 (the word behind the table) by ERET
 *
 * The shim has no state of its own beyond HVBAR and uses no stack. A call runs with the
 * exception masks that HYP mode sets on entry; the ERET restores the caller's CPSR, flags
 * included, from SPSR_hyp.
 */
#include "boot/arm.h"

        .syntax unified
        .arm

/*
 * hyp_shim_vectors: the shim's HYP vector table, on a 32-byte boundary (HVBAR ignores the low
 * five address bits). Only the HYP trap vector is used; every other vector branches to itself,
 * so an unexpected exception taken to HYP mode stops the processor where it is.
 */
        .section .text.boot.hyp_shim, "ax", %progbits
        .balign 32
        .global hyp_shim_vectors
        .type   hyp_shim_vectors, %function
hyp_shim_vectors:
        b       .                               /* 0x00 not used */
        b       .                               /* 0x04 undefined instruction in HYP mode */
        b       .                               /* 0x08 HVC in HYP mode */
        b       .                               /* 0x0c prefetch abort in HYP mode */
        b       .                               /* 0x10 data abort in HYP mode */
        b       hyp_shim_trap                   /* 0x14 HYP trap: HVC from a non-HYP mode */
        b       .                               /* 0x18 IRQ */
        b       .                               /* 0x1c FIQ */
        .size   hyp_shim_vectors, . - hyp_shim_vectors
        .global hyp_shim_bad_call
        .type   hyp_shim_bad_call, %object
hyp_shim_bad_call:
        .word   0x0badca11                      /* the answer to a call the shim does not know */
        .size   hyp_shim_bad_call, 4

/*
 * hyp_shim_trap: the handler behind the HYP trap vector, in HYP mode.
 * In: r0 = call number, r1 = argument. Out: r0 = result (calls 0 and others), by ERET.
 * Changes r0 only (and HVBAR for call 0); call 1 branches to r1 with r0-r12 as they came.
 */
FUNC hyp_shim_trap, .text.boot.hyp_shim
        cmp     r0, #1
        bhi     2f                              /* unknown call */
        beq     1f
        WRITE_SYSREG(r1, HVBAR)                 /* call 0 */
        ISB
        mov     r0, #0
        ERET
1:      mov     pc, r1                          /* call 1: go on at r1 in HYP mode */
2:      ldr     r0, hyp_shim_bad_call
        ERET
ENDFUNC hyp_shim_trap

/*
 * hyp_shim_install: in HYP mode, install the shim and reset the HYP configuration; in any
 * other mode return at once without touching a system register.
 * In: nothing (any mode, no stack needed). Out: nothing; returns in the mode it was called in.
 * Changes r4 and the condition flags only (its contract also allows r7). Keeps lr.
 * In HYP mode at a run address that is not a multiple of 32 it stops at hyp_shim_misaligned.
 */
FUNC hyp_shim_install, .text.boot.hyp_shim
        mrs     r4, cpsr
        and     r4, r4, #PSR_MODE_MASK
        cmp     r4, #PSR_MODE_HYP
        movne   pc, lr                          /* not HYP: nothing to do */

        adr     r4, hyp_shim_vectors            /* its run address */
        tst     r4, #31
        bne     hyp_shim_misaligned
        WRITE_SYSREG(r4, HVBAR)

        /* No traps, no virtualization, HYP MMU and caches off. */
        mov     r4, #0
        WRITE_SYSREG(r4, HCR)
        WRITE_SYSREG(r4, HCPTR)
        WRITE_SYSREG(r4, HSTR)
        WRITE_SYSREG(r4, HSCTLR)
        ISB

        /* Leave the PL1 event counters as they were partitioned (HPMN), drop every other
         * debug and monitor trap. */
        READ_SYSREG(r4, HDCR)
        and     r4, r4, #HDCR_HPMN_MASK
        WRITE_SYSREG(r4, HDCR)

        /* PL1 gets CP15 barrier instructions, IT blocks, SETEND and writable executable
         * memory as an ARMv7 kernel expects them. */
        READ_SYSREG(r4, SCTLR)
        orr     r4, r4, #SCTLR_CP15BEN
        bic     r4, r4, #(SCTLR_ITD | SCTLR_SED)
        bic     r4, r4, #(SCTLR_WXN | SCTLR_UWXN)
        WRITE_SYSREG(r4, SCTLR)

        /* PL1 reads of MIDR and MPIDR see the real processor. */
        READ_SYSREG(r4, MIDR)
        WRITE_SYSREG(r4, VPIDR)
        READ_SYSREG(r4, MPIDR)
        WRITE_SYSREG(r4, VMPIDR)

        /* GIC with a system-register CPU interface: let HYP and the lower levels use it, and
         * switch the virtual interface off once the interface is known to be there. */
        READ_SYSREG(r4, ID_PFR1)
        tst     r4, #ID_PFR1_GIC_MASK
        beq     1f
        READ_SYSREG(r4, ICC_HSRE)
        orr     r4, r4, #(ICC_HSRE_SRE | ICC_HSRE_ENABLE)
        WRITE_SYSREG(r4, ICC_HSRE)
        ISB
        READ_SYSREG(r4, ICC_HSRE)
        tst     r4, #ICC_HSRE_SRE
        beq     1f
        mov     r4, #0
        WRITE_SYSREG(r4, ICH_HCR)
1:      ISB
        mov     pc, lr

/*
 * The image runs at an address that is not a multiple of 32, so neither HYP vector table is
 * on a 32-byte boundary (HVBAR ignores the low five bits: an HVC would land on the wrong
 * vector, or on the code before the table). Nothing is changed yet; stop here, where a
 * debugger sees why, rather than take a HYP exception into the wrong code later.
 */
        .global hyp_shim_misaligned
hyp_shim_misaligned:
        b       .
ENDFUNC hyp_shim_install

/*
 * hyp_shim_set_vbar (address): shim call 0, HVBAR := address.
 * In: r0 = address. Out: r0 = 0 (the shim's answer). Changes r0 and r1 only.
 * Called in HYP mode (UEFI path with the firmware's HYP MMU on) the HVC is taken to offset
 * 0x08 of the installed table instead; the road relies on that to enter the kernel.
 */
FUNC hyp_shim_set_vbar, .text.boot.hyp_shim
        mov     r1, r0
        mov     r0, #0
        HVC_0
        mov     pc, lr
ENDFUNC hyp_shim_set_vbar

/*
 * hyp_shim_jump (address): shim call 1, continue at address in HYP mode with r0 = 1,
 * r1 = address and r2-r12 as they are here (sp and lr there are HYP mode's own).
 * In: r0 = address. Does not return while the shim is installed.
 */
FUNC hyp_shim_jump, .text.boot.hyp_shim
        mov     r1, r0
        mov     r0, #1
        HVC_0
        mov     pc, lr                          /* reached only if no shim answered call 1 */
ENDFUNC hyp_shim_jump
