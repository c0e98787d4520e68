"""The graphics step under the real firmware (AAVMF32 with QEMU's ramfb display, whose modes
are 640x480, 800x600 and 1024x768, 800x600 in force at start). The display's resolution is read
from outside, by QEMU's own screen dump while the firmware runs, and the display-info table as
the kernel finds it is reported by the probe kernel after the hand-over."""
import json
import os
import socket
import time
import unittest

import qemu

EXITING = "EFI stub: Exiting boot services...\n"
PRESS_KEY = "\nPress any key to continue (or wait 10 seconds)\n"


class Display:
    """QEMU's machine protocol on a socket of its own, for screen dumps."""

    def __init__(self, name):
        self.socket_path = qemu.work_path(name + ".qmp")
        self.dump_path = qemu.work_path(name + ".ppm")
        if os.path.exists(self.socket_path):
            os.unlink(self.socket_path)
        self.size = None

    def qemu_args(self):
        return ["-device", "ramfb", "-qmp", "unix:%s,server=on,wait=off" % self.socket_path]

    def _command(self, stream, command):
        stream.write(json.dumps(command) + "\n")
        stream.flush()
        while True:
            reply = json.loads(stream.readline())
            if "return" in reply or "error" in reply:
                return reply

    def dump(self):
        """Takes a screen dump and keeps its width and height (from the PPM header)."""
        with socket.socket(socket.AF_UNIX) as s:
            s.settimeout(10)
            s.connect(self.socket_path)
            stream = s.makefile("rw")
            stream.readline()  # greeting
            self._command(stream, {"execute": "qmp_capabilities"})
            reply = self._command(stream, {"execute": "screendump",
                                           "arguments": {"filename": self.dump_path}})
        if "error" in reply:
            raise AssertionError("screendump failed: %r" % reply)
        with open(self.dump_path, "rb") as f:
            magic, width, height = f.readline().strip(), *f.readline().split()
        assert magic == b"P6", magic
        self.size = (int(width), int(height))


class UefiGraphics(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.image, _ = qemu.build_image(qemu.PROBE_SMALL, name="uefi-graphics")

    def boot(self, name, append, keys=()):
        display = Display(name)
        start = time.monotonic()
        text = qemu.boot_uefi(self.image, append, until=(EXITING,), timeout=90,
                              extra=display.qemu_args(), keys=keys,
                              while_running=display.dump)
        return text, display.size, time.monotonic() - start

    def test_list_prints_the_modes_and_a_key_ends_the_wait(self):
        text, size, seconds = self.boot("gfx-list", "video=efifb:list",
                                        keys=[(PRESS_KEY, b" ")])
        self.assertIn("Available graphics modes are 0-2\n"
                      "  * = current mode\n  - = unusable mode\n"
                      "Mode   0   : Resolution 640x480-bgr\n"
                      "Mode   1 * : Resolution 800x600-bgr\n"
                      "Mode   2   : Resolution 1024x768-bgr\n" + PRESS_KEY, text)
        self.assertNotIn("Unable to read key", text)
        # The key, not the ten-second timer, ended the wait; the mode did not change.
        self.assertLess(seconds, 9.5)
        self.assertEqual(size, (800, 600))

    def test_a_wanted_resolution_is_set(self):
        text, size, _ = self.boot("gfx-mode", "video=efifb:1024x768-bgr efi=debug")
        self.assertIn(EXITING, text)
        self.assertNotIn("ERROR: Couldn't find requested mode", text)
        self.assertNotIn("ERROR: Failed to set requested mode", text)
        self.assertEqual(size, (1024, 768))


class KernelView(unittest.TestCase):
    """The probe kernel reads the display-info table after the hand-over."""

    def test_the_kernel_finds_the_framebuffer_of_the_mode_set(self):
        image, _ = qemu.build_image(os.path.join(qemu.PROBE, "probe-uefi.bin"),
                                    name="uefi-graphics-dump")
        text = qemu.boot_uefi(image, "video=efifb:1024x768", until=(), timeout=90,
                              extra=("-semihosting-config", "enable=on,target=native",
                                     "-device", "ramfb"))
        report = qemu.ProbeReport(text, 0)
        self.assertTrue(report.booted, text[-3000:])
        display = channels = None
        for line in text.splitlines():
            if line.startswith("probe: display "):
                display = qemu.ProbeReport._fields(line)
            elif line.startswith("probe: display-channels "):
                channels = qemu.ProbeReport._fields(line)
        self.assertIsNotNone(display, "no display-info table handed over")
        self.assertEqual((display["type"], display["width"], display["height"], display["bpp"]),
                         (0x70, 1024, 768, 32))
        self.assertEqual(display["line"], 4096)
        self.assertEqual(display["size"], 4096 * 768)
        self.assertNotEqual(display["base_lo"], 0)
        self.assertEqual(display["base_hi"], 0)
        # Blue-green-red with 8 bits each: red at 16, green at 8, blue at 0, reserved at 24.
        self.assertEqual(channels["sizes"], 0x08080808)
        self.assertEqual(channels["positions"], 0x18000810)
        self.assertEqual((channels["one"], channels["flags"]), (1, 1))


if __name__ == "__main__":
    unittest.main()
