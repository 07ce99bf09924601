#!/usr/bin/python3
"""End-to-end scenarios of the splash: the stub with the probe as its kernel and a ".splash"
picture written by an outside tool, booted with a display device that gives the firmware Graphics
Output. Once the probe's first line reaches the serial console the machine is held over QMP and
its screen dumped; that screen must equal, pixel for pixel, what splash_reference.py computes from
the same file at the firmware's resolution. The firmware's text console draws the probe's first
lines on the same screen (the probe waits after its second one, "probe.hold"): pixels of one
colour above the picture, where that text goes, are the only ones allowed to differ. Without a display device, with a picture larger than the screen and
with a malformed one, the boot goes on and the probe starts.

    test_splash.py --list
    test_splash.py --scenario NAME --target-dir BUILD/target --source-dir . [--serial-log PATH]
"""

import os
import struct
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import qemu  # noqa: E402
import qmp  # noqa: E402
import scenario  # noqa: E402
import splash_reference as ref  # noqa: E402
from scenario import BOOT_PATH, probe_records, stub_messages  # noqa: E402

FIRST_LINE = "PROBE begin"


def tool(name):
    for d in ("/usr/bin", "/bin"):
        if os.path.exists(os.path.join(d, name)):
            return os.path.join(d, name)
    raise SystemExit(f"{name} missing (tools/install-deps installs it)")


