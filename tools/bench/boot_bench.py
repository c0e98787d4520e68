#!/usr/bin/env python3
"""Benchmark: guest instructions from the image's first instruction to the kernel's first,
for the large probe payload (about 25 MB, so the image moves and the decoder works at full
scale), and the decoder's own share. Counted exactly by a QEMU plugin of our own; prints
figures, asserts nothing.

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


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build"))
    bench = os.path.join(build, "bench")
    os.makedirs(bench, exist_ok=True)
    plugin = os.path.join(bench, "insn_count.so")
    subprocess.run(["gcc", "-shared", "-fPIC", "-O2", "-o", plugin,
                    os.path.join(ROOT, "tools", "bench", "insn_count.c")], check=True)
    kernel = os.path.join(build, "probe", "probe-large.bin")
    img, elf_path = os.path.join(bench, "large.img"), os.path.join(bench, "large.elf")
    subprocess.run([os.path.join(ROOT, "tools", "mkimage"), kernel, img, "--elf", elf_path,
                    "--build", build], check=True)
    elf = Elf(elf_path)
    sym = elf.symbol_map()
    size = os.path.getsize(kernel)
    print(f"payload: {size} bytes unpacked, image {os.path.getsize(img)} bytes")
    for machine, cpu, mem, ram, load in CASES:
        dest = ram + 0x8000
        # The decoder runs where the image runs at unpacking time: in place, or in its copy.
        src = (load + sym["boot_relocation_check"]) & ~31
        new = (dest + size + sym["move_distance"]) & ~0xff
        ranges = [(load + sym["decoder_start"], load + sym["decoder_end"]),
                  (new - src + load + sym["decoder_start"], new - src + load + sym["decoder_end"])]
        args = ["qemu-system-arm", "-M", machine, "-m", str(mem), "-nographic", "-net", "none",
                "-monitor", "none", "-serial", "none", "-kernel", img,
                "-semihosting-config", "enable=on,target=native", "-d", "plugin",
                "-plugin", f"{plugin},start={load:#x},stop={dest:#x}," +
                ",".join(f"range={lo:#x}-{hi:#x}" for lo, hi in ranges)]
        if cpu:
            args[3:3] = ["-cpu", cpu]
        out = subprocess.run(args, capture_output=True, text=True, timeout=600,
                             env=dict(os.environ, QEMU_AUDIO_DRV="none"))
        m = re.search(r"insn_count: total=(\d+) ranges=(\d+)", out.stdout + out.stderr)
        if not m:
            print(f"{machine}: no count ({(out.stdout + out.stderr)[-300:]!r})")
            continue
        total, decoder = int(m.group(1)), int(m.group(2))
        print(f"{machine:12s} image entry -> kernel entry: {total:>12,} instructions; "
              f"decoder {decoder:>12,} ({100.0 * decoder / total:.1f} %), "
              f"{decoder / size:.1f} decoder instructions per output byte")


if __name__ == "__main__":
    main()
