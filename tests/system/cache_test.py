"""Caches on and off on every processor family that QEMU models.

For each family the probe kernel is unpacked and entered through QEMU's own loader (or the
generic loader where the board has no -kernel support) and must find its image intact, the MMU
(or protection unit) and the data cache off and SCTLR.I set (only the enable routine sets it;
every board resets with it clear). A debugger stop at unpack_payload shows the caches on while
the decoder runs. The page-directory probe checks the section map from the kernel's side, and a
test build of the start-up code with its own entry point checks the register contract of the
three entry points.
"""
import os
import re
import subprocess
import tempfile
import unittest

import qemu

SCTLR_M, SCTLR_C, SCTLR_I = 1 << 0, 1 << 2, 1 << 12

# family, machine, cpu, memory (MiB, None for the board's default), RAM base, table row,
# memory system ("vmsa": MMU with the identity map; "pmsa": protection unit or none),
# boot ("kernel": -kernel works; "loader": only the generic loader)
BOARDS = [
    ("ARM926", "versatilepb", None, None, 0x00000000, 6, "vmsa", "kernel"),
    ("ARM1026", "integratorcp", "arm1026", None, 0x00000000, 16, "vmsa", "kernel"),
    ("SA-1100", "integratorcp", "sa1100", None, 0x00000000, 8, "vmsa", "kernel"),
    ("SA-1110", "collie", None, None, 0xc0000000, 9, "vmsa", "kernel"),
    ("PXA27x", "mainstone", None, None, 0xa0000000, 15, "vmsa", "kernel"),
    ("PXA27x", "akita", None, None, 0xa0000000, 15, "vmsa", "kernel"),
    ("TI925T", "cheetah", None, None, 0x10000000, 14, "vmsa", "kernel"),
    ("ARM946", "integratorcp", "arm946", None, 0x00000000, 5, "pmsa", "kernel"),
    ("ARM1136", "kzm", None, None, 0x80000000, 17, "vmsa", "kernel"),
    ("ARM1176", "raspi0", None, None, 0x00000000, 18, "vmsa", "kernel"),
    ("ARM11MPCore", "realview-eb-mpcore", None, None, 0x00000000, 18, "vmsa", "kernel"),
    ("Cortex-A7", "virt", "cortex-a7", 256, 0x40000000, 18, "vmsa", "kernel"),
    ("Cortex-A8", "realview-pb-a8", None, None, 0x70000000, 18, "vmsa", "kernel"),
    ("Cortex-A9", "vexpress-a9", None, None, 0x60000000, 18, "vmsa", "kernel"),
    ("Cortex-A15", "virt", "cortex-a15", 256, 0x40000000, 18, "vmsa", "kernel"),
    ("Cortex-R5", "integratorcp", "cortex-r5", None, 0x00000000, 18, "pmsa", "kernel"),
    ("Cortex-R5", "none", "cortex-r5", 64, 0x00000000, 18, "pmsa", "loader"),
]


def board_name(b):
    return f"{b[0]} on {b[1]}" + (f" -cpu {b[2]}" if b[2] else "")


def boot_probe(board, kernel_image, load_offset=0x10000, extra=()):
    """Boots an image on the board: -kernel where the board takes it, else our stub and the
    generic loader with the image at RAM + load_offset (r1 = 0, r2 = 0)."""
    _, machine, cpu, mem, ram, _, _, how = board
    if how == "kernel":
        return qemu.boot_kernel(machine, kernel_image, cpu=cpu, mem=mem, extra=extra, timeout=30)
    return run_stub(machine, cpu, mem, kernel_image, ram + load_offset, ram + 0x200000, 0, 0,
                    extra=extra)


def run_stub(machine, cpu, mem, image, load, stub_addr, r1, r2, entry=None, extra=(),
             stub_as_kernel=False):
    """Our bootloader stub enters the image (at entry, by default its first byte) with r1 and
    r2. The generic loader places the image; the stub is either placed there too, with the CPU
    started on it, or (stub_as_kernel: boards whose reset code ignores the loader's start
    address) given to QEMU as -kernel, which enters it at RAM + 0x10000 (stub_addr)."""
    stub = qemu.work_path(f"cache-stub-{stub_addr:08x}-{entry or load:08x}-{r1:08x}-{r2:08x}.bin")
    qemu.write_file(stub, qemu.bootloader_stub(entry or load, r1, r2))
    args = qemu.qemu_base(machine, cpu, mem)
    if stub_as_kernel:
        args += ["-kernel", stub, "-device", f"loader,file={image},addr={load:#x},force-raw=on"]
    else:
        args += qemu.loader_args([(stub, stub_addr), (image, load)], stub_addr)
    return qemu.run(args + list(extra), timeout=30)


