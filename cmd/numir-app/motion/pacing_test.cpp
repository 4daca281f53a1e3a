/*
 * Checks frame pacing and visibility against a scripted system, so that times come out exact and
 * no test waits for real time. The first tests call the pure helpers with fixed numbers; later
 * ones drive a framePower through World, whose frame() plays one frame and whose hooks log what
 * framePower asks for. Two clocks are at work: FakeSys's counter times the frames, while the
 * ManualClock times the gaps between occlusion tests. frame() moves the counter and leaves the
 * ManualClock alone, so a test about gaps must advance that clock itself.
 */
#include "cmd/numir-app/motion/pacing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace numir::app {
namespace pacing_test {

constexpr double kP60 = 1.0 / 60;

// A scripted system: the counter at 10 MHz, a compositor at 60 Hz, and cycles that each
// frame spends by the wake-up in use.
struct FakeSys : paceSystem {
  double freq = 1e7;
  int64_t ticks = 1'000'000'000;
  // The reported refresh stays at count 1,000,000,000 unless a test replaces it, so later
  // refreshes have to be worked out from this one and the period.
  dwmTiming dwm{1'000'000'000, 1, true, 60};
  uint64_t cycles = 0;
  bool timer_mode = false;
  std::vector<std::string> calls;
  std::vector<base::Duration> armed;
  std::vector<int> timers;

  double qpf() override { return freq; }
  int64_t counter() override { return ticks; }
  dwmTiming dwmClock() override { return dwm; }
  uint64_t processCycles() override { return cycles; }
  void frameAt(base::Duration ahead) override { armed.push_back(ahead); }
  void cancelFrameAt() override { calls.push_back("cancel"); }
  void setFrameTimer(int ms) override {
    timer_mode = true;
    timers.push_back(ms);
  }
  void killFrameTimer() override {
    timer_mode = false;
    calls.push_back("kill");
  }
  void timerResolution(bool hold) override { calls.push_back(hold ? "begin" : "end"); }
  int64_t wallMs() override { return 1'767'225'600'000; }
  // Rounds to whole ticks: a frame drawn for 1 ms moves the counter by 10,000 and then 156,667
  // ticks, a third of a tick more than 1/60 s.
  void advance(double s) { ticks += static_cast<int64_t>(std::llround(s * freq)); }
};

struct World {
  base::ManualClock clock;
  FakeSys sys;
  bool shown = true, occluded_now = false, wants = false, animating = false, live_due = false;
  std::vector<std::string> events;
  // Declared after clock and sys because members are initialised in order and it is built from
  // both. The hooks capture this and read the flags when called, so a test can flip a flag at any
  // time after construction.
  framePower pw{clock, sys, host()};

