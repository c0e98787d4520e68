"""The initrd and the TPM measurements under the real firmware (AAVMF32), end to end.

QEMU's -initrd FILE serves the file through EFI_LOAD_FILE2_PROTOCOL on the initrd media device
path, and also as the file "initrd" on the kernel-loader volume; without -initrd an "initrd="
option can name the file "kernel" of that volume (the image itself). A TPM 2.0 comes from
swtpm. Each run shows the loader's console (efi=debug) and the probe kernel's report of the
configuration tables it was handed: the initrd's location record and the TPM event-log copy."""
import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest

import qemu
from uefi_handover_test import SEMIHOSTING, Handover

EXITING = "EFI stub: Exiting boot services...\n"
FROM_DEVICE = "EFI stub: Loaded initrd from KELTU_EFI_INITRD_MEDIA_GUID device path\n"
MEASURED = "EFI stub: Measured initrd data into PCR 9\n"
FROM_FILES = "EFI stub: Loaded initrd from command line option\n"
FILES_LINE = re.compile(r"EFI stub: DEBUG: Loaded (\d+) bytes of files named by initrd= at 0x([0-9a-f]+)\n")

# Configuration-table GUIDs as the probe prints them (four little-endian words).
INITRD_GUID = (0x5568e427, 0x4f3d68fc, 0x55ca74ac, 0x68cc3152)
TPM_LOG_GUID = (0xb7799cb0, 0x4943eca2, 0xae1f6796, 0xfa47b707)
INITRD_SIZE = 300000


class Swtpm:
    """A TPM 2.0 emulator of this test's own, on a socket in a fresh directory; ended by PID."""

    def __enter__(self):
        self.dir = tempfile.mkdtemp(prefix="keltu-tpm-")
        self.sock = os.path.join(self.dir, "sock")
        self.proc = subprocess.Popen(
            ["swtpm", "socket", "--tpmstate", "dir=" + self.dir, "--ctrl",
             "type=unixio,path=" + self.sock, "--tpm2", "--flags", "startup-clear"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while not os.path.exists(self.sock):
            if time.monotonic() > deadline or self.proc.poll() is not None:
                self.__exit__(None, None, None)
                raise RuntimeError("swtpm did not start")
            time.sleep(0.05)
        return self

    def qemu_args(self):
        return ["-chardev", f"socket,id=tpmc,path={self.sock}",
                "-tpmdev", "emulator,id=tpm0,chardev=tpmc",
                "-device", "tpm-tis-device,tpmdev=tpm0"]

    def __exit__(self, *exc):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=10)
        shutil.rmtree(self.dir, ignore_errors=True)


NEEDS_SWTPM = unittest.skipUnless(shutil.which("swtpm"), "swtpm is not installed")


class InitrdAndTpm(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.image, _ = qemu.build_image(os.path.join(qemu.PROBE, "probe-uefi.bin"),
                                        name="uefi-initrd-dump")
        cls.initrd = qemu.work_path("initrd-300k.bin")
        with open(cls.initrd, "wb") as f:
            f.write(os.urandom(INITRD_SIZE))

    def boot(self, append, extra=()):
        text = qemu.boot_uefi(self.image, append, until=(), timeout=90,
                              extra=SEMIHOSTING + tuple(extra))
        h = Handover(text)
        self.assertTrue(h.report.booted, text[-3000:])
        self.assertTrue(h.report.image_ok)
        self.assertIn(EXITING, text)
        h.console = text[:text.index(EXITING)]
        return h

    def check_initrd(self, h, size):
        """The record the kernel finds: a page-aligned initrd of `size` bytes within 512 MiB
        above the image's 4 MiB-aligned address. Returns its address."""
        record = h.tables.get(INITRD_GUID)
        self.assertIsNotNone(record, "no initrd location table")
        base = record["w0"]
        self.assertEqual(record["w1"], size)
        self.assertEqual(base % 4096, 0)
        low = h.image_addr & ~0x3fffff
        self.assertLessEqual(base + size, low + 0x20000000)
        return base

    def test_initrd_through_load_file2_without_tpm(self):
        h = self.boot("efi=debug", ["-initrd", self.initrd])
        self.check_initrd(h, INITRD_SIZE)
        # Without a TPM the measurements are passed over in silence and no log is copied.
        self.assertIn(FROM_DEVICE, h.console)
        self.assertNotIn("WARNING", h.console)
        self.assertNotIn(MEASURED, h.console)
        self.assertNotIn(TPM_LOG_GUID, h.tables)
        # The device road wins: the "initrd=initrd" that the firmware appends is not read.
        self.assertNotIn(FROM_FILES, h.console)
        self.assertIsNone(FILES_LINE.search(h.console))

    @NEEDS_SWTPM
    def test_initrd_through_load_file2_measured_with_tpm(self):
        with Swtpm() as tpm:
            h = self.boot("efi=debug", ["-initrd", self.initrd] + tpm.qemu_args())
        self.check_initrd(h, INITRD_SIZE)
        # The load options' measurement and the initrd's both succeed: no warning.
        self.assertIn(FROM_DEVICE + MEASURED, h.console)
        self.assertNotIn("WARNING", h.console)
        # The event log, copied before the initrd's measurement, in the crypto-agile format.
        log = h.tables.get(TPM_LOG_GUID)
        self.assertIsNotNone(log, "no TPM event-log table")
        self.assertGreater(log["w0"], 0)
        self.assertEqual(log["w2"] & 0xff, 2)

    @NEEDS_SWTPM
    def test_initrd_from_the_option_is_not_measured(self):
        with Swtpm() as tpm:
            h = self.boot("efi=debug initrd=kernel", tpm.qemu_args())
        found = FILES_LINE.search(h.console)
        self.assertIsNotNone(found, h.console)
        size = os.path.getsize(self.image)
        self.assertEqual(int(found.group(1)), size)
        self.assertEqual(self.check_initrd(h, size), int(found.group(2), 16))
        self.assertIn(found.group(0) + FROM_FILES, h.console)
        self.assertNotIn(MEASURED, h.console)
        self.assertNotIn("WARNING", h.console)

    def test_noinitrd(self):
        h = self.boot("efi=debug noinitrd", ["-initrd", self.initrd])
        self.assertNotIn(INITRD_GUID, h.tables)
        self.assertNotIn("Loaded initrd", h.console)


if __name__ == "__main__":
    unittest.main()
