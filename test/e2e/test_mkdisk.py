#!/usr/bin/env python3
"""The disk builder: the partition table must satisfy sgdisk's verifier and describe one ESP with
the chosen GUIDs, the FAT must pass fsck.fat, and every file must read back byte for byte."""

import os
import re
import subprocess
import sys
import tempfile
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import mkdisk  # noqa: E402

ENV = dict(os.environ, MTOOLS_SKIP_CHECK="1")


def sh(*cmd):
    return subprocess.run(cmd, check=True, capture_output=True, text=True, env=ENV).stdout


def main():
    failures = []
    with tempfile.TemporaryDirectory() as tmp:
        files = {"\\EFI\\BOOT\\BOOTAA64.EFI": os.urandom(70000), "/loader/entries/a.conf": b"title a\n"}
        pairs = []
        for i, (dest, data) in enumerate(files.items()):
            src = os.path.join(tmp, f"f{i}")
            with open(src, "wb") as f:
                f.write(data)
            pairs.append((src, dest))
        disk = os.path.join(tmp, "disk.img")
        disk_guid, part_guid = uuid.uuid4(), uuid.uuid4()
        mkdisk.build_disk(disk, pairs, ["\\loader\\addons"], 48, disk_guid, part_guid)

        if "No problems found" not in sh("sgdisk", "-v", disk):
            failures.append("sgdisk -v reports problems")
        info = sh("sgdisk", "-i", "1", disk)
        if "C12A7328-F81F-11D2-BA4B-00A0C93EC93B" not in info:
            failures.append("partition 1 is not an ESP:\n" + info)
        if str(part_guid).upper() not in info:
            failures.append(f"partition GUID {part_guid} missing:\n" + info)
        if str(disk_guid).upper() not in sh("sgdisk", "-p", disk):
            failures.append(f"disk GUID {disk_guid} missing")
        first = int(re.search(r"First sector: (\d+)", info).group(1))
        last = int(re.search(r"Last sector: (\d+)", info).group(1))

        fat = os.path.join(tmp, "fat.img")
        with open(disk, "rb") as src, open(fat, "wb") as dst:
            src.seek(first * 512)
            dst.write(src.read((last - first + 1) * 512))
        check = subprocess.run(["fsck.fat", "-n", fat], capture_output=True, text=True)
        if check.returncode != 0:
            failures.append("fsck.fat: " + check.stdout + check.stderr)
        for dest, data in files.items():
            back = os.path.join(tmp, "back")
            sh("mcopy", "-n", "-i", fat, "::" + dest.replace("\\", "/"), back)
            with open(back, "rb") as f:
                if f.read() != data:
                    failures.append(f"{dest} reads back different")
        sh("mdir", "-i", fat, "::/loader/addons")
    for f in failures:
        print("FAIL", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
