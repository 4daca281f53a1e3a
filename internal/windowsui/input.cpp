// Mouse, wheel and keyboard over the window's areas: hot, pressed, focus and the move and
// press hooks.
#include <algorithm>
#include <cmath>

#include "internal/windowsui/window.h"

namespace numir::windowsui {

namespace {
constexpr int kScrollStep = 56;
constexpr int kNotch = 120;
}  // namespace

// Adding 0.5 and cutting toward zero rounds positive values to the nearest, while a value just
// below zero still gives 0: at scale 1, -1 becomes -0.5 and then 0, and -2 becomes -1.
std::pair<int, int> Window::logical(int x, int y, double s) const {
  return {SatInt(std::trunc(x / s + 0.5)), SatInt(std::trunc(y / s + 0.5))};
}

// The list, scroll and scale are copied under one lock so that they belong together, then searched
// without it. Pinned areas go first and are tested in window coordinates, the rest in content
// coordinates: with scroll 150, window y 10 is tested as 10 in the first pass and as 160 in the
// second. Within a pass the first match in list order wins.
AreaPtr Window::hitTest(int x, int y) {
  std::vector<AreaPtr> areas;
  int scroll;
  double s;
  {
    std::lock_guard lock(mu_);
    areas = areas_;
    scroll = scroll_y_;
    s = scale_;
  }
  auto [lx, ly] = logical(x, y, s);
  for (int pass = 0; pass < 2; ++pass) {
    bool pinned = pass == 0;
    for (const AreaPtr& a : areas) {
      if (!a || a->Pinned != pinned || a->Hidden || a->Disabled || !a->Click) continue;
      int64_t cy = pinned ? ly : int64_t(ly) + scroll;
      // The sum is formed in 64 bits because ly plus scroll can pass the int range; such a point
      // hits nothing.
      if (cy >= INT32_MIN && cy <= INT32_MAX && a->rect.contains(lx, int(cy))) return a;
    }
  }
  return nullptr;
}

void Window::moveHooks(int x, int y) {
  std::vector<AreaPtr> areas;
  int scroll;
  double s;
  AreaPtr old;
  {
    std::lock_guard lock(mu_);
    areas = areas_;
    scroll = scroll_y_;
    s = scale_;
    old = move_over_;
  }
  auto [lx, ly] = logical(x, y, s);
  AreaPtr over;
  int oy = 0;
  for (const AreaPtr& a : areas) {
    if (!a || a->Hidden || !a->Move) continue;
    int64_t cy = a->Pinned ? ly : int64_t(ly) + scroll;
    if (cy >= INT32_MIN && cy <= INT32_MAX && a->rect.contains(lx, int(cy))) {
      over = a;
      oy = int(cy);
      break;
    }
  }
  if (over != old) {
    {
      std::lock_guard lock(mu_);
      move_over_ = over;
    }
    // The leave call goes out before the new area's first Move, so one area's hook ends before
    // another's begins.
    if (old && old->Move) old->Move(-1, -1);
    if (over) platform_->TrackLeave(false);
  }
  if (over) over->Move(lx, oy);
}

void Window::mouseMove(int x, int y) {
  moveHooks(x, y);
  auto [old, next, lost, changed] = hoverStep(x, y);
  if (!changed) return;
  platform_->TrackLeave(false);
  hoverRepaint(old, old && old == next ? 1 : 0);
  hoverRepaint(next, 1);
  hoverRepaint(lost, lost && lost == next ? 1 : 0);
}

void Window::moveLeave() {
  AreaPtr old;
  {
    std::lock_guard lock(mu_);
    old = std::move(move_over_);
    move_over_ = nullptr;
  }
  if (old && old->Move) old->Move(-1, -1);
}

// The Down hook goes to the first match in list order, disabled or not. hitTest then copies the
// list afresh, so the press goes by the content as the hook left it.
void Window::mouseDown(int x, int y) {
  std::vector<AreaPtr> areas;
  int scroll;
  double s;
  {
    std::lock_guard lock(mu_);
    areas = areas_;
    scroll = scroll_y_;
    s = scale_;
  }
  auto [lx, ly] = logical(x, y, s);
  for (const AreaPtr& a : areas) {
    if (!a || a->Hidden || !a->Down) continue;
    int64_t cy = a->Pinned ? ly : int64_t(ly) + scroll;
    if (cy >= INT32_MIN && cy <= INT32_MAX && a->rect.contains(lx, int(cy))) {
      a->Down(lx, int(cy));
      break;
    }
  }
  AreaPtr a = hitTest(x, y);
  if (!a) return;
  {
    std::lock_guard lock(mu_);
    pressed_ = a;
  }
  platform_->SetCapture();
  Repaint();
}

void Window::mouseUp(int x, int y) {
  AreaPtr taken;
  {
    std::lock_guard lock(mu_);
    // Emptied before ReleaseCapture, so a cancelPress that comes during the release finds no press
    // to drop; taken still decides the click.
    taken = std::move(pressed_);
    pressed_ = nullptr;
  }
  platform_->ReleaseCapture();
  Repaint();
  if (taken && taken == hitTest(x, y) && taken->Click) taken->Click();
}

void Window::cancelPress() {
  AreaPtr taken;
  {
    std::lock_guard lock(mu_);
    taken = std::move(pressed_);
    pressed_ = nullptr;
  }
  if (taken) Repaint();
  if (int p = frame_.cap_pressed; p == 1 || p == 3) {  // maximise is the system's, never captured
    frame_.cap_pressed = 0;
    repaintButton(p);
  }
}

// A message carries part of a notch on touchpads: the rest is kept for the next message
// until the direction turns or the content is replaced.
void Window::wheel(int delta) {
  int notches;
  {
    std::lock_guard lock(mu_);
    if ((wheel_rest_ > 0 && delta < 0) || (wheel_rest_ < 0 && delta > 0)) wheel_rest_ = 0;
    int sum = wheel_rest_ + delta;
    // Division cuts toward zero, so the rest keeps the sign of the sum: -150 gives -1 notch and a
    // rest of -30.
    notches = sum / kNotch;
    wheel_rest_ = sum - notches * kNotch;
  }
  if (notches != 0) scrollBy(-notches * kScrollStep);
}

bool Window::keyDown(uint32_t key) {
  int height;
  {
    std::lock_guard lock(mu_);
    height = height_;
  }
  switch (key) {
    case vk::kTab:
      moveFocus(platform_->ShiftDown());
      return true;
    case vk::kReturn:
    case vk::kSpace: {
      AreaPtr a;
      {
        std::lock_guard lock(mu_);
        if (focus_ >= 0 && size_t(focus_) < areas_.size()) a = areas_[focus_];
      }
      // Click runs with the lock dropped, and a holds its own reference, so the area outlives a
      // Click that replaces the content.
      if (a && !a->Hidden && !a->Disabled && a->Click) {
        a->Click();
        return true;
      }
      return false;
    }
    case vk::kEscape:
      if (!OnBack) return false;
      OnBack();
      return true;
    case vk::kPrior:
      // A page is the height less one step, so 56 px of the old view stay visible.
      scrollBy(kScrollStep - height);
      return true;
    case vk::kNext:
      scrollBy(height - kScrollStep);
      return true;
    case vk::kEnd:
      ScrollTo(1048576);
      return true;
    case vk::kHome:
      ScrollTo(0);
      return true;
    case vk::kUp:
      scrollBy(-kScrollStep);
      return true;
    case vk::kDown:
      scrollBy(kScrollStep);
      return true;
  }
  return false;
}

void Window::moveFocus(bool backward) {
  AreaPtr focused;
  {
    std::lock_guard lock(mu_);
    int n = int(areas_.size());
    int f = focus_;
    // At most n steps, the last of which is the starting area itself. When nothing fits, focus_
    // keeps its value. From -1, forward begins at 0 and backward at n - 1.
    for (int i = 0; i < n; ++i) {
      if (backward) {
        f = f - 1;
        if (f < 0) f = n - 1;
      } else {
        f = f + 1;
        if (f >= n) f = 0;
      }
      const AreaPtr& a = areas_[f];
      if (a && !a->Hidden && !a->Disabled && a->Click) {
        focus_ = f;
        break;
      }
    }
    if (focus_ >= 0 && focus_ < n) focused = areas_[focus_];
  }
  uiaChanged();
  revealArea(focused);
  Repaint();
}

void Window::revealArea(const AreaPtr& a) {
  if (!a || a->Pinned) return;
  int scroll, height;
  {
    std::lock_guard lock(mu_);
    scroll = scroll_y_;
    height = height_;
  }
  // Leaves 12 px above an area that was too high and 64 px below one that was too low. With height
  // 500 and scroll 0, an area at 900 of height 40 ends at 940, so the scroll becomes 940 - 500 +
  // 64 = 504.
  int64_t top = a->rect.Y, bottom = int64_t(a->rect.Y) + a->rect.H;
  if (top < scroll) ScrollTo(int(std::clamp<int64_t>(top - 12, INT32_MIN, INT32_MAX)));
  else if (bottom > int64_t(scroll) + height - 64)
    ScrollTo(int(std::clamp<int64_t>(bottom - height + 64, INT32_MIN, INT32_MAX)));
}

void Window::FocusArea(const AreaPtr& a) {
  {
    std::lock_guard lock(mu_);
    // Cleared first, so null, an unfit area or one outside the list leaves no focus.
    focus_ = -1;
    if (a && !a->Hidden && !a->Disabled && a->Click) {
      auto it = std::find(areas_.begin(), areas_.end(), a);
      if (it != areas_.end()) focus_ = int(it - areas_.begin());
    }
  }
  uiaChanged();
  Repaint();
}

bool Window::IsFocused(const AreaPtr& a) {
  std::lock_guard lock(mu_);
  return a && focus_ >= 0 && size_t(focus_) < areas_.size() && areas_[focus_] == a;
}

}  // namespace numir::windowsui
