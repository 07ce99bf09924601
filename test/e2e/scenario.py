"""The one world every end-to-end driver runs its scenarios in: a temporary directory, the
artefacts of the target build, the image and addon assembler, the snakeoil signing, one boot
routine (a fresh disk, a software TPM when asked for, the one retry after a firmware stall), and
the shapes of the lines the guest prints, with the checks several drivers make of them.

A driver is test/e2e/test_<topic>.py: a table of scenarios (functions of the World) and a call
of main(); test/e2e/CMakeLists.txt registers each of its scenarios as a test of its own.

    test_<topic>.py --list
    test_<topic>.py --scenario NAME --target-dir BUILD/target --source-dir . [--serial-log PATH]
"""

import argparse
import dataclasses
import os
import re
import subprocess
import sys
import tempfile

import fetch_kernel
import mkdisk
import pcr_predict
import qemu
import swtpm

BOOT_PATH = "\\EFI\\BOOT\\BOOTAA64.EFI"
DISK = "disk.img"  # the boot disk of a world's last boot
# Where the launcher starts the unified image from, unless a scenario puts it elsewhere.
UKI_PATH = "\\EFI\\Linux\\uki.efi"
# An image installed with a boot counter, which its drop-in directory's name leaves out, and the
# directories of global addons and credentials.
COUNTED_UKI_PATH = "\\EFI\\Linux\\uki+3-0.efi"
DROP_IN = "\\EFI\\Linux\\uki.efi.extra.d"
GLOBAL_ADDONS = "\\loader\\addons"
GLOBAL_CREDENTIALS = "\\loader\\credentials"
# The vendor GUID of the "Loader…" and "Stub…" variables.
LOADER_GUID = "4a67b082-0a4c-41cf-b6c7-440b29bb8c4f"
SNAKEOIL = "/usr/share/qemu-efi-aarch64/PkKek-1-snakeoil"
SNAKEOIL_PASSWORD = "snakeoil"  # documented in the package's README.Debian

# UEFI status codes, with the name the firmware's boot manager prints and the stub's own text.
NOT_FOUND = 0x800000000000000E
ACCESS_DENIED = 0x800000000000000F
PROTOCOL_ERROR = 0x8000000000000018
FIRMWARE_STATUS_NAME = {NOT_FOUND: "Not Found", ACCESS_DENIED: "Access Denied", PROTOCOL_ERROR: "Protocol Error"}
STUB_STATUS_TEXT = {NOT_FOUND: "Not found", ACCESS_DENIED: "Access denied", PROTOCOL_ERROR: "Protocol error"}

# A line the stub logged: source file, line and function in front of the message.
STUB_LOG = re.compile(r"^src/boot/[\w./-]+\.cpp:\d+@\w+: (.*)$")
PROBE_OPTIONS = re.compile(r"^PROBE load-options size=(\d+) hex=([0-9a-f]*)$")
PROBE_INITRD = re.compile(r"^PROBE initrd .*$")
# What the initramfs's /init needs on the command line to report the PCRs and the event log.
TPM_REPORT = "init.tpm=1 init.eventlog=1"


def u16(text):
    return text.encode("utf-16-le")


def pad4(b):
    return b + b"\0" * (-len(b) % 4)


