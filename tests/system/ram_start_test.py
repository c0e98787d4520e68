"""Where the kernel goes on boards whose RAM start the image cannot guess from its own address:
the bootloader's device tree decides, an ATAG list leaves the guess, and an image run at its
link address with the kernel above it neither moves nor touches its GOT."""
import os
import re
import struct
import subprocess
import unittest

import qemu

VIRT_MEM = 512                   # RAM [0x40000000, 0x60000000)
VIRT_LOAD = 0x5a000000           # the guess is 0x58000000, 384 MiB above the RAM start
VIRT_DTB = 0x5fe00000            # below the stub, 1 MiB under the end of RAM


def compile_dts(text, name, version=17):
    path = qemu.work_path(name + ".dtb")
    subprocess.run(["dtc", "-q", "-V", str(version), "-I", "dts", "-O", "dtb", "-o", path, "-"],
                   input=text, text=True, check=True, timeout=30)
    return path


def virt_dts(mem):
    """QEMU's own device tree of the virt board (two address and two size cells), as text."""
    dtb = qemu.work_path(f"virt-{mem}.dtb")
    if not os.path.exists(dtb):
        subprocess.run([qemu.QEMU, "-M", f"virt,dumpdtb={dtb}", "-cpu", "cortex-a15", "-m",
                        str(mem), "-nographic", "-net", "none"], check=True, timeout=30,
                       capture_output=True, env=dict(os.environ, QEMU_AUDIO_DRV="none"))
    return subprocess.run(["dtc", "-q", "-I", "dtb", "-O", "dts", dtb], capture_output=True,
                          text=True, check=True, timeout=30).stdout


class VirtDeviceTree(unittest.TestCase):
    """virt, image loaded 416 MiB into RAM: the kernel goes where the tree says."""

    def test_kernel_destination_follows_the_tree(self):
        img, _ = qemu.build_image(qemu.PROBE_SMALL)
        below = "/ { memory@40000000 { reg = <0x0 0x40000000 0x0 0x10000000>; }; };"
        cases = [
            # what, text added to QEMU's tree (None: no tree, r2 = 0), expected kernel base,
            # the tree's version
            ("no tree: the guess stands", None, 0x58008000, 17),
            ("QEMU's bank holds the guess", "", 0x58008000, 17),
            ("bank only below the image", below, 0x40008000, 17),
            ("bank start aligned up to 2 MiB",
             "/ { memory@40000000 { reg = <0x0 0x40100000 0x0 0x0ff00000>; }; };", 0x40208000,
             17),
            ("usable window inside the bank, start aligned up",
             "/ { chosen { keltu,usable-memory-range = <0x0 0x44100000 0x0 0x04000000>; }; };",
             0x44208000, 17),
            # Older bootloaders hand over version 16: no structure-block size in the header.
            ("version 16, bank only below the image", below, 0x40008000, 16),
        ]
        base_dts = virt_dts(VIRT_MEM)
        for i, (what, extra, expected, version) in enumerate(cases):
            with self.subTest(what):
                files, r2 = [], 0
                if extra is not None:
                    files = [(compile_dts(base_dts + "\n" + extra + "\n", f"virt-case{i}",
                                          version), VIRT_DTB)]
                    r2 = VIRT_DTB
                r = qemu.boot_at("virt", img, VIRT_LOAD, 0xffffffff, r2, cpu="cortex-a15",
                                 mem=VIRT_MEM, files=files)
                self.assertTrue(r.image_ok, r)
                self.assertEqual(hex(r.entry["base"]), hex(expected))
                self.assertEqual(r.entry["r2"], r2, "the tree pointer reaches the kernel")


def atag_list(mem_size, mem_start):
    core = struct.pack("<5I", 5, 0x54410001, 0, 4096, 0)
    mem = struct.pack("<4I", 4, 0x54410002, mem_size, mem_start)
    return core + mem + struct.pack("<2I", 0, 0)


