/*
 * Paints one map scene from a sceneSpec: a field of land dots, a curved route from s.o to the door
 * s.main, the door itself and its label or pill, all moved by a time t. handOver links the
 * outgoing scene first; then paintGround draws the cached still layers, cross-fading from the old
 * scene, and paintLive adds what changes from frame to frame. movingRectsInto reports which
 * rectangles a given t touches. Keep-out boxes, cut arcs, dots and cache keys are worked out once
 * and held in the spec's memo, so its geometry must be settled before the first call that reads
 * it.
 */
#include "cmd/numir-app/scene/painter.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "cmd/numir-app/draw/kit.h"
#include "cmd/numir-app/motion/calm_app.h"
#include "internal/base/ascii.h"
#include "internal/base/format.h"
#include "internal/maplayout/spread.h"
#include "internal/winart/winart.h"

namespace numir::app {

// The map's pure layout (internal/maplayout) is named unqualified here.
using namespace maplayout;

// ---- the painter's memo ----

sceneMemoBox::sceneMemoBox() : p(std::make_unique<sceneMemo>()) {}
// A copied spec starts with an empty memo instead of sharing or cloning the old one. The copy can
// then be given other geometry without picking up boxes, arcs or keys that were worked out for its
// source.
sceneMemoBox::sceneMemoBox(const sceneMemoBox&) : p(std::make_unique<sceneMemo>()) {}
// Assignment also drops the target's memo, so references handed out earlier by keepBoxes,
// clearRects, cacheKey or arcLineOf for the target dangle afterwards.
sceneMemoBox& sceneMemoBox::operator=(const sceneMemoBox&) {
  p = std::make_unique<sceneMemo>();
  return *this;
}
// A move carries the computed memo along, and the source box is left with a null p until it is
// assigned again.
sceneMemoBox::sceneMemoBox(sceneMemoBox&& o) noexcept : p(std::move(o.p)) {}
sceneMemoBox& sceneMemoBox::operator=(sceneMemoBox&& o) noexcept {
  p = std::move(o.p);
  return *this;
}
sceneMemoBox::~sceneMemoBox() = default;

// ---- timing ----

namespace {

bool sceneFinitePt(PointF p) { return std::isfinite(p.X) && std::isfinite(p.Y); }

}  // namespace

// Control point of the quadratic curve from s.o to d. By default it sits 22% of the way back from
// d horizontally and 4% off the origin's height: o (0,0) and d (100,50) give (78,2), so the route
// leaves almost level and bends late. endCtl replaces this only when d is exactly the main door's
// point; a curve to another point keeps the default.
PointF arcCtl(const sceneSpec& s, PointF d) {
  if (s.endCtl && s.main && d == s.main->p) return *s.endCtl;
  return {d.X - 0.22 * (d.X - s.o.X), s.o.Y + 0.04 * (d.Y - s.o.Y)};
}

// Quadratic Bezier point: t = 0 gives o and t = 1 gives d. t is not clamped, so callers that must
// not run behind the origin drop negative values themselves.
PointF arcPoint(PointF o, PointF c, PointF d, double t) {
  double u = 1 - t;
  return {u * u * o.X + 2 * u * t * c.X + t * t * d.X, u * u * o.Y + 2 * u * t * c.Y + t * t * d.Y};
}

// Finds by bisection the parameter where the route stops, kEndGap away from the end bead's centre;
// without an end bead it runs the full way to 1. 24 halvings narrow t to about 6e-8. lo only moves
// to points still outside the gap, so the returned stop does not enter it, and a route lying
// wholly inside the gap yields 0.
double endT(const sceneSpec& s, double x, double y) {
  if (!s.endBead) return 1;
  PointF d{x, y}, c = arcCtl(s, d);
  if (!sceneFinitePt(d) || !sceneFinitePt(c) || !sceneFinitePt(s.o)) return 0;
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
  // The head reaches 1 after kGoDraw seconds of a pass, and the min holds it there until fmod
  // starts the next pass.
  return std::min(1.0, std::fmod(t, kGoPass) / kGoDraw);
}

// Scales the head by endT, so a finished draw stops at the end bead's gap instead of at the door's
// centre.
double goF(const sceneSpec& s, double t) {
  double h = goHead(t);
  return s.main ? h * endT(s, s.main->p.X, s.main->p.Y) : h;
}

// Folds scene time into the time within one pass. Negative times come back unchanged and NaN
// becomes -1, so goHead still treats them as still. With a calm window the pass waits at 0 until
// goAt, and from goEnd on the result is kGoPass, which stands for a finished pass: goHead folds it
// back to 0.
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

// Only a connecting scene animates its label: it stays hidden until kGoDraw, then fades in over a
// quarter of a second. t is not folded into passes here, so the label comes in once and stays
// through later passes.
double labelAlpha(const sceneSpec& s, double t) {
  if (s.kind != kKindConnecting || stillTime(t)) return kLabelAlpha;
  return kLabelAlpha * std::clamp((t - kGoDraw) * 4, 0.0, 1.0);
}

// Seconds needed to draw the part of the route the previous scene had not reached. f0 = 0.4 gives
// 0.2 + 0.35 * 0.6 = 0.41; a complete route still gets 0.2.
double drawOnTime(const sceneSpec& s) { return s.hasF0 ? 0.2 + 0.35 * (1 - s.f0) : 0; }

// Adds a 0.12 s beat after the line lands, which paintOnPoint uses for the door's swell. It
// divides by this difference, so the beat has to stay above zero.
double handOverDelay(const sceneSpec& s) { return s.hasF0 ? drawOnTime(s) + 0.12 : 0; }

// The 1.3 s must outlast the slowest arrival effect: the arrival dots end 1.15 s after the delay
// and the last ring at 0.15 * 2 + 0.9 = 1.2 s. paintGround and paintLive both switch at this
// moment, so they have to keep using the same value.
double arrivalEnd(const sceneSpec& s) { return handOverDelay(s) + (s.lite ? 0.45 : 1.3); }

}  // namespace numir::app

// ---- arcs ----

