#!/usr/bin/python3
"""Checks the marker section of the built stub with pefile, and with llvm-readobj where present:
a section named ".kxmagic" of initialised read-only data whose bytes, within its virtual size,
are exactly "#### LoaderInfo: trelvex-stub VERSION ####" with no NUL, VERSION being the one the
build description sets, and zeros after it up to the file alignment.

    test_kxmagic.py --stub BUILD/target/trelvexaa64.efi.stub --cmakelists CMakeLists.txt
"""

import argparse
import re
import shutil
import subprocess
import sys
import unittest

import pefile

STUB = None
CMAKELISTS = None

SCN_CNT_INITIALIZED_DATA = 0x00000040
SCN_MEM_READ = 0x40000000
SCN_MEM_WRITE = 0x80000000
SCN_MEM_EXECUTE = 0x20000000


def expected_text():
    with open(CMAKELISTS) as f:
        m = re.search(r'set\(TRELVEX_VERSION "([^"]+)"\)', f.read())
    assert m, "no TRELVEX_VERSION in the build description"
    return ("#### LoaderInfo: trelvex-stub %s ####" % m.group(1)).encode()


class KxmagicTest(unittest.TestCase):
    def setUp(self):
        self.pe = pefile.PE(STUB)
        self.sections = [s for s in self.pe.sections if s.Name.rstrip(b"\0") == b".kxmagic"]

    def test_one_section_of_read_only_data(self):
        self.assertEqual(len(self.sections), 1)
        s = self.sections[0]
        # The 8-byte name field holds the name and no NUL.
        self.assertEqual(s.Name, b".kxmagic")
        self.assertEqual(s.Characteristics & (SCN_CNT_INITIALIZED_DATA | SCN_MEM_READ),
                         SCN_CNT_INITIALIZED_DATA | SCN_MEM_READ)
        self.assertEqual(s.Characteristics & (SCN_MEM_WRITE | SCN_MEM_EXECUTE), 0)

    def test_text_fills_the_virtual_size(self):
        s = self.sections[0]
        text = expected_text()
        self.assertEqual(s.Misc_VirtualSize, len(text))
        raw = s.get_data()
        self.assertEqual(raw[:s.Misc_VirtualSize], text)
        self.assertNotIn(b"\0", raw[:s.Misc_VirtualSize])
        # The file pads it to the file alignment with zeros.
        file_alignment = self.pe.OPTIONAL_HEADER.FileAlignment
        self.assertEqual(s.SizeOfRawData % file_alignment, 0)
        self.assertEqual(raw[s.Misc_VirtualSize:], b"\0" * (s.SizeOfRawData - s.Misc_VirtualSize))

    def test_llvm_readobj_agrees(self):
        readobj = shutil.which("llvm-readobj") or shutil.which("llvm-readobj-14")
        if not readobj:
            self.skipTest("no llvm-readobj")
        out = subprocess.run([readobj, "--sections", "--section-data", STUB], check=True,
                             capture_output=True, text=True).stdout
        blocks = out.split("Section {")
        mine = [b for b in blocks if re.search(r"Name: \.kxmagic \(", b)]
        self.assertEqual(len(mine), 1, out)
        m = re.search(r"VirtualSize: 0x([0-9A-F]+)", mine[0])
        self.assertEqual(int(m.group(1), 16), len(expected_text()))


def main():
    global STUB, CMAKELISTS
    ap = argparse.ArgumentParser()
    ap.add_argument("--stub", required=True)
    ap.add_argument("--cmakelists", required=True)
    args, rest = ap.parse_known_args()
    STUB, CMAKELISTS = args.stub, args.cmakelists
    unittest.main(argv=[sys.argv[0]] + rest)


if __name__ == "__main__":
    main()
