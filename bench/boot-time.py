#!/usr/bin/env python3
"""Boot cost under QEMU (not a test): the time from the firmware's "BdsDxe: starting Boot0001"
line, printed right before it starts the boot file, to the probe's first line, taken on the host
as the console's bytes arrive, for
  (a) the unified image of the stub and the probe, and
  (b) the probe alone in its place,
on the same disk otherwise. The boots alternate (a, b, a, b ...) so that both see the same load on
the machine. (a - b) is the stub's share of the boot plus the firmware's loading of the kernel the
image carries.

The probe's first line also carries the generic timer's count at its entry: the guest's own time
since the machine started, which cross-checks the host's reading (QEMU's start to that line) and
is the firmware's power-on to kernel entry.

Scenarios:
  minimal      ".linux" (the probe) and ".cmdline"; the image is the boot file itself.
  full         three profiles, started with "@2" by the launcher (which then is the boot file,
               in (a) and (b) alike); four addons (command line, devicetree, initrd, microcode);
               20 credentials and a 50 MiB system extension beside the image; an embedded
               devicetree; a 1920x1080 32-bit splash on a display device; a 64-byte random seed
               with an RNG device and a system token; an extra command line in the SMBIOS OEM
               strings; a TPM. Booted with the TPM and again
               without it, so that the firmware's hashing is the difference of the two (a - b),
               and (a) once more without TPM and without the system extension, for the cost of
               reading it and copying it; the five kinds interleaved.
  full-kernel  the same with ".linux" of a kernel's size in memory (--linux-vsize).
With --breakdown the full scenarios also boot (a) without TPM once without the splash and once
without the addons, for the cost of each.

    bench/boot-time.py [TARGET-BUILD-DIR] [-n 9] [--scenario minimal|full|full-kernel|all]
                       [--firmware plain|snakeoil] [--linux-vsize BYTES] [--breakdown]
"""

import argparse
import dataclasses
import os
import re
import select
import shutil
import signal
import statistics
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "test", "e2e"))
import mkdisk  # noqa: E402
import qemu  # noqa: E402
import swtpm  # noqa: E402

BOOT_PATH = "\\EFI\\BOOT\\BOOTAA64.EFI"
UKI_PATH = "\\EFI\\Linux\\uki.efi"
DROP_IN = UKI_PATH + ".extra.d"
SNAKEOIL = "/usr/share/qemu-efi-aarch64/PkKek-1-snakeoil"
MiB = 1024 * 1024
# The vendor GUID of the "Loader…" variables.
LOADER_GUID = "4a67b082-0a4c-41cf-b6c7-440b29bb8c4f"
# Debian's arm64 cloud kernel (6.1) as an uncompressed Image: what a kernel-sized ".linux" is.
KERNEL_SIZE = 27434944

# The console lines whose arrival is taken, by the text they start with.
LOADING = "BdsDxe: loading Boot0001"
STARTING = "BdsDxe: starting Boot0001"
LAUNCHER_IMAGE = "LAUNCHER image "
PROBE_BEGIN = re.compile(r"^PROBE begin counter=(\d+) frequency=(\d+)$")
PROBE_END = re.compile(r"^PROBE end$")


@dataclasses.dataclass
class Line:
    first: float   # host time the line's first byte arrived
    end: float     # and its end
    text: str


@dataclasses.dataclass
class Boot:
    """One boot's readings, in seconds, and what the probe was handed."""
    span: float            # "starting Boot0001" to the probe's first line
    load: float            # "loading Boot0001" to "starting Boot0001": the firmware loads the boot file
    from_launcher: float   # the launcher's "image" line (right before it loads the image) to the probe
    host_total: float      # QEMU's start to the probe's first line
    guest_total: float     # the probe's timer count at entry
    handed: list           # the stub's messages, the probe's load options and initrd


