#include "cmd/numir-app/draw/kit.h"

#include <cmath>
#include <map>
#include <optional>

#include "internal/base/ascii.h"
#include "internal/winart/winart.h"
#include "internal/windowsui/theme.h"

namespace numir::app {

namespace {

tokens makeDark() {
  tokens t;
  t.dark = true;
  t.surface = rgb(0x0A0B11), t.group = rgb(0x1A1D28), t.tp = rgb(0xE9EBF4), t.ts = rgb(0x9AA0B6);
  t.tt = rgb(0x7F86A0), t.ttCard = rgb(0x9399B0), t.accent = rgb(0x8F94FF), t.accentSoft = rgb(0x1B1D33);
  t.outline = rgb(0x232637), t.outlineStrong = rgb(0x333853), t.ok = rgb(0x4FC98C), t.warn = rgb(0xE0A85C);
  t.pathDirect = rgb(0x858BA2), t.pathNumir = rgb(0x9CA1FF), t.solid = rgb(0x4A50D8), t.ink = rgb(0xFFFFFF);
  t.hairA = 0.08;
  t.cardFill = rgb(0xFFFFFF), t.cardA = 0.05, t.cardRimA = 0.08, t.cardTopA = 0.07;
  t.chipFill = rgb(0x141622), t.chipA = 0.78, t.mchipA = 0.72, t.chipRimA = 0.12;
  t.cometCore = rgb(0xFFFFFF), t.tintA = rgb(0x5B60F0), t.tintB = rgb(0x5C55E6);
  t.tintAA = 0.6, t.tintBA = 0.56, t.glassA = 0.1;
  t.inner = rgb(0x5B60F0);
  t.innerA = 0.5, t.edgeHiA = 0.3, t.rimLitA = 0.5, t.rimTintHiA = 0.5, t.rimTintLoA = 0.14, t.sheenA = 0.04;
  t.sheenTintA = 0.16, t.underA = 0.16, t.glowR = 300, t.litR = 175, t.litK = 0.55;
  t.glowOn = 0.26, t.glowGo = 0.1, t.glowOff = 0.05, t.glowHeld = 0.04;
  t.tickInk = rgb(0x0A0B11), t.rowSub = rgb(0x8B91A9), t.dashed = rgb(0x6B7186), t.chev = rgb(0x8B91A9);
  t.toggleOn = rgb(0x5359E2);
  return t;
}

tokens makeLight() {
  tokens t;
  t.dark = false;
  t.surface = rgb(0xF1F3F8), t.group = rgb(0xFFFFFF), t.tp = rgb(0x12141F), t.ts = rgb(0x454B60);
  t.tt = rgb(0x60667C), t.ttCard = rgb(0x555B70), t.accent = rgb(0x3A3FBF), t.accentSoft = rgb(0xE7E9FA);
  t.outline = rgb(0xD8DCE8), t.outlineStrong = rgb(0xC3C9DA), t.ok = rgb(0x1B7A54), t.warn = rgb(0x8A5200);
  t.pathDirect = rgb(0x767D93), t.pathNumir = rgb(0x4A50D8), t.solid = rgb(0x3A3FBF), t.ink = rgb(0x12141F);
  t.hairA = 0.1;
  t.cardFill = rgb(0xFFFFFF), t.cardA = 0.78, t.cardRimA = 0.09, t.cardTopA = 0;
  t.chipFill = rgb(0xFFFFFF), t.chipA = 0.9, t.mchipA = 0.9, t.chipRimA = 0.14;
  t.cometCore = rgb(0x2B2F9E), t.tintA = rgb(0x3A3FBF), t.tintB = rgb(0x4A47D6);
  t.tintAA = 0.94, t.tintBA = 0.94, t.glassA = 0.86;
  t.inner = rgb(0x3A3FBF);
  t.innerA = 0.32, t.edgeHiA = 1, t.rimLitA = 0.55, t.rimTintHiA = 0.55, t.rimTintLoA = 0.12, t.sheenA = 0.55;
  t.sheenTintA = 0.1, t.underA = 0.14, t.glowR = 150, t.litR = 96, t.litK = 0.42;
  t.glowOn = 0.13, t.glowGo = 0.05, t.glowOff = 0, t.glowHeld = 0;
  t.tickInk = rgb(0xFFFFFF), t.rowSub = rgb(0x555B70), t.dashed = rgb(0x7D8498), t.chev = rgb(0x555B70);
  t.toggleOn = rgb(0x3A3FBF);
  return t;
}

// Exact names, misses kept as none.
std::map<std::string, std::optional<parsedIcon>, std::less<>>& iconCache() {
  static std::map<std::string, std::optional<parsedIcon>, std::less<>> m;
  return m;
}
std::map<std::string, std::optional<parsedFlag>, std::less<>>& flagCache() {
  static std::map<std::string, std::optional<parsedFlag>, std::less<>> m;
  return m;
}

constexpr Colorref kWhite = rgb(0xFFFFFF), kBlack = 0;

}  // namespace

const tokens& darkTokens() {
  static const tokens t = makeDark();
  return t;
}
const tokens& lightTokens() {
  static const tokens t = makeLight();
  return t;
}
const tokens& tok() {
  const windowsui::Palette* p = windowsui::Pal();
  return p && p->Dark ? darkTokens() : lightTokens();
}

const parsedIcon* iconParsed(std::string_view name) {
  auto& m = iconCache();
  if (auto it = m.find(name); it != m.end()) return it->second ? &*it->second : nullptr;
  std::optional<parsedIcon> out;
  if (auto icon = winart::IconByName(name)) {
    out.emplace();
    out->size = icon->size;
    for (const auto& p : icon->paths) {
      auto parsed = windowsui::ParsePath(p.d);
      if (!parsed) continue;
      parsed->EvenOdd = p.even_odd;
      out->paths.push_back(std::move(parsed));
    }
  }
  auto [it, _] = m.emplace(std::string(name), std::move(out));
  return it->second ? &*it->second : nullptr;
}

const parsedFlag* flagParsed(std::string_view code) {
  auto& m = flagCache();
  if (auto it = m.find(code); it != m.end()) return it->second ? &*it->second : nullptr;
  std::optional<parsedFlag> out;
  if (auto f = winart::FlagFor(base::LowerASCII(code))) {
    out.emplace();
    out->size = f->size;
    for (const auto& p : f->paths) {
      auto parsed = windowsui::ParsePath(p.d);
      if (!parsed) continue;
      out->paths.push_back(std::move(parsed));
      out->cols.push_back(rgb(p.rgb));
    }
  }
  auto [it, _] = m.emplace(std::string(code), std::move(out));
  return it->second ? &*it->second : nullptr;
}

size_t iconCacheSize() { return iconCache().size(); }
size_t flagCacheSize() { return flagCache().size(); }

windowsui::TextStyle glassLabelStyle() {
  windowsui::TextStyle st;
  st.Size = 16;
  st.Weight = 600;
  return st;
}

void iconW(Canvas& c, std::string_view name, Colorref col, double x, double y, double size, double alpha,
           double stroke) {
  const parsedIcon* ic = iconParsed(name);
  if (!ic || ic->size <= 0) return;
  double s = size / ic->size;
  for (const auto& p : ic->paths) {
    c.FillPath(p.get(), x, y, s, col, alpha);
    if (stroke > 0) c.StrokePath(p.get(), x, y, s, col, alpha, stroke);
  }
}

void iconC(Canvas& c, std::string_view name, Colorref col, double cx, double cy, double size, double alpha) {
  iconW(c, name, col, cx - size / 2, cy - size / 2, size, alpha, 0);
}

void flag(Canvas& c, std::string_view code, double cx, double cy, double d) {
  const tokens& t = tok();
  double r = d / 2;
  const parsedFlag* f = flagParsed(code);
  if (!f || f->size <= 0) {
    c.Circle(cx, cy, r, t.outlineStrong, 1);
    windowsui::TextStyle st;
    st.Size = 0.36 * d;
    st.Weight = 600;
    int side = windowsui::SatInt(d);
    c.Text({windowsui::SatInt(cx - r), windowsui::SatInt(cy - r), side, side}, base::UpperASCII(code), t.tp,
           windowsui::kAlignCentre, st);
    return;
  }
  bool clipped = c.PushCircle(cx, cy, r);
  double s = d / f->size;
  for (size_t i = 0; i < f->paths.size(); ++i) c.FillPath(f->paths[i].get(), cx - r, cy - r, s, f->cols[i], 1);
  if (clipped) c.PopCircle();
  c.CircleStroke(cx, cy, r + 0.5, t.ink, t.hairA, 1, 0, 0);
}

void markLanes(Canvas& c, double x, double y, double s) {
  auto at = [&](double px, double py) { return windowsui::PointF{x + px * s, y + py * s}; };
  c.Bezier({at(33, 30), at(36, 50), at(44, 68), at(54, 80)}, kMarkLaneOne, 9.5 * s);
  c.Bezier({at(76, 25), at(73, 48), at(65, 68), at(54, 80)}, kMarkLaneTwo, 9.5 * s);
  c.Dot(x + 84 * s, y + 38 * s, 4.2 * s, kMarkLaneTwo);
}

void appIcon(Canvas& c, double x, double y, double size) {
  double r = 24 * size / 108;
  c.RRect(x, y, size, size, r, rgb(0x0A0B11), 1);
  c.RRectStroke(x, y, size, size, r, kBlack, 0.08, 1);
  markLanes(c, x, y, size / 108);
}

void lockMark(Canvas& c, double x, double y) {
  if (tok().dark) {
    markLanes(c, x - 2.8, y - 2.8, 33.6 / 108);
  } else {
    appIcon(c, x, y, 28);
  }
}

void glassButton(Canvas& c, Rect r, int kind, std::string_view label, bool hovered, bool pressed) {
  const tokens& t = tok();
  const double X = r.X, Y = r.Y, W = r.W, H = r.H, R = 18;
  // Vertical gradients run from the top edge to the bottom edge.
  auto vfill = [&](std::vector<windowsui::GradientStop> stops) { c.RRectLinear(X, Y, W, H, R, X, Y, X, Y + H, stops); };
  auto vstroke = [&](double width, std::vector<windowsui::GradientStop> stops) {
    c.RRectStrokeLinear(X, Y, W, H, R, width, X, Y, X, Y + H, stops);
  };
  if (kind == kGlassConnected || kind == kGlassConnecting) {
    if (!t.dark) {
      static constexpr double kShadowA[] = {0.03, 0.025, 0.02, 0.015};
      for (int i = 0; i < 4; ++i) {
        double b = 3 * i + 2;
        c.RRect(X - b / 2, Y + b, W + b, H, R + b / 2, rgb(0x12141F), kShadowA[i]);
      }
    } else if (kind == kGlassConnected) {
      c.RadialEllipse(X - 0.05 * W, Y + H - 9, 1.1 * W, 18, X + W / 2, Y + H, 0.55 * W, 9,
                      {{0, t.inner, t.underA}, {1, t.inner, 0}});
    }
    c.RRect(X, Y, W, H, R, kWhite, t.glassA);
    double a = kind == kGlassConnected ? t.innerA : 0.6 * t.innerA;
    vfill({{0, t.inner, 0}, {0.5, t.inner, 0}, {0.8, t.inner, 0.35 * a}, {1, t.inner, a}});
    vfill({{0, kWhite, t.sheenA}, {0.3, kWhite, 0}, {1, kWhite, 0}});
    if (t.dark) {
      vstroke(kind == kGlassConnected ? 1.5 : 1, {{0, kWhite, t.edgeHiA}, {1, t.pathNumir, t.rimLitA}});
    } else {
      c.RRectStroke(X, Y, W, H, R, rgb(0x12141F), 0.13, 1);
      Colorref lit = rgb(0x6E73E0);
      vstroke(1.5, {{0, lit, 0}, {0.56, lit, 0}, {0.62, lit, 0.8}, {1, lit, 0.8}});
    }
  } else {
    c.RRectLinear(X, Y, W, H, R, X, Y, X + W, Y + H, {{0, t.tintA, t.tintAA}, {1, t.tintB, t.tintBA}});
    vfill({{0, kWhite, t.sheenTintA}, {0.4, kWhite, 0}, {1, kWhite, 0}});
    vstroke(1, {{0, kWhite, t.rimTintHiA}, {1, kWhite, t.rimTintLoA}});
  }
  if (pressed) {
    c.RRect(X, Y, W, H, R, kBlack, 0.12);
  } else if (hovered) {
    c.RRect(X, Y, W, H, R, kWhite, 0.07);
  }
  c.Text(r, label, kind == kGlassAction ? kWhite : t.tp, windowsui::kAlignCentre, glassLabelStyle());
}

void cta(Canvas& c, Rect r, std::string_view label, double radius, bool hovered, bool pressed,
         const windowsui::TextStyle& st) {
  c.RRect(r.X, r.Y, r.W, r.H, radius, tok().solid, 1);
  if (pressed) {
    c.RRect(r.X, r.Y, r.W, r.H, radius, kBlack, 0.14);
  } else if (hovered) {
    c.RRect(r.X, r.Y, r.W, r.H, radius, kWhite, 0.08);
  }
  c.Text(r, label, kWhite, windowsui::kAlignCentre, st);
}

void chevronR(Canvas& c, Colorref col, double x, double y) {
  double s = c.Scale() > 0 ? c.Scale() : 1;
  auto snap = [s](double v) { return std::round(v * s) / s; };  // halves away from zero
  double x0 = snap(x - 2), y0 = snap(y);
  c.StrokeA({{x0, y0 - 4}, {x0 + 4, y0}, {x0, y0 + 4}}, col, 1, 1.5, 0, 0);
}

void glassCard(Canvas& c, Rect r, double radius, bool selected, bool hovered) {
  const tokens& t = tok();
  if (selected) {
    c.RRect(r.X, r.Y, r.W, r.H, radius, t.accentSoft, 1);
    c.RRectStroke(r.X, r.Y, r.W, r.H, radius, t.accent, 1, 1.5);
    return;
  }
  c.RRect(r.X, r.Y, r.W, r.H, radius, t.cardFill, t.cardA);
  if (hovered) c.RRect(r.X, r.Y, r.W, r.H, radius, t.ink, 0.03);
  c.RRectStroke(r.X, r.Y, r.W, r.H, radius, t.ink, t.cardRimA, 1);
  if (t.cardTopA > 0) {
    c.PushClip(r.X + radius / 2, r.Y, r.W - radius, 1);
    c.FillA(r.X, r.Y, r.W, 1, kWhite, t.cardTopA);
    c.PopClip();
  }
}

void tile(Canvas& c, std::string_view icon, Colorref col, double x, double y, double size) {
  bool big = size >= 36;
  c.RRect(x, y, size, size, big ? 10 : 9, col, tok().dark ? 0.16 : 0.12);
  double is = big ? 22.5 : 20;
  iconW(c, icon, col, x + (size - is) / 2, y + (size - is) / 2, is, 1, 0.5);
}

void tick(Canvas& c, double cx, double cy) {
  const tokens& t = tok();
  c.Circle(cx, cy, 9, t.accent, 1);
  iconC(c, "check", t.tickInk, cx, cy, 10, 1);
}

void ring(Canvas& c, double cx, double cy) { c.CircleStroke(cx, cy, 8.25, tok().ttCard, 1, 1.5, 0, 0); }

void cardMark(Canvas& c, Rect r, bool selected) {
  double cx = r.X + r.W - 21, cy = r.Y + 21;
  if (selected) {
    tick(c, cx, cy);
  } else {
    ring(c, cx, cy);
  }
}

void toggle(Canvas& c, bool on, double x, double y) {
  const tokens& t = tok();
  if (on) {
    c.RRect(x, y, 40, 22, 11, t.toggleOn, 1);
    c.Circle(x + 29, y + 11, 8, kWhite, 1);
  } else {
    c.RRectStroke(x, y, 40, 22, 11, t.chev, 1, 1);
    c.Circle(x + 11, y + 11, 6, t.ts, 1);
  }
}

}  // namespace numir::app
