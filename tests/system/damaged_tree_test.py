"""Damaged device trees from outside: on the bare-metal road the RAM-start finder refuses the
tree and the kernel is reached with the RAM start from the guess; on the UEFI road a damaged
"dtb=" file is refused with the loader's message for a bad tree, the firmware still running.

The damaged trees are real ones with one field changed: QEMU's own tree of the virt board
(`-machine dumpdtb=FILE`) with one property length of 0xfffffff4 (libfdt's tag walk steps by 0
bytes modulo 2^32 over it), and a dtc tree whose reservation list has no terminating entry
inside the tree, or whose reservation block starts at 0x29."""
import os
import struct
import subprocess
import unittest

import qemu

VIRT_MEM = 512
VIRT_LOAD = 0x5a000000           # the guess is 0x58000000, inside QEMU's one bank
VIRT_DTB = 0x5fe00000            # 1 MiB below the stub, which sits 1 MiB under the end of RAM
GUESS_KERNEL = 0x58008000
LOW_KERNEL = 0x40008000          # RAM start from a bank [0x40000000, 0x50000000)

FDT_BEGIN_NODE, FDT_END_NODE, FDT_PROP, FDT_NOP, FDT_END = 1, 2, 3, 4, 9
OFF_STRUCT, OFF_STRINGS, OFF_RSV, TOTAL = 8, 12, 16, 4


def dumped_virt_tree():
    """QEMU's own tree of the virt board, as QEMU writes it (1 MiB)."""
    path = qemu.work_path(f"virt-{VIRT_MEM}-dumped.dtb")
    if not os.path.exists(path):
        subprocess.run([qemu.QEMU, "-M", f"virt,dumpdtb={path}", "-cpu", "cortex-a15", "-m",
                        str(VIRT_MEM), "-nographic", "-net", "none"], check=True, timeout=30,
                       capture_output=True, env=dict(os.environ, QEMU_AUDIO_DRV="none"))
    return qemu.read_bytes(path)


def be32(blob, off):
    return struct.unpack_from(">I", blob, off)[0]


def property_offset(blob, node_prefix, name):
    """Byte offset in blob of the tag of the property `name` in the first node whose name
    starts with node_prefix."""
    struct_at, strings_at = be32(blob, OFF_STRUCT), be32(blob, OFF_STRINGS)
    off, current = struct_at, None
    while True:
        tag = be32(blob, off)
        if tag == FDT_BEGIN_NODE:
            end = blob.index(b"\0", off + 4)
            current = blob[off + 4:end].decode()
            off = (end + 1 + 3) & ~3
        elif tag == FDT_PROP:
            length, nameoff = struct.unpack_from(">II", blob, off + 4)
            prop = blob[strings_at + nameoff:blob.index(b"\0", strings_at + nameoff)].decode()
            if current is not None and current.startswith(node_prefix) and prop == name:
                return off
            off = (off + 12 + length + 3) & ~3
        elif tag in (FDT_END_NODE, FDT_NOP):
            off += 4
        else:
            raise ValueError(f"{name} not found in {node_prefix}")


def with_wrapping_property_length(blob):
    """The memory node's "device_type" with a length of 0xfffffff4."""
    out = bytearray(blob)
    struct.pack_into(">I", out, property_offset(blob, "memory@", "device_type") + 4, 0xfffffff4)
    return bytes(out)


def with_bank_below_the_guess(blob):
    """The memory node's "reg" (two address and two size cells) cut to 256 MiB."""
    out = bytearray(blob)
    reg = property_offset(blob, "memory@", "reg")
    assert be32(blob, reg + 4) == 16
    struct.pack_into(">IIII", out, reg + 12, 0, 0x40000000, 0, 0x10000000)
    return bytes(out)


def small_dtc_tree(version=17):
    path = qemu.work_path(f"damaged-base-v{version}.dtb")
    dts = ('/dts-v1/;\n/memreserve/ 0x48000000 0x100000;\n'
           '/ { #address-cells = <2>; #size-cells = <2>; model = "keltu,damaged-base";\n'
           '    memory@40000000 { device_type = "memory"; reg = <0 0x40000000 0 0x20000000>; };\n'
           '    chosen { }; };\n')
    subprocess.run(["dtc", "-q", "-V", str(version), "-I", "dts", "-O", "dtb", "-o", path, "-"],
                   input=dts, text=True, check=True, timeout=30)
    return qemu.read_bytes(path)


def without_reservation_terminator(blob):
    """The reservation block moved past the strings, one entry of non-zero size long, ending
    at totalsize: no terminating entry inside the tree."""
    out = bytearray(blob) + bytes(-len(blob) % 8)
    struct.pack_into(">I", out, OFF_RSV, len(out))
    out += b"\x11" * 16
    struct.pack_into(">I", out, TOTAL, len(out))
    return bytes(out)


