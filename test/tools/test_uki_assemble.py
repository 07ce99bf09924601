#!/usr/bin/python3
"""Checks tools/uki-assemble against pefile (and llvm-readobj where present): every image it
writes is parsed by those independent readers, and every header field and section byte is
compared with what was asked for.

The stubs are real EFI applications of the target build when one exists, and PE images built
here byte by byte, which also give the shapes a linker does not (signed, with a symbol table,
with a debug directory, without header room).

    test_uki_assemble.py [--assembler tools/uki-assemble] [--efi-dir BUILD/target]
"""

import argparse
import hashlib
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

import pefile

HERE = os.path.dirname(os.path.abspath(__file__))
ASSEMBLER = os.path.join(HERE, "..", "..", "tools", "uki-assemble")
EFI_DIR = None

DATA_FLAGS = 0x40000040
FA, SA = 0x200, 0x1000


def align(v, a):
    return (v + a - 1) // a * a


def make_pe(sections, *, machine=0xAA64, magic=0x20B, size_of_headers=0x400, certificate=b"",
            symbol_table=False, trailer=b"", debug=False, lfanew=0x80):
    """A PE image laid out by hand: sections are (name, data, characteristics), placed at
    SectionAlignment/FileAlignment from the first page on. debug puts a debug directory with one
    entry into the last section, pointing at that section's last 16 bytes."""
    oh_size = 240 if magic == 0x20B else 224
    table = lfanew + 24 + oh_size
    assert table + 40 * len(sections) <= size_of_headers
    out = bytearray(size_of_headers)
    va, raw = SA, size_of_headers
    headers = []
    for name, data, flags in sections:
        headers.append((name, len(data), va, align(len(data), FA), raw, flags))
        va = align(va + len(data), SA)
        raw += align(len(data), FA)
    for name, data, flags in sections:
        out += data + bytes(align(len(data), FA) - len(data))
    out[0:2] = b"MZ"
    struct.pack_into("<I", out, 0x3C, lfanew)
    out[lfanew:lfanew + 4] = b"PE\0\0"
    struct.pack_into("<HHIIIHH", out, lfanew + 4, machine, len(sections), 0,
                     len(out) if symbol_table else 0, 3 if symbol_table else 0, oh_size, 0x22)
    oh = lfanew + 24
    struct.pack_into("<H", out, oh, magic)
    struct.pack_into("<I", out, oh + 8, sum(align(len(d), FA) for _, d, _ in sections))
    struct.pack_into("<I", out, oh + 16, SA)  # entry point: the start of the first section
    struct.pack_into("<II", out, oh + 32, SA, FA)
    struct.pack_into("<H", out, oh + 44, 1)
    struct.pack_into("<II", out, oh + 56, va, size_of_headers)
    struct.pack_into("<H", out, oh + 68, 10)
    n_dirs_off = oh + (108 if magic == 0x20B else 92)
    struct.pack_into("<I", out, n_dirs_off, 16)
    dirs = n_dirs_off + 4
    if debug:
        name, vsize, s_va, s_raw_size, s_raw, _ = headers[-1]
        entry_off = s_raw  # the entry at the start of the last section
        target = s_raw + vsize - 16
        struct.pack_into("<IIHHIIII", out, entry_off, 0, 0, 0, 0, 2, 16, s_va + vsize - 16, target)
        struct.pack_into("<II", out, dirs + 8 * 6, s_va, 28)
    for i, (name, vsize, s_va, s_raw_size, s_raw, flags) in enumerate(headers):
        struct.pack_into("<8sIIIIIIHHI", out, table + 40 * i, name, vsize, s_va, s_raw_size, s_raw,
                         0, 0, 0, 0, flags)
    if symbol_table:
        out += bytes(18 * 3) + struct.pack("<I", 4)
    if certificate:
        struct.pack_into("<II", out, dirs + 8 * 4, len(out), len(certificate))
        out += certificate
    return bytes(out + trailer)


