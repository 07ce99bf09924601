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
    test_measured.py --scenario NAME --target-dir BUILD/target --source-dir . [--serial-log PATH]

Needs swtpm, tpm2-tools (tpm2_eventlog), sbsign and openssl.
"""

import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fetch_kernel  # noqa: E402
import pcr_predict  # noqa: E402
import scenario  # noqa: E402
from scenario import (NO_OPTIONS, TPM_REPORT, Start, expect_init, expect_load_options,  # noqa: E402
                      expect_measurements, expect_messages, kernel_image_items, u16)


def measured_boot(w, items, cmdline, start=NO_OPTIONS, profile=0, passed=None, secure_boot=False):
    """Boots the image of items with a TPM; the kernel must see cmdline and the measurements be
    those predicted for the profile and the passed command line that the stub accepts."""
    image = w.assemble("uki.efi", *items)
    prediction = scenario.predict(image, profile=profile, cmdline=passed)
    r = w.launch(image, start, secure_boot=secure_boot, with_tpm=True, stop_on="INIT end")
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
    r = w.boot([(image, scenario.BOOT_PATH)], stop_on="INIT end", timeout=240)
    report = expect_init(w, r, TPM_REPORT)
    w.expect(report.tpm_present is False, f"tpm present={report.tpm_present}, wanted 0")
    expect_messages(w, r, [])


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


# The text an attacker would pass to a signed image: "@4294967295" selects the base sections
# alone, so a ".cmdline" that only profiles hold is not among the selected sections.
BASE_ONLY_ATTACK = f"@{pcr_predict.PROFILE_BASE_ONLY} init=/bin/sh"


def sb_kernel_profile_refused(w):
    """Secure Boot: signed launcher and image of the kernel whose only .cmdline is in its one
    profile, started with BASE_ONLY_ATTACK. Guest: /proc/cmdline is empty: the passed text is
    refused, and the selected base sections hold no .cmdline to fall back on."""
    items = kernel_image_items() + [("profile", "ID=only"), ("text", ".cmdline:chosen=profile")]
    r = w.launch(w.assemble("uki.efi", *items), Start("options", BASE_ONLY_ATTACK), secure_boot=True,
                 stop_on="INIT end", timeout=240)
    expect_init(w, r, "")
    expect_messages(w, r, [])


# ---------------------------------------------------------------------------------------------
# Command-line sources with the probe as the kernel


BUILTIN = "  builtin\tline "        # the image's ".cmdline": tidied, it reads "builtin line"
PROFILE_CMDLINES = ("profile=0", "profile=1", "profile=2")


def probe_image(w, kind):
    """"plain": stub + probe; "builtin": with the .cmdline BUILTIN; "profiles": three profiles,
    profile N with the .cmdline "profile=N"; "bare-profiles": three profiles, no .cmdline
    anywhere."""
    items = [("section", f".linux:{w.probe()}")]
    if kind == "builtin":
        items.append(("text", f".cmdline:{BUILTIN}"))
    elif kind == "profiles":
        for n, text in enumerate(PROFILE_CMDLINES):
            items += [("profile", f"ID=p{n}"), ("text", f".cmdline:{text}")]
    elif kind == "bare-profiles":
        for n in range(len(PROFILE_CMDLINES)):
            items += [("profile", f"ID=p{n}"), ("text", f".osrel:ID=p{n}\n")]
    return w.assemble("uki.efi", *items)


# (name, Secure Boot, image, how it is started, the command line the kernel must be handed or
#  None for none). The rules: shell arguments (after Argv[0]) win over load options and are
# joined by single spaces, untidied; load options starting with a code unit up to 0x1F count as
# none; a leading "@N" followed by a space or the end selects profile N and is dropped; load
# options are tidied (leading and trailing control characters dropped, each inner one a space);
# a passed text that is not empty wins over ".cmdline", except with Secure Boot on and a
# ".cmdline" anywhere in the image (among the base sections or in any profile, selected or
# not); otherwise the selected profile's ".cmdline", tidied, or nothing.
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
        ("off-profiles-base-passed", False, "profiles", Start("options", BASE_ONLY_ATTACK), "init=/bin/sh"),
        ("sb-profiles-base-passed", True, "profiles", Start("options", BASE_ONLY_ATTACK), None),
        ("sb-bare-profiles-base-passed", True, "bare-profiles", Start("options", BASE_ONLY_ATTACK), "init=/bin/sh"),
]


def cmdline_case(case):
    name, secure_boot, kind, start, want = case

    def run(w):
        r = w.launch(probe_image(w, kind), start, secure_boot=secure_boot, stop_on="PROBE end", timeout=120)
        # The kernel gets the text as UTF-16 with its NUL, or no load options at all.
        expect_load_options(w, r, want)
        expect_messages(w, r, [])
    return run


SCENARIOS = {
        "measured-all-sections": measured_all_sections,
        "measured-pcrsig": measured_pcrsig,
        "measured-vsize": measured_vsize,
        "measured-profile": measured_profile,
        "measured-no-tpm": measured_no_tpm,
        "cmdline-kernel-sb-refused": sb_kernel_refused,
        "cmdline-kernel-sb-accepted": sb_kernel_accepted,
        "cmdline-kernel-sb-profile-refused": sb_kernel_profile_refused,
        **{f"cmdline-{c[0]}": cmdline_case(c) for c in CMDLINE_CASES},
}
KERNEL_SCENARIOS = {"measured-all-sections", "measured-pcrsig", "measured-vsize", "measured-profile",
                    "measured-no-tpm", "cmdline-kernel-sb-refused", "cmdline-kernel-sb-accepted",
                    "cmdline-kernel-sb-profile-refused"}


def main(argv=None):
    return scenario.main(argv, __doc__, SCENARIOS, KERNEL_SCENARIOS)


if __name__ == "__main__":
    sys.exit(main())
