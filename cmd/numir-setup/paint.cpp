/*
 * Draws the wizard's controls and side panel on a Canvas, working out colours at each paint.
 * Everything hangs on highContrast(): when it is off, colours come from the dark or light record
 * that theme() picks, which palFrom() turns into a Palette; when it is on, pp() builds a palette
 * from system colours. System queries go through PaintSys(), which fills the gaps in the
 * replaceable hooks with the process's own. A mutex guards the hooks, and two atomics hold the
 * cached high-contrast answer. paintPanel() layers ground, glow, dots, route and mark in that
 * order, on the geometry from panelFor().
 */
#include "cmd/numir-setup/paint.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>

#include "cmd/numir-setup/text.h"

namespace numir::setup {

using windowsui::Blend;
using windowsui::GradientStop;

namespace {

// The values are positional and follow the field order of setupTheme: the flag, twenty colours,
// then ten doubles. A field added or moved there has to be added or moved in both records too.
const setupTheme kDarkTheme = {
    true,     0x0A0B11, 0x1A1D28, 0x0E1017, 0xE9EBF4, 0x9AA0B6, 0x7F86A0, 0x8F94FF, 0x232637, 0x333853, 0x4FC98C,
    0xE0A85C, 0x858BA2, 0x9CA1FF, 0x6B7186, 0x5359E2, 0x0A0B11, 0xFFFFFF, 0xFFFFFF, 0x5B60F0, 0x5C55E6,
    0.6,      0.56,     0.16,     0.5,      0.14,     300,      0.26,     0.1,      0.05,     0.04,
};
// The last two values, glowCalm and glowFault, are 0 here, so glowAlpha() returns 0 for their
// modes and paintPanel() draws no radial glow for them in the light theme.
const setupTheme kLightTheme = {
    false,    0xF1F3F8, 0xFFFFFF, 0xE6E9F1, 0x12141F, 0x454B60, 0x60667C, 0x3A3FBF, 0xD8DCE8, 0xC3C9DA, 0x1B7A54,
    0x8A5200, 0x767D93, 0x4A50D8, 0x7D8498, 0x3A3FBF, 0xFFFFFF, 0x2B2F9E, 0x12141F, 0x3A3FBF, 0x4A47D6,
    0.94,     0.94,     0.1,      0.55,     0.12,     150,      0.13,     0.05,     0,        0,
};

std::mutex paint_sys_mu;  // guards paint_sys
PaintSystem paint_sys;
// The last answer of the high-contrast query and when it was asked (monotonic ms).
std::atomic<bool> hc_answer{false};
std::atomic<int64_t> hc_asked{0};

// Works on a copy, so the hooks run after the lock is released and one that reaches PaintSys()
// again does not deadlock. The defaults go into the copy only; paint_sys keeps its empty members.
PaintSystem PaintSys() {
  std::lock_guard<std::mutex> lock(paint_sys_mu);
  PaintSystem s = paint_sys;
  if (!s.high_contrast) s.high_contrast = [] { return windowsui::HighContrast(); };
  if (!s.sys_color) s.sys_color = [](int i) { return sysColor(i); };
  if (!s.clock) s.clock = &base::SystemClock();
  return s;
}

Colorref SysCol(int index) { return PaintSys().sys_color(index); }

// Built once on first use. The record is constant, so this palette cannot go stale, unlike the
// high-contrast one, which pp() builds anew on each call.
const Palette& DarkSetupPalette() {
  static const Palette p = palFrom(kDarkTheme);
  return p;
}
const Palette& LightSetupPalette() {
  static const Palette p = palFrom(kLightTheme);
  return p;
}

TextStyle Style(double size, int weight = 0, bool medium = false, bool bold = false) {
  TextStyle st;
  st.Size = size;
  st.Weight = weight;
  st.Medium = medium;
  st.Bold = bold;
  return st;
}

// One code point from UTF-8 at i (a stray byte reads as itself).
char32_t NextRune(std::string_view s, size_t& i) {
  // The caller must keep i below s.size(). Every path moves i forward by at least one byte, so a
  // loop over any input ends.
  unsigned char b = static_cast<unsigned char>(s[i]);
  // The lead byte gives the length. Continuation bytes, 0x80 to 0xBF, match none of the tests and
  // count as one byte.
  size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
  // A sequence cut off by the end of the text is not read past it; its lead byte is returned
  // alone.
  if (n == 1 || i + n > s.size()) {
    ++i;
    return b;
  }
  char32_t r = n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
  for (size_t k = 1; k < n; ++k) {
    unsigned char cb = static_cast<unsigned char>(s[i + k]);
    // A broken sequence uses up its lead byte only, so the next call starts at the byte that did
    // not fit and no valid character after it is lost.
    if ((cb & 0xC0) != 0x80) {
      ++i;
      return b;
    }
    // Each continuation byte adds six bits: C3 A9 gives 3, then 3 × 64 + 0x29 = 0xE9, which is é.
    r = (r << 6) | (cb & 0x3F);
  }
  i += n;
  return r;
}

// Upper-case letters of the scripts the installer's texts and the system's names use.
bool UpperRune(char32_t r) {
  if (r >= 'A' && r <= 'Z') return true;
  // 0xD7 is the multiplication sign, which sits among the Latin-1 capitals.
  if (r >= 0xC0 && r <= 0xDE) return r != 0xD7;
  // Upper and lower case alternate here, and the even code points are taken as the capitals.
  if (r >= 0x100 && r <= 0x17F) return r % 2 == 0;
  // 0x3A2 is an unassigned gap in the Greek capitals.
  if (r >= 0x391 && r <= 0x3AB) return r != 0x3A2;
  if (r >= 0x400 && r <= 0x42F) return true;
  if (r >= 0x460 && r <= 0x4FF) return r % 2 == 0;
  return false;
}

bool DigitRune(char32_t r) {
  // Besides ASCII these are the Arabic-Indic, extended Arabic-Indic, Devanagari and full-width
  // digits, which textW() gives one common width.
  return (r >= '0' && r <= '9') || (r >= 0x660 && r <= 0x669) || (r >= 0x6F0 && r <= 0x6F9) ||
         (r >= 0x966 && r <= 0x96F) || (r >= 0xFF10 && r <= 0xFF19);
}

// Half of a whole-pixel height.
int Half(int h) { return h / 2; }

// Fixes full opacity and a dash of 2 with a gap of 7, so the modes of paintPanel() vary only in
// points, ink and width.
void DashedRoute(Canvas& c, const std::vector<PointF>& pts, Colorref ink, double width) {
  c.StrokeA(pts, ink, 1, width, 2, 7);
}

}  // namespace

const setupTheme& darkTheme() { return kDarkTheme; }
const setupTheme& lightTheme() { return kLightTheme; }
const setupTheme& theme() {
  const Palette* p = windowsui::Pal();
  // Only the Dark flag of the toolkit's palette is used, not its colours. With no palette set the
  // light record applies.
  return p && p->Dark ? kDarkTheme : kLightTheme;
}

void SetPaintSystemForTesting(PaintSystem s) {
  {
    std::lock_guard<std::mutex> lock(paint_sys_mu);
    paint_sys = std::move(s);
  }
  // Drops the answer of the previous hooks. With the time at 0, the next highContrast() asks again
  // as soon as its clock reads more than 500 ms.
  hc_answer = false;
  hc_asked = 0;
}

// Several palette roles share one record colour: AccentPressed and StateAsk take the accent,
// AccentSoft the raised ground and StateNeutral the soft ink. Changing one of those record fields
// therefore changes every role fed from it.
Palette palFrom(const setupTheme& t) {
  Palette p;
  p.Surface = swapRB(t.ground);
  p.SurfaceRaised = swapRB(t.raised);
  p.SurfaceSunken = swapRB(t.sunken);
  p.TextPrimary = swapRB(t.ink);
  p.TextSecondary = swapRB(t.inkSoft);
  p.TextTertiary = swapRB(t.inkQuiet);
  p.TextOnAccent = swapRB(t.onAccent);
  p.Accent = swapRB(t.accent);
  p.AccentPressed = swapRB(t.accent);
  p.AccentSoft = swapRB(t.raised);
  p.Outline = swapRB(t.line);
  p.OutlineStrong = swapRB(t.lineStrong);
  p.StateProtected = swapRB(t.good);
  p.StateWarning = swapRB(t.warn);
  p.StateNeutral = swapRB(t.inkSoft);
  p.StateAsk = swapRB(t.accent);
  p.PathDirect = swapRB(t.pathDirect);
  p.PathNumir = swapRB(t.pathTunnel);
  p.PathDead = swapRB(t.pathDead);
  p.Dark = t.dark;
  return p;
}

bool highContrast() {
  PaintSystem s = PaintSys();
  int64_t now = s.clock->Monotonic().ns / 1000000;
  // The comparison is strict: at exactly 500 ms the old answer still stands, and at 501 ms the
  // system is asked again.
  if (now - hc_asked.load() > 500) {
    // The answer is stored before the time, so a thread that reads the new time also reads the new
    // answer.
    hc_answer = s.high_contrast();
    hc_asked = now;
  }
  return hc_answer.load();
}

// Returns by value because the high-contrast palette is made from the current system colours on
// each call, so a changed system colour shows at once even while the on/off answer is cached.
Palette pp() {
  if (!highContrast()) return theme().dark ? DarkSetupPalette() : LightSetupPalette();
  Colorref window = SysCol(kColorWindow), text = SysCol(kColorWindowText), hi = SysCol(kColorHighlight);
  Palette p;
  // The many roles collapse into a few system colours. Grounds become the window colour, texts,
  // outlines and warnings the window text, and active states the highlight, so a warning is no
  // longer told by its hue.
  p.Surface = p.SurfaceRaised = p.SurfaceSunken = p.AccentSoft = window;
  p.TextPrimary = p.TextSecondary = p.TextTertiary = p.Outline = p.OutlineStrong = p.StateWarning =
      p.StateNeutral = p.PathDirect = text;
  p.Accent = p.AccentPressed = p.StateProtected = p.StateAsk = p.PathNumir = hi;
  p.TextOnAccent = SysCol(kColorHighlightText);
  p.PathDead = SysCol(kColorGrayText);
  // A COLORREF holds red in its low byte, hence the shifts. Pure green, 0x00FF00, gives 0.7152 and
  // counts as light; pure blue, 0xFF0000, gives 0.0722 and counts as dark.
  double lum = (0.2126 * (window & 0xFF) + 0.7152 * ((window >> 8) & 0xFF) + 0.0722 * ((window >> 16) & 0xFF)) / 255;
  p.Dark = lum < 0.5;
  return p;
}

// Quiet text goes up to the full text colour under high contrast, where a softened ink would
// defeat the theme. Only dim() turns to the system's grey there.
Colorref quiet() { return highContrast() ? pp().TextPrimary : swapRB(theme().inkQuiet); }
Colorref dim() { return highContrast() ? SysCol(kColorGrayText) : quiet(); }
Colorref linkInk() { return highContrast() ? SysCol(kColorHotLight) : pp().Accent; }
Colorref panelGround() { return highContrast() ? pp().Surface : swapRB(theme().sunken); }
Colorref warnSoft() {
  if (highContrast()) return pp().Surface;
  const setupTheme& t = theme();
  // Tints the raised ground with the warning colour, a little more strongly in the dark theme (12
  // % against 8 %).
  return Blend(swapRB(t.raised), swapRB(t.warn), t.dark ? 0.12 : 0.08);
}
Colorref group() { return highContrast() ? pp().Surface : swapRB(theme().raised); }

// The last argument of RoundRect turns its own outline on. Under high contrast that outline is off
// and a separate stroke of width 2 takes its place, drawn after the fill so that the fill does not
// cover it.
void edged(Canvas& c, Rect r, int radius, Colorref fill, Colorref outline) {
  if (!highContrast()) {
    c.RoundRect(r.X, r.Y, r.W, r.H, radius, fill, outline, true);
    return;
  }
  c.RoundRect(r.X, r.Y, r.W, r.H, radius, fill, outline, false);
  c.RRectStroke(r.X, r.Y, r.W, r.H, radius, outline, 1, 2);
}

void paintFocus(Canvas& c, Rect r, int radius) {
  Palette p = pp();
  // An inner ring in the surface colour parts the control from the focus ring outside it. Each
  // radius grows by the same amount as its offset, which keeps the corners concentric. Both rings
  // lie outside r, so the caller must leave room and not clip to r.
  c.RRectStroke(r.X - 1.5, r.Y - 1.5, r.W + 3, r.H + 3, radius + 1.5, p.Surface, 1, 1.5);
  Colorref ink = highContrast() ? p.TextPrimary : swapRB(theme().accent);
  c.RRectStroke(r.X - 3.5, r.Y - 3.5, r.W + 7, r.H + 7, radius + 3.5, ink, 1, 2);
}

void paintLink(Canvas& c, Rect r, std::string_view text, Colorref ink, bool underline, const TextStyle& st) {
  c.Text(r, text, ink, windowsui::kAlignLeft, st);
  // The line is placed from the middle of the row, not its bottom: for a height of 20 it lies 10 +
  // 8 = 18 below the top, whatever the font size.
  if (underline) c.Fill(r.X, r.Y + Half(r.H) + 8, r.W - 2, 1, ink);
}

void box(Canvas& c, Rect r, std::string_view head, std::string_view body, bool warn, int head_height) {
  Palette p = pp();
  bool hc = highContrast();
  // High contrast is tested separately because its palette can be dark as well, and would
  // otherwise lose the outline.
  bool outlined = !p.Dark || hc;
  if (warn && hc) {
    edged(c, r, 12, p.Surface, p.TextPrimary);
  } else if (warn) {
    Colorref soft = warnSoft();
    edged(c, r, 12, soft, Blend(soft, p.StateWarning, 0.35));
  } else if (outlined) {
    edged(c, r, 12, group(), p.Outline);
  } else {
    c.RoundRect(r.X, r.Y, r.W, r.H, 12, group(), p.Outline, false);
  }
  int top = r.Y + 12;
  if (!head.empty()) {
    c.Text({r.X + 16, r.Y + 12, r.W - 32, head_height}, head, p.TextPrimary, windowsui::kAlignWrap,
           Style(14, 0, true));
    // The body starts 2 below the head's area. With r.Y = 100 and head_height = 20 the head covers
    // 112 to 132 and the body starts at 134. Without a head, head_height has no effect and the
    // body starts at the 12 px padding.
    top = r.Y + head_height + 14;
  }
  c.Text({r.X + 16, top, r.W - 32, r.Y + r.H - top}, body, p.TextSecondary, windowsui::kAlignWrap, Style(13));
}

void paintCheck(Canvas& c, int x, int y, bool ticked) {
  Palette p = pp();
  bool hc = highContrast();
  if (!ticked) {
    edged(c, {x, y, 18, 18}, 4, p.Surface, p.OutlineStrong);
    return;
  }
  // A ticked box is told by its fill alone and gets no outline, even under high contrast. The
  // tick's points are offsets within the fixed 18 px square.
  c.RoundRect(x, y, 18, 18, 4, hc ? p.Accent : swapRB(theme().check), 0, false);
  c.Stroke({{x + 5.0, y + 9.2}, {x + 7.7, y + 12.0}, {x + 13.2, y + 6.0}}, hc ? p.TextOnAccent : white, 1.8, 0, 0);
}

void paintButton(Canvas& c, Rect r, std::string_view label, int kind, bool hot, bool pressed, bool disabled) {
  Palette p = pp();
  bool hc = highContrast();
  const setupTheme& t = theme();
  TextStyle st = Style(15, kind == 0 ? 600 : 500);
  Colorref ink;
  // Tested before anything else, so hot and pressed have no effect on a disabled button in any
  // theme. It has no fill, only a rim of width 1, and the ground behind it shows through.
  if (disabled) {
    Colorref edge = hc ? SysCol(kColorGrayText) : p.Outline;
    c.RRectStroke(r.X, r.Y, r.W, r.H, 12, edge, 1, 1);
    ink = hc ? SysCol(kColorGrayText) : quiet();
  } else if (hc) {
    // Under high contrast, hover and press look the same: the highlight fills the button whatever
    // its kind.
    if (hot || pressed) {
      edged(c, r, 12, p.Accent, p.Accent);
      ink = p.TextOnAccent;
    } else if (kind == 0) {
      edged(c, r, 12, p.Accent, p.TextPrimary);
      ink = p.TextOnAccent;
    } else {
      edged(c, r, 12, p.Surface, p.TextPrimary);
      ink = p.TextPrimary;
    }
  } else if (kind == 0) {
    double x = r.X, y = r.Y, w = r.W, h = r.H;
    // The layers go from back to front. The diagonal colour gradient is translucent, so the ground
    // behind affects the result. The white sheen fades out at 0.4 of the height, which is 16 px on
    // a 40 px button, and the rim fades from top to bottom.
    c.RRectLinear(x, y, w, h, 12, x, y, x + w, y + h,
                  {GradientStop{0, swapRB(t.primaryFrom), t.primaryFromAlpha},
                   GradientStop{1, swapRB(t.primaryTo), t.primaryToAlpha}});
    c.RRectLinear(x, y, w, h, 12, x, y, x, y + h,
                  {GradientStop{0, white, t.sheenAlpha}, GradientStop{0.4, white, 0}, GradientStop{1, white, 0}});
    c.RRectStrokeLinear(x, y, w, h, 12, 1, x, y, x, y + h,
                        {GradientStop{0, white, t.rimTopAlpha}, GradientStop{1, white, t.rimBottomAlpha}});
    // The wash comes last so that it tints the gradient, sheen and rim together. Pressed wins over
    // hot.
    if (pressed) {
      c.RRect(x, y, w, h, 12, black, 0.12);
    } else if (hot) {
      c.RRect(x, y, w, h, 12, white, 0.07);
    }
    ink = white;
  } else {
    if (pressed) {
      c.RRect(r.X, r.Y, r.W, r.H, 12, swapRB(t.wash), 0.06);
    } else if (hot) {
      c.RRect(r.X, r.Y, r.W, r.H, 12, swapRB(t.wash), 0.04);
    }
    // Kind 3 differs from the other outlined kinds only in its rim, 1.5 wide in the accent colour.
    if (kind == 3) {
      c.RRectStroke(r.X, r.Y, r.W, r.H, 12, swapRB(t.accent), 1, 1.5);
    } else {
      c.RRectStroke(r.X, r.Y, r.W, r.H, 12, swapRB(t.lineStrong), 1, 1);
    }
    ink = swapRB(t.ink);
  }
  c.Text(r, label, ink, windowsui::kAlignCentre, st);
}

void ring(Canvas& c, Colorref ink, double cx, double cy, double radius, double width) {
  // Two discs, the second cutting the hole: radius 10 and width 2 leave a disc of 8 in the surface
  // colour. The hole is painted, not transparent, so it hides what was there and blends in only on
  // that ground.
  c.Dot(cx, cy, radius, ink);
  c.Dot(cx, cy, radius - width, pp().Surface);
}

void stepLine(Canvas& c, Rect r, std::string_view label, int state, std::string_view side) {
  Palette p = pp();
  double cx = r.X + 10, cy = r.Y + Half(r.H);
  // Takes offsets from the marker's centre, so each glyph below keeps its shape wherever the row
  // is placed.
  auto line = [&](std::initializer_list<std::pair<double, double>> offs, Colorref ink, double width) {
    std::vector<PointF> pts;
    for (auto [dx, dy] : offs) pts.push_back({cx + dx, cy + dy});
    c.Stroke(pts, ink, width, 0, 0);
  };
  Colorref label_ink = p.TextPrimary, side_ink = quiet();
  switch (state) {
    case kRunning:
      ring(c, p.PathNumir, cx, cy, 10, 2);
      c.Dot(cx, cy, 4, p.PathNumir);
      break;
    case kStepDone:
      c.Dot(cx, cy, 10, p.Accent);
      line({{-4.2, 0.3}, {-1.4, 3.1}, {4.3, -3}}, p.TextOnAccent, 1.9);
      break;
    case kStepFailed: {
      ring(c, p.StateWarning, cx, cy, 10, 2);
      c.Text({r.X, r.Y, 20, r.H}, "!", p.StateWarning, windowsui::kAlignCentre, Style(12, 0, false, true));
      // Only the side text takes the warning colour; the label keeps the primary ink.
      side_ink = p.StateWarning;
      break;
    }
    case kRemoved:
      ring(c, p.OutlineStrong, cx, cy, 10, 1.5);
      line({{-4, 0}, {4, 0}}, dim(), 1.5);
      label_ink = side_ink = dim();
      break;
    case kKept:
      ring(c, p.OutlineStrong, cx, cy, 10, 1.5);
      // The last point repeats the first, which closes the outline.
      line({{-5, -3}, {-1.5, -3}, {0, -1.5}, {5, -1.5}, {5, 4}, {-5, 4}, {-5, -3}}, p.TextSecondary, 1.2);
      break;
    case kListed:
      c.Dot(cx, cy, 3, quiet());
      break;
    default:  // waiting, not started and anything else
      ring(c, p.OutlineStrong, cx, cy, 10, 1.5);
      label_ink = side_ink = dim();
      break;
  }
  if (side.empty()) {
    c.Text({r.X + 32, r.Y, r.W - 32, r.H}, label, label_ink, windowsui::kAlignLeft, Style(14));
    return;
  }
  // The estimate gets a fifth more and 12 px as a margin, since textW() measures no real font. A
  // width of 70 gives 84 + 12 = 96, the minimum; 71 gives 85 + 12 = 97. The 40 taken from the
  // label is its 32 px indent plus a gap of 8 before the side column.
  int s = std::max(96, 6 * textW(side, 13, false) / 5 + 12);
  c.Text({r.X + 32, r.Y, r.W - s - 40, r.H}, label, label_ink, windowsui::kAlignLeft, Style(14));
  c.Text({r.X + r.W - s, r.Y, s, r.H}, side, side_ink, windowsui::kAlignRight, Style(13));
}

// Adds up a share of the font size for each code point, then scales and rounds up. "done" at 13 is
// 4 × 0.54 × 13 = 28.08, so 29. The narrow characters are tested before the general case because i
// and l would otherwise count as ordinary letters.
int textW(std::string_view text, int size, bool bold) {
  double sum = 0;
  for (size_t i = 0; i < text.size();) {
    char32_t r = NextRune(text, i);
    if (r == ' ') {
      sum += 0.28;
    } else if (r == '!' || r == ',' || r == '.' || r == ':' || r == 'i' || r == 'l' || r == 0xAB || r == 0xBB ||
               r == 0x2026) {
      sum += 0.32;
    } else if (UpperRune(r)) {
      sum += 0.66;
    } else if (DigitRune(r)) {
      sum += 0.55;
    } else {
      sum += 0.54;
    }
  }
  if (bold) sum *= 1.05;
  // A tiny allowance keeps exact products (0.5 × 14 = 7) from rounding up past themselves.
  return windowsui::SatInt(std::ceil(sum * size - 1e-9));
}

PointF panelGeom::at(double t) const {
  // The weights sum to 1: t = 0 gives the start and t = 1 the end, while the middle point only
  // pulls the curve. Values of t outside 0 to 1 are not clamped and run past the ends.
  double u = 1 - t;
  return {u * u * x0 + 2 * u * t * x1 + t * t * x2, u * u * y0 + 2 * u * t * y1 + t * t * y2};
}

double panelGeom::dist(double x, double y) const {
  // Measures to 65 sampled points instead of solving for the nearest one, so the result can be
  // slightly above the true distance but not below it.
  double best = INFINITY;
  for (int i = 0; i <= 64; ++i) {
    PointF q = at(i / 64.0);
    best = std::min(best, std::hypot(q.X - x, q.Y - y));
  }
  return best;
}

std::vector<PointF> panelGeom::seg(int n, double t0, double t1) const {
  std::vector<PointF> pts;
  // Gives n + 1 points with both ends included. n must be above 0, as it is the divisor.
  for (int j = 0; j <= n; ++j) pts.push_back(at(t0 + (t1 - t0) * j / n));
  return pts;
}

panelGeom panelFor(double h) {
  // Only the start moves with the height. For h = 452 it lies at y = 392 and the control point at
  // 392 − 284 × 0.04 = 380.64, so the route leaves almost level and then climbs to the fixed end
  // at 196, 108.
  double y0 = h - 60;
  return {h, 42, y0, 162.12, (108 - y0) * 0.04 + y0, 196, 108};
}

const std::vector<std::array<float, 3>>& panelDots() {
  // A staggered grid of 39 rows; a blob with a ragged coast picks 702 of its points and
  // fades towards its edge, so the dots read as land.
  static const std::vector<std::array<float, 3>> dots = [] {
    struct Cand {
      float x, y;
      double score;
    };
    std::vector<Cand> cands;
    // 38 steps between 39 rows put the last row at exactly 416.5. Each row holds 27 points, which
    // makes 1053 candidates for the 702 places.
    const double row_step = (416.5 - 40) / 38, col_step = 9.86;
    for (int j = 0; j < 39; ++j) {
      double y = 40 + j * row_step;
      double shift = (j % 2) ? col_step / 2 : 0;
      for (int k = 0;; ++k) {
        double x = -1.4 + shift + k * col_step;
        if (x > 261.2) break;
        double dx = (x - 128) / 150, dy = (y - 236) / 215;
        // Two waves shift the score with the position, so the edge of the ellipse turns into an
        // uneven coast.
        double coast = 0.12 * std::sin(x * 0.045 + y * 0.021) + 0.08 * std::cos(y * 0.07 - x * 0.013);
        double score = 1 - std::sqrt(dx * dx + dy * dy) + coast;
        cands.push_back({float(std::round(x * 10) / 10), float(std::round(y * 10) / 10), score});
      }
    }
    // The rank decides both which points stay and how opaque they are. Equal scores keep their
    // grid order, so the map comes out the same each time.
    std::stable_sort(cands.begin(), cands.end(), [](const Cand& a, const Cand& b) { return a.score > b.score; });
    cands.resize(std::min<size_t>(cands.size(), 702));
    std::vector<std::array<float, 3>> out;
    for (size_t i = 0; i < cands.size(); ++i) {
      // The 628 strongest from 0.701 down to 0.3, the coast below that to 0.014.
      double a = i < 628 ? 0.701 - (0.701 - 0.3) * double(i) / 627 : 0.29 - (0.29 - 0.014) * double(i - 628) / 73;
      // Rounding to thousandths puts rank 627 at 0.3, which the high-contrast test in paintPanel()
      // relies on to keep all 628 strong dots.
      out.push_back({cands[i].x, cands[i].y, float(std::round(a * 1000) / 1000)});
    }
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
      return a[1] != b[1] ? a[1] < b[1] : a[0] < b[0];
    });
    return out;
  }();
  return dots;
}

