#!/usr/bin/python3
"""Replays the toolkit's recorded display lists (RecordingCanvas lines) onto cairo and writes PNGs.

Direct2D's rules by default: colours are COLORREF (0x00BBGGRR), alpha straight, everything
antialiased, strokes with round caps and joins, dashes of `dash` logical px on and `gap` off,
layers with opacity and circle masks, clips, transforms and cached pictures. --gdi applies the
GDI fallback's rules instead: every alpha blended over the surface, no antialiasing, clips in whole pixels, no
layers or transforms, stroked rounded rectangles painted Surface inside with a 1 px outline.

A list may hold sections ("== name" or "-- name" lines): each becomes its own picture. Lines
that are not drawing calls (area, height, key, bead...) are skipped; calls whose resources the
list does not hold (gradient brushes, kept geometries, hashed pictures) are counted and named
on standard error.

usage: refrender.py LIST OUTPREFIX [--size WxH] [--surface BBGGRR] [--gdi] [--section NAME]
       refrender.py --each OUTDIR LIST... (each list to OUTDIR/its name.png)
"""
import argparse
import math
import os
import re
import sys
from collections import Counter

import cairo
import gi

gi.require_version("Pango", "1.0")
gi.require_version("PangoCairo", "1.0")
from gi.repository import Pango, PangoCairo  # noqa: E402

FONT = "Open Sans"  # the open face nearest Segoe UI's metrics that Debian ships
FONT_MONO = "DejaVu Sans Mono"
LINE_PER_SIZE = 1.362  # Open Sans's natural line height per px of size (advances.txt's "line")
SURFACE = {"light": 0xF8F3F1, "dark": 0x110B0A}  # the palettes' Surface


def rgb(c):
    c = int(c, 16) if isinstance(c, str) else c
    return ((c & 0xFF) / 255.0, ((c >> 8) & 0xFF) / 255.0, ((c >> 16) & 0xFF) / 255.0)


def clamp(a):
    return 0.0 if not (a > 0) else 1.0 if a > 1 else a


def blend(a, b, t):
    """Blend of two COLORREF values as the toolkit's Blend: a at t = 0, b at t = 1."""
    out = 0
    for sh in (0, 8, 16):
        x, y = (a >> sh) & 0xFF, (b >> sh) & 0xFF
        out |= int(x + (y - x) * t + 0.5) << sh
    return out


def num(s):
    return float(s.replace("+Inf", "inf").replace("-Inf", "-inf"))


def pts_of(tokens):
    out = []
    for t in tokens:
        x, y = t.split(",")
        out.append((num(x), num(y)))
    return out


