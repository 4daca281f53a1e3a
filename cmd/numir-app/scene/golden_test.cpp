/*
 * Paints fixed scenes at chosen instants and compares the recorded calls, together with the
 * rectangles that move, with stored text. The scenes follow a session: a connecting scene is
 * handed over to a connected one, which is handed over to an off one, so their order within a test
 * is part of the result. Live layers are listed call by call, while the ground's layer pictures
 * are shortened to a line count and a hash. Measures, view and positions are fixed in scene() so
 * that the text repeats from run to run.
 */
#include <gtest/gtest.h>

#include "cmd/numir-app/core/golden_testing.h"
#include "cmd/numir-app/motion/calm_app.h"
#include "cmd/numir-app/scene/map_testing.h"
#include "cmd/numir-app/scene/painter.h"
#include "internal/base/format.h"
#include "internal/base/testing.h"
#include "internal/windowsui/canvas.h"
#include "internal/windowsui/recording.h"
#include "internal/windowsui/theme.h"

namespace numir::app {
namespace scene_golden_test {

using windowsui::RecordingCanvas;

// Compares with a committed golden; NUMIR_UPDATE_GOLDENS=1 rewrites it instead.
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
  // Map units become pixels by the scale S and the offsets MX and MY: 173.4 * 1.1 + 380 = 570.74
  // and 188.8 * 1.1 + 60 = 267.68.
  s->tip = {173.4 * s->S + s->MX, 188.8 * s->S + s->MY};
  s->lite = lite;
  s->nameW = [](std::string_view t) { return 7.0 * t.size(); };
  s->chipW = [](std::string_view t) { return 8.0 * t.size(); };
  s->noReply = "no response";
  s->keepFn = [] { return std::vector<RectF>{{150, 250, 40, 20}}; };
  // A scene without service has no door, so main stays empty there.
  if (kind != kKindNoService) s->main = sceneDoor{"de", "Germany", {635, 283}};
  return s;
}

// The live layer's display list at each instant, and the moving rectangles, of one scene.
std::string frames(sceneSpec& s, std::initializer_list<double> ts) {
  std::string out;
  for (double t : ts) {
    // A new canvas for each instant keeps the calls of one frame out of the next frame's text.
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
      handOver(*on, go, 1.15);
      on->calm = std::make_shared<calmState>(newCalm(planFor(false, lite, false)));
      golden("scene/connected-" + tag + ".txt", frames(*on, {0.2, 0.45, 0.9, 1.7, 6, -1, -2}));
      auto off = scene(kKindOff, lite);
      // The connected frames must be listed before this call: handing a scene over drops its own
      // link to the scene before it, and its first frames draw on that link.
      handOver(*off, on, 8);
      golden("scene/off-" + tag + ".txt", frames(*off, {0.2, -1}));
      auto held = scene(kKindHeld, lite);
      golden("scene/held-" + tag + ".txt", frames(*held, {-1}));
    }
  }
  windowsui::SetThemeMode("light");
}

// A layer's picture (the lines its canvas indents) as its size and a hash of its lines, then
// the top level's lines as they are: which layers are rendered, and which blitted at what
// opacity.
std::string groundList(const std::vector<std::string>& calls) {
  std::string out;
  size_t n = 0;
  uint64_t h = 1469598103934665603ull;
  auto flush = [&] {
    // With no lines gathered nothing is written, so top-level lines that follow each other get no
    // empty picture between them. Two pictures with no top-level line between them count as one.
    if (n) out += base::Sprintf("  picture %d lines %016x\n", int(n), h);
    n = 0;
    h = 1469598103934665603ull;
  };
  for (const auto& l : calls) {
    if (l.starts_with("  ")) {
      ++n;
      // Bytes go in as unsigned, so those from 0x80 up are not sign-extended, and the order of the
      // lines matters to the result. The newline added after each line makes the place of a line
      // break count too.
      for (unsigned char ch : l) h = (h ^ ch) * 1099511628211ull;
      h = (h ^ '\n') * 1099511628211ull;
      continue;
    }
    flush();
    out += l + "\n";
  }
  // A picture at the very end has no top-level line after it to write it out.
  flush();
  return out;
}

// The ground of the scenes a session goes through, over one layer cache: connecting, connected
// after a hand-over at f0 0.5, off after connected.
TEST(SceneGolden, GroundsFromTheLayerCache) {
#ifdef _WIN32
  GTEST_SKIP() << "the goldens hold the host's text measures";
#endif
  for (const char* theme : {"dark", "light"}) {
    windowsui::SetThemeMode(theme);
    for (bool lite : {false, true}) {
      // One canvas, and so one layer cache, serves the three scenes of a theme and mode. begin()
      // starts a new list of calls but keeps the cache object, so what a frame has to render
      // depends on the frames before it; reordering the scenes or the times changes the golden.
      map_testing::d2dCanvas d;
      std::string out;
      auto ground = [&](sceneSpec& s, std::string_view name, std::initializer_list<double> ts) {
        for (double t : ts) {
          d.begin();
          paintGround(s, d.c, {0, 0, s.W, s.H}, t);
          out += base::Sprintf("== %s t %v\n", name, t) + groundList(d.c.Calls());
        }
      };
      auto go = scene(kKindConnecting, lite);
      go->calm = std::make_shared<calmState>(newGoCalm(60));
      ground(*go, "connecting", {0.1, 1.2, 2.4, -1, -2});
      auto on = scene(kKindConnected, lite);
      handOver(*on, go, 1.15);
      // 1.15 s is half of a 2.3 s pass, so the route is taken over at its middle.
      EXPECT_NEAR(on->f0, 0.5, 0.05);
      on->calm = std::make_shared<calmState>(newCalm(planFor(false, lite, false)));
      ground(*on, "connected", {0.2, 0.45, 0.9, 1.7, 6, -1, -2});
      auto off = scene(kKindOff, lite);
      handOver(*off, on, 8);
      ground(*off, "off", {0.2, -1});
      golden(std::string("scene/ground-") + theme + (lite ? "-lite" : "") + ".txt", out);
    }
  }
  windowsui::SetThemeMode("light");
}

