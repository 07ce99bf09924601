#!/usr/bin/env python3
"""Builds a GPT disk image with one EFI System Partition holding chosen files.

No root and no loop devices: the partition table is written here (with zlib's CRC-32), the FAT
file system is made in place with mkfs.fat --offset and filled through mtools' image@@offset
access. The image is sparse and is built under a temporary name beside the output, so several
builds can run at once.

    mkdisk.py OUT.img --file build/x.efi='\\EFI\\BOOT\\BOOTAA64.EFI' [--mkdir '\\loader\\addons']
"""

import argparse
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import uuid
import zlib

SECTOR = 512
ENTRY_SIZE = 128
N_ENTRIES = 128
ENTRY_SECTORS = N_ENTRIES * ENTRY_SIZE // SECTOR  # 32
FIRST_PARTITION_LBA = 2048  # 1 MiB alignment, as partitioning tools do

ESP_TYPE = uuid.UUID("c12a7328-f81f-11d2-ba4b-00a0c93ec93b")


def _tool(name):
    path = shutil.which(name) or shutil.which(name, path="/usr/sbin:/sbin:/usr/bin")
    if not path:
        raise RuntimeError(f"{name} not found (packages dosfstools and mtools)")
    return path


def _protective_mbr(total_sectors):
    mbr = bytearray(SECTOR)
    size = min(total_sectors - 1, 0xFFFFFFFF)
    # One partition of type 0xEE covering the disk; CHS fields at their "not used" values.
    mbr[446:462] = struct.pack("<B3sB3sII", 0, b"\x00\x02\x00", 0xEE, b"\xff\xff\xff", 1, size)
    mbr[510:512] = b"\x55\xaa"
    return bytes(mbr)


def _entry(type_guid, part_guid, first, last, name):
    label = name.encode("utf-16-le")[:72].ljust(72, b"\0")
    return struct.pack("<16s16sQQQ72s", type_guid.bytes_le, part_guid.bytes_le, first, last, 0, label)


def _header(my_lba, alternate_lba, entries_lba, first_usable, last_usable, disk_guid, entries_crc):
    fields = [b"EFI PART", 0x00010000, 92, 0, 0, my_lba, alternate_lba, first_usable, last_usable,
              disk_guid.bytes_le, entries_lba, N_ENTRIES, ENTRY_SIZE, entries_crc]
    fmt = "<8sIIIIQQQQ16sQIII"
    crc = zlib.crc32(struct.pack(fmt, *fields))
    fields[3] = crc
    return struct.pack(fmt, *fields).ljust(SECTOR, b"\0")


def _esp_path(path):
    """'\\EFI\\BOOT\\X.EFI' or '/EFI/BOOT/X.EFI' -> '::/EFI/BOOT/X.EFI'."""
    p = path.replace("\\", "/").strip("/")
    if not p:
        raise ValueError(f"empty ESP path {path!r}")
    return "::/" + p


def build_disk(out, files=(), dirs=(), size_mib=64, disk_guid=None, part_guid=None, label="ESP"):
    """Writes the image to out. files: (host path, ESP path) pairs; dirs: ESP directories to make
    even when no file lands in them. Returns (disk GUID, ESP partition GUID)."""
    disk_guid = disk_guid or uuid.uuid4()
    part_guid = part_guid or uuid.uuid4()
    total = size_mib * 1024 * 1024 // SECTOR
    last_usable = total - 1 - 1 - ENTRY_SECTORS
    first = FIRST_PARTITION_LBA
    last = (last_usable + 1) // FIRST_PARTITION_LBA * FIRST_PARTITION_LBA - 1
    if last <= first:
        raise ValueError("disk too small")

    entries = _entry(ESP_TYPE, part_guid, first, last, label).ljust(N_ENTRIES * ENTRY_SIZE, b"\0")
    entries_crc = zlib.crc32(entries)
    backup_entries_lba = total - 1 - ENTRY_SECTORS
    primary = _header(1, total - 1, 2, 2 + ENTRY_SECTORS, last_usable, disk_guid, entries_crc)
    backup = _header(total - 1, 1, backup_entries_lba, 2 + ENTRY_SECTORS, last_usable, disk_guid,
                     entries_crc)

    out_dir = os.path.dirname(os.path.abspath(out))
    fd, tmp = tempfile.mkstemp(prefix=".mkdisk-", suffix=".img", dir=out_dir)
    try:
        with os.fdopen(fd, "r+b") as f:
            f.truncate(total * SECTOR)
            f.write(_protective_mbr(total))
            f.write(primary)
            f.write(entries)
            f.seek(backup_entries_lba * SECTOR)
            f.write(entries)
            f.write(backup)

        env = dict(os.environ, MTOOLS_SKIP_CHECK="1", MTOOLS_NO_VFAT="0")
        run = lambda *cmd: subprocess.run(cmd, check=True, env=env, stdout=subprocess.DEVNULL,
                                          stderr=subprocess.PIPE)
        n_kib = (last - first + 1) * SECTOR // 1024
        run(_tool("mkfs.fat"), "-F", "32", "-n", label[:11].upper(), f"--offset={first}", tmp, str(n_kib))
        image = f"{tmp}@@{first * SECTOR}"

        wanted = set()
        for d in dirs:
            wanted.update(_parents(_esp_path(d)) + [_esp_path(d)])
        for _, dest in files:
            wanted.update(_parents(_esp_path(dest)))
        for d in sorted(wanted, key=lambda p: p.count("/")):
            run(_tool("mmd"), "-i", image, d)
        for src, dest in files:
            run(_tool("mcopy"), "-i", image, "-o", src, _esp_path(dest))
        umask = os.umask(0)
        os.umask(umask)
        os.chmod(tmp, 0o666 & ~umask)
        os.replace(tmp, out)
    except subprocess.CalledProcessError as e:
        os.unlink(tmp)
        raise RuntimeError(f"{' '.join(e.cmd)} failed: {e.stderr.decode(errors='replace')}") from None
    except BaseException:
        os.unlink(tmp)
        raise
    return disk_guid, part_guid


def _parents(esp_path):
    """'::/a/b/c' -> ['::/a', '::/a/b'] (the directories above a file)."""
    parts = esp_path[3:].split("/")[:-1]
    return ["::/" + "/".join(parts[:i + 1]) for i in range(len(parts))]


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("out")
    ap.add_argument("--file", action="append", default=[], metavar="SRC=ESP-PATH",
                    help="copy SRC to ESP-PATH (backslashes or slashes)")
    ap.add_argument("--mkdir", action="append", default=[], metavar="ESP-PATH")
    ap.add_argument("--size-mib", type=int, default=64)
    ap.add_argument("--disk-guid", type=uuid.UUID)
    ap.add_argument("--part-guid", type=uuid.UUID)
    a = ap.parse_args(argv)
    files = []
    for spec in a.file:
        src, sep, dest = spec.partition("=")
        if not sep:
            ap.error(f"--file wants SRC=ESP-PATH, got {spec!r}")
        files.append((src, dest))
    disk, part = build_disk(a.out, files, a.mkdir, a.size_mib, a.disk_guid, a.part_guid)
    print(f"disk {disk} esp {part}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
