#!/usr/bin/env python3
"""The TPM plumbing without a guest: swtpm starts and stops privately, the initramfs's TPM lines
are read back, and a binary event log made here is read through tpm2_eventlog into the events
and PCR values that the predictor's replay agrees with."""

import hashlib
import os
import struct
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import pcr_predict  # noqa: E402
import swtpm  # noqa: E402

TPM_ALG_SHA1, TPM_ALG_SHA256 = 0x0004, 0x000B
EV_NO_ACTION = 3


def crypto_agile_log(events):
    """A TCG2 event log (crypto-agile format) with SHA-1 and SHA-256 digests: the header event
    naming the banks, then one TCG_PCR_EVENT2 per (pcr, event type, measured bytes, event data)."""
    header = (b"Spec ID Event03\0" + struct.pack("<IBBBBI", 0, 0, 2, 0, 2, 2)
              + struct.pack("<HHHH", TPM_ALG_SHA1, 20, TPM_ALG_SHA256, 32) + b"\0")
    out = struct.pack("<II20sI", 0, EV_NO_ACTION, bytes(20), len(header)) + header
    for pcr, event_type, measured, data in events:
        out += struct.pack("<III", pcr, event_type, 2)
        out += struct.pack("<H", TPM_ALG_SHA1) + hashlib.sha1(measured).digest()
        out += struct.pack("<H", TPM_ALG_SHA256) + hashlib.sha256(measured).digest()
        out += struct.pack("<I", len(data)) + data
    return out


def u16(text):
    return text.encode("utf-16-le") + b"\0\0"


class EventLogThroughTool(unittest.TestCase):
    def test_log_matches_prediction(self):
        # What the stub would log for a profile, two sections and a command line; a firmware
        # event on PCR 4 that the replay of PCRs 11 to 13 skips; descriptions with escapes.
        tag = struct.pack("<II", pcr_predict.TAGGED_EVENT_PROFILE, 4) + u16("1")
        odd = 'tab\there\nnext "q" \\ \u00e9\u4e2d'
        measured = [
            (4, 13, b"boot manager", u16("firmware")),
            (12, 6, u16("1"), tag),
            (11, 13, b".linux\0", u16(".linux")),
            (11, 13, b"kernel bytes", u16(".linux")),
            (12, 13, u16(odd), u16(odd)),
            (13, 13, b"sysext", b""),
        ]
        log = swtpm.eventlog(crypto_agile_log(measured))
        got = [(e.pcr, e.event_type, e.digest, e.digests["sha1"], e.event_size, e.event_data)
               for e in log.events[1:]]
        names = {6: "EV_EVENT_TAG", 13: "EV_IPL"}
        want = [(p, names[t], hashlib.sha256(m).digest(), hashlib.sha1(m).digest(), len(d), d)
                for p, t, m, d in measured]
        self.assertEqual(got, want)
        self.assertEqual(log.events[0].event_type, "EV_NO_ACTION")

        # tpm2_eventlog's own PCR computation, the predictor's replay and a prediction of the
        # stub's events agree.
        replayed = pcr_predict.replay(log.events[1:], pcrs=(4, 11, 12, 13))
        for pcr in (4, 11, 12, 13):
            self.assertEqual(log.pcrs[("sha256", pcr)], replayed[pcr], f"PCR {pcr}")
        predicted = [pcr_predict.profile_event(1), pcr_predict.ipl_event(11, b".linux\0", ".linux"),
                     pcr_predict.ipl_event(11, b"kernel bytes", ".linux"), pcr_predict.load_options_event(odd)]
        self.assertEqual([e.event_data for e in predicted], [d for p, t, m, d in measured[1:5]])
        self.assertEqual(pcr_predict.replay(predicted)[12], replayed[12])
        self.assertEqual(pcr_predict.replay(predicted)[11], replayed[11])

    def test_tool_refuses_garbage(self):
        with self.assertRaises(swtpm.TpmError):
            swtpm.eventlog(b"\x01\x02\x03")


class InitLines(unittest.TestCase):
    PCR = "ab" * 32

    def test_parse(self):
        log = crypto_agile_log([(11, 13, b"x", u16("x"))])
        rows = [
            ("no TPM records", ["INIT begin", "INIT end"], None, {}, None),
            ("TPM absent", ["INIT tpm present=0"], False, {}, None),
            ("PCRs and log, console noise before a record",
             ["INIT tpm present=1", f"INIT pcr bank=sha256 index=11 value={self.PCR}",
              f"[    1.2] x INIT pcr bank=sha256 index=12 value={'00' * 32}\r",
              f"INIT eventlog size={len(log)} hex={log.hex()}"],
             True, {("sha256", 11): bytes.fromhex(self.PCR), ("sha256", 12): bytes(32)}, log),
        ]
        for what, lines, present, pcrs, eventlog in rows:
            with self.subTest(what):
                r = swtpm.parse_init_lines(lines)
                self.assertEqual((r.tpm_present, r.pcrs, r.eventlog), (present, pcrs, eventlog))
        self.assertEqual(swtpm.parse_init_lines([f"INIT pcr bank=sha256 index=13 value={self.PCR}"]).pcr(13),
                         bytes.fromhex(self.PCR))

    def test_bad_records(self):
        rows = [
            ("a PCR the guest could not read", ["INIT pcr bank=sha256 index=11 value="], "no value for PCR 11"),
            ("a cut event log", ["INIT eventlog size=4 hex=0102"], "event log of 2 bytes"),
        ]
        for what, lines, message in rows:
            with self.subTest(what):
                with self.assertRaisesRegex(swtpm.TpmError, message):
                    swtpm.parse_init_lines(lines)


class PrivateTpm(unittest.TestCase):
    def test_two_at_once_then_gone(self):
        with swtpm.tpm() as a, swtpm.tpm() as b:
            self.assertNotEqual(a.socket, b.socket)
            for t in (a, b):
                self.assertTrue(os.path.exists(t.socket))
                self.assertIsNone(t.process.poll(), "swtpm should be running")
                self.assertIn(f"path={t.socket}", " ".join(t.qemu_args))
                self.assertIn("tpm-tis-device,tpmdev=tpm0", t.qemu_args)
        for t in (a, b):
            self.assertIsNotNone(t.process.poll(), "swtpm should have been stopped")
            self.assertFalse(os.path.exists(t.directory))


if __name__ == "__main__":
    unittest.main()
