"""A small reader for 32-bit little-endian ARM ELF files: sections, symbols and relocations.

Used by the build's checks of position independence and of the image layout.
"""
import struct

SHT_SYMTAB = 2
SHT_RELA = 4
SHT_NOBITS = 8
SHT_REL = 9
SHT_DYNSYM = 11
SHF_WRITE = 1
SHF_ALLOC = 2

R_ARM_ABS32 = 2
R_ARM_GOT_BREL = 26
R_ARM_GOT32 = R_ARM_GOT_BREL
R_ARM_GOT_ABS = 95
R_ARM_GOT_PREL = 96
R_ARM_GOT_BREL12 = 98
R_ARM_TLS_TYPES = range(104, 112)
GOT_RELOCS = {R_ARM_GOT_BREL, R_ARM_GOT_ABS, R_ARM_GOT_PREL, R_ARM_GOT_BREL12}

RELOC_NAMES = {2: "R_ARM_ABS32", 26: "R_ARM_GOT_BREL", 95: "R_ARM_GOT_ABS",
               96: "R_ARM_GOT_PREL", 98: "R_ARM_GOT_BREL12"}


class Section:
    def __init__(self, name, sh_type, flags, addr, offset, size, link, info, entsize):
        self.name, self.type, self.flags = name, sh_type, flags
        self.addr, self.offset, self.size = addr, offset, size
        self.link, self.info, self.entsize = link, info, entsize

    @property
    def alloc(self):
        return bool(self.flags & SHF_ALLOC)


class Elf:
    def __init__(self, path):
        with open(path, "rb") as f:
            self.data = f.read()
        self.path = path
        if self.data[:4] != b"\x7fELF" or self.data[4] != 1 or self.data[5] != 1:
            raise ValueError(f"{path}: not a 32-bit little-endian ELF file")
        (self.type, self.machine, _, self.entry, _, shoff, _, _, _, _, shentsize, shnum,
         shstrndx) = struct.unpack_from("<HHIIIIIHHHHHH", self.data, 16)
        raw = [struct.unpack_from("<IIIIIIIIII", self.data, shoff + i * shentsize)
               for i in range(shnum)]
        strtab = raw[shstrndx]
        self.sections = []
        for r in raw:
            name = self._cstr(strtab[4] + r[0])
            self.sections.append(Section(name, r[1], r[2], r[3], r[4], r[5], r[6], r[7], r[9]))

    def _cstr(self, off):
        end = self.data.index(b"\0", off)
        return self.data[off:end].decode()

    def section(self, name):
        for s in self.sections:
            if s.name == name:
                return s
        return None

    def symbols(self):
        """Yields (name, value, size, info, shndx) for every symbol of .symtab."""
        for s in self.sections:
            if s.type != SHT_SYMTAB:
                continue
            names = self.sections[s.link]
            for i in range(s.size // 16):
                st_name, value, size, info, _, shndx = struct.unpack_from(
                    "<IIIBBH", self.data, s.offset + i * 16)
                yield self._cstr(names.offset + st_name), value, size, info, shndx

    def symbol_map(self):
        return {name: value for name, value, _, _, _ in self.symbols() if name}

    def relocations(self):
        """Yields (target section, offset, type, symbol name) for every REL/RELA entry."""
        for s in self.sections:
            if s.type not in (SHT_REL, SHT_RELA):
                continue
            target = self.sections[s.info] if s.info < len(self.sections) else None
            symtab = self.sections[s.link]
            names = self.sections[symtab.link]
            step = 8 if s.type == SHT_REL else 12
            for i in range(s.size // step):
                r_offset, r_info = struct.unpack_from("<II", self.data, s.offset + i * step)
                sym = r_info >> 8
                st_name, _, _, info, _, shndx = struct.unpack_from(
                    "<IIIBBH", self.data, symtab.offset + sym * 16)
                name = self._cstr(names.offset + st_name)
                if not name and (info & 0xf) == 3 and shndx < len(self.sections):
                    name = self.sections[shndx].name   # section symbol
                yield target, r_offset, r_info & 0xff, name

    def read(self, addr, size):
        """Bytes of the loaded image at a link address, from the section that holds them."""
        for s in self.sections:
            if s.alloc and s.type != SHT_NOBITS and s.addr <= addr and addr + size <= s.addr + s.size:
                off = s.offset + addr - s.addr
                return self.data[off:off + size]
        raise KeyError(f"address {addr:#x} is not in a loaded section")

    def word(self, addr):
        return struct.unpack("<I", self.read(addr, 4))[0]