namespace numir::app {

namespace {

// Whole pixels, truncated toward zero, with absurd values held to a bounded range.
int sceneTruncPx(double v) {
  // NaN passes through clamp, and casting it to int is undefined, so it is caught first. The bound
  // of 1e9 leaves room for callers to add their margins without overflowing an int.
  if (std::isnan(v)) return 0;
  return static_cast<int>(std::clamp(v, -1e9, 1e9));
}

// The hundredth of a pixel of slack lets resampled end points still match the arc's own ends,
// which is how a real end is told from one made by a cut.
bool sceneSamePt(PointF a, PointF b) { return std::abs(a.X - b.X) < 0.01 && std::abs(a.Y - b.Y) < 0.01; }

double sceneDistToBox(PointF p, const RectF& b) {
  double dx = std::max({b.X - p.X, 0.0, p.X - (b.X + b.W)});
  double dy = std::max({b.Y - p.Y, 0.0, p.Y - (b.Y + b.H)});
  return std::hypot(dx, dy);
}

bool sceneIsEndBead(const doorLayerPort& l, size_t i) { return l.beads[i].end || static_cast<int>(i) == l.end; }

// At most this many samples per segment, so a runaway scale stays bounded.
constexpr double kSceneMaxSamples = 4096;

// The peek filter of grid mode: stubs of a run that peek out just beyond a door bead go.
void scenePeekFilter(const sceneSpec& s, const std::vector<PointF>& arc, std::vector<std::vector<PointF>>& runs,
                bool& dropped) {
  // Works run by run. The run's bounding box is a cheap first test for beads within 9.75 px; only
  // then is the run resampled finely and each sample marked covered or not. Uncovered stretches at
  // the two ends go when they are shorter than 20 px, while the stretch between the first and last
  // covered samples stays whole.
  if (!s.doorsOn || arc.empty()) return;
  PointF first = arc.front(), E = arc.back();
  std::vector<std::vector<PointF>> out;
  for (auto& run : runs) {
    RectF box{run[0].X, run[0].Y, 0, 0};
    double x1 = run[0].X, y1 = run[0].Y;
    for (const auto& p : run) {
      box.X = std::min(box.X, p.X), box.Y = std::min(box.Y, p.Y);
      x1 = std::max(x1, p.X), y1 = std::max(y1, p.Y);
    }
    box.W = x1 - box.X, box.H = y1 - box.Y;
    std::vector<PointF> nearby;
    for (const auto& b : s.doorsOn->beads) {
      if (b.hidden || b.shelf || b.group) continue;
      // A bead at the arc's own end point is left out, otherwise the last piece of route leading
      // into it could be trimmed.
      if (std::hypot(b.p.X - E.X, b.p.Y - E.Y) <= 1) continue;
      if (sceneDistToBox(b.p, box) <= 9.75) nearby.push_back(b.p);
    }
    if (nearby.empty()) {
      out.push_back(std::move(run));
      continue;
    }
    std::vector<PointF> dense = densify(run, 1);
    std::vector<bool> covered(dense.size(), false);
    for (size_t i = 0; i < dense.size(); ++i) {
      for (const auto& q : nearby) {
        if (std::hypot(dense[i].X - q.X, dense[i].Y - q.Y) <= 9.75) {
          covered[i] = true;
          break;
        }
      }
    }
    std::vector<bool> drop(dense.size(), false);
    bool any = false;
    auto stretchLen = [&](size_t a, size_t b) {
      double l = 0;
      for (size_t i = a; i < b; ++i) l += std::hypot(dense[i + 1].X - dense[i].X, dense[i + 1].Y - dense[i].Y);
      return l;
    };
    // An end that coincides with the arc's true start or finish is kept however short it is; only
    // ends created by a cut can be stubs.
    bool own_start = sceneSamePt(dense.front(), first), own_end = sceneSamePt(dense.back(), E);
    size_t firstCov = dense.size(), lastCov = 0;
    for (size_t i = 0; i < dense.size(); ++i) {
      if (covered[i]) {
        firstCov = std::min(firstCov, i);
        lastCov = i;
      }
    }
    // Beads were picked by the bounding box, so one can be near the box of a bent run and yet
    // touch no sample. firstCov still at dense.size() signals that case.
    if (firstCov == dense.size()) {
      // One uncovered stretch that is the whole run.
      if (!own_start && !own_end && stretchLen(0, dense.size() - 1) < 20) {
        std::fill(drop.begin(), drop.end(), true);
        any = true;
      }
    } else {
      // With samples 1 px apart and the first covered one at index 12, the stretch 0 to 11 is 11
      // px long and is dropped. The covered samples themselves stay.
      if (firstCov > 0 && !own_start && stretchLen(0, firstCov - 1) < 20) {
        for (size_t i = 0; i < firstCov; ++i) drop[i] = true;
        any = true;
      }
      if (lastCov + 1 < dense.size() && !own_end && stretchLen(lastCov + 1, dense.size() - 1) < 20) {
        for (size_t i = lastCov + 1; i < dense.size(); ++i) drop[i] = true;
        any = true;
      }
    }
    if (!any) {
      out.push_back(std::move(run));
      continue;
    }
    dropped = true;
    std::vector<PointF> cur;
    // Runs one index past the end so the last piece is flushed by the same branch as the others.
    // Single points are discarded because they make no line.
    for (size_t i = 0; i <= dense.size(); ++i) {
      if (i == dense.size() || drop[i]) {
        if (cur.size() > 1) out.push_back(std::move(cur));
        cur.clear();
      } else {
        cur.push_back(dense[i]);
      }
    }
  }
  runs = std::move(out);
}

// Lets the door layer split or dim a stroke. Without such a hook, paint is called once at full
// level with a null piece, which tells strokeDim to stroke the whole line.
void sceneDimVia(const sceneSpec& s, const std::vector<PointF>& path, double width, bool fine, bool thick,
            const dimPaint& paint) {
  if (s.doorsOn && s.doorsOn->dimStroke) return s.doorsOn->dimStroke(path, width, fine, thick, paint);
  paint(nullptr, 1);
}

}  // namespace

// Samples the stretch t0 to t1 at 56 segments per unit of t, and no fewer than 4: the full arc
// gives 57 points, while 0 to 0.05 asks for 2.8 and gets 5 points. Non-finite input gives an empty
// list, so callers must cope with fewer than two points.
std::vector<PointF> arcPts(const sceneSpec& s, PointF d, double t0, double t1) {
  PointF c = arcCtl(s, d);
  if (!sceneFinitePt(d) || !sceneFinitePt(c) || !sceneFinitePt(s.o) || !std::isfinite(t0) || !std::isfinite(t1)) return {};
  int n = static_cast<int>(std::clamp(56 * (t1 - t0), 4.0, 56.0 * 1024));
  std::vector<PointF> out;
  out.reserve(n + 1);
  for (int j = 0; j <= n; ++j) out.push_back(arcPoint(s.o, c, d, t0 + j * (t1 - t0) / n));
  return out;
}

std::vector<std::vector<PointF>> arcs(const sceneSpec& s) {
  switch (s.kind) {
    case kKindOff:
    case kKindConnected:
    case kKindConnecting:
    case kKindUpdate:
      if (!s.main) return {};
      return {arcPts(s, s.main->p, 0, 1)};
    case kKindHeld:
    // These two kinds can have a route without a door; it then aims at s.tip.
    case kKindNoService: return {arcPts(s, s.main ? s.main->p : s.tip, 0, 1)};
    default: return {};
  }
}

double runLen(const std::vector<PointF>& pts) {
  double l = 0;
  for (size_t i = 1; i < pts.size(); ++i) l += std::hypot(pts[i].X - pts[i - 1].X, pts[i].Y - pts[i - 1].Y);
  return l;
}

// True only for a run with cuts at both ends. A run that touches either true end of the arc does
// not count as a loose piece.
bool betweenCuts(const std::vector<PointF>& run, const std::vector<PointF>& arc) {
  if (run.empty() || arc.empty()) return false;
  return !sceneSamePt(run.front(), arc.front()) && !sceneSamePt(run.back(), arc.back());
}

// Splits an arc into the runs outside the keep-out boxes, testing points at most about 2 px apart:
// a 7 px segment gets ceil(3.5) = 4 samples, 1.75 px apart. When cut comes back false nothing was
// removed, and callers keep their original points instead of these resampled ones.
arcRunsOut arcRuns(sceneSpec& s, const std::vector<PointF>& arc) {
  arcRunsOut out;
  std::vector<PointF> cur;
  auto sample = [&](PointF p) {
    if (inKeep(s, p.X, p.Y)) {
      if (cur.size() > 1) out.runs.push_back(std::move(cur));
      cur.clear();
      out.cut = true;
    } else {
      cur.push_back(p);
    }
  };
  for (size_t i = 0; i + 1 < arc.size(); ++i) {
    PointF P = arc[i], Q = arc[i + 1];
    double L = std::hypot(Q.X - P.X, Q.Y - P.Y);
    double m = std::ceil(L / 2);
    int n = std::isfinite(m) ? static_cast<int>(std::clamp(m, 1.0, kSceneMaxSamples)) : 1;
    // j stops short of n because Q is the first sample of the next segment; only the last segment
    // adds its own end point.
    for (int j = 0; j < n; ++j) sample({P.X + (Q.X - P.X) * j / n, P.Y + (Q.Y - P.Y) * j / n});
    if (i + 2 == arc.size()) sample(Q);
  }
  if (arc.size() == 1) sample(arc[0]);
  if (cur.size() > 1) out.runs.push_back(std::move(cur));
  if (!s.grid) return out;
  // In grid mode loose pieces under 20 px between two cuts go first, then the peek filter trims
  // what is left beside beads. Its removals also count as a cut, or callers would draw the
  // untrimmed arc.
  if (out.cut) {
    std::erase_if(out.runs, [&](const auto& r) { return betweenCuts(r, arc) && runLen(r) < 20; });
  }
  bool dropped = false;
  scenePeekFilter(s, arc, out.runs, dropped);
  out.cut = out.cut || dropped;
  return out;
}

// Memoised cut arc with ready-made polylines, matched on exact d, t0 and t1. Entries are held by
// pointer, so a returned reference survives later additions to the list. keepGrow is not part of
// the key, so this has to run while it is 0, which strokeArc restores whenever it returns.
const arcLine& arcLineOf(sceneSpec& s, PointF d, double t0, double t1) {
  // Bad input is never remembered: NaN keys would never match and grow the memo every frame.
  static const arcLine kNone;
  if (!sceneFinitePt(d) || !std::isfinite(t0) || !std::isfinite(t1)) return kNone;
  auto& lines = s.memo.get().arcLines;
  for (const auto& l : lines) {
    if (l->p.X == d.X && l->p.Y == d.Y && l->t0 == t0 && l->t1 == t1) return *l;
  }
  auto e = std::make_unique<arcLine>();
  e->p = d, e->t0 = t0, e->t1 = t1;
  std::vector<PointF> pts = arcPts(s, d, t0, t1);
  std::vector<std::vector<PointF>> runs;
  arcRunsOut cut;
  if (!keepBoxes(s).empty()) cut = arcRuns(s, pts);
  if (cut.cut) runs = std::move(cut.runs);
  else runs.push_back(std::move(pts));
  for (auto& r : runs) {
    // lines, boxes and runs are read with one shared index, so a short run must be skipped before
    // any of the three pushes. r is moved away last because the polyline and the box are built
    // from it.
    if (r.size() < 2) continue;
    double x0 = r[0].X, y0 = r[0].Y, x1 = x0, y1 = y0;
    for (const auto& p : r) {
      x0 = std::min(x0, p.X), y0 = std::min(y0, p.Y), x1 = std::max(x1, p.X), y1 = std::max(y1, p.Y);
    }
    e->lines.push_back(windowsui::NewPolyline(r));
    // Four pixels of margin per side plus one for truncation: x from 10.6 to 20.2 gives left 6 and
    // width 18, so the box ends at 24. That covers the thin strokes drawn through strokeArcKept.
    e->boxes.push_back({sceneTruncPx(x0) - 4, sceneTruncPx(y0) - 4, sceneTruncPx(x1 - x0) + 9, sceneTruncPx(y1 - y0) + 9});
    e->runs.push_back(std::move(r));
  }
  lines.push_back(std::move(e));
  return *lines.back();
}

// For arcs that do not change between frames: it reuses the memoised polylines and skips runs
// outside the clip. A route whose head moves goes through strokeArc instead, since each new t1
// would add another memo entry.
void strokeArcKept(sceneSpec& s, Canvas& c, Colorref col, PointF d, double t0, double t1, double a, double width,
                   double dash, double gap) {
  const arcLine& l = arcLineOf(s, d, t0, t1);
  for (size_t i = 0; i < l.runs.size(); ++i) {
    const Rect& b = l.boxes[i];
    if (!meetsClip(s, b.X, b.Y, double(b.X) + b.W, double(b.Y) + b.H)) continue;
    const windowsui::Polyline* line = l.lines[i].get();
    sceneDimVia(s, l.runs[i], width, false, false, [&](const std::vector<PointF>*, double level) {
      c.StrokeLine(line, col, a * level, width, dash, gap);
    });
  }
}

// A given piece is stroked as it is. A null piece means the whole line, whose cut ends are
// softened by strokeRamped only for solid strokes; dashed ones ignore cutEnds.
void strokeDim(sceneSpec& s, Canvas& c, const std::vector<PointF>& pts, Colorref col, double a, double width,
               double dash, double gap) {
  sceneDimVia(s, pts, width, dash == 0, s.keepGrow > 0, [&](const std::vector<PointF>* piece, double level) {
    if (piece) return c.StrokeA(*piece, col, a * level, width, dash, gap);
    if (dash == 0 && (s.cutEnds[0] || s.cutEnds[1])) {
      return strokeRamped(c, pts, col, a * level, width, s.cutEnds[0], s.cutEnds[1]);
    }
    c.StrokeA(pts, col, a * level, width, dash, gap);
  });
}

void strokeArc(sceneSpec& s, Canvas& c, const std::vector<PointF>& pts, Colorref col, double a, double width,
               double dash, double gap) {
  if (pts.size() < 2) return;
  // The destructor puts keepGrow back to 0 on every return path. Left set, it would widen the
  // boxes for later strokes and spoil arcs memoised by arcLineOf.
  struct growFor {
    sceneSpec& s;
    ~growFor() { s.keepGrow = 0; }
  } reset{s};
  if (s.grid && width > 2.2) s.keepGrow = 0.5 * width - 1.1;
  if (keepBoxes(s).empty() && !endNameAside(s)) return strokeDim(s, c, pts, col, a, width, dash, gap);
  arcRunsOut r = arcRuns(s, pts);
  if (!r.cut) return strokeDim(s, c, pts, col, a, width, dash, gap);
  for (const auto& run : r.runs) {
    // Only the widened glow strokes get softened ends, and only where a run ends at a cut. The
    // flags are cleared after each run so that they do not carry over to the next stroke.
    bool ends = s.grid && s.keepGrow > 0;
    if (ends) {
      s.cutEnds[0] = !sceneSamePt(run.front(), pts.front());
      s.cutEnds[1] = !sceneSamePt(run.back(), pts.back());
    }
    strokeDim(s, c, run, col, a, width, dash, gap);
    s.cutEnds[0] = s.cutEnds[1] = false;
  }
}

// Fades the chosen ends in three steps of 25, 50 and 75% over at most 6 px. A 40 px line ramped at
// both ends has g = 6 and full strength from 6 to 34; a 16 px line has g = 4 and full strength
// from 4 to 12, so ramps take at most half the length.
void strokeRamped(Canvas& c, const std::vector<PointF>& pts, Colorref col, double a, double width, bool ramp_start,
                  bool ramp_end) {
  std::vector<PointF> d = densify(pts, 1);
  if (d.size() < 2) return;
  std::vector<double> L(d.size(), 0);
  for (size_t i = 1; i < d.size(); ++i) L[i] = L[i - 1] + std::hypot(d[i].X - d[i - 1].X, d[i].Y - d[i - 1].Y);
  double F = L.back();
  int k = int(ramp_start) + int(ramp_end);
  double g = k == 0 ? 6 : std::min(6.0, F / (2 * k));
  // A line of zero length has no room for ramps and is stroked plainly.
  if (!(g > 0)) return c.StrokeA(d, col, a, width, 0, 0);
  struct span {
    double l0, l1, f;
  };
  std::vector<span> spans;
  if (ramp_start) {
    for (int i = 0; i < 3; ++i) spans.push_back({g * i / 3, g * (i + 1) / 3, 0.25 * (i + 1)});
  }
  double m0 = ramp_start ? g : 0, m1 = ramp_end ? F - g : F;
  if (m1 > m0) spans.push_back({m0, m1, 1});
  if (ramp_end) {
    for (int i = 0; i < 3; ++i) spans.push_back({F - g + g * i / 3, F - g + g * (i + 1) / 3, 0.75 - 0.25 * i});
  }
  std::erase_if(spans, [](const span& sp) { return sp.l1 - sp.l0 < 1e-6; });
  // Finds the point at distance l along the line by interpolating between samples. If rounding
  // puts l past the total, the last point is used.
  auto at = [&](double l) {
    for (size_t i = 0; i < L.size(); ++i) {
      if (L[i] >= l) {
        if (i == 0) return d[0];
        double seg = L[i] - L[i - 1], f = seg > 0 ? (l - L[i - 1]) / seg : 0;
        return PointF{d[i - 1].X + (d[i].X - d[i - 1].X) * f, d[i - 1].Y + (d[i].Y - d[i - 1].Y) * f};
      }
    }
    return d.back();
  };
  for (size_t k2 = 0; k2 < spans.size(); ++k2) {
    const span& sp = spans[k2];
    std::vector<PointF> line{at(sp.l0)};
    for (size_t i = 0; i < d.size(); ++i) {
      if (L[i] > sp.l0 && L[i] < sp.l1) line.push_back(d[i]);
    }
    line.push_back(at(sp.l1));
    // The two flags are true only at the line's own ends that do not ramp. Joints between spans
    // get false, since the neighbours there share a point and differ in alpha.
    c.StrokeACaps(line, col, a * sp.f, width, k2 == 0 && !ramp_start, k2 + 1 == spans.size() && !ramp_end);
  }
}

double cometDim(const sceneSpec& s, PointF p, double r) {
  if (!s.doorsOn || !s.doorsOn->endZoneAt) return 1;
  return s.doorsOn->endZoneAt(p, r).value_or(1);
}

// Draws a comet as 23 growing dots from h - trail up to h, then a halo and a core at the head.
// Halfway along, at i = 11, a dot has radius 1.6 and alpha 0.425 before strength and dimming. In
// grid mode each dot is tested on its own, so the tail can show on one side of a label while the
// rest is hidden.
void ctrailL(sceneSpec& s, Canvas& c, PointF d, double h, double trail, double strength) {
  PointF ctl = arcCtl(s, d);
  if (!sceneFinitePt(d) || !sceneFinitePt(ctl) || !sceneFinitePt(s.o) || !std::isfinite(h) || !std::isfinite(trail) ||
      !std::isfinite(strength)) {
    return;
  }
  const tokens& tk = tok();
  auto hidden = [&](PointF p, double r) {
    return s.grid && (underLabel(s, p.X, p.Y, r) || !onVisible(s, d, p.X, p.Y) || underFlag(s, p.X, p.Y, r));
  };
  for (int i = 0; i <= 22; ++i) {
    double t = h - trail + i * trail / 22;
    // Skips tail points from before the origin, so a comet that has just set off grows its tail
    // instead of extending the curve backwards.
    if (t < 0) continue;
    PointF p = arcPoint(s.o, ctl, d, t);
    double r = 0.8 + 1.6 * i / 22;
    if (hidden(p, r)) continue;
    c.Circle(p.X, p.Y, r, tk.cometCore, (0.05 + 0.75 * i / 22) * strength * cometDim(s, p, r));
  }
  PointF p = arcPoint(s.o, ctl, d, h);
  // The head is tested once with the halo's radius, so halo and core disappear together.
  if (hidden(p, 6.5)) return;
  c.Circle(p.X, p.Y, 6.5, tk.pathNumir, 0.32 * strength * cometDim(s, p, 6.5));
  c.Circle(p.X, p.Y, 2.7, tk.cometCore, strength * cometDim(s, p, 2.7));
}

// ---- keep-out and visibility tests ----

const std::vector<RectF>& keepBoxes(sceneSpec& s) {
  sceneMemo& m = s.memo.get();
  // keepFn runs at most once per memo, and a spec without one has an empty list. An answer that
  // changes later is not picked up by this memo.
  if (!m.keepDone) {
    if (s.keepFn) m.keep = s.keepFn();
    m.keepDone = true;
  }
  return m.keep;
}

// Box edges count as inside, and every box is widened by the current keepGrow, so the answer
// depends on the stroke being drawn.
bool inKeep(sceneSpec& s, double x, double y) {
  double g = s.keepGrow;
  auto in = [&](const RectF& b) { return x >= b.X - g && x <= b.X + b.W + g && y >= b.Y - g && y <= b.Y + b.H + g; };
  for (const auto& b : keepBoxes(s)) {
    if (in(b)) return true;
  }
  auto aside = endNameAside(s);
  return aside && in(*aside);
}

// Gives the end bead's name as an extra obstacle, padded by 3 px, when it lies wholly to the left
// of an edge bead sitting exactly on the main door. In other positions there is nothing to avoid
// and the result is empty.
std::optional<RectF> endNameAside(const sceneSpec& s) {
  if (!s.grid || !s.doorsOn || !s.main) return std::nullopt;
  for (const auto& b : s.doorsOn->beads) {
    if (!b.end || !b.edge || !(b.label.W > 0)) continue;
    if (b.p.X < b.label.X + b.label.W || !(b.p == s.main->p)) continue;
    return RectF{b.label.X - 3, b.label.Y - 3, b.label.W + 6, b.label.H + 6};
  }
  return std::nullopt;
}

// Tells whether a point lies on the visible part of the arc to d. The uncut pixels are collected
// into a set, rebuilt only when d changes, and the lookup also accepts the eight neighbouring
// pixels so that rounding does not make a comet flicker.
bool onVisible(sceneSpec& s, PointF d, double x, double y) {
  sceneMemo& m = s.memo.get();
  if (!m.visDone || !(m.visFor == d)) {
    m.visDone = true;
    m.visFor = d;
    m.visPts.clear();
    std::vector<PointF> arc = arcPts(s, d, 0, 1);
    std::vector<std::vector<PointF>> runs;
    if (!keepBoxes(s).empty()) {
      double g = s.keepGrow;
      // The visible pixels must not depend on the width of a stroke in progress, so the growth is
      // switched off for the cut and then put back.
      s.keepGrow = 0;
      runs = arcRuns(s, arc).runs;
      s.keepGrow = g;
    } else {
      runs.push_back(std::move(arc));
    }
    for (const auto& r : runs) {
      for (const auto& p : densify(r, 1)) {
        m.visPts.insert({std::llround(std::clamp(p.X, -1e12, 1e12)), std::llround(std::clamp(p.Y, -1e12, 1e12))});
      }
    }
  }
  if (!std::isfinite(x) || !std::isfinite(y)) return false;
  long long X = std::llround(std::clamp(x, -1e12, 1e12)), Y = std::llround(std::clamp(y, -1e12, 1e12));
  for (int i = -1; i <= 1; ++i) {
    for (int j = -1; j <= 1; ++j) {
      if (m.visPts.count({X + i, Y + j})) return true;
    }
  }
  return false;
}

// True when a circle of radius r lies entirely beneath a bead of radius 10.75: a core of 2.7 must
// be within 8.05 px of the centre. Partly covered circles are still drawn. The end bead counts
// only if the door layer draws it.
bool underFlag(const sceneSpec& s, double x, double y, double r) {
  if (!s.doorsOn || 10.75 - r <= 0) return false;
  const auto& l = *s.doorsOn;
  for (size_t i = 0; i < l.beads.size(); ++i) {
    const sceneBead& b = l.beads[i];
    if (b.hidden || b.shelf || b.group) continue;
    if (sceneIsEndBead(l, i) && !l.drawsEnd) continue;
    if (std::hypot(x - b.p.X, y - b.p.Y) < 10.75 - r) return true;
  }
  return false;
}

// Stricter than underFlag: a circle that comes within 3 px of a label already counts. The end
// bead's label matters only when it stands to the left of an edge bead.
bool underLabel(const sceneSpec& s, double x, double y, double r) {
  if (!s.doorsOn) return false;
  const auto& l = *s.doorsOn;
  for (size_t i = 0; i < l.beads.size(); ++i) {
    const sceneBead& b = l.beads[i];
    if (!(b.label.W > 0) || b.yield) continue;
    if (sceneIsEndBead(l, i) && !(b.edge && b.p.X >= b.label.X + b.label.W)) continue;
    double g = 3 + r;
    if (x > b.label.X - g && x < b.label.X + b.label.W + g && y > b.label.Y - g && y < b.label.Y + b.label.H + g) {
      return true;
    }
  }
  return false;
}

// With no clip everything is drawn. The 2 px of slack keeps soft edges just outside the clip from
// being skipped.
bool meetsClip(const sceneSpec& s, double x0, double y0, double x1, double y1) {
  if (!s.clip) return true;
  const Rect& c = *s.clip;
  return x1 > c.X - 2 && x0 < c.X + c.W + 2 && y1 > c.Y - 2 && y0 < c.Y + c.H + 2;
}

}  // namespace numir::app

