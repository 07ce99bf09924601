#!/usr/bin/python3
"""End-to-end: the auxiliary facilities on QEMU's firmware, through the facilities application
(test/target/facilities) booted as \\EFI\\BOOT\\BOOTAA64.EFI. It runs the commands of
\\facilities.cfg and reports each result as a "FACILITIES ..." line.

Expected values come from outside the code under test: the terminal's own escape sequences for a
cursor position and a cleared screen, the files put on the disks, device paths and GUIDs built
here, keys made with openssl and efitools, and the firmware's verdicts on signed images.

    test_facilities.py --list
    test_facilities.py --scenario NAME --target-dir BUILD/target --source-dir . [--serial-log PATH]
"""

import json
import os
import re
import socket
import subprocess
import sys
import threading
import time
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fetch_kernel  # noqa: E402
import mkdisk  # noqa: E402
import qemu  # noqa: E402
import scenario  # noqa: E402

from scenario import BOOT_PATH, STUB_LOG, UKI_PATH  # noqa: E402

EFI_TIMEOUT = 0x8000000000000012
EFI_ACCESS_DENIED = 0x800000000000000F
EFI_SECURITY_VIOLATION = 0x800000000000001A
# How the firmware refuses an image that fails verification: denied outright under the policy for
# media images, or loaded and refused (a deferred verdict).
REFUSED = {EFI_ACCESS_DENIED, EFI_SECURITY_VIOLATION}


def facilities(w):
    return w.target("target-facilities", "facilities.efi")


def test_driver(w):
    return w.target("target-facilities", "facilities-driver.efi")


def cfg(w, name, lines):
    """\\facilities.cfg of these commands, as an ESP entry."""
    return (w.write(name + ".cfg", "\n".join(lines) + "\n"), "\\facilities.cfg")


def run_facilities(w, lines, files=(), app=None, **boot):
    """Boots the application (or app) with these commands and files; ends at "FACILITIES end"."""
    boot.setdefault("stop_on", "FACILITIES end")
    return w.boot([(app or facilities(w), BOOT_PATH), cfg(w, "facilities", lines)] + list(files), size_mib=40,
                  **boot)


def disk(w, name, lines, files=(), app=None, **kw):
    """A disk of its own with the application, its commands and files, for boots that need more
    than the world's one disk."""
    out = w.path(name + ".img")
    mkdisk.build_disk(out, [(app or facilities(w), BOOT_PATH), cfg(w, name, lines)] + list(files), size_mib=40, **kw)
    return out


def run_disks(w, disks, log_suffix="", **kw):
    """qemu.run on these disks, the result kept as the world's; a time-out is a failure."""
    log = w.args.serial_log + log_suffix if w.args.serial_log else None
    kw.setdefault("timeout", 150)
    kw.setdefault("stop_on", "FACILITIES end")
    w.result = qemu.run(disks, serial_log=log, **kw)
    w.expect(not w.result.timed_out, "time-out")
    return w.result


def reports(result):
    return [l for l in result.lines() if l.startswith("FACILITIES ")]


def logged(result):
    return [m.group(1) for l in result.lines() for m in [STUB_LOG.match(l)] if m]


def sign_with(w, image, key, cert, name):
    out = w.path(name)
    subprocess.run(["sbsign", "--key", key, "--cert", cert, "--output", out, image], check=True, capture_output=True)
    return out


def status_of(lines, prefix):
    for l in lines:
        m = re.match(re.escape(prefix) + r".*status=0x([0-9a-f]+)", l)
        if m:
            return int(m.group(1), 16)
    return None


# Scenarios


