#include "internal/maplayout/spread.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <numbers>
#include <numeric>

#include "internal/maplayout/spread_bins.h"

namespace numir::maplayout {

namespace spread_impl {

constexpr double kDoorEps = 1e-9;
const std::string kDoorNoCode;

bool doorOverlap(const RectF& a, const RectF& b) {
  return a.X < b.X + b.W && b.X < a.X + a.W && a.Y < b.Y + b.H && b.Y < a.Y + a.H;
}
bool doorInside(const PointF& p, const RectF& r, double m) {
  return p.X > r.X - m && p.X < r.X + r.W + m && p.Y > r.Y - m && p.Y < r.Y + r.H + m;
}
RectF doorExtentBox(const itemExt& e, double x, double y) { return {x - e.L, y - 16, e.L + e.R, 16 + extBottom(e)}; }
bool doorHasLabel(const itemExt& e) { return e.B > 0 || e.R > 16 || e.L > 16; }
// Boxes doorsCloser than g on both axes.
bool doorsCloser(const RectF& a, const RectF& b, double g) {
  return a.X < b.X + b.W + g - kDoorEps && b.X < a.X + a.W + g - kDoorEps && a.Y < b.Y + b.H + g - kDoorEps &&
         b.Y < a.Y + a.H + g - kDoorEps;
}
double doorDistSq(PointF a, PointF b) { return (a.X - b.X) * (a.X - b.X) + (a.Y - b.Y) * (a.Y - b.Y); }

// Every door's index in a stable order of points, then code.
std::vector<size_t> doorOrder(const spreadIn& in, bool y_first, bool real) {
  std::vector<size_t> idx(in.n());
  std::iota(idx.begin(), idx.end(), size_t{0});
  std::stable_sort(idx.begin(), idx.end(), [&](size_t a, size_t b) {
    PointF pa = real ? in.refAt(a) : in.pts[a], pb = real ? in.refAt(b) : in.pts[b];
    double a1 = y_first ? pa.Y : pa.X, b1 = y_first ? pb.Y : pb.X;
    double a2 = y_first ? pa.X : pa.Y, b2 = y_first ? pb.X : pb.Y;
    if (a1 != b1) return a1 < b1;
    if (a2 != b2) return a2 < b2;
    return in.codeAt(a) < in.codeAt(b);
  });
  return idx;
}

// No two doors whose centres are this far apart on either axis can clash, whatever the rule:
// the widest reach on both sides plus the largest gap (and the 24 px between facing labels).
double doorMaxReach(const spreadIn& in) {
  double r = 16 + 28;
  for (const auto& e : in.exts) r = std::max({r, 2 * std::abs(e.L), 2 * std::abs(e.R), 16 + extBottom(e)});
  return 2 * r + 48;
}

// The rules below over the doors' extents themselves, so that the pair loops can read each
// door's extent once; the spreadIn members of the same names read them per call.
double doorGap(const itemExt& a, const itemExt& b) {
  int named = int(a.named) + int(b.named);
  return named == 2 ? 12 : named == 1 ? 6 : 2;
}

std::pair<double, double> doorClash(const itemExt& a, const itemExt& b, double xi, double yi, double xj, double yj) {
  double g = doorGap(a, b);
  double ox = std::min(xi + a.R, xj + b.R) - std::max(xi - a.L, xj - b.L) + g;
  double oy = std::min(yi + extBottom(a), yj + extBottom(b)) - std::max(yi - 16, yj - 16) + g;
  return {ox, oy};
}

RectF doorCentres(const RectF& area, const itemExt& e) {
  return {area.X + e.L, area.Y + 16, std::max(0.0, area.W - e.L - e.R), std::max(0.0, area.H - 16 - extBottom(e))};
}

PointF doorClamp(const RectF& area, const itemExt& e, double x, double y) {
  RectF b = doorCentres(area, e);
  x = std::max(b.X, std::min(b.X + b.W, x));
  y = std::max(b.Y, std::min(b.Y + b.H, y));
  return {std::ceil(x - kDoorEps), std::ceil(y - kDoorEps)};
}

std::pair<RectF, RectF> doorParts(const itemExt& e, double x, double y) {
  RectF sq{x - 16, y - 16, 32, 32}, label;
  if (e.B > 0)
    label = {x - e.B / 2, y + 16, e.B, 12};
  else if (e.R > 16)
    label = {x + 17.5, y - 8, e.R - 17.5, 16};
  else if (e.L > 16)
    label = {x - e.L, y - 8, e.L - 17.5, 16};
  return {sq, label};
}

bool doorClashes(const itemExt& a, const itemExt& b, bool by_parts, double xi, double yi, double xj, double yj) {
  if (!by_parts) {
    auto [ox, oy] = doorClash(a, b, xi, yi, xj, yj);
    return ox > kDoorEps && oy > kDoorEps;
  }
  auto [sa, la] = doorParts(a, xi, yi);
  auto [sb, lb] = doorParts(b, xj, yj);
  bool ha = doorHasLabel(a), hb = doorHasLabel(b);
  if (doorsCloser(sa, sb, 2)) return true;
  if (ha && doorsCloser(la, sb, a.B > 0 ? 2 : 6)) return true;
  if (hb && doorsCloser(sa, lb, b.B > 0 ? 2 : 6)) return true;
  if (ha && hb && doorsCloser(la, lb, 12)) return true;
  if (ha && hb && la.Y < lb.Y + lb.H && lb.Y < la.Y + la.H) {
    bool i_left = xi <= xj;
    const RectF& ll = i_left ? la : lb;
    const RectF& rl = i_left ? lb : la;
    double lx = i_left ? xi : xj, rx = i_left ? xj : xi;
    if (ll.X > lx && rl.X < rx && rl.X - (ll.X + ll.W) < 23.999999999) return true;
  }
  return false;
}

// Bit for bit: == takes -0 for 0, whose sign a layout may still show.
bool doorSameExt(const itemExt& a, const itemExt& b) {
  auto bits = [](double v) { return std::bit_cast<uint64_t>(v); };
  return bits(a.L) == bits(b.L) && bits(a.R) == bits(b.R) && bits(a.B) == bits(b.B) && a.named == b.named;
}

bool doorSameExts(std::span<const itemExt> a, std::span<const itemExt> b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), doorSameExt);
}

// The extents a strategy spreads with, none when all of them are plain: every strategy reads a
// plain entry as it reads a missing one.
std::vector<itemExt> doorModeExts(std::span<const itemExt> exts) {
  for (const auto& e : exts)
    if (!doorSameExt(e, kPlainExt)) return {exts.begin(), exts.end()};
  return {};
}

// One door as separate reads it: its extent, whether it is pinned, the box that clampI keeps
// its centre in and its real point.
struct doorSide {
  itemExt e;
  bool pin = false;
  double x0 = 0, x1 = 0, y0 = 0, y1 = 0;
  double rx = 0, ry = 0;
};

doorSide doorSideOf(const spreadIn& in, size_t i) {
  doorSide d;
  d.e = in.ext(long(i));
  d.pin = in.pinned(i);
  RectF b = doorCentres(in.area, d.e);
  d.x0 = b.X, d.x1 = b.X + b.W, d.y0 = b.Y, d.y1 = b.Y + b.H;
  PointF r = in.refAt(i);
  d.rx = r.X, d.ry = r.Y;
  return d;
}

// clampI over the door's box.
PointF doorClampTo(const doorSide& d, double x, double y) {
  x = std::max(d.x0, std::min(d.x1, x));
  y = std::max(d.y0, std::min(d.y1, y));
  return {std::ceil(x - kDoorEps), std::ceil(y - kDoorEps)};
}

// Every door's extent and pin and the rest of its side, read once for a strategy's loops.
struct doorKit {
  std::vector<itemExt> ex;
  std::vector<char> pin;
  std::vector<doorSide> side;
};

doorKit doorKitOf(const spreadIn& in) {
  doorKit k;
  k.ex.resize(in.n());
  k.pin.resize(in.n());
  k.side.resize(in.n());
  for (size_t i = 0; i < in.n(); i++) {
    k.side[i] = doorSideOf(in, i);
    k.ex[i] = k.side[i].e, k.pin[i] = k.side[i].pin;
  }
  return k;
}

}  // namespace spread_impl

