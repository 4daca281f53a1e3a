/*
 * Holds the geometry and timing of the home scene's arcs. Arcs are quadratic curves from s.o, with
 * arcCtl choosing the control point, arcPoint evaluating the curve and endT finding where to stop
 * short of the end bead. The timing functions turn scene seconds into progress, opacity or delays,
 * and accept still and non-finite times.
 */
#include "cmd/numir-app/b_scene.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "cmd/numir-app/b_calm_app.h"

namespace numir::app {

// ---- the painter's memo ----

sceneMemoBox::sceneMemoBox() : p(std::make_unique<sceneMemo>()) {}
// A copied box starts with a fresh memo, so two scenes never share one. A moved-from box holds a
// null pointer until it is assigned again.
sceneMemoBox::sceneMemoBox(const sceneMemoBox&) : p(std::make_unique<sceneMemo>()) {}
sceneMemoBox& sceneMemoBox::operator=(const sceneMemoBox&) {
  p = std::make_unique<sceneMemo>();
  return *this;
}
sceneMemoBox::sceneMemoBox(sceneMemoBox&& o) noexcept : p(std::move(o.p)) {}
sceneMemoBox& sceneMemoBox::operator=(sceneMemoBox&& o) noexcept {
  p = std::move(o.p);
  return *this;
}
sceneMemoBox::~sceneMemoBox() = default;

// ---- timing ----

namespace {

bool finitePt(PointF p) { return std::isfinite(p.X) && std::isfinite(p.Y); }

}  // namespace

PointF arcCtl(const sceneSpec& s, PointF d) {
  if (s.endCtl && s.main && d == s.main->p) return *s.endCtl;
  return {d.X - 0.22 * (d.X - s.o.X), s.o.Y + 0.04 * (d.Y - s.o.Y)};
}

PointF arcPoint(PointF o, PointF c, PointF d, double t) {
  double u = 1 - t;
  return {u * u * o.X + 2 * u * t * c.X + t * t * d.X, u * u * o.Y + 2 * u * t * c.Y + t * t * d.Y};
}

// Bisects for the last t still more than kEndGap from the end; 24 halvings narrow it to about
// 6e-8. Non-finite points give 0, which draws no arc.
double endT(const sceneSpec& s, double x, double y) {
  if (!s.endBead) return 1;
  PointF d{x, y}, c = arcCtl(s, d);
  if (!finitePt(d) || !finitePt(c) || !finitePt(s.o)) return 0;
  double lo = 0, hi = 1;
  for (int i = 0; i < 24; ++i) {
    double m = (lo + hi) / 2;
    PointF p = arcPoint(s.o, c, d, m);
    if (std::hypot(p.X - x, p.Y - y) > kEndGap) lo = m;
    else hi = m;
  }
  return lo;
}

double goHead(double t) {
  // A still or bad time has the head at home, never behind it.
  if (stillTime(t)) return 0;
  return std::min(1.0, std::fmod(t, kGoPass) / kGoDraw);
}

double goF(const sceneSpec& s, double t) {
  double h = goHead(t);
  return s.main ? h * endT(s, s.main->p.X, s.main->p.Y) : h;
}

double goPass(const sceneSpec& s, double t) {
  if (t < 0) return t;
  if (std::isnan(t)) return -1;
  if (s.calm) {
    if (t >= s.calm->goEnd) return kGoPass;
    double u = std::max(0.0, t - s.calm->goAt);
    return std::isfinite(u) ? std::fmod(u, kGoPass) : kGoPass;
  }
  return std::isfinite(t) ? std::fmod(t, kGoPass) : kGoPass;
}

double labelAlpha(const sceneSpec& s, double t) {
  if (s.kind != kKindConnecting || stillTime(t)) return kLabelAlpha;
  return kLabelAlpha * std::clamp((t - kGoDraw) * 4, 0.0, 1.0);
}

double drawOnTime(const sceneSpec& s) { return s.hasF0 ? 0.2 + 0.35 * (1 - s.f0) : 0; }

double handOverDelay(const sceneSpec& s) { return s.hasF0 ? drawOnTime(s) + 0.12 : 0; }

// With f0 = 0 the draw-on takes 0.55 s, the hand-over starts at 0.67 s and a full scene arrives at
// 1.97 s; with f0 = 1 these are 0.2, 0.32 and 1.62.
double arrivalEnd(const sceneSpec& s) { return handOverDelay(s) + (s.lite ? 0.45 : 1.3); }

}  // namespace numir::app

