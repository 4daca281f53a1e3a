// The installer's painting kit: its own dark and light themes and the palettes made from
// them, a high-contrast palette from the system colours, and the primitives the wizard's
// pages are drawn with (focus ring, links, boxes, check boxes, buttons, step rows and the
// side panel with its dotted map and route). Every primitive reads its colours when it
// paints, so a theme switch shows on the next paint.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "internal/base/time.h"
#include "internal/windowsui/canvas.h"
#include "internal/windowsui/theme.h"

namespace numir::setup {

using windowsui::Canvas;
using windowsui::Colorref;
using windowsui::Palette;
using windowsui::PointF;
using windowsui::Rect;
using windowsui::TextStyle;

// Colours are 0xRRGGBB here and swapped to COLORREF where they are used.
struct setupTheme {
  bool dark;
  uint32_t ground, raised, sunken, ink, inkSoft, inkQuiet, accent, line, lineStrong, good, warn, pathDirect,
      pathTunnel, pathDead, check, onAccent, cometInk, wash, primaryFrom, primaryTo;
  double primaryFromAlpha, primaryToAlpha, sheenAlpha, rimTopAlpha, rimBottomAlpha, glowRadius, glowFull,
      glowWork, glowCalm, glowFault;
};
const setupTheme& darkTheme();
const setupTheme& lightTheme();
// The record in force: dark when the toolkit's palette is dark.
const setupTheme& theme();

// 0xRRGGBB to COLORREF.
constexpr Colorref swapRB(uint32_t rgb) { return ((rgb & 0xFF) << 16) | (rgb & 0xFF00) | ((rgb >> 16) & 0xFF); }

// Package colours, the same in every theme.
inline constexpr Colorref plateGround = swapRB(0x0A0B11), plateInk = swapRB(0xB7BDD2),
                          plateAccent = swapRB(0x8F94FF), white = 0xFFFFFF, black = 0x000000;

// The system colour indexes the kit reads.
inline constexpr int kColorWindow = 5, kColorWindowText = 8, kColorHighlight = 13, kColorHighlightText = 14,
                     kColorGrayText = 17, kColorHotLight = 26;

// GetSysColor on Windows; a fixed black-on-white set here.
Colorref sysColor(int index);
// What the kit asks of the system; tests give their own.
struct PaintSystem {
  std::function<bool()> high_contrast;      // the toolkit's HighContrast
  std::function<Colorref(int)> sys_color;  // sysColor
  base::Clock* clock = nullptr;            // the process's clock
};
// Empty functions and a null clock restore the process's; the high-contrast cache is reset.
void SetPaintSystemForTesting(PaintSystem s);

Palette palFrom(const setupTheme& t);
// Whether a high-contrast theme is on, asked of the system at most every 500 ms.
bool highContrast();
// The palette in force: the high-contrast one, else the dark or light one.
Palette pp();

Colorref quiet();
Colorref dim();
Colorref linkInk();
Colorref panelGround();
Colorref warnSoft();
Colorref group();

void paintFocus(Canvas& c, Rect r, int radius);
void edged(Canvas& c, Rect r, int radius, Colorref fill, Colorref outline);
void paintLink(Canvas& c, Rect r, std::string_view text, Colorref ink, bool underline, const TextStyle& st);
void box(Canvas& c, Rect r, std::string_view head, std::string_view body, bool warn, int head_height);
void paintCheck(Canvas& c, int x, int y, bool ticked);
// kind: 0 filled primary, 1 and 2 outlined, 3 outlined with an accent rim.
void paintButton(Canvas& c, Rect r, std::string_view label, int kind, bool hot, bool pressed, bool disabled);
void stepLine(Canvas& c, Rect r, std::string_view label, int state, std::string_view side);
void ring(Canvas& c, Colorref ink, double cx, double cy, double radius, double width);
// A one-line width estimate that needs no text layout.
int textW(std::string_view text, int size, bool bold);

// The side panel's route, a quadratic curve from the computer to the mark.
struct panelGeom {
  double h, x0, y0, x1, y1, x2, y2;
  PointF at(double t) const;
  double dist(double x, double y) const;
  std::vector<PointF> seg(int n, double t0, double t1) const;
};
panelGeom panelFor(double h);
// x, y and alpha of every dot of the panel's map.
const std::vector<std::array<float, 3>>& panelDots();

double clamp(double v, double lo, double hi);
double glowAlpha(int mode);
void comet(Canvas& c, const panelGeom& g, double t);
void plate(Canvas& c, Rect r, bool active);
void paintPanel(Canvas& c, int h, int mode, double progress);

}  // namespace numir::setup
