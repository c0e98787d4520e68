/*
 * image_info_table: seven words at the start of the read-only data, located by the start
 * header. It tells a loader what the image needs beyond its file. kernel_bss_size is given to
 * the link by tools/mkimage; the UEFI loader reads it (with the payload's size word) to refuse a
 * kernel that would not fit its window. Nothing else in the image reads the table.
 */
#include "boot/image_layout.h"

        .section .rodata.image_info_table, "a", %progbits
        .balign 4
        .global image_info_table
image_info_table:
        .word   6                               /* words 0 to 5 */
        .word   BOOT_INFO_TAG                   /* "VRMQ" */
        .word   payload_size_word               /* offset of the size word */
        .word   kernel_bss_size
        .word   BOOT_KERNEL_OFFSET
        .word   BOOT_HEAP_SIZE
        .word   0
        .size   image_info_table, . - image_info_table
