#!/usr/bin/env python3
"""A private software TPM 2.0 (swtpm) for one QEMU run, and readers for what the guest reports
about it.

Every TPM lives in its own temporary directory (state, control socket, log), so runs can go in
parallel; the TPM starts unmanufactured and with fresh PCRs each time. The firmware issues
TPM2_Startup itself, as it would on real hardware.

Library use:
    with swtpm.tpm() as t:
        r = qemu.run([disk], extra_args=t.qemu_args, ...)
    init = swtpm.parse_init_lines(r.lines())     # the Debian initramfs's "INIT pcr"/"INIT eventlog"
    events = swtpm.eventlog(init.eventlog)        # tpm2_eventlog's view of the log

CLI (a look at a log a guest printed):
    swtpm.py eventlog SERIAL-LOG       prints the events of its "INIT eventlog" line as JSON
"""

import contextlib
import dataclasses
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time


class TpmError(Exception):
    pass


def _tool(name, package):
    path = shutil.which(name)
    if not path:
        raise FileNotFoundError(f"{name} missing (package {package})")
    return path


@dataclasses.dataclass
class Tpm:
    directory: str
    socket: str
    log: str
    process: subprocess.Popen

    @property
    def qemu_args(self):
        """The QEMU arguments that attach this TPM to a 64-bit Arm virt machine (TIS on MMIO)."""
        return ["-chardev", f"socket,id=chrtpm,path={self.socket}",
                "-tpmdev", "emulator,id=tpm0,chardev=chrtpm",
                "-device", "tpm-tis-device,tpmdev=tpm0"]

    def log_text(self):
        try:
            with open(self.log, errors="replace") as f:
                return f.read()
        except OSError:
            return ""


@contextlib.contextmanager
def tpm(start_timeout=10, log_level=1):
    """Starts swtpm, yields a Tpm whose qemu_args go to qemu.run(extra_args=...), and stops swtpm
    when the block ends. QEMU must connect while the block runs; swtpm also ends by itself once
    QEMU has disconnected."""
    binary = _tool("swtpm", "swtpm")
    # A short path: UNIX socket paths are limited to 108 bytes.
    directory = tempfile.mkdtemp(prefix="trelvex-tpm-", dir="/tmp")
    socket = os.path.join(directory, "ctrl.sock")
    log = os.path.join(directory, "swtpm.log")
    state = os.path.join(directory, "state")
    os.mkdir(state)
    cmd = [binary, "socket", "--tpm2", "--tpmstate", f"dir={state}",
           "--ctrl", f"type=unixio,path={socket}", "--terminate",
           "--log", f"file={log},level={log_level}"]
    proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE)
    try:
        deadline = time.monotonic() + start_timeout
        while not os.path.exists(socket):
            if proc.poll() is not None:
                err = proc.stderr.read().decode(errors="replace")
                raise TpmError(f"swtpm exited with {proc.returncode}: {err.strip()}")
            if time.monotonic() > deadline:
                raise TpmError(f"swtpm made no control socket within {start_timeout} s")
            time.sleep(0.02)
        yield Tpm(directory, socket, log, proc)
    finally:
        if proc.poll() is None:
            proc.terminate()
            try:
                proc.wait(5)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        proc.stderr.close()
        shutil.rmtree(directory, ignore_errors=True)


# ---------------------------------------------------------------------------------------------
# The guest's report (test/e2e/initramfs-init)


@dataclasses.dataclass
class InitReport:
    tpm_present: bool = None        # None: no "INIT tpm" line (init.tpm=1 not given)
    pcrs: dict = dataclasses.field(default_factory=dict)   # (bank, index) -> bytes
    eventlog: bytes = None          # None: no "INIT eventlog" line

    def pcr(self, index, bank="sha256"):
        return self.pcrs.get((bank, index))


_PCR_LINE = re.compile(r"INIT pcr bank=(\w+) index=(\d+) value=([0-9A-Fa-f]*)\s*$")
_TPM_LINE = re.compile(r"INIT tpm present=([01])\s*$")
_LOG_LINE = re.compile(r"INIT eventlog size=(\d+) hex=([0-9a-f]*)\s*$")


