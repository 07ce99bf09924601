#!/usr/bin/python3
"""End-to-end scenarios of the machine's hardware identity under QEMU and AAVMF, one scenario per
run: the SMBIOS strings that QEMU's -smbios option gives the firmware (AAVMF publishes them through
an SMBIOS 3 entry point) reach the stub.

The OEM string "io.trelvex.stub.kernel-cmdline-extra=VALUE" (type 11) appends VALUE to the
kernel's command line, after the image's ".cmdline", and measures it into PCR 12 as a command-line
event of its own (pcr_predict.load_options_event); Debian's kernel shows the result in
/proc/cmdline, and a software TPM holds PCRs 11 and 12 and the event log as pcr_predict computes
them. Without the OEM string nothing is appended or measured.

    test_hwid.py --list
    test_hwid.py --scenario NAME --stub trelvexaa64.efi.stub --probe-dir TARGET/target-probe \\
        --launcher TARGET/target-launcher/launcher.efi --assembler tools/uki-assemble [--serial-log PATH]

Needs swtpm, tpm2-tools, dosfstools and mtools.
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pcr_predict  # noqa: E402
import qemu  # noqa: E402
import scenario  # noqa: E402
from scenario import BOOT_PATH  # noqa: E402
import test_measured  # noqa: E402
from test_measured import TPM_REPORT, stub_messages  # noqa: E402

CMDLINE_EXTRA_KEY = "io.trelvex.stub.kernel-cmdline-extra"


class World(test_measured.World):
    pass


def cmdline_extra_boot(w, oem_strings, appended):
    """Disk: stub + Debian's kernel + initramfs + .cmdline TPM_REPORT; QEMU: the OEM strings; a
    software TPM. Guest: /proc/cmdline is the image's text, then appended when it is not None;
    PCRs 11 and 12 and their events as predicted, with appended's event in PCR 12."""
    image = w.assemble("uki.efi", *test_measured.kernel_image_items(cmdline=TPM_REPORT))
    with open(image, "rb") as f:
        extra = [pcr_predict.load_options_event(appended)] if appended is not None else []
        prediction = pcr_predict.predict(f.read(), extra_events=extra)
    smbios = qemu.smbios_oem_strings(*oem_strings) if oem_strings else ()
    r = w.boot([(image, BOOT_PATH)], with_tpm=True, stop_on="INIT end", extra_args=smbios)
    want = TPM_REPORT + (f" {appended}" if appended is not None else "")
    report = test_measured.expect_init(w, r, want)
    test_measured.expect_measurements(w, report, prediction)
    w.expect(stub_messages(r.lines()) == [], f"stub messages {stub_messages(r.lines())}")


def cmdline_extra(w):
    """QEMU: OEM strings "vendor.other=1" and the key with "hold.extra=1". Guest: the image's text,
    one space, hold.extra=1; PCR 12 holds that text's event alone."""
    cmdline_extra_boot(w, ["vendor.other=1", f"{CMDLINE_EXTRA_KEY}=hold.extra=1"], "hold.extra=1")


def cmdline_extra_absent(w):
    """QEMU: an OEM string of another key only. Guest: the image's text alone; PCR 12 empty."""
    cmdline_extra_boot(w, [f"{CMDLINE_EXTRA_KEY}s=decoy"], None)


SCENARIOS = {
        "hwid-cmdline-extra": cmdline_extra,
        "hwid-cmdline-extra-absent": cmdline_extra_absent,
}
KERNEL_SCENARIOS = set(SCENARIOS)


def main(argv=None):
    return scenario.main(argv, __doc__, "hwid", SCENARIOS, KERNEL_SCENARIOS, World, launcher=True)


if __name__ == "__main__":
    sys.exit(main())
