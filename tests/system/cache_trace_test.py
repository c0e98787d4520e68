"""What the cache, barrier and hand-over code executes, where a boot proves nothing.

QEMU models no caches, runs TLB operations on protection-unit processors as no-ops and enforces
no CP15 barrier enable, so a wrong cache routine still boots there. Each case below therefore
runs the image with one instruction per translation block (-singlestep) and logs every
executed instruction of the start-up code with the registers before it (-d in_asm,cpu,
filtered with -dfilter to the image's own routines, the section-map loop left out) and every
exception taken (-d int). From that trace the test rebuilds every CP15 operation with its
operand, whether its condition passed, and the mode it ran in, and checks:

- every case: no exception from the image's entry to the kernel's, but the semihosting calls
  and the image's own HVCs: a fault that a board's code at the vectors recovers from (by
  entering the image again) still boots, so the boot alone cannot show it;
- protection unit (Cortex-R, ARM946E-S): no operation with CRn = c8 (TLB), which is UNDEFINED
  without a VMSA, not even translated (on ARMv7 an UNDEFINED coprocessor instruction may trap
  although its condition fails);
- ARMv7: no whole-data-cache operation translated, for the same reason (ARMv7 has none);
- ARM946E-S: the clean-by-index operands before the disable reach every (way, set) of the data
  cache, in the processor's own index format;
- every case: no CP15 barrier in HYP mode unless HSCTLR.CP15BEN was set first;
- MMU processors of ARMv6 and later: every TLB invalidate before the write that turns the MMU
  on is followed by a DSB.

QEMU's arm946 reports no usable data-cache size and QEMU has no ARM940T, so a test program
(tests/system/fixtures/clean_by_index.S) also runs both index loops under the trace with
inputs of its own.
"""
import os
import re
import sys
import tempfile
import unittest

import qemu
from cache_test import build_fixture_image, run_stub

sys.path.insert(0, os.path.join(qemu.ROOT, "tools"))
from elf32 import Elf  # noqa: E402

UBOOT = "/usr/lib/u-boot/qemu_arm/u-boot.bin"

# name, how it boots, machine, cpu, memory (MiB), RAM base, entry mode, memory system
# ("vmsa": MMU, ARMv6 or later; "pmsa": protection unit), family ("arm946" or None),
# architecture version.
# "kernel": QEMU's -kernel (image at RAM + 0x10000); "uboot-hyp" / "uboot-hyp-mmu-off": the UEFI
# road under U-Boot in HYP mode with its HYP MMU on, or turned off by the tests' application;
# "uboot-svc": the UEFI road under U-Boot in SVC mode with its MMU on.
CASES = [
    ("Cortex-R5 on integratorcp", "kernel", "integratorcp", "cortex-r5", None, 0, "svc", "pmsa",
     None, 7),
    ("ARM946 on integratorcp", "kernel", "integratorcp", "arm946", None, 0, "svc", "pmsa",
     "arm946", 5),
    ("ARM1136 on kzm", "kernel", "kzm", None, None, 0x80000000, "svc", "vmsa", None, 6),
    ("ARM1176 on raspi0", "kernel", "raspi0", None, None, 0, "svc", "vmsa", None, 6),
    ("ARM11MPCore on realview-eb-mpcore", "kernel", "realview-eb-mpcore", None, None, 0, "svc",
     "vmsa", None, 6),
    ("Cortex-A8 on realview-pb-a8", "kernel", "realview-pb-a8", None, None, 0x70000000, "svc",
     "vmsa", None, 7),
    ("Cortex-A9 on vexpress-a9", "kernel", "vexpress-a9", None, None, 0x60000000, "svc", "vmsa",
     None, 7),
    ("Cortex-A15 on virt", "kernel", "virt", "cortex-a15", 256, 0x40000000, "svc", "vmsa", None,
     7),
    ("Cortex-A15 on virt, HYP", "kernel", "virt,virtualization=on", "cortex-a15", 256,
     0x40000000, "hyp", "vmsa", None, 7),
    ("Cortex-A7 on virt, HYP", "kernel", "virt,virtualization=on,gic-version=3", "cortex-a7",
     256, 0x40000000, "hyp", "vmsa", None, 7),
    ("Cortex-A15, U-Boot HYP with its HYP MMU on", "uboot-hyp", None, "cortex-a15", 512, None,
     "hyp", "vmsa", None, 7),
    ("Cortex-A15, U-Boot HYP with the MMU off", "uboot-hyp-mmu-off", None, "cortex-a15", 512,
     None, "hyp", "vmsa", None, 7),
    ("Cortex-A15, U-Boot SVC with its MMU on", "uboot-svc", None, "cortex-a15", 512, None,
     "svc", "vmsa", None, 7),
]

