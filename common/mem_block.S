/*
 * Block memory routines: memcpy, memmove and memset with their standard meaning (common/mem.h).
 *
 * Where both pointers share their alignment within a word, they move a byte at a time up to the
 * first word boundary, then 32 bytes per step with LDM/STM of eight registers, then single
 * words, then the last bytes; otherwise they move single bytes. Every access is aligned: these
 * routines also run with the MMU off, where an unaligned word access faults (ARMv6 and later)
 * or rotates (earlier cores). ARMv4 instructions only, ARM state, position independent: no
 * data, no literal pool, no GOT; they run before the GOT fix-up too (UEFI loader, libfdt).
 *
 * Calling convention: the ARM procedure call standard. r0 = destination, r1 = source (memset:
 * the byte value), r2 = length; r0 returns the destination. Each routine changes r1-r3, r12 and
 * the flags, and keeps r4-r11, sp and lr (the ones it uses are saved on the stack meanwhile:
 * at most 28 bytes).
 */
        .syntax unified
        .arm

        .section .text.mem_block, "ax", %progbits

/*
 * memcpy (destination r0, source r1, length r2) -> r0 = destination. The areas must not
 * overlap, except that the destination may lie below the source (memmove relies on that).
 * r12 is the destination cursor; r2 counts down.
 */
        .global memcpy
        .hidden memcpy
        .type   memcpy, %function
memcpy:
        mov     r12, r0
        eor     r3, r0, r1
        tst     r3, #3
        bne     .Lfwd_bytes                     /* alignments differ: bytes only */
.Lfwd_head:                                     /* bytes up to the word boundary */
        tst     r1, #3
        beq     .Lfwd_aligned
        subs    r2, r2, #1
        movcc   pc, lr                          /* length reached 0 first */
        ldrb    r3, [r1], #1
        strb    r3, [r12], #1
        b       .Lfwd_head
.Lfwd_aligned:
        subs    r2, r2, #32
        bcc     .Lfwd_words
        push    {r4-r10}
.Lfwd_blocks:                                   /* 32 bytes per step */
        ldmia   r1!, {r3-r10}
        stmia   r12!, {r3-r10}
        subs    r2, r2, #32
        bcs     .Lfwd_blocks
        pop     {r4-r10}
.Lfwd_words:                                    /* r2 = left - 32, left < 32 */
        adds    r2, r2, #32 - 4
        bcc     .Lfwd_last
.Lfwd_word:
        ldr     r3, [r1], #4
        str     r3, [r12], #4
        subs    r2, r2, #4
        bcs     .Lfwd_word
        b       .Lfwd_last

.Lfwd_bytes:                                    /* r2 bytes, four per step */
        subs    r2, r2, #4
        bcc     .Lfwd_last
.Lfwd_bytes4:
        ldrb    r3, [r1], #1
        strb    r3, [r12], #1
        ldrb    r3, [r1], #1
        strb    r3, [r12], #1
        ldrb    r3, [r1], #1
        strb    r3, [r12], #1
        ldrb    r3, [r1], #1
        strb    r3, [r12], #1
        subs    r2, r2, #4
        bcs     .Lfwd_bytes4
.Lfwd_last:
        /* r2 = left - 4 or left - 32, left < 4: its two low bits are those of left. Shifted
         * left by 31, bit 1 goes to C and bit 0 to N. */
        movs    r2, r2, lsl #31
        ldrbcs  r3, [r1], #1
        ldrbcs  r2, [r1], #1
        strbcs  r3, [r12], #1
        strbcs  r2, [r12], #1
        ldrbmi  r3, [r1]
        strbmi  r3, [r12]
        mov     pc, lr
        .size   memcpy, . - memcpy

/*
 * memmove (destination r0, source r1, length r2) -> r0 = destination. The areas may overlap.
 * A destination at or below the source, or wholly above it, is copied forward by memcpy;
 * otherwise the copy runs from the end down, with r1 and r12 one past the bytes still to move.
 */
        .global memmove
        .hidden memmove
        .type   memmove, %function
