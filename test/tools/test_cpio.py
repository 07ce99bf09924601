#!/usr/bin/python3
"""Holds the stub's newc cpio writer against independent ones. cpio-pack packs with the stub's own
code on the host (a single blob, or the files of a directory on a fake volume); every archive
must equal, byte for byte, what the test-side writer newc.py makes of the same input, and GNU cpio
and bsdtar must list and extract it as the names, types, permissions, sizes and contents that
were put in.

    test_cpio.py --cpio-pack BUILD/test/tools/cpio-pack --newc-dir test/e2e
"""

import argparse
import os
import random
import stat
import subprocess
import sys
import tempfile
import unittest

CPIO_PACK = None
newc = None

# Prefixes of every shape the writer splits: none at all, one and several components, a leading
# and a doubled slash, and a run of leading slashes.
PREFIXES = ["", ".extra", ".extra/credentials", "/a//b", "//lead", "a/b/c/d/e/f/g"]

# Permission values as callers pass them, including the set-id and sticky bits above 0777.
DIR_MODES = [0o555, 0o500, 0o755, 0o1777, 0o2750, 0o700, 0o000]
ACCESS_MODES = [0o444, 0o400, 0o644, 0o4755, 0o2644, 0o1600, 0o7777, 0o000]

NAME_CHARS = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_+~=,@"

READER_ENV = dict(os.environ, TZ="UTC", LC_ALL="C")


def blob(n, seed):
    return random.Random(seed).randbytes(n)


def name_of_length(n, seed):
    r = random.Random(seed)
    return "".join(r.choice(NAME_CHARS) for _ in range(n))


def first_difference(got, want):
    """Where two archives part, with the records each holds there, for the failure message."""
    i = next((k for k in range(min(len(got), len(want))) if got[k] != want[k]), min(len(got), len(want)))
    text = [f"archives differ at offset {i} (stub: {len(got)} bytes, newc.py: {len(want)} bytes)",
            f"  stub    {got[i - i % 4:i - i % 4 + 32]!r}", f"  newc.py {want[i - i % 4:i - i % 4 + 32]!r}"]
    for who, data in (("stub", got), ("newc.py", want)):
        try:
            text.append(f"  {who} records: " + ", ".join(
                f"{e.name!r} ino {e.ino} mode {e.mode:o} size {e.size}" for e in newc.parse(data)))
        except ValueError as e:
            text.append(f"  {who} does not parse: {e}")
    return "\n".join(text)


def run(cmd, **kw):
    return subprocess.run(cmd, capture_output=True, env=READER_ENV, **kw)


class Reader:
    """One independent cpio implementation: how it lists and extracts, and what it makes of a
    record with an empty name."""

    def __init__(self, name, list_cmd, extract_cmd, empty_name):
        self.name, self.list_cmd, self.extract_cmd = name, list_cmd, extract_cmd
        # "dot": shown and extracted as "."; "skip": left out, and the run fails for it.
        self.empty_name = empty_name


# GNU cpio would write absolute member names where they point; extraction stays in its directory.
READERS = [
    Reader("GNU cpio", ["cpio", "-itv", "--quiet"], ["cpio", "-idm", "--quiet", "--no-absolute-filenames"], "dot"),
    Reader("bsdtar", ["bsdtar", "-tvf", "-"], ["bsdtar", "-xf", "-"], "skip"),
]


def make_writable(top):
    for root, dirs, files in os.walk(top):
        for d in dirs:
            os.chmod(os.path.join(root, d), 0o700)
        for f in files:
            p = os.path.join(root, f)
            if not os.path.islink(p):
                os.chmod(p, 0o600)


