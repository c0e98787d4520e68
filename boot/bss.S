/*
 * The start-up code's BSS words, in the order that the image layout fixes. The start-up road
 * zeroes them before any procedure runs; the UEFI loader keeps none of its own data here.
 */
        .section .bss.boot_words, "aw", %nobits
        .balign 4
        .global heap_end, heap_start, crc32_lookup_table, heap_live_count, heap_cursor
heap_end:               .space 4
heap_start:             .space 4
boot_reserved_words:    .space 8
crc32_lookup_table:     .space 256 * 4
heap_live_count:        .space 4
heap_cursor:            .space 4
        .type heap_end, %object
        .size heap_end, 4
        .type heap_start, %object
        .size heap_start, 4
        .type crc32_lookup_table, %object
        .size crc32_lookup_table, 1024
        .type heap_live_count, %object
        .size heap_live_count, 4
        .type heap_cursor, %object
        .size heap_cursor, 4
