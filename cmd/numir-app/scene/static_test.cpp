/*
 * Checks the part of the scene that can be kept as a bitmap: its keys, the dot field, the label
 * boxes and the painting itself. The scene helper projects real map points, so land tests and door
 * distances work on true positions. The dots function reports every dot to a callback with a flag
 * for those in a clear box; paintStatic draws the unflagged ones and paintHeld the flagged ones,
 * so the two must add up to the field. The theme mode is shared state that feeds colours and keys,
 * so tests that switch to dark set light again at their end.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "cmd/numir-app/draw/kit.h"
#include "cmd/numir-app/scene/map_testing.h"
#include "cmd/numir-app/scene/painter.h"
#include "internal/base/format.h"
#include "internal/windowsui/canvas.h"
#include "internal/windowsui/recording.h"
#include "internal/windowsui/theme.h"

namespace numir::app {
namespace scene_static_test {

using windowsui::RecordingCanvas;

winart::View europe() {
  std::vector<winart::LatLon> pts;
  // The codes are fixed ones that the map knows, so the first half of the PointOf result is not
  // looked at here, unlike in viewFor.
  for (const char* c : {"de", "fr", "es", "pl", "it", "se"}) pts.push_back(winart::PointOf(c).second);
  return winart::Fit(pts);
}

// A scene over the map art as the home page lays it out, its door at Germany's point.
sceneSpec scene(bKind kind, bool door = true) {
  sceneSpec s;
  s.kind = kind;
  s.W = 960, s.H = 640;
  s.S = 1.1, s.MX = 380, s.MY = 60;
  s.view = europe();
  s.o = {200, 300};
  s.tip = {173.4 * s.S + s.MX, 188.8 * s.S + s.MY};
  // A fixed 7 px a character keeps text widths independent of fonts: "Germany" is 49 px wide.
  s.nameW = [](std::string_view t) { return 7.0 * t.size(); };
  if (door) {
    // Longitude is shrunk by the cosine of 48 degrees to keep proportions at these latitudes, and
    // latitude is subtracted from lat0 because y grows downwards. Both are then scaled by S and
    // moved by MX and MY.
    auto p = winart::PointOf("de").second;
    s.main = sceneDoor{"de", "Germany",
                       {(p.lon - s.view.lon0) * s.view.k * winart::kCos48 * s.S + s.MX,
                        (s.view.lat0 - p.lat) * s.view.k * s.S + s.MY}};
  }
  return s;
}

using D2D = map_testing::d2dCanvas;

TEST(SceneStatic, KeysNameTheSceneAndFollowTheTheme) {
  windowsui::SetThemeMode("light");
  sceneSpec none = scene(kKindNoService, false);
  const std::string& k = cacheKey(none);
  EXPECT_TRUE(k.starts_with("map|960|640|false|0|1.10|380.0|60.0|")) << k;
  // With no door the key still holds the door's places, as -1, -1 and an empty list, so later
  // fields do not shift.
  EXPECT_NE(k.find("|-1|-1|[]|false|grid false"), std::string::npos) << k;
  EXPECT_TRUE(baseKey(none).starts_with(k + "|base|10|200.0|300.0|[]")) << baseKey(none);
  // Copies are taken before the theme changes, so the comparisons below hold even if k refers to
  // storage that the next cacheKey call rewrites.
  std::string light_static = k, light_base = baseKey(none);
  windowsui::SetThemeMode("dark");
  EXPECT_NE(cacheKey(none), light_static);
  EXPECT_NE(baseKey(none), light_base);
  EXPECT_TRUE(cacheKey(none).starts_with("map|960|640|true|0|"));
  // The door enters at whole pixels, the clear rectangles as their four numbers.
  sceneSpec off = scene(kKindOff);
  std::string key = cacheKey(off);
  EXPECT_NE(key.find(base::Sprintf("|%.0f|%.0f|[{", off.main->p.X, off.main->p.Y)), std::string::npos) << key;
  windowsui::SetThemeMode("light");
}

TEST(SceneStatic, TheDotFieldIsAHexGridFadedAtItsEdgesAndLitAroundTheDoor) {
  windowsui::SetThemeMode("dark");
  sceneSpec s = scene(kKindConnected);
  int n = 0, lit = 0;
  std::map<long, int> per_row;
  double nearest = 1e9;
  dots(s, [&](Colorref col, bool, double x, double y, double r, double a, double lon, double lat) {
    ++n;
    // Recovers the row from y: rows lie 11.52 * S, here 12.672 px, apart, and rounding puts dots
    // of one row together despite floating-point error.
    ++per_row[std::lround((y - s.MY) / (11.52 * s.S))];
    EXPECT_TRUE(winart::IsLand(lon, lat));
    EXPECT_GT(a, 0.0);
    EXPECT_LE(a, 0.55 + 0.42);
    double d = std::hypot(x - s.main->p.X, y - s.main->p.Y);
    // Dots in the tunnel colour must lie within 0.7 of the light radius around the door and be
    // larger than 1.65 * 1.1 = 1.815.
    if (col == darkTokens().pathNumir) {
      ++lit;
      EXPECT_LT(d, 0.7 * darkTokens().litR * s.S + 1e-9);
      EXPECT_GT(r, 1.65 * 1.1);
    }
    nearest = std::min(nearest, d);
  });
  EXPECT_GT(n, 100);
  EXPECT_LE(per_row.size(), 39u);
  for (auto [row, count] : per_row) EXPECT_LE(count, 46) << row;
  EXPECT_GT(lit, 0) << "the dots around the door take the tunnel colour";
  // The same field is plain around a connecting door, and a bead's label clears its dots.
  sceneSpec go = scene(kKindConnecting);
  auto layer = std::make_shared<doorLayerPort>();
  sceneBead b;
  b.p = go.main->p;
  b.label = {go.main->p.X - 40, go.main->p.Y - 40, 80, 80};
  layer->beads = {b};
  go.doorsOn = layer;
  int inside = 0, plain = 0;
  dots(go, [&](Colorref col, bool, double x, double y, double, double, double, double) {
    plain += col == darkTokens().pathDirect;
    // Counts every reported dot, flagged or not. A bead's label therefore removes its dots from
    // the field altogether, while the scene's own label merely flags them for paintHeld.
    inside += std::abs(x - go.main->p.X) < 40 && std::abs(y - go.main->p.Y) < 40;
  });
  EXPECT_GT(plain, 100);
  EXPECT_EQ(inside, 0);
  windowsui::SetThemeMode("light");
}

TEST(SceneStatic, LabelsKeepTheirFieldButClearOnlyTheMeasuredText) {
  struct {
    bKind kind;
    bool endBead, left, flip;
    // The field starts 13, 17 or 19 px right of the door, depending on the kind and the end bead.
    // On the left it is only as wide as the text plus 4, so it starts at 600 - 13 - 53 = 534. A
    // flip moves it from 191 down to 210.
    Rect label;
  } rows[] = {
      {kKindOff, false, false, false, {613, 191, 200, 18}},
      {kKindConnecting, false, false, false, {617, 191, 200, 18}},
      {kKindHeld, true, false, false, {619, 191, 200, 18}},
      {kKindUpdate, false, true, false, {600 - 13 - 53, 191, 53, 18}},
      {kKindOff, false, false, true, {613, 210, 200, 18}},
  };
  for (const auto& r : rows) {
    sceneSpec s = scene(r.kind);
    s.main->p = {600, 200};
    s.main->left = r.left;
    s.endBead = r.endBead;
    s.flip = r.flip;
    auto got = labelRect(s);
    ASSERT_TRUE(got) << r.kind;
    EXPECT_EQ(*got, r.label) << r.kind;
    const auto& clear = clearRects(s);
    ASSERT_GE(clear.size(), 1u);
    // The clear box comes from the measured text and not the 200 px field: 49 + 8 = 57 wide and 18
    // + 6 = 24 high. Using the field would blank dots far beyond the name.
    EXPECT_EQ(clear[0], (RectF{r.label.X - 4.0, r.label.Y - 3.0, 49 + 8, 24})) << "Germany at 7 px a letter";
  }
  for (bKind k : {kKindConnected, kKindNoService}) EXPECT_FALSE(labelRect(scene(k))) << k;
  sceneSpec grid = scene(kKindOff);
  grid.grid = true;
  EXPECT_FALSE(labelRect(grid));
  // The held scene also clears its "no response" text, outside grid mode only.
  sceneSpec held = scene(kKindHeld);
  held.noReply = "no response";
  EXPECT_EQ(clearRects(held).size(), 2u);
  // "no response" has 11 characters, so 77 px plus the same 4 px margin on both sides.
  EXPECT_EQ(clearRects(held)[1].W, 77 + 8);
  sceneSpec held_grid = held;
  held_grid.grid = true;
  EXPECT_EQ(clearRects(held_grid).size(), 0u);
}

TEST(SceneStatic, TheStaticLayerIsSurfaceGlowAndTheDotsOutsideTheClearBoxes) {
  windowsui::SetThemeMode("dark");
  for (bKind k : {kKindConnected, kKindConnecting, kKindOff, kKindHeld}) {
    sceneSpec s = scene(k);
    D2D d;
    paintStatic(s, d.c);
    const auto& calls = d.c.Calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_TRUE(calls[0].starts_with("FillA 0 0 960 640 " + windowsui::Hex(darkTokens().surface) + " 1")) << calls[0];
    size_t circles = 0;
    for (const auto& l : calls) circles += l.starts_with("Circle");
    size_t clear_out = 0;
    dots(s, [&](Colorref, bool clear, double, double, double, double, double, double) { clear_out += !clear; });
    // With the held count below, this proves that no dot is lost or painted in both layers.
    EXPECT_EQ(circles, clear_out) << k;
    // The held dots are exactly the others, painted at the level asked.
    RecordingCanvas held;
    paintHeld(s, held, 0);
    // Level 0 must issue no calls at all, not dots of zero opacity.
    EXPECT_TRUE(held.Calls().empty());
    paintHeld(s, held, 0.5);
    size_t in_clear = 0;
    dots(s, [&](Colorref, bool clear, double, double, double, double, double, double) { in_clear += clear; });
    EXPECT_EQ(held.Calls().size(), in_clear) << k;
    // A connected scene has no label rectangle, so it may have no flagged dots.
    if (k != kKindConnected) {
      EXPECT_GT(in_clear, 0u) << "the label clears dots: " << k;
    }
  }
  windowsui::SetThemeMode("light");
}

TEST(SceneStatic, ScenesWithEqualStaticKeysPaintTheSameLayer) {
  windowsui::SetThemeMode("dark");
  // Variants that could share a bitmap: the grid flag changes the glow's radius.
  std::vector<sceneSpec> v;
  for (bool grid : {false, true}) {
    for (bool lite : {false, true}) {
      for (bKind k : {kKindConnected, kKindOff}) {
        sceneSpec s = scene(k);
        s.grid = grid;
        s.lite = lite;
        v.push_back(std::move(s));
      }
    }
  }
  std::vector<std::string> keys, paints;
  for (auto& s : v) {
    D2D d;
    paintStatic(s, d.c);
    keys.push_back(cacheKey(s));
    // The gradients' geometry is in the brushes the canvas made.
    std::string all = d.c.Text();
    for (const auto& l : d.res.calls) all += l + "\n";
    paints.push_back(all);
  }
  int distinct_paints = 0;
  for (size_t i = 0; i < v.size(); ++i) {
    for (size_t j = i + 1; j < v.size(); ++j) {
      // The rule runs one way: equal keys demand equal paint, or a cached bitmap would show the
      // wrong scene. Different keys with equal paint merely cost an extra bitmap.
      if (keys[i] == keys[j]) {
        EXPECT_EQ(paints[i], paints[j]) << i << " and " << j << " share " << keys[i];
      }
      distinct_paints += paints[i] != paints[j];
    }
  }
  // Guards the check above: if all the scenes painted alike, it would pass without proving
  // anything.
  EXPECT_GT(distinct_paints, 0);
  windowsui::SetThemeMode("light");
}

}  // namespace scene_static_test
}  // namespace numir::app
