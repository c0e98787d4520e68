"""Damaged payloads: the image halts in halt_with_message with the failure's exact text, spins
there, and writes nothing at or past kernel destination + size.

Observed through QEMU's gdb stub: a breakpoint at halt_with_message gives the text it was
passed, a breakpoint at its branch-to-itself shows the loop, and a memory dump shows the guard
pattern above the kernel intact.
"""
import os
import re
import struct
import subprocess
import unittest

import qemu

LOAD = 0x42000000            # image, far above the kernel: no move, run address = load + link
DEST = 0x40008000            # RAM start (0x40000000) + 0x8000
GUARD_LEN = 0x10000
GUARD_WORD = 0x5a17c0de
CORRUPT = "XZ-compressed data is corrupt"
UNSUPPORTED = "Input was encoded with settings that are not supported by this XZ decoder"


def xz(data, *opts):
    return subprocess.run(["xz", "--format=xz", "--threads=1", "--stdout", *opts], input=data,
                          stdout=subprocess.PIPE, check=True).stdout


def halt_loop_address(elf_path, halt):
    """The branch-to-itself inside halt_with_message (B . encodes as 0xeafffffe)."""
    out = subprocess.run(["arm-none-eabi-objdump", "-d", elf_path,
                          f"--start-address={halt:#x}", f"--stop-address={halt + 0x80:#x}"],
                         capture_output=True, text=True, check=True).stdout
    m = re.search(r"^\s*([0-9a-f]+):\s+eafffffe", out, re.M)
    return int(m.group(1), 16)


class DamagedPayloads(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.kernel = qemu.read_bytes(qemu.PROBE_SMALL)
        good = xz(cls.kernel, "--check=crc32", "--arm", "--lzma2=preset=6,dict=32MiB")
        flipped = bytearray(good)
        flipped[len(good) // 2] ^= 0x10
        n = len(cls.kernel)
        cls.cases = [
            # name, stream, size word, expected text
            ("wrong-magic", b"\xfe" + good[1:], n,
             "Input is not in the XZ format (wrong magic bytes)"),
            ("crc64", xz(cls.kernel, "--check=crc64", "--arm", "--lzma2=preset=6"), n, UNSUPPORTED),
            ("x86-filter", xz(cls.kernel, "--check=crc32", "--x86", "--lzma2=preset=6"), n, UNSUPPORTED),
            ("truncated", good[:len(good) * 2 // 3], n, CORRUPT),
            ("flipped-byte", bytes(flipped), n, CORRUPT),
            # A size word too small: the stream would write past the kernel's end.
            ("size-word-short", good, n - 64, CORRUPT),
        ]

    def run_case(self, name, stream, size):
        path = qemu.work_path(f"damaged-{name}.xz")
        with open(path, "wb") as f:
            f.write(stream)
        img, elf = qemu.build_image(qemu.PROBE_SMALL, name=f"damaged-{name}", xz_stream=path,
                                    unpacked_size=size)
        sym = qemu.elf_symbols(elf)
        halt = LOAD + sym["halt_with_message"]
        loop = LOAD + halt_loop_address(elf, sym["halt_with_message"])
        guard = qemu.work_path("guard.bin")
        with open(guard, "wb") as f:
            f.write(struct.pack("<I", GUARD_WORD) * (GUARD_LEN // 4))
        stub = qemu.work_path("halt-stub.bin")
        with open(stub, "wb") as f:
            f.write(qemu.bootloader_stub(LOAD, 0, 0))
        stub_addr = 0x4f000000
        dump = qemu.work_path(f"damaged-{name}-guard.bin")
        args = qemu.qemu_base("virt", "cortex-a15", 256) + qemu.loader_args(
            [(stub, stub_addr), (img, LOAD)], stub_addr)
        # The guard is written through gdb: without -kernel, virt keeps its own device tree
        # in the first MiB of RAM, where no file may be loaded.
        out = qemu.gdb_session(args, [
            f"restore {guard} binary {DEST + size:#x}",
            f"break *{halt:#x}", "continue", "printf \"TEXT=%s\\n\", (char*)$r0",
            "delete", f"break *{loop:#x}", "continue", "stepi", "stepi",
            "printf \"PC=%x\\n\", $pc",
            f"dump binary memory {dump} {DEST + size:#x} {DEST + size + GUARD_LEN:#x}",
        ])
        return out, loop, dump

    def test_each_damage_halts_with_its_text_and_writes_nothing_past_the_kernel(self):
        for name, stream, size, text in self.cases:
            with self.subTest(name):
                out, loop, dump = self.run_case(name, stream, size)
                m = re.search(r"^TEXT=(.*)$", out, re.M)
                self.assertIsNotNone(m, out)
                self.assertEqual(m.group(1), text)
                self.assertIn(f"PC={loop:x}", out, "spins in the halt loop")
                guard = qemu.read_bytes(dump)
                self.assertEqual(guard, struct.pack("<I", GUARD_WORD) * (GUARD_LEN // 4),
                                 "memory at or past kernel destination + size was written")


if __name__ == "__main__":
    unittest.main()
