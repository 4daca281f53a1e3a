#!/usr/bin/python3
"""The pixel goldens: renders the lists a suite wrote (LISTDIR/NAME.txt) for every committed
picture GOLDENDIR/NAME.png and compares the two. A pixel differs when a channel is off by more
than 12 %; up to 0.05 % of the pixels may differ (text antialiasing moves with the platform's
Pango and cairo), no more. Differences are written to OUTDIR as NAME-diff.png.
  pictures.py LISTDIR GOLDENDIR [--out OUTDIR] [--update] [--add NAME]...
--update rewrites every committed picture from its list; --add writes a new one."""
import argparse
import os
import sys
import tempfile

import cairo

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import refrender  # noqa: E402

LIMIT = 0.0005
CHANNEL = 31


def render(lst, dest):
    class Opts:
        size = surface = scale = section = None
        gdi = False
    refrender.render_file(lst, dest[:-4], Opts)


def compare(a_path, b_path, diff_path):
    a = cairo.ImageSurface.create_from_png(a_path)
    b = cairo.ImageSurface.create_from_png(b_path)
    if (a.get_width(), a.get_height()) != (b.get_width(), b.get_height()):
        return None
    w, h = a.get_width(), a.get_height()
    da, db = a.get_data(), b.get_data()
    sa, sb = a.get_stride(), b.get_stride()
    mark = cairo.ImageSurface(cairo.FORMAT_ARGB32, w, h)
    dm = mark.get_data()
    sm = mark.get_stride()
    n = 0
    for y in range(h):
        ra = bytes(da[y * sa:y * sa + w * 4])
        rb = bytes(db[y * sb:y * sb + w * 4])
        if ra == rb:
            continue
        for x in range(w):
            i = x * 4
            if any(abs(ra[i + k] - rb[i + k]) > CHANNEL for k in range(3)):
                n += 1
                dm[y * sm + i:y * sm + i + 4] = b"\x00\x00\xff\xff"
    if n:
        mark.mark_dirty()
        mark.write_to_png(diff_path)
    return n, w * h


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("lists")
    ap.add_argument("goldens")
    ap.add_argument("--out")
    ap.add_argument("--update", action="store_true")
    ap.add_argument("--add", action="append", default=[])
    a = ap.parse_args()
    out = a.out or tempfile.mkdtemp(prefix="pictures-")
    os.makedirs(out, exist_ok=True)
    names = sorted(f[:-4] for f in os.listdir(a.goldens) if f.endswith(".png")) if os.path.isdir(a.goldens) else []
    fail = 0
    for name in a.add:
        os.makedirs(a.goldens, exist_ok=True)
        render(os.path.join(a.lists, name + ".txt"), os.path.join(a.goldens, name + ".png"))
        print("pictures: %s written" % name)
    for name in names:
        lst = os.path.join(a.lists, name + ".txt")
        if not os.path.exists(lst):
            print("pictures: %s: the suite wrote no list %s" % (name, lst))
            fail = 1
            continue
        if a.update:
            render(lst, os.path.join(a.goldens, name + ".png"))
            continue
        got = os.path.join(out, name + ".png")
        render(lst, got)
        r = compare(os.path.join(a.goldens, name + ".png"), got, os.path.join(out, name + "-diff.png"))
        if r is None:
            print("pictures: %s: the picture's size changed (%s)" % (name, got))
            fail = 1
        elif r[0] > LIMIT * r[1]:
            print("pictures: %s: %d of %d pixels differ (see %s)" % (name, r[0], r[1], os.path.join(out, name + "-diff.png")))
            fail = 1
    if not a.update:
        print("pictures: %d pictures compared with %s, %s" % (len(names), a.goldens, "some differ" if fail else "all alike"))
    return fail


if __name__ == "__main__":
    sys.exit(main())
