/*
 * Tests the click ring and the automatic route click with a hand-moved clock and recorded calls.
 * World hands pulseMotion hooks that read its fields at call time, so a test can swap the scene or
 * turn on reduced motion while a pulse runs. The ring is checked through its state, its recorded
 * canvas calls and its repaint box; the route click is checked by the order of the callbacks it
 * makes.
 */
#include "cmd/numir-app/motion/pulse.h"

#include "cmd/numir-app/map/layer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace numir::app {
namespace pulse_test {

using windowsui::Rect;

base::Duration ms(int n) { return n * base::Millisecond; }

struct World {
  base::ManualClock clock;
  bool reduce = false;
  int syncs = 0;
  scenePtr scene = std::make_shared<sceneSpec>();
  // Comes after clock, which it keeps a reference to. The hooks look at reduce, syncs and scene
  // when they are called, not when the World is built.
  pulseMotion pulse{clock, host()};

  World() {
    scene->W = 960;
    scene->H = 640;
  }
  pulseHost host() {
    pulseHost h;
    h.reduce = [this] { return reduce; };
    h.syncAnim = [this] { ++syncs; };
    h.scene = [this] { return scene; };
    h.accent = [] { return windowsui::Colorref(0x00ff8800); };
    return h;
  }
  bool on() { return pulse.pulseOn(clock.Monotonic()); }
};

// At 0.3199 s the ring is still visible though almost transparent; at 0.32 s it is gone. A
// negative age and NaN give the empty look.
TEST(ClickPulse, TheRingGrowsAndFades) {
  struct row {
    double t;
    bool visible;
    double radius, opacity;
  };
  const row rows[] = {
      {-0.01, false, 0, 0},
      {0, true, 12, 0.55},
      {0.16, true, 12 + 14 * 0.875, 0.55 * std::pow(0.5, 1.5)},
      {0.3199, true, 12 + 14 * (1 - std::pow(1 - 0.3199 / 0.32, 3)), 0.55 * std::pow(1 - 0.3199 / 0.32, 1.5)},
      {0.32, false, 0, 0},
      {std::numeric_limits<double>::quiet_NaN(), false, 0, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.t);
    pulseLook l = pulseAt(r.t);
    EXPECT_EQ(l.visible, r.visible);
    EXPECT_NEAR(l.radius, r.radius, 1e-9);
    EXPECT_NEAR(l.opacity, r.opacity, 1e-9);
  }
}

TEST(ClickPulse, RunsUntilTheFirstCheckFrom370ms) {
  World w;
  EXPECT_FALSE(w.on());
  w.pulse.startPulseAt("de", 300, 200);
  EXPECT_EQ(w.syncs, 1);
  EXPECT_TRUE(w.on());
  w.clock.Advance(ms(320));
  // Past the drawn ring, the frames still run so that the last ring is erased.
  windowsui::RecordingCanvas c;
  w.pulse.paintPulse(c);
  EXPECT_TRUE(c.Calls().empty());
  EXPECT_TRUE(w.on());
  w.clock.Advance(ms(49));
  // The age is 369 ms here. The next millisecond reaches 370, where the limit is exclusive and the
  // pulse ends.
  EXPECT_TRUE(w.on());
  w.clock.Advance(ms(1));
  EXPECT_FALSE(w.on());
  // The check itself cleared the flag; time passing alone does not.
  EXPECT_FALSE(w.pulse.pulse().on);
  // A later check finds it off too.
  w.clock.Advance(ms(1000));
  EXPECT_FALSE(w.on());
}

TEST(ClickPulse, WallClockJumpsLeaveThePulseAlone) {
  for (base::Duration jump : {-base::Hour, base::Hour}) {
    World w;
    w.pulse.startPulseAt("de", 300, 200);
    w.clock.Advance(ms(100));
    // Moves the wall clock by an hour either way and leaves the monotonic clock alone, so the age
    // must still read 100 ms. The later 270 ms bring it to exactly 370.
    w.clock.SetWall(w.clock.Now().Add(jump));
    auto [running, t] = w.pulse.pulseT(w.clock.Monotonic());
    EXPECT_TRUE(running);
    EXPECT_NEAR(t, 0.1, 1e-9);
    windowsui::RecordingCanvas c;
    w.pulse.paintPulse(c);
    EXPECT_EQ(c.Calls().size(), 1u);
    w.clock.Advance(ms(270));
    EXPECT_FALSE(w.on()) << jump.Seconds();
  }
}

TEST(ClickPulse, AStartAfterNowAsksForNoFrames) {
  World w;
  w.clock.Advance(base::Hour);
  w.pulse.startPulseAt("de", 300, 200);
  // An hour before the start, so the age is -3600 s. Without the lower bound, such a pulse would
  // count as running for the whole hour.
  base::MonoTime before = w.clock.Monotonic() - base::Hour;
  EXPECT_FALSE(w.pulse.pulseOn(before));
  EXPECT_FALSE(w.pulse.pulse().on);
}

TEST(ClickPulse, ReducedMotionStartsNoneAndStopsARunningOne) {
  World w;
  w.reduce = true;
  w.pulse.startPulseAt("de", 300, 200);
  EXPECT_FALSE(w.pulse.pulse().on);
  // The refused start must not ask for frames either.
  EXPECT_EQ(w.syncs, 0);
  w.reduce = false;
  w.pulse.startPulseAt("de", 300, 200);
  w.reduce = true;
  EXPECT_FALSE(w.on());
  std::vector<Rect> rects;
  // The rectangles depend on pulseOn, so reduced motion also stops the repaint requests of a pulse
  // that had started.
  w.pulse.pulseRects(rects);
  EXPECT_TRUE(rects.empty());
}

TEST(ClickPulse, PaintsOneAccentRingAroundItsCentre) {
  World w;
  w.pulse.startPulseAt("de", 300, 200);
  w.clock.Advance(ms(160));
  windowsui::RecordingCanvas c;
  w.pulse.paintPulse(c);
  windowsui::RecordingCanvas want;
  // At 160 ms, half of the drawn time, the eased growth is 0.875 and the radius 12 + 12.25 =
  // 24.25.
  want.CircleStroke(300, 200, 12 + 14 * 0.875, 0x00ff8800, 0.55 * std::pow(0.5, 1.5), 1.5, 0, 0);
  EXPECT_EQ(c.Calls(), want.Calls());
}

// The box is 56 wide, so its corner lies 28 before the floored centre: 300.7 gives 272. Near the
// far edges the corner stops at 960 - 56 = 904 and 640 - 56 = 584. Huge values end at an edge, and
// NaN ends at 0.
TEST(ClickPulse, TheRepaintBoxStaysInsideTheScene) {
  struct row {
    double x, y;
    Rect want;
  };
  const row rows[] = {
      {300.7, 200.2, {272, 172, 56, 56}},
      {5, 5, {0, 0, 56, 56}},
      {-40, -1e300, {0, 0, 56, 56}},
      {958, 639.9, {904, 584, 56, 56}},
      {1e300, 1e300, {904, 584, 56, 56}},
      {std::nan(""), std::nan(""), {0, 0, 56, 56}},
  };
  for (const row& r : rows) {
    World w;
    w.pulse.startPulseAt("de", r.x, r.y);
    // Starts with one rectangle to show that pulseRects appends and keeps what other callers put
    // there.
    std::vector<Rect> rects{{1, 2, 3, 4}};
    w.pulse.pulseRects(rects);
    ASSERT_EQ(rects.size(), 2u) << r.x;
    EXPECT_EQ(rects[1], r.want) << r.x << "," << r.y;
  }
  World none;
  none.pulse.startPulseAt("de", 300, 200);
  // The hook returns the null scene from now on; with no size to clamp to, no rectangle is added.
  none.scene = nullptr;
  std::vector<Rect> rects;
  none.pulse.pulseRects(rects);
  EXPECT_TRUE(rects.empty());
}

TEST(ClickPulse, FollowsItsDoorAndASecondClickRestarts) {
  World w;
  w.pulse.startPulseAt("de", 300, 200);
  w.clock.Advance(ms(100));
  // The page is rebuilt and the door moved.
  auto s = std::make_shared<sceneSpec>(*w.scene);
  // Two doors carry "de", and the first of them is the one followed.
  s->doors = {{"fr", "", {10, 10}}, {"de", "", {420, 310}}, {"de", "", {1, 1}}};
  w.scene = s;
  w.pulse.pulseFollow();
  EXPECT_EQ(w.pulse.pulse().p, (windowsui::PointF{420, 310}));
  // No door of its country: the ring stays where it is.
  s->doors = {{"fr", "", {10, 10}}};
  w.pulse.pulseFollow();
  EXPECT_EQ(w.pulse.pulse().p, (windowsui::PointF{420, 310}));
  // With a door layer the ring goes to the laid door, not to its country's point.
  s->doors = {{"de", "", {420, 310}}};
  s->layer = std::make_shared<mapDoors>();
  s->layer->beads.resize(2);
  s->layer->beads[0].iso = "fr", s->layer->beads[0].p = {10, 10};
  s->layer->beads[1].iso = "de", s->layer->beads[1].p = {500, 120};
  w.pulse.pulseFollow();
  EXPECT_EQ(w.pulse.pulse().p, (windowsui::PointF{500, 120}));
  // Drops the "de" bead while the scene's door list still has "de" at 420, 310. The ring must not
  // fall back to that point.
  s->layer->beads.resize(1);
  w.pulse.pulseFollow();
  EXPECT_EQ(w.pulse.pulse().p, (windowsui::PointF{500, 120}));
  s->layer.reset();

  w.pulse.startPulseAt("fr", 10, 10);
  EXPECT_EQ(w.pulse.pulse().iso, "fr");
  EXPECT_NEAR(w.pulse.pulseT(w.clock.Monotonic()).second, 0, 1e-12);
  // 400 ms after the first click but 300 ms after the second: the pulse is on just because the
  // second start reset its age.
  w.clock.Advance(ms(300));
  EXPECT_TRUE(w.on());
}

// With nothing chosen or "auto" already set, the click just refreshes the layout, whatever the
// kind. Otherwise it selects "auto" and leaves the layout alone, and "user" must come before the
// selection. A missing service counts as neither off nor connected, so it is noted too.
TEST(AutoClick, SendsAutoOnlyOverAChosenPlaceAndNotesTheUserWhileNotOffOrConnected) {
  struct row {
    const char* name;
    std::optional<std::string> selected;  // none: no servers record
    bKind kind;
    std::vector<std::string> want;
  };
  const row rows[] = {
      {"no servers record", std::nullopt, kKindConnecting, {"refresh"}},
      {"nothing chosen", "", kKindConnecting, {"refresh"}},
      {"auto already", "auto", kKindHeld, {"refresh"}},
      {"off", "de-1", kKindOff, {"select auto"}},
      {"connected", "de-1", kKindConnected, {"select auto"}},
      {"connecting", "de-1", kKindConnecting, {"user", "select auto"}},
      {"held", "de-1", kKindHeld, {"user", "select auto"}},
      {"no service", "de-1", kKindNoService, {"user", "select auto"}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<std::string> got;
    autoClickHost h;
    h.snap = [&] {
      view v;
      if (r.selected) {
        v.st.servers.emplace();
        v.st.servers->selected = *r.selected;
      }
      return v;
    };
    h.kind = [&](const view&) { return r.kind; };
    h.userStartedConnect = [&] { got.push_back("user"); };
    h.selectPlace = [&](const std::string& id) { got.push_back("select " + id); };
    h.refreshLayout = [&] { got.push_back("refresh"); };
    // Starts out open, so that the check below proves the picker was closed in each case.
    bool pick = true;
    autoClick(pick, h);
    EXPECT_FALSE(pick);
    EXPECT_EQ(got, r.want);
  }
}

}  // namespace pulse_test
}  // namespace numir::app
