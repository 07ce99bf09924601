#!/usr/bin/python3
"""End-to-end scenarios of addons under QEMU and AAVMF, one scenario per run.

The image is installed as \\EFI\\Linux\\uki+3-0.efi and started by the launcher from there, so its
drop-in directory is \\EFI\\Linux\\uki.efi.extra.d (the boot counter "+3-0" left out); global
addons lie in \\loader\\addons. Addons are images of the assembler's --addon kind. What the guest
must report is worked out here from the rules for addons: which names are taken (not beginning
with ".", no directory, ASCII only, ending ".addon.efi" in any case), their order (global ones
first, each directory in UTF-16 code-unit order, so upper case before lower case), which are
refused (with ".linux"; a ".uname" that is no prefix-match of the image's; failing Secure Boot)
and what of them the kernel is handed: the command-line texts (pcr_predict.addon_cmdline_text)
after the image's own, the microcode addons last-loaded first before the image's ".ucode" and
".initrd", the initrd addons first-loaded first after them, each piece padded to 4 bytes. With
Debian's kernel and a software TPM, PCR 12 must hold the addons' text as pcr_predict predicts it.

    test_addons.py --list
    test_addons.py --scenario NAME --stub trelvexaa64.efi.stub --probe-dir TARGET/target-probe \\
        --launcher TARGET/target-launcher/launcher.efi --assembler tools/uki-assemble [--serial-log PATH]

Needs swtpm, tpm2-tools, sbsign, openssl, dosfstools and mtools.
"""

import os
import random
import re
import subprocess
import sys
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pcr_predict  # noqa: E402
import scenario  # noqa: E402
from scenario import BOOT_PATH  # noqa: E402
import test_measured  # noqa: E402
from test_measured import PROBE_OPTIONS, TPM_REPORT, stub_messages  # noqa: E402

IMAGE_PATH = "\\EFI\\Linux\\uki+3-0.efi"
DROP_IN = "\\EFI\\Linux\\uki.efi.extra.d"
GLOBAL = "\\loader\\addons"
UNAME = "6.1.0-test-arm64"
PROBE_INITRD = re.compile(r"^PROBE initrd .*$")
ACCESS_DENIED = 0x800000000000000F
STATUS_TEXT = {ACCESS_DENIED: "Access denied"}      # the stub's text of the status


class World(test_measured.World):
    def addon(self, name, *items):
        """An addon image of items: ("text", "NAME:TEXT") or ("section", "NAME:FILE")."""
        out = self.path(f"addon-{len(os.listdir(self.tmp))}-{name.encode().hex()}.efi")
        cmd = [sys.executable, self.args.assembler, "--addon", "--output", out]
        for kind, value in items:
            cmd += [f"--{kind}", value]
        subprocess.run(cmd, check=True, capture_output=True)
        return out

    def data(self, name, data):
        return self.write(f"data-{len(os.listdir(self.tmp))}-{name}", data)

    def launch(self, image, addons, secure_boot=False, with_tpm=False, stop_on="PROBE end", dirs=()):
        """Boots the launcher starting image from IMAGE_PATH without load options; addons are
        (ESP directory, name, file) in the order they are written to the disk; dirs are ESP
        directories made beside them (empty ones, say)."""
        launcher = self.args.launcher
        if secure_boot:
            image, launcher = self.sign(image), self.sign(launcher)
        cfg = self.write("launcher.cfg", f"image={IMAGE_PATH}\n")
        files = [(launcher, BOOT_PATH), (image, IMAGE_PATH), (cfg, "\\launcher.cfg")]
        files += [(src, f"{d}\\{name}") for d, name, src in addons]
        return self.boot(files, firmware="snakeoil" if secure_boot else "plain", with_tpm=with_tpm,
                         stop_on=stop_on, timeout=240 if with_tpm else 120, dirs=dirs)


def probe_image(w, *items):
    return w.assemble("uki.efi", ("section", f".linux:{w.probe()}"), *items)


def expect_load_options(w, result, want):
    """The probe was handed exactly want as UTF-16 with its NUL, or no load options for None."""
    got = [m.groups() for m in map(PROBE_OPTIONS.match, result.lines()) if m]
    if not w.expect(len(got) == 1, f"probe load-options records {got}"):
        return
    size, data = int(got[0][0]), bytes.fromhex(got[0][1])
    wanted = b"" if want is None else want.encode("utf-16-le") + b"\0\0"
    w.expect(size == len(data) and data == wanted,
             f"load options {data.decode('utf-16-le', 'replace')!r} (size={size}), wanted {want!r}")


