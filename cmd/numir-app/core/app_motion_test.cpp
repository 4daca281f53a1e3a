// The motion through the app itself: its real home page, animation state, calm motion and
// pacer over a scripted counter, on a manual clock.
#include <gtest/gtest.h>

#include <vector>

#include "cmd/numir-app/core/app.h"
#include "cmd/numir-app/core/shell_testing.h"
#include "internal/base/os.h"

namespace numir::app {
namespace app_motion_test {

using shell_testing::RecordingShell;
using shell_testing::Session;
using windowsipc::Request;
using windowsipc::Response;

// A 10 MHz counter that follows the manual clock, and a 60 Hz compositor.
struct ClockPace : paceSystem {
  explicit ClockPace(base::Clock& c) : clock(c) {}
  base::Clock& clock;
  int armed = 0;
  int timerMs = 0, timers = 0;  // timer 2: its period while set, how often it was set
  double qpf() override { return 1e7; }
  int64_t counter() override { return clock.Monotonic().ns / 100; }
  dwmTiming dwmClock() override { return {counter(), 1, true, 60}; }
  uint64_t processCycles() override { return 0; }
  void frameAt(base::Duration) override { ++armed; }
  void cancelFrameAt() override {}
  void setFrameTimer(int ms) override { timerMs = ms, ++timers; }
  void killFrameTimer() override { timerMs = 0; }
  void timerResolution(bool) override {}
  int64_t wallMs() override { return 0; }
};

class AppMotion : public shell_testing::appSuite {
 protected:
  AppMotion() : appSuite("numir-motion-*") {}
  void SetUp() override {
    appSuite::SetUp();
    if (HasFatalFailure()) return;
    shell_.place = placed{100, 100, 960, 640, false};
    // A settings file: no first-run intro.
    ASSERT_TRUE(writePrefs(prefsPath(roaming_), prefs{}));
  }
  App& Start(windowsipc::Status st) {
    status_ = st;
    app_ = std::make_unique<App>(shell_, clock_, [this](const base::Context&, const Request& req) {
      sent_.push_back(req.op);
      Response r;
      r.v = 1;
      r.ok = true;
      r.status = status_;
      return base::Result<Response>(r);
    });
    homeParts h;
    h.sceneCountry = [](bKind, const view&) { return std::string("de"); };
    h.selectPlace = [this](const std::string& id) { selected_.push_back(id); };
    app_->setHome(h);
    pageParts p;
    p.home = [this](int w, int hh, bKind kind, const view& v) { return app_->home().buildHome(w, hh, kind, v); };
    app_->setPages(p);
    app_->setPaceSystem(pace_);
    (void)app_->start({"numir-app.exe"});
    // The window's show-state message after it was shown.
    app_->onShowState();
    t0_ = clock_.Monotonic();
    return *app_;
  }
  double now() { return (clock_.Monotonic() - t0_).Seconds(); }
  // The next status, as a poll brings it.
  void push(windowsipc::Status st) {
    status_ = std::move(st);
    Request req;
    req.op = "status";
    (void)app_->link().call(base::Background(), req);
    app_->applyStatus();
  }
  // Frames while the pacer runs, a UI tick every step.
  void runTo(double to) {
    while (now() + 1e-9 < to) {
      clock_.Advance(50 * base::Millisecond);
      if (app_->power().pc()) app_->frame();
      app_->tick();
      int fps = app_->calm().paceFPS();
      if (paces_.empty() || paces_.back().second != fps) paces_.emplace_back(now(), fps);
    }
  }