def parse_init_lines(lines):
    """The TPM records of the initramfs's report: presence, PCR values, the event log bytes. A
    line may carry console noise before "INIT"; an event log whose hex does not match its size
    (a cut line) is an error."""
    r = InitReport()
    for line in lines:
        start = line.find("INIT ")
        if start < 0:
            continue
        line = line[start:]
        m = _TPM_LINE.match(line)
        if m:
            r.tpm_present = m.group(1) == "1"
            continue
        m = _PCR_LINE.match(line)
        if m:
            if not m.group(3):
                raise TpmError(f"no value for PCR {m.group(2)} of bank {m.group(1)}: {line!r}")
            r.pcrs[(m.group(1), int(m.group(2)))] = bytes.fromhex(m.group(3))
            continue
        m = _LOG_LINE.match(line)
        if m:
            data = bytes.fromhex(m.group(2))
            if len(data) != int(m.group(1)):
                raise TpmError(f"event log of {len(data)} bytes, the guest counted {m.group(1)}")
            r.eventlog = data
    return r


# ---------------------------------------------------------------------------------------------
# tpm2_eventlog


@dataclasses.dataclass
class LogEvent:
    number: int                     # EventNum
    pcr: int                        # PCRIndex
    event_type: str                 # EventType as tpm2_eventlog names it, e.g. "EV_IPL"
    digests: dict                   # algorithm name -> bytes
    event_size: int                 # EventSize (0 when the event has no data)
    event: list                     # the lines tpm2_eventlog printed for the Event field, stripped
    fields: dict                    # every other "key: value" line of the event's block

    @property
    def digest(self):
        """The SHA-256 digest (what pcr_predict.replay reads)."""
        return self.digests.get("sha256")

    @property
    def event_data(self):
        """The event data bytes, where the printed form holds them: a hex string (EV_EVENT_TAG and
        other opaque events) or a "String:" block (EV_IPL); None for decoded structures."""
        if self.event_size == 0:
            return b""
        if len(self.event) == 1 and re.fullmatch(r'"?[0-9a-fA-F]*"?', self.event[0]):
            return bytes.fromhex(self.event[0].strip('"'))
        if self.event and self.event[0] == "String: |-":
            return b"\n".join(_unescape(line[1:-1] if len(line) >= 2 and line[0] == line[-1] == '"' else line)
                              for line in self.event[1:])
        return None

    def to_json(self):
        data = self.event_data
        return {"number": self.number, "pcr": self.pcr, "type": self.event_type,
                "digests": {k: v.hex() for k, v in self.digests.items()},
                "event_size": self.event_size, "event": self.event,
                "event_data": None if data is None else data.hex()}


_ESCAPES = {"0": 0, "a": 7, "b": 8, "t": 9, "n": 10, "v": 11, "f": 12, "r": 13, "\\": 0x5C, '"': 0x22}


def _unescape(text):
    """tpm2_eventlog's printed EV_IPL text back to bytes: C escapes for NUL, tab, backslash and
    the like; everything else is the raw byte (read with surrogateescape). It prints a line feed
    by starting a new quoted line, which the caller joins."""
    raw = text.encode("utf-8", "surrogateescape")
    out = bytearray()
    i = 0
    while i < len(raw):
        c = raw[i]
        if c == 0x5C and i + 1 < len(raw):
            nxt = chr(raw[i + 1])
            if nxt == "x" and re.fullmatch(rb"[0-9a-fA-F]{2}", raw[i + 2:i + 4]):
                out.append(int(raw[i + 2:i + 4], 16))
                i += 4
                continue
            if nxt in _ESCAPES:
                out.append(_ESCAPES[nxt])
                i += 2
                continue
        out.append(c)
        i += 1
    return bytes(out)


@dataclasses.dataclass
class EventLog:
    events: list                    # LogEvent, the log's EV_NO_ACTION header event included
    pcrs: dict                      # the PCR values tpm2_eventlog computed: (bank, index) -> bytes
    text: str                       # tpm2_eventlog's whole output

    def of(self, *pcrs):
        return [e for e in self.events if e.pcr in pcrs]


