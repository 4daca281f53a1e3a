/*
 * Checks how scenes are linked and painted as layers: what a hand-over passes on, where a held
 * route stops, whether equal base keys mean equal pictures, and what still frames contain. Scenes
 * are shared pointers, and a linked scene owns its predecessor through from, so ownership is
 * tested along with the drawing. paintFrame() puts the ground and the live layer on one canvas, as
 * a whole frame. The last test feeds in broken geometry and times and asks for little more than
 * that each call returns.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "cmd/numir-app/draw/kit.h"
#include "cmd/numir-app/motion/calm_app.h"
#include "cmd/numir-app/scene/map_testing.h"
#include "cmd/numir-app/scene/painter.h"
#include "internal/windowsui/canvas.h"
#include "internal/windowsui/recording.h"
#include "internal/windowsui/theme.h"

namespace numir::app {
namespace scene_layers_test {

using windowsui::RecordingCanvas;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

using D2D = map_testing::d2dCanvas;

winart::View europe() {
  std::vector<winart::LatLon> pts;
  for (const char* c : {"de", "fr", "es", "pl", "it", "se"}) pts.push_back(winart::PointOf(c).second);
  return winart::Fit(pts);
}

std::shared_ptr<sceneSpec> scene(bKind kind, bool door = true) {
  auto s = std::make_shared<sceneSpec>();
  s->kind = kind;
  s->W = 960, s->H = 640;
  s->S = 1.1, s->MX = 380, s->MY = 60;
  s->view = europe();
  s->o = {200, 300};
  s->tip = {173.4 * s->S + s->MX, 188.8 * s->S + s->MY};
  s->nameW = [](std::string_view t) { return 7.0 * t.size(); };
  s->chipW = [](std::string_view t) { return 8.0 * t.size(); };
  s->noReply = "no response";
  // Without a door the scene has no place to draw a route to, which the hand-over test uses to see
  // a link refused.
  if (door) s->main = sceneDoor{"de", "Germany", {635, 283}};
  return s;
}

void paintFrame(sceneSpec& s, Canvas& c, double t) {
  paintGround(s, c, {0, 0, s.W, s.H}, t);
  paintLive(s, c, t);
}

TEST(SceneLayers, HandOversLinkOneDeepAndTakeTheConnectingPassAlong) {
  struct row {
    const char* name;
    bKind from, to;
    double tp;
    bool linked, hasF0, pause;
    // Inside a pass f0 is the time over 2.3 s: 1.15 gives 0.5, and 2.45 is held at 1. When no pass
    // is running, hasF0 is false and f0 and a0 are 0 and 1.
    double f0, a0;
  } rows[] = {
      {"inside a pass", kKindConnecting, kKindConnected, 1.15, true, true, false, 0.5, 1},
      {"as the pass begins", kKindConnecting, kKindConnected, 0.06, true, true, false, 0.06 / 2.3, 0.4},
      {"as the head rests", kKindConnecting, kKindConnected, 2.45, true, true, false, 1, 0.5},
      {"between passes", kKindConnecting, kKindConnected, 5.3, true, false, true, 0, 1},
      {"at rest", kKindConnecting, kKindConnected, -2, true, false, true, 0, 1},
      {"still", kKindConnecting, kKindConnected, -1, true, false, false, 0, 1},
      {"off after connected", kKindConnected, kKindOff, 3, true, false, false, 0, 1},
      {"off after connecting", kKindConnecting, kKindOff, 3, false, false, false, 0, 0},
      {"held", kKindConnected, kKindHeld, 3, false, false, false, 0, 0},
  };
  for (const auto& r : rows) {
    auto prev = scene(r.from);
    if (r.from == kKindConnecting) {
      // 5.3 s in the table lies just past the 5.2 given here, which is how that row lands outside
      // a pass.
      prev->calm = std::make_shared<calmState>(newGoCalm(5.2));
    }
    // The earlier scene gets a link of its own so that the check below can see the hand-over drop
    // it.
    prev->from = scene(kKindOff);
    auto s = scene(r.to);
    handOver(*s, prev, r.tp);
    EXPECT_EQ(s->from == prev, r.linked) << r.name;
    // In the rows that are not linked the remaining columns are not compared.
    if (!r.linked) continue;
    EXPECT_FALSE(prev->from) << "chains never grow: " << r.name;
    EXPECT_EQ(s->hasF0, r.hasF0) << r.name;
    EXPECT_EQ(s->fromPause, r.pause) << r.name;
    EXPECT_NEAR(s->f0, r.f0, 1e-9) << r.name;
    EXPECT_NEAR(s->a0, r.a0, 1e-9) << r.name;
  }
  // The connecting label's alpha at the hand-over; different sizes are never linked.
  auto go = scene(kKindConnecting);
  auto on = scene(kKindConnected);
  handOver(*on, go, 2.425);
  // 2.425 s falls within the label's fade-in, where its opacity is 0.43, so the next scene can go
  // on from there.
  EXPECT_NEAR(on->fromLA, 0.43, 1e-9);
  auto small = scene(kKindConnected);
  small->W = 800;
  handOver(*small, go, 1);
  EXPECT_FALSE(small->from);
  auto nodoor = scene(kKindConnected, false);
  handOver(*nodoor, go, 1);
  EXPECT_FALSE(nodoor->from);
}

TEST(SceneLayers, AHeldRouteStopsShortOfTheBeads) {
  auto s = scene(kKindHeld);
  s->grid = true;
  EXPECT_EQ(heldStop(*s, 635, 283), 0.76) << "no door layer";
  auto layer = std::make_shared<doorLayerPort>();
  s->doorsOn = layer;
  EXPECT_EQ(heldStop(*s, 635, 283), 0.76);
  PointF d{635, 283}, C = arcCtl(*s, d);
  sceneBead b;
  // The bead sits on the route itself, at 0.7 of its way, so the usual stop at 0.76 would come out
  // close to it.
  b.p = arcPoint(s->o, C, d, 0.7);
  layer->beads = {b};
  double q = heldStop(*s, 635, 283);
  EXPECT_LT(q, 0.7);
  EXPECT_GT(q, 0.05);
  PointF at = arcPoint(s->o, C, d, q);
  // A stop is clear of the bead once it is 36 px or more away along either axis; it need not be so
  // along both.
  EXPECT_FALSE(std::abs(at.X - b.p.X) < 36 && std::abs(at.Y - b.p.Y) < 36);
  EXPECT_NEAR(q * 100, std::round(q * 100), 1e-9) << "steps of 0.01";
  // A bead over the whole route: never below 0.05; the end bead and hidden beads do not count.
  sceneBead huge;
  huge.p = {400, 290};
  huge.edge = true;
  // The label covers the whole 960 by 640 scene, so no point of the route is clear and the search
  // ends at its lower bound.
  huge.label = {0, 0, 960, 640};
  layer->beads = {huge};
  EXPECT_EQ(heldStop(*s, 635, 283), 0.05);
  // The same bead, now marked as the end bead, is passed over, and the usual stop comes back.
  layer->end = 0;
  EXPECT_EQ(heldStop(*s, 635, 283), 0.76);
}

TEST(SceneLayers, RelayoutsDuringAHandOverKeepEveryLinkedSceneAlive) {
  // The app's steps: a connecting scene, the hand-over to connected, then three relayouts in
  // 0.3 s, each a new scene of the same identity taking over the links; the page holds only the
  // newest scene and every frame is painted.
  windowsui::SetThemeMode("dark");
  auto current = scene(kKindConnecting);
  current->calm = std::make_shared<calmState>(newGoCalm(60));
  current->keepFn = [] { return std::vector<RectF>{{190, 280, 40, 40}}; };
  D2D d;
  for (double t : {0.5, 1.0, 1.1}) {
    d.begin();
    paintFrame(*current, d.c, t);
  }
  auto next = scene(kKindConnected);
  handOver(*next, current, 1.15);
  // From here the connecting scene is owned by next->from, no longer by the page's pointer.
  current = next;
  next.reset();
  for (int relayout = 0; relayout < 3; ++relayout) {
    for (int f = 0; f < 6; ++f) {
      // The clock runs on over the relayouts: each covers six frames from its own tenth of a
      // second, up to about 0.28 s in all.
      double t = relayout * 0.1 + f / 60.0;
      d.begin();
      paintFrame(*current, d.c, t);
      std::vector<Rect> moving;
      movingRectsInto(*current, moving, t);
      // The same frame is painted again, clipped to the first moving rectangle, as a partial
      // repaint would be. The clip is cleared afterwards so that the next frame is whole.
      current->clip = moving[0];
      paintFrame(*current, d.c, t);
      current->clip.reset();
    }
    auto rebuilt = scene(kKindConnected);
    // The links are copied instead of handed over again, so from still names the connecting scene,
    // as checked after the loop. The copy is also what keeps that scene alive when the old
    // connected one goes.
    rebuilt->from = current->from;
    rebuilt->f0 = current->f0, rebuilt->hasF0 = current->hasF0, rebuilt->a0 = current->a0;
    rebuilt->fromLA = current->fromLA, rebuilt->fromPause = current->fromPause;
    rebuilt->calm = current->calm;
    current = rebuilt;  // the old scene's last owner goes
  }
  ASSERT_TRUE(current->from);
  EXPECT_EQ(current->from->kind, kKindConnecting);
  d.begin();
  paintFrame(*current, d.c, 0.31);
  EXPECT_FALSE(d.c.Calls().empty());
  windowsui::SetThemeMode("light");
}

TEST(SceneLayers, ScenesWithEqualBaseKeysPaintTheSameBaseLayer) {
  windowsui::SetThemeMode("dark");
  // A lifted end arc, the end bead and grid-mode beads on the route all change what the base
  // layer draws, so they must change its key.
  auto bead = std::make_shared<doorLayerPort>();
  sceneBead b;
  b.p = {420, 280};
  bead->beads = {b};
  std::vector<std::shared_ptr<sceneSpec>> v;
  for (bKind k : {kKindConnecting, kKindConnected}) {
    // Variant 0 is the plain scene, 3 is grid mode without a door layer and 4 adds the bead. With
    // the two kinds this makes ten scenes, compared pair by pair.
    for (int variant = 0; variant < 5; ++variant) {
      auto s = scene(k);
      s->keepFn = [] { return std::vector<RectF>{{300, 250, 30, 30}}; };
      if (variant == 1) s->endCtl = PointF{500, 150};
      if (variant == 2) s->endBead = true;
      if (variant >= 3) s->grid = true;
      if (variant == 4) s->doorsOn = bead;
      v.push_back(s);
    }
  }
  std::vector<std::string> keys, paints;
  for (auto& s : v) {
    D2D d;
    paintBase(*s, d.c);
    keys.push_back(baseKey(*s));
    // all() adds the calls made on the resources to those on the canvas, so a difference there
    // counts as a different picture too.
    paints.push_back(d.all());
  }
  for (size_t i = 0; i < v.size(); ++i) {
    for (size_t j = i + 1; j < v.size(); ++j) {
      // The rule runs one way: a shared key must mean the same picture, or a cached layer would
      // show the wrong scene. Different keys for equal pictures are allowed.
      if (keys[i] == keys[j]) {
        EXPECT_EQ(paints[i], paints[j]) << i << " and " << j << " share " << keys[i];
      }
    }
  }
  // The dim zone extends the key and follows its level.
  auto dimmed = scene(kKindConnecting);
  auto layer = std::make_shared<doorLayerPort>();
  double level = 0.4;
  // The level is captured by reference, so changing it below reaches the scene without a new
  // layer. The key must be worked out afresh on each call to follow it.
  layer->endDim = [&level] { return std::optional<std::pair<RectF, double>>{{{10, 20, 30, 40}, level}}; };
  dimmed->doorsOn = layer;
  std::string k1 = baseKey(*dimmed);
  EXPECT_TRUE(k1.ends_with("|dim|0.400|10.0|20.0|30.0|40.0")) << k1;
  level = 0.5;
  EXPECT_TRUE(baseKey(*dimmed).ends_with("|dim|0.500|10.0|20.0|30.0|40.0"));
  windowsui::SetThemeMode("light");
}

TEST(SceneLayers, StillFramesPerKind) {
  windowsui::SetThemeMode("dark");
  const tokens& tk = darkTokens();
  auto count = [](const RecordingCanvas& c, std::string_view needle) {
    size_t n = 0;
    // The text may stand anywhere in the line here, while the canvas's own count() looks at its
    // start.
    for (const auto& l : c.Calls()) n += l.find(needle) != std::string::npos;
    return n;
  };
  std::string core = windowsui::Hex(tk.cometCore);
  // Connected: two resting comets at -1, none at -2; the core at full strength.
  for (auto [t, comets] : {std::pair{-1.0, 2u}, {-2.0, 0u}}) {
    auto s = scene(kKindConnected);
    D2D d;
    paintLive(*s, d.c, t);
    EXPECT_GE(count(d.c, "Circle "), 25 * comets) << t;
    // A comet's head is told by its radius 2.7 in the core colour, the door's core by 4.5; the
    // core is there at both still times.
    EXPECT_EQ(count(d.c, " 2.7 " + core + " 1"), comets) << t;
    EXPECT_EQ(count(d.c, " 4.5 " + core + " 1"), 1u) << t;
  }
  // Connecting: the solid arc to 62% with its comet at -1; at -2 the mark and the label only.
  for (auto [t, solid] : {std::pair{-1.0, true}, {-2.0, false}}) {
    auto s = scene(kKindConnecting);
    D2D d;
    paintLive(*s, d.c, t);
    // The stroke is 2.2 wide and ends in two zeros where a dashed one has its lengths, so this
    // finds the solid arc.
    EXPECT_EQ(count(d.c, " 2.2 0 0") > 0, solid) << t;
    EXPECT_EQ(count(d.c, "CircleStroke 635 283 10 "), 1u) << t;
    EXPECT_EQ(count(d.c, "TextA 652 274 200 18 Germany"), 1u) << t;
  }
  // Held: the stop badge and the "no response" text beside it.
  auto held = scene(kKindHeld);
  D2D h;
  paintLive(*held, h.c, -1);
  EXPECT_EQ(count(h.c, " 6 " + windowsui::Hex(tk.warn) + " 1 2 0 0"), 1u);
  EXPECT_EQ(count(h.c, "no response " + windowsui::Hex(tk.warn)), 1u);
  windowsui::SetThemeMode("light");
}

TEST(SceneLayers, BadInputPaintsAStillFrameOrNothing) {
  struct row {
    const char* name;
    // Each spoiler breaks one thing in an otherwise good scene. main can be used without a check
    // because the scenes of this test all have a door.
    std::function<void(sceneSpec&)> spoil;
  } rows[] = {
      {"door NaN", [](sceneSpec& s) { s.main->p = {kNaN, 300}; }},
      {"door infinite", [](sceneSpec& s) { s.main->p = {kInf, -kInf}; }},
      {"control point NaN", [](sceneSpec& s) { s.endCtl = PointF{kNaN, kNaN}; }},
      {"scale NaN", [](sceneSpec& s) { s.S = kNaN; }},
      {"scale infinite", [](sceneSpec& s) { s.S = kInf; }},
      {"no size", [](sceneSpec& s) { s.W = s.H = 0; }},
      {"door on the home point", [](sceneSpec& s) { s.main->p = s.o, s.endBead = true; }},
      {"everything kept out", [](sceneSpec& s) { s.keepFn = [] { return std::vector<RectF>{{-1e6, -1e6, 2e6, 2e6}}; }; }},
  };
  for (const auto& r : rows) {
    for (bKind k : {kKindOff, kKindConnected, kKindConnecting, kKindHeld, kKindUpdate}) {
      auto prev = scene(kKindConnecting);
      auto s = scene(k);
      // The scene is spoiled before the hand-over, so handOver() has to cope with the bad values
      // as well.
      r.spoil(*s);
      handOver(*s, prev, 1);
      for (double t : {kNaN, kInf, -kInf, -1.0, -2.0, 0.0, 0.2, 1.2, 2.4, 1e9}) {
        D2D d;
        paintFrame(*s, d.c, t);
        std::vector<Rect> moving;
        movingRectsInto(*s, moving, t);
        // Even a broken scene reports at least one moving rectangle; the relayout test above
        // relies on this when it takes the first.
        EXPECT_EQ(moving.size() >= 1, true) << r.name;
        (void)labelBoxes(*s);
        (void)motionAt(*s, t);
      }
    }
  }
}

}  // namespace scene_layers_test
}  // namespace numir::app
