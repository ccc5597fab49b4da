#!/usr/bin/env python3
"""Draws the application icon (a crescent over the accent gradient) at every size the
window, the page and the installer use, and writes them as PNG, ICO and ICNS.

The outputs are committed; run this again only to change the icon:
    python3 scripts/make-icons.py
"""
import math
import os
import struct
import zlib

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

START = (0x00, 0x66, 0xFF)  # accent gradient, as in the default theme
END = (0xFF, 0x6B, 0x00)


def coverage_sample(x, y):
    """Colour (r, g, b, a) of the icon at (x, y) in the unit square."""
    # Rounded square.
    r = 0.2
    dx = max(abs(x - 0.5) - (0.5 - r) + 0.0, 0.0)
    dy = max(abs(y - 0.5) - (0.5 - r) + 0.0, 0.0)
    if dx * dx + dy * dy > r * r:
        return (0, 0, 0, 0)
    t = (x + y) / 2.0
    bg = tuple(START[i] + (END[i] - START[i]) * t for i in range(3))
    # Crescent: a disc with a shifted disc taken away.
    in_moon = (x - 0.5) ** 2 + (y - 0.5) ** 2 < 0.30 ** 2
    in_bite = (x - 0.62) ** 2 + (y - 0.40) ** 2 < 0.25 ** 2
    if in_moon and not in_bite:
        return (250, 248, 240, 255)
    # A small star in the bite.
    if (x - 0.68) ** 2 + (y - 0.36) ** 2 < 0.035 ** 2:
        return (250, 248, 240, 255)
    return (bg[0], bg[1], bg[2], 255)


def render(size, ss=3):
    rows = []
    for py in range(size):
        row = bytearray()
        for px in range(size):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(ss):
                for sx in range(ss):
                    x = (px + (sx + 0.5) / ss) / size
                    y = (py + (sy + 0.5) / ss) / size
                    c = coverage_sample(x, y)
                    a = c[3] / 255.0
                    acc[0] += c[0] * a
                    acc[1] += c[1] * a
                    acc[2] += c[2] * a
                    acc[3] += a
            n = ss * ss
            alpha = acc[3] / n
            if alpha > 0:
                rgb = [min(255, int(round(acc[i] / acc[3]))) for i in range(3)]
            else:
                rgb = [0, 0, 0]
            row += bytes(rgb + [int(round(alpha * 255))])
        rows.append(bytes(row))
    return rows


def png(rows):
    size = len(rows)
    raw = b"".join(b"\x00" + r for r in rows)

    def chunk(tag, data):
        return struct.pack(">I", len(data)) + tag + data + struct.pack(">I", zlib.crc32(tag + data) & 0xFFFFFFFF)

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def ico(images):
    """images: list of (size, png bytes); PNG-compressed ICO entries."""
    header = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    entries = b""
    data = b""
    for size, blob in images:
        dim = 0 if size >= 256 else size
        entries += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(blob), offset + len(data))
        data += blob
    return header + entries + data


def icns(images):
    """images: list of (type code, png bytes)."""
    body = b"".join(code + struct.pack(">I", 8 + len(blob)) + blob for code, blob in images)
    return b"icns" + struct.pack(">I", 8 + len(body)) + body


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def main():
    pngs = {s: png(render(s)) for s in (16, 32, 64, 128, 256, 512)}
    icons = os.path.join(ROOT, "config", "icons")
    public = os.path.join(ROOT, "ui", "public")
    write(os.path.join(icons, "32x32.png"), pngs[32])
    write(os.path.join(icons, "128x128.png"), pngs[128])
    write(os.path.join(icons, "128x128@2x.png"), pngs[256])
    write(os.path.join(icons, "icon.ico"), ico([(16, pngs[16]), (32, pngs[32]), (64, pngs[64]), (256, pngs[256])]))
    write(os.path.join(icons, "icon.icns"), icns([(b"ic07", pngs[128]), (b"ic08", pngs[256]), (b"ic09", pngs[512])]))
    write(os.path.join(public, "favicon.ico"), ico([(16, pngs[16]), (32, pngs[32]), (64, pngs[64])]))
    write(os.path.join(public, "favicon-32x32.png"), pngs[32])
    write(os.path.join(public, "favicon-128x128.png"), pngs[128])
    write(os.path.join(public, "icon.png"), pngs[512])


if __name__ == "__main__":
    main()