// ---- repaint regions ----

namespace numir::app {

namespace {

// floor and ceil to whole pixels, bounded.
int sceneFloorPx(double v) { return sceneTruncPx(std::floor(v)); }
int sceneCeilPx(double v) { return sceneTruncPx(std::ceil(v)); }

// Starts inverted, with infinite bounds, so the first point sets all four sides. NaN coordinates
// lose every min and max comparison and are ignored, and empty() stays true until a usable point
// arrives.
struct sceneExtent {
  double x0 = std::numeric_limits<double>::infinity(), y0 = x0, x1 = -x0, y1 = -x0;
  void add(double x, double y) {
    x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
  }
  void add(const RectF& r) {
    add(r.X, r.Y);
    add(r.X + r.W, r.Y + r.H);
  }
  bool empty() const { return !(x0 <= x1) || !(y0 <= y1); }
};

// Needs s.main. The 44 px reach matches the largest glow square that paintOnPoint uses.
Rect sceneDoorBox(const sceneSpec& s) { return {sceneTruncPx(s.main->p.X) - 44, sceneTruncPx(s.main->p.Y) - 44, 88, 88}; }

RectF sceneGrown(const RectF& r, double g) { return {r.X - g, r.Y - g, r.W + 2 * g, r.H + 2 * g}; }

}  // namespace

// Spans origin and target with 48 px above and below, 40 to the left and 160 to the right, where a
// label usually stands. Origin (100,300) and door (400,120) give {60, 72, 500, 276}.
Rect bounds(const sceneSpec& s) {
  PointF P = s.main ? s.main->p : s.tip;
  return {sceneTruncPx(std::min(s.o.X, P.X)) - 40, sceneTruncPx(std::min(s.o.Y, P.Y)) - 48, sceneTruncPx(std::abs(P.X - s.o.X)) + 200,
          sceneTruncPx(std::abs(P.Y - s.o.Y)) + 96};
}

// Area touched by a comet with its head at h, sampled over the same 0.16 of tail that the comets
// are usually drawn with. The 9 px margin has to cover the 6.5 px halo.
Rect trailBox(const sceneSpec& s, PointF d, double h) {
  PointF c = arcCtl(s, d);
  if (!sceneFinitePt(d) || !sceneFinitePt(c) || !sceneFinitePt(s.o) || !std::isfinite(h)) return {};
  sceneExtent e;
  for (int i = 0; i <= 8; ++i) {
    double t = h - 0.16 + i * 0.02;
    // At h = 0 the last sample can come out a hair below zero through rounding; without the
    // tolerance the box would be empty.
    if (t < -1e-9) continue;
    PointF p = arcPoint(s.o, c, d, std::max(0.0, t));
    e.add(p.X, p.Y);
  }
  if (e.empty()) return {};
  // The extra pixel makes up for flooring the corner: with x from 10.9 to 11.1 the area ends at
  // 20.1, but floor 1 plus ceil 19 reaches only 20.
  return {sceneFloorPx(e.x0 - 9), sceneFloorPx(e.y0 - 9), sceneCeilPx(e.x1 - e.x0 + 18) + 1, sceneCeilPx(e.y1 - e.y0 + 18) + 1};
}

// Grid-mode area for the moments when the whole route fades: the route with 10 px around it, the
// end bead with its name and code, and any codes the end bead hides. It is remembered for one door
// position; outside grid mode the plain bounds are used.
Rect goBox(sceneSpec& s) {
  if (!s.grid || !s.doorsOn || !s.main) return bounds(s);
  auto& k = s.memo.get().keys;
  PointF d = s.main->p;
  if (k.goOk && k.goFor == d) return k.goBox;
  sceneExtent e;
  for (const auto& p : arcPts(s, d, 0, endT(s, d.X, d.Y))) e.add(RectF{p.X - 10, p.Y - 10, 20, 20});
  const doorLayerPort& l = *s.doorsOn;
  if (l.end >= 0 && static_cast<size_t>(l.end) < l.beads.size()) {
    const sceneBead& b = l.beads[l.end];
    if (b.label.W > 0) e.add(sceneGrown(b.label, 4));
    if (b.codeR.W > 0) e.add(sceneGrown(b.codeR, 4));
    e.add(sceneGrown({b.p.X - 16, b.p.Y - 16, 32, 32}, 4));
  }
  if (l.endHides) {
    for (const auto& b : l.beads) {
      if (l.endHides(b)) e.add(sceneGrown(b.codeR, 4));
    }
  }
  k.goBox = e.empty() ? bounds(s)
                      : Rect{sceneFloorPx(e.x0), sceneFloorPx(e.y0), sceneCeilPx(e.x1 - e.x0) + 1, sceneCeilPx(e.y1 - e.y0) + 1};
  k.goFor = d;
  k.goOk = true;
  return k.goBox;
}

// Appends the areas that change at time t. Existing entries are kept and at least one rectangle is
// added on every path; a still time or a scene without a door uses bounds.
void movingRectsInto(sceneSpec& s, std::vector<Rect>& into, double t) {
  if (!s.main || stillTime(t)) return into.push_back(bounds(s));
  Rect whole{0, 0, s.W, s.H};
  PointF d = s.main->p;
  switch (s.kind) {
    case kKindConnected: {
      if (t < arrivalEnd(s) + 0.05) return into.push_back(whole);
      size_t before = into.size();
      calmMoment m = calmAt(s, t);
      bool any = false;
      for (const auto& c : m.comets) {
        if (!c.on) continue;
        into.push_back(trailBox(s, d, c.s));
        any = true;
      }
      if (!any && m.moves) into.push_back(trailBox(s, d, 0));
      if (!s.lite) {
        if (m.humpLevel > 0 || m.humpAlone) {
          // The slow breathing alone is repainted only when the count of sixtieths of a second
          // divides by 8: t = 2.0 gives 120 and repaints, 121 does not. A hump repaints on each
          // call.
          into.push_back(sceneDoorBox(s));
        } else if (m.sine != 0 && static_cast<long long>(60 * t) % 8 == 0) {
          into.push_back(sceneDoorBox(s));
        }
      }
      if (into.size() == before) into.push_back(sceneDoorBox(s));
      return;
    }
    case kKindConnecting: {
      // The 0.3 s window outlasts the 0.25 s cross-fade in paintGround, so the last faded frame is
      // also painted over. The 0.45 below does the same for the 0.4 s fade to off.
      if (s.from && t < 0.3) return into.push_back(whole);
      double p = goPass(s, t);
      // Near the start and end of a pass the whole route changes alpha, so all of it must repaint.
      // In between only the area around the head changes.
      if (p < 0.2 || p > 2.25) return into.push_back(goBox(s));
      return into.push_back(trailBox(s, d, goF(s, p)));
    }
    case kKindOff:
      if (s.from && t < 0.45) return into.push_back(whole);
      return into.push_back(bounds(s));
    default: return into.push_back(bounds(s));
  }
}

// Cubic ease that starts at slope m, reaches 1 at c = 1 and arrives there with zero speed. m is
// chosen so the route sets off at 1/2.3 of its length per second; f0 = 0.4 gives 0.41 / (2.3 *
// 0.6), about 0.3. The cap of 3 keeps the curve from overshooting, and a route with nothing left
// to draw returns 1 before the division.
double drawOn(const sceneSpec& s, double u) {
  double c = std::isnan(u) ? 0 : std::clamp(u, 0.0, 1.0);
  double a = 1 - s.f0;
  if (!(a > 0)) return 1;
  double w = s.hasF0 ? 0.2 + 0.35 * a : 0;
  double m = std::min(3.0, w / (2.3 * a));
  return (m - 2) * c * c * c + (3 - 2 * m) * c * c + m * c;
}

void doorOffA(Canvas& c, double x, double y, double alpha) {
  const tokens& tk = tok();
  // The filled disc goes first so that the route beneath does not show through the ring.
  c.Circle(x, y, 5, tk.surface, alpha);
  c.CircleStroke(x, y, 5, tk.pathDirect, alpha, 1.7, 0, 0);
}

}  // namespace numir::app

