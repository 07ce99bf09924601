#!/usr/bin/python3
"""End-to-end: boots the firmware self-test under QEMU and checks what it prints.

On the disk: the self-test as \\EFI\\BOOT\\BOOTAA64.EFI on the ESP; in selftest-rng the machine also
has an RNG device, which the self-test must see. The guest must print the case vector exactly as
the host build of the same vector prints it, with no failed case; two log lines with the call
site's file, line and function, in their colours, each on a fresh line and leaving the attribute
as it was; and, last, the stack-check halt after the guard was broken. The expected log call
sites are read from the self-test's source, the colours from the terminal's standard SGR codes.

    test_selftest.py --list
    test_selftest.py --scenario NAME --target-dir BUILD/target --source-dir . --host selftest-host \\
        [--serial-log PATH]
"""

import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import qemu  # noqa: E402
import scenario  # noqa: E402
from scenario import BOOT_PATH  # noqa: E402

HALT = "trelvex-boot: Stack check failed, halting."
BEGIN = "trelvex-selftest: begin"
END = re.compile(r"^trelvex-selftest: end \d+ cases, \d+ failed$")
SELFTEST_SOURCE = "test/target/selftest/selftest.cpp"
LOG_PREFIX = re.compile(r"^(src|test)/[\w./-]+\.cpp:\d+@\w+: ")

EFI_LIGHTGRAY, EFI_LIGHTRED, EFI_YELLOW = 0x07, 0x0C, 0x0E
# ANSI colour numbers 0-7 as EFI colour numbers (EFI orders blue, green, cyan, red...).
ANSI_TO_EFI = [0, 4, 2, 6, 1, 5, 3, 7]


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


def selftest(rng):
    """rng: the machine has an RNG device, which the self-test must see; without one the guard is
    mixed with the load address."""
    def run(c):
        host = subprocess.run([c.args.host], check=True, capture_output=True, text=True)
        host_block = vector_block(host.stdout.split("\n"), "host")
        result = c.boot([(c.target("target-selftest", "selftest.efi"), BOOT_PATH)], stop_on=HALT,
                        extra_args=qemu.RNG_DEVICE if rng else ())
        lines = result.lines()
        if not c.expect(result.stopped, "the halt text never appeared"):
            return
        check(c, rng, lines, result.raw, host_block)
    return run


def check(c, rng, lines, raw, host_block):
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
    error_line = (f"{SELFTEST_SOURCE}:{source_line_of(c.args.source_dir, 'selftest-log-error')}"
                  "@efi_main: Selftest error line 42: Not found")
    warning_line = (f"{SELFTEST_SOURCE}:{source_line_of(c.args.source_dir, 'selftest-log-warning')}"
                    "@efi_main: Selftest warning line w")
    expected_run = ["trelvex-selftest: rng protocol " + ("present" if rng else "absent"),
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

    c.expect(b"console status Stale data\r\n" in raw, "a line feed of the format did not become CR LF")
    plain = attribute_at(raw, raw.find(b"trelvex-selftest: console unterminated"))
    for text, want in ((error_line, EFI_LIGHTRED), (warning_line, EFI_YELLOW),
                       ("trelvex-selftest: console status", plain), (HALT, EFI_LIGHTRED)):
        at = raw.find(text.encode())
        got = attribute_at(raw, at) if at >= 0 else None
        c.expect(got == want, f"attribute of '{text}': {got!r}, wanted {want:#04x}")
    c.expect(plain == EFI_LIGHTGRAY, f"the console's own attribute is {plain:#04x}")


SCENARIOS = {"selftest": selftest(False), "selftest-rng": selftest(True)}


def main(argv=None):
    return scenario.main(argv, __doc__, SCENARIOS, options=[("--host", "the host build of the case vector")])


if __name__ == "__main__":
    sys.exit(main())
