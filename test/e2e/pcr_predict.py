#!/usr/bin/env python3
"""Predicts the PCR values and event-log entries that the stub produces for a unified kernel
image, from the image file alone: an oracle for the measured-boot scenarios that shares no code
with the stub.

What the stub measures, in boot order:
  PCR 12  the profile number, when it is not 0: an EV_EVENT_TAG event (tag 0x13aed6db) of the
          decimal number as UTF-16 text with its NUL, described by the same text;
  PCR 11  for every unified section present in the chosen profile (base sections overlaid by the
          profile's), in index order and skipping ".pcrsig": an EV_IPL event of the 8-bit name
          with its NUL, then one of the content as loaded (the file data cut or zero-filled to
          VirtualSize), both described by the name;
  PCR 12  the accepted command line: an EV_IPL event of the UTF-16 text with its NUL, described
          by the same text.
Further events (addons, credentials, extensions, PCR 13) are given by the caller as Event
records, built with ipl_event(), tagged_event(), addon_cmdline_event(), addon_devicetree_events(),
sidecar_archive_events() or addon_initrd_events(), and are replayed after these. In boot order
they are:
  PCR 12  the addons' command-line text, one event after the accepted command line: each addon's
          ".cmdline" tidied, joined in load order by one space after every non-empty text so far,
          and the joined text tidied once more (addon_cmdline_text());
  PCR 12  the addons' devicetree sections, in load order, each once it is installed: EV_EVENT_TAG
          events of the section as the addon carries it, described by the addon's file name
          (addon_devicetree_events());
  PCR 12/13  the archives packed from the files beside the image, each measured whole as built
          (trailer included) by an EV_IPL event, when it was built (had a file to pack): the
          credentials (12), the global credentials (12), the system extensions (13), the
          configuration extensions (12) (sidecar_archive_events());
  PCR 12  the addons' microcode sections, last-loaded addon first, then their initrd sections,
          first-loaded first: EV_EVENT_TAG events of the section, described by the addon's file
          name (addon_initrd_events()).

The firmware hashes the measured buffer; the event record carries only the description, so an
event's digest is SHA-256 of the buffer, not of its event data.

Library use:
    p = pcr_predict.predict(open("uki.efi", "rb").read(), profile=1, cmdline="quiet")
    p.pcrs[11].hex(), p.events, p.to_json()
    pcr_predict.replay(events)          # {11: ..., 12: ..., 13: ...} from any events with .pcr, .digest

CLI:
    pcr_predict.py IMAGE [--profile N] [--cmdline TEXT | --cmdline-hex UTF16LE-HEX]
prints the prediction as JSON.
"""

import argparse
import dataclasses
import hashlib
import json
import struct
import sys

UKI_SECTIONS = (".linux", ".osrel", ".cmdline", ".initrd", ".ucode", ".splash", ".dtb", ".uname",
                ".sbat", ".pcrsig", ".pcrpkey", ".profile", ".dtbauto", ".hwids")
UNMEASURED_SECTIONS = frozenset({".pcrsig"})

PCR_KERNEL_IMAGE = 11
PCR_KERNEL_PARAMETERS = 12
PCR_SYSEXTS = 13
PCRS = (PCR_KERNEL_IMAGE, PCR_KERNEL_PARAMETERS, PCR_SYSEXTS)

EV_EVENT_TAG = 6
EV_IPL = 13
EVENT_TYPE_NAMES = {EV_EVENT_TAG: "EV_EVENT_TAG", EV_IPL: "EV_IPL"}

TAGGED_EVENT_PROFILE = 0x13AED6DB
TAGGED_EVENT_DEVICETREE_ADDON = 0x6C46F751
TAGGED_EVENT_UCODE_ADDON = 0xDAC08E1A
TAGGED_EVENT_INITRD_ADDON = 0x49DFFE0F

PROFILE_BASE_ONLY = 0xFFFFFFFF
ZERO_PCR = bytes(32)


class PredictError(Exception):
    """The image is one the stub refuses to boot, or not a PE image at all."""


# ---------------------------------------------------------------------------------------------
# Events and replay


def utf16z(text):
    """A description or measured text as UTF-16LE with its NUL. bytes are taken as UTF-16LE code
    units already (for texts that str cannot express, such as lone surrogates or odd sizes)."""
    units = text if isinstance(text, (bytes, bytearray)) else text.encode("utf-16-le", "surrogatepass")
    return bytes(units) + b"\0\0"


