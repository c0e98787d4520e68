#!/usr/bin/env python3
"""Seed corpora of real device trees for the fuzz targets that read trees, made at build time:
the trees that QEMU's boards hand over (`-machine dumpdtb=FILE`, cut to the end of their
strings block: QEMU pads them to 1 MiB) and a few small dtc trees, one of them of version 16.
Without them, short runs spend their time on inputs that never pass the header check.

    make_seeds.py TARGET OUTDIR

writes OUTDIR/TARGET/* and OUTDIR/TARGET.list (the files, comma-separated, for libFuzzer's
-seed_inputs=@LIST).
"""
import os
import struct
import subprocess
import sys
import tempfile

QEMU_BOARDS = [  # machine, extra arguments (virt is the board that builds its own tree)
    ("virt", ["-cpu", "cortex-a15", "-m", "512"]),
    ("virt", ["-cpu", "cortex-a7", "-m", "128", "-smp", "4"]),
    ("virt,virtualization=on,its=off", ["-cpu", "cortex-a15", "-m", "2048", "-smp", "2"]),
]

DTC_TREES = {
    "empty": "/dts-v1/;\n/ { };\n",
    "one-bank": """/dts-v1/;
/memreserve/ 0x60000000 0x1000;
/ { #address-cells = <1>; #size-cells = <1>;
    memory@60000000 { device_type = "memory"; reg = <0x60000000 0x20000000>; };
    chosen { bootargs = "console=ttyAMA0"; }; };
""",
    "window-two-cells": """/dts-v1/;
/memreserve/ 0x40000000 0x100000;
/memreserve/ 0x48000000 0x200000;
/ { #address-cells = <2>; #size-cells = <2>; model = "keltu,seed";
    chosen { keltu,usable-memory-range = <0x0 0x44100000 0x0 0x04000000>; };
    soc { #address-cells = <1>; #size-cells = <1>;
        bus { memory@40000000 { device_type = "memory";
                reg = <0x0 0x40000000 0x0 0x10000000 0x0 0x80000000 0x1 0x0>; }; }; };
    memory@90000000 { device_type = "memory";
        keltu,usable-memory = <0x0 0x90000000 0x0 0x1000000>; reg = <0x0 0x90000000 0x0 0x2000000>; }; };
""",
    "labels-and-phandles": """/dts-v1/;
/ { #address-cells = <1>; #size-cells = <1>; compatible = "keltu,a", "keltu,b";
    intc: interrupt-controller@1000 { compatible = "arm,gic"; reg = <0x1000 0x100>;
        interrupt-controller; #interrupt-cells = <3>; };
    uart@2000 { interrupt-parent = <&intc>; interrupts = <0 1 4>; status = "okay"; };
    cpus { #address-cells = <1>; #size-cells = <0>;
        cpu@0 { device_type = "cpu"; reg = <0>; }; cpu@1 { device_type = "cpu"; reg = <1>; }; };
    memory@0 { device_type = "memory"; reg = <0x0 0x8000000>; }; };
""",
}

# The finder's target reads a mode byte (0: the tree as it is, on an 8-byte boundary) and the
# guess before the tree.
FINDER_GUESSES = [0x40000000, 0x58000000, 0x80000000]


def be32(blob, off):
    return struct.unpack_from(">I", blob, off)[0]


def packed(blob):
    """The tree cut to the end of its strings block, totalsize to match (QEMU places its
    strings block last)."""
    end = be32(blob, 12) + be32(blob, 32)
    out = bytearray(blob[:end])
    struct.pack_into(">I", out, 4, end)
    return bytes(out)


def qemu_tree(machine, extra, tmp):
    path = os.path.join(tmp, "board.dtb")
    subprocess.run(["qemu-system-arm", "-M", f"{machine},dumpdtb={path}", *extra,
                    "-nographic", "-net", "none"], check=True, timeout=60,
                   capture_output=True, env=dict(os.environ, QEMU_AUDIO_DRV="none"))
    with open(path, "rb") as f:
        return packed(f.read())


def dtc_tree(text, version=17):
    return subprocess.run(["dtc", "-q", "-V", str(version), "-I", "dts", "-O", "dtb", "-"],
                          input=text.encode(), capture_output=True, check=True,
                          timeout=60).stdout


def trees():
    with tempfile.TemporaryDirectory() as tmp:
        for i, (machine, extra) in enumerate(QEMU_BOARDS):
            yield f"qemu-virt-{i}", qemu_tree(machine, extra, tmp)
    for name, text in DTC_TREES.items():
        yield "dtc-" + name, dtc_tree(text)
    # Older bootloaders hand over version 16, whose header does not size the structure block.
    yield "dtc-v16-window-two-cells", dtc_tree(DTC_TREES["window-two-cells"], 16)


def seeds(target):
    for name, tree in trees():
        if target == "ram_start_fuzz":
            for guess in FINDER_GUESSES:
                yield f"{name}-{guess:08x}", bytes([0]) + struct.pack(">I", guess) + tree
        else:
            yield name, tree


def main():
    target, outdir = sys.argv[1], sys.argv[2]
    folder = os.path.join(outdir, target)
    os.makedirs(folder, exist_ok=True)
    paths = []
    for name, data in seeds(target):
        path = os.path.join(folder, name)
        with open(path, "wb") as f:
            f.write(data)
        paths.append(path)
    with open(os.path.join(outdir, target + ".list"), "w") as f:
        f.write(",".join(paths))


if __name__ == "__main__":
    main()
