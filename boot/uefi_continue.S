/*
 * uefi_boot_continue: the start-up code's entry for the UEFI loader, called once after the exit
 * from boot services. It settles the processor mode and the caches for the firmware's state,
 * cleans the data cache over its own hand-over code and over the device tree, switches to the
 * image's stack and joins the road at the GOT fix-up (no RAM-start finder, no overlap test, no
 * move).
 *
 * In:  r0 = kernel destination (bit 0 clear), r1 = device tree, r2 = the tree's total size.
 * Out: never returns. Sets r4 = kernel_destination (with CACHES_OFF_BIT when the road must turn
 *      its own caches on), r7 = 0xffffffff, r8 = the tree, sp = stack top, and the saved program
 *      status register of the mode it goes on in, whose mode field tells the road whether the
 *      kernel is to be entered in HYP mode. r5 holds the tree size and r6 the destination
 *      while the shim is installed.
 *
 * Firmware state                 goes on in                           caches for the unpacking
 * HYP, HYP MMU on                HYP, HVBAR = kernel_entry_hyp_vectors  the firmware's
 * HYP, HYP MMU off               SVC, I, F and A masked (shim in)       the road's own
 * any other mode, MMU on         the firmware's mode and masks          the firmware's
 * any other mode, MMU off        the firmware's mode and masks          the road's own
 */
#include "boot/arm.h"
#include "boot/image_layout.h"

        .syntax unified
        .arm

#define HSCTLR_TE       (1 << 30)

FUNC uefi_boot_continue, .text.boot.uefi_continue
        mov     r4, r0                          /* kernel_destination, caches_off_bit clear */
        mov     r8, r1                          /* boot_data_ptr = the new tree */
        mov     r5, r2                          /* tree size, for the clean below */

        /* The hand-over code must reach memory before any MMU or cache goes off. */
        ldr     r0, .Lblock_start_rel
.Lbs_pc:
        add     r0, pc, r0
        ldr     r1, .Lblock_end_rel
.Lbe_pc:
        add     r1, pc, r1
        bl      caches_clean_invalidate

        mrs     r0, cpsr
        msr     spsr_cxsf, r0                   /* entry mode, for the road's HYP test */
        and     r1, r0, #PSR_MODE_MASK
        cmp     r1, #PSR_MODE_HYP
        bne     .Lnot_hyp

        READ_SYSREG(r1, HSCTLR)
        tst     r1, #SCTLR_M
        beq     .Lhyp_mmu_off
        /* HYP with the firmware's HYP MMU on: stay in HYP mode under its mapping. HYP
         * exceptions are to be taken in ARM state; the final HVC goes through vector 0x08. */
        bic     r1, r1, #HSCTLR_TE
        WRITE_SYSREG(r1, HSCTLR)
        ldr     r0, .Lkhv_rel
.Lkhv_pc:
        add     r0, pc, r0
        WRITE_SYSREG(r0, HVBAR)
        ISB
        b       .Lclean_tree

.Lhyp_mmu_off:
        /* HYP with its MMU off: install the shim and drop to SVC mode as the bare-metal entry
         * does; the road then turns its own caches on. */
        mov     r6, r4
        bl      hyp_shim_install                /* changes r4, r7 and the flags */
        mrs     r0, cpsr
        bic     r0, r0, #PSR_MODE_MASK
        orr     r0, r0, #(PSR_I | PSR_F | PSR_MODE_SVC)
        orr     r0, r0, #PSR_A
        msr     spsr_cxsf, r0
        adr     lr, 1f
        MSR_ELR_HYP_LR
        ERET
1:      mov     r0, #PSR_MODE_HYP
        msr     spsr_cxsf, r0                   /* SPSR_svc: entered in HYP mode */
        orr     r4, r6, #CACHES_OFF_BIT
        b       .Lclean_tree

.Lnot_hyp:
        /* Mode and interrupt masks stay as the firmware had them. */
        READ_SYSREG(r1, SCTLR)
        tst     r1, #SCTLR_M
        orreq   r4, r4, #CACHES_OFF_BIT

.Lclean_tree:
        mov     r0, r8
        add     r1, r8, r5
        bl      caches_clean_invalidate         /* the whole tree (data cache skipped if off) */

        adr     r0, uefi_stack_top_word
        ldr     r1, [r0]
        add     sp, r0, r1
        mvn     r7, #0                          /* board_type 0xffffffff */
        b       boot_fixup_and_run

.Lblock_start_rel:
        .word   cache_block_start - (.Lbs_pc + 8)
.Lblock_end_rel:
        .word   cache_block_end - (.Lbe_pc + 8)
.Lkhv_rel:
        .word   kernel_entry_hyp_vectors - (.Lkhv_pc + 8)
ENDFUNC uefi_boot_continue

/* The stack top, relative to this word's own address. */
        .global uefi_stack_top_word
uefi_stack_top_word:
        .word   stack_top - uefi_stack_top_word