def text_modes(w):
    """The text modes the firmware reports (modes 0 and 1 are the 80 x 25 and 80 x 50 that the
    standard fixes), a switch to the highest one and on with "next", and a clear and a string at a
    position as the serial terminal receives them: ESC[2J, then ESC[row;columnH before the text."""
    r = run_facilities(w, ["modes", "setmode max", "modes", "setmode next", "setmode keep", "clear",
                           "printat 10 5 HELLO-AT", "setmode auto", "directboot"])
    lines = reports(w.result)
    modes = {}
    m = [re.match(r"FACILITIES modes max=(\d+) current=(-?\d+)", l) for l in lines]
    firsts = [x for x in m if x]
    if not w.expect(len(firsts) == 2, f"modes lines {lines}"):
        return
    max_mode = int(firsts[0].group(1))
    for l in lines:
        mm = re.match(r"FACILITIES mode (\d+) status=0x0 columns=(\d+) rows=(\d+)", l)
        if mm:
            modes[int(mm.group(1))] = (int(mm.group(2)), int(mm.group(3)))
    w.expect(max_mode >= 2 and modes.get(0) == (80, 25) and modes.get(1) == (80, 50), f"modes {modes}")
    w.expect(set(modes) == set(range(max_mode)), f"modes {modes} of {max_mode}")
    sets = [l for l in lines if l.startswith("FACILITIES setmode")]
    # max: the last mode; next: wraps to 0; keep: stays; auto without Graphics Output: mode 2 (or 1).
    fallback = 2 if max_mode >= 3 else 1
    want = [f"FACILITIES setmode status=0x0 current={max_mode - 1}", "FACILITIES setmode status=0x0 current=0",
            "FACILITIES setmode status=0x0 current=0", f"FACILITIES setmode status=0x0 current={fallback}"]
    w.expect(sets == want, f"setmode lines {sets}, expected {want}")
    w.expect(int(firsts[1].group(2)) == max_mode - 1, f"current after max: {firsts[1].group(0)}")
    raw = r.raw
    clear_at = raw.find(b"FACILITIES setmode status=0x0 current=0\r\nFACILITIES setmode")
    w.expect(b"\x1b[2J" in raw[clear_at:raw.find(b"FACILITIES clear")], "no ESC[2J before the clear line")
    w.expect(re.search(rb"\x1b\[0?6;11H(\x1b\[[0-9;]*m)*HELLO-AT", raw) is not None,
             "HELLO-AT not printed at row 6, column 11 (1-based)")
    w.expect("FACILITIES directboot 0" in lines, "an image from the ESP counted as a direct boot")


def key_timeout(w):
    """No key within two seconds: EFI_TIMEOUT, and the key code stays 0."""
    run_facilities(w, ["key 2000000"])
    w.expect(f"FACILITIES key status=0x{EFI_TIMEOUT:x} code=0x0" in reports(w.result), f"lines {reports(w.result)}")


class QmpKeyAfterPrompt:
    """A console sink that sends a key through QMP once the application waits for one."""

    def __init__(self, sock_path, keys):
        self.sock_path, self.keys = sock_path, keys
        self.buf, self.sent, self.error = b"", False, None

    def write(self, chunk):
        self.buf += chunk
        if not self.sent and b"FACILITIES key-wait" in self.buf:
            self.sent = True
            threading.Thread(target=self.send, daemon=True).start()

    def flush(self):
        pass

    def send(self):
        try:
            time.sleep(1.0)
            s = socket.socket(socket.AF_UNIX)
            s.connect(self.sock_path)
            f = s.makefile("rw")
            f.readline()
            for cmd in [{"execute": "qmp_capabilities"},
                        {"execute": "send-key", "arguments": {"keys": [{"type": "qcode", "data": k} for k in self.keys]}}]:
                f.write(json.dumps(cmd) + "\n")
                f.flush()
                f.readline()
            s.close()
        except OSError as e:
            self.error = e


def key_send(w):
    """A key sent through QEMU's send-key to a USB keyboard: "a" arrives as the character 0x61,
    shift-f1 as scan code 0x0B with the shift modifier set (0x03) through the extended input."""
    sock = w.path("qmp.sock")
    for name, keys, code in [("a", ["a"], 0x61), ("shift-f1", ["shift", "f1"], (0x03 << 32) | (0x0B << 16))]:
        sink = QmpKeyAfterPrompt(sock, keys)
        r = run_disks(w, [disk(w, "key-" + name, ["key 60000000"])], log_suffix="." + name, live=sink,
                   extra_args=("-qmp", f"unix:{sock},server=on,wait=off", "-device", "qemu-xhci",
                               "-device", "usb-kbd"))
        w.expect(sink.error is None, f"{name}: QMP: {sink.error}")
        w.expect(f"FACILITIES key status=0x0 code=0x{code:x}" in reports(r), f"{name}: lines {reports(r)}")


def _run_drivers(w, entries, **kw):
    return run_facilities(w, ["drivers"], [(src, "\\EFI\\trelvex\\drivers\\" + dst) for src, dst in entries], **kw)


def drivers(w):
    """\\EFI\\trelvex\\drivers holding the test driver as good_aa64.efi, as other.efi (wrong
    suffix) and as .hidden_aa64.efi (a dot-file), and an application as app_aa64.efi: only
    good_aa64.efi starts, the application is refused."""
    drv = test_driver(w)
    _run_drivers(w, [(drv, "good_aa64.efi"), (drv, "other.efi"), (drv, ".hidden_aa64.efi"),
                     (facilities(w), "app_aa64.efi")])
    started = [l.split()[-1] for l in reports(w.result) if l.startswith("FACILITIES driver-started")]
    w.expect(started == ["good_aa64.efi"], f"drivers started {started}")
    w.expect("FACILITIES drivers status=0x0" in reports(w.result), f"lines {reports(w.result)}")
    w.expect("Image app_aa64.efi is not a driver, refusing." in logged(w.result), f"logged {logged(w.result)}")