using namespace spread_impl;

PointF roundPt(double x, double y) { return {std::round(x), std::round(y)}; }

bool close2(double x1, double y1, double x2, double y2) {
  return std::max(std::abs(x1 - x2), std::abs(y1 - y2)) < 33.999999999;
}

spreadIn withExts(const spreadIn& in, std::vector<itemExt>& exts) {
  return spreadIn{in.pts,      in.codes, in.fixed, exts,    in.area,     in.obst,    in.arc,
                  in.arcGap,   in.keepOrder, in.ref, in.plain, in.slide, in.slideBox, in.byParts};
}

itemExt spreadIn::ext(long i) const {
  if (i < 0 || size_t(i) >= exts.size()) return kPlainExt;
  return exts[size_t(i)];
}
bool spreadIn::pinned(size_t i) const { return fixedAt(i) && slideAt(i) == 0; }
const std::string& spreadIn::codeAt(size_t i) const { return i < codes.size() ? codes[i] : kDoorNoCode; }

int spreadIn::orderSign(size_t i, size_t j, int axis) const {
  PointF a = refAt(i), b = refAt(j);
  double d = axis == 0 ? b.X - a.X : b.Y - a.Y;
  return d > 10 ? 1 : d < -10 ? -1 : 0;
}

double spreadIn::gap(size_t i, size_t j) const { return doorGap(ext(long(i)), ext(long(j))); }

RectF spreadIn::centresFor(long i) const { return doorCentres(area, ext(i)); }

PointF spreadIn::clampI(long i, double x, double y) const { return doorClamp(area, ext(i), x, y); }

bool spreadIn::inAreaI(long i, double x, double y) const {
  RectF b = centresFor(i);
  return x >= b.X - kDoorEps && x <= b.X + b.W + kDoorEps && y >= b.Y - kDoorEps && y <= b.Y + b.H + kDoorEps;
}

bool spreadIn::onBoxI(long i, double x, double y) const {
  RectF e = doorExtentBox(ext(i), x, y);
  for (const auto& o : obst)
    if (doorOverlap(e, o)) return true;
  return false;
}

namespace spread_impl {

// onArcI over some of the arc's points.
bool doorArcHits(const spreadIn& in, std::span<const PointF> arc, long i, double x, double y) {
  itemExt e = in.ext(i);
  auto square = [&](const PointF& p) {
    return std::abs(p.X - x) < 16 + in.arcGap && std::abs(p.Y - y) < 16 + in.arcGap;
  };
  if (e == kPlainExt) return std::any_of(arc.begin(), arc.end(), square);
  if (in.byParts) {
    auto [sq, label] = in.parts(i, x, y);
    for (const auto& p : arc) {
      if (square(p)) return true;
      if (doorHasLabel(e) && doorInside(p, label, 12)) return true;
    }
    return false;
  }
  RectF box = doorExtentBox(e, x, y);
  for (const auto& p : arc)
    if (doorInside(p, box, in.arcGap)) return true;
  return false;
}

// The arc's points by x, so that a door looks only at those within its reach on x; all of
// them, in the arc's order, where a value is not finite.
struct doorArcIndex {
  std::vector<PointF> byX;
  bool sorted = false;
};

doorArcIndex doorArcIndexOf(const spreadIn& in) {
  doorArcIndex a;
  a.byX.assign(in.arc.begin(), in.arc.end());
  bool finite = std::isfinite(in.arcGap);
  for (PointF p : a.byX) finite = finite && std::isfinite(p.X);
  if (!finite) return a;
  std::sort(a.byX.begin(), a.byX.end(), [](PointF p, PointF q) { return p.X < q.X; });
  a.sorted = true;
  return a;
}

// onArcI through the index: a point further on x than the door's square, name or box reach
// (with the margins of the tests, and a pixel more) meets none of them.
bool doorOnArc(const spreadIn& in, const doorArcIndex& a, long i, double x, double y) {
  if (in.arc.empty()) return false;
  itemExt e = in.ext(i);
  if (!a.sorted || !std::isfinite(x) || !std::isfinite(e.L) || !std::isfinite(e.R) || !std::isfinite(e.B))
    return doorArcHits(in, in.arc, i, x, y);
  double lo = x - 16 - in.arcGap, hi = x + 16 + in.arcGap;
  if (!(e == kPlainExt)) {
    if (!in.byParts) {
      lo = std::min(lo, x - e.L - in.arcGap), hi = std::max(hi, x + e.R + in.arcGap);
    } else if (doorHasLabel(e)) {
      RectF label = in.parts(i, x, y).second;
      lo = std::min(lo, label.X - 12), hi = std::max(hi, label.X + label.W + 12);
    }
  }
  auto first = std::lower_bound(a.byX.begin(), a.byX.end(), lo - 1, [](PointF p, double v) { return p.X < v; });
  auto last = std::upper_bound(first, a.byX.end(), hi + 1, [](double v, PointF p) { return v < p.X; });
  return doorArcHits(in, std::span<const PointF>(first, last), i, x, y);
}

}  // namespace spread_impl

bool spreadIn::onArcI(long i, double x, double y) const {
  if (arc.empty()) return false;
  return doorArcHits(*this, arc, i, x, y);
}

std::pair<double, double> spreadIn::clash(size_t i, size_t j, double xi, double yi, double xj, double yj) const {
  return doorClash(ext(long(i)), ext(long(j)), xi, yi, xj, yj);
}

std::pair<RectF, RectF> spreadIn::parts(long i, double x, double y) const { return doorParts(ext(i), x, y); }

bool spreadIn::clashes(size_t i, size_t j, double xi, double yi, double xj, double yj) const {
  return doorClashes(ext(long(i)), ext(long(j)), byParts, xi, yi, xj, yj);
}

double spreadIn::sepX(size_t i, size_t j) const {
  itemExt a = ext(long(i)), b = ext(long(j));
  double s = 34;
  if (a.R > 16) s = std::max(s, 16 + a.R + 6);
  if (b.L > 16) s = std::max(s, 16 + b.L + 6);
  if (a.R > 16 && b.L > 16) s = std::max(s, a.R + b.L + 24);
  return s;
}

double spreadIn::sepY(size_t i, size_t j) const {
  itemExt a = ext(long(i)), b = ext(long(j));
  if (a.B == 0) return 34;
  return b.L > 16 || b.R > 16 ? 48 : 46;
}

namespace spread_impl {

// The real points on one axis, as orderSign reads them.
std::vector<double> doorRefs(const spreadIn& in, int axis) {
  std::vector<double> r(in.n());
  for (size_t i = 0; i < r.size(); i++) r[i] = axis == 0 ? in.refAt(i).X : in.refAt(i).Y;
  return r;
}

std::vector<char> doorPins(const spreadIn& in) {
  std::vector<char> pin(in.n());
  for (size_t i = 0; i < pin.size(); i++) pin[i] = in.pinned(i);
  return pin;
}

// orderSign's, without a branch: the real points in index order fall either way at random.
int doorSign(double d) { return int(d > 10) - int(d < -10); }

}  // namespace spread_impl

bool spreadIn::ordered(std::span<const PointF> p) const {
  // The pair loop of orderSign over both axes, with the real points read once.
  const std::vector<double> rxs = doorRefs(*this, 0), rys = doorRefs(*this, 1);
  const double *rx = rxs.data(), *ry = rys.data();
  const PointF* q = p.data();
  for (size_t i = 0; i < n(); i++)
    for (size_t j = i + 1; j < n(); j++) {
      int sx = doorSign(rx[j] - rx[i]), sy = doorSign(ry[j] - ry[i]);
      if (sx != 0 && (q[j].X - q[i].X) * sx < 0) return false;
      if (sy != 0 && (q[j].Y - q[i].Y) * sy < 0) return false;
    }
  return true;
}

