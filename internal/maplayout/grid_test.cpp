#include "internal/maplayout/grid.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <numeric>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

#include "internal/base/testing.h"

namespace numir::maplayout {
namespace grid_test {

using windowsui::PointF;
using windowsui::RectF;

// Exhaustive search from the rules alone: rows follow the (y, x, code) order, a row's points
// take increasing free columns in their (x, code) order; origins in the solver's order, a later
// one only when strictly cheaper.
struct Brute {
  const gridIn& in;
  int64_t best = -1;
  std::array<int, 2> anchor{};

  static int64_t whole(double v) { return int64_t(std::round(v)); }

  int64_t rowBest(std::vector<size_t> pts, const std::vector<int>& freec, int64_t x0, int64_t yr) {
    std::stable_sort(pts.begin(), pts.end(), [&](size_t a, size_t b) {
      if (whole(in.pts[a].X) != whole(in.pts[b].X)) return whole(in.pts[a].X) < whole(in.pts[b].X);
      return in.codes[a] < in.codes[b];
    });
    size_t m = pts.size(), F = freec.size();
    if (m == 0) return 0;
    if (m > F) return -1;
    int64_t best_row = -1;
    std::vector<bool> pick(F, false);
    std::fill(pick.begin(), pick.begin() + long(m), true);
    do {
      int64_t c = 0;
      size_t k = 0;
      for (size_t j = 0; j < F; j++)
        if (pick[j]) {
          int64_t dx = x0 + 34 * freec[j] - whole(in.pts[pts[k]].X), dy = yr - whole(in.pts[pts[k]].Y);
          c += dx * dx + dy * dy;
          k++;
        }
      if (best_row < 0 || c < best_row) best_row = c;
    } while (std::prev_permutation(pick.begin(), pick.end()));
    return best_row;
  }

