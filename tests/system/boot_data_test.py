"""The boot data that r2 points to, a device tree or an ATAG list, reaches the kernel byte for
byte wherever the bootloader put it: where a move would have copied the image, right after the
image's file (on its BSS, stack and boot heap), or on the page directory's place. Inside the
kernel's destination the image halts with its text and writes nothing there.

The probe kernel reports the FNV-1a hash of the tree (its totalsize) or ATAG list (through its
ATAG_NONE header) that it finds at r2; each case compares it with the bytes placed there.
"""
import os
import re
import struct
import subprocess
import unittest

import qemu
from halt_test import halt_loop_address

KERNEL_OFFSET = 0x8000
PGDIR_ROOM = 0x4000
IN_KERNEL = "Device tree or ATAG list lies inside the kernel's destination"

# A tree whose only memory bank starts at 0x48000000 (the kernel goes to 0x48008000, its page
# directory to 0x48004000) and one whose bank holds all of virt's RAM at 256 MiB.
MEM48_DTS = """/dts-v1/;
/ {
    #address-cells = <1>;
    #size-cells = <1>;
    memory@48000000 { device_type = "memory"; reg = <0x48000000 0x08000000>; };
    chosen { bootargs = "boot data kept intact"; };
};
"""
MEM40_DTS = MEM48_DTS.replace("48000000", "40000000").replace("0x08000000", "0x10000000")
# Two banks of virt's 1 GiB, the second starting at 0x64000000: an image loaded there has a
# RAM-start guess (0x60000000) in neither, so the kernel goes to the first bank, more than the
# cached window's 256 MiB below the image.
SPLIT_DTS = MEM48_DTS.replace("memory@48000000", "memory@40000000").replace(
    "<0x48000000 0x08000000>", "<0x40000000 0x10000000 0x64000000 0x1c000000>")


def compile_dts(text, name, pad=0):
    path = qemu.work_path(name + ".dtb")
    subprocess.run(["dtc", "-q", "-p", str(pad), "-I", "dts", "-O", "dtb", "-o", path, "-"],
                   input=text, text=True, check=True, timeout=30)
    return path


def virt_tree(mem, extra=(), options=""):
    """The tree QEMU's virt board hands over with these arguments (random seeds off, so that
    the dump equals what the kernel is given)."""
    tag = "-".join(os.path.basename(a) for a in extra) + options.replace(",", "-").replace("=", "")
    dump = qemu.work_path(f"bootdata-virt-{mem}-{tag}.dtb")
    subprocess.run(qemu.qemu_base(f"virt,dtb-randomness=off{options},dumpdtb={dump}",
                                  "cortex-a15", mem)
                   + list(extra), check=True, timeout=60, capture_output=True,
                   env=dict(os.environ, QEMU_AUDIO_DRV="none"))
    return qemu.read_bytes(dump)


def compact(dtb_bytes, name):
    """The same tree without QEMU's padding (totalsize = its contents)."""
    src = qemu.work_path(name + "-padded.dtb")
    qemu.write_file(src, dtb_bytes)
    out = qemu.work_path(name + ".dtb")
    subprocess.run(["dtc", "-q", "-I", "dtb", "-O", "dtb", "-o", out, src], check=True,
                   timeout=30)
    return out


