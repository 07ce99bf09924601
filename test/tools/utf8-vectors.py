#!/usr/bin/env python3
"""Prints UTF-8 conversion vectors, one per line as "<input bytes hex>:<UTF-16 units hex>".

Python's own strict UTF-8 decoder is the oracle, so only valid UTF-8 is printed. The expected
output keeps what a UTF-16 string of the Basic Multilingual Plane can hold: characters above
U+FFFF are dropped, and a NUL ends the text.
"""
import argparse
import random

RANGES = [
    (0x01, 0x7F),
    (0x80, 0x7FF),
    (0x800, 0xD7FF),
    (0xE000, 0xFFFF),
    (0x10000, 0x10FFFF),
]


def expected_units(text):
    text = text.split("\0", 1)[0]
    return [ord(c) for c in text if ord(c) <= 0xFFFF]


def from_code_points(rng):
    chars = []
    for _ in range(rng.randint(1, 8)):
        if rng.random() < 0.03:
            chars.append("\0")
            continue
        lo, hi = rng.choice(RANGES)
        chars.append(chr(rng.randint(lo, hi)))
    text = "".join(chars)
    return text.encode("utf-8"), text


def from_random_bytes(rng):
    # Mostly lead and continuation bytes, so that some of these happen to be valid sequences.
    pool = [0x00, 0x41, 0x7F, 0x80, 0x8F, 0xBF, 0xC2, 0xDF, 0xE0, 0xED, 0xEF, 0xF0, 0xF4, 0xF8, 0xFF]
    data = bytes(rng.choice(pool) if rng.random() < 0.5 else rng.randint(0, 255)
                 for _ in range(rng.randint(1, 6)))
    try:
        return data, data.decode("utf-8")
    except UnicodeDecodeError:
        return None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--count", type=int, default=4000)
    args = ap.parse_args()
    rng = random.Random(args.seed)

    printed = 0
    while printed < args.count:
        case = from_code_points(rng) if rng.random() < 0.7 else from_random_bytes(rng)
        if case is None:
            continue
        data, text = case
        units = "".join("%04x" % u for u in expected_units(text))
        print("%s:%s" % (data.hex(), units))
        printed += 1


if __name__ == "__main__":
    main()
