/*
 * Adjusts the end door's label and route arc by trial: clearOfGroup and liftEndArc try candidates
 * in a fixed order and keep the first that passes. The scene serves as scratch space, so trial
 * values written into it are put back unless a label placement succeeds. liftEndArc samples each
 * curve against the obstacles first and calls approachClear only on those that miss them.
 */
#include "cmd/numir-app/map/end_arc.h"

#include <cmath>

#include "cmd/numir-app/map/grid_layout.h"
#include "cmd/numir-app/map/grid_paint.h"
#include "cmd/numir-app/map/level.h"
#include "cmd/numir-app/scene/painter.h"

namespace numir::app {

namespace {

void liftRelabel(sceneSpec& s, bool flip) {
  s.flip = flip;
  s.stale = true;
}

bool liftInside(PointF q, const RectF& r) {
  return q.X >= r.X && q.X <= r.X + r.W && q.Y >= r.Y && q.Y <= r.Y + r.H;
}

}  // namespace

bool clearOfGroup(mapDoors& d, sceneSpec& s) {
  const doorBead* g = nullptr;
  // With several group beads the last one counts.
  for (const auto& b : d.beads)
    if (b.group) g = &b;
  if (!g || d.frame.W == 0 || !s.main) return true;
  Rect sq = squareI(g->p.X, g->p.Y);
  RectF gb = gridGrow(sq.F(), 2);
  if (!gridOverlaps(gb, d.frame.F())) return true;
  bool left = s.main->left, flip = s.flip;
  const std::pair<bool, bool> tries[] = {{!flip, left}, {flip, !left}, {!flip, !left}};
  for (auto [f, l] : tries) {
    s.main->left = l;
    liftRelabel(s, f);
    auto [box, ok] = endFrame(&s);
    if (ok && !gridOverlaps(box.F(), gb) && box.Y >= 60) {
      d.frame = box;
      return true;
    }
  }
  // The frame was not touched by the failed tries, so only the side and the flip need restoring.
  s.main->left = left;
  liftRelabel(s, flip);
  return false;
}

bool approachClear(sceneSpec& s, PointF p, std::optional<PointF> ctl, const RectF& outer) {
  auto saved = s.endCtl;
  s.endCtl = ctl;
  std::vector<PointF> pts = densify(arcPts(s, p, 0, 1), 1);
  s.endCtl = saved;
  int n = 0;
  // Walks back from the door, skipping its disc, and stops at the first point inside the box, so
  // only the last stretch counts.
  for (size_t i = pts.size(); i-- > 0;) {
    PointF q = pts[i];
    if (std::hypot(q.X - p.X, q.Y - p.Y) <= 11.5) continue;
    if (q.X >= outer.X && q.X < outer.X + outer.W && q.Y >= outer.Y && q.Y < outer.Y + outer.H) break;
    n++;
  }
  return n >= 5;
}

void liftEndArc(const mapDoors& d, sceneSpec& s, const textMeasure& m) {
  s.endCtl.reset();
  if (d.cellH == 0 || d.end < 0 || size_t(d.end) >= d.beads.size() || !s.main) return;
  const doorBead& e = d.beads[size_t(d.end)];
  PointF p = e.p, o = s.o;
  // A NaN end point stops here, as it never equals itself; an infinite one is caught by the
  // distance check.
  if (e.hidden || !(s.main->p == p) || p.Y < o.Y - 24 || !(p.X > o.X)) return;
  std::vector<RectF> obst;
  for (size_t i = 0; i < d.beads.size(); i++) {
    const doorBead& b = d.beads[i];
    if (int(i) == d.end || b.hidden || !b.edge) continue;
    obst.push_back(gridGrow(markerFrame(m, d.area, b), 8));
  }
  if (d.sw[0].W != 0) obst.push_back({d.sw[0].X - 8, d.sw[0].Y - 8, d.sw[0].W + d.sw[1].W + 16, d.sw[0].H + 16});
  auto [zone, has_zone] = endZone(s, d);
  RectF outer = zone.grow(3);
  double dist = std::hypot(p.X - o.X, p.Y - o.Y);
  if (!std::isfinite(dist)) return;
  double want = std::max(16.0, dist / 2);
  // A far or broken point must not cost unbounded samples.
  int n = want < kArcSamplesMax ? int(want) : kArcSamplesMax;
  // The approach is demanded of a lifted arc only where the default curve already has it.
  bool base = has_zone && approachClear(s, p, std::nullopt, outer);
  PointF mid{(o.X + p.X) / 2, (o.Y + p.Y) / 2};
  // The curve's middle rises h / 2 above the chord, so lifts under 10 px are not tried: the door
  // must be at least 125 px away, as 0.16 * 125 / 2 = 10.
  for (double h = 0.16 * dist; h / 2 >= 10; h *= 0.94) {
    for (double k : {0.0, 0.1, 0.2, 0.3, -0.1}) {
      PointF c{mid.X + k * dist, mid.Y - h};
      bool failed = false;
      for (int i = 1; i < n && !failed; i++) {
        double t = double(i) / n, u = 1 - t;
        PointF q{u * u * o.X + 2 * u * t * c.X + t * t * p.X, u * u * o.Y + 2 * u * t * c.Y + t * t * p.Y};
        if (q.Y < 64) failed = true;
        for (const auto& r : obst)
          if (!failed && liftInside(q, r)) failed = true;
      }
      if (failed) continue;
      if (base && !approachClear(s, p, c, outer)) continue;
      s.endCtl = c;
      return;
    }
  }
}

}  // namespace numir::app
