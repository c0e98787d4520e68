"""The image build itself: the header of an image around any kernel, byte-identical rebuilds,
outputs that cannot be written, `make image`, and the position-independence check that fails
the build."""
import os
import struct
import subprocess
import tempfile
import unittest

import qemu

MKIMAGE = os.path.join(qemu.ROOT, "tools", "mkimage")


def mkimage(kernel, out, *extra):
    return subprocess.run([MKIMAGE, kernel, out, "--build", qemu.BUILD, *extra],
                          capture_output=True, text=True,
                          env=dict(os.environ, KELTU_NO_MAKE="1"))


class Header(unittest.TestCase):
    """Parsed independently of the build's own check."""

    def check_header(self, img, kernel_len, bss_size):
        w = lambda off: struct.unpack_from("<I", img, off)[0]
        h = lambda off: struct.unpack_from("<H", img, off)[0]
        self.assertEqual(img[:8], bytes.fromhex("4d5a25e24d5a25e2"))
        self.assertEqual([w(o) for o in range(8, 0x20, 4)], [0xe1a00000] * 6)
        self.assertEqual(w(0x20), 0xea0003f6)
        self.assertEqual((w(0x24), w(0x28), w(0x2c), w(0x30), w(0x34)),
                         (0x016f2818, 0, len(img), 0x04030201, 0x45454545))
        self.assertEqual((w(0x3c), w(0x40)), (0x40, 0x4550))
        self.assertEqual((h(0x44), h(0x46), h(0x54), h(0x56), h(0x58)),
                         (0x1c2, 2, 0x90, 0x306, 0x10b))
        text_size, data_vsize, entry = w(0x5c), w(0x60), w(0x68)
        data_start = w(0x70)
        self.assertEqual(data_start, 0x1000 + text_size)
        self.assertEqual((w(0x6c), w(0x74), w(0x78), w(0x7c)), (0x1000, 0, 0x1000, 0x200))
        self.assertEqual(h(0x84), 3)
        self.assertEqual(w(0x90), data_start + data_vsize)       # SizeOfImage
        self.assertEqual((w(0x94), h(0x9c), w(0xb4)), (0x1000, 10, 6))
        self.assertEqual(img[0xb8:0xe8], bytes(48))
        self.assertEqual(img[0xe8:0xf0], b".text\0\0\0")
        self.assertEqual((w(0xf0), w(0xf4), w(0xf8), w(0xfc), w(0x10c)),
                         (text_size, 0x1000, text_size, 0x1000, 0x60000020))
        self.assertEqual(img[0x110:0x118], b".data\0\0\0")
        raw = w(0x120)
        self.assertEqual((w(0x118), w(0x11c), w(0x124), w(0x134)),
                         (data_vsize, data_start, data_start, 0xc0000040))
        self.assertEqual(data_start + raw, len(img), "the file ends with .data's raw data")
        self.assertEqual(raw % 0x200, 0)
        # In memory .data goes on with 1048 bytes of BSS, 4 KiB of stack and the 64 KiB heap.
        self.assertGreaterEqual(data_vsize, raw + 0x418 + 0x1000 + 0x10000)
        self.assertEqual((w(0x138), w(0x13c)), (0xe320f000, 0xe320f000))
        self.assertEqual(img[0x140:0x1000], bytes(0x1000 - 0x140))
        self.assertTrue(0x1000 < entry < data_start, "entry point in .text")
        info = w(0x38)
        words = struct.unpack_from("<7I", img, info)
        self.assertEqual(words[:2], (6, 0x514d5256))
        self.assertEqual(words[3:], (bss_size, 0x8000, 0x10000, 0))
        size_word = words[2]
        self.assertEqual(w(size_word), kernel_len)
        self.assertEqual(img[size_word + 4:data_start], bytes(data_start - size_word - 4))

    def test_header_of_images_around_any_kernel(self):
        with tempfile.TemporaryDirectory() as tmp:
            for name, data, bss in [("one-byte", b"\x01", 0), ("page-and-one", os.urandom(4097), 0x1234),
                                    ("probe", qemu.read_bytes(qemu.PROBE_SMALL), 0x38df4)]:
                with self.subTest(name):
                    k, out = os.path.join(tmp, name), os.path.join(tmp, name + ".img")
                    with open(k, "wb") as f:
                        f.write(data)
                    r = mkimage(k, out, "--bss-size", hex(bss))
                    self.assertEqual(r.returncode, 0, r.stderr)
                    self.check_header(qemu.read_bytes(out), len(data), bss)

    def test_bad_input_gives_a_clear_error(self):
        with tempfile.TemporaryDirectory() as tmp:
            empty = os.path.join(tmp, "empty")
            open(empty, "wb").close()
            for what, kernel, extra, message in [
                    ("missing kernel", os.path.join(tmp, "nope"), [], "cannot read kernel"),
                    ("empty kernel", empty, [], "empty"),
                    ("bss size too large", qemu.PROBE_SMALL, ["--bss-size", "0x100000000"],
                     "32 bits")]:
                with self.subTest(what):
                    r = mkimage(kernel, os.path.join(tmp, "out.img"), *extra)
                    self.assertNotEqual(r.returncode, 0)
                    self.assertIn(message, r.stderr)
                    self.assertFalse(os.path.exists(os.path.join(tmp, "out.img")))


