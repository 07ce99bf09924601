#!/usr/bin/python3
"""Holds the stub's splash drawing against an independent reference. Pictures made here are
written as BMP files by outside tools (netpbm's ppmtobmp and ImageMagick's convert) in every depth
and layout the splash accepts; splash-draw draws each with the stub's own code on the host onto a
fake screen, and every pixel of that screen must equal what splash_reference.py computes from
the same file.

    test_splash.py --splash-draw BUILD/test/tools/splash-draw --reference-dir test/e2e
"""

import argparse
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

SPLASH_DRAW = None
ref = None

INVALID_PARAMETER = 0x8000000000000002
# The fake screen's colour before anything is drawn (the fake firmware's power-on pixel).
POWER_ON = (0x5A, 0x5A, 0x5A)


def tool(name):
    """The system's own copy of a tool (ImageMagick lives in /usr/bin)."""
    path = shutil.which(name, path="/usr/bin:/bin") or shutil.which(name)
    if not path:
        raise unittest.SkipTest(f"{name} missing (tools/install-deps installs it)")
    return path


def header(b):
    """The fields that tell depth and layout apart."""
    return {"dib": struct.unpack_from("<I", b, 14)[0], "depth": struct.unpack_from("<H", b, 28)[0],
            "compression": struct.unpack_from("<I", b, 30)[0],
            "colours": struct.unpack_from("<I", b, 46)[0]}


# Each case: a picture made here, the tool command that writes it as BMP, and the header fields
# the tool is expected to write (so a changed tool cannot quietly drop a layout from the test).
# Widths are odd where rows need padding.
CASES = {
    "1 bit, ppmtobmp": dict(size=(13, 7), colours=2, cmd=["ppmtobmp", "-bpp", "1"],
                            want={"dib": 40, "depth": 1, "compression": 0}),
    "4 bits, ppmtobmp": dict(size=(11, 5), colours=16, cmd=["ppmtobmp", "-bpp", "4"],
                             want={"dib": 40, "depth": 4, "compression": 0}),
    "4 bits, 10 colours, ImageMagick": dict(size=(9, 4), colours=10, cmd=["convert", "-type", "Palette", "-compress", "None", "BMP3"],
                                            want={"dib": 40, "depth": 4, "compression": 0}),
    "8 bits, ppmtobmp": dict(size=(21, 9), colours=200, cmd=["ppmtobmp", "-bpp", "8"],
                             want={"dib": 40, "depth": 8, "compression": 0}),
    "8 bits, 40 colours, ImageMagick": dict(size=(15, 6), colours=40, cmd=["convert", "-type", "Palette", "-compress", "None", "BMP3"],
                                            want={"dib": 40, "depth": 8, "compression": 0}),
    "24 bits, ppmtobmp": dict(size=(17, 6), cmd=["ppmtobmp", "-bpp", "24"],
                              want={"dib": 40, "depth": 24, "compression": 0}),
    "24 bits, ImageMagick V5 header": dict(size=(5, 3), cmd=["convert", "BMP"],
                                           want={"dib": 124, "depth": 24, "compression": 0}),
    # Bit fields with a 40-byte header and no masks after it: the 5-5-5 default.
    "16 bits, no masks": dict(size=(7, 5), cmd=["convert", "-define", "bmp:subtype=RGB555", "BMP3"],
                              want={"dib": 40, "depth": 16, "compression": 3}),
    "16 bits, 5-6-5 masks": dict(size=(7, 5), cmd=["convert", "-define", "bmp:subtype=RGB565", "BMP"],
                                 want={"dib": 124, "depth": 16, "compression": 3}),
    "16 bits, 1-5-5-5 with alpha": dict(size=(9, 4), alpha=True,
                                        cmd=["convert", "-define", "bmp:subtype=ARGB1555", "BMP"],
                                        want={"dib": 124, "depth": 16, "compression": 3}),
    "16 bits, 4-4-4-4 with alpha": dict(size=(9, 4), alpha=True,
                                        cmd=["convert", "-define", "bmp:subtype=ARGB4444", "BMP"],
                                        want={"dib": 124, "depth": 16, "compression": 3}),
    "32 bits with alpha": dict(size=(19, 14), alpha=True, cmd=["convert", "BMP"],
                               want={"dib": 124, "depth": 32, "compression": 3}),
    # An uncompressed 32-bit picture with a 40-byte header: 8-8-8, opaque.
    "32 bits without alpha": dict(size=(6, 5), alpha=True, cmd=["convert", "-define", "bmp3:alpha=true", "BMP3"],
                                  want={"dib": 40, "depth": 32, "compression": 0}),
}

SCREENS = [(64, 48, "EDK II"), (33, 20, "APPLE"), (20, 14, None)]


