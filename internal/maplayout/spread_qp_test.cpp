#include "internal/maplayout/spread_qp.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <sstream>

#include "internal/base/testing.h"

namespace numir::maplayout {
namespace spread_qp_test {

struct Doors {
  std::vector<PointF> pts;
  std::vector<std::string> codes;
  std::vector<itemExt> exts;
  std::vector<RectF> obst;
  std::vector<PointF> arc;
  std::vector<int> slide;
  RectF area{0, 0, 400, 300}, slideBox;
  bool keepOrder = true;
  spreadIn in() { return spreadIn{pts, codes, {}, exts, area, obst, arc, 0, keepOrder, {}, true, slide, slideBox, false}; }
  void add(double x, double y) {
    pts.push_back({x, y});
    codes.push_back(std::to_string(codes.size() + 10));
  }
};

TEST(QP, DoorsThatFitStayAtTheirClampedPoints) {
  Doors d;
  d.add(50.4, 60.6);
  d.add(150, 60);
  d.add(-30, 200);  // clamped into its centre box
  qpBudget b{kQPBudget};
  qpResult r = spreadQP1(0, 0, d.in(), b);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.p, (std::vector<PointF>{{50, 61}, {150, 60}, {16, 200}}));
  auto [p, ok] = spreadQP(d.in());
  EXPECT_TRUE(ok);
  EXPECT_EQ(p, r.p);
  Doors none;
  EXPECT_TRUE(spreadQP(none.in()).second);
}

TEST(QP, ClashingDoorsAreSeparatedInOrder) {
  Doors d;
  d.add(100, 100);
  d.add(120, 100);  // 20 px to the right: must stay right
  d.add(110, 104);
  auto [p, ok] = spreadQP(d.in());
  ASSERT_TRUE(ok);
  EXPECT_TRUE(spreadOK(p, d.in()));
  EXPECT_LE(p[0].X, p[1].X);
  for (auto q : p) EXPECT_EQ(q.X, std::round(q.X));
}

TEST(QP, ASlidingDoorOutsideItsBoxFailsEveryOrientationAtOnce) {
  Doors d;
  d.add(100, 100);
  d.add(390, 100);  // x fixed at 390: right of the centre box (16 .. 384)
  d.slide = {0, 1};
  d.slideBox = {26, 26, 348, 248};
  qpBudget b{kQPBudget};
  for (int o = 0; o < 8; o++) {
    qpResult r = spreadQP1(o, 0, d.in(), b);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.blame, std::vector<int>{1}) << o;
  }
  qpResult w = spreadQPWays(0, d.in(), b);
  EXPECT_FALSE(w.ok);
  EXPECT_EQ(w.blame, std::vector<int>(8, 1));  // orientations 4 to 7 run when 0 to 3 failed
}

TEST(QP, TwoDoorsThatCannotPartFailWithThePairAsBlame) {
  Doors d;
  d.area = {0, 0, 40, 40};  // room for one door only
  d.add(20, 20);
  d.add(20, 20);
  qpBudget b{kQPBudget};
  qpResult r = spreadQP1(0, 0, d.in(), b);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.blame, (std::vector<int>{1, 0}));
}

TEST(QP, FeasibilityFindsCyclesOnlyWhenEveryPassRaises) {
  qpAxis a;
  int n = 5;
  a.lo.assign(size_t(n), 0);
  a.hi.assign(size_t(n), 1000);
  a.t.assign(size_t(n), 0);
  // A chain listed backwards needs n - 1 raising passes: still feasible.
  for (int i = n - 2; i >= 0; i--) a.add({i, i + 1, 10});
  EXPECT_TRUE(a.feasible(std::nullopt, -1, 0, 0));
  EXPECT_FALSE(a.feasible(std::nullopt, 4, 0, 39));  // the last door needs 40
  EXPECT_TRUE(a.feasible(std::nullopt, 4, 0, 40));
  // Closing the chain makes a cycle.
  EXPECT_FALSE(a.feasible(sepC{4, 0, 1}, -1, 0, 0));
  EXPECT_TRUE(a.feasible(sepC{4, 0, -100}, -1, 0, 0));
  // Nothing changed in the axis itself.
  EXPECT_EQ(a.cons.size(), size_t(n - 1));
  EXPECT_EQ(a.lo, std::vector<double>(size_t(n), 0));
}

// A crowd of 60 doors in a small area: without a bound on the work the programme's nested
// limits allow some 10^12 steps. The budget ends it, and the spread still answers.
TEST(QP, TheWorkBudgetEndsACrowdedSpread) {
  Doors d;
  d.area = {0, 0, 240, 160};
  std::mt19937 rng(3);
  for (int i = 0; i < 60; i++) d.add(double(rng() % 240), double(rng() % 160));
  qpBudget small{20000};
  qpResult r = spreadQP1(0, 0, d.in(), small);
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.spent);
  EXPECT_EQ(small.left, 0);
  auto given = d.exts;
  auto [p, ok] = spreadQPWith(d.in(), 200000);
  EXPECT_FALSE(ok);
  EXPECT_EQ(d.exts, given);
  d.keepOrder = true;
  auto laid = spreadDoors(d.in());
  EXPECT_EQ(laid.size(), 60u);
}

// One small axis per block: the targets, bounds and constraints, and the minimiser that
// Debian's python3-cvxopt found for it (testdata/qp/axes.txt, made by testdata/qp/make_axes.py).
TEST(QP, SolveAgreesWithAnIndependentSolver) {
  std::istringstream f(base::testing::ReadTestdata("qp/axes.txt"));
  std::string line;
  int axes = 0;
  while (std::getline(f, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream head(line);
    int n = 0, m = 0;
    head >> n >> m;
    qpAxis a;
    auto readRow = [&](std::vector<double>& v) {
      std::getline(f, line);
      std::istringstream s(line);
      v.assign(size_t(n), 0);
      for (auto& x : v) s >> x;
    };
    readRow(a.t);
    readRow(a.lo);
    readRow(a.hi);
    for (int k = 0; k < m; k++) {
      std::getline(f, line);
      std::istringstream s(line);
      sepC c;
      s >> c.i >> c.j >> c.c;
      a.add(c);
    }
    std::vector<double> want;
    readRow(want);
    auto [x, ok] = a.solve();
    ASSERT_TRUE(ok) << axes;
    for (int v = 0; v < n; v++) EXPECT_NEAR(x[size_t(v)], want[size_t(v)], 1e-6) << "axis " << axes << " door " << v;
    axes++;
  }
  EXPECT_EQ(axes, 300);
}

}  // namespace spread_qp_test
}  // namespace numir::maplayout