// ---- static layer ----

namespace numir::app {

namespace {

std::string sceneRectsText(const std::vector<RectF>& rs) {
  std::string out = "[";
  for (size_t i = 0; i < rs.size(); ++i) {
    if (i) out += " ";
    out += base::Sprintf("{%v %v %v %v}", rs[i].X, rs[i].Y, rs[i].W, rs[i].H);
  }
  return out + "]";
}

double sceneMeasured(const sceneSpec& s, std::string_view text, double fallback) {
  if (!s.nameW) return fallback;
  double w = s.nameW(text);
  return std::isfinite(w) ? w : fallback;
}

}  // namespace

int mapKind(bKind k) { return k == kKindConnected ? 1 : k == kKindConnecting ? 2 : 0; }

// Rectangle of the plain label outside grid mode. A label to the right can use a constant width of
// 200, but one to the left is anchored at its right edge and needs the measured text: door x 300,
// gap 13 and text 57.3 give a width of 62 and x = 225.
std::optional<Rect> labelRect(const sceneSpec& s) {
  if (!s.main || s.grid) return std::nullopt;
  if (s.kind != kKindOff && s.kind != kKindConnecting && s.kind != kKindHeld && s.kind != kKindUpdate) {
    return std::nullopt;
  }
  const sceneDoor& d = *s.main;
  double gap = s.endBead ? 19 : s.kind == kKindConnecting ? 17 : 13;
  double top = (s.flip || d.below) ? d.p.Y + 10 : d.p.Y - 9;
  if (!d.left) return Rect{sceneTruncPx(d.p.X + gap), sceneTruncPx(top), 200, 18};
  double w = s.nameW ? std::ceil(sceneMeasured(s, d.name, 196)) + 4 : 200;
  return Rect{sceneTruncPx(std::floor(d.p.X - gap - w)), sceneTruncPx(top), sceneTruncPx(w), 18};
}

// Areas whose dots are kept out of the still picture so that text stays readable. paintHeld draws
// those dots separately while a label is hidden.
const std::vector<RectF>& clearRects(sceneSpec& s) {
  sceneMemo& m = s.memo.get();
  if (m.clearDone) return m.clear;
  m.clearDone = true;
  if (auto r = labelRect(s)) {
    m.clear.push_back({double(r->X) - 4, double(r->Y) - 3, sceneMeasured(s, s.main->name, r->W) + 8, 24});
  }
  if (s.kind == kKindHeld && s.main && !s.noReply.empty() && !s.grid) {
    PointF D = s.main->p, C = arcCtl(s, D), o = s.o;
    // These are the Bezier weights at t = 0.76, namely 0.24 squared, 2 * 0.24 * 0.76 and 0.76
    // squared. They have to match the stop used for held scenes in paintLive, or the cleared area
    // would miss the text beside the mark.
    double px = sceneTruncPx(0.0576 * o.X + 0.3648 * C.X + 0.5776 * D.X);
    double py = sceneTruncPx(0.0576 * o.Y + 0.3648 * C.Y + 0.5776 * D.Y);
    m.clear.push_back({px + 10, py - 12, sceneMeasured(s, s.noReply, 220) + 8, 24});
  }
  if (s.doorsOn) {
    for (const auto& b : s.doorsOn->beads) {
      if (b.label.W > 0 && !b.hidden && !b.yield) m.clear.push_back(sceneGrown(b.label, 4));
    }
  }
  return m.clear;
}

// Builds the static and base keys together and rebuilds them only when the dark flag changes.
// Whatever alters the cached picture has to be part of the text, or CachedA would reuse an
// outdated image.
const std::string& cacheKey(sceneSpec& s) {
  auto& k = s.memo.get().keys;
  bool dark = tok().dark;
  if (k.ok && k.dark == dark) return k.cache;
  double dx = s.main ? s.main->p.X : -1, dy = s.main ? s.main->p.Y : -1;
  k.cache = base::Sprintf("map|%d|%d|%v|%d|%.2f|%.1f|%.1f|%.2f|%.2f|%.3f|%.0f|%.0f|%s|%v|grid %v", s.W, s.H, dark,
                          mapKind(s.kind), s.S, s.MX, s.MY, s.view.lon0, s.view.lat0, s.view.k, dx, dy,
                          sceneRectsText(clearRects(s)), s.lite, s.grid);
  k.base = base::Sprintf("%s|base|%d|%.1f|%.1f|%s", k.cache, s.kind, s.o.X, s.o.Y, sceneRectsText(keepBoxes(s)));
  if (s.main) {
    // The resting route the base layer draws: where it bends and where it stops.
    PointF d = s.main->p, c = arcCtl(s, d);
    k.base += base::Sprintf("|arc %.3f,%.3f,%.6f", c.X, c.Y, endT(s, d.X, d.Y));
    if (s.grid && s.doorsOn) {
      k.base += "|beads";
      // Bead positions belong in the base key because the peek filter trims the route near them.
      for (const auto& b : s.doorsOn->beads) {
        if (!b.hidden && !b.shelf && !b.group) k.base += base::Sprintf(" %.2f,%.2f", b.p.X, b.p.Y);
      }
      if (auto a = endNameAside(s)) k.base += "|aside " + sceneRectsText({*a});
    }
  }
  k.ok = true;
  k.dark = dark;
  // The dimmed key was derived from the old base key, so it is discarded with it.
  k.dim.clear();
  k.dimOf.clear();
  return k.cache;
}

// Calls cacheKey first because that fills k.base. endDim is asked each time, since dimming can
// change between frames, but the text is formatted again only when the base, the box or the level
// differs.
const std::string& baseKey(sceneSpec& s) {
  cacheKey(s);
  auto& k = s.memo.get().keys;
  std::optional<std::pair<RectF, double>> dim;
  if (s.doorsOn && s.doorsOn->endDim) dim = s.doorsOn->endDim();
  if (!dim) return k.base;
  if (k.dim.empty() || k.dimOf != k.base || k.dimF != dim->second || !(k.dimBox == dim->first)) {
    const RectF& b = dim->first;
    k.dim = base::Sprintf("%s|dim|%.3f|%.1f|%.1f|%.1f|%.1f", k.base, dim->second, b.X, b.Y, b.W, b.H);
    k.dimOf = k.base;
    k.dimF = dim->second;
    k.dimBox = b;
  }
  return k.dim;
}

// Visits each land dot on a staggered lattice and reports whether it falls in a clear area, so
// paintStatic, paintHeld and arrivalDots share one set of dots. Odd rows shift left by half a
// cell, 5.76 units, and their first dot at -5.76 is skipped.
void dots(sceneSpec& s, const dotVisitor& visit) {
  const tokens& tk = tok();
  double S = s.S, t = 1.65 * std::max(0.72, S);
  if (!std::isfinite(S) || !std::isfinite(s.MX) || !std::isfinite(s.MY) || !(s.view.k > 0)) return;
  const std::vector<RectF>& clear = clearRects(s);
  std::vector<RectF> labels;
  if (s.doorsOn) {
    for (const auto& b : s.doorsOn->beads) {
      if (b.label.W > 0 && !b.hidden && !b.yield) labels.push_back(sceneGrown(b.label, 4));
    }
  }
  double E = 1 + t;
  auto nearby = [&](const RectF& b, double X, double Y) {
    return X + E > b.X && X - E < b.X + b.W && Y + E > b.Y && Y - E < b.Y + b.H;
  };
  int mk = mapKind(s.kind);
  double kc = s.view.k * winart::kCos48;
  for (int r = 0; r * 11.52 <= 448; ++r) {
    for (int c = 0;; ++c) {
      double ax = (c - 0.5 * (r % 2)) * 11.52;
      if (ax > 525) break;
      if (ax < 0) continue;
      double X = ax * S + s.MX, Y = r * 11.52 * S + s.MY;
      if (X > s.W + 2 || X < s.MX - 2) continue;
      double qx = (X - (212 * S + s.MX)) / (272 * S), qy = (Y - (214 * S + s.MY)) / (246 * S);
      double q = qx * qx + qy * qy;
      // Dots keep full strength out to q = 0.42 of the ellipse and fade to nothing at q = 1. A
      // second fade near the top goes from full at Y = 64 to none at Y = 44, so Y = 54 gives half.
      double f = q < 0.42 ? 1 : std::max(0.0, 1 - (q - 0.42) / 0.58);
      if (Y < 64) f *= std::max(0.0, (Y - 44) / 20);
      if (!(f > 0.02)) continue;
      double lon = ax / kc + s.view.lon0, lat = s.view.lat0 - r * 11.52 / s.view.k;
      if (!std::isfinite(lon) || !std::isfinite(lat) || !winart::IsLand(lon, lat)) continue;
      // Must come before the clear test: bead labels are in both lists, and dots beneath them are
      // dropped for good instead of being reported as held.
      if (std::any_of(labels.begin(), labels.end(), [&](const RectF& b) { return nearby(b, X, Y); })) continue;
      bool in_clear = std::any_of(clear.begin(), clear.end(), [&](const RectF& b) { return nearby(b, X, Y); });
      Colorref col = tk.pathDirect;
      double a = 0.42, rad = t;
      if (s.main) {
        double d = std::hypot(X - s.main->p.X, Y - s.main->p.Y);
        if (mk == 1) {
          // Dots brighten with the square of their closeness to the connected door. Only beyond m
          // = 0.3 do they take the route colour and grow.
          double m = std::max(0.0, 1 - d / (tk.litR * S));
          a = tk.litK * m * m + 0.42;
          if (m > 0.3) col = tk.pathNumir, rad = 0.9 * m + t;
        } else if (mk == 2) {
          double m = std::max(0.0, 1 - d / (110 * S));
          a = 0.3 * m + 0.42;
        }
      }
      visit(col, in_clear, X, Y, rad, a * f, lon, lat);
    }
  }
}

// Starts with an opaque fill, so the cached picture covers what lies beneath it. Dots in clear
// areas are left out here and are drawn by paintHeld.
void paintStatic(sceneSpec& s, Canvas& c) {
  const tokens& tk = tok();
  c.FillA(0, 0, s.W, s.H, tk.surface, 1);
  if (s.main) {
    double level = 0;
    switch (s.kind) {
      case kKindConnected: level = tk.glowOn; break;
      case kKindConnecting: level = tk.glowGo; break;
      case kKindOff:
      case kKindUpdate: level = tk.glowOff; break;
      case kKindHeld: level = tk.glowHeld; break;
      default: break;
    }
    if (level > 0 && !s.lite && sceneFinitePt(s.main->p)) {
      double r = s.grid && tk.dark ? 56 : tk.glowR * s.S;
      c.Radial(0, 0, s.W, s.H, s.main->p.X, s.main->p.Y, r, {{0, tk.pathNumir, level}, {1, tk.pathNumir, 0}});
    }
  }
  dots(s, [&](Colorref col, bool clear, double x, double y, double r, double a, double, double) {
    if (!clear) c.Circle(x, y, r, col, a);
  });
}

// Draws the dots that paintStatic left out. Callers raise level as a label fades, so the land
// closes up where the text was.
void paintHeld(sceneSpec& s, Canvas& c, double level) {
  if (!(level > 0)) return;
  sceneMemo& m = s.memo.get();
  if (!m.heldDone) {
    m.heldDone = true;
    dots(s, [&](Colorref col, bool clear, double x, double y, double r, double a, double lon, double lat) {
      if (clear) m.held.push_back({x, y, r, a, col, lon, lat});
    });
  }
  for (const auto& d : m.held) c.Circle(d.X, d.Y, d.r, d.col, d.a * level);
}

}  // namespace numir::app