class CpioTestCase(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="test-cpio-")

    def tearDown(self):
        os.chmod(self.tmp, 0o700)
        make_writable(self.tmp)
        subprocess.run(["rm", "-rf", self.tmp], check=True)

    def pack(self, mode, *args):
        out = os.path.join(self.tmp, "out.cpio")
        if os.path.exists(out):
            os.unlink(out)
        r = subprocess.run([CPIO_PACK, mode, out, *args], capture_output=True)
        self.assertEqual(r.returncode, 0, f"cpio-pack {mode} {args[:5]}: {r.stderr.decode(errors='replace')}")
        with open(out, "rb") as f:
            return f.read()

    def pack_literal(self, prefix, name, dir_mode, access_mode, data):
        path = os.path.join(self.tmp, "data")
        with open(path, "wb") as f:
            f.write(data)
        return self.pack("literal", prefix, name, "%o" % dir_mode, "%o" % access_mode, path)

    def pack_dir(self, prefix, dir_mode, access_mode, match, exclude, files):
        src = os.path.join(self.tmp, "src")
        os.mkdir(src)
        paths = []
        for name, data in files:
            p = os.path.join(src, os.fsdecode(name) if isinstance(name, bytes) else name)
            with open(p, "wb") as f:
                f.write(data)
            paths.append(p)
        try:
            return self.pack("dir", prefix, "%o" % dir_mode, "%o" % access_mode, match or "-", exclude or "-", *paths)
        finally:
            subprocess.run(["rm", "-rf", src], check=True)

    def assert_same_archive(self, got, want):
        if got != want:
            self.fail(first_difference(got, want))

    def check_readers(self, archive, entries):
        """entries: (name, type bits, permission bits, data) for every record in archive order;
        data is None for a directory."""
        for reader in READERS:
            has_empty = any(name == "" for name, *_ in entries)
            want_rc = 1 if has_empty and reader.empty_name == "skip" else 0

            listed = run(reader.list_cmd, input=archive)
            self.assertEqual(listed.returncode, want_rc, f"{reader.name} -t: {listed.stderr!r}")
            want = []
            for name, kind, mode, data in entries:
                if name == "" and reader.empty_name == "skip":
                    continue
                want.append((name or ".", stat.filemode(kind | mode), "1", str(len(data or b"")),
                             ("Jan", "1", "1970")))
            got = []
            for line in listed.stdout.decode("ascii").splitlines():
                # perm links owner group size month day year name; the name may hold blanks.
                f = line.split(None, 8)
                self.assertEqual(len(f), 9, f"{reader.name}: unexpected listing line {line!r}")
                got.append((f[8], f[0], f[1], f[4], tuple(f[5:8])))
                self.assertIn(f[2], ("root", "0"), line)
                self.assertIn(f[3], ("root", "0"), line)
            self.assertEqual(got, want, f"{reader.name} listing")

            dest = tempfile.mkdtemp(dir=self.tmp, prefix="x-")
            extracted = run(reader.extract_cmd, input=archive, cwd=dest)
            self.assertEqual(extracted.returncode, want_rc, f"{reader.name} -x: {extracted.stderr!r}")
            os.chmod(dest, 0o700)
            make_writable(dest)
            want_files, want_dirs = {}, set()
            for name, kind, mode, data in entries:
                rel = os.path.normpath(name.lstrip("/")) if name.strip("/") else "."
                if data is None:
                    want_dirs.add(rel)
                else:
                    want_files[rel] = data
            got_files, got_dirs = {}, set()
            for root, dirs, files in os.walk(dest):
                got_dirs.update(os.path.relpath(os.path.join(root, d), dest) for d in dirs)
                for fn in files:
                    p = os.path.join(root, fn)
                    with open(p, "rb") as f:
                        got_files[os.path.relpath(p, dest)] = f.read()
            self.assertEqual(sorted(got_files), sorted(want_files), f"{reader.name} extracted files")
            for rel, data in want_files.items():
                self.assertEqual(got_files[rel], data, f"{reader.name} contents of {rel}")
            self.assertTrue(want_dirs - {"."} <= got_dirs, f"{reader.name}: directories {want_dirs} vs {got_dirs}")
            subprocess.run(["rm", "-rf", dest], check=True)

    def literal_entries(self, prefix, name, dir_mode, access_mode, data):
        parts = newc.prefix_parts(prefix)
        entries = [(p, stat.S_IFDIR, dir_mode if i == len(parts) - 1 else 0o555, None) for i, p in enumerate(parts)]
        return entries + [(f"{prefix}/{name}", stat.S_IFREG, access_mode, data)]

    def check_literal(self, prefix, name, dir_mode, access_mode, data, readers=True):
        got = self.pack_literal(prefix, name, dir_mode, access_mode, data)
        self.assert_same_archive(got, newc.archive(prefix, dir_mode, [(name, data)], access_mode))
        if readers:
            self.check_readers(got, self.literal_entries(prefix, name, dir_mode, access_mode, data))
        return got


