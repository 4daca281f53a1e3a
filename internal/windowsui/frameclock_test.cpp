#include "internal/windowsui/frameclock.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <stdexcept>

#include "internal/windowsui/recording.h"
#include "internal/windowsui/visibility.h"

namespace frameclock_test {
using namespace numir::windowsui;
using numir::base::Millisecond;
using numir::base::MonoTime;

struct Rig {
  std::shared_ptr<RecordingState> s = std::make_shared<RecordingState>();
  numir::base::ManualClock clock;
  std::unique_ptr<Window> w;
  std::vector<std::string> log;
  Rig() {
    w = std::make_unique<Window>(std::make_unique<RecordingPlatform>(s), "NumirTestWindow");
    s->window = w.get();
    w->SetClock(clock);
    w->OnMenu = [this](int id) { log.push_back("msg " + std::to_string(id)); };
  }
  void Queue(uint32_t m, uint64_t wp = 0) {
    std::lock_guard lock(s->mu);
    s->queue.push_back({m, wp, 0});
  }
  std::vector<std::string> Calls(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& c : s->calls)
      if (c.starts_with(prefix)) out.push_back(c);
    return out;
  }
  uintptr_t Timer() { return frameClockOf(w.get()); }
};

TEST(FrameClockTest, Arming) {
  Rig rig;
  rig.w->FrameAt(MonoTime{});  // no clock: nothing is made
  EXPECT_TRUE(rig.s->calls.empty());
  EXPECT_EQ(rig.Timer(), 0u);

  MonoTime now = rig.clock.Monotonic();
  rig.w->FrameAt(now + 16 * Millisecond);
  rig.w->FrameAt(now + 20 * Millisecond);  // the later call's instant wins
  rig.w->FrameAt(now - Millisecond);       // past: 100 ns ahead
  rig.w->FrameAt(MonoTime{now.ns + 50});   // under 100 ns: also 1 unit
  EXPECT_EQ(rig.Calls("CreateWaitable"), (std::vector<std::string>{"CreateWaitableTimerEx high-resolution"}));
  EXPECT_EQ(rig.Calls("SetWaitableTimer"),
            (std::vector<std::string>{"SetWaitableTimer -160000", "SetWaitableTimer -200000", "SetWaitableTimer -1",
                                      "SetWaitableTimer -1"}));
  ASSERT_NE(rig.Timer(), 0u);
  rig.w->FrameAt(MonoTime{});
  EXPECT_EQ(rig.Timer(), 0u);
  EXPECT_EQ(rig.Calls("C").back(), "CloseHandle timer");

  // Without high-resolution timers a plain one serves; without any, nothing is armed.
  Rig coarse;
  coarse.s->high_res_timers = false;
  coarse.w->FrameAt(coarse.clock.Monotonic() + Millisecond);
  EXPECT_NE(coarse.Timer(), 0u);
  EXPECT_EQ(coarse.Calls("CreateWaitable"),
            (std::vector<std::string>{"CreateWaitableTimerEx high-resolution", "CreateWaitableTimerEx"}));
  Rig none;
  none.s->timers_ok = false;
  none.w->FrameAt(none.clock.Monotonic() + Millisecond);
  EXPECT_EQ(none.Timer(), 0u);
  EXPECT_TRUE(none.Calls("SetWaitable").empty());
}

TEST(FrameClockTest, LoopOrder) {
  struct Case {
    const char* name;
    // What message 1's handler does: fire the timer, and stop the clock.
    bool fire, stop;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"no timer", false, false, {"msg 1", "msg 2"}},
      {"fired while pumping", true, false, {"msg 1", "frame", "msg 2"}},
      {"fired and stopped", true, true, {"msg 1", "msg 2"}},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.w->OnFrame = [&] { rig.log.push_back(rig.w->inFrame() ? "frame" : "frame outside"); };
    rig.w->FrameAt(rig.clock.Monotonic() + 16 * Millisecond);
    uintptr_t t = rig.Timer();
    rig.w->OnMenu = [&](int id) {
      rig.log.push_back("msg " + std::to_string(id));
      if (id != 1) return;
      if (c.fire) rig.s->timers[t].signalled = true;
      if (c.stop) rig.w->FrameAt(MonoTime{});
    };
    rig.Queue(msg::kCommand, 1);
    rig.Queue(msg::kCommand, 2);
    rig.Queue(msg::kQuit);
    rig.Queue(msg::kCommand, 3);  // after the quit: never taken
    ASSERT_TRUE(rig.w->Run().has_value());
    EXPECT_EQ(rig.log, c.want) << c.name;
    EXPECT_EQ(rig.s->idle_waits, 0) << c.name;
  }
}

