#include "internal/maplayout/spread.h"
#include "internal/maplayout/spread_qp.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <random>

namespace numir::maplayout {
namespace spread_test {

// The lists one spread reads, owned here.
struct Doors {
  std::vector<PointF> pts, ref, arc;
  std::vector<std::string> codes;
  std::vector<itemExt> exts;
  std::vector<RectF> obst;
  std::vector<int> slide;
  bool fixed[8] = {};
  size_t nfixed = 0;
  RectF area{0, 0, 400, 300}, slideBox;
  double arcGap = 0;
  bool keepOrder = false, byParts = false, plain = false;
  spreadIn in() {
    return spreadIn{pts,       codes, std::span<const bool>(fixed, nfixed), exts, area,    obst,     arc,
                    arcGap,    keepOrder, ref,                               plain, slide, slideBox, byParts};
  }
  void add(double x, double y, std::string code) {
    pts.push_back({x, y});
    codes.push_back(std::move(code));
  }
};

itemExt named(double label_w, bool left = false) {
  return left ? itemExt{17.5 + label_w, 16, true, 0} : itemExt{16, 17.5 + label_w, true, 0};
}

TEST(Spread, TwoBareDoorsAtOnePointSplitByCode) {
  for (bool reversed : {false, true}) {
    Doors d;
    d.add(200, 150, reversed ? "fi" : "de");
    d.add(200, 150, reversed ? "de" : "fi");
    auto p = spreadDoors(d.in());
    size_t de = reversed ? 1 : 0, fi = 1 - de;
    EXPECT_EQ(p[de], (PointF{183, 150})) << reversed;
    EXPECT_EQ(p[fi], (PointF{217, 150})) << reversed;
    EXPECT_TRUE(spreadOK(p, d.in()));
  }
}

TEST(Spread, ClashesGapsAndTheCentreBox) {
  Doors d;
  d.add(0, 0, "a");
  d.add(0, 0, "b");
  auto in = d.in();
  EXPECT_TRUE(in.clashes(0, 1, 100, 100, 133, 100));
  EXPECT_FALSE(in.clashes(0, 1, 100, 100, 134, 100));
  EXPECT_TRUE(close2(0, 0, 33.9999, 33.9999));
  EXPECT_FALSE(close2(0, 0, 34, 0));
  // A named pair needs its 12 px gap; a chip below reaches 28 px down.
  d.exts = {named(20), itemExt{16, 16, false, 30}};
  EXPECT_TRUE(d.in().clashes(0, 1, 100, 100, 100 + 37.5 + 6 + 16 - 0.5, 100));
  EXPECT_FALSE(d.in().clashes(0, 1, 100, 100, 100 + 37.5 + 6 + 16, 100));
  EXPECT_TRUE(d.in().clashes(1, 0, 100, 100, 100, 100 + 28 + 6 + 16 - 1));
  EXPECT_FALSE(d.in().clashes(1, 0, 100, 100, 100, 100 + 28 + 6 + 16));
  auto in2 = d.in();
  EXPECT_EQ(in2.centresFor(1), (RectF{16, 16, 368, 300 - 16 - 28}));
  EXPECT_TRUE(in2.inAreaI(1, 200, 272));
  EXPECT_FALSE(in2.inAreaI(1, 200, 273));
  EXPECT_TRUE(in2.inAreaI(0, 200, 284));  // no chip: 16 below
  // Out-of-range indices read the plain extent.
  EXPECT_EQ(in2.ext(-1), kPlainExt);
  EXPECT_EQ(in2.ext(7), kPlainExt);
  // A door wanted outside the area starts clamped into its centre box.
  EXPECT_EQ(in2.clampI(5, -40, 900), (PointF{16, 284}));
  EXPECT_EQ(in2.sepX(0, 1), 16 + 37.5 + 6);
  EXPECT_EQ(in2.sepX(1, 0), 34);
  EXPECT_EQ(in2.sepY(1, 0), 48);
  EXPECT_EQ(in2.sepY(0, 1), 34);
}

TEST(Spread, OrderNeedsMoreThanTenPixels) {
  struct Case {
    double apart;
    bool swapKept;
  };
  for (const auto& c : {Case{10, true}, Case{10.5, false}, Case{-10, true}, Case{-10.5, false}}) {
    Doors d;
    d.add(100, 100, "a");
    d.add(100 + c.apart, 100, "b");
    d.keepOrder = true;
    auto in = d.in();
    std::vector<PointF> swapped = {{200, 100}, {100, 100}};
    if (c.apart < 0) std::swap(swapped[0], swapped[1]);
    EXPECT_EQ(in.ordered(swapped), c.swapKept) << c.apart;
    std::vector<PointF> same = {{100, 100}, {100, 200}};
    EXPECT_TRUE(in.ordered(same)) << c.apart;  // equal coordinates are allowed
  }
}

TEST(Spread, FacingLabelsNeedTwentyFourPixels) {
  Doors d;
  d.add(0, 0, "a");
  d.add(0, 0, "b");
  d.byParts = true;
  d.exts = {named(40), named(40, true)};
  auto in = d.in();
  // a's label ends at 100 + 17.5 + 40; b's starts 17.5 + 40 left of b.
  double facing = 100 + 2 * 57.5;
  EXPECT_TRUE(in.clashes(0, 1, 100, 100, facing + 23, 100));
  EXPECT_FALSE(in.clashes(0, 1, 100, 100, facing + 24, 100));
  // Pointing away from each other only the doors' and the labels' own gaps count.
  d.exts = {named(40, true), named(40)};
  EXPECT_FALSE(d.in().clashes(0, 1, 100, 100, 136, 100));
  EXPECT_TRUE(d.in().clashes(0, 1, 100, 100, 133, 100));
}

TEST(Spread, PinnedDoorsStayAndMayOverlap) {
  Doors d;
  d.add(-30.4, 20.5, "a");  // outside the area
  d.add(-30, 21, "b");
  d.add(50, 50, "c");
  d.fixed[0] = d.fixed[1] = true;
  d.nfixed = 2;
  d.obst = {{-100, 0, 200, 60}};
  for (bool order : {false, true}) {
    d.keepOrder = order;
    auto p = spreadDoors(d.in());
    EXPECT_EQ(p[0], (PointF{-30, 21})) << order;
    EXPECT_EQ(p[1], (PointF{-30, 21})) << order;
    EXPECT_TRUE(spreadOK(p, d.in())) << order;
    EXPECT_FALSE(d.in().onBoxI(2, p[2].X, p[2].Y)) << order;
  }
}

// A left door with a 500 px name cannot share a one-row area with anything. With a sliding door
// the quadratic strategy may not flip the sliding door's name; either way the caller's list ends
// with the extents that the positions were laid with.
TEST(Spread, ExtentModesAndWhatTheyLeaveInTheList) {
  for (bool slides : {true, false}) {
    Doors d;
    d.area = {0, 0, 300, 40};
    d.add(100, 20, "a");
    d.add(250, 20, "b");
    d.exts = {named(500), named(20, true)};
    if (slides) d.slide = {0, 2};
    d.slideBox = {26, 0, 248, 40};
    d.keepOrder = true;
    auto p = spreadDoors(d.in());
    EXPECT_TRUE(spreadOK(p, d.in())) << slides;
    EXPECT_EQ(d.exts[0], kPlainExt) << slides;  // the long name was dropped
  }
}

// Mode 1 writes the plain extent over existing entries only: a shorter list stays as long.
TEST(Spread, AShortExtentListIsNeverWrittenPastItsEnd) {
  Doors d;
  d.area = {0, 0, 300, 40};
  for (int i = 0; i < 5; i++) d.add(40 + 50 * i, 20, std::string(1, char('a' + i)));
  d.exts = {named(500), named(20, true)};
  d.slide = {0, 2, 0, 0, 0};
  d.slideBox = {26, 0, 248, 40};
  d.keepOrder = true;
  d.exts.shrink_to_fit();
  auto p = spreadDoors(d.in());
  EXPECT_EQ(p.size(), 5u);
  EXPECT_EQ(d.exts.size(), 2u);
}

// An impossible layout: four doors where three fit in the one row.
TEST(Spread, ThePlainPassEndsInRowsOnlyWithoutOrder) {
  Doors d;
  d.area = {0, 0, 100, 40};
  for (int i = 0; i < 4; i++) d.add(20 + 20 * i, 20, std::string(1, char('a' + i)));
  auto rows = spreadDoors(d.in());
  EXPECT_FALSE(spreadOK(rows, d.in()));
  int on_row = 0;
  for (auto q : rows) on_row += q.Y == 16 && (q.X == 16 || q.X == 50 || q.X == 84);
  EXPECT_EQ(on_row, 3);
  d.keepOrder = true;
  d.plain = true;
  auto last = spreadDoors(d.in());
  EXPECT_FALSE(spreadOK(last, d.in()));
  EXPECT_NE(last, rows);
  // The whole cascade with order ends in the last resort, which is the rows again; every
  // mode's flips and drops were undone.
  d.plain = false;
  EXPECT_EQ(spreadDoors(d.in()), rows);
  d.exts = {named(30), named(30, true), itemExt{16, 16, true, 20}, named(10)};
  auto given = d.exts;
  for (bool slides : {false, true}) {
    // With a sliding door mode 1 also runs, over the plain extents it writes.
    if (slides) d.slide = {2, 0, 0, 0};
    d.slideBox = {26, 0, 48, 40};
    auto last_resort = spreadDoors(d.in());
    EXPECT_FALSE(spreadOK(last_resort, d.in())) << slides;
    EXPECT_EQ(d.exts, given) << slides;
  }
}

TEST(Spread, OffTheArcAndOffTheBoxes) {
  Doors d;
  d.add(200, 150, "a");
  d.arc = {{150, 150}, {200, 150}, {250, 150}};
  d.arcGap = 4;
  auto p = spreadDoors(d.in());
  EXPECT_TRUE(spreadOK(p, d.in()));
  EXPECT_GE(std::abs(p[0].Y - 150), 20);
  Doors b;
  b.add(200, 150, "a");
  b.obst = {{180, 140, 60, 20}};
  auto q = spreadDoors(b.in());
  EXPECT_TRUE(spreadOK(q, b.in()));
  // Up is the shortest way off (26 px, as down, which comes later): floor(140 - 16).
  EXPECT_EQ(q[0], (PointF{200, 124}));
}

// An independent judge of a result, from the rules of the layout alone (whole extents).
std::string judge(const std::vector<PointF>& p, Doors& d) {
  auto E = [&](size_t i) { return i < d.exts.size() ? d.exts[i] : kPlainExt; };
  for (size_t i = 0; i < p.size(); i++) {
    if (p[i].X != std::round(p[i].X) || p[i].Y != std::round(p[i].Y)) return "not whole";
    itemExt e = E(i);
    double bottom = e.B > 0 ? 28 : 16;
    double l = p[i].X - e.L, r = p[i].X + e.R, t = p[i].Y - 16, b = p[i].Y + bottom;
    bool fits_x = d.area.W >= e.L + e.R, fits_y = d.area.H >= 16 + bottom;
    if (fits_x && (l < d.area.X - 1e-9 || r > d.area.X + d.area.W + 1e-9)) return "out of the area";
    if (fits_y && (t < d.area.Y - 1e-9 || b > d.area.Y + d.area.H + 1e-9)) return "out of the area";
    for (const auto& o : d.obst)
      if (l < o.X + o.W && o.X < r && t < o.Y + o.H && o.Y < b) return "on a box";
    for (const auto& a : d.arc)
      if (std::abs(a.X - p[i].X) < 16 + d.arcGap && std::abs(a.Y - p[i].Y) < 16 + d.arcGap) return "on the arc";
    for (size_t j = i + 1; j < p.size(); j++) {
      itemExt f = E(j);
      double g = e.named && f.named ? 12 : e.named || f.named ? 6 : 2;
      double fb = f.B > 0 ? 28 : 16;
      bool apart_x = r + g <= p[j].X - f.L || p[j].X + f.R + g <= l;
      bool apart_y = b + g <= p[j].Y - 16 || p[j].Y + fb + g <= t;
      if (!apart_x && !apart_y) return "clash";
      double dx = d.pts[j].X - d.pts[i].X, dy = d.pts[j].Y - d.pts[i].Y;
      if (d.keepOrder && ((dx > 10 && p[j].X < p[i].X) || (dx < -10 && p[j].X > p[i].X))) return "x order";
      if (d.keepOrder && ((dy > 10 && p[j].Y < p[i].Y) || (dy < -10 && p[j].Y > p[i].Y))) return "y order";
    }
  }
  return "";
}

TEST(Spread, AcceptedLayoutsPassAnIndependentJudgeAndRepeat) {
  int accepted = 0;
  for (unsigned seed = 1; seed <= 40; seed++) {
    std::mt19937 rng(seed);
    auto u = [&](double a, double b) { return a + (b - a) * double(rng() % 10000) / 10000.0; };
    Doors d;
    d.area = {20, 70, 520, 380};
    int n = 3 + int(rng() % 12);
    for (int i = 0; i < n; i++) d.add(u(0, 560), u(60, 460), std::string{char('a' + i), char('a' + i)});
    for (int i = 0; i < n; i++) {
      int kind = int(rng() % 3);
      d.exts.push_back(kind == 0 ? kPlainExt : kind == 1 ? named(u(20, 80), rng() % 2) : itemExt{16, 16, false, 24});
    }
    if (rng() % 2) d.obst.push_back({u(20, 400), u(70, 300), u(40, 140), u(30, 90)});
    if (rng() % 2)
      for (int k = 0; k < 12; k++) d.arc.push_back({100 + 30.0 * k, 420 - 8.0 * k});
    d.arcGap = 2;
    d.keepOrder = seed % 3 != 0;
    auto given = d.exts;
    auto p = spreadDoors(d.in());
    ASSERT_EQ(p.size(), size_t(n));
    auto after = d.exts;
    if (spreadOK(p, d.in())) {
      accepted++;
      EXPECT_EQ(judge(p, d), "") << seed;
    }
    d.exts = given;
    EXPECT_EQ(spreadDoors(d.in()), p) << seed;
    EXPECT_EQ(d.exts, after) << seed;
  }
  EXPECT_GT(accepted, 20);  // the judge saw real layouts, not only refusals
}

TEST(Spread, BadInputGivesFinitePointsAndAFalseVerdict) {
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    PointF p;
    RectF area, box;
    bool verdict;
  };
  const Case cases[] = {
      {"NaN point", {nan, 10}, {0, 0, 300, 300}, {}, false},
      {"inf point", {-inf, inf}, {0, 0, 300, 300}, {}, false},
      {"NaN area", {10, 10}, {0, nan, 300, 300}, {}, false},
      {"inf box", {10, 10}, {0, 0, 300, 300}, {0, 0, inf, 10}, false},
      {"huge point", {1e300, -1e300}, {0, 0, 300, 300}, {}, true},
      {"huge area", {10, 10}, {-1e300, -1e300, 1e300, 1e300}, {}, true},
      {"negative area", {10, 10}, {0, 0, -50, -50}, {}, false},
  };
  for (const auto& c : cases) {
    for (bool order : {false, true}) {
      Doors d;
      d.add(c.p.X, c.p.Y, "a");
      d.add(100, 100, "b");
      d.area = c.area;
      if (c.box.W != 0) d.obst = {c.box};
      d.keepOrder = order;
      d.exts = {named(70000), {16, -5, true, -3}};
      auto p = spreadDoors(d.in());
      ASSERT_EQ(p.size(), 2u) << c.name;
      for (auto q : p) EXPECT_TRUE(std::isfinite(q.X) && std::isfinite(q.Y)) << c.name;
      if (!c.verdict) {
        EXPECT_FALSE(spreadOK(p, d.in())) << c.name << order;
      }
    }
  }
}

// Each strategy spends from the budget it is given and fails once it is spent, so that a crowd
// no strategy lays out costs at most the budget; the quadratic one takes at most its share.
TEST(Spread, EveryStrategyStopsWhereItsBudgetEnds) {
  Doors d;
  d.area = {0, 0, 240, 160};
  std::mt19937 rng(3);
  for (int i = 0; i < 60; i++) d.add(double(rng() % 240), double(rng() % 160), std::to_string(i));
  d.arc = {{20, 150}, {120, 80}, {230, 10}};
  d.arcGap = 4;
  d.keepOrder = true;
  d.plain = true;
  struct Case {
    const char* name;
    std::function<bool(const spreadIn&, workBudget&)> run;
  };
  const Case cases[] = {
      {"qp", [](const spreadIn& in, workBudget& w) { return spreadQP(in, w).second; }},
      {"greedy", [](const spreadIn& in, workBudget& w) { return spreadGreedy(in, w).second; }},
      {"clusters", [](const spreadIn& in, workBudget& w) { return spreadClusters(in, w).second; }},
      {"plain pass", [](const spreadIn& in, workBudget& w) { return spreadOK(plainPass(in, w), in); }},
  };
  for (const auto& c : cases) {
    for (int64_t budget : {int64_t(0), int64_t(5000)}) {
      workBudget w{budget};
      EXPECT_FALSE(c.run(d.in(), w)) << c.name << " " << budget;
      EXPECT_EQ(w.left, 0) << c.name << " " << budget;
    }
  }
  workBudget w{kSpreadWork};
  EXPECT_FALSE(spreadQP(d.in(), w).second);
  EXPECT_EQ(w.left, kSpreadWork - kQPBudget);
}

// The spreads of one record share its budget: once it is spent the cascade goes straight to its
// last resort.
TEST(Spread, ARecordsSpreadsShareOneBudget) {
  Doors d;
  d.area = {0, 0, 100, 40};
  for (int i = 0; i < 4; i++) d.add(20 + 20 * i, 20, std::string(1, char('a' + i)));
  auto rows = spreadDoors(d.in());  // without order: the rows, the last resort's answer
  d.keepOrder = true;
  spreadTried fresh;
  EXPECT_EQ(spreadDoors(d.in(), &fresh), rows);
  EXPECT_EQ(fresh.failed.size(), 1u);  // the modes have one input: the doors are plain
  EXPECT_EQ(fresh.work.left, kLayoutWork - kSpreadWork);
  spreadTried spent;
  spent.work.left = 0;
  EXPECT_EQ(spreadDoors(d.in(), &spent), rows);
  EXPECT_TRUE(spent.failed.empty());
  EXPECT_EQ(spent.work.left, 0);
  // Two doors at one point part in order while there is work, and are merely kept apart by
  // the last resort when there is none.
  Doors two;
  two.add(200, 150, "de");
  two.add(200, 150, "fi");
  two.keepOrder = true;
  spreadTried some;
  auto p = spreadDoors(two.in(), &some);
  EXPECT_TRUE(spreadOK(p, two.in()));
  EXPECT_GT(some.work.left, 0);
}

// Far more doors than the area holds: without order (the grid's fallback) 600 of them; the
// whole ordered cascade, a quarter of them (its plain pass and clusters grow with n^2 and n^3).
TEST(Spread, CrowdsInATinyAreaEndInBoundedTime) {
  for (bool order : {false, true}) {
    Doors d;
    d.area = {0, 0, 200, 200};
    std::mt19937 rng(7);
    int n = order ? 150 : 600;
    for (int i = 0; i < n; i++) d.add(double(rng() % 200), double(rng() % 200), std::to_string(i));
    d.keepOrder = order;
    auto p = spreadDoors(d.in());
    ASSERT_EQ(p.size(), size_t(n));
    EXPECT_FALSE(spreadOK(p, d.in()));
  }
}

}  // namespace spread_test
}  // namespace numir::maplayout