class KernelEntryState(unittest.TestCase):
    """The kernel starts with its image intact, MMU (or protection unit) and data cache off,
    and the instruction cache enabled by the row's enable routine."""

    def test_every_family(self):
        img, _ = qemu.build_image(qemu.PROBE_SMALL)
        for board in BOARDS:
            with self.subTest(board_name(board)):
                r = boot_probe(board, img)
                self.assertTrue(r.booted, r)
                self.assertTrue(r.image_ok, r)
                self.assertEqual(r.returncode, 0, r)
                e = r.entry
                self.assertEqual(e["base"], board[4] + 0x8000)
                self.assertEqual(e["r0"], 0)
                self.assertEqual(e["sctlr"] & SCTLR_M, 0, "MMU or protection unit off")
                self.assertEqual(e["sctlr"] & SCTLR_C, 0, "data cache off")
                self.assertEqual(e["sctlr"] & SCTLR_I, SCTLR_I, "instruction cache left on")

    def test_move_with_caches_on(self):
        # Loaded just above the stub at RAM + 0x10000, the image runs above the destination
        # RAM + 0x8000 (so the caches go on at once), and the 256 KiB kernel ends above its GOT
        # fix-up code: it must copy itself past the kernel, cleaning over the copy with its
        # caches on, and restart there. Without a correct move and clean the unpacked kernel
        # would overwrite the code that unpacks it.
        img, _ = qemu.build_image(qemu.PROBE_MEDIUM)
        for board in BOARDS:
            _, machine, cpu, mem, ram, _, _, how = board
            with self.subTest(board_name(board)):
                stub_addr = ram + (0x10000 if how == "kernel" else 0x200000)
                r = run_stub(machine, cpu, mem, img, ram + 0x10100, stub_addr, 0, 0,
                             stub_as_kernel=how == "kernel")
                self.assertTrue(r.image_ok, r)
                self.assertEqual(r.returncode, 0, r)
                self.assertEqual(r.entry["base"], ram + 0x8000)
                self.assertEqual(r.entry["sctlr"] & (SCTLR_M | SCTLR_C | SCTLR_I), SCTLR_I)

    def test_large_kernel_with_a_move(self):
        # A 25 MB kernel reaches into the image loaded 1 MiB into RAM: the decoder runs at full
        # scale with the caches on, after a move, on an ARMv5 processor (bare_metal_test runs
        # it on the CPUID scheme).
        img, _ = qemu.build_image(qemu.PROBE_LARGE)
        for board in BOARDS:
            _, machine, cpu, mem, ram, _, _, how = board
            if machine != "versatilepb":
                continue
            with self.subTest(board_name(board)):
                r = run_stub(machine, cpu, mem, img, ram + 0x100000, ram + 0x10000, 0, 0,
                             stub_as_kernel=True)
                self.assertTrue(r.image_ok, r)
                self.assertEqual(r.returncode, 0, r)
                self.assertEqual(r.entry["base"], ram + 0x8000)
                self.assertEqual(r.entry["sctlr"] & (SCTLR_M | SCTLR_C | SCTLR_I), SCTLR_I)