// ---- labels, pills and chips ----

namespace numir::app {

namespace {

double sceneChipTextW(Canvas& c, std::string_view name) {
  double w = c.texts().MeasureWidth(name, mapChipStyle(), c.Scale());
  return std::isfinite(w) ? w : 0;
}

double sceneChipW(const sceneSpec& s, std::string_view name) {
  if (!s.chipW) return 0;
  double w = s.chipW(name);
  return std::isfinite(w) ? w : 0;
}

constexpr double kScenePi = 3.14159265358979323846;

}  // namespace

windowsui::TextStyle labelStyle() {
  windowsui::TextStyle st;
  st.Size = 13, st.Weight = 400, st.Face = 1, st.Line = 16;
  return st;
}

windowsui::TextStyle mapChipStyle() {
  windowsui::TextStyle st;
  st.Size = 13, st.Medium = true;
  return st;
}

windowsui::TextStyle deviceChipStyle() {
  windowsui::TextStyle st;
  st.Size = 13, st.Weight = 500;
  return st;
}

// The pill is 30 px high and stands 12 px above the door or 14 below it. On the left its width is
// needed to place it: door (300,200) with a 60 px name gives a width of 105 and the corner
// (177,158). The 45 px must match the 33 and 12 that mapChip puts around the text.
PointF pillXY(const sceneSpec& s) {
  if (!s.main) return {};
  const sceneDoor& d = *s.main;
  double top = (s.flip || d.below) ? d.p.Y + 14 : d.p.Y - 42;
  if (d.left) return {d.p.X - 18 - (sceneChipW(s, d.name) + 45), top};
  return {d.p.X + 18, top};
}

std::vector<Rect> labelBoxes(sceneSpec& s) {
  std::vector<Rect> out;
  switch (s.kind) {
    case kKindOff:
    case kKindConnecting:
    case kKindHeld:
    case kKindUpdate:
      for (const auto& r : clearRects(s)) {
        out.push_back({sceneTruncPx(r.X) + 4, sceneTruncPx(r.Y) + 4, sceneTruncPx(r.W) - 8, sceneTruncPx(r.H) - 8});
      }
      break;
    case kKindConnected:
      if (!s.grid) {
        if (!s.main) break;
        PointF p = pillXY(s);
        out.push_back({sceneTruncPx(p.X), sceneTruncPx(p.Y), sceneTruncPx(0.5 + sceneChipW(s, s.main->name) + 45), 30});
      } else if (s.doorsOn) {
        for (const auto& b : s.doorsOn->beads) {
          if (!(b.label.W > 0) || b.hidden || b.yield) continue;
          // The far edge is rounded up before the floored corner is subtracted, so the box covers
          // a label at fractional coordinates.
          int x = sceneFloorPx(b.label.X), y = sceneFloorPx(b.label.Y);
          out.push_back({x, y, sceneCeilPx(b.label.X + b.label.W) - x, sceneCeilPx(b.label.Y + b.label.H) - y});
        }
      }
      break;
    default: break;
  }
  return out;
}

// Scale that jumps up and settles: about 1.13 at u = 0.1. The sine is zero at u = 0.8, where the
// function switches to a constant 1, so there is no visible step.
double pillSpring(double u) {
  if (!(u > 0) || u >= 0.8) return 1;
  return 1 + 0.68 * std::exp(-u / 0.15) * std::sin(kScenePi * u / 0.8);
}

void chipMark(Canvas& c, std::string_view code, double cx, double cy, double d) {
  if (!code.empty()) return flag(c, code, cx, cy, d);
  const tokens& tk = tok();
  c.Circle(cx, cy, 0.5 * d, tk.pathNumir, 0.22);
  c.Circle(cx, cy, 0.27 * d, tk.pathNumir, 1);
  c.Circle(cx, cy, 0.11 * d, 0xFFFFFF, 0.9);
}

void mapChip(Canvas& c, std::string_view code, std::string_view name, double x, double y) {
  const tokens& tk = tok();
  double w = 33 + sceneChipTextW(c, name) + 12;
  // The surface colour goes down opaque first, because the chip fill is laid over it with its own
  // alpha and the route must not show through.
  c.RRect(x, y, w, 30, 15, tk.surface, 1);
  c.RRect(x, y, w, 30, 15, tk.chipFill, tk.mchipA);
  c.RRectStroke(x, y, w, 30, 15, tk.ink, tk.chipRimA, 1);
  chipMark(c, code, x + 16, y + 15, 20);
  c.Text({sceneTruncPx(x + 33), sceneTruncPx(y), sceneTruncPx(w), 30}, name, tk.tp, windowsui::kAlignLeft,
         mapChipStyle());
}

// Scales around the unscaled chip's centre, so growth spreads to all sides: a 105 px chip at k =
// 1.1 starts 5.25 px further left and 1.5 px higher. Neutral values take the plain path, which
// gives the resting look exactly.
void mapChipScaled(Canvas& c, std::string_view code, std::string_view name, double x, double y, double k, double g) {
  if (k == 1 && g == 0) return mapChip(c, code, name, x, y);
  if (!std::isfinite(k) || !std::isfinite(g) || !(k > 0)) return;
  const tokens& tk = tok();
  double W = sceneChipTextW(c, name) + 45, w = k * W, h = 30 * k, r = h / 2;
  double x1 = x + W / 2 - w / 2, y1 = y + 15 - h / 2;
  c.RRect(x1, y1, w, h, r, tk.surface, 1);
  c.RRect(x1, y1, w, h, r, tk.chipFill, tk.mchipA);
  c.RRectStroke(x1, y1, w, h, r, tk.ink, tk.chipRimA, 1);
  chipMark(c, code, x1 + 16 * k, y + 15, 20 * k);
  if (g > 0) c.CircleStroke(x1 + 16 * k, y + 15, 10.5 * k, 0xFFFFFF, g, 1.5, 0, 0);
  windowsui::TextStyle st = mapChipStyle();
  st.Size *= k;
  c.Text({sceneTruncPx(x1 + 33 * k), sceneTruncPx(y1), sceneTruncPx(w) + 4, sceneTruncPx(std::ceil(h))}, name, tk.tp,
         windowsui::kAlignLeft, st);
}

void pillOut(Canvas& c, std::string_view code, std::string_view name, bool lite, double x, double y, double p) {
  if (!(p < 1)) return;
  double e = easeOut(p);
  // The chip's overlapping layers fade as one group. If the group cannot be opened, nothing is
  // drawn and nothing may be popped.
  if (!c.PushAlpha(1 - e)) return;
  mapChipScaled(c, code, name, x, y, lite ? 1 : 1 - 0.08 * e, 0);
  c.PopAlpha();
}

void deviceChip(Canvas& c, std::string_view name, bool active, double x, double y, double w) {
  const tokens& tk = tok();
  c.RRect(x, y, w, 32, 16, tk.chipFill, tk.chipA);
  c.RRectStroke(x, y, w, 32, 16, tk.ink, active && tk.dark ? 0.14 : tk.chipRimA, 1);
  iconW(c, "laptop", active ? tk.pathNumir : tk.accent, x + 10.5, y + 8, 16, 1, 0.5);
  c.Text({sceneTruncPx(34 + x), sceneTruncPx(y), sceneTruncPx(w), 32}, name, active ? tk.tp : tk.ts,
         windowsui::kAlignLeft, deviceChipStyle());
}

void paintLabels(sceneSpec& s, Canvas& c, double t) {
  if (!s.main) return;
  const tokens& tk = tok();
  switch (s.kind) {
    case kKindOff:
    case kKindConnecting:
    case kKindHeld:
    case kKindUpdate: {
      auto R = labelRect(s);
      double a = labelAlpha(s, t);
      if (!R || !(a > 0)) return;
      if (!meetsClip(s, R->X, R->Y, double(R->X) + R->W, double(R->Y) + R->H)) return;
      c.TextA(*R, s.main->name, tk.tp, a, windowsui::kAlignLeft, labelStyle());
      return;
    }
    case kKindConnected: {
      if (s.grid) return;
      PointF p = pillXY(s);
      int px = sceneTruncPx(p.X), py = sceneTruncPx(p.Y);
      if (!meetsClip(s, px - 20, py - 8, double(px) + 260, double(py) + 44)) return;
      double fade = 1, k = 1, g = 0;
      if (!stillTime(t)) {
        // The pill starts 0.15 s after the hand-over delay, and 4 * u brings its fade to the end a
        // quarter of a second later. The white rim flash lasts until u = 0.4.
        double u = t - handOverDelay(s) - 0.15;
        fade = easeOut(4 * u);
        k = s.lite ? 1 : pillSpring(u);
        g = !s.lite && u > 0 && u < 0.4 ? 0.45 * std::sin(kScenePi * u / 0.4) : 0;
      }
      const std::string code = s.main->neutral ? std::string() : s.main->iso;
      if (fade >= 1 && k == 1 && g == 0) return mapChip(c, code, s.main->name, p.X, p.Y);
      if (!(fade > 0)) return;
      bool pushed = fade < 1 && c.PushAlpha(fade);
      mapChipScaled(c, code, s.main->name, p.X, p.Y + 6 * (1 - fade), k, g);
      if (pushed) c.PopAlpha();
      return;
    }
    default: return;
  }
}

}  // namespace numir::app