def drivers_secure_boot(w):
    """Secure Boot with the snakeoil keys: the signed driver starts, the unsigned one is refused
    by the firmware."""
    _run_drivers(w, [(w.sign(test_driver(w)), "signed_aa64.efi"), (test_driver(w), "unsigned_aa64.efi")],
                 app=w.sign(facilities(w)), firmware="snakeoil")
    started = [l.split()[-1] for l in reports(w.result) if l.startswith("FACILITIES driver-started")]
    w.expect(started == ["signed_aa64.efi"], f"drivers started {started}")
    w.expect(any(m in logged(w.result) for m in ["Failed to load image unsigned_aa64.efi: Access denied",
                                           "Failed to load image unsigned_aa64.efi: Security violation"]),
             f"logged {logged(w.result)}")


def _make_keys(w, with_dbx):
    """PK, KEK and db key pairs with openssl; PK.auth signed by PK, KEK.auth by PK, db.auth (and
    dbx.auth) by KEK, with efitools."""
    owner = str(uuid.uuid4())
    out = {}
    for name in ["PK", "KEK", "db"] + (["dbxcert"] if with_dbx else []):
        subprocess.run(["openssl", "req", "-new", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "30",
                        "-subj", f"/CN=trelvex test {name}/", "-keyout", w.path(name + ".key"),
                        "-out", w.path(name + ".crt")], check=True, capture_output=True)
        subprocess.run(["cert-to-efi-sig-list", "-g", owner, w.path(name + ".crt"), w.path(name + ".esl")],
                       check=True, capture_output=True)
    for var, esl, signer in [("PK", "PK", "PK"), ("KEK", "KEK", "PK"), ("db", "db", "KEK")] + \
            ([("dbx", "dbxcert", "KEK")] if with_dbx else []):
        subprocess.run(["sign-efi-sig-list", "-g", owner, "-k", w.path(signer + ".key"), "-c", w.path(signer + ".crt"),
                        var, w.path(esl + ".esl"), w.path(var + ".auth")], check=True, capture_output=True)
        out[var] = w.path(var + ".auth")
    return out


def _enroll(w, with_dbx):
    keys = _make_keys(w, with_dbx)
    vars_after = w.path("vars-after.fd")
    files = [(p, f"\\keys\\{var}.auth") for var, p in keys.items()]
    first = run_disks(w, [disk(w, "enroll", ["vm", "sbmode", "enroll \\keys"], files)], log_suffix=".1",
                      vars_out=vars_after,
                   stop_on=None)
    text = first.text
    w.expect("FACILITIES vm 1" in reports(first), "QEMU not taken for a virtual machine")
    w.expect("FACILITIES sbmode setup" in reports(first), f"before: {reports(first)}")
    w.expect("Enrolling secure boot keys from directory: \\keys" in text, "no enrolment line")
    w.expect("Custom Secure Boot keys successfully enrolled, rebooting the system now!" in text,
             f"not enrolled: {logged(first)}")
    w.expect("Enrolling in" not in text, "a countdown on a virtual machine")
    w.expect(not any(l.startswith("FACILITIES enroll status=") for l in reports(first)), "enrolment returned")
    w.expect(first.exit_code == 0 and not first.timed_out, "no reset")

    # Next boot: the application and one probe signed with the new db key, another probe unsigned.
    app = sign_with(w, facilities(w), w.path("db.key"), w.path("db.crt"), "facilities.db.efi")
    probe = w.probe()
    signed = sign_with(w, probe, w.path("db.key"), w.path("db.crt"), "probe.db.efi")
    after = disk(w, "after", ["sbmode", "loadimage \\unsigned.efi", "loadimage \\signed.efi"],
                  [(probe, "\\unsigned.efi"), (signed, "\\signed.efi")], app=app)
    second = run_disks(w, [after], log_suffix=".2", vars_file=vars_after, stop_on="PROBE exit")
    lines = reports(second)
    w.expect("FACILITIES sbmode user" in lines, f"after: {lines}")
    w.expect(status_of(lines, "FACILITIES loadimage \\unsigned.efi") in REFUSED, f"unsigned: {lines}")
    w.expect(status_of(lines, "FACILITIES loadimage \\signed.efi") == 0, f"signed: {lines}")
    w.expect(any(l.startswith("PROBE ") for l in second.lines()), "the signed image did not run")


