#!/usr/bin/env python3
"""Draws the level panel's fourteen skin images.

Only the standard library is used (zlib + struct for the PNG files), so the
output is the same on every machine:

    python3 tools/skin_gen/skin_gen.py level_panel/skin level_panel/resources/TESSARIL.ico

Shapes are drawn from signed distance functions with one pixel of
anti-aliasing; text uses the small 5x7 face below, supersampled.
"""
import math
import os
import struct
import sys
import zlib

# ---------------------------------------------------------------- PNG output


def write_png(path, img, alpha):
    w, h = img.w, img.h
    rows = bytearray()
    for y in range(h):
        rows.append(0)
        for x in range(w):
            r, g, b, a = img.px[y * w + x]
            if not alpha:
                # composite on black (faces are fully opaque anyway)
                rows += bytes((c8(r * a), c8(g * a), c8(b * a)))
            else:
                rows += bytes((c8(r), c8(g), c8(b), c8(a)))
    def chunk(tag, data):
        c = struct.pack(">I", len(data)) + tag + data
        return c + struct.pack(">I", zlib.crc32(tag + data) & 0xffffffff)
    ihdr = struct.pack(">IIBBBBB", w, h, 8, 6 if alpha else 2, 0, 0, 0)
    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + \
        chunk(b"IDAT", zlib.compress(bytes(rows), 9)) + chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(png)


def c8(v):
    return max(0, min(255, int(round(v * 255.0))))


# ---------------------------------------------------------------- canvas


class Image:
    def __init__(self, w, h, fill=(0, 0, 0, 0)):
        self.w, self.h = w, h
        self.px = [tuple(fill)] * (w * h)

    def blend(self, x, y, col, cov):
        """Source-over with straight alpha; col = (r, g, b, a)."""
        if cov <= 0.0 or x < 0 or y < 0 or x >= self.w or y >= self.h:
            return
        sa = col[3] * cov
        if sa <= 0.0:
            return
        i = y * self.w + x
        dr, dg, db, da = self.px[i]
        oa = sa + da * (1.0 - sa)
        if oa <= 0.0:
            self.px[i] = (0.0, 0.0, 0.0, 0.0)
            return
        k = da * (1.0 - sa)
        self.px[i] = ((col[0] * sa + dr * k) / oa, (col[1] * sa + dg * k) / oa,
                      (col[2] * sa + db * k) / oa, oa)

    def shape(self, sdf, colour, box=None, soft=1.0):
        """Fills where sdf(x, y) < 0; colour is a tuple or f(x, y) -> tuple."""
        x0, y0, x1, y1 = box if box else (0, 0, self.w, self.h)
        x0, y0 = max(0, int(x0) - 2), max(0, int(y0) - 2)
        x1, y1 = min(self.w, int(math.ceil(x1)) + 2), min(self.h, int(math.ceil(y1)) + 2)
        fn = callable(colour)
        for y in range(y0, y1):
            for x in range(x0, x1):
                d = sdf(x + 0.5, y + 0.5)
                cov = 0.5 - d / soft
                if cov <= 0.0:
                    continue
                self.blend(x, y, colour(x + 0.5, y + 0.5) if fn else colour, min(1.0, cov))


def rrect(x, y, w, h, r):
    cx, cy, hx, hy = x + w / 2.0, y + h / 2.0, w / 2.0 - r, h / 2.0 - r
    def f(px, py):
        qx, qy = abs(px - cx) - hx, abs(py - cy) - hy
        out = math.hypot(max(qx, 0.0), max(qy, 0.0))
        return out + min(max(qx, qy), 0.0) - r
    return f


def circle(cx, cy, r):
    return lambda px, py: math.hypot(px - cx, py - cy) - r


def ring(cx, cy, r, t):
    return lambda px, py: abs(math.hypot(px - cx, py - cy) - r) - t / 2.0


def segment(ax, ay, bx, by, t):
    def f(px, py):
        dx, dy = bx - ax, by - ay
        l2 = dx * dx + dy * dy
        k = 0.0 if l2 == 0 else max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / l2))
        return math.hypot(px - ax - k * dx, py - ay - k * dy) - t / 2.0
    return f


