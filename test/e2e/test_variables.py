#!/usr/bin/python3
"""End-to-end scenarios of the loader and stub variables under QEMU and AAVMF, one scenario per
run.

The image is installed as \\EFI\\Linux\\uki+3-0.efi and started from there by the launcher, which
can set variables and pass load options first. What the booted system must find under the loader
vendor GUID, each volatile (attributes 0x6): "LoaderDevicePartUUID" and "StubDevicePartUUID", the
ESP's unique partition GUID as sgdisk reads it back from the disk image, upper case;
"LoaderImageIdentifier" and "StubImageIdentifier", the image's path; "LoaderFirmwareInfo" and
"LoaderFirmwareType", the firmware vendor and revisions that the probe reads from the system table
("VENDOR MAJOR.MINOR" and "UEFI MAJOR.MINOR", minor numbers of at least two digits); "StubInfo",
"trelvex-stub" and the version the build description sets; "StubFeatures", the 8 bytes
ff07000000000000; "StubProfile", the profile number as decimal text. Strings are UTF-16 with
their NUL. With a TPM "StubPcrKernelImage" is "11", and without credentials or extensions beside
the image none of the other three is there; without a TPM none of the four is. Values a boot
manager set before starting the image ("Loader…") are kept.

With the probe as the kernel its report of the variables is read; with Debian's kernel the
initramfs's /init lists them from efivarfs. Started by the launcher without the stub, the probe
looks up the ESP of its own disk through the partition table, as the stub does for the random
seed, and names it by its partition GUID.

    test_variables.py --list
    test_variables.py --scenario NAME --target-dir BUILD/target --source-dir . [--serial-log PATH]

Needs gdisk (sgdisk), swtpm, dosfstools and mtools.
"""

import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import scenario  # noqa: E402
from scenario import COUNTED_UKI_PATH, NO_OPTIONS, Start, expect_load_options, expect_messages  # noqa: E402

LOADER_GUID = "4a67b082-0a4c-41cf-b6c7-440b29bb8c4f"
VOLATILE = 0x6
PCR_VARIABLES = ["StubPcrKernelImage", "StubPcrKernelParameters", "StubPcrInitRDSysExts", "StubPcrInitRDConfExts"]
# The probe's and /init's records of one variable.
VARIABLE = re.compile(r"(?:PROBE|INIT) variable name=(\S+) attr=0x([0-9a-f]+) size=(\d+) hex=([0-9a-f]*)\s*$")
FIRMWARE = re.compile(r"^PROBE firmware revision=0x([0-9a-f]+) uefi=0x([0-9a-f]+) vendor=(.*)$")


def u16z(text):
    return scenario.u16(text) + b"\0\0"


def built_version(w):
    with open(os.path.join(w.args.source_dir, "CMakeLists.txt")) as f:
        return re.search(r'set\(TRELVEX_VERSION "([^"]+)"\)', f.read()).group(1)


def esp_unique_guid(w):
    """The unique partition GUID of the ESP of the disk just booted, as sgdisk reads it."""
    out = subprocess.run(["sgdisk", "-i", "1", w.path("disk.img")], check=True, capture_output=True,
                         text=True).stdout
    m = re.search(r"^Partition unique GUID: ([0-9A-Fa-f-]{36})$", out, re.M)
    if not m:
        raise SystemExit(f"sgdisk -i 1 printed no unique GUID:\n{out}")
    return m.group(1).upper()


def variables(result):
    """name -> (attributes, bytes) of every loader variable the guest reported."""
    out = {}
    for line in result.lines():
        start = max(line.find("PROBE variable "), line.find("INIT variable "))
        m = VARIABLE.match(line[start:]) if start >= 0 else None
        if m:
            out[m.group(1)] = (int(m.group(2), 16), bytes.fromhex(m.group(4)))
    return out


def firmware(w, result):
    """(vendor, FirmwareRevision, header Revision) as the probe read them from the system table."""
    got = [m.groups() for m in map(FIRMWARE.match, result.lines()) if m]
    if not w.expect(len(got) == 1, f"probe firmware records {got}"):
        return None
    revision, uefi, vendor = got[0]
    return vendor, int(revision, 16), int(uefi, 16)


def expect_variables(w, result, want):
    """Every variable of want (name -> bytes, or None for absent) as the guest reported it,
    volatile."""
    got = variables(result)
    w.expect(got, "the guest reported no loader variables")
    for name, data in want.items():
        if data is None:
            w.expect(name not in got, f"{name} is there ({got.get(name)}), wanted absent")
            continue
        if not w.expect(name in got, f"{name} absent, wanted {data!r}"):
            continue
        attr, value = got[name]
        w.expect(value == data, f"{name} holds {value!r}, wanted {data!r}")
        w.expect(attr == VOLATILE, f"{name} has attributes 0x{attr:x}, wanted 0x{VOLATILE:x}")


def stub_variables(w, part_guid, profile="0", pcrs=()):
    """The variables the stub always sets, and the PCR variables: those of pcrs, no other."""
    want = {
            "StubInfo": u16z(f"trelvex-stub {built_version(w)}"),
            "StubFeatures": bytes.fromhex("ff07000000000000"),
            "StubProfile": u16z(profile),
            "StubDevicePartUUID": u16z(part_guid),
            "StubImageIdentifier": u16z(COUNTED_UKI_PATH),
    }
    want.update({name: (u16z(pcrs[name]) if name in pcrs else None) for name in PCR_VARIABLES})
    return want


