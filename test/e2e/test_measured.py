#!/usr/bin/python3
"""End-to-end scenarios of measured boot and of the kernel command line, under QEMU and AAVMF
with a private software TPM (swtpm), one scenario per run.

Measured boots put a unified image of the stub, Debian's kernel and the busybox initramfs on the
ESP; the initramfs's /init prints PCRs 11 to 13 and the firmware's event log (when the command
line holds init.tpm=1 init.eventlog=1). The PCR values must be what pcr_predict computes from the
image file and the expected command line; tpm2_eventlog's reading of the log must show the
predicted events (type, PCR, description, digest) and replay to the PCRs the guest read.

Command-line scenarios start the image through the launcher (load options), from the firmware's
UEFI shell (shell arguments, by a \\startup.nsh) or with Secure Boot on, and compare what the
kernel is handed (the probe's load options, or the kernel's /proc/cmdline) with the expected
text of each case, written out in the table below.

    test_measured.py --list
    test_measured.py --scenario NAME --stub trelvexaa64.efi.stub --probe-dir TARGET/target-probe \\
        --launcher TARGET/target-launcher/launcher.efi --assembler tools/uki-assemble [--serial-log PATH]

Needs swtpm, tpm2-tools (tpm2_eventlog), sbsign and openssl.
"""

import dataclasses
import os
import re
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fetch_kernel  # noqa: E402
import mkdisk  # noqa: E402
import pcr_predict  # noqa: E402
import qemu  # noqa: E402
import scenario  # noqa: E402
from scenario import BOOT_PATH, STUB_LOG  # noqa: E402
import swtpm  # noqa: E402

IMAGE_PATH = "\\EFI\\Linux\\uki.efi"
# What the initramfs's /init needs on the command line to report the PCRs and the event log.
TPM_REPORT = "init.tpm=1 init.eventlog=1"
PROBE_OPTIONS = re.compile(r"^PROBE load-options size=(\d+) hex=([0-9a-f]*)$")


class World(scenario.World):
    def boot(self, files, firmware="plain", with_tpm=False, stop_on=None, timeout=240, dirs=(), extra_args=()):
        disk = self.path("disk.img")
        mkdisk.build_disk(disk, files, dirs)
        def attempt():
            run = lambda extra: qemu.run([disk], firmware=firmware, timeout=timeout, stop_on=stop_on,  # noqa: E731
                                         extra_args=tuple(extra_args) + tuple(extra),
                                         serial_log=self.args.serial_log)
            if not with_tpm:
                return run(())
            with swtpm.tpm() as t:
                return run(t.qemu_args)

        result = attempt()
        # Under heavy load the firmware now and then stalls before its boot manager starts, so
        # before anything of the disk ran: that run says nothing about the image; boot it again.
        if result.timed_out and "BdsDxe:" not in result.text:
            print("note: the firmware stalled before its boot manager; booting again", file=sys.stderr)
            result = attempt()
        if result.timed_out:
            self.failures.append(f"no end within {timeout} s")
        self.result = result
        return result



def stub_messages(lines):
    return [m.group(1) for m in map(STUB_LOG.match, lines) if m]


# ---------------------------------------------------------------------------------------------
# How the image is started


@dataclasses.dataclass(frozen=True)
class Start:
    """How the image is started. how "none": the launcher starts it without load options;
    "options": with TEXT as UTF-16 load options with their NUL; "raw": with exactly the bytes of
    the hex TEXT; "shell": the firmware's shell runs "fs0:\\EFI\\Linux\\uki.efi TEXT" from \\startup.nsh."""
    how: str
    text: str = ""


NO_OPTIONS = Start("none")


def boot_files(w, image, start, secure_boot):
    """The ESP's files for starting image as start says; under Secure Boot the image and the
    launcher are signed."""
    if secure_boot:
        image = w.sign(image)
    if start.how == "shell":
        # No boot file: the boot manager falls back to the built-in shell, which runs this.
        return [(image, IMAGE_PATH), (w.write("startup.nsh", f"fs0:{IMAGE_PATH} {start.text}\r\n"), "\\startup.nsh")]
    launcher = w.sign(w.args.launcher) if secure_boot else w.args.launcher
    cfg = [f"image={IMAGE_PATH}"]
    if start.how == "options":
        cfg.append(f"options={start.text}")
    elif start.how == "raw":
        cfg.append(f"options-raw-hex={start.text}")
    return [(launcher, BOOT_PATH), (image, IMAGE_PATH), (w.write("launcher.cfg", "\n".join(cfg) + "\n"), "\\launcher.cfg")]