def _description_text(description):
    if isinstance(description, (bytes, bytearray)):
        return bytes(description).decode("utf-16-le", "replace")
    return description


@dataclasses.dataclass(frozen=True)
class Event:
    pcr: int
    event_type: int
    description: object     # str, or bytes of UTF-16LE code units without the NUL
    digest: bytes           # SHA-256 of the measured buffer
    tag: int = None         # the taggedEventID of an EV_EVENT_TAG event

    @property
    def event_data(self):
        """The Event field of the log record, as the log holds it."""
        desc = utf16z(self.description)
        if self.event_type == EV_EVENT_TAG:
            return struct.pack("<II", self.tag, len(desc)) + desc
        return desc

    def to_json(self):
        d = {"pcr": self.pcr, "type": EVENT_TYPE_NAMES.get(self.event_type, self.event_type),
             "event_type": self.event_type, "description": _description_text(self.description),
             "digest": self.digest.hex(), "event_data": self.event_data.hex()}
        if self.tag is not None:
            d["tag"] = f"0x{self.tag:08x}"
        return d


def ipl_event(pcr, data, description):
    """An EV_IPL event measuring the bytes data."""
    return Event(pcr, EV_IPL, description, hashlib.sha256(data).digest())


def tagged_event(pcr, data, tag, description):
    """An EV_EVENT_TAG event measuring the bytes data under tag."""
    if not tag:
        raise ValueError("a tagged event needs a non-zero tag")
    return Event(pcr, EV_EVENT_TAG, description, hashlib.sha256(data).digest(), tag)


def load_options_event(text):
    """A command-line text measured into PCR 12: the UTF-16 text with its NUL, described by itself."""
    return ipl_event(PCR_KERNEL_PARAMETERS, utf16z(text), text)


def tidy_command_line(text):
    """Leading and trailing control characters (code units up to 0x20, and 0x7f) dropped, each
    inner one turned into one space; runs stay runs."""
    control = lambda c: ord(c) <= 0x20 or ord(c) == 0x7F  # noqa: E731
    start, end = 0, len(text)
    while start < end and control(text[start]):
        start += 1
    while end > start and control(text[end - 1]):
        end -= 1
    return "".join(" " if control(c) else c for c in text[start:end])


def addon_cmdline_text(texts):
    """The text the addons add to the command line, from their ".cmdline" texts in load order
    (global addons first, each directory in sorted name order): each one tidied and appended
    after one space when the text so far is not empty, then the whole tidied. None when nothing
    is left, for then nothing is appended or measured."""
    joined = None
    for text in texts:
        piece = tidy_command_line(text)
        joined = piece if joined is None else joined + (" " if joined else "") + piece
    joined = tidy_command_line(joined) if joined is not None else None
    return joined or None


def addon_cmdline_event(texts):
    """The PCR 12 event of the addons' command-line text, or None when they add none."""
    text = addon_cmdline_text(texts)
    return None if text is None else load_options_event(text)


# The archives of the files beside the image, in the order the stub builds and measures them:
# (name, PCR, description). The name is the archive's directory under ".extra".
SIDECAR_ARCHIVES = (
        ("credentials", PCR_KERNEL_PARAMETERS, "Credentials initrd"),
        ("global_credentials", PCR_KERNEL_PARAMETERS, "Global credentials initrd"),
        ("sysext", PCR_SYSEXTS, "System extension initrd"),
        ("confext", PCR_KERNEL_PARAMETERS, "Configuration extension initrd"),
)


def sidecar_archive_events(archives):
    """The events of the archives packed from the files beside the image: archives maps names of
    SIDECAR_ARCHIVES to the archive's bytes; one left out or None was not built (nothing to pack)
    and measures nothing."""
    unknown = set(archives) - {name for name, _, _ in SIDECAR_ARCHIVES}
    if unknown:
        raise ValueError(f"no such archive: {sorted(unknown)}")
    return [ipl_event(pcr, archives[name], description) for name, pcr, description in SIDECAR_ARCHIVES
            if archives.get(name) is not None]


def addon_devicetree_events(addons):
    """The PCR 12 events of the addons' devicetree sections, each given as (file name, section
    bytes) in addon load order."""
    return [tagged_event(PCR_KERNEL_PARAMETERS, data, TAGGED_EVENT_DEVICETREE_ADDON, name) for name, data in addons]


