"""The ARM run-time ABI's unsigned division as linked into the image, run on the emulated
processor through QEMU's gdb stub: quotient in r0, remainder in r1 for __aeabi_uidivmod, and a
divisor of 0 ending in halt_with_message with "Attempting division by 0!"."""
import re
import unittest

import qemu

LOAD = 0x42000000
STACK = 0x41000000
RETURN = LOAD  # the image's first byte, a breakpoint here catches the return

CASES = [  # numerator, divisor
    (100, 7), (0, 5), (0xffffffff, 1), (0xffffffff, 0xffffffff), (0xfffffffe, 0xffffffff),
    (0x80000000, 0x80000001), (0xdeadbeef, 0x10), (2520, 48), (123456789, 1000),
]


class Division(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        img, elf = qemu.build_image(qemu.PROBE_SMALL, name="division")
        cls.img = img
        cls.sym = qemu.elf_symbols(elf)

    def session(self, commands):
        args = qemu.qemu_base("virt", "cortex-a15", 256) + qemu.loader_args(
            [(self.img, LOAD)], LOAD)
        return qemu.gdb_session(args, commands)

    def call(self, routine, n, d):
        return [f"set $sp = {STACK:#x}", f"set $lr = {RETURN:#x}", f"set $r0 = {n:#x}",
                f"set $r1 = {d:#x}", f"set $pc = {LOAD + self.sym[routine]:#x}", "continue",
                f"printf \"{routine} {n:#x} {d:#x} -> %x %x\\n\", $r0, $r1"]

    def test_quotient_and_remainder_in_r0_and_r1(self):
        cmds = [f"break *{RETURN:#x}"]
        for n, d in CASES:
            cmds += self.call("__aeabi_uidiv", n, d) + self.call("__aeabi_uidivmod", n, d)
        out = self.session(cmds)
        for n, d in CASES:
            with self.subTest(n=n, d=d):
                m = re.search(rf"__aeabi_uidiv {n:#x} {d:#x} -> ([0-9a-f]+) ", out)
                self.assertIsNotNone(m, out)
                self.assertEqual(int(m.group(1), 16), n // d)
                m = re.search(rf"__aeabi_uidivmod {n:#x} {d:#x} -> ([0-9a-f]+) ([0-9a-f]+)", out)
                self.assertIsNotNone(m, out)
                self.assertEqual((int(m.group(1), 16), int(m.group(2), 16)), (n // d, n % d))

    def test_divisor_zero_halts_with_its_text(self):
        halt = LOAD + self.sym["halt_with_message"]
        for routine in ("__aeabi_uidiv", "__aeabi_uidivmod"):
            with self.subTest(routine):
                out = self.session([f"break *{RETURN:#x}", f"break *{halt:#x}"]
                                   + self.call(routine, 10, 0)[:-1]
                                   + ["printf \"PC=%x TEXT=%s\\n\", $pc, (char*)$r0"])
                self.assertIn(f"PC={halt:x} TEXT=Attempting division by 0!", out)


if __name__ == "__main__":
    unittest.main()
