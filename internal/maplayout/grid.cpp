#include "internal/maplayout/grid.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace numir::maplayout {

namespace grid_impl {

int64_t gridWhole(double v) {
  if (!std::isfinite(v)) return v > 0 ? kGridClamp : v < 0 ? -kGridClamp : 0;
  return int64_t(std::clamp(std::round(v), double(-kGridClamp), double(kGridClamp)));
}
int64_t gridCeil(double v) { return std::isnan(v) ? 0 : gridWhole(std::ceil(std::clamp(v, -1e7, 1e7))); }
int64_t gridFloor(double v) { return std::isnan(v) ? 0 : gridWhole(std::floor(std::clamp(v, -1e7, 1e7))); }

struct gridSolver {
  const gridIn& in;
  const std::vector<size_t>& order;     // sorted point indices
  const std::vector<int64_t>& px, &py;  // integer points by index
  const std::vector<size_t>& byX;       // point indices by px
  int cols, rows;
  int64_t x0, y0, H;
  workBudget* work;
  std::vector<std::vector<int>> freeCols;
  bool spent = false;

  // Charges n steps; false (and spent) once the budget is out.
  bool charge(int64_t n) {
    if (spent || !work->spend(n)) spent = true;
    return !spent;
  }

  int64_t sq(int64_t d) const { return d * d; }

  void cells() {
    freeCols.assign(size_t(rows), {});
    // Only the obstacles across a row's band can take its cells.
    std::vector<const windowsui::RectF*> band;
    for (int r = 0; r < rows; r++) {
      double cy = double(y0 + H * r);
      double t = cy - 16, b = cy - 16 + double(H);
      band.clear();
      for (const auto& o : in.obst)
        if (t < o.Y + o.H && o.Y < b) band.push_back(&o);
      for (int c = 0; c < cols; c++) {
        double cx = double(x0 + 34 * c);
        double l = cx - 17, rr = cx + 17;
        bool hit = false;
        for (const auto* o : band)
          if (l < o->X + o->W && o->X < rr) { hit = true; break; }
        if (!hit) freeCols[size_t(r)].push_back(c);
      }
    }
  }

  // Row r's tables: each point's cost at each free cell of the row, and its cost at the
  // nearest free cell (a bound of its share in any matching of the row). They are charged
  // whole; a point's costs are worked out when a matching first reads them.
  std::vector<int64_t> cost_;  // point index * F + cell
  std::vector<int64_t> near_;  // point index
  std::vector<int> costRow_;   // the table whose costs cost_ holds for the point
  int table_ = 0, tableRow_ = 0;
  void rowTables(int r) {
    size_t F = freeCols[size_t(r)].size(), n = px.size();
    charge(int64_t(n * (F + 1)));
    cost_.resize(n * F);
    costRow_.resize(n);
    table_++, tableRow_ = r;
    nearIn(r);
  }
  const int64_t* costOf(size_t q) {
    const auto& fc = freeCols[size_t(tableRow_)];
    size_t F = fc.size();
    int64_t* c = cost_.data() + q * F;
    if (costRow_[q] != table_) {
      costRow_[q] = table_;
      int64_t v = sq(y0 + H * tableRow_ - py[q]);
      for (size_t j = 0; j < F; j++) c[j] = sq(x0 + 34 * fc[j] - px[q]) + v;
    }
    return c;
  }

  // Row r's nearest-cell costs alone, for the relaxed search: the free cells lie left to
  // right, so a point's nearest is one of the two around it, found in one sweep of the points
  // by x.
  void rowNear(int r) {
    charge(int64_t(px.size() + freeCols[size_t(r)].size()));
    nearIn(r);
  }
  void nearIn(int r) {
    const auto& fc = freeCols[size_t(r)];
    size_t F = fc.size(), n = px.size();
    int64_t yr = y0 + H * r;
    near_.assign(n, kGridInf);
    if (F == 0) return;
    size_t lo = 0;  // the first free cell at or right of the point
    for (size_t q : byX) {
      while (lo < F && x0 + 34 * fc[lo] < px[q]) lo++;
      int64_t best = kGridInf;
      if (lo < F) best = sq(x0 + 34 * fc[lo] - px[q]);
      if (lo > 0) best = std::min(best, sq(x0 + 34 * fc[lo - 1] - px[q]));
      near_[q] = best + sq(yr - py[q]);
    }
  }

