/*
 * Checks which parts of a scene are repainted at a given moment, and how the drawn path eases in.
 * A shared helper builds a 960 x 640 scene with fractional coordinates, so the expected boxes also
 * pin the cut to whole pixels. The tests then vary the kind, door, calm plan or previous scene and
 * pass a time in seconds to movingRectsInto, which appends its boxes to the caller's vector. Times
 * sit just before and just after a phase change, so a shifted phase length shows up as the wrong
 * box.
 */
#include <gtest/gtest.h>

#include <limits>

#include "cmd/numir-app/motion/calm_app.h"
#include "cmd/numir-app/scene/painter.h"

namespace numir::app {
namespace scene_rects_test {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

sceneSpec scene(bKind kind, bool door = true) {
  sceneSpec s;
  s.kind = kind;
  s.W = 960, s.H = 640;
  s.o = {200.7, 300.2};
  s.tip = {520, 260};
  if (door) s.main = sceneDoor{"de", "Germany", {600.5, 200.9}};
  return s;
}

TEST(SceneRects, BoundsCoverHomeAndDoorWithRoomForLabels) {
  // The differences are cut to whole pixels after subtracting: 600.5 - 200.7 = 399.8 gives 399,
  // while cutting the ends first would give 400. Likewise 300.2 - 200.9 = 99.3 gives 99.
  EXPECT_EQ(bounds(scene(kKindOff)), (Rect{200 - 40, 200 - 48, 399 + 200, 99 + 96}));
  // With no door the tip is the far corner: 520 - 200.7 gives 319, 300.2 - 260 gives 40, and the
  // top is 260 - 48 = 212.
  EXPECT_EQ(bounds(scene(kKindNoService, false)), (Rect{160, 212, 319 + 200, 40 + 96}));
  // Without a main door the bounds repaint whatever the clock says.
  for (bKind k : {kKindOff, kKindConnected, kKindConnecting}) {
    sceneSpec s = scene(k, false);
    for (double t : {-2.0, -1.0, 0.0, 0.5, 3.0, 100.0}) {
      std::vector<Rect> r;
      movingRectsInto(s, r, t);
      EXPECT_EQ(r, (std::vector<Rect>{bounds(s)})) << k << " " << t;
    }
  }
}

TEST(SceneRects, TheTrailBoxAtHeadZeroIsNineteenSquareAtHome) {
  sceneSpec s = scene(kKindConnected);
  EXPECT_EQ(trailBox(s, s.main->p, 0), (Rect{191, 291, 19, 19}));
  Rect mid = trailBox(s, s.main->p, 0.5);
  EXPECT_GT(mid.W, 19);
  // A point that is not a number must give the empty rectangle, not a box with meaningless edges.
  EXPECT_EQ(trailBox(s, {kNaN, 0}, 0.5), Rect{});
}

TEST(SceneRects, ConnectedFramesRepaintWholeUntilTheArrivalEndsThenTheCometsAndTheDoor) {
  struct row {
    const char* name;
    bool lite, hasF0;
    double t;
    // A "trail" entry is checked for size alone, under 200 px each way, since its place moves with
    // the comet. The other two names stand for exact boxes; the door's is 88 px square, from 600 -
    // 44 and 200 - 44.
    std::vector<std::string> want;  // "whole", "door", "trail"
  } rows[] = {
      {"arrival", false, false, 1.34, {"whole"}},
      {"arrival after a hand-over", false, true, 0.495 + 1.34, {"whole"}},
      {"first comet", false, false, 1.36, {"trail"}},
      {"lite: first comet, no door box", true, false, 1.36, {"trail"}},
      {"both comets", false, false, 4.05, {"trail", "trail"}},
      {"hump after the last landing", false, false, 5.2 * 5 + 2.6 + 1.0, {"door"}},
      {"lite after the plan: the door box alone", true, false, 5.2 * 5 + 10, {"door"}},
  };
  for (const auto& r : rows) {
    sceneSpec s = scene(kKindConnected);
    s.lite = r.lite;
    // The hand-over moves the end of the arrival: t = 1.835 still repaints the whole scene here,
    // though 1.36 is already past it without one.
    if (r.hasF0) s.hasF0 = true, s.f0 = 0.5;
    s.calm = std::make_shared<calmState>(newCalm(planFor(false, r.lite, false)));
    std::vector<Rect> got{{1, 2, 3, 4}};
    movingRectsInto(s, got, r.t);
    ASSERT_EQ(got.size(), r.want.size() + 1) << r.name;
    EXPECT_EQ(got[0], (Rect{1, 2, 3, 4})) << "appended, never cleared: " << r.name;
    for (size_t i = 0; i < r.want.size(); ++i) {
      const Rect& g = got[i + 1];
      Rect want = r.want[i] == "whole" ? Rect{0, 0, 960, 640} : Rect{556, 156, 88, 88};
      if (r.want[i] == "trail") {
        EXPECT_TRUE(g.W < 200 && g.H < 200) << r.name;
      } else {
        EXPECT_EQ(g, want) << r.name;
      }
    }
  }
}

TEST(SceneRects, TheBreathAloneRepaintsHomeAndTheDoorEveryEighthFrame) {
  sceneSpec s = scene(kKindConnected);
  calmPlan breathing;
  // The window below runs from 3 s to just under 5 s, well before sineFull, so the breath has
  // neither levelled off nor ended in it.
  breathing.sineFull = 10, breathing.sineEnd = 20;
  s.calm = std::make_shared<calmState>(newCalm(breathing));
  int door = 0, frames = 0;
  for (int f = 0; f < 120; ++f) {
    double t = 3.0 + f / 60.0;
    calmMoment m = calmAt(s, t);
    // Frames with a comet or a hump add boxes of their own, and a zero sine has no breath to draw;
    // both would spoil the count.
    if (m.comets[0].on || m.comets[1].on || m.humpLevel > 0 || m.sine == 0) continue;
    std::vector<Rect> r;
    movingRectsInto(s, r, t);
    ++frames;
    EXPECT_EQ(r[0], (Rect{191, 291, 19, 19})) << t;
    door += r.size() == 2;
    if (r.size() == 2) {
      // The door's turn comes from the clock and not from a counter: at t = 3.2, 60 * t is 192 = 8
      // * 24, so the door box is due.
      EXPECT_EQ(static_cast<long long>(60 * t) % 8, 0) << t;
    }
  }
  ASSERT_GT(frames, 30) << "the window must hold breath-only frames";
  // The skipped frames need not fall in whole groups of eight, hence the tolerance of 2.
  EXPECT_NEAR(door, frames / 8, 2);
}

TEST(SceneRects, ConnectingAndOffFramesAfterAHandOver) {
  auto prev = std::make_shared<sceneSpec>(scene(kKindConnected));
  sceneSpec go = scene(kKindConnecting);
  go.from = prev;
  struct {
    double t;
    // The pairs close in on the phase edges: between 0.29 and 0.31 the whole repaint gives way to
    // the trail. A "go" row expects the pass box, and a "trail" row the box at the head position
    // that goF gives for that pass.
    const char* want;
  } rows[] = {{0.29, "whole"}, {0.31, "trail"}, {2.59, "go"}, {2.65, "go"}, {3.0, "trail"}};
  for (auto r : rows) {
    std::vector<Rect> got;
    movingRectsInto(go, got, r.t);
    ASSERT_EQ(got.size(), 1u);
    std::string w = r.want;
    // Outside grid mode the pass box is the bounds.
    Rect want = w == "whole" ? Rect{0, 0, 960, 640} : w == "go" ? bounds(go) : trailBox(go, go.main->p, goF(go, goPass(go, r.t)));
    EXPECT_EQ(got[0], want) << r.t;
  }
  sceneSpec off = scene(kKindOff);
  off.from = prev;
  // The off scene has its own, longer hand-over, which ends between 0.44 and 0.46.
  for (auto [t, whole] : {std::pair{0.44, true}, {0.46, false}}) {
    std::vector<Rect> got;
    movingRectsInto(off, got, t);
    EXPECT_EQ(got[0] == (Rect{0, 0, 960, 640}), whole) << t;
  }
}

TEST(SceneRects, TheGridPassBoxCoversTheArcAndTheEndBeadAndFollowsTheDoor) {
  sceneSpec s = scene(kKindConnecting);
  s.grid = true;
  auto layer = std::make_shared<doorLayerPort>();
  sceneBead end;
  end.p = s.main->p;
  end.end = true;
  end.label = {620, 190, 80, 18};
  sceneBead hidden;
  hidden.p = {650, 200};
  hidden.codeR = {700, 195, 30, 12};
  layer->beads = {end, hidden};
  layer->end = 0;
  // Picks out the second bead by its code width of 30. Its code box must still lie inside the pass
  // box, as the right edge checked below shows: 700 + 30 + 4 + 1 = 735.
  layer->endHides = [](const sceneBead& b) { return b.codeR.W == 30; };
  s.doorsOn = layer;
  Rect g = goBox(s);
  EXPECT_EQ(g.X, 190);  // the home point's 20 px box
  EXPECT_EQ(g.X + g.W, 735);  // the hidden code box grown by 4, plus one
  EXPECT_LE(g.Y, 200 - 16 - 4);
  EXPECT_TRUE(s.memo.get().keys.goOk) << "memoised";
  EXPECT_EQ(goBox(s), g);
  // Only the door point changes, while the layer and its beads stay as they were, so a memo that
  // ignored the door would return the old box.
  s.main->p = {900, 500};
  EXPECT_NE(goBox(s), g) << "made again for another door point";
}

TEST(SceneRects, DrawOnContinuesTheConnectingHeadsSpeed) {
  sceneSpec s = scene(kKindConnected);
  // Without a hand-over the start slope is 0: 3c^2 - 2c^3.
  for (double c : {0.0, 0.25, 0.5, 1.0}) EXPECT_NEAR(drawOn(s, c), 3 * c * c - 2 * c * c * c, 1e-12);
  s.hasF0 = true;
  s.f0 = 0.5;
  // Here the slope is 0.375 / 1.15, about 0.326, so the cap of 3 is not reached. The next line
  // measures it as a forward difference over a tiny step.
  double m = std::min(3.0, (0.2 + 0.35 * 0.5) / (2.3 * 0.5));
  EXPECT_NEAR((drawOn(s, 1e-6) - drawOn(s, 0)) / 1e-6, m, 1e-4);
  EXPECT_NEAR(drawOn(s, 1), 1, 1e-12);
  EXPECT_NEAR(drawOn(s, 2), 1, 1e-12);
  EXPECT_EQ(drawOn(s, kNaN), 0);
  // A path handed over fully drawn stays complete, whatever the progress.
  s.f0 = 1;
  EXPECT_EQ(drawOn(s, 0.3), 1);
}

}  // namespace scene_rects_test
}  // namespace numir::app
