"""memcpy, memmove and memset as the image links them, run on the emulated processor with
alignment checking on: one table of alignments, lengths and overlaps (tests/memcheck), every
byte around each destination checked against a byte-by-byte reference; the decoder's CRC32
likewise over every alignment of start and length."""
import os
import re
import sys
import unittest

import qemu

sys.path.insert(0, os.path.join(qemu.ROOT, "tools"))
from elf32 import Elf  # noqa: E402

MEM_CHECK = os.path.join(qemu.BUILD, "memcheck", "mem_check.elf")
ROUTINES = ("memcpy", "memmove", "memset")


def routine_bytes(path):
    """The code bytes of each routine, by its symbol's address and size."""
    elf = Elf(path)
    found = {name: (value, size) for name, value, size, _, _ in elf.symbols() if name in ROUTINES}
    return {name: elf.read(value, size) for name, (value, size) in found.items()}


class MemoryRoutines(unittest.TestCase):
    def test_program_runs_the_image_routines(self):
        _, elf = qemu.build_image(qemu.PROBE_SMALL)
        image, program = routine_bytes(elf), routine_bytes(MEM_CHECK)
        for name in ROUTINES:
            with self.subTest(name):
                self.assertIn(name, image)
                self.assertGreater(len(image[name]), 0)
                self.assertEqual(program.get(name), image[name])

    def test_every_case_byte_for_byte_with_aligned_accesses(self):
        r = qemu.run(qemu.qemu_base("virt", "cortex-a15", 128) + ["-kernel", MEM_CHECK])
        text = r.text
        self.assertIn("mem_check: alignment-check live=00000001", text,
                      "an unaligned load must fault, else the run proves nothing about alignment")
        self.assertNotIn("mem_check: trap", text, text)
        self.assertNotIn("FAIL", text, text)
        for name in ROUTINES + ("crc32",):
            with self.subTest(name):
                m = re.search(rf"mem_check: {name} cases=([0-9a-f]+) failures=([0-9a-f]+)", text)
                self.assertIsNotNone(m, text)
                self.assertGreater(int(m.group(1), 16), 0)
                self.assertEqual(int(m.group(2), 16), 0, text)
        self.assertIn("mem_check: done", text)
        self.assertEqual(r.returncode, 0, text)


if __name__ == "__main__":
    unittest.main()
