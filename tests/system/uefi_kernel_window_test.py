"""The kernel's window under the real firmware (AAVMF32): the loader keeps 32 MiB - 0x5000
bytes from the kernel's address for the unpacked kernel and its BSS. A kernel that needs more is
refused before the boot sequence starts, and the firmware gets control back (its boot manager
reports the failed boot option; what follows that line is the firmware's own business). A
kernel that needs exactly the window boots, and the refused image still boots from a
bootloader."""
import unittest

import qemu

WINDOW = 0x2000000 - 0x5000
BOOTING = "EFI stub: Booting Keltu Kernel...\n"
FIRMWARE_GOES_ON = "BdsDxe: failed to load Boot0001"


def refusal(size, bss):
    return (f"EFI stub: ERROR: Kernel of {size} bytes with {bss} bytes of BSS does not fit its "
            f"window of {WINDOW} bytes\n"
            "EFI stub: ERROR: Failed to relocate kernel\n")


class KernelWindow(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.probe = qemu.read_bytes(qemu.PROBE_SMALL)
        # The probe kernel followed by zeros up to one byte past the window: the image stays
        # small (the zeros compress to almost nothing).
        big = qemu.work_path("kernel-past-window.bin")
        qemu.write_file(big, cls.probe + bytes(WINDOW + 1 - len(cls.probe)))
        cls.big_image, _ = qemu.build_image(big)

    def assert_refused(self, image, size, bss):
        text = qemu.boot_uefi(image, "console=ttyAMA0", until=(FIRMWARE_GOES_ON,), timeout=90)
        before = text[:text.find(FIRMWARE_GOES_ON)]
        self.assertIn(FIRMWARE_GOES_ON, text)
        # The booting line, the refusal, then straight back to the firmware: no step of the
        # boot sequence ran (the processor report is its first line).
        self.assertTrue(before.endswith(BOOTING + refusal(size, bss)), before)
        self.assertNotIn("Entering in", before)

    def test_a_kernel_larger_than_the_window_is_refused(self):
        self.assert_refused(self.big_image, WINDOW + 1, 0)

    def test_the_same_image_still_boots_from_a_bootloader(self):
        # The window is the UEFI loader's: the bare-metal road has no such limit.
        r = qemu.boot_kernel("virt", self.big_image, cpu="cortex-a15", mem=256, timeout=120)
        self.assertTrue(r.booted, r)
        self.assertTrue(r.image_ok, r)

    def test_a_kernel_whose_bss_passes_the_window_is_refused(self):
        bss = WINDOW - len(self.probe) + 1
        image, _ = qemu.build_image(qemu.PROBE_SMALL, name="probe-bss-past-window", bss_size=bss)
        self.assert_refused(image, len(self.probe), bss)

    def test_a_kernel_that_fills_the_window_exactly_boots(self):
        image, _ = qemu.build_image(qemu.PROBE_SMALL, name="probe-bss-fills-window",
                                    bss_size=WINDOW - len(self.probe))
        text = qemu.boot_uefi(image, "console=ttyAMA0", until=("probe: image=",), timeout=90,
                              extra=("-semihosting-config", "enable=on,target=native"))
        self.assertIn("probe: image=ok", text)
        self.assertNotIn("does not fit", text)


if __name__ == "__main__":
    unittest.main()