class LiteralTest(CpioTestCase):
    def test_every_name_and_data_padding(self):
        """Name lengths 1..40 under every prefix, so that the name's end and the data's end meet
        every residue modulo 4, with 0..9 bytes of data."""
        for pi, prefix in enumerate(PREFIXES):
            for n in range(1, 41):
                name = name_of_length(n, f"{pi}/{n}")
                size = (n + pi) % 10
                with self.subTest(prefix=prefix, name=name, size=size):
                    self.check_literal(prefix, name, DIR_MODES[n % len(DIR_MODES)],
                                       ACCESS_MODES[n % len(ACCESS_MODES)], blob(size, f"{pi}/{n}"))

    def test_modes(self):
        for dir_mode in DIR_MODES:
            for access_mode in ACCESS_MODES:
                with self.subTest(dir_mode=oct(dir_mode), access_mode=oct(access_mode)):
                    self.check_literal(".extra/credentials", "m.cred", dir_mode, access_mode, b"secret\n")

    def test_larger_data(self):
        rows = [
            (".extra", "os-release", 186),
            (".extra", "tpm2-pcr-signature.json", 4093),
            (".extra", "tpm2-pcr-public-key.pem", 4096),
            ("/a//b", "x", 65537),
            ("a/b/c/d/e/f/g", "big.bin", (1 << 20) + 3),
        ]
        for prefix, name, size in rows:
            with self.subTest(prefix=prefix, name=name, size=size):
                got = self.check_literal(prefix, name, 0o555, 0o444, blob(size, size))
                self.assertEqual(len(got) % 4, 0)

    def test_os_release_layout(self):
        """The shape worked out by hand: a 120-byte directory record, a 128-byte file header and
        name with 188 bytes of data and fill, and the 124-byte trailer."""
        got = self.check_literal(".extra", "os-release", 0o555, 0o444, blob(186, "os"))
        self.assertEqual(len(got), 120 + 128 + 188 + 124)
        self.assertEqual(got[120:126], b"070701")
        self.assertEqual(got[-124:-124 + 6], b"070701")

    def test_mode_bits_beyond_permissions(self):
        """Bits above the permission and set-id bits reach the archive OR-ed with the type, not
        masked; readers would take them for other file types, so only the bytes are compared."""
        rows = [(0o120755, 0o170644), (0o555, 0o010644), (0xFFFFFFFF, 0xFFFFFFFF), (0o10555, 0o444)]
        for dir_mode, access_mode in rows:
            with self.subTest(dir_mode=oct(dir_mode), access_mode=oct(access_mode)):
                got = self.check_literal(".extra", "odd", dir_mode, access_mode, b"abc", readers=False)
                modes = [e.mode for e in newc.parse(got)]
                self.assertEqual(modes, [dir_mode | stat.S_IFDIR, access_mode | stat.S_IFREG])


def wanted(name, match, exclude):
    """Which names a drop-in directory contributes, reasoned from the rules rather than the code:
    no dot-files, ASCII-case-insensitive suffix tests, ASCII only, at most 255 characters."""
    b = name.encode("utf-8") if isinstance(name, str) else name
    if b.startswith(b"."):
        return False
    if match and not b.lower().endswith(match.encode().lower()):
        return False
    if exclude and b.lower().endswith(exclude.encode().lower()):
        return False
    return all(c < 0x80 for c in b) and len(b) <= 255


def many_files(count, seed):
    """count files with distinct names (also ignoring case, as FAT sees them) of 1..40
    characters and mostly tiny contents."""
    r = random.Random(seed)
    seen, files = set(), []
    while len(files) < count:
        name = "".join(r.choice(NAME_CHARS) for _ in range(1 + len(files) % 40))
        if name.lower() in seen:
            continue
        seen.add(name.lower())
        size = r.choice([0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 9, 100, 513, 4097])
        files.append((name, r.randbytes(size)))
    return files


