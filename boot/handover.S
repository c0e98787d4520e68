/*
 * The hand-over into the kernel: jump_to_kernel, the HYP vector table through which the road's
 * final HVC enters it in HYP mode, and the vector that first turns a firmware's HYP MMU off.
 */
#include "boot/arm.h"

        .syntax unified
        .arm

/*
 * kernel_entry_hyp_vectors: HYP vector table (32-byte aligned). An HVC from a non-HYP mode
 * (HYP trap, 0x14) enters jump_to_kernel in HYP mode; an HVC from HYP mode itself (0x08) goes
 * through hyp_mmu_off_then_jump. Every other vector stops the processor where it is.
 */
        .section .text.boot.handover, "ax", %progbits
        .balign 32
        .global kernel_entry_hyp_vectors
        .type   kernel_entry_hyp_vectors, %function
kernel_entry_hyp_vectors:
        b       .                               /* 0x00 not used */
        b       .                               /* 0x04 undefined instruction */
        b       hyp_mmu_off_then_jump           /* 0x08 HVC in HYP mode */
        b       .                               /* 0x0c prefetch abort */
        b       .                               /* 0x10 data abort */
        b       jump_to_kernel                  /* 0x14 HYP trap: HVC from SVC mode */
        b       .                               /* 0x18 IRQ */
        b       .                               /* 0x1c FIQ */
        .size   kernel_entry_hyp_vectors, . - kernel_entry_hyp_vectors

/*
 * jump_to_kernel: r0 = 0, r1 = board_type (r7), r2 = boot_data_ptr (r8), then the kernel's
 * first byte (r4, bit 0 clear by now). Never returns.
 */
FUNC jump_to_kernel, .text.boot.handover
        mov     r0, #0
        mov     r1, r7
        mov     r2, r8
        mov     pc, r4
ENDFUNC jump_to_kernel

/*
 * hyp_mmu_off_then_jump: HSCTLR M and C cleared, ISB, then jump_to_kernel. Changes r0.
 */
FUNC hyp_mmu_off_then_jump, .text.boot.handover
        READ_SYSREG(r0, HSCTLR)
        bic     r0, r0, #(SCTLR_M | SCTLR_C)
        WRITE_SYSREG(r0, HSCTLR)
        ISB
        b       jump_to_kernel
ENDFUNC hyp_mmu_off_then_jump