def rect_box(x, y, w, h):
    return (x, y, x + w, y + h)


def mix(a, b, t):
    t = max(0.0, min(1.0, t))
    return tuple(a[i] + (b[i] - a[i]) * t for i in range(len(a)))


def vgrad(y0, y1, top, bottom):
    return lambda px, py: mix(top, bottom, (py - y0) / float(max(1e-6, y1 - y0)))


def hexc(s, a=1.0):
    s = s.lstrip("#")
    return (int(s[0:2], 16) / 255.0, int(s[2:4], 16) / 255.0, int(s[4:6], 16) / 255.0, a)


def noise(x, y, seed=0):
    """Deterministic hash noise in [-1, 1]."""
    n = (x * 374761393 + y * 668265263 + seed * 982451653) & 0xffffffff
    n = ((n ^ (n >> 13)) * 1274126177) & 0xffffffff
    return ((n ^ (n >> 16)) & 0xffff) / 32767.5 - 1.0


# ---------------------------------------------------------------- text

FONT = {
    "A": ["01110", "10001", "10001", "11111", "10001", "10001", "10001"],
    "B": ["11110", "10001", "10001", "11110", "10001", "10001", "11110"],
    "C": ["01110", "10001", "10000", "10000", "10000", "10001", "01110"],
    "D": ["11110", "10001", "10001", "10001", "10001", "10001", "11110"],
    "E": ["11111", "10000", "10000", "11110", "10000", "10000", "11111"],
    "F": ["11111", "10000", "10000", "11110", "10000", "10000", "10000"],
    "G": ["01110", "10001", "10000", "10111", "10001", "10001", "01111"],
    "H": ["10001", "10001", "10001", "11111", "10001", "10001", "10001"],
    "I": ["01110", "00100", "00100", "00100", "00100", "00100", "01110"],
    "J": ["00111", "00010", "00010", "00010", "00010", "10010", "01100"],
    "K": ["10001", "10010", "10100", "11000", "10100", "10010", "10001"],
    "L": ["10000", "10000", "10000", "10000", "10000", "10000", "11111"],
    "M": ["10001", "11011", "10101", "10101", "10001", "10001", "10001"],
    "N": ["10001", "10001", "11001", "10101", "10011", "10001", "10001"],
    "O": ["01110", "10001", "10001", "10001", "10001", "10001", "01110"],
    "P": ["11110", "10001", "10001", "11110", "10000", "10000", "10000"],
    "Q": ["01110", "10001", "10001", "10001", "10101", "10010", "01101"],
    "R": ["11110", "10001", "10001", "11110", "10100", "10010", "10001"],
    "S": ["01111", "10000", "10000", "01110", "00001", "00001", "11110"],
    "T": ["11111", "00100", "00100", "00100", "00100", "00100", "00100"],
    "U": ["10001", "10001", "10001", "10001", "10001", "10001", "01110"],
    "V": ["10001", "10001", "10001", "10001", "10001", "01010", "00100"],
    "W": ["10001", "10001", "10001", "10101", "10101", "10101", "01010"],
    "X": ["10001", "10001", "01010", "00100", "01010", "10001", "10001"],
    "Y": ["10001", "10001", "01010", "00100", "00100", "00100", "00100"],
    "Z": ["11111", "00001", "00010", "00100", "01000", "10000", "11111"],
    "0": ["01110", "10001", "10011", "10101", "11001", "10001", "01110"],
    "1": ["00100", "01100", "00100", "00100", "00100", "00100", "01110"],
    "2": ["01110", "10001", "00001", "00010", "00100", "01000", "11111"],
    "3": ["11111", "00010", "00100", "00010", "00001", "10001", "01110"],
    "4": ["00010", "00110", "01010", "10010", "11111", "00010", "00010"],
    "5": ["11111", "10000", "11110", "00001", "00001", "10001", "01110"],
    "6": ["00110", "01000", "10000", "11110", "10001", "10001", "01110"],
    "7": ["11111", "00001", "00010", "00100", "01000", "01000", "01000"],
    "8": ["01110", "10001", "10001", "01110", "10001", "10001", "01110"],
    "9": ["01110", "10001", "10001", "01111", "00001", "00010", "01100"],
    ".": ["00000", "00000", "00000", "00000", "00000", "01100", "01100"],
    "-": ["00000", "00000", "00000", "11111", "00000", "00000", "00000"],
    "/": ["00001", "00001", "00010", "00100", "01000", "10000", "10000"],
    ":": ["00000", "01100", "01100", "00000", "01100", "01100", "00000"],
    "(": ["00010", "00100", "01000", "01000", "01000", "00100", "00010"],
    ")": ["01000", "00100", "00010", "00010", "00010", "00100", "01000"],
    "+": ["00000", "00100", "00100", "11111", "00100", "00100", "00000"],
    " ": ["00000"] * 7,
}


