#include <algorithm>
#include <cmath>
#include <numbers>

#include "internal/base/encoding.h"
#include "internal/winart/art_gen.h"
#include "internal/winart/winart.h"

namespace numir::winart {
namespace {

struct PlaceRow {
  const char* code;
  double lat, lon;
};
constexpr PlaceRow kPlaces[] = {
    {"ae", 25.2, 55.27},   {"al", 41.33, 19.82},   {"am", 40.18, 44.51},   {"ar", -34.6, -58.38},
    {"at", 48.21, 16.37},  {"au", -33.87, 151.21}, {"az", 40.41, 49.87},   {"ba", 43.86, 18.41},
    {"be", 50.85, 4.35},   {"bg", 42.7, 23.32},    {"br", -23.55, -46.63}, {"by", 53.9, 27.56},
    {"ca", 43.65, -79.38}, {"ch", 47.37, 8.54},    {"cl", -33.45, -70.67}, {"co", 4.71, -74.07},
    {"cy", 35.17, 33.36},  {"cz", 50.08, 14.44},   {"de", 49.45, 11.08},   {"dk", 55.68, 12.57},
    {"ee", 59.44, 24.75},  {"eg", 30.04, 31.24},   {"es", 40.42, -3.7},    {"fi", 60.17, 24.94},
    {"fr", 50.69, 3.17},   {"gb", 51.51, -0.13},   {"ge", 41.72, 44.79},   {"gr", 37.98, 23.73},
    {"hk", 22.32, 114.17}, {"hr", 45.81, 15.98},   {"hu", 47.5, 19.04},    {"id", -6.21, 106.85},
    {"ie", 53.35, -6.26},  {"il", 32.09, 34.78},   {"in", 19.08, 72.88},   {"is", 64.15, -21.94},
    {"it", 45.46, 9.19},   {"jp", 35.68, 139.69},  {"kg", 42.87, 74.59},   {"kr", 37.57, 126.98},
    {"kz", 43.24, 76.89},  {"lt", 54.69, 25.28},   {"lu", 49.61, 6.13},    {"lv", 56.95, 24.11},
    {"mc", 43.74, 7.42},   {"md", 47.01, 28.86},   {"me", 42.44, 19.26},   {"mk", 41.99, 21.43},
    {"mt", 35.9, 14.51},   {"mx", 19.43, -99.13},  {"my", 3.14, 101.69},   {"ng", 6.52, 3.38},
    {"nl", 52.37, 4.9},    {"no", 59.91, 10.75},   {"nz", -36.85, 174.76}, {"ph", 14.6, 120.98},
    {"pl", 52.23, 21.01},  {"pt", 38.72, -9.14},   {"ro", 44.43, 26.1},    {"rs", 44.79, 20.45},
    {"ru", 55.76, 37.62},  {"se", 59.33, 18.07},   {"sg", 1.35, 103.82},   {"si", 46.06, 14.51},
    {"sk", 48.15, 17.11},  {"th", 13.76, 100.5},   {"tr", 41.01, 28.98},   {"tw", 25.03, 121.57},
    {"ua", 50.45, 30.52},  {"us", 40.71, -74.01},  {"uz", 41.3, 69.24},    {"vn", 10.82, 106.63},
    {"za", -26.2, 28.05},
};

const std::map<std::string, LatLon, std::less<>>& placePoints() {
  static const std::map<std::string, LatLon, std::less<>> m = [] {
    std::map<std::string, LatLon, std::less<>> out;
    for (const auto& p : kPlaces) out.emplace(p.code, LatLon{p.lat, p.lon});
    return out;
  }();
  return m;
}

// Base64 after every white-space character is removed; nullopt when it does not decode.
std::optional<base::Bytes> gridBytes(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  for (char c : text)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f') clean += c;
  auto bytes = base::Base64Std.Decode(clean);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// One unsigned varint at *pos; false at the end of the input or past 64 bits.
bool gridVarint(const base::Bytes& in, std::size_t* pos, uint64_t* out) {
  uint64_t v = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (*pos >= in.size()) return false;
    uint8_t b = in[(*pos)++];
    if (shift == 63 && b > 1) return false;
    v |= uint64_t(b & 0x7f) << shift;
    if (!(b & 0x80)) {
      *out = v;
      return true;
    }
  }
  return false;
}

double normalLon(double lon) {
  double l = std::fmod(lon + 180, 360);
  if (l < 0) l += 360;
  return l;
}

}  // namespace

const std::vector<std::string>& CodeList() {
  static const std::vector<std::string> list = [] {
    std::vector<std::string> out{""};
    for (const auto& [region, text] : detail::RegionLists()) {
      std::size_t start = 0;
      while (start < text.size()) {
        std::size_t sp = text.find(' ', start);
        if (sp == std::string::npos) sp = text.size();
        out.push_back(detail::Upper(text.substr(start, sp - start)));
        start = sp + 1;
      }
    }
    std::sort(out.begin() + 1, out.end());
    return out;
  }();
  return list;
}

LatLon cellCentre(int row, int col) {
  return {84 - (row + 0.5) * kRasterCell, (col + 0.5) * kRasterCell - 180};
}

std::optional<std::vector<uint8_t>> decodeCountries(std::string_view text) {
  auto in = gridBytes(text);
  if (!in) return std::nullopt;
  std::vector<uint8_t> cells(std::size_t(kRasterRows) * kRasterCols, 0);
  std::size_t pos = 0;
  for (int row = 0; row < kRasterRows; ++row) {
    uint64_t col = 0;
    while (col < uint64_t(kRasterCols)) {
      if (pos >= in->size()) return std::nullopt;
      uint8_t index = (*in)[pos++];
      uint64_t len;
      if (!gridVarint(*in, &pos, &len)) return std::nullopt;
      uint64_t end = std::min<uint64_t>(kRasterCols, col + std::min<uint64_t>(len, kRasterCols));
      std::fill(cells.begin() + std::ptrdiff_t(row * kRasterCols + col),
                cells.begin() + std::ptrdiff_t(row * kRasterCols + end), index);
      col = end;
    }
  }
  return cells;
}

std::optional<std::vector<uint64_t>> decodeLand(std::string_view text) {
  auto in = gridBytes(text);
  if (!in) return std::nullopt;
  std::vector<uint64_t> words(std::size_t(kLandRows) * kLandCols / 64, 0);
  std::size_t pos = 0;
  for (int row = 0; row < kLandRows; ++row) {
    uint64_t col = 0;
    bool land = false;
    while (col < uint64_t(kLandCols)) {
      uint64_t len;
      if (!gridVarint(*in, &pos, &len)) return std::nullopt;
      uint64_t end = std::min<uint64_t>(kLandCols, col + std::min<uint64_t>(len, kLandCols));
      if (land)
        for (uint64_t c = col; c < end; ++c) {
          uint64_t bit = uint64_t(row) * kLandCols + c;
          words[bit / 64] |= uint64_t(1) << (bit % 64);
        }
      col = end;
      land = !land;
    }
  }
  return words;
}

const std::vector<uint8_t>* Grids::Raster() const {
  std::call_once(raster_once_, [&] {
    ++decodings_;
    raster_ = decodeCountries(country_text_);
  });
  return raster_ ? &*raster_ : nullptr;
}

const std::vector<uint64_t>* Grids::Land() const {
  std::call_once(land_once_, [&] {
    ++decodings_;
    land_ = decodeLand(land_text_);
  });
  return land_ ? &*land_ : nullptr;
}

std::string Grids::CountryAt(double lon, double lat) const {
  const auto* raster = Raster();
  // NaN fails every comparison, so it is refused here rather than reaching the casts below.
  if (!raster || !(lat < 84 && lat > -60) || !std::isfinite(lon)) return "";
  double l = normalLon(lon);
  double r = (84 - lat) / kRasterCell, c = l / kRasterCell;
  if (!(r < kRasterRows) || !(c < kRasterCols)) return "";
  std::size_t index = (*raster)[std::size_t(r) * kRasterCols + std::size_t(c)];
  const auto& list = CodeList();
  if (index == 0 || index >= list.size()) return "";
  return list[index];
}

bool Grids::IsLand(double lon, double lat) const {
  const auto* land = Land();
  if (!land || !(lat < 84 && lat > -60) || !std::isfinite(lon)) return false;
  double l = normalLon(lon);
  double r = (84 - lat) / kLandCell, c = l / kLandCell;
  if (!(r < kLandRows) || !(c < kLandCols)) return false;
  uint64_t bit = uint64_t(r) * kLandCols + uint64_t(c);
  return ((*land)[bit / 64] >> (bit % 64)) & 1;
}

const std::map<std::string, LatLon, std::less<>>& Grids::Centres() const {
  std::call_once(centres_once_, [&] {
    const auto* raster = Raster();
    centres_built_ = true;
    if (!raster) return;
    const auto& list = CodeList();
    const std::size_t n = list.size();
    std::vector<double> lat_sum(n), sin_sum(n), cos_sum(n);
    std::vector<std::size_t> count(n);
    constexpr double rad = std::numbers::pi / 180;
    for (int row = 0; row < kRasterRows; ++row)
      for (int col = 0; col < kRasterCols; ++col) {
        std::size_t i = (*raster)[std::size_t(row) * kRasterCols + col];
        if (i == 0 || i >= n) continue;
        LatLon c = cellCentre(row, col);
        lat_sum[i] += c.lat;
        sin_sum[i] += std::sin(c.lon * rad);
        cos_sum[i] += std::cos(c.lon * rad);
        ++count[i];
      }
    std::vector<double> mean_lat(n), mean_lon(n), best(n, INFINITY);
    std::vector<LatLon> kept(n);
    for (std::size_t i = 1; i < n; ++i) {
      if (count[i] == 0) continue;
      mean_lat[i] = lat_sum[i] / double(count[i]);
      mean_lon[i] = std::atan2(sin_sum[i], cos_sum[i]) / rad;
    }
    for (int row = 0; row < kRasterRows; ++row)
      for (int col = 0; col < kRasterCols; ++col) {
        std::size_t i = (*raster)[std::size_t(row) * kRasterCols + col];
        if (i == 0 || i >= n) continue;
        LatLon c = cellCentre(row, col);
        double dlon = std::fmod(c.lon - mean_lon[i] + 540, 360) - 180;
        double dlat = c.lat - mean_lat[i];
        double x = std::cos(mean_lat[i] * rad) * dlon;
        double dist = x * x + dlat * dlat;
        if (dist < best[i]) {
          best[i] = dist;
          kept[i] = c;
        }
      }
    for (std::size_t i = 1; i < n; ++i)
      if (count[i] > 0) centres_.emplace(list[i], kept[i]);
  });
  return centres_;
}

std::pair<int, LatLon> Grids::PointOf(std::string_view code) const {
  if (auto p = PlaceOf(code)) return {1, *p};
  if (code.size() == 2) {
    const auto& centres = Centres();
    auto it = centres.find(detail::Upper(code));
    if (it != centres.end()) return {2, it->second};
  }
  return {0, LatLon{}};
}

const Grids& BuiltinGrids() {
  static const Grids grids(gen::kCountryText, gen::kLandText);
  return grids;
}

std::string CountryAt(double lon, double lat) { return BuiltinGrids().CountryAt(lon, lat); }
bool IsLand(double lon, double lat) { return BuiltinGrids().IsLand(lon, lat); }
std::pair<int, LatLon> PointOf(std::string_view code) { return BuiltinGrids().PointOf(code); }

std::optional<LatLon> PlaceOf(std::string_view code) {
  const auto& m = placePoints();
  auto it = m.find(detail::Lower(code));
  if (it == m.end()) return std::nullopt;
  return it->second;
}

}  // namespace numir::winart
