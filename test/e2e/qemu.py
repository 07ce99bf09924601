#!/usr/bin/env python3
"""Boots disk images on a 64-bit Arm virtual machine (QEMU, AAVMF firmware) and captures the
firmware console from the serial port.

Every run works in its own temporary directory with a private copy of the firmware variable
store, and QEMU opens no ports, so runs can go in parallel. A halting guest never powers off:
a run ends when a chosen text appears on the console (QEMU is stopped then), when the guest
resets or powers off, or at the time-out.

Library use:
    result = qemu.run(["disk.img"], stop_on="halting.", timeout=120)
    result.lines()      # console text, terminal control sequences removed

CLI:
    qemu.py [--firmware plain|snakeoil|ms] [--stop-on TEXT] [--timeout S] [--live] disk.img ...
"""

import argparse
import dataclasses
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

AAVMF_DIR = os.environ.get("TRELVEX_AAVMF_DIR", "/usr/share/AAVMF")


@dataclasses.dataclass(frozen=True)
class Firmware:
    code: str
    vars: str
    secure_boot: bool


# The snakeoil store has Secure Boot enabled with Debian's snakeoil test keys enrolled; the ms
# store has Microsoft's keys.
FIRMWARE = {
        "plain": Firmware("AAVMF_CODE.fd", "AAVMF_VARS.fd", False),
        "snakeoil": Firmware("AAVMF_CODE.snakeoil.fd", "AAVMF_VARS.snakeoil.fd", True),
        "ms": Firmware("AAVMF_CODE.ms.fd", "AAVMF_VARS.ms.fd", True),
}


# Devices and settings a run can add through extra_args.
RNG_DEVICE = ("-device", "virtio-rng-pci")  # the firmware then offers the RNG protocol
DISPLAY_DEVICE = ("-device", "virtio-gpu-pci")  # the firmware then offers Graphics Output
ACPI_OFF = ("-machine", "acpi=off")         # the firmware then hands the OS its devicetree alone


def smbios_oem_strings(*values):
    """A type 11 (OEM strings) structure holding the given strings, in order."""
    return ("-smbios", "type=11," + ",".join("value=" + v.replace(",", ",,") for v in values))


@dataclasses.dataclass
class Result:
    raw: bytes            # the serial console as received
    stopped: bool         # the stop text appeared and QEMU was stopped
    timed_out: bool
    exit_code: int        # QEMU's exit status (negative: killed by that signal)
    qemu_stderr: str
    command: list

    @property
    def text(self):
        return clean_console(self.raw)

    def lines(self):
        return self.text.split("\n")


# CSI sequences (colours, cursor moves, erase) and the two-byte escapes the terminal emulation
# of the firmware writes.
_ESCAPES = re.compile(rb"\x1b\[[0-?]*[ -/]*[@-~]|\x1b[()][A-Za-z0-9]|\x1b[@-Z\\-_]")


def clean_console(raw):
    """Console bytes as text: escape sequences dropped, CR LF and lone CR as line ends."""
    data = _ESCAPES.sub(b"", raw)
    text = data.decode("utf-8", errors="replace")
    return text.replace("\r\n", "\n").replace("\r", "\n")


def firmware_paths(name):
    fw = FIRMWARE[name]
    code, vars_ = os.path.join(AAVMF_DIR, fw.code), os.path.join(AAVMF_DIR, fw.vars)
    for p in (code, vars_):
        if not os.path.exists(p):
            raise FileNotFoundError(f"firmware file {p} missing (package qemu-efi-aarch64)")
    return code, vars_


def command(disks, code, vars_copy, serial_path, cpu="cortex-a57", memory_mib=1024, extra_args=()):
    """The QEMU command line; the first disk is the boot disk."""
    qemu = shutil.which("qemu-system-aarch64")
    if not qemu:
        raise FileNotFoundError("qemu-system-aarch64 missing (package qemu-system-arm)")
    cmd = [qemu, "-M", "virt", "-cpu", cpu, "-m", str(memory_mib), "-accel", "tcg",
           "-nographic", "-monitor", "none", "-serial", f"file:{serial_path}",
           "-nic", "none", "-no-reboot",
           "-drive", f"if=pflash,format=raw,unit=0,readonly=on,file={code}",
           "-drive", f"if=pflash,format=raw,unit=1,file={vars_copy}"]
    for i, disk in enumerate(disks):
        cmd += ["-drive", f"if=none,format=raw,id=disk{i},file={disk}",
                "-device", f"virtio-blk-pci,drive=disk{i}" + (",bootindex=0" if i == 0 else "")]
    return cmd + list(extra_args)


