#!/usr/bin/env python3
"""Writes the advance widths of the renderer's face (Open Sans through Pango, unhinted) for
the code points the UI texts use, at the weights the toolkit asks for: the suites that write
the gallery's lists measure text with them, so that a list's line breaks are the ones its
picture shows.  Usage: /usr/bin/python3 tools/refrender/advances.py > tools/refrender/advances.txt
A "line" line: the line height per 1000 px; each other line: the code point in hex, then its advance per 1000 px of size at each weight of WEIGHTS."""
import sys

import cairo
import gi

gi.require_version("Pango", "1.0")
gi.require_version("PangoCairo", "1.0")
from gi.repository import Pango, PangoCairo  # noqa: E402

sys.path.insert(0, __file__.rsplit("/", 1)[0])
from refrender import FONT, text_options  # noqa: E402

WEIGHTS = (400, 500, 600, 700, 800)
RANGES = ((0x20, 0x7E), (0xA0, 0x17F), (0x400, 0x45F), (0x2000, 0x206F), (0x20AC, 0x20AC), (0x2116, 0x2116),
          (0x2190, 0x2199), (0x2212, 0x2212), (0x2248, 0x2248), (0x2264, 0x2265), (0x2713, 0x2713))


def main():
    surf = cairo.ImageSurface(cairo.FORMAT_ARGB32, 4, 4)
    cr = cairo.Context(surf)
    layout = PangoCairo.create_layout(cr)
    text_options(layout)
    out = ["# Open Sans advances per 1000 px, weights " + " ".join(map(str, WEIGHTS)) + " (tools/refrender/advances.py)"]
    desc = Pango.FontDescription.from_string(FONT)
    desc.set_absolute_size(1000 * Pango.SCALE)
    layout.set_font_description(desc)
    layout.set_text("x\nx", -1)
    out.append("line %d" % round(layout.get_extents()[1].height / 2 / Pango.SCALE))
    for lo, hi in RANGES:
        for cp in range(lo, hi + 1):
            ws = []
            for wt in WEIGHTS:
                desc = Pango.FontDescription.from_string(FONT)
                desc.set_absolute_size(1000 * Pango.SCALE)
                desc.set_weight(wt)
                layout.set_font_description(desc)
                layout.set_text(chr(cp), -1)
                ws.append(round(layout.get_extents()[1].width / Pango.SCALE))
            out.append("%x %s" % (cp, " ".join(map(str, ws))))
    print("\n".join(out))


if __name__ == "__main__":
    main()
