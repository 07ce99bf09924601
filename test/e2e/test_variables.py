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
initramfs's /init lists them from efivarfs.

    test_variables.py --list
    test_variables.py --scenario NAME --stub trelvexaa64.efi.stub --probe-dir TARGET/target-probe \\
        --launcher TARGET/target-launcher/launcher.efi --assembler tools/uki-assemble [--serial-log PATH]

Needs gdisk (sgdisk), swtpm, dosfstools and mtools.
"""

import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import scenario  # noqa: E402
from scenario import BOOT_PATH  # noqa: E402
import test_addons  # noqa: E402
from test_addons import IMAGE_PATH, expect_messages  # noqa: E402
import test_measured  # noqa: E402

LOADER_GUID = "4a67b082-0a4c-41cf-b6c7-440b29bb8c4f"
VOLATILE = 0x6
PCR_VARIABLES = ["StubPcrKernelImage", "StubPcrKernelParameters", "StubPcrInitRDSysExts", "StubPcrInitRDConfExts"]
# The probe's and /init's records of one variable.
VARIABLE = re.compile(r"(?:PROBE|INIT) variable name=(\S+) attr=0x([0-9a-f]+) size=(\d+) hex=([0-9a-f]*)\s*$")
FIRMWARE = re.compile(r"^PROBE firmware revision=0x([0-9a-f]+) uefi=0x([0-9a-f]+) vendor=(.*)$")
HERE = os.path.dirname(os.path.abspath(__file__))


def u16(text):
    return text.encode("utf-16-le") + b"\0\0"


def built_version():
    with open(os.path.join(HERE, "..", "..", "CMakeLists.txt")) as f:
        return re.search(r'set\(TRELVEX_VERSION "([^"]+)"\)', f.read()).group(1)


def esp_unique_guid(disk):
    """The ESP's unique partition GUID as sgdisk reads it from the image."""
    out = subprocess.run(["sgdisk", "-i", "1", disk], check=True, capture_output=True, text=True).stdout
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


class World(test_addons.World):
    def start(self, image, options=None, setvars=None, with_tpm=False, stop_on="PROBE end"):
        """Boots the launcher starting image from IMAGE_PATH, with load options when given and the
        loader variables of setvars (name -> text) set first."""
        cfg = [f"image={IMAGE_PATH}"]
        if options is not None:
            cfg.append(f"options={options}")
        cfg += [f"setvar={LOADER_GUID}:{name}:{u16(text).hex()}" for name, text in (setvars or {}).items()]
        files = [(self.args.launcher, BOOT_PATH), (image, IMAGE_PATH),
                 (self.write("launcher.cfg", "\n".join(cfg) + "\n"), "\\launcher.cfg")]
        r = self.boot(files, with_tpm=with_tpm, stop_on=stop_on, timeout=240 if with_tpm else 120)
        return r, esp_unique_guid(self.path("disk.img"))


def expect_variables(w, result, want):
    """Every variable of want (name -> bytes, or None for absent) as the guest reported it, volatile."""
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


def stub_variables(part_guid, profile="0", pcrs=()):
    """The variables the stub itself always sets, and the PCR variables: those of pcrs, no other."""
    want = {
            "StubInfo": u16(f"trelvex-stub {built_version()}"),
            "StubFeatures": bytes.fromhex("ff07000000000000"),
            "StubProfile": u16(profile),
            "StubDevicePartUUID": u16(part_guid),
            "StubImageIdentifier": u16(IMAGE_PATH),
    }
    want.update({name: (u16(pcrs[name]) if name in pcrs else None) for name in PCR_VARIABLES})
    return want


def loader_variables(part_guid, fw):
    vendor, revision, uefi = fw
    return {
            "LoaderDevicePartUUID": u16(part_guid),
            "LoaderImageIdentifier": u16(IMAGE_PATH),
            "LoaderFirmwareInfo": u16(f"{vendor} {revision >> 16}.{revision & 0xFFFF:02}"),
            "LoaderFirmwareType": u16(f"UEFI {uefi >> 16}.{uefi & 0xFFFF:02}"),
    }