_EVENT_START = re.compile(r"^- EventNum: (\d+)\s*$")
_DIGEST_ALG = re.compile(r"^  - AlgorithmId: (\w+)\s*$")
_DIGEST = re.compile(r'^    Digest: "([0-9a-fA-F]*)"\s*$')
_FIELD = re.compile(r"^  (\w+): ?(.*)$")          # a key of the event's own block
_BANK = re.compile(r"^  (\w+):\s*$")
_PCR_VALUE = re.compile(r"^    (\d+)\s*:\s*0x([0-9A-Fa-f]+)\s*$")


def parse_eventlog_output(text):
    """tpm2_eventlog's YAML-like output, read with regular expressions: each event's block under
    "events:" (keys indented by two spaces, the Event field's lines deeper), then "pcrs:"."""
    events, pcrs = [], {}
    section, cur, alg, in_event, bank = None, None, None, False, None
    for line in text.splitlines():
        if not line.startswith(" ") and not line.startswith("- "):
            section = line.rstrip(":").strip() if line.endswith(":") else None
            cur = None
            continue
        if section == "pcrs":
            m = _BANK.match(line)
            if m:
                bank = m.group(1)
                continue
            m = _PCR_VALUE.match(line)
            if m and bank:
                pcrs[(bank, int(m.group(1)))] = bytes.fromhex(m.group(2))
            continue
        if section != "events":
            continue
        m = _EVENT_START.match(line)
        if m:
            cur = LogEvent(int(m.group(1)), None, None, {}, 0, [], {})
            events.append(cur)
            alg, in_event = None, False
            continue
        if cur is None:
            continue
        if in_event and line.startswith("   "):
            cur.event.append(line.strip())
            continue
        in_event = False
        m = _DIGEST_ALG.match(line)
        if m:
            alg = m.group(1)
            continue
        m = _DIGEST.match(line)
        if m and alg:
            cur.digests[alg] = bytes.fromhex(m.group(1))
            alg = None
            continue
        m = _FIELD.match(line)
        if not m:
            continue
        key, value = m.group(1), m.group(2).strip()
        if key == "PCRIndex":
            cur.pcr = int(value)
        elif key == "EventType":
            cur.event_type = value
        elif key == "EventSize":
            cur.event_size = int(value)
        elif key == "Event":
            in_event = True
            if value:
                cur.event.append(value)
        else:
            cur.fields[key] = value
    return EventLog(events, pcrs, text)


def eventlog(data):
    """Runs tpm2_eventlog on the log bytes and returns its parsed output."""
    binary = _tool("tpm2_eventlog", "tpm2-tools")
    with tempfile.NamedTemporaryFile(prefix="trelvex-eventlog-", suffix=".bin") as f:
        f.write(data)
        f.flush()
        r = subprocess.run([binary, f.name], capture_output=True)
    if r.returncode != 0:
        raise TpmError(f"tpm2_eventlog failed ({r.returncode}): {r.stderr.decode(errors='replace').strip()}")
    # Event texts are printed byte for byte; surrogateescape keeps the bytes that are no UTF-8.
    return parse_eventlog_output(r.stdout.decode("utf-8", "surrogateescape"))


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    if len(argv) != 2 or argv[0] != "eventlog":
        print(__doc__, file=sys.stderr)
        return 2
    with open(argv[1], "rb") as f:
        text = f.read().decode(errors="replace").replace("\r\n", "\n").replace("\r", "\n")
    report = parse_init_lines(text.split("\n"))
    if report.eventlog is None:
        print("swtpm: no INIT eventlog line", file=sys.stderr)
        return 1
    log = eventlog(report.eventlog)
    json.dump({"events": [e.to_json() for e in log.events],
               "pcrs": {f"{b}:{i}": v.hex() for (b, i), v in sorted(log.pcrs.items())}}, sys.stdout, indent=2)
    print()
    return 0


if __name__ == "__main__":
    sys.exit(main())