def expect_messages(w, result, want):
    got = stub_messages(result.lines())
    w.expect(got == want, f"stub messages {got}, wanted {want}")


# ---------------------------------------------------------------------------------------------
# Scenarios


IMAGE_CMDLINE = " image\tline "        # tidied: "image line"


def cmdline_order(w):
    """Disk: image (probe, .cmdline, .uname UNAME); \\loader\\addons with b, FOO.ADDON.EFI and C
    (written in that order), a UKI named x.addon.efi, a dot-file, a non-ASCII name, a directory
    named d.addon.efi and a wrong suffix; the drop-in directory with z, an all-blank one, a
    (prefix-matching .uname), m (.uname of another release). Guest: the image's text, then C,
    FOO, b, a, the blank one, z; the stub names the UKI and the .uname mismatch."""
    text = lambda t: ("text", f".cmdline:{t}")  # noqa: E731
    image = probe_image(w, ("text", f".cmdline:{IMAGE_CMDLINE}"), ("text", f".uname:{UNAME}"))
    uki = w.assemble("x-uki.efi", ("section", f".linux:{w.probe()}"), ("text", ".cmdline:decoy=uki"))
    inner = w.addon("inner", text("decoy=inside-directory"))
    addons = [
            (GLOBAL, "b.addon.efi", w.addon("b", text("global=b"))),
            (GLOBAL, "FOO.ADDON.EFI", w.addon("FOO", text("\tglobal=FOO\t\tcase \n"))),
            (GLOBAL, "C.addon.efi", w.addon("C", text("global=C"))),
            (GLOBAL, "x.addon.efi", uki),
            (GLOBAL, ".hidden.addon.efi", w.addon("hidden", text("decoy=hidden"))),
            (GLOBAL, "\u00e9.addon.efi", w.addon("e-acute", text("decoy=non-ascii"))),
            (GLOBAL, "y.addon.efi.bak", w.addon("bak", text("decoy=suffix"))),
            (GLOBAL + "\\d.addon.efi", "inner.addon.efi", inner),
            (DROP_IN, "z.addon.efi", w.addon("z", text("dropin=z"))),
            (DROP_IN, "blank.addon.efi", w.addon("blank", text(" \t "))),
            (DROP_IN, "a.addon.efi", w.addon("a", text("dropin=a"), ("text", f".uname:{UNAME[:5]}"))),
            (DROP_IN, "m.addon.efi", w.addon("m", text("decoy=uname"), ("text", ".uname:6.1.0-other-arm64"))),
    ]
    texts = ["global=C", "\tglobal=FOO\t\tcase \n", "global=b", "dropin=a", " \t ", "dropin=z"]
    want = pcr_predict.tidy_command_line(IMAGE_CMDLINE) + " " + pcr_predict.addon_cmdline_text(texts)
    w.expect(want == "image line global=C global=FOO  case global=b dropin=a  dropin=z", f"oracle says {want!r}")
    r = w.launch(image, addons)
    expect_load_options(w, r, want)
    expect_messages(w, r, ["x.addon.efi is a UKI, not an addon, ignoring.",
                           ".uname mismatch between m.addon.efi and UKI, ignoring"])