// ---- the connected door ----

namespace numir::app {

namespace {

bool sceneSameCountry(std::string_view a, std::string_view b) { return !a.empty() && base::EqualFoldASCII(a, b); }

}  // namespace

// Gives how far the route reaches, its stroke alpha and the glow at t. With f0 = 0.4 and an eased
// k of 0.5 the reach is 0.7, so the new scene carries on from where the old line stood. After a
// pause there is no line to continue, so the stroke fades in with the glow.
onClockOut onClock(const sceneSpec& s, double t) {
  if (stillTime(t)) return {};
  double W = drawOnTime(s), reach = 1, b = 1;
  if (s.hasF0 && t < W) {
    double k = drawOn(s, t / W);
    reach = s.f0 + (1 - s.f0) * k;
    b = s.a0 + (1 - s.a0) * k;
  }
  double glow = easeOut((t - handOverDelay(s)) / 0.45);
  return {reach, s.fromPause ? glow : b, glow};
}

breathOut breath(const sceneSpec& s, double t) {
  if (s.lite || stillTime(t)) return {};
  calmMoment m = calmAt(s, t);
  double h = tok().dark ? 0.32 : 0.56;
  return {1 + 0.16 * m.sine + h * m.humpLevel, 1 + 0.06 * m.sine + 0.12 * m.humpLevel};
}

void paintOnStrokes(sceneSpec& s, Canvas& c, double t) {
  if (!s.main) return;
  const tokens& tk = tok();
  onClockOut k = onClock(s, t);
  std::vector<PointF> P = arcPts(s, s.main->p, 0, k.reach);
  if (!s.lite) {
    // Wide faint glows go first and the 2.2 px core last, so the core stays crisp on top.
    strokeArc(s, c, P, tk.pathNumir, 0.07 * k.glow, 14, 0, 0);
    strokeArc(s, c, P, tk.pathNumir, 0.2 * k.glow, 5, 0, 0);
  }
  strokeArc(s, c, P, tk.pathNumir, k.strokeA, 2.2, 0, 0);
}

void paintOnPoint(sceneSpec& s, Canvas& c, double t) {
  if (!s.main || !sceneFinitePt(s.main->p)) return;
  const tokens& tk = tok();
  double x = s.main->p.X, y = s.main->p.Y;
  onClockOut oc = onClock(s, t);
  breathOut br = breath(s, t);
  double k = 0.4 * oc.glow + 0.6, s1 = 0.5, s2 = 0.3;
  if (tk.dark && !s.lite) {
    c.Circle(x, y, 16 * k * br.sizeGain * (s.grid ? 0.45 : 1), 0xFF948F, 0.16 * oc.glow * br.glowGain);
    s1 = 0.55, s2 = 0.32;
  }
  if (oc.glow > 0) {
    if (!s.lite) {
      double m = 36 * k * br.sizeGain * (s.grid && tk.dark ? 0.45 : 1), q = m > 39 ? 44 : 39;
      double a = br.glowGain * oc.glow;
      c.Radial(x - q, y - q, 2 * q, 2 * q, x, y, m,
               {{0, tk.pathNumir, s1 * a}, {0.3, tk.pathNumir, s2 * a}, {0.6, tk.pathNumir, 0.12 * a},
                {1, tk.pathNumir, 0}});
    }
    c.CircleStroke(x, y, 10.5, tk.pathNumir, 0.55 * oc.glow, 1, 0, 0);
  }
  if (!stillTime(t) && s.hasF0) {
    double W = drawOnTime(s), D = handOverDelay(s);
    if (t < W) {
      c.CircleStroke(x, y, 10, tk.pathNumir, 0.85, 1.5, 3, 4);
      c.Circle(x, y, 3.5, tk.pathNumir, 0.85);
      ctrailL(s, c, s.main->p, oc.reach, 0.16, oc.strokeA);
      return;
    }
    if (t < D) {
      // sn is 0 at both ends of the beat, so the halo swells from 6.5 to 11.5 and returns. The
      // core ends at 2.7 + 1.8 = 4.5, the radius of the resting dot drawn afterwards, so the
      // change does not jump.
      double u = (t - W) / (D - W), sn = std::sin(kScenePi * u);
      c.CircleStroke(x, y, 10, tk.pathNumir, 0.85 * (1 - u), 1.5, 3, 4);
      ctrailL(s, c, s.main->p, 1, 0.16, 1 - u);
      c.Circle(x, y, 6.5 + 5 * sn, tk.pathNumir, 0.32 + 0.3 * sn);
      c.Circle(x, y, 2.7 + 1.8 * u + 1.4 * sn, tk.cometCore, 1);
      return;
    }
  }
  if (s.grid) return;
  c.Circle(x, y, 4.5, tk.cometCore, s.fromPause && !stillTime(t) ? oc.glow : 1);
}

// Tops a sparse set up to 8 dots from the nearest neighbours, first within 24 px and then within
// 40. Equal distances are ordered by Y and then X, so the choice is repeatable; the sort also
// allows stopping at the first dot beyond R.
std::vector<mapDot> arrivalFloor(std::vector<mapDot> base, std::vector<mapDot> nearby, double x, double y) {
  if (base.size() >= 8) return base;
  auto dist = [&](const mapDot& d) { return std::hypot(d.X - x, d.Y - y); };
  std::stable_sort(nearby.begin(), nearby.end(), [&](const mapDot& a, const mapDot& b) {
    double da = dist(a), db = dist(b);
    if (da != db) return da < db;
    if (a.Y != b.Y) return a.Y < b.Y;
    return a.X < b.X;
  });
  for (double R : {24.0, 40.0}) {
    for (const auto& d : nearby) {
      if (dist(d) > R || base.size() >= 8) break;
      // The second radius starts again from the nearest dot, so dots added in the first round have
      // to be recognised and skipped.
      bool dup = std::any_of(base.begin(), base.end(), [&](const mapDot& e) { return e.X == d.X && e.Y == d.Y; });
      if (!dup) base.push_back(d);
    }
    if (base.size() > 7) break;
  }
  return base;
}

// Chooses the dots that light up on arrival: those in the door's country, or those within 24 px in
// grid mode and for a neutral door. Dots in clear areas are left out, as they lie under a label.
// The same call sets arrRmax.
const std::vector<mapDot>& arrivalDots(sceneSpec& s) {
  sceneMemo& m = s.memo.get();
  if (m.arrDone || !s.main) return m.arrDots;
  m.arrDone = true;
  double x = s.main->p.X, y = s.main->p.Y;
  bool by_distance = s.grid || s.main->neutral;
  std::vector<mapDot> base, nearby;
  dots(s, [&](Colorref col, bool clear, double X, double Y, double r, double a, double lon, double lat) {
    if (clear) return;
    mapDot d{X, Y, r, a, col, lon, lat};
    double dd = std::hypot(X - x, Y - y);
    if (by_distance) {
      if (dd <= 24) base.push_back(d);
      else if (dd <= 40) nearby.push_back(d);
    } else if (sceneSameCountry(winart::CountryAt(lon, lat), s.main->iso)) {
      base.push_back(d);
    } else if (dd <= 40) {
      nearby.push_back(d);
    }
  });
  m.arrDots = arrivalFloor(std::move(base), std::move(nearby), x, y);
  for (const auto& d : m.arrDots) m.arrRmax = std::max(m.arrRmax, std::hypot(d.X - x, d.Y - y));
  return m.arrDots;
}

void paintArrivalDots(sceneSpec& s, Canvas& c, double t) {
  if (s.lite || stillTime(t) || !s.main) return;
  double u = t - handOverDelay(s);
  if (!(u >= 0 && u <= 1.15)) return;
  const std::vector<mapDot>& ds = arrivalDots(s);
  const tokens& tk = tok();
  // arrRmax is valid only after arrivalDots has run. The floor of 1 avoids a division by zero when
  // there are no dots or the only one sits on the door.
  double R = std::max(s.memo.get().arrRmax, 1.0);
  double F = (34 + R) * easeOut(u / 0.6), f = easeOut(std::max(0.0, (u - 0.65) * 2));
  for (const auto& d : ds) {
    double dd = std::hypot(d.X - s.main->p.X, d.Y - s.main->p.Y);
    // A bell-shaped front travels outward to 34 px beyond the farthest dot. Dots it has passed
    // keep a weaker afterglow, and from u = 0.65 to 1.15 everything fades out.
    double k = std::exp(-((dd - F) / 34) * ((dd - F) / 34));
    if (F > dd) k = std::max(k, 0.5 * std::exp(-(F - dd) / (0.6 * R)));
    k *= 1 - f;
    if (k >= 0.03) c.Circle(d.X, d.Y, d.r + 0.9 * k, tk.pathNumir, std::min(1.0, d.a + 0.55 * k));
  }
}

void paintRings(sceneSpec& s, Canvas& c, double t) {
  if (s.lite || stillTime(t) || !s.main) return;
  const tokens& tk = tok();
  double u = t - handOverDelay(s);
  for (int i = 0; i < 3; ++i) {
    double e = (u - 0.15 * i) / 0.9;
    if (e > 0 && e < 1) {
      c.CircleStroke(s.main->p.X, s.main->p.Y, 6 + 54 * easeOut(e), tk.pathNumir, 0.35 * std::pow(1 - e, 1.5), 1.5, 0,
                     0);
    }
  }
}

}  // namespace numir::app

