/*
 * HYP shim. Until it is installed for real, hyp_shim_install returns at once and the vector
 * table is a set of branches to themselves.
 */
#include "boot/arm.h"

        .syntax unified
        .arm

FUNC hyp_shim_install, .text.boot.hyp_shim
        mov     pc, lr
ENDFUNC hyp_shim_install

FUNC hyp_shim_set_vbar, .text.boot.hyp_shim
        mov     r1, r0
        mov     r0, #0
        HVC_0
        mov     pc, lr
ENDFUNC hyp_shim_set_vbar

        .balign 32
        .global hyp_shim_vectors
hyp_shim_vectors:
        .rept   8
        b       .
        .endr
        .word   0x0badca11
