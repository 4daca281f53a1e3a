/*
 * Checks the two token records against a table of design values, the flag and icon caches by entry
 * counts and pointers, and the painters by the text lines a RecordingCanvas logs for their calls.
 * Tests whose result depends on the palette set the theme mode before they paint and reset it at
 * the end, because that mode outlives a test. Cache sizes are compared as differences, since other
 * tests in the same process may already have filled the caches.
 */
#include "cmd/numir-app/draw/kit.h"

#include <gtest/gtest.h>

#include <variant>

#include "internal/winart/winart.h"
#include "internal/windowsui/theme.h"

namespace numir::app {
namespace kit_test {

using windowsui::RecordingCanvas;

// #RRGGBB written as the design gives it, swapped here on its own.
Colorref hex(const char* s) {
  // The + 1 steps over the leading #, so the text must have that sign and then six hex digits.
  uint32_t v = static_cast<uint32_t>(std::stoul(s + 1, nullptr, 16));
  // Red and blue trade places and green stays: #0A0B11 becomes 0x110B0A. The first shift needs no
  // mask because six digits leave nothing above red.
  return (v >> 16) | (v & 0xFF00) | ((v & 0xFF) << 16);
}

std::vector<std::string> Lines(const RecordingCanvas& c) { return c.Calls(); }

// Counts the calls that start with the prefix; rfind from position 0 can match only there. Fields
// left off the end of the prefix are free to vary.
size_t Count(const RecordingCanvas& c, const std::string& prefix) {
  size_t n = 0;
  for (const auto& l : c.Calls()) n += l.rfind(prefix, 0) == 0;
  return n;
}

TEST(Tokens, BothRecordsValueForValue) {
  using C = Colorref tokens::*;
  using F = double tokens::*;
  // A row reaches its field through a member pointer, and the variant's alternative decides
  // whether the text is read as a colour or a number. A field added to tokens is checked only once
  // it has a row here.
  struct Row {
    const char* name;
    std::variant<C, F> field;
    const char *dark, *light;  // colours as #RRGGBB, numbers as text
  } rows[] = {
      {"surface", &tokens::surface, "#0A0B11", "#F1F3F8"}, {"group", &tokens::group, "#1A1D28", "#FFFFFF"},
      {"tp", &tokens::tp, "#E9EBF4", "#12141F"},           {"ts", &tokens::ts, "#9AA0B6", "#454B60"},
      {"tt", &tokens::tt, "#7F86A0", "#60667C"},           {"ttCard", &tokens::ttCard, "#9399B0", "#555B70"},
      {"accent", &tokens::accent, "#8F94FF", "#3A3FBF"},   {"accentSoft", &tokens::accentSoft, "#1B1D33", "#E7E9FA"},
      {"outline", &tokens::outline, "#232637", "#D8DCE8"}, {"outlineStrong", &tokens::outlineStrong, "#333853", "#C3C9DA"},
      {"ok", &tokens::ok, "#4FC98C", "#1B7A54"},           {"warn", &tokens::warn, "#E0A85C", "#8A5200"},
      {"pathDirect", &tokens::pathDirect, "#858BA2", "#767D93"}, {"pathNumir", &tokens::pathNumir, "#9CA1FF", "#4A50D8"},
      {"solid", &tokens::solid, "#4A50D8", "#3A3FBF"},     {"ink", &tokens::ink, "#FFFFFF", "#12141F"},
      {"hairA", &tokens::hairA, "0.08", "0.1"},            {"cardFill", &tokens::cardFill, "#FFFFFF", "#FFFFFF"},
      {"cardA", &tokens::cardA, "0.05", "0.78"},           {"cardRimA", &tokens::cardRimA, "0.08", "0.09"},
      {"cardTopA", &tokens::cardTopA, "0.07", "0"},        {"chipFill", &tokens::chipFill, "#141622", "#FFFFFF"},
      {"chipA", &tokens::chipA, "0.78", "0.9"},            {"mchipA", &tokens::mchipA, "0.72", "0.9"},
      {"chipRimA", &tokens::chipRimA, "0.12", "0.14"},     {"cometCore", &tokens::cometCore, "#FFFFFF", "#2B2F9E"},
      {"tintA", &tokens::tintA, "#5B60F0", "#3A3FBF"},     {"tintB", &tokens::tintB, "#5C55E6", "#4A47D6"},
      {"tintAA", &tokens::tintAA, "0.6", "0.94"},          {"tintBA", &tokens::tintBA, "0.56", "0.94"},
      {"glassA", &tokens::glassA, "0.1", "0.86"},          {"inner", &tokens::inner, "#5B60F0", "#3A3FBF"},
      {"innerA", &tokens::innerA, "0.5", "0.32"},          {"edgeHiA", &tokens::edgeHiA, "0.3", "1"},
      {"rimLitA", &tokens::rimLitA, "0.5", "0.55"},        {"rimTintHiA", &tokens::rimTintHiA, "0.5", "0.55"},
      {"rimTintLoA", &tokens::rimTintLoA, "0.14", "0.12"}, {"sheenA", &tokens::sheenA, "0.04", "0.55"},
      {"sheenTintA", &tokens::sheenTintA, "0.16", "0.1"},  {"underA", &tokens::underA, "0.16", "0.14"},
      {"glowR", &tokens::glowR, "300", "150"},             {"litR", &tokens::litR, "175", "96"},
      {"litK", &tokens::litK, "0.55", "0.42"},             {"glowOn", &tokens::glowOn, "0.26", "0.13"},
      {"glowGo", &tokens::glowGo, "0.1", "0.05"},          {"glowOff", &tokens::glowOff, "0.05", "0"},
      {"glowHeld", &tokens::glowHeld, "0.04", "0"},        {"tickInk", &tokens::tickInk, "#0A0B11", "#FFFFFF"},
      {"rowSub", &tokens::rowSub, "#8B91A9", "#555B70"},   {"dashed", &tokens::dashed, "#6B7186", "#7D8498"},
      {"chev", &tokens::chev, "#8B91A9", "#555B70"},       {"toggleOn", &tokens::toggleOn, "#5359E2", "#3A3FBF"},
  };
  for (const auto& r : rows) {
    for (const tokens* t : {&darkTokens(), &lightTokens()}) {
      // The record's own dark flag picks the column, so the flags themselves are checked
      // separately after the loop.
      const char* want = t->dark ? r.dark : r.light;
      if (auto* c = std::get_if<C>(&r.field)) {
        EXPECT_EQ(t->**c, hex(want)) << r.name << (t->dark ? " dark" : " light");
      } else {
        // Equality is exact: the record must hold the very double its decimal text parses to. A
        // computed value such as 0.1 + 0.2 would not match "0.3".
        EXPECT_EQ(t->*std::get<F>(r.field), std::stod(want)) << r.name << (t->dark ? " dark" : " light");
      }
    }
  }
  EXPECT_TRUE(darkTokens().dark);
  EXPECT_FALSE(lightTokens().dark);
  EXPECT_EQ(kMarkLaneOne, hex("#B7BDD2"));
  EXPECT_EQ(kMarkLaneTwo, hex("#8F94FF"));
  // tok follows the toolkit's palette.
  windowsui::SetThemeMode("light");
  EXPECT_FALSE(tok().dark);
  windowsui::SetThemeMode("dark");
  EXPECT_TRUE(tok().dark);
  windowsui::ResetThemeForTesting();
}

TEST(Art, FlagsAreCachedPerSpellingWithTheirColoursSwapped) {
  auto art = winart::FlagFor("fr");
  ASSERT_TRUE(art.has_value());
  // Taken before either lookup, so the two new spellings must account for the whole growth.
  size_t before = flagCacheSize();
  // Spellings no painter uses, so that a suite sharing the process has not cached them.
  const parsedFlag* lower = flagParsed("fR");
  const parsedFlag* upper = flagParsed("Fr");
  ASSERT_NE(lower, nullptr);
  ASSERT_NE(upper, nullptr);
  EXPECT_NE(lower, upper);  // two entries
  EXPECT_EQ(flagCacheSize(), before + 2);
  // Fatal on a mismatch, because the loop indexes cols by the position of the path in the art.
  ASSERT_EQ(lower->cols.size(), art->paths.size());
  for (size_t i = 0; i < art->paths.size(); ++i) {
    uint32_t v = art->paths[i].rgb;
    EXPECT_EQ(lower->cols[i], (v >> 16) | (v & 0xFF00) | ((v & 0xFF) << 16)) << i;
  }
  // The same art whatever the spelling.
  RecordingCanvas a, b;
  flag(a, "fr", 50, 50, 24);
  flag(b, "FR", 50, 50, 24);
  EXPECT_EQ(a.Calls(), b.Calls());
  // A miss is looked up once and remembered.
  EXPECT_EQ(flagParsed("zz"), nullptr);
  // Read after the first miss, so it already counts the remembered entry and the second lookup
  // must add nothing.
  size_t with_miss = flagCacheSize();
  EXPECT_EQ(flagParsed("zz"), nullptr);
  EXPECT_EQ(flagCacheSize(), with_miss);
  EXPECT_EQ(iconParsed("no such icon"), nullptr);
  RecordingCanvas none;
  // An unknown icon paints nothing at all, whereas a flag without art falls back to a disc.
  iconW(none, "no such icon", 0, 0, 0, 20, 1, 1);
  EXPECT_TRUE(none.Calls().empty());
}

TEST(Art, AFlagWithoutArtIsADiscWithItsCode) {
  windowsui::SetThemeMode("dark");
  const tokens& t = darkTokens();
  RecordingCanvas c;
  // Diameter 30 centred on 50,40 gives radius 15 and a text box whose corner is 35,25. The code is
  // drawn in capitals at 0.36 of the diameter, here 10.8.
  flag(c, "zz", 50, 40, 30);
  EXPECT_EQ(Lines(c), (std::vector<std::string>{
                          "Circle 50 40 15 " + windowsui::Hex(t.outlineStrong) + " 1",
                          "Text 35 25 30 30 ZZ " + windowsui::Hex(t.tp) + " 37 " + windowsui::Num(0.36 * 30),
                      }));
  windowsui::ResetThemeForTesting();
}

TEST(Painters, EdgesOfTheirRules) {
  windowsui::SetThemeMode("dark");
  const tokens& t = darkTokens();
  auto icon = winart::IconByName("route");
  ASSERT_TRUE(icon.has_value());
  // A tile from 36 px up has radius 10 and a 22.5 px icon; below, 9 and 20.
  struct TileCase {
    double size, radius, icon;
  } tiles[] = {{36, 10, 22.5}, {35.9, 9, 20}};
  for (const auto& tc : tiles) {
    RecordingCanvas c;
    tile(c, "route", t.ok, 0, 0, tc.size);
    ASSERT_FALSE(c.Calls().empty());
    // The plate must be the first call, beneath the icon, and takes the icon's own colour at 0.16
    // alpha.
    EXPECT_EQ(c.Calls()[0], "RRect 0 0 " + windowsui::Num(tc.size) + " " + windowsui::Num(tc.size) + " " +
                                windowsui::Num(tc.radius) + " " + windowsui::Hex(t.ok) + " 0.16");
    // The icon is drawn by scaling its path, so the wanted pixel size is divided by the art's own
    // size. The spaces on both sides stop a longer number from matching.
    std::string scale = " x" + windowsui::Num(tc.icon / icon->size) + " ";
    EXPECT_NE(c.Text().find(scale), std::string::npos) << c.Text();
  }
  // Pressed beats hovered.
  RecordingCanvas both;
  // With both states set, only the black press layer may appear, once, and the white hover layer
  // not at all.
  glassButton(both, {0, 0, 200, 56}, kGlassConnected, "Off", true, true);
  EXPECT_EQ(Count(both, "RRect 0 0 200 56 18 000000 0.12"), 1u);
  EXPECT_EQ(Count(both, "RRect 0 0 200 56 18 FFFFFF 0.07"), 0u);
  RecordingCanvas hovered;
  glassButton(hovered, {0, 0, 200, 56}, kGlassAction, "On", true, false);
  EXPECT_EQ(Count(hovered, "RRect 0 0 200 56 18 FFFFFF 0.07"), 1u);
  // The label has to be the last call, or the hover layer would lie over it.
  EXPECT_EQ(hovered.Calls().back(), "Text 0 0 200 56 On FFFFFF 37 16");
  // The chevron snaps to device pixels at 1.25: 8.3 → 8 and 20.3 → 20.
  RecordingCanvas chev;
  chev.Reset(1.25);
  // The tip's left edge starts 2 left of the given x, at 8.3. In device pixels that is 10.375,
  // which rounds to 10 and maps back to 8; 20.3 goes through 25.375 and 25 to 20.
  chevronR(chev, t.chev, 10.3, 20.3);
  EXPECT_EQ(chev.Calls().back(), "StrokeA 8,16 12,20 8,24 " + windowsui::Hex(t.chev) + " 1 1.5 0 0");
  // Light cards have no top line; dark ones do.
  auto top_lines = [](bool dark) {
    // Each call leaves its mode set, so the reset at the end of the test covers both.
    windowsui::SetThemeMode(dark ? "dark" : "light");
    RecordingCanvas c;
    glassCard(c, {10, 10, 100, 60}, 16, false, false);
    // The prefix stops before the alpha, so a light card must record no such line, not even a
    // fully transparent one.
    return Count(c, "FillA 10 10 100 1 FFFFFF");
  };
  EXPECT_EQ(top_lines(true), 1u);
  EXPECT_EQ(top_lines(false), 0u);
  windowsui::ResetThemeForTesting();
}

}  // namespace kit_test
}  // namespace numir::app