def run(disks, firmware="plain", timeout=120, stop_on=None, extra_args=(), cpu="cortex-a57",
        memory_mib=1024, vars_file=None, live=None, serial_log=None, poll_interval=0.05, retries=1,
        at_stop=None, vars_out=None):
    """Boots the disks and returns the Result.

    stop_on: a text (str or bytes); QEMU is stopped once it appears on the console.
    at_stop: called without arguments once the stop text appeared, while QEMU still runs (to
      hold the guest and look at it through the monitor, say).
    vars_file: a variable store to start from instead of the firmware's pristine one (it is
      copied, never changed).
    live: a binary stream that receives the console bytes as they arrive.
    serial_log: a path that receives a copy of the console.
    vars_out: a path that receives the variable store as the guest left it, for a next boot.
    retries: boots again after a time-out, up to this many times. Under heavy load the emulated
      firmware now and then stalls before it starts anything of the disk; a guest that really
      hangs hangs again. A run with a TPM is not repeated here: its emulator ends with the first
      QEMU, and the caller starts a fresh one.
    """
    result = _run_once(disks, firmware, timeout, stop_on, extra_args, cpu, memory_mib, vars_file, live,
                       serial_log, poll_interval, at_stop, vars_out)
    while result.timed_out and retries > 0 and "-tpmdev" not in extra_args:
        retries -= 1
        print(f"note: no end within {timeout} s; booting again", file=sys.stderr)
        result = _run_once(disks, firmware, timeout, stop_on, extra_args, cpu, memory_mib, vars_file, live,
                           serial_log, poll_interval, at_stop, vars_out)
    return result


def _run_once(disks, firmware, timeout, stop_on, extra_args, cpu, memory_mib, vars_file, live, serial_log,
              poll_interval, at_stop=None, vars_out=None):
    if isinstance(disks, (str, os.PathLike)):
        disks = [disks]
    code, pristine_vars = firmware_paths(firmware)
    if isinstance(stop_on, str):
        stop_on = stop_on.encode()
    with tempfile.TemporaryDirectory(prefix="trelvex-qemu-") as tmp:
        vars_copy = os.path.join(tmp, "vars.fd")
        shutil.copyfile(vars_file or pristine_vars, vars_copy)
        serial_path = os.path.join(tmp, "serial.log")
        open(serial_path, "wb").close()
        cmd = command(disks, code, vars_copy, serial_path, cpu, memory_mib, extra_args)
        stderr_path = os.path.join(tmp, "qemu.stderr")
        with open(stderr_path, "wb") as err:
            proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=err, stderr=err)
        raw = bytearray()
        stopped = timed_out = False
        deadline = time.monotonic() + timeout
        try:
            with open(serial_path, "rb") as serial:
                while True:
                    exited = proc.poll() is not None
                    chunk = serial.read()
                    if chunk:
                        # A stop text split across reads is still found: search the tail too.
                        start = max(0, len(raw) - len(stop_on) + 1) if stop_on else 0
                        raw += chunk
                        if live:
                            live.write(chunk)
                            live.flush()
                        if stop_on and stop_on in raw[start:]:
                            stopped = True
                            break
                    if exited:
                        break
                    if time.monotonic() > deadline:
                        timed_out = True
                        break
                    time.sleep(poll_interval)
            if stopped and at_stop and proc.poll() is None:
                at_stop()
        finally:
            _stop(proc)
            with open(serial_path, "rb") as serial:
                serial.seek(len(raw))
                rest = serial.read()
            if rest:
                raw += rest
                if live:
                    live.write(rest)
                    live.flush()
        with open(stderr_path, "rb") as f:
            qemu_stderr = f.read().decode(errors="replace")
        if vars_out:
            shutil.copyfile(vars_copy, vars_out)
    if serial_log:
        with open(serial_log, "wb") as f:
            f.write(raw)
    return Result(bytes(raw), stopped, timed_out, proc.returncode, qemu_stderr, cmd)


def _stop(proc):
    if proc.poll() is not None:
        return
    proc.terminate()
    try:
        proc.wait(5)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("disks", nargs="+", help="raw disk images; the first is the boot disk")
    ap.add_argument("--firmware", choices=sorted(FIRMWARE), default="plain")
    ap.add_argument("--timeout", type=float, default=120)
    ap.add_argument("--stop-on", help="stop QEMU once this text appears on the console")
    ap.add_argument("--cpu", default="cortex-a57")
    ap.add_argument("--memory-mib", type=int, default=1024)
    ap.add_argument("--vars", help="variable store to start from (copied)")
    ap.add_argument("--serial-log", help="write the console bytes here")
    ap.add_argument("--live", action="store_true", help="show the console while it runs")
    ap.add_argument("--rng", action="store_true", help="add a virtio RNG device")
    ap.add_argument("--qemu-arg", action="append", default=[], help="extra QEMU argument (repeatable)")
    a = ap.parse_args(argv)
    extra = (list(RNG_DEVICE) if a.rng else []) + a.qemu_arg
    r = run(a.disks, a.firmware, a.timeout, a.stop_on, extra, a.cpu, a.memory_mib, a.vars,
            live=sys.stdout.buffer if a.live else None, serial_log=a.serial_log)
    if not a.live:
        sys.stdout.write(r.text)
    how = "stop text seen" if r.stopped else "time-out" if r.timed_out else f"QEMU exited ({r.exit_code})"
    print(f"\n[qemu: {how}]", file=sys.stderr)
    if not (r.stopped or r.timed_out) and r.qemu_stderr.strip():
        print(r.qemu_stderr, file=sys.stderr, end="")
    return 0 if r.stopped or (not a.stop_on and not r.timed_out and r.exit_code == 0) else 1


if __name__ == "__main__":
    sys.exit(main())
