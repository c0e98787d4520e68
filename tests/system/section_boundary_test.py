"""A 1 MiB boundary anywhere under the code that runs with the MMU on: the image still reaches
the kernel with the boot data intact.

The section map caches the 256 MiB window around the kernel's destination and makes every other
section execute-never, except the sections of the code that runs with the MMU on. When the
image, or the copy it makes of itself, lies outside that window and straddles a section
boundary, one missing section is a Prefetch Abort (a silent hang): a return into a caller below
the section map's own section, or a routine above it. A bootloader may place the image, and the
boot data that decides where the copy goes, at any address, so the sweep puts a boundary under
every 256-byte step of the first 8 KiB of the code:

  - in place: the image's code (from boot_entry) straddles the boundary, and the caches go on
    before the restart point;
  - moved for the boot data: the tree lies right behind the image file, on its BSS, stack and
    boot heap, so the image first moves to the tree's end rounded up to 256 bytes and turns the
    caches on in the copy (whose code starts at the restart point's 32-byte block);

each with the kernel's window more than 256 MiB below the image and with it above the image.
Every case boots entered in SVC mode and in HYP mode, and each boot shows where the image ran:
in SVC mode through the stack pointer it leaves for the kernel (its own stack top), in HYP mode
through the HYP vector base (its own kernel_entry_hyp_vectors).
All addresses come from the image's symbols.
"""
import itertools
import os
import unittest

import qemu
from boot_data_test import KERNEL_OFFSET, PGDIR_ROOM, compile_dts

MIB = 0x100000
STEP = 0x100            # the sweep's step, and the 256-byte alignment of the copy
SPAN = 0x2000           # the first 8 KiB of the code
WINDOW_SECTIONS = 256   # the cached window around the kernel's destination, in sections
TIMEOUT = 20            # a boot takes well under a second; a hang fails here

# One memory bank, and a usable window of the same extent (so that the kernel goes to the
# bank's start wherever in RAM the image lies).
TREE_DTS = """/dts-v1/;
/ {{
    #address-cells = <1>;
    #size-cells = <1>;
    memory@{base:x} {{ device_type = "memory"; reg = <{base:#x} {size:#x}>; }};
    chosen {{ keltu,usable-memory-range = <{base:#x} {size:#x}>; }};
}};
"""

# where the kernel goes, RAM in MiB, the tree's bank (base, size), the 1 MiB boundary swept
# over, where the tree lies for the image that stays in place
KERNELS = [
    ("far below", 1024, (0x40000000, 0x40000000), 0x65100000, 0x50000000),
    ("above", 256, (0x48000000, 0x08000000), 0x42100000, 0x4c000000),
]
PLACES = ["in place", "moved for the tree"]
ENTRIES = [("SVC", "virt"), ("HYP", "virt,virtualization=on")]


def roundup(value, align):
    return (value + align - 1) & ~(align - 1)


def window_sections(base):
    """The sections that the section map caches for a kernel at base (cache_enable.S)."""
    pgdir = (base - PGDIR_ROOM) & ~0x3fff
    first = -(-(pgdir & ~0x3ffff) // MIB)
    return range(first, first + WINDOW_SECTIONS)


class SectionBoundary(unittest.TestCase):
    def check_case(self, sym, origin, code, k, load, base, kernel_size):
        """The case is the one intended: a 1 MiB boundary k steps into the code (which starts
        at origin + code and runs to origin + image_code_end), the code outside the cached
        window, and the kernel with its page directory clear of the image, so that nothing but
        the boot data can move it."""
        self.assertEqual((origin + code + k * STEP) % MIB, 0, "boundary in the code")
        runs = range((origin + code) // MIB, (origin + sym["image_code_end"] - 1) // MIB + 1)
        self.assertFalse(set(runs) & set(window_sections(base)), "code in the cached window")
        if base > load:
            self.assertGreaterEqual(base - PGDIR_ROOM, origin + sym["boot_heap_end"],
                                    "kernel and page directory above the image")
        else:
            self.assertLessEqual(base + kernel_size, load + sym["boot_fixup_and_run"],
                                 "kernel below the image's code")

    def test_boundary_under_the_code(self):
        img, elf = qemu.build_image(qemu.PROBE_SMALL)
        sym = qemu.elf_symbols(elf)
        kernel_size = os.path.getsize(qemu.PROBE_SMALL)
        file_size = os.path.getsize(img)
        self.assertEqual(file_size, sym["bss_start"], "the tree right behind the file: on BSS")
        copy_start = sym["boot_relocation_check"] & ~31    # the copy holds the code from here
        for kernel, mem, (ram, size), boundary, placed in KERNELS:
            tree = compile_dts(TREE_DTS.format(base=ram, size=size), f"section-boundary-{ram:x}")
            data = qemu.read_bytes(tree)
            base = ram + KERNEL_OFFSET
            for place, k in itertools.product(PLACES, range(SPAN // STEP)):
                wanted = boundary - k * STEP            # where the code is to start
                if place == "in place":
                    code = sym["boot_entry"]
                    load = origin = wanted - code
                    at = placed
                else:
                    # The copy goes to the tree's end rounded up to 256 bytes: the tree, right
                    # behind the file, is made to end in the 256 bytes below the wanted place.
                    code = copy_start
                    load = wanted - roundup(len(data), STEP) - file_size
                    at = load + file_size
                    origin = roundup(at + len(data), STEP) - code
                case = dict(kernel=kernel, image=place, boundary=f"code+{k * STEP:#x}")
                with self.subTest(**case):
                    self.check_case(sym, origin, code, k, load, base, kernel_size)
                for entry, machine in ENTRIES:
                    with self.subTest(**case, entry=entry):
                        r = qemu.boot_at(machine, img, load, 0xffffffff, at, cpu="cortex-a15",
                                         mem=mem, files=[(tree, at)], timeout=TIMEOUT)
                        self.assertTrue(r.booted, f"no kernel entry (a hang?): {r}")
                        self.assertTrue(r.image_ok, r)
                        self.assertEqual(r.entry["r2"], at, "r2 reaches the kernel unchanged")
                        self.assertEqual(hex(r.entry["base"]), hex(base))
                        self.assertEqual(r.boot_data.get("len"), len(data), r)
                        self.assertEqual(r.boot_data.get("hash"), qemu.fnv1a(data),
                                         "boot data changed")
                        if entry == "HYP":
                            self.assertEqual(hex(r.hyp["hvbar"]),
                                             hex(origin + sym["kernel_entry_hyp_vectors"]),
                                             "the image ran where intended")
                        else:
                            self.assertEqual(hex(r.entry["sp"]), hex(origin + sym["stack_top"]),
                                             "the image ran where intended")


if __name__ == "__main__":
    unittest.main()