def text_width(s, size, track=1.0):
    cell = size / 7.0
    return len(s) * 5 * cell + (len(s) - 1) * (cell * (1.0 + track)) if s else 0.0


def draw_text(img, s, x, y, size, colour, track=1.0, bold=0.0):
    """Text with cap height `size` px, top-left at (x, y). Each lit cell is a
    slightly rounded square, so the face reads as printed, not as pixels."""
    cell = size / 7.0
    adv = 5 * cell + cell * (1.0 + track)
    rects = []
    for i, ch in enumerate(s.upper()):
        rows = FONT.get(ch, FONT[" "])
        gx = x + i * adv
        for r, row in enumerate(rows):
            for c, bit in enumerate(row):
                if bit == "1":
                    rects.append((gx + c * cell, y + r * cell))
    if not rects:
        return
    e = cell * 0.52 + bold * 0.5  # half-extent of one cell (slight overlap joins cells)
    rad = min(e, cell * 0.18)
    def sdf(px, py):
        best = 9.0
        for rx, ry in rects:
            cx, cy = rx + cell / 2.0, ry + cell / 2.0
            if abs(px - cx) > e + 2 or abs(py - cy) > e + 2:
                continue
            qx, qy = abs(px - cx) - (e - rad), abs(py - cy) - (e - rad)
            d = math.hypot(max(qx, 0.0), max(qy, 0.0)) + min(max(qx, qy), 0.0) - rad
            if d < best:
                best = d
        return best
    w = text_width(s, size, track)
    img.shape(sdf, colour, (x - 1, y - 1, x + w + 1, y + size + 1))


def draw_text_centred(img, s, cx, y, size, colour, track=1.0, bold=0.0):
    draw_text(img, s, cx - text_width(s, size, track) / 2.0, y, size, colour, track, bold)


# ---------------------------------------------------------------- palette

PANEL_TOP = hexc("2d3136")
PANEL_BOTTOM = hexc("1b1e22")
BAND_TOP = hexc("14161a")
BAND_BOTTOM = hexc("0c0d10")
ACCENT = hexc("f0a030")
ACCENT_DIM = hexc("8a5c1c")
PRINT = hexc("c9ced6")
PRINT_DIM = hexc("7d848e")
SLOT = hexc("07080a")
WHITE = (1.0, 1.0, 1.0, 1.0)
RED = hexc("ff3b2f")

SLIDER_W, SLIDER_H, SLIDER_TOP = 82, 196, 76
SLIDER_CENTRES = (67, 214)
THUMB_RADIUS = 19
MUTE_X, MUTE_Y, MUTE_W, MUTE_H = (30, 177), 282, 74, 26
LOGO_H = 43


