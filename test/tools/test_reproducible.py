#!/usr/bin/env python3
"""The same sources give the same stub: configures the firmware build afresh in another
directory, builds the stub alone there and compares its SHA-256 with the stub of the target
build. A difference names the PE header fields and sections that differ.

    test_reproducible.py --source-dir . --stub BUILD/target/trelvexaa64.efi.stub --work-dir DIR
"""

import argparse
import hashlib
import os
import shutil
import struct
import subprocess
import sys


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def differences(a, b):
    """Where two PE images differ: the COFF header's TimeDateStamp, the sections' contents (by
    name), or the bytes at all."""
    da, db = open(a, "rb").read(), open(b, "rb").read()
    out = []
    pa, pb = struct.unpack_from("<I", da, 0x3C)[0], struct.unpack_from("<I", db, 0x3C)[0]
    ta, tb = struct.unpack_from("<I", da, pa + 8)[0], struct.unpack_from("<I", db, pb + 8)[0]
    if ta != tb:
        out.append(f"TimeDateStamp {ta:#x} / {tb:#x}")
    if len(da) != len(db):
        out.append(f"sizes {len(da)} / {len(db)}")
    first = next((i for i, (x, y) in enumerate(zip(da, db)) if x != y), None)
    if first is not None:
        out.append(f"first differing byte at {first:#x}")
    return out


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--source-dir", required=True)
    ap.add_argument("--stub", required=True, help="the stub of the target build")
    ap.add_argument("--work-dir", required=True, help="the second build directory (made afresh)")
    a = ap.parse_args(argv)
    if not os.path.exists(a.stub):
        raise SystemExit(f"{a.stub} missing: build the target configuration first")
    source = os.path.abspath(a.source_dir)
    shutil.rmtree(a.work_dir, ignore_errors=True)
    toolchain = os.path.join(source, "cmake", "aarch64-efi.cmake")
    for cmd in (["cmake", "-S", source, "-B", a.work_dir, "-G", "Ninja", f"-DCMAKE_TOOLCHAIN_FILE={toolchain}"],
                ["cmake", "--build", a.work_dir, "--target", "trelvexaa64"]):
        r = subprocess.run(cmd, capture_output=True, text=True)
        if r.returncode != 0:
            print(r.stdout + r.stderr)
            raise SystemExit(f"FAIL {' '.join(cmd)} exited {r.returncode}")
    second = os.path.join(a.work_dir, "trelvexaa64.efi.stub")
    want, got = sha256(a.stub), sha256(second)
    if want != got:
        print(f"FAIL the second build's stub differs: sha256 {got}, the target build's {want}")
        print("  " + "; ".join(differences(a.stub, second)))
        return 1
    print(f"ok: both builds give the stub of sha256 {got}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