def initrd_order(w):
    """Disk: image (probe, .ucode, .initrd); \\loader\\addons with g1 (.initrd, .ucode) and g2
    (.ucode); the drop-in directory with d1 (.initrd, .ucode) and d2 (.initrd); all of odd sizes.
    Guest: one initrd of d1, g2, g1 microcode, the image's .ucode and .initrd, then g1, d1, d2
    initrds, each padded with zeros to a multiple of 4 bytes."""
    blob = {k: random.randbytes(n) for k, n in [("ucode", 1001), ("initrd", 12345), ("g1.u", 37), ("g1.i", 1001),
                                                ("g2.u", 5), ("d1.u", 123), ("d1.i", 3), ("d2.i", 4098)]}
    sec = lambda name, key: ("section", f"{name}:{w.data(key, blob[key])}")  # noqa: E731
    image = probe_image(w, sec(".ucode", "ucode"), sec(".initrd", "initrd"))
    addons = [
            (GLOBAL, "g2.addon.efi", w.addon("g2", sec(".ucode", "g2.u"))),
            (GLOBAL, "g1.addon.efi", w.addon("g1", sec(".initrd", "g1.i"), sec(".ucode", "g1.u"))),
            (DROP_IN, "d2.addon.efi", w.addon("d2", sec(".initrd", "d2.i"))),
            (DROP_IN, "d1.addon.efi", w.addon("d1", sec(".ucode", "d1.u"), sec(".initrd", "d1.i"))),
    ]
    pad4 = lambda b: b + b"\0" * (-len(b) % 4)  # noqa: E731
    joined = b"".join(pad4(blob[k]) for k in ("d1.u", "g2.u", "g1.u", "ucode", "initrd", "g1.i", "d1.i", "d2.i"))
    r = w.launch(image, addons)
    got = [l for l in r.lines() if PROBE_INITRD.match(l)]
    want = f"PROBE initrd present=1 size={len(joined)} crc32={zlib.crc32(joined):08x}"
    w.expect(got == [want], f"probe initrd records {got}, wanted [{want!r}]")
    expect_load_options(w, r, None)
    expect_messages(w, r, [])


def kernel_pcr12(w):
    """Disk: image (Debian's kernel, initramfs, .cmdline TPM_REPORT) and one command-line addon in
    each directory; a software TPM. Guest: /proc/cmdline is the image's text and the addons'; PCR
    12 holds the addons' text alone (the built-in text is not measured there), as predicted."""
    texts = [" addon.global=1\t", "addon.dropin=2  x"]
    image = w.assemble("uki.efi", *test_measured.kernel_image_items(cmdline=TPM_REPORT))
    addons = [(GLOBAL, "global.addon.efi", w.addon("global", ("text", f".cmdline:{texts[0]}"))),
              (DROP_IN, "dropin.addon.efi", w.addon("dropin", ("text", f".cmdline:{texts[1]}")))]
    event = pcr_predict.addon_cmdline_event(texts)
    with open(image, "rb") as f:
        prediction = pcr_predict.predict(f.read(), extra_events=[event])
    r = w.launch(image, addons, with_tpm=True, stop_on="INIT end")
    want = f"{TPM_REPORT} {pcr_predict.addon_cmdline_text(texts)}"
    report = test_measured.expect_init(w, r, want)
    test_measured.expect_measurements(w, report, prediction)
    expect_messages(w, r, [])


def secure_boot(w):
    """Secure Boot (snakeoil): signed launcher and image (probe, .cmdline), a signed and an
    unsigned addon in \\loader\\addons and a signed one in the drop-in directory. Guest: the signed
    addons' text after the image's; the stub names the unsigned one, which the firmware refused."""
    image = probe_image(w, ("text", f".cmdline:{IMAGE_CMDLINE}"))
    text = lambda t: ("text", f".cmdline:{t}")  # noqa: E731
    addons = [(GLOBAL, "bad.addon.efi", w.addon("bad", text("unsigned=yes"))),
              (GLOBAL, "good.addon.efi", w.sign(w.addon("good", text("signed=global")))),
              (DROP_IN, "dropin.addon.efi", w.sign(w.addon("dropin", text("signed=dropin"))))]
    r = w.launch(image, addons, secure_boot=True)
    expect_load_options(w, r, "image line signed=global signed=dropin")
    # AAVMF's loader refuses an image that fails verification with EFI_ACCESS_DENIED, the status
    # its boot manager also reports for an unsigned boot file.
    expect_messages(w, r, [f"Failed to read 'bad.addon.efi' from '{GLOBAL}\\bad.addon.efi', ignoring: "
                           f"{STATUS_TEXT[ACCESS_DENIED]}"])


SCENARIOS = {
        "addons-cmdline-order": cmdline_order,
        "addons-initrd-order": initrd_order,
        "addons-kernel-pcr12": kernel_pcr12,
        "addons-secure-boot": secure_boot,
}
KERNEL_SCENARIOS = {"addons-kernel-pcr12"}


def main(argv=None):
    return scenario.main(argv, __doc__, "addons", SCENARIOS, KERNEL_SCENARIOS, World, launcher=True)


if __name__ == "__main__":
    sys.exit(main())