// ---- ground, base and live layers ----

namespace numir::app {

namespace {

// The static key separates only connected, connecting and everything else, while paintStatic's
// glow differs within that last group. Drawing this layer by itself therefore suits only the first
// two, which is how paintGround uses it.
void sceneDrawStatic(sceneSpec& s, Canvas& c, Rect r, double alpha) {
  c.CachedA(cacheKey(s), {double(r.X), double(r.Y), double(r.W), double(r.H)}, alpha,
            [&s](Canvas& k) { paintStatic(s, k); });
}

void sceneDrawBase(sceneSpec& s, Canvas& c, Rect r, double alpha) {
  c.CachedA(baseKey(s), {double(r.X), double(r.Y), double(r.W), double(r.H)}, alpha,
            [&s](Canvas& k) { paintBase(s, k); });
}

// The dashed arc a connecting scene rests on.
void sceneRestingArc(sceneSpec& s, Canvas& c, double alpha) {
  PointF d = s.main->p;
  strokeArc(s, c, arcPts(s, d, 0, endT(s, d.X, d.Y)), tok().dashed, alpha, 1.4, 2, 7);
}

bool sceneDoorMeets(const sceneSpec& s, PointF p, double l, double r) {
  int x = sceneTruncPx(p.X), y = sceneTruncPx(p.Y);
  return meetsClip(s, x - l, y - l, x + r, y + r);
}

void scenePrevLabel(const sceneSpec& prev, Canvas& c, double alpha) {
  auto R = labelRect(prev);
  if (!R || !prev.main || !(alpha > 0)) return;
  c.TextA(*R, prev.main->name, tok().tp, alpha, windowsui::kAlignLeft, labelStyle());
}

void sceneGoMark(Canvas& c, PointF p, double alpha) {
  const tokens& tk = tok();
  c.CircleStroke(p.X, p.Y, 10, tk.pathNumir, alpha, 1.5, 3, 4);
  c.Circle(p.X, p.Y, 3.5, tk.pathNumir, alpha);
}

std::string scenePillCode(const sceneSpec& s) { return s.main && !s.main->neutral ? s.main->iso : std::string(); }

}  // namespace

// Links the outgoing scene to s so it can be faded out, provided sizes match and the change of
// kind has a transition. When a connecting scene turns connected it also records how much of the
// route was drawn, so the line can continue. Passing the scene itself is refused, since it would
// then own itself.
void handOver(sceneSpec& s, const std::shared_ptr<sceneSpec>& prev, double tp) {
  if (!prev || prev.get() == &s) return;
  bool kinds = s.kind == kKindConnecting || s.kind == kKindConnected ||
               (s.kind == kKindOff && prev->kind == kKindConnected);
  if (!kinds || !s.main || s.W != prev->W || s.H != prev->H) return;
  // Cuts the older link first; otherwise each change of scene would keep the whole chain of
  // earlier ones alive.
  prev->from.reset();
  s.from = prev;
  s.a0 = 1;
  s.fromLA = labelRect(*prev) ? labelAlpha(*prev, tp) : 0;
  if (s.kind != kKindConnected || prev->kind != kKindConnecting || !prev->main) return;
  double pass = goPass(*prev, tp);
  if (tp >= 0 && pass < 2.599999999) {
    s.f0 = goF(*prev, pass);
    s.hasF0 = true;
    // Repeats the fade that paintLive applies to the connecting route, so brightness carries over:
    // a pass time of 0.06 gives 0.4 and 2.45 gives 0.5.
    if (pass < 0.15) s.a0 = pass / 0.15;
    else if (pass > 2.3) s.a0 = std::max(0.0, 1 - (pass - 2.3) / 0.3);
  } else if ((tp >= 0 && pass >= 2.599999999) || tp == -2) {
    s.fromPause = true;
  }
}

// Walks back from 0.76 in steps of 0.01 until the held route's stop is clear of every bead that
// counts: 36 px from its centre per axis, or 20 px from its label if it is an edge bead. If no
// step down to 0.06 is clear, 0.05 is used.
double heldStop(const sceneSpec& s, double x, double y) {
  if (!s.doorsOn) return 0.76;
  PointF d{x, y}, C = arcCtl(s, d);
  const doorLayerPort& l = *s.doorsOn;
  for (int i = 76; i > 5; --i) {
    double q = i / 100.0;
    PointF P = arcPoint(s.o, C, d, q);
    bool inside = false;
    for (size_t j = 0; j < l.beads.size() && !inside; ++j) {
      const sceneBead& b = l.beads[j];
      if (static_cast<int>(j) == l.end || b.shelf || b.hidden) continue;
      sceneExtent e;
      e.add(RectF{b.p.X - 16, b.p.Y - 16, 32, 32});
      if (b.edge && b.label.W > 0) e.add(b.label);
      inside = P.X > e.x0 - 20 && P.X < e.x1 + 20 && P.Y > e.y0 - 20 && P.Y < e.y1 + 20;
    }
    if (!inside) return q;
  }
  return 0.05;
}

// Adds to the static picture what stays at rest, with -1 as a still time so the connected route is
// complete. Anything drawn here must also be covered by baseKey.
void paintBase(sceneSpec& s, Canvas& c) {
  paintStatic(s, c);
  if (!s.main) return;
  if (s.kind == kKindConnected) paintOnStrokes(s, c, -1);
  else if (s.kind == kKindConnecting) sceneRestingArc(s, c, 1);
}

void paintGround(sceneSpec& s, Canvas& c, Rect r, double t) {
  s.phaseNow = t;
  sceneSpec* prev = s.from.get();
  bool live = !stillTime(t);
  if (s.kind == kKindOff && prev && prev->kind == kKindConnected && live && t < 0.4) {
    sceneDrawBase(*prev, c, r, 1);
    // Both pictures are opaque, so laying the new one over the old with rising alpha makes the
    // cross-fade. The old one stays at full alpha, or the background would show through midway.
    return sceneDrawBase(s, c, r, easeOut(t / 0.35));
  }
  if (s.kind == kKindConnecting && prev && live && t < 0.25) {
    sceneDrawBase(*prev, c, r, 1);
    double g = std::max(0.0, 1 - t / 0.15);
    // As the old label fades, the dots missing beneath it return in step: if it stood at full
    // label alpha, t = 0.075 gives g = 0.5 and half-strength dots.
    paintHeld(*prev, c, 1 - g * s.fromLA / kLabelAlpha);
    return sceneDrawBase(s, c, r, easeOut(4 * t));
  }
  if (s.kind == kKindConnected && live && t < arrivalEnd(s)) {
    if (!prev) return sceneDrawStatic(s, c, r, 1);
    if (s.fromPause && prev->kind == kKindConnecting && prev->main) {
      sceneDrawStatic(*prev, c, r, 1);
      double g = 1 - t / 0.15;
      if (g > 0) sceneRestingArc(*prev, c, g);
    } else {
      sceneDrawBase(*prev, c, r, 1);
    }
    paintHeld(*prev, c, 1 - std::max(0.0, 1 - t / 0.15) * s.fromLA / kLabelAlpha);
    // Uses the layer without the route, because paintLive draws the growing strokes until
    // arrivalEnd. After that the base picture, which contains them, takes over.
    return sceneDrawStatic(s, c, r, easeOut((t - handOverDelay(s)) / 0.45));
  }
  sceneDrawBase(s, c, r, 1);
}

void paintLive(sceneSpec& s, Canvas& c, double t) {
  s.phaseNow = t;
  const tokens& tk = tok();
  bool live = !stillTime(t);
  // A still frame other than "at rest" is painted as the still picture.
  bool rest = t == -2;
  // A guard object, so the grid's top layer is painted last on every way out of this function,
  // early returns included.
  struct gridTop {
    sceneSpec& s;
    Canvas& c;
    double t;
    ~gridTop() {
      if (s.grid && s.doorsOn && s.doorsOn->paintGridTop) s.doorsOn->paintGridTop(c, s, t);
    }
  } top{s, c, t};
  if (s.main && s.kind == kKindConnected && live && t < arrivalEnd(s)) paintArrivalDots(s, c, t);
  if (s.main && s.kind == kKindConnecting) paintHeld(s, c, 1 - labelAlpha(s, t) / kLabelAlpha);
  if (s.under) s.under(c);
  if (!s.grid && s.doorsOn && s.doorsOn->paintDoorLayer) s.doorsOn->paintDoorLayer(c);
  sceneSpec* prev = s.from.get();
  switch (s.kind) {
    case kKindOff:
    case kKindUpdate: {
      if (!s.main) return;
      PointF d = s.main->p;
      if (s.kind == kKindOff && prev && prev->kind == kKindConnected && prev->main && live && t < 0.4) {
        PointF pp = pillXY(*prev);
        pillOut(c, scenePillCode(*prev), prev->main->name, s.lite, pp.X, pp.Y, t / 0.35);
      }
      strokeArcKept(s, c, tk.dashed, d, 0, endT(s, d.X, d.Y), 1, 1.5, 2, 7);
      if (!s.endBead && sceneDoorMeets(s, d, 8, 9)) doorOffA(c, d.X, d.Y, 1);
      break;
    }
    case kKindConnected: {
      if (!s.main) return;
      PointF d = s.main->p;
      double D = handOverDelay(s), l = live ? easeOut((t - D) / 0.45) : 1;
      if (live && t < arrivalEnd(s)) paintOnStrokes(s, c, t);
      if (sceneDoorMeets(s, d, 44, 44)) paintOnPoint(s, c, t);
      paintRings(s, c, t);
      if (prev && prev->kind == kKindConnected && prev->main && live && t < 0.35) {
        PointF q = prev->main->p;
        if (sceneFinitePt(q)) {
          c.Radial(q.X - 39, q.Y - 39, 78, 78, q.X, q.Y, 36,
                   {{0, tk.pathNumir, 0.5 * (1 - t / 0.35)}, {1, tk.pathNumir, 0}});
        }
        PointF pp = pillXY(*prev);
        pillOut(c, scenePillCode(*prev), prev->main->name, s.lite, pp.X, pp.Y, t / 0.35);
      }
      auto comet = [&](double head, double trail, double strength) {
        Rect b = trailBox(s, d, head);
        if (meetsClip(s, b.X, b.Y, double(b.X) + b.W, double(b.Y) + b.H)) ctrailL(s, c, d, head, trail, strength);
      };
      // A still picture other than the rest frame shows two comets at set places, so the route
      // reads as active without motion.
      if (!live && !rest) {
        comet(0.5, 0.16, 1);
        comet(0.86, 0.16, 1);
      } else if (live && l > 0) {
        calmMoment m = calmAt(s, t);
        for (int i = 0; i < (s.lite ? 1 : 2); ++i) {
          const cometPos& k = m.comets[i];
          if (k.on && k.strength > 0) comet(k.s, k.v, l * k.strength);
        }
      }
      if (prev && prev->kind == kKindConnecting && live && t < 0.15) {
        if (s.fromPause && !s.endBead) sceneGoMark(c, d, 0.85 * (1 - t / 0.15));
        scenePrevLabel(*prev, c, s.fromLA * std::max(0.0, 1 - t / 0.15));
      }
      break;
    }
    case kKindConnecting: {
      if (!s.main) return;
      PointF d = s.main->p;
      // A still frame shows the route drawn to 62% of its stopping point. Live frames replace both
      // head and alpha from the pass time.
      double e = endT(s, d.X, d.Y), head = 0.62 * e, a = 1;
      if (live) {
        double pass = goPass(s, t);
        head = goF(s, pass);
        a = pass < 0.15 ? pass / 0.15 : 1;
        if (pass > 2.3) a = std::max(0.0, 1 - (pass - 2.3) / 0.3);
      }
      if (!rest) {
        if (head > 0.01) strokeArc(s, c, arcPts(s, d, 0, head), tk.pathNumir, a, 2.2, 0, 0);
        Rect b = trailBox(s, d, head);
        if (meetsClip(s, b.X, b.Y, double(b.X) + b.W, double(b.Y) + b.H)) ctrailL(s, c, d, head, 0.16, a);
      }
      double m = 1;
      if (prev && live && t < 0.25) {
        double g = std::max(0.0, 1 - t / 0.15);
        if (g > 0 && prev->main) {
          if (prev->kind == kKindOff || prev->kind == kKindUpdate) {
            PointF q = prev->main->p;
            strokeArcKept(*prev, c, tk.dashed, q, 0, endT(*prev, q.X, q.Y), g, 1.5, 2, 7);
            if (!prev->endBead) doorOffA(c, q.X, q.Y, g);
          }
          scenePrevLabel(*prev, c, s.fromLA * g);
          // The new door mark comes up exactly as the old scene's parts go down, so the two do not
          // stack at full strength.
          m = 1 - g;
        }
      }
      if (!s.endBead && sceneDoorMeets(s, d, 13, 13)) sceneGoMark(c, d, 0.85 * m);
      break;
    }
    case kKindHeld:
    case kKindNoService: {
      PointF d = s.main ? s.main->p : s.tip;
      if (!sceneFinitePt(d)) return;
      double q = s.grid ? heldStop(s, d.X, d.Y) : 0.76;
      PointF P = arcPoint(s.o, arcCtl(s, d), d, q);
      if (s.main) {
        // The dashed part runs from the stop to the door. The max prevents a backward stretch when
        // the end bead's gap begins before q, for example q = 0.76 with endT = 0.7.
        strokeArcKept(s, c, tk.dashed, d, q, std::max(q, endT(s, d.X, d.Y)), 1, 1.5, 2, 7);
        if (!s.endBead && sceneDoorMeets(s, d, 8, 9)) doorOffA(c, d.X, d.Y, 1);
      }
      strokeArcKept(s, c, tk.dashed, d, 0, q, 1, 1.6, 0, 0);
      if (s.grid) break;
      int px = sceneTruncPx(P.X), py = sceneTruncPx(P.Y);
      if (sceneFinitePt(P) && meetsClip(s, px - 9, py - 9, px + 10, py + 10)) {
        c.Circle(P.X, P.Y, 6, tk.surface, 1);
        c.CircleStroke(P.X, P.Y, 6, tk.warn, 1, 2, 0, 0);
        if (s.main && !s.noReply.empty()) {
          c.TextA({px + 14, py - 9, 220, 18}, s.noReply, tk.warn, 1, windowsui::kAlignLeft, labelStyle());
        }
      }
      break;
    }
    default: return;
  }
  // Text goes over the route and door. Only branches that break reach this line; those that return
  // early draw no label.
  paintLabels(s, c, t);
}

}  // namespace numir::app
