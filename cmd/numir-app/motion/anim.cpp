/*
 * Decides whether the home scene should be moving and turns each frame's moved rectangles into one
 * repaint. syncAnim compares the scene's key with the last one, then either carries the running
 * animation over to a rebuilt scene or starts a new one, and it handles starting and stopping.
 * frame gathers rectangles while something moves and otherwise falls back to syncAnim, which
 * performs the stop. Live rectangles that can't be painted at once wait behind a due flag that
 * frame or the stop clears.
 */
#include "cmd/numir-app/motion/anim.h"

#include <algorithm>

#include "internal/base/hook.h"

namespace numir::app {

namespace {

// Strict comparisons make a gap of exactly 2 px too far: with a 10 px wide box at x 0, one at 11
// is near and one at 12 is not.
bool near2(const Rect& a, const Rect& b) {
  return a.X - 2 < b.X + b.W && b.X < a.X + a.W + 2 && a.Y - 2 < b.Y + b.H && b.Y < a.Y + a.H + 2;
}

}  // namespace

// The target is cleared first, so it must not be one of the two inputs. Equal lists are paired by
// index, which relies on the rectangles coming in the same order each frame.
void mergeMovingInto(std::vector<Rect>& into, const std::vector<Rect>& last, const std::vector<Rect>& now) {
  into.clear();
  if (last.size() == now.size()) {
    for (size_t i = 0; i < now.size(); ++i) {
      if (near2(last[i], now[i])) {
        into.push_back(last[i].Union(now[i]));
      } else {
        into.push_back(last[i]);
        into.push_back(now[i]);
      }
    }
    return;
  }
  into.insert(into.end(), last.begin(), last.end());
  into.insert(into.end(), now.begin(), now.end());
}

double animState::sceneClock() const { return (clock_.Monotonic() - anim_start_).Seconds(); }

bool animState::seen() const { return !base::Ask(p_.occluded) && !base::Ask(p_.displayOff); }

bool animState::wantsMotion(const animView& v) {
  if (!v.window) return false;
  // Asked before the other tests, so a splash moves even with reduced motion, off the home screen
  // or without a scene.
  if (base::Ask(p_.splashOn)) return true;
  if (v.reduce || !scene_ || !v.home) return false;
  if (p_.motionAt) {
    // Full motion or the slow hump alone.
    auto [moves, hump] = p_.motionAt(*scene_, sceneClock());
    if (moves || hump) return true;
  }
  return base::Ask(p_.noticeFading) || base::Ask(p_.pulseRunning) || base::Ask(p_.levelFadeNow) || base::Ask(p_.selFading);
}

bool animState::moving(const animView& v) {
  if (!wantsMotion(v)) return false;
  // A rate of 0 stops everything, the splash included; sizing stops all but the splash.
  if (!p_.animFPS || p_.animFPS() == 0) return false;
  return base::Ask(p_.splashOn) || !base::Ask(p_.sizing);
}

void animState::syncAnim(const animView& v) {
  if (p_.firstRunTick) p_.firstRunTick();
  if (scene_) {
    std::string key = std::to_string(scene_->kind) + (scene_->main ? scene_->main->iso : std::string());
    if (have_key_ && key == anim_key_) {
      if (anim_scene_ && anim_scene_ != scene_) {
        // The page was rebuilt for the same scene: the animation goes on where it was.
        const sceneSpec& old = *anim_scene_;
        scene_->from = old.from;
        scene_->f0 = old.f0;
        scene_->hasF0 = old.hasF0;
        scene_->a0 = old.a0;
        scene_->fromLA = old.fromLA;
        scene_->calm = old.calm;
        scene_->fromPause = old.fromPause;
      }
    } else {
      // Asked while the old scene and its start time are still in place; both are replaced below.
      double phase = p_.phaseOf ? p_.phaseOf(anim_scene_.get()) : -1;
      anim_key_ = key;
      have_key_ = true;
      anim_start_ = clock_.Monotonic();
      if (p_.handOver) p_.handOver(*scene_, anim_scene_, phase);
      if (p_.newSceneCalm) p_.newSceneCalm(*scene_);
      if (p_.arrivalSound) p_.arrivalSound();
    }
    anim_scene_ = scene_;
  }
  bool connected_home = v.home && scene_ && scene_->kind == kKindConnected;
  // In this state tick no longer checks visibility, so a kept occlusion could go stale.
  if (base::Ask(p_.occluded) && !wantsMotion(v) && !connected_home && p_.clearOccluded) p_.clearOccluded();
  if (p_.setUnseen) p_.setUnseen(!seen());
  bool m = moving(v);
  if (m != animating_) {
    // At a stop humpOnly may already answer false, so the remembered run tells which area to
    // repaint.
    bool hump = m ? base::Ask(p_.humpOnly) : hump_run_;
    animating_ = m;
    // Drops the last frame's list, so the next run does not repaint places left long ago.
    bufs_[last_].clear();
    if (!m) {
      if (p_.soundStopped) p_.soundStopped();
      // While unseen the flag stays set, and the rectangles wait for a later frame or stop.
      if (live_due_ && seen()) {
        live_due_ = false;
        for (const auto& r : live_rects_) repaint(r);
      }
    }
    if (p_.setPace) p_.setPace(m && p_.frameRate ? p_.frameRate() : 0);
    if (scene_) {
      if (hump && scene_->kind == kKindConnected && scene_->main) {
        // The hump moves the door alone.
        const auto& pt = scene_->main->p;
        repaint({windowsui::SatInt(pt.X - 44), windowsui::SatInt(pt.Y - 44), 88, 88});
      } else if (p_.bounds) {
        repaint(p_.bounds(*scene_));
      }
      if (level_repaint_) {
        level_repaint_ = false;
        repaint({0, 0, scene_->W, scene_->H});
      }
    }
    hump_run_ = m && hump;
  } else if (m) {
    // Motion goes on but may have changed between full and hump, so the pace is set again without
    // a repaint.
    if (p_.setPace) p_.setPace(p_.frameRate ? p_.frameRate() : 0);
    hump_run_ = base::Ask(p_.humpOnly);
  }
}

void animState::frame(const animView& v) {
  if (p_.checkSeen) p_.checkSeen(base::Second);
  if (p_.frameTaken) p_.frameTaken();
  double phase = scene_ ? sceneClock() : -1;
  if (p_.soundTick) p_.soundTick(phase);
  if (base::Ask(p_.splashOn)) {
    if (p_.splashFrame) p_.splashFrame();
  } else if (moving(v)) {
    if (p_.setPace) p_.setPace(p_.frameRate ? p_.frameRate() : 0);
    hump_run_ = base::Ask(p_.humpOnly);
    // The other buffer is filled while the last frame's list stays readable; the index flips only
    // after the merge.
    int cur = 1 - last_;
    std::vector<Rect>& now = bufs_[cur];
    now.clear();
    if (scene_ && p_.movingRectsInto) p_.movingRectsInto(*scene_, now, phase);
    if (p_.noticeFrame) p_.noticeFrame(now, phase);
    if (p_.pulseRects) p_.pulseRects(now);
    Rect whole = scene_ ? Rect{0, 0, scene_->W, scene_->H} : Rect{};
    if (base::Ask(p_.selFading)) now.push_back(whole);
    if (base::Ask(p_.levelFadeNow) || level_repaint_) {
      now.push_back(whole);
      level_repaint_ = false;
    }
    mergeMovingInto(merge_, bufs_[last_], now);
    // Added to the merged list alone, so the next frame does not take them for moved rectangles.
    if (live_due_) {
      merge_.insert(merge_.end(), live_rects_.begin(), live_rects_.end());
      live_due_ = false;
    }
    if (!merge_.empty()) {
      Rect r = merge_[0];
      for (size_t i = 1; i < merge_.size(); ++i) r = r.Union(merge_[i]);
      // The clip lets the painter skip the rest, unless something else waits to be painted.
      if (scene_ && !base::Ask(p_.updatePending)) scene_->clip = r;
      repaint(r);
      if (p_.paintNow) p_.paintNow();
      // The clip holds for this one paint; left set, it would cut later full paints short.
      if (scene_) scene_->clip.reset();
    }
    last_ = cur;
  } else {
    syncAnim(v);
  }
  if (p_.frameDone) p_.frameDone();
}

void animState::tick(const animView& v) {
  bool connected_home = v.home && scene_ && scene_->kind == kKindConnected;
  if (p_.checkSeen && (connected_home || (base::Ask(p_.occluded) && wantsMotion(v)))) p_.checkSeen(base::Second);
  if (p_.calmTick) p_.calmTick(clock_.Monotonic());
}

void animState::repaintLive() {
  if (live_rects_.empty()) return;
  if (animating_ || !seen()) {
    live_due_ = true;
    return;
  }
  live_due_ = false;
  for (const auto& r : live_rects_) repaint(r);
}

}  // namespace numir::app
