/*
 * Linker script of the boot image. The layout constants come from boot/image_layout.h through
 * layout_constants.ld, which the build generates. The image is linked at
 * address 0, so every address here is also a file offset and a PE relative virtual address.
 * The order of the code is part of the start-up code's design: a move copies from the restart
 * point to the end of the file, and the continuation entry cleans one block from the cache
 * dispatcher to its own end.
 */
INCLUDE layout_constants.ld

OUTPUT_FORMAT("elf32-littlearm")
OUTPUT_ARCH(arm)
ENTRY(boot_image_header)

SECTIONS
{
    . = 0;
    .head : {
        KEEP(*(.head))
        ASSERT(. <= L_BOOT_HEADERS_SIZE, "headers overflow 0x1000");
        . = L_BOOT_HEADERS_SIZE;        /* zero bytes up to the code */
    }

    .text : {
        image_text_start = .;
        /* Start-up road: boot_entry, boot_choose_destination, the restart point,
         * boot_fixup_and_run, layout_words. */
        KEEP(*(.text.boot.road))
        /* Cache and MMU enables and the section map. */
        KEEP(*(.text.boot.cache_enable))
        /* One block from here to the end of uefi_boot_continue: the dispatcher and its table,
         * the disables, the cleans, the road's last step (caches off, then the kernel), the
         * hand-over code and the continuation entry. */
        cache_block_start = .;
        KEEP(*(.text.boot.cache_dispatch))
        KEEP(*(.text.boot.cache_disable))
        KEEP(*(.text.boot.cache_clean))
        cache_clean_end = .;
        KEEP(*(.text.boot.kernel_entry))
        KEEP(*(.text.boot.handover))
        KEEP(*(.text.boot.uefi_continue))
        cache_block_end = .;
        /* What the road recognises as boot data at r2, to keep clear of it. */
        KEEP(*(.text.boot.boot_data))
        /* Unpacking, boot heap and halt; the decoder; the common routines. */
        *boot/unpack.o(.text .text.*)
        decoder_start = .;
        *boot/xz_glue.o(.text .text.*)
        *deps/xz/*.o(.text .text.*)
        decoder_end = .;
        *common/mem*.o(.text .text.*)
        *common/string*.o(.text .text.*)
        /* HYP shim. */
        KEEP(*(.text.boot.hyp_shim))
        /* libfdt, the RAM-start finder, the division routines, the UEFI loader. */
        *deps/libfdt/*.o(.text .text.*)
        *boot/ram_start.o(.text .text.*)
        *common/aeabi_div*.o(.text .text.*)
        *common/*.o(.text .text.*)
        *(.text .text.*)
        image_code_end = .;

        . = ALIGN(16);
        KEEP(*(.rodata.image_info_table))
        *(.rodata .rodata.*)
        . = ALIGN(4);
        payload_start = .;
        KEEP(*(.payload))
        payload_end = .;                /* end of the size word */
        payload_size_word = payload_end - 4;
        . = ALIGN(L_PE_SECTION_ALIGNMENT);
    }
    image_text_size = SIZEOF(.text);

    .data : {
        image_data_start = .;
        got_start = .;
        *(.got.plt) *(.igot.plt) *(.got) *(.igot)
        got_end = .;
        *(.data .data.*)
        . = ALIGN(L_PE_FILE_ALIGNMENT);
    }
    image_file_end = .;
    image_data_file_size = image_file_end - image_data_start;

    .bss (NOLOAD) : {
        bss_start = .;
        KEEP(*(.bss.boot_words))
        *(.bss .bss.* COMMON)
        bss_end = .;
    }
    .stack (NOLOAD) : {
        . = . + L_BOOT_STACK_SIZE;
        stack_top = .;
    }
    .boot_heap (NOLOAD) : {
        boot_heap = .;
        . = . + L_BOOT_HEAP_SIZE;
        boot_heap_end = .;
    }
    /* The PE image covers data, BSS, stack and boot heap, rounded up to whole sections. */
    image_size_in_memory = ALIGN(boot_heap_end, L_PE_SECTION_ALIGNMENT);
    image_data_vsize = image_size_in_memory - image_data_start;
    early_cache_bound = bss_end + L_BOOT_EARLY_CACHE_SLACK;

    /* The code that runs with the MMU on, which the section map keeps cached and executable
     * wherever the image lies: from the restart point (where an early caches_enable returns,
     * and where a copy starts) to the end of the code, and at least over what a clean by
     * reading reads from v4_read_flush upward, which must be cached to replace the data
     * cache's lines. */
    mmu_code_start = boot_relocation_check;
    mmu_code_end = MAX(image_code_end, (v4_read_flush & ~63) + L_BOOT_READ_FLUSH_MAX);

    /* A move keeps this distance between the kernel's end and the copy. The copy's lowest byte
     * lies at least (distance - 255) above the kernel's end, and the kernel's end lies above the
     * GOT fix-up code whenever a move happens, so the old cache routines that still run during and
     * after the copy stay intact while distance - 255 covers them. */
    move_distance = ALIGN(cache_clean_end - boot_fixup_and_run + 255, 256);
    ASSERT(move_distance - 255 >= cache_clean_end - boot_fixup_and_run,
           "move distance does not clear the cache routines")

    /* The continuation entry writes [cache_block_start, cache_block_end) back to memory before
     * any MMU or cache goes off; the code that runs after that must lie inside it. */
    ASSERT(disable_caches_and_enter_kernel >= cache_block_start
           && disable_caches_and_enter_kernel < cache_block_end,
           "disable_caches_and_enter_kernel lies outside the cleaned block")
    ASSERT(jump_to_kernel >= cache_block_start && jump_to_kernel < cache_block_end,
           "jump_to_kernel lies outside the cleaned block")
    ASSERT(hyp_mmu_off_then_jump >= cache_block_start && hyp_mmu_off_then_jump < cache_block_end,
           "hyp_mmu_off_then_jump lies outside the cleaned block")
    ASSERT(uefi_boot_continue >= cache_block_start && uefi_boot_continue < cache_block_end,
           "uefi_boot_continue lies outside the cleaned block")
    ASSERT(kernel_entry_hyp_vectors >= cache_block_start
           && kernel_entry_hyp_vectors + 32 <= cache_block_end,
           "kernel_entry_hyp_vectors lies outside the cleaned block")

    ASSERT(boot_entry == L_BOOT_HEADERS_SIZE, "boot_entry must be at 0x1000")
    ASSERT(got_end - got_start <= 0x40, "unexpectedly large GOT")

    /* Linker-made stubs and dynamic relocations: the image needs none, and has none. */
    .stubs : { *(.glue_7 .glue_7t .vfp11_veneer .v4_bx .iplt) }
    ASSERT(SIZEOF(.stubs) == 0, "the link needed interworking stubs or a PLT")
    .rel.dyn : { *(.rel.iplt .rel.got .rel.dyn .rel.plt) }
    ASSERT(SIZEOF(.rel.dyn) == 0, "the image needs dynamic relocations")
    .ARM.attributes 0 : { KEEP(*(.ARM.attributes)) }
    /* Everything else is an error (the link runs with --orphan-handling=error): a static
     * constructor, a dynamic section or an unexpected data section stops the build. */
    /DISCARD/ : { *(.comment .note.GNU-stack) }
}