def loader_variables(part_guid, fw):
    vendor, revision, uefi = fw
    return {
            "LoaderDevicePartUUID": u16z(part_guid),
            "LoaderImageIdentifier": u16z(COUNTED_UKI_PATH),
            "LoaderFirmwareInfo": u16z(f"{vendor} {revision >> 16}.{revision & 0xFFFF:02}"),
            "LoaderFirmwareType": u16z(f"UEFI {uefi >> 16}.{uefi & 0xFFFF:02}"),
    }


def probe_image(w, *items):
    return w.assemble("uki.efi", ("section", f".linux:{w.probe()}"), *items)


def boot(w, image, start=NO_OPTIONS, preset=None, stop_on="PROBE end", **kw):
    """Boots image from COUNTED_UKI_PATH; the guest's report and the ESP's unique GUID. preset:
    loader variables (name -> text) that the launcher sets first."""
    preset = [(LOADER_GUID, name, u16z(text)) for name, text in (preset or {}).items()]
    r = w.launch(image, start, COUNTED_UKI_PATH, variables=preset, stop_on=stop_on, **kw)
    return r, esp_unique_guid(w)


# ---------------------------------------------------------------------------------------------
# Scenarios


def probe_plain(w):
    """Disk: image (probe); no TPM, no load options. Guest: every Loader and Stub variable as the
    disk and the system table say, profile 0, no PCR variable."""
    r, part_guid = boot(w, probe_image(w))
    fw = firmware(w, r)
    if fw:
        expect_variables(w, r, {**loader_variables(part_guid, fw), **stub_variables(w, part_guid)})
    expect_messages(w, r, [])


def probe_tpm(w):
    """Disk: image (probe); a software TPM; no credentials or extensions beside the image. Guest:
    "StubPcrKernelImage" 11, no other PCR variable."""
    r, part_guid = boot(w, probe_image(w), with_tpm=True)
    fw = firmware(w, r)
    if fw:
        expect_variables(w, r, {**loader_variables(part_guid, fw),
                                **stub_variables(w, part_guid, pcrs={"StubPcrKernelImage": "11"})})
    expect_messages(w, r, [])


def probe_profile(w):
    """Disk: image (probe) with two profiles; started with "@1". Guest: "StubProfile" 1, no load
    options left."""
    r, part_guid = boot(w, probe_image(w, ("profile", "ID=zero"), ("profile", "ID=one")), Start("options", "@1"))
    fw = firmware(w, r)
    if fw:
        expect_variables(w, r, {**loader_variables(part_guid, fw), **stub_variables(w, part_guid, profile="1")})
    expect_load_options(w, r, None)
    expect_messages(w, r, [])


def probe_preset(w):
    """Disk: image (probe); the launcher sets "LoaderDevicePartUUID" and "LoaderImageIdentifier"
    before starting it. Guest: both keep the launcher's values; the Stub ones are the stub's own."""
    preset = {"LoaderDevicePartUUID": "00000000-1111-2222-3333-444444444444",
              "LoaderImageIdentifier": "\\set\\by\\the\\boot\\manager.efi"}
    r, part_guid = boot(w, probe_image(w), preset=preset)
    fw = firmware(w, r)
    if fw:
        want = {**loader_variables(part_guid, fw), **stub_variables(w, part_guid)}
        want.update({name: u16z(text) for name, text in preset.items()})
        expect_variables(w, r, want)
    expect_messages(w, r, [])


def esp_direct(w):
    """Disk: the probe itself started by the launcher from the ESP (no stub). Guest: the probe
    finds the ESP of its own disk through the partition table, its own partition, and names it by
    the unique GUID sgdisk reads."""
    r = w.launch(w.probe(), NO_OPTIONS, COUNTED_UKI_PATH, stop_on="PROBE end")
    want = f"PROBE esp status=0x0 same-device=1 uuid={esp_unique_guid(w)}"
    got = [l for l in r.lines() if l.startswith("PROBE esp ")]
    w.expect(got == [want], f"probe ESP records {got}, wanted [{want!r}]")


def kernel_tpm(w):
    """Disk: image (probe) first, for the system table; then image (Debian's kernel, initramfs,
    .cmdline) on a fresh disk with a software TPM. Guest: efivarfs holds every Loader and Stub
    variable as the disk and the probe's system table say, and "StubPcrKernelImage" 11 alone of
    the PCR variables."""
    r, _ = boot(w, probe_image(w))
    fw = firmware(w, r)
    if not fw:
        return
    image = w.assemble("uki.efi", *scenario.kernel_image_items(cmdline="variables=1"))
    r, part_guid = boot(w, image, with_tpm=True, stop_on="INIT end")
    w.expect(any(l.endswith("INIT efivars mounted=1") for l in r.lines()), "efivarfs was not mounted")
    expect_variables(w, r, {**loader_variables(part_guid, fw),
                            **stub_variables(w, part_guid, pcrs={"StubPcrKernelImage": "11"})})
    expect_messages(w, r, [])


SCENARIOS = {
        "variables-probe": probe_plain,
        "variables-probe-tpm": probe_tpm,
        "variables-probe-profile": probe_profile,
        "variables-probe-preset": probe_preset,
        "variables-esp-direct": esp_direct,
        "variables-kernel-tpm": kernel_tpm,
}
KERNEL_SCENARIOS = {"variables-kernel-tpm"}


def main(argv=None):
    return scenario.main(argv, __doc__, SCENARIOS, KERNEL_SCENARIOS)


if __name__ == "__main__":
    sys.exit(main())
