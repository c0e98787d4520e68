"""The loader's memory and files under the real firmware (AAVMF32): the kernel's window that it
reserves, and a "dtb=" file loaded, with Secure Boot off, from the firmware's kernel-loader
volume, from the FAT volume that the image itself was started from, and from another FAT
volume named by the text of its device path.

The file lines are the loader's "efi=debug" line "DEBUG: Loaded N bytes of files named by dtb=
at 0x...", which it prints when the device-tree stage has had the files loaded."""
import os
import re
import subprocess
import unittest

import qemu

WINDOW = re.compile(r"EFI stub: DEBUG: image addr == 0x([0-9a-f]+), reserve_addr == 0x([0-9a-f]+)\n")
LOADED = re.compile(r"EFI stub: DEBUG: Loaded (\d+) bytes of files named by dtb= at 0x([0-9a-f]+)\n")
RAM_START, RAM_MIB = 0x40000000, 512
DTS = '/dts-v1/;\n/ { compatible = "keltu,files-test"; model = "%s"; };\n'


def make_dtb(name, model):
    src, out = qemu.work_path(name + ".dts"), qemu.work_path(name)
    with open(src, "w") as f:
        f.write(DTS % model)
    subprocess.run(["dtc", "-I", "dts", "-O", "dtb", "-o", out, src], check=True)
    return out


def make_fat(name, files):
    """A FAT image without partition table (the firmware mounts it as a whole-disk volume)
    holding files, given as {name on the volume: host path or bytes}."""
    img = qemu.work_path(name)
    if os.path.exists(img):
        os.remove(img)
    subprocess.run(["mkfs.vfat", "-C", img, "8192"], check=True, stdout=subprocess.DEVNULL)
    for target, source in files.items():
        if isinstance(source, bytes):
            path = qemu.work_path(name + "." + target)
            with open(path, "wb") as f:
                f.write(source)
            source = path
        subprocess.run(["mcopy", "-i", img, source, "::" + target], check=True)
    return img


def disk(img, slot):
    return ["-drive", f"file={img},format=raw,if=none,id=d{slot}",
            "-device", f"virtio-blk-pci,drive=d{slot},addr={slot:#x}"]


# Where a run can stop: the line looked for, or the end of the loader's road in this build
# (the device-tree stage's failure, or the device-tree file failure when it has one).
END_OF_ROAD = "Failed to update FDT and exit boot services\n|Failed to load device tree"


def run_firmware(args, stop, timeout=90):
    """Runs AAVMF32 with args until the serial text (escape sequences removed) matches the
    regular expression stop, or until the timeout; ends only the QEMU started here."""
    strip = lambda text: re.sub(r"\x1b\[[0-9;=?]*[A-Za-z]", "", text)
    text = qemu.run_console(qemu.aavmf_args(RAM_MIB, args),
                            lambda t: re.search(stop, strip(t)) is not None, timeout)
    return strip(text)


def boot_kernel_path(image, append, stop, extra=()):
    """The firmware's -kernel road: LoadOptions are append (plus " initrd=initrd" with
    -initrd); the image's own volume holds the files kernel, initrd and cmdline."""
    return run_firmware(["-kernel", image, "-append", append, *extra], stop)


def boot_from_shell(fat_disks, stop, timeout=120):
    """No -kernel: the firmware's shell runs startup.nsh from the first volume (after its
    5-second wait)."""
    args = ["-boot", "menu=on,splash-time=0"]
    for img, slot in fat_disks:
        args += disk(img, slot)
    return run_firmware(args, stop, timeout)


class KernelWindow(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.image, _ = qemu.build_image(qemu.PROBE_SMALL, name="uefi-probe")

    def test_window_is_reserved_on_a_2mib_base_in_ram(self):
        text = boot_kernel_path(self.image, "efi=debug", WINDOW.pattern + "|" + END_OF_ROAD)
        m = WINDOW.search(text)
        self.assertIsNotNone(m, text[-2000:])
        image_addr, reserve_addr = int(m.group(1), 16), int(m.group(2), 16)
        self.assertEqual(image_addr % 0x200000, 0x8000)
        self.assertEqual(reserve_addr, image_addr - 0x5000)
        # AllocatePages at a given address succeeds on free memory only: the window lies in
        # conventional memory of RAM, whole.
        self.assertGreaterEqual(reserve_addr, RAM_START)
        self.assertLessEqual(reserve_addr + 0x2000000, RAM_START + RAM_MIB * 0x100000)

    def test_window_line_needs_efi_debug(self):
        # The processor check's line comes right after the window is reserved.
        text = boot_kernel_path(self.image, "console=ttyAMA0", "Entering in SVC mode.*\n")
        self.assertIn("EFI stub: Entering in SVC mode", text)
        self.assertIsNone(WINDOW.search(text))


class DtbFiles(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.image, _ = qemu.build_image(qemu.PROBE_SMALL, name="uefi-probe")
        cls.dtb = make_dtb("files-test.dtb", "from-files")
        cls.dtb_size = os.path.getsize(cls.dtb)

    def assert_loaded(self, text, size):
        m = LOADED.search(text)
        self.assertIsNotNone(m, text[-2000:])
        self.assertEqual(int(m.group(1)), size)
        self.assertNotIn("Failed to open file", text)
        self.assertNotIn("Failed to load device tree", text)

    def test_from_the_kernel_loader_volume(self):
        # -initrd puts the file on the -kernel volume as "initrd" (and appends " initrd=initrd").
        text = boot_kernel_path(self.image, "efi=debug dtb=initrd", LOADED.pattern + "|" + END_OF_ROAD,
                                extra=["-initrd", self.dtb])
        self.assert_loaded(text, self.dtb_size)

    def test_two_files_back_to_back(self):
        text = boot_kernel_path(self.image, "efi=debug dtb=initrd dtb=/initrd",
                                LOADED.pattern + "|" + END_OF_ROAD, extra=["-initrd", self.dtb])
        self.assert_loaded(text, 2 * self.dtb_size)

    def test_from_fat_volumes_of_the_image_and_by_device_path(self):
        # The image starts from FAT volume A (slot 3); volume B (slot 4) is named by its device
        # path, so its file can only come in by that road; volume A's by the image's own.
        other = make_dtb("files-test-other.dtb", "from-the-other-volume")
        vol_b = make_fat("files-b.img", {"board.dtb": other})
        line = ("\\keltu.efi efi=debug dtb=\\EFI\\board.dtb "
                "dtb=PciRoot(0x0)/Pci(0x4,0x0)/\\board.dtb\r\n")
        vol_a = make_fat("files-a.img", {
            "keltu.efi": self.image,
            "startup.nsh": ("fs0:\r\n" + line).encode(),
        })
        subprocess.run(["mmd", "-i", vol_a, "::EFI"], check=True)
        subprocess.run(["mcopy", "-i", vol_a, self.dtb, "::EFI/board.dtb"], check=True)
        text = boot_from_shell([(vol_a, 3), (vol_b, 4)], LOADED.pattern + "|" + END_OF_ROAD)
        self.assert_loaded(text, self.dtb_size + os.path.getsize(other))


if __name__ == "__main__":
    unittest.main()
