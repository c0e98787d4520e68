"""The continuation entry, called directly the way the UEFI loader calls it after leaving
boot services: r0 = kernel destination, r1 = device tree, r2 = tree size. Firmware states with
the MMU off are set up here (SVC on virt, HYP on virt with virtualization=on); the MMU-on
states come from real UEFI firmware in the UEFI system tests."""
import struct
import unittest

import qemu

LOAD = 0x42000000
DEST = 0x44008000            # a 2 MiB boundary + 0x8000, as the loader's window gives it
TREE = 0x46000000


class ContinuationEntry(unittest.TestCase):
    def boot(self, machine, kernel):
        img, elf = qemu.build_image(kernel)
        entry = LOAD + qemu.elf_symbols(elf)["uefi_boot_continue"]
        tree = qemu.work_path("continuation-tree.bin")
        qemu.write_file(tree, struct.pack(">II", 0xd00dfeed, 64) + bytes(56))
        stub = qemu.work_path(f"continuation-stub-{entry:08x}.bin")
        qemu.write_file(stub, qemu.bootloader_stub(entry, r0=DEST, r1=TREE, r2=64))
        stub_addr = 0x4f000000
        args = qemu.qemu_base(machine, "cortex-a15", 256) + qemu.loader_args(
            [(stub, stub_addr), (img, LOAD), (tree, TREE)], stub_addr)
        return qemu.run(args)

    def test_svc_with_the_mmu_off(self):
        for kernel in (qemu.PROBE_SMALL, qemu.PROBE_LARGE):
            with self.subTest(kernel):
                r = self.boot("virt", kernel)
                self.assertTrue(r.image_ok, r)
                e = r.entry
                self.assertEqual((e["r0"], e["r1"], e["r2"]), (0, 0xffffffff, TREE))
                self.assertEqual(e["base"], DEST, "no move on this road")
                self.assertEqual(e["cpsr"] & 0x1f, 0x13, "the firmware's mode")
                self.assertEqual(e["sctlr"] & 0x5, 0, "MMU and data cache off")

    def test_hyp_with_the_hyp_mmu_off(self):
        # The shim goes in, the unpacking runs in SVC mode with the road's own caches, and the
        # kernel starts in HYP mode with HSCTLR 0 through kernel_entry_hyp_vectors + 0x14.
        for kernel in (qemu.PROBE_SMALL, qemu.PROBE_LARGE):
            with self.subTest(kernel):
                r = self.boot("virt,virtualization=on", kernel)
                self.assertTrue(r.image_ok, r)
                e, h = r.entry, r.hyp
                self.assertEqual((e["r0"], e["r1"], e["r2"]), (0, 0xffffffff, TREE))
                self.assertEqual(e["cpsr"] & 0x1f, 0x1a, "HYP mode")
                self.assertEqual((h["hsctlr"], h["hcr"], h["hcptr"], h["hstr"]), (0, 0, 0, 0))
                _, elf = qemu.build_image(kernel)
                self.assertEqual(h["hvbar"], LOAD + qemu.elf_symbols(elf)["kernel_entry_hyp_vectors"])


if __name__ == "__main__":
    unittest.main()