  // The order within a row: by x, then code (ties keep the row order, as a stable sort).
  bool before(size_t u, size_t v) const {
    if (px[u] != px[v]) return px[u] < px[v];
    return in.codes[u] < in.codes[v];
  }

  // The cheapest monotone matching of sorted points a..b-1 to row r's free cells, with each
  // point's column: the winner's layout, once a row.
  int64_t rowCols(int r, size_t a, size_t b, std::vector<std::pair<size_t, int>>& cols_out) {
    const auto& fc = freeCols[size_t(r)];
    size_t F = fc.size(), m = b - a;
    if (m == 0) return 0;
    if (m > F) return kGridInf;
    std::vector<size_t> pts(order.begin() + long(a), order.begin() + long(b));
    for (size_t i = 1; i < m; i++)
      for (size_t j = i; j > 0 && before(pts[j], pts[j - 1]); j--) std::swap(pts[j], pts[j - 1]);
    size_t w = F + 1;
    std::vector<int64_t> D((m + 1) * w, kGridInf);
    std::vector<char> took((m + 1) * w, 0);
    for (size_t j = 0; j + m <= F; j++) D[j] = 0;
    for (size_t i = 1; i <= m; i++) {
      const int64_t* cq = costOf(pts[i - 1]);
      for (size_t j = i; j <= F - (m - i); j++) {
        int64_t skip = D[i * w + j - 1], prev = D[(i - 1) * w + j - 1];
        int64_t takeIt = prev < kGridInf && prev + cq[j - 1] < kGridInf ? prev + cq[j - 1] : kGridInf;
        if (takeIt < skip) {
          D[i * w + j] = takeIt;
          took[i * w + j] = 1;
        } else {
          D[i * w + j] = skip;
        }
      }
    }
    if (D[m * w + F] < kGridInf) {
      size_t i = m, j = F;
      while (i > 0) {
        if (took[i * w + j]) {
          cols_out.push_back({pts[i - 1], fc[j - 1]});
          i--;
        }
        j--;
      }
    }
    return D[m * w + F];
  }

  // The row search tries, for one row and one end k, the blocks l..k-1 as l falls: each block is
  // the last one and a point more. So the block stays sorted by x (one insertion a point), the
  // matching's table rows of the points left of the new one still hold, and the last block's
  // cost plus the new point's nearest-cell cost bounds the block's from below (a matching of
  // the block holds one of the last block). A block whose bound reaches the limit is not matched.
  struct rowSweep {
    std::vector<size_t> pts;  // the block, sorted
    std::vector<int64_t> D;   // D[i * (F + 1) + j]: points 0..i-1 on the first j cells
    size_t F = 0, valid = 0;  // table rows 0..valid hold for pts
    int64_t low = 0;          // a lower bound of the block's cost
  };
  rowSweep sw_;
  // Once a row: the table is laid out for the row's cells, and its row 0 (no points yet) is
  // free everywhere; the recurrence reads only the entries the block's size allows, and no
  // sweep writes row 0.
  void sweepRow(int r) {
    rowSweep& s = sw_;
    s.F = freeCols[size_t(r)].size();
    size_t w = s.F + 1;
    if (s.D.size() < w * w) s.D.resize(w * w);
    std::fill(s.D.begin(), s.D.begin() + long(w), 0);
  }
  void sweepStart() {
    sw_.pts.clear();
    sw_.valid = 0;
    sw_.low = 0;
  }
  void sweepAdd(size_t q) {
    rowSweep& s = sw_;
    size_t p = size_t(std::lower_bound(s.pts.begin(), s.pts.end(), q,
                                       [&](size_t e, size_t v) { return before(e, v); }) -
                      s.pts.begin());
    s.pts.insert(s.pts.begin() + long(p), q);
    s.valid = std::min(s.valid, p);
    s.low = std::min(kGridInf, s.low + near_[q]);
  }
  // The block's cheapest monotone matching to the row's free cells; any result at or above limit
  // is reported as kGridInf (the row search takes only a cost below it).
  int64_t sweepCost(int64_t limit) {
    rowSweep& s = sw_;
    size_t F = s.F, m = s.pts.size(), w = F + 1;
    if (m == 0) return 0;
    if (m > F) return kGridInf;
    if (s.low >= limit) return kGridInf;
    int64_t* D = s.D.data();
    // The points after i still need a cell each, so point i never takes one of the last m - i
    // cells; the nearest-cell costs of the points after i bound what the rest adds.
    int64_t rest = 0;
    for (size_t i = s.valid; i < m; i++) rest = std::min(kGridInf, rest + near_[s.pts[i]]);
    for (size_t i = s.valid + 1; i <= m; i++) {
      size_t q = s.pts[i - 1];
      rest -= near_[q];
      const int64_t* cq = costOf(q);
      int64_t* row = D + i * w;
      const int64_t* up = row - w;
      row[i - 1] = kGridInf;
      int64_t low = kGridInf, skip = kGridInf;
      for (size_t j = i; j <= F - (m - i); j++) {
        int64_t prev = up[j - 1];
        int64_t takeIt = prev < kGridInf && prev + cq[j - 1] < kGridInf ? prev + cq[j - 1] : kGridInf;
        skip = takeIt < skip ? takeIt : skip;
        row[j] = skip;
        low = std::min(low, skip);
      }
      s.valid = i;
      if (low < kGridInf && low + rest >= limit) {
        s.low = std::max(s.low, low + rest);
        return kGridInf;
      }
    }
    int64_t c = D[m * w + F];
    s.low = std::max(s.low, c);
    return c >= limit ? kGridInf : c;
  }

