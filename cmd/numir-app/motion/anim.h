// The animation state: whether the home scene moves, the hand-over across page rebuilds, the
// frame pacer's rate, and each frame's one repaint of what moved. Window thread only.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "cmd/numir-app/motion/scene.h"
#include "internal/base/time.h"
#include "internal/windowsui/shared.h"

namespace numir::app {

using windowsui::Rect;

// What the animation asks of the scene painter, the calm plans, the pacer, the notices, the
// click pulse, the map, the splash, the sound and the window. An empty function answers
// false, 0 or nothing.
struct animPorts {
  // (moves, the slow hump alone) at scene time t.
  std::function<std::pair<bool, bool>(const sceneSpec&, double t)> motionAt;
  // The painter keeps its memo in the scene.
  std::function<void(sceneSpec&, std::vector<Rect>& into, double phase)> movingRectsInto;
  std::function<void(sceneSpec& next, const scenePtr& prev, double phase)> handOver;
  std::function<Rect(const sceneSpec&)> bounds;
  // The calm plans: the old scene's phase, a fresh calm state, the hump-only test, the rate.
  std::function<double(const sceneSpec*)> phaseOf;
  std::function<void(sceneSpec&)> newSceneCalm;
  std::function<bool()> humpOnly;
  std::function<double()> frameRate;
  std::function<void(double fps)> setPace;
  std::function<void(base::MonoTime now)> calmTick;
  // The pacer and visibility.
  std::function<int()> animFPS;
  std::function<bool()> updatePending;
  std::function<void()> paintNow;
  std::function<void(base::Duration min_gap)> checkSeen;
  std::function<void()> frameTaken, frameDone;
  std::function<bool()> occluded;
  std::function<void()> clearOccluded;
  std::function<bool()> displayOff;
  std::function<bool()> sizing;
  // Others that move.
  std::function<bool()> splashOn;
  std::function<void()> firstRunTick, splashFrame;
  std::function<bool()> noticeFading;
  std::function<void(std::vector<Rect>& into, double phase)> noticeFrame;
  std::function<bool()> pulseRunning;
  std::function<void(std::vector<Rect>& into)> pulseRects;
  std::function<bool()> levelFadeNow, selFading;
  std::function<void()> arrivalSound, soundStopped;
  std::function<void(double phase)> soundTick;
  // The window.
  std::function<void(Rect)> repaintRect;
  std::function<void(bool unseen)> setUnseen;
};

// Pairs of equal lists that lie within 2 px of each other are united; otherwise both stay.
void mergeMovingInto(std::vector<Rect>& into, const std::vector<Rect>& last, const std::vector<Rect>& now);

// The page's side of the animation: whether there is a window and the home screen is shown.
struct animView {
  bool window = false;
  bool home = false;
  bool reduce = false;
};

class animState {
 public:
  animState(base::Clock& clock, animPorts ports) : clock_(clock), p_(std::move(ports)) {}
  // New ports keep the scene, the animation's key and its buffers.
  void setPorts(animPorts ports) { p_ = std::move(ports); }

  void setScene(scenePtr scene) { scene_ = std::move(scene); }
  const scenePtr& scene() const { return scene_; }
  const scenePtr& animScene() const { return anim_scene_; }
  void setLiveRects(std::vector<Rect> r) { live_rects_ = std::move(r); }
  void setLevelRepaint() { level_repaint_ = true; }

  bool wantsMotion(const animView& v);
  bool moving(const animView& v);
  void syncAnim(const animView& v);
  void frame(const animView& v);
  void repaintLive();
  // The UI tick's part: visibility on the connected home or while something wants motion, and
  // the calm plans.
  void tick(const animView& v);

  // Seconds since the scene's identity last changed.
  double sceneClock() const;
  base::MonoTime animStart() const { return anim_start_; }
  // The live numbers are repainted with the next frame, tick or the animation's end.
  void markLiveDue() { live_due_ = true; }
  bool animating() const { return animating_; }
  bool humpRun() const { return hump_run_; }
  bool liveDue() const { return live_due_; }
  const std::string& animKey() const { return anim_key_; }
  const std::vector<Rect>& lastMoving() const { return bufs_[last_]; }
  // The buffers' storage, to see that frames stop allocating.
  std::vector<const void*> bufferData() const {
    return {bufs_[0].data(), bufs_[1].data(), merge_.data()};
  }

 private:
  bool seen() const;
  void repaint(Rect r) {
    if (p_.repaintRect) p_.repaintRect(r);
  }

  base::Clock& clock_;
  animPorts p_;
  scenePtr scene_, anim_scene_;
  std::string anim_key_;
  bool have_key_ = false;
  base::MonoTime anim_start_{};
  bool animating_ = false, hump_run_ = false, live_due_ = false, level_repaint_ = false;
  std::vector<Rect> live_rects_;
  // Two lists used in turn, so a frame's list never shares storage with the last one's.
  std::vector<Rect> bufs_[2];
  int last_ = 0;
  std::vector<Rect> merge_;
};

}  // namespace numir::app
