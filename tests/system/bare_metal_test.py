"""Bare-metal boots: QEMU's own loader and our bootloader stub, with and without a move, and
entry in User mode."""
import os
import subprocess
import tempfile
import unittest

import qemu

# board, cpu, memory (MiB), RAM base, board type QEMU passes in r1
KERNEL_LOADER_BOARDS = [
    ("virt", "cortex-a15", 256, 0x40000000, 0xffffffff),
    ("versatilepb", None, 128, 0x0, 0x183),
]


class KernelLoaderBoots(unittest.TestCase):
    """-kernel IMAGE: QEMU loads it at RAM + 0x10000 and enters its first byte."""

    def test_small_and_large_probe(self):
        for kernel in (qemu.PROBE_SMALL, qemu.PROBE_LARGE):
            img, _ = qemu.build_image(kernel)
            for machine, cpu, mem, ram, board in KERNEL_LOADER_BOARDS:
                with self.subTest(machine=machine, kernel=os.path.basename(kernel)):
                    r = qemu.boot_kernel(machine, img, cpu=cpu, mem=mem)
                    self.assertTrue(r.booted, r)
                    self.assertTrue(r.image_ok, r)
                    self.assertEqual(r.returncode, 0)
                    e = r.entry
                    self.assertEqual(e["r0"], 0)
                    self.assertEqual(e["r1"], board)
                    self.assertEqual(e["base"], ram + 0x8000)
                    self.assertEqual(e["cpsr"] & 0x1f, 0x13, "SVC mode")
                    self.assertEqual(e["cpsr"] & 0xc0, 0xc0, "IRQ and FIQ masked")
                    self.assertEqual(e["cpsr"] & 0x20, 0, "ARM state")
                    if machine == "virt":
                        # QEMU puts the device tree in the middle of RAM: passed unchanged.
                        self.assertEqual(e["r2"], ram + mem * 1024 * 1024 // 2)
                    else:
                        self.assertEqual(e["r2"], ram + 0x100, "ATAG list pointer unchanged")


class StubBoots(unittest.TestCase):
    """Our own bootloader stub enters the image anywhere with any r1 and r2."""

    def test_any_registers_reach_the_kernel_unchanged(self):
        img, _ = qemu.build_image(qemu.PROBE_SMALL)
        for r1, r2 in [(0, 0), (0x12345678, 0xdeadbeef), (0xffffffff, 0x40000001)]:
            with self.subTest(r1=r1, r2=r2):
                r = qemu.boot_at("virt", img, 0x42000000, r1, r2, cpu="cortex-a15", mem=256)
                self.assertTrue(r.image_ok, r)
                self.assertEqual((r.entry["r0"], r.entry["r1"], r.entry["r2"]), (0, r1, r2))
                self.assertEqual(r.entry["base"], 0x40008000)

    def test_move_and_no_move(self):
        # Loaded 32 MiB into RAM, the small kernel ends far below the image (no move); the
        # large one (25 MB) reaches into it and the image must copy itself past its end.
        cases = [
            ("no move, kernel below the image", qemu.PROBE_SMALL, 0x42000000),
            ("no move, image just above the kernel", qemu.PROBE_SMALL, 0x40100000),
            ("move, kernel overlaps the image", qemu.PROBE_LARGE, 0x40100000),
            ("move, image near the kernel's end", qemu.PROBE_LARGE, 0x41800000),
            ("move, unaligned load address", qemu.PROBE_LARGE, 0x40100004),
        ]
        for what, kernel, load in cases:
            img, _ = qemu.build_image(kernel)
            with self.subTest(what):
                r = qemu.boot_at("virt", img, load, 0x1234, 0x5678, cpu="cortex-a15", mem=256)
                self.assertTrue(r.image_ok, r)
                self.assertEqual(r.entry["base"], 0x40008000)
                self.assertEqual(r.entry["r1"], 0x1234)



class UserModeEntry(unittest.TestCase):
    """tests/system/fixtures/user_mode_loader.S enters the image in User mode on versatilepb
    (RAM at 0, where it installs its vectors) and answers the semihosting call that asks for
    supervisor mode, as a debugger would. The image must make that call and reach the kernel
    with the usual contract."""

    def test_kernel_entered_as_from_svc_mode(self):
        src = os.path.join(qemu.ROOT, "tests", "system", "fixtures", "user_mode_loader.S")
        obj, loader = qemu.work_path("user_mode_loader.o"), qemu.work_path("user_mode_loader.bin")
        subprocess.run(["arm-none-eabi-as", "-march=armv5te", "-o", obj, src], check=True)
        subprocess.run(["arm-none-eabi-objcopy", "-O", "binary", obj, loader], check=True)
        img, _ = qemu.build_image(qemu.PROBE_SMALL)
        # The loader enters the image at 1 MiB; the probe kernel goes to RAM + 0x8000. QEMU
        # logs the exceptions taken (-d int).
        with tempfile.TemporaryDirectory() as tmp:
            int_log = os.path.join(tmp, "int.log")
            r = qemu.run(qemu.qemu_base("versatilepb", mem=128) + [
                "-kernel", loader, "-device", f"loader,file={img},addr={0x100000:#x},force-raw=on",
                "-d", "int", "-D", int_log], timeout=30)
            with open(int_log) as f:
                log = f.read()
        self.assertTrue(r.booted, r)
        self.assertTrue(r.image_ok, r)
        self.assertEqual(r.returncode, 0)
        e = r.entry
        self.assertEqual((e["r0"], e["r1"], e["r2"]), (0, 0x183, 0x100))
        self.assertEqual(e["base"], 0x8000)
        self.assertEqual(e["cpsr"] & 0x1f, 0x13, "SVC mode")
        self.assertEqual(e["cpsr"] & 0xc0, 0xc0, "IRQ and FIQ masked")
        self.assertEqual(e["cpsr"] & 0x20, 0, "ARM state")
        self.assertEqual(e["sctlr"] & 0x5, 0, "MMU and data cache off")
        # The image started in User mode, and its SVC from User mode (EL0) reached the loader's
        # handler (QEMU answers semihosting calls from SVC mode itself, as exception 16).
        self.assertIn("Exception return from AArch32 svc to usr PC 0x100000", log)
        self.assertIn("Taking exception 2 [SVC] on CPU 0\n...from EL0 to EL1", log)


if __name__ == "__main__":
    unittest.main()
