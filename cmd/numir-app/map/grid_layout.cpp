/*
 * Turns the region level's beads into placed and named markers. layGrid feeds the beads that are
 * neither edge nor shelf to the grid solver, first with 46-pixel cells and then with 34, lets
 * markerPass2 shift edge markers off the route arcs and solve again around them, and spreads the
 * doors freely when no grid fits. gridNames reads the places and the step that layGrid left in the
 * mapDoors, so it has to run after it. Solves are memoised in keeps reached through gridCtx, and a
 * local scratch stands in when the caller gives none.
 */
#include "cmd/numir-app/map/grid_layout.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "cmd/numir-app/draw/home_geometry.h"
#include "cmd/numir-app/map/level.h"
#include "cmd/numir-app/text/strings.h"
#include "internal/windowsui/canvas.h"

namespace numir::app {

namespace {


// The border counts as outside, so an arc that only touches a frame's edge does not conflict with
// it.
bool gridStrictlyIn(PointF p, const RectF& r) {
  return p.X > r.X && p.X < r.X + r.W && p.Y > r.Y && p.Y < r.Y + r.H;
}

// A lane search never walks more candidates than this, whatever the widths say.
constexpr int kLaneStepsMax = 100000;

}  // namespace

RectF unionF(const RectF& a, const RectF& b) {
  double l = std::min(a.X, b.X), t = std::min(a.Y, b.Y);
  double r = std::max(a.X + a.W, b.X + b.W), bt = std::max(a.Y + a.H, b.Y + b.H);
  return {l, t, r - l, bt - t};
}

// Boxes that merely share an edge do not overlap: 0 to 10 and 10 to 20 are apart.
bool gridOverlaps(const RectF& a, const RectF& b) {
  return a.X < b.X + b.W && b.X < a.X + a.W && a.Y < b.Y + b.H && b.Y < a.Y + a.H;
}

RectF gridGrow(const RectF& r, double d) { return {r.X - d, r.Y - d, r.W + 2 * d, r.H + 2 * d}; }

// The far edge is rounded, not the width. With X 1.6 and W 2.8 the right edge is 4.4, so the
// result starts at 1 and is 4 wide; rounding the width up to 3 instead would end at 4 and cut the
// box.
Rect rectI(const RectF& r) {
  int x = int(std::floor(r.X)), y = int(std::floor(r.Y));
  return {x, y, int(std::ceil(r.X + r.W)) - x, int(std::ceil(r.Y + r.H)) - y};
}

bool pointsIn(const std::vector<PointF>& pts, const RectF& box) {
  for (const auto& p : pts)
    if (gridStrictlyIn(p, box)) return true;
  return false;
}

// Takes the wider of the regular and semibold measures, so the room kept for a name holds at
// either weight. A missing, negative or non-finite measure counts as 0, which makes the smallest
// result 1; a measure of 41.2 gives 43.
double markerNameW(const textMeasure& m, const doorBead& d) {
  auto w = [&](int weight) {
    windowsui::TextStyle st = doorNameStyle(false);
    st.Weight = weight;
    double v = m ? m(d.name, st) : 0;
    if (!std::isfinite(v) || v < 0) v = 0;
    return std::ceil(std::min(v, 1e6)) + 1;
  };
  return std::max(w(400), w(600));
}

// The preferred side comes first and the opposite one second. Both leave 17.5 pixels from the
// marker's centre to the near edge of the name.
std::array<RectF, 2> labelSpots(PointF p, double w, bool left) {
  RectF l{p.X - 17.5 - w, p.Y - 8, w, 16}, r{p.X + 17.5, p.Y - 8, w, 16};
  if (left) return {l, r};
  return {r, l};
}

RectF markerName(const textMeasure& m, const RectF& area, const doorBead& d) {
  double w = markerNameW(m, d);
  return labelSpots(d.p, w, doorNameLeft(area, w, d))[0];
}

// The 40 by 40 box round the marker joined with its name box. Obstacles and arc tests both start
// from this frame and add their own margin.
RectF markerFrame(const textMeasure& m, const RectF& area, const doorBead& d) {
  return unionF({d.p.X - 20, d.p.Y - 20, 40, 40}, markerName(m, area, d));
}

RectF gridCodeBox(const textMeasure& m, const doorBead& d) {
  double w = doorCodeW(m, d);
  return {d.p.X - w / 2, d.p.Y + 16, w, 12};
}

// A quadratic curve whose control point lies 22% back from p in X and only 4% of the way from o in
// Y, so it leaves o almost level and bends near p. From (0,0) to (100,50) the control point is
// (78,2), the length about 111.8, and 55 steps give 56 points.
std::vector<PointF> arcFrom(PointF o, PointF p) {
  PointF c{p.X - 0.22 * (p.X - o.X), o.Y + 0.04 * (p.Y - o.Y)};
  double len = std::hypot(p.X - o.X, p.Y - o.Y);
  // A far or broken end point must not cost unbounded samples.
  double want = std::max(8.0, len / 2);
  // The comparison comes before the cast because converting a double beyond int's range is
  // undefined. An infinite length therefore takes the cap, and a NaN length has already become 8
  // in the max above.
  int n = want < kArcSamplesMax ? int(want) : kArcSamplesMax;
  std::vector<PointF> out;
  out.reserve(size_t(n) + 1);
  for (int j = 0; j <= n; j++) {
    double t = double(j) / n, u = 1 - t;
    out.push_back({u * u * o.X + 2 * u * t * c.X + t * t * p.X, u * u * o.Y + 2 * u * t * c.Y + t * t * p.Y});
  }
  return out;
}

// Tries left edges one pixel apart and keeps the free one whose centre is nearest x. The limits
// make the text reach at least 9 pixels to both sides of x: for x 100 and w 40 the left edge runs
// from 69 to 91, and 80 is best when free. A width under 18 leaves no candidate and goes straight
// to the fallback.
RectF laneSpot(const std::vector<RectF>& blocking, double x, double y, double w, const RectF& area) {
  double ly = y + 18;
  // Only places inside the area can win, so the walk starts and stops there.
  double first = std::max(std::ceil(x + 9 - w), std::ceil(area.X));
  double last = std::min(x - 9, area.X + area.W - w);
  bool found = false;
  double best = 0, best_d = 0;
  int steps = 0;
  for (double c = first; c <= last && steps < kLaneStepsMax; c += 1, steps++) {
    if (c < area.X || c + w > area.X + area.W) continue;
    RectF r{c, ly, w, 10};
    bool free = true;
    for (const auto& b : blocking)
      if (gridOverlaps(b, r)) {
        free = false;
        break;
      }
    if (!free) continue;
    double dd = std::abs(c + w / 2 - x);
    // The strict comparison keeps the leftmost of two equally near places.
    if (!found || dd < best_d) found = true, best = c, best_d = dd;
  }
  // With nothing free, the text is centred on x as far as the 9-pixel rule lets it, ignoring both
  // the blocking boxes and the area. Callers get a box in either case and cannot tell the two
  // apart.
  if (!found) best = std::max(x + 9 - w, std::min(x - 9, x - w / 2));
  return {best, ly, w, 10};
}

double contrastOf(uint32_t a, uint32_t b) {
  auto lum = [](uint32_t c) {
    auto ch = [](uint32_t v) {
      double s = double(v & 0xff) / 255;
      return s <= 0.03928 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
    };
    // Red is in the low byte, so the weights follow the order red, green, blue as the shifts grow.
    return 0.2126 * ch(c) + 0.7152 * ch(c >> 8) + 0.0722 * ch(c >> 16);
  };
  double la = lum(a), lb = lum(b);
  // The lighter colour goes on top, so the argument order does not matter and the ratio runs from
  // 1 for equal colours to 21 for black on white.
  if (la < lb) std::swap(la, lb);
  return (la + 0.05) / (lb + 0.05);
}

// ---- the keep-out column ----

windowsui::TextStyle gridTitleStyle(bool small) {
  windowsui::TextStyle st;
  st.Size = small ? 32 : 40, st.Weight = 600, st.Face = 2, st.Kerning = small ? -0.5 : -0.8;
  st.Line = small ? 40 : 48;
  return st;
}

windowsui::TextStyle gridBodyStyle() {
  windowsui::TextStyle st;
  st.Size = 15, st.Weight = 400, st.Face = 1, st.Line = 22;
  return st;
}

// Boxes for all four kinds are returned together, whichever one is on show, so a change of kind
// alone does not alter the obstacles. The language does, since the texts are measured in it.
std::vector<RectF> gridColumn(int W, int H, const std::string& language, Rect chip, const gridTexts& tx) {
  struct kindTexts {
    int kind;
    const char* title;
    std::vector<const char*> bodies;
  };
  static const kindTexts kinds[] = {
      {0, "home_off_title", {"home_off_body"}},
      {2, "home_building_title", {"b_go_body", "home_building_long_body"}},
      {1, "home_flowing_title", {"home_flowing_body"}},
      {3, "b_held_title", {"b_held_body", "home_stalled_failed_body"}},
  };
  lang l(language);
  auto textH = [&](int w, const std::string& s, const windowsui::TextStyle& st) {
    return tx.textH ? tx.textH(w, s, st) : 0;
  };
  std::vector<RectF> out;
  for (const auto& k : kinds) {
    bool held = k.kind == 3;
    homeGeo g = homeGeoFor(W, H, held);
    double top = g.top + (held && !g.sm ? 8 : 0);
    double x = g.X + (held ? 38 : 0);
    windowsui::TextStyle ts = gridTitleStyle(held || g.sm);
    std::string title = l.t(k.title);
    // The held title starts 38 pixels further in, so its room shrinks by the same amount.
    int room = g.textW - int(x - g.X);
    int bw = tx.balanced ? tx.balanced(room, title, ts) : room;
    int th = textH(bw, title, ts);
    out.push_back({x - 12, top - 12, double(bw) + 24, double(th) + 24});
    int bodyW = held ? 372 : 300;
    int bh = 0;
    // A kind with two possible bodies reserves the height of the taller one.
    for (const char* b : k.bodies) bh = std::max(bh, textH(bodyW, l.t(b), gridBodyStyle()));
    out.push_back({double(g.X) - 12, top + th, double(bodyW) + 24, double(bh) + 24});
    // The buttons start at a fixed drop below the top unless the text pushes them down. On the
    // larger layout with top 100, a 48-pixel title and a 66-pixel body, the text gives
    // 100+48+66+32+12 = 258 against 236, so y is 258 and the box starts at 246.
    double y = std::max(double(g.top) + (g.sm ? 110 : 136), top + th + bh + (g.sm ? 14 : 32) + 12);
    out.push_back({double(g.X) - 12, y - 12, 324, 80});
  }
  if (chip.W > 0) out.push_back(gridGrow(chip.F(), 12));
  return out;
}

// ---- the memoised solve ----

std::string gridKey(const gridIn& in) {
  // Equal keys share one solve, so any further input that changes the solver's result has to be
  // written into this string.
  std::string s = "{[";
  for (size_t i = 0; i < in.pts.size(); i++) s += (i ? " " : "") + keyPt(in.pts[i]);
  s += "] [";
  for (size_t i = 0; i < in.codes.size(); i++) s += (i ? " " : "") + in.codes[i];
  s += "] " + keyRect(in.area) + " [";
  for (size_t i = 0; i < in.obst.size(); i++) s += (i ? " " : "") + keyRect(in.obst[i]);
  s += "] " + std::to_string(in.cellH) + "}";
  return s;
}

// On a hit the returned time is that of the original solve, not of the lookup. A hit does not
// renew an entry: the oldest inserted one goes first.
std::pair<gridOut, double> gridForMs(gridKeep& memo, const std::string& key, const std::function<gridOut()>& solve,
                                     const msNow& preciseMs) {
  for (size_t i = 0; i < memo.keys.size(); i++)
    if (memo.keys[i] == key) return {memo.outs[i], memo.ms[i]};
  double t0 = preciseMs ? preciseMs() : 0;
  gridOut out = solve();
  double ms = preciseMs ? preciseMs() - t0 : 0;
  memo.keys.push_back(key);
  memo.outs.push_back(out);
  memo.ms.push_back(ms);
  // The three vectors are matched by index, so they must be trimmed together.
  if (memo.keys.size() > kGridMemoMax) {
    memo.keys.erase(memo.keys.begin());
    memo.outs.erase(memo.outs.begin());
    memo.ms.erase(memo.ms.begin());
  }
  return {std::move(out), ms};
}

std::pair<gridOut, double> gridFor(gridKeep& memo, const gridIn& in, const msNow& preciseMs) {
  return gridForMs(memo, gridKey(in), [&] { return gridLayoutOn(std::nullopt, in); }, preciseMs);
}

std::pair<gridOut, double> gridForAt(gridKeep& memo, const gridIn& in, std::array<int, 2> anchor,
                                     const msNow& preciseMs) {
  // The suffix keeps an anchored result from being returned for a free search over the same input.
  std::string key = gridKey(in) + "|at[" + std::to_string(anchor[0]) + " " + std::to_string(anchor[1]) + "]";
  return gridForMs(memo, key, [&] { return gridLayoutOn(anchor, in); }, preciseMs);
}

bool anchoredResolve(int64_t solveWork) { return 2 * solveWork > kGridWork; }

// ---- clearing the arcs ----

void clearMarkers(mapDoors& d, const std::vector<int>& edges, const std::vector<PointF>* gridPts, PointF o,
                  const RectF& S, const std::vector<RectF>& column, const textMeasure& m, workBudget& work) {
  RectF B = edgeBox(d.area);
  std::vector<PointF> pts;
  if (gridPts) {
    pts = *gridPts;
  } else {
    for (const auto& b : d.beads)
      if (!b.shelf && !b.edge && !b.group) pts.push_back(b.real);
  }
  // The left side goes first. The right side then reads the left markers' places afresh, so its
  // arcs already follow any shift made there.
  for (double x : {B.X, B.X + B.W}) {
    bool right = x != B.X;
    std::vector<int> group, others;
    for (int i : edges) {
      const doorBead& b = d.beads[size_t(i)];
      // The match on X is exact: only markers sitting precisely on this side's edge line move, and
      // the others just contribute arcs.
      if (b.slide == 1 && b.p.X == x)
        group.push_back(i);
      else
        others.push_back(i);
    }
    if (group.empty()) continue;
    std::vector<PointF> arcs;
    auto addArc = [&](PointF q) {
      auto a = arcFrom(o, q);
      if (!work.spend(int64_t(a.size()))) return false;
      arcs.insert(arcs.end(), a.begin(), a.end());
      return true;
    };
    for (const auto& q : pts)
      if (!addArc(q)) return;
    for (int i : others)
      if (!addArc(d.beads[size_t(i)].p)) return;
    // The group shifts as one, so lo and hi are narrowed to what every marker in it can take.
    double lo = -std::numeric_limits<double>::infinity(), hi = std::numeric_limits<double>::infinity();
    std::vector<RectF> frames, names;
    std::vector<std::vector<double>> ys;
    for (int i : group) {
      const doorBead& b = d.beads[size_t(i)];
      lo = std::max(lo, B.Y - b.p.Y);
      double bottom = B.Y + B.H;
      // On the right the limit rises above S when S reaches within 16 pixels of the edge line. The
      // gap is at least 16: an out of (1,0) gives only 4 and so takes 16, while (0,1) gives 19.5.
      if (right && S.W > 0 && S.X < x + 16)
        bottom = std::min(bottom, S.Y - std::max(16.0, 19.5 * std::abs(b.out.Y) + 4 * std::abs(b.out.X)));
      // The floor of 0 keeps a marker already below the limit from forcing the group up; it only
      // rules out moving further down.
      hi = std::min(hi, std::max(0.0, bottom - b.p.Y));
      RectF f = gridGrow(markerFrame(m, d.area, b), 8);
      frames.push_back(f);
      names.push_back(markerName(m, d.area, b));
      if (!work.spend(int64_t(arcs.size()))) return;
      std::vector<double> y;
      // Shifts are vertical, so the samples within a frame's X span stay the same for every shift.
      // Sorting their Y once turns each later test into a binary search.
      for (const auto& p : arcs)
        if (p.X > f.X && p.X < f.X + f.W) y.push_back(p.Y);
      if (!work.spend(int64_t(y.size()))) return;
      std::sort(y.begin(), y.end());
      ys.push_back(std::move(y));
    }
    // Whether shift s clears every marker of the group; false too once the work is spent.
    bool spent = false;
    auto clear = [&](double s) {
      for (size_t g = 0; g < group.size(); g++) {
        if (!work.spend(int64_t(column.size()) + 1)) return !(spent = true);
        RectF n = names[g];
        n.Y += s;
        for (const auto& c : column)
          if (gridOverlaps(n, c)) return false;
        double top = frames[g].Y + s, bot = top + frames[g].H;
        // Finds the first sample strictly below the frame's top edge. With a frame from 100 to 156
        // and samples at 90, 100 and 160 it lands on 160, which is past the bottom, so the frame
        // is clear; the sample at 100 lies on the border and does not count.
        auto it = std::upper_bound(ys[g].begin(), ys[g].end(), top);
        if (it != ys[g].end() && *it < bot) return false;
      }
      for (size_t g = 0; g < group.size(); g++) {
        const doorBead& b = d.beads[size_t(group[g])];
        // The group's own arcs end at the shifted markers, so they change with s and must be
        // rebuilt for each try. Each is tested against the other frames only, since it necessarily
        // ends inside its own.
        auto a = arcFrom(o, {b.p.X, b.p.Y + s});
        if (!work.spend(int64_t(a.size() * group.size()))) return !(spent = true);
        for (size_t h = 0; h < group.size(); h++) {
          if (h == g) continue;
          RectF f = frames[h];
          f.Y += s;
          if (pointsIn(a, f)) return false;
        }
      }
      return true;
    };
    if (clear(0)) continue;
    if (spent) return;
    // Smallest gap between the shifted frames and S, 0 when they touch or overlap. Without an S
    // each shift scores 0.
    auto dist = [&](double s) {
      if (S.W == 0) return 0.0;
      double best = std::numeric_limits<double>::infinity();
      for (auto f : frames) {
        f.Y += s;
        double dx = std::max({0.0, S.X - (f.X + f.W), f.X - (S.X + S.W)});
        double dy = std::max({0.0, S.Y - (f.Y + f.H), f.Y - (S.Y + S.H)});
        best = std::min(best, std::hypot(dx, dy));
      }
      return best;
    };
    // Growing Q pixel by pixel makes the first clear shift also the least one.
    for (double Q = 1; Q <= B.H; Q += 1) {
      bool up = lo <= -Q && -Q <= hi && clear(-Q);
      bool down = !spent && lo <= Q && Q <= hi && clear(Q);
      // Out of work: a clear shift already found still stands.
      if (spent && !up) return;
      if (!up && !down) continue;
      // When both directions are clear, the one that ends further from S wins, and a tie goes up.
      // With gaps of 30 for +12 and 54 for -12 the group moves up by 12.
      double s = up && down ? (dist(Q) > dist(-Q) ? Q : -Q) : (up ? -Q : Q);
      for (int i : group) d.beads[size_t(i)].p.Y += s;
      break;
    }
  }
}

void clearMarkers(mapDoors& d, const std::vector<int>& edges, const std::vector<PointF>* gridPts, PointF o,
                  const RectF& S, const std::vector<RectF>& column, const textMeasure& m) {
  workBudget work{kClearWork};
  clearMarkers(d, edges, gridPts, o, S, column, m, work);
}

// ---- the second marker pass ----

pass2Result markerPass2(mapDoors& d, const std::vector<int>& idx, PointF o, double ms,
                        const std::vector<RectF>& column, const std::function<std::vector<RectF>()>& obstFn,
                        const gridIn& in, const gridOut& out, gridCtx& ctx) {
  // Returned whenever the first solve stands, so the caller can go on with its own input and
  // output.
  pass2Result none{false, in, out};
  std::vector<int> edges;
  for (size_t i = 0; i < d.beads.size(); i++)
    if (d.beads[i].edge) edges.push_back(int(i));
  if (edges.empty()) return none;
  // The origin is added because the arcs start there. The edge markers' places are already covered
  // through the obstacles in the grid key.
  std::string key = gridKey(in) + " " + keyPt(o);
  auto now = [&] { return ctx.preciseMs ? ctx.preciseMs() : 0.0; };
  double t0 = now();
  pass2Keep scratch;
  pass2Keep& memo = ctx.pass2Memo ? *ctx.pass2Memo : scratch;
  gridKeep grid_scratch;
  gridKeep& gm = ctx.memo ? *ctx.memo : grid_scratch;
  auto resolve = [&](bool atFirst) {
    gridIn again = in;
    // The obstacles must be gathered again here, after the markers have moved, or the solver would
    // still avoid their old places.
    again.obst = obstFn();
    gridOut o2 = atFirst ? gridForAt(gm, again, out.anchor, ctx.preciseMs).first
                         : gridFor(gm, again, ctx.preciseMs).first;
    return pass2Result{o2.ok, std::move(again), std::move(o2)};
  };
  // A hit replays the stored marker places by country code and solves again, which the grid memo
  // usually answers. Runs that changed nothing are stored too, to spare the arc tests.
  if (auto it = memo.find(key); it != memo.end()) {
    pass2 e = it->second;
    if (!e.moved) return none;
    for (int i : edges)
      if (auto p = e.ps.find(d.beads[size_t(i)].iso); p != e.ps.end()) d.beads[size_t(i)].p = p->second;
    return resolve(e.atFirst);
  }
  // The size is tested before the insert, so the memo can reach 33 entries before it is emptied as
  // a whole.
  if (memo.size() > kPass2MemoMax) memo.clear();
  std::vector<PointF> pts(out.p.begin(), out.p.begin() + std::min(out.p.size(), idx.size()));
  bool conflict = false;
  for (int i : edges) {
    const doorBead& b = d.beads[size_t(i)];
    RectF F = gridGrow(markerFrame(ctx.measure, d.area, b), 8);
    // Only arcs to grid doors, and to edge markers at another X, are tested to find a conflict.
    for (const auto& q : pts) conflict = conflict || pointsIn(arcFrom(o, q), F);
    for (int j : edges)
      if (j != i && d.beads[size_t(j)].p.X != b.p.X) conflict = conflict || pointsIn(arcFrom(o, d.beads[size_t(j)].p), F);
    if (conflict) break;
  }
  if (!conflict) {
    memo[key] = pass2{false, false, {}, now() - t0};
    return none;
  }
  std::map<std::string, PointF> before, after;
  for (int i : edges) before[d.beads[size_t(i)].iso] = d.beads[size_t(i)].p;
  clearMarkers(d, edges, &pts, o, swBox(d, 8), column, ctx.measure);
  for (int i : edges) after[d.beads[size_t(i)].iso] = d.beads[size_t(i)].p;
  bool moved = false;
  for (int i : edges) {
    const auto& a = before[d.beads[size_t(i)].iso];
    const auto& b = after[d.beads[size_t(i)].iso];
    moved = moved || a.X != b.X || a.Y != b.Y;
  }
  // No clear shift was found, or the work ran out first; the first solve still fits the markers.
  if (!moved) {
    memo[key] = pass2{false, false, {}, now() - t0};
    return none;
  }
  bool atFirst = anchoredResolve(out.work);
  pass2Result r = resolve(atFirst);
  if (r.changed) {
    memo[key] = pass2{true, atFirst, after, now() - t0};
    return r;
  }
  // The second solve failed, so the markers go back: the first solve's places were found around
  // their old frames and would not match the new ones.
  for (int i : edges) d.beads[size_t(i)].p = before[d.beads[size_t(i)].iso];
  memo[key] = pass2{false, false, {}, now() - t0};
  return none;
}

// ---- the grid layout ----

void layGrid(mapDoors& d, sceneSpec& s, Rect notice, int W, int H, const std::string& language, gridCtx& ctx) {
  gridIn in;
  in.area = d.area;
  in.cellH = 46;
  std::vector<RectF> column = gridColumn(W, H, language, ctx.chip, ctx.texts);
  std::vector<int> idx;
  for (size_t i = 0; i < d.beads.size(); i++) {
    const doorBead& b = d.beads[i];
    if (b.edge || b.shelf) continue;
    // Position k in the solver's input and output belongs to bead idx[k]; the write-back at the
    // end relies on this.
    idx.push_back(int(i));
    in.pts.push_back(b.real);
    in.codes.push_back(b.iso);
  }
  // Reads the beads at the time of the call, which is what lets markerPass2 see shifted edge
  // markers through it.
  auto obstFn = [&] {
    std::vector<RectF> o = column;
    for (const auto& b : d.beads)
      if (b.edge) o.push_back(gridGrow(markerFrame(ctx.measure, d.area, b), 4));
    if (RectF sw = swBox(d, 8); sw.W > 0) o.push_back(sw);
    if (notice.W > 0) o.push_back(gridGrow(notice.F(), 16));
    return o;
  };
  in.obst = obstFn();
  gridKeep grid_scratch;
  gridKeep& gm = ctx.memo ? *ctx.memo : grid_scratch;
  auto [out, ms] = gridFor(gm, in, ctx.preciseMs);
  d.step = 2;
  if (!out.ok) {
    // A shorter cell is tried only after the taller one fails. The step records the outcome: 2 for
    // 46 pixels, 3 for 34, and 4 for the free spread.
    in.cellH = 34;
    std::tie(out, ms) = gridFor(gm, in, ctx.preciseMs);
    d.step = 3;
  }
  d.cellH = in.cellH;
  if (out.ok) {
    pass2Result r = markerPass2(d, idx, s.o, ms, column, obstFn, in, out, ctx);
    if (r.changed) in = std::move(r.in), out = std::move(r.out);
  }
  // Also taken when the solver returned fewer places than doors. The spread has no rows or
  // columns, so they are filled with 0, and cellH stays at the last height tried.
  if (!out.ok || out.p.size() < idx.size()) {
    d.step = 4;
    std::vector<itemExt> exts;
    spreadIn sp{.pts = in.pts, .codes = in.codes, .exts = exts, .area = d.area, .obst = in.obst};
    out.p = spreadDoors(sp);
    out.row.assign(idx.size(), 0);
    out.col.assign(idx.size(), 0);
    out.ok = true;
  }
  for (size_t k = 0; k < idx.size() && k < out.p.size(); k++) {
    doorBead& b = d.beads[size_t(idx[k])];
    b.p = out.p[k];
    b.row = k < out.row.size() ? out.row[k] : 0;
    b.col = k < out.col.size() ? out.col[k] : 0;
  }
  // The main door's point is a copy of the end bead's, so it has to follow the new place.
  if (d.end >= 0 && size_t(d.end) < d.beads.size() && s.main) {
    s.main->p = d.beads[size_t(d.end)].p;
    s.stale = true;
  }
}

// ---- naming ----

void gridNames(mapDoors& d, const std::vector<RectF>& K, const std::vector<RectF>& O, const textMeasure& m,
               const std::string& language, const std::function<bool(const std::string&)>& hasFlag) {
  auto flag = [&](const doorBead& b) { return hasFlag ? hasFlag(b.iso) : false; };
  auto codeW = [&](std::string_view t) {
    double v = m ? m(t, doorCodeStyle()) : 0;
    return std::isfinite(v) && v > 0 ? std::min(v, 1e6) : 0.0;
  };
  d.spreadOK = true;
  std::vector<RectF> work = O;
  // Codes without flag art become obstacles that lanes steer round, with 6 pixels of margin. Codes
  // with a flag are left out, because they can give way to a lane further down.
  if (d.step == 2)
    for (const auto& b : d.beads)
      if (!b.edge && !b.shelf && !b.sel && !b.end && !flag(b)) work.push_back(gridGrow(gridCodeBox(m, b), 6));
  std::vector<int> lanes;
  for (size_t i = 0; i < d.beads.size(); i++) {
    doorBead& b = d.beads[i];
    b.label = {}, b.lane = false, b.yield = false, b.coded = false, b.leader = false;
    if (b.shelf) continue;
    if (b.edge) {
      double w = b.end ? markerNameW(m, b) : doorNameW(m, b);
      // The side is chosen from the widest form of the name even when a narrower one is drawn, so
      // it does not flip when the marker becomes the end door.
      b.label = labelSpots(b.p, w, doorNameLeft(d.area, markerNameW(m, b), b))[0];
      continue;
    }
    // From step 3 on, grid doors keep the empty label set above.
    if (d.step >= 3) continue;
    b.codeR = gridCodeBox(m, b);
    // This spot avoids only the fixed obstacles, whereas the label of a selected or end door below
    // also avoids the flagless codes.
    b.laneR = laneSpot(O, b.p.X, b.p.Y, std::ceil(codeW(b.name)) + 1, d.area);
    if (b.sel || b.end) {
      b.laneText.clear();
      if (b.end && d.held && !d.noReply.empty()) {
        b.full = mapName(b.iso, language == "ru");
        std::string t = b.name + " · " + d.noReply;
        // A combined text up to 106 wide goes in the lane. A longer one leaves just the name there
        // and moves the reply text into the full name.
        if (codeW(t) <= 106)
          b.laneText = t;
        else
          b.full += " · " + d.noReply;
      }
      const std::string& lt = b.laneText.empty() ? b.name : b.laneText;
      b.label = laneSpot(work, b.p.X, b.p.Y, std::ceil(codeW(lt)) + 1, d.area);
      b.lane = true;
      lanes.push_back(int(i));
    } else {
      b.coded = true;
      b.label = b.codeR;
    }
  }
  // Both lanes were placed without regard to each other, so two doors in one row can end up with
  // colliding texts.
  if (lanes.size() == 2 && d.beads[size_t(lanes[0])].label.Y == d.beads[size_t(lanes[1])].label.Y) {
    int si = -1, ei = -1;
    for (int i : lanes) {
      if (d.beads[size_t(i)].sel && si < 0)
        si = i;
      else if (d.beads[size_t(i)].end)
        ei = i;
    }
    if (si >= 0 && ei >= 0) {
      const RectF sl = d.beads[size_t(si)].label;
      doorBead& e = d.beads[size_t(ei)];
      RectF wide{sl.X - 8, sl.Y, sl.W + 16, sl.H};
      if (gridOverlaps(e.label, wide)) {
        double w = e.label.W;
        // The end door's text gives way, towards its own side, but still reaches 9 pixels past its
        // door. With the selected text from 100 to 140 and the end door at 150, the 8-pixel gap
        // asks for 148 and the limit allows 141, so it starts at 141.
        if (e.p.X > sl.X + sl.W / 2)
          e.label.X = std::min(sl.X + sl.W + 8, e.p.X - 9);
        else
          e.label.X = std::max(sl.X - 8 - w, e.p.X + 9 - w);
      }
    }
  }
  for (auto& b : d.beads) {
    // Only a code whose country has a flag yields to a lane closer than 6 pixels.
    if (!b.coded || !flag(b)) continue;
    for (int i : lanes)
      if (gridOverlaps(b.label, gridGrow(d.beads[size_t(i)].label, 6))) b.yield = true;
  }
  std::vector<double> widths;
  std::vector<int> shelf;
  for (size_t i = 0; i < d.beads.size(); i++) {
    const doorBead& b = d.beads[i];
    if (!b.shelf || b.end) continue;
    double v = m ? m(b.name, doorNameStyle(false)) : 0;
    widths.push_back(std::ceil(std::isfinite(v) && v > 0 ? std::min(v, 1e6) : 0) + 1);
    shelf.push_back(int(i));
  }
  if (!shelf.empty()) {
    // Shelf doors must also stay off the edge markers, whose frames are widened to whole pixels
    // and then by 4 more.
    std::vector<RectF> keep = K;
    for (const auto& b : d.beads)
      if (b.edge) {
        Rect r = rectI(markerFrame(m, d.area, b));
        keep.push_back(gridGrow(r.F(), 4));
      }
    shelfPlaced placed;
    for (const auto& b : d.beads) {
      if (b.shelf) continue;
      placed.doors.push_back(b.p);
      // labels and labelDoors grow together, so each label keeps the point of its door at the same
      // index; doors without a label are listed in doors alone.
      if (b.label.W > 0) placed.labels.push_back(b.label), placed.labelDoors.push_back(b.p);
    }
    shelfOut so = shelfDoorsOK(widths, keep, {}, d.area.X, d.area.Y, d.area.W, d.area.H, placed);
    for (size_t k = 0; k < shelf.size() && k < so.doors.size(); k++) {
      doorBead& b = d.beads[size_t(shelf[k])];
      // Both points take the shelf place, so code that reads either one finds the same spot.
      b.p = b.real = so.doors[k];
      b.label = {b.p.X - 17.5 - widths[k], b.p.Y - 8, widths[k], 16};
    }
  }
  d.shelfCap = {};
}

}  // namespace numir::app
