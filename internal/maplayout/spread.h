// Spreading the map's doors: one whole-pixel centre per door such that no two doors (with their
// names) clash, every movable door stays in its area, off the page's keep-out boxes and off the
// route arc, and, when asked, the countries keep their left-to-right and top-to-bottom order.
// Also the small placers around it: the door area, the shelf, name labels, the hover pill.
// Everything here is a pure function of its input.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "internal/windowsui/shared.h"

namespace numir::maplayout {

using windowsui::PointF;
using windowsui::RectF;

// How far a door and its name reach around its centre; {16, 16, false, 0} is a bare door.
struct itemExt {
  double L = 16, R = 16;
  bool named = false;
  double B = 0;  // width of a chip centred below the door; 0 for none
  friend bool operator==(const itemExt&, const itemExt&) = default;
};
inline constexpr itemExt kPlainExt{};

// The work a strategy may do, counted in its inner steps (a solver update, a candidate tried, a
// pair looked at) rather than in time, so that a layout comes out the same on every machine.
// Once spent the strategy fails and the cascade goes on, down to its last resort.
struct workBudget {
  int64_t left = 0;
  bool spend(int64_t n) {
    if (left < n) {
      left = 0;
      return false;
    }
    left -= n;
    return true;
  }
};
// One spreadDoors call's ordered cascade, every mode and strategy; the spreads of one record
// (spreadTried) together; the last resort's. A unit is about 2.5 ns here (tools/mapbench):
// 60 doors that no strategy lays out cost about a millisecond, and the costliest spread the
// tests pin that succeeds spends 300,000.
inline constexpr int64_t kSpreadWork = 320000;
inline constexpr int64_t kLayoutWork = 400000;
inline constexpr int64_t kLastWork = 120000;

// One spread. The lists belong to the caller; only exts is ever written (label flips and drops
// of the strategies, see spreadDoors).
struct spreadIn {
  std::span<const PointF> pts;
  std::span<const std::string> codes;
  std::span<const bool> fixed;
  std::vector<itemExt>& exts;
  RectF area;
  std::span<const RectF> obst;
  std::span<const PointF> arc;
  double arcGap = 0;
  bool keepOrder = false;
  std::span<const PointF> ref;
  bool plain = false;
  std::span<const int> slide;
  RectF slideBox;
  bool byParts = false;

  size_t n() const { return pts.size(); }
  itemExt ext(long i) const;
  bool pinned(size_t i) const;
  bool fixedAt(size_t i) const { return i < fixed.size() && fixed[i]; }
  int slideAt(size_t i) const { return i < slide.size() ? slide[i] : 0; }
  PointF refAt(size_t i) const { return i < ref.size() ? ref[i] : pts[i]; }
  const std::string& codeAt(size_t i) const;
  // +1 when j's real point is more than 10 px after i's on the axis (0 x, 1 y), -1 before, else 0.
  int orderSign(size_t i, size_t j, int axis) const;
  double gap(size_t i, size_t j) const;

  RectF centresFor(long i) const;
  PointF clampI(long i, double x, double y) const;
  bool inAreaI(long i, double x, double y) const;
  bool onBoxI(long i, double x, double y) const;
  bool onArcI(long i, double x, double y) const;
  std::pair<double, double> clash(size_t i, size_t j, double xi, double yi, double xj, double yj) const;
  bool clashes(size_t i, size_t j, double xi, double yi, double xj, double yj) const;
  // The door square and the label box (all zero without a label).
  std::pair<RectF, RectF> parts(long i, double x, double y) const;
  double sepX(size_t i, size_t j) const;
  double sepY(size_t i, size_t j) const;
  bool ordered(std::span<const PointF> p) const;
  bool clean(std::span<const PointF> p) const;