def console_lines(fd, proc, stop, deadline):
    """Reads the serial FIFO until a line matches stop, QEMU exits or the deadline passes; each
    line with the times its first byte and its end arrived."""
    lines, partial, partial_first = [], bytearray(), None
    while True:
        ready, _, _ = select.select([fd], [], [], 0.05)
        now = time.monotonic()
        chunk = os.read(fd, 1 << 16) if ready else b""
        if ready and not chunk and proc.poll() is not None:
            return lines, False
        for piece in re.split(rb"(?<=\n)", chunk):
            if not piece:
                continue
            if partial_first is None:
                partial_first = now
            partial += piece
            if partial.endswith(b"\n"):
                text = qemu.clean_console(bytes(partial)).strip("\n")
                lines.append(Line(partial_first, now, text))
                partial, partial_first = bytearray(), None
                if stop.match(text):
                    return lines, True
        if now > deadline or (not ready and proc.poll() is not None):
            return lines, False


def boot_stamped(disk, firmware, timeout, extra_args):
    """Boots disk and returns the QEMU start time and the console lines, time-stamped as read from
    a FIFO in place of the serial file, so that each arrival wakes the reader at once."""
    code, pristine_vars = qemu.firmware_paths(firmware)
    with tempfile.TemporaryDirectory(prefix="trelvex-bench-qemu-") as tmp:
        vars_copy = os.path.join(tmp, "vars.fd")
        shutil.copyfile(pristine_vars, vars_copy)
        fifo = os.path.join(tmp, "serial")
        os.mkfifo(fifo)
        fd = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
        # -snapshot: the stub's updated random seed never reaches the disk the next boot reads.
        cmd = qemu.command([disk], code, vars_copy, fifo, extra_args=["-snapshot", *extra_args])
        try:
            with open(os.path.join(tmp, "stderr"), "wb") as err:
                started = time.monotonic()
                proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=err, stderr=err)
            try:
                # On to the probe's end, so that what it was handed can be shown.
                lines, seen = console_lines(fd, proc, PROBE_END, started + timeout)
            finally:
                qemu._stop(proc)
        finally:
            os.close(fd)
        if not seen:
            with open(os.path.join(tmp, "stderr"), "rb") as f:
                qemu_err = f.read().decode(errors="replace")
            tail = "\n".join(l.text for l in lines[-20:])
            raise RuntimeError(f"{disk}: no probe within {timeout} s; console tail:\n{tail}\n{qemu_err}")
    return started, lines


def readings(started, lines):
    def first(prefix):
        for line in lines:
            if line.text.startswith(prefix):
                return line
        return None
    probe = first("PROBE begin ")
    counter, frequency = map(int, PROBE_BEGIN.match(probe.text).groups())
    loading, starting, launcher = first(LOADING), first(STARTING), first(LAUNCHER_IMAGE)
    if not starting:
        raise RuntimeError(f"no '{STARTING}' line before the probe")
    return Boot(span=probe.first - starting.end,
                load=starting.end - loading.end if loading else float("nan"),
                from_launcher=probe.first - launcher.end if launcher else float("nan"),
                host_total=probe.first - started,
                guest_total=counter / frequency, handed=handed(lines))


def handed(lines):
    out = []
    for line in lines:
        t = line.text
        if t.startswith("src/boot/") or t.startswith("PROBE initrd "):
            out.append(t)
        elif t.startswith("PROBE load-options "):
            data = bytes.fromhex(t.split("hex=", 1)[1])
            out.append("PROBE load-options " + repr(data.decode("utf-16-le", "replace").rstrip("\0")))
        elif t.startswith("PROBE random-seed "):
            out.append(t.split(" hex=")[0])
        elif t.startswith("PROBE variable "):
            out.append(t.split(" attr=")[0])
    return out


def boot_once(disk, firmware, timeout, extra_args, with_tpm):
    # A boot that stalls in the firmware under load (see qemu.run) is tried once more.
    for attempt in range(2):
        try:
            if with_tpm:
                with swtpm.tpm() as t:
                    return readings(*boot_stamped(disk, firmware, timeout, [*extra_args, *t.qemu_args]))
            return readings(*boot_stamped(disk, firmware, timeout, extra_args))
        except RuntimeError as e:
            if attempt == 1:
                raise
            print(f"note: {str(e).splitlines()[0]}; booting again", file=sys.stderr)


# ---------------------------------------------------------------------------------------------
# The worlds