// If lo is above hi, lo wins. A NaN comes out as hi, because every comparison with it is false.
double clamp(double v, double lo, double hi) { return std::max(lo, std::min(hi, v)); }

double glowAlpha(int mode) {
  if (highContrast()) return 0;
  const setupTheme& t = theme();
  switch (mode) {
    case 0:
    case 7:
    case 10:
      return t.glowCalm;
    case 1:
    case 6:
      return t.glowWork;
    case 2:
      return t.glowFull;
    case 3:
    case 9:
      return t.glowFault;
    case 4:
    // Half of the full glow, so 0.13 in the dark theme.
    case 5:
      return t.glowFull * 0.5;
    default:
      return 0;
  }
}

void comet(Canvas& c, const panelGeom& g, double t) {
  Palette p = pp();
  PointF head = g.at(t);
  if (highContrast()) {
    c.Dot(head.X, head.Y, 4, p.PathNumir);
    return;
  }
  Colorref ink = swapRB(theme().cometInk);
  // The tail is up to 23 circles spread over the 0.16 of the curve behind the head, growing from
  // radius 0.8 to 2.4 and from alpha 0.05 to 0.8.
  for (int i = 0; i <= 22; ++i) {
    double s = t - 0.16 + 0.16 * i / 22;
    // Near the start the tail is cut short instead of running off the curve: at t = 0.08 only
    // steps 11 to 22 are drawn.
    if (s < 0) continue;
    PointF q = g.at(s);
    c.Circle(q.X, q.Y, 0.8 + 1.6 * i / 22, ink, 0.05 + 0.75 * i / 22);
  }
  c.Circle(head.X, head.Y, 6.5, p.PathNumir, 0.32);
  c.Circle(head.X, head.Y, 2.7, ink, 1);
}

