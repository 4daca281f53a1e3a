/*
 * Checks the built-in art tables, the country raster and land mask, the map fit, and the region
 * and name lookups. Expected counts come from a facts file read through Facts and Fact, which ties
 * the generated data to the figures written beside it, while small hand-made grids from
 * UniformRows and B64 push the decoders to their limits. Tests that watch lazy state, such as
 * whether centres exist or how many decodings ran, create their own Grids, because the shared one
 * may already have been used by another test.
 */
#include "internal/winart/winart.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <set>
#include <sstream>
#include <thread>

#include "internal/base/encoding.h"
#include "internal/base/testing.h"
#include "internal/winart/art_gen.h"
#include "internal/windowsui/paths.h"

namespace winart_test {
using namespace numir::winart;

// The counts that tools/winartgen wrote beside the data it generated.
std::map<std::string, std::string> Facts() {
  std::map<std::string, std::string> out;
  std::istringstream in(numir::base::testing::ReadTestdata("art_facts.txt"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    auto sp = line.find(' ');
    // The value is everything after the first space, so it may itself be a list of codes. A line
    // with no space becomes a key with an empty value.
    out[line.substr(0, sp)] = sp == std::string::npos ? "" : line.substr(sp + 1);
  }
  return out;
}
// The file is read once and kept. A missing key records a failure and returns -1, which no real
// count can equal, so the caller's comparison fails too.
long Fact(const char* key) {
  static const auto facts = Facts();
  auto it = facts.find(key);
  if (it == facts.end()) ADD_FAILURE() << "no fact " << key;
  return it == facts.end() ? -1 : std::stol(it->second);
}

// The toolkit parses the path; the most decimals of its numbers, which the generator rounds.
bool ValidPath(const std::string& d, int* decimals) {
  *decimals = 0;
  // The scan moves one character at a time, so numbers run together are measured separately: in
  // "0.5.75" the first dot gives 1 and the second gives 2. The result goes out through decimals
  // even when the path does not parse.
  for (std::size_t i = 0; i < d.size(); ++i) {
    if (d[i] != '.') continue;
    std::size_t j = i + 1;
    while (j < d.size() && std::isdigit(static_cast<unsigned char>(d[j]))) ++j;
    *decimals = std::max(*decimals, int(j - i - 1));
  }
  return numir::windowsui::ParsePath(d) != nullptr;
}

TEST(ArtTablesTest, IconsComeFromTheirPublishedSources) {
  struct Case {
    const char* name;
    double size;
    const char* source;
  } cases[] = {
      {"back", 16, "ic_fluent_arrow_left_16_regular.svg"},
      {"check", 12, "ic_fluent_checkmark_12_filled.svg"},
      {"check20", 20, "ic_fluent_checkmark_20_regular.svg"},
      {"chev", 12, "ic_fluent_chevron_right_12_regular.svg"},
      {"chev20", 20, "ic_fluent_chevron_right_20_regular.svg"},
      {"chevdown", 12, "ic_fluent_chevron_down_12_regular.svg"},
      {"clock", 20, "ic_fluent_clock_20_regular.svg"},
      {"dismiss", 16, "ic_fluent_dismiss_16_regular.svg"},
      {"download", 20, "ic_fluent_arrow_download_20_regular.svg"},
      {"ext", 16, "ic_fluent_open_16_regular.svg"},
      {"globe", 20, "ic_fluent_globe_20_regular.svg"},
      {"home", 20, "ic_fluent_home_20_regular.svg"},
      {"idcard", 20, "ic_fluent_contact_card_20_regular.svg"},
      {"info", 20, "ic_fluent_info_20_regular.svg"},
      {"lang", 20, "ic_fluent_translate_20_regular.svg"},
      {"laptop", 20, "ic_fluent_laptop_20_regular.svg"},
      {"list", 20, "ic_fluent_text_bullet_list_20_regular.svg"},
      {"mail", 20, "ic_fluent_mail_20_regular.svg"},
      {"palette", 20, "ic_fluent_color_20_regular.svg"},
      {"power", 20, "ic_fluent_power_20_regular.svg"},
      {"route", 20, "ic_fluent_directions_20_regular.svg"},
      {"speaker", 20, "ic_fluent_speaker_2_20_regular.svg"},
      {"speed", 20, "ic_fluent_top_speed_20_regular.svg"},
      {"swap", 20, "ic_fluent_arrow_swap_20_regular.svg"},
      {"timer", 20, "ic_fluent_timer_20_regular.svg"},
      {"tune", 20, "ic_fluent_options_20_regular.svg"},
      {"warn", 20, "ic_fluent_warning_20_regular.svg"},
      {"warnf", 20, "ic_fluent_warning_20_filled.svg"},
      {"wifi", 20, "ic_fluent_wifi_1_20_regular.svg"},
  };
  // With equal counts and every listed name found below, the table can hold no icon that is
  // missing from this list.
  EXPECT_EQ(numir::winart::gen::kIconCount, std::size(cases));
  EXPECT_EQ(long(std::size(cases)), Fact("icons"));
  for (const auto& c : cases) {
    auto icon = IconByName(c.name);
    ASSERT_TRUE(icon) << c.name;
    EXPECT_EQ(icon->size, c.size) << c.name;
    EXPECT_EQ(icon->source, c.source) << c.name;
    ASSERT_EQ(icon->paths.size(), 1u) << c.name;
    EXPECT_FALSE(icon->paths[0].even_odd);
    int dec;
    EXPECT_TRUE(ValidPath(icon->paths[0].d, &dec)) << c.name << ": " << icon->paths[0].d;
    // Icon numbers may keep three decimals; flag paths, drawn in a much larger box of 512, are
    // held to one.
    EXPECT_LE(dec, 3) << c.name;
  }
  EXPECT_FALSE(IconByName("Back"));
  EXPECT_FALSE(IconByName(""));
}

TEST(ArtTablesTest, EveryCodeHasAFlagInThePalette) {
  const std::set<uint32_t> palette = {0xEEEEEE, 0xD80027, 0xFFDA44, 0x0052B4, 0x6DA544,
                                      0x333333, 0x338AF3, 0x496E2D, 0xA2001D, 0xFF9811,
                                      0xACABB1, 0x751A46, 0x002266};
  // Raster cells store indexes into this list, with 0 for no country, so its length and order are
  // part of the data format.
  const auto& list = CodeList();
  ASSERT_EQ(list.size(), 238u);
  EXPECT_EQ(list[0], "");
  EXPECT_TRUE(std::is_sorted(list.begin() + 1, list.end()));
  long paths = 0;
  for (std::size_t i = 1; i < list.size(); ++i) {
    auto flag = FlagFor(list[i]);  // upper case finds the lower-case key
    ASSERT_TRUE(flag) << list[i];
    EXPECT_EQ(flag->size, 512);
    EXPECT_GE(flag->paths.size(), 2u) << list[i];
    EXPECT_LE(flag->paths.size(), 12u) << list[i];
    paths += long(flag->paths.size());
    for (const auto& p : flag->paths) {
      EXPECT_TRUE(palette.count(p.rgb)) << list[i] << std::hex << " 0x" << p.rgb;
      int dec;
      EXPECT_TRUE(ValidPath(p.d, &dec)) << list[i] << ": " << p.d;
      EXPECT_LE(dec, 1) << list[i];
    }
  }
  EXPECT_EQ(paths, Fact("flag_paths"));
  // Returns colours in painting order, which ElementsAre then checks as well as the values. It
  // dereferences the flag directly, so pass it only codes that have one.
  auto colours = [](const char* code) {
    std::vector<uint32_t> out;
    auto flag = FlagFor(code);
    for (const auto& p : flag->paths) out.push_back(p.rgb);
    return out;
  };
  EXPECT_THAT(colours("ru"), testing::ElementsAre(0x0052B4, 0xEEEEEE, 0xD80027));
  EXPECT_THAT(colours("RU"), testing::ElementsAre(0x0052B4, 0xEEEEEE, 0xD80027));
  EXPECT_THAT(colours("de"), testing::ElementsAre(0xFFDA44, 0xD80027, 0x333333));
  EXPECT_THAT(colours("ua"), testing::ElementsAre(0xFFDA44, 0x338AF3));
  EXPECT_FALSE(FlagFor("xx"));
  EXPECT_FALSE(FlagFor("rus"));
}

TEST(ArtTablesTest, RegionsHoldEveryCodeOnce) {
  // The sizes add up to 237, the number of codes, and the loop visits each code, so matching maps
  // leave no code without a region.
  const std::map<std::string, std::size_t> sizes = {
      {"eu", 50}, {"as", 51}, {"af", 58}, {"am", 52}, {"oc", 26}};
  std::map<std::string, std::size_t> seen;
  for (std::size_t i = 1; i < CodeList().size(); ++i) {
    std::string region = Region(CodeList()[i]);
    EXPECT_NE(region, "") << CodeList()[i];
    ++seen[region];
    // Name returns the upper-case code when it finds nothing, and the list is in upper case, so a
    // differing result proves that a name exists.
    EXPECT_NE(Name(CodeList()[i], true), CodeList()[i]) << "no Russian name";
    EXPECT_NE(Name(CodeList()[i], false), CodeList()[i]) << "no English name";
  }
  EXPECT_EQ(seen, sizes);
  EXPECT_EQ(Region("xx"), "");
  EXPECT_EQ(Region("XK"), "eu");
}

// ---- raster and mask ----

long CountBits(const std::vector<uint64_t>& words) {
  long n = 0;
  for (auto w : words) n += __builtin_popcountll(w);
  return n;
}

TEST(CountryRasterTest, DecodersAgreeWithTheGeneratorsFacts) {
  std::string_view ct = numir::winart::gen::kCountryText, lt = numir::winart::gen::kLandText;
  auto shape = [](std::string_view t, const char* chars, const char* breaks, const char* b64,
                  const char* bytes) {
    // These lengths include the line breaks; the joined text below is counted without them.
    EXPECT_EQ(long(t.size()), Fact(chars));
    EXPECT_EQ(long(std::count(t.begin(), t.end(), '\n')), Fact(breaks));
    EXPECT_EQ(t.front(), '\n');
    EXPECT_EQ(t.back(), '\n');
    std::string joined;
    // Starts after the leading newline that was just checked.
    std::size_t start = 1;
    while (start < t.size()) {
      auto nl = t.find('\n', start);
      std::string_view line = t.substr(start, nl - start);
      // Lines hold 96 characters except the last, recognised by its newline being the final
      // character of the text.
      EXPECT_TRUE(line.size() == 96 || nl == t.size() - 1) << "line of " << line.size();
      joined += line;
      start = nl + 1;
    }
    EXPECT_EQ(long(joined.size()), Fact(b64));
    auto decoded = numir::base::Base64Std.Decode(joined);
    // An ASSERT inside a lambda returns from the lambda alone, so a failure in one text still lets
    // the other be examined.
    ASSERT_TRUE(decoded);
    EXPECT_EQ(long(decoded->size()), Fact(bytes));
  };
  shape(ct, "country_text_chars", "country_text_breaks", "country_base64_chars", "country_bytes");
  shape(lt, "land_text_chars", "land_text_breaks", "land_base64_chars", "land_bytes");

  const auto* raster = BuiltinGrids().Raster();
  ASSERT_NE(raster, nullptr);
  ASSERT_EQ(raster->size(), 400000u);
  std::set<uint8_t> owners(raster->begin(), raster->end());
  // The grid has 400 × 1000 cells, and whatever is not 0 belongs to a country.
  EXPECT_EQ(400000 - long(std::count(raster->begin(), raster->end(), 0)), Fact("country_cells"));
  std::string without;
  // Built in list order with single spaces, the same form as the line in the facts file, so the
  // two compare as plain strings.
  for (std::size_t i = 1; i < CodeList().size(); ++i)
    if (!owners.count(uint8_t(i))) without += (without.empty() ? "" : " ") + CodeList()[i];
  EXPECT_EQ(without, Facts()["codes_without_cells"]);
  // One is subtracted for index 0, the cells without a country, which is in the set too.
  EXPECT_EQ(long(owners.size() - 1), Fact("codes_with_cells"));

  const auto* land = BuiltinGrids().Land();
  ASSERT_NE(land, nullptr);
  // The mask packs 64 cells into a word: 800 × 2000 / 64 = 25000.
  ASSERT_EQ(land->size(), 25000u);
  EXPECT_EQ(CountBits(*land), Fact("land_cells"));
}

TEST(CountryRasterTest, AnswersByLongitudeAndLatitude) {
  // Rows start at 84° north and cover 400 × 0.36 = 144 degrees, so the grid ends at 60° south. The
  // cases include both edges, and NaN and infinities, which must give an empty country and no
  // land.
  struct Case {
    double lon, lat;
    std::string country;
    bool land;
  } cases[] = {
      {37.62, 55.76, "RU", true}, {0, 0, "", false},          {2.35, 48.86, "FR", true},
      {-98.0, 39.0, "US", true},  {151.0, -33.8, "AU", true}, {-30, 30, "", false},
      {37.62, 84, "", false},     {-65, -60, "", false},      {NAN, 50, "", false},
      {10, NAN, "", false},       {INFINITY, 50, "", false},  {10, -INFINITY, "", false},
      {-INFINITY, 50, "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CountryAt(c.lon, c.lat), c.country) << c.lon << "," << c.lat;
    EXPECT_EQ(IsLand(c.lon, c.lat), c.land) << c.lon << "," << c.lat;
  }
  // Column 0 begins at 180° west; 180, 540 and -180 all land there. Chukotka reaches it.
  const auto* raster = BuiltinGrids().Raster();
  ASSERT_NE(raster, nullptr);
  const double lat = 67.5;
  // (84 - 67.5) / 0.36 is 45.8, so this is row 45, and its column 0 sits at index 45000.
  const int row = int((84 - lat) / kRasterCell);
  ASSERT_NE((*raster)[row * kRasterCols], 0) << "no country in column 0 at this latitude";
  const std::string west = CodeList()[(*raster)[row * kRasterCols]];
  for (double lon : {-180.0, 180.0, 540.0, -540.0}) {
    EXPECT_EQ(CountryAt(lon, lat), west) << lon;
    EXPECT_EQ(IsLand(lon, lat), IsLand(-180, lat)) << lon;
  }
  // 359.9 / 0.36 is 999.7, which falls in column 999, the last one.
  EXPECT_NE(CountryAt(179.9, lat), "") << "the cell west of the meridian is a different column";
}

TEST(CountryRasterTest, PointsAreHandPlacedOrCellCentres) {
  EXPECT_EQ(PointOf("de"), (std::pair<int, LatLon>{1, {49.45, 11.08}}));
  EXPECT_EQ(PointOf("DE"), PointOf("de"));
  EXPECT_EQ(PointOf("mc").first, 1);
  EXPECT_EQ(PlaceOf("RU"), (LatLon{55.76, 37.62}));
  // PlaceOf reports hand-placed points alone; Fiji has a computed centre, so PointOf finds it and
  // PlaceOf does not.
  EXPECT_FALSE(PlaceOf("fj"));
  // A code without a hand-placed point has a centre exactly when it owns a cell in the committed
  // data (the facts file lists those that own none; Kiribati among them today).
  const std::string without = " " + Facts()["codes_without_cells"] + " ";
  // The padding spaces let a code match as a whole word even at either end of the list.
  const bool ki_owns = without.find(" KI ") == std::string::npos;
  EXPECT_EQ(PointOf("ki").first, ki_owns ? 2 : 0);
  if (!ki_owns) {
    EXPECT_EQ(PointOf("ki").second, LatLon{});
  }
  EXPECT_EQ(PointOf("xx"), (std::pair<int, LatLon>{0, {}}));
  // Fiji straddles 180°: the circular mean keeps its centre on one of its own cells out there.
  auto [kind, fj] = PointOf("fj");
  EXPECT_EQ(kind, 2);
  EXPECT_GT(std::abs(fj.lon), 170);
  EXPECT_EQ(CountryAt(fj.lon, fj.lat), "FJ");
  // Inverts the cell-centre formula. A cell's centre lies half a cell from its edges, so after
  // subtracting 0.5 both values must be whole numbers.
  double row = (84 - fj.lat) / kRasterCell - 0.5, col = (fj.lon + 180) / kRasterCell - 0.5;
  EXPECT_NEAR(row, std::round(row), 1e-6);
  EXPECT_NEAR(col, std::round(col), 1e-6);
  // Every country that owns a cell has a centre inside itself.
  for (std::size_t i = 1; i < CodeList().size(); ++i) {
    const auto& code = CodeList()[i];
    if (without.find(" " + code + " ") != std::string::npos || PlaceOf(code)) continue;
    auto [k, p] = PointOf(code);
    EXPECT_EQ(k, 2) << code;
    // An average over scattered islands or a curved border can fall in the sea or in a neighbour,
    // so the centre is looked up again and must return its own code.
    EXPECT_EQ(CountryAt(p.lon, p.lat), code) << code;
  }
}

TEST(CountryRasterTest, OnlyTwoLetterCodesBuildCentres) {
  // A fresh object is needed, and the order of calls matters: the first three lookups must leave
  // the centres unbuilt, and only "fj" may trigger them.
  Grids grids(numir::winart::gen::kCountryText, numir::winart::gen::kLandText);
  EXPECT_EQ(grids.PointOf("fji").first, 0);
  EXPECT_EQ(grids.PointOf("").first, 0);
  EXPECT_EQ(grids.PointOf("de").first, 1);
  EXPECT_FALSE(grids.CentresBuilt());
  EXPECT_EQ(grids.PointOf("fj").first, 2);
  EXPECT_TRUE(grids.CentresBuilt());
}

TEST(CountryRasterTest, ConcurrentFirstCallersShareOneDecoding) {
  Grids grids(numir::winart::gen::kCountryText, numir::winart::gen::kLandText);
  constexpr int kThreads = 16;
  // Sized before the threads start, so each thread writes its own element and nothing is
  // reallocated; no lock is needed.
  std::vector<const void*> rasters(kThreads), lands(kThreads);
  std::vector<std::pair<int, LatLon>> points(kThreads);
  {
    // The jthreads join when this block ends, so all writes are finished before the results are
    // read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        points[t] = grids.PointOf("fj");
        rasters[t] = grids.Raster();
        lands[t] = grids.Land();
      });
  }
  // One decoding for the raster and one for the mask, although 16 threads asked for both. The
  // IsLand call that follows must reuse the mask and leave the count at 2.
  EXPECT_EQ(grids.Decodings(), 2);
  EXPECT_TRUE(grids.IsLand(37.62, 55.76));
  EXPECT_EQ(grids.Decodings(), 2);
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_NE(rasters[t], nullptr);
    // Equal addresses show that the threads received the same stored grid and not equal copies.
    EXPECT_EQ(rasters[t], rasters[0]);
    EXPECT_EQ(lands[t], lands[0]);
    EXPECT_EQ(points[t], PointOf("fj"));
  }
}