# From the kernel's address to the end of the UEFI loader's window.
UEFI_WINDOW = 0x2000000 - 0x5000


class KernelWindow(unittest.TestCase):
    def test_a_kernel_too_large_for_the_uefi_window_is_built_with_a_warning(self):
        kernel_len = len(qemu.read_bytes(qemu.PROBE_SMALL))
        with tempfile.TemporaryDirectory() as tmp:
            for bss, warned in [(UEFI_WINDOW - kernel_len, False),
                                (UEFI_WINDOW - kernel_len + 1, True)]:
                with self.subTest(bss=bss):
                    out = os.path.join(tmp, f"{bss}.img")
                    r = mkimage(qemu.PROBE_SMALL, out, "--bss-size", hex(bss))
                    self.assertEqual(r.returncode, 0, r.stderr)
                    self.assertTrue(os.path.isfile(out))
                    if warned:
                        self.assertRegex(r.stderr, r"^mkimage: warning: .*UEFI loader refuses it\n$")
                    else:
                        self.assertEqual(r.stderr, "")


# Run inside a private mount namespace, so that the small file system vanishes with it: $1 is
# the mount point, $2 "ro" or "full", then the command. Prints the mount point's listing and
# what is left of the old image (x.img) after the command; exits with the command's status.
SMALL_FS_SCRIPT = """
mount -t tmpfs -o size=64k tmpfs "$1" || exit 77
echo old >"$1/x.img"
if [ "$2" = ro ]; then mount -o remount,ro "$1" || exit 77; fi
dir=$1; shift 2
"$@"; rc=$?
ls -A "$dir"; cat "$dir/x.img"
exit $rc
"""


