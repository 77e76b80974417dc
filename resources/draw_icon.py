#!/usr/bin/env python3
"""Draws the programs' icon, a white arrow pointing down onto a bar in a blue
rounded square, as an .ico of 16, 32 and 48 pixels. Each image is a PNG
(Windows Vista and later read those in an .ico), which keeps the file at
about a kilobyte. Only the standard library: run at build time.

    draw_icon.py OUTPUT.ico
"""
import struct
import sys
import zlib

SIZES = (16, 32, 48)
SAMPLES = 4  # per pixel and axis, for smooth edges
BLUE = (0x1F, 0x5F, 0xB4)
WHITE = (0xFF, 0xFF, 0xFF)


def inside_square(x, y):
    """The rounded square, in units of the icon's side (0..1)."""
    r, lo, hi = 0.18, 0.03, 0.97
    if not (lo <= x <= hi and lo <= y <= hi):
        return False
    cx = min(max(x, lo + r), hi - r)
    cy = min(max(y, lo + r), hi - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def inside_arrow(x, y):
    """The arrow's shaft and head and the bar beneath it."""
    shaft = 0.42 <= x <= 0.58 and 0.16 <= y <= 0.50
    head = 0.44 <= y <= 0.70 and abs(x - 0.5) <= (0.70 - y) * 1.05
    bar = 0.22 <= x <= 0.78 and 0.76 <= y <= 0.86
    return shaft or head or bar


def pixel(size, px, py):
    """The RGBA colour of one pixel, averaged over its samples."""
    square = arrow = 0
    for sy in range(SAMPLES):
        for sx in range(SAMPLES):
            x = (px + (sx + 0.5) / SAMPLES) / size
            y = (py + (sy + 0.5) / SAMPLES) / size
            if inside_square(x, y):
                square += 1
                arrow += inside_arrow(x, y)
    n = SAMPLES * SAMPLES
    if square == 0:
        return (0, 0, 0, 0)
    mix = arrow / square
    rgb = tuple(round(b + (w - b) * mix) for b, w in zip(BLUE, WHITE))
    return rgb + (round(255 * square / n),)


def png(size):
    rows = b"".join(b"\0" + bytes(c for px in range(size) for c in pixel(size, px, py)) for py in range(size))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows, 9))
            + chunk(b"IEND", b""))


def ico(images):
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, data in images:
        out += struct.pack("<BBBBHHII", size, size, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return out + b"".join(data for _, data in images)


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: draw_icon.py OUTPUT.ico")
    with open(sys.argv[1], "wb") as f:
        f.write(ico([(s, png(s)) for s in SIZES]))


if __name__ == "__main__":
    main()