def enroll(w):
    """A fresh variable store in setup mode: PK.auth, KEK.auth and db.auth enrolled, the machine
    resets; on the next boot the mode is "user" and only an image signed with the new db key runs."""
    _enroll(w, False)


def enroll_dbx(w):
    """The same with a dbx.auth beside them."""
    _enroll(w, True)


def _pci_path(device):
    """PciRoot(0x0)/Pci(device,0x0) and the end node, as bytes."""
    acpi = bytes([0x02, 0x01, 0x0C, 0x00]) + (0x0A0341D0).to_bytes(4, "little") + (0).to_bytes(4, "little")
    pci = bytes([0x01, 0x01, 0x06, 0x00, 0x00, device])
    return acpi + pci + bytes([0x7F, 0xFF, 0x04, 0x00])


def boot_volume(w):
    """Two disks; VMMBootOrder0000 names the second one's controller: vmm_open returns its
    volume, whose root holds the files put there. Without the variable, the first disk's."""
    part2 = uuid.uuid4()
    second = w.path("second.img")
    marker = w.path("marker")
    with open(marker, "w") as f:
        f.write("second disk\n")
    mkdisk.build_disk(second, [(marker, "\\EFI\\marker-second"), (marker, "\\second.txt")], size_mib=40,
                      part_guid=part2)
    # The boot disk is the first virtio-blk device, slot 1; the second disk sits in slot 2.
    first = disk(w, "vmm", ["vmm", f"vmmorder 0 {_pci_path(2).hex()}", "vmm"])
    run_disks(w, [first, second])
    vmm = [l for l in reports(w.result) if l.startswith("FACILITIES vmm")]
    devs = [l for l in vmm if l.startswith("FACILITIES vmm status=")]
    if not w.expect(len(devs) == 2, f"vmm lines {vmm}"):
        return
    w.expect(re.match(r"FACILITIES vmm status=0x0 device=PciRoot\(0x0\)/Pci\(0x1,0x0\)/HD\(1,GPT,", devs[0]),
             f"without a boot order: {devs[0]}")
    w.expect(devs[1].startswith("FACILITIES vmm status=0x0 device=PciRoot(0x0)/Pci(0x2,0x0)/HD(1,GPT,"
                                f"{str(part2).upper()},"), f"with VMMBootOrder0000: {devs[1]}")
    i = vmm.index(devs[1])
    entries = sorted(l.split(" ", 2)[2] for l in vmm[i + 1:] if l.startswith("FACILITIES vmm-entry"))
    w.expect(entries == ["EFI", "second.txt"], f"second disk's root {entries}")


def direct_boot(w):
    """QEMU's -kernel hands the application to the firmware, which starts it from the vendor media
    node of its kernel loader: the direct-boot test answers yes."""
    run_disks(w, [], extra_args=("-kernel", facilities(w)))
    w.expect("FACILITIES directboot 1" in reports(w.result), f"lines {reports(w.result)}")


def shim_retain(w):
    """The application sets the shim retain variable and starts the stub with Debian's kernel and
    the busybox initramfs: the kernel's efivarfs shows "ShimRetainProtocol" under shim's vendor
    GUID holding the single byte 1, with boot-service and runtime access only (volatile)."""
    image_path, initrd = fetch_kernel.fetch()
    uki = w.path("uki.efi")
    uki = w.assemble("uki.efi", f".linux:{image_path}", f".initrd:{initrd}")
    r = run_facilities(w, ["shimretain", f"chain {UKI_PATH}"], [(uki, UKI_PATH)], stop_on="INIT end", timeout=300)
    init = [l for l in r.lines() if l.startswith("INIT ")]
    w.expect("FACILITIES shimretain done" in reports(w.result), f"lines {reports(w.result)}")
    w.expect("INIT shim-variable name=ShimRetainProtocol attr=0x6 size=1 hex=01" in init, f"INIT records {init}")


SCENARIOS = {
    "facilities-text-modes": text_modes,
    "facilities-key-timeout": key_timeout,
    "facilities-key-send": key_send,
    "facilities-drivers": drivers,
    "facilities-drivers-secure-boot": drivers_secure_boot,
    "facilities-enroll": enroll,
    "facilities-enroll-dbx": enroll_dbx,
    "facilities-boot-volume": boot_volume,
    "facilities-direct-boot": direct_boot,
    "facilities-shim-retain": shim_retain,
}
KERNEL_SCENARIOS = {"facilities-shim-retain"}


if __name__ == "__main__":
    sys.exit(scenario.main(sys.argv[1:], __doc__, SCENARIOS, KERNEL_SCENARIOS))