class SplashOracle(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="trelvex-splash-")
        cls.files = {}

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp)

    def make(self, name):
        if name in self.files:
            return self.files[name]
        c = CASES[name]
        width, height = c["size"]
        px = ref.pixels(width, height, seed=len(self.files) + 1, colours=c.get("colours"), alpha=c.get("alpha", False))
        src = os.path.join(self.tmp, f"{len(self.files)}.{'pam' if c.get('alpha') else 'ppm'}")
        ref.write_pnm(src, width, height, px)
        out = os.path.join(self.tmp, f"{len(self.files)}.bmp")
        cmd = c["cmd"]
        if cmd[0] == "ppmtobmp":
            with open(src, "rb") as i, open(out, "wb") as o:
                subprocess.run([tool("ppmtobmp")] + cmd[1:], stdin=i, stdout=o, stderr=subprocess.DEVNULL, check=True)
        else:
            subprocess.run([tool("convert"), src] + cmd[1:-1] + [f"{cmd[-1]}:{out}"], check=True,
                           capture_output=True)
        with open(out, "rb") as f:
            data = f.read()
        got = header(data)
        self.assertEqual({k: got[k] for k in c["want"]}, c["want"], f"{name}: the tool wrote another layout")
        self.files[name] = data
        return data

    def draw(self, data, width, height, vendor):
        path = os.path.join(self.tmp, "in.bmp")
        with open(path, "wb") as f:
            f.write(data)
        out = os.path.join(self.tmp, "out.ppm")
        r = subprocess.run([SPLASH_DRAW, str(width), str(height), vendor or "-", path, out],
                           capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(out, "rb") as f:
            w, h, rows = ref.read_ppm(f.read())
        self.assertEqual((w, h), (width, height))
        return int(r.stdout.strip(), 16), rows

    def expect_drawn(self, data, width, height, vendor):
        status, screen = self.draw(data, width, height, vendor)
        want = ref.render(data, width, height, vendor)
        count, lines = ref.differences(screen, want)
        self.assertEqual(count, 0, f"{count} pixels differ on {width}x{height}:\n  " + "\n  ".join(lines))
        return status

    def test_every_depth_and_layout(self):
        for name in CASES:
            data = self.make(name)
            for width, height, vendor in SCREENS:
                with self.subTest(case=name, screen=(width, height), vendor=vendor):
                    pw, ph = struct.unpack_from("<II", data, 18)
                    status = self.expect_drawn(data, width, height, vendor)
                    self.assertEqual(status, 0 if pw <= width and ph <= height else INVALID_PARAMETER)

    def test_reference_sees_the_picture(self):
        """The reference reads the tools' files as the pictures that were put in: opaque
        pictures exactly (through the 254-for-255 blend where there are masks), so that a
        reference fault shared with the stub cannot pass unseen."""
        for name in ("1 bit, ppmtobmp", "8 bits, ppmtobmp", "24 bits, ppmtobmp", "24 bits, ImageMagick V5 header"):
            with self.subTest(case=name):
                c = CASES[name]
                width, height = c["size"]
                self.make(name)
                px = ref.pixels(width, height, seed=list(self.files).index(name) + 1, colours=c.get("colours"))
                got = ref.decode(self.files[name], lambda x, y: ref.BLACK)
                self.assertEqual([p for row in got for p in row], px)

    def test_zero_masks_of_an_uncompressed_picture(self):
        """ImageMagick's 5-6-5 picture with its masks zeroed and compression 0: drawn with the
        5-5-5 default, as the reference says, and not black."""
        data = bytearray(self.make("16 bits, 5-6-5 masks"))
        struct.pack_into("<I", data, 30, 0)
        struct.pack_into("<III", data, 54, 0, 0, 0)
        self.expect_drawn(bytes(data), 64, 48, None)
        _, screen = self.draw(bytes(data), 64, 48, None)
        self.assertTrue(any(p != ref.BLACK for row in screen for p in row))

    def test_refused_pictures_leave_the_screen(self):
        data = self.make("24 bits, ppmtobmp")
        for name, bad in (("cut short", data[:-1]), ("no signature", b"XX" + data[2:]),
                          ("width 0", data[:18] + b"\0\0\0\0" + data[22:])):
            with self.subTest(case=name):
                self.assertIsNotNone(ref.refusal(bad))
                status, screen = self.draw(bad, 32, 16, None)
                self.assertEqual(status, INVALID_PARAMETER)
                self.assertTrue(all(p == POWER_ON for row in screen for p in row))


def main():
    global SPLASH_DRAW, ref
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--splash-draw", required=True)
    ap.add_argument("--reference-dir", required=True)
    a, rest = ap.parse_known_args()
    SPLASH_DRAW = a.splash_draw
    sys.path.insert(0, a.reference_dir)
    import splash_reference
    ref = splash_reference
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
