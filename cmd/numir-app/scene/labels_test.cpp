/*
 * Checks the text beside a door: the plain label, the pill of a connected scene, the pill that
 * leaves, the boxes reported for them and the device chip. Scenes come from scene() with fixed
 * text widths, so positions can be worked out by hand and compared with the recorded calls. For
 * the seven letters of "Germany" the name is 49 px wide and the chip text 56 px.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

#include "cmd/numir-app/draw/kit.h"
#include "cmd/numir-app/scene/map_testing.h"
#include "cmd/numir-app/scene/painter.h"
#include "internal/windowsui/canvas.h"
#include "internal/windowsui/recording.h"
#include "internal/windowsui/theme.h"

namespace numir::app {
namespace scene_labels_test {

using windowsui::RecordingCanvas;

using D2D = map_testing::d2dCanvas;

sceneSpec scene(bKind kind) {
  sceneSpec s;
  s.kind = kind;
  s.W = 960, s.H = 640;
  s.o = {200, 300};
  s.main = sceneDoor{"de", "Germany", {600, 200}};
  s.nameW = [](std::string_view t) { return 7.0 * t.size(); };
  s.chipW = [](std::string_view t) { return 8.0 * t.size(); };
  return s;
}

TEST(SceneLabels, ThePillSpringsOnceAndTheLeavingPillShrinksWhileItFades) {
  EXPECT_NEAR(pillSpring(0.2), 1.127, 5e-4);
  EXPECT_NEAR(pillSpring(0.15), 1.139, 1e-3);
  // Before the spring starts and once it is over the scale is exactly 1, so a resting pill is not
  // resized.
  for (double u : {-1.0, 0.0, 0.8, 2.0}) EXPECT_EQ(pillSpring(u), 1) << u;
  D2D half;
  pillOut(half.c, "de", "Germany", false, 100, 50, 0.5);
  auto layer = half.starting("PushLayer");
  ASSERT_GE(layer.size(), 1u) << "the pill's layer, then the flag's mask";
  // Half way out the opacity is 0.5 cubed, 0.125.
  EXPECT_TRUE(layer[0].ends_with("opacity 0.125")) << layer[0];
  double W = 7 * 13 * 0.55 + 45;
  auto fills = half.starting("RRect ");
  ASSERT_EQ(fills.size(), 2u);
  double x = 0, y = 0, w = 0;
  ASSERT_EQ(std::sscanf(fills[0].c_str(), "RRect %lf %lf %lf", &x, &y, &w), 3) << fills[0];
  // The pill shrinks about its centre. W is 95.05, so at scale 0.93 the left edge moves from 100
  // to about 103.33, and the top of the 30 px high pill from 50 to 51.05.
  EXPECT_NEAR(x, 100 + W / 2 - 0.93 * W / 2, 1e-9);
  EXPECT_NEAR(y, 50 + 15 - 0.93 * 15, 1e-9);
  EXPECT_NEAR(w, 0.93 * W, 1e-9);
  D2D done;
  pillOut(done.c, "de", "Germany", false, 100, 50, 1);
  EXPECT_TRUE(done.c.Calls().empty());
  RecordingCanvas gdi;
  pillOut(gdi, "de", "Germany", false, 100, 50, 0.5);
  EXPECT_TRUE(gdi.Calls().empty()) << "no opacity layer: nothing at all";
}

TEST(SceneLabels, EachKindPaintsItsLabelOrPillInsideTheClip) {
  windowsui::SetThemeMode("light");
  const tokens& tk = lightTokens();
  struct row {
    const char* name;
    bKind kind;
    double t;
    // The label is tested by its 200 px wide text rectangle, not by the 49 px of its letters: it
    // ends at 613 + 200 = 813, and with 2 px of slack a clip starting at 814 still paints it while
    // one at 815 does not.
    std::optional<Rect> clip;
    std::string first;  // the first call's start, empty: nothing
  } rows[] = {
      {"off", kKindOff, -1, std::nullopt, "TextA 613 191 200 18 Germany " + windowsui::Hex(tk.tp) + " 0.86 36 13"},
      {"connecting before the label", kKindConnecting, 2.3, std::nullopt, ""},
      {"connecting fading in", kKindConnecting, 2.425, std::nullopt, "TextA 617 191 200 18 Germany " + windowsui::Hex(tk.tp) + " 0.43"},
      {"label outside the clip", kKindOff, -1, Rect{0, 0, 100, 100}, ""},
      {"label within the clip's 2 px", kKindOff, -1, Rect{814, 195, 10, 10}, "TextA 613"},
      {"label just beyond them", kKindOff, -1, Rect{815, 195, 10, 10}, ""},
      {"connected still: a plain chip", kKindConnected, -1, std::nullopt, "RRect 618 158"},
      {"connected pill outside the clip", kKindConnected, -1, Rect{0, 0, 100, 100}, ""},
      {"no service", kKindNoService, -1, std::nullopt, ""},
  };
  for (const auto& r : rows) {
    sceneSpec s = scene(r.kind);
    s.clip = r.clip;
    D2D d;
    paintLabels(s, d.c, r.t);
    if (r.first.empty()) {
      EXPECT_TRUE(d.c.Calls().empty()) << r.name;
    } else {
      ASSERT_FALSE(d.c.Calls().empty()) << r.name;
      EXPECT_TRUE(d.c.Calls()[0].starts_with(r.first)) << r.name << ": " << d.c.Calls()[0];
    }
  }
  // 0.2 s into the pill's spring: scaled, with its ring at 0.45, risen into place.
  sceneSpec s = scene(kKindConnected);
  D2D d;
  paintLabels(s, d.c, 0.35);
  auto rings = d.starting("CircleStroke");
  int white_rings = 0;
  // The colour, opacity and width together pick out the pill's own ring among the circle strokes.
  for (const auto& r : rings) white_rings += r.find(" FFFFFF 0.45 1.5 0 0") != std::string::npos;
  EXPECT_EQ(white_rings, 1) << "beside the flag's own rim";
  auto layers = d.starting("PushLayer");
  ASSERT_FALSE(layers.empty());
  EXPECT_TRUE(layers[0].ends_with("opacity " + windowsui::Num(easeOut(0.8)))) << layers[0];
  // A neutral door shows the neutral mark.
  sceneSpec n = scene(kKindConnected);
  n.main->iso.clear();
  n.main->neutral = true;
  n.main->name = "Connected";
  D2D nd;
  paintLabels(n, nd.c, -1);
  EXPECT_EQ(nd.starting("Circle ").size(), 3u);
}

TEST(SceneLabels, TextBoxesForTheNoticeCardPerKind) {
  sceneSpec off = scene(kKindOff);
  EXPECT_EQ(labelBoxes(off), (std::vector<Rect>{{613, 192, 49, 16}}));
  sceneSpec on = scene(kKindConnected);
  // The pill starts 18 px right of the door and is 56 + 45 = 101 px wide; its top lies 42 px above
  // the door's point.
  EXPECT_EQ(labelBoxes(on), (std::vector<Rect>{{618, 158, 101, 30}}));
  on.main->left = true;
  EXPECT_EQ(pillXY(on), (PointF{600 - 18 - 101, 158}));
  on.flip = true;
  // Flipped, the pill goes below the door, with its top at 200 + 14.
  EXPECT_EQ(pillXY(on).Y, 214);
  sceneSpec grid = scene(kKindConnected);
  grid.grid = true;
  auto layer = std::make_shared<doorLayerPort>();
  sceneBead a, hidden;
  a.label = {10.5, 20.25, 30, 16};
  hidden.label = {50, 50, 30, 16};
  hidden.hidden = true;
  layer->beads = {a, hidden};
  grid.doorsOn = layer;
  // Fractional boxes grow outwards to whole pixels: 10.5 to 40.5 becomes 10 to 41, and 20.25 to
  // 36.25 becomes 20 to 37. The hidden bead gives no box.
  EXPECT_EQ(labelBoxes(grid), (std::vector<Rect>{{10, 20, 31, 17}}));
  EXPECT_TRUE(labelBoxes(*std::make_unique<sceneSpec>(scene(kKindNoService))).empty());
}

TEST(SceneLabels, TheDeviceChipLightsWhileConnectingOrConnected) {
  windowsui::SetThemeMode("dark");
  const tokens& tk = darkTokens();
  for (bool active : {false, true}) {
    D2D d;
    deviceChip(d.c, "This computer", active, 10, 20, 150);
    auto rim = d.starting("RRectStroke");
    ASSERT_EQ(rim.size(), 1u);
    // An active chip has a fixed rim opacity of 0.14, an idle one takes the theme's.
    EXPECT_TRUE(rim[0].ends_with(windowsui::Num(active ? 0.14 : tk.chipRimA) + " 1")) << rim[0];
    auto text = d.starting("Text ");
    ASSERT_EQ(text.size(), 1u);
    EXPECT_EQ(text[0], "Text 44 20 150 32 This computer " + windowsui::Hex(active ? tk.tp : tk.ts) + " 36 13");
  }
  windowsui::SetThemeMode("light");
}

}  // namespace scene_labels_test
}  // namespace numir::app
