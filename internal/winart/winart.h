// The desktop application's map art and geography, built into the program: line icons, round
// flags, country names, hand-placed city points, continent regions, a country raster and a land
// mask, and the map projection. Everything is read-only once built; any thread may call.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace numir::winart {

struct IconPath {
  bool even_odd = false;
  std::string d;
};
struct Icon {
  double size = 0;     // design box
  std::string source;  // file name of the published icon
  std::vector<IconPath> paths;
};
struct FlagPath {
  uint32_t rgb = 0;  // 0xRRGGBB
  std::string d;
};
struct Flag {
  double size = 0;
  std::vector<FlagPath> paths;  // painted in order
};
struct LatLon {
  double lat = 0;
  double lon = 0;
  bool operator==(const LatLon&) const = default;
};

std::optional<Icon> IconByName(std::string_view name);
std::optional<Flag> FlagFor(std::string_view code);

// ---- country raster and land mask ----

inline constexpr int kRasterRows = 400, kRasterCols = 1000;
inline constexpr int kLandRows = 800, kLandCols = 2000;
inline constexpr double kRasterCell = 0.36, kLandCell = 0.18;

// The 238 entries of the raster's code list: "" then the 237 codes in upper case, sorted.
const std::vector<std::string>& CodeList();
LatLon cellCentre(int row, int col);

// The grids' decoders; nullopt when the text is not Base64 or its runs end before the last row.
std::optional<std::vector<uint8_t>> decodeCountries(std::string_view text);
std::optional<std::vector<uint64_t>> decodeLand(std::string_view text);

// The grids of one pair of texts, each decoded once on first use (concurrent first callers wait
// for one decoding), and the centres built once from the raster.
class Grids {
 public:
  Grids(std::string_view country_text, std::string_view land_text)
      : country_text_(country_text), land_text_(land_text) {}
  std::string CountryAt(double lon, double lat) const;
  bool IsLand(double lon, double lat) const;
  std::pair<int, LatLon> PointOf(std::string_view code) const;
  // nullptr when the text did not decode.
  const std::vector<uint8_t>* Raster() const;
  const std::vector<uint64_t>* Land() const;
  bool CentresBuilt() const { return centres_built_.load(); }
  // How many grid decodings ran: at most one per grid, whoever called first.
  int Decodings() const { return decodings_.load(); }

 private:
  const std::map<std::string, LatLon, std::less<>>& Centres() const;

  std::string country_text_, land_text_;
  mutable std::once_flag raster_once_, land_once_, centres_once_;
  mutable std::optional<std::vector<uint8_t>> raster_;
  mutable std::optional<std::vector<uint64_t>> land_;
  mutable std::map<std::string, LatLon, std::less<>> centres_;
  mutable std::atomic<bool> centres_built_{false};
  mutable std::atomic<int> decodings_{0};
};

// The program's own grids.
const Grids& BuiltinGrids();

std::string CountryAt(double lon, double lat);
bool IsLand(double lon, double lat);
// Kind 1: the hand-placed point; 2: the centre computed from the raster; 0: neither (zero point).
std::pair<int, LatLon> PointOf(std::string_view code);
std::optional<LatLon> PlaceOf(std::string_view code);

// ---- map fit, regions and names ----

extern const double kCos48;

struct View {
  double lon0 = 0, lat0 = 0, k = 0;
  std::pair<double, double> Project(LatLon p) const;
  LatLon Unproject(double x, double y) const;
};

View Fit(const std::vector<LatLon>& points);
View FitBox(const std::vector<LatLon>& points, double x, double y, double w, double h);
std::string Region(std::string_view code);
std::string MainRegion(const std::vector<std::string>& codes);
std::string Name(std::string_view code, bool ru);
std::string NameVia(std::string_view code, bool ru);

namespace detail {
std::string Lower(std::string_view s);
std::string Upper(std::string_view s);
// The five region lists, by region name.
const std::vector<std::pair<std::string, std::string>>& RegionLists();
}  // namespace detail

}  // namespace numir::winart