  void separate(std::vector<PointF>& p, size_t i, size_t j) const;
  void separateInOrder(std::vector<PointF>& p, size_t i, size_t j) const;
  void repairOrder(std::vector<PointF>& p) const;
  PointF offBoxes(long i, PointF p) const;
  PointF offArc(long i, PointF p) const;
  // Each door onto the nearest free point of a lattice; once the budget is spent the doors not
  // yet placed stay where p has them.
  std::vector<PointF> rows(std::vector<PointF> p, workBudget& work) const;
};

// The same spread over other extents (mode 0 of the cascade, the last resort).
spreadIn withExts(const spreadIn& in, std::vector<itemExt>& exts);

inline double extBottom(const itemExt& e) { return e.B > 0 ? 28 : 16; }
PointF roundPt(double x, double y);
bool close2(double x1, double y1, double x2, double y2);

// The modes of spreadDoors' cascade that failed, each by its whole input. A caller that spreads
// the same doors again (the named layout's passes) keeps one record for all its spreads: a mode
// whose input failed before would fail the same way, and is not run again; and the spreads
// share one budget.
struct spreadTried {
  struct input {
    std::vector<PointF> pts, arc, ref;
    std::vector<std::string> codes;
    std::vector<bool> fixed;
    std::vector<itemExt> exts;  // none when all of them are plain
    std::vector<RectF> obst;
    std::vector<int> slide;
    RectF area, slideBox;
    double arcGap = 0;
    bool keepOrder = false, byParts = false;
  };
  std::vector<input> failed;
  workBudget work{kLayoutWork};
};

std::vector<PointF> spreadDoors(const spreadIn& in, spreadTried* tried = nullptr);
bool spreadOK(std::span<const PointF> p, const spreadIn& in);
// The strategies, each spending from the budget it is given (without one, a budget of
// kSpreadWork of its own).
std::pair<std::vector<PointF>, bool> spreadGreedy(const spreadIn& in, workBudget& work);
std::pair<std::vector<PointF>, bool> spreadClusters(const spreadIn& in, workBudget& work);
std::vector<PointF> plainPass(const spreadIn& in, workBudget& work);
// The quadratic strategy (spread_qp.h): at most kQPBudget of the budget.
std::pair<std::vector<PointF>, bool> spreadQP(const spreadIn& in, workBudget& work);
std::pair<std::vector<PointF>, bool> spreadGreedy(const spreadIn& in);
std::pair<std::vector<PointF>, bool> spreadClusters(const spreadIn& in);
std::vector<PointF> plainPass(const spreadIn& in);
std::pair<std::vector<PointF>, bool> spreadQP(const spreadIn& in);

// ---- shelf, labels, pills ----

using windowsui::Rect;

// One name label to place: the door's centre, the label's width, and the side rules.
struct labelReq {
  PointF p;
  double w = 0;
  bool must = false;  // the caller's; placement does not read it
  bool left = false;  // left side first
  bool only = false;  // the first side only
  double pad = 0;     // moves the label this much further out
};

// The door's whole-pixel square around its rounded centre.
Rect squareI(double x, double y);
std::vector<PointF> densify(std::span<const PointF> pts, double step);
bool leaderFor(std::span<const RectF> cover, PointF real, PointF laid);
RectF pillSpot(std::span<const RectF> boxes, double x, double y, double w, double X, double Y, double W, double H);

struct labelBounds {
  double X = 0, Y = 0, W = 0, H = 0;
};
// One box per request; all zero where none fits.
std::vector<RectF> placeLabels(std::span<const labelReq> reqs, std::span<const RectF> interactive,
                               std::span<const RectF> squares, labelBounds b, std::span<const RectF> obstacles,
                               std::span<const PointF> arc);

// What is on the map already: door points, placed label boxes and the door points of those labels
// (index-aligned, possibly shorter).
struct shelfPlaced {
  std::vector<PointF> doors;
  std::vector<RectF> labels;
  std::vector<PointF> labelDoors;
};
struct shelfOut {
  std::vector<PointF> doors;
  std::vector<RectF> names;
  bool ok = true;
};
// The shelf's work: every 2 px step charged with the boxes, arc points, doors and labels it
// looks at; once spent, the doors left share the overflow point (ok false).
inline constexpr int64_t kShelfWork = 400000;
shelfOut shelfDoorsOK(std::span<const double> widths, std::span<const RectF> keepOut, std::span<const PointF> arc,
                      double X, double Y, double W, double H, const shelfPlaced& placed);

}  // namespace numir::maplayout
