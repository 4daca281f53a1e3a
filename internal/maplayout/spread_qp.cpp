/*
 * Moves doors to whole-pixel centres by solving x and y as separate least-squares problems and
 * adding constraints until the rounded layout passes spreadOK. spreadQP gives a budget to
 * spreadQPOn, whose attempts call spreadQPWays to compare orientations, and one orientation is one
 * qpOrient::run. That run alternates qpAxis::solve with pairStep and windowStep, which test an
 * addition with qpAxis::feasible before keeping it. The budget is passed by reference all the way
 * down, so work spent early is gone for later attempts. Blamed door indices travel back up and
 * decide whose name is flipped or dropped.
 */
#include "internal/maplayout/spread_qp.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <set>

namespace numir::maplayout {

namespace qp_impl {

constexpr double kInfQ = std::numeric_limits<double>::infinity();

// Removes solver noise before the final rounding to pixels: 10.4999999996 becomes 10.5 and then
// goes to 11, as an exact 10.5 would, instead of falling to 10.
double roundAway6(double v) { return std::round(v * 1e6) / 1e6; }

}  // namespace qp_impl

using namespace qp_impl;

// Minimises the squared distance from t under cons and the bounds. x is kept equal to t plus the
// pushes of the duals, and a dual never drops below zero, so a constraint can push but not pull.
// With t = {0, 10} and x_1 - x_0 >= 44, the step is (44 - 10) / 2 = 17 and x becomes {-17, 27}.
std::pair<std::vector<double>, bool> qpAxis::solve(qpBudget* budget) {
  size_t n = t.size();
  std::vector<double> x = t;
  // The resizes keep the duals of the previous solve and give new entries zero. x must be rebuilt
  // from them here, or the sweeps would start from a point that does not match the duals.
  lc.resize(cons.size(), 0);
  ll.resize(n, 0);
  lh.resize(n, 0);
  for (size_t k = 0; k < cons.size(); k++) {
    x[size_t(cons[k].j)] += lc[k];
    x[size_t(cons[k].i)] -= lc[k];
  }
  for (size_t v = 0; v < n; v++) x[v] += ll[v] - lh[v];
  bool have_check = false;
  double check = 0;
  bool spent = false;
  // The sweeps are where the budget goes: they index the arrays directly.
  double* xs = x.data();
  const sepC* cs = cons.data();
  double *lcs = lc.data(), *lls = ll.data(), *lhs = lh.data();
  const double *los = lo.data(), *his = hi.data();
  for (int sweep = 0; sweep < 20000; sweep++) {
    if (budget && !budget->spend(int64_t(cons.size() + 2 * n))) {
      spent = true;
      break;
    }
    double change = 0;
    for (size_t k = 0; k < cons.size(); k++) {
      const sepC& c = cs[k];
      // Halved because both doors move by d, which closes the gap by 2d; the bounds below move one
      // door and take the full amount. The -lcs[k] limit lets an earlier push be taken back, but
      // no further than zero.
      double d = std::max((c.c - (xs[size_t(c.j)] - xs[size_t(c.i)])) / 2, -lcs[k]);
      if (d != 0) {
        lcs[k] += d;
        xs[size_t(c.j)] += d;
        xs[size_t(c.i)] -= d;
        change += std::abs(d);
      }
    }
    for (size_t v = 0; v < n; v++) {
      double d = std::max(los[v] - xs[v], -lls[v]);
      if (d != 0) {
        lls[v] += d;
        xs[v] += d;
        change += std::abs(d);
      }
      d = std::max(xs[v] - his[v], -lhs[v]);
      if (d != 0) {
        lhs[v] += d;
        xs[v] -= d;
        change += std::abs(d);
      }
    }
    if (change < 1e-10) break;
    // With constraints that contradict each other the duals keep growing and change does not die
    // out. Every 500 sweeps it must have fallen by at least a tenth, otherwise the loop gives up
    // and the check below decides.
    if (sweep > 0 && sweep % 500 == 0) {
      if (have_check && change > 0.9 * check) break;
      have_check = true;
      check = change;
    }
    // A NaN never settles: stop instead of sweeping on.
    if (std::isnan(change)) break;
  }
  // Leaving the loop early is not a failure in itself unless the budget ran out; the point reached
  // is tested to 1e-6. The comparisons are negated so that a NaN fails them.
  bool ok = !spent;
  for (const auto& c : cons)
    if (!(c.c - 1e-6 <= x[size_t(c.j)] - x[size_t(c.i)])) ok = false;
  for (size_t v = 0; v < n; v++)
    if (!(x[v] >= lo[v] - 1e-6 && x[v] <= hi[v] + 1e-6)) ok = false;
  return {x, ok};
}

// Cheap test by longest paths: lower bounds are pushed through the constraints on copies, so the
// axis is unchanged. From a lower bound of 0, two chained gaps of 44 raise the third door to 88,
// which fails if its upper bound is 80. A k of -1 narrows no range. A spent budget also returns
// false, so callers must tell the two apart.
bool qpAxis::feasible(const std::optional<sepC>& extra, int k, double lower, double upper, qpBudget* budget) const {
  std::vector<double> l = lo, h = hi;
  size_t n = l.size();
  if (k >= 0) {
    l[size_t(k)] = std::max(l[size_t(k)], lower);
    h[size_t(k)] = std::min(h[size_t(k)], upper);
  }
  auto raiseBy = [&](const sepC& c) {
    if (l[size_t(c.i)] + c.c > l[size_t(c.j)] + 1e-9) {
      l[size_t(c.j)] = l[size_t(c.i)] + c.c;
      return true;
    }
    return false;
  };
  for (size_t pass = 0; pass <= n; pass++) {
    if (budget && !budget->spend(int64_t(cons.size() + 1))) return false;
    bool raised = false;
    for (const auto& c : cons) raised |= raiseBy(c);
    if (extra) raised |= raiseBy(*extra);
    if (!raised) break;
    // Without a cycle a raise passes through at most n - 1 constraints, so bounds that still rise
    // in pass n would rise for ever.
    if (pass == n) return false;  // every pass raised something: a cycle
  }
  for (size_t v = 0; v < n; v++)
    if (!(l[v] <= h[v] + 1e-9)) return false;
  return true;
}

namespace qp_impl {

// State of one orientation. Within a run constraints are only added and ranges only narrowed, so
// an early choice binds the later ones; o varies the order in which those choices are made.
struct qpOrient {
  const spreadIn& in;
  int o;
  double s;
  qpBudget& budget;
  size_t n;
  std::vector<size_t> order;
  qpAxis ax[2];
  std::vector<PointF> cur;
  // Pairs already given a constraint, smaller index first. Such a pair gets no second one in this
  // run, even if it still clashes.
  std::set<std::pair<size_t, size_t>> handled;
  std::vector<int> blame;
  bool spent = false;

