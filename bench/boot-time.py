#!/usr/bin/env python3
"""Boot-time measurement under QEMU (not a test): the time from QEMU's start to the probe's
"PROBE begin" line, over N boots each, for
  (a) the unified image of the stub and the probe, and
  (b) the probe alone,
each as \\EFI\\BOOT\\BOOTAA64.EFI on the ESP of its own disk. The boots run one after the other,
(a) and (b) alternating, so that both see the same load on the machine. Prints every sample, the
medians, the median of the per-pair ratios a/b and the median of the differences a - b (the
stub's share of the boot).

    bench/boot-time.py [TARGET-BUILD-DIR] [-n 5] [--firmware plain|snakeoil]

With --tpm the pair is instead the same unified image booted (a) with a software TPM, where the
stub measures every section into PCR 11, and (b) without one; --linux-vsize N makes ".linux"
N bytes in memory (zero-filled past the probe), so that PCR 11 hashes a kernel-sized section.
"""

import argparse
import os
import statistics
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

MARK = b"PROBE begin"
BOOT_PATH = "\\EFI\\BOOT\\BOOTAA64.EFI"
SNAKEOIL = "/usr/share/qemu-efi-aarch64/PkKek-1-snakeoil"
REAL_POPEN = subprocess.Popen


class Clock:
    """Records when QEMU was started (the harness's own Popen call) and when the mark arrived."""

    def __init__(self):
        self.started = self.seen = None
        self.buf = bytearray()

    def popen(self, *a, **kw):
        self.started = time.monotonic()
        return REAL_POPEN(*a, **kw)

    # The console stream as it arrives, from qemu.run's live output.
    def write(self, chunk):
        if self.seen is None:
            self.buf += chunk
            if MARK in self.buf:
                self.seen = time.monotonic()

    def flush(self):
        pass


def boot_once(disk, firmware, timeout, with_tpm=False):
    if with_tpm:
        with swtpm.tpm() as t:
            return boot_timed(disk, firmware, timeout, t.qemu_args)
    return boot_timed(disk, firmware, timeout, ())


def boot_timed(disk, firmware, timeout, extra_args):
    clock = Clock()
    # qemu.run starts QEMU through subprocess.Popen: the clock starts with that call.
    qemu.subprocess.Popen = clock.popen
    try:
        r = qemu.run([disk], firmware=firmware, timeout=timeout, stop_on=MARK, live=clock, poll_interval=0.005,
                     extra_args=extra_args)
    finally:
        qemu.subprocess.Popen = REAL_POPEN
    if not r.stopped or clock.seen is None:
        tail = "\n".join(r.lines()[-20:])
        raise SystemExit(f"{disk}: no '{MARK.decode()}' within {timeout} s; console tail:\n{tail}")
    return clock.seen - clock.started


def signed(image, tmp):
    key = os.path.join(tmp, "snakeoil.key")
    subprocess.run(["openssl", "pkey", "-in", SNAKEOIL + ".key", "-passin", "pass:snakeoil", "-out", key],
                   check=True, capture_output=True)
    out = os.path.join(tmp, os.path.basename(image) + ".signed")
    subprocess.run(["sbsign", "--key", key, "--cert", SNAKEOIL + ".pem", "--output", out, image],
                   check=True, capture_output=True)
    return out


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("target_dir", nargs="?", default=os.path.join(ROOT, "build", "target"))
    ap.add_argument("-n", type=int, default=5, help="boots per image (default %(default)s)")
    ap.add_argument("--firmware", choices=("plain", "snakeoil"), default="plain",
                    help="snakeoil: Secure Boot on, both images signed with the snakeoil key")
    ap.add_argument("--timeout", type=float, default=120)
    ap.add_argument("--tpm", action="store_true", help="compare the unified image with and without a TPM")
    ap.add_argument("--linux-vsize", type=int, default=0, help="size of .linux in memory (bytes)")
    a = ap.parse_args(argv)
    stub = os.path.join(a.target_dir, "trelvexaa64.efi.stub")
    probe = os.path.join(a.target_dir, "target-probe", "probe.efi")
    for p in (stub, probe):
        if not os.path.exists(p):
            raise SystemExit(f"{p} missing: build the target configuration first")

    with tempfile.TemporaryDirectory(prefix="trelvex-bench-") as tmp:
        uki = os.path.join(tmp, "uki.efi")
        linux = f".linux:{probe}" + (f":vsize={a.linux_vsize}" if a.linux_vsize else "")
        subprocess.run([sys.executable, os.path.join(ROOT, "tools", "uki-assemble"), "--stub", stub,
                        "--section", linux, "--output", uki], check=True)
        images = {"a": uki, "b": uki if a.tpm else probe}
        if a.firmware == "snakeoil":
            images = {k: signed(v, tmp) for k, v in images.items()}
        disks = {}
        for k, image in images.items():
            disks[k] = os.path.join(tmp, f"{k}.img")
            mkdisk.build_disk(disks[k], [(image, BOOT_PATH)])

        samples = {"a": [], "b": []}
        for i in range(a.n):
            for k in ("a", "b"):
                samples[k].append(boot_once(disks[k], a.firmware, a.timeout, with_tpm=a.tpm and k == "a"))
            print(f"boot {i + 1}: (a) {samples['a'][-1]:.3f} s   (b) {samples['b'][-1]:.3f} s", flush=True)
    what = {"a": "with TPM", "b": "without TPM"} if a.tpm else {"a": "unified image stub+probe", "b": "probe alone"}

    ma, mb = statistics.median(samples["a"]), statistics.median(samples["b"])
    ratios = [x / y for x, y in zip(samples["a"], samples["b"])]
    deltas = [x - y for x, y in zip(samples["a"], samples["b"])]
    print(f"firmware {a.firmware}, {a.n} boots each, QEMU start to '{MARK.decode()}':")
    print(f"  median (a) {what['a']}: {ma:.3f} s")
    print(f"  median (b) {what['b']}: {mb:.3f} s")
    print(f"  median ratio a/b:                    {statistics.median(ratios):.3f}")
    print(f"  median difference a-b:               {statistics.median(deltas) * 1000:.0f} ms")
    return 0


if __name__ == "__main__":
    sys.exit(main())