class AtagBoards(unittest.TestCase):
    """An ATAG list in r2 is not a device tree: the guess stands."""

    def test_qemu_atags(self):
        img, _ = qemu.build_image(qemu.PROBE_SMALL)
        for machine, cpu, ram in [("versatilepb", None, 0x0), ("vexpress-a9", "cortex-a9",
                                                                  0x60000000)]:
            with self.subTest(machine):
                r = qemu.boot_kernel(machine, img, cpu=cpu, mem=128)
                self.assertTrue(r.image_ok, r)
                self.assertEqual(r.entry["r2"], ram + 0x100, "QEMU's ATAG list")
                self.assertEqual(hex(r.entry["base"]), hex(ram + 0x8000))

    def test_atags_naming_lower_ram(self):
        # Loaded at 144 MiB the guess is 128 MiB; the ATAG list says RAM starts at 0.
        img, _ = qemu.build_image(qemu.PROBE_SMALL)
        atags = qemu.work_path("atags-256m-at-0.bin")
        with open(atags, "wb") as f:
            f.write(atag_list(0x10000000, 0))
        r = qemu.boot_at("versatilepb", img, 0x09000000, 0x183, 0x100, mem=256,
                         files=[(atags, 0x100)])
        self.assertTrue(r.image_ok, r)
        self.assertEqual(r.entry["r2"], 0x100)
        self.assertEqual(hex(r.entry["base"]), hex(0x08008000))


LINK_DTS = """/dts-v1/;
/ {
    #address-cells = <1>;
    #size-cells = <1>;
    memory@0 { device_type = "memory"; reg = <0x0 0x08000000>; };
    chosen { keltu,usable-memory-range = <0x04000000 0x02000000>; };
};
"""
LINK_DTB = 0x07e00000
LINK_KERNEL = 0x04008000


class LinkAddress(unittest.TestCase):
    """versatilepb, image at 0 (its link address, load offset 0), the tree's usable window
    above it: no move, and the GOT keeps the words of the file."""

    def args(self):
        img, elf = qemu.build_image(qemu.PROBE_SMALL)
        dtb = compile_dts(LINK_DTS, "link-address")
        return img, elf, qemu.boot_at_args("versatilepb", img, 0, 0x183, LINK_DTB, mem=128,
                                           files=[(dtb, LINK_DTB)])

    def test_probe_boots_above_the_image(self):
        _, _, args = self.args()
        r = qemu.run(args)
        self.assertTrue(r.image_ok, r)
        self.assertEqual(hex(r.entry["base"]), hex(LINK_KERNEL))
        self.assertEqual((r.entry["r1"], r.entry["r2"]), (0x183, LINK_DTB))

    def test_no_move_and_got_untouched(self):
        img, elf, args = self.args()
        syms = qemu.elf_symbols(elf)
        got, got_end, unpack = syms["got_start"], syms["got_end"], syms["unpack_payload"]
        words = (got_end - got) // 4
        self.assertGreater(words, 0)
        with open(img, "rb") as f:
            f.seek(got)  # linked at 0: addresses are file offsets
            file_words = list(struct.unpack(f"<{words}I", f.read(words * 4)))
        # unpack_payload at its link address is reached only when the image did not move,
        # and comes after the GOT fix-up.
        out = qemu.gdb_session(args + ["-semihosting-config", "enable=on,target=native"], [
            f"break *{unpack:#x}", f"break *{LINK_KERNEL:#x}", "continue",
            "printf \"pc=%08x\\n\", $pc", f"x/{words}wx {got:#x}"])
        m = re.search(r"pc=([0-9a-f]{8})", out)
        self.assertIsNotNone(m, out)
        self.assertEqual(int(m.group(1), 16), unpack, out)
        dumped = [int(v, 16) for line in out.splitlines()
                  if re.match(r"\s*0x[0-9a-f]+(\s+<[^>]*>)?:", line)
                  for v in re.findall(r"0x[0-9a-f]{8}", line.split(":", 1)[1])]
        self.assertEqual(dumped, file_words, out)


if __name__ == "__main__":
    unittest.main()
