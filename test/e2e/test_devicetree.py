#!/usr/bin/python3
"""End-to-end scenarios of the devicetree the stub hands the kernel, under QEMU and AAVMF, one
scenario per run.

With acpi=off the firmware publishes the devicetree QEMU made for the machine. That blob is
taken from QEMU itself (-machine dumpdtb= with the same machine options, the software TPM's
device included when the run has one), and each devicetree of a scenario is a copy of it with a
marker property "trelvex,marker" in the root node, added with dtc; a candidate for another board
gets another root "compatible" (fdtput). The firmware's root "compatible" is read from the dumped
blob with fdtget. Debian's kernel shows the devicetree it booted with under
/sys/firmware/devicetree/base, which the initramfs's /init prints (the marker tells which blob it
is); the probe prints where the devicetree table's blob lies, its size and its CRC-32.

What must happen: the image's ".dtb" is installed; devicetree addons (\\loader\\addons, then the
drop-in directory) are installed after it in load order, so the last one is the kernel's, and
each is measured into PCR 12 over the addon's section bytes (pcr_predict.addon_devicetree_events);
of several ".dtbauto" candidates the first whose first root "compatible" string equals the
firmware's is installed in preference to ".dtb", and it alone of them is measured into PCR 11;
candidates for other boards and blobs that are no devicetree are passed over without a message;
once the kernel returns, the firmware's own table is back; without a firmware devicetree (ACPI
on) no ".dtbauto" is chosen (there are no hardware IDs), and ".dtb" is used when present.

    test_devicetree.py --list
    test_devicetree.py --scenario NAME --target-dir BUILD/target --source-dir . [--serial-log PATH]

Needs dtc and fdtget (device-tree-compiler), swtpm, tpm2-tools, dosfstools and mtools.
"""

import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pcr_predict  # noqa: E402
import qemu  # noqa: E402
import scenario  # noqa: E402
from scenario import BOOT_PATH, DROP_IN, GLOBAL_ADDONS, TPM_REPORT, expect_init, expect_measurements, expect_messages  # noqa: E402
import swtpm  # noqa: E402

MARKER = "trelvex,marker"
INIT_DT_PROPERTY = re.compile(r"^INIT devicetree property name=(\S+) hex=([0-9a-f]*)$")
PROBE_DT = re.compile(r"^PROBE devicetree (present=0|present=1 address=0x[0-9a-f]+ size=\d+ crc32=[0-9a-f]{8})$")
KERNEL_TOOK_TABLE = "EFI stub: Using DTB from configuration table"
ACPI_OFF = {"extra_args": qemu.ACPI_OFF}  # the firmware then publishes the machine's devicetree


def machine_dtb(w, acpi=False, with_tpm=False):
    """The devicetree QEMU makes for this machine, as the firmware receives it."""
    out = w.path("machine.dtb")
    code, pristine = qemu.firmware_paths("plain")
    with tempfile.TemporaryDirectory(prefix="trelvex-dumpdtb-") as tmp:
        vars_copy = os.path.join(tmp, "vars.fd")
        shutil.copyfile(pristine, vars_copy)

        def dump(extra):
            cmd = qemu.command([], code, vars_copy, os.path.join(tmp, "serial.log"),
                               extra_args=tuple(extra) + (() if acpi else qemu.ACPI_OFF) +
                               ("-machine", f"dumpdtb={out}"))
            subprocess.run(cmd, check=True, capture_output=True, timeout=60)

        if with_tpm:
            with swtpm.tpm() as t:
                dump(t.qemu_args)
        else:
            dump(())
    return out


