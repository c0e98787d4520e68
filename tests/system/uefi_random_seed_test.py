"""The random-seed step under the real firmware (AAVMF32), with and without an RNG device.

The loader does not reach the kernel here yet (its device-tree stage is missing and it returns
to the firmware), so the table is looked for in guest memory: once the stage's failure has
printed, the machine is stopped, its RAM saved through QMP, the firmware's system table found
by its signature, and its configuration table searched for the seed table's GUID."""
import json
import os
import socket
import struct
import tempfile
import unittest
import uuid

import qemu

MEM_MIB = 256
RAM_BASE = 0x40000000
BOOTING = "EFI stub: Booting Keltu Kernel...\n"
MODE_LINE = "EFI stub: Entering in SVC mode with MMU enabled\n"
STAGE_FAILS = "EFI stub: ERROR: Failed to update FDT and exit boot services\n"
SEED_TABLE_GUID = uuid.UUID("1ce1e5bc-7ceb-42f2-81e5-8aadf180f57b").bytes_le
DTB_TABLE_GUID = uuid.UUID("b1b621d5-f19c-41a5-830b-d9152c69aae0").bytes_le
SYSTEM_TABLE_SIGNATURE = b"IBI SYST"


def qmp(path, *commands):
    """Runs QMP commands one after the other; returns their answers."""
    answers = []
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(30)
        s.connect(path)
        f = s.makefile("rwb")
        json.loads(f.readline())  # greeting
        for command in ({"execute": "qmp_capabilities"},) + commands:
            f.write(json.dumps(command).encode() + b"\n")
            f.flush()
            while True:
                reply = json.loads(f.readline())
                if "return" in reply or "error" in reply:
                    break
            if "error" in reply:
                raise RuntimeError(f"QMP {command['execute']}: {reply['error']}")
            answers.append(reply["return"])
    return answers


def configuration_tables(ram):
    """{GUID bytes: VendorTable} of the firmware's system table found in the RAM image."""
    pos = ram.find(SYSTEM_TABLE_SIGNATURE)
    while pos >= 0:
        if pos % 8 == 0:
            count, array = struct.unpack_from("<II", ram, pos + 64)
            if 0 < count < 64 and RAM_BASE <= array < RAM_BASE + len(ram) - 20 * count:
                entries = {}
                for i in range(count):
                    at = array - RAM_BASE + 20 * i
                    entries[bytes(ram[at:at + 16])] = struct.unpack_from("<I", ram, at + 16)[0]
                if DTB_TABLE_GUID in entries:  # the firmware's live table, not a stray copy
                    return entries
        pos = ram.find(SYSTEM_TABLE_SIGNATURE, pos + 1)
    raise AssertionError("no EFI system table found in RAM")


class RandomSeed(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.image, _ = qemu.build_image(qemu.PROBE_SMALL, name="uefi-probe")

    def boot(self, extra):
        """Boots with efi=debug; returns the console text and the configuration tables with the
        RAM image, as the firmware holds them once the loader has given up."""
        with tempfile.TemporaryDirectory() as d:
            sock, dump = os.path.join(d, "qmp"), os.path.join(d, "ram")

            def save_ram():
                qmp(sock, {"execute": "stop"},
                    {"execute": "pmemsave",
                     "arguments": {"val": RAM_BASE, "size": MEM_MIB << 20, "filename": dump}})

            text = qemu.boot_uefi(self.image, "efi=debug", until=(STAGE_FAILS,), timeout=90,
                                  mem=MEM_MIB, on_seen=save_ram,
                                  extra=["-qmp", f"unix:{sock},server=on,wait=off"] + extra)
            self.assertIn(STAGE_FAILS, text)
            with open(dump, "rb") as f:
                ram = f.read()
            return text, configuration_tables(ram), ram

    def loader_lines(self, text):
        # From the prefix on: the firmware's screen control codes may precede the first line.
        return [line[line.index("EFI stub: "):] for line in text.splitlines(keepends=True)
                if "EFI stub: " in line]

    def test_rng_present_installs_32_bytes_without_a_warning(self):
        text, tables, ram = self.boot(["-device", "virtio-rng-pci"])
        lines = self.loader_lines(text)
        self.assertFalse([line for line in lines if "WARNING" in line], lines)
        self.assertEqual(lines[-2:], [MODE_LINE, STAGE_FAILS])
        self.assertIn(SEED_TABLE_GUID, tables, "no seed table installed")
        at = tables[SEED_TABLE_GUID] - RAM_BASE
        size, = struct.unpack_from("<I", ram, at)
        self.assertEqual(size, 32)  # the RNG's bytes alone: no variable, no earlier table
        seed = bytes(ram[at + 4:at + 36])
        self.assertGreater(len(set(seed)), 8, "the seed does not look random")
        self.assertNotIn(seed.hex(), text.lower())

    def test_no_rng_prints_nothing_and_installs_nothing(self):
        text, tables, _ = self.boot([])
        # With efi=debug every level prints; the step adds no line of its own.
        lines = self.loader_lines(text)
        self.assertEqual(lines[0], BOOTING)
        self.assertEqual(lines[-2:], [MODE_LINE, STAGE_FAILS])
        self.assertFalse([line for line in lines if "WARNING" in line or "seed" in line.lower()])
        self.assertNotIn(SEED_TABLE_GUID, tables)


if __name__ == "__main__":
    unittest.main()
