"""Harness for the system tests: builds images around probe kernels, boots them in
qemu-system-arm, and parses what the probe kernel reports over semihosting.

Every run is bounded by a timeout and ends only the QEMU process it started.
"""
import os
import re
import socket
import struct
import subprocess
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.environ.get("KELTU_BUILD", os.path.join(ROOT, "build"))
PROBE = os.path.join(BUILD, "probe")
WORK = os.path.join(BUILD, "systest")
QEMU = "qemu-system-arm"

PROBE_SMALL = os.path.join(PROBE, "probe.bin")
PROBE_PGD = os.path.join(PROBE, "probe-pgd.bin")
PROBE_LARGE = os.path.join(PROBE, "probe-large.bin")
PROBE_MEDIUM = os.path.join(PROBE, "probe-medium.bin")
SHIM_CHECK = os.path.join(BUILD, "hypshim", "shim_check.bin")


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def write_file(path, data):
    """Writes a work file atomically: test processes run in parallel and may write the same
    file (with the same contents) at the same time."""
    tmp = f"{path}.{os.getpid()}.tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


def work_path(name):
    os.makedirs(WORK, exist_ok=True)
    return os.path.join(WORK, name)


_images = {}


def build_image(kernel, name=None, bss_size=0, xz_stream=None, unpacked_size=None):
    """Wraps kernel with tools/mkimage (once per name); returns (image, elf)."""
    name = name or os.path.basename(kernel)
    if name in _images:
        return _images[name]
    img, elf = work_path(name + ".img"), work_path(name + ".elf")
    cmd = [os.path.join(ROOT, "tools", "mkimage"), kernel, img, "--elf", elf,
           "--bss-size", str(bss_size), "--build", BUILD]
    if xz_stream:
        cmd += ["--xz-stream", xz_stream, "--unpacked-size", str(unpacked_size)]
    subprocess.run(cmd, check=True, env=dict(os.environ, KELTU_NO_MAKE="1"))
    _images[name] = (img, elf)
    return img, elf


def elf_symbols(elf):
    import sys
    sys.path.insert(0, os.path.join(ROOT, "tools"))
    from elf32 import Elf
    return Elf(elf).symbol_map()


def bootloader_stub(entry, r1, r2, r0=0):
    """A few instructions of our own that set r0-r2 and branch to entry (for the generic
    loader, which can place files anywhere and start the CPU at any address)."""
    code = [0xe28f3008,   # add r3, pc, #8     -> the parameter words
            0xe893000f,   # ldmia r3, {r0-r3}
            0xe1a0f003,   # mov pc, r3
            0xe1a00000]   # nop
    return struct.pack("<8I", *code, r0, r1, r2, entry)


def fnv1a(data):
    """The probe kernel's hash of the boot data it was handed (FNV-1a over bytes)."""
    h = 2166136261
    for b in data:
        h = ((h ^ b) * 16777619) & 0xffffffff
    return h


class ProbeReport:
    """What the probe kernel printed: entry registers, HYP registers, image check, page
    directory runs."""

    def __init__(self, text, returncode):
        self.text, self.returncode = text, returncode
        self.entry, self.hyp, self.pgd_runs, self.pgd_raw = {}, {}, [], {}
        self.image_ok = None
        self.boot_data = {}
        for line in text.splitlines():
            if line.startswith("probe: entry"):
                self.entry = self._fields(line)
            elif line.startswith("probe: bootdata"):
                self.boot_data = self._fields(line)
            elif line.startswith("probe: hyp"):
                self.hyp = self._fields(line)
            elif line.startswith("probe: image="):
                self.image_ok = line.startswith("probe: image=ok")
            elif line.startswith("probe: pgd "):
                m = re.match(r"probe: pgd ([0-9a-f]{8})-([0-9a-f]{8}):([0-9a-f]{8})$", line)
                if m:
                    self.pgd_runs.append(tuple(int(g, 16) for g in m.groups()))
                m = re.match(r"probe: pgd ([0-9a-f]{8})=([0-9a-f]{8})$", line)
                if m:
                    self.pgd_raw[int(m.group(1), 16)] = int(m.group(2), 16)

    @staticmethod
    def _fields(line):
        return {k: int(v, 16) for k, v in re.findall(r"(\w+)=([0-9a-f]{8})", line)}

    def pgd_entry(self, index):
        if index in self.pgd_raw:
            return self.pgd_raw[index]
        for first, last, attr in self.pgd_runs:
            if first <= index <= last:
                return (index << 20) | attr
        return None

    @property
    def booted(self):
        return bool(self.entry)

    def __repr__(self):
        return f"ProbeReport(rc={self.returncode}, text={self.text!r})"


def qemu_base(machine, cpu=None, mem=None):
    args = [QEMU, "-M", machine, "-nographic", "-monitor", "none", "-serial", "none",
            "-net", "none", "-no-reboot"]
    if cpu:
        args += ["-cpu", cpu]
    if mem:
        args += ["-m", str(mem)]
    return args


def loader_args(files, entry):
    """Generic-loader arguments: files is a list of (path, address); the CPU starts at entry."""
    args = []
    for path, addr in files:
        args += ["-device", f"loader,file={path},addr={addr:#x},force-raw=on"]
    args += ["-device", f"loader,addr={entry:#x},cpu-num=0"]
    return args


def run(args, timeout=60):
    """Runs QEMU with semihosting into a file; returns ProbeReport."""
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "semihosting.txt")
        full = args + ["-semihosting-config", "enable=on,target=native,chardev=semi",
                       "-chardev", f"file,id=semi,path={out}"]
        proc = subprocess.Popen(full, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                env=dict(os.environ, QEMU_AUDIO_DRV="none"))
        try:
            _, err = proc.communicate(timeout=timeout)
            rc = proc.returncode
        except subprocess.TimeoutExpired:
            proc.kill()
            _, err = proc.communicate()
            rc = None
        text = read_bytes(out).decode(errors="replace") if os.path.exists(out) else ""
        report = ProbeReport(text, rc)
        report.stderr = err.decode(errors="replace")
        return report