class Maker:
    def __init__(self, target_dir, tmp, firmware):
        self.target_dir, self.tmp, self.firmware = target_dir, tmp, firmware
        self.stub = self.target("trelvexaa64.efi.stub")
        self.probe = self.target("target-probe", "probe.efi")
        self.launcher = self.target("target-launcher", "launcher.efi")
        self.key = None

    def target(self, *relative):
        p = os.path.join(self.target_dir, *relative)
        if not os.path.exists(p):
            raise SystemExit(f"{p} missing: build the target configuration first")
        return p

    def path(self, name):
        return os.path.join(self.tmp, name)

    def write(self, name, data):
        with open(self.path(name), "wb") as f:
            f.write(data)
        return self.path(name)

    def assemble(self, name, args):
        out = self.path(name)
        subprocess.run([sys.executable, os.path.join(ROOT, "tools", "uki-assemble"), *args, "--output", out],
                       check=True)
        return out

    def signed(self, image):
        """The image, signed with the snakeoil key under Secure Boot."""
        if self.firmware != "snakeoil":
            return image
        if not self.key:
            self.key = self.path("snakeoil.key")
            subprocess.run(["openssl", "pkey", "-in", SNAKEOIL + ".key", "-passin", "pass:snakeoil", "-out",
                            self.key], check=True, capture_output=True)
        out = image + ".signed"
        subprocess.run(["sbsign", "--key", self.key, "--cert", SNAKEOIL + ".pem", "--output", out, image],
                       check=True, capture_output=True)
        return out

    def disk(self, name, files, size_mib=64):
        out = self.path(name)
        mkdisk.build_disk(out, files, size_mib=size_mib)
        return out


def pattern(n, seed):
    return bytes((seed + i * 131) & 0xFF for i in range(256)) * (n // 256) + bytes(n % 256)


def splash_bmp(width, height):
    """A 32-bit bottom-up BMP (BITMAPINFOHEADER, BI_RGB), a gradient."""
    row = b"".join(struct.pack("<BBBB", x & 0xFF, (x >> 3) & 0xFF, 0x80, 0) for x in range(width))
    pixels = row * height
    header = struct.pack("<2sIHHI", b"BM", 14 + 40 + len(pixels), 0, 0, 14 + 40)
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 32, 0, len(pixels), 2835, 2835, 0, 0)
    return header + info + pixels


def virt_devicetree(m):
    """QEMU's own devicetree of this machine, without the free space QEMU leaves in it."""
    dumped, out = m.path("virt-dumped.dtb"), m.path("virt.dtb")
    subprocess.run([shutil.which("qemu-system-aarch64"), "-M", "virt,dumpdtb=" + dumped, "-cpu", "cortex-a57",
                    "-m", "1024", "-nographic", "-nic", "none"], check=True, capture_output=True)
    subprocess.run(["dtc", "-q", "-I", "dtb", "-O", "dtb", "-o", out, dumped], check=True)
    return out


def minimal(m, linux_vsize, breakdown=False):
    uki = m.assemble("minimal.efi", ["--stub", m.stub, "--section", f".linux:{m.probe}",
                                     "--text", ".cmdline:console=ttyAMA0 quiet"])
    disks = {"a": m.disk("minimal-a.img", [(m.signed(uki), BOOT_PATH)]),
             "b": m.disk("minimal-b.img", [(m.signed(m.probe), BOOT_PATH)])}
    return disks, [("a", "a", False), ("b", "b", False)], ()