// Wraps the Base64 in newlines, as the generated texts are.
std::string B64(const std::vector<uint8_t>& bytes) {
  return "\n" + numir::base::Base64Std.Encode(std::span<const uint8_t>(bytes)) + "\n";
}
// Rows of the country raster, each a single run of one index.
std::vector<uint8_t> UniformRows(int rows, uint8_t index) {
  std::vector<uint8_t> out;
  // Run lengths are varints, seven bits per byte with the low bits first: 0xE8 0x07 is 104 + 7 ×
  // 128 = 1000, a full row.
  for (int r = 0; r < rows; ++r) out.insert(out.end(), {index, 0xE8, 0x07});  // 1000
  return out;
}

TEST(CountryRasterTest, DecodersRefuseBadInput) {
  auto full = UniformRows(400, 5);
  auto short_rows = UniformRows(399, 5);
  // The last row gets a length that goes on for eleven bytes. The ten 0xFF bytes alone carry 70
  // bits, more than a 64-bit value can hold.
  auto past64 = UniformRows(399, 5);
  past64.push_back(5);
  for (int i = 0; i < 10; ++i) past64.push_back(0xFF);
  past64.push_back(0x01);
  auto cut_pair = UniformRows(399, 5);
  cut_pair.push_back(5);  // index without its length
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  } cases[] = {
      {"full", B64(full), true},
      {"bytes left over", B64([&] {
         // A byte after the last complete row is ignored, so this input still decodes.
         auto v = full;
         v.push_back(9);
         return v;
       }()),
       true},
      {"not base64", "\n!!!!\n", false},
      {"bad padding", B64(full).substr(0, B64(full).size() - 2) + "=\n", false},
      {"rows end early", B64(short_rows), false},
      {"pair cut", B64(cut_pair), false},
      {"varint past 64 bits", B64(past64), false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    auto cells = decodeCountries(c.text);
    EXPECT_EQ(cells.has_value(), c.ok) << c.name;
    Grids grids(c.text, c.text);
    // In the good grids every cell holds index 5, so any position inside the grid gives that code.
    EXPECT_EQ(grids.CountryAt(37.62, 55.76), c.ok ? CodeList()[5] : "") << c.name;
    // Without a raster only the hand-placed points remain.
    EXPECT_EQ(grids.PointOf("de").first, 1) << c.name;
    // "AI" is entry 5 of the sorted list (AD, AE, AF, AG, AI), so it owns the whole grid when
    // decoding succeeds and has no centre when it fails.
    EXPECT_EQ(grids.PointOf("ai").first, c.ok ? 2 : 0) << c.name;
    // The same text also serves as the land text. Even the full one has runs of only 400 × (5 +
    // 1000) = 402000 cells against the 1600000 a mask needs, so there is no land.
    EXPECT_FALSE(grids.IsLand(37.62, 55.76)) << c.name;
  }
  EXPECT_FALSE(decodeLand("\n!!!!\n"));
  EXPECT_FALSE(decodeLand(B64({0xE8, 0x07})));  // one row of 800
}

