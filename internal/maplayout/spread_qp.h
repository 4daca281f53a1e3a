// The door spread's first strategy: each axis a small convex quadratic programme (stay near the
// wanted coordinate, within bounds, subject to x_j - x_i >= c), solved by dual coordinate
// ascent, refined with one constraint per clashing pair and narrowed ranges for doors on a box
// or the arc, in up to eight orientations, flipping or dropping a troublesome door's name
// between attempts.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "internal/maplayout/spread.h"

namespace numir::maplayout {

struct sepC {
  int i = 0, j = 0;
  double c = 0;  // x_j - x_i >= c
};

// The work one spreadQP call may do, in updates of the solver and of the feasibility passes.
using qpBudget = workBudget;
// Sized by tools/mapbench, as kSpreadWork.
inline constexpr int64_t kQPBudget = 250000;

struct qpAxis {
  std::vector<double> t, lo, hi;
  std::vector<sepC> cons;
  std::vector<double> lc, ll, lh;  // duals, kept from one solve to the next

  // Without a budget the solve is bounded by its sweeps alone.
  std::pair<std::vector<double>, bool> solve(qpBudget* budget = nullptr);
  bool feasible(const std::optional<sepC>& extra, int k, double lower, double upper,
                qpBudget* budget = nullptr) const;
  void add(sepC c) {
    cons.push_back(c);
    lc.push_back(0);
  }
};

struct qpResult {
  std::vector<PointF> p;
  bool ok = false;
  std::vector<int> blame;
  bool spent = false;  // the budget ran out
};

qpResult spreadQP1(int o, double slack, const spreadIn& in, qpBudget& budget);
qpResult spreadQPWays(double slack, const spreadIn& in, qpBudget& budget);
// spreadQP with a budget of its own; spreadQP uses kQPBudget.
std::pair<std::vector<PointF>, bool> spreadQPWith(const spreadIn& in, int64_t budget);

}  // namespace numir::maplayout
