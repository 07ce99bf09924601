#!/usr/bin/python3
"""End-to-end scenarios of the machine's hardware identity under QEMU and AAVMF, one scenario per
run: the SMBIOS strings that QEMU's -smbios option gives the firmware (AAVMF publishes them through
an SMBIOS 3 entry point) reach the stub.

The OEM string "io.trelvex.stub.kernel-cmdline-extra=VALUE" (type 11) appends VALUE to the
kernel's command line, after the image's ".cmdline", and measures it into PCR 12 as a command-line
event of its own (pcr_predict.load_options_event); Debian's kernel shows the result in
/proc/cmdline, and a software TPM holds PCRs 11 and 12 and the event log as pcr_predict computes
them. Without the OEM string nothing is appended or measured.

The System Information (type 1) and Baseboard (type 2) strings give the machine its hardware IDs.
With ACPI on the firmware publishes no devicetree, so of an image's ".dtbauto" candidates the one
whose root "compatible" equals the string that this machine's ".hwids" entry names is installed
and measured into PCR 11 (the candidates are copies of the devicetree QEMU makes for the machine,
with another root "compatible" and a marker, as test_devicetree makes them; the verdict on each
comes from fdtget). The ".hwids" section is built by the assembler from a description of entries
for CHID types computed from the strings given to QEMU. With other strings no entry matches: the
stub says so once, and the kernel boots with the image's ".dtb".

    test_hwid.py --list
    test_hwid.py --scenario NAME --target-dir BUILD/target --source-dir . [--serial-log PATH]

Needs swtpm, tpm2-tools, dtc and fdtget (device-tree-compiler), dosfstools and mtools.
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pcr_predict  # noqa: E402
import qemu  # noqa: E402
import scenario  # noqa: E402
from scenario import BOOT_PATH, TPM_REPORT, expect_init, expect_measurements, expect_messages  # noqa: E402
import test_devicetree  # noqa: E402
from test_devicetree import expect_kernel_marker, kernel_devicetree, machine_dtb, marked, read, root_compatible  # noqa: E402

CMDLINE_EXTRA_KEY = "io.trelvex.stub.kernel-cmdline-extra"


def cmdline_extra_boot(w, oem_strings, appended):
    """Disk: stub + Debian's kernel + initramfs + .cmdline TPM_REPORT; QEMU: the OEM strings; a
    software TPM. Guest: /proc/cmdline is the image's text, then appended when it is not None;
    PCRs 11 and 12 and their events as predicted, with appended's event in PCR 12."""
    image = w.assemble("uki.efi", *scenario.kernel_image_items(cmdline=TPM_REPORT))
    extra = [pcr_predict.load_options_event(appended)] if appended is not None else []
    prediction = scenario.predict(image, extra_events=extra)
    smbios = qemu.smbios_oem_strings(*oem_strings) if oem_strings else ()
    r = w.boot([(image, BOOT_PATH)], with_tpm=True, stop_on="INIT end", extra_args=smbios)
    want = TPM_REPORT + (f" {appended}" if appended is not None else "")
    expect_measurements(w, expect_init(w, r, want), prediction)
    expect_messages(w, r, [])


def cmdline_extra(w):
    """QEMU: OEM strings "vendor.other=1" and the key with "hold.extra=1". Guest: the image's text,
    one space, hold.extra=1; PCR 12 holds that text's event alone."""
    cmdline_extra_boot(w, ["vendor.other=1", f"{CMDLINE_EXTRA_KEY}=hold.extra=1"], "hold.extra=1")


def cmdline_extra_absent(w):
    """QEMU: an OEM string of another key only. Guest: the image's text alone; PCR 12 empty."""
    cmdline_extra_boot(w, [f"{CMDLINE_EXTRA_KEY}s=decoy"], None)


# The machine's identification strings, as QEMU's -smbios option sets them, and a second machine.
MACHINE = {"manufacturer": "Trelvex Labs", "family": "Hold Family", "product-name": "Hold Board",
           "product-sku": "HB-0007", "baseboard-manufacturer": "Trelvex Boards", "baseboard-product": "HB Main"}
OTHER_MACHINE = dict(MACHINE, manufacturer="Other Maker", family="Other Family")
BOARD_A, BOARD_B = "trelvex,hold-board-a", "trelvex,hold-board-b"


def smbios_identity(fields):
    """The type 1 and type 2 structures holding the fields (commas doubled, as QEMU wants)."""
    v = {k: x.replace(",", ",,") for k, x in fields.items()}
    return ("-smbios", f"type=1,manufacturer={v['manufacturer']},product={v['product-name']},"
                       f"family={v['family']},sku={v['product-sku']}",
            "-smbios", f"type=2,manufacturer={v['baseboard-manufacturer']},product={v['baseboard-product']}")


