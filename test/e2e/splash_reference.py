"""What the stub's splash must put on a screen, written independently of the stub's code from the
BMP format and the splash's rules: the picture centred (rounded down, at 0 where it is larger
than the screen) over a screen-sized background (black, light grey 0xC0 when the firmware vendor
is "Apple" in any case), rows stored bottom-up, palettes of 4-byte entries with indexes past the
palette drawn black, channel masks for 16 and 32 bits (from a DIB header of 52 bytes or more, the
alpha mask from 56, else the 5-5-5 / 8-8-8 defaults without alpha; zero colour masks of an
uncompressed picture also mean the defaults), and alpha blended over the background dividing by
256. Standard library only.

A screen is a list of rows, each a list of (red, green, blue) tuples.

    screen = render(bmp_bytes, width, height, vendor="EDK II")
    refusal(bmp_bytes)   # None, or the reason the splash refuses the picture
"""

import random
import struct

BLACK = (0, 0, 0)
APPLE_GREY = (0xC0, 0xC0, 0xC0)
PIXEL_DATA_MAX = 64 << 20


def background(vendor):
    return APPLE_GREY if vendor is not None and vendor.lower() == "apple" else BLACK


def _u32(b, off):
    return struct.unpack_from("<I", b, off)[0]


def _u16(b, off):
    return struct.unpack_from("<H", b, off)[0]


def refusal(b):
    """None for a picture the splash draws; otherwise "invalid" or "unsupported" and the check."""
    if len(b) < 54:
        return "invalid: shorter than 54 bytes"
    if b[:2] != b"BM":
        return "invalid: no BM signature"
    file_size, offset, dib = _u32(b, 2), _u32(b, 10), _u32(b, 14)
    width, height, depth, compression, colours = _u32(b, 18), _u32(b, 22), _u16(b, 28), _u32(b, 30), _u32(b, 46)
    if file_size != len(b):
        return "invalid: file size field"
    if offset > file_size:
        return "invalid: pixel offset past the file"
    if dib < 40:
        return "unsupported: DIB header under 40 bytes"
    if depth not in (1, 4, 8, 16, 24, 32):
        return "unsupported: depth"
    if not (compression == 0 or (depth in (16, 32) and compression == 3)):
        return "unsupported: compression"
    if width == 0 or height == 0:
        return "invalid: no pixels"
    rows = (depth * width + 31) // 32 * 4 * height
    if rows > file_size - offset or rows > PIXEL_DATA_MAX:
        return "invalid: pixel data"
    if 14 + dib > offset:
        return "invalid: DIB header overlaps the pixels"
    gap = offset - (14 + dib)
    if depth <= 8:
        if gap != 4 * (colours or 1 << depth):
            return "invalid: palette size"
    elif gap != 0 and gap != 4 * colours:
        return "invalid: gap after the header"
    return None


