#!/usr/bin/python3
"""End-to-end: the launcher starts the probe from its own volume with the load options and
variables that \\launcher.cfg asks for, and reports the status the probe returns.

On each disk: the launcher as \\EFI\\BOOT\\BOOTAA64.EFI, a probe as \\EFI\\Linux\\uki.efi and a
\\launcher.cfg. The probe must report exactly the load-option bytes the case expects (worked out
here from the configured text) and the variables set; the launcher must report the probe's
return status.

    test_launcher.py --list
    test_launcher.py --scenario NAME --target-dir BUILD/target --source-dir . [--serial-log PATH]
"""

import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import scenario  # noqa: E402
from scenario import BOOT_PATH, LOADER_GUID, UKI_PATH  # noqa: E402


def u16(text, nul=True):
    return scenario.u16(text) + (b"\0\0" if nul else b"")


# (name, probe variant, launcher.cfg lines, expected load options as bytes or None for none
#  reported, expected launcher status or None for a power-off by the probe, variables expected)
CASES = [
    ("text", "probe", ["image=\\EFI\\Linux\\uki.efi", "options=quiet  root=/dev/vda \u00e9"],
     u16("quiet  root=/dev/vda \u00e9"), None, {}),
    ("text-crlf-no-nul", "probe", ["# comment", "", "image=\\EFI\\Linux\\uki.efi\r", "options-nonul=@1 rw\r"],
     u16("@1 rw", nul=False), None, {}),
    ("raw-odd-size", "probe", ["image=\\EFI\\Linux\\uki.efi", "options-raw-hex=0100410"],
     None, None, {}),  # odd digit count: a configuration error, checked below
    ("raw", "probe", ["image=\\EFI\\Linux\\uki.efi", "options-raw-hex=01004100ff"],
     bytes.fromhex("01004100ff"), None, {}),
    ("no-options-and-variables", "probe",
     ["image=\\EFI\\Linux\\uki.efi", f"setvar={LOADER_GUID}:LoaderTestA:00ff10",
      f"setvar={LOADER_GUID.upper()}:LoaderTestB:"],
     b"", None, {"LoaderTestA": "00ff10"}),
    ("returned-status", "probe", ["image=\\EFI\\Linux\\uki.efi", "options=probe.return=0x8000000000000018"],
     u16("probe.return=0x8000000000000018"), "0x8000000000000018", {}),
    ("missing-image", "probe", ["image=\\EFI\\Linux\\none.efi"], None, None, {}),
]


def launcher_case(case):
    name, probe, cfg, *_ = case

    def run(w):
        files = [(w.launcher, BOOT_PATH), (w.probe(probe), UKI_PATH),
                 (w.write("launcher.cfg", "\n".join(cfg) + "\n"), "\\launcher.cfg")]
        # The probe and the launcher both end by powering the machine off.
        r = w.boot(files, size_mib=40)
        if not r.timed_out:
            w.failures += check(case, r.lines())
    return run


def check(case, lines):
    name, probe, cfg, want_options, want_status, want_vars = case
    failures = []
    text = "\n".join(lines)
    opts = re.search(r"^PROBE load-options size=(\d+) hex=([0-9a-f]*)$", text, re.M)
    status = re.search(r"^LAUNCHER status=(0x[0-9a-f]+)$", text, re.M)
    if name == "raw-odd-size":
        if "LAUNCHER error options-raw-hex: bad hex data" not in text or opts:
            failures.append(f"{name}: the odd hex count was not refused before starting the image")
        return failures
    if name == "missing-image":
        if not re.search(r"^LAUNCHER loadimage status=0x800000000000000e$", text, re.M) or opts:
            failures.append(f"{name}: expected LoadImage to report EFI_NOT_FOUND")
        return failures
    if not opts:
        failures.append(f"{name}: the probe reported no load options")
    elif (int(opts.group(1)), bytes.fromhex(opts.group(2))) != (len(want_options), want_options):
        failures.append(f"{name}: load options size={opts.group(1)} hex={opts.group(2)}, "
                        f"expected size={len(want_options)} hex={want_options.hex()}")
    got_status = status.group(1) if status else None
    if got_status != want_status:
        failures.append(f"{name}: launcher status {got_status}, expected {want_status}")
    if want_status is None and "PROBE exit action=poweroff" not in text:
        failures.append(f"{name}: the probe did not power the machine off")
    if want_status is not None and "LAUNCHER end" not in text:
        failures.append(f"{name}: the launcher did not finish after the probe returned")
    for var, hexdata in want_vars.items():
        if not re.search(rf"^LAUNCHER setvar name={var} size={len(hexdata) // 2} status=0x0$", text, re.M):
            failures.append(f"{name}: setvar {var} not reported as done")
        if not re.search(rf"^PROBE variable name={var} attr=0x6 size={len(hexdata) // 2} hex={hexdata}$", text, re.M):
            failures.append(f"{name}: the probe did not see {var}={hexdata} as a volatile variable")
    # A variable of no data deletes (here: does not create) it.
    if name == "no-options-and-variables" and re.search(r"^PROBE variable name=LoaderTestB", text, re.M):
        failures.append(f"{name}: an empty setvar created a variable")
    return failures


SCENARIOS = {f"launcher-{c[0]}": launcher_case(c) for c in CASES}


def main(argv=None):
    return scenario.main(argv, __doc__, SCENARIOS)


if __name__ == "__main__":
    sys.exit(main())