  double coord(size_t v, int a) const { return a == 0 ? cur[v].X : cur[v].Y; }

  bool feasibleOn(int a, const std::optional<sepC>& extra, int k, double lower, double upper) {
    bool ok = ax[a].feasible(extra, k, lower, upper, &budget);
    // A refused spend sets left to 0, which is how an exhausted budget is told from a real
    // infeasibility.
    if (budget.left == 0) spent = true;
    return ok;
  }

  // Pair step: false when a clashing pair has no feasible constraint.
  bool pairStep(bool& changed) {
    // Clashes are judged at cur, which stays as it is until the next solve, while feasibility
    // already counts the constraints added earlier in this loop.
    for (size_t pi = 0; pi < n; pi++)
      for (size_t qi = pi + 1; qi < n; qi++) {
        size_t v = std::min(order[pi], order[qi]), w = std::max(order[pi], order[qi]);
        if (in.pinned(v) && in.pinned(w)) continue;
        if (handled.count({v, w})) continue;
        if (!in.clashes(v, w, cur[v].X, cur[v].Y, cur[w].X, cur[w].Y)) continue;
        struct way {
          sepC c;
          int a;
          double need;
        };
        std::vector<way> ways;
        itemExt ev = in.ext(long(v)), ew = in.ext(long(w));
        double g = in.gap(v, w);
        for (int a = 0; a < 2; a++) {
          int d = in.orderSign(v, w, a);
          bool ordered = d != 0;
          if (d == 0) {
            double cv = coord(v, a), cw = coord(w, a);
            // Doors level on this axis are put in code order, so the outcome does not hang on
            // chance.
            d = cv < cw ? 1 : cv > cw ? -1 : (in.codeAt(v) > in.codeAt(w) ? -1 : 1);
          }
          // A pair with a required order may be separated only in that direction; a free pair may
          // also swap sides.
          for (int dd : ordered ? std::vector<int>{d} : std::vector<int>{d, -d}) {
            size_t first = dd > 0 ? v : w, second = dd > 0 ? w : v;
            double c;
            if (in.byParts)
              c = s + std::ceil((a == 0 ? in.sepX(first, second) : in.sepY(first, second)) - 1e-9);
            else if (a == 0)
              c = std::ceil((dd > 0 ? ev.R + ew.L : ew.R + ev.L) + g - 1e-9) + s;
            else
              c = std::ceil(32 + g - 1e-9) + s;
            sepC sc{int(first), int(second), c};
            ways.push_back({sc, a, c - (coord(second, a) - coord(first, a))});
          }
        }
        // Orientations 0 and 1 take the smallest missing distance first, 2 prefers y, and 3 and up
        // prefer x. The stable sort leaves ties in the order built above, x before y.
        std::stable_sort(ways.begin(), ways.end(), [&](const way& x, const way& y) {
          if (o >= 2 && x.a != y.a) return o == 2 ? x.a > y.a : x.a < y.a;
          return x.need < y.need;
        });
        bool took = false;
        for (const auto& wy : ways) {
          if (feasibleOn(wy.a, wy.c, -1, 0, 0)) {
            ax[wy.a].add(wy.c);
            took = true;
            break;
          }
          if (spent) return false;
        }
        if (!took) {
          blame = {int(w), int(v)};
          return false;
        }
        handled.insert({v, w});
        changed = true;
      }
    return true;
  }

