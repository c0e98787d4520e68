"""The UEFI road end to end under the real firmware (AAVMF32): the loader builds the kernel's
device tree, leaves boot services, installs the runtime virtual map and hands over to the
start-up code, which unpacks the probe kernel. The probe reports (over semihosting) what it was
entered with, the tree in r2, the configuration tables that the tree's system-table address
leads to, and the runtime descriptors of the final memory map."""
import os
import re
import unittest

import qemu

SEMIHOSTING = ("-semihosting-config", "enable=on,target=native")
EXITING = "EFI stub: Exiting boot services...\n"

CPU_STATE_GUID = (0xef79e4aa, 0x49893c3d, 0xa90702b9, 0xd250e543)
MEMRESERVE_GUID = (0x888eb0c6, 0x4ff58ede, 0xee9af0a8, 0xc277b95c)
MEMORY_MAP_GUID = (0x800f683f, 0x423ad08b, 0x5c9693a2, 0xb4e26f3c)
BUS_MASTER = 0x0004


class Handover:
    """The probe's dump of what the UEFI loader handed over, and the loader's console."""

    def __init__(self, text):
        self.text = text
        self.report = qemu.ProbeReport(text, 0)
        self.fdt, self.chosen, self.tables, self.runtime, self.pci = {}, {}, {}, [], {}
        self.bootargs = None
        for line in text.splitlines():
            if line.startswith("probe: fdt "):
                self.fdt = qemu.ProbeReport._fields(line)
            elif line.startswith("probe: chosen "):
                name, _, value = line[len("probe: chosen "):].partition("=")
                self.chosen[name] = bytes.fromhex(value)
            elif line.startswith("probe: bootargs "):
                self.bootargs = line[len("probe: bootargs "):]
            elif line.startswith("probe: cfg "):
                f = qemu.ProbeReport._fields(line)
                self.tables[(f["g0"], f["g1"], f["g2"], f["g3"])] = f
            elif line.startswith("probe: mmap "):
                self.runtime.append(qemu.ProbeReport._fields(line))
            elif line.startswith("probe: pci "):
                f = qemu.ProbeReport._fields(line)
                self.pci[(f["bus"], f["dev"])] = f
        m = re.search(r"DEBUG: image addr == 0x([0-9a-f]+)", text)
        self.image_addr = int(m.group(1), 16) if m else None

    def be(self, name):
        return int.from_bytes(self.chosen[name], "big")


def expected_layout(runtime):
    """The virtual layout of the runtime regions in map order."""
    cursor, out = 0x20000000, []
    for d in runtime:
        phys, pages = d["phys"], d["pages"]
        offset = phys % 0x10000
        span = pages * 4096 + offset
        align = 0x200000 if phys % 0x200000 == 0 and span >= 0x200000 else 0x10000
        cursor = ((cursor - 1) | (align - 1)) + 1
        out.append(cursor + offset)
        cursor += span
    return out


def caches_routines_present():
    """The image's cache-disable routine is more than the placeholder's single return."""
    _, elf = qemu.build_image(qemu.PROBE_SMALL, name="uefi-probe-small")
    import sys
    sys.path.insert(0, os.path.join(qemu.ROOT, "tools"))
    from elf32 import Elf
    for name, _, size, _, _ in Elf(elf).symbols():
        if name == "caches_disable":
            return size > 4
    return False