def addon_initrd_events(ucode_addons=(), initrd_addons=()):
    """The PCR 12 events of the addons' ".ucode" and ".initrd" sections, each given as (file name,
    section bytes) in addon load order: the microcode ones last-loaded first, then the initrd ones
    first-loaded first, the order in which they also reach the kernel."""
    events = [tagged_event(PCR_KERNEL_PARAMETERS, data, TAGGED_EVENT_UCODE_ADDON, name)
              for name, data in reversed(list(ucode_addons))]
    return events + [tagged_event(PCR_KERNEL_PARAMETERS, data, TAGGED_EVENT_INITRD_ADDON, name)
                     for name, data in initrd_addons]


def profile_event(profile):
    text = str(profile)
    return tagged_event(PCR_KERNEL_PARAMETERS, utf16z(text), TAGGED_EVENT_PROFILE, text)


def extend(old, digest):
    return hashlib.sha256(old + digest).digest()


def replay(events, pcrs=PCRS):
    """SHA-256 PCR values from zero after the events, in order. An event is anything with .pcr and
    .digest (bytes) or a mapping with "pcr" and "digest"; events of other PCRs are skipped."""
    values = {p: ZERO_PCR for p in pcrs}
    for e in events:
        pcr, digest = (e["pcr"], e["digest"]) if isinstance(e, dict) else (e.pcr, e.digest)
        if isinstance(digest, str):
            digest = bytes.fromhex(digest)
        if pcr in values:
            values[pcr] = extend(values[pcr], digest)
    return values


# ---------------------------------------------------------------------------------------------
# The image


@dataclasses.dataclass(frozen=True)
class SectionHeader:
    index: int              # position in the whole section table
    name: bytes             # the 8 bytes of the header's Name field
    virtual_size: int
    virtual_address: int
    raw_size: int           # SizeOfRawData
    raw_offset: int         # PointerToRawData

    @property
    def text_name(self):
        return self.name.rstrip(b"\0").decode("ascii", "replace")


def section_table(data):
    """The section headers of a PE image for 64-bit Arm, checked as the stub checks its own."""
    if len(data) < 64 or data[:2] != b"MZ":
        raise PredictError("not a PE image (no MZ header)")
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if pe < 64 or pe + 24 + 2 > len(data) or data[pe:pe + 4] != b"PE\0\0":
        raise PredictError("no PE signature")
    machine, n_sections = struct.unpack_from("<HH", data, pe + 4)
    optional_size = struct.unpack_from("<H", data, pe + 20)[0]
    magic = struct.unpack_from("<H", data, pe + 24)[0]
    if machine != 0xAA64:
        raise PredictError(f"machine 0x{machine:04x} is not 64-bit Arm")
    if n_sections == 0:
        raise PredictError("no sections")
    if magic not in (0x10B, 0x20B):
        raise PredictError(f"optional header magic 0x{magic:x}")
    table = pe + 24 + optional_size
    if table + 40 * n_sections > len(data):
        raise PredictError("truncated section table")
    headers = []
    for i in range(n_sections):
        name, vsize, va, raw_size, raw_ptr = struct.unpack_from("<8sIIII", data, table + 40 * i)
        headers.append(SectionHeader(i, name, vsize, va, raw_size, raw_ptr))
    return headers


def name_matches(header_name, wanted):
    """Names compare over at most 8 bytes; an 8-byte name needs no NUL in the header."""
    w = wanted.encode("ascii")[:8]
    return header_name[:len(w)] == w and (len(w) == 8 or header_name[len(w)] == 0)


def profile_runs(headers):
    """The base run (headers before the first ".profile") and one run per ".profile" header, each
    starting at its own ".profile" header."""
    starts = [i for i, h in enumerate(headers) if name_matches(h.name, ".profile")]
    base = headers[:starts[0]] if starts else headers
    ends = starts[1:] + [len(headers)]
    return base, [headers[s:e] for s, e in zip(starts, ends)]


def locate(run, found, dtbauto_accept=None, data=None):
    """Overlays found (name -> header) with the first header of each unified name in the run.
    A ".dtbauto" candidate counts only when dtbauto_accept(content, index within the run) says
    so; without it no candidate is taken."""
    for name in UKI_SECTIONS:
        for i, h in enumerate(run):
            if not name_matches(h.name, name):
                continue
            if name == ".dtbauto" and not (dtbauto_accept and dtbauto_accept(section_content(data, h), i)):
                continue
            found[name] = h
            break
    return found


