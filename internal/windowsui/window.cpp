#include "internal/windowsui/window.h"

#include <algorithm>
#include <cmath>

#include "internal/base/format.h"
#include "internal/windowsui/frameclock.h"
#include "internal/windowsui/startup.h"
#include "internal/windowsui/theme.h"

namespace numir::windowsui {

std::pair<Colorref, Colorref> FocusColours(bool dark) {
  return dark ? std::pair<Colorref, Colorref>{0xFFFFFF, 0x110B0A} : std::pair<Colorref, Colorref>{0x1F1412, 0xFFFFFF};
}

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

void Window::Repaint() {
  noteContent(std::nullopt);
  platform_->Invalidate(std::nullopt);
}

void Window::RepaintRect(Rect r) {
  if (!has_handle_) return;
  double s;
  {
    std::lock_guard lock(mu_);
    s = scale_;
  }
  Rect dev{SatInt(std::floor(r.X * s)) - 1, SatInt(std::floor(r.Y * s)) - 1,
           SatInt(std::ceil((double(r.X) + r.W) * s)) + 1, SatInt(std::ceil((double(r.Y) + r.H) * s)) + 1};
  noteContent(DevRect{dev.X, dev.Y, dev.W, dev.H});
  platform_->Invalidate(dev);
}

void Window::SetUnseen(bool unseen) {
  if (unseen == paint_.unseen) return;
  paint_.unseen = unseen;
  if (!unseen && paint_.unseen_owed) {
    paint_.unseen_owed = false;
    Repaint();
  }
}

void Window::SetSize(int w, int h) {
  {
    std::lock_guard lock(mu_);
    width_ = w;
    height_ = h;
  }
  if (OnResize) OnResize(w, h);
}

int Window::TextHeight(int width, std::string_view text, const TextStyle& st) {
  double s = Scale();
  if (auto h = SharedTexts().d2dTextHeight(text, st, s, width)) return *h;
  return platform_->GdiTextHeight(width, text, st, s);
}

double Window::TextWidth(std::string_view text, const TextStyle& st) {
  double s = Scale();
  Texts& t = SharedTexts();
  if (!t.available())
    if (auto w = platform_->GdiTextWidth(text, st, s)) return *w;
  return t.MeasureWidth(text, st, s);
}

void Window::SetScale(double s) {
  std::lock_guard lock(mu_);
  scale_ = s;
}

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

// Painting.

void Window::paint() {
  Rect ltrb;
  if (platform_->BeginPaint(&ltrb)) {
    if (paint_.unseen) paint_.unseen_owed = true;
    else paintDC(ltrb);
  }
  platform_->EndPaint();
}

void Window::paintDC(Rect ltrb) {
  auto [w, h] = platform_->ClientSize();
  if (w < 1 || h < 1) return;
  bool fresh = platform_->EnsureBuffer(w, h);
  if (fresh) {
    ltrb = {0, 0, w, h};
    if (chrome_) dropAllSnaps();
  }
  int l = std::max(0, ltrb.X), t = std::max(0, ltrb.Y), r = std::min(w, ltrb.W), b = std::min(h, ltrb.H);
  if (l >= r || t >= b) return;
  if (chrome_) applySnapDrops();
  bool need = paint_.need_render.exchange(false);
  if (fresh || need) {
    if (!render(w, h, l, t, r, b)) {
      l = 0;
      t = 0;
      r = w;
      b = h;
    } else if (chrome_ && !paint_.in_frame) {
      captureSnaps({l, t, r, b}, w, h);
    }
  }
  platform_->Blit(l, t, r, b);
}

void Window::paintArea(Canvas& c, const Area& a, bool hot, bool pressed, bool focused) {
  bool as_hot = hot || (focused && a.FocusRadius <= 0);
  a.Paint(c, as_hot, pressed);
  if (!focused || a.FocusRadius <= 0) return;
  auto [outer, inner] = FocusColours(Pal()->Dark);
  double X = a.rect.X, Y = a.rect.Y, W = a.rect.W, H = a.rect.H, rho = a.FocusRadius;
  if (!a.FocusInside) {
    c.RRectStroke(X - 3, Y - 3, W + 6, H + 6, rho + 3, outer, 1, 2);
    c.RRectStroke(X - 1, Y - 1, W + 2, H + 2, rho + 1, inner, 1, 1);
  } else {
    c.RRectStroke(X + 1, Y + 1, W - 2, H - 2, rho - 1, outer, 1, 2);
    c.RRectStroke(X + 2.5, Y + 2.5, W - 5, H - 5, rho - 3, inner, 1, 1);
  }
}

bool Window::render(int w, int h, int l, int t, int r, int b) {
  Canvas& c = platform_->PaintCanvas();
  double s;
  {
    std::lock_guard lock(mu_);
    s = scale_;
  }
  c.Reset(s);
  bool began = platform_->BeginD2D(c, l, t, r, b);
  if (began) platform_->TextParams(chrome_);
  int left, top, right, bottom;
  if (began) {
    left = SatInt(std::floor(l / s)) - 1;
    top = SatInt(std::floor(t / s)) - 1;
    right = SatInt(std::ceil(r / s)) + 1;
    bottom = SatInt(std::ceil(b / s)) + 1;
  } else {
    left = top = 0;
    right = SatInt(std::trunc(w / s)) + 1;
    bottom = SatInt(std::trunc(h / s)) + 1;
  }
  c.SetDirty({left, top, right - left, bottom - top}, began);
  const Palette* pal = Pal();
  c.Fill(left, top, right - left, bottom - top, pal->Surface);

  AreaPtr hot, pressed, focused;
  int scroll, content, height;
  {
    std::lock_guard lock(mu_);
    paint_.areas = areas_;
    hot = hot_;
    pressed = pressed_;
    if (focus_ >= 0 && size_t(focus_) < areas_.size()) focused = areas_[focus_];
    scroll = scroll_y_;
    content = content_;
    height = height_;
  }
  for (int pass = 0; pass < 2; ++pass) {
    bool pinned = pass == 1;
    int off = pinned ? 0 : scroll;
    c.SetScroll(off);
    for (const AreaPtr& a : paint_.areas) {
      if (!a || a->Hidden || !a->Paint || a->Pinned != pinned) continue;
      const Rect& R = a->rect;
      if (began) {
        int64_t x0 = int64_t(R.X) - 24, x1 = int64_t(R.X) + R.W + 24;
        int64_t y0 = int64_t(R.Y) - off - 24, y1 = int64_t(R.Y) - off + R.H + 24;
        if (!(x0 < right && left < x1 && y0 < bottom && top < y1)) continue;
      }
      paintArea(c, *a, a == hot, a == pressed, a == focused);
    }
  }
  c.SetScroll(0);
  if (frame_.caption) drawCaptionButtons(c);
  if (PaintCaption) PaintCaption(c);
  if (0 < height && height < content) {
    int length = std::max(32, int(int64_t(height) * (height - 16) / content));
    int top_px = 8 + int(int64_t(scroll) * (height - length - 16) / (content - height));
    int left_px = SatInt(std::trunc(w / s)) - 7;
    Colorref col = Blend(pal->Surface, pal->TextTertiary, 0.35);
    c.RoundRect(left_px, top_px, 4, length, 2, col, col, false);
  }
  if (began) platform_->EndD2D(c);
  c.Release();
  paint_.areas.clear();
  return began;
}

}  // namespace numir::windowsui
