/*
 * Checks the software-adapter test, the fade curve and the intro's whole life over a manual clock.
 * World supplies every hook splashRun calls and logs the ones with side effects, so tests can
 * compare the order of calls as well as the resulting flags. Time moves only when a test, the
 * frame helper or the simulated paint advances the clock, which makes the frame counts and end
 * times exact.
 */
#include "cmd/numir-app/motion/intro.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace numir::app {
namespace intro_test {

using windowsui::Rect;

TEST(Splash, SoftwareAdapters) {
  struct row {
    windowsui::AdapterIdentity a;
    // Flags of 3 still count as software because 3 & 2 is nonzero. The last two rows each match
    // only one half of the vendor and device pair, which is not enough.
    bool software;
  } rows[] = {
      {{0x1414, 0x8C, 0, false}, false},  // not read: hardware
      {{0x10DE, 0x2484, 2, true}, true},
      {{0x10DE, 0x2484, 3, true}, true},
      {{0x1414, 0x8C, 0, true}, true},
      {{0x1414, 0x8D, 0, true}, false},
      {{0x8086, 0x8C, 0, true}, false},
  };
  for (const row& r : rows) EXPECT_EQ(softwareAdapter(r.a), r.software) << r.a.vendor << "/" << r.a.device;
}

// The middle values lie halfway through a fade: (1.3 - 1.15) / 0.3 is 0.5, where 0.875 is
// expected. Times before the start or past the end feed easeOut values below 0 or above 1, so the
// rows also require it to stay within 0 and 1. Layer 1 has no fade and keeps the default opacity.
TEST(Splash, LayersFadeIn) {
  struct row {
    int layer;
    double t, opacity;
  } rows[] = {{0, 1.15, 0}, {0, 1.3, 0.875}, {0, 1.45, 1}, {0, 0, 0}, {2, 1.59, 0}, {2, 1.75, 0.875},
              {2, 2.0, 1}, {1, 0, 1}};
  for (const row& r : rows) {
    splashLook l = splashState(r.layer, r.t);
    EXPECT_NEAR(l.opacity, r.opacity, 1e-9) << r.layer << " at " << r.t;
    EXPECT_EQ(l.offset, 0);
  }
}

// The hooks capture this, so a World has to stay at its address. They read its fields when called,
// which lets a test change a condition after the run has been built.
struct World {
  base::ManualClock clock;
  bool visible = true, home = true, reduce = false, slow = false, desired = false;
  firstRunFacts facts{false, false, false};
  base::Duration paint_cost = 5 * base::Millisecond;
  std::vector<std::string> events;
  scenePtr scene = std::make_shared<sceneSpec>();
  splashRun first{clock, host()};

