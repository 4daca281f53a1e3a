// The first-run intro: decided once, at the first animation sync with a visible window; runs
// 2.4 s while the top bar fades in and the map waits; ends early when the user leaves home or
// the first frame is slow; and is remembered as seen. Also the software-rendering test the
// home map uses for its light rendering. Window thread only; the intro's clock is monotonic.
#pragma once

#include <functional>
#include <utility>

#include "cmd/numir-app/core/prefs.h"
#include "cmd/numir-app/motion/scene.h"
#include "internal/base/hook.h"
#include "internal/base/time.h"
#include "internal/windowsui/services.h"
#include "internal/windowsui/shared.h"

namespace numir::app {

inline constexpr double kSplashLength = 2.4;
// A first frame slower than this ends the intro at the next frame.
inline constexpr base::Duration kSplashSlowFrame = 12 * base::Millisecond;

// A software adapter: the software flag (2), or the system's basic render driver.
bool softwareAdapter(const windowsui::AdapterIdentity& a);
// The first display adapter, read once per process.
bool softwareRendering();

struct splashLook {
  double opacity = 1, offset = 0;
};
// Layer 0 is the top bar's wordmark, layer 2 every other area of the top bar.
splashLook splashState(int layer, double t);

struct firstHost {
  std::function<bool()> window, visible, home, reduce;
  // A remote desktop session or a software adapter.
  std::function<bool()> slow;
  std::function<bool()> desiredOn;
  std::function<firstRunFacts()> facts;
  // Forgets the layout key and rebuilds the page.
  std::function<void()> rebuild;
  std::function<void()> savePrefs, syncAnim;
  std::function<scenePtr()> scene;
  std::function<void(windowsui::Rect)> repaintRect;
  std::function<void()> paintNow;
};

class splashRun {
 public:
  splashRun(base::Clock& clock, firstHost host) : clock_(clock), h_(std::move(host)) {}

  void firstRunTick();
  double splashT();
  void splashFrame();

  bool splashOn() const { return on_; }
  bool splashDecided() const { return decided_; }
  bool firstRunSeen() const { return seen_; }
  int splashFrames() const { return frames_; }

 private:
  base::Clock& clock_;
  firstHost h_;
  bool on_ = false, decided_ = false, slow_ = false, seen_ = false;
  base::MonoTime at_{};
  int frames_ = 0;
};

}  // namespace numir::app