def marked(w, name, dtb, marker, compatible=None, magic=None):
    """A copy of dtb with the marker in its root node; compatible (a list of strings) replaces its
    root "compatible"; magic replaces its first 4 bytes."""
    dts = subprocess.run(["dtc", "-q", "-I", "dtb", "-O", "dts", dtb], check=True, capture_output=True,
                         text=True).stdout
    lines = dts.split("\n")
    root = lines.index("/ {")
    lines.insert(root + 1, f'\t{MARKER} = "{marker}";')
    src = w.write(f"{name}.dts", "\n".join(lines))
    out = w.path(f"{name}.dtb")
    subprocess.run(["dtc", "-q", "-I", "dts", "-O", "dtb", "-o", out, src], check=True, capture_output=True)
    if compatible:
        subprocess.run(["fdtput", "-t", "s", out, "/", "compatible", *compatible], check=True, capture_output=True)
    if magic:
        with open(out, "r+b") as f:
            f.write(magic)
    return out


def root_compatible(path):
    """The first string of the blob's root "compatible", read by fdtget; None for no devicetree."""
    r = subprocess.run(["fdtget", "-t", "s", path, "/", "compatible"], capture_output=True, text=True)
    return r.stdout.split()[0] if r.returncode == 0 and r.stdout.split() else None


def read(path):
    with open(path, "rb") as f:
        return f.read()


def addon_section(path, name=".dtb"):
    """The section's bytes as the firmware's loader lays out the addon image."""
    data = read(path)
    headers = [h for h in pcr_predict.section_table(data) if pcr_predict.name_matches(h.name, name)]
    return pcr_predict.section_content(data, headers[0])


def kernel_devicetree(w, result):
    """The root properties of the kernel's devicetree, name -> bytes; None when it has none."""
    lines = result.lines()
    present = [l for l in lines if l.startswith("INIT devicetree present=")]
    if not w.expect(present in (["INIT devicetree present=1"], ["INIT devicetree present=0"]),
                    f"devicetree records {present}"):
        return None
    if present == ["INIT devicetree present=0"]:
        return None
    return {m.group(1): bytes.fromhex(m.group(2)) for m in map(INIT_DT_PROPERTY.match, lines) if m}


def expect_kernel_marker(w, result, marker):
    props = kernel_devicetree(w, result)
    if not w.expect(props is not None, "the kernel has no devicetree"):
        return
    got = props.get(MARKER)
    w.expect(got == marker.encode() + b"\0", f"the kernel's {MARKER} is {got!r}, wanted {marker!r}")
    w.expect(KERNEL_TOOK_TABLE in result.text, f"the kernel's EFI stub did not say {KERNEL_TOOK_TABLE!r}")


def probe_devicetrees(result):
    return [m.group(1) for m in map(PROBE_DT.match, result.lines()) if m]


def blob_record(path):
    data = read(path)
    return f"size={len(data)} crc32={zlib.crc32(data):08x}"


def tag():
    return f"{random.getrandbits(32):08x}"


# ---------------------------------------------------------------------------------------------
# Scenarios


def embedded(w):
    """acpi=off. Disk: stub + kernel + initramfs + .cmdline + .dtb (the machine's devicetree with
    a marker) as the boot file. Guest: the kernel's devicetree carries the marker, its EFI stub
    took it from the configuration table, and the stub logged nothing."""
    marker = "embedded-" + tag()
    dtb = marked(w, "embedded", machine_dtb(w), marker)
    image = w.assemble("uki.efi", *scenario.kernel_image_items(cmdline="dt=embedded"), ("section", f".dtb:{dtb}"))
    r = w.boot([(image, BOOT_PATH)], stop_on="INIT end", **ACPI_OFF)
    expect_init(w, r, "dt=embedded")
    expect_kernel_marker(w, r, marker)
    expect_messages(w, r, [])


