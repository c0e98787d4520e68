#!/usr/bin/env python3
"""Position-independence check of every compiled object of the image.

The UEFI loader, the RAM-start finder and libfdt run before the GOT fix-up, so only the decoder
and unpack_payload may use GOT entries, and no compiled object may hold an absolute address
(R_ARM_ABS32) in code or data: no pointer tables, no vtables, no static constructors. The UEFI
loader keeps its globals in initialised data: its objects have no BSS. Hand-written assembly is
exempt from the ABS32 rule (its layout words hold link addresses on purpose, and are fixed up
or used as offsets by the start-up code).
"""
import argparse
import sys

from elf32 import Elf, GOT_RELOCS, R_ARM_ABS32, RELOC_NAMES, SHT_NOBITS

FORBIDDEN_SECTIONS = (".init_array", ".fini_array", ".ctors", ".dtors", ".preinit_array",
                      ".tbss", ".tdata", ".dynamic", ".interp")


def check(path, got_allowed, loader):
    errors = []
    elf = Elf(path)
    compiled = not path.endswith(("/header.o", "/road.o", "/bss.o", "/info_table.o",
                                  "/handover.o", "/hyp_shim.o", "/uefi_continue.o"))
    compiled = compiled and not any(s.name.startswith(".text.boot.") for s in elf.sections)
    for s in elf.sections:
        if s.name.startswith(FORBIDDEN_SECTIONS) and s.size:
            errors.append(f"{path}: section {s.name} is not allowed (static constructor or "
                          "dynamic data)")
        if loader and s.type == SHT_NOBITS and s.alloc and s.size:
            errors.append(f"{path}: UEFI loader data in BSS ({s.name}); it must be initialised data")
    for target, offset, rtype, name in elf.relocations():
        if target is None or not target.alloc:
            continue
        if rtype in GOT_RELOCS and not got_allowed:
            errors.append(f"{path}: GOT entry for '{name}' ({RELOC_NAMES.get(rtype, rtype)} in "
                          f"{target.name}+{offset:#x}); only the decoder may use the GOT")
        if rtype == R_ARM_ABS32 and compiled:
            errors.append(f"{path}: absolute address of '{name}' in {target.name}+{offset:#x}; "
                          "code and data must be position independent")
    return errors


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--got-users", nargs="*", default=[])
    ap.add_argument("--loader", nargs="*", default=[], help="UEFI loader objects (no BSS)")
    ap.add_argument("objects", nargs="+")
    args = ap.parse_args()
    got_users = set(args.got_users)
    loader = set(args.loader)
    errors = []
    for obj in args.objects:
        if obj == "--":
            continue
        errors += check(obj, obj in got_users, obj in loader)
    for e in errors:
        print("position-independence check: " + e, file=sys.stderr)
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