  // The relaxed search: a row's block of the sorted points costs the sum of their nearest-cell
  // costs in that row (no order within the row, as long as the row has the cells). It bounds
  // the exact costs from below: later_[r * (N + 1) + k] is the least that placing points k.. in
  // rows r.. can cost (kGridInf when they cannot be placed at all), and later_[0] bounds the
  // origin.
  std::vector<int64_t> later_;
  bool relaxed_ = false;
  void relax() {
    if (relaxed_) return;
    relaxed_ = true;
    cells();
    size_t N = order.size();
    later_.assign((size_t(rows) + 1) * (N + 1), kGridInf);
    later_[size_t(rows) * (N + 1) + N] = 0;
    std::vector<int64_t> sum(N + 1);
    std::vector<size_t> window(N + 1);
    for (int r = rows; r-- > 0;) {
      rowNear(r);
      sum[0] = 0;
      for (size_t i = 0; i < N; i++) sum[i + 1] = std::min(kGridInf, sum[i] + near_[order[i]]);
      size_t F = freeCols[size_t(r)].size();
      charge(int64_t(N + 1));
      int64_t* here = later_.data() + size_t(r) * (N + 1);
      const int64_t* next = here + (N + 1);
      if (sum[N] < kGridInf) {
        // here[k] is the least of sum[e] + next[e] over e in k..k+F, less sum[k]: a sliding
        // minimum, kept in a queue of rising values from k down.
        size_t head = 0, tail = 0;
        for (size_t k = N + 1; k-- > 0;) {
          if (next[k] < kGridInf) {
            int64_t v = sum[k] + next[k];
            while (tail > head && sum[window[tail - 1]] + next[window[tail - 1]] >= v) tail--;
            window[tail++] = k;
          }
          while (tail > head && window[head] > k + F) head++;
          here[k] = tail > head ? std::min(kGridInf, sum[window[head]] + next[window[head]] - sum[k]) : kGridInf;
        }
        continue;
      }
      for (size_t k = 0; k <= N; k++) {
        int64_t best = kGridInf;
        for (size_t e = k; e <= N && e - k <= F; e++) {
          if (next[e] >= kGridInf) continue;
          if (e == k) {
            best = std::min(best, next[e]);  // the row stays empty
            continue;
          }
          if (sum[e] >= kGridInf) {  // beyond any count: nothing to bound with
            best = std::min(best, next[e]);
            continue;
          }
          best = std::min(best, std::min(kGridInf, sum[e] - sum[k] + next[e]));
        }
        here[k] = best;
      }
    }
  }
  int64_t least() {
    relax();
    return later_[0];
  }

