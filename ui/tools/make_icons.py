#!/usr/bin/env python3
"""Draws the Velmio product mark and writes ui/icon.svg and ui/favicon.ico.

The mark is a monitor on a stand whose screen shows an arrow coming down
into it from a network line: a workstation that boots from the network.
Both files come from the one list of shapes below, so they stay the same
drawing. The ICO holds 16, 32 and 48 pixel images (32-bit BMP with alpha),
rendered here with 8x8 supersampling; no image library is needed, and the
output is byte for byte the same on every run.

    python3 ui/tools/make_icons.py      # rewrites both files
"""
import os
import struct

UI = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
VIEW = 64  # the drawing's coordinate space: 64 x 64

# Colours as (r, g, b).
NAVY = (0x17, 0x3f, 0x6b)
WHITE = (0xff, 0xff, 0xff)
SCREEN = (0x2f, 0x80, 0xd0)
AMBER = (0xf5, 0xa6, 0x23)

# Shapes in painting order: ("rect", x, y, w, h, radius, colour) or
# ("poly", [(x, y), ...], colour) with convex, clockwise points.
SHAPES = [
    ("rect", 0, 0, 64, 64, 14, NAVY),           # tile
    ("rect", 9, 12, 46, 32, 4, WHITE),          # monitor frame
    ("rect", 13, 16, 38, 24, 2, SCREEN),        # screen
    ("rect", 29, 5, 6, 20, 0, AMBER),           # arrow shaft, from the network
    ("poly", [(22, 24), (42, 24), (32, 35)], AMBER),  # arrow head
    ("rect", 28, 44, 8, 6, 0, WHITE),           # neck
    ("rect", 18, 50, 28, 5, 2.5, WHITE),        # foot
]


def hexcolour(c):
    return "#%02x%02x%02x" % c


def num(v):
    return ("%g" % v)


def svg():
    out = ['<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 %d %d" width="%d" height="%d">'
           % (VIEW, VIEW, VIEW, VIEW),
           '<title>Velmio Server</title>']
    for s in SHAPES:
        if s[0] == "rect":
            _, x, y, w, h, r, c = s
            rx = ' rx="%s"' % num(r) if r else ""
            out.append('<rect x="%s" y="%s" width="%s" height="%s"%s fill="%s"/>'
                       % (num(x), num(y), num(w), num(h), rx, hexcolour(c)))
        else:
            _, pts, c = s
            out.append('<path d="M%s Z" fill="%s"/>'
                       % (" L".join("%s %s" % (num(x), num(y)) for x, y in pts), hexcolour(c)))
    out.append("</svg>")
    return "\n".join(out) + "\n"


def inside(shape, px, py):
    if shape[0] == "rect":
        _, x, y, w, h, r, _c = shape
        if px < x or px > x + w or py < y or py > y + h:
            return False
        if r <= 0:
            return True
        # Distance to the rectangle shrunk by the radius.
        cx = min(max(px, x + r), x + w - r)
        cy = min(max(py, y + r), y + h - r)
        return (px - cx) ** 2 + (py - cy) ** 2 <= r * r
    pts = shape[1]
    for i in range(len(pts)):
        (x1, y1), (x2, y2) = pts[i], pts[(i + 1) % len(pts)]
        if (x2 - x1) * (py - y1) - (y2 - y1) * (px - x1) < 0:
            return False
    return True


def render(size, ss=8):
    """Premultiplied painting per sample, averaged per pixel: RGBA rows, top first."""
    rows = []
    scale = VIEW / size
    for j in range(size):
        row = []
        for i in range(size):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sj in range(ss):
                for si in range(ss):
                    px = (i + (si + 0.5) / ss) * scale
                    py = (j + (sj + 0.5) / ss) * scale
                    colour = None
                    for s in SHAPES:
                        if inside(s, px, py):
                            colour = s[-1]
                    if colour is not None:
                        acc[0] += colour[0]
                        acc[1] += colour[1]
                        acc[2] += colour[2]
                        acc[3] += 1
            n = ss * ss
            a = acc[3] / n
            if acc[3]:
                rgb = [round(acc[k] / acc[3]) for k in range(3)]
            else:
                rgb = [0, 0, 0]
            row.append((rgb[0], rgb[1], rgb[2], round(a * 255)))
        rows.append(row)
    return rows


def bmp_entry(size):
    rows = render(size)
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    pixels = bytearray()
    for row in reversed(rows):  # BMP rows run bottom-up
        for r, g, b, a in row:
            pixels += bytes((b, g, r, a))
    mask_stride = ((size + 31) // 32) * 4
    mask = bytearray()
    for row in reversed(rows):
        bits = bytearray(mask_stride)
        for i, (_r, _g, _b, a) in enumerate(row):
            if a == 0:
                bits[i // 8] |= 0x80 >> (i % 8)
        mask += bits
    return header + bytes(pixels) + bytes(mask)


def ico(sizes=(16, 32, 48)):
    images = [bmp_entry(s) for s in sizes]
    out = bytearray(struct.pack("<HHH", 0, 1, len(images)))
    offset = 6 + 16 * len(images)
    for s, data in zip(sizes, images):
        out += struct.pack("<BBBBHHII", s % 256, s % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    for data in images:
        out += data
    return bytes(out)


def main():
    with open(os.path.join(UI, "icon.svg"), "w", encoding="utf-8", newline="\n") as f:
        f.write(svg())
    with open(os.path.join(UI, "favicon.ico"), "wb") as f:
        f.write(ico())


if __name__ == "__main__":
    main()
