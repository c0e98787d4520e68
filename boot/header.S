/*
 * The first 4 KiB of the image: the 64-byte start header, which a bootloader executes from its
 * first byte and which is also the DOS stub that PE/COFF asks for, then the PE/COFF header and
 * the section table of a UEFI application. Every size and offset past 0x1000 comes from the
 * linker script's symbols, so the header always describes the image it heads.
 */
#include "boot/image_layout.h"

        .macro  AT offset
        .if     (. - boot_image_header) != \offset
        .error  "header field out of place"
        .endif
        .endm

        .section .head, "a", %progbits
        .global boot_image_header
boot_image_header:
        /* "MZ" + an XOR of r5 that the second copy undoes: harmless when executed. */
        .word   0xe2255a4d
        .word   0xe2255a4d
        .rept   6
        .word   0xe1a00000              /* mov r0, r0 */
        .endr
        AT      0x20
        b       boot_entry              /* 0xea0003f6: boot_entry is at 0x1000 */
        .word   BOOT_IMAGE_MAGIC
        .word   0                       /* start address: position independent */
        .word   image_file_end          /* end address: the file's length */
        .word   BOOT_IMAGE_BYTE_ORDER
        .word   BOOT_IMAGE_INFO_MARKER
        .word   image_info_table        /* offset of image_info_table */
        .word   pe_header - boot_image_header   /* e_lfanew */

        /* PE signature and COFF file header. */
pe_header:
        AT      0x40
        .ascii  "PE\0\0"
        .hword  0x01c2                  /* Machine: 32-bit ARM (Thumb-capable) */
        .hword  2                       /* NumberOfSections */
        .word   0                       /* TimeDateStamp */
        .word   0                       /* PointerToSymbolTable */
        .word   0                       /* NumberOfSymbols */
        .hword  pe_optional_end - pe_optional   /* SizeOfOptionalHeader */
        .hword  0x0306                  /* executable, line numbers stripped, 32-bit, no debug */

        /* PE32 optional header. */
pe_optional:
        AT      0x58
        .hword  0x010b                  /* PE32 */
        .byte   0x02, 0x14              /* linker version */
        .word   image_text_size         /* SizeOfCode */
        .word   image_data_vsize        /* SizeOfInitializedData */
        .word   0                       /* SizeOfUninitializedData */
        .word   uefi_image_entry        /* AddressOfEntryPoint */
        .word   BOOT_HEADERS_SIZE       /* BaseOfCode */
        .word   image_data_start        /* BaseOfData */
        .word   0                       /* ImageBase */
        .word   PE_SECTION_ALIGNMENT
        .word   PE_FILE_ALIGNMENT
        .hword  0, 0                    /* operating system version */
        .hword  3, 0                    /* image version */
        .hword  0, 0                    /* subsystem version */
        .word   0                       /* Win32VersionValue */
        AT      0x90
        .word   image_size_in_memory    /* SizeOfImage */
        .word   BOOT_HEADERS_SIZE       /* SizeOfHeaders */
        .word   0                       /* CheckSum */
        .hword  10                      /* Subsystem: EFI application */
        .hword  0                       /* DllCharacteristics */
        .word   0, 0, 0, 0              /* stack and heap reserve and commit */
        .word   0                       /* LoaderFlags */
        .word   6                       /* NumberOfRvaAndSizes */
        .rept   6                       /* export, import, resource, exception, certificate, */
        .word   0, 0                    /* base relocation: none */
        .endr
pe_optional_end:

        /* Section table. */
        AT      0xe8
        .ascii  ".text\0\0\0"
        .word   image_text_size         /* VirtualSize */
        .word   BOOT_HEADERS_SIZE       /* VirtualAddress */
        .word   image_text_size         /* SizeOfRawData */
        .word   BOOT_HEADERS_SIZE       /* PointerToRawData */
        .word   0, 0                    /* relocations, line numbers */
        .hword  0, 0
        .word   0x60000020              /* code, execute, read */

        AT      0x110
        .ascii  ".data\0\0\0"
        .word   image_data_vsize        /* VirtualSize: data, BSS, stack and boot heap */
        .word   image_data_start        /* VirtualAddress */
        .word   image_data_file_size    /* SizeOfRawData */
        .word   image_data_start        /* PointerToRawData */
        .word   0, 0
        .hword  0, 0
        .word   0xc0000040              /* initialised data, read, write */

        AT      0x138
        .word   0xe320f000, 0xe320f000  /* nop hints */
        AT      0x140
        /* Zero bytes up to 0x1000: the linker script places .text there. */
