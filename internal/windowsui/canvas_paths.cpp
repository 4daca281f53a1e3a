// Paths, strokes, clips, layers, cached pictures and gradients of the canvas: the logic over
// the Direct2D hooks, the GDI fallback and the display list.
#include <algorithm>
#include <charconv>
#include <cmath>

#include "internal/windowsui/canvas.h"
#include "internal/windowsui/theme.h"

namespace numir::windowsui {

namespace {
// Used where a drawing call takes no alpha: the colour is mixed in advance with the palette's
// Surface, whatever is really painted beneath, and the alpha is clamped before the mix.
Colorref BlendedOverSurface(Colorref c, double a) { return Blend(Pal()->Surface, c, ClampAlpha(a)); }
// Rounds halves away from zero into int, saturated.
int RoundAway(double v) { return SatInt(std::round(v)); }
}  // namespace

void Canvas::StrokeLine(const Polyline* l, Colorref c, double a, double width, double dash, double gap) {
  if (!l || l->pts().size() < 2) return;
  // This branch also covers Direct2D running without caches. Stroke has no alpha parameter, so the
  // alpha has to be folded into the colour here.
  if (!withCaches()) return Stroke(l->pts(), BlendedOverSurface(c, a), width, dash, gap);
  if (Handle g = caches_->lineGeometry(*l)) d2dLineGeometry(g, c, a, width, dash, gap);
}

// Three outcomes: GDI fills the path itself, Direct2D with caches fills the cached geometry, and
// Direct2D without caches draws nothing. The geometry is not released here, because the cache
// hands out the same one again.
void Canvas::FillPath(const Path* p, double x, double y, double s, Colorref c, double a) {
  if (!p) return;
  if (!d2d_) return gdiFillPath(*p, x, y, s, c, a);
  if (!caches_) return;
  if (Handle g = caches_->pathGeometry(*p)) d2dPathGeometry(g, true, x, y, s, c, a, 0);
}

void Canvas::StrokePath(const Path* p, double x, double y, double s, Colorref c, double a, double width) {
  // Written as !(s > 0) so that NaN is turned away along with zero and negative scales, which
  // keeps the division below valid.
  if (!p || !withCaches() || !(s > 0)) return;
  // The hook takes the width in path units and the scale s then enlarges it, so it is divided
  // first: a width of 3 at s = 2 is passed as 1.5 and shows as 3 logical px.
  if (Handle g = caches_->pathGeometry(*p)) d2dPathGeometry(g, false, x, y, s, c, a, width / s);
}

void Canvas::PushClip(double x, double y, double w, double h) {
  if (d2d_) d2dPushClip({x, y, w, h}, false);
  else gdiPushClip({x, y, w, h});
}
// Differs from PushClip only under Direct2D, where the clip's edges are aliased instead of
// smoothed; GDI handles both the same way.
void Canvas::PushClipPx(double x, double y, double w, double h) {
  if (d2d_) d2dPushClip({x, y, w, h}, true);
  else gdiPushClip({x, y, w, h});
}
// The pop picks its side by the current mode, not the one at the push, so a clip must be popped
// before Direct2D begins or ends.
void Canvas::PopClip() {
  if (d2d_) d2dPopClip();
  else gdiPopClip();
}

// Whatever can fail is obtained before the push, so false means nothing was pushed and PopCircle
// must not be called. PopCircle keeps no count of its own and would pop someone else's layer.
bool Canvas::PushCircle(double cx, double cy, double r) {
  if (!withCaches()) return false;
  Handle layer = caches_->circleLayer(target());
  if (!layer) return false;
  Handle mask = d2dEllipse(cx, cy, r);
  if (!mask) return false;
  LayerParams p;
  p.mask = mask;
  d2dPushLayer(layer, p);
  d2dRelease(mask);  // the pushed layer holds it
  return true;
}
void Canvas::PopCircle() {
  if (d2d_) d2dPopLayer();
}

bool Canvas::PushAlpha(double alpha) {
  if (!withCaches()) return false;
  // The depth picks the layer, so nested fades do not ask for the one still in use: the outer push
  // asks with depth 0, the inner with 1. The depth grows only once a layer is in hand, so a failed
  // push leaves it unchanged.
  Handle layer = caches_->alphaLayer(target(), alpha_depth_);
  if (!layer) return false;
  ++alpha_depth_;
  LayerParams p;
  p.opacity = ClampAlpha(alpha);
  d2dPushLayer(layer, p);
  return true;
}
void Canvas::PopAlpha() {
  // With no alpha layer open, an extra pop is ignored instead of taking off a layer or driving the
  // depth below zero.
  if (!d2d_ || alpha_depth_ == 0) return;
  d2dPopLayer();
  --alpha_depth_;
}

bool Canvas::PushFade(double x, double y, double w, double h, double x0, double x1) {
  // The test rejects an empty or reversed span and NaN, none of which gives the gradient a
  // direction.
  if (!withCaches() || !(x0 < x1)) return false;
  Handle layer = caches_->fadeLayer(target());
  if (!layer) return false;
  // A horizontal gradient whose alpha runs from 1 at x0 to 0 at x1. Only its alpha matters, since
  // it serves as the layer's opacity brush. The second argument tells the cache whether the target
  // is the window's or a picture's.
  auto brush = caches_->gradient(target(), rt_ == nullptr, false, {float(x0), float(y), float(x1), float(y)},
                                 {{0, 0, 1}, {1, 0, 0}});
  if (!brush.h) return false;
  LayerParams p;
  p.bounded = true;
  p.bounds = {x, y, w, h};
  p.opacity_brush = brush.h;
  d2dPushLayer(layer, p);
  // Only a brush handed over as owned is released here; any other still belongs to the cache and
  // will be used again.
  if (brush.owned) d2dRelease(brush.h);
  return true;
}
void Canvas::PopFade() {
  if (d2d_) d2dPopLayer();
}

// The origin is kept in device pixels and subtracted by the transform, so moving the drawing right
// lowers it: Translate(10, 0) at scale 1.5 takes 15 from ox_. The undo adds the same amounts back
// instead of restoring saved values, so translations may nest. It holds a pointer to this canvas
// and must run while the canvas lives; without Direct2D it does nothing, so callers can call it
// unconditionally.
std::function<void()> Canvas::Translate(double dx, double dy) {
  if (!d2d_) return [] {};
  double mx = dx * scale_, my = dy * scale_;
  ox_ -= mx;
  oy_ -= my;
  d2dApplyTransform();
  return [this, mx, my] {
    ox_ += mx;
    oy_ += my;
    d2dApplyTransform();
  };
}

void Canvas::cached(const std::string& key, RectF r, double opacity, const PaintFn& paint, bool transparent) {
  // A set rt_ means this canvas is already painting a picture, so a picture inside a picture is
  // painted straight into the outer one.
  if (!withCaches() || rt_) return paint(*this);
  Handle window = caches_->res().WindowTarget();
  if (!window) return;
  // The bitmap is sized in device pixels to stay sharp at the current scale: 20 by 10 at scale
  // 1.25 gives 25 by 13, as 12.5 rounds up. An area that rounds to no pixels is not drawn.
  int pw = RoundAway(r.W * scale_), ph = RoundAway(r.H * scale_);
  if (pw < 1 || ph < 1) return;
  Handle bmp = caches_->picture(key, window, pw, ph, transparent, [&](Handle rt) {
    std::unique_ptr<Canvas> sub = d2dPictureCanvas();
    if (!sub) return;
    sub->scale_ = scale_;
    sub->d2d_ = true;
    sub->caches_ = caches_;
    sub->texts_ = texts_;
    // From here target() answers the bitmap instead of the window, and nested pictures take the
    // direct route above.
    sub->rt_ = rt;
    // The origin puts the corner of r at the bitmap's corner, so the paint function uses the same
    // coordinates as on the window: with r.X = 100 at scale 1.25 the origin is 125, and x = 100
    // lands on bitmap column 0. The scale and origin must be set before the transform is applied.
    sub->ox_ = r.X * scale_;
    sub->oy_ = r.Y * scale_;
    sub->d2dApplyTransform();
    paint(*sub);
  });
  // Without a bitmap the content is still painted, directly on this canvas.
  if (!bmp) return paint(*this);
  d2dDrawBitmap(bmp, r, opacity);
}

// Callers must have checked caches_ first. The four numbers in g are the start and end points of a
// linear gradient, or the centre and the two radii of a radial one.
void Canvas::gradient(GradShape shape, RectF box, double r, double width, bool radial, const std::array<float, 4>& g,
                      const std::vector<GradientStop>& stops) {
  auto brush = caches_->gradient(target(), rt_ == nullptr, radial, g, stops);
  if (!brush.h) return;
  d2dGradient(shape, box, r, width, brush.h);
  if (brush.owned) d2dRelease(brush.h);
}

void Canvas::RRectLinear(double x, double y, double w, double h, double r, double x0, double y0, double x1,
                         double y1, const std::vector<GradientStop>& stops) {
  if (stops.empty()) return;
  if (!d2d_) {
    // GDI gets one flat colour, the stop at index size / 2: the middle one of three, but the
    // second of two. The outline version below takes the first stop instead.
    const auto& mid = stops[stops.size() / 2];
    return RRect(x, y, w, h, r, mid.Color, mid.A);
  }
  if (!caches_) return;
  gradient(GradShape::kRRect, {x, y, w, h}, r, 0, false, {float(x0), float(y0), float(x1), float(y1)}, stops);
}

void Canvas::RRectStrokeLinear(double x, double y, double w, double h, double r, double width, double x0, double y0,
                               double x1, double y1, const std::vector<GradientStop>& stops) {
  if (stops.empty()) return;
  if (!d2d_) return RRectStroke(x, y, w, h, r, stops[0].Color, stops[0].A, width);
  if (!caches_) return;
  gradient(GradShape::kRRectStroke, {x, y, w, h}, r, width, false, {float(x0), float(y0), float(x1), float(y1)},
           stops);
}

void Canvas::RadialEllipse(double x, double y, double w, double h, double cx, double cy, double rx, double ry,
                           const std::vector<GradientStop>& stops) {
  // Unlike the linear gradients there is no flat replacement: without Direct2D nothing is drawn.
  if (stops.empty() || !withCaches()) return;
  gradient(GradShape::kRect, {x, y, w, h}, 0, 0, true, {float(cx), float(cy), float(rx), float(ry)}, stops);
}

// GDI fallback.

void GdiCanvas::Stroke(const std::vector<PointF>& pts, Colorref c, double width, double dash, double gap) {
  if (pts.size() < 2) return;
  // A size that rounds to 0 becomes 1, so a line of width 0.3 still shows and a short dash or gap
  // does not vanish. NaN widths and gaps are turned into 0 first and so end up as 1 too; a NaN
  // dash fails the dash > 0 test and gives a solid line.
  auto one = [](int v) { return v == 0 ? 1 : v; };
  int w = one(rnd(std::isnan(width) ? 0 : width));
  uintptr_t p = dash > 0 ? own(sink_.CreateDashedPen(w, c, one(rnd(dash)), one(rnd(std::isnan(gap) ? 0 : gap))))
                         : own(sink_.CreateDashedPen(w, c, 0, 0));
  std::vector<std::pair<int, int>> dev;
  dev.reserve(pts.size());
  for (const auto& pt : pts) dev.push_back({rnd(pt.X), rnd(pt.Y)});
  uintptr_t old = sink_.Select(p);
  sink_.Polyline(dev);
  // The former pen goes back in because GDI cannot delete an object that is still selected, and
  // Release later deletes the one made here.
  sink_.Select(old);
}

void GdiCanvas::StrokeA(const std::vector<PointF>& pts, Colorref c, double a, double width, double dash,
                        double gap) {
  if (!GdiStrokeShows(a)) return;
  Stroke(pts, BlendedOverSurface(c, a), width, dash, gap);
}

// The cap choices are ignored, since the pens Stroke uses have round caps at both ends.
void GdiCanvas::StrokeACaps(const std::vector<PointF>& pts, Colorref c, double a, double width, bool, bool) {
  if (!GdiStrokeShows(a)) return;
  Stroke(pts, BlendedOverSurface(c, a), width, 0, 0);
}

void GdiCanvas::gdiFillPath(const Path& p, double x, double y, double s, Colorref c, double a) {
  if (!GdiFillShows(a)) return;
  std::vector<std::pair<char, std::vector<std::pair<int, int>>>> cmds;
  auto at = [&](float px, float py) {
    // Path units are scaled by s, moved to (x, y), then taken to device pixels and rounded once at
    // the end: 10 with s = 2, x = 5 and scale 1.5 gives 37.5, so 38.
    return std::pair<int, int>{RoundAway((px * s + x) * scale_), RoundAway((py * s + y) * scale_)};
  };
  // The span a hides the alpha a inside this lambda; the brush below uses the alpha again. An
  // operation without coordinates, such as a close, yields an empty point list.
  p.Walk([&](uint8_t op, std::span<const float> a) {
    std::vector<std::pair<int, int>> pts;
    for (size_t i = 0; i + 1 < a.size(); i += 2) pts.push_back(at(a[i], a[i + 1]));
    cmds.push_back({char(op), std::move(pts)});
  });
  uintptr_t brush = own(sink_.CreateSolidBrush(BlendedOverSurface(c, a)));
  uintptr_t old = sink_.Select(brush);
  sink_.FillPathPoly(p.EvenOdd, cmds);
  sink_.Select(old);
}

// Display list.

namespace {
std::string Pts(const std::vector<PointF>& pts) {
  std::string out;
  for (const auto& p : pts) out += " " + Num(p.X) + "," + Num(p.Y);
  return out;
}
std::string H(const void* h) { return "#" + std::to_string(reinterpret_cast<uintptr_t>(h)); }
std::string R(RectF r) { return Num(r.X) + " " + Num(r.Y) + " " + Num(r.W) + " " + Num(r.H); }
// A path's single-precision operand, in its own shortest form.
std::string pathNum(float v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}
}  // namespace

void RecordingCanvas::Stroke(const std::vector<PointF>& pts, Colorref c, double width, double dash, double gap) {
  if (pts.size() < 2) return;
  add("Stroke" + Pts(pts) + " " + Hex(c) + " " + Num(width) + " " + Num(dash) + " " + Num(gap));
}
// Colour and alpha are recorded as given, with none of the skipping or blending that GdiCanvas
// applies.
void RecordingCanvas::StrokeA(const std::vector<PointF>& pts, Colorref c, double a, double width, double dash,
                              double gap) {
  if (pts.size() < 2) return;
  add("StrokeA" + Pts(pts) + " " + Hex(c) + " " + Num(a) + " " + Num(width) + " " + Num(dash) + " " + Num(gap));
}
void RecordingCanvas::StrokeACaps(const std::vector<PointF>& pts, Colorref c, double a, double width,
                                  bool round_start, bool round_end) {
  if (pts.size() < 2) return;
  add("StrokeACaps" + Pts(pts) + " " + Hex(c) + " " + Num(a) + " " + Num(width) + " " +
      (round_start ? "round" : "flat") + " " + (round_end ? "round" : "flat"));
}
void RecordingCanvas::d2dPushLayer(Handle layer, const LayerParams& p) {
  add("PushLayer " + H(layer) + (p.bounded ? " bounds " + R(p.bounds) : "") + (p.mask ? " mask " + H(p.mask) : "") +
      (p.opacity_brush ? " brush " + H(p.opacity_brush) : "") + " opacity " + Num(p.opacity));
}
void RecordingCanvas::d2dPopLayer() { add("PopLayer"); }
void RecordingCanvas::d2dPushClip(RectF r, bool aliased) {
  add(std::string(aliased ? "PushClipPx " : "PushClip ") + R(r));
}
void RecordingCanvas::d2dPopClip() { add("PopClip"); }
void RecordingCanvas::d2dApplyTransform() {
  // Subtracting from 0.0 keeps a zero origin from printing as -0. shift_ is logical and needs the
  // scale, while ox_ and oy_ are device pixels already: scale 1.5, shift 20 and oy_ 4 give -34.
  add("Transform " + Num(scale_) + " " + Num(0.0 - ox_) + " " + Num(0.0 - shift_ * scale_ - oy_));
}
D2dResources::Handle RecordingCanvas::d2dEllipse(double cx, double cy, double r) {
  if (!ellipses_ok) return nullptr;
  add("Ellipse " + Num(cx) + " " + Num(cy) + " " + Num(r));
  // An invented handle that is never null, so PushCircle goes on. Values from 900000 up mark
  // ellipses for d2dRelease, which passes lower ones to the cache's resources; the caches' own
  // handles must therefore stay below that.
  return reinterpret_cast<Handle>(uintptr_t(900000 + calls_.size()));
}
void RecordingCanvas::d2dRelease(Handle h) {
  if (reinterpret_cast<uintptr_t>(h) >= 900000) return add("ReleaseEllipse");
  Canvas::d2dRelease(h);
}
void RecordingCanvas::d2dPathGeometry(Handle g, bool fill, double x, double y, double s, Colorref c, double a,
                                      double width) {
  add(std::string(fill ? "FillGeometry " : "StrokeGeometry ") + H(g) + " at " + Num(x) + "," + Num(y) + " x" +
      Num(s) + " " + Hex(c) + " " + Num(a) + (fill ? "" : " " + Num(width)));
}
void RecordingCanvas::d2dLineGeometry(Handle g, Colorref c, double a, double width, double dash, double gap) {
  add("StrokeLineGeometry " + H(g) + " " + Hex(c) + " " + Num(a) + " " + Num(width) + " " + Num(dash) + " " +
      Num(gap));
}
void RecordingCanvas::d2dDrawBitmap(Handle bmp, RectF r, double opacity) {
  add("DrawBitmap " + H(bmp) + " " + R(r) + " " + Num(opacity));
}
void RecordingCanvas::d2dGradient(GradShape shape, RectF r, double rad, double width, Handle brush) {
  const char* n = shape == GradShape::kRRect ? "FillRRectGradient " : shape == GradShape::kRRectStroke
                                                                          ? "StrokeRRectGradient "
                                                                          : "FillRectGradient ";
  add(n + R(r) + " " + Num(rad) + " " + Num(width) + " " + H(brush));
}
std::unique_ptr<Canvas> RecordingCanvas::d2dPictureCanvas() {
  auto c = std::make_unique<RecordingCanvas>();
  // Points at the outermost recorder, not the parent, because prefix_ already holds the whole
  // indent and going through a parent would add its indent a second time. The pointer is not
  // owned, so the root must outlive the picture's canvas.
  c->root_ = root_ ? root_ : this;
  c->prefix_ = prefix_ + "  ";
  c->text_styles = text_styles;
  c->ellipses_ok = ellipses_ok;
  return c;
}
void RecordingCanvas::gdiFillPath(const Path& p, double x, double y, double s, Colorref c, double a) {
  // The commands follow, so that a renderer of these lists can draw the path.
  std::string line = "gdiFillPath " + std::to_string(p.ops.size()) + " at " + Num(x) + "," + Num(y) + " x" + Num(s) +
                     " " + Hex(BlendedOverSurface(c, a)) + (p.EvenOdd ? " alternate" : " winding");
  p.Walk([&](uint8_t op, std::span<const float> args) {
    line += std::string(" ") + char(op);
    // The first pair follows the operation letter directly and later pairs are set off by
    // semicolons, as in C1,2;3,4;5,6.
    for (size_t i = 0; i + 1 < args.size(); i += 2) line += (i ? ";" : "") + pathNum(args[i]) + "," + pathNum(args[i + 1]);
  });
  add(line);
}

}  // namespace numir::windowsui