namespace spread_impl {

// clean, through the arc's index when there is one.
bool doorClean(const spreadIn& in, std::span<const PointF> p, const doorArcIndex* arcs) {
  const size_t n = in.n();
  for (size_t i = 0; i < n; i++) {
    if (in.pinned(i)) continue;
    double x = p[i].X, y = p[i].Y;
    if (!in.inAreaI(long(i), x, y) || in.onBoxI(long(i), x, y) ||
        (arcs ? doorOnArc(in, *arcs, long(i), x, y) : in.onArcI(long(i), x, y)))
      return false;
  }
  // Only doors whose bins meet can clash.
  std::vector<itemExt> exs(n);
  for (size_t i = 0; i < n; i++) exs[i] = in.ext(long(i));
  const std::vector<char> pins = doorPins(in);
  const itemExt* ex = exs.data();
  const char* pin = pins.data();
  doorBins bins;
  bins.reset(exs, p);
  for (size_t i = 0; i < n; i++) bins.put(i, p[i]);
  std::vector<uint64_t> mask;
  for (size_t i = 0; i < n; i++) {
    bins.meeting(bins.spanOf(i, p[i]), mask);
    for (size_t j = doorBins::next(mask, i + 1); j != doorBins::kNone; j = doorBins::next(mask, j + 1)) {
      if (pin[i] && pin[j]) continue;
      if (doorClashes(ex[i], ex[j], in.byParts, p[i].X, p[i].Y, p[j].X, p[j].Y)) return false;
    }
  }
  return true;
}

}  // namespace spread_impl

bool spreadIn::clean(std::span<const PointF> p) const { return doorClean(*this, p, nullptr); }

namespace spread_impl {

bool doorFiniteInput(const spreadIn& in) {
  auto fin = [](PointF p) { return std::isfinite(p.X) && std::isfinite(p.Y); };
  auto finr = [](const RectF& r) {
    return std::isfinite(r.X) && std::isfinite(r.Y) && std::isfinite(r.W) && std::isfinite(r.H);
  };
  if (!finr(in.area) || !std::isfinite(in.arcGap)) return false;
  for (auto p : in.pts)
    if (!fin(p)) return false;
  for (auto p : in.arc)
    if (!fin(p)) return false;
  for (size_t i = 0; i < in.ref.size() && i < in.n(); i++)
    if (!fin(in.ref[i])) return false;
  for (const auto& r : in.obst)
    if (!finr(r)) return false;
  for (const auto& e : in.exts)
    if (!std::isfinite(e.L) || !std::isfinite(e.R) || !std::isfinite(e.B)) return false;
  return true;
}

}  // namespace spread_impl

namespace spread_impl {

// spreadOK, through the arc's index when there is one.
bool doorSpreadOK(std::span<const PointF> p, const spreadIn& in, const doorArcIndex* arcs) {
  if (p.size() != in.n() || !doorFiniteInput(in)) return false;
  if (!doorClean(in, p, arcs)) return false;
  return !in.keepOrder || in.ordered(p);
}

}  // namespace spread_impl

bool spreadOK(std::span<const PointF> p, const spreadIn& in) { return doorSpreadOK(p, in, nullptr); }

namespace spread_impl {

// separateInOrder over the pair's sides, read by the caller, and its centres qi and qj.
void doorSeparateInOrder(const spreadIn& in, const doorSide& di, const doorSide& dj, PointF& qi, PointF& qj, size_t i,
                         size_t j) {
  const itemExt &a = di.e, &b = dj.e;
  const bool pin_i = di.pin, pin_j = dj.pin;
  double g = doorGap(a, b);
  auto dir = [&](int axis) {
    int s = doorSign(axis == 0 ? dj.rx - di.rx : dj.ry - di.ry);  // orderSign
    if (s != 0) return double(s);
    double ci = axis == 0 ? qi.X : qi.Y, cj = axis == 0 ? qj.X : qj.Y;
    if (ci < cj) return 1.0;
    if (ci > cj) return -1.0;
    return in.codeAt(i) > in.codeAt(j) ? -1.0 : 1.0;
  };
  double dx = dir(0), dy = dir(1);
  double needX = dx < 0 ? (qj.X + b.R + g) - (qi.X - a.L) : (qi.X + a.R + g) - (qj.X - b.L);
  double needY = dy < 0 ? (qj.Y + extBottom(b) + g) - (qi.Y - 16) : (qi.Y + extBottom(a) + g) - (qj.Y - 16);
  struct Trial {
    PointF pi, pj;
    double left;
  };
  auto trial = [&](int axis, double need, double d) {
    Trial t{qi, qj, 0};
    double n = std::ceil(need - kDoorEps);
    if (n <= 0) return t;
    double si, sj;
    if (pin_i) si = 0, sj = n;
    else if (pin_j) si = n, sj = 0;
    else si = std::floor(n / 2), sj = n - std::floor(n / 2);
    (axis == 0 ? t.pi.X : t.pi.Y) -= si * d;
    (axis == 0 ? t.pj.X : t.pj.Y) += sj * d;
    if (!pin_i) t.pi = doorClampTo(di, t.pi.X, t.pi.Y);
    if (!pin_j) t.pj = doorClampTo(dj, t.pj.X, t.pj.Y);
    auto [ox, oy] = doorClash(a, b, t.pi.X, t.pi.Y, t.pj.X, t.pj.Y);
    t.left = std::min(std::max(ox, 0.0), std::max(oy, 0.0));
    return t;
  };
  Trial h = trial(0, needX, dx), v = trial(1, needY, dy);
  const Trial& w = (h.left < v.left || (h.left == v.left && needX <= needY)) ? h : v;
  qi = w.pi;
  qj = w.pj;
}

// separate over the pair's sides, read by the caller, and its centres qi and qj.
void doorSeparate(const spreadIn& in, const doorSide& di, const doorSide& dj, PointF& qi, PointF& qj, size_t i,
                  size_t j) {
  const itemExt &a = di.e, &b = dj.e;
  const bool pin_i = di.pin, pin_j = dj.pin;
  if (pin_i && pin_j) return;
  auto [ox, oy] = doorClash(a, b, qi.X, qi.Y, qj.X, qj.Y);
  if (ox <= kDoorEps || oy <= kDoorEps) return;
  if (in.keepOrder) return doorSeparateInOrder(in, di, dj, qi, qj, i, j);
  bool vertical = ox > oy;
  double n = std::ceil((vertical ? oy : ox) - kDoorEps);
  double mi, mj;
  if (vertical) {
    mi = qi.Y - 16 + (16 + extBottom(a)) / 2;
    mj = qj.Y - 16 + (16 + extBottom(b)) / 2;
  } else {
    mi = qi.X - a.L + (a.L + a.R) / 2;
    mj = qj.X - b.L + (b.L + b.R) / 2;
  }
  double d = mj > mi ? 1 : mj < mi ? -1 : (in.codeAt(i) > in.codeAt(j) ? -1 : 1);
  double si, sj;
  if (pin_i) si = 0, sj = n;
  else if (pin_j) si = n, sj = 0;
  else si = std::floor(n / 2), sj = n - std::floor(n / 2);
  double& ci = vertical ? qi.Y : qi.X;
  double& cj = vertical ? qj.Y : qj.X;
  ci -= si * d;
  cj += sj * d;
}

}  // namespace spread_impl

void spreadIn::separate(std::vector<PointF>& p, size_t i, size_t j) const {
  doorSeparate(*this, doorSideOf(*this, i), doorSideOf(*this, j), p[i], p[j], i, j);
}

void spreadIn::separateInOrder(std::vector<PointF>& p, size_t i, size_t j) const {
  doorSeparateInOrder(*this, doorSideOf(*this, i), doorSideOf(*this, j), p[i], p[j], i, j);
}

