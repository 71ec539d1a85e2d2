#!/usr/bin/env python3
"""Draws the program's emblem into icons/ (PNG files and the .ico).

Run from the repository root: python3 tools/icons/draw_icons.py
The outputs are committed; the build turns icons/32x32.png into the window
icon, so the .ico's 32-pixel image and the window icon stay one picture.
"""
import math
import os
import struct
import zlib

SUPERSAMPLE = 4


def seg_dist(px, py, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)))
    return math.hypot(px - ax - t * dx, py - ay - t * dy)


def cubic(p0, p1, p2, p3, steps=32):
    out = []
    for i in range(1, steps + 1):
        t = i / steps
        a, b, c, d = (1 - t) ** 3, 3 * (1 - t) ** 2 * t, 3 * (1 - t) * t * t, t ** 3
        out.append((a * p0[0] + b * p1[0] + c * p2[0] + d * p3[0],
                    a * p0[1] + b * p1[1] + c * p2[1] + d * p3[1]))
    return out


# The emblem on a 64-unit grid: a shield with a "Z" stroked across it, the
# same artwork as the page's icon and header.
SHIELD = [(32, 3), (57, 12), (57, 31)] + cubic((57, 31), (57, 46), (46, 56), (32, 61)) + \
    cubic((32, 61), (18, 56), (7, 46), (7, 31)) + [(7, 12)]
Z_STROKE = [(21, 21), (43, 21), (23, 43), (43, 43)]


def inside(poly, x, y):
    hit = False
    for (ax, ay), (bx, by) in zip(poly, poly[1:] + poly[:1]):
        if (ay > y) != (by > y) and x < ax + (y - ay) * (bx - ax) / (by - ay):
            hit = not hit
    return hit


def sample(u, v):
    """Colour (r, g, b) of one sub-pixel sample, or None where it is transparent."""
    x, y = u * 64, v * 64
    if not inside(SHIELD, x, y):
        return None
    if min(seg_dist(x, y, *a, *b) for a, b in zip(Z_STROKE, Z_STROKE[1:])) <= 3:
        return (255.0, 255.0, 255.0)
    start, stop = (0x3b, 0x82, 0xf6), (0x1d, 0x4e, 0xd8)
    t = min(max((x + y) / 128, 0.0), 1.0)  # along the diagonal
    return tuple(a + (b - a) * t for a, b in zip(start, stop))


def render(size):
    rows = []
    n = SUPERSAMPLE
    for y in range(size):
        row = bytearray()
        for x in range(size):
            acc, hits = [0.0, 0.0, 0.0], 0
            for sy in range(n):
                for sx in range(n):
                    c = sample((x + (sx + 0.5) / n) / size, (y + (sy + 0.5) / n) / size)
                    if c is not None:
                        hits += 1
                        for i in range(3):
                            acc[i] += c[i]
            if hits:
                row += bytes(int(round(a / hits)) for a in acc) + bytes([round(255 * hits / (n * n))])
            else:
                row += bytes(4)
        rows.append(bytes(row))
    return rows


def png(size, rows):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    raw = b"".join(b"\x00" + r for r in rows)
    ihdr = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def ico(images):
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    body = b""
    for size, data in images:
        dim = 0 if size >= 256 else size
        out += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset + len(body))
        body += data
    return out + body


def main():
    os.makedirs("icons", exist_ok=True)
    pngs = {s: png(s, render(s)) for s in (16, 24, 32, 48, 64, 128, 256)}
    for name, s in (("32x32.png", 32), ("128x128.png", 128), ("128x128@2x.png", 256)):
        with open(os.path.join("icons", name), "wb") as f:
            f.write(pngs[s])
    with open(os.path.join("icons", "icon.ico"), "wb") as f:
        f.write(ico([(s, pngs[s]) for s in (16, 24, 32, 48, 64, 256)]))


if __name__ == "__main__":
    main()