TEST(CountryRasterTest, RunsAreCutAtTheirRowsEnd) {
  // Row 0: index 3 for 10 cells, then index 4 for "5000" cells, cut at the row's end; every
  // further row a single run of index 0.
  std::vector<uint8_t> bytes = {3, 10, 4, 0x88, 0x27};
  auto rest = UniformRows(399, 0);
  bytes.insert(bytes.end(), rest.begin(), rest.end());
  auto cells = decodeCountries(B64(bytes));
  ASSERT_TRUE(cells);
  // After the first run 990 cells remain in row 0. The second length, 0x88 0x27, is 8 + 39 × 128 =
  // 5000 and must fill cells 10 to 999 and stop.
  EXPECT_EQ((*cells)[9], 3);
  EXPECT_EQ((*cells)[10], 4);
  EXPECT_EQ((*cells)[999], 4);
  EXPECT_EQ((*cells)[1000], 0) << "a run carried into the next row";

  // Land: row 0 starts with land (a sea run of 0), 3 land cells, then sea to the end; a huge
  // land run in row 1 stops at its end.
  std::vector<uint8_t> land = {0, 3, 0xCD, 0x0F};  // 0 sea, 3 land, 1997 sea
  // 0xFF 0xFF 0x03 is 127 + 127 × 128 + 3 × 16384 = 65535, enough for more than 32 rows if it were
  // not cut.
  land.insert(land.end(), {0, 0xFF, 0xFF, 0x03});  // row 1: all land (cut at 2000)
  for (int r = 2; r < 800; ++r) land.insert(land.end(), {0xD0, 0x0F});  // 2000 sea
  auto words = decodeLand(B64(land));
  ASSERT_TRUE(words);
  EXPECT_EQ(CountBits(*words), 3 + 2000);
  // The lowest bit is the westernmost cell, so three land cells followed by sea read as binary
  // 0111.
  EXPECT_EQ((*words)[0] & 0xF, 0x7u);
  Grids grids(B64(bytes), B64(land));
  // With cells of 0.18° these probes hit row 0 column 0 (land), row 0 column 3 (the first sea
  // cell), row 1 column 1999 (the end of the cut run) and row 2 (sea again).
  EXPECT_TRUE(grids.IsLand(-180, 83.95));
  EXPECT_FALSE(grids.IsLand(-179.4, 83.95));
  EXPECT_TRUE(grids.IsLand(179.95, 83.8));
  EXPECT_FALSE(grids.IsLand(0, 83.6));
}