void spreadIn::repairOrder(std::vector<PointF>& p) const {
  // Pair by pair in order; a repair on one axis never reads the other, so each axis has a loop
  // of its own over its coordinates and real points, read once.
  const std::vector<char> pins = doorPins(*this);
  const char* pin = pins.data();
  const size_t m = n();
  std::vector<double> cs(m);
  double* c = cs.data();
  for (int axis = 0; axis < 2; axis++) {
    const std::vector<double> rs = doorRefs(*this, axis);
    const double* r = rs.data();
    for (size_t i = 0; i < m; i++) c[i] = axis == 0 ? p[i].X : p[i].Y;
    for (size_t i = 0; i < m; i++) {
      const bool pi = pin[i];
      const double ri = r[i];
      double ci = c[i];
      for (size_t j = i + 1; j < m; j++) {
        // orderSign s and the test (cj - ci) * s >= 0 as comparisons, NaNs included: the real
        // points in index order fall either way at random, so a branch on s would mostly miss.
        double d = r[j] - ri, cj = c[j], diff = cj - ci;
        bool wrong = (bool(d > 10) & !(diff >= 0)) | (bool(d < -10) & !(diff <= 0));
        if (!wrong || (pi && pin[j])) continue;
        if (pi) c[j] = ci;
        else if (pin[j]) ci = cj;
        else ci = c[j] = std::round((ci + cj) / 2);
      }
      c[i] = ci;
    }
    for (size_t i = 0; i < m; i++) (axis == 0 ? p[i].X : p[i].Y) = c[i];
  }
}

PointF spreadIn::offBoxes(long i, PointF p) const {
  itemExt e = ext(i);
  for (int pass = 0; pass < 4; pass++) {
    bool moved = false;
    for (const auto& b : obst) {
      bool hit = p.X - e.L < b.X + b.W && b.X < p.X + e.R && p.Y - 16 < b.Y + b.H && b.Y < p.Y + 16;
      if (!hit) continue;
      const PointF cand[4] = {{std::floor(b.X - e.R), p.Y},
                              {std::ceil(b.X + b.W + e.L), p.Y},
                              {p.X, std::floor(b.Y - 16)},
                              {p.X, std::ceil(b.Y + b.H + 16)}};
      int best = 0;
      auto in_box = [&](int k) { return inAreaI(i, cand[k].X, cand[k].Y); };
      auto moveOf = [&](int k) { return doorDistSq(cand[k], p); };
      for (int k = 1; k < 4; k++) {
        bool ik = in_box(k), ib = in_box(best);
        if ((ik && !ib) || (ik == ib && moveOf(k) < moveOf(best))) best = k;
      }
      if (!(cand[best] == p)) moved = true;
      p = cand[best];
    }
    if (!moved) break;
  }
  return p;
}

namespace spread_impl {

// offArc, through the arc's index when there is one.
PointF doorOffArc(const spreadIn& in, const doorArcIndex* index, long i, PointF p, workBudget* work = nullptr) {
  auto onArc = [&](double x, double y) { return index ? doorOnArc(in, *index, i, x, y) : in.onArcI(i, x, y); };
  const auto& arc = in.arc;
  if (!onArc(p.X, p.Y)) return p;
  size_t q = 0;
  for (size_t k = 1; k < arc.size(); k++)
    if (doorDistSq(arc[k], p) < doorDistSq(arc[q], p)) q = k;
  double ux, uy;
  double d = std::sqrt(doorDistSq(arc[q], p));
  if (d > kDoorEps) {
    ux = (p.X - arc[q].X) / d, uy = (p.Y - arc[q].Y) / d;
  } else {
    ux = 0, uy = -1;
    if (arc.size() > 1) {
      PointF a = q + 1 < arc.size() ? arc[q] : arc[q - 1], b = q + 1 < arc.size() ? arc[q + 1] : arc[q];
      double dx = b.X - a.X, dy = b.Y - a.Y, len = std::hypot(dx, dy);
      if (len >= kDoorEps) ux = -dy / len, uy = dx / len;
    }
  }
  for (double s : {1.0, -1.0})
    for (int step = 1; step <= 160; step++) {
      if (work && !work->spend(1)) return p;
      PointF c = roundPt(p.X + s * ux * step, p.Y + s * uy * step);
      if (!onArc(c.X, c.Y) && in.inAreaI(i, c.X, c.Y)) return c;
    }
  return p;
}

}  // namespace spread_impl

PointF spreadIn::offArc(long i, PointF p) const { return doorOffArc(*this, nullptr, i, p); }

namespace spread_impl {

// The most rows and columns the last resort scans: more than any window holds.
constexpr int kDoorRows = 256, kDoorCols = 512;

}  // namespace spread_impl

std::vector<PointF> spreadIn::rows(std::vector<PointF> p, workBudget& work) const {
  bool any_named = false;
  for (size_t i = 0; i < n(); i++) any_named |= ext(long(i)).named;
  double step = any_named ? 17 : 34;
  doorKit k = doorKitOf(*this);
  std::vector<char> placed(n());
  // The placed doors in bins: a candidate can only clash with those near it.
  doorBins bins;
  bins.reset(k.ex, p);
  for (size_t i = 0; i < n(); i++)
    if (k.pin[i]) placed[i] = 1, bins.put(i, p[i]);
  std::vector<uint64_t> mask;
  doorBins::Span span;
  // A candidate's look at the boxes and the arc is charged with their size.
  const int64_t test_work = 1 + int64_t(obst.size() + arc.size());
  for (size_t b : doorOrder(*this, false, false)) {
    if (placed[b]) continue;
    for (int attempt = 0; attempt < 2; attempt++) {
      RectF cb = centresFor(long(b));
      bool found = false;
      PointF best;
      double best_d = 0;
      double y = area.Y + 16;
      for (int r = 0; r < kDoorRows && y <= area.Y + area.H - 16 + kDoorEps; r++, y = area.Y + 16 + 34.0 * r) {
        double x = cb.X;
        bool looked = false;
        for (int c = 0; c < kDoorCols && x <= cb.X + cb.W + kDoorEps; c++, x = cb.X + step * c) {
          PointF cand = roundPt(x, y);
          // Only a nearer candidate can take the place of the one found.
          double d = doorDistSq(cand, pts[b]);
          if (found && !(d < best_d)) continue;
          if (!inAreaI(long(b), cand.X, cand.Y)) continue;
          if (!work.spend(2)) return p;
          if (doorBins::Span s = bins.spanOf(b, cand); !looked || !(s == span)) {
            bins.meeting(s, mask);
            span = s, looked = true;
          }
          bool free = true;
          for (size_t o = doorBins::next(mask, 0); o != doorBins::kNone && free; o = doorBins::next(mask, o + 1))
            if (o != b && placed[o] && doorClashes(k.ex[b], k.ex[o], byParts, cand.X, cand.Y, p[o].X, p[o].Y))
              free = false;
          if (!free) continue;
          if (!work.spend(test_work)) return p;
          if (onBoxI(long(b), cand.X, cand.Y) || onArcI(long(b), cand.X, cand.Y)) continue;
          found = true, best = cand, best_d = d;
        }
      }
      if (found) {
        p[b] = best;
        placed[b] = 1;
        bins.put(b, best);
        break;
      }
      if (!ext(long(b)).named || b >= exts.size()) break;
      exts[b] = kPlainExt;
      k.side[b] = doorSideOf(*this, b);
      k.ex[b] = k.side[b].e;
    }
  }
  return p;
}

