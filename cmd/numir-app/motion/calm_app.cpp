/*
 * Keeps the changing part of the calm motion. newSceneCalm attaches a calmState to a scene,
 * calmTick, calmShow and calmReduce later edit that state in place, and motionAt, calmAt and
 * phaseOf read it. frameRate and humpOnly turn motionAt's answer into a pace. A connected scene's
 * greet, breath and lastBreath are in scene time less drawOnDelay, so code that compares them must
 * subtract the delay first; goAt and goEnd are plain scene time.
 */
#include "cmd/numir-app/motion/calm_app.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace numir::app {

namespace {

constexpr double kGreetAway = 10;        // hidden at least this long
constexpr double kGreetQuiet = 60;       // since the last comet landed
constexpr double kBreathEvery = 30;
constexpr double kTickGap = 5;           // a longer gap between ticks restarts the count
constexpr double kRepeatWithin = 60;
constexpr double kUserRecent = 90;
constexpr double kConnectMinute = 60;
constexpr double kConnectPause = 5.2;

// Same rounding as newGoCalm, so first and later runs both last a whole number of 2.6 s passes;
// keep the two in step.
double wholeRun(double x) {
  return x <= 0 ? kSecondThread : kSecondThread * std::ceil(x / kSecondThread - 1e-9);
}

bool calmConnected(const sceneSpec& s) { return s.kind == kKindConnected && s.calm && s.main; }

}  // namespace

double drawOnDelay(const sceneSpec& s) {
  if (s.kind != kKindConnected || !s.hasF0) return 0;
  // An f0 of 0.5 gives 0.2 + 0.175 + 0.12 = 0.495 s; a larger f0 shortens the wait.
  return 0.2 + 0.35 * (1 - s.f0) + 0.12;
}

calmMoment calmAt(const sceneSpec& s, double t) {
  if (t < 0) return {};
  // Declared outside the branch because c may point at it until the return.
  calmState fresh;
  const calmState* c = s.calm.get();
  if (!c) {
    fresh = newCalm(planFor(false, s.lite, false));
    c = &fresh;
  }
  return c->plan.at(t - drawOnDelay(s), c->greet, c->breath);
}

std::pair<bool, bool> motionAt(const sceneSpec& s, double t) {
  // A scene that has not begun (or a clock gone back) does not move.
  if (!(t >= 0)) return {false, false};
  // Off after a connected scene fades the connected picture out over its first 0.4 s.
  if (s.kind == kKindOff) return {s.from && s.from->kind == kKindConnected && t < 0.4, false};
  if (!s.main) return {false, false};
  if (s.kind == kKindConnected) {
    calmMoment m = calmAt(s, t);
    double arrival = (s.lite ? 0.45 : 1.3) + drawOnDelay(s);
    return {m.moves || t < arrival, m.humpAlone};
  }
  if (s.kind == kKindConnecting) {
    // Without a calm state the passes repeat for ever, so the scene always moves.
    if (!s.calm) return {true, false};
    // newGoCalm gives at least 2.6 s, so the 0.25 s term matters only once calmReduce has cut
    // goEnd short.
    return {(s.from && t < 0.25) || t < s.calm->goEnd, false};
  }
  return {false, false};
}

// The ports capture this, so the calmMotion must outlive the animPorts it filled.
void calmMotion::fill(animPorts& p) {
  p.motionAt = [](const sceneSpec& s, double t) { return motionAt(s, t); };
  p.phaseOf = [this](const sceneSpec* s) { return phaseOf(s); };
  p.newSceneCalm = [this](sceneSpec& s) { newSceneCalm(s); };
  p.humpOnly = [this] { return humpOnly(); };
  p.frameRate = [this] { return static_cast<double>(frameRate()); };
  p.setPace = [this](double fps) { setPace(static_cast<int>(fps)); };
  p.calmTick = [this](base::MonoTime now) { calmTick(now); };
}

double calmMotion::sceneClock() {
  return h_.animStart ? secs(h_.animStart(), clock()) : 0;
}