def random_bytes(n, seed):
    return random.Random(seed).randbytes(n)


def default_sections():
    return [(b".text", random_bytes(0x1234, 1), 0x60000020),
            (b".rdata", random_bytes(0x800, 2), 0x40000040),
            (b".data", random_bytes(0x10, 3), 0xC0000040)]


class Assembler(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="uki-assemble-test.")

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def path(self, name):
        return os.path.join(self.tmp, name)

    def file(self, name, data):
        p = self.path(name)
        with open(p, "wb") as f:
            f.write(data)
        return p

    def assemble(self, args, expect_ok=True):
        out = self.path("out.efi")
        if os.path.exists(out):
            os.unlink(out)
        r = subprocess.run([sys.executable, ASSEMBLER] + args + ["--output", out],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        if expect_ok:
            self.assertEqual(r.returncode, 0, r.stderr)
        return r, out

    # -- the oracle ---------------------------------------------------------------------------

    def check_image(self, out, stub, added, patched=()):
        """stub: the input image bytes or None for an addon; added: (name, data, vsize) in
        order; patched: file offsets in the stub of 32-bit fields that are expected to change
        (they are checked by the caller). Returns the pefile object."""
        with open(out, "rb") as f:
            data = f.read()
        pe = pefile.PE(data=data)
        warnings = pe.get_warnings()
        if stub is None:
            # An addon has no code: its entry point of 0 is never called.
            warnings = [w for w in warnings if "AddressOfEntryPoint" not in w]
        # Small sections padded to FileAlignment are mostly zeros, which is no fault.
        warnings = [w for w in warnings if not w.startswith("Byte 0x00 makes up")]
        self.assertEqual(warnings, [])
        fh, oh = pe.FILE_HEADER, pe.OPTIONAL_HEADER
        self.assertEqual(fh.Machine, 0xAA64)
        self.assertEqual(oh.Magic, 0x20B)
        fa, sa = oh.FileAlignment, oh.SectionAlignment
        orig = pefile.PE(data=stub) if stub else None
        n_orig = len(orig.sections) if orig else 0
        self.assertEqual(fh.NumberOfSections, n_orig + len(added))
        self.assertEqual(len(pe.sections), n_orig + len(added))

        # The stub's own sections: same place in memory, same bytes, same flags.
        for old, new in zip(orig.sections if orig else [], pe.sections):
            self.assertEqual((new.Name, new.VirtualAddress, new.Misc_VirtualSize, new.SizeOfRawData,
                              new.Characteristics),
                             (old.Name, old.VirtualAddress, old.Misc_VirtualSize, old.SizeOfRawData,
                              old.Characteristics))
            old_data, new_data = bytearray(old.get_data()), bytearray(new.get_data())
            for field in patched:
                rel = field - old.PointerToRawData
                if 0 <= rel < len(old_data):
                    old_data[rel:rel + 4] = new_data[rel:rel + 4] = bytes(4)
            self.assertEqual(new_data, old_data)
            self.assertEqual((new.PointerToRawData - old.PointerToRawData) % fa, 0)

        # The added sections, in order.
        memory = pe.get_memory_mapped_image()
        for (name, content, vsize), s in zip(added, pe.sections[n_orig:]):
            self.assertEqual(s.Name.rstrip(b"\0"), name)
            self.assertEqual(s.Misc_VirtualSize, vsize)
            self.assertEqual(s.VirtualAddress % sa, 0)
            self.assertEqual(s.Characteristics, DATA_FLAGS)
            self.assertEqual(s.SizeOfRawData, align(len(content), fa))
            if content:
                self.assertEqual(s.PointerToRawData % fa, 0)
                raw = data[s.PointerToRawData:s.PointerToRawData + s.SizeOfRawData]
                self.assertEqual(raw, content + bytes(len(raw) - len(content)))
            # What the image shows in memory: the data, then zeros up to VirtualSize.
            self.assertEqual(memory[s.VirtualAddress:s.VirtualAddress + vsize], content + bytes(vsize - len(content)))

        # No overlap in memory or in the file, headers first.
        self.assertEqual(oh.SizeOfHeaders % fa, 0)
        table_end = pe.DOS_HEADER.e_lfanew + 24 + fh.SizeOfOptionalHeader + 40 * fh.NumberOfSections
        self.assertGreaterEqual(oh.SizeOfHeaders, table_end)
        in_memory = sorted((s.VirtualAddress, s.VirtualAddress + max(s.Misc_VirtualSize, s.SizeOfRawData))
                           for s in pe.sections)
        in_file = sorted((s.PointerToRawData, s.PointerToRawData + s.SizeOfRawData)
                         for s in pe.sections if s.SizeOfRawData)
        self.assertLessEqual(oh.SizeOfHeaders, in_memory[0][0])
        self.assertLessEqual(oh.SizeOfHeaders, in_file[0][0])
        for spans in (in_memory, in_file):
            for (_, end), (start, _) in zip(spans, spans[1:]):
                self.assertLessEqual(end, start)
        self.assertLessEqual(in_file[-1][1], len(data))

        last = pe.sections[-1]
        self.assertEqual(oh.SizeOfImage, align(last.VirtualAddress + last.Misc_VirtualSize, sa))
        self.assertEqual(oh.CheckSum, pe.generate_checksum())
        base_init = orig.OPTIONAL_HEADER.SizeOfInitializedData if orig else 0
        self.assertEqual(oh.SizeOfInitializedData, base_init + sum(align(len(c), fa) for _, c, _ in added))
        self.check_llvm_readobj(out, pe)
        return pe

    def check_llvm_readobj(self, out, pe):
        tool = shutil.which("llvm-readobj") or shutil.which("llvm-readobj-14")
        if not tool:
            return
        r = subprocess.run([tool, "--sections", out], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        names = [line.split(":", 1)[1].split("(")[0].strip() for line in r.stdout.splitlines()
                 if line.strip().startswith("Name:")]
        self.assertEqual(names, [s.Name.rstrip(b"\0").decode() for s in pe.sections])

    # -- cases --------------------------------------------------------------------------------

    def uki_sections(self):
        return [(b".linux", random_bytes(300_001, 10), 300_001),
                (b".initrd", random_bytes(4097, 11), 4097),
                (b".cmdline", b"console=ttyAMA0 quiet", 21),
                (b".osrel", b"ID=test\n", 8)]

    def uki_args(self, added):
        args = []
        for name, content, _ in added:
            if name == b".cmdline":
                args += ["--text", f".cmdline:{content.decode()}"]
            else:
                args += ["--section", f"{name.decode()}:{self.file(name.decode().lstrip('.'), content)}"]
        return args

    def test_real_efi_applications(self):
        apps = []
        if EFI_DIR:
            for sub, name in (("target-probe", "probe.efi"), ("target-selftest", "selftest.efi")):
                p = os.path.join(EFI_DIR, sub, name)
                if os.path.exists(p):
                    apps.append(p)
        if not apps:
            self.skipTest(f"no EFI application in the target build {EFI_DIR!r}")
        added = self.uki_sections()
        for app in apps:
            with self.subTest(app=app):
                with open(app, "rb") as f:
                    stub = f.read()
                _, out = self.assemble(["--stub", app] + self.uki_args(added))
                pe = self.check_image(out, stub, added)
                # The image stays loadable code: entry point and relocations unchanged.
                orig = pefile.PE(data=stub)
                self.assertEqual(pe.OPTIONAL_HEADER.AddressOfEntryPoint, orig.OPTIONAL_HEADER.AddressOfEntryPoint)
                self.assertEqual(pe.OPTIONAL_HEADER.DATA_DIRECTORY[5].VirtualAddress,
                                 orig.OPTIONAL_HEADER.DATA_DIRECTORY[5].VirtualAddress)

    def test_hand_made_stub(self):
        stub = make_pe(default_sections())
        added = self.uki_sections()
        _, out = self.assemble(["--stub", self.file("stub.efi", stub)] + self.uki_args(added))
        self.check_image(out, stub, added)

    def test_header_growth_moves_section_data(self):
        # The table ends at 0x80+24+240+40*n; 0x400 bytes of headers hold 16 sections, 0x1000 (the
        # first section's address) holds 90.
        added = [(b".s%d" % i, random_bytes(i + 1, 100 + i), i + 1) for i in range(40)]
        files = [self.file(f"f{i}", content) for i, (_, content, _) in enumerate(added)]

        def grow(stub, patched=()):
            args = ["--stub", self.file("stub.efi", stub)]
            for (name, _, _), f in zip(added, files):
                args += ["--section", f"{name.decode()}:{f}"]
            _, out = self.assemble(args)
            pe = self.check_image(out, stub, added, patched)
            self.assertGreater(pe.OPTIONAL_HEADER.SizeOfHeaders, 0x400)
            self.assertGreater(pe.sections[0].PointerToRawData, 0x400)
            return pe, out

        grow(make_pe(default_sections()))

        # The debug directory's file offset follows the moved data to the same bytes.
        stub = make_pe(default_sections(), debug=True)
        orig = pefile.PE(data=stub)
        [old_entry] = orig.DIRECTORY_ENTRY_DEBUG
        pe, out = grow(stub, [old_entry.struct.get_file_offset() + 24])
        [new_entry] = pe.DIRECTORY_ENTRY_DEBUG
        with open(out, "rb") as f:
            data = f.read()
        self.assertEqual(data[new_entry.struct.PointerToRawData:][:16],
                         stub[old_entry.struct.PointerToRawData:][:16])
        self.assertNotEqual(new_entry.struct.PointerToRawData, old_entry.struct.PointerToRawData)

    def test_header_growth_without_room_in_memory_fails(self):
        stub = make_pe(default_sections())
        args = ["--stub", self.file("stub.efi", stub)]
        for i in range(100):
            args += ["--text", f".s{i}:x"]
        r, out = self.assemble(args, expect_ok=False)
        self.assertEqual(r.returncode, 1)
        self.assertIn("header room", r.stderr)
        self.assertFalse(os.path.exists(out))

    def test_profiles(self):
        stub = make_pe(default_sections())
        linux = self.file("linux", random_bytes(5000, 20))
        dtb = self.file("dtb", random_bytes(700, 21))
        _, out = self.assemble(["--stub", self.file("stub.efi", stub),
                                "--section", f".linux:{linux}", "--text", ".cmdline:base",
                                "--profile", "ID=one", "--text", ".cmdline:one",
                                "--profile", "ID=two\nTITLE=Two", "--text", ".cmdline:two",
                                "--section", f".dtb:{dtb}"])
        with open(linux, "rb") as f:
            linux_data = f.read()
        with open(dtb, "rb") as f:
            dtb_data = f.read()
        added = [(b".linux", linux_data), (b".cmdline", b"base"), (b".profile", b"ID=one"),
                 (b".cmdline", b"one"), (b".profile", b"ID=two\nTITLE=Two"), (b".cmdline", b"two"),
                 (b".dtb", dtb_data)]
        pe = self.check_image(out, stub, [(n, c, len(c)) for n, c in added])
        # Split the table the way a reader of profiles does: base, then one run per ".profile".
        groups = [[]]
        for s in pe.sections[len(default_sections()):]:
            name = s.Name.rstrip(b"\0")
            if name == b".profile":
                groups.append([])
            groups[-1].append((name, s.get_data()[:s.Misc_VirtualSize]))
        self.assertEqual(groups, [
            [(b".linux", linux_data), (b".cmdline", b"base")],
            [(b".profile", b"ID=one"), (b".cmdline", b"one")],
            [(b".profile", b"ID=two\nTITLE=Two"), (b".cmdline", b"two"), (b".dtb", dtb_data)],
        ])

    def test_addon(self):
        initrd = random_bytes(3000, 30)
        added = [(b".cmdline", b"debug", 5), (b".initrd", initrd, 3000), (b".profile", b"ID=x", 4),
                 (b".cmdline", b"profiled", 8)]
        _, out = self.assemble(["--addon", "--text", ".cmdline:debug",
                                "--section", f".initrd:{self.file('initrd', initrd)}",
                                "--profile", "ID=x", "--text", ".cmdline:profiled"])
        pe = self.check_image(out, None, added)
        oh = pe.OPTIONAL_HEADER
        self.assertGreaterEqual(pe.DOS_HEADER.e_lfanew, 64)
        self.assertEqual(oh.Subsystem, 10)
        self.assertTrue(oh.DllCharacteristics & 0x100)  # NX compatible
        self.assertTrue(pe.FILE_HEADER.Characteristics & 0x2)  # executable image
        self.assertFalse(pe.FILE_HEADER.Characteristics & 0x1)  # may be loaded anywhere
        self.assertEqual(oh.SizeOfCode, 0)
        self.assertNotIn(b".linux", [s.Name.rstrip(b"\0") for s in pe.sections])

    def test_addon_with_many_sections(self):
        args = ["--addon"]
        for i in range(120):
            args += ["--text", f".a{i}:{i}"]
        _, out = self.assemble(args)
        self.check_image(out, None, [(b".a%d" % i, str(i).encode(), len(str(i))) for i in range(120)])

    def test_vsize(self):
        stub = make_pe(default_sections())
        content = random_bytes(100, 40)
        f = self.file("small", content)
        empty = self.file("empty", b"")
        _, out = self.assemble(["--stub", self.file("stub.efi", stub), "--section", f".big:{f}:vsize=0x3000",
                                "--section", f".bss:{empty}:vsize=8192", "--text", ".after:z"])
        pe = self.check_image(out, stub, [(b".big", content, 0x3000), (b".bss", b"", 8192), (b".after", b"z", 1)])
        bss = pe.sections[-2]
        self.assertEqual((bss.SizeOfRawData, bss.PointerToRawData), (0, 0))

    def test_signed_stub(self):
        cert = struct.pack("<IHH", 24, 0x200, 2) + random_bytes(16, 50)
        stub = make_pe(default_sections(), certificate=cert)
        path = self.file("stub.efi", stub)
        r, out = self.assemble(["--stub", path, "--text", ".cmdline:x"], expect_ok=False)
        self.assertEqual(r.returncode, 1)
        self.assertIn("signed", r.stderr)
        self.assertFalse(os.path.exists(out))

        _, out = self.assemble(["--stub", path, "--strip-signature", "--text", ".cmdline:x"])
        pe = self.check_image(out, stub, [(b".cmdline", b"x", 1)])
        security = pe.OPTIONAL_HEADER.DATA_DIRECTORY[4]
        self.assertEqual((security.VirtualAddress, security.Size), (0, 0))
        with open(out, "rb") as f:
            self.assertNotIn(cert, f.read())

    def test_errors(self):
        good = self.file("stub.efi", make_pe(default_sections()))
        data = self.file("data", b"abc")
        empty = self.file("empty", b"")
        x86 = self.file("x86.efi", make_pe(default_sections(), machine=0x8664))
        pe32 = self.file("pe32.efi", make_pe(default_sections(), magic=0x10B))
        symtab = self.file("symtab.efi", make_pe(default_sections(), symbol_table=True))
        trailer = self.file("trailer.efi", make_pe(default_sections(), trailer=b"junk"))
        padded = self.file("padded.efi", make_pe(default_sections(), trailer=bytes(512)))
        garbage = self.file("garbage.efi", random_bytes(4096, 60))
        rows = [
            # arguments,                                            exit, message (None: success)
            (["--stub", good, "--text", ".1234567:x"],                  0, None),
            (["--stub", good, "--text", ".12345678:x"],                 1, "longer than 8 characters"),
            (["--stub", good, "--text", ":x"],                          1, "empty section name"),
            (["--stub", good, "--text", ".a b:x"],                      1, "printable ASCII"),
            (["--stub", good, "--section", ".linux"],                   1, "expected NAME:FILE"),
            (["--stub", good, "--section", f".linux:{data}.missing"],   1, "cannot read"),
            (["--stub", good, "--section", f".initrd:{empty}"],         1, "size 0"),
            (["--stub", good, "--text", ".cmdline:"],                   1, "size 0"),
            (["--stub", good, "--profile", ""],                         1, "size 0"),
            (["--stub", good, "--section", f".x:{data}:vsize=2"],       1, "smaller than its 3 bytes"),
            (["--stub", good, "--section", f".x:{data}:vsize=0x1g"],    1, "invalid size"),
            (["--stub", x86, "--text", ".cmdline:x"],                   1, "not 64-bit Arm"),
            (["--stub", pe32, "--text", ".cmdline:x"],                  1, "not a PE32+ image"),
            (["--stub", symtab, "--text", ".cmdline:x"],                1, "symbol table"),
            (["--stub", trailer, "--text", ".cmdline:x"],               1, "would be lost"),
            (["--stub", padded, "--text", ".cmdline:x"],                0, None),
            (["--stub", garbage, "--text", ".cmdline:x"],               1, "not a PE image"),
            (["--stub", data + ".missing", "--text", ".cmdline:x"],     1, "cannot read stub"),
            (["--addon"],                                               1, "at least one section"),
            (["--stub", good, "--addon", "--text", ".cmdline:x"],       2, "not allowed with"),
            (["--text", ".cmdline:x"],                                  2, "required"),
        ]
        for args, code, message in rows:
            with self.subTest(args=args):
                r, out = self.assemble(args, expect_ok=False)
                self.assertEqual(r.returncode, code, r.stderr)
                if message is None:
                    self.assertTrue(os.path.exists(out))
                else:
                    self.assertIn(message, r.stderr)
                    self.assertFalse(os.path.exists(out))

    def test_text_keeps_colons_and_utf8(self):
        stub = make_pe(default_sections())
        text = "root=PARTUUID=1:2 title=\u00e9t\u00e9"
        _, out = self.assemble(["--stub", self.file("stub.efi", stub), "--text", f".cmdline:{text}"])
        self.check_image(out, stub, [(b".cmdline", text.encode(), len(text.encode()))])

    # -- the hardware-ID table ----------------------------------------------------------------

    def test_hwids(self):
        fields = {"manufacturer": " 0012 Maker ", "family": "Family", "product-name": "Product \u00e9",
                  "product-sku": "0", "baseboard-manufacturer": "Boards", "baseboard-product": "B-7"}
        literal = "5b2f8c5a-1234-4d6e-8f00-0123456789ab"
        description = "# hardware IDs of the test machines\n"
        for t in (3, 11, 13):
            description += f"[entry]\ncompatible = vendor,board-{t}\nchid = {t}\n"
            description += "".join(f"{k} = {v}\n" for k, v in fields.items())
        description += f"\n[entry]\n  compatible = vendor,board-3\n  chid = {literal.upper()}\n"
        description += "[entry]\ncompatible = vendor,bare\nchid = 5\n"
        stub = make_pe(default_sections())
        _, out = self.assemble(["--stub", self.file("stub.efi", stub), "--text", ".cmdline:x",
                                "--hwids", self.file("hwids.txt", description.encode())])

        strings = b"vendor,board-3\0vendor,board-11\0vendor,board-13\0vendor,bare\0"
        at = 6 * 28
        offsets = [at, at + 15, at + 31, at, at + 47]
        chids = [oracle_chid(3, fields), oracle_chid(11, fields), oracle_chid(13, fields),
                 guid_bytes_le(literal), oracle_chid(5, {})]
        expected = b"".join(struct.pack("<I", 0x1000001C) + c + bytes(4) + struct.pack("<I", o)
                            for c, o in zip(chids, offsets)) + bytes(28) + strings
        self.check_image(out, stub, [(b".cmdline", b"x", 1), (b".hwids", expected, len(expected))])

    def test_hwids_errors(self):
        stub = self.file("stub.efi", make_pe(default_sections()))
        rows = [
            ("",                                                    "no [entry] blocks"),
            ("compatible = a\n",                                     "outside an [entry] block"),
            ("[entry]\nchid = 3\n",                                  "without a compatible string"),
            ("[entry]\ncompatible = a\n",                            "without a chid"),
            ("[entry]\ncompatible = a\nchid = 12\n",                 "not one that is computed"),
            ("[entry]\ncompatible = a\nchid = board\n",              "neither a CHID type nor a GUID"),
            ("[entry]\ncompatible = a\nchid = 3\ncolour = red\n",    "unknown key"),
            ("[entry]\ncompatible = a\ncompatible = b\nchid = 3\n",  "given twice"),
            ("[entry]\ncompatible = a\nchid = 5b2f8c5a-1234-4d6e-8f00-0123456789ab\nfamily = f\n",
             "fields beside a CHID"),
            ("[entry]\ncompatible\n",                                "expected"),
        ]
        for text, message in rows:
            with self.subTest(text=text):
                r, out = self.assemble(["--stub", stub, "--hwids", self.file("hwids.txt", text.encode())],
                                       expect_ok=False)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertIn(message, r.stderr)
                self.assertFalse(os.path.exists(out))
        r, _ = self.assemble(["--stub", stub, "--hwids", self.path("missing.txt")], expect_ok=False)
        self.assertIn("cannot read", r.stderr)


# The CHID of one type, computed here from scratch: SHA-1 over the namespace's 16 bytes and the
# UTF-16LE text of the type's fields joined by "&", the version and variant bits set by hand, and
# the first three fields swapped into the EFI GUID's little-endian layout.
CHID_TYPE_FIELDS = {
    3: ("manufacturer", "family", "product-name", "product-sku", "baseboard-manufacturer", "baseboard-product"),
    5: ("manufacturer", "family", "product-name"),
    11: ("manufacturer", "family"),
    13: ("manufacturer", "baseboard-manufacturer", "baseboard-product"),
}


def oracle_chid(chid_type, fields):
    def trim(v):
        while v.startswith(" "):
            v = v[1:]
        while v.startswith("0"):
            v = v[1:]
        while v.endswith(" "):
            v = v[:-1]
        return v
    text = "&".join(trim(fields.get(k, "")) for k in CHID_TYPE_FIELDS[chid_type])
    namespace = bytes.fromhex("70ffd8124c7f4c7d0000000000000000")
    d = bytearray(hashlib.sha1(namespace + text.encode("utf-16-le")).digest()[:16])
    d[6] = (d[6] & 0x0F) | 0x50
    d[8] = (d[8] & 0x3F) | 0x80
    return bytes(d[3::-1] + d[5:3:-1] + d[7:5:-1] + d[8:])


def guid_bytes_le(text):
    b = bytes.fromhex(text.replace("-", ""))
    return b[3::-1] + b[5:3:-1] + b[7:5:-1] + b[8:]


def main():
    global ASSEMBLER, EFI_DIR
    ap = argparse.ArgumentParser()
    ap.add_argument("--assembler", default=ASSEMBLER)
    ap.add_argument("--efi-dir", help="target build directory with EFI applications")
    args, rest = ap.parse_known_args()
    ASSEMBLER, EFI_DIR = os.path.abspath(args.assembler), args.efi_dir
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
