"""The initrd and the TPM measurements under the real firmware (AAVMF32).

QEMU's -initrd FILE serves the file through EFI_LOAD_FILE2_PROTOCOL on the initrd media device
path, and also as the file "initrd" on the kernel-loader volume; without -initrd an "initrd="
option can name the file "kernel" of that volume (the image itself). A TPM 2.0 comes from
swtpm. The loader's road ends, in this build, at the device-tree stage, so each run reads the
console up to that stage's message."""
import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest

import qemu

STAGE_FAILS = "EFI stub: ERROR: Failed to update FDT and exit boot services\n"
MODE_LINE = "EFI stub: Entering in SVC mode with MMU enabled\n"
FROM_DEVICE = "EFI stub: Loaded initrd from KELTU_EFI_INITRD_MEDIA_GUID device path\n"
MEASURED = "EFI stub: Measured initrd data into PCR 9\n"
FROM_FILES = "EFI stub: Loaded initrd from command line option\n"
FILES_LINE = re.compile(r"EFI stub: DEBUG: Loaded (\d+) bytes of files named by initrd= at 0x([0-9a-f]+)\n")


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
        cls.image, _ = qemu.build_image(qemu.PROBE_SMALL, name="uefi-initrd-probe")
        cls.initrd = qemu.work_path("initrd-300k.bin")
        with open(cls.initrd, "wb") as f:
            f.write(os.urandom(300000))

    def boot(self, append, extra=()):
        text = qemu.boot_uefi(self.image, append, until=(STAGE_FAILS,), timeout=90,
                              extra=list(extra))
        self.assertIn(STAGE_FAILS, text, "the loader did not reach the device-tree stage")
        return text[:text.index(STAGE_FAILS) + len(STAGE_FAILS)]

    def test_initrd_through_load_file2_without_tpm(self):
        text = self.boot("efi=debug", ["-initrd", self.initrd])
        # Without a TPM the measurements are passed over in silence.
        self.assertIn(MODE_LINE + FROM_DEVICE + STAGE_FAILS, text)
        self.assertNotIn("WARNING", text)
        self.assertNotIn(MEASURED, text)
        # The device road wins: the "initrd=initrd" that the firmware appends is not read.
        self.assertNotIn(FROM_FILES, text)
        self.assertIsNone(FILES_LINE.search(text))

    @NEEDS_SWTPM
    def test_initrd_through_load_file2_measured_with_tpm(self):
        with Swtpm() as tpm:
            text = self.boot("efi=debug", ["-initrd", self.initrd] + tpm.qemu_args())
        # The load options' measurement and the initrd's both succeed: no warning.
        self.assertIn(MODE_LINE + FROM_DEVICE + MEASURED + STAGE_FAILS, text)
        self.assertNotIn("WARNING", text)

    @NEEDS_SWTPM
    def test_initrd_from_the_option_is_not_measured(self):
        with Swtpm() as tpm:
            text = self.boot("efi=debug initrd=kernel", tpm.qemu_args())
        found = FILES_LINE.search(text)
        self.assertIsNotNone(found, text)
        self.assertEqual(int(found.group(1)), os.path.getsize(self.image))
        self.assertEqual(int(found.group(2), 16) % 4096, 0)
        self.assertIn(found.group(0) + FROM_FILES + STAGE_FAILS, text)
        self.assertNotIn(MEASURED, text)
        self.assertNotIn("WARNING", text)

    def test_noinitrd(self):
        text = self.boot("efi=debug noinitrd", ["-initrd", self.initrd])
        self.assertIn(MODE_LINE + STAGE_FAILS, text)
        self.assertNotIn("initrd", text.replace("noinitrd", ""))


if __name__ == "__main__":
    unittest.main()
