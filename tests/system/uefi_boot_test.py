"""The image as a UEFI application under the real firmware (AAVMF32): it prints its booting
line and the device-tree stage's messages up to the last one before it leaves boot services
(what follows is uefi_handover_test's)."""
import unittest

import qemu

BOOTING = "EFI stub: Booting Keltu Kernel...\n"
# The processor check, step 1 of the boot sequence (AAVMF runs applications in SVC mode with
# the MMU on).
MODE_LINE = "EFI stub: Entering in SVC mode with MMU enabled\n"
EXITING = "EFI stub: Exiting boot services...\n"


class UefiApplication(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.image, _ = qemu.build_image(qemu.PROBE_SMALL, name="uefi-probe")

    def boot(self, append, *until):
        return qemu.boot_uefi(self.image, append, until=until, timeout=90)

    def test_booting_line_then_the_way_out(self):
        text = self.boot("console=ttyAMA0 root=/dev/vda", EXITING)
        self.assertIn(BOOTING + MODE_LINE, text)
        self.assertIn("EFI stub: Using DTB from configuration table\n" + EXITING, text)
        self.assertNotIn("ERROR", text)
        self.assertNotIn("Command line is too long", text)

    def test_quiet_drops_the_booting_line(self):
        # Nothing of the loader's shows; the kernel's report tells that the boot went on.
        text = qemu.boot_uefi(self.image, "quiet", until=("probe: image=",), timeout=90,
                              extra=("-semihosting-config", "enable=on,target=native"))
        self.assertIn("probe: image=ok", text)
        self.assertNotIn("EFI stub", text)

    def test_an_over_long_command_line_is_cut_at_its_last_blank(self):
        # 1100 bytes of text: the last blank before byte 1024 is at byte 999.
        append = "a" * 999 + " " + "b" * 100
        text = self.boot(append, EXITING)
        self.assertIn("EFI stub: ERROR: Command line is too long: truncated to 999 bytes\n"
                      + BOOTING + MODE_LINE, text)


if __name__ == "__main__":
    unittest.main()
