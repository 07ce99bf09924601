#!/usr/bin/python3
"""End-to-end boot scenarios of the stub under QEMU and AAVMF, one scenario per run.

Each scenario assembles a unified image from the stub and a payload (the probe application, a
variant of it, or Debian's kernel with the busybox initramfs), puts it on the ESP of a fresh disk
as \\EFI\\BOOT\\BOOTAA64.EFI (the firmware then starts it without load options) and checks what
the guest reports on the serial console. Expected values come from the disk's own bytes and from
independent tools (zlib's CRC-32, pefile, the UEFI status names the firmware prints), never from
the stub.

    test_boot.py --list
    test_boot.py --scenario NAME --target-dir BUILD/target --source-dir . [--serial-log PATH]

Needs pefile (Debian's python3-pefile, visible to /usr/bin/python3), sbsign and openssl.
"""

import os
import random
import re
import sys
import zlib

import pefile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fetch_kernel  # noqa: E402
import scenario  # noqa: E402
from scenario import (ACCESS_DENIED, BOOT_PATH, FIRMWARE_STATUS_NAME, NOT_FOUND, PROTOCOL_ERROR,  # noqa: E402
                      STUB_STATUS_TEXT, has_signature, probe_records, stub_messages)

# What the probe-return variant returns when it is started without load options (its CMake file).
PROBE_RETURN_STATUS = PROTOCOL_ERROR

# Once the boot manager gives up on the disk it goes on to its next option, the built-in shell.
NEXT_OPTION = '"EFI Internal Shell"'
BOOT_FAILURE = re.compile(r'^BdsDxe: failed to (load|start) Boot[0-9A-F]{4} "[^"]*" from .*: (.+)$')


def boot_failures(lines):
    return [m.group(2) for m in map(BOOT_FAILURE.match, lines) if m]


def expect_probe_run(w, result, initrd_line, exit_line="PROBE exit action=poweroff", messages=()):
    """The probe ran with no load options, reported initrd_line and ended with exit_line; the
    stub logged exactly messages. Returns the probe's records but the configuration tables."""
    lines = result.lines()
    records = probe_records(lines)
    if not w.expect(records is not None, "the probe never started"):
        return None
    got = [r for r in records if not r.startswith("PROBE config-table ")]
    wanted_head = ["PROBE begin", "PROBE load-options size=0 hex=", initrd_line]
    w.expect(got[:3] == wanted_head, "probe records:\n    " + "\n    ".join(got[:3]) +
             "\n  wanted:\n    " + "\n    ".join(wanted_head))
    w.expect(got[-2:] == [exit_line, "PROBE end"], f"probe ended with {got[-2:]}, wanted {exit_line}")
    w.expect(stub_messages(lines) == list(messages),
             f"stub messages {stub_messages(lines)}, wanted {list(messages)}")
    return got


def expect_boot_failure(w, result, status):
    """The boot manager's first failure report for an option names status."""
    got = boot_failures(result.lines())
    w.expect(got[:1] == [FIRMWARE_STATUS_NAME[status]],
             f"boot manager failures {got}, wanted {FIRMWARE_STATUS_NAME[status]} first")


def expect_refused(w, result):
    """The firmware refused to load the boot file: nothing of it ran."""
    expect_boot_failure(w, result, ACCESS_DENIED)
    lines = result.lines()
    w.expect(not stub_messages(lines) and probe_records(lines) is None and
             not any(l.startswith("INIT ") for l in lines), "the boot file ran")


def expect_powered_off(w, result):
    w.expect(not result.stopped and not result.timed_out and result.exit_code == 0,
             f"the guest did not power off (QEMU exit {result.exit_code})")


# ---------------------------------------------------------------------------------------------
# Scenarios. Each one is a function of the World; KERNEL_SCENARIOS need the fetched kernel.


def probe_no_initrd(w):
    """Disk: stub + probe as .linux, nothing else. Guest: no Load File 2 on the initrd media
    path (LocateDevicePath finds no handle), nothing logged, and the probe powers off."""
    image = w.assemble("uki.efi", f".linux:{w.probe()}")
    r = w.boot([(image, BOOT_PATH)])
    expect_probe_run(w, r, f"PROBE initrd present=0 status=0x{NOT_FOUND:x}")
    expect_powered_off(w, r)


