// The calm motion of the home map: the plan a connected scene follows (comet passes, the
// breathing wave, the landing hump, breaths at rest), the per-scene state, and what moves at a
// given calm time. Pure functions of the plan: every frame recomputes its moment, nothing is
// accumulated, so frames may be skipped or late without drift.
#pragma once

#include <limits>

namespace numir::app {

// One comet pass of 5.2 s: the head's position on the arc (0 home, 1 destination) and the
// trail behind it, in the same arc parameter.
struct cometPass {
  bool on = false;
  double s = 0, v = 0;
  friend bool operator==(const cometPass&, const cometPass&) = default;
};

inline constexpr double kCometPass = 5.2;
inline constexpr double kSecondThread = 2.6;
inline constexpr double kHumpLength = 2.4;
// The greeting's second comet lands this long after the greeting began.
inline constexpr double kGreetLanded = 7.8;

cometPass cometAt(double x);
// 1 - (1 - c)^3 with c = x clamped to 0..1.
double easeOut(double x);

struct calmPlan {
  int passesA = 0, passesB = 0;
  double sineFull = 0, sineEnd = 0;
  bool hump = false, breaths = false;
  double arrival = 0;

  double lastLanded() const;
  double settleEnd() const;
  double sine(double t) const;
  cometPass comet(int i, double t) const;
  struct calmMoment at(double t, double greet, double breath) const;
  bool resting(double t, double greet, double breath) const;
  friend bool operator==(const calmPlan&, const calmPlan&) = default;
};

struct cometPos {
  double s = 0, v = 0;
  bool on = false;
  double strength = 0;
};

struct calmMoment {
  cometPos comets[2];
  double sine = 0;
  double humpLevel = 0;
  bool moves = false;
  bool humpAlone = false;
};

struct calmState {
  calmPlan plan;
  double greet = -1, breath = -1, lastBreath = 0;
  bool held = false;
  double goAt = 0, goEnd = std::numeric_limits<double>::infinity();

  double lastComet() const;
};

calmPlan planFor(bool saver, bool lite, bool repeat);
cometPass passes(int n, double x);
cometPass greetComet(int i, double x);
double greetStrength(int i, double x);
struct humpNow {
  bool on = false;
  double level = 0;
};
humpNow humpAt(double x);
calmState newCalm(const calmPlan& plan);
// A connecting scene's state: whole 2.6 s passes until x seconds (at least one).
calmState newGoCalm(double x);

}  // namespace numir::app
