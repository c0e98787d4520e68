/*
 * The boot data that the bootloader's r2 points to, as the start-up road sees it: a flattened
 * device tree or an ATAG list, whose bytes the kernel must receive exactly as they were. The
 * road asks where they lie and keeps every write of its own clear of them: the stack, BSS and
 * boot heap, the page directory, the move and the unpacking (boot/road.S).
 *
 * Recognition reads only what it must (the tree's first two words, the list's tag headers),
 * writes nothing and needs no stack, so the road can ask before it has chosen its stack and in
 * the copy after a move. A pointer that is neither kind has no extent: nothing is kept clear
 * of it, and it reaches the kernel unchanged like every other r2.
 */
#include "boot/arm.h"
#include "boot/image_layout.h"

        .syntax unified
        .arm

#define FDT_MAGIC_LE            0xedfe0dd0      /* d0 0d fe ed read as a little-endian word */
#define FDT_HEADER_SIZE         40
#define ATAG_CORE               0x54410001
#define ATAG_NONE               0

/*
 * boot_data_extent: where the boot data lies.
 * In: r8 = boot_data_ptr.
 * Out: r0 = its first byte, r1 = the byte past its end; r0 = r1 = 0 when r8 points to neither
 * a device tree nor an ATAG list.
 *   Device tree: r8 non-zero and on an 8-byte boundary, the devicetree magic in its first word
 *   and a header totalsize from 40 bytes to BOOT_DATA_TREE_MAX that does not run past 4 GiB.
 *   ATAG list: r8 non-zero, on a 4-byte boundary and at least BOOT_DATA_ATAG_MAX below 4 GiB;
 *   ATAG_CORE first; every tag at least two words long; an ATAG_NONE header (8 bytes, whatever
 *   its size word) ends it, and the whole list lies in the first BOOT_DATA_ATAG_MAX bytes.
 *   The walk reads at most BOOT_DATA_ATAG_MAX / 8 tag headers.
 * Writes no memory, uses no stack, runs at any address with the MMU on or off.
 * Keeps r4-r12, sp and lr; changes r0-r3 and the flags.
 */
FUNC boot_data_extent, .text.boot.boot_data
        tst     r8, #3
        bne     .Lnone                          /* not on a word boundary: neither kind */
        cmp     r8, #0
        beq     .Lnone
        tst     r8, #4
        bne     .Latags                         /* a tree lies on an 8-byte boundary */
        ldr     r1, [r8]
        ldr     r2, .Lfdt_magic
        cmp     r1, r2
        bne     .Latags
        ldr     r1, [r8, #4]                    /* totalsize, big-endian */
        eor     r2, r1, r1, ror #16             /* byte swap without REV (ARMv4) */
        bic     r2, r2, #0x00ff0000
        mov     r1, r1, ror #8
        eor     r1, r1, r2, lsr #8
        cmp     r1, #FDT_HEADER_SIZE
        blo     .Lnone
        cmp     r1, #BOOT_DATA_TREE_MAX
        bhi     .Lnone
        adds    r1, r8, r1
        bcs     .Lnone                          /* would run past 4 GiB */
        mov     r0, r8
        mov     pc, lr

.Latags:
        cmn     r8, #BOOT_DATA_ATAG_MAX
        bcs     .Lnone                          /* the walk's bound would pass 4 GiB */
        ldr     r1, [r8, #4]
        ldr     r2, .Latag_core
        cmp     r1, r2
        bne     .Lnone
        mov     r0, #0                          /* r0 = offset of the tag in hand */
1:      add     r3, r8, r0
        ldr     r2, [r3, #4]                    /* tag */
        cmp     r2, #ATAG_NONE
        addeq   r1, r3, #8
        moveq   r0, r8
        moveq   pc, lr
        ldr     r1, [r3]                        /* size in words, the two header words included */
        cmp     r1, #2
        blo     .Lnone
        cmp     r1, #(BOOT_DATA_ATAG_MAX / 4)
        bhi     .Lnone
        add     r0, r0, r1, lsl #2
        add     r2, r0, #8
        cmp     r2, #BOOT_DATA_ATAG_MAX
        bls     1b                              /* the next header lies inside the bound */
.Lnone:
        mov     r0, #0
        mov     r1, #0
        mov     pc, lr

        .balign 4
.Lfdt_magic:
        .word   FDT_MAGIC_LE
.Latag_core:
        .word   ATAG_CORE
ENDFUNC boot_data_extent

/*
 * boot_data_in_kernel: the boot data lies where the kernel is to be unpacked, which would
 * overwrite it; stop before anything is written there.
 * In: sp = a stack clear of the boot data. Never returns.
 */
FUNC boot_data_in_kernel, .text.boot.boot_data
        adr     r0, .Lin_kernel_text
        bl      halt_with_message
        b       .
.Lin_kernel_text:
        .asciz  "Device tree or ATAG list lies inside the kernel's destination"
        .balign 4
ENDFUNC boot_data_in_kernel
