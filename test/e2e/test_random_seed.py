#!/usr/bin/python3
"""End-to-end scenarios of the random seed refresh under QEMU and AAVMF, one scenario per run.

The launcher starts the image from \\EFI\\Linux\\uki.efi on the ESP of the boot disk, setting the
variables a scenario asks for ("LoaderSystemToken", "LoaderFeatures") first; the ESP holds
\\loader\\random-seed when the scenario gives one. After the guest powered off, the seed file is
read back from the disk image with mtools. What must hold comes from the file format alone: a
renewed file keeps its size, holds 32 new bytes and zeros after them, and differs again after a
second boot; the seed table the probe finds (the Linux random-seed table) has 32 bytes that
differ from the file's; an untouched file keeps every byte and no table appears.

    test_random_seed.py --list
    test_random_seed.py --scenario NAME --target-dir BUILD/target --source-dir . [--serial-log PATH]

Needs dosfstools and mtools; the secure-boot scenario sbsign and openssl.
"""

import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import qemu  # noqa: E402
import scenario  # noqa: E402
from scenario import LOADER_GUID, NO_OPTIONS, expect_messages, kernel_image_items  # noqa: E402

SEED_PATH = "\\loader\\random-seed"
SEED_TABLE_GUID = "1ce1e5bc-7ceb-42f2-81e5-8aadf180f57b"
PROBE_SEED = re.compile(r"^PROBE random-seed size=(\d+) hex=([0-9a-f]*)$")
# The kernel's line of the configuration tables it knows; "RNG" is the random-seed table.
KERNEL_EFI_TABLES = re.compile(r"^\[\s*[\d.]+\] efi: .*(ACPI|SMBIOS|MEMATTR|INITRD).*$")
TOKEN = bytes(range(0x40, 0x60))           # 32 bytes: enough to seed a boot alone
SEED_BIT = (1 << 6).to_bytes(8, "little")  # "LoaderFeatures": the loader did the seed already


def boot(w, image, seed=None, variables=(("LoaderSystemToken", TOKEN),), rng=False, secure_boot=False,
         stop_on="PROBE end", **kw):
    """The launcher starts image with variables ((name, bytes) under the loader GUID) set; the
    ESP holds the seed file when given (and \\loader in any case)."""
    files = [(w.data("random-seed", seed), SEED_PATH)] if seed is not None else []
    variables = [(LOADER_GUID, name, data) for name, data in variables]
    return w.launch(image, NO_OPTIONS, files=files, secure_boot=secure_boot, variables=variables, dirs=["\\loader"],
                    extra_args=qemu.RNG_DEVICE if rng else (), stop_on=stop_on, size_mib=40, **kw)


def probe_image(w):
    return w.assemble("uki.efi", ("section", f".linux:{w.probe()}"))


def seed_tables(result):
    return [(int(m.group(1)), bytes.fromhex(m.group(2))) for m in map(PROBE_SEED.match, result.lines()) if m]


def expect_renewed(w, result, before, after):
    """The file kept its size, took 32 new bytes and zeros behind them; the probe found one
    32-byte seed table unlike the file's seed. Returns the table's seed."""
    if not w.expect(after is not None and len(after) == len(before), f"seed file {after!r} after the boot"):
        return None
    w.expect(after[:32] != before[:32], "the file's first 32 bytes did not change")
    w.expect(after[32:] == bytes(len(after) - 32), f"the file's tail is {after[32:].hex()}, not zeros")
    tables = seed_tables(result)
    if not w.expect(len(tables) == 1 and tables[0][0] == 32, f"seed tables {tables}, wanted one of 32 bytes"):
        return None
    seed = tables[0][1]
    w.expect(len(seed) == 32 and seed != after[:32], "the table holds the file's seed")
    expect_messages(w, result, [])
    return seed


def expect_untouched(w, result, before, after):
    w.expect(after == before, f"the seed file changed: {before!r} became {after!r}")
    w.expect(seed_tables(result) == [], f"seed tables {seed_tables(result)}, wanted none")
    w.expect(not re.search(rf"^PROBE config-table guid={SEED_TABLE_GUID}$", result.text, re.M),
             "a random-seed table was installed")
    w.expect("PROBE end" in result.text, "the probe did not run to its end")
    expect_messages(w, result, [])


# ---------------------------------------------------------------------------------------------
# Scenarios


def refresh(rng):
    def scenario_fn(w):
        """Disk: a 64-byte seed file; the token set; the RNG device on or off. Two boots: each
        renews the file and installs a 32-byte table of another seed."""
        before = os.urandom(64)
        r = boot(w, probe_image(w), seed=before, rng=rng)
        first = w.esp_file(SEED_PATH)
        table1 = expect_renewed(w, r, before, first)
        if first is None or table1 is None:
            return
        r = w.boot_again(extra_args=qemu.RNG_DEVICE if rng else (), stop_on="PROBE end")
        second = w.esp_file(SEED_PATH)
        table2 = expect_renewed(w, r, first, second)
        w.expect(table2 != table1, "the second boot's table repeats the first's")
    return scenario_fn


def no_file(w):
    """Disk: no seed file (an empty \\loader); the token set; the RNG on. The file stays absent and
    no table appears, though the RNG could have seeded one."""
    r = boot(w, probe_image(w), rng=True)
    expect_untouched(w, r, None, w.esp_file(SEED_PATH))


def loader_did_it(w):
    """Disk: a 64-byte seed file; the token set and "LoaderFeatures" with bit 6; the RNG on. The
    file is untouched and no table appears."""
    before = os.urandom(64)
    r = boot(w, probe_image(w), seed=before, rng=True,
             variables=[("LoaderSystemToken", TOKEN), ("LoaderFeatures", SEED_BIT)])
    expect_untouched(w, r, before, w.esp_file(SEED_PATH))


def secure_boot(w):
    """Secure Boot (snakeoil), no RNG device, no previous table: the token and the file alone are
    not trusted, so nothing is touched."""
    before = os.urandom(64)
    r = boot(w, probe_image(w), seed=before, secure_boot=True)
    expect_untouched(w, r, before, w.esp_file(SEED_PATH))


def kernel(w):
    """Debian's kernel and its initramfs; a 64-byte seed file, the token, no RNG device. The file
    is renewed and the kernel finds the random-seed table among the firmware's tables."""
    before = os.urandom(64)
    r = boot(w, w.assemble("uki.efi", *kernel_image_items()), seed=before, stop_on="INIT end", timeout=240)
    after = w.esp_file(SEED_PATH)
    if w.expect(after is not None and len(after) == 64, f"seed file {after!r} after the boot"):
        w.expect(after[:32] != before[:32] and after[32:] == bytes(32), f"seed file {after.hex()} not renewed")
    tables = [l for l in r.lines() if KERNEL_EFI_TABLES.match(l)]
    w.expect(any(re.search(r"\bRNG=0x[0-9a-f]+", l) for l in tables), f"kernel's table lines {tables}")


SCENARIOS = {
        "seed-refresh-rng": refresh(rng=True),
        "seed-refresh-no-rng": refresh(rng=False),
        "seed-no-file": no_file,
        "seed-loader-feature": loader_did_it,
        "seed-secure-boot": secure_boot,
        "seed-kernel": kernel,
}
KERNEL_SCENARIOS = {"seed-kernel"}


def main(argv=None):
    return scenario.main(argv, __doc__, SCENARIOS, KERNEL_SCENARIOS)


if __name__ == "__main__":
    sys.exit(main())