memmove:
        subs    r3, r0, r1                      /* destination - source */
        cmphi   r2, r3                          /* above the source: do the areas overlap? */
        bls     memcpy
        add     r1, r1, r2
        add     r12, r0, r2
        eor     r3, r12, r1
        tst     r3, #3
        bne     .Lback_bytes
.Lback_head:
        tst     r1, #3
        beq     .Lback_aligned
        subs    r2, r2, #1
        movcc   pc, lr
        ldrb    r3, [r1, #-1]!
        strb    r3, [r12, #-1]!
        b       .Lback_head
.Lback_aligned:
        subs    r2, r2, #32
        bcc     .Lback_words
        push    {r4-r10}
.Lback_blocks:
        ldmdb   r1!, {r3-r10}
        stmdb   r12!, {r3-r10}
        subs    r2, r2, #32
        bcs     .Lback_blocks
        pop     {r4-r10}
.Lback_words:
        adds    r2, r2, #32 - 4
        bcc     .Lback_last
.Lback_word:
        ldr     r3, [r1, #-4]!
        str     r3, [r12, #-4]!
        subs    r2, r2, #4
        bcs     .Lback_word
        b       .Lback_last

.Lback_bytes:
        subs    r2, r2, #4
        bcc     .Lback_last
.Lback_bytes4:
        ldrb    r3, [r1, #-1]!
        strb    r3, [r12, #-1]!
        ldrb    r3, [r1, #-1]!
        strb    r3, [r12, #-1]!
        ldrb    r3, [r1, #-1]!
        strb    r3, [r12, #-1]!
        ldrb    r3, [r1, #-1]!
        strb    r3, [r12, #-1]!
        subs    r2, r2, #4
        bcs     .Lback_bytes4
.Lback_last:                                    /* as .Lfwd_last, downward */
        movs    r2, r2, lsl #31
        ldrbcs  r3, [r1, #-1]!
        ldrbcs  r2, [r1, #-1]!
        strbcs  r3, [r12, #-1]!
        strbcs  r2, [r12, #-1]!
        ldrbmi  r3, [r1, #-1]
        strbmi  r3, [r12, #-1]
        mov     pc, lr
        .size   memmove, . - memmove

/*
 * memset (destination r0, value r1, length r2) -> r0 = destination: the length's bytes all
 * set to the low byte of the value. Bytes up to the word boundary, then 32 bytes per step with
 * two STMs of four registers, then words, then bytes.
 */
        .global memset
        .hidden memset
        .type   memset, %function
memset:
        mov     r12, r0
        and     r1, r1, #0xff
.Lset_head:
        tst     r12, #3
        beq     .Lset_aligned
        subs    r2, r2, #1
        movcc   pc, lr
        strb    r1, [r12], #1
        b       .Lset_head
.Lset_aligned:
        orr     r1, r1, r1, lsl #8
        orr     r1, r1, r1, lsl #16             /* the byte in all four lanes */
        subs    r2, r2, #32
        bcc     .Lset_words
        push    {r4, lr}
        mov     r3, r1
        mov     r4, r1
        mov     lr, r1
.Lset_blocks:
        stmia   r12!, {r1, r3, r4, lr}
        stmia   r12!, {r1, r3, r4, lr}
        subs    r2, r2, #32
        bcs     .Lset_blocks
        pop     {r4, lr}
.Lset_words:
        adds    r2, r2, #32 - 4
        bcc     .Lset_last
.Lset_word:
        str     r1, [r12], #4
        subs    r2, r2, #4
        bcs     .Lset_word
.Lset_last:
        movs    r2, r2, lsl #31
        strbcs  r1, [r12], #1
        strbcs  r1, [r12], #1
        strbmi  r1, [r12]
        mov     pc, lr
        .size   memset, . - memset
