// Median and 95th percentile of spreadDoors (named doors, order kept, a real route arc, the
// card row as keep-out boxes) and gridLayoutOn, for 60 and 600 doors, beside the 4 ms goal of a
// layout and a 16.7 ms frame.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "internal/maplayout/grid.h"
#include "internal/maplayout/spread.h"

using namespace numir::maplayout;

namespace {

struct Crowd {
  std::vector<PointF> pts, arc;
  std::vector<std::string> codes;
  std::vector<itemExt> exts;
  std::vector<RectF> obst;
  RectF area{24, 72, 525, 448};
};

// Random points with every door named (a crowd that no strategy lays out, so the whole cascade
// runs), or a jittered lattice with every fourth door named (one that lays out).
Crowd make(int n, unsigned seed, bool lattice) {
  Crowd c;
  std::mt19937 rng(seed);
  int cols = int(std::ceil(std::sqrt(n * 525.0 / 448.0)));
  int rows = (n + cols - 1) / cols;
  for (int i = 0; i < n; i++) {
    if (lattice) {
      double sx = 525.0 / cols, sy = 448.0 / rows;
      c.pts.push_back({c.area.X + sx * (i % cols + 0.5) + double(rng() % 11) - 5,
                       c.area.Y + sy * (i / cols + 0.5) + double(rng() % 11) - 5});
    } else {
      c.pts.push_back({c.area.X + double(rng() % 5250) / 10, c.area.Y + double(rng() % 4480) / 10});
    }
    c.codes.push_back(std::string{char('a' + i / 26 % 26), char('a' + i % 26)});
    double w = lattice ? 20 + double(rng() % 10) : 40 + double(rng() % 50);
    bool named = !lattice || i % 4 == 0;
    c.exts.push_back(!named ? kPlainExt : rng() % 2 ? itemExt{16, 17.5 + w, true, 0} : itemExt{17.5 + w, 16, true, 0});
  }
  if (!lattice) c.obst = {{24, 470, 250, 50}, {300, 470, 250, 50}, {40, 90, 180, 60}};
  // The route arc from the home point to a far door, as the scene draws it.
  PointF o{120, 420}, p{470, 140};
  PointF ctl{p.X - 0.22 * (p.X - o.X), o.Y + 0.04 * (p.Y - o.Y)};
  std::vector<PointF> coarse;
  int k = int(std::max(8.0, std::hypot(p.X - o.X, p.Y - o.Y) / 2));
  for (int j = 0; j <= k; j++) {
    double t = double(j) / k, u = 1 - t;
    coarse.push_back({u * u * o.X + 2 * u * t * ctl.X + t * t * p.X, u * u * o.Y + 2 * u * t * ctl.Y + t * t * p.Y});
  }
  c.arc = densify(coarse, 6);
  return c;
}

void report(const char* what, std::vector<double> ms, int ok) {
  std::sort(ms.begin(), ms.end());
  double med = ms[ms.size() / 2], p95 = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
  std::printf("%-34s p50 %8.3f ms  p95 %8.3f ms  (goal 4 ms, frame 16.7 ms)  accepted %d/%zu\n", what, med, p95, ok,
              ms.size());
}

}  // namespace

int main() {
  for (auto [n, lattice] : {std::pair{60, true}, std::pair{60, false}, std::pair{600, false}}) {
    int runs = n == 60 ? 40 : 5;
    std::vector<double> spread_ms, grid_ms;
    int spread_ok = 0, grid_ok = 0;
    for (int r = 0; r < runs; r++) {
      Crowd c = make(n, unsigned(r + 1), lattice);
      if (lattice) c.arc.clear();
      spreadIn in{c.pts, c.codes, {}, c.exts, c.area, c.obst, c.arc, 4, true, {}, false, {}, {}, false};
      auto t0 = std::chrono::steady_clock::now();
      auto p = spreadDoors(in);
      auto t1 = std::chrono::steady_clock::now();
      spread_ok += spreadOK(p, in);
      spread_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
      gridIn g{c.pts, c.codes, c.area, c.obst, 46};
      t0 = std::chrono::steady_clock::now();
      gridOut go = gridLayoutOn(std::nullopt, g);
      t1 = std::chrono::steady_clock::now();
      grid_ok += go.ok;
      grid_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    std::string name = std::to_string(n) + (lattice ? " lattice" : " crowd");
    report((name + " spreadDoors").c_str(), spread_ms, spread_ok);
    report((name + " gridLayoutOn").c_str(), grid_ms, grid_ok);
  }
}
