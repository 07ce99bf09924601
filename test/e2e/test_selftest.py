#!/usr/bin/env python3
"""End-to-end: boots the firmware self-test under QEMU and checks what it prints.

On the disk: the self-test as \\EFI\\BOOT\\BOOTAA64.EFI on the ESP; with --rng the machine also
has an RNG device, which the self-test must see. The guest must print the case vector exactly as
the host build of the same vector prints it, with no failed case; two log lines with the call
site's file, line and function, in their colours, each on a fresh line and leaving the attribute
as it was; and, last, the stack-check halt after the guard was broken. The expected log call
sites are read from the self-test's source, the colours from the terminal's standard SGR codes.
"""

import argparse
import os
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import mkdisk  # noqa: E402
import qemu  # noqa: E402

HALT = "trelvex-boot: Stack check failed, halting."
BEGIN = "trelvex-selftest: begin"
END = re.compile(r"^trelvex-selftest: end \d+ cases, \d+ failed$")
SELFTEST_SOURCE = "test/target/selftest/selftest.cpp"
LOG_PREFIX = re.compile(r"^(src|test)/[\w./-]+\.cpp:\d+@\w+: ")

EFI_LIGHTGRAY, EFI_LIGHTRED, EFI_YELLOW = 0x07, 0x0C, 0x0E
# ANSI colour numbers 0-7 as EFI colour numbers (EFI orders blue, green, cyan, red...).
ANSI_TO_EFI = [0, 4, 2, 6, 1, 5, 3, 7]


class Checks:
    def __init__(self):
        self.failures = []

    def expect(self, ok, message):
        if not ok:
            self.failures.append(message)
        return ok


def vector_block(lines, where):
    """The lines from the begin marker to the end marker, both included."""
    try:
        start = lines.index(BEGIN)
    except ValueError:
        raise SystemExit(f"{where}: no '{BEGIN}' line")
    for i in range(start, len(lines)):
        if END.match(lines[i]):
            return lines[start:i + 1]
    raise SystemExit(f"{where}: no end marker after the begin marker")


def source_line_of(source_dir, marker):
    with open(os.path.join(source_dir, SELFTEST_SOURCE), encoding="utf-8") as f:
        for number, text in enumerate(f, 1):
            if marker in text:
                return number
    raise SystemExit(f"marker {marker} not found in {SELFTEST_SOURCE}")


def attribute_at(raw, offset):
    """The text attribute in force at a byte offset of the console stream, from the SGR codes."""
    bold, fg, bg = False, 7, 0
    for m in re.finditer(rb"\x1b\[([0-9;]*)m", raw[:offset]):
        for code in (int(c) if c else 0 for c in m.group(1).split(b";")):
            if code == 0:
                bold, fg, bg = False, 7, 0
            elif code == 1:
                bold = True
            elif 30 <= code <= 37:
                fg = code - 30
            elif 40 <= code <= 47:
                bg = code - 40
    return ANSI_TO_EFI[fg] | (8 if bold else 0) | (ANSI_TO_EFI[bg] << 4)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--efi", required=True, help="the self-test application from the target build")
    ap.add_argument("--host", required=True, help="the host build of the case vector")
    ap.add_argument("--source-dir", required=True)
    ap.add_argument("--firmware", default="plain")
    ap.add_argument("--rng", action="store_true",
                    help="give the machine an RNG device, so the guard is seeded from it")
    ap.add_argument("--timeout", type=float, default=120)
    ap.add_argument("--serial-log", help="keep the guest's console here")
    a = ap.parse_args(argv)

    if not os.path.exists(a.efi):
        raise SystemExit(f"{a.efi} missing: build the target configuration first")
    host = subprocess.run([a.host], check=True, capture_output=True, text=True)
    host_block = vector_block(host.stdout.split("\n"), "host")

    with tempfile.TemporaryDirectory(prefix="trelvex-e2e-") as tmp:
        disk = os.path.join(tmp, "disk.img")
        mkdisk.build_disk(disk, [(a.efi, "\\EFI\\BOOT\\BOOTAA64.EFI")])
        result = qemu.run([disk], firmware=a.firmware, timeout=a.timeout, stop_on=HALT,
                          extra_args=qemu.RNG_DEVICE if a.rng else (), serial_log=a.serial_log)

    lines = result.lines()
    if not result.stopped:
        tail = "\n".join(lines[-40:])
        how = "timed out" if result.timed_out else f"QEMU exited with {result.exit_code}"
        raise SystemExit(f"the halt text never appeared ({how}); console tail:\n{tail}\n{result.qemu_stderr}")

    c = Checks()
    guest_block = vector_block(lines, "guest")
    c.expect(len(guest_block) == len(host_block),
             f"guest printed {len(guest_block)} vector lines, host {len(host_block)}")
    diffs = [(g, h) for g, h in zip(guest_block, host_block) if g != h]
    for g, h in diffs[:10]:
        c.failures.append(f"guest: {g}\n   host:  {h}")
    for line in guest_block:
        c.expect(" FAIL " not in line, f"failed case: {line}")

    # The guard seeded (from the RNG when there is one), then the log lines: their exact text from the call sites in the source, each on a line of its
    # own after the unterminated console text, then the console back to the earlier attribute.
    error_line = (f"{SELFTEST_SOURCE}:{source_line_of(a.source_dir, 'selftest-log-error')}"
                  "@efi_main: Selftest error line 42: Not found")
    warning_line = (f"{SELFTEST_SOURCE}:{source_line_of(a.source_dir, 'selftest-log-warning')}"
                    "@efi_main: Selftest warning line w")
    expected_run = ["trelvex-selftest: rng protocol " + ("present" if a.rng else "absent"),
                    "trelvex-selftest: stack guard seeded",
                    "trelvex-selftest: console unterminated ", error_line, warning_line,
                    "trelvex-selftest: console status Stale data",
                    "trelvex-selftest: log status returned",
                    "trelvex-selftest: log_count 2",
                    "trelvex-selftest: failed 0",
                    "trelvex-selftest: breaking the stack guard",
                    HALT]
    after = lines[lines.index(guest_block[-1]) + 1:]
    while after and after[-1] == "":
        after.pop()
    c.expect(after == expected_run,
             "console after the vector:\n    " + "\n    ".join(after) +
             "\n  wanted:\n    " + "\n    ".join(expected_run))
    for line in (error_line, warning_line):
        c.expect(LOG_PREFIX.match(line), f"log prefix format: {line}")

    raw = result.raw
    c.expect(b"console status Stale data\r\n" in raw, "a line feed of the format did not become CR LF")
    plain = attribute_at(raw, raw.find(b"trelvex-selftest: console unterminated"))
    for text, want in ((error_line, EFI_LIGHTRED), (warning_line, EFI_YELLOW),
                       ("trelvex-selftest: console status", plain), (HALT, EFI_LIGHTRED)):
        at = raw.find(text.encode())
        got = attribute_at(raw, at) if at >= 0 else None
        c.expect(got == want, f"attribute of '{text}': {got!r}, wanted {want:#04x}")
    c.expect(plain == EFI_LIGHTGRAY, f"the console's own attribute is {plain:#04x}")

    if c.failures:
        print("\n".join(f"FAIL {f}" for f in c.failures))
        return 1
    print(f"ok: {len(guest_block) - 2} cases equal on guest and host, log lines and halt as expected")
    return 0


if __name__ == "__main__":
    sys.exit(main())
