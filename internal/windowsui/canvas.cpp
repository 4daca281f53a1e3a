#include "internal/windowsui/canvas.h"

#include <charconv>
#include <cstdio>
#include <algorithm>
#include <limits>

#include "internal/windowsui/theme.h"

namespace numir::windowsui {

Rect Rect::Union(const Rect& o) const {
  if (empty()) return o;
  if (o.empty()) return *this;
  int64_t x0 = std::min(X, o.X), y0 = std::min(Y, o.Y);
  int64_t x1 = std::max(int64_t(X) + W, int64_t(o.X) + o.W), y1 = std::max(int64_t(Y) + H, int64_t(o.Y) + o.H);
  return {int(x0), int(y0), SatInt(double(x1 - x0)), SatInt(double(y1 - y0))};
}

std::pair<Rect, bool> Canvas::Dirty() const {
  if (!partial_ || offscreen_) return {Rect{}, false};
  int64_t y = int64_t(dirty_.Y) + SatInt(shift_);
  return {Rect{dirty_.X, SatInt(double(y)), dirty_.W, dirty_.H}, true};
}

void Canvas::Mark(Rect box, Colorref left, Colorref right) {
  double f = box.W / 108.0;
  auto at = [&](double x, double y) { return PointF{box.X + f * x, box.Y + f * y}; };
  Bezier({at(33, 30), at(36, 50), at(44, 68), at(54, 80)}, left, 9.5 * f);
  Bezier({at(76, 25), at(73, 48), at(65, 68), at(54, 80)}, right, 9.5 * f);
  Dot(box.X + f * 84, box.Y + f * 38, 4.2 * f, right);
}

void Canvas::Reset(double scale) {
  scale_ = scale;
  d2d_ = false;
  shift_ = 0;
  ox_ = oy_ = 0;
  dirty_ = {};
  partial_ = false;
  offscreen_ = false;
}

void Canvas::BeginD2D(double ox, double oy) {
  d2d_ = true;
  shift_ = 0;
  ox_ = ox;
  oy_ = oy;
}

void Canvas::SetScroll(int scroll_y) { shift_ = scroll_y; }

// GDI fallback.

bool GdiFillShows(double a) { return ClampAlpha(a) >= kGdiFillMinAlpha; }
bool GdiStrokeShows(double a) { return ClampAlpha(a) > 0; }

namespace {
Colorref Blended(Colorref c, double a) { return Blend(Pal()->Surface, c, ClampAlpha(a)); }
// int() of a logical value that GDI takes as a size or position.
int I(double v) { return SatInt(v); }
}  // namespace

int GdiCanvas::px(double v) const { return SatInt(v * scale_ + 0.5); }

int GdiCanvas::rnd(double v) const { return SatInt(std::round(v * scale_)); }

uintptr_t GdiCanvas::own(uintptr_t h) {
  if (h != 0) res_.push_back(h);
  return h;
}

uintptr_t GdiCanvas::pen(double w, Colorref c) { return own(sink_.CreatePen(SatInt(w * scale_ + 0.5), c)); }

void GdiCanvas::Fill(int x, int y, int w, int h, Colorref c) {
  if (w < 1 || h < 1) return;
  uintptr_t brush = own(sink_.CreateSolidBrush(c));
  sink_.FillRect(px(x), px(y), px(double(x) + w), px(double(y) + h), brush);
}

void GdiCanvas::RoundRect(int x, int y, int w, int h, int r, Colorref fill, Colorref border, bool with_border) {
  if (w < 1 || h < 1) return;
  uintptr_t brush = own(sink_.CreateSolidBrush(fill));
  uintptr_t p = pen(1, with_border ? border : fill);
  uintptr_t old_brush = sink_.Select(brush);
  uintptr_t old_pen = sink_.Select(p);
  int e = SatInt(2.0 * r * scale_ + 0.5);
  sink_.RoundRect(px(x), px(y), px(double(x) + w), px(double(y) + h), e, e);
  sink_.Select(old_pen);
  sink_.Select(old_brush);
}

void GdiCanvas::Ring(int x, int y, int w, int h, Colorref c, int width) {
  if (w < 1 || h < 1) return;
  uintptr_t p = pen(width, c);
  uintptr_t old_brush = sink_.Select(sink_.HollowBrush());
  uintptr_t old_pen = sink_.Select(p);
  sink_.Ellipse(px(x), px(y), px(double(x) + w), px(double(y) + h));
  sink_.Select(old_pen);
  sink_.Select(old_brush);
}

void GdiCanvas::FillA(double x, double y, double w, double h, Colorref c, double a) {
  if (!GdiFillShows(a)) return;
  Fill(I(x), I(y), I(std::ceil(w)), I(std::ceil(h)), Blended(c, a));
}

void GdiCanvas::RRect(double x, double y, double w, double h, double r, Colorref c, double a) {
  if (!GdiFillShows(a)) return;
  Colorref b = Blended(c, a);
  RoundRect(I(x), I(y), I(w), I(h), I(r), b, b, false);
}

// The outline alone: what it is drawn around (a focused area under its ring) stays seen.
void GdiCanvas::RRectStroke(double x, double y, double w, double h, double r, Colorref c, double a, double) {
  int X = I(x), Y = I(y), W = I(w), H = I(h);
  if (W < 1 || H < 1 || !GdiStrokeShows(a)) return;
  uintptr_t p = pen(1, Blended(c, a));
  uintptr_t old_brush = sink_.Select(sink_.HollowBrush());
  uintptr_t old_pen = sink_.Select(p);
  int e = SatInt(2.0 * I(r) * scale_ + 0.5);
  sink_.RoundRect(px(X), px(Y), px(double(X) + W), px(double(Y) + H), e, e);
  sink_.Select(old_pen);
  sink_.Select(old_brush);
}

void GdiCanvas::Circle(double cx, double cy, double r, Colorref c, double a) {
  if (GdiFillShows(a)) Dot(cx, cy, r, Blended(c, a));
}

void GdiCanvas::CircleStroke(double cx, double cy, double r, Colorref c, double a, double width, double, double) {
  if (!GdiStrokeShows(a)) return;
  double wd = std::isnan(width) ? 1 : std::max(1.0, width);
  Ring(I(cx - r), I(cy - r), I(2 * r), I(2 * r), Blended(c, a), I(wd));
}

void GdiCanvas::Dot(double cx, double cy, double r, Colorref c) {
  if (!(r > 0)) return;
  uintptr_t brush = own(sink_.CreateSolidBrush(c));
  uintptr_t p = pen(1, c);
  uintptr_t old_brush = sink_.Select(brush);
  uintptr_t old_pen = sink_.Select(p);
  sink_.Ellipse(rnd(cx - r), rnd(cy - r), rnd(cx + r), rnd(cy + r));
  sink_.Select(old_pen);
  sink_.Select(old_brush);
}

void GdiCanvas::Bezier(const std::vector<PointF>& pts, Colorref c, double width) {
  if (pts.size() < 4 || (pts.size() - 1) % 3 != 0) return;
  int w = rnd(std::isnan(width) ? 0 : width);
  uintptr_t p = own(sink_.CreateGeometricPen(w < 1 ? 1 : w, c));
  std::vector<std::pair<int, int>> dev;
  dev.reserve(pts.size());
  for (const auto& pt : pts) dev.push_back({rnd(pt.X), rnd(pt.Y)});
  uintptr_t old_pen = sink_.Select(p);
  sink_.PolyBezier(dev);
  sink_.Select(old_pen);
}

void GdiCanvas::Reset(double scale) {
  Canvas::Reset(scale);
  if (!clips_.empty()) sink_.SetClip(std::nullopt);  // a paint that ended inside a clip
  clips_.clear();
}

void GdiCanvas::gdiPushClip(RectF r) {
  Rect c{px(r.X), px(r.Y), px(r.X + r.W), px(r.Y + r.H)};
  if (!clips_.empty()) {
    const Rect& o = clips_.back();
    c = {std::max(c.X, o.X), std::max(c.Y, o.Y), std::min(c.W, o.W), std::min(c.H, o.H)};
  }
  clips_.push_back(c);
  sink_.SetClip(c);
}

void GdiCanvas::gdiPopClip() {
  if (clips_.empty()) return;
  clips_.pop_back();
  sink_.SetClip(clips_.empty() ? std::nullopt : std::optional<Rect>(clips_.back()));
}

void GdiCanvas::SetScroll(int scroll_y) {
  Canvas::SetScroll(scroll_y);
  sink_.SetViewportOrg(0, -SatInt(std::trunc(scroll_y * scale_ + 0.5)));
}

void GdiCanvas::Release() {
  for (uintptr_t h : res_) sink_.DeleteObject(h);
  res_.clear();
}

// Display list.

std::string Num(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, v);  // shortest text that reads back the same
  return std::string(buf, r.ptr);
}

