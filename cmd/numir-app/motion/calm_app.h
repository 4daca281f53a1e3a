// The app's side of the calm motion: a plan when a scene starts, breaths and connecting passes
// on the UI tick, the greeting when the window comes back into view, reduced motion, the phase
// handed to painters, and the frame rate asked of the pacer. Every interval is measured on the
// monotonic clock: the wall clock moves on resume and time sync, and motion must not follow it.
// Window thread only.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "cmd/numir-app/motion/anim.h"
#include "cmd/numir-app/motion/calm.h"
#include "cmd/numir-app/motion/scene.h"
#include "internal/base/hook.h"
#include "internal/base/time.h"

namespace numir::app {

// What the calm motion reads of the app and asks of it; an empty function answers false,
// zero or nothing.
struct calmHost {
  std::function<scenePtr()> scene;
  std::function<base::MonoTime()> animStart;
  std::function<bool()> animating, moving, reduce, window, home;
  // Visible and not minimised; in view adds the home screen and no move or size under way.
  std::function<bool()> shown, inView;
  std::function<bool()> occluded, displayOff, saver;
  std::function<bool()> splashOn, noticeFading;
  // The map cross-fades between levels: a full-rate motion of its own.
  std::function<bool()> levelFading;
  // Grid mode's selection hand-over: the same.
  std::function<bool()> selFading;
  std::function<bool(base::MonoTime now)> pulseOn;
  std::function<int()> animFPS;
  std::function<base::MonoTime()> started;
  // When the current service phase was first seen, and the last user-started connection.
  std::function<std::optional<base::MonoTime>()> phaseAt, userConnectAt;
  std::function<void()> syncAnim;
  std::function<void(int fps)> pace;
  std::function<bool()> hasLiveRects;
  std::function<void()> markLiveDue, repaintLive;
};

// The draw-on delay of a connected scene that took over a partly drawn arc.
double drawOnDelay(const sceneSpec& s);
// The painter's side: the scene's moment at scene time t, and (moves, hump alone).
calmMoment calmAt(const sceneSpec& s, double t);
std::pair<bool, bool> motionAt(const sceneSpec& s, double t);

class calmMotion {
 public:
  calmMotion(base::Clock& clock, calmHost host) : clock_(clock), h_(std::move(host)) {}

  // The ports of the animation state that the calm motion answers.
  void fill(animPorts& p);

  base::MonoTime clock() { return clock_.Monotonic(); }
  double sceneClock();
  double connectElapsed(base::MonoTime now);
  double phaseOf(const sceneSpec* s);
  void newSceneCalm(sceneSpec& s);
  std::pair<bool, bool> sceneMotion();
  int frameRate();
  bool humpOnly();
  void setPace(int fps);
  void calmTick(base::MonoTime now);
  void calmShow();
  void calmReduce();
  void numbersOnStatus();

  const std::string& lastArrISO() const { return last_arr_iso_; }
  int paceFPS() const { return pace_fps_; }

 private:
  // Seconds from a to b.
  static double secs(base::MonoTime a, base::MonoTime b) { return (b - a).Seconds(); }

  base::Clock& clock_;
  calmHost h_;
  std::string last_arr_iso_;
  std::optional<base::MonoTime> last_arr_at_, hidden_at_, last_tick_;
  bool was_shown_ = false;
  int pace_fps_ = 0;
};

}  // namespace numir::app