def hwids_description(entries):
    """The assembler's description: one [entry] per (CHID type, compatible), the CHID computed
    from MACHINE's strings."""
    text = "# the test machine's hardware IDs\n"
    for chid_type, compatible in entries:
        text += f"[entry]\ncompatible = {compatible}\nchid = {chid_type}\n"
        text += "".join(f"{k} = {v}\n" for k, v in MACHINE.items())
    return text


def hwid_image(w, with_tpm):
    """The image: kernel, initramfs, .cmdline TPM_REPORT, .hwids with an entry for CHID type 11
    (manufacturer and family) naming BOARD_A and, after it, one for type 3 (all six strings)
    naming BOARD_B, the better-ranked one; then .dtbauto for BOARD_A and for BOARD_B and a .dtb,
    each a marked copy of the machine's devicetree. Returns (image, markers)."""
    machine = machine_dtb(w, acpi=True, with_tpm=with_tpm)
    markers = {k: f"{k}-{test_devicetree.tag()}" for k in ("a", "b", "plain")}
    a = marked(w, "a", machine, markers["a"], compatible=[BOARD_A, "linux,dummy-virt"])
    b = marked(w, "b", machine, markers["b"], compatible=[BOARD_B, "linux,dummy-virt"])
    plain = marked(w, "plain", machine, markers["plain"])
    hwids = w.write("hwids.txt", hwids_description([(11, BOARD_A), (3, BOARD_B)]))
    image = w.assemble("uki.efi", *scenario.kernel_image_items(cmdline=TPM_REPORT), ("hwids", hwids),
                       ("section", f".dtbauto:{a}"), ("section", f".dtbauto:{b}"), ("section", f".dtb:{plain}"))
    return image, markers


def dtbauto_by_hwid(w):
    """ACPI on, a software TPM, QEMU given MACHINE's strings. Disk: hwid_image. Guest: the kernel's
    devicetree is BOARD_B's candidate (its marker, and BOARD_B first in its root "compatible");
    PCRs 11 and 12 and the event log as predicted, with that candidate as the one .dtbauto of
    PCR 11 beside .hwids and .dtb; nothing logged."""
    image, markers = hwid_image(w, with_tpm=True)

    def accept(content, index):
        return root_compatible(w.write(f"candidate-{index}.dtb", content)) == BOARD_B

    prediction = scenario.predict(image, dtbauto_accept=accept)
    w.expect({".hwids", ".dtbauto", ".dtb"} <= set(prediction.sections), f"sections {sorted(prediction.sections)}")
    r = w.boot([(image, BOOT_PATH)], with_tpm=True, stop_on="INIT end", extra_args=smbios_identity(MACHINE))
    report = expect_init(w, r, TPM_REPORT)
    expect_kernel_marker(w, r, markers["b"])
    props = kernel_devicetree(w, r) or {}
    w.expect(props.get("compatible", b"").split(b"\0")[0] == BOARD_B.encode(),
             f"the kernel's root compatible is {props.get('compatible')!r}")
    expect_measurements(w, report, prediction)
    expect_messages(w, r, [])


def dtbauto_no_hwid_match(w):
    """ACPI on, QEMU given OTHER_MACHINE's strings. Disk: hwid_image. Guest: the kernel's
    devicetree is the .dtb; the stub said once that no entry matched."""
    image, markers = hwid_image(w, with_tpm=False)
    r = w.boot([(image, BOOT_PATH)], stop_on="INIT end", extra_args=smbios_identity(OTHER_MACHINE))
    expect_init(w, r, TPM_REPORT)
    expect_kernel_marker(w, r, markers["plain"])
    expect_messages(w, r, ["HWID matching failed, no DT blob will be selected: "
                           f"{scenario.STUB_STATUS_TEXT[scenario.NOT_FOUND]}"])


SCENARIOS = {
        "hwid-cmdline-extra": cmdline_extra,
        "hwid-cmdline-extra-absent": cmdline_extra_absent,
        "hwid-dtbauto": dtbauto_by_hwid,
        "hwid-dtbauto-no-match": dtbauto_no_hwid_match,
}
KERNEL_SCENARIOS = set(SCENARIOS)


def main(argv=None):
    return scenario.main(argv, __doc__, SCENARIOS, KERNEL_SCENARIOS)


if __name__ == "__main__":
    sys.exit(main())
