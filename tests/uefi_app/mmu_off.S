/*
 * A tiny UEFI application of the tests': turns the MMU and the data cache off in the mode the
 * firmware runs it in (HSCTLR in HYP mode, else SCTLR), cleans and invalidates the whole data
 * cache by set/way so that nothing the firmware wrote is lost, and returns EFI_SUCCESS. The
 * firmware (U-Boot) goes on with its identity mapping gone, so the next image starts with the
 * MMU off.
 *
 * In:  r0 = image handle, r1 = system table (unused). Out: r0 = 0.
 * Keeps r4-r11 and sp (pushed before the caches go off, popped after the clean).
 */
        .syntax unified
        .arm
        .text
        .global efi_main
efi_main:
        push    {r4-r11, lr}
        mrs     r0, cpsr
        and     r0, r0, #0x1f
        cmp     r0, #0x1a
        mrceq   p15, 4, r1, c1, c0, 0           /* HSCTLR */
        mrcne   p15, 0, r1, c1, c0, 0           /* SCTLR */
        bic     r1, r1, #0x5                    /* M and C */
        dsb
        mcreq   p15, 4, r1, c1, c0, 0
        mcrne   p15, 0, r1, c1, c0, 0
        isb

        /* Clean and invalidate every data or unified cache level by set/way. */
        mrc     p15, 1, r0, c0, c0, 1           /* CLIDR */
        ands    r3, r0, #0x07000000
        mov     r3, r3, lsr #23                 /* level of coherency x 2 */
        beq     finished
        mov     r10, #0                         /* cache level x 2 */
loop_level:
        add     r2, r10, r10, lsr #1
        mov     r1, r0, lsr r2
        and     r1, r1, #7                      /* cache type of this level */
        cmp     r1, #2
        blt     skip_level                      /* no data cache here */
        mcr     p15, 2, r10, c0, c0, 0          /* CSSELR */
        isb
        mrc     p15, 1, r1, c0, c0, 0           /* CCSIDR */
        and     r2, r1, #7
        add     r2, r2, #4                      /* log2 of the line length */
        ldr     r4, =0x3ff
        ands    r4, r4, r1, lsr #3              /* ways - 1 */
        clz     r5, r4                          /* bit position of the way field */
        ldr     r7, =0x7fff
        ands    r7, r7, r1, lsr #13             /* sets - 1 */
loop_set:
        mov     r9, r4
loop_way:
        orr     r11, r10, r9, lsl r5
        orr     r11, r11, r7, lsl r2
        mcr     p15, 0, r11, c7, c14, 2         /* DCCISW */
        subs    r9, r9, #1
        bge     loop_way
        subs    r7, r7, #1
        bge     loop_set
skip_level:
        add     r10, r10, #2
        cmp     r3, r10
        bgt     loop_level
finished:
        mov     r10, #0
        mcr     p15, 2, r10, c0, c0, 0
        dsb
        mcr     p15, 0, r10, c7, c5, 0          /* ICIALLU */
        mcr     p15, 0, r10, c8, c7, 0          /* TLBIALL */
        dsb
        isb
        mov     r0, #0
        pop     {r4-r11, pc}
        .ltorg
