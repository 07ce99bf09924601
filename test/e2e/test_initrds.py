#!/usr/bin/python3
"""End-to-end scenarios of the initrd the stub hands the kernel, under QEMU and AAVMF, one
scenario per run.

The image is installed as \\EFI\\Linux\\uki+3-0.efi and started by the launcher from there, so the
files beside it lie in its drop-in directory \\EFI\\Linux\\uki.efi.extra.d (the boot counter left
out); global credentials lie in \\loader\\credentials and global addons in \\loader\\addons. What the
kernel must be handed is worked out here, with newc.py as the archive writer, from the rules for
those files: which names each archive takes (SIDECARS: a suffix compared without regard to ASCII
case, not beginning with ".", no directory, ASCII only), in code-unit order (upper case before
lower case); the embedded metadata sections packed one file each under ".extra"; and the order of
the pieces: microcode addons last-loaded first, ".ucode", ".initrd", the credentials, global
credentials, system and configuration extension archives, the ".pcrsig", ".pcrpkey", ".osrel"
and ".profile" archives, then the initrd addons first-loaded first, each padded with zeros to a
multiple of 4 bytes. A lone piece is handed over as it is; no piece means no initrd at all.

With the probe as the kernel the joined initrd is read through Load File 2 and compared by size
and CRC-32. With Debian's kernel and a software TPM the initramfs's /init lists /.extra as the
kernel unpacked it (type, permissions, size and digest of every entry), and PCRs 11 to 13 and
the event log must hold what pcr_predict predicts with the archives' events.

    test_initrds.py --list
    test_initrds.py --scenario NAME --target-dir BUILD/target --source-dir . [--serial-log PATH]

Needs swtpm, tpm2-tools, dosfstools and mtools.
"""

import dataclasses
import gzip
import hashlib
import os
import random
import re
import sys
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fetch_kernel  # noqa: E402
import newc  # noqa: E402
import pcr_predict  # noqa: E402
import scenario  # noqa: E402
from scenario import (DROP_IN, GLOBAL_ADDONS, GLOBAL_CREDENTIALS, NOT_FOUND, PROBE_INITRD, TPM_REPORT,  # noqa: E402
                      expect_load_options, expect_messages, pad4)

# The archives packed from the files beside the image, in the order they reach the kernel:
# (directory under ".extra", ESP directory, suffix of the names taken, suffix of the names left
# out, the directory's mode, the files' mode). pcr_predict.SIDECAR_ARCHIVES has their measurements.
SIDECARS = [
        ("credentials", DROP_IN, ".cred", None, 0o500, 0o400),
        ("global_credentials", GLOBAL_CREDENTIALS, ".cred", None, 0o500, 0o400),
        ("sysext", DROP_IN, ".raw", ".confext.raw", 0o555, 0o444),
        ("confext", DROP_IN, ".confext.raw", None, 0o555, 0o444),
]
# The metadata sections packed as one file each under ".extra", in the order they reach the kernel.
METADATA = [(".pcrsig", "tpm2-pcr-signature.json"), (".pcrpkey", "tpm2-pcr-public-key.pem"),
            (".osrel", "os-release"), (".profile", "profile")]
METADATA_TEXT = {
        ".pcrsig": '{"sha256":[{"pcrs":[11],"pkfp":"00","pol":"00","sig":"00"}]}',
        ".pcrpkey": "-----BEGIN PUBLIC KEY-----\nMFkwEwYHKoZIzj0CAQ==\n-----END PUBLIC KEY-----\n",
        ".osrel": 'ID=trelvex-test\nNAME="Initrd test"\n',
        ".profile": "ID=initrds\nTITLE=The initrd profile",
}
INIT_EXTRA = re.compile(r"INIT extra path=(\S+) type=(\w+) mode=([0-7]+)"
                        r"(?: size=(\d+) sha256=([0-9a-f]{64}))?\s*$")


def taken(name, suffix, exclude):
    """Whether an archive of the suffix (less exclude) takes the regular file name."""
    low = name.lower()
    return (not name.startswith(".") and name.isascii() and len(name) <= 255 and low.endswith(suffix)
            and not (exclude and low.endswith(exclude)))