def has_signature(path):
    import pefile  # only the system's Python sees it
    pe = pefile.PE(path, fast_load=True)
    sec = pe.OPTIONAL_HEADER.DATA_DIRECTORY[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_SECURITY"]]
    return sec.VirtualAddress != 0 and sec.Size != 0


@dataclasses.dataclass(frozen=True)
class Start:
    """How the launcher starts the image. how "none": without load options; "options": with TEXT
    as UTF-16 load options with their NUL; "raw": with exactly the bytes of the hex TEXT; "shell":
    no launcher, the firmware's shell runs "fs0:IMAGE-PATH TEXT" from \\startup.nsh."""
    how: str
    text: str = ""


NO_OPTIONS = Start("none")


@dataclasses.dataclass
class World:
    args: argparse.Namespace
    tmp: str
    failures: list = dataclasses.field(default_factory=list)
    result: qemu.Result = None

    # -- files of the world and of the builds

    def path(self, name):
        return os.path.join(self.tmp, name)

    def write(self, name, data):
        """A file in the world holding data (bytes, or text written as it stands)."""
        mode = "w" if isinstance(data, str) else "wb"
        with open(self.path(name), mode, **({"newline": ""} if mode == "w" else {})) as f:
            f.write(data)
        return self.path(name)

    def data(self, name, data):
        """Like write, under a name of its own even when name repeats."""
        return self.write(f"data-{len(os.listdir(self.tmp))}-{name}", data)

    def target(self, *relative):
        """A file of the target build."""
        p = os.path.join(self.args.target_dir, *relative)
        if not os.path.exists(p):
            raise SystemExit(f"{p} missing: build the target configuration first")
        return p

    @property
    def stub(self):
        return self.target("trelvexaa64.efi.stub")

    @property
    def launcher(self):
        return self.target("target-launcher", "launcher.efi")

    def probe(self, variant="probe"):
        return self.target("target-probe", f"{variant}.efi")

    # -- images

    def _assembler(self, *args):
        cmd = [sys.executable, os.path.join(self.args.source_dir, "tools", "uki-assemble"), *args]
        subprocess.run(cmd, check=True, capture_output=True)

    @staticmethod
    def _items(items):
        out = []
        for item in items:
            kind, value = ("section", item) if isinstance(item, str) else item
            out += [f"--{kind}", value]
        return out

    def assemble(self, name, *items):
        """The stub with items appended in order: "NAME:FILE[:vsize=N]" sections, or pairs
        ("section", "NAME:FILE[:vsize=N]"), ("text", "NAME:TEXT") and ("profile", "TEXT")."""
        out = self.path(name)
        self._assembler("--stub", self.stub, "--output", out, *self._items(items))
        return out

    def addon(self, name, *items):
        """An addon image of items: ("text", "NAME:TEXT") or ("section", "NAME:FILE")."""
        out = self.path(f"addon-{len(os.listdir(self.tmp))}-{name.encode().hex()}.efi")
        self._assembler("--addon", "--output", out, *self._items(items))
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
        self.expect(has_signature(out), f"{out}: sbsign left no certificate table")
        return out

    # -- booting

    def boot(self, files, firmware="plain", with_tpm=False, stop_on=None, timeout=None, dirs=(),
             extra_args=(), size_mib=64, at_stop=None, poll_interval=0.05):
        """Boots a fresh disk whose ESP holds files ((host path, ESP path), the first booted by
        the firmware unless it is elsewhere than BOOT_PATH) and the directories dirs, with a
        private software TPM when with_tpm. Ends at stop_on, at power-off or reset, or after
        timeout seconds (240 with a TPM, 120 without), which is a failure. at_stop and
        poll_interval: as qemu.run takes them."""
        mkdisk.build_disk(self.path(DISK), files, dirs, size_mib=size_mib)
        return self.boot_again(firmware, with_tpm, stop_on, timeout, extra_args, at_stop, poll_interval)

    def boot_again(self, firmware="plain", with_tpm=False, stop_on=None, timeout=None, extra_args=(), at_stop=None,
                   poll_interval=0.05):
        """Boots the disk of the last boot as that boot left it (the guest may have written to
        it); the rest as boot() takes it."""
        timeout = timeout or (240 if with_tpm else 120)
        disk = self.path(DISK)

        def attempt():
            def run(tpm_args):
                return qemu.run([disk], firmware=firmware, timeout=timeout, stop_on=stop_on,
                                extra_args=[*extra_args, *tpm_args], serial_log=self.args.serial_log, retries=0,
                                at_stop=at_stop, poll_interval=poll_interval)
            if not with_tpm:
                return run(())
            # The emulator ends with its QEMU: every attempt has a fresh one.
            with swtpm.tpm() as t:
                return run(t.qemu_args)

        result = attempt()
        # Under heavy load the emulated firmware now and then stalls before its boot manager
        # starts, so before anything of the disk ran: that run says nothing about the image; boot
        # it again, once. A guest that really hangs hangs again.
        if result.timed_out and "BdsDxe:" not in result.text:
            print("note: the firmware stalled before its boot manager; booting again", file=sys.stderr)
            result = attempt()
        if result.timed_out:
            self.failures.append(f"no end within {timeout} s")
        self.result = result
        return result

    def launch(self, image, start=NO_OPTIONS, image_path=UKI_PATH, files=(), secure_boot=False, variables=(),
               **boot):
        """Boots with image at image_path, started as start says (by the launcher, or by the
        shell), and files ((host path, ESP path)) after it on the disk. Under Secure Boot (the
        snakeoil store) the image and the launcher are signed. variables: (vendor GUID, name,
        bytes) that the launcher sets, volatile, before it loads the image. boot: as boot() takes
        them."""
        if secure_boot:
            image = self.sign(image)
        if start.how == "shell":
            # No boot file: the boot manager falls back to the built-in shell, which runs this.
            script = self.write("startup.nsh", f"fs0:{image_path} {start.text}\r\n")
            disk = [(image, image_path), (script, "\\startup.nsh")]
        else:
            cfg = [f"image={image_path}"]
            if start.how == "options":
                cfg.append(f"options={start.text}")
            elif start.how == "raw":
                cfg.append(f"options-raw-hex={start.text}")
            cfg += [f"setvar={guid}:{name}:{data.hex()}" for guid, name, data in variables]
            launcher = self.sign(self.launcher) if secure_boot else self.launcher
            disk = [(launcher, BOOT_PATH), (image, image_path),
                    (self.write("launcher.cfg", "\n".join(cfg) + "\n"), "\\launcher.cfg")]
        return self.boot(disk + list(files), firmware="snakeoil" if secure_boot else "plain", **boot)

    def launch_beside(self, image, entries, secure_boot=False, stop_on="PROBE end", **boot):
        """Boots the launcher starting image from COUNTED_UKI_PATH without load options; entries
        are (ESP directory, name, host file) written to the disk after it, in their order."""
        files = [(src, f"{d}\\{name}") for d, name, src in entries]
        return self.launch(image, NO_OPTIONS, COUNTED_UKI_PATH, files, secure_boot, stop_on=stop_on, **boot)

    def esp_file(self, esp_path):
        """A file of the last boot's ESP as the disk holds it now, read with mtools; None when it
        is not there."""
        out = self.path("esp-file.readback")
        if os.path.exists(out):
            os.remove(out)
        image = f"{self.path(DISK)}@@{mkdisk.FIRST_PARTITION_LBA * mkdisk.SECTOR}"
        p = subprocess.run(["mcopy", "-n", "-i", image, "::/" + esp_path.replace("\\", "/").strip("/"), out],
                           env=dict(os.environ, MTOOLS_SKIP_CHECK="1"), capture_output=True)
        if p.returncode != 0:
            return None
        with open(out, "rb") as f:
            return f.read()

    def expect(self, ok, message):
        if not ok:
            self.failures.append(message)
        return ok


# ---------------------------------------------------------------------------------------------
# What the guest printed


def stub_messages(lines):
    return [m.group(1) for m in map(STUB_LOG.match, lines) if m]


def expect_messages(w, result, want):
    """The stub logged exactly want."""
    got = stub_messages(result.lines())
    w.expect(got == list(want), f"stub messages {got}, wanted {list(want)}")


def probe_records(lines):
    """The probe's lines from "PROBE begin" to "PROBE end", or None when it never began."""
    if "PROBE begin" not in lines:
        return None
    start = lines.index("PROBE begin")
    end = lines.index("PROBE end", start) if "PROBE end" in lines[start:] else len(lines) - 1
    return lines[start:end + 1]


def expect_load_options(w, result, want):
    """The probe was handed exactly want as UTF-16 with its NUL, or no load options for None."""
    got = [m.groups() for m in map(PROBE_OPTIONS.match, result.lines()) if m]
    if not w.expect(len(got) == 1, f"probe load-options records {got}"):
        return
    size, data = int(got[0][0]), bytes.fromhex(got[0][1])
    w.expect(size == len(data), f"load options size={size} with {len(data)} bytes")
    wanted = b"" if want is None else u16(want) + b"\0\0"
    w.expect(data == wanted, f"load options {data.decode('utf-16-le', 'replace')!r} ({data.hex()}), "
             f"wanted {want!r} ({wanted.hex()})")


# ---------------------------------------------------------------------------------------------
# Debian's kernel: its report and the measurements


def kernel_image_items(cmdline=None, linux_vsize=None):
    """The kernel, its initramfs and, when given, a ".cmdline"."""
    kernel, initrd = fetch_kernel.fetch()
    linux = f".linux:{kernel}" + (f":vsize={linux_vsize}" if linux_vsize else "")
    items = [("section", linux), ("section", f".initrd:{initrd}")]
    if cmdline is not None:
        items.append(("text", f".cmdline:{cmdline}"))
    return items


def expect_init(w, result, cmdline):
    """/init ran to its end and saw cmdline; returns its TPM report."""
    lines = result.lines()
    w.expect(result.stopped, "no INIT end on the console")
    got = [l[len("INIT cmdline "):] for l in lines if l.startswith("INIT cmdline ")]
    w.expect(got == [cmdline], f"kernel command line {got}, wanted [{cmdline!r}]")
    return swtpm.parse_init_lines(lines)


def expect_measurements(w, report, prediction,
                        pcrs=(pcr_predict.PCR_KERNEL_IMAGE, pcr_predict.PCR_KERNEL_PARAMETERS)):
    """The pcrs (11 and 12 unless given) as predicted; the event log's events of them are the
    predicted ones and replay to the PCRs the guest read, as tpm2_eventlog computes them too."""
    if not w.expect(report.tpm_present, f"the guest saw no TPM (tpm present={report.tpm_present})"):
        return
    for pcr in pcrs:
        got, want = report.pcr(pcr), prediction.pcrs[pcr]
        w.expect(got == want, f"PCR {pcr} {got.hex() if got else None}, predicted {want.hex()}")
    if not w.expect(report.eventlog is not None, "the guest printed no event log"):
        return
    log = swtpm.eventlog(report.eventlog)
    ours = log.of(*pcrs)
    # The event data is the description as UTF-16 with its NUL (EV_IPL), after the tag and its
    # size for EV_EVENT_TAG: comparing it compares the section names, profile number and text.
    got = [(e.pcr, e.event_type, e.event_data, e.digest) for e in ours]
    want = [(e.pcr, pcr_predict.EVENT_TYPE_NAMES[e.event_type], e.event_data, e.digest)
            for e in prediction.events if e.pcr in pcrs]
    if got != want:
        show = lambda evs: "\n    ".join(f"PCR {p} {t} {d!r} {g.hex() if g else None}" for p, t, d, g in evs)  # noqa: E731
        w.failures.append(f"PCR {'/'.join(map(str, pcrs))} events:\n    {show(got)}\n  predicted:\n    {show(want)}")
    w.expect(not any(".pcrsig" in (e.event_data or b"").decode("utf-16-le", "replace") for e in log.events),
             "an event names .pcrsig")
    replayed = pcr_predict.replay(ours)
    for pcr in pcrs:
        w.expect(replayed[pcr] == report.pcr(pcr), f"the log's PCR {pcr} events replay to "
                 f"{replayed[pcr].hex()}, the guest read {report.pcr(pcr).hex() if report.pcr(pcr) else None}")
        computed = log.pcrs.get(("sha256", pcr), pcr_predict.ZERO_PCR)
        w.expect(computed == report.pcr(pcr), f"tpm2_eventlog computes PCR {pcr} as {computed.hex()}")


def predict(image, **kw):
    """pcr_predict's prediction for the image file."""
    with open(image, "rb") as f:
        return pcr_predict.predict(f.read(), **kw)


# ---------------------------------------------------------------------------------------------
# The drivers' command line


def main(argv, doc, scenarios, kernel_scenarios=(), options=()):
    """--list prints the scenarios (with "kernel" after those that need the kernel fixture),
    --scenario runs one in a fresh world and prints its failures with the console's tail.
    options: (flag, help) of further paths the driver's scenarios read from World.args."""
    ap = argparse.ArgumentParser(description=doc, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--list", action="store_true",
                    help="print the scenarios, one a line, with \"kernel\" after those that need the kernel")
    ap.add_argument("--scenario", choices=sorted(scenarios))
    ap.add_argument("--target-dir", help="the target build (stub, probe, launcher, self-test)")
    ap.add_argument("--source-dir", help="the source tree (tools/uki-assemble)")
    ap.add_argument("--serial-log", help="keep the guest's console here")
    for flag, text in options:
        ap.add_argument(flag, help=text)
    a = ap.parse_args(argv)
    if a.list:
        for name in scenarios:
            print(name + (" kernel" if name in kernel_scenarios else ""))
        return 0
    required = ["scenario", "target_dir", "source_dir"] + [flag[2:].replace("-", "_") for flag, _ in options]
    if not all(getattr(a, r) for r in required):
        ap.error(", ".join("--" + r.replace("_", "-") for r in required) + " are required")

    with tempfile.TemporaryDirectory(prefix=f"trelvex-{a.scenario}-") as tmp:
        w = World(a, tmp)
        scenarios[a.scenario](w)
    if w.failures:
        print("\n".join(f"FAIL {f}" for f in w.failures))
        if w.result:
            print("console tail:\n" + "\n".join(line[:300] for line in w.result.lines()[-40:]))
        return 1
    print(f"ok: {a.scenario}")
    return 0