std::vector<PointF> plainPass(const spreadIn& in, workBudget& work) {
  size_t n = in.n();
  std::vector<PointF> p(n);
  for (size_t i = 0; i < n; i++) {
    p[i] = roundPt(in.pts[i].X, in.pts[i].Y);
    if (!in.pinned(i)) p[i] = in.clampI(long(i), p[i].X, p[i].Y);
  }
  if (spreadOK(p, in)) return p;
  int limit = in.keepOrder ? 240 : 24;
  const double reach = doorMaxReach(in);
  const doorKit k = doorKitOf(in);
  const doorArcIndex arcs = doorArcIndexOf(in);
  doorBins bins;
  std::vector<uint64_t> mask;
  // A round is a function of the positions (and, with the order kept, of the round's parity):
  // once the positions after a round repeat those after an earlier round of the same parity,
  // the rounds cycle without an acceptable arrangement, and the positions the last round
  // would leave are those of the cycle's matching round.
  std::vector<std::vector<PointF>> seen;
  std::vector<uint64_t> seenHash;
  auto hashOf = [](const std::vector<PointF>& q) {
    uint64_t h = 1469598103934665603ull;
    for (const auto& v : q)
      for (double c : {v.X, v.Y}) h = (h ^ std::bit_cast<uint64_t>(c)) * 1099511628211ull;
    return h;
  };
  // A round: each door's look at the boxes and the arc, and the order's and the verdict's pair
  // loops.
  const int64_t round_work = int64_t(n) * (20 + 2 * int64_t(in.obst.size())) + 3 * int64_t(n) * int64_t(n);
  for (int r = 0; r < limit; r++) {
    if (!work.spend(round_work)) break;
    // Every pair in order, as separate sees them; doors whose bins do not meet cannot clash,
    // and separate leaves a pair that does not clash as it is. A door that moves within its
    // row may change its neighbours, so they are looked up again when it covers other bins.
    bins.reset(k.ex, p);
    for (size_t i = 0; i < n; i++) bins.put(i, p[i]);
    for (size_t i = 0; i < n; i++) {
      PointF& pi = p[i];
      doorBins::Span span = bins.spanOf(i, pi);
      bins.meeting(span, mask);
      for (size_t j = doorBins::next(mask, i + 1); j != doorBins::kNone; j = doorBins::next(mask, j + 1)) {
        PointF& pj = p[j];
        if (!work.spend(8)) break;
        if (std::abs(pi.X - pj.X) >= reach || std::abs(pi.Y - pj.Y) >= reach) continue;
        PointF was_i = pi, was_j = pj;
        doorSeparate(in, k.side[i], k.side[j], pi, pj, i, j);
        if (!(pj == was_j)) bins.put(j, pj);
        if (pi == was_i) continue;
        if (doorBins::Span now = bins.spanOf(i, pi); !(now == span)) {
          bins.meeting(now, mask);
          span = now;
        }
      }
    }
    for (size_t i = 0; i < n; i++) {
      if (in.pinned(i)) continue;
      PointF q = in.clampI(long(i), p[i].X, p[i].Y);
      q = in.offBoxes(long(i), q);
      q = doorOffArc(in, &arcs, long(i), q, &work);
      p[i] = roundPt(q.X, q.Y);
    }
    if (in.keepOrder && r % 2 == 1 && !in.ordered(p)) in.repairOrder(p);
    if (doorSpreadOK(p, in, &arcs)) return p;
    uint64_t h = hashOf(p);
    bool cycled = false;
    for (size_t k = 0; k < seen.size() && !cycled; k++) {
      size_t period = size_t(r) - k;
      if (seenHash[k] != h || (in.keepOrder && period % 2 != 0) || hashOf(seen[k]) != h ||
          !std::equal(seen[k].begin(), seen[k].end(), p.begin(), p.end(), [](PointF a, PointF b) {
            return std::bit_cast<uint64_t>(a.X) == std::bit_cast<uint64_t>(b.X) &&
                   std::bit_cast<uint64_t>(a.Y) == std::bit_cast<uint64_t>(b.Y);
          }))
        continue;
      p = seen[k + (size_t(limit - 1) - k) % period];
      cycled = true;
    }
    if (cycled) break;
    seen.push_back(p);
    seenHash.push_back(h);
  }
  // A spent pass keeps its rounds' positions, which the caller judges as any other; the rows
  // spend what is left.
  return in.keepOrder ? p : in.rows(p, work);
}

std::vector<PointF> plainPass(const spreadIn& in) {
  workBudget work{kSpreadWork};
  return plainPass(in, work);
}

namespace spread_impl {

// The greedy strategy's rings: every third radius up to 240, at about one candidate per 3 px of
// the circle, as offsets from the door's start.
struct doorRing {
  double r = 0;
  std::vector<PointF> at;
};

const std::vector<doorRing>& doorRings() {
  static const std::vector<doorRing> rings = [] {
    std::vector<doorRing> out;
    for (int r = 0; r <= 240; r += 3) {
      doorRing ring{double(r), {}};
      int k = r == 0 ? 1 : std::max(8, int(2 * std::numbers::pi * r / 3));
      for (int m = 0; m < k; m++) {
        double a = 2 * std::numbers::pi * m / k;
        ring.at.push_back({r * std::cos(a), r * std::sin(a)});
      }
      out.push_back(std::move(ring));
    }
    return out;
  }();
  return rings;
}

}  // namespace spread_impl

std::pair<std::vector<PointF>, bool> spreadGreedy(const spreadIn& in, workBudget& work) {
  size_t n = in.n();
  std::vector<PointF> p(n);
  for (size_t i = 0; i < n; i++) p[i] = roundPt(in.pts[i].X, in.pts[i].Y);
  std::vector<size_t> placed;
  for (size_t i = 0; i < n; i++)
    if (in.pinned(i)) placed.push_back(i);
  // The placed doors in bins, for the clashes; the order against every placed door comes
  // down to four bounds on the candidate, taken once per door.
  const doorKit kit = doorKitOf(in);
  doorBins bins;
  bins.reset(kit.ex, p);
  for (size_t o : placed) bins.put(o, p[o]);
  std::vector<uint64_t> mask;
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const std::vector<doorRing>& rings = doorRings();
  const int64_t test_work = 4 + 2 * int64_t(in.obst.size() + in.arc.size());
  for (size_t b : doorOrder(in, true, true)) {
    if (in.pinned(b)) continue;
    if (!work.spend(int64_t(placed.size()))) return {p, false};
    PointF s = in.clampI(long(b), p[b].X, p[b].Y);
    // The sign runs from b to o: o after b wants b's candidate before o, that is not past it
    // ((p[o] - c) * sign < 0 is refused). A NaN coordinate refuses nothing; a candidate is
    // never NaN, being in the area.
    double lo[2] = {-kInf, -kInf}, hi[2] = {kInf, kInf};
    for (size_t o : placed)
      for (int axis = 0; axis < 2; axis++) {
        int sg = in.orderSign(b, o, axis);
        double v = axis == 0 ? p[o].X : p[o].Y;
        if (std::isnan(v)) continue;
        if (sg > 0) hi[axis] = std::min(hi[axis], v);
        if (sg < 0) lo[axis] = std::max(lo[axis], v);
      }
    // A ring's candidates lie within r + 1 of s on each axis: a ring that cannot reach the
    // bounds or the door's box has none that passes.
    const doorSide& side = kit.side[b];
    auto out = [&](double r) {
      double m = r + 1;
      return s.X + m < lo[0] || s.X - m > hi[0] || s.Y + m < lo[1] || s.Y - m > hi[1] || s.X + m < side.x0 - 1 ||
             s.X - m > side.x1 + 1 || s.Y + m < side.y0 - 1 || s.Y - m > side.y1 + 1;
    };
    bool took = false, looked = false;
    doorBins::Span span;
    for (const doorRing& ring : rings) {
      if (took) break;
      if (out(ring.r)) continue;
      if (!work.spend(2 * int64_t(ring.at.size()))) return {p, false};
      for (size_t m = 0; m < ring.at.size() && !took; m++) {
        PointF c = roundPt(s.X + ring.at[m].X, s.Y + ring.at[m].Y);
        if (c.X > hi[0] || c.X < lo[0] || c.Y > hi[1] || c.Y < lo[1]) continue;
        if (!in.inAreaI(long(b), c.X, c.Y)) continue;
        if (!work.spend(8)) return {p, false};
        bool ok = true;
        if (doorBins::Span sp = bins.spanOf(b, c); !looked || !(sp == span)) {
          bins.meeting(sp, mask);
          span = sp, looked = true;
        }
        for (size_t o = doorBins::next(mask, 0); o != doorBins::kNone; o = doorBins::next(mask, o + 1))
          if (doorClashes(kit.ex[b], kit.ex[o], in.byParts, c.X, c.Y, p[o].X, p[o].Y)) {
            ok = false;
            break;
          }
        if (!ok) continue;
        if (!work.spend(test_work)) return {p, false};
        if (in.onBoxI(long(b), c.X, c.Y) || in.onArcI(long(b), c.X, c.Y)) continue;
        p[b] = c;
        placed.push_back(b);
        bins.put(b, c);
        took = true;
      }
    }
    if (!took) return {p, false};
  }
  return {p, true};
}

