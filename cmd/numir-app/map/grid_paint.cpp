/*
 * Decides how the grid's labels, lines and pills look at a given moment, and paints the parts that
 * change from frame to frame. Pure helpers turn the scene's phase into fade alphas and into a zone
 * where lines are dimmed behind the end door's label; dimStroke then paints a line in bands around
 * that zone. paintGridTop stores the phase in the scene first, because the swap helpers read it
 * from there, then paints the fading names and codes, and the end door's ring or badge last, on
 * top. Labels come from the layout already placed; hideUnder adjusts them when a notice covers
 * some.
 */
#include "cmd/numir-app/map/grid_paint.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "cmd/numir-app/draw/kit.h"
#include "cmd/numir-app/map/grid_layout.h"
#include "cmd/numir-app/motion/calm.h"
#include "cmd/numir-app/scene/painter.h"
#include "internal/base/ascii.h"

namespace numir::app {

namespace {

// Points on the border count as outside, and so does a NaN coordinate, since each comparison with
// it is false.
bool guardStrictlyIn(double px, double py, const RectF& r) {
  return px > r.X && px < r.X + r.W && py > r.Y && py < r.Y + r.H;
}

// A negative index or one past the beads gives null, so callers test the pointer instead of the
// index.
const doorBead* guardEnd(const mapDoors& d) {
  return d.end >= 0 && size_t(d.end) < d.beads.size() ? &d.beads[size_t(d.end)] : nullptr;
}

// Whether the scene repaints a box: no clip, or the box meets the clip grown by 2 px.
bool guardShows(const sceneSpec& s, const Rect& r) {
  if (!s.clip) return true;
  return gridOverlaps(r.F(), gridGrow(s.clip->F(), 2));
}

// A phase that is not a number counts as not started, which keeps NaN out of the alphas.
double guardEase(double u) { return std::isnan(u) ? 0 : easeOut(u); }

windowsui::TextStyle badgeStyle() {
  windowsui::TextStyle st;
  st.Size = 10, st.Weight = 700, st.Face = 1, st.Line = 14;
  return st;
}

// A pill never walks more left edges than this.
constexpr int kPillStepsMax = 100000;

}  // namespace

// The fades follow one another and do not cross: the first alpha falls to 0 by t = 0.1, and only
// then does the second rise, reaching 1 at 0.25. Old and new text are thus not shown over each
// other.
std::pair<double, double> swapAlphas(double t) {
  return {1 - guardEase(t / 0.1), guardEase((t - 0.1) / 0.15)};
}

// The fade covers 0 up to but not including kSelFade seconds. No value means that nothing is
// fading, which differs from 0, the first moment of a fade.
std::optional<double> selElapsed(const sceneSpec& s, base::MonoTime now) {
  if (!s.grid || !s.selAt) return std::nullopt;
  double e = (now - *s.selAt).Seconds();
  // A selection time ahead of now ends the fade rather than holding the new name unseen.
  if (!(e >= 0) || e >= kSelFade) return std::nullopt;
  return e;
}

bool selFading(const sceneSpec& s, base::MonoTime now) { return selElapsed(s, now).has_value(); }

// Gives the code of the previous main door while a swap is running, else an empty string. The
// phase must be in 0 to 0.25, the span in which swapAlphas changes; a NaN phase fails the test and
// ends the swap.
std::string swapOld(const sceneSpec& s) {
  if (!s.grid || !s.from || !s.from->grid || !s.main || !s.from->main) return {};
  if (s.from->main->iso.empty() || s.from->main->iso == s.main->iso) return {};
  if (!(s.phaseNow >= 0 && s.phaseNow < 0.25)) return {};
  return s.from->main->iso;
}

// Skips the selected door and doors without a lane box, as the swap loop in gridLive does, so
// codes make way only for a lane whose name is really drawn there. The empty result makes
// underLane answer false.
RectF swapLane(const mapDoors& d, const std::string& code) {
  for (const auto& b : d.beads)
    if (b.iso == code && !b.sel && b.laneR.W > 0) return b.laneR;
  return {};
}

// The result is meant for swapAlphas. A negative phase means settled and gives 1. While
// connecting, the name waits: x = 2.35 gives 0.05, and before 2.3 the value is negative, so the
// name has not begun. During a swap the phase itself is an upper limit, so a connected door at x =
// 0.1 gives 0.1 instead of 1.
double gridNameProgress(const sceneSpec& s, double x) {
  if (x < 0) return 1;
  double r = s.kind == kKindConnecting ? x - 2.3 : 1;
  return swapOld(s).empty() ? r : std::min(r, x);
}

// Says which end label stands still. While connecting, x = 2 gives progress -0.3 and so the code,
// 2.6 gives 0.3 and so the name, and 2.4 gives nothing, because the fade is then painted live. An
// empty answer also means that there is no such label at all, so gridLive tests the lane,
// selection and hidden state again.
std::string endLabelMode(const sceneSpec& s, const mapDoors& d, double x) {
  const doorBead* e = guardEnd(d);
  if (d.cellH <= 0 || !e || !e->lane || e->sel || e->hidden) return {};
  if (!swapOld(s).empty()) return {};
  double p = gridNameProgress(s, x);
  if (p >= 0.25) return "name";
  if (p < 0) return "code";
  return {};
}

// A code makes way for the end label only if its marker has flag art to be known by. An unset
// hasFlag counts as no art, and the test for it must come before the call.
bool endHides(const mapDoors& d, const doorBead& b, const flagTest& hasFlag) {
  const doorBead* e = guardEnd(d);
  if (!e || b.codeR.W <= 0 || b.lane || !(hasFlag && hasFlag(b.iso))) return false;
  return gridOverlaps(b.codeR, gridGrow(e->label, 6));
}

bool underLane(const RectF& lane, const doorBead& b, const flagTest& hasFlag) {
  if (lane.W <= 0 || b.codeR.W <= 0 || !(hasFlag && hasFlag(b.iso))) return false;
  return gridOverlaps(b.codeR, gridGrow(lane, 6));
}

// ---- inks ----

windowsui::Colorref pathInk(bKind kind) {
  return kind == kKindConnected || kind == kKindConnecting ? tok().pathNumir : tok().dashed;
}

// Mixes the path colour into the surface colour one byte at a time, kEndLineDim being the path's
// share. This is the colour of a dimmed line under text, against which amberInk checks its
// contrast.
windowsui::Colorref overLine(bKind kind) {
  windowsui::Colorref p = pathInk(kind), s = tok().surface, out = 0;
  for (int sh = 0; sh < 24; sh += 8) {
    double v = kEndLineDim * double((p >> sh) & 0xff) + (1 - kEndLineDim) * double((s >> sh) & 0xff);
    out |= windowsui::Colorref(std::lround(v)) << sh;
  }
  return out;
}

// The text lies partly on the bare surface and partly on the dimmed line, so the warning colour
// must reach 4.5, the WCAG ratio for normal text, against both. Otherwise the text falls back to
// tp.
windowsui::Colorref amberInk(bKind kind) {
  const tokens& t = tok();
  return contrastOf(t.warn, overLine(kind)) >= 4.5 && contrastOf(t.warn, t.surface) >= 4.5 ? t.warn : t.tp;
}

windowsui::Colorref badgeInks() {
  const tokens& t = tok();
  return contrastOf(t.warn, t.surface) < 3 ? t.ink : t.surface;
}

// ---- the dim zone ----

RectF dimZone::grow(int n) const {
  // The soft margins are left, top, right, bottom, and n goes from 0, the bare box, to 3, the full
  // margin. A left margin of 6 moves the left edge out by 2, 4 and 6 px.
  double f = n / 3.0;
  return {x - soft[0] * f, y - soft[1] * f, w + (soft[0] + soft[2]) * f, h + (soft[1] + soft[3]) * f};
}

// With dim 0.2 the steps 0 to 3 give 0.2, 0.4, 0.6 and 0.8, so the line outside, at 1, is one more
// equal step.
double dimZone::level(int n) const { return dim + (1 - dim) * n * 0.25; }

// The boxes are nested, so they must be tried from the inside out; the other way round the
// outermost level would win everywhere.
double dimZone::at(double px, double py, double pad) const {
  for (int n = 0; n <= 3; n++)
    if (guardStrictlyIn(px, py, gridGrow(grow(n), pad))) return level(n);
  return 1;
}

// The line dims in step with the name's fade: progress 0 leaves it at 1, and a fully shown name
// brings it to kEndLineDim. A selected end door counts as fully shown.
endDimOut endDim(const sceneSpec& s, const mapDoors& d) {
  const doorBead* e = guardEnd(d);
  if (!s.grid || d.cellH <= 0 || !e || e->hidden || e->label.W == 0 || !(e->lane || e->edge)) return {};
  double p = e->sel ? 1 : swapAlphas(gridNameProgress(s, s.phaseNow)).second;
  return {true, e->label, 1 - (1 - kEndLineDim) * p};
}

// The box is rounded outwards to whole pixels. On a side that faces the 23 px marker square the
// margin depends on the gap, to keep the dimming off the marker: with the marker at y 100 its
// square ends at 111.5, a label at 118 leaves 6.5, and the margin becomes 1.5. It stays between 1
// and 6.
dimZone zoneFor(const RectF& label, PointF p, double level) {
  dimZone z;
  z.x = std::floor(label.X), z.y = std::floor(label.Y);
  z.w = std::ceil(label.X + label.W) - z.x, z.h = std::ceil(label.Y + label.H) - z.y;
  z.dim = level;
  RectF m{p.X - 11.5, p.Y - 11.5, 23, 23};
  auto edge = [](double gap) { return std::clamp(gap - 5, 1.0, 6.0); };
  if (z.x >= m.X + 23)
    z.soft[0] = edge(z.x - (m.X + 23));
  else if (m.X >= z.x + z.w)
    z.soft[2] = edge(m.X - (z.x + z.w));
  if (z.y >= m.Y + 23)
    z.soft[1] = edge(z.y - (m.Y + 23));
  else if (m.Y >= z.y + z.h)
    z.soft[3] = edge(m.Y - (z.y + z.h));
  return z;
}

std::pair<dimZone, bool> endZone(const sceneSpec& s, const mapDoors& d) {
  endDimOut e = endDim(s, d);
  if (!e.ok || !(e.level < 1)) return {dimZone{}, false};
  return {zoneFor(e.box, d.beads[size_t(d.end)].p, e.level), true};
}

// Stretches the range from kEndLineDim to 1 onto 0 to 1, so the glow is gone altogether where the
// line itself is only dimmed. kEndLineDim must stay below 1, or this divides by zero.
double glowDim(double level) { return std::max(0.0, 1 - (1 - level) / (1 - kEndLineDim)); }

std::vector<RectF> bandsOutside(const RectF& O, const RectF& I) {
  std::vector<RectF> out;
  if (double h = I.Y - O.Y; O.W > 0 && h > 0) out.push_back({O.X, O.Y, O.W, h});
  if (double h = O.Y + O.H - I.Y - I.H; O.W > 0 && h > 0) out.push_back({O.X, I.Y + I.H, O.W, h});
  if (double w = I.X - O.X; w > 0 && I.H > 0) out.push_back({O.X, I.Y, w, I.H});
  if (double w = O.X + O.W - I.X - I.W; w > 0 && I.H > 0) out.push_back({I.X + I.W, I.Y, w, I.H});
  return out;
}

// The callback paints the whole path when given null, or just the points handed to it. Without a
// zone, or when the line misses it, the callback runs once at full alpha and no clip is pushed.
void dimStroke(std::optional<dimZone> zone, const std::vector<PointF>& pts, bool fine, bool glow,
               const bandStroke& stroke, Canvas& c, double width) {
  bool ok = zone.has_value();
  dimZone z = ok ? *zone : dimZone{};
  if (ok && glow) {
    z.dim = glowDim(z.dim);
    for (double& e : z.soft) e = 6;
  }
  // A line's ink reaches half its width beyond its points, so a width of 2.2 gives a pad of 3.1.
  // Without it a line running just along the zone would be taken for one that misses it.
  double pad = width / 2 + 2;
  RectF outer = z.grow(3), reach = gridGrow(outer, pad);
  if (ok && !pts.empty()) {
    double l = pts[0].X, t = pts[0].Y, r = l, b = t;
    for (const auto& p : pts) l = std::min(l, p.X), t = std::min(t, p.Y), r = std::max(r, p.X), b = std::max(b, p.Y);
    ok = gridOverlaps({l, t, r - l, b - t}, reach);
    // A bounding box of no area still meets the zone when one of its points lies inside.
    if (!ok && (r == l || b == t)) ok = pointsIn(pts, reach);
  }
  // The bounding box is the cheap first test; a curve can pass it and still go round the zone, so
  // the points themselves decide.
  if (ok) ok = pointsIn(densify(pts, 2), reach);
  if (!ok) return stroke(nullptr, 1);
  std::vector<PointF> dense = fine ? densify(pts, 1) : std::vector<PointF>{};
  auto band = [&](const RectF& r, double a) {
    if (!(r.W > 0) || !(r.H > 0)) return;
    if (!fine) {
      c.PushClipPx(r.X, r.Y, r.W, r.H);
      stroke(nullptr, a);
      c.PopClip();
      return;
    }
    // Runs reach past the band by the pad and the clip cuts them off, so the stroke's ends fall
    // outside the visible part and neighbouring bands join without a gap.
    RectF in = gridGrow(r, pad);
    std::vector<PointF> run;
    auto flush = [&] {
      if (run.size() >= 2) {
        c.PushClipPx(r.X, r.Y, r.W, r.H);
        stroke(&run, a);
        c.PopClip();
      }
      run.clear();
    };
    for (const auto& p : dense) {
      if (guardStrictlyIn(p.X, p.Y, in))
        run.push_back(p);
      else
        flush();
    }
    // A path that ends inside the band leaves an open run, which would be lost without this call.
    flush();
  };
  // The large box stands for everything outside the zone, so coordinates beyond 10000 either way
  // are not painted once a line is dimmed.
  for (const auto& r : bandsOutside({-10000, -10000, 20000, 20000}, outer)) band(r, 1);
  // Each ring is what grow(n) has beyond grow(n - 1), so rings and core cover the zone once. Parts
  // with alpha 0 are skipped: a glow at dim 0 has rings of 0.75, 0.5 and 0.25 and no core.
  for (int n = 3; n >= 1; n--) {
    double a = z.level(n);
    if (a > 0)
      for (const auto& r : bandsOutside(z.grow(n), z.grow(n - 1))) band(r, a);
  }
  if (z.dim > 0) band(z.grow(0), z.dim);
}

// ---- pills and the notice ----

RectF gridPill(double x, double y, double w, const pillBounds& B) {
  // If the pill is wider than the bounds, the left edge wins, as the outer max is applied last. It
  // sits above the marker at y - 38.5, or below at y + 12.5 when that would cross the top: for B.Y
  // = 60 and y = 90, above would be 51.5, so it goes to 102.5.
  double px = std::max(B.X, std::min(B.X + B.W - w, x - w / 2));
  double above = y - 11.5 - 1 - 26;
  if (above < B.Y) return {px, y + 11.5 + 1, w, 26};
  return {px, above, w, 26};
}

// The pair is cuts first, then boxes wholly inside. A box that merely comes within 2 px of the
// pill counts as cut: for a pill 100 wide at x 0, a box starting at 101 on the same row is one.
std::pair<int, int> pillCuts(const std::vector<RectF>& boxes, const RectF& P) {
  int inside = 0, cuts = 0;
  RectF g = gridGrow(P, 2);
  for (const auto& b : boxes) {
    if (b.X >= P.X && b.Y >= P.Y && b.X + b.W <= P.X + P.W && b.Y + b.H <= P.Y + P.H)
      inside++;
    else if (gridOverlaps(b, g))
      cuts++;
  }
  return {cuts, inside};
}

RectF gridPillSpot(const std::vector<RectF>& boxes, double x, double y, double w, const pillBounds& B) {
  std::vector<RectF> band;
  RectF best = gridPill(x, y, w, B);
  auto [c0, i0] = pillCuts(boxes, best);
  if (c0 == 0 && i0 == 0) return best;
  // Scores compare from left to right: cuts, boxes inside, row, distance, side. The huge distance
  // lets a scanned place in the upper row replace the default at equal counts, while one in the
  // lower row must have better counts.
  std::array<double, 5> score{double(c0), double(i0), 0, 1048576, 0};
  double centre = x - w / 2;
  const double rows[2] = {y - 38.5, y + 12.5};
  for (int row = 0; row < 2; row++) {
    double top = rows[row];
    if (top < B.Y || top + 26 > B.Y + B.H) continue;
    // The pill must reach at least 4 px past x on both sides. With x = 100 and w = 60 its left
    // edge may run from 44 to 96, less where the bounds are tighter.
    double first = std::max(B.X, std::ceil(x + 4 - w)), last = std::min(B.X + B.W - w, std::floor(x - 4));
    // Only the boxes that meet the row's band can cut a pill of the row or lie inside one; the
    // scan counts over those alone (all of them when the band is not a number).
    const std::vector<RectF>* inBand = &boxes;
    if (std::isfinite(first) && std::isfinite(last) && std::isfinite(w) && std::isfinite(top)) {
      band.clear();
      for (const auto& b : boxes)
        if (b.Y < top + 29 && top - 3 < b.Y + b.H && b.X < last + w + 3 && first - 3 < b.X + b.W)
          band.push_back(b);
      inBand = &band;
    }
    int steps = 0;
    for (double t = first; t <= last && steps < kPillStepsMax; t += 1, steps++) {
      // At equal rounded distance the last field prefers the place at or right of the centre:
      // around 70, 73 beats 67.
      double dist = std::round(std::abs(t - centre));
      // No pill of this place can beat the best with fewer than no cuts; past the centre that
      // holds for every later place too, the distance only growing.
      std::array<double, 5> least{0, 0, double(row), dist, t < centre ? 1.0 : 0.0};
      if (!(least < score)) {
        if (t >= centre) break;
        continue;
      }
      RectF P{t, top, w, 26};
      RectF g = gridGrow(P, 2);
      // pillCuts's count, given up once the cuts alone lose.
      int cuts = 0, inside = 0;
      for (const auto& bx : *inBand) {
        if (bx.X >= P.X && bx.Y >= P.Y && bx.X + bx.W <= P.X + P.W && bx.Y + bx.H <= P.Y + P.H)
          inside++;
        else if (gridOverlaps(bx, g) && double(++cuts) > score[0])
          break;
      }
      least[0] = double(cuts), least[1] = double(inside);
      // After an early stop the inside count is incomplete, but the place already has more cuts
      // than the best and loses whatever that count is.
      if (least < score) score = least, best = P;
    }
  }
  return best;
}

// The first loop sets hidden afresh for each bead; shelf beads are exempt, and an edge marker
// counts with a larger 40 px box. The second needs those flags to be final: a code that had
// yielded gets its label back once no visible lane covers it. That clears yield for good, so a
// later call without the notice does not make the code yield again.
void hideUnder(mapDoors& d, bool overlay, Rect N) {
  RectF n = gridGrow(N.F(), 4);
  for (auto& b : d.beads) {
    b.hidden = false;
    if (!overlay || N.W == 0 || b.shelf) continue;
    RectF box{b.p.X - 16, b.p.Y - 16, 32, 32};
    if (b.label.W > 0 && !b.yield) box = unionF(box, b.label);
    if (b.edge) box = unionF(box, {b.p.X - 20, b.p.Y - 20, 40, 40});
    b.hidden = gridOverlaps(box, n);
  }
  for (auto& b : d.beads) {
    if (!b.yield || b.hidden) continue;
    bool under = false;
    for (const auto& l : d.beads)
      if (l.lane && !l.hidden && gridOverlaps(b.codeR, gridGrow(l.label, 6))) under = true;
    if (!under) b.yield = false, b.label = b.codeR;
  }
}

// ---- live painting ----

namespace {

// Holds references only, so it must not outlive the paint call. The last four members are the
// state of a swap and are filled in by gridLive.
struct gridPainter {
  Canvas& c;
  sceneSpec& s;
  const mapDoors& d;
  const flagTest& hasFlag;
  std::set<std::string> drawn;
  bool swapping = false;
  RectF oldLane;
  double swapIn = 1;

