/*
 * Assigns country codes to continent regions and computes the views that place a set of points on
 * the map. Fit and FitBox measure the points with extentOf, in longitudes already scaled by kCos48
 * and latitudes negated, then return a View whose Project and Unproject use the same scaling.
 * MainRegion combines Region with PointOf to choose one region for a list of codes.
 */
#include <algorithm>
#include <cmath>
#include <numbers>

#include "internal/winart/winart.h"

namespace numir::winart {

// About 0.669: a degree of longitude is drawn this much narrower than a degree of latitude, which
// gives true proportions at 48° of latitude.
const double kCos48 = std::cos(48.0 * std::numbers::pi / 180.0);

namespace detail {

// Adjacent literals join into one string, so a piece followed by another must end in a space, or
// two codes would fuse into one.
const std::vector<std::pair<std::string, std::string>>& RegionLists() {
  static const std::vector<std::pair<std::string, std::string>> lists = {
      {"eu",
       "ad al at ax ba be bg by ch cz de dk ee es fi fo fr gb gg gr hr hu ie im is it je li lt lu "
       "lv "
       "mc md me mk mt nl no pl pt ro rs ru se si sk sm ua va xk"},
      {"as",
       "ae af am az bd bh bn bt cn cy ge hk id il in iq ir jo jp kg kh kp kr kw kz la lb lk mm mn "
       "mo "
       "mv my np om ph pk ps qa sa sg sy th tj tl tm tr tw uz vn ye"},
      {"af",
       "ao bf bi bj bw cd cf cg ci cm cv dj dz eg eh er et ga gh gm gn gq gw io ke km lr ls ly ma "
       "mg "
       "ml mr mu mw mz na ne ng rw sc sd sh sl sn so ss st sz td tf tg tn tz ug za zm zw"},
      {"am",
       "ag ai ar aw bb bl bm bo br bs bz ca cl co cr cu cw dm do ec fk gd gl gs gt gy hn ht jm kn "
       "ky "
       "lc mf ms mx ni pa pe pm pr py sr sv sx tc tt us uy vc ve vg vi"},
      {"oc", "aq as au ck fj fm gu hm ki mh mp nc nf nr nu nz pf pg pn pw sb to tv vu wf ws"},
  };
  return lists;
}

}  // namespace detail

namespace {

const std::map<std::string, std::string, std::less<>>& regionOf() {
  static const std::map<std::string, std::string, std::less<>> m = [] {
    std::map<std::string, std::string, std::less<>> out;
    for (const auto& [region, text] : detail::RegionLists()) {
      std::size_t start = 0;
      while (start < text.size()) {
        std::size_t sp = text.find(' ', start);
        if (sp == std::string::npos) sp = text.size();
        // emplace keeps the first entry, so a code listed twice would stay with the earlier
        // region.
        out.emplace(text.substr(start, sp - start), region);
        start = sp + 1;
      }
    }
    return out;
  }();
  return m;
}

// The bounds start inverted so that the first point sets all four. With no points they stay
// infinite, which is why callers handle an empty list first.
struct Extent {
  double min_x = INFINITY, max_x = -INFINITY, min_y = INFINITY, max_y = -INFINITY;
};

Extent extentOf(const std::vector<LatLon>& points) {
  Extent e;
  for (const auto& p : points) {
    // Latitude is negated because screen y grows downwards.
    double x = p.lon * kCos48, y = -p.lat;
    e.min_x = std::min(e.min_x, x);
    e.max_x = std::max(e.max_x, x);
    e.min_y = std::min(e.min_y, y);
    e.max_y = std::max(e.max_y, y);
  }
  return e;
}

// Takes a copy because it sorts. An even count averages the middle two, so 10 and 20 give 15; an
// empty list gives 0.
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

std::pair<double, double> View::Project(LatLon p) const {
  return {k * kCos48 * (p.lon - lon0), k * (lat0 - p.lat)};
}

LatLon View::Unproject(double x, double y) const { return {lat0 - y / k, x / (k * kCos48) + lon0}; }

View Fit(const std::vector<LatLon>& points) {
  if (points.empty()) return {-13, 62.5, 16};
  Extent e = extentOf(points);
  double w = e.max_x - e.min_x, h = e.max_y - e.min_y;
  double k = 16;
  // The scale stays at 16 unless the points would outgrow 230 by 190. Two points 100° of longitude
  // apart on one parallel have w of about 66.9, so k drops to about 3.44. The 1e-9 floor avoids
  // dividing by a zero extent.
  if (16 * w > 230 || 16 * h > 190) k = std::min(230 / std::max(w, 1e-9), 190 / std::max(h, 1e-9));
  bool spread = points.size() >= 2 && (w != 0 || h != 0);
  double ax = spread ? 215.7 : 173.4, ay = spread ? 198.4 : 188.8;
  double cx = points.size() == 1 ? e.min_x : (e.min_x + e.max_x) / 2;
  double cy = points.size() == 1 ? e.min_y : (e.min_y + e.max_y) / 2;
  // Project solved for lon0 and lat0, so that the centre (cx, cy) lands on (ax, ay).
  return {(cx - ax / k) / kCos48, ay / k - cy, k};
}

View FitBox(const std::vector<LatLon>& points, double x, double y, double w, double h) {
  // Written as !(w > 0) so that NaN is refused along with zero and negative sizes.
  if (points.empty() || !(w > 0) || !(h > 0)) return Fit(points);
  Extent e = extentOf(points);
  double k = std::min(
      {16.0, w / std::max(e.max_x - e.min_x, 1e-9), h / std::max(e.max_y - e.min_y, 1e-9)});
  return {((e.min_x + e.max_x) / 2 - (x + w / 2) / k) / kCos48,
          (y + h / 2) / k - (e.min_y + e.max_y) / 2, k};
}

std::string Region(std::string_view code) {
  const auto& m = regionOf();
  auto it = m.find(detail::Lower(code));
  return it == m.end() ? "" : it->second;
}

std::string MainRegion(const std::vector<std::string>& codes) {
  struct Tally {
    std::size_t count = 0;
    std::vector<double> lons;
  };
  std::map<std::string, Tally> tally;
  for (const auto& code : codes) {
    std::string region = Region(code);
    if (region.empty()) continue;
    auto& t = tally[region];
    ++t.count;
    auto [kind, point] = PointOf(code);
    // A code with no point still counts for its region but must not pull the median towards
    // longitude 0.
    if (kind != 0) t.lons.push_back(point.lon);
  }
  if (tally.empty()) return "";
  std::vector<std::tuple<std::size_t, double, std::string>> order;
  for (const auto& [region, t] : tally) order.emplace_back(t.count, median(t.lons), region);
  std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
    // Larger count first, then the more westerly median, then the name, so the order of the input
    // cannot affect the result.
    if (std::get<0>(a) != std::get<0>(b)) return std::get<0>(a) > std::get<0>(b);
    if (std::get<1>(a) != std::get<1>(b)) return std::get<1>(a) < std::get<1>(b);
    return std::get<2>(a) < std::get<2>(b);
  });
  return std::get<2>(order.front());
}

}  // namespace numir::winart
