"""tools/install-deps: the deb-src entries derived from the machine's own apt sources (deb822
and one-line), run against fixture apt directories with --deb-src-only, so apt never runs."""
import os
import subprocess
import tempfile
import textwrap
import unittest

import qemu

INSTALL_DEPS = os.path.join(qemu.ROOT, "tools", "install-deps")
HEADER = ("# Written by tools/install-deps from this machine's own Debian sources; rewritten on "
          "each run.\n")
KEY = "/usr/share/keyrings/debian-archive-keyring.gpg"
KEYRING = f"Signed-By: {KEY}\n"


def d(text):
    return textwrap.dedent(text).lstrip("\n")


# The shape of a fresh Debian 12 machine's own list, behind some mirror.
DEBIAN_SOURCES = d("""
    Types: deb
    # the main archive
    URIs: http://mirror.example/debian
    Suites: bookworm bookworm-updates
    Components: main contrib
    Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

    Types: deb
    URIs: http://mirror.example/debian-security
    Suites: bookworm-security
    Components: main
    Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
    """)
VENDOR_SOURCES = d("""
    Types: deb
    URIs: https://vendor.example/repo
    Suites: nodistro
    Components: main
    """)

CASES = [
    # (what, {file under the apt directory: contents}, {written file: contents} or an error)
    ("deb822, as on a fresh machine, beside a vendor's list and disabled or foreign files",
     {"sources.list.d/debian.sources": DEBIAN_SOURCES,
      "sources.list.d/vendor.sources": VENDOR_SOURCES,
      "sources.list.d/off.sources": d("""
          Types: deb
          URIs: http://off.example/debian
          Suites: bookworm
          Components: main
          Enabled: no
          """),
      "sources.list.d/old.list.disabled": "deb http://disabled.example/debian bookworm main\n",
      # what an earlier install-deps wrote with a fixed mirror: replaced, not kept beside
      "sources.list.d/keltu-deb-src.sources": d("""
          Types: deb-src
          URIs: http://fixed.example/debian
          Suites: bookworm
          Components: main
          """)},
     {"sources.list.d/keltu-deb-src.sources": HEADER + d("""
          Types: deb-src
          URIs: http://mirror.example/debian
          Suites: bookworm
          Components: main
          """) + KEYRING + "\n"}),
    ("one-line entries with options and comments",
     {"sources.list": d("""
          # deb http://commented.example/debian bookworm main
          deb [arch=armhf signed-by=/etc/apt/keyrings/m.gpg] http://proxy.example:3142/debian bookworm main contrib # via the proxy
          deb http://proxy.example:3142/debian-security bookworm-security main
          deb-src [signed-by=/etc/apt/keyrings/m.gpg] http://proxy.example:3142/debian bookworm contrib
          """),
      "sources.list.d/extra.list": "  deb [ trusted=yes ] http://local.example/debian  bookworm  main\n"},
     {"sources.list.d/keltu-deb-src.list": HEADER +
      "deb-src [arch=armhf signed-by=/etc/apt/keyrings/m.gpg] http://proxy.example:3142/debian "
      "bookworm main\n"
      "deb-src [ trusted=yes ] http://local.example/debian bookworm main\n"}),
    ("an embedded key, two URIs and extra options are kept",
     {"sources.list.d/debian.sources": d("""
          Types: deb
          URIs: http://a.example/debian http://b.example/debian
          Suites: bookworm
          Components: main
          Architectures: armhf
          Signed-By:
           -----BEGIN PGP PUBLIC KEY BLOCK-----
           .
           mQINBGQ
           -----END PGP PUBLIC KEY BLOCK-----
          """)},
     {"sources.list.d/keltu-deb-src.sources": HEADER + "".join(
         f"Types: deb-src\nURIs: http://{host}.example/debian\nSuites: bookworm\n"
         "Components: main\nArchitectures: armhf\nSigned-By:\n"
         " -----BEGIN PGP PUBLIC KEY BLOCK-----\n .\n mQINBGQ\n"
         " -----END PGP PUBLIC KEY BLOCK-----\n\n" for host in ("a", "b"))}),
    ("both formats naming one archive give one entry",
     {"sources.list": f"deb [signed-by={KEY}] http://mirror.example/debian/ bookworm main\n",
      "sources.list.d/debian.sources": DEBIAN_SOURCES},
     {"sources.list.d/keltu-deb-src.list": HEADER +
      f"deb-src [signed-by={KEY}] http://mirror.example/debian/ bookworm main\n"}),
    ("deb-src entries of the machine's own: nothing added, an earlier file of ours removed",
     {"sources.list.d/debian.sources": DEBIAN_SOURCES.replace("Types: deb\n# the main",
                                                              "Types: deb deb-src\n# the main"),
      "sources.list": "deb http://x.example/debian bookworm main\n"
                      "deb-src http://x.example/debian/ bookworm main\n",
      "sources.list.d/keltu-deb-src.list": "deb-src http://fixed.example/debian bookworm main\n"},
     {}),
    ("no Debian bookworm main entry at all",
     {"sources.list.d/vendor.sources": VENDOR_SOURCES},
     "no enabled Debian 'bookworm' 'main' entry"),
    ("an empty apt directory", {}, "no enabled Debian 'bookworm' 'main' entry"),
]


def listing(apt):
    found = {}
    for dirpath, _, files in os.walk(apt):
        for name in files:
            path = os.path.join(dirpath, name)
            found[os.path.relpath(path, apt)] = (qemu.read_bytes(path).decode(),
                                                 os.stat(path).st_mtime_ns)
    return found


class DebSrcEntries(unittest.TestCase):
    def run_script(self, apt):
        return subprocess.run([INSTALL_DEPS, "--deb-src-only"], capture_output=True, text=True,
                              env=dict(os.environ, KELTU_APT_DIR=apt), timeout=60)

    def test_derived_from_the_machines_own_sources(self):
        for what, files, expected in CASES:
            with self.subTest(what), tempfile.TemporaryDirectory() as apt:
                for name, text in files.items():
                    os.makedirs(os.path.dirname(os.path.join(apt, name)), exist_ok=True)
                    with open(os.path.join(apt, name), "w") as f:
                        f.write(text)
                inputs = {n: t for n, t in files.items() if "keltu-deb-src" not in n}
                r = self.run_script(apt)
                if isinstance(expected, str):
                    self.assertNotEqual(r.returncode, 0)
                    self.assertIn(expected, r.stderr)
                    self.assertEqual(len(r.stderr.splitlines()), 1, r.stderr)
                    self.assertEqual({n: t for n, (t, _) in listing(apt).items()}, files)
                    continue
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(r.stdout + r.stderr, "")
                first = listing(apt)
                # The machine's own files are untouched; ours hold exactly the derived entries.
                self.assertEqual({n: t for n, (t, _) in first.items()}, {**inputs, **expected})
                # A second run changes nothing, not even a file's time.
                self.assertEqual(self.run_script(apt).returncode, 0)
                self.assertEqual(listing(apt), first)


if __name__ == "__main__":
    unittest.main()
