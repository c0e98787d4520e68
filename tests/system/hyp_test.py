"""Entered in HYP mode: the image does its work in SVC mode and enters the kernel in HYP mode
through its own vectors; the HYP shim's calls and its install, checked by a test program of
their own."""
import os
import re
import unittest

import qemu

KERNEL_OFFSET = 0x8000

# board, cpu, memory (MiB), RAM base, r1 and r2 as QEMU passes them to the image. All of them
# start the image in HYP mode; with gic-version=3 the processor reports the GIC system-register
# interface (ID_PFR1 bits 31:28), so the install takes its GIC step.
HYP_BOARDS = [
    ("virt,virtualization=on", "cortex-a15", 256, 0x40000000, 0xffffffff, 0x48000000),
    ("virt,virtualization=on,gic-version=3", "cortex-a7", 256, 0x40000000, 0xffffffff,
     0x48000000),
    ("orangepi-pc", None, None, 0x40000000, 0x0, 0x40000100),          # Cortex-A7, ATAG list
    ("mcimx7d-sabre", None, None, 0x80000000, 0xffffffff, 0x80000100),  # Cortex-A7, ATAG list
]


def run_address(syms, load, kernel, name, moved):
    """Where symbol name runs: in place, or in the copy that a move makes past the kernel's
    end (the restart point's 32-byte block and everything above it, moved to a 256-byte
    boundary at least move_distance past the kernel's end)."""
    if not moved:
        return load + syms[name]
    ram = load & 0xf8000000
    src = (load + syms["boot_relocation_check"]) & ~31
    new = (ram + KERNEL_OFFSET + os.path.getsize(kernel) + syms["move_distance"]) & ~0xff
    return load + syms[name] - src + new


class HypEntryBoots(unittest.TestCase):
    """-kernel IMAGE on boards that enter in HYP mode: small probe (no move) and large probe
    (the image must move past the kernel's end)."""

    def check_hyp_entry(self, r, load, kernel, moved, r1, r2, ram):
        _, elf = qemu.build_image(kernel)
        syms = qemu.elf_symbols(elf)
        self.assertTrue(r.booted, r)
        self.assertTrue(r.image_ok, r)
        self.assertEqual(r.returncode, 0)
        e, h = r.entry, r.hyp
        self.assertEqual((e["r0"], e["r1"], e["r2"]), (0, r1, r2))
        self.assertEqual(e["base"], ram + KERNEL_OFFSET)
        self.assertEqual(e["cpsr"] & 0x1f, 0x1a, "HYP mode")
        self.assertEqual(e["cpsr"] & 0x20, 0, "ARM state")
        self.assertEqual(e["sctlr"] & 0x5, 0, "PL1 MMU and data cache off")
        self.assertEqual((h["hsctlr"], h["hcr"], h["hcptr"], h["hstr"]), (0, 0, 0, 0), r)
        self.assertEqual(h["hdcr"] & ~0x1f, 0, "only HPMN kept in HDCR")
        want = run_address(syms, load, kernel, "kernel_entry_hyp_vectors", moved)
        self.assertEqual(h["hvbar"], want, f"HVBAR {h['hvbar']:#x}, vectors at {want:#x}")
        self.assertEqual(h["hvbar"] & 31, 0)
        if moved:
            kernel_end = ram + KERNEL_OFFSET + os.path.getsize(kernel)
            self.assertGreater(h["hvbar"], kernel_end, "the copy's vectors, past the kernel")

    def test_kernel_loader(self):
        for kernel, moved in ((qemu.PROBE_SMALL, False), (qemu.PROBE_LARGE, True)):
            img, _ = qemu.build_image(kernel)
            for machine, cpu, mem, ram, r1, r2 in HYP_BOARDS:
                with self.subTest(machine=machine, kernel=os.path.basename(kernel)):
                    r = qemu.boot_kernel(machine, img, cpu=cpu, mem=mem)
                    self.check_hyp_entry(r, ram + 0x10000, kernel, moved, r1, r2, ram)

    def test_stub_registers_and_load_addresses(self):
        # Our own bootloader stub (QEMU's generic loader: the processor starts in HYP mode).
        cases = [
            ("no move", qemu.PROBE_SMALL, 0x42000000, False, 0x12345678, 0xdeadbeef),
            ("no move, image just above the kernel", qemu.PROBE_SMALL, 0x40100000, False, 0, 0),
            ("move, kernel overlaps the image", qemu.PROBE_LARGE, 0x40100000, True,
             0xffffffff, 0x40000001),
            ("move, image near the kernel's end", qemu.PROBE_LARGE, 0x41800020, True, 7, 9),
        ]
        for what, kernel, load, moved, r1, r2 in cases:
            img, _ = qemu.build_image(kernel)
            with self.subTest(what):
                r = qemu.boot_at("virt,virtualization=on", img, load, r1, r2, cpu="cortex-a15",
                                 mem=256)
                self.check_hyp_entry(r, load, kernel, moved, r1, r2, 0x40000000)


