/* HYP shim test program: linked at the address where the test loads it. */
OUTPUT_FORMAT("elf32-littlearm")
ENTRY(check_start)
SECTIONS
{
    . = 0x40100000;
    .text : {
        KEEP(*(.text.start))
        *(.text .text.*)
        *(.rodata .rodata.*)
        *(.data .data.*)
        . = ALIGN(8);
        *(.bss .bss.*)
        . = ALIGN(4);
    }
    /DISCARD/ : { *(.ARM.exidx* .comment .note*) }
}
