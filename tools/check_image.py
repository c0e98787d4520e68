"""Checks a linked boot image against its layout before it is written out.

The first 0x1000 bytes are compared word for word with what the layout fixes, every header
size and offset with what the linker placed, and the whole with the rules of position
independence: no dynamic relocations and a GOT that only the decoder uses.
"""
import struct

from elf32 import Elf, SHT_DYNSYM, SHT_REL, SHT_RELA

BOOT_IMAGE_MAGIC = 0x016F2818


def expected_header(sym):
    """(offset, size, value) triples of the first 0x1000 bytes that the layout fixes or that
    follow from the link."""
    text_size = sym["image_text_size"]
    data_start = sym["image_data_start"]
    data_vsize = sym["image_data_vsize"]
    fields = [(0x00, 4, 0xe2255a4d), (0x04, 4, 0xe2255a4d)]
    fields += [(off, 4, 0xe1a00000) for off in range(0x08, 0x20, 4)]
    fields += [
        (0x20, 4, 0xea0003f6), (0x24, 4, BOOT_IMAGE_MAGIC), (0x28, 4, 0),
        (0x2c, 4, sym["image_file_end"]), (0x30, 4, 0x04030201), (0x34, 4, 0x45454545),
        (0x38, 4, sym["image_info_table"]), (0x3c, 4, 0x40), (0x40, 4, 0x00004550),
        (0x44, 2, 0x01c2), (0x46, 2, 2), (0x48, 4, 0), (0x4c, 4, 0), (0x50, 4, 0),
        (0x54, 2, 0x90), (0x56, 2, 0x0306), (0x58, 2, 0x010b), (0x5a, 1, 0x02), (0x5b, 1, 0x14),
        (0x5c, 4, text_size), (0x60, 4, data_vsize), (0x64, 4, 0),
        (0x68, 4, sym["uefi_image_entry"]), (0x6c, 4, 0x1000), (0x70, 4, data_start),
        (0x74, 4, 0), (0x78, 4, 0x1000), (0x7c, 4, 0x200), (0x80, 4, 0), (0x84, 2, 3),
        (0x86, 2, 0), (0x88, 4, 0), (0x8c, 4, 0), (0x90, 4, data_start + data_vsize),
        (0x94, 4, 0x1000), (0x98, 4, 0), (0x9c, 2, 10), (0x9e, 2, 0),
    ]
    fields += [(off, 4, 0) for off in range(0xa0, 0xb4, 4)]
    fields += [(0xb4, 4, 6)]
    fields += [(off, 4, 0) for off in range(0xb8, 0xe8, 4)]
    fields += [(0xe8, 8, int.from_bytes(b".text\0\0\0", "little")), (0xf0, 4, text_size),
               (0xf4, 4, 0x1000), (0xf8, 4, text_size), (0xfc, 4, 0x1000)]
    fields += [(off, 4, 0) for off in range(0x100, 0x10c, 4)]
    fields += [(0x10c, 4, 0x60000020),
               (0x110, 8, int.from_bytes(b".data\0\0\0", "little")), (0x118, 4, data_vsize),
               (0x11c, 4, data_start), (0x120, 4, sym["image_file_end"] - data_start),
               (0x124, 4, data_start)]
    fields += [(off, 4, 0) for off in range(0x128, 0x134, 4)]
    fields += [(0x134, 4, 0xc0000040), (0x138, 4, 0xe320f000), (0x13c, 4, 0xe320f000)]
    return fields


def check(path, kernel_size, bss_size):
    elf = Elf(path)
    sym = elf.symbol_map()
    errors = []

    for s in elf.sections:
        if s.type == SHT_DYNSYM or s.name in (".dynamic", ".interp", ".rel.dyn", ".rela.dyn") \
                or (s.type in (SHT_REL, SHT_RELA) and s.alloc):
            errors.append(f"dynamic section {s.name}: the image must need no loader relocation")

    head = elf.read(0, 0x1000)
    for off, size, value in expected_header(sym):
        got = int.from_bytes(head[off:off + size], "little")
        if got != value:
            errors.append(f"header field at {off:#x}: {got:#x}, expected {value:#x}")
    if any(head[0x140:0x1000]):
        errors.append("header bytes 0x140-0xfff must be zero")

    info = sym["image_info_table"]
    words = struct.unpack("<7I", elf.read(info, 28))
    expect = (6, 0x514D5256, sym["payload_size_word"], bss_size, 0x8000, 0x10000, 0)
    if words != expect:
        errors.append(f"image_info_table {words}, expected {expect}")
    if elf.word(sym["payload_size_word"]) != kernel_size:
        errors.append("size word does not hold the kernel's length")

    if sym["image_data_start"] % 0x1000 or sym["image_file_end"] % 0x200:
        errors.append(".data must start on a 4 KiB boundary and end on a 512-byte boundary")
    order = ["heap_end", "heap_start", "crc32_lookup_table", "heap_live_count", "heap_cursor"]
    offsets = [sym[n] - sym["bss_start"] for n in order]
    if offsets != [0, 4, 0x10, 0x410, 0x414] or sym["bss_end"] - sym["bss_start"] != 0x418:
        errors.append(f"BSS words out of place: {dict(zip(order, offsets))}, "
                      f"size {sym['bss_end'] - sym['bss_start']:#x} (only the start-up code's "
                      "words belong in BSS)")
    if sym["stack_top"] - sym["bss_end"] != 0x1000 or sym["boot_heap_end"] - sym["stack_top"] != 0x10000:
        errors.append("stack or boot heap has the wrong size")
    if sym["bss_start"] != sym["image_file_end"]:
        errors.append("BSS must begin at the end of the file")
    got = elf.section(".data")
    if got is None or sym["got_start"] != sym["image_data_start"]:
        errors.append("the GOT must open .data")
    if sym["image_info_table"] != sym["image_code_end"] + (-sym["image_code_end"] % 16):
        errors.append("image_info_table must be the first item of the read-only data")
    return errors