class DirectoryTest(CpioTestCase):
    ROWS = [
        # prefix, dir mode, access mode, match, exclude, files
        (".extra/credentials", 0o500, 0o400, ".cred", None,
         [("a.cred", b"A"), ("Z.cred", b"zz"), ("B.CRED", b""), (".hidden.cred", b"h"), ("notes.txt", b"n"),
          ("x.cred.bak", b"x"), ("cred", b"c"), (".cred", b"d"), ("my key.cred", b"k e y"), ("c.CrEd", b"123456789")]),
        (".extra/sysext", 0o555, 0o444, ".RAW", ".confext.raw",
         [("a.raw", b"a" * 7), ("B.RAW", b"b" * 9), ("c.confext.raw", b"c"), ("d.CONFEXT.RAW", b"d"),
          ("e.Raw", b"e" * 4097), ("f.raw.confext", b"f"), ("g.confext.RAW.raw", b"g")]),
        # code-unit order: digits and upper case before "_" and lower case, "~" last
        (".extra/global_credentials", 0o500, 0o400, ".Cred", None,
         [("~t.cred", b"1"), ("a.cred", b"2"), ("_x.cred", b"3"), ("0.cred", b"4"), ("B.cred", b"5"),
          ("Z.cred", b"6"), ("-m.cred", b"7")]),
        ("", 0o755, 0o644, None, None, [("one", b"1"), ("Two", b"22"), ("three", b"")]),
        ("/a//b", 0o1777, 0o4755, None, ".skip", [("run", b"#!/bin/sh\n"), ("drop.SKIP", b"no"), ("keep", b"yes")]),
        ("a/b/c/d/e/f/g", 0o2750, 0o2644, None, None, [("deep", blob(1000, "deep"))]),
        # non-ASCII names stay out; a 255-character name is packed
        (".extra/credentials", 0o500, 0o400, ".cred", None,
         [("\u00e9t\u00e9.cred", b"u"), ("plain.cred", b"p"), ("n" * 250 + ".cred", b"long")]),
        (".extra/confext", 0o555, 0o444, None, None, many_files(150, "many")),
    ]

    EMPTY_ROWS = [
        (".extra/credentials", 0o500, 0o400, ".cred", None, []),
        (".extra/credentials", 0o500, 0o400, ".cred", None, [(".a.cred", b"1"), ("b.txt", b"2"), ("c.cred~", b"3")]),
        (".extra/sysext", 0o555, 0o444, ".raw", ".raw", [("a.raw", b"1")]),
    ]

    def expected(self, prefix, dir_mode, access_mode, match, exclude, files):
        kept = sorted((f for f in files if wanted(f[0], match, exclude)), key=lambda f: f[0].encode())
        return kept, newc.archive(prefix, dir_mode, kept, access_mode) if kept else b""

    def test_directories(self):
        for prefix, dir_mode, access_mode, match, exclude, files in self.ROWS:
            with self.subTest(prefix=prefix, match=match, exclude=exclude, files=len(files)):
                got = self.pack_dir(prefix, dir_mode, access_mode, match, exclude, files)
                kept, want = self.expected(prefix, dir_mode, access_mode, match, exclude, files)
                self.assertTrue(kept)
                self.assert_same_archive(got, want)
                parts = newc.prefix_parts(prefix)
                entries = [(p, stat.S_IFDIR, dir_mode if i == len(parts) - 1 else 0o555, None)
                           for i, p in enumerate(parts)]
                entries += [(f"{prefix}/{name}", stat.S_IFREG, access_mode, data) for name, data in kept]
                self.check_readers(got, entries)

    def test_nothing_to_pack(self):
        for prefix, dir_mode, access_mode, match, exclude, files in self.EMPTY_ROWS:
            with self.subTest(match=match, exclude=exclude, files=[f[0] for f in files]):
                kept, want = self.expected(prefix, dir_mode, access_mode, match, exclude, files)
                self.assertEqual((kept, want), ([], b""))
                self.assertEqual(self.pack_dir(prefix, dir_mode, access_mode, match, exclude, files), b"")


def main():
    global CPIO_PACK, newc
    ap = argparse.ArgumentParser()
    ap.add_argument("--cpio-pack", required=True, help="the host packer built against the fake firmware")
    ap.add_argument("--newc-dir", required=True, help="directory holding newc.py")
    args, rest = ap.parse_known_args()
    CPIO_PACK = os.path.abspath(args.cpio_pack)
    sys.path.insert(0, os.path.abspath(args.newc_dir))
    import newc as newc_module
    newc = newc_module
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
