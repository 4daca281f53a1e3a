/*
 * Checks the scene's timing functions and arc geometry as plain calculations, without a canvas. A
 * shared builder makes a connecting scene from home point (200, 300), and the tests then change
 * single fields such as the end bead, calm state or kind. Tables pair a scene time with the
 * expected value, and many include negative, NaN or infinite times to pin the still-frame results.
 */
#include "cmd/numir-app/scene/painter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "cmd/numir-app/motion/calm_app.h"

namespace numir::app {
namespace painter_test {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

sceneSpec connecting(PointF door) {
  sceneSpec s;
  s.kind = kKindConnecting;
  s.W = 960, s.H = 640;
  s.o = {200, 300};
  s.main = sceneDoor{"de", "Germany", door};
  return s;
}

// The head reaches 1 at 2.3 s and holds there until the pass restarts at 2.6 s, so 2.5 still gives
// 1 and 3.75 gives 0.5 again.
TEST(SceneTiming, TheConnectingPassDrawsForTwoPointThreeSecondsOfEachTwoPointSix) {
  sceneSpec s = connecting({600, 200});
  struct {
    double t, head;
  } rows[] = {{0, 0}, {1.15, 0.5}, {2.3, 1}, {2.5, 1}, {2.6, 0}, {2.6 + 1.15, 0.5}, {-1, 0}, {kNaN, 0}, {kInf, 0}};
  for (auto r : rows) {
    EXPECT_NEAR(goHead(r.t), r.head, 1e-9) << r.t;
    EXPECT_NEAR(goF(s, r.t), r.head, 1e-9) << r.t;  // no end bead: the arc ends at the door
  }
  // Under the end bead the head stops where the arc does.
  s.endBead = true;
  double e = endT(s, 600, 200);
  EXPECT_LT(e, 1);
  // 2.4 s falls in the hold after drawing, where the head would be 1 without the bead.
  EXPECT_NEAR(goF(s, 2.4), e, 1e-12);
}

TEST(SceneTiming, PassesRunFromGoAtUntilGoEnd) {
  sceneSpec s = connecting({600, 200});
  EXPECT_NEAR(goPass(s, 3.0), 0.4, 1e-9);  // no calm state: the pass repeats for ever
  for (double t : {0.0, 3.0, 1e6}) EXPECT_EQ(motionAt(s, t), (std::pair<bool, bool>{true, false})) << t;
  EXPECT_EQ(goPass(s, -2), -2);
  EXPECT_EQ(goPass(s, kNaN), -1);
  // With a calm state, passes count from goAt: at t = 4.0, 3.0 s have elapsed, and less one 2.6 s
  // pass that leaves 0.4. From 5.2 on the result stays at kGoPass, a completed pass, instead of
  // wrapping to 0.
  s.calm = std::make_shared<calmState>(newGoCalm(5.2));
  s.calm->goAt = 1;
  struct {
    double t, pass;
  } rows[] = {{0.5, 0}, {1.5, 0.5}, {4.0, 0.4}, {5.19, 1.59}, {5.2, kGoPass}, {1e9, kGoPass}, {kInf, kGoPass}};
  for (auto r : rows) EXPECT_NEAR(goPass(s, r.t), r.pass, 1e-9) << r.t;
  auto [moves, slow] = motionAt(s, 5.2);
  EXPECT_FALSE(moves);
  EXPECT_FALSE(slow);
  EXPECT_TRUE(motionAt(s, 5.1).first);
}

TEST(SceneTiming, HandOverDelayAndArrivalFollowF0) {
  sceneSpec s;
  s.kind = kKindConnected;
  EXPECT_EQ(handOverDelay(s), 0);
  EXPECT_EQ(arrivalEnd(s), 1.3);
  s.hasF0 = true;
  // The rows fit W = 0.55 - 0.35 f0 and D = W + 0.12; f0 = 0.5 gives 0.375 and 0.495.
  struct {
    double f0, W, D;
  } rows[] = {{1, 0.2, 0.32}, {0, 0.55, 0.67}, {0.5, 0.375, 0.495}};
  for (auto r : rows) {
    s.f0 = r.f0;
    s.lite = false;
    EXPECT_NEAR(drawOnTime(s), r.W, 1e-12);
    EXPECT_NEAR(handOverDelay(s), r.D, 1e-12);
    EXPECT_NEAR(arrivalEnd(s), r.D + 1.3, 1e-12);
    s.lite = true;
    EXPECT_NEAR(arrivalEnd(s), r.D + 0.45, 1e-12);
  }
}

TEST(SceneTiming, CometPassesWaitAtTheEndWhileTheTrailShrinks) {
  struct {
    double t;
    bool on;
    // At 5.125 the head already waits at 1 with half its trail left; at 5.2 the next pass starts
    // at 0 with the full 0.16.
    double pos, trail;
  } rows[] = {{5.125, true, 1, 0.08}, {5.2, true, 0, 0.16}, {2.525, true, 0.5, 0.16}, {-1, false, 0, 0}};
  for (auto r : rows) {
    cometPass c = cometAt(r.t);
    EXPECT_EQ(c.on, r.on) << r.t;
    EXPECT_NEAR(c.s, r.pos, 1e-9) << r.t;
    EXPECT_NEAR(c.v, r.trail, 1e-9) << r.t;
  }
}

TEST(SceneTiming, TheConnectingLabelFadesInAfterTheFirstHeadLands) {
  sceneSpec go = connecting({600, 200});
  struct {
    // The fade spans 2.3 to 2.55 s, so its midpoint 2.425 gives half of 0.86. Still frames show
    // the label at full strength.
    double t, a;
  } rows[] = {{0, 0}, {2.3, 0}, {2.425, 0.43}, {2.55, 0.86}, {9, 0.86}, {-1, 0.86}, {-2, 0.86}, {kNaN, 0.86}};
  for (auto r : rows) EXPECT_NEAR(labelAlpha(go, r.t), r.a, 1e-9) << r.t;
  for (bKind k : {kKindOff, kKindConnected, kKindHeld, kKindUpdate}) {
    sceneSpec s = go;
    s.kind = k;
    for (double t : {-1.0, 0.0, 2.3}) EXPECT_EQ(labelAlpha(s, t), 0.86) << k << " " << t;
  }
}

TEST(SceneTiming, EndParameterUnderTheEndBead) {
  sceneSpec s = connecting({600, 200});
  EXPECT_EQ(endT(s, 600, 200), 1);
  s.endBead = true;
  double e = endT(s, 600, 200);
  PointF p = arcPoint(s.o, arcCtl(s, {600, 200}), {600, 200}, e);
  EXPECT_NEAR(std::hypot(p.X - 600, p.Y - 200), kEndGap, 0.01);
  // A door within 13.5 px of the home point, or on it, leaves no arc.
  EXPECT_EQ(endT(s, 210, 305), 0);
  EXPECT_EQ(endT(s, 200, 300), 0);
  // Bad points give no arc rather than a NaN parameter.
  EXPECT_EQ(endT(s, kNaN, 200), 0);
  EXPECT_EQ(endT(s, kInf, 200), 0);
}

TEST(SceneTiming, TheLiftedControlPointAppliesOnlyToTheMainDoorsExactPoint) {
  sceneSpec s = connecting({600, 200});
  PointF computed = arcCtl(s, {600, 200});
  // The computed control point is (512, 296).
  EXPECT_NEAR(computed.X, 600 - 0.22 * 400, 1e-12);
  EXPECT_NEAR(computed.Y, 300 + 0.04 * -100, 1e-12);
  s.endCtl = PointF{500, 100};
  EXPECT_EQ(arcCtl(s, {600, 200}), (PointF{500, 100}));
  // A door 0.001 px off already misses the exact match and gets the computed point.
  EXPECT_EQ(arcCtl(s, {600, 200.001}).Y, 300 + 0.04 * (200.001 - 300));
}

}  // namespace painter_test
}  // namespace numir::app
