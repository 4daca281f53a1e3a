// The app's drawing layer over the toolkit's canvas: the dark and light token records every
// painter takes its colours from, the parsed icon and flag caches, and the small painters
// (the mark, the glass power button, buttons, cards, tiles, ticks, the chevron, the switch).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/windowsui/canvas.h"
#include "internal/windowsui/paths.h"

namespace numir::app {

using windowsui::Canvas;
using windowsui::Colorref;
using windowsui::Rect;

// #RRGGBB to the toolkit's order (red in the low byte).
constexpr Colorref rgb(uint32_t rrggbb) {
  return ((rrggbb >> 16) & 0xFF) | (rrggbb & 0xFF00) | ((rrggbb & 0xFF) << 16);
}

struct tokens {
  bool dark = false;
  Colorref surface = 0, group = 0, tp = 0, ts = 0, tt = 0, ttCard = 0, accent = 0, accentSoft = 0, outline = 0,
           outlineStrong = 0, ok = 0, warn = 0, pathDirect = 0, pathNumir = 0, solid = 0, ink = 0;
  double hairA = 0;
  Colorref cardFill = 0;
  double cardA = 0, cardRimA = 0, cardTopA = 0;
  Colorref chipFill = 0;
  double chipA = 0, mchipA = 0, chipRimA = 0;
  Colorref cometCore = 0, tintA = 0, tintB = 0;
  double tintAA = 0, tintBA = 0, glassA = 0;
  Colorref inner = 0;
  double innerA = 0, edgeHiA = 0, rimLitA = 0, rimTintHiA = 0, rimTintLoA = 0, sheenA = 0, sheenTintA = 0,
         underA = 0, glowR = 0, litR = 0, litK = 0, glowOn = 0, glowGo = 0, glowOff = 0, glowHeld = 0;
  Colorref tickInk = 0, rowSub = 0, dashed = 0, chev = 0, toggleOn = 0;
  friend bool operator==(const tokens&, const tokens&) = default;
};

const tokens& darkTokens();
const tokens& lightTokens();
// The record for the toolkit's current palette.
const tokens& tok();

inline constexpr Colorref kMarkLaneOne = rgb(0xB7BDD2), kMarkLaneTwo = rgb(0x8F94FF);

struct parsedIcon {
  double size = 0;
  std::vector<std::shared_ptr<windowsui::Path>> paths;
};
struct parsedFlag {
  double size = 0;
  std::vector<std::shared_ptr<windowsui::Path>> paths;
  std::vector<Colorref> cols;
};

// Parsed once per exact name; a name the art lacks is remembered as none. Window thread only.
const parsedIcon* iconParsed(std::string_view name);
const parsedFlag* flagParsed(std::string_view code);
// Entries in the caches, misses included.
size_t iconCacheSize();
size_t flagCacheSize();

// Glass button kinds: an action, connected, connecting.
inline constexpr int kGlassAction = 0, kGlassConnected = 1, kGlassConnecting = 2;
windowsui::TextStyle glassLabelStyle();

void iconW(Canvas& c, std::string_view name, Colorref col, double x, double y, double size, double alpha,
           double stroke);
void iconC(Canvas& c, std::string_view name, Colorref col, double cx, double cy, double size, double alpha);
void flag(Canvas& c, std::string_view code, double cx, double cy, double d);
void markLanes(Canvas& c, double x, double y, double s);
void appIcon(Canvas& c, double x, double y, double size);
void lockMark(Canvas& c, double x, double y);
void glassButton(Canvas& c, Rect r, int kind, std::string_view label, bool hovered, bool pressed);
void cta(Canvas& c, Rect r, std::string_view label, double radius, bool hovered, bool pressed,
         const windowsui::TextStyle& st);
void chevronR(Canvas& c, Colorref col, double x, double y);
void glassCard(Canvas& c, Rect r, double radius, bool selected, bool hovered);
void tile(Canvas& c, std::string_view icon, Colorref col, double x, double y, double size);
void tick(Canvas& c, double cx, double cy);
void ring(Canvas& c, double cx, double cy);
void cardMark(Canvas& c, Rect r, bool selected);
void toggle(Canvas& c, bool on, double x, double y);

}  // namespace numir::app
