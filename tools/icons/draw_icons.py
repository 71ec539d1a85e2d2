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


def inside_rounded(u, v, margin=0.03, radius=0.22):
    lo, hi = margin + radius, 1.0 - margin - radius
    cx, cy = min(max(u, lo), hi), min(max(v, lo), hi)
    return math.hypot(u - cx, v - cy) <= radius


def sample(u, v):
    """Colour (r, g, b) and coverage of one sub-pixel sample, or None."""
    if not inside_rounded(u, v):
        return None
    top, bottom = (0x2a, 0x7d, 0xe1), (0x0b, 0x3d, 0x91)
    colour = tuple(t + (b - t) * v for t, b in zip(top, bottom))
    width = 0.065
    chevron = min(seg_dist(u, v, 0.27, 0.28, 0.5, 0.74), seg_dist(u, v, 0.73, 0.28, 0.5, 0.74))
    if chevron <= width:
        return (255.0, 255.0, 255.0)
    if math.hypot(u - 0.5, v - 0.25) <= 0.07:
        return (0x9f, 0xe8, 0xd0)
    return colour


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