double calmMotion::connectElapsed(base::MonoTime now) {
  std::optional<base::MonoTime> at = h_.phaseAt ? h_.phaseAt() : std::nullopt;
  // No phase gives 0, which leaves a connecting scene its full minute.
  return at ? secs(*at, now) : 0;
}

// Answers the scene time while animating, -2 once the motion has run its course, and -1 when the
// scene is merely still, reduced or without a calm state.
double calmMotion::phaseOf(const sceneSpec* s) {
  if (base::Ask(h_.animating)) return sceneClock();
  if (base::Ask(h_.reduce) || !s || !s->calm || !s->main) return -1;
  double t = sceneClock();
  if (s->kind == kKindConnected) {
    if (s->calm->plan.resting(t - drawOnDelay(*s), s->calm->greet, s->calm->breath)) return -2;
  } else if (s->kind == kKindConnecting) {
    if (t >= s->calm->goEnd) return -2;
  }
  return -1;
}

void calmMotion::newSceneCalm(sceneSpec& s) {
  base::MonoTime start = h_.animStart ? h_.animStart() : clock();
  if (s.kind == kKindConnecting) {
    s.calm = std::make_shared<calmState>(newGoCalm(kConnectMinute - connectElapsed(start)));
    return;
  }
  if (s.kind != kKindConnected || !s.main) {
    s.calm.reset();
    return;
  }
  base::MonoTime now = clock();
  std::optional<base::MonoTime> user = h_.userConnectAt ? h_.userConnectAt() : std::nullopt;
  bool recent = user && secs(*user, now) <= kUserRecent;
  // Must be worked out before the two lines below overwrite the last arrival. The window runs from
  // the previous arrival's start: the same iso 59.9 s later repeats, 60 s later it does not.
  bool repeat = !recent && last_arr_iso_ == s.main->iso && last_arr_at_ && secs(*last_arr_at_, start) < kRepeatWithin;
  last_arr_iso_ = s.main->iso;
  last_arr_at_ = start;
  s.calm = std::make_shared<calmState>(newCalm(planFor(base::Ask(h_.saver), s.lite, repeat)));
}

std::pair<bool, bool> calmMotion::sceneMotion() {
  scenePtr s = h_.scene ? h_.scene() : nullptr;
  if (!s) return {false, false};
  return motionAt(*s, sceneClock());
}

int calmMotion::frameRate() {
  if (!base::Ask(h_.moving)) return 0;
  bool full, slow = false;
  if (base::Ask(h_.splashOn)) {
    full = true;
  } else {
    auto [moves, hump] = sceneMotion();
    full = moves || base::Ask(h_.noticeFading) || base::Ask(h_.levelFading) || base::Ask(h_.selFading) ||
           (h_.pulseOn && h_.pulseOn(clock()));
    slow = hump;
  }
  int f = h_.animFPS ? h_.animFPS() : 0;
  if (f <= 0) return 0;
  if (full) return f;
  // The min lets a host rate already below 15 stand.
  if (slow) return std::min(f, 15);
  return 0;
}

// Negates the same conditions that make frameRate choose the full rate, so a condition added there
// belongs here too.
bool calmMotion::humpOnly() {
  auto [moves, hump] = sceneMotion();
  return hump && !moves && !base::Ask(h_.splashOn) && !base::Ask(h_.noticeFading) && !base::Ask(h_.levelFading) &&
         !base::Ask(h_.selFading) && !(h_.pulseOn && h_.pulseOn(clock()));
}

void calmMotion::setPace(int fps) {
  if (fps == pace_fps_) return;
  pace_fps_ = fps;
  if (h_.pace) h_.pace(fps);
}