  struct window {
    int a;
    double lower, upper;
  };

  // Takes the window needing the least movement among those the axis can still satisfy, and
  // narrows the door's range to it for the rest of the run. Feasibility costs budget, so it is
  // tested only for a window that beats the best so far.
  bool rangeStep(size_t v, const std::vector<window>& ws) {
    double best = kInfQ;
    int pick = -1;
    for (size_t k = 0; k < ws.size(); k++) {
      double p = coord(v, ws[k].a);
      double move = std::max(ws[k].lower - p, p - ws[k].upper);
      if (!(move < best)) continue;
      if (feasibleOn(ws[k].a, std::nullopt, int(v), ws[k].lower - 2 * s, ws[k].upper + 2 * s)) {
        best = move;
        pick = int(k);
      }
      if (spent) return false;
    }
    if (pick < 0) return false;
    const window& w = ws[size_t(pick)];
    ax[w.a].lo[v] = std::max(ax[w.a].lo[v], w.lower - 2 * s);
    ax[w.a].hi[v] = std::min(ax[w.a].hi[v], w.upper + 2 * s);
    return true;
  }

  bool windowStep(bool& changed) {
    for (size_t v : order) {
      if (in.pinned(v)) continue;
      itemExt e = in.ext(long(v));
      double x = cur[v].X, y = cur[v].Y;
      RectF ext{x - e.L, y - 16, e.L + e.R, 16 + extBottom(e)};
      for (const auto& b : in.obst) {
        if (!(ext.X < b.X + b.W && b.X < ext.X + ext.W && ext.Y < b.Y + b.H && b.Y < ext.Y + ext.H)) continue;
        // Left of, right of, above or below the box, as limits for the centre. For a box at X =
        // 100, W = 40 and a plain door, that is x <= 84 or x >= 156. Rounding goes away from the
        // box so that whole pixels stay clear.
        std::vector<window> ws = {{0, -kInfQ, std::floor(b.X - e.R + 1e-9)},
                                  {0, std::ceil(b.X + b.W + e.L - 1e-9), kInfQ},
                                  {1, -kInfQ, std::floor(b.Y - extBottom(e) + 1e-9)},
                                  {1, std::ceil(b.Y + b.H + 16 - 1e-9), kInfQ}};
        if (!rangeStep(v, ws)) {
          if (!spent) blame = {int(v)};
          return false;
        }
        changed = true;
      }
      if (!in.arc.empty() && in.onArcI(long(v), x, y)) {
        // Limits are gathered over all the arc points touched now, so one window clears them
        // together. Points met only after the move are handled in a later round.
        double xu = kInfQ, xl = -kInfQ, yu = kInfQ, yl = -kInfQ;
        auto inside = [](PointF q, const RectF& r, double m) {
          return q.X > r.X - m && q.X < r.X + r.W + m && q.Y > r.Y - m && q.Y < r.Y + r.H + m;
        };
        auto [sq, label] = in.parts(long(v), x, y);
        bool has_label = e.B > 0 || e.R > 16 || e.L > 16;
        for (const auto& q : in.arc) {
          // By parts, the door square keeps arcGap and the label its own 12, so an arc may pass
          // through the empty corner between them. The label's limits are converted back to limits
          // for the door's centre.
          if (in.byParts && !(e == kPlainExt)) {
            if (inside(q, sq, in.arcGap)) {
              xu = std::min(xu, q.X - 16 - in.arcGap), xl = std::max(xl, q.X + 16 + in.arcGap);
              yu = std::min(yu, q.Y - 16 - in.arcGap), yl = std::max(yl, q.Y + 16 + in.arcGap);
            }
            if (has_label && inside(q, label, 12)) {
              xu = std::min(xu, q.X - (label.X + label.W - x) - 12), xl = std::max(xl, q.X + (x - label.X) + 12);
              yu = std::min(yu, q.Y - (label.Y + label.H - y) - 12), yl = std::max(yl, q.Y + (y - label.Y) + 12);
            }
          } else if (inside(q, ext, in.arcGap)) {
            xu = std::min(xu, q.X - e.R - in.arcGap), xl = std::max(xl, q.X + e.L + in.arcGap);
            yu = std::min(yu, q.Y - 16 - in.arcGap), yl = std::max(yl, q.Y + 16 + in.arcGap);
          }
        }
        std::vector<window> ws = {{0, -kInfQ, std::floor(xu + 1e-9)},
                                  {0, std::ceil(xl - 1e-9), kInfQ},
                                  {1, -kInfQ, std::floor(yu + 1e-9)},
                                  {1, std::ceil(yl - 1e-9), kInfQ}};
        if (!rangeStep(v, ws)) {
          if (!spent) blame = {int(v)};
          return false;
        }
        changed = true;
      }
    }
    return true;
  }

