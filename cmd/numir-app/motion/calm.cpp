/*
 * Turns a calm time in seconds into comet positions, a sine wave and a hump level. planFor fixes
 * the pass counts and the wave's length, calmPlan::at combines that plan with optional greeting
 * and breath start times, and resting asks at whether anything is still under way. A negative
 * greet or breath means there is none.
 */
#include "cmd/numir-app/motion/calm.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace numir::app {

cometPass cometAt(double x) {
  if (x < 0) return {};
  x = std::fmod(x, kCometPass);
  if (x < 5.05) return {true, x / 5.05, 0.16};
  return {true, 1, 0.16 * (1 - (x - 5.05) / 0.15)};
}

double easeOut(double x) {
  double c = std::clamp(x, 0.0, 1.0);
  return 1 - (1 - c) * (1 - c) * (1 - c);
}

cometPass passes(int n, double x) {
  if (x < -1e-9) return {};
  // The 1e-9 slack counts a time rounded just below a pass boundary as the next pass; the max
  // below then keeps the negative remainder from switching the comet off.
  double k = std::floor((x + 1e-9) / kCometPass);
  if (k >= n) return {};
  return cometAt(std::max(0.0, x - kCometPass * k));
}

double calmPlan::lastLanded() const {
  double a = passesA >= 1 ? kCometPass * passesA : 0;
  return passesB >= 1 ? std::max(a, kSecondThread + kCometPass * passesB) : a;
}

double calmPlan::settleEnd() const { return lastLanded() + (hump ? kHumpLength : 0); }

double calmPlan::sine(double t) const {
  if (sineEnd <= 0) return 0;
  double a = t - 0.45;
  if (a <= 0 || a >= sineEnd) return 0;
  double b = 1;
  // Past sineFull a cosine fade takes the amplitude from 1 down to 0 at sineEnd.
  if (a > sineFull) b = (1 + std::cos(std::numbers::pi * (a - sineFull) / (sineEnd - sineFull))) / 2;
  return std::sin(2 * std::numbers::pi * a / 5) * b;
}

cometPass calmPlan::comet(int i, double t) const {
  return i == 0 ? passes(passesA, t) : passes(passesB, t - kSecondThread);
}

calmPlan planFor(bool saver, bool lite, bool repeat) {
  calmPlan p;
  p.passesA = repeat ? 1 : saver ? 2 : 5;
  p.passesB = lite ? 0 : p.passesA;
  p.hump = !lite;
  p.breaths = !lite && !saver;
  p.arrival = lite ? 0.45 : 1.3;
  if (!lite && !repeat) {
    // The sine has a 5 s period, so whole 2.5 s halves end the wave on a zero crossing. Five
    // passes land at 28.6 s, which gives 11 halves: sineEnd 27.5, sineFull 22.5.
    double c = std::floor((p.lastLanded() - 0.45) / 2.5);
    p.sineEnd = 2.5 * c;
    p.sineFull = p.sineEnd - 5;
    if (p.sineFull < 0) p.sineFull = p.sineEnd = 0;
  }
  return p;
}

humpNow humpAt(double x) {
  if (x < -1e-9 || x >= 2.399999999) return {};
  return {true, (1 - std::cos(2 * std::numbers::pi * std::max(0.0, x) / kHumpLength)) / 2};
}

cometPass greetComet(int i, double x) { return i == 0 ? passes(1, x) : passes(1, x - kSecondThread); }

double greetStrength(int i, double x) {
  return std::clamp((i == 0 ? x : x - kSecondThread) / 0.15, 0.0, 1.0);
}

calmMoment calmPlan::at(double t, double greet, double breath) const {
  calmMoment m;
  bool any_on = false;
  for (int i = 0; i < 2; ++i) {
    cometPass c = comet(i, t);
    double strength = 1;
    // The greeting takes only a comet slot that the plan has left idle.
    if (!c.on && greet >= 0) {
      c = greetComet(i, t - greet);
      strength = greetStrength(i, t - greet);
    }
    m.comets[i] = {c.s, c.v, c.on, c.on ? strength : 0};
    any_on = any_on || c.on;
  }
  m.sine = sine(t);
  bool hump_runs = false;
  auto take = [&](humpNow h) {
    if (!h.on) return;
    hump_runs = true;
    m.humpLevel = std::max(m.humpLevel, h.level);
  };
  if (hump) take(humpAt(t - lastLanded()));
  if (breath >= 0) take(humpAt(t - breath));
  if (greet >= 0) take(humpAt(t - greet - kGreetLanded));
  bool wave = sineEnd > 0 && t - 0.45 > 0 && t - 0.45 < sineEnd;
  m.moves = wave || t < arrival || any_on;
  m.humpAlone = hump_runs && !m.moves;
  return m;
}

bool calmPlan::resting(double t, double greet, double breath) const {
  if (t < settleEnd() - 1e-9) return false;
  calmMoment m = at(t, greet, breath);
  return !m.moves && !m.humpAlone;
}

double calmState::lastComet() const {
  double l = plan.lastLanded();
  return greet >= 0 ? std::max(l, greet + kGreetLanded) : l;
}

calmState newCalm(const calmPlan& plan) {
  calmState s;
  s.plan = plan;
  s.lastBreath = plan.lastLanded();
  return s;
}

calmState newGoCalm(double x) {
  calmState s = newCalm(calmPlan{});
  // The 1e-9 keeps an exact multiple from gaining a pass: 65 s stays 25 passes, while 60 s rounds
  // up to 24, or 62.4 s.
  s.goEnd = x <= 0 ? kSecondThread : kSecondThread * std::ceil(x / kSecondThread - 1e-9);
  return s;
}

}  // namespace numir::app