def sidecar_archives(files):
    """The archives the stub must pack from files, (ESP directory, name, bytes) of regular files:
    name under ".extra" -> archive, or None when it has nothing to take."""
    out = {}
    for name, directory, suffix, exclude, dir_mode, file_mode in SIDECARS:
        chosen = sorted((n, data) for d, n, data in files if d == directory and taken(n, suffix, exclude))
        out[name] = newc.archive(f".extra/{name}", dir_mode, chosen, file_mode) if chosen else None
    return out


def metadata_archive(section, filename):
    return newc.archive(".extra", 0o555, [(filename, METADATA_TEXT[section].encode())], 0o444)


@dataclasses.dataclass
class Addon:
    directory: str
    name: str
    ucode: bytes = None
    initrd: bytes = None
    cmdline: str = None


def load_order(addons):
    """Global addons first, each directory in code-unit order of the names."""
    return sorted(addons, key=lambda a: (a.directory != GLOBAL_ADDONS, a.name))


@dataclasses.dataclass
class Disk:
    """What a scenario puts on the ESP and what the kernel must be handed from it."""
    image: str
    esp: list               # (ESP directory, name, host file) for launch_beside()
    dirs: list
    pieces: list            # the initrds in the order the kernel gets them
    events: list            # the predicted events after the stub's own


def build(w, linux_items, ucode=None, initrd=None, metadata=(), files=(), subdirs=(), addons=(), dirs=()):
    """An image of linux_items, ucode and initrd (bytes) and the metadata sections named, with
    files ((ESP directory, name, bytes) of regular files), sub-directories ((ESP directory, name)
    holding a file that would be taken) and addons beside it."""
    items = list(linux_items)
    if ucode is not None:
        items.append(("section", f".ucode:{w.data('ucode', ucode)}"))
    if initrd is not None:
        items.append(("section", f".initrd:{w.data('initrd', initrd)}"))
    for section in metadata:
        if section != ".profile":
            items.append(("text", f"{section}:{METADATA_TEXT[section]}"))
    if ".profile" in metadata:
        # Last, so that profile 0 holds nothing but its ".profile": the base sections stay in use.
        items.append(("profile", METADATA_TEXT[".profile"]))
    image = w.assemble("uki.efi", *items)

    esp = [(d, n, w.data(n.encode().hex(), data)) for d, n, data in files]
    for d, n in subdirs:
        inner = "inner" + n[n.index("."):] if "." in n else "inner"
        esp.append((f"{d}\\{n}", inner, w.data("inner", random.randbytes(9))))
    ordered = load_order(addons)
    for a in addons:
        sections = [("section", f".{k}:{w.data(k, getattr(a, k))}") for k in ("ucode", "initrd")
                    if getattr(a, k) is not None]
        if a.cmdline is not None:
            sections.append(("text", f".cmdline:{a.cmdline}"))
        esp.append((a.directory, a.name, w.addon(a.name, *sections)))

    sidecars = sidecar_archives(files)
    pieces = [a.ucode for a in reversed(ordered) if a.ucode is not None]
    pieces += [p for p in (ucode, initrd) if p is not None]
    pieces += [sidecars[name] for name, *_ in SIDECARS if sidecars[name] is not None]
    pieces += [metadata_archive(s, f) for s, f in METADATA if s in metadata]
    pieces += [a.initrd for a in ordered if a.initrd is not None]

    events = []
    cmdline_event = pcr_predict.addon_cmdline_event([a.cmdline for a in ordered if a.cmdline is not None])
    if cmdline_event:
        events.append(cmdline_event)
    events += pcr_predict.sidecar_archive_events(sidecars)
    events += pcr_predict.addon_initrd_events([(a.name, a.ucode) for a in ordered if a.ucode is not None],
                                              [(a.name, a.initrd) for a in ordered if a.initrd is not None])
    return Disk(image, esp, list(dirs), pieces, events)


