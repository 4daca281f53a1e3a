#!/usr/bin/python3
"""Renders a handful of display lists and checks pixel facts of the design and of Direct2D's
rules: the off screen's main button is the accent's blue-indigo with a near-white label, a dark
theme's surface is dark, the installer's Install button is not blank, a flag's stripes keep
their colours, and (on a small fixture) gradient stops are straight alpha, a layer's opacity
applies to the group, a circle mask cuts and a dash leaves gaps. Exits 77 (skipped) without
cairo and Pango."""
import glob
import os
import subprocess
import sys
import tempfile

try:
    import cairo  # noqa: F401
    import gi

    gi.require_version("PangoCairo", "1.0")
    from gi.repository import PangoCairo  # noqa: F401
except (ImportError, ValueError) as e:
    print("refrender_test: skipped: %s" % e)
    sys.exit(77)

here = os.path.dirname(os.path.abspath(__file__))
root = os.path.normpath(os.path.join(here, "..", ".."))
failures = []
checks = 0


def render(rel, out, *args):
    subprocess.run([sys.executable, os.path.join(here, "refrender.py"), os.path.join(root, rel), out, *args],
                   check=True, stderr=subprocess.DEVNULL)
    made = sorted(glob.glob(glob.escape(out) + "*.png"))
    return cairo.ImageSurface.create_from_png(made[0])


def px(img, x, y):
    data, stride = img.get_data(), img.get_stride()
    i = y * stride + x * 4
    b, g, r = data[i], data[i + 1], data[i + 2]
    return r, g, b


def check(what, ok, got):
    global checks
    checks += 1
    if not ok:
        failures.append("%s: got %s" % (what, got))


def near(a, b, tol):
    return all(abs(x - y) <= tol for x, y in zip(a, b))


def label_pixels(img, x0, y0, x1, y1):
    return [px(img, x, y) for y in range(y0, y1) for x in range(x0, x1)]


with tempfile.TemporaryDirectory() as tmp:
    # The off screen, light: the button is COLORREF 0xD6474A (#4A47D6) at 0.94 over the surface.
    img = render("cmd/numir-app/testdata/home/off-light-en-960x640.txt", os.path.join(tmp, "off-light"))
    p = px(img, 80, 250)
    check("light off button fill", near(p, (84, 81, 216), 6), p)
    label = label_pixels(img, 150, 258, 262, 278)
    check("light off button label has near-white pixels", sum(min(q) > 235 for q in label) > 40,
          sum(min(q) > 235 for q in label))
    check("light surface", near(px(img, 900, 600), (0xF1, 0xF3, 0xF8), 1), px(img, 900, 600))

    # The off screen, dark: a dark surface, the button #5C55E6 at 0.56 over it, a white label.
    img = render("cmd/numir-app/testdata/home/off-dark-en-960x640.txt", os.path.join(tmp, "off-dark"))
    check("dark surface", max(px(img, 900, 600)) < 24, px(img, 900, 600))
    p = px(img, 80, 250)
    check("dark off button fill", near(p, (56, 52, 136), 6), p)
    label = label_pixels(img, 150, 258, 262, 278)
    check("dark off button label has near-white pixels", sum(min(q) > 235 for q in label) > 40,
          sum(min(q) > 235 for q in label))

    # The installer's welcome page, dark: the Install button is filled and labelled.
    img = render("cmd/numir-setup/testdata/pages/en-dark-452.txt", os.path.join(tmp, "setup"), "--section",
                 "welcome")
    p = px(img, 550, 400)
    check("installer Install button fill", p[2] > 110 and p[2] > p[0] + 50, p)
    label = label_pixels(img, 560, 400, 630, 420)
    check("installer Install label", sum(min(q) > 220 for q in label) > 20, sum(min(q) > 220 for q in label))

    # A flag from the map art: Germany's red and gold stripes on the path card.
    img = render("cmd/numir-app/testdata/home/program-world.txt", os.path.join(tmp, "world"))
    check("flag red stripe", near(px(img, 277, 512), (0xD8, 0x00, 0x27), 2), px(img, 277, 512))
    check("flag gold stripe", near(px(img, 277, 522), (0xFF, 0xDA, 0x44), 2), px(img, 277, 522))

    # Direct2D's rules on a fixture.
    img = render("tools/refrender/testdata/rules.txt", os.path.join(tmp, "rules"), "--size", "200x100",
                 "--surface", "FFFFFF")
    p = px(img, 86, 25)  # alpha about 0.24 at this end: a pale blue, not white
    check("gradient stops are straight alpha", p[0] < 215 and p[2] > p[0] + 20, p)
    single, double = px(img, 120, 25), px(img, 140, 25)
    check("layer opacity applies to the group", near(single, double, 2) and near(single, (255, 128, 128), 3),
          (single, double))
    check("circle mask keeps the inside", max(px(img, 30, 70)) < 10, px(img, 30, 70))
    check("circle mask cuts the outside", min(px(img, 5, 55)) == 255, px(img, 5, 55))
    check("dash draws", max(px(img, 115, 75)) < 10, px(img, 115, 75))
    check("dash leaves a gap", min(px(img, 125, 75)) == 255, px(img, 125, 75))

    # The GDI fallback's rules: no layers, so both fills are opaque.
    img = render("tools/refrender/testdata/rules.txt", os.path.join(tmp, "rules-gdi"), "--size", "200x100",
                 "--surface", "FFFFFF", "--gdi")
    check("GDI draws no layer", near(px(img, 140, 25), (255, 0, 0), 1), px(img, 140, 25))

for f in failures:
    print("FAIL " + f)
print("%d passed, %d failed" % (checks - len(failures), len(failures)))
sys.exit(1 if failures else 0)
