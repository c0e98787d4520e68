/* Memory-routine test program: linked at the address where the test loads it. */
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
        *(.got .got.*)
    }
    .bss (NOLOAD) : {
        . = ALIGN(32);
        *(.bss .bss.*)
    }
    /DISCARD/ : { *(.ARM.exidx* .comment .note*) }
}