std::pair<std::vector<PointF>, bool> spreadGreedy(const spreadIn& in) {
  workBudget work{kSpreadWork};
  return spreadGreedy(in, work);
}

std::pair<std::vector<PointF>, bool> spreadClusters(const spreadIn& in, workBudget& work) {
  size_t n = in.n();
  std::vector<PointF> p(in.pts.begin(), in.pts.end());
  std::vector<long> id(n, -1);
  std::vector<double> scale(n, 1);
  std::vector<PointF> shift(n);
  for (size_t i = 0; i < n; i++)
    if (!in.pinned(i)) id[i] = long(i);
  std::vector<PointF> quick_arc;
  for (size_t k = 0; k < in.arc.size(); k += 2) quick_arc.push_back(in.arc[k]);
  spreadIn quick = in;
  quick.arc = quick_arc;
  const double reach = doorMaxReach(in);
  const doorKit kit = doorKitOf(in);
  // Each cluster's members in index order, as a scan of the ids would list them.
  std::vector<std::vector<size_t>> mem(n);
  for (size_t i = 0; i < n; i++)
    if (id[i] >= 0) mem[i] = {i};
  auto members = [&](long c) -> const std::vector<size_t>& { return mem[size_t(c)]; };
  // The doors in bins over p, for the pair checks of the merges and the shifts.
  doorBins bins;
  std::vector<uint64_t> mask;
  auto rebin = [&] {
    bins.reset(kit.ex, p);
    for (size_t i = 0; i < n; i++) bins.put(i, p[i]);
  };
  auto centre = [&](const std::vector<size_t>& m) {
    PointF c;
    for (size_t i : m) c.X += in.pts[i].X, c.Y += in.pts[i].Y;
    c.X /= double(m.size()), c.Y /= double(m.size());
    return c;
  };
  auto scaled = [&](PointF c, size_t i, double f) {
    return roundPt(c.X + (in.pts[i].X - c.X) * f, c.Y + (in.pts[i].Y - c.Y) * f);
  };
  std::vector<PointF> at;
  std::vector<itemExt> at_ex;
  doorBins at_bins;
  std::vector<uint64_t> at_mask;
  // Every check of a cluster is charged with its members; when the budget is spent a check
  // answers as a failure would (a clash, no room), and the strategy gives up below.
  bool spent = false;
  const int64_t test_work = 16 + 2 * int64_t(in.obst.size() + in.arc.size());
  auto anyPairClashes = [&](const std::vector<size_t>& m, PointF c, double f) {
    if (!work.spend(24 * int64_t(m.size()))) return spent = true;
    at.resize(m.size());
    at_ex.resize(m.size());
    for (size_t a = 0; a < m.size(); a++) at[a] = scaled(c, m[a], f), at_ex[a] = kit.ex[m[a]];
    at_bins.reset(at_ex, at);
    for (size_t a = 0; a < m.size(); a++) at_bins.put(a, at[a]);
    for (size_t a = 0; a < m.size(); a++) {
      at_bins.meeting(at_bins.spanOf(a, at[a]), at_mask);
      for (size_t b = doorBins::next(at_mask, a + 1); b != doorBins::kNone; b = doorBins::next(at_mask, b + 1)) {
        if (std::abs(at[a].X - at[b].X) >= reach || std::abs(at[a].Y - at[b].Y) >= reach) continue;
        if (doorClashes(kit.ex[m[a]], kit.ex[m[b]], in.byParts, at[a].X, at[a].Y, at[b].X, at[b].Y)) return true;
      }
    }
    return false;
  };
  // t differs from in in its arc alone, which the clashes do not read.
  auto clusterOK = [&](const spreadIn& t, const std::vector<size_t>& m, long c, PointF s) {
    if (!work.spend(test_work * int64_t(m.size()))) {
      spent = true;
      return false;
    }
    for (size_t i : m) {
      double x = p[i].X + s.X, y = p[i].Y + s.Y;
      if (!t.inAreaI(long(i), x, y) || t.onBoxI(long(i), x, y) || t.onArcI(long(i), x, y)) return false;
      bins.meeting(bins.spanOf(i, {x, y}), mask);
      for (size_t o = doorBins::next(mask, 0); o != doorBins::kNone; o = doorBins::next(mask, o + 1))
        if (id[o] != c && doorClashes(kit.ex[i], kit.ex[o], in.byParts, x, y, p[o].X, p[o].Y)) return false;
    }
    return true;
  };

  size_t rounds = 4 * n + 8;
  for (size_t round = 0; round < rounds; round++) {
    if (spent || !work.spend(8 * int64_t(n))) return {p, false};
    for (size_t c0 = 0; c0 < n; c0++) {
      long c = long(c0);
      const auto& m = members(c);
      if (m.empty()) continue;
      if (m.size() == 1) {
        p[m[0]] = roundPt(in.pts[m[0]].X + shift[c0].X, in.pts[m[0]].Y + shift[c0].Y);
        continue;
      }
      PointF ctr = centre(m);
      double s = scale[c0];
      if (anyPairClashes(m, ctr, s)) {
        double f = 1.5 * s;
        while (f < 60 && anyPairClashes(m, ctr, f)) f += 1.5;
        double lo = s, hi = f;
        for (int k = 0; k < 18; k++) {
          double mid = (lo + hi) / 2;
          if (anyPairClashes(m, ctr, mid)) lo = mid;
          else hi = mid;
        }
        scale[c0] = hi;
      }
      for (size_t i : m) {
        p[i] = roundPt(ctr.X + (in.pts[i].X - ctr.X) * scale[c0] + shift[c0].X,
                       ctr.Y + (in.pts[i].Y - ctr.Y) * scale[c0] + shift[c0].Y);
      }
    }
    // The first clashing pair of two clusters, in index order, merges them.
    rebin();
    bool merged = false;
    for (size_t a = 0; a < n && !merged; a++) {
      if (id[a] < 0) continue;
      bins.meeting(bins.spanOf(a, p[a]), mask);
      for (size_t b = doorBins::next(mask, a + 1); b != doorBins::kNone && !merged; b = doorBins::next(mask, b + 1)) {
        if (!work.spend(8)) return {p, false};
        if (id[b] < 0 || id[a] == id[b]) continue;
        if (std::abs(p[a].X - p[b].X) >= reach || std::abs(p[a].Y - p[b].Y) >= reach) continue;
        if (!doorClashes(kit.ex[a], kit.ex[b], in.byParts, p[a].X, p[a].Y, p[b].X, p[b].Y)) continue;
        long from = id[b], to = id[a];
        scale[size_t(to)] = std::max(scale[size_t(to)], scale[size_t(from)]);
        shift[size_t(to)] = {};
        for (size_t i : mem[size_t(from)]) id[i] = to;
        std::vector<size_t> joined;
        std::merge(mem[size_t(to)].begin(), mem[size_t(to)].end(), mem[size_t(from)].begin(), mem[size_t(from)].end(),
                   std::back_inserter(joined));
        mem[size_t(to)] = std::move(joined);
        mem[size_t(from)].clear();
        merged = true;
      }
    }
    if (merged) continue;
    bool shifted = false;
    for (size_t c0 = 0; c0 < n; c0++) {
      long c = long(c0);
      const auto& m = members(c);
      if (m.empty() || clusterOK(in, m, c, {})) continue;
      bool found = false;
      PointF best;
      double best_len = 0;
      for (int r = 4; r <= 240 && !found; r += 4) {
        int k = std::max(8, int(2 * std::numbers::pi * r / 6));
        for (int d = 0; d < k; d++) {
          double a = 2 * std::numbers::pi * d / k;
          PointF s{std::round(r * std::cos(a)), std::round(r * std::sin(a))};
          double len = std::hypot(s.X, s.Y);
          if (found && !(len < best_len)) continue;
          if (clusterOK(quick, m, c, s) && clusterOK(in, m, c, s)) found = true, best = s, best_len = len;
        }
      }
      if (!found || spent) return {p, false};
      shift[c0].X += best.X, shift[c0].Y += best.Y;
      for (size_t i : m) p[i].X += best.X, p[i].Y += best.Y, bins.put(i, p[i]);
      shifted = true;
    }
    if (!shifted) return {p, !spent && in.clean(p)};
  }
  return {p, false};
}

