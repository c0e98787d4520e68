#!/usr/bin/env python3
"""Boots an image around the probe kernel in QEMU (virt, Cortex-A15, then versatilepb with its
ARM926) and prints what the kernel received."""
import sys

import qemu


def main():
    image = sys.argv[1]
    ok = True
    for machine, cpu, mem in [("virt", "cortex-a15", 256), ("versatilepb", None, 128)]:
        r = qemu.boot_kernel(machine, image, cpu=cpu, mem=mem, timeout=60)
        print(f"== {machine}{' / ' + cpu if cpu else ''}: qemu-system-arm -kernel {image}")
        print(r.text.rstrip() or "(the probe kernel printed nothing)")
        ok = ok and bool(r.image_ok)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
