/*
 * The bare-metal start-up road: from the branch at the image's first word to the jump into the
 * unpacked kernel. It runs without a stack until it sets one and keeps its state in fixed
 * registers, which the cache routines, the HYP shim and the continuation entry rely on:
 *
 *   r4  kernel_destination; bit 0 (CACHES_OFF_BIT) set while the road's own caches are not on
 *   r7  board_type: the bootloader's r1 (0xffffffff on the UEFI path)
 *   r8  boot_data_ptr: the bootloader's r2 (the new device tree on the UEFI path)
 *   r9  the CPSR at entry, until it is parked in SPSR_svc
 *   r6  during a move, the distance from the old copy to the new one
 *   sp  the stack top, once set
 *
 * The saved program status register of the mode the road runs in holds the entry mode; the
 * road takes the image as entered in HYP mode when its mode field is 0x1a.
 *
 * The road never writes the boot data that r8 points to (boot/boot_data.S says what it
 * recognises): its stack, BSS and boot heap, the copy of a move and the page directory are kept
 * clear of it, and boot data inside the kernel's destination stops the road in
 * halt_with_message before anything is written there.
 */
#include "boot/arm.h"
#include "boot/image_layout.h"

        .syntax unified
        .arm

/* rd = the payload's size word (the unpacked size), found through layout_size_word and read a
 * byte at a time (it may be unaligned). Changes rt and ra. */
        .macro  LOAD_SIZE_WORD rd, rt, ra
        adr     \ra, layout_size_word
        ldr     \rt, [\ra]
        add     \ra, \ra, \rt
        ldrb    \rd, [\ra]
        ldrb    \rt, [\ra, #1]
        orr     \rd, \rd, \rt, lsl #8
        ldrb    \rt, [\ra, #2]
        orr     \rd, \rd, \rt, lsl #16
        ldrb    \rt, [\ra, #3]
        orr     \rd, \rd, \rt, lsl #24
        .endm

/* LO when [\a0, \a1) and [\b0, \b1) overlap (unsigned; an empty range overlaps nothing). */
        .macro  OVERLAPS a0, a1, b0, b1
        cmp     \a0, \b1
        cmplo   \b0, \a1
        .endm

/* rd = the page directory's place: 16 KiB below rs (kernel_destination), on a 16 KiB
 * boundary, as the section map computes it. */
        .macro  PGDIR_BASE rd, rs
        sub     \rd, \rs, #BOOT_PGDIR_ROOM
        mov     \rd, \rd, lsr #14
        mov     \rd, \rd, lsl #14
        .endm

/*
 * boot_entry: settle the processor mode.
 * In: r1 = board type, r2 = boot data, any mode, ARM state.
 * Out: SVC mode with IRQ and FIQ masked (and asynchronous aborts too when HYP mode was left),
 * r7 = board type, r8 = boot data, SPSR_svc = the entry CPSR. Falls through.
 */
FUNC boot_entry, .text.boot.road
        mrs     r9, cpsr
        bl      hyp_shim_install                /* changes r4, r7 and the flags only */
        mov     r7, r1
        mov     r8, r2
        tst     r9, #3                          /* mode bits 1:0 both clear only in User mode */
        bne     1f
        mov     r0, #0x17                       /* semihosting: enter supervisor mode */
        svc     0x123456
1:      mrs     r0, cpsr
        bic     r0, r0, #PSR_MODE_MASK
        orr     r0, r0, #(PSR_I | PSR_F | PSR_MODE_SVC)
        mrs     r1, cpsr
        and     r1, r1, #PSR_MODE_MASK
        cmp     r1, #PSR_MODE_HYP
        bne     2f
        orr     r0, r0, #PSR_A
        msr     spsr_cxsf, r0
        adr     lr, 3f
        MSR_ELR_HYP_LR
        ERET                                    /* drops to SVC mode at 3: */
2:      msr     cpsr_c, r0
3:      msr     spsr_cxsf, r9                   /* from here on the HYP test reads SPSR */
ENDFUNC boot_entry

/*
 * boot_choose_destination: guess the RAM start, refine it from the device tree, set the
 * kernel destination and turn the caches on now unless that has to wait. Boot data inside the
 * kernel's destination halts here; boot data on the page directory's place leaves the caches
 * off for the whole boot, boot data on the image's BSS, stack or boot heap until the image has
 * moved above it. Falls through into the restart point.
 */
FUNC boot_choose_destination, .text.boot.road
        bl      boot_data_extent                /* changes r0-r3 only */
        mov     r10, r0
        mov     r11, r1                         /* r10, r11 = the boot data (kept by the finder) */
        adr     r1, layout_stack_top
        ldr     r2, [r1]
        add     sp, r2, r1
        sub     r0, sp, #BOOT_STACK_SIZE
        OVERLAPS r0, sp, r10, r11
        adrlo   r0, boot_entry                  /* boot data on the stack: the 4 KiB of headers */
        movlo   sp, r0                          /* below boot_entry serve the finder instead */
        mov     r0, pc
        and     r0, r0, #BOOT_RAM_GUESS_MASK    /* guess: the code's 128 MiB boundary */
        mov     r1, r8
        bl      refine_ram_start_from_dt        /* r0 = RAM start; keeps r4-r11 */
        add     r4, r0, #BOOT_KERNEL_OFFSET
        LOAD_SIZE_WORD r0, r2, r1
        add     r1, r4, r0                      /* the kernel's end */
        OVERLAPS r4, r1, r10, r11
        blo     boot_data_in_kernel             /* unpacking would overwrite it: halt */
        PGDIR_BASE r0, r4
        add     r1, r0, #BOOT_PGDIR_ROOM
        OVERLAPS r0, r1, r10, r11
        orrlo   r4, r4, #CACHES_OFF_BIT         /* the page directory's place is taken: no */
        blo     boot_relocation_check           /* caches this boot (see boot_fixup_and_run) */
        /* Boot data on the image's BSS, stack or boot heap: the image moves above it first. The
         * section map keeps executable, outside the cached window, only the sections of the
         * code where it runs when the map is made, and the copy may lie beyond them, so the
         * caches wait for the copy. */
        adr     r0, layout_stack_top
        ldmia   r0, {r1, r2}
        add     r1, r1, r0
        add     r1, r1, #BOOT_HEAP_SIZE         /* end of the boot heap */
        add     r2, r2, r0                      /* end of the file */
        OVERLAPS r2, r1, r10, r11
        orrlo   r4, r4, #CACHES_OFF_BIT
        blo     boot_relocation_check
        ldr     r0, layout_early_cache_bound
.Lbound_pc:
        add     r0, pc, r0                      /* r0 = run address of BSS end + 1 MiB + 16 KiB */
        mov     r1, pc
        cmp     r4, r1
        bls     1f                              /* at or below the running code: caches now */
        cmp     r4, r0
        bhs     1f                              /* at or above the bound: caches now */
        orr     r4, r4, #CACHES_OFF_BIT         /* the page table would land on us: later */
        b       boot_relocation_check
1:      bl      caches_enable                   /* returns to the restart point, mmu_code_start */
ENDFUNC boot_choose_destination

/*
 * boot_relocation_check, the restart point: move the image past the kernel's end when the two
 * would overlap, or out of the way when its BSS, stack or boot heap would land on the boot
 * data, and restart in the copy. The copy lies clear of the kernel and of the boot data, above
 * the boot data where the room below it is too small. Everything from here to the end of the
 * file is what a move copies.
 */
FUNC boot_relocation_check, .text.boot.road
        adr     r0, layout_stack_top
        ldmia   r0, {r1, r2}
        add     sp, r1, r0                      /* stack top */
        add     r5, r2, r0                      /* end of the file */
        LOAD_SIZE_WORD r6, r2, r1               /* r6 = unpacked size */
        bl      boot_data_extent                /* changes r0-r3 only */
        mov     r10, r0
        mov     r11, r1                         /* r10, r11 = the boot data */
        add     r1, sp, #BOOT_HEAP_SIZE
        OVERLAPS r5, r1, r10, r11
        blo     .Lmove_above_boot_data          /* BSS, stack or heap would land on it */
        add     r0, sp, #(BOOT_HEAP_SIZE + BOOT_PGDIR_ROOM)
        cmp     r4, r0
        bhs     boot_fixup_and_run              /* the kernel lies above heap and page table */
        add     r0, r4, r6
        adr     r1, boot_fixup_and_run
        cmp     r0, r1
        bls     boot_fixup_and_run              /* the kernel ends below the code still needed */

        ldr     r1, .Lmove_distance
        add     r0, r0, r1
        bic     r0, r0, #0xff                   /* r0 = new place, 256-byte aligned */
        b       1f
.Lmove_above_boot_data:
        add     r0, r11, #0xff
        bic     r0, r0, #0xff                   /* r0 = new place, the boot data's end rounded up */
        /*
         * The copy (from the source start through the boot heap) must lie clear of the boot
         * data and of the kernel with its page directory. Each step only raises the place: past
         * the boot data, past the kernel's end by the move distance, and past the boot data once
         * more when it lies above the kernel. Every place so chosen lies above the code that
         * still runs during the copy.
         */
1:      adr     r9, boot_relocation_check
        bic     r9, r9, #31                     /* r9 = source start */
        add     r12, sp, #BOOT_HEAP_SIZE
        sub     r12, r12, r9                    /* r12 = the copy's extent */
        add     r1, r0, r12
        OVERLAPS r0, r1, r10, r11
        addlo   r0, r11, #0xff
        biclo   r0, r0, #0xff
        add     r1, r0, r12
        sub     r2, r4, #BOOT_PGDIR_ROOM
        add     r3, r4, r6                      /* the kernel's end */
        OVERLAPS r0, r1, r2, r3
        ldrlo   r1, .Lmove_distance
        addlo   r0, r3, r1
        biclo   r0, r0, #0xff
        add     r1, r0, r12
        OVERLAPS r0, r1, r10, r11
        addlo   r0, r11, #0xff
        biclo   r0, r0, #0xff
        mov     r6, r0                          /* r6 = new place */
        mov     r10, r9                         /* r10 = source start */
        TEST_ENTERED_IN_HYP r0
        bne     1f
        ldr     r0, .Lhyp_shim_vectors_rel
.Lhyp_pc:
        add     r0, pc, r0                      /* run address of hyp_shim_vectors */
        sub     r0, r0, r10
        add     r0, r0, r6                      /* ... in the copy */
        bl      hyp_shim_set_vbar               /* changes r0 and r1 only */
1:      sub     r0, r5, r10
        add     r0, r0, #31
        bic     r0, r0, #31                     /* length, whole 32-byte blocks */
        add     r5, r10, r0                     /* source top */
        add     r6, r6, r0                      /* destination top */
2:      ldmdb   r5!, {r0-r3, r9, r11, r12, lr}  /* top down: the copy always goes upward */
        stmdb   r6!, {r0-r3, r9, r11, r12, lr}
        cmp     r5, r10
        bhi     2b
        mov     r0, r6                          /* new */
        sub     r6, r6, r10                     /* r6 = distance */
        add     r1, sp, r6                      /* the copy with its BSS and stack */
        bl      caches_clean_invalidate         /* keeps r6 */
        adr     r0, boot_relocation_check
        add     pc, r0, r6                      /* restart in the copy */

.Lmove_distance:
        .word   move_distance
.Lhyp_shim_vectors_rel:
        .word   hyp_shim_vectors - (.Lhyp_pc + 8)
ENDFUNC boot_relocation_check

/*
 * boot_fixup_and_run: GOT fix-up (the continuation entry joins here), BSS clear, caches on if
 * that was left for later (and the page directory's place is not the boot data's), unpacking,
 * clean and caches off, hand-over.
 * In: r4, r7, r8 as above, sp = stack top, SPSR = entry mode. Never returns.
 */
FUNC boot_fixup_and_run, .text.boot.road
        adr     r0, layout_words
        ldmia   r0, {r1, r2, r3, r5, r6}        /* own link address, BSS and GOT bounds */
        subs    r0, r0, r1                      /* r0 = load offset */
        beq     2f
        add     r2, r2, r0
        add     r3, r3, r0
        add     r5, r5, r0
        add     r6, r6, r0
1:      cmp     r5, r6
        bhs     2f
        ldr     r1, [r5]
        add     r1, r1, r0
        str     r1, [r5], #4
        b       1b
2:      mov     r0, #0
        mov     r1, #0
        mov     r5, #0
        mov     r6, #0
3:      cmp     r2, r3
        stmialo r2!, {r0, r1, r5, r6}           /* may run up to 12 bytes into the stack */
        blo     3b

        tst     r4, #CACHES_OFF_BIT
        bic     r4, r4, #CACHES_OFF_BIT
        beq     4f
        bl      boot_data_extent                /* changes r0-r3 only */
        PGDIR_BASE r2, r4
        add     r3, r2, #BOOT_PGDIR_ROOM
        OVERLAPS r2, r3, r0, r1
        blhs    caches_enable                   /* not when the boot data lies in its place */
4:

        mov     r0, r4
        mov     r1, sp                          /* the boot heap lies above the stack top */
        add     r2, sp, #BOOT_HEAP_SIZE
        bl      unpack_payload

        LOAD_SIZE_WORD r2, r3, r1
        mov     r0, r4
        add     r1, r4, r2
        bl      caches_clean_invalidate         /* over the unpacked kernel */
        b       disable_caches_and_enter_kernel /* in the cleaned block: see boot/handover.S */

/*
 * layout_words: the image's bounds, readable from the program counter before anything is
 * fixed up. Words 1-5 are link addresses; words 6-9 are relative to a place in the code.
 */
        .balign 4
layout_words:
        .word   layout_words                    /* 1: own link address */
        .word   bss_start                       /* 2 */
        .word   bss_end                         /* 3 */
        .word   got_start                       /* 4 */
        .word   got_end                         /* 5 */
layout_stack_top:
        .word   stack_top - layout_stack_top    /* 6 */
        .word   image_file_end - layout_stack_top       /* 7 */
layout_early_cache_bound:
        .word   early_cache_bound - (.Lbound_pc + 8)    /* 8 */
layout_size_word:
        .word   payload_size_word - layout_size_word    /* 9 */
ENDFUNC boot_fixup_and_run
