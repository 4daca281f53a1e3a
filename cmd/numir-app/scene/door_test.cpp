/*
 * Checks the timing and the drawing at the door of a connected scene, with and without values
 * taken over from an earlier scene. The tests build a scene with connected(), then either ask the
 * timing functions for numbers at chosen instants or paint into a recording canvas and count calls
 * by the start of their text. Times are seconds on the scene's own clock, and a negative time
 * gives a still frame.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "cmd/numir-app/draw/kit.h"
#include "cmd/numir-app/scene/map_testing.h"
#include "cmd/numir-app/scene/painter.h"
#include "internal/windowsui/canvas.h"
#include "internal/windowsui/recording.h"
#include "internal/windowsui/theme.h"

namespace numir::app {
namespace scene_door_test {

using windowsui::RecordingCanvas;

using D2D = map_testing::d2dCanvas;

sceneSpec connected(bool handed = false) {
  sceneSpec s;
  s.kind = kKindConnected;
  s.W = 960, s.H = 640;
  s.o = {200, 300};
  s.main = sceneDoor{"de", "Germany", {600, 200}};
  if (handed) s.hasF0 = true, s.f0 = 0.5, s.a0 = 0.6;
  return s;
}

TEST(SceneDoor, AHandOverAtHalfWayDrawsOnThenLandsThenWavesAndRings) {
  sceneSpec s = connected(true);
  EXPECT_NEAR(drawOnTime(s), 0.375, 1e-12);
  EXPECT_NEAR(handOverDelay(s), 0.495, 1e-12);
  struct {
    double t, reach, strokeA;
  } rows[] = {{0, 0.5, 0.6}, {0.375, 1, 1}, {1, 1, 1}, {-1, 1, 1}};
  for (auto r : rows) {
    // The draw-on starts from the values handed over, reach 0.5 and stroke 0.6, and both are 1 by
    // 0.375 s; the still time -1 gives the finished state at once.
    onClockOut k = onClock(s, r.t);
    EXPECT_NEAR(k.reach, r.reach, 1e-12) << r.t;
    EXPECT_NEAR(k.strokeA, r.strokeA, 1e-12) << r.t;
  }
  EXPECT_NEAR(onClock(s, 0.495 + 0.225).glow, easeOut(0.5), 1e-12);
  s.fromPause = true;
  EXPECT_NEAR(onClock(s, 0.1).strokeA, 0, 1e-12) << "after a pause the route shows at the glow's pace";
  s.fromPause = false;
  // The wave runs until u = 1.15 and the rings until 1.2 (u = t - D).
  s.memo.get().arrDone = true;
  s.memo.get().arrDots = {{620, 200, 2, 0.4}, {640, 210, 2, 0.4}};
  s.memo.get().arrRmax = 41.2;
  struct {
    double u;
    bool wave, rings;
  } marks[] = {{0.1, true, true}, {1.15, false, true}, {1.19, false, true}, {1.21, false, false}, {-0.1, false, false}};
  for (auto m : marks) {
    D2D wave, rings;
    paintArrivalDots(s, wave.c, 0.495 + m.u);
    paintRings(s, rings.c, 0.495 + m.u);
    // At the wave's exact end the sum 0.495 + 1.15 can round to either side of the limit, so this
    // mark is left out and a time just past it is checked below.
    if (m.u != 1.15) {
      EXPECT_EQ(wave.count("Circle") > 0, m.wave) << m.u;
    }
    EXPECT_EQ(rings.count("CircleStroke") > 0, m.rings) << m.u;
  }
  D2D end;
  paintArrivalDots(s, end.c, 0.495 + 1.1500001);
  EXPECT_EQ(end.count("Circle"), 0u);
}

TEST(SceneDoor, TheDoorDrawsOnLandsAndGlows) {
  windowsui::SetThemeMode("light");
  sceneSpec s = connected(true);
  struct {
    double t;
    size_t dashed, comets;
  } rows[] = {{0.1, 1, 1}, {0.43, 1, 1}, {0.8, 0, 0}};
  for (auto r : rows) {
    D2D d;
    paintOnPoint(s, d.c, r.t);
    size_t dashed = 0;
    for (const auto& l : d.c.Calls()) dashed += l.starts_with("CircleStroke") && l.ends_with(" 1.5 3 4");
    EXPECT_EQ(dashed, r.dashed) << r.t;
    // The trailing space keeps CircleStroke calls out of the count; 25 or more filled circles are
    // taken as a comet.
    EXPECT_EQ(d.count("Circle ") >= 25, r.comets == 1) << r.t;
  }
  // Lite: the ring and core only.
  sceneSpec lite = connected();
  lite.lite = true;
  D2D l;
  paintOnPoint(lite, l.c, 3);
  EXPECT_EQ(l.c.Calls(), (std::vector<std::string>{
                             "CircleStroke 600 200 10.5 " + windowsui::Hex(lightTokens().pathNumir) + " 0.55 1 0 0",
                             "Circle 600 200 4.5 " + windowsui::Hex(lightTokens().cometCore) + " 1"}));
  D2D ring, wave;
  paintRings(lite, ring.c, 0.3);
  paintArrivalDots(lite, wave.c, 0.3);
  EXPECT_TRUE(ring.c.Calls().empty() && wave.c.Calls().empty());
  EXPECT_EQ(breath(lite, 10).glowGain, 1);
  EXPECT_EQ(breath(connected(), -1).sizeGain, 1);
}

TEST(SceneDoor, ASmallCountryGetsItsWaveFromTheNearestDotsAround) {
  auto dot = [](double x, double y) { return mapDot{x, y, 2, 0.4}; };
  std::vector<mapDot> own{dot(100, 100), dot(102, 100), dot(100, 103)};
  std::vector<mapDot> nearby{dot(130, 100), dot(100, 90), dot(110, 100), dot(90, 100), dot(100, 110), dot(100, 100),
                           dot(135, 100), dot(100, 120), dot(100, 80)};
  auto got = arrivalFloor(own, nearby, 100, 100);
  ASSERT_EQ(got.size(), 8u);
  // Its own dots come first, and (100, 100) is not taken twice. The four dots 10 px away follow by
  // Y, then X. The last place goes to (100, 80) rather than (100, 120), both 20 px away, and those
  // at 30 and 35 px are left over.
  std::vector<PointF> want{{100, 100}, {102, 100}, {100, 103}, {100, 90}, {90, 100}, {110, 100}, {100, 110}, {100, 80}};
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ((PointF{got[i].X, got[i].Y}), want[i]) << i;
  // Nothing farther than 40 px joins; eight of its own are kept exactly.
  auto distant = arrivalFloor(own, {dot(141, 100)}, 100, 100);
  EXPECT_EQ(distant.size(), 3u);
  std::vector<mapDot> eight(8, dot(1, 1));
  EXPECT_EQ(arrivalFloor(eight, nearby, 100, 100).size(), 8u);
}

}  // namespace scene_door_test
}  // namespace numir::app