  powerHost host() {
    powerHost h;
    h.window = [] { return true; };
    h.shown = [this] { return shown; };
    h.occludedNow = [this] {
      events.push_back("query");
      return occluded_now;
    };
    h.setUnseen = [this](bool u) { events.push_back(u ? "unseen" : "seen"); };
    h.syncAnim = [this] { events.push_back("sync"); };
    h.wantsMotion = [this] { return wants; };
    h.animating = [this] { return animating; };
    h.liveDue = [this] { return live_due; };
    h.repaintLive = [this] { events.push_back("live"); };
    return h;
  }
  // One frame: taken, drawn for `draw` seconds, done, then the rest of a 60 Hz frame.
  void frame(double draw = 0.001) {
    pw.frameTaken();
    sys.advance(draw);
    pw.frameDone();
    // Charged after frameDone, so that a switch of wake-up made during the frame already counts
    // for the wait that follows it.
    sys.cycles += sys.timer_mode ? timer_cost : wait_cost;
    sys.advance(kP60 - draw);
  }
  uint64_t wait_cost = 1000, timer_cost = 1000;
};

// 144 Hz at 60 frames a second gives 2.4 refreshes, which becomes 2. A refresh or frame rate of
// zero gives 1, so the count stays usable.
TEST(Pace, RefreshesPerFrame) {
  struct row {
    double hz, rate;
    int every;
  } rows[] = {{60, 60, 1}, {60, 30, 2}, {144, 60, 2}, {60, 15, 4}, {120, 60, 2}, {0, 60, 1}, {60, 0, 1}, {59.94, 60, 1}};
  for (const row& r : rows) EXPECT_EQ(paceEveryFor(r.hz, r.rate), r.every) << r.hz << "/" << r.rate;
}

// Times are in seconds: v is a known refresh, L the lead before a refresh, D the expected draw
// time. The first wake-up is 0.99 + 0.016667 - 0.003 = 1.003667, which is 3.667 ms after 1.0 and
// so far enough ahead.
TEST(Pace, WakeUpsOnTheRefreshGrid) {
  const double v = 0.99, L = 0.003, D = 0.001;
  const double first = v + kP60 - L;
  struct row {
    const char* name;
    int n;
    double t, prev, p;
    bool late;
    double next, current;
  };
  // In the late row, now plus draw is 1.011, past the refresh at 1.006667. The next refresh is at
  // 1.023333, so current becomes 1.020333 and next 1.037.
  const row rows[] = {
      {"first frame", 1, 1.0, 0, kP60, false, first, 1.0},
      {"on time", 1, 1.004, first, kP60, false, v + 2 * kP60 - L, first},
      {"every second refresh", 2, 1.004, first, kP60, false, v + 3 * kP60 - L, first},
      // Late: anchored at the first refresh after now + draw, then one frame on.
      {"late", 1, 1.010, first, kP60, true, v + 3 * kP60 - L, v + 2 * kP60 - L},
      {"a 10 s frame", 1, 11.0, first, kP60, true, v + 602 * kP60 - L, v + 601 * kP60 - L},
      // Less than 2 ms ahead: one period later.
      {"too close", 1, 1.0055, 0, kP60, false, v + 2 * kP60 - L, 1.0055},
      {"no period", 1, 1.0, first, 0, false, 1.002, 1.0},
      {"no refreshes", 0, 1.0, first, kP60, false, 1.002, 1.0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    frameWake w = nextFrame(r.n, r.t, r.prev, v, r.p, L, D);
    EXPECT_EQ(w.late, r.late);
    EXPECT_NEAR(w.next, r.next, 1e-9);
    EXPECT_NEAR(w.current, r.current, 1e-9);
    EXPECT_GE(w.next, r.t + 0.002 - 1e-12);
  }
  // A refresh time an hour old with a microsecond period ends at once, just ahead.
  frameWake w = nextFrame(1, 3600, 0, 0, 1e-6, L, D);
  // About 3.6 billion periods lie between the refresh and now; stepping through them one by one
  // would stall the test.
  EXPECT_GE(w.next, 3600.002);
  EXPECT_LT(w.next, 3600.002 + 2e-6);
}

// valid tells whether the refresh time can anchor the grid, and hz is filled in either way. A
// refresh time of zero keeps its 144 Hz, while a failed call, 0/0 or an absurd rate falls back to
// 60.
TEST(Pace, CompositorAnswers) {
  struct row {
    const char* name;
    bool ok;
    int64_t vblank;
    uint32_t num, den;
    bool valid;
    double hz;
  } rows[] = {
      {"60 Hz", true, 5, 60, 1, true, 60},
      {"59.94 Hz", true, 5, 60000, 1001, true, 60000.0 / 1001},
      {"no refresh time", true, 0, 144, 1, false, 144},
      {"failed", false, 5, 60, 1, false, 60},
      {"0/0", true, 5, 0, 0, false, 60},
      {"1/1000", true, 5, 1, 1000, false, 60},
      {"10^6 Hz", true, 5, 1'000'000, 1, false, 60},
  };
  for (const row& r : rows) {
    dwmTiming d = dwmFrom(r.ok, r.vblank, 7, r.num, r.den);
    EXPECT_EQ(d.valid, r.valid) << r.name;
    EXPECT_DOUBLE_EQ(d.hz, r.hz) << r.name;
  }
}

// The target is the draw time plus half a refresh period, capped at the frame interval less 3 ms.
// Drawing for 10 ms at 60 Hz gives 18.33 ms, cut to 13.67; with two refreshes per frame the cap is
// 30.33 ms and 18.33 stands. With a 1 ms interval the cap would be negative, and the 2 ms floor
// wins.
TEST(Pace, LeadTarget) {
  EXPECT_NEAR(leadFor(0.001, kP60, kP60), 0.001 + kP60 / 2, 1e-12);
  EXPECT_NEAR(leadFor(0.010, kP60, kP60), kP60 - 0.003, 1e-12);
  EXPECT_NEAR(leadFor(0, 0.001, 0.001), 0.002, 1e-12);
  EXPECT_NEAR(leadFor(0.010, kP60, 2 * kP60), 0.010 + kP60 / 2, 1e-12);
}

TEST(Pace, StartsArmsAndStops) {
  World w;
  w.pw.pace(30);
  ASSERT_TRUE(w.pw.pc());
  EXPECT_EQ(w.pw.memory().paceEvery, 2);
  EXPECT_DOUBLE_EQ(w.pw.memory().paceHz, 60);
  ASSERT_EQ(w.sys.armed.size(), 1u);
  // The first wake-up: 3 ms before the next refresh, at least 2 ms ahead.
  EXPECT_GE(w.sys.armed[0], 2 * base::Millisecond);
  EXPECT_LE(w.sys.armed[0], base::Duration(static_cast<int64_t>((kP60 + 0.002) * 1e9)));
  w.pw.pace(60);
  EXPECT_EQ(w.pw.memory().paceEvery, 1);
  // The rate changes in place: the pacer keeps the wake-up it has, and no second one is armed.
  EXPECT_EQ(w.sys.armed.size(), 1u);
  w.pw.pace(0);
  EXPECT_FALSE(w.pw.pc());
  EXPECT_EQ(w.sys.calls, std::vector<std::string>{"cancel"});
  w.pw.pace(0);
  // Stopping a stopped pacer cancels nothing more.
  EXPECT_EQ(w.sys.calls.size(), 1u);

  // No counter frequency: a pacer, but no wake-up ever.
  World z;
  z.sys.freq = 0;
  z.pw.pace(60);
  z.frame();
  EXPECT_TRUE(z.sys.armed.empty());
  EXPECT_TRUE(z.sys.timers.empty());
  // No compositor: 60 Hz.
  World n;
  n.sys.dwm = dwmFrom(false, 0, 0, 0, 0);
  n.pw.pace(15);
  EXPECT_EQ(n.pw.memory().paceEvery, 4);
  EXPECT_EQ(n.sys.armed.size(), 1u);
}

// Eight blocks of 15 frames measure both wake-ups, and the 121st frame shows the verdict. The
// window timer must be clearly cheaper: 800 against 1000 wins, 900 against 1000 does not. A
// measured cost of 0 does not win either.
TEST(Pace, CalibratesOnceAndKeepsTheCheaperWakeUp) {
  struct row {
    uint64_t wait, timer;
    bool want_timer;
  } rows[] = {{1000, 800, true}, {1000, 900, false}, {1000, 0, false}, {800, 1000, false}};
  for (const row& r : rows) {
    SCOPED_TRACE(std::to_string(r.wait) + "/" + std::to_string(r.timer));
    World w;
    w.wait_cost = r.wait;
    w.timer_cost = r.timer;
    w.pw.pace(60);
    std::vector<bool> modes;
    for (int i = 0; i < 121; ++i) {
      w.frame();
      // Samples the first frame of each block, i = 0, 15 and so on to 105, and then i = 120, by
      // which time the verdict is in force.
      if (i % 15 == 0) modes.push_back(w.pw.pc()->timer);
    }
    // Blocks of 15 frames alternate, waitable timer first.
    EXPECT_EQ(modes, (std::vector<bool>{false, true, false, true, false, true, false, true, r.want_timer}));
    EXPECT_TRUE(w.pw.pc()->settled);
    EXPECT_EQ(w.pw.memory().paceTimer, r.want_timer);
    EXPECT_DOUBLE_EQ(w.pw.memory().paceCycles[0], r.wait);
    EXPECT_DOUBLE_EQ(w.pw.memory().paceCycles[1], r.timer);
    // The 1 ms resolution is held in window-timer mode only.
    EXPECT_EQ(w.pw.pc()->res, r.want_timer);
    int begins = 0, ends = 0;
    for (const auto& c : w.sys.calls) {
      begins += c == "begin";
      ends += c == "end";
    }
    // One begin stays open while the window timer is in use; otherwise each begin has met its end.
    EXPECT_EQ(begins - ends, r.want_timer ? 1 : 0);
    w.pw.pace(0);
    EXPECT_FALSE(w.sys.calls.back() == "begin");

    // The next pacer of the run takes the verdict without measuring.
    uint64_t before = w.sys.cycles;
    w.pw.pace(60);
    EXPECT_TRUE(w.pw.pc()->settled);
    EXPECT_EQ(w.pw.pc()->timer, r.want_timer);
    EXPECT_EQ(w.pw.pc()->res, r.want_timer);
    for (int i = 0; i < 20; ++i) w.frame();
    // frames counts calibration frames, so 0 after 20 frames shows that the stored verdict was
    // taken over.
    EXPECT_EQ(w.pw.pc()->frames, 0);
    EXPECT_GT(w.sys.cycles, before);
  }
}

// 100 of the 120 calibration frames leave no verdict. The next pacer begins with the waitable
// timer and a count of 0, not with the partial measurement.
TEST(Pace, AnUnfinishedCalibrationStartsAgain) {
  World w;
  w.pw.pace(60);
  for (int i = 0; i < 100; ++i) w.frame();
  w.pw.pace(0);
  EXPECT_FALSE(w.pw.memory().paceDecided);
  w.pw.pace(60);
  EXPECT_FALSE(w.pw.pc()->settled);
  EXPECT_FALSE(w.pw.pc()->timer);
  EXPECT_EQ(w.pw.pc()->frames, 0);
}

TEST(Pace, TheWindowTimerWaitsAtLeast10ms) {
  World w;
  w.timer_cost = 100;
  w.pw.pace(60);
  for (int i = 0; i < 121; ++i) w.frame();
  ASSERT_TRUE(w.pw.pc()->timer);
  w.pw.pace(0);
  w.sys.timers.clear();
  // A new pacer whose first wake-up is 4 ms away (3 ms before the refresh after 7 ms).
  double lead = w.pw.memory().paceLead;
  ASSERT_GT(lead, 0);
  double v0 = static_cast<double>(w.sys.dwm.vblank) / w.sys.freq;
  // Puts the counter 4 ms before the point that lies one learned lead ahead of the next refresh,
  // whatever lead the calibration run ended with.
  w.sys.ticks = std::llround((v0 + kP60 - lead - 0.004) * w.sys.freq);
  w.pw.pace(60);
  ASSERT_TRUE(w.pw.pc()->timer);
  // last holds the planned wake-up, 4 ms away, although the timer itself is set to 10 ms.
  EXPECT_NEAR(w.pw.pc()->last - w.pw.now(), 0.004, 1e-6);
  EXPECT_EQ(w.sys.timers, std::vector<int>{10});
  EXPECT_TRUE(w.sys.armed.size() > 0);
  size_t armed = w.sys.armed.size();
  for (int i = 0; i < 5; ++i) w.frame();
  // Entries from the calibration remain in armed, but none may be added once the window timer is
  // in use.
  EXPECT_EQ(w.sys.armed.size(), armed);
  for (int ms : w.sys.timers) EXPECT_GE(ms, 10);
}

// The lead is reconsidered after 30 frames, so 29 leave it alone. The draw estimate is a running
// average, about 8.7 ms after 30 frames of 10 ms; with half a period added it exceeds the cap,
// which makes the target 13.67 ms.
TEST(Pace, TheLeadFollowsSlowFramesInBoundedSteps) {
  World w;
  w.pw.pace(60);
  for (int i = 0; i < 29; ++i) w.frame(0.010);
  EXPECT_DOUBLE_EQ(w.pw.pc()->lead, 0.003);
  w.frame(0.010);
  // Target 13.67 ms, 10.67 ms away: one step of 0.45 period.
  EXPECT_NEAR(w.pw.pc()->lead, 0.003 + 0.45 * kP60, 1e-9);
  for (int i = 0; i < 30; ++i) w.frame(0.010);
  EXPECT_NEAR(w.pw.pc()->lead, kP60 - 0.003, 1e-9);
  double lead = w.pw.pc()->lead;
  // Frames a little faster: the target moves less than period / 8, the lead stays.
  for (int i = 0; i < 30; ++i) w.frame(0.004);
  // The average has dropped to about 4.8 ms and the target to 13.2 ms. That is 0.5 ms below the
  // lead, well under the threshold of 2.08 ms.
  EXPECT_DOUBLE_EQ(w.pw.pc()->lead, lead);
  EXPECT_DOUBLE_EQ(w.pw.memory().paceLead, lead);
  // A new pacer starts from what this one learned.
  double draw = w.pw.memory().paceDraw;
  w.pw.pace(0);
  w.pw.pace(60);
  EXPECT_DOUBLE_EQ(w.pw.pc()->lead, lead);
  EXPECT_DOUBLE_EQ(w.pw.pc()->draw, draw);
}

// Each sample moves the estimate by a sixteenth of the difference. From 1 ms, a sample capped at
// 16.667 ms gives 1.979 ms, and a sample of 0 then gives 1.855 ms.
TEST(Pace, DrawSamplesAreCappedAndNeverNegative) {
  World w;
  w.pw.pace(60);
  w.pw.frameTaken();
  w.sys.advance(10);  // a 10 s frame counts as one frame interval
  w.pw.frameDone();
  EXPECT_NEAR(w.pw.pc()->draw, 0.001 + (kP60 - 0.001) / 16, 1e-12);
  w.pw.frameTaken();
  w.sys.advance(-1);  // a counter that went back counts as 0
  w.pw.frameDone();
  EXPECT_GE(w.pw.pc()->draw, 0);
  EXPECT_NEAR(w.pw.pc()->draw, (0.001 + (kP60 - 0.001) / 16) * 15 / 16, 1e-12);
  // Before the first frame there is nothing to learn.
  World f;
  f.pw.pace(60);
  EXPECT_DOUBLE_EQ(f.pw.pc()->draw, 0.001);
}

TEST(Pace, PreciseMsFallsBackToTheWallClock) {
  FakeSys s;
  s.ticks = 25'000'000;
  EXPECT_DOUBLE_EQ(preciseMs(s), 2500);
  s.freq = 0;
  EXPECT_DOUBLE_EQ(preciseMs(s), 1'767'225'600'000.0);
}

TEST(Visibility, RatesFollowTheView) {
  World w;
  EXPECT_EQ(w.pw.animFPS(), 60);
  w.pw.onPowerSettings(true, true);
  EXPECT_EQ(w.pw.animFPS(), 30);
  w.pw.onPowerSettings(true, false);
  EXPECT_EQ(w.pw.animFPS(), 60);
  w.pw.onPowerSettings(false, false);
  EXPECT_EQ(w.pw.animFPS(), 0);
  w.pw.onPowerSettings(true, false);
  w.shown = false;
  EXPECT_EQ(w.pw.animFPS(), 0);
  w.shown = true;
  w.occluded_now = true;
  // Setting occluded_now changes nothing by itself; checkSeen has to query it before the rate
  // drops to 0.
  w.pw.checkSeen(std::nullopt);
  EXPECT_EQ(w.pw.animFPS(), 0);
}

// The first test runs at once, with no earlier one to keep a gap from. A query that finds the
// window uncovered, as before, logs nothing further; "unseen" and "sync" come when the answer
// changes.
TEST(Visibility, OcclusionTestsKeepTheirGap) {
  World w;
  w.pw.checkSeen(base::Second);
  EXPECT_EQ(w.events, std::vector<std::string>{"query"});
  w.clock.Advance(999 * base::Millisecond);
  w.pw.checkSeen(base::Second);
  EXPECT_EQ(w.events.size(), 1u);
  w.pw.checkSeen(std::nullopt);  // activation: no gap
  EXPECT_EQ(w.events.size(), 2u);
  w.clock.Advance(base::Second);
  w.occluded_now = true;
  w.pw.checkSeen(base::Second);
  EXPECT_EQ(w.events, (std::vector<std::string>{"query", "query", "query", "unseen", "sync"}));
  EXPECT_TRUE(w.pw.pw().occluded);

  // Window moves test only while something wants motion or the window counts as occluded.
  World m;
  m.pw.onWindowPos();
  EXPECT_TRUE(m.events.empty());
  m.wants = true;
  m.pw.onWindowPos();
  // 249 ms is still inside the gap for window moves, and 250 ms is enough.
  m.clock.Advance(249 * base::Millisecond);
  m.pw.onWindowPos();
  m.clock.Advance(base::Millisecond);
  m.pw.onWindowPos();
  EXPECT_EQ(m.events, (std::vector<std::string>{"query", "query"}));
}

// Numbers that are due are not repainted when the view goes dark, but once it is seen again, after
// the sync.
TEST(Visibility, PowerChangesRepaintTheDueNumbersOnce) {
  World w;
  w.pw.onPowerSettings(true, false);  // no change
  EXPECT_TRUE(w.events.empty());
  w.live_due = true;
  w.pw.onPowerSettings(false, false);
  EXPECT_EQ(w.events, (std::vector<std::string>{"unseen", "sync"}));
  w.events.clear();
  w.pw.onPowerSettings(true, false);
  EXPECT_EQ(w.events, (std::vector<std::string>{"seen", "sync", "live"}));
  w.events.clear();
  // While something animates the frames repaint them.
  w.animating = true;
  // A change of the second flag alone reports "seen" again, although the view was already visible.
  w.pw.onPowerSettings(true, true);
  EXPECT_EQ(w.events, (std::vector<std::string>{"seen", "sync"}));
}

}  // namespace pacing_test
}  // namespace numir::app