def sidecar_layout():
    """Regular files and sub-directories beside the image: for each archive names of both cases,
    and names none may take (dot-files, other suffixes, a non-ASCII name, sub-directories)."""
    r = random.randbytes
    files = [
            (DROP_IN, "a.cred", r(100)), (DROP_IN, "Z.cred", r(33)), (DROP_IN, "k.CRED", r(0)),
            (DROP_IN, "a.raw", r(2048)), (DROP_IN, "c.RAW", r(513)),
            (DROP_IN, "b.confext.raw", r(77)), (DROP_IN, "D.CONFEXT.RAW", r(5)),
            (DROP_IN, ".hidden.cred", r(3)), (DROP_IN, ".hidden.raw", r(3)), (DROP_IN, "notes.txt", r(3)),
            (DROP_IN, "x.cred.bak", r(3)), (DROP_IN, "raw", r(3)), (DROP_IN, "\u00e9.cred", r(3)),
            (GLOBAL_CREDENTIALS, "global.cred", r(61)), (GLOBAL_CREDENTIALS, "B.cred", r(1)),
            (GLOBAL_CREDENTIALS, ".dot.cred", r(3)), (GLOBAL_CREDENTIALS, "g.txt", r(3)),
    ]
    subdirs = [(DROP_IN, "sub.cred"), (DROP_IN, "dir.raw"), (DROP_IN, "dir.confext.raw"),
               (GLOBAL_CREDENTIALS, "nested.cred")]
    return files, subdirs


def expect_probe_initrd(w, result, want):
    """The probe read exactly want (bytes) through Load File 2, or found no initrd for None."""
    got = [l for l in result.lines() if PROBE_INITRD.match(l)]
    line = (f"PROBE initrd present=0 status=0x{NOT_FOUND:x}" if want is None else
            f"PROBE initrd present=1 size={len(want)} crc32={zlib.crc32(want):08x}")
    w.expect(got == [line], f"probe initrd records {got}, wanted [{line!r}]")


def unpacked_extra(pieces):
    """/.extra as the kernel unpacks the pieces (newc archives, gzip-compressed or not) in order:
    path -> (type, permissions, data); a later record of a path wins, for the kernel re-applies
    a directory's mode and rewrites a file."""
    tree = {}
    for piece in pieces:
        for e in newc.parse(gzip.decompress(piece) if piece[:2] == b"\x1f\x8b" else piece):
            if e.name == ".extra" or e.name.startswith(".extra/"):
                kind = "dir" if e.mode & 0o170000 == newc.S_IFDIR else "file"
                tree[e.name] = (kind, e.mode & 0o7777, e.data)
    return tree


def expect_extra_listing(w, result, tree):
    got = []
    for line in result.lines():
        m = INIT_EXTRA.match(line[line.find("INIT "):]) if "INIT extra " in line else None
        if m:
            path, kind, mode, size, digest = m.groups()
            got.append((path, kind, mode, int(size) if size else None, digest))
    want = [(path, kind, f"{mode:o}", len(data) if kind == "file" else None,
             hashlib.sha256(data).hexdigest() if kind == "file" else None)
            for path, (kind, mode, data) in tree.items()]
    if sorted(got) != sorted(want):
        show = lambda rows: "\n    ".join(  # noqa: E731
                " ".join(str(x) for x in row if x is not None) for row in sorted(rows))
        w.failures.append(f"/.extra holds:\n    {show(got)}\n  wanted:\n    {show(want)}")


# ---------------------------------------------------------------------------------------------
# Scenarios


def kernel(w):
    """Disk: image (Debian's kernel, its initramfs as .initrd, a newc .ucode, .pcrsig, .pcrpkey,
    .osrel, a .profile, .cmdline TPM_REPORT); the sidecar layout; a microcode addon in \\loader\\addons
    and an initrd addon with a command line in the drop-in directory, both newc archives adding a
    file; a software TPM. Guest: /.extra holds the credentials (0500/0400), global credentials,
    system and configuration extensions (0555/0444), the four metadata files (0444) and the
    addons' and .ucode's files; the command line has the addon's text; PCRs 11 to 13 and their
    events as predicted, the archives measured after the command line and before the addons."""
    kernel_image, initramfs = fetch_kernel.fetch()
    with open(initramfs, "rb") as f:
        initrd = f.read()
    arch = lambda prefix, name: newc.archive(prefix, 0o555, [(name, random.randbytes(301))], 0o444)  # noqa: E731
    files, subdirs = sidecar_layout()
    addons = [Addon(GLOBAL_ADDONS, "ucode.addon.efi", ucode=arch(".extra/ucode-addon", "GenuineIntel.bin")),
              Addon(DROP_IN, "initrd.addon.efi", initrd=arch(".extra/initrd-addon", "added"),
                    cmdline=" addon=initrd\t")]
    linux = [("section", f".linux:{kernel_image}"), ("text", f".cmdline:{TPM_REPORT}")]
    disk = build(w, linux, ucode=arch(".extra/ucode", "AuthenticAMD.bin"), initrd=initrd,
                 metadata=[s for s, _ in METADATA], files=files, subdirs=subdirs, addons=addons)
    prediction = scenario.predict(disk.image, extra_events=disk.events)
    r = w.launch_beside(disk.image, disk.esp, with_tpm=True, stop_on="INIT end", dirs=disk.dirs)
    report = scenario.expect_init(w, r, f"{TPM_REPORT} addon=initrd")
    tree = unpacked_extra(disk.pieces)
    every = {f".extra/{n}" for n, *_ in SIDECARS} | {f".extra/{f}" for _, f in METADATA}
    w.expect(every <= tree.keys(), f"the layout makes no {sorted(every - tree.keys())}")
    expect_extra_listing(w, r, tree)
    scenario.expect_measurements(w, report, prediction, pcrs=pcr_predict.PCRS)
    expect_messages(w, r, [])