class UefiHandover(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.image, _ = qemu.build_image(os.path.join(qemu.PROBE, "probe-uefi.bin"),
                                        name="uefi-dump")

    def run_dump(self, append, extra=()):
        text = qemu.boot_uefi(self.image, append, until=(), timeout=90,
                              extra=SEMIHOSTING + tuple(extra))
        h = Handover(text)
        self.assertTrue(h.report.booted, text[-3000:])
        return h

    def check_handover(self, h, append):
        e = h.report.entry
        self.assertEqual((e["r0"], e["r1"]), (0, 0xffffffff))
        self.assertTrue(h.report.image_ok)
        self.assertEqual(e["base"], h.image_addr, "not entered at the loader's window address")
        self.assertEqual(e["r2"] % 8, 0)
        # Nothing printed after the last message on the way out.
        tail = h.text[h.text.index(EXITING) + len(EXITING):]
        self.assertNotIn("EFI stub:", tail)

        self.assertEqual(h.fdt["magic"], 0xd00dfeed)
        self.assertEqual(h.fdt["rsv"], 0, "memory reservations left in the tree")
        self.assertEqual(h.bootargs, append)
        self.assertNotEqual(h.be("keltu,uefi-system-table"), 0)

        snapshot = h.tables[MEMORY_MAP_GUID]
        self.assertEqual(h.be("keltu,uefi-mmap-start"), snapshot["table"] + 24)
        self.assertEqual(h.be("keltu,uefi-mmap-size"), snapshot["w0"])
        self.assertEqual(h.be("keltu,uefi-mmap-desc-size"), snapshot["w1"])
        self.assertEqual(h.be("keltu,uefi-mmap-desc-ver"), snapshot["w2"])
        self.assertEqual(snapshot["w1"], 48)
        for name in ("keltu,uefi-mmap-start", "keltu,uefi-mmap-size",
                     "keltu,uefi-mmap-desc-size", "keltu,uefi-mmap-desc-ver"):
            self.assertNotEqual(h.chosen[name], b"\xff" * len(h.chosen[name]), name)

        # The CPU-state record with its exit words: SVC mode, and the firmware's SCTLR.
        cpu = h.tables[CPU_STATE_GUID]
        self.assertEqual(cpu["w0"] & 0x1f, 0x13)
        self.assertEqual(cpu["w2"] & 0x1f, 0x13, "exit CPSR not written")
        self.assertEqual(cpu["w3"] & 1, 1, "exit SCTLR not written (the firmware's MMU is on)")
        # The kernel runs in the firmware's mode with its interrupt masks as at the exit.
        self.assertEqual(e["cpsr"] & 0x1ff, cpu["w2"] & 0x1ff)
        self.assertEqual([h.tables[MEMRESERVE_GUID][k] for k in ("w0", "w1", "w2", "w3")],
                         [0, 0, 0, 0])
        self.assertTrue(h.runtime, "no runtime descriptors in the final map")

    def test_kernel_entered_with_the_new_tree_and_the_runtime_map(self):
        append = "console=ttyAMA0 root=/dev/vda efi=debug"
        h = self.run_dump(append)
        self.check_handover(h, append)
        virt = [(d["virt_hi"] << 32) | d["virt_lo"] for d in h.runtime]
        self.assertEqual(virt, expected_layout(h.runtime))

    @unittest.skipUnless(caches_routines_present(), "the cache routines are placeholders here")
    def test_mmu_and_data_cache_off_at_entry(self):
        h = self.run_dump("efi=debug")
        self.assertEqual(h.report.entry["sctlr"] & 0x5, 0)

    def test_novamap_leaves_physical_addresses(self):
        append = "efi=novamap,debug"
        h = self.run_dump(append)
        self.check_handover(h, append)
        for d in h.runtime:
            self.assertEqual((d["virt_hi"], d["virt_lo"]), (0, d["phys"]))

    # A bridge at 00:01 with a device behind it (01:01), and a device on bus 0 (00:02).
    PCI_DEVICES = ("-device", "pci-bridge,chassis_nr=1,id=b1,addr=1",
                   "-device", "virtio-rng-pci,bus=b1,addr=1", "-device", "virtio-rng-pci,addr=2")

    def test_pci_dma_off_with_devices_behind_a_bridge(self):
        append = "efi=disable_early_pci_dma,debug"
        h = self.run_dump(append, extra=self.PCI_DEVICES)
        self.check_handover(h, append)
        bridge, behind, on_bus0 = h.pci[(0, 1)], h.pci[(1, 1)], h.pci[(0, 2)]
        self.assertEqual(bridge["class"], 0x0604)
        self.assertEqual(bridge["command"] & BUS_MASTER, 0, "the bridge still masters")
        self.assertEqual(bridge["command"] & 0x3, 0x3, "only Bus Master Enable is cleared")
        # The device behind the bridge lost its driver, which stopped it; bus 0 kept its own.
        self.assertEqual(behind["command"] & BUS_MASTER, 0)
        self.assertTrue(on_bus0["command"] & BUS_MASTER)
        virt = [(d["virt_hi"] << 32) | d["virt_lo"] for d in h.runtime]
        self.assertEqual(virt, expected_layout(h.runtime))

    def test_pci_left_alone_unless_asked(self):
        h = self.run_dump("efi=debug", extra=self.PCI_DEVICES)
        for where in ((0, 1), (1, 1), (0, 2)):
            self.assertTrue(h.pci[where]["command"] & BUS_MASTER, where)


class UefiLargePayload(unittest.TestCase):
    def test_large_probe_unpacks_intact(self):
        image, _ = qemu.build_image(qemu.PROBE_LARGE, name="uefi-large")
        text = qemu.boot_uefi(image, "efi=debug", until=("probe: image=",), timeout=240,
                              extra=SEMIHOSTING)
        h = Handover(text)
        self.assertTrue(h.report.booted, text[-3000:])
        self.assertTrue(h.report.image_ok, text[-2000:])
        self.assertEqual(h.report.entry["base"], h.image_addr)


if __name__ == "__main__":
    unittest.main()