def u16(text):
    return text.encode("utf-16-le")


# ---------------------------------------------------------------------------------------------
# The kernel's report and the measurements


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


def measured_boot(w, items, cmdline, start=NO_OPTIONS, profile=0, passed=None, secure_boot=False):
    """Boots the image of items with a TPM; the kernel must see cmdline and the measurements be
    those predicted for the profile and the passed command line that the stub accepts."""
    image = w.assemble("uki.efi", *items)
    with open(image, "rb") as f:
        prediction = pcr_predict.predict(f.read(), profile=profile, cmdline=passed)
    r = w.boot(boot_files(w, image, start, secure_boot), firmware="snakeoil" if secure_boot else "plain",
               with_tpm=True, stop_on="INIT end")
    expect_measurements(w, expect_init(w, r, cmdline), prediction)
    return prediction


def empty_cpio():
    """A newc archive of the trailer alone: a microcode initrd the kernel unpacks as nothing."""
    return fetch_kernel.cpio_newc([])


def tiny_bmp():
    """A 2×2 24-bit BMP picture."""
    pixels = (b"\x00\x00\xff\x00\xff\x00" + b"\0\0") + (b"\xff\x00\x00\xff\xff\xff" + b"\0\0")
    header = struct.pack("<2sIHHI", b"BM", 14 + 40 + len(pixels), 0, 0, 14 + 40)
    info = struct.pack("<IiiHHIIiiII", 40, 2, 2, 1, 24, 0, len(pixels), 2835, 2835, 0, 0)
    return header + info + pixels


def measured_all_sections(w):
    """Disk: stub + kernel with every section the assembler makes that the kernel tolerates: a
    trailer-only cpio as .ucode, a BMP as .splash, bytes that are no devicetree as .dtb, and one
    profile whose .cmdline overlays the base one. Guest: the profile's command line; PCR 11 holds
    name and content of every section (.profile included) in index order, PCR 12 nothing."""
    cmdline = f"{TPM_REPORT} measured=all"
    items = kernel_image_items(cmdline="base-cmdline-overlaid") + [
            ("text", ".osrel:ID=trelvex-test\nNAME=\"Measured test\"\n"),
            ("section", f".ucode:{w.write('ucode.cpio', empty_cpio())}"),
            ("section", f".splash:{w.write('splash.bmp', tiny_bmp())}"),
            ("section", f".dtb:{w.write('not.dtb', bytes(range(256)) * 3)}"),
            ("text", ".uname:6.1.0-test-arm64"),
            ("text", ".sbat:sbat,1,SBAT Version,sbat,1,https://example.invalid/sbat\n"),
            ("text", ".pcrpkey:-----BEGIN PUBLIC KEY-----\nMFkwEwYHKoZIzj0CAQ==\n-----END PUBLIC KEY-----\n"),
            ("profile", "ID=only\nTITLE=The one profile"),
            ("text", f".cmdline:{cmdline}")]
    p = measured_boot(w, items, cmdline)
    w.expect(set(p.sections) == {".linux", ".osrel", ".cmdline", ".initrd", ".ucode", ".splash", ".dtb",
                                 ".uname", ".sbat", ".pcrpkey", ".profile"}, f"sections {sorted(p.sections)}")


def measured_pcrsig(w):
    """Disk: stub + kernel + .cmdline + .pcrsig. Guest: no event names .pcrsig; PCR 11 as
    predicted without it."""
    items = kernel_image_items(cmdline=TPM_REPORT) + [
            ("text", ".pcrsig:{\"sha256\":[{\"pcrs\":[11],\"pkfp\":\"00\",\"pol\":\"00\",\"sig\":\"00\"}]}")]
    p = measured_boot(w, items, TPM_REPORT)
    w.expect(".pcrsig" in p.sections, "the prediction did not see .pcrsig in the image")


