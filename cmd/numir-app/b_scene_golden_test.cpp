/*
 * Paints fixed scenes at chosen instants through a recording canvas and compares the text with
 * committed files. The scene builder pins every size, position and text measure it sets, frames
 * turns a scene into text, and golden compares or rewrites. The scenes of one pass are chained, so
 * their order matters.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "cmd/numir-app/b_calm_app.h"
#include "cmd/numir-app/b_scene.h"
#include "internal/base/format.h"
#include "internal/base/testing.h"
#include "internal/windowsui/canvas.h"
#include "internal/windowsui/recording.h"
#include "internal/windowsui/theme.h"

namespace numir::app {
namespace b_scene_golden_test {

using windowsui::RecordingCanvas;

// Compares with a committed golden; NUMIR_UPDATE_GOLDENS=1 rewrites it instead.
void golden(const std::string& name, const std::string& got) {
  // Only the exact value 1 rewrites. That branch returns before the comparison, so an updating run
  // cannot fail on a difference.
  if (const char* up = std::getenv("NUMIR_UPDATE_GOLDENS"); up && std::string(up) == "1") {
    std::ofstream(std::string(NUMIR_TEST_DIR) + "/testdata/" + name, std::ios::binary) << got;
    return;
  }
  EXPECT_EQ(got, base::testing::ReadTestdata(name)) << name;
}

winart::View europe() {
  std::vector<winart::LatLon> pts;
  for (const char* c : {"de", "fr", "es", "pl", "it", "se"}) pts.push_back(winart::PointOf(c).second);
  return winart::Fit(pts);
}

std::shared_ptr<sceneSpec> scene(bKind kind, bool lite) {
  auto s = std::make_shared<sceneSpec>();
  s->kind = kind;
  s->W = 960, s->H = 640;
  s->S = 1.1, s->MX = 380, s->MY = 60;
  s->view = europe();
  s->o = {200, 300};
  // At S = 1.1, MX = 380 and MY = 60 the tip lands at (570.74, 267.68).
  s->tip = {173.4 * s->S + s->MX, 188.8 * s->S + s->MY};
  s->lite = lite;
  s->nameW = [](std::string_view t) { return 7.0 * t.size(); };
  s->chipW = [](std::string_view t) { return 8.0 * t.size(); };
  s->noReply = "no response";
  s->keepFn = [] { return std::vector<RectF>{{150, 250, 40, 20}}; };
  if (kind != kKindNoService) s->main = sceneDoor{"de", "Germany", {635, 283}};
  return s;
}

// The live layer's display list at each instant, and the moving rectangles, of one scene.
std::string frames(sceneSpec& s, std::initializer_list<double> ts) {
  std::string out;
  for (double t : ts) {
    // A fresh canvas for each instant keeps one frame's commands out of the next frame's text.
    RecordingCanvas c;
    paintLive(s, c, t);
    std::vector<Rect> moving;
    movingRectsInto(s, moving, t);
    out += base::Sprintf("== t %v moving", t);
    for (const auto& r : moving) out += base::Sprintf(" %d,%d,%d,%d", r.X, r.Y, r.W, r.H);
    out += "\n" + c.Text();
  }
  return out;
}

TEST(SceneGolden, LiveLayersPerKindThemeAndLite) {
#ifdef _WIN32
  GTEST_SKIP() << "the goldens hold the host's text measures";
#endif
  for (const char* theme : {"dark", "light"}) {
    windowsui::SetThemeMode(theme);
    for (bool lite : {false, true}) {
      std::string tag = std::string(theme) + (lite ? "-lite" : "");
      auto go = scene(kKindConnecting, lite);
      go->calm = std::make_shared<calmState>(newGoCalm(60));
      golden("scene/connecting-" + tag + ".txt", frames(*go, {0.1, 1.2, 2.4, -1, -2}));
      auto on = scene(kKindConnected, lite);
      // The connected scene takes over from the connecting one at 1.15 s, and the off scene below
      // takes over from the connected one at 8 s. Changing an earlier scene can therefore change
      // the later goldens too.
      handOver(*on, go, 1.15);
      on->calm = std::make_shared<calmState>(newCalm(planFor(false, lite, false)));
      golden("scene/connected-" + tag + ".txt", frames(*on, {0.2, 0.45, 0.9, 1.7, 6, -1, -2}));
      auto off = scene(kKindOff, lite);
      handOver(*off, on, 8);
      golden("scene/off-" + tag + ".txt", frames(*off, {0.2, -1}));
      auto held = scene(kKindHeld, lite);
      golden("scene/held-" + tag + ".txt", frames(*held, {-1}));
    }
  }
  // The theme mode is global and the loop ends on whichever theme came last, so it is set
  // explicitly for the tests that follow.
  windowsui::SetThemeMode("light");
}

}  // namespace b_scene_golden_test
}  // namespace numir::app