// ---- fit, regions and names ----

TEST(MapFitTest, FitsPointsIntoTheMap) {
  EXPECT_EQ(Fit({}).lon0, -13);
  EXPECT_EQ(Fit({}).lat0, 62.5);
  EXPECT_EQ(Fit({}).k, 16);
  auto near = [](std::pair<double, double> got, double x, double y) {
    EXPECT_NEAR(got.first, x, 1e-9);
    EXPECT_NEAR(got.second, y, 1e-9);
  };
  View one = Fit({{55.76, 37.62}});
  EXPECT_EQ(one.k, 16);
  near(one.Project({55.76, 37.62}), 173.4, 188.8);
  // Two identical points have no extent, so they are placed like a single one.
  View same = Fit({{10, 20}, {10, 20}});
  near(same.Project({10, 20}), 173.4, 188.8);
  // The width limits the scale here. The points lie 100° apart around longitude 0, so (40, 0) is
  // the centre and must land on the anchor for spread points.
  View two = Fit({{40, -50}, {40, 50}});
  EXPECT_NEAR(two.k, 230 / (100 * std::cos(48 * std::numbers::pi / 180)), 1e-9);
  near(two.Project({40, 0}), 215.7, 198.4);
  View tall = Fit({{-40, 0}, {60, 1}});
  // The height limits the scale: 190 / 100 = 1.9.
  EXPECT_NEAR(tall.k, 1.9, 1e-12);
  LatLon back = two.Unproject(100, 50);
  near(two.Project(back), 100, 50);

  // A box of zero width makes FitBox fall back to Fit.
  View fallback = FitBox({{55.76, 37.62}}, 0, 0, 0, 100);
  EXPECT_EQ(fallback.k, one.k);
  EXPECT_EQ(fallback.lon0, one.lon0);
  View box = FitBox({{55.76, 37.62}}, 10, 20, 300, 100);
  EXPECT_EQ(box.k, 16);
  // The centre of the box: 10 + 300 / 2 = 160 and 20 + 100 / 2 = 70.
  near(box.Project({55.76, 37.62}), 160, 70);
  View wide = FitBox({{0, -10}, {0, 10}}, 0, 0, 100, 100);
  // 20° of longitude is about 13.4 units wide, so the scale is about 7.5, below the cap of 16.
  EXPECT_NEAR(wide.k, 100 / (20 * kCos48), 1e-9);
  near(wide.Project({0, 0}), 50, 50);
}