def with_reservation_block_at(blob, offset):
    out = bytearray(blob)
    struct.pack_into(">I", out, OFF_RSV, offset)
    return bytes(out)


def save(name, blob):
    path = qemu.work_path(name)
    qemu.write_file(path, blob)
    return path


class BareMetal(unittest.TestCase):
    """virt, image loaded 416 MiB into RAM, the tree placed by QEMU's generic loader (its -dtb
    refuses a damaged tree)."""

    def boot_with_tree(self, name, blob):
        img, _ = qemu.build_image(qemu.PROBE_SMALL)
        return qemu.boot_at("virt", img, VIRT_LOAD, 0xffffffff, VIRT_DTB, cpu="cortex-a15",
                            mem=VIRT_MEM, files=[(save(name, blob), VIRT_DTB)], timeout=30)

    def test_wrapping_property_length_leaves_the_guess(self):
        tree = dumped_virt_tree()
        low = with_bank_below_the_guess(tree)
        for name, what, blob, expected in [
                # QEMU's bank holds the guess: a tree that is read and one that is refused give
                # the same kernel address, so the bank is also narrowed to lie below the guess.
                ("virt-dumped", "QEMU's tree as dumped", tree, GUESS_KERNEL),
                ("virt-low", "its bank narrowed below the guess: read", low, LOW_KERNEL),
                ("virt-wrap", "one property length 0xfffffff4",
                 with_wrapping_property_length(tree), GUESS_KERNEL),
                ("virt-low-wrap", "the narrowed tree, one property length 0xfffffff4",
                 with_wrapping_property_length(low), GUESS_KERNEL)]:
            with self.subTest(what):
                r = self.boot_with_tree(name + ".dtb", blob)
                self.assertIsNotNone(r.returncode, "the boot never reached the kernel")
                self.assertTrue(r.image_ok, r)
                self.assertEqual(hex(r.entry["base"]), hex(expected))
                self.assertEqual(r.entry["r2"], VIRT_DTB, "the tree pointer reaches the kernel")


BDS_FAILED = "BdsDxe: failed to load"
NOT_VALID = ("EFI stub: ERROR: Device Tree header not valid!\n"
             "EFI stub: ERROR: Unable to construct new device tree.\n"
             "EFI stub: ERROR: Failed to update FDT and exit boot services\n")


class UefiDtbFile(unittest.TestCase):
    """AAVMF32, the damaged tree as a "dtb=" file on the firmware's kernel-loader volume (as
    its initrd file): refused, the loader returns, and the firmware goes on to its next boot
    option. (After that the firmware's fallback shell takes a fault of its own, so the text
    is judged only up to the firmware's line for the failed boot option.)"""

    @classmethod
    def setUpClass(cls):
        cls.image, _ = qemu.build_image(qemu.PROBE_SMALL, name="uefi-probe")

    def boot_with_dtb(self, name, blob, until):
        return qemu.boot_uefi(self.image, "dtb=initrd", until=until, timeout=90,
                              extra=("-initrd", save(name, blob),
                                     "-semihosting-config", "enable=on,target=native"))

    def test_damaged_files_are_refused_with_the_firmware_running(self):
        virt, small = dumped_virt_tree(), small_dtc_tree()
        for name, what, blob in [
                ("wrap", "QEMU's tree, one property length 0xfffffff4",
                 with_wrapping_property_length(virt)),
                ("unterminated", "reservation list without its terminating entry",
                 without_reservation_terminator(small)),
                ("rsv-0x29", "reservation block at 0x29", with_reservation_block_at(small, 0x29))]:
            with self.subTest(what):
                text = self.boot_with_dtb(f"uefi-damaged-{name}.dtb", blob, (BDS_FAILED,))
                before = text[:text.find(BDS_FAILED)] if BDS_FAILED in text else text
                self.assertIn("EFI stub: Using DTB from command line\n"
                              "EFI stub: Exiting boot services...\n" + NOT_VALID, before,
                              text[-3000:])
                self.assertIn(BDS_FAILED, text, "the firmware did not go on")
                self.assertNotIn("Data Abort", before)
                self.assertNotIn("probe:", before)

    def test_the_undamaged_trees_reach_the_kernel(self):
        # Version 16 (older bootloaders' trees) has no structure-block size in its header.
        for name, blob in [("virt", dumped_virt_tree()), ("dtc", small_dtc_tree()),
                           ("dtc-v16", small_dtc_tree(16))]:
            with self.subTest(name):
                text = self.boot_with_dtb(f"uefi-undamaged-{name}.dtb", blob, ("probe: image=",))
                self.assertIn("EFI stub: Using DTB from command line\n", text)
                self.assertIn("probe: image=ok", text, text[-3000:])
                self.assertNotIn("ERROR", text)


if __name__ == "__main__":
    unittest.main()