  // False when nothing below the bound exists or the budget ran out (spent).
  bool solve(int64_t bound, gridOut& out) {
    relax();
    if (spent) return false;
    size_t N = order.size();
    // E[r * (N + 1) + k]: the least cost of points ..k-1 in rows ..r-1; from: the split taken.
    std::vector<int64_t> E((size_t(rows) + 1) * (N + 1), kGridInf);
    std::vector<long> from((size_t(rows) + 1) * (N + 1), -1);
    E[0] = 0;
    std::vector<int64_t> leastE(N + 1);
    for (int r = 0; r < rows; r++) {
      size_t F = freeCols[size_t(r)].size();
      rowTables(r);
      // Out of work, the search has no answer: nothing after would change that.
      if (spent) return false;
      const int64_t* Er = E.data() + size_t(r) * (N + 1);
      int64_t* En = E.data() + (size_t(r) + 1) * (N + 1);
      for (size_t l = 0; l <= N; l++) leastE[l] = std::min(l ? leastE[l - 1] : kGridInf, Er[l]);
      // A split whose bound with what the rows below add at the least reaches the bound ends
      // at or above it: it cannot be the best.
      const int64_t* rest = later_.data() + (size_t(r) + 1) * (N + 1);
      sweepRow(r);
      for (size_t k = 0; k <= N; k++) {
        if (rest[k] >= bound) continue;
        int64_t room = bound - rest[k];
        // Each point's cost at its nearest free cell of the row bounds its share of any
        // matching: a split whose bound reaches the best so far, or the bound, cannot win
        // (a candidate is taken only strictly below both), so it is never matched. The bound
        // only grows as l falls and the cap only shrinks, so once the least cost of the rows
        // above over every l left cannot pass, no l left can.
        int64_t lower = 0;  // nearest-cell costs of points l..k-1
        sweepStart();
        size_t added = k;  // the sweep holds points added..k-1
        for (size_t l = k + 1; l-- > 0;) {
          if (l < k) {
            size_t q = order[l];
            lower = std::min(kGridInf, lower + near_[q]);
          }
          if (k - l > F) break;
          int64_t cap = std::min(En[k], room);
          if (leastE[l] + lower >= cap) break;
          int64_t e = Er[l];
          if (e >= kGridInf) continue;
          int64_t lb = std::min(kGridInf, e + lower);
          if (lb >= cap) continue;
          // Each matching tried is charged by its block's full table, however little of it is
          // worked out, so the budget ends the search where it always has.
          size_t m = k - l;
          if (m > 0 && !charge(int64_t(m * (F + 1)))) return false;
          while (added > l) sweepAdd(order[--added]);
          int64_t rc = sweepCost(cap - e);
          if (rc >= kGridInf) continue;
          int64_t cand = e + rc;
          if (cand < En[k]) {
            En[k] = cand;
            from[(size_t(r) + 1) * (N + 1) + k] = long(l);
          }
        }
      }
    }
    if (spent || E[size_t(rows) * (N + 1) + N] >= kGridInf) return false;
    out.p.assign(N, {});
    out.row.assign(N, 0);
    out.col.assign(N, 0);
    size_t k = N;
    for (int r = rows; r > 0; r--) {
      size_t l = size_t(from[size_t(r) * (N + 1) + k]);
      std::vector<std::pair<size_t, int>> cs;
      workBudget* kept = work;
      workBudget free_work{kGridInf};
      work = &free_work;  // laying out the winner is not charged
      rowTables(r - 1);
      work = kept;
      (void)rowCols(r - 1, l, k, cs);
      for (auto [q, c] : cs) {
        out.p[q] = {double(x0 + 34 * c), double(y0 + H * (r - 1))};
        out.row[q] = r - 1;
        out.col[q] = c;
      }
      k = l;
    }
    out.cost = E[size_t(rows) * (N + 1) + N];
    out.ok = true;
    return true;
  }
};

}  // namespace grid_impl

using namespace grid_impl;

gridOut gridLayoutOn(const std::optional<std::array<int, 2>>& anchor, const gridIn& in) {
  workBudget work{kGridWork};
  gridOut out = gridLayoutOn(anchor, in, work);
  out.work = kGridWork - work.left;
  out.spent = work.left == 0;
  return out;
}