def addons(w):
    """acpi=off, a software TPM. Disk: the launcher; the image (kernel, initramfs, .cmdline
    TPM_REPORT, .dtb with the marker "embedded-…") as \\EFI\\Linux\\uki+3-0.efi; a devicetree addon
    in \\loader\\addons and one in the drop-in directory, each with a marker of its own. Guest: the
    kernel's devicetree is the drop-in addon's; PCRs 11 and 12 and the event log as predicted,
    PCR 12 with the two addon events in load order over the addons' section bytes."""
    machine = machine_dtb(w, with_tpm=True)
    markers = {k: f"{k}-{tag()}" for k in ("embedded", "global", "dropin")}
    dtb = {k: marked(w, k, machine, m) for k, m in markers.items()}
    image = w.assemble("uki.efi", *scenario.kernel_image_items(cmdline=TPM_REPORT),
                       ("section", f".dtb:{dtb['embedded']}"))
    global_addon = w.addon("global", ("section", f".dtb:{dtb['global']}"))
    dropin_addon = w.addon("dropin", ("section", f".dtb:{dtb['dropin']}"))
    events = pcr_predict.addon_devicetree_events([("global.addon.efi", addon_section(global_addon)),
                                                  ("dropin.addon.efi", addon_section(dropin_addon))])
    w.expect(addon_section(dropin_addon)[:len(read(dtb["dropin"]))] == read(dtb["dropin"]),
             "the drop-in addon does not carry its devicetree")
    prediction = pcr_predict.predict(read(image), extra_events=events)
    r = w.launch_beside(image, [(GLOBAL_ADDONS, "global.addon.efi", global_addon),
                                (DROP_IN, "dropin.addon.efi", dropin_addon)],
                        with_tpm=True, stop_on="INIT end", **ACPI_OFF)
    report = expect_init(w, r, TPM_REPORT)
    expect_kernel_marker(w, r, markers["dropin"])
    expect_measurements(w, report, prediction)
    expect_messages(w, r, [])


def dtbauto(w):
    """acpi=off, a software TPM. Disk: the image (kernel, initramfs, .cmdline TPM_REPORT) with, in
    this order, a .dtbauto whose root "compatible" names another board, a .dtbauto with the
    firmware's compatible but a broken header, a .dtbauto with the firmware's compatible (read by
    fdtget from the machine's blob), another such .dtbauto, and a .dtb. Guest: the kernel's
    devicetree is the third section's; PCR 11 holds it as the only .dtbauto (with .dtb, also
    present), as predicted with fdtget's verdict on each candidate; nothing logged."""
    machine = machine_dtb(w, with_tpm=True)
    firmware_compatible = root_compatible(machine)
    w.expect(firmware_compatible == "linux,dummy-virt", f"the machine's compatible is {firmware_compatible!r}")
    m = {k: f"{k}-{tag()}" for k in ("other", "bad", "chosen", "later", "plain")}
    blobs = [marked(w, "other", machine, m["other"], compatible=["vendor,other-board", firmware_compatible]),
             marked(w, "bad", machine, m["bad"], magic=b"\xfe\xed\xd0\x0d"),
             marked(w, "chosen", machine, m["chosen"]),
             marked(w, "later", machine, m["later"])]
    plain = marked(w, "plain", machine, m["plain"])
    image = w.assemble("uki.efi", *scenario.kernel_image_items(cmdline=TPM_REPORT),
                       *[("section", f".dtbauto:{b}") for b in blobs], ("section", f".dtb:{plain}"))

    def accept(content, index):
        candidate = w.write(f"candidate-{index}.dtb", content)
        return root_compatible(candidate) == firmware_compatible

    prediction = pcr_predict.predict(read(image), dtbauto_accept=accept)
    chosen = prediction.sections.get(".dtbauto")
    w.expect(chosen is not None and pcr_predict.section_content(read(image), chosen)[:len(read(blobs[2]))] ==
             read(blobs[2]), "the oracle does not choose the third candidate")
    r = w.boot([(image, BOOT_PATH)], with_tpm=True, stop_on="INIT end", **ACPI_OFF)
    report = expect_init(w, r, TPM_REPORT)
    expect_kernel_marker(w, r, m["chosen"])
    expect_measurements(w, report, prediction)
    expect_messages(w, r, [])


