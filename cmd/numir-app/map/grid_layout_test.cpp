/*
 * Exercises the grid layout from the outside: memo keys and eviction, lane placement under a
 * marker, arcs and contrast, then the passes that place markers and name them. Text is measured by
 * a stub of one pixel per byte, so expected rectangles can be worked out by hand. The whole-layout
 * tests build a layer from a seeded scatter, run layGrid on it, and in one case gridNames
 * afterwards, since naming needs the final marker positions. Searches with a work budget are
 * checked both with plenty of work and with too little, where the result must be either the
 * untouched layout or a fully clear one.
 */
#include "cmd/numir-app/map/grid_layout.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "cmd/numir-app/map/level.h"

namespace numir::app {
namespace grid_layout_test {

// One logical pixel per byte, whatever the style.
textMeasure byteMeasure() {
  // Bytes, not characters, are counted, so a multi-byte sign is wider than it looks. The label
  // widths expected below are one more than the byte count: a 40-byte name gives a lane 41 px
  // wide.
  return [](std::string_view t, const windowsui::TextStyle&) { return double(t.size()); };
}

// Both the real position and the placed one start at p. Layout moves b.p, so a test that wants a
// displaced marker changes p and leaves real alone.
doorBead door(std::string iso, std::string name, PointF p) {
  doorBead b;
  b.iso = std::move(iso), b.name = std::move(name), b.real = p, b.p = p;
  return b;
}

bool overlap(const RectF& a, const RectF& b) { return gridOverlaps(a, b); }

// Each kind gives three boxes in a row: title, body, button, so kind slot k starts at index 3k.
// Boxes are the measured text grown by 12 px on each side, which is why a stub height of 10 is
// expected as 34 and the 100 by 30 chip at 600, 50 comes back as 124 by 54 at 588, 38.
TEST(GridColumn, TwelveBoxesInKindOrderAndTheChipLast) {
  // Heights tell the texts apart: the title and body looked up for each kind.
  std::vector<std::string> seen;
  gridTexts tx;
  // The log runs on through both gridColumn calls. Indices counted from the front therefore look
  // at the first call, and the one counted from the back looks at the second.
  tx.textH = [&](int w, std::string_view t, const windowsui::TextStyle& st) {
    seen.push_back(std::string(t) + "@" + std::to_string(w) + "/" + windowsui::Num(st.Size));
    return 10;
  };
  // Narrowing by a fixed 40 px makes it visible that a title box takes its balanced width: 440 -
  // 40 + 24 = 424.
  tx.balanced = [](int w, std::string_view, const windowsui::TextStyle&) { return w - 40; };
  auto plain = gridColumn(1000, 700, "en", {}, tx);
  ASSERT_EQ(plain.size(), 12u);
  auto chipped = gridColumn(1000, 700, "en", {600, 50, 100, 30}, tx);
  ASSERT_EQ(chipped.size(), 13u);
  EXPECT_EQ(chipped.back(), (RectF{588, 38, 124, 54}));
  homeGeo g = homeGeoFor(1000, 700, false), gh = homeGeoFor(1000, 700, true);
  // Kinds 0, 2, 1 share the off geometry; the held kind (last) is 38 px in and 8 px down.
  for (int k = 0; k < 3; k++) {
    EXPECT_EQ(plain[size_t(3 * k)], (RectF{g.X - 12.0, g.top - 12.0, 440 - 40 + 24.0, 34})) << k;
    EXPECT_EQ(plain[size_t(3 * k + 1)].W, 324) << k;
  }
  EXPECT_EQ(plain[9], (RectF{gh.X + 38 - 12.0, gh.top + 8 - 12.0, 520 - 38 - 40 + 24.0, 34}));
  // The body's text starts 30 px under the held title's top offset: 10 for the title and 20 more.
  // No: the box top of gh.top + 8 + 10 is the title's bottom, as the 12 px gap and the 12 px
  // padding cancel out.
  EXPECT_EQ(plain[10], (RectF{gh.X - 12.0, gh.top + 8 + 10.0, 396, 34}));
  // The button sits at least 136 px under the top.
  EXPECT_EQ(plain[2], (RectF{g.X - 12.0, g.top + 136 - 12.0, 324, 80}));
  // The connecting kind comes second, with both of its bodies measured; the held title is small.
  ASSERT_GE(seen.size(), 4u);
  EXPECT_NE(seen[2].find("@400/40"), std::string::npos);
  lang en("en");
  EXPECT_EQ(seen[2].substr(0, seen[2].find('@')), en.t("home_building_title"));
  EXPECT_EQ(seen[3].substr(0, seen[3].find('@')), en.t("b_go_body"));
  EXPECT_EQ(seen[4].substr(0, seen[4].find('@')), en.t("home_building_long_body"));
  EXPECT_NE(seen[seen.size() - 3].find("/32"), std::string::npos);
}

// Nine different keys go through a memo that holds eight. k0 is solved once and then hit, k1 to k8
// push it out, and asking for it again must solve anew: 1 + 8 + 1 = 10 solves.
TEST(GridMemo, AHitReturnsTheStoredTimeAndTheNinthInputEvictsTheOldest) {
  gridKeep memo;
  double clock = 0;
  msNow ms = [&] { return clock += 1.5; };  // every reading 1.5 ms later
  int solves = 0;
  auto solve = [&] {
    solves++;
    gridOut o;
    // The running number as cost marks which solve a result came from, so equal costs mean the
    // same stored result.
    o.ok = true, o.cost = solves;
    return o;
  };
  auto [a, ta] = gridForMs(memo, "k0", solve, ms);
  EXPECT_EQ(ta, 1.5);
  auto [b, tb] = gridForMs(memo, "k0", solve, ms);
  EXPECT_EQ(solves, 1);
  EXPECT_EQ(tb, 1.5);
  EXPECT_EQ(b.cost, a.cost);
  for (int i = 1; i <= 8; i++) (void)gridForMs(memo, "k" + std::to_string(i), solve, ms);
  EXPECT_EQ(memo.keys.size(), 8u);
  // Keys stand oldest first, so after k0 is evicted the front is k1.
  EXPECT_EQ(memo.keys.front(), "k1");
  (void)gridForMs(memo, "k0", solve, ms);
  EXPECT_EQ(solves, 10);
}

// The key spells out the points, codes, area, obstacles and cell height in that order, so a change
// in one of them gives another entry. An anchored solve of the same input appends its anchor,
// which keeps the two results from being mistaken for each other.
TEST(GridMemo, TheKeyIsTheWholeInputAndTheAnchorApart) {
  gridIn in;
  in.pts = {{1.5, 2}};
  in.codes = {"de"};
  in.area = {0, 0, 100, 50};
  in.obst = {{1, 2, 3, 4}, {0.1, 0, 0, 0}};
  in.cellH = 46;
  EXPECT_EQ(gridKey(in), "{[{1.5 2}] [de] {0 0 100 50} [{1 2 3 4} {0.1 0 0 0}] 46}");
  gridKeep memo;
  (void)gridFor(memo, in, nullptr);
  (void)gridForAt(memo, in, {3, -2}, nullptr);
  ASSERT_EQ(memo.keys.size(), 2u);
  EXPECT_EQ(memo.keys[1], gridKey(in) + "|at[3 -2]");
}

// The limit is strict: exactly half of kGridWork still counts as not anchored, and one unit more
// tips it.
TEST(GridMemo, TheAnchoredResolveStartsPastHalfTheBudget) {
  struct row {
    int64_t work;
    bool anchored;
  } rows[] = {{0, false}, {kGridWork / 2, false}, {kGridWork / 2 + 1, true}, {kGridWork, true}};
  for (const auto& r : rows) EXPECT_EQ(anchoredResolve(r.work), r.anchored) << r.work;
}

// The marker is at y 100, and each lane's top is expected 18 px lower. For a width of 41 the exact
// centre would start at 100 - 20.5 = 79.5; 79 and 80 are equally near, and 79 is tried first. A
// block ending at 80 leaves 80 as the nearest free start. When the whole row is blocked the
// unrounded 79.5 comes back, so the caller still gets a place.
TEST(GridLane, PlacesUnderTheMarker) {
  RectF area{0, 0, 400, 300};
  struct row {
    std::vector<RectF> blocks;
    double x, w;
    RectF want;
  } rows[] = {
      // 18 px or less: starts at x + 9 - w.
      {{}, 100, 10, {99, 118, 10, 10}},
      {{}, 100, 18, {91, 118, 18, 10}},
      // Centred when free (the first of two equal places).
      {{}, 100, 41, {79, 118, 41, 10}},
      // A block on the left pushes it right, still covering x - 9 .. x + 9.
      {{{60, 118, 20, 10}}, 100, 41, {80, 118, 41, 10}},
      // Near the area's edge it stays inside.
      {{}, 20, 41, {0, 118, 41, 10}},
      // Nothing free: the fallback place.
      {{{0, 118, 400, 10}}, 100, 41, {79.5, 118, 41, 10}},
  };
  for (const auto& r : rows) EXPECT_EQ(laneSpot(r.blocks, r.x, 100, r.w, area), r.want) << r.x << " " << r.w;
}

// A pixel-by-pixel walk over an area 1e18 wide would not end in practice, and infinity or NaN
// breaks the usual loop limits. The row must still be right in these cases.
TEST(GridLane, HugeAndBrokenWidthsEndQuickly) {
  RectF area{0, 0, 1e18, 300};
  for (double w : {1e17, std::numeric_limits<double>::infinity(), std::nan("")}) {
    RectF r = laneSpot({}, 100, 100, w, area);  // returns at all: the search is bounded
    EXPECT_EQ(r.Y, 118);
  }
}

// A 100 px arc has 51 points, that is 50 steps and the starting point. The cap kArcSamplesMax
// counts steps too, hence the + 1, and a NaN length falls back to 8 steps.
TEST(GridArc, SamplesAreBoundedAndABrokenEndKeepsTheDefault) {
  auto a = arcFrom({0, 0}, {100, 0});
  ASSERT_EQ(a.size(), 51u);
  EXPECT_EQ(a.front().X, 0);
  EXPECT_DOUBLE_EQ(a.back().X, 100);
  EXPECT_EQ(arcFrom({0, 0}, {1e17, 0}).size(), size_t(kArcSamplesMax) + 1);
  EXPECT_EQ(arcFrom({0, 0}, {std::nan(""), 0}).size(), 9u);
}

// The ratio is (lighter + 0.05) / (darker + 0.05) on relative luminance. Against black, red gives
// (0.2126 + 0.05) / 0.05 = 5.252 and blue (0.0722 + 0.05) / 0.05 = 2.444, so swapped channels
// would show at once.
TEST(GridContrast, WcagRatios) {
  EXPECT_NEAR(contrastOf(0x000000, 0xffffff), 21, 1e-9);
  EXPECT_NEAR(contrastOf(0x123456, 0x123456), 1, 1e-12);
  // Red sits in the low byte: pure red against black is 5.25, pure blue 2.44.
  EXPECT_NEAR(contrastOf(0x0000ff, 0), 5.252, 1e-3);
  EXPECT_NEAR(contrastOf(0xff0000, 0), 2.444, 1e-3);
}

// A step-2 layer: two named doors with lanes and coded doors around them.
mapDoors namesLayer() {
  // The layer starts without beads. A test that wants an end door must set both the bead's end
  // flag and d.end, the index of that bead.
  mapDoors d;
  d.area = {0, 0, 800, 600};
  d.step = 2, d.cellH = 46;
  return d;
}

// The first lane covers 179 to 220. With the end door at 240 its lane starts at 220 + 8 = 228. At
// 230 that would no longer cover the marker's left part, since a lane must start at or before 230
// - 9 = 221, so it takes 221 and the gap shrinks to 1 px.
TEST(GridNames, TwoLanesOnARowKeepEightPixelsButStayNearTheEndDoor) {
  struct row {
    double endX, wantX;
  } rows[] = {{240, 228}, {230, 221}};
  for (const auto& r : rows) {
    mapDoors d = namesLayer();
    d.beads = {door("aa", std::string(40, 's'), {200, 100}), door("bb", std::string(40, 'e'), {r.endX, 100})};
    d.beads[0].sel = true;
    d.beads[1].end = true;
    d.end = 1;
    gridNames(d, {}, {}, byteMeasure(), "en", [](const std::string&) { return true; });
    EXPECT_EQ(d.beads[0].label, (RectF{179, 118, 41, 10}));
    EXPECT_EQ(d.beads[1].label.X, r.wantX) << r.endX;
    EXPECT_TRUE(d.beads[0].lane && d.beads[1].lane);
  }
}

// With a tail of 98 the joined text is 8 + 98 = 106 px and goes on the lane, while the full text
// stays the plain name. With 99 it would be 107, so the lane shows only the name and the no-reply
// text moves into the full text.
TEST(GridNames, AHeldEndDoorJoinsItsNoReplyTextUpTo106Pixels) {
  // "Peru" and " · " (4 bytes) take 8 px; the rest is the no-reply text.
  struct row {
    size_t tail;
    bool joined;
  } rows[] = {{98, true}, {99, false}};
  for (const auto& r : rows) {
    mapDoors d = namesLayer();
    d.held = true;
    d.noReply = std::string(r.tail, 'n');
    d.beads = {door("pe", "Peru", {300, 200})};
    d.beads[0].end = true;
    d.end = 0;
    gridNames(d, {}, {}, byteMeasure(), "en", nullptr);
    const doorBead& b = d.beads[0];
    if (r.joined) {
      EXPECT_EQ(b.laneText, "Peru · " + d.noReply);
      EXPECT_EQ(b.label.W, 107);
      EXPECT_EQ(b.full, mapName("pe", false));
    } else {
      EXPECT_EQ(b.laneText, "");
      EXPECT_EQ(b.label.W, 5);
      EXPECT_EQ(b.full, mapName("pe", false) + " · " + d.noReply);
    }
  }
}

TEST(GridNames, CodesYieldToLanesOnlyWithFlagArt) {
  for (bool flag : {true, false}) {
    mapDoors d = namesLayer();
    d.beads = {door("aa", std::string(60, 's'), {200, 100}), door("cc", "C", {225, 104})};
    d.beads[0].sel = true;
    // Door aa has art in both rounds, so only the art of cc, whose code lies beside the lane,
    // changes the outcome.
    gridNames(d, {}, {}, byteMeasure(), "en", [&](const std::string& iso) { return iso == "aa" || flag; });
    const doorBead& c = d.beads[1];
    EXPECT_TRUE(c.coded);
    EXPECT_EQ(c.label, c.codeR);
    EXPECT_EQ(c.yield, flag) << flag;
    // A code with flag art gives way to the centred lane; a flagless one is an obstacle that the
    // lane keeps off.
    EXPECT_EQ(overlap(d.beads[0].label, c.codeR), flag) << flag;
  }
}

// At step 3 the selected door and the end door get neither lane nor code, and an empty label. The
// edge marker keeps its name at its side: the label starts 17.5 px right of the marker's x of 26
// and is 16 px high, centred on y 300.
TEST(GridNames, TighterRowsNameOnlyEdgeMarkers) {
  mapDoors d = namesLayer();
  d.step = 3, d.cellH = 34;
  d.beads = {door("aa", "Alpha", {200, 100}), door("bb", "Beta", {26, 300}), door("cc", "Gamma", {300, 100})};
  d.beads[0].sel = true;
  d.beads[1].edge = true, d.beads[1].slide = 1;
  d.beads[2].end = true;
  d.end = 2;
  gridNames(d, {}, {}, byteMeasure(), "en", nullptr);
  EXPECT_EQ(d.beads[0].label.W, 0);
  EXPECT_EQ(d.beads[2].label.W, 0);
  EXPECT_FALSE(d.beads[0].lane || d.beads[0].coded || d.beads[2].lane || d.beads[2].coded);
  EXPECT_EQ(d.beads[1].label, (RectF{43.5, 292, 5, 16}));
}

// Both shifts are equally long, 300 - 29 = 271 and 300 + 29 = 329, so the switch decides. With no
// switch, or one below at 500, up is taken; with one above at 100, down is farther away and wins.
TEST(GridClear, ShiftsUpUnlessDownIsFartherFromTheSwitch) {
  struct row {
    RectF sw;
    double wantY;
  } rows[] = {{{}, 271}, {{26, 500, 100, 30}, 271}, {{26, 100, 100, 30}, 329}};
  for (const auto& r : rows) {
    mapDoors d = namesLayer();
    d.beads = {door("ed", std::string(20, 'x'), {26, 300})};
    d.beads[0].edge = true, d.beads[0].slide = 1;
    // Two arcs that end half a pixel above and below the marker's centre: both shifts of 29 px
    // clear them.
    std::vector<PointF> grid = {{60, 299.5}, {60, 300.5}};
    clearMarkers(d, {0}, &grid, {400, 300}, r.sw, {}, byteMeasure());
    EXPECT_EQ(d.beads[0].p.Y, r.wantY) << r.sw.Y;
    // The test rebuilds the marker's frame after the move and grows it by 8 px, so it checks the
    // clearance itself and not just the expected y.
    RectF f = gridGrow(markerFrame(byteMeasure(), d.area, d.beads[0]), 8);
    for (const auto& q : grid) EXPECT_FALSE(pointsIn(arcFrom({400, 300}, q), f));
  }
}

// Whether every edge marker's frame misses the arcs to the grid points.
bool markersClear(const mapDoors& d, const std::vector<PointF>& grid, PointF o) {
  for (const auto& b : d.beads) {
    if (!b.edge) continue;
    RectF f = gridGrow(markerFrame(byteMeasure(), d.area, b), 8);
    for (const auto& q : grid)
      if (pointsIn(arcFrom(o, q), f)) return false;
  }
  return true;
}

// The first run has far more work than it needs and tells how much was used. Exactly that amount
// must give the same result, and anything less, down to one unit short, must leave the marker at
// 300 or at a shift that is proven clear. A search cut short must not leave a marker at an
// unchecked place.
TEST(GridClear, WithTooLittleWorkStaysOrTakesAClearShift) {
  PointF o{400, 300};
  std::vector<PointF> grid = {{60, 299.5}, {60, 300.5}};
  auto laid = [&](int64_t budget) {
    mapDoors d = namesLayer();
    d.beads = {door("ed", std::string(20, 'x'), {26, 300})};
    d.beads[0].edge = true, d.beads[0].slide = 1;
    workBudget w{budget};
    clearMarkers(d, {0}, &grid, o, {}, {}, byteMeasure(), w);
    return std::pair{d, budget - w.left};
  };
  auto [whole, used] = laid(int64_t(1) << 40);
  ASSERT_EQ(whole.beads[0].p.Y, 271);
  EXPECT_EQ(laid(used).first.beads[0].p.Y, 271);
  for (int64_t budget : {int64_t{0}, used / 3, used / 2, used - 1}) {
    mapDoors d = laid(budget).first;
    double y = d.beads[0].p.Y;
    EXPECT_TRUE(y == 300 || (y == 271 && markersClear(d, grid, o))) << budget << " " << y;
  }
}

TEST(GridClear, ArcsFromFarOffEndWithinTheWork) {
  // Twelve slid markers down the left side, arcs ending all along it so that no shift clears
  // them, and arcs to points far below the map, each with the most samples an arc has.
  PointF o{400, 300};
  mapDoors d = namesLayer();
  RectF B = edgeBox(d.area);
  std::vector<int> edges;
  for (int i = 0; i < 12; i++) {
    d.beads.push_back(door(std::string{'e', char('a' + i)}, std::string(20, 'x'), {B.X, B.Y + 40.0 * (i + 1)}));
    d.beads.back().edge = true, d.beads.back().slide = 1;
    edges.push_back(i);
  }
  std::vector<PointF> grid;
  // That is 151 arc ends, 4 px apart, which is closer than a marker is high, so sliding up or down
  // finds no gap.
  for (int y = 0; y <= 600; y += 4) grid.push_back({40, double(y)});
  for (int i = 0; i < 200; i++) grid.push_back({double(40 + i), 30000});
  mapDoors before = d;
  workBudget w{kClearWork};
  clearMarkers(d, edges, &grid, o, {}, {}, byteMeasure(), w);
  EXPECT_EQ(w.left, 0);
  // Running out of work is all or nothing here: either no marker has moved, or the layout as a
  // whole is clear.
  bool still = true;
  for (size_t i = 0; i < d.beads.size(); i++) still = still && d.beads[i].p.Y == before.beads[i].p.Y;
  EXPECT_TRUE(still || markersClear(d, grid, o));
}

// A region layer of n doors scattered over the area's middle.
struct gridCase {
  mapDoors d;
  sceneSpec s;
};
// The same seed gives the same scatter within one build. Codes are unique: 0 is aa, 27 is bb, and
// from 676 on a third letter is added, so 676 is aab and does not clash with aa.
gridCase scattered(int n, unsigned seed, int edges) {
  gridCase g;
  g.d.area = {340, 60, 600, 420};
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> x(560, 920), y(80, 460);
  for (int i = 0; i < n; i++) {
    std::string iso{char('a' + i / 26 % 26), char('a' + i % 26)};
    if (i >= 676) iso += char('a' + i / 676);
    g.d.beads.push_back(door(iso, "N" + iso, {std::round(x(rng)), std::round(y(rng))}));
  }
  RectF B = edgeBox(g.d.area);
  // The first doors become edge markers, even ones on the left and odd ones on the right, 60 px
  // apart going down: 0 and 1 sit at 60, 2 and 3 at 120. Only p is moved.
  for (int i = 0; i < edges && i < n; i++) {
    doorBead& b = g.d.beads[size_t(i)];
    b.edge = true, b.slide = 1;
    b.p = {i % 2 ? B.X + B.W : B.X, B.Y + 60.0 * (i / 2 + 1)};
  }
  g.s.o = {700, 520};
  g.s.grid = true;
  return g;
}

// The context holds pointers to both memos, so they must outlive it. The clock stands still, so
// measured times are 0 and cannot differ between runs.
gridCtx testCtx(gridKeep& memo, pass2Keep& p2) {
  gridCtx c;
  c.memo = &memo, c.pass2Memo = &p2;
  c.measure = byteMeasure();
  c.preciseMs = [] { return 0.0; };
  return c;
}

TEST(GridLayout, MarkersNeverOverlapAndShownCodesMissTheLanes) {
  for (unsigned seed = 1; seed <= 6; seed++) {
    gridKeep memo;
    pass2Keep p2;
    gridCtx ctx = testCtx(memo, p2);
    gridCase g = scattered(14, seed, 2);
    g.d.beads[3].sel = true;
    g.d.beads[5].end = true;
    g.d.end = 5;
    layGrid(g.d, g.s, {}, 1280, 720, "en", ctx);
    ASSERT_GE(g.d.step, 2);
    ASSERT_TRUE(g.d.cellH == 46 || g.d.cellH == 34);
    for (size_t i = 0; i < g.d.beads.size(); i++)
      for (size_t j = i + 1; j < g.d.beads.size(); j++) {
        const auto &a = g.d.beads[i], &b = g.d.beads[j];
        // Edge markers sit on the edge box and not in the grid, so the rule that 32 px marker
        // boxes stay apart is checked between grid markers only.
        if (a.edge || b.edge) continue;
        EXPECT_FALSE(overlap({a.p.X - 16, a.p.Y - 16, 32, 32}, {b.p.X - 16, b.p.Y - 16, 32, 32}))
            << seed << " " << a.iso << " " << b.iso;
      }
    gridNames(g.d, {}, {}, byteMeasure(), "en", [](const std::string&) { return true; });
    for (const auto& c : g.d.beads) {
      // A code that yields is allowed to lie under a lane; the others must stay 6 px away from it.
      if (!c.coded || c.yield) continue;
      for (const auto& l : g.d.beads)
        if (l.lane) EXPECT_FALSE(overlap(c.codeR, gridGrow(l.label, 6))) << seed << " " << c.iso;
    }
    for (const auto& l : g.d.beads)
      if (l.lane) {
        EXPECT_GE(l.label.X, g.d.area.X);
        EXPECT_LE(l.label.X + l.label.W, g.d.area.X + g.d.area.W);
      }
  }
}

TEST(GridLayout, TheSecondRunIsTheMemoAndRepeatsExactly) {
  gridKeep memo;
  pass2Keep p2;
  gridCtx ctx = testCtx(memo, p2);
  // The copy is made before the first run because layGrid changes the layer and the scene in
  // place.
  gridCase a = scattered(12, 7, 3), b = a;
  layGrid(a.d, a.s, {}, 1280, 720, "en", ctx);
  size_t held = memo.keys.size();
  layGrid(b.d, b.s, {}, 1280, 720, "en", ctx);
  // No new key means that the second run found its solves in the memo.
  EXPECT_EQ(memo.keys.size(), held);
  ASSERT_EQ(a.d.beads.size(), b.d.beads.size());
  for (size_t i = 0; i < a.d.beads.size(); i++) EXPECT_EQ(a.d.beads[i].p, b.d.beads[i].p) << i;
  EXPECT_EQ(a.d.step, b.d.step);
}

// So many doors cannot each get a cell of their own, so the layout ends at step 4 with the 34 px
// cell height, and no bead is given a row.
TEST(GridLayout, SixHundredCountriesFallBackToASpreadInBoundedTime) {
  gridKeep memo;
  pass2Keep p2;
  gridCtx ctx = testCtx(memo, p2);
  gridCase g = scattered(600, 3, 0);
  layGrid(g.d, g.s, {0, 0, 0, 0}, 1280, 720, "en", ctx);  // the suite's time-out bounds it
  EXPECT_EQ(g.d.step, 4);
  EXPECT_EQ(g.d.cellH, 34);
  for (const auto& b : g.d.beads) EXPECT_EQ(b.row, 0);
}

TEST(GridLayout, TheEndDoorCarriesTheSceneMainDoor) {
  gridKeep memo;
  pass2Keep p2;
  gridCtx ctx = testCtx(memo, p2);
  gridCase g = scattered(6, 11, 0);
  g.d.beads[2].end = true;
  g.d.end = 2;
  // The scene door's code cc differs from that of bead 2, which is ac. The placed position is
  // still carried over, so the link goes through d.end and not through the code. The scene is also
  // marked stale.
  g.s.main = sceneDoor{"cc", "x", {1, 1}};
  layGrid(g.d, g.s, {}, 1280, 720, "en", ctx);
  EXPECT_EQ(g.s.main->p, g.d.beads[2].p);
  EXPECT_TRUE(g.s.stale);
}

}  // namespace grid_layout_test
}  // namespace numir::app
