/*
 * Decides once whether the intro plays, then drives it frame by frame until its time is up or
 * something cuts it short. firstRunTick settles the decision and records the start time;
 * splashFrame paints, and on the ending call stores the result and rebuilds the page.
 */
#include "cmd/numir-app/motion/intro.h"

#include "cmd/numir-app/motion/calm.h"

namespace numir::app {

bool softwareAdapter(const windowsui::AdapterIdentity& a) {
  if (!a.available) return false;
  if (a.flags & 2) return true;
  return a.vendor == 0x1414 && a.device == 0x8C;
}

bool softwareRendering() { return softwareAdapter(windowsui::AdapterInfo()); }

splashLook splashState(int layer, double t) {
  if (layer == 0) return {easeOut((t - 1.15) / 0.3), 0};
  if (layer == 2) return {easeOut((t - 1.6) / 0.3), 0};
  return {};
}

void splashRun::firstRunTick() {
  if (decided_) return;
  // Returns with decided_ still false, so a later call tries again.
  if (!base::Ask(h_.window) || !base::Ask(h_.visible)) return;
  decided_ = true;
  firstRunFacts f = h_.facts ? h_.facts() : firstRunFacts{};
  bool slow = base::Ask(h_.slow);
  bool reduce = base::Ask(h_.reduce);
  if (base::Ask(h_.home) && !f.prefsFound && !f.firstRunSeenAtStart && !base::Ask(h_.desiredOn) && !reduce && !slow) {
    on_ = true;
    at_ = clock_.Monotonic();
    if (h_.rebuild) h_.rebuild();
    return;
  }
  if (!f.prefsFound && (reduce || slow)) seen_ = true;
}

double splashRun::splashT() { return (clock_.Monotonic() - at_).Seconds(); }

void splashRun::splashFrame() {
  if (!on_) return;
  if (splashT() >= kSplashLength || !base::Ask(h_.home) || slow_) {
    on_ = false;
    // Both flags change before the callbacks run, so savePrefs and rebuild already see an ended,
    // seen intro.
    seen_ = true;
    if (h_.savePrefs) h_.savePrefs();
    if (h_.rebuild) h_.rebuild();
    if (h_.syncAnim) h_.syncAnim();
    return;
  }
  scenePtr s = h_.scene ? h_.scene() : nullptr;
  if (!s) return;
  base::MonoTime before = clock_.Monotonic();
  if (h_.repaintRect) h_.repaintRect({0, 0, s->W, s->H});
  if (h_.paintNow) h_.paintNow();
  ++frames_;
  // Only the first paint is timed, and exactly 12 ms still passes.
  if (frames_ == 1 && clock_.Monotonic() - before > kSplashSlowFrame) slow_ = true;
}

}  // namespace numir::app