class CachesOnWhileUnpacking(unittest.TestCase):
    """Stopped at unpack_payload, SCTLR shows the caches (and MMU or protection unit) on."""

    def test_every_family(self):
        img, elf = qemu.build_image(qemu.PROBE_SMALL)
        unpack = qemu.elf_symbols(elf)["unpack_payload"]
        for board in BOARDS:
            family, machine, cpu, mem, ram, row, memsys, how = board
            if how != "kernel":
                continue
            with self.subTest(board_name(board)):
                args = qemu.qemu_base(machine, cpu, mem) + ["-kernel", img]
                # With the Security Extensions SCTLR is banked: QEMU's debugger names the
                # Secure copy SCTLR_S and the Non-secure one SCTLR; SCR.NS says which is in use
                # (boards differ in the state they start the image in).
                out = qemu.gdb_session(args, [f"break *{ram + 0x10000 + unpack:#x}", "continue",
                                              "p/x $SCR", "p/x $SCTLR_S", "p/x $SCTLR"],
                                       timeout=60)
                vals = dict(re.findall(r"\$(\d) = (0x[0-9a-f]+|void)", out))
                self.assertIn("3", vals, out)
                secure = vals.get("1", "void") != "void" and not int(vals["1"], 16) & 1
                sctlr = int(vals["2" if secure else "3"], 16)
                self.assertTrue(sctlr & SCTLR_C, f"data cache on: {sctlr:#x}")
                self.assertTrue(sctlr & SCTLR_I, f"instruction cache on: {sctlr:#x}")
                # Cortex-R5 has no VMSA: the CPUID-scheme enable turns only the caches on.
                # QEMU's ARM946 keeps SCTLR.M clear whatever is written (it models no
                # protection-unit enable for it), so M cannot be seen there.
                if family != "ARM946":
                    want_m = not (memsys == "pmsa" and row == 18)
                    self.assertEqual(bool(sctlr & SCTLR_M), want_m, f"{sctlr:#x}")


class PageDirectoryFromTheKernel(unittest.TestCase):
    """probe-pgd prints the 16 KiB below its own address: the identity map that was in use."""

    def check_map(self, r, window, attr, code_sections=()):
        self.assertTrue(r.image_ok, r)
        self.assertEqual(len(r.pgd_runs) + len(r.pgd_raw) > 0, True, r)
        for i in range(4096):
            want = (i << 20) | (0xc00 | attr if window[0] <= i < window[1] or i in code_sections
                                else 0xc12)
            self.assertEqual(r.pgd_entry(i), want, f"entry {i:#x}")

    def test_armv6_destination_0x80008000(self):
        # kzm: ARM1136 (row 17, ARMv4-format attributes), RAM at 0x80000000.
        img, _ = qemu.build_image(qemu.PROBE_PGD)
        r = qemu.boot_kernel("kzm", img)
        self.assertEqual(r.entry["base"], 0x80008000)
        self.assertEqual(r.pgd_entry(0x800), 0x80000C1E)
        self.assertEqual(r.pgd_entry(0x7FF), 0x7FF00C12)
        self.assertEqual(r.pgd_entry(0x900), 0x90000C12)
        self.check_map(r, (0x800, 0x900), 0x1e)

    def test_armv7_destination_0x80008000(self):
        # vexpress-a15: Cortex-A15 (row 18), RAM at 0x80000000.
        img, _ = qemu.build_image(qemu.PROBE_PGD)
        r = qemu.boot_kernel("vexpress-a15", img)
        self.assertEqual(r.entry["base"], 0x80008000)
        self.assertEqual(r.pgd_entry(0x800), 0x80000C0E)
        self.assertEqual(r.pgd_entry(0x7FF), 0x7FF00C12)
        self.assertEqual(r.pgd_entry(0x900), 0x90000C12)
        self.check_map(r, (0x800, 0x900), 0x0e)

    def test_other_families(self):
        # Destination RAM + 0x8000 on each: the window is the 256 sections from RAM start.
        img, _ = qemu.build_image(qemu.PROBE_PGD)
        cases = [("versatilepb", None, 0x0, 0x1e),      # ARM926, RAM at 0: sections 0-0xFF
                 ("collie", None, 0xc00, 0x1e),         # SA-1110 (ARMv4)
                 ("mainstone", None, 0xa00, 0x1e),      # PXA27x (ARMv5TE)
                 ("cheetah", None, 0x100, 0x1e),        # TI925T (ARMv4T)
                 ("integratorcp", "arm1026", 0x0, 0x1e),
                 ("realview-pb-a8", None, 0x700, 0x0e),  # Cortex-A8
                 ("vexpress-a9", None, 0x600, 0x0e),     # Cortex-A9
                 ("virt", "cortex-a7", 0x400, 0x0e)]
        for machine, cpu, first, attr in cases:
            with self.subTest(machine=machine, cpu=cpu):
                r = qemu.boot_kernel(machine, img, cpu=cpu)
                self.assertEqual(r.entry["base"], (first << 20) + 0x8000)
                self.check_map(r, (first, first + 0x100), attr)

    def test_directory_near_the_top_and_code_in_the_last_mib(self):
        # virt with 3 GiB reaches 4 GiB. The image at 0xFFF10000 (code in the topmost MiB)
        # guesses RAM at 0xF8000000: the directory lies at 0xF8004000 and its 256 MiB window
        # would pass 4 GiB. It is bounded at the top: 0xF80-0xFFF cached, nothing wraps round.
        img, _ = qemu.build_image(qemu.PROBE_PGD)
        r = run_stub("virt", "cortex-a15", 3072, img, 0xFFF10000, 0x40100000, 0x1234, 0)
        self.assertEqual(r.entry["base"], 0xF8008000)
        self.check_map(r, (0xF80, 0x1000), 0x0e)