  ClockPace pace_{clock_};
  windowsipc::Status status_;
  base::MonoTime t0_{};
  std::vector<std::pair<double, int>> paces_;
  std::vector<std::string> sent_, selected_;
};

windowsipc::Status phase(std::string p, std::string selected = "") {
  windowsipc::Status st;
  st.phase = std::move(p);
  st.servers.emplace();
  st.servers->selected = std::move(selected);
  if (st.phase == "connected") st.servers->live = windowsipc::ServerPlace{"de", 1};
  return st;
}

// A drag sends a size for every mouse step, many within one frame and each in a turn of the
// queue of its own: the page is built once a frame, at the frame's last size, and the one
// wake-up asked for is taken back.
TEST_F(AppMotion, SizeStepsOfOneFrameShareOneBuild) {
  App& app = Start(phase("disconnected"));
  runTo(5);
  ASSERT_FALSE(app.power().pc());
  shell_.runPosted();
  int before = shell_.rebuilds;
  for (int frame = 0; frame < 3; frame++) {
    int w = 0;
    for (int step = 0; step < 12; step++) {
      w = 900 + 40 * frame + 3 * step;
      shell_.size = {w, 600};
      app.onResize();
      shell_.runPosted();
      clock_.Advance(base::Millisecond);
    }
    EXPECT_EQ(shell_.rebuilds, before + frame) << frame;
    ASSERT_GT(pace_.timerMs, 0) << frame;
    EXPECT_LE(pace_.timerMs, 17) << frame;
    app.frame();
    EXPECT_EQ(shell_.rebuilds, before + frame + 1) << frame;
    ASSERT_TRUE(app.homeScene());
    EXPECT_EQ(app.homeScene()->W, w) << frame;
    EXPECT_EQ(pace_.timerMs, 0) << frame;
  }
  EXPECT_EQ(pace_.timers, 3);
  app.frame();
  EXPECT_EQ(shell_.rebuilds, before + 3);
}

TEST_F(AppMotion, AConnectedHomeMovesRestsAndBreathes) {
  windowsipc::Status st;
  st.phase = "connected";
  st.servers.emplace();
  st.servers->live = windowsipc::ServerPlace{"de", 1};
  App& app = Start(st);
  ASSERT_TRUE(app.anim().scene());
  ASSERT_EQ(app.anim().scene()->kind, kKindConnected);
  ASSERT_TRUE(app.anim().scene()->calm);
  EXPECT_TRUE(app.anim().animating());
  EXPECT_EQ(app.calm().paceFPS(), 60);
  runTo(62);
  // 60 fps until the last comet lands, the hump at 15, rest, the breath at 15, rest.
  const std::pair<double, int> want[] = {{0, 60}, {28.6, 15}, {31.0, 0}, {58.6, 15}, {61.0, 0}};
  ASSERT_EQ(paces_.size(), std::size(want)) << ::testing::PrintToString(paces_);
  for (size_t i = 0; i < paces_.size(); ++i) {
    EXPECT_NEAR(paces_[i].first, want[i].first, 0.11) << i;
    EXPECT_EQ(paces_[i].second, want[i].second) << i;
  }
  EXPECT_FALSE(app.power().pc());
  // One wake-up armed per frame the test delivers (every 50 ms) while anything moves.
  EXPECT_GT(pace_.armed, 28 * 20);

  // The wall clock set back an hour changes nothing; minimised, the frames stop.
  clock_.SetWall(clock_.Now().Add(-base::Hour));
  shell_.visible = false;
  shell_.place.reset();
  app.onShowState();
  runTo(95);
  EXPECT_EQ(paces_.back().second, 0);
  EXPECT_EQ(app.power().animFPS(), 0);
}

// A status that changes only the counters leaves the page; on the connected home its numbers
// wait for the next frame or tick instead of a repaint of the window.
TEST_F(AppMotion, NewCountersOnTheConnectedHomeWaitForTheNextPaint) {
  windowsipc::Status st = phase("connected");
  st.sessionStartUnixMs = clock_.Now().UnixMilli();
  App& app = Start(st);
  ASSERT_FALSE(app.home().liveRects().empty());
  runTo(40);  // at rest between the landing and the first breath
  ASSERT_FALSE(app.anim().animating());
  push(st);  // the connecting stage in the key has moved on since the start
  int rebuilds = shell_.rebuilds, live = shell_.live;
  st.rxBytes = 1 << 20;
  push(st);
  EXPECT_EQ(shell_.rebuilds, rebuilds);
  EXPECT_EQ(shell_.live, live);
  EXPECT_TRUE(app.anim().liveDue());
  app.tick();
  EXPECT_FALSE(app.anim().liveDue());
}

// The user's connect from the power button reaches the chime, which waits for its moment in
// the arrival's frames; a later arrival without the user is silent.
TEST_F(AppMotion, TheUsersConnectArmsTheChimeForTheArrival) {
  App& app = Start(phase("disconnected"));
  app.home().homeButton(kKindOff);
  ASSERT_TRUE(app.chime().userConnectAt());
  EXPECT_EQ(sent_.back(), "connect");
  push(phase("connecting"));
  ASSERT_EQ(app.anim().scene()->kind, kKindConnecting);
  EXPECT_TRUE(app.chime().userConnectAt());
  runTo(20);
  push(phase("connected"));
  EXPECT_FALSE(app.chime().userConnectAt());
  ASSERT_TRUE(app.chime().armed());
  runTo(21);
  EXPECT_FALSE(app.chime().armed());

  // Off and on again without the user: nothing pending, nothing armed.
  push(phase("disconnected"));
  push(phase("connected"));
  EXPECT_EQ(app.anim().scene()->kind, kKindConnected);
  EXPECT_FALSE(app.chime().armed());
}

TEST_F(AppMotion, AutoWhileConnectingNotesTheUserAndSendsTheChoice) {
  App& app = Start(phase("connecting", "de-1"));
  app.autoClick();
  EXPECT_EQ(selected_, std::vector<std::string>{"auto"});
  EXPECT_TRUE(app.chime().userConnectAt());
  EXPECT_FALSE(app.routePick());
}

}  // namespace app_motion_test
}  // namespace numir::app