// Grid mode: the door layer's beads cut and hide the route and its comets, the grid layer is
// painted last, and the static glow is the grid's.
TEST(SceneGolden, GridModeLayers) {
#ifdef _WIN32
  GTEST_SKIP() << "the goldens hold the host's text measures";
#endif
  auto port = std::make_shared<doorLayerPort>();
  auto bead = [](PointF p, RectF label, bool end = false) {
    sceneBead b;
    b.p = p, b.label = label, b.end = end;
    // The code's box is 18 by 12 px, centred on the bead's point.
    b.codeR = {p.X - 9, p.Y - 6, 18, 12};
    return b;
  };
  port->beads = {bead({420, 250}, {434, 242, 60, 16}), bead({520, 330}, {534, 322, 50, 16}),
                 bead({635, 283}, {649, 275, 56, 16}, true)};
  // An index into beads: the third one, which sits on the door at (635, 283).
  port->end = 2;
  port->drawsEnd = true;
  // A one-pixel fill stands in for the grid layer. Its place in the list shows when the layer is
  // painted, and its last argument tells still frames (0) from moving ones (1).
  port->paintGridTop = [](Canvas& c, sceneSpec&, double t) { c.FillA(0, 0, 1, 1, 0, t < 0 ? 0 : 1); };
  std::string out;
  for (const char* theme : {"dark", "light"}) {
    windowsui::SetThemeMode(theme);
    auto grid = [&](bKind kind, std::initializer_list<double> ts, const scenePtr& prev = nullptr, double tp = 0) {
      auto s = scene(kind, false);
      s->grid = true;
      s->endBead = true;
      s->doorsOn = port;
      if (kind == kKindConnecting) s->calm = std::make_shared<calmState>(newGoCalm(60));
      if (prev) handOver(*s, prev, tp);
      if (kind == kKindConnected) s->calm = std::make_shared<calmState>(newCalm(planFor(false, false, false)));
      // Unlike the ground test, each scene gets its own canvas and cache, so its first frame
      // cannot reuse a layer from the scene before.
      map_testing::d2dCanvas d;
      for (double t : ts) {
        d.begin();
        paintGround(*s, d.c, {0, 0, s->W, s->H}, t);
        paintLive(*s, d.c, t);
        std::vector<Rect> moving;
        movingRectsInto(*s, moving, t);
        out += base::Sprintf("== %s %d t %v moving", theme, int(kind), t);
        for (const auto& r : moving) out += base::Sprintf(" %d,%d,%d,%d", r.X, r.Y, r.W, r.H);
        out += "\n" + groundList(d.c.Calls());
      }
      return s;
    };
    // The scene is kept because the connected one below takes over from it at 1.15 s.
    auto go = grid(kKindConnecting, {0.1, 1.2, 2.4, -1, -2});
    grid(kKindConnected, {0.2, 0.9, 6, -1}, go, 1.15);
    grid(kKindHeld, {-1});
    grid(kKindOff, {-1});
  }
  windowsui::SetThemeMode("light");
  golden("scene/grid.txt", out);
}

// 10 s of frames at 60 Hz: the rectangles each frame repaints for motion, for the connecting
// passes and for a connected scene after a hand-over (the arrival, comets, hump and breath).
TEST(SceneGolden, TenSecondsOfMovingRectanglesAtSixtyHertz) {
  for (bool lite : {false, true}) {
    auto go = scene(kKindConnecting, lite);
    go->calm = std::make_shared<calmState>(newGoCalm(60));
    auto on = scene(kKindConnected, lite);
    handOver(*on, go, 1.15);
    on->calm = std::make_shared<calmState>(newCalm(planFor(false, lite, false)));
    std::string out;
    for (auto* s : {go.get(), on.get()}) {
      for (int f = 0; f < 600; ++f) {
        // Frames 0 to 599 run from 0 to about 9.98 s. Nothing is painted, so a difference in this
        // golden is a difference in the rectangles alone.
        double t = f / 60.0;
        std::vector<Rect> moving;
        movingRectsInto(*s, moving, t);
        out += base::Sprintf("%d %d", int(s->kind), f);
        for (const auto& r : moving) out += base::Sprintf(" %d,%d,%d,%d", r.X, r.Y, r.W, r.H);
        out += "\n";
      }
    }
    golden(std::string("scene/moving-10s") + (lite ? "-lite" : "") + ".txt", out);
  }
}

}  // namespace scene_golden_test
}  // namespace numir::app