TEST(FrameClockTest, TimerWakeRunsTheFrame) {
  Rig rig;
  int frames = 0;
  rig.w->OnFrame = [&] { ++frames; };
  rig.w->FrameAt(rig.clock.Monotonic() - Millisecond);
  rig.s->failed_waits = 1;  // a failed wait blocks in WaitMessage, then pumps
  rig.Queue(msg::kCommand, 1);
  ASSERT_TRUE(rig.w->Run().has_value());
  EXPECT_EQ(rig.Calls("WaitMessage").size(), 1u);
  EXPECT_EQ(rig.log, (std::vector<std::string>{"msg 1"}));
  EXPECT_EQ(frames, 1);  // the signalled timer, seen by the poll after the message
}

// A frame slower than its period re-arms a timer that is already due: every wait ends on the
// timer, and the queue still has to be served.
TEST(FrameClockTest, SlowFramesDoNotStarveTheQueue) {
  Rig rig;
  int frames = 0;
  rig.w->OnFrame = [&] {
    rig.log.push_back("frame");
    // The guard only ends the run when the queue is starved.
    if (++frames < 50) rig.w->FrameAt(rig.clock.Monotonic() - Millisecond);
    else rig.w->FrameAt(MonoTime{});
  };
  rig.w->FrameAt(rig.clock.Monotonic() - Millisecond);
  rig.Queue(msg::kCommand, 1);
  rig.Queue(msg::kCommand, 2);
  rig.Queue(msg::kQuit);
  ASSERT_TRUE(rig.w->Run().has_value());
  EXPECT_EQ(rig.log, (std::vector<std::string>{"frame", "msg 1", "frame", "msg 2", "frame"}));
}

TEST(FrameClockTest, FrameFlagAndDestroy) {
  Rig rig;
  rig.w->runFrame();  // no callback: nothing
  rig.w->OnFrame = [&] {
    EXPECT_TRUE(rig.w->inFrame());
    throw std::runtime_error("frame failed");
  };
  EXPECT_THROW(rig.w->runFrame(), std::runtime_error);
  EXPECT_FALSE(rig.w->inFrame());
  int64_t r;
  EXPECT_THROW(rig.w->HandleMessage(msg::kTimer, 2, 0, &r), std::runtime_error);
  EXPECT_FALSE(rig.w->inFrame());

  rig.w->FrameAt(rig.clock.Monotonic() + Millisecond);
  ASSERT_NE(rig.Timer(), 0u);
  rig.w->HandleMessage(msg::kDestroy, 0, 0, &r);
  EXPECT_EQ(rig.Timer(), 0u);
  EXPECT_EQ(rig.Calls("CancelWaitableTimer").size(), 1u);
  EXPECT_EQ(rig.Calls("CloseHandle timer").size(), 1u);
}

// Windows above the one asked about, from the top of the z-order down; the window itself is
// 100 at (100, 100)-(500, 400).
TEST(VisibilityTest, Occluded) {
  using Win = RecordingState::Win;
  const Rect self{100, 100, 500, 400};
  struct Case {
    const char* name;
    std::vector<Win> above;
    bool self_cloaked;
    bool want;
  };
  const Case cases[] = {
      {"nothing above", {}, false, false},
      {"partly covered", {{1, {0, 0, 400, 600}}}, false, false},
      {"covered whole", {{1, {0, 0, 600, 600}}}, false, true},
      {"two windows together, exactly", {{1, {100, 100, 300, 400}}, {2, {300, 100, 500, 400}}}, false, true},
      {"two windows leaving a gap", {{1, {100, 100, 300, 400}}, {2, {301, 100, 500, 400}}}, false, false},
      {"four pieces around a hole filled by a fifth",
       {{1, {100, 100, 500, 200}}, {2, {100, 300, 500, 400}}, {3, {100, 200, 200, 300}}, {4, {400, 200, 500, 300}},
        {5, {150, 150, 450, 350}}},
       false, true},
      {"layered", {{1, {0, 0, 600, 600}, true, false, false, 0x80000}}, false, false},
      {"click-through", {{1, {0, 0, 600, 600}, true, false, false, 0x20}}, false, false},
      {"minimised", {{1, {0, 0, 600, 600}, true, true}}, false, false},
      {"hidden", {{1, {0, 0, 600, 600}, false}}, false, false},
      {"cloaked above", {{1, {0, 0, 600, 600}, true, false, true}}, false, false},
      {"empty frame", {{1, {600, 600, 0, 0}}}, false, false},
      {"itself cloaked", {}, true, true},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.s->z = c.above;
    rig.s->z.push_back({100, self, true, false, c.self_cloaked});
    rig.s->z.push_back({200, {0, 0, 2000, 2000}});  // below: never counts
    rig.s->self = 100;
    EXPECT_EQ(rig.w->Occluded(), c.want) << c.name;
  }
  Rig no_handle;
  no_handle.s->z.push_back({1, {0, 0, 600, 600}});
  EXPECT_FALSE(no_handle.w->Occluded());
}