  // The box gives just the horizontal place; the row comes from the marker, 16 px under its
  // centre. The clip test takes 3 px more on each side.
  void name(const std::string& text, windowsui::Colorref ink, const RectF& box, double a, const doorBead& b) {
    if (!(a > 0)) return;
    Rect r{int(std::floor(box.X)) - 2, int(b.p.Y + 16), int(std::ceil(box.W)) + 4, 14};
    if (!guardShows(s, {r.X - 3, r.Y - 3, r.W + 6, r.H + 6})) return;
    c.TextA(r, text, ink, std::min(a, 1.0), windowsui::kAlignCentre, doorCodeStyle());
  }

  void code(double a, const doorBead& b) {
    if (swapping) {
      // Noted before the tests below, so a code counts as handled even when it is not visible, and
      // the swap loop does not draw it again at another alpha.
      drawn.insert(b.iso);
      if (underLane(oldLane, b, hasFlag)) a = std::min(a, swapIn);
    }
    if (b.codeR.W <= 0 || !(a > 0)) return;
    Rect r{int(std::floor(b.codeR.X)) - 2, int(b.codeR.Y), int(std::ceil(b.codeR.W)) + 4, 12};
    if (!guardShows(s, {r.X - 3, r.Y - 3, r.W + 6, r.H + 6})) return;
    c.TextA(r, base::UpperASCII(b.iso), tok().ts, std::min(a, 1.0), windowsui::kAlignCentre, doorCodeStyle());
  }
};

// Runs the selection fade: the line under the new name fades out as the name fades in, and its
// code goes while the old selection's code returns. The strokes are painted before the name, so
// the text stays on top.
void selLive(gridPainter& g, base::MonoTime now) {
  auto e = selElapsed(g.s, now);
  if (!e) return;
  auto [out, in] = swapAlphas(*e);
  const tokens& t = tok();
  for (const auto& b : g.d.beads) {
    if (b.sel && b.lane && !b.hidden) {
      if (in < 1) {
        bool solid = g.s.kind == kKindConnected || g.s.kind == kKindConnecting;
        RectF box = gridGrow(b.label, 4.1);
        auto inside = [&](PointF p) {
          return p.X >= box.X && p.X <= box.X + box.W && p.Y >= box.Y && p.Y <= box.Y + box.H;
        };
        for (const auto& arc : arcs(g.s)) {
          std::vector<PointF> run;
          auto flush = [&] {
            if (run.size() >= 2) {
              if (solid)
                g.c.StrokeA(run, t.pathNumir, 1 - in, 2.2, 0, 0);
              else
                g.c.StrokeA(run, t.dashed, 1 - in, 1.5, 2, 7);
            }
            run.clear();
          };
          // Points at most 2 px apart let the arc be cut close to the label's border, and each
          // stretch inside is stroked on its own, so no line joins two separate passes.
          for (const auto& p : densify(arc, 2)) {
            if (inside(p))
              run.push_back(p);
            else
              flush();
          }
          flush();
        }
      }
      g.name(b.name, t.tp, b.label, in, b);
      if (out > 0 && b.codeR.W > 0) g.code(out, b);
    } else if (!g.s.selOld.empty() && b.iso == g.s.selOld && !b.hidden && b.laneR.W > 0) {
      g.name(b.name, t.tp, b.laneR, out, b);
      if (b.codeR.W > 0 && !b.yield) g.code(in, b);
    }
  }
}

// Paints the end label's fade first and the swap of main doors second. oldLane and swapIn must be
// set before the first call of code, which uses them to hold back codes under the old name.
void gridLive(gridPainter& g, double x) {
  const mapDoors& d = g.d;
  const tokens& t = tok();
  std::string swap = swapOld(g.s);
  g.swapping = !swap.empty();
  if (g.swapping) {
    g.oldLane = swapLane(d, swap);
    g.swapIn = swapAlphas(g.s.phaseNow).second;
  }
  std::set<std::string> step1;
  if (const doorBead* e = guardEnd(d); e && endLabelMode(g.s, d, x).empty() && e->lane && !e->sel && !e->hidden) {
    auto [out, in] = swapAlphas(gridNameProgress(g.s, x));
    g.name(e->laneText.empty() ? e->name : e->laneText, d.held ? amberInk(g.s.kind) : t.tp, e->label, in, *e);
    if (out > 0) {
      g.code(out, *e);
      for (const auto& b : d.beads)
        if (endHides(d, b, g.hasFlag)) g.code(out, b);
    }
    // A snapshot of the codes painted so far. The swap loop checks against it, not against drawn,
    // which goes on growing as that loop paints.
    step1 = g.drawn;
  }
  if (g.swapping) {
    auto [out, in] = swapAlphas(g.s.phaseNow);
    for (const auto& b : d.beads) {
      if (b.iso != swap || b.sel || b.laneR.W <= 0) continue;
      g.name(b.name, t.tp, b.laneR, out, b);
      if (!step1.count(b.iso)) g.code(in, b);
      for (const auto& o : d.beads) {
        // Left out are the old door itself, codes that yield to another lane, those painted in the
        // first step, and doors that show a lane or have no code box. What remains returns as the
        // old name leaves.
        if (o.iso == swap || o.yield || step1.count(o.iso) || o.lane || o.codeR.W <= 0) continue;
        if (!(g.hasFlag && g.hasFlag(o.iso))) continue;
        if (gridOverlaps(o.codeR, gridGrow(b.laneR, 6))) g.code(in, o);
      }
    }
  }
}

}  // namespace

void paintGridTop(Canvas& c, sceneSpec& s, const mapDoors& d, double x, base::MonoTime now, const textMeasure&,
                  const flagTest& hasFlag) {
  // Must come first: swapOld and with it the name progress read the phase from the scene, not from
  // x.
  s.phaseNow = x;
  gridPainter g{c, s, d, hasFlag, {}, false, {}, 1};
  gridLive(g, x);
  selLive(g, now);
  const doorBead* e = guardEnd(d);
  if (!s.main || !e || e->hidden) return;
  const tokens& t = tok();
  PointF p = s.main->p;
  if (s.kind == kKindHeld) {
    Rect sq = squareI(p.X, p.Y);
    if (!guardShows(s, {sq.X - 4, sq.Y - 4, sq.W + 8, sq.H + 8})) return;
    if (!e->sel) c.CircleStroke(p.X, p.Y, 10.75, t.warn, 1, 2, 0, 0);
    // The badge sits at the marker's lower right, or at the upper right when the door is selected
    // and has its name below.
    double cx = p.X + 8.5, cy = e->sel ? p.Y - 8.5 : p.Y + 8.5;
    windowsui::Colorref ink = badgeInks();
    // The larger disc shows as a rim of 1.5 px around the smaller one, in the same ink as the
    // exclamation mark.
    c.Circle(cx, cy, 7.5, ink, 1);
    c.Circle(cx, cy, 6, t.warn, 1);
    c.TextA({int(cx - 6), int(cy - 7), 12, 14}, "!", ink, 1, windowsui::kAlignCentre, badgeStyle());
  } else if (s.kind == kKindConnected && !e->sel) {
    // The ring starts later the smaller f0 is: f0 = 0.4 gives 0.35 * 0.6 + 0.32 = 0.53, and the
    // ring is full at 0.98. A negative phase shows it at once.
    double b = s.hasF0 ? 0.35 * (1 - s.f0) + 0.32 : 0;
    double a = x < 0 ? 1 : guardEase((x - b) / 0.45);
    if (a > 0 && guardShows(s, squareI(p.X, p.Y))) {
      // The two rings touch without overlapping: the first covers radius 9.75 to 11.75, the second
      // 11.75 to 12.75 in the surface colour, which sets the marker off from lines behind it.
      c.CircleStroke(p.X, p.Y, 10.75, t.pathNumir, a, 2, 0, 0);
      c.CircleStroke(p.X, p.Y, 12.25, t.surface, a, 1, 0, 0);
    }
  }
}

}  // namespace numir::app