class MisalignedHypEntry(unittest.TestCase):
    """Entered in HYP mode at an address that is not a multiple of 32, the image cannot place
    its HYP vectors: it stops in hyp_shim_install before it changes any HYP register."""

    def test_stops_before_touching_hvbar(self):
        img, elf = qemu.build_image(qemu.PROBE_SMALL)
        syms = qemu.elf_symbols(elf)
        for load in (0x40100004, 0x40100018):
            with self.subTest(load=hex(load)):
                stub = qemu.work_path(f"stub-hyp-{load:08x}.bin")
                with open(stub, "wb") as f:
                    f.write(qemu.bootloader_stub(load, 0, 0))
                stub_addr = 0x40000000 + 256 * 0x100000 - 0x100000
                args = qemu.qemu_base("virt,virtualization=on", "cortex-a15", 256) + \
                    qemu.loader_args([(stub, stub_addr), (img, load)], stub_addr)
                stop = load + syms["hyp_shim_misaligned"]
                out = qemu.gdb_session(args, [f"break *{stop:#x}", "continue", "p/x $pc",
                                              "p/x $cpsr", "p/x $VBAR_EL2"])
                values = [int(v, 16) for v in re.findall(r"^\$\d+ = (0x[0-9a-f]+)$", out,
                                                         re.M)]
                self.assertEqual(len(values), 3, out)
                pc, cpsr, hvbar = values
                self.assertEqual(pc, stop, out)
                self.assertEqual(cpsr & 0x1f, 0x1a)
                self.assertEqual(hvbar, 0, "HVBAR as QEMU reset it")


class OwnWorkInSvcMode(unittest.TestCase):
    """The image unpacks in SVC mode with IRQ, FIQ and asynchronous aborts masked (seen through
    QEMU's gdb stub at unpack_payload: the probe only sees the end)."""

    def test_cpsr_at_unpack(self):
        load = 0x40010000
        for kernel, moved in ((qemu.PROBE_SMALL, False), (qemu.PROBE_LARGE, True)):
            img, elf = qemu.build_image(kernel)
            addr = run_address(qemu.elf_symbols(elf), load, kernel, "unpack_payload", moved)
            with self.subTest(kernel=os.path.basename(kernel)):
                args = qemu.qemu_base("virt,virtualization=on", "cortex-a15", 256) + [
                    "-kernel", img]
                out = qemu.gdb_session(args, [f"break *{addr:#x}", "continue", "p/x $pc",
                                              "p/x $cpsr"])
                values = [int(v, 16) for v in re.findall(r"^\$\d+ = (0x[0-9a-f]+)$", out,
                                                         re.M)]
                self.assertEqual(len(values), 2, out)
                pc, cpsr = values
                self.assertEqual(pc, addr, out)
                self.assertEqual(cpsr & 0x1f, 0x13, f"SVC mode: cpsr {cpsr:#x}")
                self.assertEqual(cpsr & 0x1c0, 0x1c0, f"A, I and F masked: cpsr {cpsr:#x}")


