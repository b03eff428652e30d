#!/usr/bin/env python3
"""Draws the desktop front end's icons into data/gui/icons/.

Every icon is a short list of filled shapes in a unit square, rendered with
4x4 super-sampling into an RGBA PNG at its base size and at twice that size
(name@2x.png, which Qt picks on high-density screens).  Only the standard
library is used; the output is byte-for-byte reproducible, so running the
script again over a clean checkout changes nothing.

    python3 data/gui/make_icons.py [output-directory]
"""

import math
import os
import struct
import sys
import zlib

# ---------------------------------------------------------------- PNG writer


def png_bytes(width, height, rows):
    """rows: list of bytearrays of width*4 RGBA bytes."""
    def chunk(tag, data):
        body = tag + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    raw = bytearray()
    for row in rows:
        raw.append(0)  # filter: none
        raw.extend(row)
    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + chunk(b"IEND", b""))


# -------------------------------------------------------------------- shapes
# A shape is a predicate over (x, y) in the unit square, y pointing down.


def circle(cx, cy, r):
    return lambda x, y: (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def ring(cx, cy, r_in, r_out):
    return lambda x, y: r_in * r_in <= (x - cx) ** 2 + (y - cy) ** 2 <= r_out * r_out


def ellipse(cx, cy, rx, ry):
    return lambda x, y: ((x - cx) / rx) ** 2 + ((y - cy) / ry) ** 2 <= 1.0


def rect(x0, y0, x1, y1, radius=0.0):
    def inside(x, y):
        if not (x0 <= x <= x1 and y0 <= y <= y1):
            return False
        if radius <= 0:
            return True
        dx = max(x0 + radius - x, 0, x - (x1 - radius))
        dy = max(y0 + radius - y, 0, y - (y1 - radius))
        return dx * dx + dy * dy <= radius * radius
    return inside


def polygon(points):
    def inside(x, y):
        result = False
        n = len(points)
        for i in range(n):
            xa, ya = points[i]
            xb, yb = points[(i + 1) % n]
            if (ya > y) != (yb > y):
                xc = xa + (y - ya) * (xb - xa) / (yb - ya)
                if x < xc:
                    result = not result
        return result
    return inside


def segment_distance(x, y, xa, ya, xb, yb):
    dx, dy = xb - xa, yb - ya
    length = dx * dx + dy * dy
    t = 0.0 if length == 0 else max(0.0, min(1.0, ((x - xa) * dx + (y - ya) * dy) / length))
    px, py = xa + t * dx, ya + t * dy
    return math.hypot(x - px, y - py)


def stroke(points, width):
    half = width / 2.0
    pairs = list(zip(points, points[1:]))
    return lambda x, y: any(segment_distance(x, y, a[0], a[1], b[0], b[1]) <= half for a, b in pairs)


def angle_of(cx, cy, x, y):
    """Clockwise angle from twelve o'clock, in turns (0..1)."""
    return (math.atan2(x - cx, cy - y) / (2 * math.pi)) % 1.0


def sector(cx, cy, r, start, end):
    disc = circle(cx, cy, r)
    return lambda x, y: disc(x, y) and start <= angle_of(cx, cy, x, y) <= end


def arc(cx, cy, r_in, r_out, start, end):
    band = ring(cx, cy, r_in, r_out)
    return lambda x, y: band(x, y) and start <= angle_of(cx, cy, x, y) <= end


def minus(a, b):
    return lambda x, y: a(x, y) and not b(x, y)


def union(*shapes):
    return lambda x, y: any(s(x, y) for s in shapes)


# ------------------------------------------------------------------- palette

def rgb(hex_text, alpha=255):
    v = int(hex_text.lstrip("#"), 16)
    return ((v >> 16) & 255, (v >> 8) & 255, v & 255, alpha)


WHITE = rgb("#ffffff")
BLACK = rgb("#1b1b1b")
GREY = rgb("#8a8f98")
DARK = rgb("#3a3f47")
LIGHT = rgb("#eef1f5")
BLUE = rgb("#2f7bd8")
GREEN = rgb("#2ea043")
RED = rgb("#d73a49")
ORANGE = rgb("#e8912d")
YELLOW = rgb("#f2c230")
PURPLE = rgb("#7d4698")
TEAL = rgb("#1a9e9e")
SILVER = rgb("#b8bec8")


# --------------------------------------------------------------------- icons

def check_mark(colour, w=0.12):
    return (stroke([(0.28, 0.52), (0.44, 0.68), (0.73, 0.35)], w), colour)


def cross(colour, w=0.12):
    return (union(stroke([(0.32, 0.32), (0.68, 0.68)], w),
                  stroke([(0.68, 0.32), (0.32, 0.68)], w)), colour)


def litecoin_glyph(colour):
    # An upright L with the slanted bar across its stem.
    return (union(stroke([(0.44, 0.24), (0.40, 0.74), (0.70, 0.74)], 0.11),
                  stroke([(0.28, 0.56), (0.58, 0.44)], 0.08)), colour)


def v_glyph(colour):
    return (stroke([(0.27, 0.26), (0.5, 0.76), (0.73, 0.26)], 0.13), colour)


BOLT = [(0.58, 0.06), (0.22, 0.56), (0.46, 0.56), (0.38, 0.94), (0.78, 0.40), (0.54, 0.40), (0.66, 0.06)]


def bolt(colour, scale=1.0, dx=0.0, dy=0.0):
    pts = [(0.5 + (x - 0.5) * scale + dx, 0.5 + (y - 0.5) * scale + dy) for x, y in BOLT]
    return (polygon(pts), colour)


def clock(filled_sixths):
    layers = [(circle(0.5, 0.5, 0.44), GREEN if filled_sixths >= 6 else rgb("#c9e7cf")),
              (ring(0.5, 0.5, 0.40, 0.44), rgb("#1f7a32"))]
    if filled_sixths:
        layers.append((sector(0.5, 0.5, 0.40, 0.0, filled_sixths / 6.0), GREEN))
    layers.append((stroke([(0.5, 0.5), (0.5, 0.2)], 0.06), WHITE if filled_sixths else DARK))
    return layers


def padlock(body, closed):
    layers = []
    if closed:
        layers.append((union(arc(0.5, 0.40, 0.14, 0.23, 0.75, 1.0), arc(0.5, 0.40, 0.14, 0.23, 0.0, 0.25),
                             rect(0.27, 0.40, 0.36, 0.5), rect(0.64, 0.40, 0.73, 0.5)), DARK))
    else:
        layers.append((union(arc(0.62, 0.30, 0.14, 0.23, 0.75, 1.0), arc(0.62, 0.30, 0.14, 0.23, 0.0, 0.25),
                             rect(0.76, 0.30, 0.85, 0.42)), DARK))
    layers.append((rect(0.18, 0.46, 0.82, 0.90, 0.07), body))
    layers.append((union(circle(0.5, 0.62, 0.07), rect(0.47, 0.62, 0.53, 0.78)), DARK))
    return layers


def gear(colour):
    teeth = []
    for i in range(8):
        a = i * math.pi / 4
        cx, cy = 0.5 + 0.36 * math.sin(a), 0.5 - 0.36 * math.cos(a)
        teeth.append(circle(cx, cy, 0.09))
    return [(minus(union(circle(0.5, 0.5, 0.33), *teeth), circle(0.5, 0.5, 0.13)), colour)]


def qr(fg):
    layers = []
    for (x, y) in ((0.08, 0.08), (0.62, 0.08), (0.08, 0.62)):
        layers.append((minus(rect(x, y, x + 0.30, y + 0.30), rect(x + 0.06, y + 0.06, x + 0.24, y + 0.24)), fg))
        layers.append((rect(x + 0.10, y + 0.10, x + 0.20, y + 0.20), fg))
    for (x, y) in ((0.62, 0.62), (0.78, 0.62), (0.70, 0.76), (0.62, 0.84), (0.84, 0.84), (0.46, 0.46),
                   (0.46, 0.10), (0.46, 0.26), (0.10, 0.46), (0.26, 0.46), (0.78, 0.46)):
        layers.append((rect(x, y, x + 0.09, y + 0.09), fg))
    return layers


def camera(fg, lens):
    return [(rect(0.10, 0.30, 0.90, 0.82, 0.08), fg),
            (rect(0.34, 0.20, 0.60, 0.32, 0.03), fg),
            (circle(0.5, 0.56, 0.17), lens),
            (circle(0.5, 0.56, 0.10), fg),
            (rect(0.74, 0.36, 0.83, 0.42), lens)]


def document(colour, fold=DARK):
    page = polygon([(0.22, 0.08), (0.62, 0.08), (0.80, 0.26), (0.80, 0.92), (0.22, 0.92)])
    return [(page, colour),
            (polygon([(0.62, 0.08), (0.80, 0.26), (0.62, 0.26)]), fold),
            (union(rect(0.32, 0.42, 0.70, 0.47), rect(0.32, 0.56, 0.70, 0.61), rect(0.32, 0.70, 0.58, 0.75)), GREY)]


def status_dot(colour, lagging=False, proxy=False, fork=False):
    layers = [(circle(0.5, 0.5, 0.40), colour), (ring(0.5, 0.5, 0.36, 0.40), rgb("#000000", 60))]
    if lagging:
        layers.append((rect(0.28, 0.45, 0.72, 0.55), WHITE))
    if proxy:
        layers.append((polygon([(0.72, 0.58), (0.94, 0.64), (0.92, 0.82), (0.72, 0.96), (0.52, 0.82), (0.50, 0.64)]), BLUE))
    if fork:
        layers.append((stroke([(0.5, 0.74), (0.5, 0.48), (0.34, 0.28)], 0.08), WHITE))
        layers.append((stroke([(0.5, 0.48), (0.66, 0.28)], 0.08), WHITE))
    return layers


def arrow(colour, up):
    if up:
        head = polygon([(0.5, 0.10), (0.82, 0.46), (0.60, 0.46), (0.60, 0.74), (0.40, 0.74), (0.40, 0.46), (0.18, 0.46)])
    else:
        head = polygon([(0.5, 0.74), (0.82, 0.38), (0.60, 0.38), (0.60, 0.10), (0.40, 0.10), (0.40, 0.38), (0.18, 0.38)])
    return (head, colour)


def star(cx, cy, r_out, r_in, points=5):
    pts = []
    for i in range(points * 2):
        r = r_out if i % 2 == 0 else r_in
        a = i * math.pi / points
        pts.append((cx + r * math.sin(a), cy - r * math.cos(a)))
    return polygon(pts)


ICONS = {
    "bitcoin.png": [(circle(0.5, 0.5, 0.46), rgb("#345d9d")), litecoin_glyph(WHITE)],
    "camera_dark.png": camera(DARK, LIGHT),
    "camera_white.png": camera(WHITE, DARK),
    "confirmed.png": [(circle(0.5, 0.5, 0.44), GREEN), check_mark(WHITE)],
    "unconfirmed.png": [(circle(0.5, 0.5, 0.44), SILVER),
                        (polygon([(0.32, 0.22), (0.68, 0.22), (0.5, 0.5)]), DARK),
                        (polygon([(0.5, 0.5), (0.68, 0.78), (0.32, 0.78)]), DARK)],
    "expired.png": [(circle(0.5, 0.5, 0.44), RED), cross(WHITE)],
    "unpaid.png": [(ring(0.5, 0.5, 0.32, 0.44), GREY), (circle(0.5, 0.5, 0.10), GREY)],
    "copy.png": [(rect(0.14, 0.10, 0.62, 0.66, 0.05), GREY),
                 (rect(0.38, 0.34, 0.86, 0.90, 0.05), DARK),
                 (rect(0.44, 0.40, 0.80, 0.84, 0.03), WHITE)],
    "file.png": document(LIGHT),
    "offline_tx.png": document(LIGHT) + [(stroke([(0.16, 0.86), (0.86, 0.16)], 0.10), RED)],
    "info.png": [(circle(0.5, 0.5, 0.44), BLUE), (circle(0.5, 0.29, 0.07), WHITE), (rect(0.44, 0.42, 0.56, 0.76, 0.02), WHITE)],
    "warning.png": [(polygon([(0.5, 0.07), (0.95, 0.88), (0.05, 0.88)]), YELLOW),
                    (polygon([(0.45, 0.32), (0.55, 0.32), (0.53, 0.64), (0.47, 0.64)]), BLACK),
                    (circle(0.5, 0.75, 0.055), BLACK)],
    "lightning.png": [bolt(YELLOW), (stroke(BOLT + [BOLT[0]], 0.04), rgb("#9a7410"))],
    "lightning_disconnected.png": [bolt(SILVER), (stroke(BOLT + [BOLT[0]], 0.04), GREY)],
    "lock.png": padlock(YELLOW, True),
    "unlock.png": padlock(SILVER, False),
    "preferences.png": gear(DARK),
    "qrcode.png": [(rect(0.0, 0.0, 1.0, 1.0, 0.08), WHITE)] + qr(BLACK),
    "qrcode_white.png": qr(WHITE),
    "seal.png": [(star(0.5, 0.5, 0.47, 0.36, 12), rgb("#c0392b")), (circle(0.5, 0.5, 0.28), rgb("#e74c3c")),
                 (star(0.5, 0.5, 0.20, 0.09), WHITE)],
    "seed.png": [(ellipse(0.5, 0.6, 0.22, 0.30), rgb("#a0703c")),
                 (stroke([(0.5, 0.34), (0.5, 0.14)], 0.06), GREEN),
                 (ellipse(0.63, 0.16, 0.13, 0.07), GREEN),
                 (stroke([(0.5, 0.46), (0.5, 0.82)], 0.04), rgb("#6e4a25"))],
    "status_disconnected.png": status_dot(RED) + [cross(WHITE, 0.1)],
    "status_waiting.png": status_dot(ORANGE) + [(union(circle(0.32, 0.5, 0.06), circle(0.5, 0.5, 0.06), circle(0.68, 0.5, 0.06)), WHITE)],
    "status_lagging.png": status_dot(YELLOW, lagging=True),
    "status_lagging_fork.png": status_dot(YELLOW, fork=True),
    "status_connected.png": status_dot(GREEN) + [check_mark(WHITE, 0.1)],
    "status_connected_fork.png": status_dot(GREEN, fork=True),
    "status_connected_proxy.png": status_dot(GREEN, proxy=True) + [check_mark(WHITE, 0.1)],
    "status_connected_proxy_fork.png": status_dot(GREEN, proxy=True, fork=True),
    "tab_history.png": [(circle(0.5, 0.5, 0.42), LIGHT), (ring(0.5, 0.5, 0.36, 0.42), BLUE),
                        (stroke([(0.5, 0.24), (0.5, 0.5), (0.68, 0.62)], 0.08), DARK)],
    "tab_send.png": [(circle(0.5, 0.5, 0.45), RED), arrow(WHITE, True), (rect(0.24, 0.78, 0.76, 0.86), WHITE)],
    "tab_receive.png": [(circle(0.5, 0.5, 0.45), GREEN), arrow(WHITE, False), (rect(0.24, 0.78, 0.76, 0.86), WHITE)],
    "tab_addresses.png": [(rect(0.08, 0.18, 0.92, 0.82, 0.08), BLUE), (circle(0.30, 0.44, 0.10), WHITE),
                          (ellipse(0.30, 0.68, 0.15, 0.08), WHITE),
                          (union(rect(0.50, 0.36, 0.82, 0.42), rect(0.50, 0.50, 0.82, 0.56), rect(0.50, 0.64, 0.74, 0.70)), WHITE)],
    "tab_coins.png": [(ellipse(0.5, 0.74, 0.36, 0.14), rgb("#b8860b")), (ellipse(0.5, 0.70, 0.36, 0.14), YELLOW),
                      (ellipse(0.5, 0.54, 0.36, 0.14), rgb("#b8860b")), (ellipse(0.5, 0.50, 0.36, 0.14), YELLOW),
                      (ellipse(0.5, 0.34, 0.36, 0.14), rgb("#b8860b")), (ellipse(0.5, 0.30, 0.36, 0.14), YELLOW)],
    "tab_console.png": [(rect(0.06, 0.14, 0.94, 0.86, 0.06), BLACK),
                        (stroke([(0.22, 0.36), (0.38, 0.50), (0.22, 0.64)], 0.07), rgb("#4ec94e")),
                        (rect(0.46, 0.62, 0.72, 0.68), rgb("#4ec94e"))],
    "tab_contacts.png": [(circle(0.5, 0.32, 0.18), TEAL), (ellipse(0.5, 0.86, 0.34, 0.30), TEAL)],
    "tor_logo.png": [(ellipse(0.5, 0.58, 0.36, 0.36), PURPLE), (ellipse(0.5, 0.60, 0.25, 0.30), rgb("#a66bbe")),
                     (ellipse(0.5, 0.62, 0.13, 0.22), rgb("#d4b3e0")), (stroke([(0.5, 0.22), (0.58, 0.06)], 0.06), GREEN)],
    "update.png": [(circle(0.5, 0.5, 0.44), BLUE), arrow(WHITE, True)],
}

for n in range(1, 6):
    ICONS["clock%d.png" % n] = clock(n)

# Application and tray icons: drawn at 64 pixels, 128 at 2x.
APP_ICONS = {
    "vantorel-ltc.png": [(rect(0.04, 0.04, 0.96, 0.96, 0.2), rgb("#1d4f91")), v_glyph(WHITE),
                         bolt(YELLOW, 0.38, 0.25, 0.26)],
    "vantorel_dark_icon.png": [(circle(0.5, 0.5, 0.46), DARK), v_glyph(WHITE)],
    "vantorel_light_icon.png": [(circle(0.5, 0.5, 0.46), LIGHT), (ring(0.5, 0.5, 0.42, 0.46), GREY), v_glyph(DARK)],
}


# ----------------------------------------------------------------- rendering

SAMPLES = 4


def render(layers, size):
    rows = []
    step = 1.0 / (size * SAMPLES)
    for py in range(size):
        row = bytearray()
        for px in range(size):
            acc = [0.0, 0.0, 0.0, 0.0]  # premultiplied
            for sy in range(SAMPLES):
                y = (py * SAMPLES + sy + 0.5) * step
                for sx in range(SAMPLES):
                    x = (px * SAMPLES + sx + 0.5) * step
                    r = g = b = a = 0.0
                    for shape, colour in layers:
                        if shape(x, y):
                            ca = colour[3] / 255.0
                            r = colour[0] * ca + r * (1 - ca)
                            g = colour[1] * ca + g * (1 - ca)
                            b = colour[2] * ca + b * (1 - ca)
                            a = ca + a * (1 - ca)
                    acc[0] += r
                    acc[1] += g
                    acc[2] += b
                    acc[3] += a
            n = SAMPLES * SAMPLES
            alpha = acc[3] / n
            if alpha > 0:
                row.extend((int(round(acc[0] / n / alpha)), int(round(acc[1] / n / alpha)),
                            int(round(acc[2] / n / alpha)), int(round(alpha * 255))))
            else:
                row.extend((0, 0, 0, 0))
        rows.append(row)
    return png_bytes(size, size, rows)


def write(directory, name, layers, size):
    stem = name[:-4]
    for file_name, pixels in ((name, size), (stem + "@2x.png", size * 2)):
        data = render(layers, pixels)
        path = os.path.join(directory, file_name)
        with open(path, "wb") as out:
            out.write(data)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    directory = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "icons")
    os.makedirs(directory, exist_ok=True)
    for name, layers in sorted(ICONS.items()):
        write(directory, name, layers, 32)
    for name, layers in sorted(APP_ICONS.items()):
        write(directory, name, layers, 64)
    print("%d icons written to %s" % (len(ICONS) + len(APP_ICONS), directory))


if __name__ == "__main__":
    main()
