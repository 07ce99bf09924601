#!/usr/bin/env python3
"""The PCR predictor against values worked out by hand with hashlib, on small images made by the
assembler (addon images: headers and the given sections only), and its event-log replay."""

import hashlib
import json
import os
import struct
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ASSEMBLER = os.path.join(HERE, "..", "..", "tools", "uki-assemble")
sys.path.insert(0, HERE)
import pcr_predict  # noqa: E402


def sha(b):
    return hashlib.sha256(b).digest()


def ext(*digests):
    """A PCR from zero after extending the digests in order, spelled out independently."""
    v = bytes(32)
    for d in digests:
        v = sha(v + d)
    return v


def u16(text):
    return text.encode("utf-16-le") + b"\0\0"


def named(name, content):
    """The two PCR 11 digests of one section: its name with the NUL, then its content."""
    return [sha(name.encode() + b"\0"), sha(content)]


class Images:
    def __init__(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="pcr-predict-")
        self.n = 0

    def file(self, data):
        self.n += 1
        path = os.path.join(self.tmp.name, f"data{self.n}")
        with open(path, "wb") as f:
            f.write(data)
        return path

    def build(self, *args):
        """uki-assemble --addon with args: ("--text", ".x:abc"), ("--section", (".x", bytes, vsize)),
        ("--profile", "ID=a")."""
        cmd = [sys.executable, ASSEMBLER, "--addon"]
        for opt, value in args:
            if opt == "--section":
                name, data, vsize = value
                value = f"{name}:{self.file(data)}" + (f":vsize={vsize}" if vsize else "")
            cmd += [opt, value]
        self.n += 1
        out = os.path.join(self.tmp.name, f"img{self.n}.efi")
        subprocess.run(cmd + ["--output", out], check=True)
        with open(out, "rb") as f:
            return f.read()


def rename_section(image, index, new_name):
    """The image with section header index renamed (to make duplicate names)."""
    d = bytearray(image)
    pe = struct.unpack_from("<I", d, 0x3C)[0]
    opt = struct.unpack_from("<H", d, pe + 20)[0]
    struct.pack_into("<8s", d, pe + 24 + opt + 40 * index, new_name.encode())
    return bytes(d)


def with_machine(image, machine):
    d = bytearray(image)
    struct.pack_into("<H", d, struct.unpack_from("<I", d, 0x3C)[0] + 4, machine)
    return bytes(d)


KERNEL = bytes(range(256)) * 3 + b"kernel"      # 774 bytes: SizeOfRawData rounds it up to 1024


