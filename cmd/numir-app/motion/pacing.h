// Frame pacing and the visibility view. The rate asked for becomes a whole number of display
// refreshes per frame; each frame wakes a learned lead before a refresh of the compositor;
// the first pacer of a run measures which wake-up (the window's waitable timer or window
// timer 2) costs the process fewer cycles and keeps it. The window is seen unless it is
// covered, cloaked or the display is off. The system is reached through paceSystem, so that
// the arithmetic runs here over a scripted counter. Window thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "internal/base/hook.h"
#include "internal/base/time.h"

namespace numir::app {

struct powerView {
  bool occluded = false, displayOff = false, saver = false;
  std::optional<base::MonoTime> seenAt;
};

// The compositor's timing: the last refresh in counter ticks, the refresh count, whether the
// refresh time is known, and the rate.
struct dwmTiming {
  int64_t vblank = 0;
  uint64_t count = 0;
  bool valid = false;
  double hz = 60;
};
// From the compositor's answer: a failed call, a zero rate or one no display runs at stands
// in as 60 Hz without a refresh grid.
dwmTiming dwmFrom(bool ok, int64_t vblank, uint64_t count, uint32_t num, uint32_t den);

class paceSystem {
 public:
  virtual ~paceSystem() = default;
  // Counts per second of the performance counter (0 when there is none), and its reading.
  virtual double qpf() = 0;
  virtual int64_t counter() = 0;
  virtual dwmTiming dwmClock() = 0;
  virtual uint64_t processCycles() = 0;
  // The window's waitable frame timer, set `ahead` from now or cancelled.
  virtual void frameAt(base::Duration ahead) = 0;
  virtual void cancelFrameAt() = 0;
  // Window timer 2, not coalesced.
  virtual void setFrameTimer(int ms) = 0;
  virtual void killFrameTimer() = 0;
  // The 1 ms system timer resolution.
  virtual void timerResolution(bool hold) = 0;
  // Wall-clock milliseconds since 1970, for preciseMs without a counter.
  virtual int64_t wallMs() = 0;
  // The window: fully covered or cloaked; told whether it is unseen.
  virtual bool windowOccluded() { return false; }
  virtual void setUnseen(bool unseen) {}
  // The session is a remote desktop session.
  virtual bool remoteSession() { return false; }
};

// No counter and no compositor: a pacer over it never wakes.
class noPaceSystem : public paceSystem {
 public:
  double qpf() override { return 0; }
  int64_t counter() override { return 0; }
  dwmTiming dwmClock() override { return {}; }
  uint64_t processCycles() override { return 0; }
  void frameAt(base::Duration) override {}
  void cancelFrameAt() override {}
  void setFrameTimer(int) override {}
  void killFrameTimer() override {}
  void timerResolution(bool) override {}
  int64_t wallMs() override { return 0; }
};


inline constexpr double kMinAhead = 0.002;
inline constexpr int kTimerMinMs = 10;
inline constexpr int kLeadEvery = 30;
inline constexpr int kCalBlock = 15, kCalBlocks = 8;
inline constexpr double kCalVerdict = 1.15;

struct frameWake {
  bool late = false;
  double next = 0, current = 0;
};
// n refreshes per frame at now t, after the previous wake-up (0 for none), over a refresh at v
// with period p, lead L and draw estimate D.
frameWake nextFrame(int n, double t, double prev, double v, double p, double L, double D);
double leadFor(double draw, double period, double interval);
int paceEveryFor(double hz, double rate);
double preciseMs(paceSystem& sys);

struct pacer {
  double qpf = 0, last = 0;
  bool timer = false, res = false, settled = false;
  int frames = 0;
  uint64_t cyc[2] = {0, 0};
  int cnt[2] = {0, 0};
  uint64_t mark = 0;
  double start = 0, cur = 0, vb = 0, period = 0, lead = 0.003, draw = 0.001;
  int done = 0;
};

// What outlives one pacer: the calibration's verdict and the learned lead and draw time.
struct paceMemory {
  bool paceTimer = false, paceDecided = false;
  double paceCycles[2] = {0, 0};
  double paceLead = 0, paceDraw = 0, paceHz = 60;
  int paceEvery = 1;
};

struct powerHost {
  std::function<bool()> window;
  // Visible and not minimised.
  std::function<bool()> shown;
  std::function<bool()> occludedNow;
  std::function<void(bool unseen)> setUnseen;
  std::function<void()> syncAnim;
  std::function<bool()> wantsMotion, animating, liveDue;
  std::function<void()> repaintLive;
};

class framePower {
 public:
  framePower(base::Clock& clock, paceSystem& sys, powerHost host) : clock_(clock), sys_(sys), h_(std::move(host)) {}

  int animFPS();
  void pace(int rate);
  void frameTaken();
  void frameDone();
  // One frame for a job that waits for it (a size change's layout): the running pacer's next
  // frame, else one wake-up of timer 2 at the next refresh (the one wake-up the window's modal
  // size loop delivers), taken back once the frame is taken. False without a window or a
  // counter: no frame will come.
  bool wakeFrame();
  void armFrame(double now);
  void calibrate();
  void useTimer(bool on);
  void holdRes(bool on);
  double now();

  void checkSeen(std::optional<base::Duration> gap);
  void seenChanged();
  void onPowerSettings(bool display_on, bool saver);
  void onWindowPos();
  void clearOccluded() { pw_.occluded = false; }

  const powerView& pw() const { return pw_; }
  const pacer* pc() const { return pc_.get(); }
  const paceMemory& memory() const { return mem_; }

 private:
  base::Clock& clock_;
  paceSystem& sys_;
  powerHost h_;
  powerView pw_;
  std::unique_ptr<pacer> pc_;
  paceMemory mem_;
  bool woken_ = false;  // timer 2 armed by wakeFrame
};

}  // namespace numir::app
