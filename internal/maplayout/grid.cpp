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
  int cols, rows;
  int64_t x0, y0, H;
  std::vector<std::vector<int>> freeCols;

  int64_t sq(int64_t d) const { return d * d; }

  void cells() {
    freeCols.assign(size_t(rows), {});
    for (int r = 0; r < rows; r++) {
      double cy = double(y0 + H * r);
      for (int c = 0; c < cols; c++) {
        double cx = double(x0 + 34 * c);
        double l = cx - 17, rr = cx + 17, t = cy - 16, b = cy - 16 + double(H);
        bool hit = false;
        for (const auto& o : in.obst)
          if (l < o.X + o.W && o.X < rr && t < o.Y + o.H && o.Y < b) { hit = true; break; }
        if (!hit) freeCols[size_t(r)].push_back(c);
      }
    }
  }

  // The cheapest monotone matching of sorted points a..b-1 to row r's free cells, with each
  // point's column when asked.
  int64_t rowCost(int r, size_t a, size_t b, std::vector<std::pair<size_t, int>>* cols_out) const {
    const auto& fc = freeCols[size_t(r)];
    size_t F = fc.size(), m = b - a;
    if (m == 0) return 0;
    if (m > F) return kGridInf;
    // The row search calls this for every split of every row: its tables are the solver's,
    // reused from call to call, and the few points of a row are sorted in place (stably, as
    // insertion sorts).
    std::vector<size_t>& pts = pts_;
    pts.assign(order.begin() + long(a), order.begin() + long(b));
    auto before = [&](size_t u, size_t v) {
      if (px[u] != px[v]) return px[u] < px[v];
      return in.codes[u] < in.codes[v];
    };
    for (size_t i = 1; i < m; i++)
      for (size_t j = i; j > 0 && before(pts[j], pts[j - 1]); j--) std::swap(pts[j], pts[j - 1]);
    int64_t yr = y0 + H * r;
    size_t w = F + 1;
    std::vector<int64_t>& D = d_;
    std::vector<char>& took = took_;
    D.assign((m + 1) * w, kGridInf);
    took.assign((m + 1) * w, 0);
    for (size_t j = 0; j <= F; j++) D[j] = 0;
    for (size_t i = 1; i <= m; i++) {
      size_t q = pts[i - 1];
      for (size_t j = i; j <= F; j++) {
        int64_t skip = D[i * w + j - 1];
        int64_t prev = D[(i - 1) * w + j - 1];
        int64_t takeIt = kGridInf;
        if (prev < kGridInf) {
          int64_t c = sq(x0 + 34 * fc[j - 1] - px[q]) + sq(yr - py[q]);
          takeIt = prev + c < kGridInf ? prev + c : kGridInf;
        }
        if (takeIt < skip) {
          D[i * w + j] = takeIt;
          took[i * w + j] = 1;
        } else {
          D[i * w + j] = skip;
        }
      }
    }
    if (cols_out && D[m * w + F] < kGridInf) {
      size_t i = m, j = F;
      while (i > 0) {
        if (took[i * w + j]) {
          cols_out->push_back({pts[i - 1], fc[j - 1]});
          i--;
        }
        j--;
      }
    }
    return D[m * w + F];
  }
  mutable std::vector<size_t> pts_;
  mutable std::vector<int64_t> d_;
  mutable std::vector<char> took_;

  bool solve(int64_t bound, gridOut& out) {
    cells();
    size_t N = order.size();
    std::vector<std::vector<int64_t>> E(size_t(rows) + 1, std::vector<int64_t>(N + 1, kGridInf));
    std::vector<std::vector<long>> from(size_t(rows) + 1, std::vector<long>(N + 1, -1));
    E[0][0] = 0;
    for (int r = 0; r < rows; r++) {
      size_t F = freeCols[size_t(r)].size();
      int64_t yr = y0 + H * r;
      for (size_t k = 0; k <= N; k++) {
        int64_t lower = 0;  // vertical costs of points l..k-1
        for (size_t l = k + 1; l-- > 0;) {
          if (l < k) {
            size_t q = order[l];
            lower = std::min(kGridInf, lower + sq(yr - py[q]));
          }
          if (k - l > F) break;
          int64_t e = E[size_t(r)][l];
          if (e >= kGridInf) continue;
          int64_t lb = std::min(kGridInf, e + lower);
          if (lb >= E[size_t(r) + 1][k] || lb >= bound) continue;
          int64_t rc = rowCost(r, l, k, nullptr);
          if (rc >= kGridInf) continue;
          int64_t cand = e + rc;
          if (cand < E[size_t(r) + 1][k]) {
            E[size_t(r) + 1][k] = cand;
            from[size_t(r) + 1][k] = long(l);
          }
        }
      }
    }
    if (E[size_t(rows)][N] >= kGridInf) return false;
    out.p.assign(N, {});
    out.row.assign(N, 0);
    out.col.assign(N, 0);
    size_t k = N;
    for (int r = rows; r > 0; r--) {
      size_t l = size_t(from[size_t(r)][k]);
      std::vector<std::pair<size_t, int>> cs;
      (void)rowCost(r - 1, l, k, &cs);
      for (auto [q, c] : cs) {
        out.p[q] = {double(x0 + 34 * c), double(y0 + H * (r - 1))};
        out.row[q] = r - 1;
        out.col[q] = c;
      }
      k = l;
    }
    out.cost = E[size_t(rows)][N];
    out.ok = true;
    return true;
  }
};

}  // namespace grid_impl

using namespace grid_impl;

gridOut gridLayoutOn(const std::optional<std::array<int, 2>>& anchor, const gridIn& in) {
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
  int64_t X0 = gridCeil(in.area.X - 1e-9), Y0 = gridCeil(in.area.Y - 1e-9);
  int64_t X1 = gridFloor(in.area.X + in.area.W + 1e-9), Y1 = gridFloor(in.area.Y + in.area.H + 1e-9);
  bool found = false;
  for (int oy = 0; oy <= 42; oy += 6)
    for (int ox = 0; ox <= 30; ox += 6) {
      if (anchor && (ox != (*anchor)[0] || oy != (*anchor)[1])) continue;
      int64_t cols = (X1 - X0 - ox) / 34, rows = (Y1 - Y0 - oy) / in.cellH;
      if (cols <= 0 || rows <= 0) continue;
      gridSolver s{safe, order, px, py, int(std::min<int64_t>(cols, kGridMaxCells)),
               int(std::min<int64_t>(rows, kGridMaxCells)), X0 + ox + 17, Y0 + oy + 16, in.cellH, {}, {}, {}, {}};
      gridOut o;
      if (!s.solve(found ? best.cost : kGridInf, o)) continue;
      if (!found || o.cost < best.cost) {
        best = o;
        best.anchor = {ox, oy};
        found = true;
      }
    }
  if (!found) return {};
  return best;
}

}  // namespace numir::maplayout