def brushed(img, y0, y1, top, bottom, seed):
    """Vertical gradient with horizontal brushing streaks."""
    for y in range(y0, y1):
        base = mix(top, bottom, (y - y0) / float(max(1, y1 - y0 - 1)))
        for x in range(img.w):
            n = noise(x // 3, y, seed) * 0.012 + noise(x, y, seed + 7) * 0.006
            img.px[y * img.w + x] = (base[0] + n, base[1] + n, base[2] + n, 1.0)


def logo_mark(img, cx, cy, s, colour):
    """The maker's mark: three rising bars in a ring."""
    img.shape(ring(cx, cy, s, s * 0.16), colour, (cx - s - 2, cy - s - 2, cx + s + 2, cy + s + 2))
    bw = s * 0.26
    for i, hgt in enumerate((0.55, 0.9, 1.25)):
        bx = cx - s * 0.5 + i * s * 0.38
        img.shape(rrect(bx - bw / 2, cy + s * 0.55 - hgt * s * 0.8, bw, hgt * s * 0.8, bw * 0.3),
                  colour, (cx - s, cy - s, cx + s, cy + s))


# ---------------------------------------------------------------- panel face


def panel_face():
    W, H = 280, 360
    img = Image(W, H)
    brushed(img, 0, H, PANEL_TOP, PANEL_BOTTOM, 1)

    # logo band
    img.shape(lambda x, y: -1.0, vgrad(0, LOGO_H, BAND_TOP, BAND_BOTTOM), (0, 0, W, LOGO_H))
    img.shape(rrect(-2, LOGO_H - 2, W + 4, 2, 0), ACCENT, (0, LOGO_H - 3, W, LOGO_H))
    img.shape(rrect(-2, LOGO_H, W + 4, 1, 0), hexc("000000", 0.6), (0, LOGO_H, W, LOGO_H + 1))
    logo_mark(img, 24, 21, 10, ACCENT)
    draw_text(img, "TESSARIL", 44, 13, 15, WHITE, track=1.3, bold=0.25)
    draw_text(img, "CORVANE", 204, 11, 7, PRINT_DIM, track=1.2)
    draw_text(img, "USB AUDIO", 204, 23, 7, PRINT_DIM, track=1.2)
    img.shape(rrect(195, 10, 1, 22, 0), hexc("3a3f46"), (195, 10, 196, 32))

    # channel strips: a recessed plate for each side
    for i, cx in enumerate(SLIDER_CENTRES):
        px, pw = cx - 60, 120
        img.shape(rrect(px, 50, pw, 266, 8), hexc("000000", 0.35), rect_box(px, 50, pw, 267))
        img.shape(rrect(px + 1, 51, pw - 2, 264, 7), vgrad(51, 315, hexc("25292e"), hexc("1d2024")),
                  rect_box(px, 50, pw, 266))
        img.shape(rrect(px + 1, 51, pw - 2, 1, 0), hexc("ffffff", 0.06), rect_box(px, 51, pw, 1))
        label = "INPUT" if i == 0 else "OUTPUT"
        draw_text_centred(img, label, cx, 57, 8, PRINT, track=1.4, bold=0.1)

        # scale: tick marks beside the travel of the thumb's centre
        # the framework insets the travel by the thumb radius (19) at both ends
        y_min, y_max = SLIDER_TOP + SLIDER_H - THUMB_RADIUS, SLIDER_TOP + THUMB_RADIUS
        for step in range(11):
            ty = y_min - (y_min - y_max) * step / 10.0
            major = step % 5 == 0
            ln = 9 if major else 5
            col = PRINT if major else PRINT_DIM
            for side in (-1, 1):
                x0 = cx + side * 14
                x1 = x0 + side * ln
                img.shape(segment(min(x0, x1), ty, max(x0, x1), ty, 1.2), col,
                          (min(x0, x1) - 1, ty - 2, max(x0, x1) + 1, ty + 2))
            if major:
                num = str(step * 10)
                draw_text(img, num, cx - 27 - text_width(num, 6, 0.8), ty - 3, 6, col, track=0.8)
        # the slot the fader runs in
        img.shape(rrect(cx - 4, y_max - 6, 8, y_min - y_max + 12, 4), SLOT,
                  (cx - 5, y_max - 7, cx + 5, y_min + 7))
        img.shape(rrect(cx - 4, y_min + 5, 8, 1, 0.5), hexc("ffffff", 0.10),
                  (cx - 5, y_min + 4, cx + 5, y_min + 7))
        img.shape(rrect(cx - 1, y_max - 2, 2, y_min - y_max + 4, 1), hexc("2a2e33"),
                  (cx - 2, y_max - 3, cx + 2, y_min + 3))
        # recess for the mute key
        mx = MUTE_X[i]
        img.shape(rrect(mx - 2, MUTE_Y - 2, MUTE_W + 4, MUTE_H + 4, 7), hexc("000000", 0.55),
                  rect_box(mx - 3, MUTE_Y - 3, MUTE_W + 6, MUTE_H + 6))

    # centre divider and footer
    img.shape(rrect(139.5, 58, 1, 250, 0), hexc("000000", 0.45), (139, 58, 141, 308))
    img.shape(rrect(140.5, 58, 1, 250, 0), hexc("ffffff", 0.05), (140, 58, 142, 308))
    img.shape(rrect(0, 326, W, 34, 0), vgrad(326, 360, hexc("15171a"), hexc("0e0f12")), (0, 326, W, 360))
    img.shape(rrect(0, 326, W, 1, 0), hexc("ffffff", 0.07), (0, 326, W, 327))
    # printed labels only: the face shows no state (no lamp, no format) that
    # the panel does not know
    draw_text(img, "LEVEL CONTROL", 14, 339, 7, PRINT_DIM, track=1.2)
    draw_text(img, "CORVANE TESSARIL", 266 - text_width("CORVANE TESSARIL", 7, 1.2), 339, 7, PRINT_DIM, track=1.2)
    # screws
    for sx, sy in ((8, 50), (272, 50), (8, 318), (272, 318)):
        img.shape(circle(sx, sy, 3.3), vgrad(sy - 3, sy + 3, hexc("6b7079"), hexc("2c3035")),
                  (sx - 4, sy - 4, sx + 4, sy + 4))
        img.shape(segment(sx - 2, sy - 2, sx + 2, sy + 2, 0.9), hexc("16181b"),
                  (sx - 3, sy - 3, sx + 3, sy + 3))
    return img


# ---------------------------------------------------------------- thumbs


def thumb(hot):
    W, H = 72, 38
    img = Image(W, H)
    # shadow
    img.shape(rrect(6, 5, 60, 31, 6), hexc("000000", 0.5), (4, 3, 68, 38), soft=3.0)
    top = hexc("e7e9ec") if not hot else hexc("fff4e0")
    bot = hexc("8d939b") if not hot else hexc("c99a55")
    img.shape(rrect(6, 3, 60, 31, 5), hexc("1a1c1f"), (5, 2, 67, 35))
    img.shape(rrect(7, 4, 58, 29, 4), vgrad(4, 33, top, bot), (6, 3, 66, 34))
    # grip ridges
    for k in (-8, -4, 4, 8):
        yy = 18.5 + k
        img.shape(rrect(14, yy - 0.6, 44, 1.2, 0.6), hexc("000000", 0.28), (13, yy - 2, 59, yy + 2))
        img.shape(rrect(14, yy + 0.7, 44, 0.9, 0.4), hexc("ffffff", 0.35), (13, yy, 59, yy + 2))
    # centre index line
    line = hexc("1c1d20") if not hot else hexc("b44c00")
    img.shape(rrect(9, 17.5, 54, 2, 1), line, (8, 16, 64, 21))
    img.shape(rrect(8, 4, 56, 1, 0.5), hexc("ffffff", 0.55), (7, 3, 65, 6))
    if hot:
        glow = rrect(5, 2, 62, 33, 6)
        img.shape(lambda x, y: abs(glow(x, y)) - 0.6, hexc("ffb347", 0.9), (3, 0, 69, 37))
    return img


# ---------------------------------------------------------------- mute keys


def mute(on, over, down):
    W, H = 74, 26
    img = Image(W, H)
    off_y = 1 if down else 0
    base_top = hexc("4a5058") if not on else hexc("5a2320")
    base_bot = hexc("2b2f34") if not on else hexc("3a1513")
    if over:
        base_top = mix(base_top, WHITE, 0.10)
        base_bot = mix(base_bot, WHITE, 0.06)
    if down:
        base_top, base_bot = mix(base_bot, (0, 0, 0, 1), 0.1), base_top
    img.shape(rrect(1, 1 + off_y, 72, 24 - off_y, 5), hexc("0b0c0e"), (0, 0, W, H))
    img.shape(rrect(2, 2 + off_y, 70, 22 - off_y, 4), vgrad(2, 24, base_top, base_bot), (1, 1, W - 1, H - 1))
    img.shape(rrect(4, 2.5 + off_y, 66, 1, 0.5), hexc("ffffff", 0.18 if not down else 0.05), (3, 2, 71, 5))
    # LED
    lx, ly = 15, 13 + off_y * 0.5
    if on:
        img.shape(circle(lx, ly, 6.5), hexc("ff3b2f", 0.25), (6, 4, 25, 23))
        img.shape(circle(lx, ly, 3.6), vgrad(ly - 3, ly + 3, hexc("ffb0a8"), RED), (10, 8, 20, 19))
    else:
        img.shape(circle(lx, ly, 3.6), hexc("0e0f11"), (10, 8, 20, 19))
        img.shape(circle(lx, ly, 2.7), vgrad(ly - 3, ly + 3, hexc("4b2422"), hexc("2a1514")), (10, 8, 20, 19))
    col = hexc("ffffff") if on else (PRINT if over else hexc("aeb4bc"))
    draw_text(img, "MUTE", 27, 9.5 + off_y * 0.5, 7, col, track=1.4, bold=0.15)
    return img


# ---------------------------------------------------------------- About


ABOUT_W, ABOUT_H = 264, 300
LINK_Y0, LINK_Y1 = 216, 300
LINKS = {  # name: (x0, x1) of its link area, inclusive
    "web": (0, 88),
    "update": (90, 176),
    "forum": (178, 263),
}


def about_face():
    img = Image(ABOUT_W, ABOUT_H)
    brushed(img, 0, ABOUT_H, hexc("2a2e33"), hexc("17191c"), 3)
    # version band
    img.shape(lambda x, y: -1.0, vgrad(0, 30, hexc("101215"), hexc("08090b")), (0, 0, ABOUT_W, 30))
    img.shape(rrect(0, 29, ABOUT_W, 1, 0), ACCENT, (0, 28, ABOUT_W, 31))
    draw_text(img, "VERSION", 10, 11.5, 7, PRINT_DIM, track=1.2)
    # title block
    logo_mark(img, 132, 70, 20, ACCENT)
    draw_text_centred(img, "TESSARIL", 132, 104, 18, WHITE, track=1.3, bold=0.3)
    draw_text_centred(img, "VOLUME PANEL", 132, 130, 8, PRINT, track=1.6)
    img.shape(rrect(62, 150, 140, 1, 0), hexc("ffffff", 0.12), (62, 149, 202, 152))
    draw_text_centred(img, "USB AUDIO INTERFACE", 132, 162, 7, PRINT_DIM, track=1.2)
    draw_text_centred(img, "(C) CORVANE", 132, 178, 7, PRINT_DIM, track=1.2)
    draw_text_centred(img, "CLICK TO CLOSE", 132, 196, 6, hexc("5c636c"), track=1.2)
    # link band: dark floor the three link overlays sit on
    img.shape(lambda x, y: -1.0, vgrad(LINK_Y0, LINK_Y1, hexc("0f1113"), hexc("090a0c")),
              (0, LINK_Y0, ABOUT_W, LINK_Y1))
    img.shape(rrect(0, LINK_Y0, ABOUT_W, 1, 0), hexc("ffffff", 0.08), (0, LINK_Y0, ABOUT_W, LINK_Y0 + 1))
    for name, (x0, x1) in LINKS.items():
        img.shape(rrect(x0 + 4, LINK_Y0 + 6, x1 - x0 - 7, 72, 6), hexc("000000", 0.5),
                  (x0, LINK_Y0, x1 + 1, LINK_Y1))
    return img


def icon_globe(img, cx, cy, col):
    img.shape(ring(cx, cy, 10, 1.8), col, (cx - 12, cy - 12, cx + 12, cy + 12))
    img.shape(lambda x, y: abs(math.hypot((x - cx) * 2.2, y - cy) - 10) - 1.6, col, (cx - 12, cy - 12, cx + 12, cy + 12))
    img.shape(segment(cx - 10, cy, cx + 10, cy, 1.6), col, (cx - 11, cy - 2, cx + 11, cy + 2))
    img.shape(segment(cx, cy - 10, cx, cy + 10, 1.6), col, (cx - 2, cy - 11, cx + 2, cy + 11))


def icon_download(img, cx, cy, col):
    img.shape(segment(cx, cy - 10, cx, cy + 3, 2.4), col, (cx - 3, cy - 12, cx + 3, cy + 5))
    img.shape(segment(cx - 6, cy - 3, cx, cy + 4, 2.4), col, (cx - 8, cy - 6, cx + 2, cy + 6))
    img.shape(segment(cx + 6, cy - 3, cx, cy + 4, 2.4), col, (cx - 2, cy - 6, cx + 8, cy + 6))
    img.shape(segment(cx - 10, cy + 9, cx + 10, cy + 9, 2.4), col, (cx - 12, cy + 7, cx + 12, cy + 11))
    img.shape(segment(cx - 10, cy + 5, cx - 10, cy + 9, 2.4), col, (cx - 12, cy + 3, cx - 8, cy + 11))
    img.shape(segment(cx + 10, cy + 5, cx + 10, cy + 9, 2.4), col, (cx + 8, cy + 3, cx + 12, cy + 11))


def icon_forum(img, cx, cy, col):
    img.shape(lambda x, y: abs(rrect(cx - 11, cy - 9, 17, 12, 3)(x, y)) - 0.9, col, (cx - 13, cy - 11, cx + 8, cy + 5))
    img.shape(segment(cx - 7, cy + 3, cx - 9, cy + 7, 1.8), col, (cx - 11, cy + 1, cx - 5, cy + 9))
    img.shape(rrect(cx - 3, cy - 3, 15, 11, 3), col, (cx - 4, cy - 4, cx + 13, cy + 9))
    img.shape(segment(cx + 7, cy + 8, cx + 9, cy + 11, 1.8), col, (cx + 5, cy + 6, cx + 11, cy + 13))


def link_overlay(name):
    img = Image(ABOUT_W, ABOUT_H)
    x0, x1 = LINKS[name]
    w = x1 - x0 + 1
    # the link area: a fully opaque key (clickable), transparent everywhere else
    img.shape(rrect(x0 + 4, LINK_Y0 + 5, w - 8, 72, 6), vgrad(LINK_Y0 + 5, LINK_Y0 + 77, hexc("3a4048"), hexc("22262b")),
              (x0, LINK_Y0, x1 + 1, LINK_Y1))
    img.shape(rrect(x0 + 6, LINK_Y0 + 6, w - 12, 1, 0.5), hexc("ffffff", 0.25), (x0, LINK_Y0 + 5, x1 + 1, LINK_Y0 + 8))
    img.shape(rrect(x0 + 12, LINK_Y0 + 72, w - 24, 2, 1), ACCENT, (x0, LINK_Y0 + 70, x1 + 1, LINK_Y0 + 76))
    cx = x0 + w / 2.0
    icon = {"web": icon_globe, "update": icon_download, "forum": icon_forum}[name]
    icon(img, cx, LINK_Y0 + 30, ACCENT)
    label = {"web": "WEBSITE", "update": "DOWNLOADS", "forum": "FORUM"}[name]
    size = 6 if len(label) > 7 else 7
    draw_text_centred(img, label, cx, LINK_Y0 + 52, size, WHITE, track=1.1, bold=0.1)
    return img


# ---------------------------------------------------------------- tray icon


def tray_icon():
    img = Image(16, 16)
    img.shape(rrect(0.5, 0.5, 15, 15, 3.5), vgrad(0, 16, hexc("3a3f46"), hexc("15171a")), (0, 0, 16, 16))
    img.shape(lambda x, y: abs(rrect(0.5, 0.5, 15, 15, 3.5)(x, y)) - 0.5, hexc("000000", 0.8), (0, 0, 16, 16))
    for cx, ky in ((5.5, 9.5), (10.5, 5.5)):
        img.shape(rrect(cx - 0.6, 3, 1.2, 10, 0.6), hexc("0a0b0d"), (cx - 2, 2, cx + 2, 14))
        img.shape(rrect(cx - 2.2, ky - 1.3, 4.4, 2.6, 0.8), ACCENT, (cx - 3, ky - 2, cx + 3, ky + 2))
    return img


# ---------------------------------------------------------------- program icon


def app_icon(size):
    """The program's icon: the tray icon's two faders on a dark key, drawn
    for each size rather than scaled."""
    k = size / 16.0
    img = Image(size, size)
    img.shape(rrect(0.5 * k, 0.5 * k, 15 * k, 15 * k, 3.5 * k),
              vgrad(0, size, hexc("3a3f46"), hexc("15171a")), (0, 0, size, size))
    img.shape(lambda x, y: abs(rrect(0.5 * k, 0.5 * k, 15 * k, 15 * k, 3.5 * k)(x, y)) - 0.5 * max(1.0, k * 0.6),
              hexc("000000", 0.8), (0, 0, size, size))
    for cx, ky in ((5.5, 9.5), (10.5, 5.5)):
        img.shape(rrect((cx - 0.6) * k, 3 * k, 1.2 * k, 10 * k, 0.6 * k), hexc("0a0b0d"),
                  ((cx - 2) * k, 2 * k, (cx + 2) * k, 14 * k))
        img.shape(rrect((cx - 2.2) * k, (ky - 1.3) * k, 4.4 * k, 2.6 * k, 0.8 * k), ACCENT,
                  ((cx - 3) * k, (ky - 2) * k, (cx + 3) * k, (ky + 2) * k))
    return img


def write_ico(path, sizes):
    """A Windows icon file with one 32-bit DIB image per size."""
    entries, blobs = [], []
    for size in sizes:
        img = app_icon(size)
        header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
        pixels = bytearray()
        for y in range(size - 1, -1, -1):   # bottom-up BGRA rows
            for x in range(size):
                r, g, b, a = img.px[y * size + x]
                pixels += bytes((c8(b), c8(g), c8(r), c8(a)))
        mask_row = ((size + 31) // 32) * 4
        mask = bytearray()
        for y in range(size - 1, -1, -1):
            row = bytearray(mask_row)
            for x in range(size):
                if img.px[y * size + x][3] < 0.5:
                    row[x // 8] |= 0x80 >> (x % 8)
            mask += row
        blobs.append(header + bytes(pixels) + bytes(mask))
        entries.append(size)
    offset = 6 + 16 * len(blobs)
    out = struct.pack("<HHH", 0, 1, len(blobs))
    for size, blob in zip(entries, blobs):
        dim = 0 if size >= 256 else size
        out += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(blob), offset)
        offset += len(blob)
    with open(path, "wb") as f:
        f.write(out + b"".join(blobs))


# ---------------------------------------------------------------- main

IMAGES = [
    ("panel_background.png", panel_face, False),
    ("about_background.png", about_face, False),
    ("forum_button.png", lambda: link_overlay("forum"), True),
    ("web_button.png", lambda: link_overlay("web"), True),
    ("update_button.png", lambda: link_overlay("update"), True),
    ("tray_icon.png", tray_icon, True),
    ("slider_thumb.png", lambda: thumb(False), True),
    ("slider_thumb_hot.png", lambda: thumb(True), True),
    ("mute_off.png", lambda: mute(False, False, False), True),
    ("mute_off_over.png", lambda: mute(False, True, False), True),
    ("mute_off_down.png", lambda: mute(False, True, True), True),
    ("mute_on.png", lambda: mute(True, False, False), True),
    ("mute_on_over.png", lambda: mute(True, True, False), True),
    ("mute_on_down.png", lambda: mute(True, True, True), True),
]


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else "."
    os.makedirs(out, exist_ok=True)
    for name, make, alpha in IMAGES:
        write_png(os.path.join(out, name), make(), alpha)
        print(name)
    if len(sys.argv) > 2:   # the program icon, for the Windows resources
        write_ico(sys.argv[2], [128, 48, 32, 16])
        print(sys.argv[2])


if __name__ == "__main__":
    main()
