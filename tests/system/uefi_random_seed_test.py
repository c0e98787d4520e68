"""The random-seed step under the real firmware (AAVMF32), with and without an RNG device: the
probe kernel reports the configuration tables that the tree's system-table address leads to,
among them the seed table with its first words."""
import os
import struct
import unittest
import uuid

import qemu

SEMIHOSTING = ("-semihosting-config", "enable=on,target=native")
BOOTING = "EFI stub: Booting Keltu Kernel...\n"
EXITING = "EFI stub: Exiting boot services...\n"
SEED_TABLE_GUID = struct.unpack(
    "<4I", uuid.UUID("1ce1e5bc-7ceb-42f2-81e5-8aadf180f57b").bytes_le)


class RandomSeed(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.image, _ = qemu.build_image(os.path.join(qemu.PROBE, "probe-uefi.bin"),
                                        name="uefi-dump")

    def boot(self, extra):
        """Boots with efi=debug up to the probe's report; returns the loader's lines and the
        configuration tables that the kernel finds (GUID words -> fields)."""
        text = qemu.boot_uefi(self.image, "efi=debug", until=(), timeout=90,
                              extra=SEMIHOSTING + tuple(extra))
        report = qemu.ProbeReport(text, 0)
        self.assertTrue(report.booted and report.image_ok, text[-3000:])
        tables = {}
        for line in text.splitlines():
            if line.startswith("probe: cfg "):
                f = qemu.ProbeReport._fields(line)
                tables[(f["g0"], f["g1"], f["g2"], f["g3"])] = f
        self.assertTrue(tables, "the probe reported no configuration tables")
        # From the prefix on: the firmware's screen control codes may precede the first line.
        lines = [line[line.index("EFI stub: "):] for line in text.splitlines(keepends=True)
                 if "EFI stub: " in line]
        return lines, tables

    def test_rng_present_gives_the_kernel_32_bytes_without_a_warning(self):
        lines, tables = self.boot(["-device", "virtio-rng-pci"])
        self.assertEqual(lines[0], BOOTING)
        self.assertEqual(lines[-1], EXITING)
        self.assertFalse([line for line in lines if "WARNING" in line], lines)
        self.assertIn(SEED_TABLE_GUID, tables, "no seed table for the kernel")
        seed = tables[SEED_TABLE_GUID]
        self.assertEqual(seed["w0"], 32)  # the RNG's bytes alone: no variable, no earlier table
        words = [seed["w1"], seed["w2"], seed["w3"]]
        self.assertGreater(len(set(b"".join(struct.pack("<I", w) for w in words))), 4,
                           "the seed does not look random")

    def test_no_rng_prints_nothing_and_installs_nothing(self):
        lines, tables = self.boot([])
        # With efi=debug every level prints; the step adds no line of its own.
        self.assertEqual(lines[0], BOOTING)
        self.assertEqual(lines[-1], EXITING)
        self.assertFalse([line for line in lines if "WARNING" in line or "seed" in line.lower()],
                         lines)
        self.assertNotIn(SEED_TABLE_GUID, tables)


if __name__ == "__main__":
    unittest.main()
