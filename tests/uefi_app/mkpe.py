#!/usr/bin/env python3
"""Wraps raw A32 code (position independent, entry at its first byte) into the smallest
PE32 file that UEFI firmware starts as an application: one .text section at RVA 0x1000,
machine 0x1c2, subsystem 10, no relocations.

  mkpe.py CODE.bin OUT.efi
"""
import struct
import sys


def pe(code):
    file_align, section_align = 0x200, 0x1000
    raw = code + b"\0" * (-len(code) % file_align)
    image_size = section_align + ((len(code) + section_align - 1) // section_align) * section_align
    dos = bytearray(0x40)
    dos[0:2] = b"MZ"
    struct.pack_into("<I", dos, 0x3c, 0x40)
    coff = struct.pack("<HHIIIHH", 0x1c2, 1, 0, 0, 0, 0xe0, 0x0306)
    opt = struct.pack("<HBBIIIIIIIIIHHHHHHIIIIHHIIIIII",
                      0x10b, 0, 0, len(raw), 0, 0, section_align, section_align, 0, 0,
                      section_align, file_align, 0, 0, 0, 0, 0, 0, 0, image_size, file_align,
                      0, 10, 0, 0x10000, 0x1000, 0x10000, 0x1000, 0, 16) + b"\0" * 128
    section = struct.pack("<8sIIIIIIHHI", b".text", len(code), section_align, len(raw),
                          file_align, 0, 0, 0, 0, 0x60000020)
    header = bytes(dos) + b"PE\0\0" + coff + opt + section
    header += b"\0" * (file_align - len(header))
    return header + raw


if __name__ == "__main__":
    open(sys.argv[2], "wb").write(pe(open(sys.argv[1], "rb").read()))
