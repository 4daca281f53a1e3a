/*
 * Checks the end door's arc lift and label placement on a hand-built grid layer with one end door,
 * to which the tests add edge markers, a level switch or a group bead. The lift tests go from
 * single conditions to exact control points and then to random layouts, whose accepted curves are
 * sampled again here by separate code.
 */
#include "cmd/numir-app/map/end_arc.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "cmd/numir-app/map/grid_layout.h"

namespace numir::app {
namespace end_arc_test {

// Counts one unit per byte, so label widths do not depend on a font.
textMeasure byteMeasure() {
  return [](std::string_view t, const windowsui::TextStyle&) { return double(t.size()); };
}

// A grid layer whose end door sits at p, the scene's home point at o.
struct liftCase {
  // The end bead and the scene's main door share one point, which the lift requires; a test that
  // moves one must move the other to keep the lift possible.
  mapDoors d;
  sceneSpec s;
  liftCase(PointF o, PointF p) {
    d.cellH = 46;
    d.area = {0, 0, 1200, 700};
    doorBead e;
    e.iso = "pe", e.name = "Peru", e.p = e.real = p, e.end = true;
    d.beads = {e};
    d.end = 0;
    s.grid = true;
    s.kind = kKindConnected;
    s.o = o;
    s.main = sceneDoor{"pe", "Peru", p};
  }
};

// Inner points of the quadratic curve, without its two ends, as the lift samples it.
std::vector<PointF> curve(PointF o, PointF c, PointF p, int n) {
  std::vector<PointF> out;
  for (int i = 1; i < n; i++) {
    double t = double(i) / n, u = 1 - t;
    out.push_back({u * u * o.X + 2 * u * t * c.X + t * t * p.X, u * u * o.Y + 2 * u * t * c.Y + t * t * p.Y});
  }
  return out;
}

TEST(EndLift, OnlyTowardAFarEndDoorRightOfHomeInGridMode) {
  struct row {
    const char* what;
    PointF o, p;
    int cellH;
    bool lifted;
  } rows[] = {
      {"right and far", {300, 500}, {700, 480}, 46, true},
      {"outside grid mode", {300, 500}, {700, 480}, 0, false},
      {"left of home", {700, 500}, {300, 480}, 46, false},
      {"more than 24 px above", {300, 500}, {700, 475}, 46, false},
      {"24 px above", {300, 500}, {700, 476}, 46, true},
      {"under 125 px away", {300, 500}, {424, 500}, 46, false},
      {"125 px away", {300, 500}, {425, 500}, 46, true},
      {"a broken end point", {300, 500}, {std::nan(""), 480}, 46, false},
      {"an end point at infinity", {300, 500}, {INFINITY, 480}, 46, false},
  };
  for (const auto& r : rows) {
    liftCase c(r.o, r.p);
    c.d.cellH = r.cellH;
    // A leftover control point shows that a refused lift clears it rather than leaving it alone.
    c.s.endCtl = PointF{1, 1};
    liftEndArc(c.d, c.s, byteMeasure());
    EXPECT_EQ(c.s.endCtl.has_value(), r.lifted) << r.what;
  }
  // The main door moved off the end door: the default curve.
  liftCase c({300, 500}, {700, 480});
  // One pixel is enough, since the two points are compared exactly.
  c.s.main->p = {701, 480};
  liftEndArc(c.d, c.s, byteMeasure());
  EXPECT_FALSE(c.s.endCtl);
}

TEST(EndLift, TheFirstLiftIsTheHighestOverTheMidpoint) {
  liftCase c({300, 500}, {700, 500});
  liftEndArc(c.d, c.s, byteMeasure());
  ASSERT_TRUE(c.s.endCtl);
  // The distance is 400, so the first try has h = 64 and no sideways shift; its middle sits at 500
  // - 32 = 468, well below the band's limit of 64.
  EXPECT_DOUBLE_EQ(c.s.endCtl->X, 500);
  EXPECT_DOUBLE_EQ(c.s.endCtl->Y, 500 - 0.16 * 400);
  // Close under the top band the full lift is refused and a lower one taken.
  liftCase top({300, 90}, {700, 90});
  // The full lift would reach 90 - 32 = 58, above the limit of 64. Shifting sideways does not
  // change the height, so h shrinks by 0.94 four times to about 49.97, which puts the middle near
  // 65.
  liftEndArc(top.d, top.s, byteMeasure());
  ASSERT_TRUE(top.s.endCtl);
  EXPECT_GT(top.s.endCtl->Y, 90 - 0.16 * 400);
  EXPECT_GE(0.5 * 90 + 0.5 * top.s.endCtl->Y, 64);
}

TEST(EndLift, LiftedArcsStayUnderTheTopBandAndMissTheObstacles) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> px(450, 1100), py(90, 600), my(80, 620);
  int lifted = 0;
  for (int k = 0; k < 40; k++) {
    PointF o{300, 560};
    liftCase c(o, {std::round(px(rng)), std::round(py(rng))});
    // Both points move together, and 10 px above home stays within the 24 px the lift allows.
    if (c.s.main->p.Y < o.Y - 24) c.s.main->p.Y = c.d.beads[0].p.Y = o.Y - 10;
    for (int m = 0; m < 3; m++) {
      doorBead b;
      b.iso = "e" + std::to_string(m), b.name = "Edge", b.edge = true, b.slide = 1;
      // Markers 0 and 2 stand at x = 500 and 800, in the arc's way; marker 1 stands near the right
      // edge of the area.
      b.p = b.real = {m % 2 ? 1174.0 : 500.0 + 150 * m, std::round(my(rng))};
      c.d.beads.push_back(b);
    }
    c.d.sw = {RectF{900, 90, 60, 32}, RectF{960, 90, 60, 32}};
    liftEndArc(c.d, c.s, byteMeasure());
    // A layout where no candidate fits keeps the default curve, which promises nothing about
    // obstacles; the count after the loop makes sure some layouts were checked.
    if (!c.s.endCtl) continue;
    lifted++;
    PointF p = c.d.beads[0].p;
    int n = int(std::max(16.0, std::hypot(p.X - o.X, p.Y - o.Y) / 2));
    std::vector<RectF> obst;
    for (size_t i = 1; i < c.d.beads.size(); i++) obst.push_back(gridGrow(markerFrame(byteMeasure(), c.d.area, c.d.beads[i]), 8));
    // The two switch halves joined and grown by 8 px on each side.
    obst.push_back({892, 82, 136, 48});
    for (const auto& q : curve(o, *c.s.endCtl, p, n)) {
      EXPECT_GE(q.Y, 64) << k;
      for (const auto& r : obst)
        EXPECT_FALSE(q.X >= r.X && q.X <= r.X + r.W && q.Y >= r.Y && q.Y <= r.Y + r.H) << k;
    }
  }
  EXPECT_GT(lifted, 0);
}

TEST(EndLift, TheApproachCountsFivePointsOutsideTheZone) {
  liftCase c({300, 500}, {700, 500});
  // The default curve ends flat along y = 500 at x = 700: a zone box left of the door, reaching
  // to 11.5 + k px from it, leaves k points between it and the disc (1 px apart).
  struct row {
    double gap;
    bool clear;
  } rows[] = {{3, false}, {7, true}};
  for (const auto& r : rows) {
    // A gap of 3 puts the box's right edge at 685.5, leaving three points before the disc, short
    // of the five needed; a gap of 7 leaves seven.
    RectF outer{600, 480, 100 - 11.5 - r.gap, 40};
    EXPECT_EQ(approachClear(c.s, {700, 500}, std::nullopt, outer), r.clear) << r.gap;
  }
  // The arc never enters this box, so all its points outside the disc count.
  EXPECT_TRUE(approachClear(c.s, {700, 500}, std::nullopt, {0, 0, 10, 10}));
}

TEST(EndGroup, AnEndLabelOnTheGroupBeadFindsNoClearSideAndIsRestored) {
  liftCase c({300, 500}, {700, 480});
  c.d.frame = {684, 464, 32, 32};
  // No group bead: nothing to clear.
  EXPECT_TRUE(clearOfGroup(c.d, c.s));
  doorBead g;
  g.group = true, g.p = {800, 480};
  c.d.beads.push_back(g);
  EXPECT_TRUE(clearOfGroup(c.d, c.s));
  // The frame ends at x = 716, so a bead centred at 720 overlaps it, while the one at 800 did not.
  c.d.beads.back().p = {720, 480};
  // The search changes both flags on its way, so a missed restore would show in the checks below.
  c.s.main->left = true;
  c.s.flip = false;
  EXPECT_FALSE(clearOfGroup(c.d, c.s));
  EXPECT_TRUE(c.s.main->left);
  EXPECT_FALSE(c.s.flip);
}

}  // namespace end_arc_test
}  // namespace numir::app