class ShimCheck:
    """What the shim test program reported."""

    def __init__(self, report):
        self.text, self.returncode = report.text, report.returncode
        self.lines = {}
        self.snaps = {}
        for line in report.text.splitlines():
            m = re.match(r"shim: snap (\S+) (.*)$", line)
            if m:
                self.snaps[m.group(1)] = {
                    k: (int(b, 16), int(a, 16))
                    for k, b, a in re.findall(r"(\w+)=([0-9a-f]{8})/([0-9a-f]{8})", m.group(2))}
                continue
            m = re.match(r"shim: (\S+)(.*)$", line)
            if m:
                self.lines[m.group(1)] = m.group(2)

    def fields(self, name):
        return {k: int(v, 16) for k, v in re.findall(r"(\w+)=([0-9a-f]{8})\b(?!/)",
                                                        self.lines[name])}

    def pairs(self, name):
        return {k: (int(b, 16), int(a, 16))
                for k, b, a in re.findall(r"(\w+)=([0-9a-f]{8})/([0-9a-f]{8})", self.lines[name])}


SHIM_LOAD = 0x40100000   # the test program's link address
BAD_CALL = 0x0badca11
TEST_TRAP_ANSWER = 0x7e57ab1e
REGS = ["r0", "r1", "r2", "r3", "r4", "r5", "r6", "r7", "r8", "r9", "r10", "r11", "r12", "lr",
        "sp", "cpsr"]


