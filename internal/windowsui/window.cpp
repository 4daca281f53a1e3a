// The window record: its content and scrolling, the closure queue, the message loop and the
// dispatch of every message to the part that handles it.
#include "internal/windowsui/window.h"

#include <algorithm>
#include <cmath>

#include "internal/base/format.h"
#include "internal/windowsui/frameclock.h"
#include "internal/windowsui/startup.h"
#include "internal/windowsui/theme.h"

namespace numir::windowsui {

Window::Window(std::unique_ptr<Platform> platform, std::string cls, bool chrome)
    : platform_(std::move(platform)), class_(std::move(cls)), chrome_(chrome), clock_(&base::SystemClock()) {
  Startup();
  thread_ = platform_->CurrentThreadId();
}

Window::~Window() {
  uiaDestroy();
  FrameAt(base::MonoTime{});
  dropAllSnaps();
  platform_->DropBuffer();
}

void Window::SetContent(std::vector<AreaPtr> areas, int content_height) {
  AreaPtr old_move_over;
  {
    std::lock_guard lock(mu_);
    areas_ = std::move(areas);
    hot_ = nullptr;
    pressed_ = nullptr;
    old_move_over = std::move(move_over_);
    move_over_ = nullptr;
    focus_ = -1;
    wheel_rest_ = 0;
    content_ = content_height;
    int max_scroll = std::max(0, content_height - height_);
    if (max_scroll < scroll_y_) scroll_y_ = max_scroll;
  }
  uiaChanged();
  Repaint();
  // The closure holds the old area, so it outlives the caller's last reference until it ran.
  if (old_move_over && old_move_over->Move) {
    Post([a = std::move(old_move_over)] { a->Move(-1, -1); });
  }
}

void Window::ScrollTo(int y) {
  bool changed;
  {
    std::lock_guard lock(mu_);
    int next = std::min(std::max(0, content_ - height_), std::max(0, y));
    changed = next != scroll_y_;
    scroll_y_ = next;
  }
  if (changed) {
    uiaChanged();
    Repaint();
  }
}

void Window::scrollBy(int dy) {
  int y;
  {
    std::lock_guard lock(mu_);
    y = int(std::clamp<int64_t>(int64_t(scroll_y_) + dy, INT32_MIN, INT32_MAX));
  }
  ScrollTo(y);
}

void Window::Tick(int ms) {
  if (ms > 0) platform_->SetTimer(1, ms);
  else platform_->KillTimer(1);
}

// One message carries every closure queued before it runs. A post that failed (a full queue)
// is tried again by the next Post, and the tick timer drains what it left behind.
void Window::Post(std::function<void()> fn) {
  std::lock_guard lock(post_mu_);
  posted_.push_back(std::move(fn));
  if (!post_sent_) post_sent_ = platform_->PostRunPosted();
}

void Window::runPosted() {
  std::vector<std::function<void()>> batch;
  {
    std::lock_guard lock(post_mu_);
    batch.swap(posted_);
    post_sent_ = false;
  }
  for (auto& fn : batch)
    if (fn) fn();
}

base::Status Window::Run() {
  uint32_t caller = platform_->CurrentThreadId();
  if (caller != thread_) {
    return std::unexpected(base::Errorf(
        "windowsui: the window was created on thread %d and Run was called on %d; Win32 delivers messages "
        "to the creating thread, so this loop would never receive any",
        thread_, caller));
  }
  Message m;
  for (;;) {
    if (uintptr_t timer = frameClockOf(this)) {
      if (!waitFrameOrMessages(timer)) break;
      continue;
    }
    if (!platform_->NextMessage(&m)) break;
    platform_->Dispatch(m);
  }
  return {};
}

void Window::Close() { platform_->Destroy(); }

void Window::setInputState(AreaPtr hot, AreaPtr pressed, AreaPtr move_over, int focus) {
  std::lock_guard lock(mu_);
  hot_ = std::move(hot);
  pressed_ = std::move(pressed);
  move_over_ = std::move(move_over);
  focus_ = focus;
}

int Window::scrollY() {
  std::lock_guard lock(mu_);
  return scroll_y_;
}
int Window::focusIndex() {
  std::lock_guard lock(mu_);
  return focus_;
}
AreaPtr Window::hotArea() {
  std::lock_guard lock(mu_);
  return hot_;
}
AreaPtr Window::pressedArea() {
  std::lock_guard lock(mu_);
  return pressed_;
}

bool Window::HandleMessage(uint32_t message, uint64_t wparam, int64_t lparam, int64_t* result) {
  *result = 0;
  if (message == msg::kGetObject) {
    auto [r, handled] = uiaGetObject(wparam, lparam);
    if (handled) {
      *result = r;
      return true;
    }
  }
  if (message == msg::kDestroy) uiaDestroy();
  if (tray_.taskbar_created != 0 && message == tray_.taskbar_created) {
    trayRecreated();
    return true;
  }
  if (chromeProc(message, wparam, lparam, result)) return true;
  *result = 0;
  // Points of mouse messages: signed 16-bit x and y.
  int px = int16_t(uint64_t(lparam) & 0xFFFF), py = int16_t((uint64_t(lparam) >> 16) & 0xFFFF);
  switch (message) {
    case msg::kDestroy:
      RemoveTrayIcon();
      unwatchPower();
      // The clock goes with the window, so no wait is left on its timer.
      FrameAt(base::MonoTime{});
      platform_->PostQuit();
      return true;
    case msg::kMouseMove:
      mouseMove(px, py);
      return true;
    case msg::kLButtonDown:
      mouseDown(px, py);
      return true;
    case msg::kLButtonUp:
      mouseUp(px, py);
      return true;
    case msg::kCaptureChanged:
      // Another window (a menu, a drag, a dialog) took the mouse: the press is over unfinished,
      // and a later release over the area is no click.
      if (uintptr_t(lparam) != platform_->Hwnd()) cancelPress();
      return true;
    case msg::kMouseWheel:
      wheel(int16_t((wparam >> 16) & 0xFFFF));
      return true;
    case msg::kMouseLeave: {
      AreaPtr old;
      {
        std::lock_guard lock(mu_);
        old = std::move(hot_);
        hot_ = nullptr;
      }
      hoverRepaint(old, 0);
      moveLeave();
      return true;
    }
    case msg::kKeyDown:
      return keyDown(uint32_t(wparam));
    case msg::kPowerBroadcast:
      if (wparam == 0x8013) {
        std::vector<uint8_t> rec = platform_->PowerRecord(lparam);
        powerSetting(rec.empty() ? nullptr : rec.data(), rec.size());
      }
      *result = 1;
      return true;
    case msg::kPaint:
      paint();
      return true;
    case msg::kClose:
      if (OnClose && !OnClose()) return true;
      platform_->Destroy();
      return true;
    case msg::kEraseBkgnd:
      *result = 1;
      return true;
    case msg::kSettingChange: {
      if (OnShowState) OnShowState();
      if (OnTimeChange) OnTimeChange();
      bool was_dark = Pal()->Dark;
      readSystemDark();
      if (Pal()->Dark != was_dark) {
        platform_->ApplyFrameTheme();
        if (OnTheme) OnTheme();
        Repaint();
      }
      return true;
    }
    case msg::kActivateApp:
      if (wparam != 0 && OnActivate) OnActivate();
      return true;
    case msg::kTimeChange:
      if (OnTimeChange) OnTimeChange();
      return true;
    case msg::kSetCursor:
      // The hand is the client area's: over the borders the system's sizing arrows stay.
      if (int16_t(uint64_t(lparam) & 0xFFFF) != ht::kClient || !hotArea()) return false;
      platform_->SetHandCursor();
      *result = 1;
      return true;
    case msg::kWindowPosChanged:
      if (OnWindowPos) OnWindowPos();
      return false;
    case msg::kCommand:
      if (OnMenu) OnMenu(int(wparam & 0xFFFF));
      return true;
    case msg::kTimer: {
      bool stranded;
      {
        std::lock_guard lock(post_mu_);
        stranded = !post_sent_ && !posted_.empty();
      }
      if (stranded) runPosted();
      if (wparam == 2) {
        runFrame();
      } else if (OnTick) {
        OnTick();
      }
      return true;
    }
    case msgTrayCallback:
      switch (uint32_t(lparam) & 0xFFFF) {
        case msg::kLButtonUp:
          if (OnTray) OnTray(false);
          break;
        case msg::kRButtonUp:
          if (OnTray) OnTray(true);
          break;
        case msg::kUser + 5:
          if (OnTrayNotice) OnTrayNotice();
          break;
      }
      return true;
    case msgShowWindow:
      Show();
      return true;
    case msgRunPosted:
      runPosted();
      return true;
  }
  return false;
}

}  // namespace numir::windowsui