class Prediction(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.images = Images()
        img = cls.images.build
        cls.linux_only = img(("--section", (".linux", KERNEL, None)))
        cls.zero_filled = img(("--section", (".linux", KERNEL, 5000)))
        # File order differs from index order; .pcrsig and a non-unified name are never measured.
        cls.mixed = img(("--text", ".cmdline:console=ttyAMA0"), ("--text", ".text:code"),
                        ("--section", (".linux", KERNEL, None)), ("--text", ".pcrsig:{}"),
                        ("--text", ".osrel:ID=x\n"), ("--text", ".sbat:sbat,1\n"))
        cls.profiles = img(("--section", (".linux", b"base kernel", None)), ("--text", ".cmdline:base"),
                           ("--profile", "ID=one"), ("--text", ".cmdline:one"),
                           ("--profile", "ID=two"), ("--section", (".linux", b"kernel two", None)))
        cls.duplicate = rename_section(img(("--text", ".linux:first"), ("--text", ".linuy:second")), 1, ".linux")
        cls.eight = img(("--text", ".linux:k"), ("--text", ".dtbauto:dtb-a"), ("--text", ".dtbauto:dtb-b"))

    def test_pcr_values(self):
        rows = [
            # (what, image, profile, cmdline, PCR 11, PCR 12)
            ("only .linux; raw data cut to VirtualSize", self.linux_only, 0, None,
             ext(*named(".linux", KERNEL)), bytes(32)),
            ("VirtualSize past the data is zero-filled", self.zero_filled, 0, None,
             ext(*named(".linux", KERNEL + bytes(5000 - len(KERNEL)))), bytes(32)),
            ("index order, .pcrsig and .text left out", self.mixed, 0, None,
             ext(*named(".linux", KERNEL), *named(".osrel", b"ID=x\n"),
                 *named(".cmdline", b"console=ttyAMA0"), *named(".sbat", b"sbat,1\n")), bytes(32)),
            ("measured command line", self.linux_only, 0, "quiet splash",
             ext(*named(".linux", KERNEL)), ext(sha(u16("quiet splash")))),
            ("no profile given: profile 0 overlays the base", self.profiles, 0, None,
             ext(*named(".linux", b"base kernel"), *named(".cmdline", b"one"), *named(".profile", b"ID=one")),
             bytes(32)),
            ("profile 1 and a command line: profile first", self.profiles, 1, "rw",
             ext(*named(".linux", b"kernel two"), *named(".cmdline", b"base"), *named(".profile", b"ID=two")),
             ext(sha(u16("1")), sha(u16("rw")))),
            ("0xffffffff: base sections alone", self.profiles, 0xFFFFFFFF, None,
             ext(*named(".linux", b"base kernel"), *named(".cmdline", b"base")), ext(sha(u16("4294967295")))),
            ("two headers of one name: the first wins", self.duplicate, 0, None,
             ext(*named(".linux", b"first")), bytes(32)),
            ("no .dtbauto candidate accepted by default", self.eight, 0, None,
             ext(*named(".linux", b"k")), bytes(32)),
        ]
        for what, image, profile, cmdline, pcr11, pcr12 in rows:
            with self.subTest(what):
                p = pcr_predict.predict(image, profile, cmdline)
                self.assertEqual(p.pcrs[11].hex(), pcr11.hex())
                self.assertEqual(p.pcrs[12].hex(), pcr12.hex())
                self.assertEqual(p.pcrs[13], bytes(32))
                self.assertEqual(pcr_predict.replay(p.events), p.pcrs)

    def test_dtbauto_verdict(self):
        # The verdict sees each candidate's content and its index within the run (.linux is 0).
        seen = []

        def second_only(content, index):
            seen.append((content, index))
            return content == b"dtb-b"
        p = pcr_predict.predict(self.eight, dtbauto_accept=second_only)
        self.assertEqual(seen, [(b"dtb-a", 1), (b"dtb-b", 2)])
        self.assertEqual(p.pcrs[11], ext(*named(".linux", b"k"), *named(".dtbauto", b"dtb-b")))

    def test_events(self):
        p = pcr_predict.predict(self.profiles, 1, "rw")
        got = [(e.pcr, e.event_type, e.description, e.digest, e.tag, e.event_data) for e in p.events]
        ipl = lambda name, data: (11, 13, name, sha(data), None, u16(name))
        want = [(12, 6, "1", sha(u16("1")), 0x13AED6DB, struct.pack("<II", 0x13AED6DB, 4) + u16("1")),
                ipl(".linux", b".linux\0"), ipl(".linux", b"kernel two"),
                ipl(".cmdline", b".cmdline\0"), ipl(".cmdline", b"base"),
                ipl(".profile", b".profile\0"), ipl(".profile", b"ID=two"),
                (12, 13, "rw", sha(u16("rw")), None, u16("rw"))]
        self.assertEqual(got, want)

    def test_raw_command_line_units(self):
        # Units that str cannot carry (a lone surrogate) or an odd byte count are measured as given.
        for units in (b"a\0\x00\xd8", b"ab\0"):
            with self.subTest(units=units.hex()):
                p = pcr_predict.predict(self.linux_only, cmdline=units)
                self.assertEqual(p.pcrs[12], ext(sha(units + b"\0\0")))
                self.assertEqual(p.events[-1].event_data, units + b"\0\0")

    def test_extra_events(self):
        blob = b"devicetree addon"
        extra = [pcr_predict.tagged_event(12, blob, pcr_predict.TAGGED_EVENT_DEVICETREE_ADDON, "dt.addon.efi"),
                 pcr_predict.ipl_event(13, b"sysext archive", "System extension initrd")]
        p = pcr_predict.predict(self.linux_only, cmdline="x", extra_events=extra)
        self.assertEqual(p.pcrs[12], ext(sha(u16("x")), sha(blob)))
        self.assertEqual(p.pcrs[13], ext(sha(b"sysext archive")))
        self.assertEqual(p.events[-2:], extra)

    def test_addon_cmdline(self):
        rows = [
            # (what, the addons' ".cmdline" texts in load order, the text appended and measured)
            ("one addon, tidied", [" \tquiet\x7f "], "quiet"),
            ("joined by one space", ["a=1", "b=2"], "a=1 b=2"),
            ("an all-blank text in the middle leaves two spaces", ["one", " \t ", "three"], "one  three"),
            ("a blank text first adds no space", ["", "two"], "two"),
            ("a blank text last: the trailing space is tidied away", ["one", "\n"], "one"),
            ("inner runs and non-ASCII kept", ["x\t\ty", "caf\u00e9"], "x  y caf\u00e9"),
            ("nothing but blanks: nothing measured", [" ", "\t"], None),
            ("no addon", [], None),
        ]
        for what, texts, want in rows:
            with self.subTest(what):
                self.assertEqual(pcr_predict.addon_cmdline_text(texts), want)
                event = pcr_predict.addon_cmdline_event(texts)
                if want is None:
                    self.assertIsNone(event)
                    continue
                self.assertEqual((event.pcr, event.event_type, event.event_data, event.digest),
                                 (12, 13, u16(want), sha(u16(want))))
                p = pcr_predict.predict(self.linux_only, cmdline="passed", extra_events=[event])
                self.assertEqual(p.pcrs[12], ext(sha(u16("passed")), sha(u16(want))))

    def test_initrd_events(self):
        tag = lambda t, name: struct.pack("<II", t, len(u16(name))) + u16(name)  # noqa: E731
        archives = {"confext": b"C", "credentials": b"A", "sysext": b"S", "global_credentials": None}
        extra = pcr_predict.sidecar_archive_events(archives) + pcr_predict.addon_initrd_events(
                ucode_addons=[("g.addon.efi", b"ug"), ("d.addon.efi", b"ud")], initrd_addons=[("g.addon.efi", b"ig")])
        got = [(e.pcr, e.event_type, e.event_data, e.digest) for e in extra]
        self.assertEqual(got, [
                (12, 13, u16("Credentials initrd"), sha(b"A")),
                (13, 13, u16("System extension initrd"), sha(b"S")),
                (12, 13, u16("Configuration extension initrd"), sha(b"C")),
                (12, 6, tag(0xDAC08E1A, "d.addon.efi"), sha(b"ud")),
                (12, 6, tag(0xDAC08E1A, "g.addon.efi"), sha(b"ug")),
                (12, 6, tag(0x49DFFE0F, "g.addon.efi"), sha(b"ig"))])
        p = pcr_predict.predict(self.linux_only, extra_events=extra)
        self.assertEqual(p.pcrs[12], ext(sha(b"A"), sha(b"C"), sha(b"ud"), sha(b"ug"), sha(b"ig")))
        self.assertEqual(p.pcrs[13], ext(sha(b"S")))
        self.assertEqual(pcr_predict.sidecar_archive_events({}), [])
        with self.assertRaisesRegex(ValueError, "no such archive"):
            pcr_predict.sidecar_archive_events({"initrd": b"x"})

    def test_devicetree_events(self):
        tag = lambda t, name: struct.pack("<II", t, len(u16(name))) + u16(name)  # noqa: E731
        extra = pcr_predict.addon_devicetree_events([("g.addon.efi", b"dg"), ("d.addon.efi", b"dd")])
        got = [(e.pcr, e.event_type, e.event_data, e.digest) for e in extra]
        self.assertEqual(got, [(12, 6, tag(0x6C46F751, "g.addon.efi"), sha(b"dg")),
                               (12, 6, tag(0x6C46F751, "d.addon.efi"), sha(b"dd"))])
        p = pcr_predict.predict(self.linux_only, extra_events=extra)
        self.assertEqual(p.pcrs[12], ext(sha(b"dg"), sha(b"dd")))

    def test_refused_images(self):
        rows = [
            ("not a PE image", b"\0" * 512, 0, "no MZ header"),
            ("no .linux", self.images.build(("--text", ".cmdline:x")), 0, "no .linux"),
            ("profile beyond the last", self.profiles, 2, "profile 2 not in the image"),
            ("profile 1 of an image without profiles", self.linux_only, 1, "profile 1 not in the image"),
            ("machine other than 64-bit Arm",
             with_machine(self.linux_only, 0x8664), 0, "not 64-bit Arm"),
        ]
        for what, image, profile, message in rows:
            with self.subTest(what):
                with self.assertRaisesRegex(pcr_predict.PredictError, message):
                    pcr_predict.predict(image, profile)

    def test_cli(self):
        path = self.images.file(self.profiles)
        out = subprocess.run([sys.executable, os.path.join(HERE, "pcr_predict.py"), path, "--profile", "1",
                              "--cmdline", "rw"], check=True, capture_output=True, text=True).stdout
        got = json.loads(out)
        self.assertEqual(got, pcr_predict.predict(self.profiles, 1, "rw").to_json())
        self.assertEqual(got["pcrs"]["12"], ext(sha(u16("1")), sha(u16("rw"))).hex())
        self.assertEqual([e["type"] for e in got["events"]][:2], ["EV_EVENT_TAG", "EV_IPL"])
        bad = subprocess.run([sys.executable, os.path.join(HERE, "pcr_predict.py"), path, "--profile", "5"],
                             capture_output=True, text=True)
        self.assertEqual(bad.returncode, 1)
        self.assertIn("profile 5", bad.stderr)


class Replay(unittest.TestCase):
    def test_replay(self):
        a, b, c = sha(b"a"), sha(b"b"), sha(b"c")
        rows = [
            ("nothing", [], {11: bytes(32), 12: bytes(32), 13: bytes(32)}),
            ("order within a PCR counts; other PCRs are skipped",
             [{"pcr": 11, "digest": a}, {"pcr": 0, "digest": c}, {"pcr": 11, "digest": b.hex()},
              {"pcr": 13, "digest": c}],
             {11: sha(sha(bytes(32) + a) + b), 12: bytes(32), 13: sha(bytes(32) + c)}),
            ("records with attributes",
             [pcr_predict.Event(12, 13, "x", b), pcr_predict.Event(12, 6, "y", a, 1)],
             {11: bytes(32), 12: sha(sha(bytes(32) + b) + a), 13: bytes(32)}),
        ]
        for what, events, want in rows:
            with self.subTest(what):
                self.assertEqual(pcr_predict.replay(events), want)
        self.assertEqual(pcr_predict.replay([{"pcr": 4, "digest": a}], pcrs=(4,)), {4: sha(bytes(32) + a)})


if __name__ == "__main__":
    unittest.main()