def _channel(mask):
    if mask == 0:
        return (0, 0, 0)
    shift = (mask & -mask).bit_length() - 1
    return (mask, shift, 255 // ((1 << bin(mask).count("1")) - 1))


def _value(ch, v):
    mask, shift, scale = ch
    return ((v & mask) >> shift) * scale & 0xFF


def layout(b):
    """The red, green, blue and alpha channels of a 16- or 32-bit picture as (mask, shift, scale)."""
    dib, depth, compression = _u32(b, 14), _u16(b, 28), _u32(b, 30)
    masks = None
    if dib >= 52:
        masks = [_u32(b, 54), _u32(b, 58), _u32(b, 62), _u32(b, 66) if dib >= 56 else 0]
        if compression == 0 and masks[:3] == [0, 0, 0]:
            masks = None
    if masks is None:
        masks = [0x7C00, 0x3E0, 0x1F, 0] if depth == 16 else [0xFF0000, 0xFF00, 0xFF, 0]
    return [_channel(m) for m in masks]


def decode(b, under):
    """The picture's rows, top row first, drawn over under(x, y) -> (r, g, b)."""
    offset, width, height, depth, colours = _u32(b, 10), _u32(b, 18), _u32(b, 22), _u16(b, 28), _u32(b, 46)
    dib = _u32(b, 14)
    stride = (depth * width + 31) // 32 * 4
    palette = []
    if depth <= 8:
        n = colours or 1 << depth
        base = 14 + dib
        palette = [(b[base + 4 * i + 2], b[base + 4 * i + 1], b[base + 4 * i]) for i in range(n)]
    channels = layout(b) if depth in (16, 32) else None
    picture = []
    for y in range(height):
        row = b[offset + (height - 1 - y) * stride:][:stride]
        out = []
        for x in range(width):
            if depth in (1, 4, 8):
                if depth == 1:
                    index = row[x // 8] >> (7 - x % 8) & 1
                elif depth == 4:
                    index = row[x // 2] >> 4 if x % 2 == 0 else row[x // 2] & 0xF
                else:
                    index = row[x]
                out.append(palette[index] if index < len(palette) else BLACK)
            elif depth == 24:
                out.append((row[3 * x + 2], row[3 * x + 1], row[3 * x]))
            else:
                size = depth // 8
                v = int.from_bytes(row[size * x:size * x + size], "little")
                red, green, blue, alpha = channels
                a = _value(alpha, v) if alpha[0] else 255
                o = under(x, y)
                out.append(tuple((_value(c, v) * a + o[i] * (255 - a)) >> 8
                                 for i, c in enumerate((red, green, blue))))
        picture.append(out)
    return picture


def placement(b, screen_width, screen_height):
    width, height = _u32(b, 18), _u32(b, 22)
    return (max(screen_width - width, 0) // 2, max(screen_height - height, 0) // 2)


def render(b, screen_width, screen_height, vendor=None):
    """The screen after the splash drew b. A picture that does not fit on the screen leaves the
    background alone (the firmware refuses a Blt beyond the screen)."""
    bg = background(vendor)
    screen = [[bg] * screen_width for _ in range(screen_height)]
    why = refusal(b)
    if why:
        raise ValueError(why)
    x0, y0 = placement(b, screen_width, screen_height)
    width, height = _u32(b, 18), _u32(b, 22)
    if x0 + width > screen_width or y0 + height > screen_height:
        return screen
    picture = decode(b, lambda x, y: bg)
    for y, row in enumerate(picture):
        screen[y0 + y][x0:x0 + width] = row
    return screen


def read_ppm(data):
    """A binary PPM (P6, maxval 255) as (width, height, rows of (r, g, b))."""
    fields, pos = [], 0
    while len(fields) < 4:
        while data[pos:pos + 1].isspace():
            pos += 1
        if data[pos:pos + 1] == b"#":
            pos = data.index(b"\n", pos) + 1
            continue
        end = pos
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[pos:end])
        pos = end
    pos += 1
    magic, width, height, maxval = fields[0], int(fields[1]), int(fields[2]), int(fields[3])
    if magic != b"P6" or maxval != 255:
        raise ValueError("not a P6 PPM of maxval 255")
    px = data[pos:pos + 3 * width * height]
    rows = [[tuple(px[3 * (y * width + x):3 * (y * width + x) + 3]) for x in range(width)] for y in range(height)]
    return width, height, rows


def differences(got, want, limit=8):
    """Up to limit "(x, y): got ... want ..." lines, and the count of differing pixels."""
    lines, count = [], 0
    for y, (g_row, w_row) in enumerate(zip(got, want)):
        for x, (g, w) in enumerate(zip(g_row, w_row)):
            if g != w:
                count += 1
                if len(lines) < limit:
                    lines.append(f"({x}, {y}): got {g}, want {w}")
    if len(got) != len(want) or any(len(g) != len(w) for g, w in zip(got, want)):
        lines.append("screens of different sizes")
        count += 1
    return count, lines


# Test pictures, for the outside tools to write as BMP files.


def pixels(width, height, seed, colours=None, alpha=False):
    """width × height pixels, top row first: random, or drawn from a few random colours; with
    alpha, a fourth value sweeping the whole range."""
    r = random.Random(seed)
    palette = [tuple(r.randrange(256) for _ in range(3)) for _ in range(colours or 0)]
    out = []
    for i in range(width * height):
        p = r.choice(palette) if palette else tuple(r.randrange(256) for _ in range(3))
        if alpha:
            p = p + ((i * 37 + r.randrange(3)) % 256,)
        out.append(p)
    # Keep the alpha extremes in: fully transparent and fully opaque.
    if alpha and len(out) > 2:
        out[0] = out[0][:3] + (0,)
        out[1] = out[1][:3] + (255,)
    return out


def write_pnm(path, width, height, px):
    """A PPM, or a PAM with an alpha channel when the pixels have four values."""
    with open(path, "wb") as f:
        if len(px[0]) == 4:
            f.write(b"P7\nWIDTH %d\nHEIGHT %d\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n" % (width, height))
        else:
            f.write(b"P6\n%d %d\n255\n" % (width, height))
        f.write(bytes(v for p in px for v in p))