std::pair<std::vector<PointF>, bool> spreadClusters(const spreadIn& in) {
  workBudget work{kSpreadWork};
  return spreadClusters(in, work);
}

namespace spread_impl {

spreadTried::input doorInputOf(const spreadIn& m) {
  spreadTried::input r;
  r.pts.assign(m.pts.begin(), m.pts.end());
  r.arc.assign(m.arc.begin(), m.arc.end());
  r.ref.assign(m.ref.begin(), m.ref.end());
  r.codes.assign(m.codes.begin(), m.codes.end());
  r.fixed.assign(m.fixed.begin(), m.fixed.end());
  r.exts = doorModeExts(m.exts);
  r.obst.assign(m.obst.begin(), m.obst.end());
  r.slide.assign(m.slide.begin(), m.slide.end());
  r.area = m.area, r.slideBox = m.slideBox, r.arcGap = m.arcGap;
  r.keepOrder = m.keepOrder, r.byParts = m.byParts;
  return r;
}

// Bit for bit, so that a sign of zero tells too.
bool doorSameInput(const spreadTried::input& a, const spreadTried::input& b) {
  auto same = [](double x, double y) { return std::bit_cast<uint64_t>(x) == std::bit_cast<uint64_t>(y); };
  auto pt = [&](PointF x, PointF y) { return same(x.X, y.X) && same(x.Y, y.Y); };
  auto rect = [&](const RectF& x, const RectF& y) {
    return same(x.X, y.X) && same(x.Y, y.Y) && same(x.W, y.W) && same(x.H, y.H);
  };
  auto pts = [&](const std::vector<PointF>& x, const std::vector<PointF>& y) {
    return std::equal(x.begin(), x.end(), y.begin(), y.end(), pt);
  };
  return a.keepOrder == b.keepOrder && a.byParts == b.byParts && same(a.arcGap, b.arcGap) && rect(a.area, b.area) &&
         rect(a.slideBox, b.slideBox) && pts(a.pts, b.pts) && pts(a.arc, b.arc) && pts(a.ref, b.ref) &&
         a.codes == b.codes && a.fixed == b.fixed && a.slide == b.slide && doorSameExts(a.exts, b.exts) &&
         std::equal(a.obst.begin(), a.obst.end(), b.obst.begin(), b.obst.end(), rect);
}

}  // namespace spread_impl

std::vector<PointF> spreadDoors(const spreadIn& in, spreadTried* tried) {
  if (!doorFiniteInput(in)) {
    // Nothing can be judged: one finite point per door, which spreadOK refuses.
    std::vector<PointF> p;
    for (auto q : in.pts)
      p.push_back(roundPt(std::isfinite(q.X) ? q.X : 0, std::isfinite(q.Y) ? q.Y : 0));
    return p;
  }
  if (!in.keepOrder || in.plain) return plainPass(in);
  const std::vector<itemExt> kept = in.exts;
  bool any_slide = false;
  for (size_t i = 0; i < in.n(); i++) any_slide |= in.slideAt(i) != 0;
  std::vector<itemExt> none;
  spreadTried own;
  spreadTried& seen = tried ? *tried : own;
  // The strategies of every mode spend one budget, a share of the record's.
  const int64_t share = std::min(kSpreadWork, seen.work.left);
  workBudget work{share};
  auto settle = [&] { seen.work.left -= share - work.left; };
  for (int mode : {2, 1, 0}) {
    if (work.left == 0) break;
    if (mode == 1 && !any_slide) continue;
    if (mode == 1) {
      // Only existing entries: a missing one already means the plain extent.
      for (size_t i = 0; i < in.exts.size() && i < in.n(); i++)
        if (in.slideAt(i) == 0) in.exts[i] = kPlainExt;
    }
    // A mode with the input of one that failed, here or in an earlier spread, fails as that one
    // did: the modes of one spread differ in their extents alone, and are all plain until a
    // door has a name.
    spreadIn m = mode == 0 ? withExts(in, none) : in;
    m.plain = true;
    spreadTried::input used = doorInputOf(m);
    if (std::none_of(seen.failed.begin(), seen.failed.end(),
                     [&](const spreadTried::input& t) { return doorSameInput(t, used); })) {
      if (auto [p, ok] = spreadQP(m, work); ok) return settle(), p;
      m.slide = {};
      if (auto [p, ok] = spreadGreedy(m, work); ok) return settle(), p;
      if (auto p = plainPass(m, work); spreadOK(p, m)) return settle(), p;
      if (auto [p, ok] = spreadClusters(m, work); ok && spreadOK(p, m)) return settle(), p;
      // One cut short by the budget too: the same input with no more work fails the same way.
      seen.failed.push_back(std::move(used));
    }
    in.exts = kept;
  }
  settle();
  spreadIn last = withExts(in, none);
  last.keepOrder = false;
  last.plain = true;
  last.slide = {};
  workBudget last_work{kLastWork};
  return plainPass(last, last_work);
}

}  // namespace numir::maplayout

