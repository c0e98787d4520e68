"""The image as a UEFI application under the real firmware (AAVMF32): it prints its booting
line, runs up to the stage that this loader does not have yet, prints that stage's failure and
hands the status back to the firmware, whose boot manager then goes on with its next option."""
import unittest

import qemu

BOOTING = "EFI stub: Booting Keltu Kernel...\n"
# The processor check, step 1 of the boot sequence (AAVMF runs applications in SVC mode with
# the MMU on).
MODE_LINE = "EFI stub: Entering in SVC mode with MMU enabled\n"
STAGE_FAILS = "EFI stub: ERROR: Failed to update FDT and exit boot services\n"
# The firmware's boot manager reports its next boot option once the image has returned.
FIRMWARE_GOES_ON = "BdsDxe: "


class UefiApplication(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.image, _ = qemu.build_image(qemu.PROBE_SMALL, name="uefi-probe")

    def boot(self, append, *until):
        return qemu.boot_uefi(self.image, append, until=until, timeout=90)

    def test_booting_line_then_the_missing_stage_then_the_firmware(self):
        text = self.boot("console=ttyAMA0 root=/dev/vda", STAGE_FAILS, FIRMWARE_GOES_ON)
        self.assertIn(BOOTING + MODE_LINE + STAGE_FAILS, text)
        after = text[text.index(STAGE_FAILS) + len(STAGE_FAILS):]
        self.assertIn(FIRMWARE_GOES_ON, after, "the firmware did not get control back")
        self.assertNotIn("Command line is too long", text)

    def test_quiet_drops_the_booting_line(self):
        text = self.boot("quiet", STAGE_FAILS, FIRMWARE_GOES_ON)
        self.assertIn(STAGE_FAILS, text)
        self.assertNotIn("Booting Keltu Kernel", text)

    def test_an_over_long_command_line_is_cut_at_its_last_blank(self):
        # 1100 bytes of text: the last blank before byte 1024 is at byte 999.
        append = "a" * 999 + " " + "b" * 100
        text = self.boot(append, STAGE_FAILS, FIRMWARE_GOES_ON)
        self.assertIn("EFI stub: ERROR: Command line is too long: truncated to 999 bytes\n"
                      + BOOTING + MODE_LINE + STAGE_FAILS, text)


if __name__ == "__main__":
    unittest.main()
