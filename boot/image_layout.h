/*
 * The boot image's layout and its two hand-over contracts.
 *
 * File:     0x0    start header (16 words; the first nine run as code, the ninth branches to
 *                  boot_entry at 0x1000), then the PE/COFF header and section table
 *           0x1000 .text: start-up code, cache routines, hand-over code, decoder, common
 *                  routines, HYP shim, libfdt, RAM-start finder, division routines, UEFI loader;
 *                  then read-only data (image_info_table first), the XZ payload, the size word
 *                  and zero bytes up to a 4 KiB boundary
 *           .data: the GOT (link-time addresses, fixed up once at run time), then the UEFI loader's initialised globals
 * Memory:   .data goes on with BSS, the start-up stack (BOOT_STACK_SIZE) and the boot heap
 *           (BOOT_HEAP_SIZE); the bare-metal overlap test also counts BOOT_PGDIR_ROOM above.
 *
 * Bare-metal entry: offset 0 in ARM state, r1 = board type, r2 = boot data (normally a device
 * tree, else an ATAG list), which the road never writes. Kernel hand-over: r0 = 0, r1 = board
 * type, r2 = boot data, at the kernel's first byte in ARM state, MMU (or protection unit) and
 * data cache off.
 *
 * Continuation entry (UEFI loader -> start-up code): uefi_boot_continue(kernel destination,
 * device tree, tree size); never returns.
 *
 * This header is included by assembly, by the linker script and by C++.
 */
#ifndef KELTU_BOOT_IMAGE_LAYOUT_H
#define KELTU_BOOT_IMAGE_LAYOUT_H

#define BOOT_IMAGE_MAGIC        0x016f2818
#define BOOT_IMAGE_BYTE_ORDER   0x04030201
#define BOOT_IMAGE_INFO_MARKER  0x45454545      /* "EEEE": next word locates image_info_table */
#define BOOT_INFO_TAG           0x514d5256      /* "VRMQ" */

#define BOOT_HEADERS_SIZE       0x1000          /* headers end, code starts */
#define PE_FILE_ALIGNMENT       0x200
#define PE_SECTION_ALIGNMENT    0x1000

#define BOOT_KERNEL_OFFSET      0x8000          /* kernel destination = RAM start + this */
#define BOOT_RAM_GUESS_MASK     0xf8000000      /* RAM start guessed at the code's 128 MiB boundary */
#define BOOT_STACK_SIZE         0x1000
#define BOOT_HEAP_SIZE          0x10000
#define BOOT_PGDIR_ROOM         0x4000          /* first-level table below the kernel destination */
#define BOOT_EARLY_CACHE_SLACK  (0x100000 + 0x4000)   /* BSS end + 1 MiB + 16 KiB */
#define BOOT_READ_FLUSH_MAX     0x30000         /* most a clean by reading reads: 192 KiB */

/* The boot data at r2 that the road keeps clear of (boot/boot_data.S): a device tree whose
 * header totalsize is at most BOOT_DATA_TREE_MAX (the size of the tree the UEFI loader hands
 * over), or an ATAG list within its first BOOT_DATA_ATAG_MAX bytes. */
#define BOOT_DATA_TREE_MAX      0x200000
#define BOOT_DATA_ATAG_MAX      0x10000

#define CACHES_OFF_BIT          1               /* bit 0 of kernel_destination */
#define UEFI_BOARD_TYPE         0xffffffff

#ifndef __ASSEMBLER__
#ifndef KELTU_LINKER_SCRIPT

#include <stdint.h>

/* The unpacked size follows the XZ stream directly; it is read a byte at a time, least
 * significant first, so that its alignment does not matter (the road may run with the MMU off,
 * where unaligned word loads are not allowed). */
static inline uint32_t read_size_word(const volatile uint8_t* p)
{
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

/* image_info_table: what a loader needs to know beyond the file. Of it the image itself reads
 * only kernel_bss_size: the UEFI loader refuses a kernel that does not fit its window. */
struct image_info_table {
    uint32_t words;             /* 6: length in words, this word and the tag included */
    uint32_t tag;               /* BOOT_INFO_TAG */
    uint32_t size_word_offset;  /* file offset of the size word */
    uint32_t kernel_bss_size;   /* zero-initialised memory the kernel needs beyond its size */
    uint32_t kernel_offset;     /* BOOT_KERNEL_OFFSET */
    uint32_t boot_heap_size;    /* BOOT_HEAP_SIZE */
    uint32_t end;               /* 0 */
};
static_assert(sizeof(image_info_table) == 28, "image_info_table is seven words");

#endif
#endif

#endif
