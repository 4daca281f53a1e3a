#include "cmd/numir-app/motion/calm_app.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <vector>

namespace numir::app {
namespace calm_app_test {

constexpr base::Duration kStep = 50 * base::Millisecond;

// The real animation state and calm motion over a manual clock; the window is a set of flags.
struct World {
  base::ManualClock clock;
  bool shown = true, home = true, reduce = false, saver = false, occluded = false, ticking = true;
  std::optional<base::MonoTime> phase_at, user_at;
  base::MonoTime t0{};
  std::vector<std::pair<double, int>> paces;  // (scene-independent seconds since t0, fps)
  calmMotion calm{clock, host()};
  animState anim{clock, ports()};

  World() { t0 = clock.Monotonic(); }
  animPorts ports() {
    animPorts p;
    calm.fill(p);
    p.animFPS = [this] { return shown && !occluded ? (saver ? 30 : 60) : 0; };
    return p;
  }
  animView v() const { return {true, home, reduce}; }
  calmHost host() {
    calmHost h;
    h.scene = [this] { return anim.scene(); };
    h.animStart = [this] { return anim.animStart(); };
    h.animating = [this] { return anim.animating(); };
    h.moving = [this] { return anim.moving(v()); };
    h.reduce = [this] { return reduce; };
    h.window = [] { return true; };
    h.home = [this] { return home; };
    h.shown = [this] { return shown; };
    h.inView = [this] { return shown && home; };
    h.occluded = [this] { return occluded; };
    h.saver = [this] { return saver; };
    h.animFPS = [this] { return shown && !occluded ? (saver ? 30 : 60) : 0; };
    h.started = [this] { return t0; };
    h.phaseAt = [this] { return phase_at; };
    h.userConnectAt = [this] { return user_at; };
    h.syncAnim = [this] { anim.syncAnim(v()); };
    h.pace = [this](int fps) { paces.emplace_back(now(), fps); };
    return h;
  }
  double now() { return (clock.Monotonic() - t0).Seconds(); }
  scenePtr show(bKind kind, std::string iso, bool lite = false) {
    auto s = std::make_shared<sceneSpec>();
    s->kind = kind;
    s->W = 960;
    s->H = 640;
    s->lite = lite;
    if (!iso.empty()) s->main = sceneDoor{iso, iso, {300, 200}};
    anim.setScene(s);
    anim.syncAnim(v());
    return s;
  }
  // Frames while the pacer runs and a UI tick every step, up to `to` seconds after t0.
  void runTo(double to) {
    while (now() + 1e-9 < to) {
      clock.Advance(kStep);
      if (calm.paceFPS() > 0) anim.frame(v());
      if (ticking) anim.tick(v());
    }
  }
  void setShown(bool s) {
    shown = s;
    calm.calmShow();
    anim.syncAnim(v());
  }
  // The pace changes from `from` seconds on.
  std::vector<std::pair<double, int>> pacesFrom(double from) const {
    std::vector<std::pair<double, int>> out;
    for (auto p : paces) {
      if (p.first >= from - 1e-9) out.push_back(p);
    }
    return out;
  }
};

void expectPaces(const std::vector<std::pair<double, int>>& got, const std::vector<std::pair<double, int>>& want) {
  ASSERT_EQ(got.size(), want.size()) << ::testing::PrintToString(got);
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_NEAR(got[i].first, want[i].first, 0.051) << i << " " << ::testing::PrintToString(got);
    EXPECT_EQ(got[i].second, want[i].second) << i;
  }
}

// A normal connect: passes at 60 fps until the last comet lands at 28.6 s, the hump at 15 fps
// until 31.0 s, rest, and the first breath on the first tick from 58.6 s.
const std::vector<std::pair<double, int>> kConnectToFirstBreath = {
    {0, 60}, {28.6, 15}, {31.0, 0}, {58.6, 15}, {61.0, 0}};

TEST(CalmApp, AConnectToItsFirstBreath) {
  World w;
  auto s = w.show(kKindConnected, "de");
  ASSERT_TRUE(s->calm);
  EXPECT_EQ(s->calm->plan, planFor(false, false, false));
  w.runTo(62);
  expectPaces(w.paces, kConnectToFirstBreath);
  EXPECT_NEAR(s->calm->breath, 58.6, 0.051);
  EXPECT_EQ(w.calm.phaseOf(s.get()), -2);
}

// Scene time, breaths and the phase count on the monotonic clock: the wall clock set an hour
// back or forth mid-animation changes nothing.
TEST(CalmApp, WallClockJumpsLeaveTheMotionAlone) {
  for (base::Duration jump : {-base::Hour, base::Hour}) {
    SCOPED_TRACE(jump.Seconds());
    World w;
    auto s = w.show(kKindConnected, "de");
    w.runTo(10);
    w.clock.SetWall(w.clock.Now().Add(jump));
    EXPECT_NEAR(w.calm.sceneClock(), 10, 1e-9);
    EXPECT_EQ(w.calm.frameRate(), 60);
    w.runTo(30);
    w.clock.SetWall(w.clock.Now().Add(jump));
    w.runTo(62);
    expectPaces(w.paces, kConnectToFirstBreath);
  }
}

TEST(CalmApp, StalledTicksRestartTheBreathCount) {
  World w;
  auto s = w.show(kKindConnected, "de");
  w.runTo(40);
  w.ticking = false;
  w.runTo(50);
  w.ticking = true;
  w.runTo(83);
  // 58.6 passed without a breath; the count started again at 50.
  expectPaces(w.pacesFrom(32), {{80.0, 15}, {82.4, 0}});
  EXPECT_NEAR(s->calm->breath, 80.0, 0.051);
}

TEST(CalmApp, BreathsAreHeldOutOfViewAndCountAgainFromTheReturn) {
  World w;
  auto s = w.show(kKindConnected, "de");
  w.runTo(40);
  w.occluded = true;
  w.runTo(70);
  EXPECT_TRUE(s->calm->held);
  EXPECT_EQ(s->calm->breath, -1);
  w.occluded = false;
  w.runTo(103);
  expectPaces(w.pacesFrom(32), {{100.05, 15}, {102.45, 0}});
}

TEST(CalmApp, RepeatsOnlyForTheSameCountrySoonAfterWithoutTheUser) {
  struct row {
    const char* name;
    std::string second;
    double gap;
    std::optional<double> user_ago;  // a user start this long before the second arrival
    bool repeat;
  };
  const row rows[] = {
      {"same country at 59.9 s", "de", 59.9, std::nullopt, true},
      {"same country at 60 s", "de", 60, std::nullopt, false},
      {"another country", "fr", 10, std::nullopt, false},
      {"the user started 90 s ago", "de", 10, 90, false},
      {"the user started 91 s ago", "de", 10, 91, true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    World w;
    w.show(kKindConnected, "de");
    w.runTo(r.gap - 1);
    w.show(kKindOff, "");
    w.runTo(r.gap);
    if (r.user_ago) w.user_at = w.clock.Monotonic() - base::Duration(static_cast<int64_t>(*r.user_ago * 1e9));
    auto s = w.show(kKindConnected, r.second);
    ASSERT_TRUE(s->calm);
    EXPECT_EQ(s->calm->plan.passesA, r.repeat ? 1 : 5);
    EXPECT_EQ(w.calm.lastArrISO(), r.second);
  }
}

TEST(CalmApp, SaverAndLiteArrivals) {
  World w;
  w.saver = true;
  auto s = w.show(kKindConnected, "de");
  EXPECT_EQ(s->calm->plan, planFor(true, false, false));
  w.runTo(40);
  // 30 fps under the saver, the hump at 15, and no breaths.
  expectPaces(w.paces, {{0, 30}, {13.0, 15}, {15.4, 0}});
  EXPECT_FALSE(s->calm->plan.breaths);

  World l;
  auto ls = l.show(kKindConnected, "de", true);
  EXPECT_EQ(ls->calm->plan, planFor(false, true, false));
  l.runTo(30);
  expectPaces(l.paces, {{0, 60}, {26.0, 0}});
}

TEST(CalmApp, ConnectingForTwoMinutes) {
  World w;
  w.phase_at = w.clock.Monotonic();
  auto s = w.show(kKindConnecting, "de");
  ASSERT_TRUE(s->calm);
  EXPECT_NEAR(s->calm->goEnd, 62.4, 1e-9);
  std::vector<double> runs;
  double last_go = s->calm->goAt;
  while (w.now() < 120) {
    w.runTo(w.now() + 0.05);
    if (s->calm->goAt != last_go) {
      last_go = s->calm->goAt;
      runs.push_back(last_go);
      // After the first minute every run is one 2.6 s pass.
      EXPECT_NEAR(s->calm->goEnd - s->calm->goAt, 2.6, 1e-9);
    }
  }
  // Back to back until 62.4 s, then one pass after each 5.2 s pause.
  const double want[] = {67.6, 75.4, 83.2, 91.0, 98.8, 106.6, 114.4};
  ASSERT_EQ(runs.size(), std::size(want)) << ::testing::PrintToString(runs);
  for (size_t i = 0; i < runs.size(); ++i) EXPECT_NEAR(runs[i], want[i], 0.051) << i;
  std::vector<std::pair<double, int>> want_paces = {{0, 60}, {62.4, 0}};
  for (double r : want) {
    want_paces.emplace_back(r, 60);
    want_paces.emplace_back(r + 2.6, 0);
  }
  expectPaces(w.paces, want_paces);
}

TEST(CalmApp, ConnectingRunsUntilTheMinuteOfItsPhase) {
  struct row {
    std::optional<double> phase_ago;
    double go_end;
  } rows[] = {
      {50, 10.4},            // 10 s to the minute: four whole passes
      {59.9, 2.6},           // at least one pass
      {600, 2.6},            // long past the minute
      {std::nullopt, 62.4},  // no phase seen: counted from now
      {-5, 65.0},            // a phase time after the scene's start
  };
  for (const row& r : rows) {
    World w;
    if (r.phase_ago) w.phase_at = w.clock.Monotonic() - base::Duration(static_cast<int64_t>(*r.phase_ago * 1e9));
    auto s = w.show(kKindConnecting, "de");
    EXPECT_NEAR(s->calm->goEnd, r.go_end, 1e-9);
  }
}

TEST(CalmApp, ReducedMotionEndsTheConnectingPassAndClearsTheRest) {
  World w;
  w.phase_at = w.clock.Monotonic();
  auto s = w.show(kKindConnecting, "de");
  w.runTo(5);
  w.reduce = true;
  w.calm.calmReduce();
  w.anim.syncAnim(w.v());
  EXPECT_EQ(s->calm->goAt, -1);
  EXPECT_NEAR(s->calm->goEnd, 5, 1e-9);
  EXPECT_EQ(w.paces.back().second, 0);
  w.runTo(120);
  EXPECT_EQ(w.paces.back().second, 0);
  EXPECT_EQ(s->calm->goAt, -1);

  World c;
  auto cs = c.show(kKindConnected, "de");
  cs->calm->breath = 3;
  cs->calm->greet = 4;
  c.calm.calmReduce();
  EXPECT_EQ(cs->calm->breath, -1);
  EXPECT_EQ(cs->calm->greet, -1);
  EXPECT_TRUE(cs->calm->held);
}

TEST(CalmApp, AGreetingAfterTenSecondsAwayAndAMinuteOfQuiet) {
  struct row {
    double hide, show;
    bool greets;
  };
  const row rows[] = {{80, 89.9, false}, {80, 90, true}, {75, 85, false}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.show);
    World w;
    auto s = w.show(kKindConnected, "de");
    w.runTo(r.hide);
    w.setShown(false);
    w.runTo(r.show);
    w.setShown(true);
    if (!r.greets) {
      EXPECT_EQ(s->calm->greet, -1);
      continue;
    }
    EXPECT_NEAR(s->calm->greet, r.show, 1e-9);
    EXPECT_EQ(s->calm->breath, -1);
    EXPECT_NEAR(s->calm->lastBreath, r.show + 7.8, 1e-9);
    w.runTo(r.show + 11);
    // Two passes at 60 fps, the greeting's hump at 15, then rest.
    expectPaces(w.pacesFrom(r.show), {{r.show, 60}, {r.show + 7.8, 15}, {r.show + 10.2, 0}});
  }
}

TEST(CalmApp, PhaseOfTheScene) {
  World w;
  auto s = w.show(kKindConnected, "de");
  w.runTo(5);
  EXPECT_NEAR(w.calm.phaseOf(s.get()), 5, 1e-9);
  // Passes still due while the pacer is stopped (hidden): still, not settled.
  w.setShown(false);
  EXPECT_EQ(w.calm.phaseOf(s.get()), -1);
  w.setShown(true);
  w.runTo(32);
  EXPECT_EQ(w.calm.phaseOf(s.get()), -2);
  EXPECT_EQ(w.calm.phaseOf(nullptr), -1);
  w.reduce = true;
  EXPECT_EQ(w.calm.phaseOf(s.get()), -1);
}

TEST(CalmApp, TheDrawOnDelayShiftsTheCalmTime) {
  sceneSpec s;
  s.kind = kKindConnected;
  s.main = sceneDoor{"de", "de", {1, 1}};
  EXPECT_EQ(drawOnDelay(s), 0);
  s.hasF0 = true;
  s.f0 = 0.5;
  const double d = 0.2 + 0.35 * 0.5 + 0.12;
  EXPECT_NEAR(drawOnDelay(s), d, 1e-12);
  // Arrival counts from the delay; without a state the painter's plan is the normal one.
  EXPECT_TRUE(motionAt(s, 1.3 + d - 0.01).first);
  EXPECT_NEAR(calmAt(s, 28.6 + d + 1.2).humpLevel, 1, 1e-9);
  EXPECT_FALSE(calmAt(s, -1).moves);
  // Before the scene's start nothing moves.
  EXPECT_EQ(motionAt(s, -3600), (std::pair<bool, bool>{false, false}));
  sceneSpec none;
  none.kind = kKindOff;
  EXPECT_EQ(motionAt(none, 0), (std::pair<bool, bool>{false, false}));
}

// Off moves only while it fades a connected scene out: its first 0.4 s after one.
TEST(CalmApp, OffMovesOnlyWhileTheConnectedSceneFadesOut) {
  auto before = [](bKind kind) {
    auto p = std::make_shared<sceneSpec>();
    p->kind = kind;
    return p;
  };
  struct Case {
    std::shared_ptr<sceneSpec> from;
    double t;
    bool moves;
  } cases[] = {
      {before(kKindConnected), 0, true},     {before(kKindConnected), 0.39, true},
      {before(kKindConnected), 0.4, false},  {before(kKindConnected), -1, false},
      {before(kKindConnecting), 0.1, false}, {nullptr, 0.1, false},
  };
  for (const Case& c : cases) {
    sceneSpec off;
    off.kind = kKindOff;
    off.from = c.from;
    EXPECT_EQ(motionAt(off, c.t), (std::pair<bool, bool>{c.moves, false})) << c.t;
  }
}

}  // namespace calm_app_test
}  // namespace numir::app
