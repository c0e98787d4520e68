/*
 * Memory-routine test program: entry and exception vectors. Run on its own under QEMU (virt,
 * Cortex-A15, MMU off, entered in SVC mode at its link address). It turns on alignment
 * checking (SCTLR.A), so that any unaligned word or multiple access of the routines under test
 * takes a data abort, which ends the run with a report (mem_check.cpp).
 */
#include "boot/arm.h"

        .syntax unified
        .arm

        .section .text.start, "ax", %progbits
        .global check_start
check_start:
        cpsid   aif, #0x17                      /* abort mode: its own stack */
        ldr     sp, =abort_stack_top
        cps     #PSR_MODE_SVC
        ldr     sp, =svc_stack_top
        ldr     r0, =check_vectors
        mcr     p15, 0, r0, c12, c0, 0          /* VBAR */
        READ_SYSREG(r0, SCTLR)
        orr     r0, r0, #SCTLR_A
        bic     r0, r0, #(1 << 13)              /* V: vectors at VBAR */
        WRITE_SYSREG(r0, SCTLR)
        ISB
        bl      check_main                      /* reports and exits through semihosting */
        b       .
        .ltorg

/*
 * unaligned_load_faults (address r0) -> r0 = 1 when a word load from address took a data
 * abort, else 0. Changes r1-r3.
 */
        .text
        .global unaligned_load_faults
unaligned_load_faults:
        ldr     r1, =abort_expected
        mov     r2, #1
        str     r2, [r1]
        ldr     r3, [r0]
        ldr     r0, [r1]                        /* cleared by the abort handler */
        eor     r0, r0, #1
        mov     r2, #0
        str     r2, [r1]
        bx      lr
        .ltorg

        .balign 32
check_vectors:
        b       .                               /* reset */
        b       vector_undefined
        b       vector_svc
        b       vector_prefetch_abort
        b       vector_data_abort
        b       .
        b       vector_irq
        b       vector_fiq

/* The one expected data abort returns past the faulting load; every other exception ends the
 * run through check_trap (vector number, address of the instruction). */
vector_data_abort:
        push    {r0, r1}
        ldr     r0, =abort_expected
        ldr     r1, [r0]
        cmp     r1, #0
        beq     1f
        mov     r1, #0
        str     r1, [r0]
        pop     {r0, r1}
        subs    pc, lr, #4
1:      mov     r0, #4
        sub     r1, lr, #8
        b       trap
vector_undefined:
        mov     r0, #1
        sub     r1, lr, #4
        b       trap
vector_svc:
        mov     r0, #2
        sub     r1, lr, #4
        b       trap
vector_prefetch_abort:
        mov     r0, #3
        sub     r1, lr, #4
        b       trap
vector_irq:
        mov     r0, #6
        sub     r1, lr, #4
        b       trap
vector_fiq:
        mov     r0, #7
        sub     r1, lr, #4
trap:
        ldr     sp, =abort_stack_top
        bl      check_trap
        b       .
        .ltorg

        .bss
        .balign 8
abort_expected:
        .space  8
        .space  1024
abort_stack_top:
        .space  8192
svc_stack_top:
