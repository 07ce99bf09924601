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
    test_addons.py --scenario NAME --target-dir BUILD/target --source-dir . [--serial-log PATH]

Needs swtpm, tpm2-tools, sbsign, openssl, dosfstools and mtools.
"""

import os
import random
import sys
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pcr_predict  # noqa: E402
import scenario  # noqa: E402
from scenario import (ACCESS_DENIED, DROP_IN, GLOBAL_ADDONS, PROBE_INITRD, STUB_STATUS_TEXT, TPM_REPORT,  # noqa: E402
                      expect_load_options, expect_messages)

UNAME = "6.1.0-test-arm64"


def probe_image(w, *items):
    return w.assemble("uki.efi", ("section", f".linux:{w.probe()}"), *items)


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
            (GLOBAL_ADDONS, "b.addon.efi", w.addon("b", text("global=b"))),
            (GLOBAL_ADDONS, "FOO.ADDON.EFI", w.addon("FOO", text("\tglobal=FOO\t\tcase \n"))),
            (GLOBAL_ADDONS, "C.addon.efi", w.addon("C", text("global=C"))),
            (GLOBAL_ADDONS, "x.addon.efi", uki),
            (GLOBAL_ADDONS, ".hidden.addon.efi", w.addon("hidden", text("decoy=hidden"))),
            (GLOBAL_ADDONS, "\u00e9.addon.efi", w.addon("e-acute", text("decoy=non-ascii"))),
            (GLOBAL_ADDONS, "y.addon.efi.bak", w.addon("bak", text("decoy=suffix"))),
            (GLOBAL_ADDONS + "\\d.addon.efi", "inner.addon.efi", inner),
            (DROP_IN, "z.addon.efi", w.addon("z", text("dropin=z"))),
            (DROP_IN, "blank.addon.efi", w.addon("blank", text(" \t "))),
            (DROP_IN, "a.addon.efi", w.addon("a", text("dropin=a"), ("text", f".uname:{UNAME[:5]}"))),
            (DROP_IN, "m.addon.efi", w.addon("m", text("decoy=uname"), ("text", ".uname:6.1.0-other-arm64"))),
    ]
    texts = ["global=C", "\tglobal=FOO\t\tcase \n", "global=b", "dropin=a", " \t ", "dropin=z"]
    want = pcr_predict.tidy_command_line(IMAGE_CMDLINE) + " " + pcr_predict.addon_cmdline_text(texts)
    w.expect(want == "image line global=C global=FOO  case global=b dropin=a  dropin=z", f"oracle says {want!r}")
    r = w.launch_beside(image, addons)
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
            (GLOBAL_ADDONS, "g2.addon.efi", w.addon("g2", sec(".ucode", "g2.u"))),
            (GLOBAL_ADDONS, "g1.addon.efi", w.addon("g1", sec(".initrd", "g1.i"), sec(".ucode", "g1.u"))),
            (DROP_IN, "d2.addon.efi", w.addon("d2", sec(".initrd", "d2.i"))),
            (DROP_IN, "d1.addon.efi", w.addon("d1", sec(".ucode", "d1.u"), sec(".initrd", "d1.i"))),
    ]
    pad4 = lambda b: b + b"\0" * (-len(b) % 4)  # noqa: E731
    joined = b"".join(pad4(blob[k]) for k in ("d1.u", "g2.u", "g1.u", "ucode", "initrd", "g1.i", "d1.i", "d2.i"))
    r = w.launch_beside(image, addons)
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
    image = w.assemble("uki.efi", *scenario.kernel_image_items(cmdline=TPM_REPORT))
    addons = [(GLOBAL_ADDONS, "global.addon.efi", w.addon("global", ("text", f".cmdline:{texts[0]}"))),
              (DROP_IN, "dropin.addon.efi", w.addon("dropin", ("text", f".cmdline:{texts[1]}")))]
    prediction = scenario.predict(image, extra_events=[pcr_predict.addon_cmdline_event(texts)])
    r = w.launch_beside(image, addons, with_tpm=True, stop_on="INIT end")
    want = f"{TPM_REPORT} {pcr_predict.addon_cmdline_text(texts)}"
    report = scenario.expect_init(w, r, want)
    scenario.expect_measurements(w, report, prediction)
    expect_messages(w, r, [])


def secure_boot(w):
    """Secure Boot (snakeoil): signed launcher and image (probe, .cmdline), a signed and an
    unsigned addon in \\loader\\addons and a signed one in the drop-in directory. Guest: the signed
    addons' text after the image's; the stub names the unsigned one, which the firmware refused."""
    image = probe_image(w, ("text", f".cmdline:{IMAGE_CMDLINE}"))
    text = lambda t: ("text", f".cmdline:{t}")  # noqa: E731
    addons = [(GLOBAL_ADDONS, "bad.addon.efi", w.addon("bad", text("unsigned=yes"))),
              (GLOBAL_ADDONS, "good.addon.efi", w.sign(w.addon("good", text("signed=global")))),
              (DROP_IN, "dropin.addon.efi", w.sign(w.addon("dropin", text("signed=dropin"))))]
    r = w.launch_beside(image, addons, secure_boot=True)
    expect_load_options(w, r, "image line signed=global signed=dropin")
    # AAVMF's loader refuses an image that fails verification with EFI_ACCESS_DENIED, the status
    # its boot manager also reports for an unsigned boot file.
    expect_messages(w, r, [f"Failed to read 'bad.addon.efi' from '{GLOBAL_ADDONS}\\bad.addon.efi', ignoring: "
                           f"{STUB_STATUS_TEXT[ACCESS_DENIED]}"])


SCENARIOS = {
        "addons-cmdline-order": cmdline_order,
        "addons-initrd-order": initrd_order,
        "addons-kernel-pcr12": kernel_pcr12,
        "addons-secure-boot": secure_boot,
}
KERNEL_SCENARIOS = {"addons-kernel-pcr12"}


def main(argv=None):
    return scenario.main(argv, __doc__, SCENARIOS, KERNEL_SCENARIOS)


if __name__ == "__main__":
    sys.exit(main())
