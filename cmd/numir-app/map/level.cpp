/*
 * Works out which of two map levels to show and the geometry that goes with them. mapViewFor runs
 * trial layouts supplied by its caller, keeps the answer in a mapMemo and returns it again while
 * the key stays the same. The view functions convert between geographic points and window pixels
 * through a homeGeo, whose scale S has to be positive before anything is fitted. Points beyond the
 * region view are set by edgeMarkersOn on the border of edgeBox, the same box in which regionView
 * reserves margins. mapHomeParts finally binds the decision and the country lookups to the page's
 * callbacks.
 */
#include "cmd/numir-app/map/level.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "cmd/numir-app/scene/painter.h"
#include "internal/base/format.h"

namespace numir::app {

namespace level_impl {

// Stands for a ray that never meets a pair of sides, and for a marker without a limit.
constexpr double kLevelInf = std::numeric_limits<double>::infinity();

// A k of 0 from PointOf means the code has no map point; callers skip such a country.
std::optional<winart::LatLon> levelPoint(const std::string& iso) {
  auto [k, p] = winart::PointOf(iso);
  if (k == 0) return std::nullopt;
  return p;
}

std::string mainRegionOf(const std::vector<bCountry>& cs) {
  std::vector<std::string> codes;
  for (const auto& c : cs) codes.push_back(c.iso);
  return winart::MainRegion(codes);
}

// View units are scaled by S and shifted by the map's origin; levelFitInto applies the inverse to
// a pixel box, so it divides by S and needs S above 0.
PointF levelProject(const winart::View& v, winart::LatLon p, const homeGeo& g) {
  auto [x, y] = v.Project(p);
  return {g.S * x + g.MX, g.S * y + g.MY};
}

winart::View levelFitInto(const std::vector<winart::LatLon>& pts, double x, double y, double w, double h,
                     const homeGeo& g) {
  return winart::FitBox(pts, (x - g.MX) / g.S, (y - g.MY) / g.S, w / g.S, h / g.S);
}

// Borders count as inside, so a point lying exactly on the edge gets no marker margin in
// regionView.
bool levelInside(PointF p, const RectF& b) {
  return p.X >= b.X && p.X <= b.X + b.W && p.Y >= b.Y && p.Y <= b.Y + b.H;
}

}  // namespace level_impl

using namespace level_impl;

// Stays 24 px from the window's left and right sides, 72 px below its top and 16 px above the card
// row. With rowY 70 the bottom is 54 against a top of 72, and the height becomes 0 instead of -18.
RectF doorArea(int W, const homeGeo& g) {
  double left = std::max(24.0, g.MX);
  double right = std::min({double(W) - 24, g.MX + 525 * g.S, double(g.X + g.rowW)});
  double top = std::max(72.0, g.MY);
  double bottom = std::min(double(g.rowY) - 16, g.MY + 448 * g.S);
  return {left, top, std::max(0.0, right - left), std::max(0.0, bottom - top)};
}

RectF edgeBox(const RectF& a) { return {a.X + 26, a.Y + 26, std::max(0.0, a.W - 52), std::max(0.0, a.H - 52)}; }

// The region is chosen from all countries but the members come from the doors alone, so the region
// can be set while the group is empty. One member is no group and is dropped.
std::pair<std::vector<bCountry>, std::string> groupOf(const windowsipc::Status& st) {
  std::string region = mainRegionOf(countriesOf(st));
  std::vector<bCountry> group;
  for (auto& c : doorsOf(st))
    if (levelPoint(c.iso) && winart::Region(c.iso) == region) group.push_back(std::move(c));
  if (group.size() < 2) group.clear();
  return {group, region};
}

// Counts over countriesOf, not doorsOf, so the result can differ from the size of the group.
int regionCount(const windowsipc::Status& st) {
  auto cs = countriesOf(st);
  std::string region = mainRegionOf(cs);
  int n = 0;
  for (const auto& c : cs) n += levelPoint(c.iso) && winart::Region(c.iso) == region;
  return n;
}

std::vector<winart::LatLon> regionPoints(const std::vector<bCountry>& cs) {
  std::string region = mainRegionOf(cs);
  std::vector<winart::LatLon> out;
  for (const auto& c : cs)
    if (auto p = levelPoint(c.iso); p && winart::Region(c.iso) == region) out.push_back(*p);
  return out;
}

// Keeps the zoom at 16 and centres on the densest part: starting from the country nearest the
// median, it grows a box by nearest neighbours. A country that would make the box too large is
// passed over, yet a later one may still be taken. Without points or scale a fixed view is
// returned.
winart::View coreView(const std::vector<bCountry>& cs, const RectF& area, double homeY, const homeGeo& g) {
  std::vector<PointF> pts;
  for (const auto& c : cs)
    if (auto p = levelPoint(c.iso)) pts.push_back({p->lon * kCos48, -p->lat});
  if (pts.empty() || !(g.S > 0)) return {-13, 62.5, 16};
  RectF e = edgeBox(area);
  std::vector<double> xs, ys;
  for (auto p : pts) xs.push_back(p.X), ys.push_back(p.Y);
  std::sort(xs.begin(), xs.end());
  std::sort(ys.begin(), ys.end());
  // The two medians are independent, so this may be no country's position; an even count takes the
  // upper middle, index 2 of 4.
  PointF med{xs[xs.size() / 2], ys[ys.size() / 2]};
  std::stable_sort(pts.begin(), pts.end(), [&](PointF a, PointF b) {
    return std::hypot(a.X - med.X, a.Y - med.Y) < std::hypot(b.X - med.X, b.Y - med.Y);
  });
  double x0 = pts[0].X, x1 = pts[0].X, y0 = pts[0].Y, y1 = pts[0].Y;
  // The largest box, in map units, that still fits at zoom 16: 448 px at S 1 gives 28.
  double maxW = e.W / (16 * g.S), maxH = e.H / (16 * g.S);
  for (size_t i = 1; i < pts.size(); i++) {
    double nx0 = std::min(x0, pts[i].X), nx1 = std::max(x1, pts[i].X);
    double ny0 = std::min(y0, pts[i].Y), ny1 = std::max(y1, pts[i].Y);
    if (nx1 - nx0 <= maxW && ny1 - ny0 <= maxH) x0 = nx0, x1 = nx1, y0 = ny0, y1 = ny1;
  }
  double cx = (x0 + x1) / 2, cy = (y0 + y1) / 2;
  double screenY = e.Y + e.H / 2;
  if (homeY > 0) {
    double half = (y1 - y0) * 16 * g.S / 2;
    // Lifts the centre until the box ends 40 px above homeY, but no further than the edge box's
    // top. With the centre at 272, half 100 and homeY 380, the overshoot is 32 and the room above
    // 74 (top 98), so the centre moves to 240.
    double d = std::min(screenY + half - (homeY - 40), screenY - half - e.Y);
    if (d > 0) screenY -= d;
  }
  winart::View v;
  v.k = 16;
  // Solves the projection backwards for the origin that puts (cx, cy) at the chosen pixel. cy is
  // already a negated latitude, hence the subtraction for lat0.
  v.lon0 = (cx - (e.X + e.W / 2 - g.MX) / g.S / 16) / kCos48;
  v.lat0 = (screenY - g.MY) / g.S / 16 - cy;
  return v;
}

// The flag tells whether the core view was replaced. It stays false when the main region has no
// points or when they all lie inside the edge box already.
std::pair<bool, winart::View> regionView(const std::vector<bCountry>& cs,
                                         const std::function<double(const std::string&)>& nameW,
                                         const RectF& area, double homeY, const homeGeo& g) {
  winart::View core = coreView(cs, area, homeY, g);
  auto rp = regionPoints(cs);
  if (rp.empty() || !(g.S > 0)) return {false, core};
  RectF e = edgeBox(area);
  bool all_in = std::all_of(rp.begin(), rp.end(), [&](const winart::LatLon& p) { return levelInside(levelProject(core, p, g), e); });
  if (all_in) return {false, core};
  winart::View fitted = levelFitInto(rp, e.X + 2, e.Y + 2, e.W - 4, e.H - 4, g);
  std::string region = mainRegionOf(cs);
  double ml = 0, mr = 0, mt = 0, mb = 0;
  for (const auto& c : cs) {
    auto p = levelPoint(c.iso);
    if (!p || winart::Region(c.iso) == region) continue;
    PointF s = levelProject(fitted, *p, g);
    if (levelInside(s, e)) continue;
    double dx = s.X - (e.X + e.W / 2), dy = s.Y - (e.Y + e.H / 2);
    // The share of the way from the centre at which the ray crosses a side; the smaller one names
    // the side. In a 400 by 300 box, dx 400 and dy 150 give 0.5 and 1, so the marker goes right.
    double tx = dx == 0 ? kLevelInf : (e.W / 2) / std::abs(dx), ty = dy == 0 ? kLevelInf : (e.H / 2) / std::abs(dy);
    if (tx <= ty) {
      // The widest name on a side sets its margin: names of 40 and 70 px on the left reserve
      // 125.5.
      double m = (nameW ? nameW(c.iso) : 0) + 55.5;
      (dx < 0 ? ml : mr) = std::max(dx < 0 ? ml : mr, m);
    } else {
      (dy < 0 ? mt : mb) = std::max(dy < 0 ? mt : mb, 62.0);
    }
  }
  bool some = ml > 0 || mr > 0 || mt > 0 || mb > 0;
  // Margins may take less than half of the box in each direction. In a 448 px box, 125.5 on both
  // sides makes 251, over 224, so the plain fit is kept.
  if (some && e.W / 2 < e.W - ml - mr && e.H / 2 < e.H - mt - mb)
    return {true, levelFitInto(rp, e.X + ml + 2, e.Y + mt + 2, e.W - ml - mr - 4, e.H - mt - mb - 4, g)};
  return {true, fitted};
}

// Refits the scene to all countries with a point. A view already at zoom 16 or more, an empty area
// or a zero scale returns false and leaves the scene untouched.
bool widenView(sceneSpec& s, const std::vector<bCountry>& cs, const RectF& area, const homeGeo& g) {
  if (!(s.view.k < 16) || !(area.W > 0 && area.H > 0) || !(g.S > 0)) return false;
  std::vector<winart::LatLon> pts;
  for (const auto& c : cs)
    if (auto p = levelPoint(c.iso)) pts.push_back(*p);
  s.view = levelFitInto(pts, area.X + 22, area.Y + 22, area.W - 44, area.H - 44, g);
  s.stale = true;
  if (s.main) {
    // The door's pixel position belonged to the old view and would no longer match the map.
    if (auto p = levelPoint(s.main->iso)) s.main->p = levelProject(s.view, *p, g);
  }
  return true;
}

// Gives each point the side where its ray from the centre leaves the box, then spreads the markers
// of a side in two passes. The results keep the order of pts.
edgeMarks edgeMarkersOn(std::span<const PointF> pts, std::span<const double> nameW, bool grid, const RectF& area,
                        const RectF& sw) {
  RectF e = edgeBox(area);
  double right = e.X + e.W, bottom = e.Y + e.H;
  PointF c{e.X + e.W / 2, e.Y + e.H / 2};
  size_t n = pts.size();
  auto W = [&](size_t i) { return i < nameW.size() ? nameW[i] : 0.0; };
  struct mk {
    size_t i;
    int side;
    double along;
  };
  edgeMarks out;
  out.pos.resize(n);
  out.dir.resize(n);
  out.axis.resize(n);
  std::vector<mk> ms;
  for (size_t i = 0; i < n; i++) {
    PointF p = pts[i];
    double dx = p.X - c.X, dy = p.Y - c.Y, len = std::hypot(dx, dy);
    PointF u = len > 1e-9 ? PointF{dx / len, dy / len} : PointF{1, 0};
    out.dir[i] = u;
    double cx = std::round(std::max(e.X, std::min(right, p.X)));
    double cy = std::round(std::max(e.Y, std::min(bottom, p.Y)));
    // Distance along the ray to the vertical sides, then to the horizontal ones; the threshold
    // avoids dividing by a zero component.
    double tx = u.X > 1e-9 ? (right - c.X) / u.X : u.X < -1e-9 ? (e.X - c.X) / u.X : kLevelInf;
    double ty = u.Y > 1e-9 ? (bottom - c.Y) / u.Y : u.Y < -1e-9 ? (e.Y - c.Y) / u.Y : kLevelInf;
    // With ty infinite the test below always picks left or right; a point straight above or below
    // the centre compares equal and goes right.
    if (grid) ty = kLevelInf;
    if (tx <= ty) {
      ms.push_back({i, u.X < 0 ? 0 : 1, cy});
      out.axis[i] = 1;
    } else {
      ms.push_back({i, u.Y < 0 ? 2 : 3, cx});
      out.axis[i] = 2;
    }
  }
  std::stable_sort(ms.begin(), ms.end(), [](const mk& a, const mk& b) {
    if (a.side != b.side) return a.side < b.side;
    return a.along < b.along;
  });
  // Spacing after a marker: 34 px down the sides, its own name width plus 50 along top and bottom.
  // Two markers at x 200, the first named 60 px wide, end at 200 and 310.
  auto gapOf = [&](const mk& m) { return m.side <= 1 ? 34.0 : W(m.i) + 38 + 12; };
  for (size_t k = 1; k < ms.size(); k++)
    if (ms[k].side == ms[k - 1].side) ms[k].along = std::max(ms[k].along, ms[k - 1].along + gapOf(ms[k - 1]));
  if (sw.W > 0 || grid) {
    // Runs from the last marker back so that a limit passes on to those before it. Three at 176,
    // 210 and 244 above a switch at y 100 become 84, 50 and 16; nothing holds them at the box's
    // top.
    for (size_t k = ms.size(); k-- > 0;) {
      mk& m = ms[k];
      PointF u = out.dir[m.i];
      double lim = grid ? (m.side <= 1 ? bottom : right) : kLevelInf;
      if (sw.W > 0) {
        if (m.side == 1 && sw.X < right + 16)
          lim = std::min(lim, sw.Y - std::max(16.0, 4 * std::abs(u.X) + 19.5 * std::abs(u.Y)));
        if (m.side == 3 && sw.Y < bottom + 16) {
          double t = std::max(16.0, 4 * std::abs(u.Y) + 19.5 * std::abs(u.X));
          bool name_right = u.X < -0.2 || (std::abs(u.X) <= 0.2 && m.along < area.X + area.W / 2);
          if (name_right) t = std::max(t, W(m.i) + 17.5 + 12);
          lim = std::min(lim, sw.X - t);
        }
      }
      if (k + 1 < ms.size() && ms[k + 1].side == m.side) lim = std::min(lim, ms[k + 1].along - gapOf(m));
      if (std::isfinite(lim)) m.along = std::min(m.along, std::floor(lim));
    }
  }
  for (const auto& m : ms) {
    // The far end is clamped last, so markers that overflow a side can share its corner.
    if (m.side == 0) out.pos[m.i] = {e.X, std::min(m.along, bottom)};
    else if (m.side == 1) out.pos[m.i] = {right, std::min(m.along, bottom)};
    else if (m.side == 2) out.pos[m.i] = {std::min(m.along, right), e.Y};
    else out.pos[m.i] = {std::min(m.along, right), bottom};
  }
  return out;
}

std::pair<windowsui::Rect, bool> endFrame(const sceneSpec* s) {
  if (!s || !s->main) return {{}, false};
  windowsui::Rect sq = squareI(s->main->p.X, s->main->p.Y);
  if (s->grid || s->kind < 0 || s->kind > 3) return {sq, true};
  // Rounds both corners outwards before taking the size, so part-covered pixels belong to the
  // frame: 118.4 to 203.4 becomes 118 to 204. Values that an int can't hold are replaced first.
  auto box = [](double x0, double y0, double x1, double y1) {
    auto whole = [](double v) { return std::isfinite(v) ? int(std::clamp(v, -1e9, 1e9)) : 0; };
    int l = whole(std::floor(x0)), t = whole(std::floor(y0));
    return windowsui::Rect{l, t, whole(std::ceil(x1)) - l, whole(std::ceil(y1)) - t};
  };
  // Where the scene paints the label: the pill of the connected kind, else the label rectangle.
  if (s->kind == kKindConnected) {
    PointF at = pillXY(*s);
    double cw = s->chipW ? s->chipW(s->main->name) : 0;
    sq = sq.Union(box(at.X, at.Y, at.X + 45 + cw, at.Y + 30));
  } else if (auto r = labelRect(*s)) {
    double nw = s->nameW ? s->nameW(s->main->name) : 0;
    sq = sq.Union(box(r->X, r->Y, std::ceil(r->X + 1 + std::ceil(nw)), r->Y + 18));
  }
  return {sq, true};
}

std::pair<bool, RectF> noReplyBox(const sceneSpec* s) {
  if (!s || s->kind != kKindHeld || !s->main || s->noReply.empty()) return {false, {}};
  PointF p = s->main->p, o = s->o;
  PointF ctl = (s->endCtl && std::isfinite(p.X) && std::isfinite(p.Y))
                   ? *s->endCtl
                   : PointF{p.X - 0.22 * (p.X - o.X), o.Y + 0.04 * (p.Y - o.Y)};
  // The point at t = 0.76 of a quadratic Bézier curve from o through ctl to p; the weights are
  // 0.24², 2·0.24·0.76 and 0.76².
  PointF b{0.0576 * o.X + 0.3648 * ctl.X + 0.5776 * p.X, 0.0576 * o.Y + 0.3648 * ctl.Y + 0.5776 * p.Y};
  double w = s->noReplyW ? s->noReplyW(s->noReply) + 1 : 220;
  return {true, {b.X + 14, b.Y - 9, w, 18}};
}

levelDecision mapViewFor(mapMemo& memo, base::Clock& clock, int W, int H, const std::function<bool()>& first,
                         const levelTrial& trial, const widenedFn& widened, double scale, const view& v) {
  std::vector<std::string> codes;
  for (const auto& c : doorsOf(v.st)) codes.push_back(c.iso);
  // Sorted so that the order of the doors doesn't change the key.
  std::sort(codes.begin(), codes.end());
  std::string key = base::Sprintf("%v|%dx%d|%.4f|%s", codes, W, H, scale, v.l);
  if (memo.view && memo.view->key == key) return {memo.view->europe, memo.view->step, memo.view->both};
  auto store = [&](bool europe, int step, bool both) {
    memo.view = mapView{key, europe, step, both};
    return levelDecision{europe, step, both};
  };
  const bKind kinds[] = {kKindConnected, kKindConnecting, kKindHeld, kKindOff};
  bool region = first ? first() : false;
  // More than ten: eleven countries choose the region level, ten don't.
  if (!region) region = regionCount(v.st) > 10;
  if (region) {
    bool both = false;
    if (!groupOf(v.st).first.empty()) {
      // A group holds until a layout fails; a trial that returns no layer ends the loop with the
      // flag still set.
      both = true;
      for (bKind k : kinds) {
        auto [layer, ok] = trial ? trial(k, false, 0, true, true) : std::pair<std::shared_ptr<mapDoors>, bool>{};
        if (!layer) break;
        if (!ok) {
          both = false;
          break;
        }
      }
    }
    return store(true, 2, both);
  }
  bool any_widened = false;
  for (bKind k : kinds) {
    auto [layer, ok] = trial ? trial(k, false, 0, false, false) : std::pair<std::shared_ptr<mapDoors>, bool>{};
    if (!layer) break;
    // Asked before ok is looked at, so the failing layer itself counts, as do the kinds tried
    // earlier.
    if (widened && widened(layer)) any_widened = true;
    if (!ok) {
      if (!any_widened) return store(false, 0, false);
      // The region level without the grid, unless its layout fails (edge markers that its
      // sides have no room for, for one): then the grid's.
      for (bKind r : kinds) {
        // trial is certain to be set here, since the world trial above has returned a layer.
        auto [at, fine] = trial(r, true, 1, false, false);
        if (!at) break;
        if (!fine) return store(true, 2, false);
      }
      return store(true, 1, false);
    }
  }
  return store(false, 0, false);
}

void mapHomeParts(homeParts& h, mapMemo& memo, base::Clock& clock, widenedFn widened,
                  std::function<double()> scale) {
  h.selectedCountry = [](const view& v) { return selectedCountry(v.st); };
  h.sceneCountry = [](bKind k, const view& v) { return sceneCountry(k, v.st); };
  h.countries = [](const view& v) {
    std::vector<std::string> codes;
    for (const auto& c : countriesOf(v.st)) codes.push_back(c.iso);
    return codes;
  };
  h.viewFor = [](const std::vector<std::string>& codes) {
    std::vector<bCountry> cs;
    for (const auto& c : codes) cs.push_back({c, "", false});
    return viewFor(cs);
  };
  h.anyAvailable = [](const view& v) { return !doorsOf(v.st).empty(); };
  // memo and clock are held by reference and must outlive h. The scale is read on every call, so a
  // changed window scale leads to a new key.
  h.mapViewFor = [&memo, &clock, widened = std::move(widened), scale = std::move(scale)](
                     int W, int H, const std::function<bool()>& first, const levelTrial& trial, const view& v) {
    return mapViewFor(memo, clock, W, H, first, trial, widened, scale ? scale() : 1.0, v);
  };
}

}  // namespace numir::app