def kernel_returns(w):
    """acpi=off. Disk without a boot file, so the firmware's shell runs \\startup.nsh: the probe
    (which returns), the image (stub + probe as .linux, which returns, + .dtb with a marker),
    then the probe once more. Guest: the first and the last probe see the same devicetree table,
    the firmware's own (same address, size and CRC-32), the middle one sees the image's .dtb."""
    dtb = marked(w, "embedded", machine_dtb(w), "embedded-" + tag())
    image = w.assemble("uki.efi", f".linux:{w.probe()}", f".dtb:{dtb}")
    script = "\r\n".join(["fs0:\\probe.efi probe.return=0x0", "fs0:\\uki.efi probe.return=0x0",
                          "fs0:\\probe.efi", ""])
    files = [(w.probe(), "\\probe.efi"), (image, "\\uki.efi"), (w.write("startup.nsh", script), "\\startup.nsh")]
    r = w.boot(files, timeout=240, **ACPI_OFF)
    got = probe_devicetrees(r)
    if not w.expect(len(got) == 3, f"probe devicetree records {got}"):
        return
    before, during, after = got
    w.expect(before.startswith("present=1"), f"the firmware has no devicetree: {before}")
    w.expect(during.startswith("present=1") and during.endswith(blob_record(dtb)),
             f"the kernel saw {during}, wanted the image's .dtb ({blob_record(dtb)})")
    w.expect(after == before, f"after the kernel returned the table is {after}, before the boot it was {before}")
    # The stub reports the kernel's return, whatever its status.
    expect_messages(w, r, ["Error starting kernel image: Success"])


def acpi_dtb(w):
    """ACPI on (no firmware devicetree). Disk: stub + probe + two .dtbauto (one with the
    machine's compatible) + .dtb as the boot file. Guest: the devicetree table holds the .dtb."""
    machine = machine_dtb(w)
    candidates = [marked(w, "auto", machine, "auto"), marked(w, "other", machine, "other", compatible=["vendor,other"])]
    dtb = marked(w, "plain", machine, "plain")
    image = w.assemble("uki.efi", f".linux:{w.probe()}", *[f".dtbauto:{c}" for c in candidates], f".dtb:{dtb}")
    r = w.boot([(image, BOOT_PATH)], stop_on="PROBE end", timeout=120)
    got = probe_devicetrees(r)
    w.expect(len(got) == 1 and got[0].startswith("present=1") and got[0].endswith(blob_record(dtb)),
             f"probe devicetree records {got}, wanted the .dtb ({blob_record(dtb)})")
    expect_messages(w, r, [])


def acpi_none(w):
    """ACPI on. Disk: stub + probe + a .dtbauto with the machine's compatible, no .dtb. Guest: no
    devicetree table at all."""
    candidate = marked(w, "auto", machine_dtb(w), "auto")
    image = w.assemble("uki.efi", f".linux:{w.probe()}", f".dtbauto:{candidate}")
    r = w.boot([(image, BOOT_PATH)], stop_on="PROBE end", timeout=120)
    got = probe_devicetrees(r)
    w.expect(got == ["present=0"], f"probe devicetree records {got}, wanted none")
    expect_messages(w, r, [])


SCENARIOS = {
        "devicetree-embedded": embedded,
        "devicetree-addons": addons,
        "devicetree-dtbauto": dtbauto,
        "devicetree-kernel-returns": kernel_returns,
        "devicetree-acpi-dtb": acpi_dtb,
        "devicetree-acpi-none": acpi_none,
}
KERNEL_SCENARIOS = {"devicetree-embedded", "devicetree-addons", "devicetree-dtbauto"}


def main(argv=None):
    return scenario.main(argv, __doc__, SCENARIOS, KERNEL_SCENARIOS)


if __name__ == "__main__":
    sys.exit(main())
