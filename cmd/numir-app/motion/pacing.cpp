/*
 * Turns a requested rate into wake-ups placed ahead of the compositor's refreshes, and tracks
 * whether the window can be seen. pace starts, retunes or ends a pacer. While one runs, frameTaken
 * calibrates and arms the next wake-up, and frameDone feeds the measured draw time back into the
 * lead. The verdict and the learned lead are kept in paceMemory, so a later pacer starts from
 * them. Changes in visibility or power settings meet in seenChanged, which informs the host.
 */
#include "cmd/numir-app/motion/pacing.h"

#include <algorithm>
#include <cmath>

namespace numir::app {

namespace {

// Rates outside this range are no display's: the answer is taken as no timing at all.
constexpr double kMinHz = 10, kMaxHz = 1000;
constexpr base::Duration kWindowPosGap = 250 * base::Millisecond;

}  // namespace

dwmTiming dwmFrom(bool ok, int64_t vblank, uint64_t count, uint32_t num, uint32_t den) {
  if (!ok || num == 0 || den == 0) return {};
  double hz = static_cast<double>(num) / den;
  if (hz < kMinHz || hz > kMaxHz) return {};
  // A zero vblank keeps the measured rate but clears valid, so callers then use the current time
  // as the grid's origin.
  return {vblank, count, vblank != 0, hz};
}

// Each wake-up lies L before a refresh. With n 1, v 0, p 10 ms, L 3 ms, D 1 ms and prev 7 ms, a
// frame at 7.5 ms is on time and next is 17 ms. At 12 ms drawing would end at 13 ms, past the
// refresh at 10 ms, so the frame is late: current becomes 17 ms, for the refresh at 20 ms, and
// next 27 ms.
frameWake nextFrame(int n, double t, double prev, double v, double p, double L, double D) {
  if (!(p > 0) || n < 1) return {false, t + kMinAhead, t};
  frameWake w;
  double base;
  if (prev > 0) {
    w.late = t + D > prev + L;
    w.current = w.late ? v + p * std::ceil((t + D - v) / p) - L : prev;
    base = w.current + n * p;
  } else {
    w.current = t;
    base = t;
  }
  w.next = v + p * std::round((base + L - v) / p) - L;
  // Whole periods at once: a stale refresh time with a short period would loop for long.
  if (w.next < t + kMinAhead) w.next += p * std::ceil((t + kMinAhead - w.next) / p);
  while (w.next < t + kMinAhead) w.next += p;
  return w;
}

// With 2 ms of drawing at 60 Hz and one refresh per frame, the lead is 2 + 8.3 = 10.3 ms, below
// the cap of 13.7 ms. The lower bound is applied last and wins on very short intervals.
double leadFor(double draw, double period, double interval) {
  return std::max(kMinAhead, std::min(interval - 0.003, draw + period / 2));
}

// Rounds to the nearest whole count: 144 Hz at a rate of 60 gives 2, so 72 frames a second.
int paceEveryFor(double hz, double rate) {
  if (!(rate > 0) || !(hz > 0)) return 1;
  double e = std::trunc(hz / rate + 0.5);
  return e < 1 ? 1 : e > 1000 ? 1000 : static_cast<int>(e);
}

double preciseMs(paceSystem& sys) {
  double f = sys.qpf();
  if (f > 0) return static_cast<double>(sys.counter()) * 1000 / f;
  return static_cast<double>(sys.wallMs());
}

double framePower::now() {
  double f = pc_ ? pc_->qpf : sys_.qpf();
  return f > 0 ? static_cast<double>(sys_.counter()) / f : 0;
}

int framePower::animFPS() {
  if (!base::Ask(h_.shown) || pw_.occluded || pw_.displayOff) return 0;
  return pw_.saver ? 30 : 60;
}

void framePower::pace(int rate) {
  if (rate <= 0) {
    if (!pc_) return;
    if (pc_->timer) {
      sys_.killFrameTimer();
    } else {
      sys_.cancelFrameAt();
    }
    // Has to precede the reset, because holdRes reads the pacer's res flag and does nothing
    // without a pacer.
    holdRes(false);
    pc_.reset();
    return;
  }
  if (pc_) {
    // The wake-up already set stays; the new spacing applies when the next frame is armed.
    mem_.paceEvery = paceEveryFor(mem_.paceHz, rate);
    return;
  }
  if (!base::Ask(h_.window)) return;
  if (woken_) {
    // The pacer's own frames serve what waited for the one.
    sys_.killFrameTimer();
    woken_ = false;
  }
  pc_ = std::make_unique<pacer>();
  pc_->qpf = sys_.qpf();
  if (mem_.paceLead > 0) {
    pc_->lead = mem_.paceLead;
    pc_->draw = mem_.paceDraw;
  }
  if (mem_.paceDecided) {
    pc_->settled = true;
    if (mem_.paceTimer) useTimer(true);
  }
  mem_.paceHz = sys_.dwmClock().hz;
  mem_.paceEvery = paceEveryFor(mem_.paceHz, rate);
  armFrame(now());
}

void framePower::armFrame(double t) {
  if (!pc_ || !(pc_->qpf > 0)) return;
  dwmTiming d = sys_.dwmClock();
  double v = d.valid ? static_cast<double>(d.vblank) / pc_->qpf : t;
  double period = 1 / d.hz;
  frameWake w = nextFrame(mem_.paceEvery, t, pc_->last, v, period, pc_->lead, pc_->draw);
  pc_->start = t;
  pc_->cur = w.current;
  pc_->vb = v;
  pc_->period = period;
  pc_->last = w.next;
  double ahead = w.next - now();
  if (pc_->timer) {
    sys_.setFrameTimer(std::max(kTimerMinMs, static_cast<int>(std::min(std::floor(ahead * 1000), 1e9))));
  } else {
    sys_.frameAt(base::Duration(static_cast<int64_t>(std::clamp(ahead, 0.0, 1e6) * 1e9)));
  }
}

void framePower::frameTaken() {
  if (woken_) {
    sys_.killFrameTimer();
    woken_ = false;
  }
  if (!pc_) return;
  // Runs before arming, as it may switch the wake-up and cancel the old one; armFrame then sets
  // the one chosen.
  if (!pc_->settled) calibrate();
  if (pc_) armFrame(now());
}

bool framePower::wakeFrame() {
  if (!base::Ask(h_.window)) return false;
  if (pc_ || woken_) return true;
  double f = sys_.qpf();
  if (!(f > 0)) return false;
  double t = static_cast<double>(sys_.counter()) / f;
  dwmTiming d = sys_.dwmClock();
  double period = 1 / d.hz;
  double v = d.valid ? static_cast<double>(d.vblank) / f : t;
  double next = v + std::ceil((t - v) / period) * period;
  // A time exactly on a refresh moves to the following one. Without a known refresh, v equals t
  // and the wait is one period, 17 ms at 60 Hz after rounding up.
  if (!(next > t)) next += period;
  double ms = std::ceil(std::min((next - t) * 1000, 1e3));
  sys_.setFrameTimer(std::max(kTimerMinMs, static_cast<int>(ms)));
  woken_ = true;
  return true;
}

void framePower::frameDone() {
  if (!pc_ || !(pc_->start > 0)) return;
  double interval = mem_.paceEvery * pc_->period;
  double sample = now() - pc_->start;
  if (interval > 0) sample = std::min(sample, interval);
  if (!(sample > 0)) sample = 0;  // negative or not a number
  // A running average with weight 1/16: an estimate of 1 ms and a sample of 9 ms give 1.5 ms. The
  // cap above keeps one stall from counting for more than a frame interval.
  pc_->draw += (sample - pc_->draw) / 16;
  ++pc_->done;
  if (pc_->done % kLeadEvery == 0 && pc_->period > 0) {
    double p = pc_->period;
    double target = leadFor(pc_->draw, p, interval);
    double diff = target - pc_->lead;
    // Differences up to p / 8 are ignored. A step stays below half a period so that the rounding
    // in nextFrame still lands on the intended refresh after the lead changes.
    if (std::abs(diff) > p / 8) pc_->lead += std::clamp(diff, -0.45 * p, 0.45 * p);
    mem_.paceLead = pc_->lead;
    mem_.paceDraw = pc_->draw;
  }
}

// The first frame only sets the mark. Then 8 blocks of 15 frames alternate between the waitable
// timer (index 0) and timer 2 (index 1), so the verdict falls on frame 121 with 60 frames measured
// for each. A pacer ended earlier leaves no verdict, and the next one starts over.
void framePower::calibrate() {
  ++pc_->frames;
  if (pc_->frames == 1) {
    pc_->mark = sys_.processCycles();
    return;
  }
  int k = pc_->frames - 1;
  if (k % kCalBlock != 0) return;
  int block = k / kCalBlock - 1;
  int mech = block % 2;
  uint64_t c = sys_.processCycles();
  pc_->cyc[mech] += c - pc_->mark;
  pc_->cnt[mech] += kCalBlock;
  pc_->mark = c;
  if (k / kCalBlock < kCalBlocks) {
    useTimer(k / kCalBlock % 2 == 1);
    return;
  }
  double cost[2];
  for (int i = 0; i < 2; ++i) cost[i] = pc_->cnt[i] ? static_cast<double>(pc_->cyc[i]) / pc_->cnt[i] : 0;
  // Timer 2 wins only if the waitable timer costs over 15 percent more; cycle readings of zero
  // keep the waitable timer.
  bool timer = cost[1] > 0 && cost[0] > kCalVerdict * cost[1];
  mem_.paceCycles[0] = cost[0];
  mem_.paceCycles[1] = cost[1];
  mem_.paceTimer = timer;
  mem_.paceDecided = true;
  pc_->settled = true;
  useTimer(timer);
}

void framePower::useTimer(bool on) {
  if (!pc_ || pc_->timer == on) return;
  if (on) {
    sys_.cancelFrameAt();
  } else {
    sys_.killFrameTimer();
  }
  pc_->timer = on;
  holdRes(on);
}

void framePower::holdRes(bool on) {
  if (!pc_ || pc_->res == on) return;
  sys_.timerResolution(on);
  pc_->res = on;
}

void framePower::checkSeen(std::optional<base::Duration> gap) {
  if (!base::Ask(h_.window)) return;
  base::MonoTime t = clock_.Monotonic();
  // Without a gap the check always runs; a stored time later than now does not suppress it either.
  if (gap && pw_.seenAt && *pw_.seenAt <= t && t - *pw_.seenAt < *gap) return;
  pw_.seenAt = t;
  bool o = base::Ask(h_.occludedNow);
  if (o == pw_.occluded) return;
  pw_.occluded = o;
  seenChanged();
}

void framePower::seenChanged() {
  bool unseen = pw_.occluded || pw_.displayOff;
  if (h_.setUnseen) h_.setUnseen(unseen);
  if (h_.syncAnim) h_.syncAnim();
  // A running animation is left to paint by itself, so the live repaint is asked for only when
  // none runs.
  if (!unseen && !base::Ask(h_.animating) && base::Ask(h_.liveDue) && h_.repaintLive) h_.repaintLive();
}

void framePower::onPowerSettings(bool display_on, bool saver) {
  if (!display_on == pw_.displayOff && saver == pw_.saver) return;
  pw_.displayOff = !display_on;
  pw_.saver = saver;
  seenChanged();
}

void framePower::onWindowPos() {
  // A covered window is checked even when no motion is wanted, so that its uncovering is noticed.
  if (base::Ask(h_.wantsMotion) || pw_.occluded) checkSeen(kWindowPosGap);
}

}  // namespace numir::app
