/*
 * Test program for the HYP shim, run on its own under QEMU (virt with virtualization on,
 * entered in HYP mode through the generic loader at its link address).
 *
 * The register-level work is here: entry, the drop to SVC mode, the snapshot calls that run
 * one instruction (an HVC, or a branch into hyp_shim_install) with every register set to a
 * known pattern and record r0-r12, lr, sp and the CPSR before and after, the HYP vector table
 * of the test itself, the continuation that shim call 1 reaches, and the HVC in HYP mode that
 * enters a "kernel" of the test's own through kernel_entry_hyp_vectors (boot/handover.S).
 * shim_check.cpp drives the cases and reports over semihosting.
 */
#include "boot/arm.h"

        .syntax unified
        .arm

        .section .text.start, "ax", %progbits
        .global check_start
check_start:
        ldr     sp, =hyp_stack_top
        bl      check_hyp_main                  /* C++: sets up, installs, drops to SVC */
        b       .

/* drop_to_svc (continuation): ERET to continuation in SVC mode with A, I and F masked. */
        .text
        .global drop_to_svc
drop_to_svc:
        mov     lr, r0
        mov     r0, #(PSR_A | PSR_I | PSR_F | PSR_MODE_SVC)
        msr     spsr_cxsf, r0
        MSR_ELR_HYP_LR
        ERET

/* svc_entry: SVC-mode start after the drop; sets the SVC stack, runs check_svc_main. */
        .global svc_entry
svc_entry:
        ldr     sp, =svc_stack_top
        bl      check_svc_main
        b       .

/* r2-r12 := 0x22222222, 0x33333333, ... 0xcccccccc. */
        .macro  LOAD_PATTERNS
        ldr     r2, =0x22222222
        ldr     r3, =0x33333333
        ldr     r4, =0x44444444
        ldr     r5, =0x55555555
        ldr     r6, =0x66666666
        ldr     r7, =0x77777777
        ldr     r8, =0x88888888
        ldr     r9, =0x99999999
        ldr     r10, =0xaaaaaaaa
        ldr     r11, =0xbbbbbbbb
        ldr     r12, =0xcccccccc
        .endm

/*
 * A snapshot call: out[0..15] = before (r0-r12, lr, sp, cpsr), out[16..31] = after.
 * r0 = value for r0, r1 = value for r1, r2 = out. r2-r12 get patterns, lr the address just
 * past the instruction under test, the flags N and C. Under the ARM procedure call standard
 * on the outside: keeps r4-r11.
 */
        .macro  SNAPSHOT_CALL name, insn:vararg
        .global \name
\name:
        push    {r4-r11, lr}
        ldr     r3, =snapshot_out
        str     r2, [r3]
        sub     sp, sp, #64                     /* [sp, sp + 64) holds the before block */
        msr     cpsr_f, #0xa0000000             /* N and C set */
        mrs     r3, cpsr
        str     r3, [sp, #60]
        LOAD_PATTERNS
        adr     lr, 1f
        stmia   sp, {r0-r12, lr}
        str     sp, [sp, #56]
        \insn
1:      stmdb   sp, {r0-r12, lr}                /* the after block lies below sp */
        mrs     r0, cpsr
        str     r0, [sp, #-4 - 56]
        str     sp, [sp, #-8 - 56]
        ldr     r0, =snapshot_out
        ldr     r0, [r0]
        mov     r1, sp                          /* before: r0-r12, lr, sp, cpsr */
        mov     r2, #16
2:      ldr     r3, [r1], #4
        str     r3, [r0], #4
        subs    r2, r2, #1
        bne     2b
        sub     r1, sp, #56                     /* after: r0-r12, lr */
        mov     r2, #14
3:      ldr     r3, [r1], #4
        str     r3, [r0], #4
        subs    r2, r2, #1
        bne     3b
        ldr     r3, [sp, #-8 - 56]              /* after: sp, cpsr */
        str     r3, [r0], #4
        ldr     r3, [sp, #-4 - 56]
        str     r3, [r0], #4
        add     sp, sp, #64
        pop     {r4-r11, pc}
        .ltorg
        .endm

        SNAPSHOT_CALL snapshot_hvc, HVC_0
        SNAPSHOT_CALL snapshot_install, b hyp_shim_install

/* jump_with_patterns (address): hyp_shim_jump (address) with r2-r12 set to the patterns. */
        .global jump_with_patterns
jump_with_patterns:
        LOAD_PATTERNS
        b       hyp_shim_jump
        .ltorg

/*
 * test_vectors: a HYP vector table of the test's own. Its HYP trap answers 0x7e57ab1e in r0
 * and the HVBAR it was reached through in r1, and puts HVBAR back to hyp_shim_vectors.
 */
        .balign 32
        .global test_vectors
test_vectors:
        .rept   5
        b       .
        .endr
        b       test_trap
        b       .
        b       .
test_trap:
        READ_SYSREG(r1, HVBAR)
        ldr     r0, =hyp_shim_vectors
        WRITE_SYSREG(r0, HVBAR)
        ISB
        ldr     r0, =0x7e57ab1e
        ERET
        .ltorg

/*
 * hyp_continue: where shim call 1 is sent. Records r0-r12 and the CPSR on the HYP stack and
 * hands them to check_after_jump (C++, does not return).
 */
        .global hyp_continue
hyp_continue:
        ldr     sp, =hyp_stack_top
        sub     sp, sp, #64
        stmia   sp, {r0-r12}
        mrs     r0, cpsr
        str     r0, [sp, #52]
        mov     r0, sp
        bl      check_after_jump
        b       .

/*
 * handover_hvc (arrival): the road's last steps on the path that stays in HYP mode, with
 * HVBAR = kernel_entry_hyp_vectors already: r4 (kernel destination) = arrival, r7 (board type)
 * = 0x7e7e7e7e, r8 (boot data) = 0x8e8e8e8e, then HVC in HYP mode, which vector 0x08 sends
 * through hyp_mmu_off_then_jump into jump_to_kernel.
 */
        .global handover_hvc
handover_hvc:
        mov     r4, r0
        ldr     r7, =0x7e7e7e7e
        ldr     r8, =0x8e8e8e8e
        HVC_0
        b       .
        .ltorg

/* handover_arrival: the "kernel". Records r0-r2, HSCTLR and the CPSR for check_after_handover. */
        .global handover_arrival
handover_arrival:
        ldr     sp, =hyp_stack_top
        sub     sp, sp, #32
        stmia   sp, {r0-r2}
        READ_SYSREG(r0, HSCTLR)
        str     r0, [sp, #12]
        mrs     r0, cpsr
        str     r0, [sp, #16]
        mov     r0, sp
        bl      check_after_handover
        b       .
        .ltorg

        .bss
        .balign 4096
        .global hyp_page_table
hyp_page_table:                                 /* long-descriptor first level: 4 x 1 GiB */
        .space  32
        .balign 8
snapshot_out:
        .space  4
        .balign 8
        .space  4096
hyp_stack_top:
        .space  4096
svc_stack_top:
