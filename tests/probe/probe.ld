/* Probe kernel: one position-independent blob, entered at its first byte. */
OUTPUT_FORMAT("elf32-littlearm")
ENTRY(probe_start)
SECTIONS
{
    . = 0;
    .text : {
        KEEP(*(.text.start))
        *(.text .text.*)
        *(.rodata .rodata.*)
        *(.got .got.plt .data .data.* .bss .bss.*)
        . = ALIGN(4);
    }
    /DISCARD/ : { *(.ARM.exidx* .comment .note*) }
}