def probe_initrd(w):
    """Disk: stub + probe + .initrd of random bytes of an odd size. Guest: the probe reads the
    initrd through Load File 2 with exactly that size and zlib's CRC-32 of it."""
    data = random.randbytes(123457)
    image = w.assemble("uki.efi", f".linux:{w.probe()}", f".initrd:{w.write('initrd.bin', data)}")
    r = w.boot([(image, BOOT_PATH)])
    expect_probe_run(w, r, f"PROBE initrd present=1 size={len(data)} crc32={zlib.crc32(data):08x}")
    expect_powered_off(w, r)


def probe_ucode_initrd(w):
    """Disk: stub + probe + .ucode and .initrd, both of odd sizes. Guest: one initrd, the
    microcode first, each part padded with zeros to a multiple of 4 bytes."""
    ucode, initrd = random.randbytes(1001), random.randbytes(123457)
    joined = scenario.pad4(ucode) + scenario.pad4(initrd)
    image = w.assemble("uki.efi", f".linux:{w.probe()}", f".initrd:{w.write('initrd.bin', initrd)}",
                       f".ucode:{w.write('ucode.bin', ucode)}")
    r = w.boot([(image, BOOT_PATH)])
    expect_probe_run(w, r, f"PROBE initrd present=1 size={len(joined)} crc32={zlib.crc32(joined):08x}")
    expect_powered_off(w, r)


def probe_vsize(w):
    """Disk: stub + probe as a .linux whose VirtualSize exceeds its raw data (the tail is zeros
    in memory). Guest: the probe starts and powers off."""
    probe = w.probe()
    vsize = os.path.getsize(probe) + 0x12345
    image = w.assemble("uki.efi", f".linux:{probe}:vsize={vsize}")
    linux = [s for s in pefile.PE(image, fast_load=True).sections if s.Name.rstrip(b"\0") == b".linux"]
    if w.expect(len(linux) == 1, "the image has no single .linux section"):
        w.expect(linux[0].Misc_VirtualSize == vsize and linux[0].SizeOfRawData < vsize,
                 f".linux VirtualSize {linux[0].Misc_VirtualSize:#x} raw {linux[0].SizeOfRawData:#x}, "
                 f"wanted VirtualSize {vsize:#x} above the raw size")
    r = w.boot([(image, BOOT_PATH)])
    expect_probe_run(w, r, f"PROBE initrd present=0 status=0x{NOT_FOUND:x}")
    expect_powered_off(w, r)


def no_linux(w):
    """Disk: stub + .initrd only. Guest: the stub says so and returns EFI_NOT_FOUND, which the
    boot manager reports for the option before it goes on to the next one."""
    image = w.assemble("uki.efi", f".initrd:{w.write('initrd.bin', random.randbytes(4097))}")
    r = w.boot([(image, BOOT_PATH)], stop_on=NEXT_OPTION)
    lines = r.lines()
    w.expect(stub_messages(lines) == ["Image lacks .linux section."], f"stub messages {stub_messages(lines)}")
    expect_boot_failure(w, r, NOT_FOUND)
    w.expect(probe_records(lines) is None, "a probe ran")


def probe_return(w):
    """Disk: stub + the probe variant that returns EFI_PROTOCOL_ERROR. Guest: the stub logs the
    kernel's return and hands the status on; the boot manager reports it for the option."""
    image = w.assemble("uki.efi", f".linux:{w.probe('probe-return')}")
    r = w.boot([(image, BOOT_PATH)], stop_on=NEXT_OPTION)
    expect_probe_run(w, r, f"PROBE initrd present=0 status=0x{NOT_FOUND:x}",
                     exit_line=f"PROBE exit action=return status=0x{PROBE_RETURN_STATUS:x}",
                     messages=[f"Error starting kernel image: {STUB_STATUS_TEXT[PROBE_RETURN_STATUS]}"])
    expect_boot_failure(w, r, PROBE_RETURN_STATUS)


def expect_init(w, result):
    """The busybox /init of the embedded initramfs ran: its records from begin to end, with the
    empty command line of an image without .cmdline started without load options."""
    lines = result.lines()
    init = [l for l in lines if l.startswith("INIT ")]
    w.expect(result.stopped, "no INIT end on the console")
    w.expect(init[:2] == ["INIT begin", "INIT cmdline "] and init[-1:] == ["INIT end"],
             f"INIT records {init}")
    w.expect(stub_messages(lines) == [], f"stub messages {stub_messages(lines)}")