class UnwritableOutput(unittest.TestCase):
    """An output that cannot be written gives one line of error, no traceback, and leaves no
    temporary file behind (nor changes an image already there)."""

    def assert_one_line_error(self, r, message):
        self.assertNotEqual(r.returncode, 0)
        self.assertNotIn("Traceback", r.stderr)
        self.assertEqual(len(r.stderr.splitlines()), 1, r.stderr)
        self.assertRegex(r.stderr, "^mkimage: cannot write .*" + message)

    def test_paths_that_can_never_take_the_image(self):
        with tempfile.TemporaryDirectory() as tmp:
            a_file, fifo = os.path.join(tmp, "file"), os.path.join(tmp, "fifo")
            open(a_file, "w").close()
            os.mkfifo(fifo)
            for what, out, extra, message in [
                    ("a directory", tmp, [], "it is a directory"),
                    ("below a file", os.path.join(a_file, "sub", "x.img"), [], "is not a directory"),
                    ("not a regular file", fifo, [], "not a regular file"),
                    ("ELF file into a directory", os.path.join(tmp, "x.img"), ["--elf", tmp],
                     "it is a directory")]:
                with self.subTest(what):
                    self.assert_one_line_error(mkimage(qemu.PROBE_SMALL, out, *extra), message)
            self.assertEqual(sorted(os.listdir(tmp)), ["fifo", "file"])

    def test_read_only_and_full_file_systems(self):
        with tempfile.TemporaryDirectory() as tmp:
            for kind, message in [("ro", "Read-only file system"),
                                  ("full", "No space left on device")]:
                with self.subTest(kind):
                    mnt = os.path.join(tmp, kind)
                    os.mkdir(mnt)
                    r = subprocess.run(
                        ["unshare", "--mount", "--map-root-user", "sh", "-c", SMALL_FS_SCRIPT,
                         "sh", mnt, kind, MKIMAGE, qemu.PROBE_SMALL, os.path.join(mnt, "x.img"),
                         "--build", qemu.BUILD],
                        capture_output=True, text=True, env=dict(os.environ, KELTU_NO_MAKE="1"))
                    if r.returncode == 77 or "unshare:" in r.stderr:
                        self.skipTest("no private mount namespace here: " + r.stderr.strip())
                    self.assert_one_line_error(r, message)
                    self.assertEqual(r.stdout, "x.img\nold\n")  # no temporary file, old image kept


class MakeImage(unittest.TestCase):
    def make_image(self, *variables):
        return subprocess.run(["make", "-s", "-C", qemu.ROOT, f"BUILD={qemu.BUILD}", "image",
                               *variables], capture_output=True, text=True)

    def test_missing_variables_are_named(self):
        for given, missing in [((), "KERNEL OUT"), (("KERNEL=k",), "OUT"), (("OUT=o",), "KERNEL")]:
            with self.subTest(given=given):
                r = self.make_image(*given)
                self.assertNotEqual(r.returncode, 0)
                self.assertIn("make image needs KERNEL=<kernel image> and OUT=<boot image to "
                              f"write> (missing: {missing})", r.stderr)

    def test_paths_with_spaces_and_quotes(self):
        with tempfile.TemporaryDirectory() as tmp:
            kernel = os.path.join(tmp, "my kernels", "the kernel's.bin")
            out = os.path.join(tmp, "out dir", "my image.img")
            os.mkdir(os.path.dirname(kernel))
            with open(kernel, "wb") as f:
                f.write(qemu.read_bytes(qemu.PROBE_SMALL))
            r = self.make_image(f"KERNEL={kernel}", f"OUT={out}", "BSS_SIZE=0x38df4")
            self.assertEqual(r.returncode, 0, r.stderr)
            direct = os.path.join(tmp, "direct.img")
            self.assertEqual(mkimage(qemu.PROBE_SMALL, direct, "--bss-size", "0x38df4").returncode, 0)
            self.assertEqual(qemu.read_bytes(out), qemu.read_bytes(direct))
            self.assertEqual(sorted(os.listdir(os.path.dirname(out))), ["my image.img"])


class Reproducible(unittest.TestCase):
    def test_same_kernel_same_image_and_no_build_paths(self):
        with tempfile.TemporaryDirectory() as tmp:
            a, b = os.path.join(tmp, "a.img"), os.path.join(tmp, "sub", "b.img")
            for out in (a, b):
                r = mkimage(qemu.PROBE_SMALL, out)
                self.assertEqual(r.returncode, 0, r.stderr)
            img = qemu.read_bytes(a)
            self.assertEqual(img, qemu.read_bytes(b))
            for path in (qemu.ROOT, qemu.BUILD, tmp):
                self.assertNotIn(path.encode(), img)