def atag_list(cmdline):
    text = cmdline.encode() + b"\0"
    text += b"\0" * (-len(text) % 4)
    return (struct.pack("<5I", 5, 0x54410001, 1, 4096, 0)
            + struct.pack("<4I", 4, 0x54410002, 0x08000000, 0)
            + struct.pack("<2I", 2 + len(text) // 4, 0x54410009) + text
            + struct.pack("<2I", 0, 0))


def layout(kernel):
    """The image built around kernel, its symbols and the extent a move copies."""
    img, elf = qemu.build_image(kernel)
    sym = qemu.elf_symbols(elf)
    return img, sym


def naive_copy(sym, kernel, dest, load):
    """Where a move placed the copy from the kernel's end alone: [new, new + extent)."""
    new = (dest + os.path.getsize(kernel) + sym["move_distance"]) & ~0xff
    src = (load + sym["boot_relocation_check"]) & ~31
    return new, new + (load + sym["boot_heap_end"]) - src


def overlaps(a0, a1, b0, b1):
    return a0 < b1 and b0 < a1


class BootDataIntact(unittest.TestCase):
    def assert_intact(self, r, at, data, base):
        self.assertTrue(r.booted, r)
        self.assertTrue(r.image_ok, r)
        self.assertEqual(r.entry["r2"], at, "r2 reaches the kernel unchanged")
        self.assertEqual(hex(r.entry["base"]), hex(base))
        self.assertEqual(r.boot_data.get("len"), len(data), r)
        self.assertEqual(r.boot_data.get("hash"), qemu.fnv1a(data), "boot data changed")

    def test_qemu_tree_beside_a_large_kernel(self):
        # virt puts its tree in the middle of RAM: with 64 or 56 MiB that is where the move of
        # the 25 MB probe would copy the image; -dtb FILE lands at the same place. Entered in
        # HYP mode, the copy above the tree also carries the HYP vectors.
        img, sym = layout(qemu.PROBE_LARGE)
        ram, dest = 0x40000000, 0x40008000
        given = compact(virt_tree(64), "bootdata-virt-64-compact")
        for machine, mem, extra in [("virt", 64, []), ("virt", 56, []),
                                    ("virt", 64, ["-dtb", given]),
                                    ("virt,virtualization=on", 64, [])]:
            with self.subTest(machine=machine, mem=mem, dtb=bool(extra)):
                options = machine[len("virt"):]
                tree = virt_tree(mem, ["-kernel", img, *extra], options)
                at = ram + mem * 0x100000 // 2
                new, end = naive_copy(sym, qemu.PROBE_LARGE, dest, ram + 0x10000)
                self.assertTrue(overlaps(new, end, at, at + len(tree)), "a case of the fault")
                r = qemu.boot_kernel(f"virt,dtb-randomness=off{options}", img, cpu="cortex-a15",
                                     mem=mem, extra=extra)
                self.assert_intact(r, at, tree, dest)
                self.assertEqual(r.entry["cpsr"] & 0x1f, 0x1a if options else 0x13)
                if options:
                    self.assertGreater(r.hyp["hvbar"], at + len(tree), "vectors of the copy")

    def test_tree_right_after_the_image_file(self):
        # A bootloader that knows only the file's size may put the tree right behind it, on
        # the image's BSS, stack and boot heap: the image moves above the tree first.
        small, medium = qemu.PROBE_SMALL, qemu.PROBE_MEDIUM
        full = virt_tree(256)
        compact_path = compact(full, "bootdata-virt-256-compact")
        mem48 = compile_dts(MEM48_DTS, "bootdata-mem48")
        full_path = qemu.work_path("bootdata-virt-256.dtb")
        qemu.write_file(full_path, full)
        _, msym = layout(medium)
        # Just low enough that the kernel at 0x48008000 lies above heap and page table: the
        # first place above the tree reaches the kernel, so the copy goes past the kernel's end.
        low = (0x48008000 - PGDIR_ROOM - 0x10000 - msym["boot_heap"]) & ~0xfff
        # Kernel more than 256 MiB below the image: the caches could go on at once, but the
        # copy above this 1 MiB tree lies outside both the cached window and the two sections
        # that the section map keeps executable for the running code.
        split = compile_dts(SPLIT_DTS, "bootdata-split", pad=0x100000)
        cases = [
            # what, kernel, load, tree file, RAM in MiB, expected kernel base
            ("QEMU's 1 MiB tree, kernel far below", small, 0x42000000, full_path, 256,
             0x40008000),
            ("compact tree, kernel far below", small, 0x42000000, compact_path, 256, 0x40008000),
            ("small tree, kernel just above the image", medium, low, mem48, 256, 0x48008000),
            ("1 MiB tree, kernel below the cached window", small, 0x64ff0000, split, 1024,
             0x40008000),
        ]
        for what, kernel, load, tree, mem, base in cases:
            with self.subTest(what):
                img, sym = layout(kernel)
                at = load + sym["bss_start"]
                self.assertEqual(at, load + os.path.getsize(img))
                data = qemu.read_bytes(tree)
                if load - base >= 0x10000000:
                    copy = ((at + len(data) + 0xff) & ~0xff) >> 20
                    code = (load + sym["build_identity_section_map"]) >> 20
                    self.assertNotIn(copy, (code, code + 1), "a case of the fault")
                r = qemu.boot_at("virt", img, load, 0xffffffff, at, cpu="cortex-a15", mem=mem,
                                 files=[(tree, at)])
                self.assert_intact(r, at, data, base)

    def test_tree_on_the_page_directory(self):
        # The tree says RAM starts at 0x48000000 and lies itself in the 16 KiB below the
        # kernel destination, where the section map would go: the caches stay off instead.
        tree = compile_dts(MEM48_DTS, "bootdata-mem48")
        data = qemu.read_bytes(tree)
        dest = 0x48008000
        at = dest - PGDIR_ROOM
        _, ssym = layout(qemu.PROBE_SMALL)
        # Below the kernel, close enough that the caches wait for the GOT fix-up.
        early = (dest - ssym["bss_end"] - 0x80000) & ~0xfff
        self.assertLess(dest, early + ssym["bss_end"] + 0x104000)
        self.assertGreaterEqual(dest, early + ssym["boot_heap"] + 0x10000 + PGDIR_ROOM)
        cases = [
            ("image above the kernel: caches at once", qemu.PROBE_SMALL, 0x4a000000),
            ("image below the kernel: caches after the fix-up", qemu.PROBE_SMALL, early),
            ("image on the kernel: move, then caches", qemu.PROBE_MEDIUM, 0x48010000),
        ]
        for what, kernel, load in cases:
            with self.subTest(what):
                img, _ = layout(kernel)
                r = qemu.boot_at("virt", img, load, 0xffffffff, at, cpu="cortex-a15", mem=256,
                                 files=[(tree, at)])
                self.assert_intact(r, at, data, dest)

    def test_boot_data_just_past_the_kernel(self):
        # The image must move past the kernel, and the boot data lies where the copy would
        # start: an ATAG list on versatilepb (ARM926), a tree on virt (whose first MiB QEMU
        # keeps for its own tree: the image goes 1 MiB in, beside the large kernel).
        atags = atag_list("console=ttyAMA0 " + "x" * 900)
        tree = qemu.read_bytes(compile_dts(MEM40_DTS, "bootdata-mem40"))
        cases = [
            # machine, cpu, RAM base, load offset, kernel, r1, data, kind
            ("versatilepb", None, 0x0, 0x10000, qemu.PROBE_MEDIUM, 0x183, atags, 2),
            ("virt", "cortex-a15", 0x40000000, 0x100000, qemu.PROBE_LARGE, 0xffffffff, tree, 1),
        ]
        for machine, cpu, ram, offset, kernel, r1, data, kind in cases:
            with self.subTest(machine):
                img, sym = layout(kernel)
                new, _ = naive_copy(sym, kernel, ram + KERNEL_OFFSET, ram + offset)
                at = new + 0x100
                path = qemu.work_path(f"bootdata-past-kernel-{machine}.bin")
                qemu.write_file(path, data)
                r = qemu.boot_at(machine, img, ram + offset, r1, at, cpu=cpu, mem=256,
                                 files=[(path, at)])
                self.assert_intact(r, at, data, ram + KERNEL_OFFSET)
                self.assertEqual(r.boot_data["kind"], kind)


class BootDataInsideTheKernel(unittest.TestCase):
    """Boot data that unpacking would overwrite: the image halts in halt_with_message with its
    text before writing there. Seen through QEMU's gdb stub, as the damaged-payload halts."""

    LOAD = 0x42000000
    DEST = 0x40008000

    def run_case(self, name, data, at, img, elf, size):
        sym = qemu.elf_symbols(elf)
        halt = self.LOAD + sym["halt_with_message"]
        loop = self.LOAD + halt_loop_address(elf, sym["halt_with_message"])
        guard = qemu.work_path("bootdata-guard.bin")
        qemu.write_file(guard, struct.pack("<I", 0x5a17c0de) * (size // 4 + 1))
        placed = qemu.work_path(f"bootdata-{name}.bin")
        qemu.write_file(placed, data)
        stub = qemu.work_path(f"bootdata-stub-{at:08x}.bin")
        qemu.write_file(stub, qemu.bootloader_stub(self.LOAD, 0xffffffff, at))
        stub_addr = 0x4f000000
        lo, hi = self.DEST - PGDIR_ROOM, self.DEST + size + 4
        before, after = (qemu.work_path(f"bootdata-{name}-{w}.bin") for w in ("before", "after"))
        args = qemu.qemu_base("virt", "cortex-a15", 256) + qemu.loader_args(
            [(stub, stub_addr), (img, self.LOAD)], stub_addr)
        # Written through gdb: without -kernel, virt keeps its own tree in the first MiB.
        out = qemu.gdb_session(args, [
            f"restore {guard} binary {self.DEST:#x}",
            f"restore {placed} binary {at:#x}",
            f"dump binary memory {before} {lo:#x} {hi:#x}",
            f"break *{halt:#x}", "continue", "printf \"TEXT=%s\\n\", (char*)$r0",
            "delete", f"break *{loop:#x}", "continue", "stepi", "stepi",
            "printf \"PC=%x\\n\", $pc",
            f"dump binary memory {after} {lo:#x} {hi:#x}",
        ])
        return out, loop, before, after

    def test_halts_with_its_text_and_writes_nothing_there(self):
        img, elf = qemu.build_image(qemu.PROBE_MEDIUM)
        size = os.path.getsize(qemu.PROBE_MEDIUM)
        tree = qemu.read_bytes(compile_dts(MEM40_DTS, "bootdata-mem40"))
        cases = [
            ("tree-inside", tree, self.DEST + 0x1000),
            ("tree-across-the-start", tree, self.DEST - 0x80),
            ("tree-across-the-end", tree, (self.DEST + size - 0x40) & ~7),
            ("atags-inside", atag_list("console=ttyAMA0"), self.DEST + 0x2000),
        ]
        for name, data, at in cases:
            with self.subTest(name):
                out, loop, before, after = self.run_case(name, data, at, img, elf, size)
                m = re.search(r"^TEXT=(.*)$", out, re.M)
                self.assertIsNotNone(m, out)
                self.assertEqual(m.group(1), IN_KERNEL)
                self.assertIn(f"PC={loop:x}", out, "spins in the halt loop")
                self.assertEqual(qemu.read_bytes(after), qemu.read_bytes(before),
                                 "the page directory's place or the kernel's was written")


if __name__ == "__main__":
    unittest.main()