std::string Hex(Colorref c) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%06X", unsigned(c & 0xFFFFFFu));
  return buf;
}

namespace {
std::string Join(std::initializer_list<std::string> parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += ' ';
    out += p;
  }
  return out;
}
std::string N(int v) { return std::to_string(v); }
}  // namespace

void RecordingCanvas::Fill(int x, int y, int w, int h, Colorref c) {
  add(Join({"Fill", N(x), N(y), N(w), N(h), Hex(c)}));
}
void RecordingCanvas::RoundRect(int x, int y, int w, int h, int r, Colorref fill, Colorref border, bool wb) {
  add(Join({"RoundRect", N(x), N(y), N(w), N(h), N(r), Hex(fill), wb ? Hex(border) : "-"}));
}
void RecordingCanvas::Ring(int x, int y, int w, int h, Colorref c, int width) {
  add(Join({"Ring", N(x), N(y), N(w), N(h), Hex(c), N(width)}));
}
void RecordingCanvas::FillA(double x, double y, double w, double h, Colorref c, double a) {
  add(Join({"FillA", Num(x), Num(y), Num(w), Num(h), Hex(c), Num(a)}));
}
void RecordingCanvas::RRect(double x, double y, double w, double h, double r, Colorref c, double a) {
  add(Join({"RRect", Num(x), Num(y), Num(w), Num(h), Num(r), Hex(c), Num(a)}));
}
void RecordingCanvas::RRectStroke(double x, double y, double w, double h, double r, Colorref c, double a,
                                  double width) {
  add(Join({"RRectStroke", Num(x), Num(y), Num(w), Num(h), Num(r), Hex(c), Num(a), Num(width)}));
}
void RecordingCanvas::Circle(double cx, double cy, double r, Colorref c, double a) {
  add(Join({"Circle", Num(cx), Num(cy), Num(r), Hex(c), Num(a)}));
}
void RecordingCanvas::CircleStroke(double cx, double cy, double r, Colorref c, double a, double width,
                                   double dash, double gap) {
  add(Join({"CircleStroke", Num(cx), Num(cy), Num(r), Hex(c), Num(a), Num(width), Num(dash), Num(gap)}));
}
void RecordingCanvas::Dot(double cx, double cy, double r, Colorref c) {
  add(Join({"Dot", Num(cx), Num(cy), Num(r), Hex(c)}));
}
void RecordingCanvas::Bezier(const std::vector<PointF>& pts, Colorref c, double width) {
  std::string line = "Bezier";
  for (const auto& p : pts) line += " " + Num(p.X) + "," + Num(p.Y);
  add(line + " " + Hex(c) + " " + Num(width));
}
void RecordingCanvas::Reset(double scale) {
  Canvas::Reset(scale);
  add("Reset " + Num(scale));
}
void RecordingCanvas::BeginD2D(double ox, double oy) {
  Canvas::BeginD2D(ox, oy);
  add("BeginD2D " + Num(ox) + " " + Num(oy));
}
void RecordingCanvas::EndD2D() {
  Canvas::EndD2D();
  add("EndD2D");
}
void RecordingCanvas::SetScroll(int scroll_y) {
  Canvas::SetScroll(scroll_y);
  add("Scroll " + N(scroll_y));
}
void RecordingCanvas::Release() { add("Release"); }

std::string RecordingCanvas::Text() const {
  std::string out;
  for (const auto& c : calls_) out += c + "\n";
  return out;
}

}  // namespace numir::windowsui
