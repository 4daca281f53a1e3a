// The window's own title bar: caption buttons, the non-client calculation and hit codes, and
// the size, activation, move-size and DPI messages.
#include <cmath>

#include "internal/base/format.h"
#include "internal/base/os.h"
#include "internal/windowsui/theme.h"
#include "internal/windowsui/window.h"

namespace numir::windowsui {

namespace {
int rounded(double v) { return SatInt(std::round(v)); }
// Logical units. The literals 46, 92 and 138 below are one, two and three button widths and must
// change together with kButtonW.
constexpr int kButtonW = 46, kButtonH = 32;
}  // namespace

base::Error chromeError(std::string_view call, int64_t code) {
  return base::Errorf("windowsui: %s: %v", std::string(call), base::OSError(code));
}

// Turns on the window's own title bar; until then chromeProc deals with size messages alone. The
// minimum sizes are logical. A fixed window gets a caption as high as its buttons, a resizable one
// a taller strip to drag by.
void Window::setChrome(bool fixed, int min_w, int min_h) {
  chrome_ = true;
  frame_.caption = true;
  frame_.fixed = fixed;
  frame_.min_w = min_w;
  frame_.min_h = min_h;
  frame_.caption_h = fixed ? 32 : 56;
}

// Dims the drawn button and makes it ignore presses, but leaves the system's own close command
// alone, which SetCloseEnabled also switches.
void Window::SetCloseOff(bool off) {
  frame_.close_off = off;
  repaintButton(3);
}

void Window::SetCloseEnabled(bool enabled) {
  frame_.close_off = !enabled;
  int w;
  {
    std::lock_guard lock(mu_);
    w = width_;
  }
  RepaintRect({w - 138, 0, 138, 32});
  platform_->EnableSystemClose(enabled);
}

int Window::capHot() { return frame_.cap_hot; }
int Window::capPressed() { return frame_.cap_pressed; }

// Buttons count from the left: 1 minimises, 2 maximises or restores, 3 closes. At width 800 they
// start at 662, 708 and 754. A fixed window has no button 2, so button 1 moves into its place at
// 708.
Rect Window::buttonRect(int n, int w) {
  switch (n) {
    case 1:
      return {w - (frame_.fixed ? 92 : 138), 0, kButtonW, kButtonH};
    case 2:
      return frame_.fixed ? Rect{} : Rect{w - 92, 0, kButtonW, kButtonH};
    case 3:
      return {w - 46, 0, kButtonW, kButtonH};
  }
  return {};
}

// Takes client pixels and returns the button number, or 0 when the point is on none.
int Window::captionButtonAt(int x, int y) {
  double s;
  int w;
  {
    std::lock_guard lock(mu_);
    s = scale_;
    w = width_;
  }
  auto [lx, ly] = logical(x, y, s);
  for (int n = 1; n <= 3; ++n) {
    if (n == 2 && frame_.fixed) continue;
    if (buttonRect(n, w).contains(lx, ly)) return n;
  }
  return 0;
}

// 0 stands for the whole strip of three.
void Window::repaintButton(int n) {
  int w;
  {
    std::lock_guard lock(mu_);
    w = width_;
  }
  if (n == 0) RepaintRect({w - 138, 0, 138, kButtonH});
  else RepaintRect(buttonRect(n, w));
}

// Mouse moves come in streams, so an unchanged button costs no repaint. A change repaints the
// strip, as both the old and the new button look different.
void Window::setCapHot(int n) {
  if (n == frame_.cap_hot) return;
  frame_.cap_hot = n;
  repaintButton(0);
}

// Takes a logical client size. The frame is already in pixels and is added after scaling.
void Window::centre(int w, int h) {
  auto [fw, fh] = platform_->Frame();
  double s = Scale();
  auto mon = platform_->MonitorOfWindow();
  Rect work = mon ? mon->work : Rect{};
  // The work area is held as left, top, right, bottom, so the differences are its size.
  int ww = work.W - work.X, wh = work.H - work.Y;
  int W = fw + rounded(w * s), H = fh + rounded(h * s);
  // A window larger than the work area is cut down to it, but only when that size is known.
  if (ww > 0 && ww < W) W = ww;
  if (wh > 0 && wh < H) H = wh;
  platform_->SetWindowPos(work.X + (ww - W) / 2, work.Y + (wh - H) / 2, W, H, swp::kNoZOrder | swp::kNoActivate);
}

// The order decides: codes the system gives for other parts stand, then comes the top resize band,
// then the buttons, then the draggable caption. What is left is client area.
int Window::ncHitTest(int64_t lparam) {
  int code = int(platform_->DefProc(msg::kNcHitTest, 0, lparam));
  if (code != ht::kClient) return code;
  // Screen coordinates are signed, since a monitor may lie left of or above the primary one:
  // 0xFFF6 means -10, not 65526.
  auto [x, y] = platform_->ScreenToClient(int16_t(uint64_t(lparam) & 0xFFFF),
                                          int16_t((uint64_t(lparam) >> 16) & 0xFFFF));
  double s;
  int w;
  {
    std::lock_guard lock(mu_);
    s = scale_;
    w = width_;
  }
  if (!platform_->IsZoomed() && !frame_.fixed) {
    int dpi = rounded(96 * s);
    // The border metrics are read again only when the DPI has changed, as this runs for each mouse
    // move.
    if (dpi != frame_.nc_dpi) {
      frame_.nc_border = platform_->SysMetric(sm::kCyFrame, dpi) + platform_->SysMetric(sm::kCxPaddedBorder, dpi);
      frame_.nc_dpi = dpi;
    }
    int b = frame_.nc_border;
    // The corners are two borders wide. With a border of 8 and 1200 pixels of width, x below 16 is
    // top left, below 1184 top, and beyond that top right.
    if (0 <= y && y < b) {
      if (x < 2 * b) return ht::kTopLeft;
      if (x < rounded(w * s) - 2 * b) return ht::kTop;
      return ht::kTopRight;
    }
  }
  switch (captionButtonAt(x, y)) {
    case 2:
      // This code lets Windows offer its snap layouts. It also makes the button's mouse messages
      // arrive as non-client ones, while buttons 1 and 3 use the client messages.
      return ht::kMaxButton;
    case 1:
    case 3:
      return ht::kClient;
  }
  auto [lx, ly] = logical(x, y, s);
  (void)lx;
  // Content placed in the caption keeps its clicks; the rest of the strip drags the window.
  if (ly < frame_.caption_h && !hitTest(x, y)) return ht::kCaption;
  return ht::kClient;
}

// Returns true when the message is dealt with and result is the answer, false when it still needs
// handling elsewhere, even if some state was updated here.
bool Window::chromeProc(uint32_t message, uint64_t wparam, int64_t lparam, int64_t* result) {
  *result = 0;
  int px = int16_t(uint64_t(lparam) & 0xFFFF), py = int16_t((uint64_t(lparam) >> 16) & 0xFFFF);
  if (message == msg::kSize) {
    if (wparam != 1) {  // SIZE_MINIMIZED keeps the last size
      int w, h;
      bool changed;
      {
        std::lock_guard lock(mu_);
        w = rounded((uint64_t(lparam) & 0xFFFF) / scale_);
        h = rounded(((uint64_t(lparam) >> 16) & 0xFFFF) / scale_);
        changed = w != width_ || h != height_;
        width_ = w;
        height_ = h;
      }
      // Called after the lock is dropped, so the callback can use methods that take mu_.
      if (changed && OnResize) OnResize(w, h);
    }
    if (OnShowState) OnShowState();
    return true;
  }
  if (!frame_.caption) return false;
  switch (message) {
    case msg::kActivate:
      // The low word is 0 when the window loses activation; the buttons are drawn fainter then.
      frame_.active = (wparam & 0xFFFF) != 0;
      repaintButton(0);
      return false;
    case msg::kShowWindow:
      if (OnShowState) OnShowState();
      return false;
    case msg::kGetMinMaxInfo: {
      if (frame_.fixed || !has_handle_) return false;
      auto [fw, fh] = platform_->Frame();
      double s = Scale();
      // Rounded up, so the client area cannot fall below its minimum: 401 at 1.25 is 501.25 and
      // becomes 502.
      platform_->SetMinTrackSize(lparam, fw + SatInt(std::ceil(frame_.min_w * s)), fh + SatInt(std::ceil(frame_.min_h * s)));
      return true;
    }
    case msg::kNcCalcSize: {
      if (wparam == 0) return false;
      int extra = 0;
      if (platform_->IsZoomed()) {
        int dpi = rounded(96 * Scale());
        // A maximised window reaches past the monitor by its frame, so the client area has to be
        // moved in by that much or its top would be cut off.
        extra = platform_->SysMetric(sm::kCyFrame, dpi) + platform_->SysMetric(sm::kCxPaddedBorder, dpi);
      }
      platform_->NcCalcSize(lparam, extra);
      return true;
    }
    case msg::kNcHitTest:
      *result = ncHitTest(lparam);
      return true;
    case msg::kNcMouseMove:
      if (wparam == uint64_t(ht::kMaxButton)) {
        setCapHot(2);
        platform_->TrackLeave(true);
        return true;
      }
      setCapHot(0);
      return false;
    case msg::kNcLButtonDown:
    // A double click counts as another press, so quick clicks on the button are not lost.
    case msg::kNcLButtonDblClk:
      if (wparam != uint64_t(ht::kMaxButton)) return false;
      frame_.cap_pressed = 2;
      repaintButton(2);
      return true;
    case msg::kNcLButtonUp:
      if (wparam == uint64_t(ht::kMaxButton) && frame_.cap_pressed == 2) {
        frame_.cap_pressed = 0;
        platform_->ShowWindow(platform_->IsZoomed() ? sw::kRestore : sw::kMaximize);
        return true;
      }
      // Released elsewhere: the press is forgotten and nothing is toggled.
      frame_.cap_pressed = 0;
      return false;
    case msg::kNcMouseLeave:
      setCapHot(0);
      frame_.cap_pressed = 0;
      return false;
    case msg::kMouseMove: {
      int b = captionButtonAt(px, py);
      if (b != 1 && b != 3) {
        setCapHot(0);
        return false;
      }
      setCapHot(b);
      AreaPtr old;
      {
        std::lock_guard lock(mu_);
        // The pointer has left the content for a button, so the area that was hot gives up its
        // hover look. It is repainted once the lock is released.
        old = std::move(hot_);
        hot_ = nullptr;
      }
      hoverRepaint(old, 0);
      platform_->TrackLeave(false);
      return true;
    }
    case msg::kMouseLeave:
      setCapHot(0);
      return false;
    case msg::kLButtonDown: {
      int b = captionButtonAt(px, py);
      if (b == 3 && frame_.close_off) return true;  // swallowed
      if (b != 1 && b != 3) return false;
      frame_.cap_pressed = b;
      // With capture, the release arrives here even when the pointer has left the window.
      platform_->SetCapture();
      repaintButton(b);
      return true;
    }
    case msg::kLButtonUp: {
      int p = frame_.cap_pressed;
      if (p != 1 && p != 3) return false;
      // Cleared before ReleaseCapture, which sends its capture message before it returns; a
      // handler then sees no press.
      frame_.cap_pressed = 0;
      platform_->ReleaseCapture();
      repaintButton(p);
      // A press that slid off its button does nothing.
      if (captionButtonAt(px, py) == p) {
        if (p == 1) platform_->ShowWindow(sw::kMinimize);
        else platform_->PostClose();
      }
      return true;
    }
    case msg::kEnterSizeMove:
    case msg::kExitSizeMove:
      show_.sizing = message == msg::kEnterSizeMove;
      if (OnShowState) OnShowState();
      return false;
    case msg::kDpiChanged:
      // A DPI of 0 would make every logical size infinite: the scale stays.
      if ((wparam & 0xFFFF) != 0) SetScale((wparam & 0xFFFF) / 96.0);
      // Comes after the scale is set, because the resize it causes is divided by scale_ in the
      // size case.
      platform_->TakeSuggestedRect(lparam);
      reapplyAppIcons();
      Repaint();
      return true;
  }
  return false;
}

void Window::SetAppIcons(int id) {
  if (!has_handle_) return;
  std::lock_guard lock(frame_.icon_mu);
  int dpi = rounded(96 * Scale());
  if (frame_.icons && frame_.icons->id == id && frame_.icons->dpi == dpi) return;
  uintptr_t big = platform_->LoadIconResource(id, platform_->SysMetric(sm::kCxIcon, dpi));
  uintptr_t small = platform_->LoadIconResource(id, platform_->SysMetric(sm::kCxSmIcon, dpi));
  // Both sizes or neither: if one fails to load, the other is destroyed and the icons in use stay.
  if (!big || !small) {
    if (big) platform_->DestroyIcon(big);
    if (small) platform_->DestroyIcon(small);
    return;
  }
  // The new icons go in before the old ones are destroyed, so the window does not hold a dead
  // handle.
  platform_->SetIcon(true, big);
  platform_->SetIcon(false, small);
  if (frame_.icons) {
    platform_->DestroyIcon(frame_.icons->big);
    platform_->DestroyIcon(frame_.icons->small);
  }
  frame_.icons = IconSet{id, dpi, big, small};
}

void Window::reapplyAppIcons() {
  int id;
  {
    std::lock_guard lock(frame_.icon_mu);
    if (!frame_.icons) return;
    // Only the id is copied, because SetAppIcons takes icon_mu itself.
    id = frame_.icons->id;
  }
  SetAppIcons(id);
}

void Window::drawCaptionButtons(Canvas& c) {
  int w;
  double s;
  {
    std::lock_guard lock(mu_);
    w = width_;
    s = scale_;
  }
  const Palette* pal = Pal();
  auto [dirty, partial] = c.Dirty();
  std::string icon = c.texts().IconFont();
  bool maximised = platform_->IsZoomed();
  for (int n = 1; n <= 3; ++n) {
    if (n == 2 && frame_.fixed) continue;
    Rect R = buttonRect(n, w);
    int left = R.X;
    // Buttons outside the dirty part are skipped, with one unit of margin on each side for soft
    // edges.
    if (partial && !(left - 1 < dirty.X + dirty.W && dirty.X < left + 47 && dirty.Y + dirty.H >= 0 && dirty.Y < 33))
      continue;
    // A held button looks pressed only while the pointer is on it, matching the release rule in
    // chromeProc.
    bool hot = frame_.cap_hot == n, pressed = frame_.cap_pressed == n && frame_.cap_hot == n;
    Colorref ink = frame_.active ? pal->TextSecondary : pal->TextTertiary;
    double alpha = frame_.active ? 0.85 : 0.7;
    if (CaptionInk) {
      auto [col, ok] = CaptionInk();
      if (ok) {
        ink = col;
        alpha = 1;
      }
    }
    // Applied after CaptionInk, so a colour from there is dimmed too: the usual 0.85 becomes 0.34.
    if (n == 3 && frame_.close_off) {
      hot = pressed = false;
      alpha *= 0.4;
    }
    if (hot || pressed) {
      if (n == 3) {
        c.FillA(R.X, R.Y, R.W, R.H, 0x1C2BC4, pressed ? 0.82 : 1);
        ink = 0xFFFFFF;
        alpha = 1;
      } else {
        double a = pal->Dark ? 0.07 : 0.06;
        // Pressed is fainter than hovered. Both are far below half opacity, so GdiCanvas leaves
        // this fill out.
        if (pressed) a *= 0.6;
        c.FillA(R.X, R.Y, R.W, R.H, pal->Dark ? 0xFFFFFF : 0x1F1412, a);
      }
    }
    if (!icon.empty()) {
      const char* glyph = n == 1 ? "\xEE\xA4\xA1" : n == 3 ? "\xEE\xA2\xBB" : maximised ? "\xEE\xA4\xA3" : "\xEE\xA4\xA2";
      TextStyle st;
      st.Size = 10;
      st.Face = 3;
      c.TextA(R, glyph, ink, alpha, kAlignCentre, st);
      continue;
    }
    // Without an icon font the signs are drawn as lines. The centre and half size are cut to whole
    // pixels: at 1.5 the half size is 7 pixels, not 7.5.
    double cx = std::floor((left + 23) * s), cy = std::floor(16 * s), half = std::floor(5 * s) / s;
    // The added half puts a line in the middle of a pixel, so it does not blur over two.
    double X = (cx + 0.5) / s, Y = (cy + 0.5) / s;
    double L = X - half, Rt = X + half, T = Y - half, B = Y + half;
    auto box = [&](double l, double r, double t, double b) {
      double a = (std::floor(l * s) + 0.5) / s, tt = (std::floor(t * s) + 0.5) / s;
      double rr = std::floor(r * s), d = std::floor(b * s);
      // The rectangle is half a unit larger on each side, half the stroke width of 1.
      c.RRectStroke(a - 0.5, tt - 0.5, (rr + 0.5) / s - a + 1, (d + 0.5) / s - tt + 1, 1.5, ink, alpha, 1);
    };
    if (n == 1) {
      c.StrokeA({{L, Y}, {Rt, Y}}, ink, alpha, 1, 0, 0);
    } else if (n == 3) {
      c.StrokeA({{L, T}, {Rt, B}}, ink, alpha, 1, 0, 0);
      c.StrokeA({{L, B}, {Rt, T}}, ink, alpha, 1, 0, 0);
    } else if (!maximised) {
      box(L, Rt, T, B);
    } else {
      double o = std::round(2 * s) / s, k = std::round(3 * s) / s;
      box(L, Rt - o, T + o, B);
      // Of the rear window only the top and right edges show, with the corner between them cut off
      // by k.
      c.StrokeA({{L + o, T}, {Rt - k, T}, {Rt, T + k}, {Rt, B - o}}, ink, alpha, 1, 0, 0);
    }
  }
}

}  // namespace numir::windowsui
