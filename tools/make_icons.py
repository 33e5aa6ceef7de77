#!/usr/bin/env python3
"""Draws the program icon and writes it as PNG files and one .ico.

    make_icons.py OUT_DIR

writes OUT_DIR/NxN.png for N in 16 24 32 48 64 128 256 and OUT_DIR/icon.ico
holding the same seven images as PNG entries.

The design: a rounded square (corner radius a fifth of the side) filled with
#16A085, edged inside by a border of a thirty-second of the side in #0E7A5F,
with a white disc of a third of the side in its centre; transparent outside
the corners. Edges are smoothed by sampling each pixel on a regular grid.
"""
import math
import os
import struct
import sys
import zlib

SIZES = (16, 24, 32, 48, 64, 128, 256)
FILL = (0x16, 0xA0, 0x85)
BORDER = (0x0E, 0x7A, 0x5F)
DISC = (0xFF, 0xFF, 0xFF)


def rounded_square_distance(x, y, side, radius):
    """Signed distance from (x, y) to the rounded square's edge, negative inside."""
    half = side / 2
    qx = abs(x - half) - (half - radius)
    qy = abs(y - half) - (half - radius)
    outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
    return outside + min(max(qx, qy), 0.0) - radius


def colour_at(x, y, side):
    """The RGBA colour of the design at (x, y); None where it is transparent."""
    d = rounded_square_distance(x, y, side, side / 5)
    if d > 0:
        return None
    if math.hypot(x - side / 2, y - side / 2) <= side / 6:
        return DISC
    if d > -side / 32:
        return BORDER
    return FILL


def draw(side):
    """Rows of RGBA bytes, top to bottom."""
    grid = 8 if side <= 64 else 4
    rows = []
    for py in range(side):
        row = bytearray()
        for px in range(side):
            r = g = b = covered = 0
            for sy in range(grid):
                for sx in range(grid):
                    c = colour_at(px + (sx + 0.5) / grid, py + (sy + 0.5) / grid, side)
                    if c is not None:
                        r += c[0]
                        g += c[1]
                        b += c[2]
                        covered += 1
            if covered == 0:
                row += bytes(4)
            else:
                # Colours averaged over the covered samples (straight alpha).
                row += bytes((round(r / covered), round(g / covered), round(b / covered),
                              round(255 * covered / (grid * grid))))
        rows.append(bytes(row))
    return rows


def png(side, rows):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    raw = b"".join(b"\x00" + row for row in rows)  # filter type 0 on every row
    header = struct.pack(">IIBBBBB", side, side, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) +
            chunk(b"IEND", b""))


def ico(images):
    """An icon file whose entries are PNG images: [(side, png bytes)]."""
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for side, data in images:
        dim = 0 if side >= 256 else side  # 0 stands for 256
        out += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return out + b"".join(data for _, data in images)


def write(path, data):
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make_icons.py OUT_DIR")
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    images = []
    for side in SIZES:
        data = png(side, draw(side))
        write(os.path.join(out, f"{side}x{side}.png"), data)
        images.append((side, data))
    write(os.path.join(out, "icon.ico"), ico(images))


if __name__ == "__main__":
    main()
