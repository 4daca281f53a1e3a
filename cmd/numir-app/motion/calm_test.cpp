/*
 * Checks the timing of the calm motion against fixed numbers of seconds. planFor turns three
 * switches into a plan, and the plan's functions are sampled just before, at and after their
 * boundaries. The same plan then answers for whole moments through at and resting, whose last two
 * arguments are the start times of a greeting and a breath, with -1 for none. The last test covers
 * the start values that newCalm and newGoCalm give.
 */
#include "cmd/numir-app/motion/calm.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace numir::app {
namespace calm_test {

TEST(CalmPlan, TheFivePlans) {
  struct row {
    const char* name;
    bool saver, lite, repeat;
    int a, b;
    bool hump, breaths;
    double arrival, sine_full, sine_end, landed, settle;
  };
  // A pass takes 5.2 s and thread 1 trails by 2.6 s, so five passes on both land at 5 * 5.2 + 2.6
  // = 28.6 and two at 13.0. A hump adds 2.4 s to the settling, giving 31.0 and 15.4. The lite rows
  // have no thread 1 and no hump, so they settle as they land, at 5 * 5.2 = 26.0.
  const row rows[] = {
      {"normal", false, false, false, 5, 5, true, true, 1.3, 22.5, 27.5, 28.6, 31.0},
      {"power saver", true, false, false, 2, 2, true, false, 1.3, 7.5, 12.5, 13.0, 15.4},
      {"repeat", false, false, true, 1, 1, true, true, 1.3, 0, 0, 7.8, 10.2},
      {"repeat with saver", true, false, true, 1, 1, true, false, 1.3, 0, 0, 7.8, 10.2},
      {"lite", false, true, false, 5, 0, false, false, 0.45, 0, 0, 26.0, 26.0},
      {"lite with saver", true, true, false, 2, 0, false, false, 0.45, 0, 0, 10.4, 10.4},
      {"lite and repeat", false, true, true, 1, 0, false, false, 0.45, 0, 0, 5.2, 5.2},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    calmPlan p = planFor(r.saver, r.lite, r.repeat);
    EXPECT_EQ(p.passesA, r.a);
    EXPECT_EQ(p.passesB, r.b);
    EXPECT_EQ(p.hump, r.hump);
    EXPECT_EQ(p.breaths, r.breaths);
    EXPECT_DOUBLE_EQ(p.arrival, r.arrival);
    EXPECT_DOUBLE_EQ(p.sineFull, r.sine_full);
    EXPECT_DOUBLE_EQ(p.sineEnd, r.sine_end);
    EXPECT_NEAR(p.lastLanded(), r.landed, 1e-9);
    EXPECT_NEAR(p.settleEnd(), r.settle, 1e-9);
  }
}

TEST(CalmPlan, CometPassesAndHumps) {
  // One pass: the head runs for 5.05 s, then the trail shrinks into the destination.
  EXPECT_EQ(cometAt(-0.01), cometPass{});
  EXPECT_EQ(cometAt(0), (cometPass{true, 0, 0.16}));
  EXPECT_NEAR(cometAt(2.525).s, 0.5, 1e-12);
  // 5.125 lies halfway between 5.05 and 5.2, so the trail is down to half of its 0.16 while the
  // head stays at 1.
  EXPECT_NEAR(cometAt(5.125).v, 0.08, 1e-12);
  EXPECT_DOUBLE_EQ(cometAt(5.125).s, 1);
  // cometAt itself repeats every 5.2 s; the number of passes is limited by passes.
  EXPECT_NEAR(cometAt(5.2 + 2.525).s, 0.5, 1e-9);

  // A start missed by 1e-10 counts as reached and one missed by 1e-8 does not, so a rounding error
  // in a time difference can't blank the first frame.
  EXPECT_TRUE(passes(2, -1e-10).on);
  EXPECT_FALSE(passes(2, -1e-8).on);
  EXPECT_TRUE(passes(2, 10.39).on);
  EXPECT_FALSE(passes(2, 10.4).on);
  EXPECT_FALSE(passes(0, 0).on);

  calmPlan normal = planFor(false, false, false);
  // Thread 0 ends at 26.0, thread 1 runs 2.6 s behind until 28.6.
  EXPECT_TRUE(normal.comet(0, 25.99).on);
  EXPECT_FALSE(normal.comet(0, 26.0).on);
  EXPECT_FALSE(normal.comet(1, 2.59).on);
  EXPECT_TRUE(normal.comet(1, 28.59).on);
  EXPECT_FALSE(normal.comet(1, 28.6).on);

  EXPECT_TRUE(humpAt(-1e-10).on);
  EXPECT_DOUBLE_EQ(humpAt(0).level, 0);
  EXPECT_NEAR(humpAt(1.2).level, 1, 1e-12);
  EXPECT_TRUE(humpAt(2.3999).on);
  EXPECT_FALSE(humpAt(2.4).on);
}

TEST(CalmPlan, TheWaveIsFullThenTapersToAZeroCrossing) {
  calmPlan p = planFor(false, false, false);
  EXPECT_EQ(p.sine(0.45), 0);
  // The wave is counted from 0.45 s and has a period of 5 s, so its first top comes a quarter
  // period later, at a = 1.25.
  EXPECT_NEAR(p.sine(0.45 + 1.25), 1, 1e-12);
  // a = 23.75: sin(9.5 pi) = -1, tapered by (1 + cos(pi / 4)) / 2.
  EXPECT_NEAR(p.sine(0.45 + 23.75), -(1 + std::cos(std::numbers::pi / 4)) / 2, 1e-9);
  EXPECT_NEAR(p.sine(0.45 + 27.5 - 1e-6), 0, 1e-6);
  // Exactly 0 is expected here, where a computed sin(11 pi) would leave a rounding residue.
  EXPECT_EQ(p.sine(0.45 + 27.5), 0);
  // A repeat has a sineEnd of 0, so there is no wave at any point of it.
  EXPECT_EQ(planFor(false, false, true).sine(3), 0);
}

TEST(CalmPlan, MomentsFromArrivalToRest) {
  calmPlan p = planFor(false, false, false);
  calmMoment m = p.at(0.2, -1, -1);
  EXPECT_TRUE(m.moves);
  // The first comets start at full strength, unlike those of a greeting, which fade in.
  EXPECT_DOUBLE_EQ(m.comets[0].strength, 1);
  EXPECT_FALSE(m.comets[1].on);
  EXPECT_EQ(m.comets[1].strength, 0);

  // The landing hump alone, at its top 1.2 s after 28.6.
  m = p.at(29.8, -1, -1);
  EXPECT_FALSE(m.moves);
  EXPECT_TRUE(m.humpAlone);
  EXPECT_NEAR(m.humpLevel, 1, 1e-9);
  // Rest begins exactly at 31.0, the end of the hump that follows 28.6.
  EXPECT_FALSE(p.resting(30.99, -1, -1));
  EXPECT_TRUE(p.resting(31.0, -1, -1));

  // A breath is a hump alone; while it runs the scene does not rest.
  m = p.at(60, -1, 59);
  EXPECT_TRUE(m.humpAlone);
  EXPECT_FALSE(p.resting(60, -1, 59));
  EXPECT_TRUE(p.resting(61.4, -1, 59));

  // A lite scene moves during its short arrival only.
  calmPlan lite = planFor(false, true, false);
  EXPECT_TRUE(lite.at(0.44, -1, -1).moves);
  EXPECT_FALSE(lite.at(26.0, -1, -1).moves);
  EXPECT_FALSE(lite.at(26.0, -1, -1).humpAlone);
  EXPECT_TRUE(lite.resting(26.0, -1, -1));
}

TEST(CalmPlan, AGreetingFadesInOnePassPerThreadAndHumps) {
  // The plan has five passes per thread, yet a greeting at 100 runs one each: thread 0 until
  // 105.2, thread 1 from 102.6 to 107.8, then the hump until 110.2.
  calmPlan p = planFor(false, false, false);
  const double g = 100;
  calmMoment m = p.at(g, g, -1);
  EXPECT_TRUE(m.comets[0].on);
  EXPECT_EQ(m.comets[0].strength, 0);
  // The fade takes 0.15 s, so half of it has passed after 0.075 s.
  EXPECT_NEAR(p.at(g + 0.075, g, -1).comets[0].strength, 0.5, 1e-9);
  EXPECT_FALSE(p.at(g + 2.59, g, -1).comets[1].on);
  EXPECT_NEAR(p.at(g + 2.6 + 0.15, g, -1).comets[1].strength, 1, 1e-9);
  EXPECT_FALSE(p.at(g + 5.2, g, -1).comets[0].on);
  m = p.at(g + 7.8 + 1.2, g, -1);
  EXPECT_TRUE(m.humpAlone);
  EXPECT_NEAR(m.humpLevel, 1, 1e-9);
  EXPECT_TRUE(p.resting(g + 10.2, g, -1));

  calmState s = newCalm(p);
  EXPECT_NEAR(s.lastComet(), 28.6, 1e-9);
  s.greet = g;
  // Once a greeting is set, its own end at 107.8 replaces the plan's 28.6.
  EXPECT_DOUBLE_EQ(s.lastComet(), g + 7.8);
}

TEST(CalmPlan, FreshStates) {
  calmState s = newCalm(planFor(false, false, false));
  EXPECT_EQ(s.greet, -1);
  EXPECT_EQ(s.breath, -1);
  EXPECT_NEAR(s.lastBreath, 28.6, 1e-9);
  EXPECT_FALSE(s.held);
  EXPECT_EQ(s.goAt, 0);
  EXPECT_TRUE(std::isinf(s.goEnd));

  // A connecting scene runs whole 2.6 s passes, at least one.
  const std::pair<double, double> go[] = {{60, 62.4}, {5.2, 5.2}, {5.3, 7.8}, {0, 2.6}, {-30, 2.6}, {0.1, 2.6}};
  // 60 s needs 24 passes, 24 * 2.6 = 62.4. A time already on a boundary, such as 5.2, gains no
  // extra pass, and zero or a negative time still gives one.
  for (auto [x, end] : go) {
    calmState c = newGoCalm(x);
    EXPECT_NEAR(c.goEnd, end, 1e-9) << x;
    EXPECT_EQ(c.plan, calmPlan{});
  }
}

}  // namespace calm_test
}  // namespace numir::app
