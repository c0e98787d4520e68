"""The UEFI road under a second firmware, U-Boot's UEFI (Debian's u-boot-qemu): the processor
states that AAVMF cannot offer. U-Boot on virt,virtualization=on runs applications in HYP mode
with its HYP MMU on; a tiny UEFI application of the tests' own (tests/uefi_app/mmu_off.S), run
first, turns the MMU and data cache off, giving HYP mode with the MMU off, and on plain virt SVC
mode with the MMU off. For each case the probe kernel reports the mode and HYP state it was
entered in. U-Boot also offers a runtime-properties table (SetVirtualAddressMap supported), so
the runtime virtual map is installed there."""
import os
import subprocess
import unittest

import qemu
from uefi_handover_test import (CPU_STATE_GUID, EXITING, Handover, MEMRESERVE_GUID,
                                expected_layout)

UBOOT = "/usr/lib/u-boot/qemu_arm/u-boot.bin"
RT_PROPERTIES_GUID = (0xeb66918a, 0x402a7eef, 0x1d932e84, 0xe98ac321)
IMAGE_ADDR, APP_ADDR = 0x50000000, 0x4f000000
HSCTLR_M, HSCTLR_C, HSCTLR_TE = 1, 1 << 2, 1 << 30


def build_mmu_off_app():
    obj, raw, efi = (qemu.work_path("mmu_off" + ext) for ext in (".o", ".bin", ".efi"))
    src = os.path.join(qemu.ROOT, "tests", "uefi_app", "mmu_off.S")
    subprocess.run(["arm-none-eabi-as", "-march=armv7-a", "-o", obj, src], check=True)
    subprocess.run(["arm-none-eabi-objcopy", "-O", "binary", obj, raw], check=True)
    subprocess.run(["python3", os.path.join(qemu.ROOT, "tests", "uefi_app", "mkpe.py"), raw, efi],
                   check=True)
    return efi


def environment(name, bootcmd, bootargs):
    """A U-Boot environment image for the second flash bank: no delay, then bootcmd."""
    txt, env = qemu.work_path(name + ".env.txt"), qemu.work_path(name + ".env.fd")
    with open(txt, "w") as f:
        f.write(f"bootdelay=0\nbootargs={bootargs}\nbootcmd={bootcmd}\n")
    subprocess.run(["mkenvimage", "-s", "0x40000", "-o", env, txt], check=True)
    os.truncate(env, 64 * 1024 * 1024)
    return env


def boot_uboot(image, bootargs, virtualization, app=None, timeout=60, extra=()):
    """Runs image with bootefi from RAM (placed by QEMU's generic loader), after app when given,
    with extra QEMU arguments; returns the console and semihosting text. Only the QEMU started
    here is ended."""
    size = os.path.getsize(image)
    bootcmd = f"bootefi {IMAGE_ADDR:#x}:{size:x}"
    if app:
        bootcmd = f"bootefi {APP_ADDR:#x}:{os.path.getsize(app):x}; " + bootcmd
    name = f"uboot-{int(virtualization)}-{int(bool(app))}"
    env = environment(name, bootcmd, bootargs)
    machine = "virt,virtualization=on" if virtualization else "virt"
    args = [qemu.QEMU, "-M", machine, "-cpu", "cortex-a15", "-m", "512", "-nographic",
            "-monitor", "none", "-serial", "stdio", "-net", "none", "-bios", UBOOT,
            "-drive", f"if=pflash,unit=1,format=raw,readonly=on,file={env}",
            "-device", f"loader,file={image},addr={IMAGE_ADDR:#x},force-raw=on",
            "-semihosting-config", "enable=on,target=native"]
    if app:
        args += ["-device", f"loader,file={app},addr={APP_ADDR:#x},force-raw=on"]
    args += list(extra)
    proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, env=dict(os.environ, QEMU_AUDIO_DRV="none"))
    try:
        out, _ = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        out, _ = proc.communicate()
    return out.decode(errors="replace").replace("\r", "")


@unittest.skipUnless(os.path.exists(UBOOT), "u-boot-qemu is not installed")
class UbootHandover(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.image, _ = qemu.build_image(os.path.join(qemu.PROBE, "probe-uefi.bin"),
                                        name="uefi-dump")
        cls.app = build_mmu_off_app()

    def run_case(self, virtualization, mmu_off):
        text = boot_uboot(self.image, "efi=debug", virtualization,
                          self.app if mmu_off else None)
        h = Handover(text)
        self.assertTrue(h.report.booted, text[-3000:])
        e = h.report.entry
        self.assertEqual((e["r0"], e["r1"]), (0, 0xffffffff))
        self.assertTrue(h.report.image_ok)
        self.assertEqual(e["base"], h.image_addr)
        self.assertIn(EXITING, text)
        self.assertEqual(h.fdt["rsv"], 0)
        self.assertEqual([h.tables[MEMRESERVE_GUID][k] for k in ("w0", "w1", "w2", "w3")],
                         [0, 0, 0, 0])
        return h

    def test_hyp_with_the_hyp_mmu_on(self):
        h = self.run_case(virtualization=True, mmu_off=False)
        cpu = h.tables[CPU_STATE_GUID]
        self.assertEqual(cpu["w0"] & 0x1f, 0x1a)
        self.assertTrue(cpu["w1"] & HSCTLR_M, "the firmware's HYP MMU was not on")
        # Entered in HYP mode with the HYP MMU, data cache and Thumb exceptions off.
        self.assertEqual(h.report.entry["cpsr"] & 0x1f, 0x1a)
        self.assertEqual(h.report.hyp["hsctlr"] & (HSCTLR_M | HSCTLR_C | HSCTLR_TE), 0)

    def test_hyp_with_the_mmu_off(self):
        h = self.run_case(virtualization=True, mmu_off=True)
        cpu = h.tables[CPU_STATE_GUID]
        self.assertEqual(cpu["w0"] & 0x1f, 0x1a)
        self.assertFalse(cpu["w1"] & HSCTLR_M, "the application did not turn the MMU off")
        # The shim was installed: the kernel starts in HYP mode with HSCTLR zero.
        self.assertEqual(h.report.entry["cpsr"] & 0x1f, 0x1a)
        self.assertEqual(h.report.hyp["hsctlr"], 0)

    def test_svc_with_the_mmu_off(self):
        h = self.run_case(virtualization=False, mmu_off=True)
        cpu = h.tables[CPU_STATE_GUID]
        self.assertEqual(cpu["w0"] & 0x1f, 0x13)
        self.assertFalse(cpu["w1"] & 1)
        e = h.report.entry
        # The firmware's mode and masks as they were at the exit, MMU and data cache off.
        self.assertEqual(e["cpsr"] & 0x1ff, cpu["w2"] & 0x1ff)
        self.assertEqual(e["sctlr"] & 0x5, 0)
        self.assertEqual(h.report.hyp, {})

    def test_runtime_properties_table_keeps_the_virtual_map(self):
        h = self.run_case(virtualization=False, mmu_off=False)
        rt = h.tables[RT_PROPERTIES_GUID]
        self.assertTrue(rt["w1"] & 0x80, "U-Boot offers SetVirtualAddressMap")
        virt = [(d["virt_hi"] << 32) | d["virt_lo"] for d in h.runtime]
        self.assertTrue(virt)
        self.assertEqual(virt, expected_layout(h.runtime))


if __name__ == "__main__":
    unittest.main()