CP15_BARRIERS = {(0, 7, 10, 4): "CP15DSB", (0, 7, 10, 5): "CP15DMB", (0, 7, 5, 4): "CP15ISB"}
# Operations on the whole data (or unified) cache of earlier architectures, which ARMv7 lacks:
# invalidate, clean, clean and invalidate; invalidate both; clean and invalidate unified.
WHOLE_CACHE_OPS = {(0, 7, 6, 0), (0, 7, 10, 0), (0, 7, 14, 0), (0, 7, 7, 0), (0, 7, 15, 0)}
# QEMU's exception numbers for an HVC and a semihosting call.
EXCP_HVC, EXCP_SEMIHOST = 11, 16
SCTLR, HSCTLR, CTR = (0, 1, 0, 0), (4, 1, 0, 0), (0, 0, 0, 1)
CLEAN_BY_INDEX, CP15_DSB_OP = (0, 7, 14, 2), (0, 7, 10, 4)
SCTLR_M, SCTLR_C, CP15BEN = 1, 4, 1 << 5


class Step:
    """One executed instruction: pc, word, registers before it, PSR before it, mode name."""
    __slots__ = ("pc", "word", "regs", "psr", "mode")

    def __init__(self, pc, word, regs, psr, mode):
        self.pc, self.word, self.regs, self.psr, self.mode = pc, word, regs, psr, mode

    def condition_passed(self):
        cond = self.word >> 28
        n, z, c, v = ((self.psr >> b) & 1 for b in (31, 30, 29, 28))
        base = {0: z, 1: z, 2: c, 3: c, 4: n, 5: n, 6: v, 7: v, 8: c and not z, 9: c and not z,
                10: n == v, 11: n == v, 12: not z and n == v, 13: not z and n == v,
                14: True, 15: True}[cond]
        return bool(base) if cond in (14, 15) or cond % 2 == 0 else not base

    def coproc_op(self):
        return coproc_op(self.word)

    def is_hvc(self):
        return self.word >> 28 != 0xf and (self.word & 0x0ff000f0) == 0x01400070


def coproc_op(w):
    """(is_read, coproc, (opc1, CRn, CRm, opc2), Rt) of an MCR or MRC word, else None."""
    if w >> 28 == 0xf or (w & 0x0f000010) != 0x0e000010:
        return None
    return (bool(w & (1 << 20)), (w >> 8) & 0xf,
            ((w >> 21) & 7, (w >> 16) & 0xf, w & 0xf, (w >> 5) & 7), (w >> 12) & 0xf)


class Trace:
    """A -d in_asm,cpu,int log: the executed steps, every translated word by pc (from the IN:
    blocks), and each exception taken as (number of steps before it, exception number, name)."""

    def __init__(self, steps, words, exceptions):
        self.steps, self.words, self.exceptions = steps, words, exceptions

    def translated_cp15(self):
        """The CP15 operation fields of every translated MCR or MRC, executed or not."""
        ops = (coproc_op(w) for w in self.words.values())
        return {op[2] for op in ops if op and op[1] == 15}

    def unexpected_exceptions(self):
        """Exceptions from the first traced step to the last but semihosting calls and the HVCs
        that the image's own HVC instructions make."""
        out = []
        for at, number, name in self.exceptions:
            if not 0 < at < len(self.steps) or number == EXCP_SEMIHOST:
                continue
            if number == EXCP_HVC and self.steps[at - 1].is_hvc():
                continue
            out.append(f"{name} after {self.steps[at - 1].pc:#x}")
        return out