def picture(w, name, width, height, alpha):
    """A picture of noise over a gradient, written by ppmtobmp as 24 bits, or with an alpha
    channel by ImageMagick as 32 bits with bit-field masks."""
    px = ref.pixels(width, height, seed=width * height)
    px = [tuple((c + 255 * (i % width) // width) // 2 for c in p) for i, p in enumerate(px)]
    if alpha:
        px = [p + (255 * (i // width) // (height - 1),) for i, p in enumerate(px)]
    src = w.path(name + (".pam" if alpha else ".ppm"))
    ref.write_pnm(src, width, height, px)
    out = w.path(name + ".bmp")
    if alpha:
        subprocess.run([tool("convert"), src, f"BMP:{out}"], check=True, capture_output=True)
    else:
        with open(src, "rb") as i, open(out, "wb") as o:
            subprocess.run([tool("ppmtobmp"), "-bpp", "24"], stdin=i, stdout=o, stderr=subprocess.DEVNULL,
                           check=True)
    with open(out, "rb") as f:
        data = f.read()
    depth, compression = struct.unpack_from("<HI", data, 28)
    w.expect((depth, compression) == ((32, 3) if alpha else (24, 0)),
             f"{name}: the tool wrote depth {depth}, compression {compression}")
    return out, data


# Long enough for the machine to be held while only the probe's first two records are on the
# screen, whatever the load on the host.
HOLD = ("text", ".cmdline:probe.hold=0xa")  # 10 seconds


def image_with_splash(w, bmp_path, *items):
    return w.assemble("uki.efi", f".linux:{w.probe()}", f".splash:{bmp_path}", *items)


def boot_and_dump(w, image):
    """Boots with a display device, holds the machine at the probe's first line and dumps the
    screen; returns it as (width, height, rows), or None."""
    sock, shot = w.path("qmp.sock"), w.path("screen.ppm")
    early = qmp.Early(sock)

    def hold():
        try:
            m = early.monitor()
            m.execute("stop")
        except (OSError, ConnectionError):
            # A second boot after a firmware stall: its QEMU listens anew.
            m = qmp.connect(sock)
            m.execute("stop")
        m.execute("screendump", filename=shot)

    try:
        # Polled often: the probe goes on printing and powers off soon after its first line.
        r = w.boot([(image, BOOT_PATH)], stop_on=FIRST_LINE, extra_args=[*qemu.DISPLAY_DEVICE, *qmp.args(sock)],
                   at_stop=hold, poll_interval=0.005)
    finally:
        early.close()
    if not w.expect(r.stopped, "the probe's first line never appeared") or \
            not w.expect(os.path.exists(shot), "no screendump"):
        return None
    w.expect(stub_messages(r.lines()) == [], f"stub messages {stub_messages(r.lines())}")
    with open(shot, "rb") as f:
        return ref.read_ppm(f.read())


def expect_screen(w, screen, want, top):
    """screen equals want but for console text: pixels of one colour, all above row top."""
    width, height, got = screen
    text = {}
    other = []
    for y in range(height):
        for x in range(width):
            if got[y][x] != want[y][x]:
                if y < top:
                    text.setdefault(got[y][x], []).append((x, y))
                else:
                    other.append(f"({x}, {y}): got {got[y][x]}, want {want[y][x]}")
    w.expect(not other, f"{len(other)} pixels differ from the reference at or below the picture's top: " +
             "; ".join(other[:8]))
    w.expect(len(text) <= 1, f"the pixels above the picture that differ have {len(text)} colours, not the "
             f"console text's one: {sorted(text)[:4]}")
    return sum(len(v) for v in text.values())


def expect_drawn(w, bmp, screen):
    width, height, _ = screen
    want = ref.render(bmp, width, height)
    x0, y0 = ref.placement(bmp, width, height)
    pw, ph = struct.unpack_from("<II", bmp, 18)
    w.expect(pw <= width and ph <= height, f"the picture {pw}x{ph} does not fit the {width}x{height} screen")
    expect_screen(w, screen, want, y0)
    # The picture itself is there (not only a background that happens to match).
    got = [row[x0:x0 + pw] for row in screen[2][y0:y0 + ph]]
    w.expect(got == [row[x0:x0 + pw] for row in want[y0:y0 + ph]], "the picture's area differs")


# ---------------------------------------------------------------------------------------------
# Scenarios


def splash_24bit(w):
    """Disk: stub + probe + a 24-bit .splash from ppmtobmp of an odd width. Screen at the probe's
    first line: the picture centred over black, pixel for pixel as the reference draws it."""
    path, bmp = picture(w, "splash", 201, 121, alpha=False)
    screen = boot_and_dump(w, image_with_splash(w, path, HOLD))
    if screen:
        expect_drawn(w, bmp, screen)


def splash_32bit_alpha(w):
    """Disk: stub + probe + a 32-bit .splash with an alpha channel (ImageMagick, bit-field masks),
    transparent at the top and opaque at the bottom. Screen: the picture blended over black."""
    path, bmp = picture(w, "splash", 160, 100, alpha=True)
    screen = boot_and_dump(w, image_with_splash(w, path, HOLD))
    if screen:
        expect_drawn(w, bmp, screen)


def splash_too_large(w):
    """Disk: stub + probe + a .splash wider than any screen the firmware sets up. The firmware
    refuses the area beyond the screen: the screen is the background alone, and the probe starts."""
    path, bmp = picture(w, "splash", 4000, 8, alpha=False)
    screen = boot_and_dump(w, image_with_splash(w, path, HOLD))
    if screen:
        width, height, _ = screen
        want = [[ref.BLACK] * width for _ in range(height)]
        # No picture rows: the console's text may be anywhere above the bottom.
        expect_screen(w, screen, want, height)


def expect_probe_ran(w, r):
    lines = r.lines()
    records = probe_records(lines)
    if w.expect(records is not None, "the probe never started"):
        w.expect(records[-2:] == ["PROBE exit action=poweroff", "PROBE end"], f"the probe ended with {records[-2:]}")
    w.expect(stub_messages(lines) == [], f"stub messages {stub_messages(lines)}")
    w.expect(not r.stopped and not r.timed_out and r.exit_code == 0, f"no power-off (QEMU exit {r.exit_code})")


def splash_malformed(w):
    """Disk: stub + probe + a .splash cut one byte short of its header's file size, with a display
    device. The picture is refused and the boot goes on to the probe's power-off."""
    _, bmp = picture(w, "splash", 40, 20, alpha=False)
    path = w.write("cut.bmp", bmp[:-1])
    r = w.boot([(image_with_splash(w, path), BOOT_PATH)], extra_args=list(qemu.DISPLAY_DEVICE))
    expect_probe_ran(w, r)


def splash_no_display(w):
    """Disk: stub + probe + a good .splash, no display device (no Graphics Output). The boot goes
    on to the probe's power-off."""
    path, _ = picture(w, "splash", 40, 20, alpha=False)
    r = w.boot([(image_with_splash(w, path), BOOT_PATH)])
    expect_probe_ran(w, r)


SCENARIOS = {
    "splash-24bit": splash_24bit,
    "splash-32bit-alpha": splash_32bit_alpha,
    "splash-too-large": splash_too_large,
    "splash-malformed": splash_malformed,
    "splash-no-display": splash_no_display,
}


def main(argv=None):
    return scenario.main(argv, __doc__, SCENARIOS)


if __name__ == "__main__":
    sys.exit(main())
