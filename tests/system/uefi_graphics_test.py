"""The graphics step under the real firmware (AAVMF32 with QEMU's ramfb display, whose modes
are 640x480, 800x600 and 1024x768, 800x600 in force at start). The display's resolution is read
from outside, by QEMU's own screen dump, while the firmware still runs after the loader has
returned (the loader stops at the stage it does not have yet)."""
import json
import os
import socket
import time
import unittest

import qemu

STAGE_FAILS = "EFI stub: ERROR: Failed to update FDT and exit boot services\n"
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
        text = qemu.boot_uefi(self.image, append, until=(STAGE_FAILS,), timeout=90,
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
                      "Mode   2   : Resolution 1024x768-bgr\n" + PRESS_KEY + STAGE_FAILS, text)
        self.assertNotIn("Unable to read key", text)
        # The key, not the ten-second timer, ended the wait; the mode did not change.
        self.assertLess(seconds, 9.5)
        self.assertEqual(size, (800, 600))

    def test_a_wanted_resolution_is_set(self):
        text, size, _ = self.boot("gfx-mode", "video=efifb:1024x768-bgr efi=debug")
        self.assertIn(STAGE_FAILS, text)
        self.assertNotIn("ERROR: Couldn't find requested mode", text)
        self.assertNotIn("ERROR: Failed to set requested mode", text)
        self.assertEqual(size, (1024, 768))


if __name__ == "__main__":
    unittest.main()
