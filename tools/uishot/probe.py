#!/usr/bin/env python3
"""Smoke probes of a Wine shot: the window painted (more than a few colours), its surface is
of its theme (the commonest colour is dark in a dark shot, light in a light one), and each
label box given holds pixels that stand out from the box's own fill. Nothing here compares
with a stored picture: Wine's Direct2D draws gradients, layers and dashes wrongly, and the
design's pixels are checked on the reference renderer's pictures instead (tools/refrender).
  probe.py SHOT.png [--theme dark|light] [--label X,Y,W,H[,NAME]]... [--scale S]
Prints one line; exits 1 when a probe fails."""
import argparse
import sys
from collections import Counter

import cairo


def pixels(path):
    s = cairo.ImageSurface.create_from_png(path)
    s.flush()
    w, h, stride = s.get_width(), s.get_height(), s.get_stride()
    data = bytes(s.get_data())
    return w, h, lambda x, y: tuple(data[y * stride + x * 4 + k] for k in (2, 1, 0))


def luma(c):
    return (0.2126 * c[0] + 0.7152 * c[1] + 0.0722 * c[2]) / 255


def dist(a, b):
    return max(abs(a[i] - b[i]) for i in range(3)) / 255


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("shot")
    ap.add_argument("--theme", choices=("dark", "light", "any"), default="any")
    ap.add_argument("--label", action="append", default=[])
    ap.add_argument("--scale", type=float, default=1.0)
    a = ap.parse_args()
    w, h, px = pixels(a.shot)
    step = max(1, min(w, h) // 200)
    seen = Counter(px(x, y) for y in range(0, h, step) for x in range(0, w, step))
    fails = []
    if len(seen) < 8:
        fails.append("only %d colours: the window did not paint" % len(seen))
    mode, _ = seen.most_common(1)[0]
    if a.theme == "dark" and luma(mode) > 0.3:
        fails.append("the surface #%02X%02X%02X is not dark" % mode)
    if a.theme == "light" and luma(mode) < 0.7:
        fails.append("the surface #%02X%02X%02X is not light" % mode)
    for spec in a.label:
        parts = spec.split(",", 4)
        x0, y0, bw, bh = (int(round(float(v) * a.scale)) for v in parts[:4])
        name = parts[4] if len(parts) > 4 else spec
        box = [px(x, y) for y in range(max(0, y0), min(h, y0 + bh)) for x in range(max(0, x0), min(w, x0 + bw))]
        if not box:
            fails.append("label %s lies outside the shot" % name)
            continue
        fill, _ = Counter(box).most_common(1)[0]
        ink = sum(1 for c in box if dist(c, fill) > 0.25)
        if ink < max(4, len(box) // 200):
            fails.append("label %s: %d of %d pixels stand out from its fill #%02X%02X%02X" % ((name, ink, len(box)) + fill))
    surface = "#%02X%02X%02X" % mode
    if fails:
        print("%s: %s" % (a.shot, "; ".join(fails)))
        return 1
    print("%s: painted (%d colours), surface %s, %d labels stand out" % (a.shot, len(seen), surface, len(a.label)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
