#!/usr/bin/env python3
"""Boots an image around the probe kernel in QEMU and prints what the kernel received: from
QEMU's own loader on virt (Cortex-A15) and on versatilepb (ARM926), then as a UEFI application
under AAVMF32."""
import os
import re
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
    if os.path.exists(qemu.AAVMF32_CODE):
        print(f"== virt / cortex-a15 under UEFI firmware: -bios {qemu.AAVMF32_CODE} -kernel {image}")
        text = qemu.boot_uefi(image, "demo command line", until=("probe: image=",), timeout=120,
                              extra=("-semihosting-config", "enable=on,target=native"))
        text = re.sub(r"\x1b\[[0-9;=?]*[A-Za-z]", "", text)  # the firmware's terminal codes
        lines = [l[l.index("EFI stub:"):] if "EFI stub:" in l else l
                 for l in text.splitlines() if "EFI stub:" in l or l.startswith("probe:")]
        print("\n".join(lines) or "(nothing from the loader or the probe kernel)")
        ok = ok and "probe: image=ok" in text
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
