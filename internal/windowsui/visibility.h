// Whether a shown window is seen (cloaked, or covered by the windows above it), and the power
// settings it hears of.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "internal/windowsui/window.h"

namespace numir::windowsui {

// The system calls of the visibility walk and the power watch. Rectangles are (l, t, r, b) in
// screen px kept as X=l, Y=t, W=r, H=b.
class VisSys {
 public:
  virtual ~VisSys() = default;
  virtual uintptr_t Self() = 0;  // 0 without a handle
  // GetWindow with GW_HWNDPREV: the next window above, 0 at the top.
  virtual uintptr_t Above(uintptr_t h) = 0;
  virtual bool Visible(uintptr_t h) = 0;
  virtual bool Iconic(uintptr_t h) = 0;
  virtual uint32_t ExStyle(uintptr_t h) = 0;
  // DWMWA_CLOAKED read and non-zero.
  virtual bool Cloaked(uintptr_t h) = 0;
  // DWMWA_EXTENDED_FRAME_BOUNDS, else GetWindowRect.
  virtual Rect FrameRect(uintptr_t h) = 0;
  // RegisterPowerSettingNotification for the window; 0 on failure.
  virtual uintptr_t RegisterPower(const std::array<uint8_t, 16>& guid) = 0;
  virtual void UnregisterPower(uintptr_t handle) = 0;
};

// The watched settings, as GUIDs are laid out in memory: console display state, power saving
// status, energy saver status.
extern const std::array<uint8_t, 16> kGuidConsoleDisplay, kGuidPowerSaving, kGuidEnergySaver;

// What is left of a target as covers are cut out of it, kept as disjoint rectangles (all
// (l, t, r, b)); ops counts the rectangles tested against a cover.
class Remainder {
 public:
  explicit Remainder(Rect target);
  void Cut(Rect cover);
  bool Empty() const { return rest_.empty(); }
  size_t ops() const { return ops_; }

 private:
  std::vector<Rect> rest_, next_;
  size_t ops_ = 0;
};

// Whether the rectangles together cover the target.
bool rectsCover(Rect target, const std::vector<Rect>& covers);

// Whether the windows above the system's own cover it (or it is cloaked); ops, when given,
// receives the rectangle work done.
bool OccludedBy(VisSys& v, size_t* ops = nullptr);

}  // namespace numir::windowsui