namespace numir::maplayout {

namespace spread_impl {

RectF doorWidened(const RectF& r, double m) { return {r.X - m, r.Y - m, r.W + 2 * m, r.H + 2 * m}; }
bool doorWithin(const RectF& b, double X, double Y, double W, double H) {
  return b.X >= X && b.Y >= Y && b.X + b.W <= X + W && b.Y + b.H <= Y + H;
}
bool doorArcInside(std::span<const PointF> arc, const RectF& b, double m) {
  for (const auto& p : arc)
    if (doorInside(p, b, m)) return true;
  return false;
}
bool doorSpans(const RectF& a, const RectF& b) { return a.Y < b.Y + b.H && b.Y < a.Y + a.H; }

// The square of the door at (x, y) itself: its centre there, within the layout's tolerance.
bool doorOwnSquare(const RectF& sq, double x, double y) {
  return std::abs(sq.X + 16 - x) <= kDoorEps && std::abs(sq.Y + 16 - y) <= kDoorEps;
}

// Facing labels: b for a door at (x, y) against a placed label r of the door at a.
bool doorFacingOK(const RectF& b, double x, const RectF& r, PointF a) {
  if (!(b.W > 0 && r.W > 0) || !doorSpans(b, r)) return true;
  if (x > a.X) {
    if (b.X < x && r.X > a.X && b.X - (r.X + r.W) < 23.999999999) return false;
  } else {
    if (b.X > x && r.X < a.X && r.X - (b.X + b.W) < 23.999999999) return false;
  }
  return true;
}

}  // namespace spread_impl

Rect squareI(double x, double y) {
  PointF r = roundPt(x, y);
  auto whole = [](double v) { return std::isfinite(v) ? int(std::clamp(v, -1e9, 1e9)) : 0; };
  return {whole(r.X) - 16, whole(r.Y) - 16, 32, 32};
}

std::vector<PointF> densify(std::span<const PointF> pts, double step) {
  std::vector<PointF> out;
  if (pts.empty()) return out;
  for (size_t i = 0; i + 1 < pts.size(); i++) {
    PointF a = pts[i], b = pts[i + 1];
    double d = std::hypot(b.X - a.X, b.Y - a.Y);
    // A step of 0 or less, or a NaN, yields the segment's start alone; the count is capped so
    // that a huge segment stays bounded.
    double k = step > 0 ? std::ceil(d / step) : 1;
    long kk = std::isfinite(k) ? long(std::clamp(k, 1.0, 4096.0)) : 1;
    for (long m = 0; m < kk; m++) {
      double f = double(m) / double(kk);
      out.push_back({a.X + (b.X - a.X) * f, a.Y + (b.Y - a.Y) * f});
    }
  }
  out.push_back(pts.back());
  return out;
}

bool leaderFor(std::span<const RectF> cover, PointF real, PointF laid) {
  if (std::hypot(laid.X - real.X, laid.Y - real.Y) <= 8) return false;
  RectF around{real.X - 4, real.Y - 4, 8, 8};
  for (const auto& c : cover)
    if (doorOverlap(c, around)) return false;
  return true;
}

RectF pillSpot(std::span<const RectF> boxes, double x, double y, double w, double X, double Y, double W, double H) {
  for (int f = 0; f <= 5; f++) {
    double g = 34.0 * f;
    const RectF cand[4] = {{x + 20 + g, y - 13, w, 26},
                           {x - 20 - w - g, y - 13, w, 26},
                           {x - w / 2, y - 46 - g, w, 26},
                           {x - w / 2, y + 20 + g, w, 26}};
    for (const auto& c : cand) {
      if (!doorWithin(c, X, Y, W, H)) continue;
      bool free = true;
      for (const auto& b : boxes) {
        if (doorOwnSquare(b, x, y)) continue;
        if (doorOverlap(c, doorWidened(b, -4))) { free = false; break; }
      }
      if (free) return c;
    }
  }
  return {std::max(X, std::min(X + W - w, x + 20)), std::max(Y, std::min(Y + H - 26, y - 13)), w, 26};
}

std::vector<RectF> placeLabels(std::span<const labelReq> reqs, std::span<const RectF> interactive,
                               std::span<const RectF> squares, labelBounds bd, std::span<const RectF> obstacles,
                               std::span<const PointF> arc) {
  std::vector<RectF> out, placed;
  std::vector<PointF> placedAt;
  auto fits = [&](const RectF& b, double x, double y) {
    if (!doorWithin(b, bd.X, bd.Y, bd.W, bd.H)) return false;
    for (const auto& r : interactive)
      if (doorOverlap(b, r)) return false;
    for (const auto& r : obstacles)
      if (doorOverlap(b, r)) return false;
    for (const auto& s : squares) {
      if (doorOwnSquare(s, x, y)) continue;
      if (doorOverlap(b, doorWidened(s, 6))) return false;
    }
    for (size_t k = 0; k < placed.size(); k++) {
      if (doorOverlap(b, doorWidened(placed[k], 12))) return false;
      if (!doorFacingOK(b, x, placed[k], placedAt[k])) return false;
    }
    return !doorArcInside(arc, b, 12);
  };
  for (const auto& q : reqs) {
    RectF right{q.p.X + 17.5, q.p.Y - 8, q.w, 16}, left{q.p.X - 17.5 - q.w, q.p.Y - 8, q.w, 16};
    if (q.pad > 0) right.X += q.pad, left.X -= q.pad;
    RectF cand[2] = {q.left ? left : right, q.left ? right : left};
    RectF got;
    for (int k = 0; k < (q.only ? 1 : 2); k++)
      if (fits(cand[k], q.p.X, q.p.Y)) {
        got = cand[k];
        placed.push_back(got);
        placedAt.push_back(q.p);
        break;
      }
    out.push_back(got);
  }
  return out;
}

shelfOut shelfDoorsOK(std::span<const double> widths, std::span<const RectF> keepOut, std::span<const PointF> arc,
                      double X, double Y, double W, double H, const shelfPlaced& placed) {
  std::vector<itemExt> no_exts;
  spreadIn t{{}, {}, {}, no_exts, {X, Y, W, H}, keepOut, arc, 8, false, {}, false, {}, {}, false};
  shelfOut out;
  std::vector<RectF> squares, names;
  auto nameAt = [](double x, double y, double w) { return RectF{x - 17.5 - w, y - 8, w, 16}; };
  // What a row's candidates can meet: the arc's points, the doors and the labels whose rows lie
  // within reach of it (a door square and its name span 16 px above and below the row, the
  // tests' margins at most 22 more), taken once a row.
  std::vector<PointF> row_arc, row_doors, row_label_doors;
  std::vector<RectF> row_labels;
  std::vector<char> row_label_door;  // whether the label's door is known
  double row_at = std::numeric_limits<double>::quiet_NaN();
  auto takeRow = [&](double y) {
    if (y == row_at) return;
    row_at = y;
    auto near = [&](double top, double bottom) { return top < y + 16 + 23 && y - 16 - 23 < bottom; };
    row_arc.clear(), row_doors.clear(), row_labels.clear(), row_label_doors.clear(), row_label_door.clear();
    for (PointF p : arc)
      if (!std::isfinite(p.Y) || near(p.Y, p.Y)) row_arc.push_back(p);
    for (PointF q : placed.doors)
      if (!std::isfinite(q.Y) || near(q.Y - 22, q.Y + 22)) row_doors.push_back(q);
    for (size_t k = 0; k < placed.labels.size(); k++) {
      const RectF& r = placed.labels[k];
      if (!(r.W > 0)) continue;
      if (std::isfinite(r.Y) && std::isfinite(r.H) && !near(r.Y, r.Y + r.H)) continue;
      row_labels.push_back(r);
      row_label_door.push_back(k < placed.labelDoors.size());
      row_label_doors.push_back(k < placed.labelDoors.size() ? placed.labelDoors[k] : PointF{});
    }
    t.arc = row_arc;
  };
  auto free = [&](double x, double y, const RectF& n) {
    if (!t.inAreaI(-1, x, y) || t.onBoxI(-1, x, y) || t.onArcI(-1, x, y)) return false;
    for (const auto& k : keepOut)
      if (doorOverlap(n, k)) return false;
    if (doorArcInside(row_arc, n, 12)) return false;
    for (const auto& q : row_doors) {
      if (close2(x, y, q.X, q.Y)) return false;
      if (doorOverlap(n, RectF{q.X - 22, q.Y - 22, 44, 44})) return false;
    }
    RectF sq{x - 16, y - 16, 32, 32};
    for (size_t k = 0; k < squares.size(); k++)
      if (doorOverlap(sq, squares[k]) || doorOverlap(sq, names[k]) || doorOverlap(n, squares[k]) ||
          doorOverlap(n, names[k]))
        return false;
    return true;
  };
  auto clearOfNames = [&](double x, double y, const RectF& n) {
    RectF sq{x - 16, y - 16, 32, 32};
    for (size_t k = 0; k < row_labels.size(); k++) {
      const RectF& r = row_labels[k];
      if (doorOverlap(n, doorWidened(r, 12)) || doorOverlap(sq, doorWidened(r, 6))) return false;
      if (row_label_door[k] && !doorFacingOK(n, x, r, row_label_doors[k])) return false;
    }
    return true;
  };
  const double R = X + W;
  double y = std::floor(Y + H - 16), cursor = R;
  // Each row is scanned once per door at most; rows and 2 px steps are counted up front, and
  // every step is charged with what it looks at.
  const double rows_max = 4096, steps_max = 65536;
  double rows_used = 0;
  workBudget work{kShelfWork};
  for (double w : widths) {
    bool done = false;
    while (!done) {
      if (y - 16 < Y - 1e-9 || rows_used >= rows_max || work.left == 0) {
        double ox = std::floor(R - 16), oy = std::floor(Y + 16);
        out.doors.push_back({ox, oy});
        out.names.push_back(nameAt(ox, oy, w));
        out.ok = false;
        break;
      }
      takeRow(y);
      const int64_t step_work =
          4 + int64_t(keepOut.size() + 2 * row_arc.size() + row_doors.size() + squares.size() + row_labels.size());
      double x = std::floor(cursor - 16);
      for (double s = 0; s < steps_max && x - 17.5 - w >= X; s++, x -= 2) {
        if (!work.spend(step_work)) break;
        RectF n = nameAt(x, y, w);
        if (free(x, y, n) && clearOfNames(x, y, n)) {
          out.doors.push_back({x, y});
          out.names.push_back(n);
          squares.push_back({x - 16, y - 16, 32, 32});
          names.push_back(n);
          cursor = n.X - 8;
          done = true;
          break;
        }
      }
      if (!done && work.left > 0) {
        y -= 34;
        cursor = R;
        rows_used++;
      }
    }
  }
  return out;
}

}  // namespace numir::maplayout
