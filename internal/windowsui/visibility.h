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

// Whether the rectangles together cover the target (all (l, t, r, b)).
bool rectsCover(Rect target, const std::vector<Rect>& covers);

}  // namespace numir::windowsui
