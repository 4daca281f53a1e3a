#include "cmd/numir-app/motion/anim.h"

#include <gtest/gtest.h>

namespace numir::app {
namespace anim_test {

using windowsui::Rect;

// A world of doubles around the animation state: the scene moves while `moves` says so.
struct World {
  base::ManualClock clock;
  bool moves = true, hump = false, occluded = false, pending = false, splash = false;
  int fps = 60;
  std::vector<Rect> moving;  // what the scene reports each frame
  std::vector<Rect> repaints;
  std::vector<std::string> events;
  std::vector<double> paces;
  std::vector<std::optional<Rect>> clips;  // the scene's clip when the repaint was painted
  scenePtr painting;

  animPorts ports() {
    animPorts p;
    p.motionAt = [this](const sceneSpec&, double) { return std::pair{moves, hump}; };
    p.movingRectsInto = [this](const sceneSpec& s, std::vector<Rect>& into, double) {
      into.insert(into.end(), moving.begin(), moving.end());
      (void)s;
    };
    // Linking as the painter does it: one link at most.
    p.handOver = [this](sceneSpec& next, const scenePtr& prev, double phase) {
      events.push_back("handOver " + std::to_string(static_cast<int>(phase)));
      if (!prev) return;
      prev->from.reset();
      next.from = prev;
      next.a0 = 1;
    };
    p.bounds = [](const sceneSpec& s) { return Rect{10, 20, s.W / 2, s.H / 2}; };
    p.phaseOf = [this](const sceneSpec* s) { return s ? 7.0 : -1.0; };
    p.newSceneCalm = [this](sceneSpec&) { events.push_back("calm"); };
    p.humpOnly = [this] { return hump; };
    p.frameRate = [this] { return hump ? 10.0 : 60.0; };
    p.setPace = [this](double fps) { paces.push_back(fps); };
    p.animFPS = [this] { return fps; };
    p.updatePending = [this] { return pending; };
    p.paintNow = [this] { clips.push_back(painting ? painting->clip : std::nullopt); };
    p.occluded = [this] { return occluded; };
    p.clearOccluded = [this] { occluded = false; };
    p.splashOn = [this] { return splash; };
    p.arrivalSound = [this] { events.push_back("sound"); };
    p.soundStopped = [this] { events.push_back("sound stopped"); };
    p.repaintRect = [this](Rect r) { repaints.push_back(r); };
    return p;
  }
};

scenePtr scene(bKind kind, std::string iso, double x = 300, double y = 200) {
  auto s = std::make_shared<sceneSpec>();
  s->kind = kind;
  s->W = 960;
  s->H = 640;
  if (!iso.empty()) s->main = sceneDoor{iso, iso, {x, y}};
  return s;
}

constexpr animView kHome{true, true, false};

TEST(Anim, TheSameSceneRebuiltGoesOnAndANewOneTakesOver) {
  World w;
  animState a(w.clock, w.ports());
  a.setScene(scene(kKindConnecting, "de"));
  a.syncAnim(kHome);
  EXPECT_EQ(a.animKey(), "2de");
  EXPECT_EQ(w.events, (std::vector<std::string>{"handOver -1", "calm", "sound"}));
  w.clock.Advance(3 * base::Second);
  // Connected on the same door: a new key, the clock restarts, the old scene's phase.
  w.events.clear();
  std::weak_ptr<sceneSpec> connecting = a.scene();
  a.setScene(scene(kKindConnected, "de"));
  a.syncAnim(kHome);
  EXPECT_EQ(a.animKey(), "1de");
  EXPECT_EQ(a.sceneClock(), 0);
  EXPECT_EQ(w.events, (std::vector<std::string>{"handOver 7", "calm", "sound"}));
  a.scene()->f0 = 0.25;
  a.scene()->hasF0 = true;
  // Two rebuilds between frames: each new scene takes the hand-over of the last one, whose
  // own page has let it go.
  w.clock.Advance(base::Second);
  w.events.clear();
  std::weak_ptr<sceneSpec> first_connected = a.scene();
  for (int i = 0; i < 2; ++i) {
    a.setScene(scene(kKindConnected, "de"));
    a.syncAnim(kHome);
  }
  EXPECT_TRUE(w.events.empty());  // no hand-over, no sound
  EXPECT_EQ(a.sceneClock(), 1);
  EXPECT_TRUE(first_connected.expired());
  const sceneSpec& now = *a.scene();
  EXPECT_EQ(now.from, connecting.lock());
  ASSERT_NE(now.from, nullptr);
  EXPECT_EQ(now.from->kind, kKindConnecting);
  EXPECT_EQ(now.f0, 0.25);
  EXPECT_TRUE(now.hasF0);
  EXPECT_EQ(now.a0, 1);
  EXPECT_EQ(a.animScene(), a.scene());
}

TEST(Anim, AThousandKeyChangesKeepTwoScenes) {
  World w;
  animState a(w.clock, w.ports());
  std::vector<std::weak_ptr<sceneSpec>> made;
  for (int i = 0; i < 1000; ++i) {
    auto s = scene(i % 2 ? kKindConnected : kKindConnecting, i % 3 ? "de" : "fr");
    made.push_back(s);
    a.setScene(std::move(s));
    a.syncAnim(kHome);
  }
  size_t alive = 0;
  for (const auto& m : made) alive += !m.expired();
  EXPECT_EQ(alive, 2u);  // the scene and the one it took over from
}

TEST(Anim, StartAndStopRepaintTheSceneOrTheDoorsBoxForTheHump) {
  struct Case {
    bool hump;
    bKind kind;
    Rect want;
  } cases[] = {
      {false, kKindConnected, {10, 20, 480, 320}},
      {true, kKindConnected, {256, 156, 88, 88}},
      {true, kKindConnecting, {10, 20, 480, 320}},  // the hump box is the connected door's only
  };
  for (const auto& c : cases) {
    World w;
    w.hump = c.hump;
    animState a(w.clock, w.ports());
    a.setScene(scene(c.kind, "de"));
    a.syncAnim(kHome);
    EXPECT_TRUE(a.animating());
    EXPECT_EQ(a.humpRun(), c.hump);
    EXPECT_EQ(w.paces, std::vector<double>{c.hump ? 10.0 : 60.0});
    ASSERT_EQ(w.repaints.size(), 1u);
    EXPECT_EQ(w.repaints[0], c.want);
    // Full motion ends: the slow hump alone still wants frames.
    w.moves = false;
    a.frame(kHome);
    EXPECT_EQ(a.animating(), c.hump);
    // The hump ends too: the frame finds nothing and stops, with the same repaint.
    w.hump = false;
    a.frame(kHome);
    EXPECT_FALSE(a.animating());
    EXPECT_EQ(w.paces.back(), 0);
    ASSERT_EQ(w.repaints.size(), 2u);
    EXPECT_EQ(w.repaints[1], c.want) << c.hump << c.kind;
    EXPECT_EQ(w.events.back(), "sound stopped");
  }
}

TEST(Anim, NothingMovesWithoutARateWhileSizingOrWithReducedMotion) {
  struct Case {
    std::string name;
    int fps;
    animView v;
    bool splash;
    bool want;
  } cases[] = {
      {"moving", 60, kHome, false, true},
      {"hidden", 0, kHome, false, false},
      {"reduced", 60, {true, true, true}, false, false},
      {"reduced, splash", 60, {true, true, true}, true, true},
      {"another screen", 60, {true, false, false}, false, false},
      {"no window", 60, {false, true, false}, true, false},
  };
  for (const auto& c : cases) {
    World w;
    w.fps = c.fps;
    w.splash = c.splash;
    animState a(w.clock, w.ports());
    a.setScene(scene(kKindConnected, "de"));
    EXPECT_EQ(a.moving(c.v), c.want) << c.name;
  }
}

TEST(Anim, AFramePaintsOneUnionAndRemembersItsOwnList) {
  World w;
  animState a(w.clock, w.ports());
  auto s = scene(kKindConnected, "de");
  w.painting = s;
  a.setScene(s);
  a.setLiveRects({{700, 500, 100, 30}});
  a.syncAnim(kHome);
  w.repaints.clear();
  w.moving = {{100, 100, 10, 10}, {400, 100, 10, 10}};
  a.frame(kHome);
  // The first frame: its own rectangles, united; offered as the clip.
  ASSERT_EQ(w.repaints.size(), 1u);
  EXPECT_EQ(w.repaints[0], (Rect{100, 100, 310, 10}));
  ASSERT_EQ(w.clips.size(), 1u);
  EXPECT_EQ(w.clips[0], (Rect{100, 100, 310, 10}));
  EXPECT_FALSE(s->clip.has_value());
  EXPECT_EQ(a.lastMoving(), w.moving);
  // A live number changes while animating: due, painted by the next frame with the moved
  // rectangles and what they left; another paint pending, so no clip.
  a.repaintLive();
  EXPECT_TRUE(a.liveDue());
  EXPECT_EQ(w.repaints.size(), 1u);
  w.pending = true;
  std::vector<Rect> before = w.moving;
  w.moving = {{105, 100, 10, 10}, {400, 300, 10, 10}};
  a.frame(kHome);
  ASSERT_EQ(w.repaints.size(), 2u);
  EXPECT_EQ(w.repaints[1], (Rect{100, 100, 700, 430}));
  EXPECT_EQ(w.clips.back(), std::nullopt);
  EXPECT_FALSE(a.liveDue());
  EXPECT_EQ(a.lastMoving(), w.moving);  // neither merged nor with the live rectangles
  // Frames of the same sizes reuse the buffers.
  for (int i = 0; i < 4; ++i) a.frame(kHome);
  auto data = a.bufferData();
  for (int i = 0; i < 20; ++i) a.frame(kHome);
  EXPECT_EQ(a.bufferData(), data);
}

TEST(Anim, OcclusionIsForgottenWhenNothingMovesOffTheConnectedHome) {
  struct Case {
    bKind kind;
    bool moves;
    animView v;
    bool still_occluded;
  } cases[] = {
      {kKindOff, false, kHome, false},
      {kKindOff, true, kHome, true},
      {kKindConnected, false, kHome, true},
      {kKindConnected, false, {true, false, false}, false},
  };
  for (const auto& c : cases) {
    World w;
    w.moves = c.moves;
    w.occluded = true;
    animState a(w.clock, w.ports());
    a.setScene(scene(c.kind, "de"));
    a.syncAnim(c.v);
    EXPECT_EQ(w.occluded, c.still_occluded) << c.kind << c.moves << c.v.home;
  }
}

TEST(Anim, LiveNumbersDueAtTheStopArePaintedOnce) {
  World w;
  animState a(w.clock, w.ports());
  a.setScene(scene(kKindConnected, "de"));
  a.setLiveRects({{700, 500, 100, 30}, {700, 540, 100, 30}});
  a.syncAnim(kHome);
  a.repaintLive();
  w.repaints.clear();
  w.moves = false;
  a.syncAnim(kHome);
  EXPECT_EQ(w.repaints, (std::vector<Rect>{{700, 500, 100, 30}, {700, 540, 100, 30}, {10, 20, 480, 320}}));
  a.repaintLive();  // still: at once
  EXPECT_EQ(w.repaints.size(), 5u);
  EXPECT_FALSE(a.liveDue());
}

TEST(Anim, MergeUnitesNearPairsOfEqualLists) {
  struct Case {
    std::vector<Rect> last, now, want;
  } cases[] = {
      {{{0, 0, 10, 10}}, {{11, 0, 10, 10}}, {{0, 0, 21, 10}}},                  // 1 px apart
      {{{0, 0, 10, 10}}, {{12, 0, 10, 10}}, {{0, 0, 10, 10}, {12, 0, 10, 10}}},  // 2 px apart
      {{{0, 0, 10, 10}}, {}, {{0, 0, 10, 10}}},
      {{{0, 0, 10, 10}}, {{0, 0, 5, 5}, {50, 50, 5, 5}}, {{0, 0, 10, 10}, {0, 0, 5, 5}, {50, 50, 5, 5}}},
  };
  std::vector<Rect> into;
  for (const auto& c : cases) {
    mergeMovingInto(into, c.last, c.now);
    EXPECT_EQ(into, c.want);
  }
}

}  // namespace anim_test
}  // namespace numir::app