  void run() {
    size_t n = in.pts.size();
    std::vector<size_t> order(n);
    std::iota(order.begin(), order.end(), size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
      if (in.pts[a].Y != in.pts[b].Y) return in.pts[a].Y < in.pts[b].Y;
      if (in.pts[a].X != in.pts[b].X) return in.pts[a].X < in.pts[b].X;
      return in.codes[a] < in.codes[b];
    });
    int64_t X0 = int64_t(std::ceil(in.area.X - 1e-9)), Y0 = int64_t(std::ceil(in.area.Y - 1e-9));
    int64_t X1 = int64_t(std::floor(in.area.X + in.area.W + 1e-9)), Y1 = int64_t(std::floor(in.area.Y + in.area.H + 1e-9));
    for (int oy = 0; oy <= 42; oy += 6)
      for (int ox = 0; ox <= 30; ox += 6) {
        int64_t cols = (X1 - X0 - ox) / 34, rows = (Y1 - Y0 - oy) / in.cellH;
        if (cols <= 0 || rows <= 0) continue;
        int64_t x0 = X0 + ox + 17, y0 = Y0 + oy + 16;
        std::vector<std::vector<int>> freec(size_t(rows), std::vector<int>{});
        for (int64_t r = 0; r < rows; r++)
          for (int64_t c = 0; c < cols; c++) {
            double cx = double(x0 + 34 * c), cy = double(y0 + in.cellH * r);
            bool hit = false;
            for (const auto& o : in.obst)
              hit |= cx - 17 < o.X + o.W && o.X < cx + 17 && cy - 16 < o.Y + o.H && o.Y < cy - 16 + in.cellH;
            if (!hit) freec[size_t(r)].push_back(int(c));
          }
        // Every split of the sorted points into consecutive rows.
        std::vector<int> rowOf(n, 0);
        std::function<void(size_t, int)> rec = [&](size_t i, int minRow) {
          if (i == n) {
            int64_t total = 0;
            for (int64_t r = 0; r < rows; r++) {
              std::vector<size_t> in_row;
              for (size_t k = 0; k < n; k++)
                if (rowOf[k] == r) in_row.push_back(order[k]);
              int64_t c = rowBest(in_row, freec[size_t(r)], x0, y0 + in.cellH * r);
              if (c < 0) return;
              total += c;
            }
            if (best < 0 || total < best) best = total, anchor = {ox, oy};
            return;
          }
          for (int r = minRow; r < rows; r++) {
            rowOf[i] = r;
            rec(i + 1, r);
          }
        };
        rec(0, 0);
      }
  }
};

gridIn randomGrid(std::mt19937& rng, int n) {
  gridIn g;
  g.area = {10.0 + double(rng() % 20), 5.0 + double(rng() % 20), 120.0 + double(rng() % 60), 90.0 + double(rng() % 40)};
  g.cellH = rng() % 2 ? 34 : 46;
  for (int i = 0; i < n; i++) {
    g.pts.push_back({g.area.X + double(rng() % 2000) / 10.0 - 20, g.area.Y + double(rng() % 1500) / 10.0 - 10});
    g.codes.push_back(std::string{char('a' + rng() % 3), char('a' + i)});
  }
  if (rng() % 2) g.obst.push_back({g.area.X + double(rng() % 80), g.area.Y + double(rng() % 60), 30, 20});
  return g;
}

TEST(Grid, CostsEqualExhaustiveSearchAndFollowPermutations) {
  for (unsigned seed = 1; seed <= 60; seed++) {
    std::mt19937 rng(seed);
    gridIn g = randomGrid(rng, 1 + int(seed % 7));
    gridOut got = gridLayoutOn(std::nullopt, g);
    Brute b{g};
    b.run();
    ASSERT_EQ(got.ok, b.best >= 0) << seed;
    if (!got.ok) continue;
    EXPECT_EQ(got.cost, b.best) << seed;
    EXPECT_EQ(got.anchor, b.anchor) << seed;
    int64_t sum = 0;
    for (size_t i = 0; i < g.pts.size(); i++) {
      double dx = got.p[i].X - std::round(g.pts[i].X), dy = got.p[i].Y - std::round(g.pts[i].Y);
      sum += int64_t(dx * dx + dy * dy);
    }
    EXPECT_EQ(sum, got.cost) << seed;
    // Permuted (point, code) pairs: the same cells, permuted.
    std::vector<size_t> perm(g.pts.size());
    std::iota(perm.begin(), perm.end(), size_t{0});
    std::shuffle(perm.begin(), perm.end(), rng);
    gridIn h = g;
    for (size_t i = 0; i < perm.size(); i++) h.pts[i] = g.pts[perm[i]], h.codes[i] = g.codes[perm[i]];
    gridOut q = gridLayoutOn(std::nullopt, h);
    ASSERT_TRUE(q.ok) << seed;
    EXPECT_EQ(q.cost, got.cost) << seed;
    for (size_t i = 0; i < perm.size(); i++) {
      EXPECT_EQ(q.p[i], got.p[perm[i]]) << seed;
      EXPECT_EQ(q.row[i], got.row[perm[i]]) << seed;
    }
  }
}

TEST(Grid, OriginsAnchorsAndOrder) {
  // Points already 34 px apart on the cells of origin (0, 0): cost 0 there, and it is kept.
  gridIn g;
  g.area = {0, 0, 200, 100};
  g.cellH = 34;
  g.pts = {{17, 16}, {51, 16}, {85, 50}};
  g.codes = {"a", "b", "c"};
  gridOut o = gridLayoutOn(std::nullopt, g);
  ASSERT_TRUE(o.ok);
  EXPECT_EQ(o.cost, 0);
  EXPECT_EQ(o.anchor, (std::array<int, 2>{0, 0}));
  EXPECT_EQ(o.row, (std::vector<int>{0, 0, 1}));
  EXPECT_EQ(o.col, (std::vector<int>{0, 1, 2}));

  // A 40 px wide area: one column at x offsets 0 and 6, none beyond.
  gridIn narrow;
  narrow.area = {0, 0, 40, 40};
  narrow.cellH = 34;
  narrow.pts = {{40, 16}};
  narrow.codes = {"a"};
  gridOut n = gridLayoutOn(std::nullopt, narrow);
  ASSERT_TRUE(n.ok);
  EXPECT_EQ(n.anchor, (std::array<int, 2>{6, 0}));
  EXPECT_FALSE(gridLayoutOn(std::array<int, 2>{12, 0}, narrow).ok);
  EXPECT_TRUE(gridLayoutOn(std::array<int, 2>{0, 0}, narrow).ok);
  EXPECT_EQ(gridLayoutOn(std::array<int, 2>{0, 0}, narrow).p[0], (PointF{17, 16}));

  // Too many points for the free cells.
  narrow.pts = {{10, 16}, {20, 16}};
  narrow.codes = {"a", "b"};
  EXPECT_FALSE(gridLayoutOn(std::nullopt, narrow).ok);

  // Same y, the left one with the larger rounded x keeps the x order; equal x orders by code.
  gridIn row;
  row.area = {0, 0, 300, 40};
  row.cellH = 34;
  row.pts = {{100.4, 16}, {100.6, 16}, {100.5, 16}};
  row.codes = {"z", "a", "m"};
  gridOut r = gridLayoutOn(std::nullopt, row);
  ASSERT_TRUE(r.ok);
  // 100.4 rounds to 100, the others to 101 ("a" before "m").
  EXPECT_LT(r.col[0], r.col[1]);
  EXPECT_LT(r.col[1], r.col[2]);

  // An anchor whose origin an obstacle now fills fails, though another origin would do.
  gridIn a = g;
  a.obst = {{0, 0, 200, 100}};
  EXPECT_FALSE(gridLayoutOn(std::array<int, 2>{0, 0}, a).ok);
  a.obst = {{0, 0, 200, 33}};
  a.pts = {{17, 60}};
  a.codes = {"a"};
  EXPECT_TRUE(gridLayoutOn(std::nullopt, a).ok);
  EXPECT_FALSE(gridLayoutOn(std::array<int, 2>{0, 0}, gridIn{a.pts, a.codes, a.area, {{0, 0, 200, 100}}, 34}).ok);

  // No points: ok with nothing; a row height of 0: not ok.
  gridIn empty;
  EXPECT_TRUE(gridLayoutOn(std::nullopt, empty).ok);
  g.cellH = 0;
  EXPECT_FALSE(gridLayoutOn(std::nullopt, g).ok);
}

// The solve spends a budget: with none the origins cannot all be bounded and there is no
// answer; with enough for the bounds and a first solve, the best found so far, no cheaper than
// the whole search's.
TEST(Grid, TheWorkBudgetEndsTheSearch) {
  gridIn g;
  g.area = {24, 72, 525, 448};
  g.cellH = 46;
  std::mt19937 rng(11);
  for (int i = 0; i < 60; i++) {
    g.pts.push_back({24 + double(rng() % 5250) / 10, 72 + double(rng() % 4480) / 10});
    g.codes.push_back(std::string{char('a' + i / 26), char('a' + i % 26)});
  }
  workBudget whole{int64_t(1) << 40};
  gridOut all = gridLayoutOn(std::nullopt, g, whole);
  ASSERT_TRUE(all.ok);
  workBudget none{0};
  EXPECT_FALSE(gridLayoutOn(std::nullopt, g, none).ok);
  int64_t used = (int64_t(1) << 40) - whole.left;
  int answered = 0;
  for (int64_t share : {used / 4, used / 2, used - 1, used}) {
    workBudget some{share};
    gridOut got = gridLayoutOn(std::nullopt, g, some);
    if (!got.ok) continue;
    answered++;
    EXPECT_GE(got.cost, all.cost) << share;
    EXPECT_EQ(got.p.size(), g.pts.size()) << share;
  }
  EXPECT_GT(answered, 0);
  workBudget again{used};
  EXPECT_EQ(gridLayoutOn(std::nullopt, g, again).cost, all.cost);
  // The solve with its own budget tells what it spent, and whether that was all of it.
  gridOut own = gridLayoutOn(std::nullopt, g);
  EXPECT_EQ(own.work, std::min(used, kGridWork));
  EXPECT_EQ(own.spent, used > kGridWork);
}

TEST(Grid, BadInputStaysBounded) {
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  gridIn g;
  g.area = {0, 0, 400, 300};
  g.cellH = 34;
  g.pts = {{nan, 10}, {inf, -inf}, {1e300, 1e300}, {-1e300, 5}};
  g.codes = {"a", "a"};  // short and duplicated
  gridOut o = gridLayoutOn(std::nullopt, g);
  ASSERT_TRUE(o.ok);
  ASSERT_EQ(o.p.size(), 4u);
  for (auto p : o.p) EXPECT_TRUE(std::isfinite(p.X) && std::isfinite(p.Y));
  EXPECT_GT(o.cost, 0);
  EXPECT_LT(o.cost, kGridInf);
  gridIn huge = g;
  huge.area = {-1e300, -1e300, inf, 1e300};
  huge.obst = {{nan, 0, 10, 10}, {0, 0, -5, -5}};
  EXPECT_TRUE(gridLayoutOn(std::nullopt, huge).ok);
  gridIn neg = g;
  neg.area = {0, 0, -400, -300};
  EXPECT_FALSE(gridLayoutOn(std::nullopt, neg).ok);
}

// Crowds of 60 random doors (the size of the map's layouts), laid out with the whole budget, with
// less than some of them need, and at a fixed origin, against the answers the plain search gave
// (testdata/grid/crowds.txt, rewritten by NUMIR_UPDATE_GOLDENS=1): a faster search must still
// answer the same, also when the budget ends it.
TEST(Grid, CrowdsAnswerAsThePlainSearchDid) {
  std::string got;
  for (unsigned seed = 1; seed <= 24; seed++) {
    std::mt19937 rng(seed * 7919);
    gridIn g;
    g.area = {24, 72, 525, 448};
    g.cellH = seed % 3 ? 46 : 34;
    for (int i = 0; i < 60; i++) {
      g.pts.push_back({24 + double(rng() % 5250) / 10, 72 + double(rng() % 4480) / 10});
      g.codes.push_back(std::string{char('a' + i / 26), char('a' + i % 26)});
    }
    if (seed % 2) g.obst = {{24, 470, 250, 50}, {300, 470, 250, 50}, {40, 90, 180, 60}};
    for (int64_t budget : {kGridWork, int64_t{600000}, int64_t{250000}}) {
      for (bool at : {false, true}) {
        if (at && budget != kGridWork) continue;
        workBudget w{budget};
        std::optional<std::array<int, 2>> anchor;
        if (at) anchor = std::array<int, 2>{int(seed % 6) * 6, int(seed % 8) * 6};
        gridOut o = gridLayoutOn(anchor, g, w);
        got += std::to_string(seed) + " " + std::to_string(budget) + (at ? " at" : " any") + " ok " +
               std::to_string(o.ok) + " cost " + std::to_string(o.cost) + " origin " + std::to_string(o.anchor[0]) +
               "," + std::to_string(o.anchor[1]) + " spent " + std::to_string(w.left == 0) + " cells";
        for (size_t i = 0; i < o.row.size(); i++) got += " " + std::to_string(o.row[i]) + ":" + std::to_string(o.col[i]);
        got += "\n";
      }
    }
  }
  if (const char* up = std::getenv("NUMIR_UPDATE_GOLDENS"); up && std::string(up) == "1") {
    std::ofstream(std::string(NUMIR_TEST_DIR) + "/testdata/grid/crowds.txt", std::ios::binary) << got;
    return;
  }
  EXPECT_EQ(got, base::testing::ReadTestdata("grid/crowds.txt"));
}

}  // namespace grid_test
}  // namespace numir::maplayout