def parse_trace(path):
    """The trace of a -d in_asm,cpu,int log."""
    words, steps, regs, exceptions = {}, [], {}, []
    insn = re.compile(r"^0x([0-9a-f]+):\s+([0-9a-f]{8})\s")
    reg = re.compile(r"R(\d\d)=([0-9a-f]{8})")
    taking = re.compile(r"^Taking exception (\d+) \[([^\]]*)\]")
    with open(path) as f:
        for line in f:
            if line.startswith("Taking exception"):
                m = taking.match(line)
                exceptions.append((len(steps), int(m.group(1)), m.group(2)))
            elif line.startswith("R"):
                for n, v in reg.findall(line):
                    regs[int(n)] = int(v, 16)
            elif line.startswith("PSR="):
                psr = int(line[4:12], 16)
                pc = regs[15]
                steps.append(Step(pc, words[pc], dict(regs), psr, line.split()[-1]))
            else:
                m = insn.match(line)
                if m:
                    words[int(m.group(1), 16)] = int(m.group(2), 16)
    return Trace(steps, words, exceptions)


class Event:
    """An executed CP15 operation (kind "cp15") or barrier instruction (kind "dsb", "isb")."""

    def __init__(self, kind, mode, op=None, read=False, value=None, step=None):
        self.kind, self.mode, self.op, self.read, self.value = kind, mode, op, read, value
        self.r5 = step.regs[5] if step else None

    def __repr__(self):
        return f"Event({self.kind}, {self.mode}, {self.op}, read={self.read}, {self.value})"


def events_of(steps):
    """The CP15 operations that executed (condition passed), with the value written or, for a
    read, the value read (the destination register at the next step), and barrier
    instructions."""
    out = []
    for i, s in enumerate(steps):
        if (s.word & 0xfffffff0) == 0xf57ff040:
            out.append(Event("dsb", s.mode))
        elif (s.word & 0xfffffff0) == 0xf57ff060:
            out.append(Event("isb", s.mode))
        op = s.coproc_op()
        if op is None or op[1] != 15 or not s.condition_passed():
            continue
        read, _, fields, rt = op
        if read:
            value = steps[i + 1].regs.get(rt) if i + 1 < len(steps) and rt != 15 else None
        else:
            value = s.regs[rt]
        out.append(Event("cp15", s.mode, fields, read, value, s))
    return out


def tlb_operations(events):
    return [e for e in events if e.kind == "cp15" and e.op[1] == 8]


def hyp_barriers_without_enable(events):
    """CP15 barriers executed in HYP mode while no HSCTLR write had set CP15BEN."""
    enabled, bad = False, []
    for e in events:
        if e.kind != "cp15":
            continue
        if e.op == HSCTLR and not e.read:
            enabled = bool(e.value & CP15BEN)
        elif e.op in CP15_BARRIERS and not e.read and e.mode == "hyp32" and not enabled:
            bad.append(CP15_BARRIERS[e.op])
    return bad


def mmu_on_writes(events):
    """(index, TLB operations since the previous MMU-on write, those not followed by a DSB
    before it) for each SCTLR write that sets M while the last SCTLR value seen had M clear."""
    out, sctlr, tlb, pending = [], None, 0, 0
    for i, e in enumerate(events):
        if e.kind == "dsb" or (e.kind == "cp15" and e.op == CP15_DSB_OP and not e.read):
            pending = 0
        if e.kind != "cp15":
            continue
        if e.op[1] == 8 and not e.read:
            tlb += 1
            pending += 1
        elif e.op == SCTLR and e.value is not None:
            if not e.read and e.value & SCTLR_M and not (sctlr or 0) & SCTLR_M:
                out.append((i, tlb, pending))
                tlb = pending = 0
            sctlr = e.value
    return out


def arm946_dcache_size(ctr):
    """The ARM946E-S data-cache size from its cache type register, None when it gives none
    (size field bits 21:18 from 3 = 4 KiB to 11 = 1 MiB, multiplier bit 14 clear)."""
    field = (ctr >> 18) & 0xf
    if ctr & (1 << 14) or not 3 <= field <= 11:
        return None
    return 512 << field