def probe_joined(w):
    """Disk: image (probe, .ucode and .initrd of odd sizes, .pcrsig, .pcrpkey, .osrel, .profile);
    the sidecar layout; addons g (\\loader\\addons) and d (drop-in directory) with .ucode and
    .initrd each. Guest: one initrd of d's and g's microcode, .ucode, .initrd, the four sidecar
    archives, the four metadata archives, g's and d's initrds, each padded to 4 bytes."""
    r = random.randbytes
    files, subdirs = sidecar_layout()
    addons = [Addon(DROP_IN, "d.addon.efi", ucode=r(123), initrd=r(3)),
              Addon(GLOBAL_ADDONS, "g.addon.efi", ucode=r(37), initrd=r(1001))]
    disk = build(w, [("section", f".linux:{w.probe()}")], ucode=r(1001), initrd=r(12345),
                 metadata=[s for s, _ in METADATA], files=files, subdirs=subdirs, addons=addons)
    w.expect(len(disk.pieces) == 14, f"the oracle joins {len(disk.pieces)} pieces, wanted 14")
    result = w.launch_beside(disk.image, disk.esp, dirs=disk.dirs)
    expect_probe_initrd(w, result, b"".join(map(pad4, disk.pieces)))
    expect_load_options(w, result, None)
    expect_messages(w, result, [])


def probe_in_place(w):
    """Disk: image (probe, .initrd of an odd size); beside it only names no archive takes. Guest:
    the .initrd as it is, without padding."""
    initrd = random.randbytes(12345)
    files, subdirs = sidecar_layout()
    decoys = [(d, n, data) for d, n, data in files if not any(
              d == directory and taken(n, suffix, exclude) for _, directory, suffix, exclude, _, _ in SIDECARS)]
    disk = build(w, [("section", f".linux:{w.probe()}")], initrd=initrd, files=decoys, subdirs=subdirs)
    w.expect(disk.pieces == [initrd], "the oracle expects more than the .initrd")
    result = w.launch_beside(disk.image, disk.esp, dirs=disk.dirs)
    expect_probe_initrd(w, result, initrd)
    expect_messages(w, result, [])


def probe_none(w):
    """Disk: image (probe alone); empty drop-in and credentials directories. Guest: no initrd
    offered."""
    disk = build(w, [("section", f".linux:{w.probe()}")], dirs=[DROP_IN, GLOBAL_CREDENTIALS])
    w.expect(disk.pieces == [], "the oracle expects an initrd")
    result = w.launch_beside(disk.image, disk.esp, dirs=disk.dirs)
    expect_probe_initrd(w, result, None)
    expect_messages(w, result, [])


SCENARIOS = {
        "initrds-kernel": kernel,
        "initrds-probe-joined": probe_joined,
        "initrds-probe-in-place": probe_in_place,
        "initrds-probe-none": probe_none,
}
KERNEL_SCENARIOS = {"initrds-kernel"}


def main(argv=None):
    return scenario.main(argv, __doc__, SCENARIOS, KERNEL_SCENARIOS)


if __name__ == "__main__":
    sys.exit(main())