class PositionIndependenceCheck(unittest.TestCase):
    """Code that runs before the GOT fix-up may use no GOT entry and hold no absolute address;
    the build stops on each of these."""

    CASES = [
        ("uefi", "virtual function",
         "struct B { virtual int f(); }; struct D : B { int f() override; };\n"
         "int D::f() { return 1; }\nint call(B* b) { return b->f(); }\n", "absolute address"),
        ("uefi", "table of pointers",
         "extern \"C\" int a(); extern \"C\" int b();\n"
         "int (*const table[])() = {a, b};\nint pick(int i) { return table[i](); }\n",
         "absolute address"),
        ("uefi", "static constructor",
         "int f();\nint g = f();\n", "static constructor"),
        ("uefi", "data in BSS",
         "__attribute__((section(\".bss.x\"))) int zero_area[4];\nint* p() { return zero_area; }\n",
         "BSS"),
        ("boot", "GOT entry",
         "#pragma GCC visibility pop\nextern int elsewhere;\nint read() { return elsewhere; }\n",
         "GOT entry"),
    ]

    def test_each_violation_fails_the_check(self):
        with tempfile.TemporaryDirectory() as tmp:
            for area, what, source, message in self.CASES:
                with self.subTest(what):
                    src = os.path.join(tmp, "bad.cpp")
                    with open(src, "w") as f:
                        f.write(source)
                    obj_dir = os.path.join(tmp, area)
                    os.makedirs(obj_dir, exist_ok=True)
                    r = subprocess.run(["make", "-s", "-C", qemu.ROOT, f"BUILD={qemu.BUILD}",
                                        "object-check", f"AREA={area}", f"SRC={src}",
                                        f"OBJ={obj_dir}/bad.o"], capture_output=True, text=True)
                    self.assertNotEqual(r.returncode, 0, r.stdout + r.stderr)
                    self.assertIn(message, r.stderr)


class CleanedBlockCheck(unittest.TestCase):
    """The continuation entry writes one block of code back to memory before it turns any MMU
    or cache off; the link fails when the code that runs after that lies outside the block.
    Each case links the image's objects with the linker script changed to place one of its
    sections after the block's end."""

    CASES = [
        ("the road's last step", "KEEP(*(.text.boot.kernel_entry))",
         "disable_caches_and_enter_kernel lies outside the cleaned block"),
        ("hand-over code", "KEEP(*(.text.boot.handover))",
         "jump_to_kernel lies outside the cleaned block"),
        ("continuation entry", "KEEP(*(.text.boot.uefi_continue))",
         "uefi_boot_continue lies outside the cleaned block"),
    ]

    def link(self, script):
        tgt = os.path.join(qemu.BUILD, "target")
        with open(os.path.join(tgt, "objects.list")) as f:
            objects = f.read().split()
        with tempfile.TemporaryDirectory() as tmp:
            lds = os.path.join(tmp, "image.ld")
            with open(lds, "w") as f:
                f.write(script)
            return subprocess.run(
                ["arm-none-eabi-ld", "-L", tgt, "-T", lds, "--orphan-handling=error",
                 "--build-id=none", "--no-undefined", "-nostdlib", "--defsym=kernel_bss_size=0",
                 "-o", os.path.join(tmp, "image.elf"), *objects], capture_output=True, text=True)

    def test_code_moved_out_of_the_block_fails_the_link(self):
        with open(os.path.join(qemu.ROOT, "boot", "image.lds")) as f:
            script = f.read()
        self.assertEqual(self.link(script).returncode, 0, "the unchanged script links")
        end = "cache_block_end = .;"
        for what, line, message in self.CASES:
            with self.subTest(what):
                self.assertIn(line, script)
                moved = script.replace(line, "").replace(end, f"{end}\n{line}")
                r = self.link(moved)
                self.assertNotEqual(r.returncode, 0)
                self.assertIn(message, r.stderr)


if __name__ == "__main__":
    unittest.main()