def arm946_operands(size):
    """Every (way, set) of a 4-way cache of 32-byte lines: way in bits 31:30, set in bits N:5."""
    return {(way << 30) | (s << 5) for way in range(4) for s in range(size // 128)}


ARM940_OPERANDS = {(line << 26) | (seg << 4) for line in range(64) for seg in range(4)}
LARGEST_946 = 1024 * 1024


def outside_cleaned_block(steps, sym, base, hyp):
    """The pcs run after the last SCTLR write (the one that turns the caches off) that lie
    outside the block the continuation entry writes back to memory, and, entered in HYP mode,
    outside the HYP shim, whose one call there changes the HYP vector base."""
    last = max(i for i, s in enumerate(steps)
               if s.coproc_op() and s.coproc_op()[:3] == (False, 15, SCTLR)
               and s.condition_passed())
    allowed = [(sym["cache_block_start"], sym["cache_block_end"])]
    if hyp:
        allowed.append((sym["hyp_shim_vectors"], sym["hyp_shim_jump"]))
    return sorted({hex(s.pc) for s in steps[last + 1:]
                   if not any(base + a <= s.pc < base + b for a, b in allowed)})


def code_ranges(elf, base):
    """-dfilter ranges: the start-up road, the enables from mmu_enable_common on (the section-map
    loop before it writes 4096 entries), the dispatcher, disables, cleans, hand-over and
    continuation entry, and the HYP shim."""
    sym = {n: (v, s) for n, v, s, _, _ in Elf(elf).symbols() if n}
    ranges = [(sym["image_text_start"][0], sym["build_identity_section_map"][0]),
              (sym["mmu_enable_common"][0], sym["cache_block_end"][0]),
              (sym["hyp_shim_vectors"][0], sum(sym["hyp_shim_jump"]))]
    return ",".join(f"{base + a:#x}..{base + b - 1:#x}" for a, b in ranges)


def trace_args(ranges, log):
    return ["-singlestep", "-d", "in_asm,cpu,int,nochain", "-dfilter", ranges, "-D", log]


class TracedRoutines(unittest.TestCase):
    """One table of (board, processor, entry mode) cases, each checked from its trace."""

    @classmethod
    def setUpClass(cls):
        cls.image, cls.elf = qemu.build_image(qemu.PROBE_SMALL)
        cls.uefi_image, cls.uefi_elf = qemu.build_image(
            os.path.join(qemu.PROBE, "probe-uefi.bin"), name="uefi-dump")

    def run_case(self, how, machine, cpu, mem, ram, log):
        """Boots the case with the trace into log and checks that the kernel found its image;
        returns the image's symbols and where it ran."""
        if how == "kernel":
            ranges = code_ranges(self.elf, ram + 0x10000)
            r = qemu.boot_kernel(machine, self.image, cpu=cpu, mem=mem,
                                 extra=trace_args(ranges, log), timeout=60)
            self.assertTrue(r.image_ok, r)
            self.assertEqual(r.returncode, 0, r)
            return qemu.elf_symbols(self.elf), ram + 0x10000
        import uboot_handover_test as ub
        if not os.path.exists(UBOOT):
            self.skipTest("u-boot-qemu is not installed")
        app = ub.build_mmu_off_app() if how == "uboot-hyp-mmu-off" else None
        hyp = how != "uboot-svc"
        sym = qemu.elf_symbols(self.uefi_elf)
        # U-Boot copies the PE image to memory of its own choosing (the same on every run): a
        # run without the trace finds it, in HYP mode from the HYP vector base the kernel is
        # entered with, in SVC mode from its stack pointer (the image's own stack top).
        def image_base(report):
            if hyp:
                return report.hyp["hvbar"] - sym["kernel_entry_hyp_vectors"]
            return report.entry["sp"] - sym["stack_top"]
        first = ub.Handover(ub.boot_uboot(self.uefi_image, "", hyp, app))
        self.assertTrue(first.report.booted, first.text[-2000:])
        base = image_base(first.report)
        text = ub.boot_uboot(self.uefi_image, "", hyp, app,
                             extra=trace_args(code_ranges(self.uefi_elf, base), log))
        h = ub.Handover(text)
        self.assertTrue(h.report.image_ok, text[-2000:])
        self.assertEqual(image_base(h.report), base, "the image ran where the first run found it")
        return sym, base

    def test_every_case(self):
        for name, how, machine, cpu, mem, ram, mode, memsys, family, arch in CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as tmp:
                log = os.path.join(tmp, "trace.log")
                sym, base = self.run_case(how, machine, cpu, mem, ram, log)
                trace = parse_trace(log)
                steps = trace.steps
                events = events_of(steps)
                self.assertTrue(events, "nothing traced")
                self.assertEqual(steps[0].mode, {"svc": "svc32", "hyp": "hyp32"}[mode],
                                 "entry mode")
                self.assertEqual(trace.unexpected_exceptions(), [],
                                 "exception before the kernel")
                translated = trace.translated_cp15()
                if memsys == "pmsa":
                    self.assertEqual({op for op in translated if op[1] == 8}, set(),
                                     "TLB operation translated without a VMSA")
                if arch >= 7:
                    self.assertEqual(translated & WHOLE_CACHE_OPS, set(),
                                     "whole-cache operation translated on ARMv7")
                self.assertEqual(hyp_barriers_without_enable(events), [],
                                 "CP15 barriers in HYP mode without HSCTLR.CP15BEN")
                if memsys == "pmsa":
                    self.assertEqual(tlb_operations(events), [], "TLB operation without a VMSA")
                else:
                    on = mmu_on_writes(events)
                    if how not in ("uboot-hyp", "uboot-svc"):   # the firmware's MMU stays
                        self.assertTrue(on and on[0][1] > 0, f"no MMU-on write after a TLB "
                                        f"invalidate in the trace: {on}")
                    for _, tlb, pending in on:
                        self.assertEqual(pending, 0, "TLB invalidate without a DSB before the "
                                         "MMU-on write")
                if family == "arm946":
                    self.check_arm946_boot(events)
                self.assertEqual(outside_cleaned_block(steps, sym, base, mode == "hyp"), [],
                                 "code run with the caches off outside the cleaned block")

    def check_arm946_boot(self, events):
        """The last clean before the disable (the last SCTLR write, which clears C) wrote every
        (way, set) of the data cache, of the size that the cache type register gives or, where
        it gives none, of the largest size."""
        ctr = [e.value for e in events if e.kind == "cp15" and e.op == CTR and e.read]
        disable = max(i for i, e in enumerate(events)
                      if e.kind == "cp15" and e.op == SCTLR and not e.read)
        self.assertFalse(events[disable].value & SCTLR_C, "the last SCTLR write is the disable")
        enable = max(i for i, e in enumerate(events[:disable])
                     if e.kind == "cp15" and e.op == SCTLR and not e.read and e.value & SCTLR_C)
        written = {e.value for e in events[enable:disable]
                   if e.kind == "cp15" and e.op == CLEAN_BY_INDEX}
        size = (arm946_dcache_size(ctr[-1]) if ctr else None) or LARGEST_946
        want = arm946_operands(size)
        self.assertEqual(len(want - written), 0,
                         f"{len(want - written)} of {len(want)} (way, set) pairs not cleaned")
        self.assertEqual(written - want, set(), "operands outside the index format")


class CleanByIndexFormats(unittest.TestCase):
    """The index loops of both processors of row 5 under the trace, through the test program:
    the ARM946E-S loop for each data-cache size and for registers that give none, and the row's
    clean as an ARM940T enters it."""

    def test_arm946_sizes_and_arm940(self):
        binary, elf = build_fixture_image("clean_by_index")
        load = 0x100000
        sym = {n: (v, s) for n, v, s, _, _ in Elf(elf).symbols() if n}
        first = sym["mpu_split_clean_by_index"][0]
        last = sum(sym["split_dcache_clean_loop"])
        entry_946 = load + sym["arm946_dcache_clean_by_index"][0]
        with tempfile.TemporaryDirectory() as tmp:
            log = os.path.join(tmp, "trace.log")
            r = run_stub("integratorcp", "arm946", None, binary, load, 0x10000, 0, 0,
                         entry=load + sym["clean_by_index_entry"][0], stub_as_kernel=True,
                         extra=trace_args(f"{load + first:#x}..{load + last - 1:#x}", log))
            self.assertEqual(r.returncode, 0, r)
            steps = parse_trace(log).steps
        # The input of each call: r3 at the entry of arm946_dcache_clean_by_index.
        ctr_of = {s.regs[5]: s.regs[3] for s in steps if s.pc == entry_946 and s.regs[5] < 16}
        written = {}
        for e in events_of(steps):
            if e.kind == "cp15" and e.op == CLEAN_BY_INDEX:
                written.setdefault(e.r5, []).append(e.value)
        cases = [(f"ARM946E-S, cache type {ctr:#010x}",
                  arm946_operands(arm946_dcache_size(ctr) or LARGEST_946), written.get(n, []))
                 for n, ctr in sorted(ctr_of.items())]
        cases.append(("ARM940T", ARM940_OPERANDS, written.get(0x940, [])))
        self.assertEqual(len(cases), 13, "every call of the test program traced")
        for what, want, got in cases:
            with self.subTest(what):
                self.assertEqual(set(got), want)
                self.assertEqual(len(got), len(want), "each entry once")


if __name__ == "__main__":
    unittest.main()