def full(m, linux_vsize, breakdown=False):
    dtb = virt_devicetree(m)
    splash = m.write("splash.bmp", splash_bmp(1920, 1080))
    linux = f".linux:{m.probe}" + (f":vsize={linux_vsize}" if linux_vsize else "")

    def image(name, with_splash=True):
        return m.signed(m.assemble(f"full-{linux_vsize}-{name}.efi", [
            "--stub", m.stub, "--section", linux, "--text", ".cmdline:console=ttyAMA0",
            "--text", ".uname:6.1.0-bench-arm64", "--section", f".dtb:{dtb}",
            *(["--section", f".splash:{splash}"] if with_splash else []),
            "--profile", "ID=zero", "--text", ".cmdline:console=ttyAMA0 profile=0",
            "--profile", "ID=one", "--text", ".cmdline:console=ttyAMA0 profile=1",
            "--profile", "ID=two", "--text", ".cmdline:console=ttyAMA0 profile=2"]))
    addons = [
        ("cmdline", ["--text", ".cmdline:bench.addon=1"]),
        ("devicetree", ["--section", f".dtb:{dtb}"]),
        ("initrd", ["--section", ".initrd:" + m.write("addon.initrd", pattern(64 * 1024, 7))]),
        ("ucode", ["--section", ".ucode:" + m.write("addon.ucode", pattern(64 * 1024, 9))]),
    ]
    addons = [(m.signed(m.assemble(f"{name}.addon.efi", ["--addon", *items])), f"{DROP_IN}\\{name}.addon.efi")
              for name, items in addons]
    beside = [(m.write(f"cred-{i:02}.cred", pattern(256, i)), f"{DROP_IN}\\cred-{i:02}.cred") for i in range(20)]
    sysext = [(m.write("sysext.raw", pattern(50 * MiB, 3)), f"{DROP_IN}\\bench.raw")]
    beside += [(m.write("random-seed", pattern(64, 5)), "\\loader\\random-seed"),
               (m.write("launcher.cfg", b"image=" + UKI_PATH.encode() + b"\noptions=@2\n" +
                        f"setvar={LOADER_GUID}:LoaderSystemToken:{bytes(range(0x40, 0x60)).hex()}\n".encode()),
                "\\launcher.cfg")]
    launcher = m.signed(m.launcher)
    uki, probe = image("a"), m.signed(m.probe)
    size = 80 + 2 * (os.path.getsize(uki) // MiB)

    def disk(name, image, files):
        return m.disk(f"full-{linux_vsize}-{name}.img", [(launcher, BOOT_PATH), (image, UKI_PATH), *files], size)
    disks = {"a": disk("a", uki, [*addons, *beside, *sysext]),
             "b": disk("b", probe, [*addons, *beside, *sysext]),
             "nosysext": disk("nosysext", uki, [*addons, *beside])}
    # The firmware's display takes the size the device offers: the splash's, so that it fits.
    devices = [*qemu.RNG_DEVICE, "-device", "virtio-gpu-pci,xres=1920,yres=1080",
               *qemu.smbios_oem_strings("io.trelvex.stub.kernel-cmdline-extra=bench.smbios=1")]
    # The unified image once more without TPM and without the system extension: the cost of reading
    # its 50 MiB and of the copies made of it. With breakdown, also without the splash and without
    # the addons.
    kinds = [("a", "a", True), ("b", "b", True), ("a-notpm", "a", False), ("b-notpm", "b", False),
             ("a-nosysext", "nosysext", False)]
    if breakdown:
        disks["nosplash"] = disk("nosplash", image("nosplash", with_splash=False), [*addons, *beside, *sysext])
        disks["noaddons"] = disk("noaddons", uki, [*beside, *sysext])
        kinds += [("a-nosplash", "nosplash", False), ("a-noaddons", "noaddons", False)]
    return disks, kinds, devices


SCENARIOS = {"minimal": minimal, "full": full, "full-kernel": full}


# ---------------------------------------------------------------------------------------------
# Figures


def ms(x):
    return f"{x * 1000:8.1f}"


def spread(values):
    """median [min, max] and the interquartile range, in ms."""
    v = sorted(values)
    q = statistics.quantiles(v, n=4) if len(v) >= 2 else [v[0]] * 3
    return f"{ms(statistics.median(v))} ms  [{ms(v[0])} .. {ms(v[-1])}]  IQR {ms(q[2] - q[0])}"


def report(name, samples, kinds):
    print(f"\n== {name}: {len(samples[kinds[0][0]])} rounds, interleaved {', '.join(k for k, _, _ in kinds)}")
    print("  what the probe was handed in (a):\n    " + "\n    ".join(samples[kinds[0][0]][0].handed))
    fields = [("span", "BdsDxe starting Boot0001 -> PROBE begin"),
              ("from_launcher", "LAUNCHER image -> PROBE begin"),
              ("load", "BdsDxe loading -> starting (boot file)"),
              ("host_total", "QEMU start -> PROBE begin (host)"),
              ("guest_total", "probe's timer at entry (guest)")]
    for key, _, tpm in kinds:
        print(f"  ({key}){' with TPM' if tpm else ''}")
        for field, label in fields:
            values = [getattr(s, field) for s in samples[key]]
            if all(v == v for v in values):
                print(f"    {label:42} {spread(values)}")
    for with_tpm in sorted({tpm for _, _, tpm in kinds}, reverse=True):
        a = [k for k, d, t in kinds if d == "a" and t == with_tpm][0]
        b = [k for k, d, t in kinds if d == "b" and t == with_tpm][0]
        label = " with TPM" if with_tpm else (" without TPM" if len(kinds) > 2 else "")
        for field, what in (("span", "host, from BdsDxe"), ("guest_total", "guest timer")):
            d = [getattr(x, field) - getattr(y, field) for x, y in zip(samples[a], samples[b])]
            print(f"  a - b{label:12} ({what:17}) {spread(d)}")
        share = [(x.span - y.span) / y.guest_total for x, y in zip(samples[a], samples[b])]
        print(f"  (a - b) / power-on to kernel entry (b){label}: median {statistics.median(share) * 100:.2f} %"
              f"  [{min(share) * 100:.2f} .. {max(share) * 100:.2f}]")
        lag = [x.host_total - x.guest_total for x in samples[a]]
        print(f"  host minus guest reading of power-on to entry (a){label}: {spread(lag)}")
    if "a-notpm" in samples:
        d = [(a.span - b.span) - (an.span - bn.span)
             for a, b, an, bn in zip(samples["a"], samples["b"], samples["a-notpm"], samples["b-notpm"])]
        print(f"  firmware hashing: (a - b) with TPM minus without            {spread(d)}")
        for key, what in (("a-nosysext", "the 50 MiB system extension (read, copies)"),
                          ("a-nosplash", "the splash (pixels, Blt)"), ("a-noaddons", "the four addons")):
            if key in samples:
                d = [an.span - x.span for an, x in zip(samples["a-notpm"], samples[key])]
                print(f"  {what + ', without TPM':59} {spread(d)}")
    sys.stdout.flush()


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("target_dir", nargs="?", default=os.path.join(ROOT, "build", "target"))
    ap.add_argument("-n", type=int, default=9, help="rounds per scenario (default %(default)s)")
    ap.add_argument("--scenario", choices=[*SCENARIOS, "all"], action="append")
    ap.add_argument("--firmware", choices=("plain", "snakeoil"), default="plain",
                    help="snakeoil: Secure Boot on, every image signed with the snakeoil key")
    ap.add_argument("--timeout", type=float, default=240)
    ap.add_argument("--breakdown", action="store_true",
                    help="full scenarios: also boot (a) without the splash and without the addons")
    ap.add_argument("--linux-vsize", type=int, default=KERNEL_SIZE,
                    help="size of .linux in memory in full-kernel (default %(default)s)")
    a = ap.parse_args(argv)
    # A benchmark stopped from outside still stops its QEMU and removes its disks.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    names = list(SCENARIOS) if not a.scenario or "all" in a.scenario else a.scenario
    print(f"load before: {os.getloadavg()[0]:.1f} {os.getloadavg()[1]:.1f} {os.getloadavg()[2]:.1f} "
          f"on {os.cpu_count()} CPUs", flush=True)
    with tempfile.TemporaryDirectory(prefix="trelvex-bench-") as tmp:
        m = Maker(a.target_dir, tmp, a.firmware)
        for name in names:
            disks, kinds, devices = SCENARIOS[name](m, a.linux_vsize if name == "full-kernel" else 0, a.breakdown)
            samples = {k: [] for k, _, _ in kinds}
            for i in range(a.n):
                for key, disk, tpm in kinds:
                    samples[key].append(boot_once(disks[disk], a.firmware, a.timeout, devices, tpm))
                print(f"{name} round {i + 1}: " + "  ".join(f"({k}) {samples[k][-1].span * 1000:.1f} ms"
                                                           for k, _, _ in kinds)
                      + f"  load {os.getloadavg()[0]:.1f}", flush=True)
            report(name, samples, kinds)
            for path in disks.values():
                os.unlink(path)
    print(f"\nload after: {os.getloadavg()[0]:.1f} {os.getloadavg()[1]:.1f} {os.getloadavg()[2]:.1f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
