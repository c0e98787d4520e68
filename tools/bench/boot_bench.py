#!/usr/bin/env python3
"""Benchmark: guest instructions from the image's first instruction to the kernel's first,
for the large probe payload (about 25 MB, so the image moves and the decoder works at full
scale), with the share of each part of the boot from a per-function count; and the block
memory routines' cost per byte on large aligned operations (tests/memcheck's bench stretch).
Counted exactly by a QEMU plugin of our own; prints figures, asserts nothing.

  tools/bench/boot_bench.py [BUILD_DIR]
"""
import os
import re
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tools"))
from elf32 import Elf  # noqa: E402

CASES = [
    # board, cpu, memory, RAM base, where QEMU's -kernel loads the image
    ("virt", "cortex-a15", 256, 0x40000000, 0x40010000),
    ("versatilepb", None, 128, 0x0, 0x10000),
]

# Counts for this payload (by its unpacked size) with the CRC32 a byte at a time and byte-loop
# memory routines, for comparison.
BYTEWISE_PAYLOAD_SIZE = 26_219_308
BYTEWISE_TOTAL = {"virt": 2_790_062_423, "versatilepb": 2_787_227_166}

PARTS = ["decoder core", "CRC32", "ARM filter", "memory routines", "start-up road and caches",
         "other"]
MEMORY_ROUTINES = ("memcpy", "memmove", "memset")
STT_FUNC = 2


def text_functions(elf):
    """(name, start, end) for every code symbol of .text, each running to the next symbol;
    mapping symbols and linker markers that share a function's address are left out."""
    text_index = next(i for i, s in enumerate(elf.sections) if s.name == ".text")
    text = elf.sections[text_index]
    by_addr = {}
    for name, value, _, info, shndx in elf.symbols():
        if shndx != text_index or not name or name.startswith("$"):
            continue
        if value not in by_addr or ((info & 0xf) == STT_FUNC and by_addr[value][1] != STT_FUNC):
            by_addr[value] = (name, info & 0xf)
    addrs = sorted(by_addr)
    ends = addrs[1:] + [text.addr + text.size]
    return [(by_addr[a][0], a, e) for a, e in zip(addrs, ends)]


def part_of(name, start, sym):
    if name in ("xz_crc32", "crc32_table_fill"):
        return "CRC32"
    if name in MEMORY_ROUTINES:
        return "memory routines"
    if sym["decoder_start"] <= start < sym["decoder_end"]:
        return "ARM filter" if "bcj" in name else "decoder core"
    if sym["image_text_start"] <= start < sym["cache_block_end"] or name.startswith("hyp_shim"):
        return "start-up road and caches"
    return "other"


def build_plugin(bench):
    plugin = os.path.join(bench, "insn_count.so")
    subprocess.run(["gcc", "-shared", "-fPIC", "-O2", "-Wall", "-o", plugin,
                    os.path.join(ROOT, "tools", "bench", "insn_count.c")], check=True)
    return plugin


def write_map(path, placements, functions):
    """One range per function and placement (run address offset); ID = index in functions."""
    with open(path, "w") as f:
        for offset in placements:
            for i, (_, lo, hi) in enumerate(functions):
                f.write(f"{lo + offset:#x} {hi + offset:#x} {i}\n")


def count(args, timeout=600):
    """Runs QEMU with the plugin; returns (total, {id: count}) or None with the output tail."""
    out = subprocess.run(args, capture_output=True, text=True, timeout=timeout,
                         env=dict(os.environ, QEMU_AUDIO_DRV="none"))
    text = out.stdout + out.stderr
    m = re.search(r"insn_count: total=(\d+)", text)
    if not m:
        return None, text[-300:]
    ids = {int(i): int(c) for i, c in re.findall(r"insn_count: id=(\d+) count=(\d+)", text)}
    return int(m.group(1)), ids