TEST(MapFitTest, MainRegionCountsThenMedianLongitude) {
  struct Case {
    std::vector<std::string> codes;
    std::string want;
  } cases[] = {
      {{"ru", "de", "fr", "jp"}, "eu"},
      {{"jp", "us"}, "am"},
      {{"us", "jp"}, "am"},
      {{"xx", "zz"}, ""},
      {{}, ""},
      {{"jp", "jp", "us"}, "as"},
      {{"JP", "US", "xx"}, "am"},
      // Andorra and Antigua have no hand-placed point and own no cell (see the facts file): both
      // medians are 0 and the region's name decides.
      {{"ad", "ag"}, "am"},
      {{"ag", "ad"}, "am"},
  };
  // One "jp" and one "us" tie on count, and the lower median longitude picks "am" whichever comes
  // first. Repeats count each time, so two "jp" outvote one "us".
  for (const auto& c : cases)
    EXPECT_EQ(MainRegion(c.codes), c.want) << testing::PrintToString(c.codes);
}

TEST(MapFitTest, NamesAndTheirAccusatives) {
  struct Case {
    const char* code;
    bool ru;
    const char* name;
    const char* via;
  } cases[] = {
      {"DE", false, "Germany", "Germany"},
      {"ru", true, "Россия", "Россию"},
      {"pl", true, "Польша", "Польшу"},
      {"kr", true, "Южная Корея", "Южную Корею"},
      {"us", true, "США", "США"},
      {"cy", true, "Кипр", "Кипр"},
      {"by", true, "Беларусь", "Беларусь"},
      {"md", true, "Молдова", "Молдову"},
      {"ws", true, "Самоа", "Самоа"},
      {"ni", true, "Никарагуа", "Никарагуа"},
      {"ru", false, "Russia", "Russia"},
      {"kr", false, "South Korea", "South Korea"},
      {"xx", true, "XX", "XX"},
      {"gb", true, "Великобритания", "Великобританию"},
      {"cz", true, "Чехия", "Чехию"},
  };
  // The cases walk through the branches of NameVia: English unchanged, the irregular list (kr),
  // the two-letter endings (ru), a consonant before "а" (pl), a vowel before it (ws), no matching
  // rule (cy) and an unknown code (xx).
  for (const auto& c : cases) {
    EXPECT_EQ(Name(c.code, c.ru), c.name) << c.code;
    EXPECT_EQ(NameVia(c.code, c.ru), c.via) << c.code;
  }
}

}  // namespace winart_test