def select_sections(data, profile=0, dtbauto_accept=None):
    """The unified sections the stub uses: name -> header, absent ones left out."""
    headers = section_table(data)
    base, profiles = profile_runs(headers)
    found = locate(base, {}, dtbauto_accept, data)
    if profile != PROFILE_BASE_ONLY:
        if profile < len(profiles):
            locate(profiles[profile], found, dtbauto_accept, data)
        elif profile != 0:
            raise PredictError(f"profile {profile} not in the image ({len(profiles)} profiles)")
    # A first header of VirtualSize 0 answers its name, and reads as absent.
    found = {n: h for n, h in found.items() if h.virtual_size}
    if ".linux" not in found:
        raise PredictError("no .linux section")
    return found


def section_content(data, header):
    """The section as the firmware's loader lays it out: min(SizeOfRawData, VirtualSize) bytes of
    file data, zero-filled to VirtualSize."""
    n = min(header.raw_size, header.virtual_size)
    if header.raw_offset + n > len(data):
        raise PredictError(f"section {header.text_name}: data past the end of the file")
    raw = data[header.raw_offset:header.raw_offset + n] if n else b""
    return raw + bytes(header.virtual_size - n)


# ---------------------------------------------------------------------------------------------
# The prediction


@dataclasses.dataclass
class Prediction:
    events: list            # every predicted event, in boot order
    pcrs: dict              # PCR -> expected SHA-256 value
    sections: dict          # unified name -> SectionHeader measured or used

    def events_of(self, pcr):
        return [e for e in self.events if e.pcr == pcr]

    def to_json(self):
        return {"pcrs": {str(p): v.hex() for p, v in sorted(self.pcrs.items())},
                "sections": {n: {"index": h.index, "virtual_size": h.virtual_size}
                             for n, h in sorted(self.sections.items(), key=lambda kv: kv[1].index)},
                "events": [e.to_json() for e in self.events]}


def stub_events(data, profile=0, cmdline=None, dtbauto_accept=None):
    """The events of the stub's own steps, and the sections used: (events, sections)."""
    if not 0 <= profile <= PROFILE_BASE_ONLY:
        raise ValueError(f"profile {profile} does not fit 32 bits")
    if cmdline is not None and len(cmdline) == 0:
        raise ValueError("the stub never measures an empty command line; pass None")
    sections = select_sections(data, profile, dtbauto_accept)
    events = []
    if profile != 0:
        events.append(profile_event(profile))
    for name in UKI_SECTIONS:
        if name in UNMEASURED_SECTIONS or name not in sections:
            continue
        events.append(ipl_event(PCR_KERNEL_IMAGE, name.encode("ascii") + b"\0", name))
        events.append(ipl_event(PCR_KERNEL_IMAGE, section_content(data, sections[name]), name))
    if cmdline is not None:
        events.append(load_options_event(cmdline))
    return events, sections


def predict(data, profile=0, cmdline=None, extra_events=(), dtbauto_accept=None):
    """The prediction for an image's bytes.

    profile: the number the stub is started with (0: none given; 0xffffffff: base sections only).
    cmdline: the command line the stub measures into PCR 12 (str, or bytes of UTF-16LE units
      without the NUL), or None when it measures none (built-in ".cmdline", refused or no text).
    extra_events: Event records of later steps (addons, credentials, extensions, PCR 13),
      appended after the stub's own.
    dtbauto_accept: the verdict on ".dtbauto" candidates, see locate()."""
    events, sections = stub_events(data, profile, cmdline, dtbauto_accept)
    events += list(extra_events)
    return Prediction(events, replay(events), sections)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("image")
    ap.add_argument("--profile", type=lambda s: int(s, 0), default=0,
                    help="profile number the stub is started with (default 0: none)")
    g = ap.add_mutually_exclusive_group()
    g.add_argument("--cmdline", help="command line measured into PCR 12")
    g.add_argument("--cmdline-hex", help="the same as UTF-16LE code units in hex, without the NUL")
    a = ap.parse_args(argv)
    cmdline = bytes.fromhex(a.cmdline_hex) if a.cmdline_hex is not None else a.cmdline
    try:
        with open(a.image, "rb") as f:
            p = predict(f.read(), a.profile, cmdline)
    except (PredictError, ValueError, OSError) as e:
        print(f"pcr_predict: {e}", file=sys.stderr)
        return 1
    json.dump(p.to_json(), sys.stdout, indent=2)
    print()
    return 0


if __name__ == "__main__":
    sys.exit(main())