namespace numir::app {
namespace app_motion_test {

// A first start: the intro runs from the first visible sync and the top bar comes in with it.
TEST(AppSplash, TheTopBarComesInDuringTheIntro) {
  auto dir = base::MkdirTemp("", "numir-splash-*");
  ASSERT_TRUE(dir.has_value());
  base::ManualClock clock;
  Session session;
  RecordingShell shell{session, *dir};
  shell.place = placed{100, 100, 960, 640, false};
  {
    App app(shell, clock, [](const base::Context&, const Request&) {
      Response r;
      r.v = 1;
      r.ok = true;
      r.status.phase = "disconnected";
      return base::Result<Response>(r);
    });
    (void)app.start({"numir-app.exe"});
    app.onShowState();
    ASSERT_TRUE(app.splash().splashOn());
    ASSERT_GE(app.areas().size(), 2u);
    auto paint = [&](size_t i) {
      windowsui::RecordingCanvas c;
      app.areas()[i]->Paint(c, false, false);
      return c.Calls().size();
    };
    size_t brand_plain = 0, tab_plain = 0;
    const struct {
      double t;
      bool mark, word, tabs;
    } rows[] = {{0.5, false, false, false}, {1.3, true, true, false}, {1.7, true, true, true}};
    double at = 0;
    for (const auto& r : rows) {
      clock.Advance(base::Duration(static_cast<int64_t>((r.t - at) * 1e9)));
      at = r.t;
      size_t b = paint(0), t = paint(1);
      EXPECT_EQ(b > 0, r.mark || r.word) << r.t;
      EXPECT_EQ(t > 0, r.tabs) << r.t;
      brand_plain = b;
      tab_plain = t;
    }
    // Ended: saved as seen, the bar plain.
    clock.Advance(base::Second);
    app.frame();
    EXPECT_FALSE(app.splash().splashOn());
    EXPECT_TRUE(loadPrefs(prefsPath(*dir)).first_run_seen);
    EXPECT_EQ(paint(0), brand_plain);
    EXPECT_EQ(paint(1), tab_plain);
  }
  (void)base::RemoveAll(*dir);
}

}  // namespace app_motion_test
}  // namespace numir::app
