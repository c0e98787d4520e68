/*
 * Probe kernel entry. Its first instructions record what the kernel was entered with: r0, r1,
 * r2, the CPSR, SCTLR, sp (which tells where the image's stack, and so the image, was) and,
 * in HYP mode, the HYP configuration registers. Then it sets a stack
 * above its own image and runs probe_main, which checks the image and reports over
 * semihosting.
 *
 * Header words (patched by mkprobe.py):
 *   +0x04  length of the image in bytes, the trailing hash word included
 *   +0x08  option bits (bit 0: dump the 16 KiB page directory below the image; bit 1: dump
 *          the device tree in r2 and the UEFI tables it names)
 */
        .syntax unified
        .arm
        .section .text.start, "ax", %progbits
        .global probe_start
probe_start:
        b       probe_record
        .word   0                       /* length */
        .word   0                       /* options */
        .word   0x45424f50              /* "PROBE" marker word */

probe_record:
        mov     r10, r0
        mov     r11, r1
        mov     r12, r2
        mrs     r9, cpsr
        mrc     p15, 0, r8, c1, c0, 0   /* SCTLR */
        sub     r7, pc, #(. + 8 - probe_start)  /* r7 = run address of probe_start */
        ldr     r6, [r7, #4]
        add     r6, r6, r7
        add     r6, r6, #0x100          /* state record above the image */
        bic     r6, r6, #0xff
        stmia   r6, {r7-r12}            /* base, sctlr, cpsr, r0, r1, r2 */
        str     sp, [r6, #48]           /* sp as the image left it */
        and     r0, r9, #0x1f
        cmp     r0, #0x1a
        bne     1f
        mrc     p15, 4, r0, c1, c0, 0   /* HSCTLR */
        mrc     p15, 4, r1, c1, c1, 0   /* HCR */
        mrc     p15, 4, r2, c1, c1, 2   /* HCPTR */
        mrc     p15, 4, r3, c1, c1, 3   /* HSTR */
        mrc     p15, 4, r4, c12, c0, 0  /* HVBAR */
        mrc     p15, 4, r5, c1, c1, 1   /* HDCR */
        add     r8, r6, #24
        stmia   r8, {r0-r5}
1:      add     sp, r6, #0x2000         /* stack above the state record */
        mov     r0, r6
        bl      probe_main
        b       .