def measured_vsize(w):
    """Disk: stub + kernel as a .linux whose VirtualSize exceeds its data by an odd amount.
    Guest: the kernel boots; the .linux content event covers VirtualSize bytes (zero tail)."""
    kernel, _ = fetch_kernel.fetch()
    vsize = os.path.getsize(kernel) + 0x12345
    p = measured_boot(w, kernel_image_items(cmdline=TPM_REPORT, linux_vsize=vsize), TPM_REPORT)
    linux = p.sections[".linux"]
    w.expect(linux.virtual_size == vsize and linux.raw_size < vsize,
             f".linux VirtualSize {linux.virtual_size:#x} raw {linux.raw_size:#x}, wanted {vsize:#x} above raw")


def measured_profile(w):
    """Disk: launcher + an image of two profiles, started with "@1 TEXT". Guest: TEXT as the
    command line; PCR 12 holds the profile event (tag, text 1), then TEXT; PCR 11 profile 1's
    sections over the base ones."""
    passed = f"{TPM_REPORT} chosen=one"
    items = kernel_image_items() + [
            ("profile", "ID=zero"), ("text", ".cmdline:chosen=zero"),
            ("profile", "ID=one"), ("text", ".cmdline:chosen=one-builtin"), ("text", ".osrel:ID=one\n")]
    p = measured_boot(w, items, passed, Start("options", f"@1 {passed}"), profile=1, passed=passed)
    w.expect([e.event_type for e in p.events_of(pcr_predict.PCR_KERNEL_PARAMETERS)] ==
             [pcr_predict.EV_EVENT_TAG, pcr_predict.EV_IPL], "the prediction lacks the profile event")


def measured_no_tpm(w):
    """Disk: stub + kernel + .cmdline, on a machine without a TPM. Guest: the kernel boots and
    finds no TPM; the stub logged nothing."""
    image = w.assemble("uki.efi", *kernel_image_items(cmdline=TPM_REPORT))
    r = w.boot([(image, BOOT_PATH)], stop_on="INIT end")
    report = expect_init(w, r, TPM_REPORT)
    w.expect(report.tpm_present is False, f"tpm present={report.tpm_present}, wanted 0")
    w.expect(stub_messages(r.lines()) == [], f"stub messages {stub_messages(r.lines())}")


# Secure Boot on, with the kernel: what /proc/cmdline shows and what PCR 12 holds agree with the
# rule that a passed command line is dropped when the image has ".cmdline".
def sb_kernel_refused(w):
    """Secure Boot: signed launcher and image with .cmdline, passed text. Guest: the built-in
    text; PCR 12 holds nothing."""
    builtin = f"{TPM_REPORT} from=builtin"
    measured_boot(w, kernel_image_items(cmdline=builtin), builtin, Start("options", f"{TPM_REPORT} from=passed"),
                  secure_boot=True)


def sb_kernel_accepted(w):
    """Secure Boot: signed launcher and image without .cmdline, passed text. Guest: the passed
    text, measured into PCR 12."""
    passed = f"{TPM_REPORT} from=passed"
    measured_boot(w, kernel_image_items(), passed, Start("options", passed), passed=passed, secure_boot=True)


# ---------------------------------------------------------------------------------------------
# Command-line sources with the probe as the kernel


BUILTIN = "  builtin\tline "        # the image's ".cmdline": tidied, it reads "builtin line"
PROFILE_CMDLINES = ("profile=0", "profile=1", "profile=2")


def probe_image(w, kind):
    """"plain": stub + probe; "builtin": with the .cmdline BUILTIN; "profiles": three profiles,
    profile N with the .cmdline "profile=N"."""
    items = [("section", f".linux:{w.probe()}")]
    if kind == "builtin":
        items.append(("text", f".cmdline:{BUILTIN}"))
    elif kind == "profiles":
        for n, text in enumerate(PROFILE_CMDLINES):
            items += [("profile", f"ID=p{n}"), ("text", f".cmdline:{text}")]
    return w.assemble("uki.efi", *items)


