"""What the end-to-end scenario drivers share: a scenario's world (its temporary directory, the
payloads, the assembler, the snakeoil signing) and the shapes of the lines they read."""

import argparse
import dataclasses
import os
import re
import subprocess
import sys
import tempfile

import qemu

BOOT_PATH = "\\EFI\\BOOT\\BOOTAA64.EFI"
SNAKEOIL = "/usr/share/qemu-efi-aarch64/PkKek-1-snakeoil"
SNAKEOIL_PASSWORD = "snakeoil"  # documented in the package's README.Debian
# A line the stub logged: source file, line and function in front of the message.
STUB_LOG = re.compile(r"^src/boot/[\w./-]+\.cpp:\d+@\w+: (.*)$")


@dataclasses.dataclass
class World:
    args: argparse.Namespace
    tmp: str
    failures: list = dataclasses.field(default_factory=list)
    result: qemu.Result = None

    def path(self, name):
        return os.path.join(self.tmp, name)

    def write(self, name, data):
        """A file in the world holding data (bytes, or text written as it stands)."""
        mode = "w" if isinstance(data, str) else "wb"
        with open(self.path(name), mode, **({"newline": ""} if mode == "w" else {})) as f:
            f.write(data)
        return self.path(name)

    def probe(self, variant="probe"):
        p = os.path.join(self.args.probe_dir, f"{variant}.efi")
        if not os.path.exists(p):
            raise SystemExit(f"{p} missing: build the target configuration first")
        return p

    def assemble(self, name, *items):
        """The stub with items appended in order: "NAME:FILE[:vsize=N]" sections, or pairs
        ("section", "NAME:FILE[:vsize=N]"), ("text", "NAME:TEXT") and ("profile", "TEXT")."""
        out = self.path(name)
        cmd = [sys.executable, self.args.assembler, "--stub", self.args.stub, "--output", out]
        for item in items:
            kind, value = ("section", item) if isinstance(item, str) else item
            cmd += [f"--{kind}", value]
        subprocess.run(cmd, check=True, capture_output=True)
        return out

    def sign(self, image):
        """A copy of image signed with the snakeoil key, which the snakeoil store has in db."""
        key = self.path("snakeoil.key")
        if not os.path.exists(key):
            subprocess.run(["openssl", "pkey", "-in", SNAKEOIL + ".key", "-passin", "pass:" + SNAKEOIL_PASSWORD,
                            "-out", key], check=True, capture_output=True)
        out = self.path(os.path.basename(image) + ".signed")
        subprocess.run(["sbsign", "--key", key, "--cert", SNAKEOIL + ".pem", "--output", out, image],
                       check=True, capture_output=True)
        return out

    def expect(self, ok, message):
        if not ok:
            self.failures.append(message)
        return ok


def main(argv, doc, prefix, scenarios, kernel_scenarios, world, launcher=False):
    """The drivers' command line: --list prints the scenarios (with "kernel" after those that need
    the kernel fixture), --scenario runs one in a fresh world and prints its failures with the
    console's tail. launcher: the scenarios start images through the launcher application."""
    ap = argparse.ArgumentParser(description=doc, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--list", action="store_true",
                    help="print the scenarios, one a line, with \"kernel\" after those that need the kernel")
    ap.add_argument("--scenario", choices=sorted(scenarios))
    ap.add_argument("--stub", help="the stub from the target build")
    ap.add_argument("--probe-dir", help="the directory of probe.efi and its variants")
    if launcher:
        ap.add_argument("--launcher", help="launcher.efi from the target build")
    ap.add_argument("--assembler", help="tools/uki-assemble")
    ap.add_argument("--serial-log", help="keep the guest's console here")
    a = ap.parse_args(argv)
    if a.list:
        for name in scenarios:
            print(name + (" kernel" if name in kernel_scenarios else ""))
        return 0
    required = ["scenario", "stub", "probe_dir", "assembler"] + (["launcher"] if launcher else [])
    if not all(getattr(a, r) for r in required):
        ap.error(", ".join("--" + r.replace("_", "-") for r in required) + " are required")
    for p in [a.stub] + ([a.launcher] if launcher else []):
        if not os.path.exists(p):
            raise SystemExit(f"{p} missing: build the target configuration first")

    with tempfile.TemporaryDirectory(prefix=f"trelvex-{prefix}-{a.scenario}-") as tmp:
        w = world(a, tmp)
        scenarios[a.scenario](w)
    if w.failures:
        print("\n".join(f"FAIL {f}" for f in w.failures))
        if w.result:
            print("console tail:\n" + "\n".join(line[:300] for line in w.result.lines()[-40:]))
        return 1
    print(f"ok: {a.scenario}")
    return 0
