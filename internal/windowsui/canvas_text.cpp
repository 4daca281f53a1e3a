/*
 * Measures and draws text for the canvases. A height is asked of DirectWrite first and worked out
 * with GDI when that gives no answer. The GDI methods share one pattern: select a font, set the
 * letter spacing, call DrawText, then undo both, so that measured and drawn lines agree and the
 * device context is left as found. The recording canvas writes the request down as text instead.
 */
#include <cmath>

#include "internal/base/encoding.h"
#include "internal/windowsui/canvas.h"
#include "internal/windowsui/theme.h"
#include "internal/windowsui/tray.h"

namespace numir::windowsui {

namespace {
// With kDtCalcRect, DrawText paints nothing and writes the measured extent into the rectangle.
constexpr uint32_t kDtCalcRect = 0x400, kDtWordBreak = 0x10, kDtEditControl = 0x2000;
// A wrapped text breaks inside a word that is wider than its box, as DirectWrite does; plain
// DrawText keeps the word whole and the box clips it (a title bound with no-break spaces then
// lost all but its first word while its measure still said one line).
uint32_t wrapFlags(uint32_t a) { return a & kDtWordBreak ? a | kDtEditControl : a; }
}  // namespace

int Canvas::TextHeight(int width, std::string_view text, const TextStyle& st) {
  if (auto h = texts().d2dTextHeight(text, st, scale_, width)) return *h;
  return gdiTextHeight(width, text, st);
}

// The handle goes to own, so callers select the font and put the old one back but do not delete
// it.
uintptr_t GdiCanvas::font(const TextStyle& st) { return own(sink_.MakeFont(gdiFont(st, scale_))); }

void GdiCanvas::Text(Rect r, std::string_view text, Colorref c, Align a, const TextStyle& st) {
  uintptr_t f = font(st);
  uintptr_t old = sink_.Select(f);
  sink_.SetTextColour(c);
  bool kern = st.Kerning != 0;
  if (kern) sink_.SetTextCharacterExtra(SatInt(st.Kerning * scale_));
  // Here the Rect holds left, top, right, bottom. The far edges are added as doubles, so they
  // cannot overflow an int, and are rounded as edges: at 1.5, X 1 and W 3 give 2 and 6.
  Rect ltrb{px(r.X), px(r.Y), px(double(r.X) + r.W), px(double(r.Y) + r.H)};
  sink_.DrawTextUnits(utf16(text), &ltrb, wrapFlags(a));
  // The device context keeps its spacing, so without this the next text would be spread as well.
  if (kern) sink_.SetTextCharacterExtra(0);
  sink_.Select(old);
}

// GDI text has no alpha, so the colour is mixed into the surface first. Unlike a faint fill, faint
// text is still drawn.
void GdiCanvas::TextA(Rect r, std::string_view text, Colorref c, double alpha, Align a, const TextStyle& st) {
  Text(r, text, Blend(Pal()->Surface, c, ClampAlpha(alpha)), a, st);
}

int GdiCanvas::gdiTextHeight(int width, std::string_view text, const TextStyle& st) {
  uintptr_t f = font(st);
  uintptr_t old = sink_.Select(f);
  // Spaced as Text draws it, so that the lines break where the drawn ones do.
  bool kern = st.Kerning != 0;
  if (kern) sink_.SetTextCharacterExtra(SatInt(st.Kerning * scale_));
  // Only the right edge matters going in: it is the wrapping width in pixels. DrawText fills in
  // the bottom.
  Rect ltrb{0, 0, SatInt(width * scale_ + 0.5), 0};
  sink_.DrawTextUnits(utf16(text), &ltrb, wrapFlags(kDtCalcRect | kDtWordBreak));
  if (kern) sink_.SetTextCharacterExtra(0);
  sink_.Select(old);
  // H holds the bottom edge here. Back in logical units, 35 pixels at 1.5 are 23.33, which gives
  // 23.
  return SatInt((double(ltrb.H) - ltrb.Y) / scale_ + 0.5);
}

double GdiCanvas::LineWidth(std::string_view text, const TextStyle& st) {
  uintptr_t f = font(st);
  uintptr_t old = sink_.Select(f);
  bool kern = st.Kerning != 0;
  if (kern) sink_.SetTextCharacterExtra(SatInt(st.Kerning * scale_));
  Rect ltrb{0, 0, 0, 0};
  // Without the word-break flag the line is not wrapped, so the empty rectangle grows to the width
  // of the text.
  sink_.DrawTextUnits(utf16(text), &ltrb, kDtCalcRect | kAlignLeft);
  if (kern) sink_.SetTextCharacterExtra(0);
  sink_.Select(old);
  return (double(ltrb.W) - ltrb.X) / scale_;
}

namespace {
// Names what differs from the defaults, each word with a leading space; a plain style gives an
// empty string. An explicit Weight wins over Bold, and Bold over Medium: Bold with Mono gives "
// w700 mono".
std::string StyleWords(const TextStyle& st) {
  std::string out;
  int weight = st.Weight != 0 ? st.Weight : st.Bold ? 700 : st.Medium ? 500 : 400;
  if (weight != 400) out += " w" + std::to_string(weight);
  if (st.Mono) out += " mono";
  if (st.Face != 0) out += " face" + std::to_string(st.Face);
  if (st.Kerning != 0) out += " kern" + Num(st.Kerning);
  if (st.Line != 0) out += " line" + Num(st.Line);
  return out;
}
}  // namespace

void RecordingCanvas::Text(Rect r, std::string_view text, Colorref c, Align a, const TextStyle& st) {
  if (text_styles) {
    if (std::string w = StyleWords(st); !w.empty()) add("TextStyle" + w);
  }
  add("Text " + std::to_string(r.X) + " " + std::to_string(r.Y) + " " + std::to_string(r.W) + " " +
      std::to_string(r.H) + " " + std::string(text) + " " + Hex(c) + " " + std::to_string(a) + " " + Num(st.Size));
}

// Records the colour and alpha as passed, neither blended nor clamped.
void RecordingCanvas::TextA(Rect r, std::string_view text, Colorref c, double alpha, Align a, const TextStyle& st) {
  if (text_styles) {
    if (std::string w = StyleWords(st); !w.empty()) add("TextStyle" + w);
  }
  add("TextA " + std::to_string(r.X) + " " + std::to_string(r.Y) + " " + std::to_string(r.W) + " " +
      std::to_string(r.H) + " " + std::string(text) + " " + Hex(c) + " " + Num(alpha) + " " + std::to_string(a) +
      " " + Num(st.Size));
}

}  // namespace numir::windowsui