  qpResult run() {
    qpResult out;
    order.resize(n);
    for (size_t i = 0; i < n; i++) order[i] = i;
    if (o >= 4) {
      std::mt19937 rng{static_cast<unsigned>(o)};
      // The shuffle is written out because the standard fixes the output of mt19937 but not how
      // std::shuffle uses it; seed o thus gives the same order with every library.
      for (size_t i = n; i-- > 1;) std::swap(order[i], order[size_t(rng() % (i + 1))]);
    }
    for (int a = 0; a < 2; a++) {
      ax[a].t.assign(n, 0), ax[a].lo.assign(n, 0), ax[a].hi.assign(n, 0);
      ax[a].ll.assign(n, 0), ax[a].lh.assign(n, 0);
    }
    for (size_t v = 0; v < n; v++) {
      PointF r = roundPt(in.pts[v].X, in.pts[v].Y);
      int sl = in.slideAt(v);
      RectF cb = in.centresFor(long(v));
      PointF c = in.clampI(long(v), r.X, r.Y);
      for (int a = 0; a < 2; a++) {
        double ra = a == 0 ? r.X : r.Y;
        // A slide of 1 leaves only y free and 2 leaves only x; any other nonzero value holds both
        // axes.
        bool fixed_axis = sl != 0 && !((sl == 1 && a == 1) || (sl == 2 && a == 0));
        if (in.pinned(v) || fixed_axis) {
          if (fixed_axis && !in.inAreaI(long(v), r.X, r.Y)) {
            out.blame = {int(v)};
            return out;
          }
          ax[a].t[v] = ax[a].lo[v] = ax[a].hi[v] = ra;
          continue;
        }
        double bs = a == 0 ? cb.X : cb.Y, be = a == 0 ? cb.X + cb.W : cb.Y + cb.H;
        // Bounds are rounded inwards, 10.3 to 99.7 becoming 11 to 99, so the final rounding cannot
        // step outside them.
        double lo = std::ceil(bs - 1e-9), hi = std::floor(be + 1e-9);
        double t = a == 0 ? c.X : c.Y;
        if (sl != 0) {
          double es = a == 0 ? in.slideBox.X : in.slideBox.Y;
          double ee = a == 0 ? in.slideBox.X + in.slideBox.W : in.slideBox.Y + in.slideBox.H;
          lo = std::max(lo, std::ceil(es - 1e-9));
          hi = std::min(hi, std::floor(ee + 1e-9));
          t = std::max(lo, std::min(hi, ra));
        }
        if (lo > hi) {
          out.blame = {int(v)};
          return out;
        }
        ax[a].t[v] = t, ax[a].lo[v] = lo, ax[a].hi[v] = hi;
      }
    }
    // With a slack of 1e-5 a bound of 100 becomes 100.00002, which still rounds to 100. The extra
    // room lets doors that exactly fill their space take the s added to their separations.
    for (int a = 0; a < 2; a++)
      for (size_t v = 0; v < n; v++) ax[a].lo[v] -= 2 * s, ax[a].hi[v] += 2 * s;
    for (size_t v = 0; v < n; v++)
      for (size_t w = v + 1; w < n; w++) {
        if (in.pinned(v) && in.pinned(w)) continue;
        for (int a = 0; a < 2; a++) {
          if (ax[a].lo[v] == ax[a].hi[v] && ax[a].lo[w] == ax[a].hi[w]) continue;
          int sg = in.orderSign(v, w, a);
          // Only the order is asked for here, not a distance: with s = 0 the two may share a
          // coordinate. Real gaps come from pairStep once doors clash.
          if (sg > 0) ax[a].add({int(v), int(w), s});
          if (sg < 0) ax[a].add({int(w), int(v), s});
        }
      }
    cur.resize(n);
    for (size_t v = 0; v < n; v++) cur[v] = {ax[0].t[v], ax[1].t[v]};
    size_t iters = 8 * n + 40;
    for (size_t it = 0; it < iters; it++) {
      auto [xs, okx] = ax[0].solve(&budget);
      if (!okx) return out.spent = budget.left == 0, out;
      auto [ys, oky] = ax[1].solve(&budget);
      if (!oky) return out.spent = budget.left == 0, out;
      // Whole-number gaps survive this rounding because halves go the same way for both doors:
      // 10.5 and 54.5 become 11 and 55, still 44 apart.
      for (size_t v = 0; v < n; v++)
        cur[v] = {std::floor(roundAway6(xs[v]) + 0.5), std::floor(roundAway6(ys[v]) + 0.5)};
      if (spreadOK(cur, in)) {
        out.p = cur;
        out.ok = true;
        return out;
      }
      bool window_first = o == 1 || o == 2 || o == 3 || o == 5 || o == 7;
      bool changed = false;
      bool first_ok = window_first ? windowStep(changed) : pairStep(changed);
      if (first_ok) first_ok = window_first ? pairStep(changed) : windowStep(changed);
      if (spent) return out.spent = true, out;
      if (!first_ok) {
        out.blame = blame;
        return out;
      }
      // Another solve would give the same points, so the run ends and blames the doors still in
      // conflict.
      if (!changed) {
        for (size_t v = 0; v < n; v++) {
          if (in.pinned(v)) continue;
          if (!in.inAreaI(long(v), cur[v].X, cur[v].Y) || in.onBoxI(long(v), cur[v].X, cur[v].Y) ||
              in.onArcI(long(v), cur[v].X, cur[v].Y))
            out.blame.push_back(int(v));
        }
        for (size_t v = 0; v < n; v++)
          for (size_t w = v + 1; w < n; w++)
            if (!(in.pinned(v) && in.pinned(w)) && in.clashes(v, w, cur[v].X, cur[v].Y, cur[w].X, cur[w].Y)) {
              out.blame.push_back(int(w));
              out.blame.push_back(int(v));
            }
        return out;
      }
    }
    return out;
  }
};

}  // namespace qp_impl

qpResult spreadQP1(int o, double slack, const spreadIn& in, qpBudget& budget) {
  qp_impl::qpOrient run{in, o, slack, budget, in.n(), {}, {}, {}, {}, {}};
  return run.run();
}

// Orientations 0 to 3 are all tried and the least total squared movement wins, the earlier one on
// a tie. The shuffled ones from 4 on run only if none of those succeeded. Running out of budget
// discards even a layout already found, so callers must look at ok and not at p.
qpResult spreadQPWays(double slack, const spreadIn& in, qpBudget& budget) {
  qpResult best;
  double best_cost = 0;
  bool any_first = false;
  for (int o = 0; o < 8; o++) {
    if (o == 4 && any_first) break;
    qpResult r = spreadQP1(o, slack, in, budget);
    if (r.spent) {
      best.spent = true;
      best.ok = false;
      return best;
    }
    if (!r.ok) {
      best.blame.insert(best.blame.end(), r.blame.begin(), r.blame.end());
      continue;
    }
    double cost = 0;
    for (size_t v = 0; v < in.n(); v++) {
      PointF d = roundPt(in.pts[v].X, in.pts[v].Y);
      cost += (r.p[v].X - d.X) * (r.p[v].X - d.X) + (r.p[v].Y - d.Y) * (r.p[v].Y - d.Y);
    }
    if (!best.ok || cost < best_cost) {
      best.p = r.p;
      best.ok = true;
      best_cost = cost;
    }
    if (o < 4) any_first = true;
  }
  return best;
}

namespace qp_impl {

// in.exts refers to the caller's list, so flips and drops are written there. On success they stay,
// and the points are valid only with those extents; on failure the saved copy is put back and the
// unmoved points are returned.
std::pair<std::vector<PointF>, bool> spreadQPOn(const spreadIn& in, qpBudget& budget) {
  if (in.n() == 0) return {{}, true};
  const std::vector<itemExt> kept = in.exts;
  std::vector<bool> flipped(in.exts.size()), dropped(in.exts.size());
  size_t attempts = std::min<size_t>(2 * in.exts.size(), 6);
  for (size_t a = 0; a <= attempts; a++) {
    qpResult r0 = spreadQPWays(0, in, budget);
    if (r0.ok) return {r0.p, true};
    if (r0.spent) break;
    qpResult r1 = spreadQPWays(1e-5, in, budget);
    if (r1.ok) return {r1.p, true};
    if (r1.spent) break;
    auto named = [&](int v) { return v >= 0 && size_t(v) < in.exts.size() && in.exts[size_t(v)].named; };
    bool acted = false;
    // One door is changed per attempt, the first eligible one blamed without slack. Flipping swaps
    // the reaches, L = 16, R = 80 becoming L = 80, R = 16, and is done once per door; sliding
    // doors are left out.
    for (int v : r0.blame)
      if (named(v) && !flipped[size_t(v)] && !in.pinned(size_t(v)) && in.slideAt(size_t(v)) == 0) {
        itemExt& e = in.exts[size_t(v)];
        if (e.R > 16) {
          e.L = e.R;
          e.R = 16;
        } else {
          e.R = e.L;
          e.L = 16;
        }
        e.B = 0;
        flipped[size_t(v)] = true;
        acted = true;
        break;
      }
    // Only when no flip is left does a blamed door lose its name. Sliding doors are eligible here,
    // pinned ones are not.
    if (!acted)
      for (int v : r0.blame)
        if (named(v) && !dropped[size_t(v)] && !in.pinned(size_t(v))) {
          in.exts[size_t(v)] = kPlainExt;
          dropped[size_t(v)] = true;
          acted = true;
          break;
        }
    if (!acted) break;
  }
  in.exts = kept;
  return {std::vector<PointF>(in.pts.begin(), in.pts.end()), false};
}

}  // namespace qp_impl

std::pair<std::vector<PointF>, bool> spreadQPWith(const spreadIn& in, int64_t budget_updates) {
  qpBudget budget{budget_updates};
  return spreadQPOn(in, budget);
}

std::pair<std::vector<PointF>, bool> spreadQP(const spreadIn& in, workBudget& work) {
  // Only the work used is charged. From 320000, a run that exhausts its 250000 leaves 70000 for
  // the strategies after it.
  const int64_t share = std::min(kQPBudget, work.left);
  qpBudget budget{share};
  auto out = spreadQPOn(in, budget);
  work.left -= share - budget.left;
  return out;
}

std::pair<std::vector<PointF>, bool> spreadQP(const spreadIn& in) { return spreadQPWith(in, kQPBudget); }

}  // namespace numir::maplayout