gridOut gridLayoutOn(const std::optional<std::array<int, 2>>& anchor, const gridIn& in, workBudget& work) {
  gridOut best;
  size_t n = in.pts.size();
  if (n == 0) {
    best.ok = true;
    return best;
  }
  if (in.cellH <= 0) return {};
  gridIn safe = in;
  safe.codes.resize(n);
  std::vector<size_t> order(n);
  std::iota(order.begin(), order.end(), size_t{0});
  std::vector<int64_t> px(n), py(n);
  for (size_t i = 0; i < n; i++) px[i] = gridWhole(in.pts[i].X), py[i] = gridWhole(in.pts[i].Y);
  // Sorted by the clamped points, so that a NaN cannot break the order.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    double ya = std::isnan(in.pts[a].Y) ? 0 : std::clamp(in.pts[a].Y, -1e6, 1e6);
    double yb = std::isnan(in.pts[b].Y) ? 0 : std::clamp(in.pts[b].Y, -1e6, 1e6);
    double xa = std::isnan(in.pts[a].X) ? 0 : std::clamp(in.pts[a].X, -1e6, 1e6);
    double xb = std::isnan(in.pts[b].X) ? 0 : std::clamp(in.pts[b].X, -1e6, 1e6);
    if (ya != yb) return ya < yb;
    if (xa != xb) return xa < xb;
    return safe.codes[a] < safe.codes[b];
  });
  std::vector<size_t> byX(n);
  std::iota(byX.begin(), byX.end(), size_t{0});
  std::stable_sort(byX.begin(), byX.end(), [&](size_t a, size_t b) { return px[a] < px[b]; });
  int64_t X0 = gridCeil(in.area.X - 1e-9), Y0 = gridCeil(in.area.Y - 1e-9);
  int64_t X1 = gridFloor(in.area.X + in.area.W + 1e-9), Y1 = gridFloor(in.area.Y + in.area.H + 1e-9);
  // The origins in the order of the rules; the first with the least cost wins.
  struct origin {
    int ox, oy;
    int64_t least;
  };
  std::vector<origin> origins;
  // Each origin's solver keeps its relaxed bounds from the look at its least cost to its solve.
  std::vector<gridSolver> solvers;
  auto solverAt = [&](const origin& o) {
    int64_t cols = (X1 - X0 - o.ox) / 34, rows = (Y1 - Y0 - o.oy) / in.cellH;
    return gridSolver{safe, order, px, py, byX, int(std::min<int64_t>(cols, kGridMaxCells)),
                      int(std::min<int64_t>(rows, kGridMaxCells)), X0 + o.ox + 17, Y0 + o.oy + 16, in.cellH,
                      &work, {}, false, {}, {}, {}, 0, 0, {}, {}, false};
  };
  for (int oy = 0; oy <= 42; oy += 6)
    for (int ox = 0; ox <= 30; ox += 6) {
      if (anchor && (ox != (*anchor)[0] || oy != (*anchor)[1])) continue;
      int64_t cols = (X1 - X0 - ox) / 34, rows = (Y1 - Y0 - oy) / in.cellH;
      if (cols <= 0 || rows <= 0) continue;
      origin o{ox, oy, 0};
      gridSolver sv = solverAt(o);
      o.least = sv.least();
      // Out of work before every origin is bounded: no answer can be told the rules' own.
      if (sv.spent) return {};
      if (o.least < kGridInf) origins.push_back(o), solvers.push_back(std::move(sv));
    }
  // Solved in the order of their least costs, so that an early good assignment bounds the
  // search of the others; an origin that cannot beat the best (or tie it from before it in
  // the rules' order) is not solved at all. Each solve is exact below its bound, so the
  // winner is the rules' own.
  std::vector<size_t> by(origins.size());
  std::iota(by.begin(), by.end(), size_t{0});
  std::stable_sort(by.begin(), by.end(), [&](size_t a, size_t b) { return origins[a].least < origins[b].least; });
  bool found = false;
  size_t bestAt = 0;
  for (size_t k : by) {
    const origin& o = origins[k];
    int64_t bound = !found ? kGridInf : k < bestAt ? best.cost + 1 : best.cost;
    if (o.least >= bound) continue;
    gridOut got;
    gridSolver& sv = solvers[k];
    bool solved = sv.solve(bound, got);
    // Out of work: the best so far, the first origin's in the rules' order when they tie.
    if (sv.spent) break;
    if (!solved || got.cost >= bound) continue;
    best = got;
    best.anchor = {o.ox, o.oy};
    bestAt = k;
    found = true;
  }
  if (!found) return {};
  return best;
}

}  // namespace numir::maplayout