class Renderer:
    def __init__(self, w, h, surface, gdi=False, scale=1.0):
        self.w, self.h, self.surface_c, self.gdi = w, h, surface, gdi
        self.scale = scale
        self.skipped = Counter()
        self.target = cairo.ImageSurface(cairo.FORMAT_ARGB32, int(math.ceil(w * scale)), int(math.ceil(h * scale)))
        self.cr = self.new_context(self.target)
        self.cr.set_source_rgb(*rgb(surface))
        self.cr.paint()
        self.stack = []  # what each push owes its pop: ("clip"|"layer", extra)
        self.next_style = []  # the words of a "TextStyle" line, for the next text
        self.resources = {}  # "#N": the words of its Create line
        self.pending_masks = {}

    def new_context(self, target):
        cr = cairo.Context(target)
        cr.set_antialias(cairo.ANTIALIAS_NONE if self.gdi else cairo.ANTIALIAS_GRAY)
        cr.scale(self.scale, self.scale)
        return cr

    # Colours under the active rules.
    def source(self, c, a=1.0):
        c = int(c, 16)
        a = clamp(a)
        if self.gdi:
            self.cr.set_source_rgb(*rgb(blend(self.surface_c, c, a)))
        else:
            self.cr.set_source_rgba(*rgb(c), a)

    def rrect(self, x, y, w, h, r):
        cr = self.cr
        r = max(0.0, min(r, w / 2, h / 2))
        if r <= 0:
            cr.rectangle(x, y, w, h)
            return
        cr.new_sub_path()
        cr.arc(x + w - r, y + r, r, -math.pi / 2, 0)
        cr.arc(x + w - r, y + h - r, r, 0, math.pi / 2)
        cr.arc(x + r, y + h - r, r, math.pi / 2, math.pi)
        cr.arc(x + r, y + r, r, math.pi, 3 * math.pi / 2)
        cr.close_path()

    def stroke_style(self, width, dash=0.0, gap=0.0, caps=(True, True)):
        cr = self.cr
        cr.set_line_width(max(width, 0.0))
        cr.set_line_join(cairo.LINE_JOIN_ROUND)
        cr.set_line_cap(cairo.LINE_CAP_ROUND if caps[0] and caps[1] else cairo.LINE_CAP_BUTT)
        if self.gdi:
            # A geometric pen at device pixels: widths and dashes round to whole pixels.
            w = max(1, round(width * self.scale)) / self.scale
            cr.set_line_width(w)
        if dash > 0 and width > 0 and not (dash != dash):
            if self.gdi:
                cr.set_dash([max(1, round(dash * self.scale)) / self.scale, max(1, round(gap * self.scale)) / self.scale])
            else:
                cr.set_dash([dash, gap if gap == gap else 0.0])
        else:
            cr.set_dash([])

    def polyline(self, pts, bezier=False):
        cr = self.cr
        cr.new_path()
        if self.gdi:
            s = self.scale
            pts = [(round(x * s) / s, round(y * s) / s) for x, y in pts]
        cr.move_to(*pts[0])
        if bezier:
            for i in range(1, len(pts) - 2, 3):
                cr.curve_to(*pts[i], *pts[i + 1], *pts[i + 2])
        else:
            for p in pts[1:]:
                cr.line_to(*p)

    def caps_stroke(self, pts, width, round_start, round_end):
        """A solid stroke with round caps only at the chosen ends: butt caps, then a disc per round end."""
        cr = self.cr
        self.polyline(pts)
        self.stroke_style(width, caps=(False, False))
        cr.stroke()
        r = width / 2
        for on, p in ((round_start, pts[0]), (round_end, pts[-1])):
            if on and r > 0:
                cr.new_path()
                cr.arc(p[0], p[1], r, 0, 2 * math.pi)
                cr.fill()

    def text(self, x, y, w, h, s, c, a, align, size):
        if w <= 0 or h <= 0:
            return
        cr = self.cr
        cr.save()
        cr.rectangle(x, y, w, h)
        cr.clip()
        layout = PangoCairo.create_layout(cr)
        text_options(layout, self.gdi)
        desc = Pango.FontDescription.from_string(FONT)
        desc.set_absolute_size(size * Pango.SCALE)
        # The style of a "TextStyle" line just before: its weight (and a monospaced face).
        style, self.next_style = self.next_style, []
        kern = line = 0.0
        for word in style:
            if re.fullmatch(r"w\d+", word):
                desc.set_weight(int(word[1:]))
            elif word == "mono":
                desc.set_family(FONT_MONO)
            elif word.startswith("kern"):
                kern = num(word[4:])
            elif word.startswith("line"):
                line = num(word[4:])
        layout.set_font_description(desc)
        layout.set_text(s, -1)
        if kern:
            attrs = Pango.AttrList()
            attrs.insert(Pango.attr_letter_spacing_new(int(kern * Pango.SCALE)))
            layout.set_attributes(attrs)
        if line > 0:
            # A uniform line height of `line` px, as DirectWrite's uniform spacing sets it.
            layout.set_line_spacing(line / (size * LINE_PER_SIZE))
        layout.set_width(int(w * Pango.SCALE))
        single = align in (36, 37, 38)
        if single:
            layout.set_ellipsize(Pango.EllipsizeMode.END)
        else:
            layout.set_wrap(Pango.WrapMode.WORD_CHAR)
        layout.set_alignment({37: Pango.Alignment.CENTER, 38: Pango.Alignment.RIGHT,
                              17: Pango.Alignment.CENTER}.get(align, Pango.Alignment.LEFT))
        _, logical = layout.get_pixel_extents()
        ty = y + (h - logical.height) / 2 if single else y
        if line > 0 and not single:
            # DirectWrite centres the face's line box in each uniform line.
            ty += 0.5 * (line - LINE_PER_SIZE * size)
        self.source(c, a)
        cr.move_to(x, ty)
        PangoCairo.show_layout(cr, layout)
        cr.restore()

    def gdi_path(self, tok):
        # gdiFillPath N at X,Y xS COLOUR RULE (OP POINTS)*; COLOUR is already blended over Surface.
        if len(tok) < 7:
            self.skipped["gdiFillPath without its commands"] += 1
            return
        ox, oy = pts_of([tok[3]])[0]
        s = num(tok[4][1:])
        cr = self.cr
        cr.new_path()
        cr.set_fill_rule(cairo.FILL_RULE_EVEN_ODD if tok[6] == "alternate" else cairo.FILL_RULE_WINDING)
        i = 7
        while i < len(tok):
            op = tok[i][0]
            args = tok[i][1:]
            p = [(ox + px * s, oy + py * s) for px, py in pts_of(args.split(";"))] if args else []
            if op == "M":
                cr.move_to(*p[0])
            elif op == "L":
                cr.line_to(*p[0])
            elif op == "C":
                cr.curve_to(*p[0], *p[1], *p[2])
            elif op == "Z":
                cr.close_path()
            i += 1
        self.source(tok[5])
        cr.fill()
        cr.set_fill_rule(cairo.FILL_RULE_WINDING)

    def line(self, raw, pictures):
        tok = raw.split(" ")
        op = tok[0]
        cr = self.cr
        f = lambda i: num(tok[i])  # noqa: E731
        if op == "Reset":
            return
        if op == "Fill":
            cr.rectangle(f(1), f(2), f(3), f(4))
            self.source(tok[5])
            cr.fill()
        elif op == "FillA":
            cr.rectangle(f(1), f(2), f(3), f(4))
            self.source(tok[5], f(6))
            cr.fill()
        elif op == "RoundRect":
            x, y, w, h, r = f(1), f(2), f(3), f(4), f(5)
            self.rrect(x, y, w, h, r)
            self.source(tok[6])
            if tok[7] != "-":
                cr.fill_preserve()
                self.stroke_style(1)
                self.source(tok[7])
                cr.stroke()
            else:
                cr.fill()
        elif op == "RRect":
            self.rrect(f(1), f(2), f(3), f(4), f(5))
            self.source(tok[6], f(7))
            cr.fill()
        elif op == "RRectStroke":
            x, y, w, h, r, width = f(1), f(2), f(3), f(4), f(5), f(8)
            if self.gdi:
                self.rrect(x, y, w, h, r)
                cr.set_source_rgb(*rgb(self.surface_c))
                cr.fill()
                self.rrect(x + 0.5, y + 0.5, w - 1, h - 1, r)
                self.stroke_style(1)
            else:
                self.rrect(x + width / 2, y + width / 2, w - width, h - width, max(0.0, r - width / 2))
                self.stroke_style(width)
            self.source(tok[6], f(7))
            cr.stroke()
        elif op == "Ring":
            x, y, w, h = f(1), f(2), f(3), f(4)
            cr.save()
            cr.translate(x + w / 2, y + h / 2)
            cr.scale(w / 2 if w else 1e-9, h / 2 if h else 1e-9)
            cr.arc(0, 0, 1, 0, 2 * math.pi)
            cr.restore()
            self.stroke_style(f(6))
            self.source(tok[5])
            cr.stroke()
        elif op in ("Circle", "Dot"):
            r = f(3)
            if r > 0:
                cr.new_path()
                cr.arc(f(1), f(2), r, 0, 2 * math.pi)
                self.source(tok[4], f(5) if op == "Circle" else 1)
                cr.fill()
        elif op == "CircleStroke":
            cr.new_path()
            cr.arc(f(1), f(2), f(3), 0, 2 * math.pi)
            width = f(6)
            self.stroke_style(width if width == width else 1, 0 if self.gdi else f(7), f(8))
            self.source(tok[4], f(5))
            cr.stroke()
        elif op == "Bezier":
            pts = pts_of(tok[1:-2])
            if len(pts) >= 4 and (len(pts) - 1) % 3 == 0:
                self.polyline(pts, bezier=True)
                self.stroke_style(f(-1))
                self.source(tok[-2])
                cr.stroke()
        elif op == "Stroke":
            pts = pts_of(tok[1:-4])
            self.polyline(pts)
            self.stroke_style(f(-3), f(-2), f(-1))
            self.source(tok[-4])
            cr.stroke()
        elif op == "StrokeA":
            pts = pts_of(tok[1:-5])
            self.polyline(pts)
            self.stroke_style(f(-3), f(-2), f(-1))
            self.source(tok[-5], f(-4))
            cr.stroke()
        elif op == "StrokeACaps":
            pts = pts_of(tok[1:-5])
            self.source(tok[-5], f(-4))
            if self.gdi:
                self.polyline(pts)
                self.stroke_style(f(-3))
                cr.stroke()
            elif self.cr.get_source() and f(-4) < 1:
                # Overlapping caps must not double the alpha: draw opaque in a group.
                cr.push_group()
                cr.set_source_rgb(*rgb(int(tok[-5], 16)))
                self.caps_stroke(pts, f(-3), tok[-2] == "round", tok[-1] == "round")
                cr.pop_group_to_source()
                cr.paint_with_alpha(clamp(f(-4)))
            else:
                self.caps_stroke(pts, f(-3), tok[-2] == "round", tok[-1] == "round")
        elif op == "TextStyle":
            self.next_style = tok[1:]
        elif op == "Text":
            self.text(f(1), f(2), f(3), f(4), " ".join(tok[5:-3]), tok[-3], 1, int(tok[-2]), f(-1))
        elif op == "TextA":
            self.text(f(1), f(2), f(3), f(4), " ".join(tok[5:-4]), tok[-4], f(-3), int(tok[-2]), f(-1))
        elif op == "gdiFillPath":
            self.gdi_path(tok)
        elif op in ("PushClip", "PushClipPx"):
            cr.save()
            x, y, w, h = f(1), f(2), f(3), f(4)
            if self.gdi:
                # GDI's clip region: whole device pixels, each edge rounded (GdiCanvas::px).
                s = self.scale
                x0, y0 = math.floor(x * s + 0.5) / s, math.floor(y * s + 0.5) / s
                x, y, w, h = x0, y0, math.floor((x + w) * s + 0.5) / s - x0, math.floor((y + h) * s + 0.5) / s - y0
            if op == "PushClipPx" or self.gdi:
                cr.set_antialias(cairo.ANTIALIAS_NONE)
            cr.rectangle(x, y, w, h)
            cr.clip()
            cr.set_antialias(cairo.ANTIALIAS_GRAY)
            self.stack.append(("clip", None))
        elif op == "PopClip":
            if self.stack:
                self.stack.pop()
                cr.restore()
        elif op == "Ellipse":
            self.pending_masks["next"] = (f(1), f(2), f(3))
        elif op == "ReleaseEllipse":
            pass
        elif op == "PushLayer":
            if self.gdi:
                return
            opacity = 1.0
            bounds = mask = brush = None
            i = 2
            while i < len(tok):
                if tok[i] == "bounds":
                    bounds = (num(tok[i + 1]), num(tok[i + 2]), num(tok[i + 3]), num(tok[i + 4]))
                    i += 5
                elif tok[i] == "mask":
                    mask = self.pending_masks.pop("next", None)
                    i += 2
                elif tok[i] == "brush":
                    brush = tok[i + 1]
                    i += 2
                elif tok[i] == "opacity":
                    opacity = num(tok[i + 1])
                    i += 2
                else:
                    i += 1
            cr.save()
            if bounds:
                cr.rectangle(*bounds)
                cr.clip()
            if mask:
                cr.new_path()
                cr.arc(mask[0], mask[1], mask[2], 0, 2 * math.pi)
                cr.clip()
            if brush:
                self.skipped["PushLayer opacity brush (fade; drawn without it)"] += 1
            cr.push_group()
            self.stack.append(("layer", clamp(opacity)))
        elif op == "PopLayer":
            if self.gdi or not self.stack:
                return
            _, opacity = self.stack.pop()
            cr.pop_group_to_source()
            cr.paint_with_alpha(opacity)
            cr.restore()
        elif op == "Transform":
            if self.gdi:
                return
            s, tx, ty = f(1), f(2), f(3)
            m = cairo.Matrix(s, 0, 0, s, tx + self.origin[0], ty + self.origin[1])
            cr.set_matrix(m)
        elif op == "BeginD2D":
            self.origin = (f(1), f(2))
        elif op == "EndD2D" or op == "Scroll" or op == "Release":
            pass
        elif op == "Create":
            # A resource line of the recording's resources, kept by its handle.
            self.resources[tok[-1]] = tok[1:-1]
        elif op in ("FillRRectGradient", "StrokeRRectGradient", "FillRectGradient"):
            brush = self.brush(tok[-1])
            if brush is None:
                self.skipped[op + " with a brush the list does not hold"] += 1
                return
            x, y, w, h, r, width = f(1), f(2), f(3), f(4), f(5), f(6)
            if self.gdi:
                # GDI: a linear fill is its middle stop, an outline its first, a radial nothing.
                stops = self.resources[tok[-1]][7:]
                if op == "FillRectGradient" or not stops:
                    return
                st = stops[len(stops) // 2] if op == "FillRRectGradient" else stops[0]
                col, a = st.split(":")[1].split("@")
                if op == "FillRRectGradient":
                    return self.line("RRect %s %s %s %s %s %s %s" % (tok[1], tok[2], tok[3], tok[4], tok[5], col, a), [])
                return self.line("RRectStroke %s %s %s %s %s %s %s %s" % (tok[1], tok[2], tok[3], tok[4], tok[5], col, a,
                                                                          tok[6]), [])
            if op == "FillRRectGradient":
                self.rrect(x, y, w, h, r)
                cr.set_source(brush)
                cr.fill()
            elif op == "StrokeRRectGradient":
                self.rrect(x + width / 2, y + width / 2, w - width, h - width, max(0.0, r - width / 2))
                self.stroke_style(width)
                cr.set_source(brush)
                cr.stroke()
            else:
                cr.rectangle(x, y, w, h)
                cr.set_source(brush)
                cr.fill()
        elif op in ("FillGeometry", "StrokeGeometry"):
            # FillGeometry #G at X,Y xS COLOUR A; StrokeGeometry ... WIDTH (in path units)
            geo = self.resources.get(tok[1])
            if not geo or geo[0] != "path":
                self.skipped[op + " with a path the list does not hold"] += 1
                return
            ox, oy = pts_of([tok[3]])[0]
            sc = num(tok[4][1:])
            cr.save()
            cr.translate(ox, oy)
            cr.scale(sc, sc)
            self.geometry(geo[1:])
            self.source(tok[5], f(6))
            if op == "FillGeometry":
                cr.fill()
            else:
                self.stroke_style(f(7))
                cr.stroke()
            cr.restore()
            cr.set_fill_rule(cairo.FILL_RULE_WINDING)
        elif op == "StrokeLineGeometry":
            geo = self.resources.get(tok[1])
            if not geo or geo[0] != "line":
                self.skipped["StrokeLineGeometry with a line the list does not hold"] += 1
                return
            pts = pts_of(geo[1:])
            if len(pts) >= 2:
                self.polyline(pts)
                self.stroke_style(f(4), f(5), f(6))
                self.source(tok[2], f(3))
                cr.stroke()
        elif op == "DrawBitmap":
            pic = pictures.pop(0) if pictures else None
            if pic is None:
                self.skipped["DrawBitmap of a picture the list does not hold"] += 1
                return
            self.picture(pic, f(2), f(3), f(4), f(5), f(6))
        else:
            self.skipped[op] += 1

    origin = (0.0, 0.0)

    def geometry(self, words):
        """A recorded path geometry: figures "[x,y pt|Cpt;pt;pt ... closed|open]", then the fill rule."""
        cr = self.cr
        cr.new_path()
        cr.set_fill_rule(cairo.FILL_RULE_EVEN_ODD if words and words[-1] == "alternate" else cairo.FILL_RULE_WINDING)
        for w in words:
            if w.startswith("["):
                cr.move_to(*pts_of([w[1:]])[0])
            elif w in ("closed]", "open]"):
                if w == "closed]":
                    cr.close_path()
            elif w.startswith("C"):
                p = pts_of(w[1:].split(";"))
                cr.curve_to(*p[0], *p[1], *p[2])
            elif "," in w:
                cr.line_to(*pts_of([w])[0])

    def brush(self, handle):
        """A gradient brush from its resource line: straight-alpha stops, as Direct2D takes them."""
        d = self.resources.get(handle)
        if not d or d[0] not in ("linear", "radial"):
            return None
        g = [num(v) for v in d[3:7]]
        if d[0] == "linear":
            pat = cairo.LinearGradient(g[0], g[1], g[2], g[3])
        else:
            # An elliptical gradient: a unit circle scaled by the radii.
            pat = cairo.RadialGradient(0, 0, 0, 0, 0, 1)
            m = cairo.Matrix(g[2] or 1e-9, 0, 0, g[3] or 1e-9, g[0], g[1])
            m.invert()
            pat.set_matrix(m)
        pat.set_extend(cairo.EXTEND_PAD)
        for st in d[7:]:
            pos, rest = st.split(":")
            col, a = rest.split("@")
            c = int(col, 16)
            a = clamp(num(a))
            if self.gdi:
                pat.add_color_stop_rgb(num(pos), *rgb(blend(self.surface_c, c, a)))
            else:
                pat.add_color_stop_rgba(num(pos), *rgb(c), a)
        return pat

    def picture(self, lines, x, y, w, h, opacity):
        """A cached picture's lines, painted into its own target and drawn into the rectangle."""
        if self.gdi:
            for l in lines:
                self.line(l, [])
            return
        cr = self.cr
        cr.save()
        cr.rectangle(x, y, w, h)
        cr.clip()
        cr.push_group()
        saved_origin = self.origin
        self.origin = (x * self.scale, y * self.scale)
        for l in lines:
            self.line(l, [])
        self.origin = saved_origin
        cr.pop_group_to_source()
        cr.paint_with_alpha(clamp(opacity))
        cr.restore()

    def run(self, lines):
        """Lines of one section: drawing calls at the section's base indent, a cached picture's
        calls indented deeper, before the DrawBitmap that shows it."""
        calls = []
        hidden = False
        i = 0
        while i < len(lines):
            raw = lines[i]
            i += 1
            s = raw.lstrip(" ")
            head = s.split(" ", 1)[0]
            if head in ("Text", "TextA"):
                # A text with line breaks goes on over the next lines, up to its colour, align and size.
                while not TEXT_TAIL.search(s) and i < len(lines):
                    s += "\n" + lines[i]
                    i += 1
            if head == "area":
                hidden = " hidden" in s.split(" name ", 1)[0]
                continue
            if head == "picture":
                self.skipped["picture kept only as a hash"] += 1
            if head not in OPS:
                if re.match(r"^[A-Z][A-Za-z]+ (-?[0-9#])", s) and head not in ("Error",):
                    self.skipped[head] += 1
                continue
            if not hidden:
                calls.append((len(raw) - len(s.split("\n")[0]), s))
        if not calls:
            return
        base = min(ind for ind, _ in calls)
        pictures, current = [], []
        for ind, s in calls:
            if ind > base:
                current.append(s)
                continue
            if current:
                pictures.append(current)
                current = []
            self.line(s, pictures if s.startswith("DrawBitmap") else [])
        self.cr.get_target().flush()


OPS = {"Reset", "Fill", "FillA", "RoundRect", "RRect", "RRectStroke", "Ring", "Circle", "Dot", "CircleStroke",
       "Bezier", "Stroke", "StrokeA", "StrokeACaps", "Text", "TextA", "gdiFillPath", "PushClip", "PushClipPx",
       "PopClip", "Ellipse", "ReleaseEllipse", "PushLayer", "PopLayer", "Transform", "BeginD2D", "EndD2D", "Scroll",
       "Release", "DrawBitmap", "FillGeometry", "StrokeGeometry", "StrokeLineGeometry", "FillRectGradient",
       "FillRRectGradient", "StrokeRRectGradient", "Create", "TextStyle"}
def text_options(layout, gdi=False):
    """Unhinted outlines at fractional positions: advances scale with the size, so that the
    suites' measures (tools/refrender/advances.txt) break lines where the pictures do."""
    fo = cairo.FontOptions()
    fo.set_antialias(cairo.ANTIALIAS_NONE if gdi else cairo.ANTIALIAS_GRAY)
    fo.set_hint_metrics(cairo.HINT_METRICS_OFF)
    fo.set_hint_style(cairo.HINT_STYLE_NONE)
    ctx = layout.get_context()
    PangoCairo.context_set_font_options(ctx, fo)
    ctx.set_round_glyph_positions(False)
    ctx.changed()
    layout.context_changed()


TEXT_TAIL = re.compile(r" [0-9A-F]{6}( [-+0-9.eNaInf]+)? \d+ [-+0-9.eNaInf]+$")


def sections(text):
    out, name, cur = [], "", []
    for raw in text.split("\n"):
        if raw.startswith("== ") or raw.startswith("-- "):
            if cur or name:
                out.append((name, cur))
            name, cur = raw[3:], []
        else:
            cur.append(raw)
    if cur or name:
        out.append((name, cur))
    return [(n, c) for n, c in out if any(l.lstrip(" ").split(" ", 1)[0] in OPS for l in c)]


def slug(name):
    s = re.sub(r"[^A-Za-z0-9.]+", "-", name.split(" moving")[0]).strip("-")
    return s[:60] or "main"


def guess_size(path, text):
    m = re.search(r"(\d{3,4})x(\d{3,4})", os.path.basename(path))
    if m:
        return int(m.group(1)), int(m.group(2))
    m = re.search(r"^key doors\|(\d+)\|(\d+)\|", text, re.M)
    if m:
        return int(m.group(1)), int(m.group(2))
    w = h = 0
    for m in re.finditer(r"^\s*area (?:\d+ role \d+ rect |)(-?\d+)[ ,](-?\d+)[ ,](\d+)[ ,](\d+)", text, re.M):
        x, y, aw, ah = map(int, m.groups())
        w, h = max(w, x + aw), max(h, y + ah)
    return (w, h) if w and h else (960, 640)


def render_file(path, outprefix, a):
    text = open(path, encoding="utf-8").read()
    w, h = map(int, a.size.split("x")) if a.size else guess_size(path, text)
    if a.surface in SURFACE:
        surface = SURFACE[a.surface]
    elif a.surface:
        surface = int(a.surface, 16)
    else:
        surface = SURFACE["dark" if "dark" in os.path.basename(path) else "light"]
    secs = sections(text)
    if a.section:
        secs = [s for s in secs if slug(s[0]) in a.section or s[0] in a.section]
    seen = Counter()
    total = Counter()
    for name, lines in secs:
        sname = slug(name)
        seen[sname] += 1
        if seen[sname] > 1:
            sname += "-%d" % seen[sname]
        m = re.search(r"^\s*Reset (\S+)", "\n".join(lines), re.M)
        scale = a.scale or (num(m.group(1)) if m else 1.0)
        theme_surface = surface
        if name.startswith("light") or name.startswith("dark"):
            theme_surface = SURFACE[name.split()[0]] if not a.surface else surface
        r = Renderer(w, h, theme_surface, gdi=a.gdi, scale=scale)
        r.run(lines)
        out = outprefix + ("" if len(secs) == 1 and not name else "--" + sname) + ".png"
        r.target.write_to_png(out)
        total.update(r.skipped)
    if total:
        print("refrender: %s: not drawn: %s" % (path, ", ".join("%s x%d" % kv for kv in sorted(total.items()))),
              file=sys.stderr)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("list", help="the list; with --each, the first of the lists")
    ap.add_argument("outprefix", nargs="+", help="the pictures' path without .png; with --each, more lists")
    ap.add_argument("--size")
    ap.add_argument("--surface", help="COLORREF BBGGRR, or light/dark; else from the file name")
    ap.add_argument("--scale", type=float, help="device px per logical px; else the list's Reset")
    ap.add_argument("--gdi", action="store_true")
    ap.add_argument("--section", action="append")
    ap.add_argument("--each", metavar="OUTDIR", help="renders every list given into OUTDIR, named after the list")
    a = ap.parse_args()
    if a.each:
        for path in [a.list] + a.outprefix:
            render_file(path, os.path.join(a.each, os.path.basename(path)[:-4] if path.endswith(".txt") else
                                           os.path.basename(path)), a)
        return
    if len(a.outprefix) != 1:
        ap.error("one list and one output prefix (or --each OUTDIR with lists)")
    render_file(a.list, a.outprefix[0], a)


if __name__ == "__main__":
    main()