  World() {
    scene->W = 960;
    scene->H = 584;
  }
  firstHost host() {
    firstHost h;
    h.window = [] { return true; };
    h.visible = [this] { return visible; };
    h.home = [this] { return home; };
    h.reduce = [this] { return reduce; };
    h.slow = [this] { return slow; };
    h.desiredOn = [this] { return desired; };
    h.facts = [this] { return facts; };
    h.rebuild = [this] { events.push_back("rebuild"); };
    h.savePrefs = [this] { events.push_back("save"); };
    h.syncAnim = [this] { events.push_back("sync"); };
    h.scene = [this] { return scene; };
    h.repaintRect = [this](Rect r) {
      events.push_back("repaint " + std::to_string(r.W) + "x" + std::to_string(r.H));
    };
    h.paintNow = [this] {
      events.push_back("paint");
      // Advancing here puts the paint's cost between the two clock readings of splashFrame, where
      // it counts as the frame's length.
      clock.Advance(paint_cost);
    };
    return h;
  }
  // Frames every 16 ms until the intro ends or `to` seconds have passed.
  int framesUntilOff(double to) {
    // Counts calls, not paints: the call that ends the intro is included although it paints
    // nothing. The limit `to` stops the loop if the intro never ends.
    int n = 0;
    while (first.splashOn() && first.splashT() < to) {
      first.splashFrame();
      clock.Advance(16 * base::Millisecond);
      ++n;
    }
    return n;
  }
};

TEST(Splash, DecidedOnceOnlyForAQuietFirstStart) {
  struct row {
    const char* name;
    firstRunFacts facts;
    bool desired, reduce, slow, home;
    bool on, seen;
  };
  // Seen is expected only where reduced motion or slowness ruled the intro out and no settings
  // were found. The row for another screen is decided against as well, yet stays unseen.
  const row rows[] = {
      {"first start", {false, false, false}, false, false, false, true, true, false},
      {"settings found", {true, false, false}, false, false, false, true, false, false},
      {"seen at start", {false, true, false}, false, false, false, true, false, false},
      // The connection asked for: no intro and nothing stored about it.
      {"desired on", {false, false, false}, true, false, false, true, false, false},
      {"reduced motion", {false, false, false}, false, true, false, true, false, true},
      {"remote or software", {false, false, false}, false, false, true, true, false, true},
      {"slow with settings", {true, false, false}, false, false, true, true, false, false},
      {"another screen", {false, false, false}, false, false, false, false, false, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    World w;
    w.facts = r.facts;
    w.desired = r.desired;
    w.reduce = r.reduce;
    w.slow = r.slow;
    w.home = r.home;
    w.first.firstRunTick();
    EXPECT_TRUE(w.first.splashDecided());
    EXPECT_EQ(w.first.splashOn(), r.on);
    EXPECT_EQ(w.first.firstRunSeen(), r.seen);
    EXPECT_EQ(w.events, r.on ? std::vector<std::string>{"rebuild"} : std::vector<std::string>{});
    // Decided for good: a later change does not start it.
    w.facts = {false, false, false};
    w.desired = w.reduce = w.slow = false;
    w.home = true;
    w.first.firstRunTick();
    EXPECT_EQ(w.first.splashOn(), r.on);
  }
}

TEST(Splash, WaitsForAVisibleWindow) {
  World w;
  w.visible = false;
  w.first.firstRunTick();
  EXPECT_FALSE(w.first.splashDecided());
  w.visible = true;
  w.first.firstRunTick();
  EXPECT_TRUE(w.first.splashOn());
}

TEST(Splash, RunsItsTimeThenSavesAndRebuilds) {
  World w;
  w.first.firstRunTick();
  w.events.clear();
  w.first.splashFrame();
  EXPECT_EQ(w.events, (std::vector<std::string>{"repaint 960x584", "paint"}));
  w.framesUntilOff(10);
  EXPECT_FALSE(w.first.splashOn());
  EXPECT_TRUE(w.first.firstRunSeen());
  EXPECT_GE(w.first.splashT(), 2.4);
  // The first paint leaves the clock at 5 ms, and later frames start 21 ms apart: 5, 26 and so on
  // up to 2399 ms. The call at 2420 ms ends the intro, and the helper's last step leaves 2436 ms,
  // inside the 40 ms margin.
  EXPECT_LT(w.first.splashT(), 2.4 + 0.04);
  EXPECT_EQ(std::vector<std::string>(w.events.end() - 3, w.events.end()),
            (std::vector<std::string>{"save", "rebuild", "sync"}));
  // About one frame per 21 ms (16 ms apart plus the 5 ms paint).
  EXPECT_NEAR(w.first.splashFrames(), 2.4 / 0.021, 2);
}

TEST(Splash, EndsEarlyOffHomeOrAfterASlowFirstFrame) {
  struct row {
    const char* name;
    base::Duration first_paint;
    bool leave_home;
    int frames;  // painted before the end
  };
  // A count of -1 marks the row whose intro must still be running after the second call: 12 ms
  // sits exactly on the limit. In the other rows that second call ends the intro without painting,
  // so the count stays at 1.
  const row rows[] = {
      {"13 ms first frame", 13 * base::Millisecond, false, 1},
      {"12 ms first frame", 12 * base::Millisecond, false, -1},
      {"another tab", 5 * base::Millisecond, true, 1},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    World w;
    w.first.firstRunTick();
    w.paint_cost = r.first_paint;
    w.first.splashFrame();
    w.paint_cost = 5 * base::Millisecond;
    if (r.leave_home) w.home = false;
    w.clock.Advance(16 * base::Millisecond);
    w.first.splashFrame();
    if (r.frames < 0) {
      EXPECT_TRUE(w.first.splashOn());
      continue;
    }
    EXPECT_FALSE(w.first.splashOn());
    EXPECT_TRUE(w.first.firstRunSeen());
    EXPECT_EQ(w.first.splashFrames(), r.frames);
    EXPECT_EQ(w.events.back(), "sync");
  }
}

TEST(Splash, TheIntroClockIgnoresWallClockJumps) {
  World w;
  w.first.firstRunTick();
  w.clock.Advance(base::Second);
  // Setting the wall clock back an hour must leave splashT at one second, as it subtracts
  // monotonic times.
  w.clock.SetWall(w.clock.Now().Add(-base::Hour));
  EXPECT_NEAR(w.first.splashT(), 1, 1e-9);
  w.framesUntilOff(10);
  EXPECT_GE(w.first.splashT(), 2.4);
  EXPECT_LT(w.first.splashT(), 2.44);
}

}  // namespace intro_test
}  // namespace numir::app