# (name, Secure Boot, image, how it is started, the command line the kernel must be handed or
#  None for none). The rules: shell arguments (after Argv[0]) win over load options and are
# joined by single spaces, untidied; load options starting with a code unit up to 0x1F count as
# none; a leading "@N" followed by a space or the end selects profile N and is dropped; load
# options are tidied (leading and trailing control characters dropped, each inner one a space);
# a passed text that is not empty wins over ".cmdline", except with Secure Boot on and a
# ".cmdline" present; otherwise the selected profile's ".cmdline", tidied, or nothing.
CMDLINE_CASES = [
        ("off-builtin-passed", False, "builtin", Start("options", "passed text"), "passed text"),
        ("off-builtin-none", False, "builtin", NO_OPTIONS, "builtin line"),
        ("off-plain-passed", False, "plain", Start("options", "passed text"), "passed text"),
        ("off-plain-none", False, "plain", NO_OPTIONS, None),
        ("off-control-start", False, "builtin", Start("raw", u16("\x01passed").hex()), "builtin line"),
        ("off-tidy", False, "plain", Start("options", " \t a\tb  c \x7f"), "a b  c"),
        ("off-profile-text", False, "profiles", Start("options", "@2 text"), "text"),
        ("off-profile-alone", False, "profiles", Start("options", "@2"), "profile=2"),
        ("off-profile-none", False, "profiles", NO_OPTIONS, "profile=0"),
        ("off-profile-not-selector", False, "profiles", Start("options", "@2x text"), "@2x text"),
        ("shell-args", False, "builtin", Start("shell", "a b c"), "a b c"),
        ("shell-profile", False, "profiles", Start("shell", "@1 x"), "x"),
        ("shell-profile-alone", False, "profiles", Start("shell", "@1"), "profile=1"),
        ("sb-builtin-passed", True, "builtin", Start("options", "passed text"), "builtin line"),
        ("sb-builtin-none", True, "builtin", NO_OPTIONS, "builtin line"),
        ("sb-plain-passed", True, "plain", Start("options", "passed text"), "passed text"),
        ("sb-plain-none", True, "plain", NO_OPTIONS, None),
        ("sb-profile-text", True, "profiles", Start("options", "@2 text"), "profile=2"),
]


def cmdline_case(case):
    name, secure_boot, kind, start, want = case

    def scenario(w):
        files = boot_files(w, probe_image(w, kind), start, secure_boot)
        r = w.boot(files, firmware="snakeoil" if secure_boot else "plain", stop_on="PROBE end", timeout=120)
        got = [m.groups() for m in map(PROBE_OPTIONS.match, r.lines()) if m]
        if not w.expect(len(got) == 1, f"probe load-options records {got}"):
            return
        size, data = int(got[0][0]), bytes.fromhex(got[0][1])
        w.expect(size == len(data), f"load options size={size} with {len(data)} bytes")
        # The kernel gets the text as UTF-16 with its NUL, or no load options at all.
        wanted = b"" if want is None else u16(want) + b"\0\0"
        w.expect(data == wanted, f"load options {data.decode('utf-16-le', 'replace')!r} ({data.hex()}), "
                 f"wanted {want!r} ({wanted.hex()})")
        w.expect(stub_messages(r.lines()) == [], f"stub messages {stub_messages(r.lines())}")
    return scenario


SCENARIOS = {
        "measured-all-sections": measured_all_sections,
        "measured-pcrsig": measured_pcrsig,
        "measured-vsize": measured_vsize,
        "measured-profile": measured_profile,
        "measured-no-tpm": measured_no_tpm,
        "cmdline-kernel-sb-refused": sb_kernel_refused,
        "cmdline-kernel-sb-accepted": sb_kernel_accepted,
        **{f"cmdline-{c[0]}": cmdline_case(c) for c in CMDLINE_CASES},
}
KERNEL_SCENARIOS = {"measured-all-sections", "measured-pcrsig", "measured-vsize", "measured-profile",
                    "measured-no-tpm", "cmdline-kernel-sb-refused", "cmdline-kernel-sb-accepted"}


def main(argv=None):
    return scenario.main(argv, __doc__, "measured", SCENARIOS, KERNEL_SCENARIOS, World, launcher=True)


if __name__ == "__main__":
    sys.exit(main())