// A crowded desktop: hundreds of windows above, walked from the window up. The walk used to
// cover the frame afresh for each window above; the answers must stay the old ones while the
// rectangle tests grow with the windows, not with their square.
TEST(VisibilityTest, OccludedKeepsTheRemainderOnACrowdedDesktop) {
  const Rect self{100, 100, 500, 400};
  auto old_walk = [&](const std::vector<Rect>& above, size_t* ops) {
    *ops = 0;
    std::vector<Rect> covers;
    for (const Rect& r : above) {
      covers.push_back(r);
      Remainder fresh(self);
      for (const Rect& c : covers) fresh.Cut(c);
      *ops += fresh.ops();
      if (fresh.Empty()) return true;
    }
    return false;
  };
  auto strips = [](int skip) {
    std::vector<Rect> v;
    for (int y = 100; y < 400; ++y)
      if (y != skip) v.push_back({0, y, 600, y + 1});
    return v;
  };
  std::vector<Rect> tiles;  // 40 px tiles, each row twice
  for (int pass = 0; pass < 2; ++pass)
    for (int y = 100; y < 400; y += 40)
      for (int x = 100; x < 500; x += 40) tiles.push_back({x, y, x + 40, y + 40});
  std::mt19937 rng(7);
  std::vector<Rect> scattered;
  for (int i = 0; i < 300; ++i) {
    int x = int(rng() % 600), y = int(rng() % 500);
    scattered.push_back({x, y, x + 10 + int(rng() % 60), y + 10 + int(rng() % 60)});
  }
  struct Case {
    const char* name;
    std::vector<Rect> above;  // in walk order, the nearest first
    bool want;
    bool linear;  // the rectangle tests stay within a few per window
  };
  const Case cases[] = {
      {"300 strips", strips(0), true, true},
      {"299 strips and a gap", strips(250), false, true},
      {"tiles twice over", tiles, true, true},
      {"scattered", scattered, false, false},
  };
  for (const auto& c : cases) {
    auto s = std::make_shared<RecordingState>();
    for (size_t i = c.above.size(); i-- > 0;) s->z.push_back({1000 + i, c.above[i]});
    s->z.push_back({100, self});
    s->self = 100;
    RecordingPlatform p(s);
    size_t ops = 0, old_ops = 0;
    bool want = old_walk(c.above, &old_ops);
    EXPECT_EQ(want, c.want) << c.name;
    EXPECT_EQ(OccludedBy(p, &ops), want) << c.name;
    EXPECT_LE(ops, old_ops) << c.name;
    if (c.linear) {
      EXPECT_LE(ops, 4 * c.above.size()) << c.name << ": the old walk made " << old_ops;
    }
  }
}

std::vector<uint8_t> Notice(const std::array<uint8_t, 16>& guid, uint32_t len, uint32_t value) {
  std::vector<uint8_t> rec(guid.begin(), guid.end());
  rec.resize(20 + std::max<uint32_t>(len, 0));
  std::memcpy(rec.data() + 16, &len, 4);
  if (len >= 4) std::memcpy(rec.data() + 20, &value, 4);
  return rec;
}

TEST(VisibilityTest, PowerNotices) {
  Rig rig;
  std::vector<std::string> got;
  rig.w->WatchPower([&](bool display, bool saver) {
    got.push_back(std::string(display ? "on" : "off") + (saver ? " saving" : ""));
  });
  EXPECT_EQ(rig.Calls("RegisterPower").size(), 3u);
  auto other = kGuidConsoleDisplay;
  other[15] ^= 1;
  rig.s->power_records = {
      Notice(kGuidConsoleDisplay, 4, 0),  Notice(kGuidConsoleDisplay, 4, 2), Notice(kGuidPowerSaving, 4, 1),
      Notice(kGuidPowerSaving, 4, 0),     Notice(kGuidEnergySaver, 4, 2),    Notice(kGuidEnergySaver, 3, 0),
      Notice(other, 4, 0),                Notice(kGuidConsoleDisplay, 8, 0),
  };
  for (int64_t i = 1; i <= int64_t(rig.s->power_records.size()); ++i) {
    int64_t r = 0;
    EXPECT_TRUE(rig.w->HandleMessage(msg::kPowerBroadcast, 0x8013, i, &r));
    EXPECT_EQ(r, 1);
  }
  int64_t r = 0;
  rig.w->HandleMessage(msg::kPowerBroadcast, 0x000A, 1, &r);  // another event
  EXPECT_EQ(r, 1);
  rig.w->powerSetting(nullptr, 0);
  auto cut = Notice(kGuidConsoleDisplay, 4, 1);
  rig.w->powerSetting(cut.data(), 22);  // the record ends inside its data
  EXPECT_EQ(got, (std::vector<std::string>{"off", "on", "on saving", "on", "on saving", "off saving"}));
  rig.w->HandleMessage(msg::kDestroy, 0, 0, &r);
  EXPECT_EQ(rig.Calls("UnregisterPower").size(), 3u);
  EXPECT_TRUE(rig.w->power().handles.empty());

  Rig refused;
  refused.s->register_power_ok = false;
  refused.w->WatchPower(nullptr);
  EXPECT_TRUE(refused.w->power().handles.empty());
  EXPECT_EQ(refused.w->power().display, 1u);
}

}  // namespace frameclock_test