void plate(Canvas& c, Rect r, bool active) {
  Palette p = pp();
  // The plate's own ground is the same in every theme, so the edge sets it off from the panel:
  // lighter than a dark panel, darker than a light one.
  Colorref edge = highContrast() ? p.TextPrimary
                  : p.Dark        ? Blend(panelGround(), white, 0.18)
                                  : Blend(panelGround(), black, 0.08);
  c.RoundRect(r.X, r.Y, r.W, r.H, int(std::lround(r.W * 0.22)), plateGround, edge, true);
  Colorref ink = plateInk, accent = plateAccent;
  if (!active) {
    // Mixing towards the plate's ground fades the mark without making it transparent.
    ink = Blend(plateGround, ink, 0.42);
    accent = Blend(plateGround, accent, 0.42);
  }
  c.Mark(r, ink, accent);
}

void paintPanel(Canvas& c, int h, int mode, double progress) {
  Palette p = pp();
  bool hc = highContrast();
  panelGeom g = panelFor(h);
  Colorref ground = panelGround(), route = hc ? p.PathDirect : swapRB(theme().pathDead);
  c.FillA(0, 0, 260, h, ground, 1);
  double glow = glowAlpha(mode);
  if (glow > 0) {
    c.Radial(0, 0, 260, h, 196, 108, theme().glowRadius,
             {GradientStop{0, p.PathNumir, glow}, GradientStop{1, p.PathNumir, 0}});
  }
  for (const auto& d : panelDots()) {
    // The dots have fixed positions, so a lower panel drops the bottom rows: at h = 400 the limit
    // is 398, and the rows near 406.6 and 416.5 are left out.
    if (d[1] > h - 2) continue;
    if (!hc) {
      // The grid only appears as plain 2 px squares under high contrast, without the weak coast
      // dots and at more than 8 from the route, so the line stays readable.
      c.Circle(d[0], d[1], 1.42, p.PathDirect, d[2]);
    } else if (d[2] >= 0.3f && g.dist(d[0], d[1]) > 8) {
      c.Fill(int(d[0]), int(d[1]), 2, 2, SysCol(kColorGrayText));
    }
  }
  switch (mode) {
    case 0:
    case 5:
      DashedRoute(c, g.seg(48, 0, 1), route, 1.5);
      break;
    case 1:
    case 6: {
      // Keeps a short piece of line visible at zero progress, and progress above 1 stops at the
      // mark.
      double t = clamp(progress, 0.04, 1);
      DashedRoute(c, g.seg(48, 0, 1), route, 1.4);
      c.StrokeA(g.seg(40, 0, t), p.PathNumir, 1, 2.2, 0, 0);
      comet(c, g, t);
      break;
    }
    case 2:
      // The wide faint strokes and the halo must come before the solid line, which would otherwise
      // be tinted by them. The halo's 112 px square is centred on the route's end: 140 + 56 = 196
      // and 52 + 56 = 108.
      if (!hc) {
        c.StrokeA(g.seg(48, 0, 1), p.PathNumir, 0.07, 14, 0, 0);
        c.StrokeA(g.seg(48, 0, 1), p.PathNumir, 0.2, 5, 0, 0);
        bool dark = p.Dark;
        c.Radial(140, 52, 112, 112, 196, 108, 55,
                 {GradientStop{0, p.PathNumir, dark ? 0.55 : 0.42}, GradientStop{0.3, p.PathNumir, dark ? 0.32 : 0.24},
                  GradientStop{0.6, p.PathNumir, dark ? 0.12 : 0.09}, GradientStop{1, p.PathNumir, 0}});
      }
      c.StrokeA(g.seg(48, 0, 1), p.PathNumir, 1, 2.2, 0, 0);
      if (!hc) {
        comet(c, g, 0.5);
        comet(c, g, 0.86);
      }
      break;
    case 3:
    case 9: {
      // The route breaks at 0.76: solid up to there, dashed beyond.
      DashedRoute(c, g.seg(20, 0.76, 1), route, 1.5);
      c.StrokeA(g.seg(36, 0, 0.76), route, 1, 1.6, 0, 0);
      PointF b = g.at(0.76);
      // The disc of ground hides the line inside the warning ring, so it has to come after the
      // strokes and before the ring.
      c.Circle(b.X, b.Y, 6, ground, 1);
      c.CircleStroke(b.X, b.Y, 6, p.StateWarning, 1, 2, 0, 0);
      break;
    }
    case 4:
    case 10:
      c.StrokeA(g.seg(48, 0, 1), p.PathNumir, 0.75, 1.6, 0, 0);
      break;
    case 7: {
      // Runs backwards: the solid part shrinks from 0.96 to 0.06 as progress goes from 0 to 1, and
      // neither end is quite reached.
      double t = clamp(1 - progress, 0.06, 0.96);
      DashedRoute(c, g.seg(30, t, 1), route, 1.5);
      c.StrokeA(g.seg(30, 0, t), p.PathNumir, 0.75, 1.6, 0, 0);
      PointF b = g.at(t);
      c.Circle(b.X, b.Y, 3, p.PathNumir, 1);
      break;
    }
    default:
      break;
  }
  bool tunnel_dot = mode == 1 || mode == 2 || mode == 6;
  // Drawn after the route so that the ring, about 1.8 thick, covers the line's first few pixels.
  c.Circle(g.x0, g.y0, 5.9, tunnel_dot ? p.PathNumir : p.PathDirect, 1);
  c.Circle(g.x0, g.y0, 4.1, ground, 1);
  c.Text({24, h - 48, 200, 18}, ThisComputer(), p.TextSecondary, windowsui::kAlignLeft, Style(13));
  bool marked = mode == 2 || mode == 4 || mode == 5 || mode == 6;
  if (marked) {
    if (!hc) {
      // The tile and the plate are both centred on the route's end: 165 + 31 = 173 + 23 = 196 and
      // 77 + 31 = 85 + 23 = 108. Moving the end in panelFor() means moving these and the halo as
      // well. The opaque ground hides the end of the line under the tile.
      c.RRect(165, 77, 62, 62, 17, ground, 1);
      c.RRect(165, 77, 62, 62, 17, p.PathNumir, 0.08);
      c.RRectStroke(165, 77, 62, 62, 17, p.PathNumir, 1, 1);
    } else {
      edged(c, {165, 77, 62, 62}, 17, ground, p.PathNumir);
    }
  }
  plate(c, {173, 85, 46, 46}, marked);
}

}  // namespace numir::setup