class ShimCalls(unittest.TestCase):
    """tests/hypshim/shim_check: installs the shim in HYP mode over a HYP configuration of its
    own, drops to SVC mode and makes the shim's calls, each with every register set to a known
    pattern; last, the HVC taken in HYP mode through kernel_entry_hyp_vectors."""

    runs = {}

    def check(self, gic):
        if gic not in self.runs:
            args = qemu.qemu_base(f"virt,virtualization=on,gic-version={gic}", "cortex-a15",
                                  256) + qemu.loader_args([(qemu.SHIM_CHECK, SHIM_LOAD)],
                                                          SHIM_LOAD)
            self.runs[gic] = ShimCheck(qemu.run(args, timeout=30))
        c = self.runs[gic]
        self.assertIn("done", c.lines, c.text)
        self.assertEqual(c.returncode, 0, c.text)
        return c

    def assert_only_changed(self, snap, changed):
        for reg in REGS:
            if reg not in changed:
                before, after = snap[reg]
                self.assertEqual(after, before, f"{reg} changed")

    def test_install_in_hyp_mode(self):
        for gic in (2, 3):
            with self.subTest(gic=gic):
                c = self.check(gic)
                vectors = c.fields("symbols")["vectors"]
                self.assertEqual(vectors & 31, 0)
                snap = c.snaps["install"]
                # Changes r4 (and may change r7) and the flags, nothing else.
                self.assert_only_changed(snap, {"r4", "r7", "cpsr"})
                self.assertEqual(snap["cpsr"][0] & 0x0fffffff, snap["cpsr"][1] & 0x0fffffff)
                b, a = c.fields("sysregs-before"), c.fields("sysregs-after")
                self.assertNotEqual(b["hvbar"], vectors)
                self.assertEqual(a["hvbar"], vectors)
                for reg in ("hcr", "hcptr", "hstr", "hsctlr"):
                    self.assertNotEqual(b[reg], 0, reg)
                    self.assertEqual(a[reg], 0, reg)
                self.assertNotEqual(b["hdcr"] & ~0x1f, 0)
                self.assertEqual(a["hdcr"], b["hdcr"] & 0x1f, "HDCR: HPMN kept, the rest clear")
                # SCTLR: CP15BEN set; ITD, SED, WXN, UWXN clear; every other bit kept.
                flip = (1 << 5) | (1 << 7) | (1 << 8) | (1 << 19) | (1 << 20)
                self.assertEqual(b["sctlr"] & flip, flip & ~(1 << 5))
                self.assertEqual(a["sctlr"], (b["sctlr"] & ~flip) | (1 << 5))
                self.assertNotEqual(b["vpidr"], b["midr"])
                self.assertNotEqual(b["vmpidr"], b["mpidr"])
                self.assertEqual((a["vpidr"], a["vmpidr"]), (a["midr"], a["mpidr"]))
                if gic == 2:
                    self.assertEqual(a["id_pfr1"] >> 28, 0, "no GIC system registers")
                    # Had the install touched ICC_HSRE or ICH_HCR, it would have stopped at
                    # their undefined-instruction exception and never reported.
                else:
                    self.assertNotEqual(a["id_pfr1"] >> 28, 0)
                    self.assertEqual(b["ich_hcr"], 1)
                    self.assertEqual(a["icc_hsre"] & 9, 9, "SRE and Enable")
                    self.assertEqual(a["ich_hcr"], 0)

    def test_calls_from_svc_mode(self):
        c = self.check(2)
        test_vectors = c.fields("symbols")["test_vectors"]
        svc = c.fields("svc")["cpsr"]
        self.assertEqual(svc & 0x1f, 0x13)
        self.assertEqual(svc & 0x1c0, 0x1c0, "A, I and F masked after the drop")
        # Call 0: r0 = 0, every other register (r1 is the argument) as it was, flags included;
        # the next HVC is taken through the new vector base.
        snap = c.snaps["call0"]
        self.assertEqual(snap["r0"], (0, 0))
        self.assertEqual(snap["r1"], (test_vectors, test_vectors))
        self.assert_only_changed(snap, {"r0"})
        after = c.snaps["after-call0"]
        self.assertEqual(after["r0"][1], TEST_TRAP_ANSWER, "taken through the new HVBAR")
        self.assertEqual(after["r1"][1], test_vectors)
        # Unknown calls: 0x0badca11, nothing else changed, HVBAR left at the shim's vectors
        # although r1 named the test's table.
        for name, number in (("call2", 2), ("callffffffff", 0xffffffff)):
            with self.subTest(name):
                snap = c.snaps[name]
                self.assertEqual(snap["r0"], (number, BAD_CALL))
                self.assert_only_changed(snap, {"r0"})
        self.assertEqual(c.snaps["after-unknown"]["r0"][1], BAD_CALL, "HVBAR unchanged")
        self.assertEqual(c.snaps["back-to-shim"]["r0"][1], BAD_CALL)

    def test_call1_continues_in_hyp_mode(self):
        c = self.check(2)
        j = c.fields("jump")
        self.assertEqual(j["cpsr"] & 0x1f, 0x1a, "HYP mode")
        self.assertEqual((j["r0"], j["r1"]), (1, c.fields("symbols")["continue"]))
        for i in range(2, 13):
            self.assertEqual(j[f"r{i}"], int(f"{i:x}" * 8, 16), f"r{i}")  # 0x22222222 ...

    def test_hvc_in_hyp_mode_turns_the_hyp_mmu_off_and_enters_the_kernel(self):
        # kernel_entry_hyp_vectors + 0x08 (hyp_mmu_off_then_jump, then jump_to_kernel), taken
        # with the HYP MMU and caches on over an identity map of the test's own.
        c = self.check(2)
        on = c.fields("mmu-on")["hsctlr"]
        self.assertEqual(on & 0x5, 0x5, "HYP MMU and data cache on before")
        h = c.fields("handover")
        self.assertEqual((h["r0"], h["r1"], h["r2"]), (0, 0x7e7e7e7e, 0x8e8e8e8e))
        self.assertEqual(h["hsctlr"], on & ~0x5, "M and C clear, every other bit kept")
        self.assertEqual(h["cpsr"] & 0x1f, 0x1a, "HYP mode")

    def test_install_outside_hyp_mode_changes_nothing(self):
        c = self.check(2)
        snap = c.snaps["svc-install"]
        self.assert_only_changed(snap, {"r4", "r7", "cpsr"})
        sctlr_before, sctlr_after = c.pairs("svc-install")["sctlr"]
        self.assertEqual(sctlr_after, sctlr_before)
        self.assertNotEqual(sctlr_before & 0x1a0, 0x20, "an SCTLR the HYP install would change")
        # HVBAR had been moved to the test's table just before: it is still there.
        self.assertEqual(c.snaps["after-svc-install"]["r0"][1], TEST_TRAP_ANSWER)


if __name__ == "__main__":
    unittest.main()
