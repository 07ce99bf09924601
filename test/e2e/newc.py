#!/usr/bin/python3
"""An independent writer and reader of newc cpio archives ("070701", no checksums), the oracle
for the archives the stub builds: directory records for every leading part of a prefix, then
one record per file, then the trailer, every record padded to 4 bytes.

    archive(".extra/credentials", 0o500, [("a.cred", b"...")], 0o400) -> bytes
    parse(data) -> [Entry(name, ino, mode, size, data), ...]   (trailer excluded)
"""

import collections

MAGIC = b"070701"
S_IFDIR = 0o040000
S_IFREG = 0o100000
# The trailer as the stub spells it: the name size's hexadecimal digit in upper case.
TRAILER = (MAGIC + b"00000000" * 4 + b"00000001" + b"00000000" * 6 + b"0000000B" + b"00000000"
           + b"TRAILER!!!" + b"\0" * 4)

Entry = collections.namedtuple("Entry", "name ino mode size data")


def _pad(n):
    return b"\0" * (-n % 4)


def record(name, ino, mode, data=b""):
    """One record: header, name with NUL and fill, data and fill."""
    name = name.encode("ascii") + b"\0"
    fields = [ino, mode, 0, 0, 1, 0, len(data), 0, 0, 0, 0, len(name), 0]
    head = MAGIC + b"".join(b"%08x" % f for f in fields) + name
    return head + _pad(len(head)) + data + _pad(len(data))


def prefix_parts(prefix):
    """The directory names the stub writes for a prefix: each non-empty leading component's text
    up to its slash, then the whole prefix."""
    parts = []
    for i, c in enumerate(prefix):
        if c == "/" and i > 0 and prefix[i - 1] != "/":
            parts.append(prefix[:i])
    parts.append(prefix)
    return parts


def archive(prefix, dir_mode, files, access_mode, parent_mode=0o555):
    """files: (name, data) in the order they are to be packed."""
    out, ino = b"", 1
    parts = prefix_parts(prefix)
    for i, part in enumerate(parts):
        out += record(part, ino, S_IFDIR | (dir_mode if i == len(parts) - 1 else parent_mode))
        ino += 1
    for name, data in files:
        out += record(f"{prefix}/{name}", ino, S_IFREG | access_mode, data)
        ino += 1
    return out + TRAILER


def parse(data):
    """The records of an archive up to its trailer; raises ValueError on anything malformed."""
    entries, off = [], 0
    while True:
        if off % 4 or data[off:off + 6] != MAGIC:
            raise ValueError(f"no newc header at offset {off}")
        fields = [int(data[off + 6 + 8 * i:off + 14 + 8 * i], 16) for i in range(13)]
        ino, mode, size, namesize = fields[0], fields[1], fields[6], fields[11]
        name_end = off + 110 + namesize
        if namesize == 0 or name_end > len(data) or data[name_end - 1] != 0:
            raise ValueError(f"bad name at offset {off}")
        name = data[off + 110:name_end - 1].decode("ascii")
        start = name_end + (-name_end % 4)
        body = data[start:start + size]
        if len(body) != size:
            raise ValueError(f"record {name!r} runs past the end")
        off = start + size + (-(start + size) % 4)
        if name == "TRAILER!!!":
            if off != len(data):
                raise ValueError(f"{len(data) - off} bytes after the trailer")
            return entries
        entries.append(Entry(name, ino, mode, size, body))