def boot_kernel(machine, image, cpu=None, mem=None, extra=(), timeout=60):
    """QEMU's own loader: -kernel IMAGE."""
    return run(qemu_base(machine, cpu, mem) + ["-kernel", image, *extra], timeout)


RAM_BASE = {"virt": 0x40000000, "versatilepb": 0, "integratorcp": 0, "realview-eb": 0,
            "vexpress-a9": 0x60000000, "vexpress-a15": 0x80000000}


def boot_at_args(machine, image, load, r1, r2, cpu=None, mem=128, files=(), extra=()):
    """The QEMU arguments of boot_at, for runs under gdb_session."""
    stub = work_path(f"stub-{load:08x}-{r1:08x}-{r2:08x}.bin")
    write_file(stub, bootloader_stub(load, r1, r2))
    stub_addr = RAM_BASE[machine.split(",")[0]] + mem * 0x100000 - 0x100000
    return qemu_base(machine, cpu, mem) + loader_args([(stub, stub_addr), (image, load),
                                                      *files], stub_addr) + list(extra)


def boot_at(machine, image, load, r1, r2, cpu=None, mem=128, files=(), timeout=60, extra=()):
    """Our bootloader stub: image at load, entered with r1 and r2; extra files as (path, addr).
    The stub sits 1 MiB below the end of RAM. (Without -kernel, virt keeps its own device tree
    in the first MiB of RAM, so nothing may be loaded there.)"""
    return run(boot_at_args(machine, image, load, r1, r2, cpu, mem, files, extra), timeout)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def gdb_session(qemu_args, gdb_commands, timeout=60):
    """Starts QEMU halted with a gdb stub, runs gdb-multiarch in batch mode with the given
    commands, and returns gdb's output."""
    port = free_port()
    proc = subprocess.Popen(qemu_args + ["-S", "-gdb", f"tcp:127.0.0.1:{port}"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            env=dict(os.environ, QEMU_AUDIO_DRV="none"))
    try:
        import time
        deadline = time.time() + 10
        while time.time() < deadline:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                if proc.poll() is not None:
                    raise RuntimeError("QEMU exited before its gdb stub was up")
                time.sleep(0.05)
        cmds = ["set pagination off", "set confirm off", "set architecture arm",
                f"target remote 127.0.0.1:{port}", *gdb_commands, "kill"]
        gdb = ["gdb-multiarch", "-nx", "-batch"]
        for c in cmds:
            gdb += ["-ex", c]
        r = subprocess.run(gdb, capture_output=True, text=True, timeout=timeout)
        return r.stdout + r.stderr
    finally:
        proc.kill()
        proc.wait()


AAVMF32_CODE = "/usr/share/AAVMF/AAVMF32_CODE.fd"


def run_console(args, done, timeout=60, keys=(), while_running=None):
    """Runs QEMU with its serial line on stdio and returns the console's text (line ends as
    "\n"), read until done(text) holds, QEMU ends, or the timeout. keys: (text, bytes) pairs;
    once text has appeared on the console, bytes are typed on the serial line (each pair once,
    in order). while_running: called with no argument once done, before QEMU is ended (to look
    at the machine from outside). Only the QEMU started here is ended."""
    import select
    import time
    keys = list(keys)
    proc = subprocess.Popen(args, stdin=subprocess.PIPE if keys else subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            env=dict(os.environ, QEMU_AUDIO_DRV="none"))
    data = b""
    deadline = time.monotonic() + timeout
    typed_after = 0
    try:
        while time.monotonic() < deadline:
            ready, _, _ = select.select([proc.stdout], [], [], 0.2)
            if ready:
                chunk = os.read(proc.stdout.fileno(), 65536)
                if not chunk:
                    break
                data += chunk
                text = data.decode(errors="replace").replace("\r\n", "\n")
                while keys and text.find(keys[0][0], typed_after) >= 0:
                    typed_after = text.find(keys[0][0], typed_after) + len(keys[0][0])
                    proc.stdin.write(keys.pop(0)[1])
                    proc.stdin.flush()
                if done(text):
                    if while_running is not None:
                        while_running()
                    break
            elif proc.poll() is not None:
                break
    finally:
        proc.kill()
        proc.wait()
        proc.stdout.close()
        if proc.stdin is not None:
            proc.stdin.close()
    return data.decode(errors="replace").replace("\r\n", "\n")


def aavmf_args(mem=512, extra=()):
    """AAVMF32 on virt with a Cortex-A15, serial console on stdio."""
    return [QEMU, "-M", "virt", "-cpu", "cortex-a15", "-m", str(mem), "-nographic",
            "-monitor", "none", "-serial", "stdio", "-bios", AAVMF32_CODE, "-net", "none",
            *extra]


def boot_uefi(image, append=None, until=(), timeout=60, mem=512, extra=(), keys=(),
              while_running=None):
    """Starts image as a UEFI application under AAVMF32 (QEMU's -kernel path of the firmware)
    and returns the serial console's text, read until every text in `until` has appeared in
    order after the previous one, or until the timeout (see run_console for keys and
    while_running)."""
    args = aavmf_args(mem, ["-kernel", image])
    if append is not None:
        args += ["-append", append]
    args += list(extra)

    def done(text):
        pos = 0
        for u in until:
            pos = text.find(u, pos)
            if pos < 0:
                return False
            pos += len(u)
        return bool(until)

    return run_console(args, done, timeout, keys, while_running)