def boot_figures(build, bench, plugin):
    kernel = os.path.join(build, "probe", "probe-large.bin")
    img, elf_path = os.path.join(bench, "large.img"), os.path.join(bench, "large.elf")
    subprocess.run([os.path.join(ROOT, "tools", "mkimage"), kernel, img, "--elf", elf_path,
                    "--build", build], check=True)
    elf = Elf(elf_path)
    sym = elf.symbol_map()
    functions = text_functions(elf)
    size = os.path.getsize(kernel)
    print(f"payload: {size:,} bytes unpacked, image {os.path.getsize(img):,} bytes")
    for machine, cpu, mem, ram, load in CASES:
        dest = ram + 0x8000
        # Code from the restart point on runs in place until the move, then in the copy.
        src = (load + sym["boot_relocation_check"]) & ~31
        new = (dest + size + sym["move_distance"]) & ~0xff
        map_path = os.path.join(bench, f"boot-{machine}.map")
        write_map(map_path, [load, new - src + load], functions)
        args = ["qemu-system-arm", "-M", machine, "-m", str(mem), "-nographic", "-net", "none",
                "-monitor", "none", "-serial", "none", "-kernel", img,
                "-semihosting-config", "enable=on,target=native", "-d", "plugin",
                "-plugin", f"{plugin},start={load:#x},stop={dest:#x},map={map_path}"]
        if cpu:
            args[3:3] = ["-cpu", cpu]
        total, ids = count(args)
        if total is None:
            print(f"{machine}: no count ({ids!r})")
            continue
        parts = dict.fromkeys(PARTS, 0)
        per_function = {}
        for i, n in ids.items():
            name, start, _ = functions[i]
            parts[part_of(name, start, sym)] += n
            per_function[name] = per_function.get(name, 0) + n
        parts["other"] += total - sum(ids.values())   # outside every function range
        crc = per_function.get("xz_crc32", 0)
        base = BYTEWISE_TOTAL.get(machine) if size == BYTEWISE_PAYLOAD_SIZE else None
        against = ""
        if base:
            against = f" ({total / base:.3f} x {base:,} with byte-wise CRC32 and copies)"
        print(f"{machine:12s} image entry -> kernel entry: {total:>13,} instructions{against}")
        for part in PARTS:
            print(f"    {part:26s} {parts[part]:>13,}  {100.0 * parts[part] / total:5.1f} %")
        print(f"    CRC32: {crc / size:.2f} instructions per unpacked byte; "
              f"decoder with filter, CRC32 and copies: "
              f"{sum(parts[p] for p in PARTS[:4]) / size:.1f} per byte")
        top = sorted(per_function.items(), key=lambda kv: -kv[1])[:8]
        print("    busiest functions: " + ", ".join(
            f"{name} {100.0 * n / total:.1f} %" for name, n in top))


def memory_figures(build, bench, plugin):
    """Instructions per byte of memcpy, memmove (overlapping, downward) and memset on large
    aligned areas, as the image links them (tests/memcheck/mem_check.elf, bench_large_copies)."""
    path = os.path.join(build, "memcheck", "mem_check.elf")
    elf = Elf(path)
    sym = elf.symbol_map()
    nbytes = elf.word(sym["bench_bytes"])
    where = {name: (value, size) for name, value, size, _, _ in elf.symbols()
             if name in MEMORY_ROUTINES}
    functions = [(name, where[name][0], where[name][0] + where[name][1])
                 for name in MEMORY_ROUTINES]
    map_path = os.path.join(bench, "memcheck.map")
    write_map(map_path, [0], functions)
    args = ["qemu-system-arm", "-M", "virt", "-cpu", "cortex-a15", "-m", "128", "-nographic",
            "-net", "none", "-monitor", "none", "-serial", "none", "-kernel", path,
            "-semihosting-config", "enable=on,target=native", "-d", "plugin", "-plugin",
            f"{plugin},start={sym['bench_large_copies']:#x},stop={sym['bench_done']:#x},"
            f"map={map_path}"]
    total, ids = count(args, timeout=120)
    if total is None:
        print(f"memory routines: no count ({ids!r})")
        return
    figures = ", ".join(f"{name} {ids.get(i, 0) / nbytes:.3f}"
                        for i, (name, _, _) in enumerate(functions))
    print(f"memory routines, instructions per byte on {nbytes:,}-byte aligned areas "
          f"(virt): {figures}")


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build"))
    bench = os.path.join(build, "bench")
    os.makedirs(bench, exist_ok=True)
    plugin = build_plugin(bench)
    boot_figures(build, bench, plugin)
    memory_figures(build, bench, plugin)


if __name__ == "__main__":
    main()