def probe_boot(w, image, **kwargs):
    """Boots image with the probe as kernel; its report and the ESP's GUID."""
    r, part_guid = w.start(image, **kwargs)
    return r, part_guid, firmware(w, r)


# ---------------------------------------------------------------------------------------------
# Scenarios


def probe_plain(w):
    """Disk: image (probe); no TPM, no load options. Guest: every Loader and Stub variable as the
    disk and the system table say, profile 0, no PCR variable."""
    image = test_addons.probe_image(w)
    r, part_guid, fw = probe_boot(w, image)
    if fw:
        expect_variables(w, r, {**loader_variables(part_guid, fw), **stub_variables(part_guid)})
    expect_messages(w, r, [])


def probe_tpm(w):
    """Disk: image (probe); a software TPM; no credentials or extensions beside the image. Guest:
    "StubPcrKernelImage" 11, no other PCR variable."""
    image = test_addons.probe_image(w)
    r, part_guid, fw = probe_boot(w, image, with_tpm=True)
    if fw:
        expect_variables(w, r, {**loader_variables(part_guid, fw),
                                **stub_variables(part_guid, pcrs={"StubPcrKernelImage": "11"})})
    expect_messages(w, r, [])


def probe_profile(w):
    """Disk: image (probe) with two profiles; started with "@1". Guest: "StubProfile" 1."""
    image = test_addons.probe_image(w, ("profile", "ID=zero"), ("profile", "ID=one"))
    r, part_guid, fw = probe_boot(w, image, options="@1")
    if fw:
        expect_variables(w, r, {**loader_variables(part_guid, fw), **stub_variables(part_guid, profile="1")})
    test_addons.expect_load_options(w, r, None)
    expect_messages(w, r, [])


def probe_preset(w):
    """Disk: image (probe); the launcher sets "LoaderDevicePartUUID" and "LoaderImageIdentifier"
    before starting it. Guest: both keep the launcher's values; the Stub ones are the stub's own."""
    preset = {"LoaderDevicePartUUID": "00000000-1111-2222-3333-444444444444",
              "LoaderImageIdentifier": "\\set\\by\\the\\boot\\manager.efi"}
    image = test_addons.probe_image(w)
    r, part_guid, fw = probe_boot(w, image, setvars=preset)
    if fw:
        want = {**loader_variables(part_guid, fw), **stub_variables(part_guid)}
        want.update({name: u16(text) for name, text in preset.items()})
        expect_variables(w, r, want)
    expect_messages(w, r, [])


def kernel_tpm(w):
    """Disk: image (probe) first, for the system table; then image (Debian's kernel, initramfs,
    .cmdline) on a fresh disk with a software TPM. Guest: efivarfs holds every Loader and Stub
    variable as the disk and the probe's system table say, and "StubPcrKernelImage" 11 alone of
    the PCR variables."""
    r, _, fw = probe_boot(w, test_addons.probe_image(w))
    if not fw:
        return
    image = w.assemble("uki.efi", *test_measured.kernel_image_items(cmdline="variables=1"))
    r, part_guid = w.start(image, with_tpm=True, stop_on="INIT end")
    w.expect(any(l.endswith("INIT efivars mounted=1") for l in r.lines()), "efivarfs was not mounted")
    expect_variables(w, r, {**loader_variables(part_guid, fw),
                            **stub_variables(part_guid, pcrs={"StubPcrKernelImage": "11"})})
    expect_messages(w, r, [])


SCENARIOS = {
        "variables-probe": probe_plain,
        "variables-probe-tpm": probe_tpm,
        "variables-probe-profile": probe_profile,
        "variables-probe-preset": probe_preset,
        "variables-kernel-tpm": kernel_tpm,
}
KERNEL_SCENARIOS = {"variables-kernel-tpm"}


def main(argv=None):
    return scenario.main(argv, __doc__, "variables", SCENARIOS, KERNEL_SCENARIOS, World, launcher=True)


if __name__ == "__main__":
    sys.exit(main())