void calmMotion::calmTick(base::MonoTime now) {
  bool gap = last_tick_ && secs(*last_tick_, now) > kTickGap;
  // Stored before the early returns, so ticks without a usable scene do not later look like a gap.
  last_tick_ = now;
  scenePtr s = h_.scene ? h_.scene() : nullptr;
  if (!s || !s->calm || !s->main || !h_.animStart) return;
  calmState& c = *s->calm;
  double t = secs(h_.animStart(), now);
  if (s->kind == kKindConnected) {
    t -= drawOnDelay(*s);
    if (gap) {
      // The max is needed because lastBreath can lie ahead of t: it starts at the plan's last
      // landing, and a greeting sets it 7.8 s ahead.
      c.lastBreath = std::max(c.lastBreath, t);
      c.held = false;
    }
    if (base::Ask(h_.reduce)) {
      c.held = true;
      return;
    }
    if (!c.plan.breaths || !c.plan.resting(t, c.greet, c.breath)) return;
    if (!base::Ask(h_.inView) || base::Ask(h_.occluded) || base::Ask(h_.displayOff) || base::Ask(h_.saver) || s->lite) {
      c.held = true;
      return;
    }
    // The first clear tick after a hold only restarts the count, so a return at 70.05 s breathes
    // at 100.05 s.
    if (c.held) {
      c.lastBreath = std::max(c.lastBreath, t);
      c.held = false;
      return;
    }
    if (static_cast<int64_t>((t - c.lastBreath) * 1e9) >= static_cast<int64_t>(kBreathEvery * 1e9)) {
      c.breath = t;
      c.lastBreath = t;
      if (h_.syncAnim) h_.syncAnim();
    }
    return;
  }
  if (s->kind != kKindConnecting) return;
  if (base::Ask(h_.reduce) || t < c.goEnd) return;
  double e = connectElapsed(now);
  // Within the minute a new run starts at once. After it, each single pass waits 5.2 s: a goEnd of
  // 62.4 leads to a run at 67.6 that ends at 70.2.
  double pause = e < kConnectMinute ? 0 : kConnectPause;
  if (t - c.goEnd < pause) return;
  c.goAt = t;
  c.goEnd = t + wholeRun(kConnectMinute - e);
  if (h_.syncAnim) h_.syncAnim();
}

void calmMotion::calmShow() {
  if (!base::Ask(h_.window)) return;
  bool shown = base::Ask(h_.shown);
  bool was = was_shown_;
  was_shown_ = shown;
  base::MonoTime now = clock();
  if (!shown) {
    // Repeated calls while hidden keep the first time, so the whole absence is measured.
    if (was || !hidden_at_) hidden_at_ = now;
    return;
  }
  if (was) return;
  base::MonoTime h = hidden_at_ ? *hidden_at_ : (h_.started ? h_.started() : now);
  hidden_at_.reset();
  scenePtr s = h_.scene ? h_.scene() : nullptr;
  if (!base::Ask(h_.home) || !s || !calmConnected(*s)) return;
  calmState& c = *s->calm;
  double t = sceneClock() - drawOnDelay(*s);
  if (secs(h, now) >= kGreetAway && t - c.lastComet() >= kGreetQuiet && !base::Ask(h_.saver) && !s->lite &&
      !base::Ask(h_.reduce) && c.plan.resting(t, c.greet, c.breath)) {
    c.greet = t;
    c.breath = -1;
    // The breath count starts at the greeting's landing, so the next breath is due 37.8 s after
    // the greeting began.
    c.lastBreath = t + kGreetLanded;
    c.held = false;
  }
}

void calmMotion::calmReduce() {
  scenePtr s = h_.scene ? h_.scene() : nullptr;
  if (!s || !s->calm) return;
  calmState& c = *s->calm;
  c.breath = -1;
  c.greet = -1;
  // Makes the first resting tick after reduced motion ends restart the breath count.
  c.held = true;
  if (s->kind == kKindConnecting) {
    c.goAt = -1;
    c.goEnd = std::min(c.goEnd, sceneClock());
  }
}

void calmMotion::numbersOnStatus() {
  scenePtr s = h_.scene ? h_.scene() : nullptr;
  if (s && s->kind == kKindConnected && base::Ask(h_.hasLiveRects)) {
    if (h_.markLiveDue) h_.markLiveDue();
  } else if (h_.repaintLive) {
    h_.repaintLive();
  }
}

}  // namespace numir::app
