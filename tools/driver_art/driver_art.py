#!/usr/bin/env python3
"""Draws the ASIO driver's pictures: the control panel's three bitmaps
(152 x 120, 8 bits per pixel) and the tray's four state icons (16 x 16,
16 colours).

Only the standard library is used, so the output is the same on every
machine:

    python3 tools/driver_art/driver_art.py asio_driver/ui/resources
"""
import math
import os
import struct
import sys

# ------------------------------------------------------------------ palettes


def adaptive_palette(pixels):
    """At most 256 colours for the picture: its own colours, rounded more
    coarsely until they fit, the most frequent first."""
    step = 1
    while True:
        counts = {}
        for (r, g, b) in pixels:
            key = (r // step * step, g // step * step, b // step * step)
            counts[key] = counts.get(key, 0) + 1
        if len(counts) <= 256:
            pal = sorted(counts, key=lambda c: (-counts[c], c))
            return pal + [(0, 0, 0)] * (256 - len(pal))
        step += 1


def nearest(pal, rgb, cache):
    key = rgb
    if key in cache:
        return cache[key]
    best, best_d = 0, None
    for i, (r, g, b) in enumerate(pal):
        d = (r - rgb[0]) ** 2 * 3 + (g - rgb[1]) ** 2 * 4 + (b - rgb[2]) ** 2 * 2
        if best_d is None or d < best_d:
            best, best_d = i, d
    cache[key] = best
    return best


# The 16 colours of the standard VGA palette, for the icons.
VGA16 = [
    (0, 0, 0), (128, 0, 0), (0, 128, 0), (128, 128, 0),
    (0, 0, 128), (128, 0, 128), (0, 128, 128), (192, 192, 192),
    (128, 128, 128), (255, 0, 0), (0, 255, 0), (255, 255, 0),
    (0, 0, 255), (255, 0, 255), (0, 255, 255), (255, 255, 255),
]

# ------------------------------------------------------------------- drawing


def clamp(v):
    return max(0, min(255, int(round(v))))


def mix(a, b, t):
    return tuple(a[i] + (b[i] - a[i]) * t for i in range(3))


def panel_picture(top, bottom, accent, bars):
    """A 152 x 120 picture: a gradient, a level meter and a wave, drawn at
    twice the size and averaged."""
    w, h, s = 152, 120, 2
    big = []
    for y in range(h * s):
        for x in range(w * s):
            fx, fy = (x + 0.5) / s, (y + 0.5) / s
            c = mix(top, bottom, fy / h)
            # A soft round glow behind the meter.
            d = math.hypot(fx - 48, fy - 60)
            if d < 44:
                c = mix(c, accent, 0.18 * (1 - d / 44))
            # The level meter: seven bars rising to the right.
            for i, level in enumerate(bars):
                bx = 14 + i * 11
                if bx <= fx < bx + 7:
                    bar_top = 100 - level
                    if bar_top <= fy < 100:
                        shade = 0.55 + 0.45 * (100 - fy) / 90
                        c = mix(c, accent, shade)
            # A sine wave across the whole picture.
            wy = 28 + 9 * math.sin(fx / 152 * 4 * math.pi)
            if abs(fy - wy) < 1.3:
                c = mix(c, (255, 255, 255), 0.85)
            # A thin frame.
            if fx < 1 or fy < 1 or fx > w - 1 or fy > h - 1:
                c = mix(c, (255, 255, 255), 0.5)
            big.append(c)
    out = []
    for y in range(h):
        for x in range(w):
            acc = [0.0, 0.0, 0.0]
            for dy in range(s):
                for dx in range(s):
                    p = big[(y * s + dy) * w * s + x * s + dx]
                    for k in range(3):
                        acc[k] += p[k]
            out.append(tuple(clamp(a / (s * s)) for a in acc))
    return out


def write_bmp8(path, pixels, w, h):
    pal = adaptive_palette(pixels)
    cache = {}
    row = (w + 3) & ~3
    data = bytearray()
    for y in range(h - 1, -1, -1):   # bottom-up
        line = bytearray(nearest(pal, pixels[y * w + x], cache) for x in range(w))
        line += bytes(row - w)
        data += line
    palette = b"".join(struct.pack("<BBBB", b, g, r, 0) for (r, g, b) in pal)
    info = struct.pack("<IiiHHIIiiII", 40, w, h, 1, 8, 0, len(data), 2835, 2835, 256, 0)
    offset = 14 + len(info) + len(palette)
    header = struct.pack("<2sIHHI", b"BM", offset + len(data), 0, 0, offset)
    with open(path, "wb") as f:
        f.write(header + info + palette + data)


def icon_pixels(kind):
    """16 x 16 indices into VGA16, and a transparency mask (1 = transparent)."""
    ring = {"closed": 8, "ready": 3, "running": 2, "restart": 1}[kind]
    fill = {"closed": 7, "ready": 11, "running": 10, "restart": 9}[kind]
    idx, mask = [], []
    for y in range(16):
        for x in range(16):
            d = math.hypot(x + 0.5 - 8, y + 0.5 - 8)
            if d > 7.5:
                idx.append(0)
                mask.append(1)
                continue
            c = ring if d > 6.2 else fill
            fx, fy = x + 0.5, y + 0.5
            if kind == "running":
                # a play triangle
                if 5.5 <= fx <= 11.5 and abs(fy - 8) <= (11.5 - fx) * 0.6:
                    c = 15
            elif kind == "ready":
                # two bars: paused, ready to run
                if 5 <= x <= 6 and 4 <= y <= 11 or 9 <= x <= 10 and 4 <= y <= 11:
                    c = 0
            elif kind == "restart":
                # a ring with a gap: the restart arrow
                if 2.6 <= d <= 4.2 and not (x >= 8 and y <= 7):
                    c = 15
                if 8 <= x <= 11 and 3 <= y <= 5 and x - 8 >= y - 3:
                    c = 15
            else:
                # a dash: nothing running
                if 4 <= x <= 11 and 7 <= y <= 8:
                    c = 0
            idx.append(c)
            mask.append(0)
    return idx, mask


def write_ico4(path, idx, mask):
    w = h = 16
    xor = bytearray()
    for y in range(h - 1, -1, -1):
        for x in range(0, w, 2):
            xor.append((idx[y * w + x] << 4) | idx[y * w + x + 1])
    andm = bytearray()
    for y in range(h - 1, -1, -1):
        bits = 0
        for x in range(w):
            bits = (bits << 1) | mask[y * w + x]
        andm += struct.pack(">H", bits) + bytes(2)   # rows padded to 4 bytes
    info = struct.pack("<IiiHHIIiiII", 40, w, h * 2, 1, 4, 0, len(xor) + len(andm), 0, 0, 16, 0)
    palette = b"".join(struct.pack("<BBBB", b, g, r, 0) for (r, g, b) in VGA16)
    image = info + palette + xor + andm
    head = struct.pack("<HHH", 0, 1, 1)
    entry = struct.pack("<BBBBHHII", w, h, 16, 0, 1, 4, len(image), 6 + 16)
    with open(path, "wb") as f:
        f.write(head + entry + image)


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    pictures = {
        # template 1000: cool blue
        "panel_column.bmp": ((18, 32, 64), (30, 90, 120), (120, 210, 255), [20, 34, 48, 60, 70, 78, 84]),
        # template 1100 (not shown): green
        "panel_row.bmp": ((16, 48, 32), (40, 110, 70), (150, 255, 170), [24, 40, 52, 62, 70, 76, 80]),
        # template 1200 and any other: charcoal and amber
        "panel_buttons.bmp": ((28, 28, 34), (70, 50, 90), (255, 190, 80), [18, 30, 44, 58, 68, 76, 82]),
    }
    for name, (top, bottom, accent, bars) in pictures.items():
        write_bmp8(os.path.join(out, name), panel_picture(top, bottom, accent, bars), 152, 120)
    for kind in ("closed", "ready", "running", "restart"):
        idx, mask = icon_pixels(kind)
        write_ico4(os.path.join(out, "tray_%s.ico" % kind), idx, mask)
    return 0


if __name__ == "__main__":
    sys.exit(main())