def kernel(w):
    """Disk: stub + Debian's arm64 kernel + the busybox initramfs as .initrd. Guest: the kernel
    unpacks the initramfs and its /init reports."""
    image_path, initrd = fetch_kernel.fetch()
    image = w.assemble("uki.efi", f".linux:{image_path}", f".initrd:{initrd}")
    expect_init(w, w.boot([(image, BOOT_PATH)], stop_on="INIT end"))


def sb_probe(w):
    """Secure Boot (snakeoil keys): the signed image of stub + unsigned probe. Guest: the stub
    has the firmware accept the in-memory probe, which starts and powers off."""
    probe = w.probe()
    w.expect(not has_signature(probe), f"{probe} is signed")
    image = w.sign(w.assemble("uki.efi", f".linux:{probe}"))
    r = w.boot([(image, BOOT_PATH)], firmware="snakeoil")
    expect_probe_run(w, r, f"PROBE initrd present=0 status=0x{NOT_FOUND:x}")
    expect_powered_off(w, r)


def sb_unsigned(w):
    """Secure Boot: the same image of stub + probe, unsigned. Guest: the firmware refuses to load
    it; neither the stub nor the probe runs."""
    image = w.assemble("uki.efi", f".linux:{w.probe()}")
    expect_refused(w, w.boot([(image, BOOT_PATH)], firmware="snakeoil", stop_on=NEXT_OPTION))


def sb_kernel_alone(w):
    """Secure Boot: Debian's kernel alone as the boot file. Guest: the firmware refuses it, since
    the snakeoil store lacks Debian's key; so in sb-kernel it is the stub that has it accepted."""
    image_path, _ = fetch_kernel.fetch()
    w.expect(has_signature(image_path), f"{image_path} carries no signature")
    expect_refused(w, w.boot([(image_path, BOOT_PATH)], firmware="snakeoil", stop_on=NEXT_OPTION))


def sb_kernel(w):
    """Secure Boot: the signed image of stub + Debian's kernel (signed by Debian, whose key the
    snakeoil store lacks) + initramfs. Guest: /init reports."""
    image_path, initrd = fetch_kernel.fetch()
    image = w.sign(w.assemble("uki.efi", f".linux:{image_path}", f".initrd:{initrd}"))
    expect_init(w, w.boot([(image, BOOT_PATH)], firmware="snakeoil", stop_on="INIT end"))


# The probe-loadimage variant loads \unsigned.efi (an unsigned probe) once it runs: Secure Boot
# off, the firmware loads it; on, the firmware's own check refuses it, since the stub's
# override ended with the kernel's load.
LOADIMAGE_CASES = {
        "loadimage-plain": ("plain", 0),
        "sb-loadimage": ("snakeoil", ACCESS_DENIED),
}


def loadimage(name):
    firmware, status = LOADIMAGE_CASES[name]

    def scenario(w):
        image = w.assemble("uki.efi", f".linux:{w.probe('probe-loadimage')}")
        if firmware != "plain":
            image = w.sign(image)
        r = w.boot([(image, BOOT_PATH), (w.probe(), "\\unsigned.efi")], firmware=firmware)
        got = expect_probe_run(w, r, f"PROBE initrd present=0 status=0x{NOT_FOUND:x}")
        if got is not None:
            want = f"PROBE loadimage path=\\unsigned.efi status=0x{status:x}"
            w.expect(want in got, f"no '{want}' among {[g for g in got if 'loadimage' in g]}")
        expect_powered_off(w, r)
    return scenario


SCENARIOS = {
        "boot-probe-no-initrd": probe_no_initrd,
        "boot-probe-initrd": probe_initrd,
        "boot-probe-ucode-initrd": probe_ucode_initrd,
        "boot-probe-vsize": probe_vsize,
        "boot-no-linux": no_linux,
        "boot-probe-return": probe_return,
        "boot-kernel": kernel,
        "boot-sb-probe": sb_probe,
        "boot-sb-unsigned": sb_unsigned,
        "boot-sb-kernel": sb_kernel,
        "boot-sb-kernel-alone": sb_kernel_alone,
        **{f"boot-{name}": loadimage(name) for name in LOADIMAGE_CASES},
}
KERNEL_SCENARIOS = {"boot-kernel", "boot-sb-kernel", "boot-sb-kernel-alone"}


def main(argv=None):
    return scenario.main(argv, __doc__, SCENARIOS, KERNEL_SCENARIOS)


if __name__ == "__main__":
    sys.exit(main())