def build_fixture_image(fixture):
    """The start-up code linked with tests/system/fixtures/FIXTURE.S, a test program with its
    own entry point into the start-up code's routines; returns (binary, elf)."""
    work = qemu.work_path(fixture)
    os.makedirs(work, exist_ok=True)
    tgt = os.path.join(qemu.BUILD, "target")
    with open(os.path.join(tgt, "objects.list")) as f:
        objects = f.read().split()
    here = os.path.dirname(os.path.abspath(__file__))
    fixture_o = os.path.join(work, fixture + ".o")
    subprocess.run(["arm-none-eabi-gcc", "-marm", "-march=armv4", "-c",
                    os.path.join(here, "fixtures", fixture + ".S"), "-o", fixture_o],
                   check=True)
    with tempfile.TemporaryDirectory() as tmp:
        stream = os.path.join(tmp, "p.xz")
        with open(qemu.PROBE_SMALL, "rb") as src, open(stream, "wb") as dst:
            subprocess.run(["xz", "--format=xz", "--check=crc32", "--arm", "--lzma2=preset=6",
                            "--stdout"], stdin=src, stdout=dst, check=True)
        payload_o = os.path.join(work, "payload.o")
        subprocess.run(["arm-none-eabi-gcc", "-c", "-x", "assembler-with-cpp",
                        f'-DPAYLOAD_XZ="{stream}"',
                        f"-DPAYLOAD_SIZE={os.path.getsize(qemu.PROBE_SMALL)}",
                        os.path.join(qemu.ROOT, "boot", "payload", "payload.S"), "-o", payload_o],
                       check=True)
    elf = os.path.join(work, fixture + ".elf")
    subprocess.run(["arm-none-eabi-ld", "-L", tgt, "-T", os.path.join(tgt, "image.ld"),
                    "--orphan-handling=error", "--build-id=none", "--no-undefined", "-nostdlib",
                    "--defsym=kernel_bss_size=0", "-o", elf, *objects, fixture_o, payload_o],
                   check=True)
    binary = os.path.join(work, fixture + ".bin")
    subprocess.run(["arm-none-eabi-objcopy", "-O", "binary", elf, binary], check=True)
    return binary, elf


def build_contract_image():
    """The start-up code linked with tests/system/fixtures/cache_contract.S; returns (binary,
    entry offset, offset of the stack top it gives the calls, its symbols)."""
    binary, elf = build_fixture_image("cache_contract")
    syms = qemu.elf_symbols(elf)
    return binary, syms["cache_contract_entry"], syms["cache_contract_stack"], syms


REGS = [f"r{i}" for i in range(13)] + ["sp", "lr"]
# What each call may change (beyond the flags); every other register must come back unchanged.
MAY_CHANGE = {
    "clean (caches_off_bit set)": {"r0", "r1", "r2", "r3", "r9", "r10", "r11", "r12"},
    "enable": {"r0", "r1", "r2", "r3", "r6", "r9", "r10", "r11", "r12", "lr"},
    "clean": {"r0", "r1", "r2", "r3", "r9", "r10", "r11", "r12"},
    "disable": {"r0", "r1", "r2", "r3", "r9", "r12"},
    "clean (empty range)": {"r0", "r1", "r2", "r3", "r9", "r10", "r11", "r12"},
    "clean (one byte)": {"r0", "r1", "r2", "r3", "r9", "r10", "r11", "r12"},
}
# The range each call is given: (start, end) relative to the kernel destination.
RANGES = {"clean (empty range)": (0, 0), "clean (one byte)": (0x10, 0x11)}
# CPUID-scheme processors whose ID_MMFR1 offers the whole-cache operation.
WHOLE_CACHE_CLEAN = {"ARM1176", "ARM11MPCore"}
CALLS = list(MAY_CHANGE)


def parse_contract(text):
    calls, pgdir = {}, None
    for line in text.splitlines():
        words = line.split()
        if words and words[0] == "contract":
            v = [int(w, 16) for w in words[1:]]
            calls[CALLS[v[0]]] = {"regs": dict(zip(REGS, v[1:16])), "expected_lr": v[16],
                                  "guard": v[17], "sctlr": v[18]}
        elif words and words[0] == "pgdir":
            pgdir = [int(w, 16) for w in words[1:]]
    return calls, pgdir


class RegisterContract(unittest.TestCase):
    """Each entry point keeps what its contract says, pushes nothing and returns to its caller."""

    @classmethod
    def setUpClass(cls):
        cls.image, cls.entry, cls.stack, cls.syms = build_contract_image()

    def run_contract(self, machine, cpu, mem, load, kdest, stub_addr, stub_as_kernel=False):
        r = run_stub(machine, cpu, mem, self.image, load, stub_addr, kdest, 0,
                     entry=load + self.entry, stub_as_kernel=stub_as_kernel)
        calls, pgdir = parse_contract(r.text)
        self.assertEqual(list(calls), CALLS, r)
        return calls, pgdir

    def test_every_family(self):
        for board in BOARDS:
            family, machine, cpu, mem, ram, row, memsys, how = board
            with self.subTest(board_name(board)):
                kdest = ram + 0x8000
                calls, pgdir = self.run_contract(machine, cpu, mem, ram + 0x100000, kdest,
                                                 ram + (0x10000 if how == "kernel" else 0x200000),
                                                 stub_as_kernel=how == "kernel")
                for name, c in calls.items():
                    regs = c["regs"]
                    given = {f"r{i}": int(f"{i:x}" * 8, 16) for i in range(2, 13)}
                    start, end = RANGES.get(name, (0, 0x1000))
                    given.update(r0=kdest + start, r1=kdest + end, r4=kdest, lr=c["expected_lr"])
                    if name.startswith("clean (caches_off_bit"):
                        given["r4"] = kdest | 1
                    for reg, want in given.items():
                        if reg not in MAY_CHANGE[name]:
                            self.assertEqual(regs[reg], want, f"{name}: {reg}")
                    self.assertEqual(c["guard"], 0, f"{name}: memory around sp written")
                    self.assertNotEqual(regs["r2"], 0x22222222, f"{name}: r2 went through")
                for name, c in calls.items():
                    self.assertEqual(c["regs"]["sp"], ram + 0x100000 + self.stack, f"{name}: sp")
                # With caches_off_bit set no clean walks the data cache: the range registers
                # come back as the dispatcher left them (r0 = start, r11 = end, r3 = slot 16).
                off = calls["clean (caches_off_bit set)"]["regs"]
                self.assertEqual((off["r0"], off["r11"], off["r10"]),
                                 (kdest, kdest + 0x1000, 0xaaaaaaaa))
                if row != 17 and row != 18:
                    self.assertEqual(off["r3"], 16, "returned at once")
                if row == 18:
                    self.check_v7_clean(family, kdest, calls)
                # The enable turned the caches on, the disable turned them off again.
                self.assertTrue(calls["enable"]["sctlr"] & SCTLR_C)
                self.assertEqual(calls["disable"]["sctlr"] & (SCTLR_M | SCTLR_C), 0)
                self.assertTrue(calls["disable"]["sctlr"] & SCTLR_I)
                if memsys == "vmsa":
                    self.assertEqual(pgdir[6], 0xa5a5a5a5, "nothing written past the directory")
                else:
                    # No MMU: no directory is written (RAM starts zeroed under QEMU).
                    self.assertEqual(pgdir[1:7], [0, 0, 0, 0, 0, 0xa5a5a5a5], "memory written")

    def check_v7_clean(self, family, kdest, calls):
        """The ARMv7 clean works by line unless ID_MMFR1 offers the whole-cache operation. By
        line, r10 is left holding line - 1 and r0 the last line cleaned, which must be the line
        of end - 1: the loop neither stops short nor steps past it."""
        clean, empty, one = (calls[n]["regs"] for n in
                             ("clean", "clean (empty range)", "clean (one byte)"))
        if family in WHOLE_CACHE_CLEAN:
            self.assertEqual(clean["r10"], 0xaaaaaaaa, "whole-cache clean: no line loop")
            self.assertEqual(clean["r0"], kdest)
            return
        mask = clean["r10"]
        self.assertIn(mask + 1, (4, 8, 16, 32, 64, 128), "line size")
        self.assertEqual(clean["r0"], (kdest + 0x1000 - 1) & ~mask)
        self.assertEqual(one["r0"], (kdest + 0x10) & ~mask, "one line, the one holding the byte")
        self.assertEqual((empty["r0"], empty["r10"]), (kdest, 0xaaaaaaaa), "nothing cleaned")

    def test_code_outside_the_window(self):
        # Directory for 0x40008000: the window is 0x400-0x4FF. Outside it, exactly the sections
        # that hold the code running with the MMU on (mmu_code_start to mmu_code_end) are
        # cached and executable: the section-map code's own (0x7FF) and, where that code
        # reaches across a boundary, the section below or above it; the others are not.
        start, end = self.syms["mmu_code_start"], self.syms["mmu_code_end"]
        C, X = 0x00000C0E, 0x00000C12                   # cached and executable, or not
        cases = [
            ("within one section", 0x7FF00000, (X, C, X)),
            ("reaching down into 0x7FE", 0x7FF00000 - start - 0x100, (C, C, X)),
            ("reaching up into 0x800", 0x80000000 - end + 0x100, (X, C, C)),
        ]
        for what, load, (b, o, a) in cases:
            with self.subTest(what):
                self.assertEqual((load + self.syms["build_identity_section_map"]) >> 20, 0x7FF)
                calls, pgdir = self.run_contract("virt", "cortex-a15", 2048, load, 0x40008000,
                                                 0x40200000)
                p, before, own, after, first, last, past = pgdir[:7]
                self.assertEqual(p, 0x7FF)
                self.assertEqual((before, own, after),
                                 (0x7FE00000 | b, 0x7FF00000 | o, 0x80000000 | a))
                self.assertEqual((first, last), (0x00000C12, 0xFFF00C12))
                self.assertEqual(past, 0xa5a5a5a5)

    def test_window_edges(self):
        # The window runs from the directory's 256 KiB boundary W for 256 MiB: with D on a MiB
        # boundary its own section is the first cached one; with W 256 KiB past a MiB boundary
        # the section holding W starts below it and stays uncached, and the window reaches one
        # section further.
        for kdest, want in [(0x40008000, (0x40000C0E, 0x40100C0E, 0x50000C12, 0x50100C12)),
                            (0x40048000, (0x40000C12, 0x40100C0E, 0x50000C0E, 0x50100C12))]:
            with self.subTest(kdest=hex(kdest)):
                _, pgdir = self.run_contract("virt", "cortex-a15", 2048, 0x7FF00000, kdest,
                                             0x40200000)
                self.assertEqual(tuple(pgdir[7:11]), want)

    def test_code_in_the_topmost_mib(self):
        # Code at 0xFFF00000: only its own section is written again (there is no entry after
        # the last one); the word past the directory keeps its sentinel. The directory at
        # 0xF8004000 has its window bounded at 4 GiB, so the last entry is a window entry.
        calls, pgdir = self.run_contract("virt", "cortex-a15", 3072, 0xFFF00000, 0xF8008000,
                                         0x40200000)
        p, before, own, after, first, last, past = pgdir[:7]
        self.assertEqual(p, 0xFFF)
        self.assertEqual((before, own), (0xFFE00C0E, 0xFFF00C0E))
        self.assertEqual((after, past), (0xa5a5a5a5, 0xa5a5a5a5))
        self.assertEqual((first, last), (0x00000C12, 0xFFF00C0E))


if __name__ == "__main__":
    unittest.main()
