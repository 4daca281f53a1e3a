// Scale, logical size, the saved placement and showing.
#include <algorithm>
#include <cmath>

#include "internal/windowsui/window.h"

namespace numir::windowsui {

void Window::SetSize(int w, int h) {
  {
    // The lock covers just the two writes and is released before OnResize runs, so a handler can
    // call Size() or Scale(), which lock mu_ themselves.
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
  // GDI measures only while the shared texts are unavailable. If it has no answer either,
  // MeasureWidth below still gives the result.
  if (!t.available())
    if (auto w = platform_->GdiTextWidth(text, st, s)) return *w;
  return t.MeasureWidth(text, st, s);
}

void Window::SetScale(double s) {
  std::lock_guard lock(mu_);
  scale_ = s;
}

double Window::Scale() {
  std::lock_guard lock(mu_);
  return scale_;
}

std::pair<int, int> Window::Size() {
  std::lock_guard lock(mu_);
  return {width_, height_};
}

void Window::readScale() {
  int dpi = platform_->DpiForWindow();
  // 96 dpi is scale 1, so 144 gives 1.5. A dpi of zero or less falls back to 1, which keeps the
  // scale positive.
  SetScale(dpi > 0 ? dpi / 96.0 : 1);
}

void Window::QAClientSize(int w, int h) {
  auto [fw, fh] = platform_->Frame();
  double s = Scale();
  // Only the client part is scaled; the frame is already in device pixels. At scale 1.5 a width of
  // 400 asks for fw + 600.
  platform_->SetWindowPos(0, 0, fw + SatInt(std::round(w * s)), fh + SatInt(std::round(h * s)),
                          swp::kNoMove | swp::kNoZOrder | swp::kNoActivate);
}

// GetWindowPlacement answers in workspace coordinates, which leave out the taskbar's strip at
// the top or left of the window's monitor; the monitor lookup and SetWindowPos take screen
// coordinates, so the rectangle moves by that offset here.
Window::Placed Window::Placement() {
  Placed p;
  Rect n;
  if (!platform_->NormalRect(&n)) return p;
  int dx = 0, dy = 0;
  if (auto mon = platform_->MonitorOfWindow()) {
    dx = mon->work.X - mon->monitor.X;
    dy = mon->work.Y - mon->monitor.Y;
  }
  p.x = n.X + dx;
  p.y = n.Y + dy;
  // NormalRect fills a Rect with edges: W and H hold right and bottom, hence the subtraction.
  p.w = n.W - n.X;
  p.h = n.H - n.Y;
  p.maximised = Maximized();
  return p;
}

void Window::SetPlacement(int x, int y, int w, int h, bool maximised) {
  if (w < 1 || h < 1) return;
  // The sums are taken in 64 bits and clamped, since a saved x near INT32_MAX plus w would
  // overflow int.
  auto mon = platform_->MonitorOfRect(
      {x, y, int(std::clamp<int64_t>(int64_t(x) + w, INT32_MIN, INT32_MAX)),
       int(std::clamp<int64_t>(int64_t(y) + h, INT32_MIN, INT32_MAX))});
  if (!mon) return;
  int left = mon->work.X, top = mon->work.Y, right = mon->work.W, bottom = mon->work.H;
  auto [fw, fh] = platform_->Frame();
  double s = Scale();
  int mw = fw + SatInt(std::ceil(frame_.min_w * s)), mh = fh + SatInt(std::ceil(frame_.min_h * s));
  // Size is settled before position, so right - w cannot fall below left. In a work area from 0 to
  // 1920, x 1500 with w 800 moves to 1120. Where the minimum size exceeds the work area, the work
  // area wins.
  w = std::min(std::max(w, mw), right - left);
  x = std::min(std::max(x, left), right - w);
  h = std::min(std::max(h, mh), bottom - top);
  y = std::min(std::max(y, top), bottom - h);
  platform_->SetWindowPos(x, y, w, h, swp::kNoZOrder | swp::kNoActivate);
  // Only noted here; the first Show() maximises, after the normal rectangle has been set.
  show_.start_max = maximised;
}

void Window::Show() {
  if (!show_.shown && show_.start_max) platform_->ShowWindow(sw::kShowMaximized);
  else if (platform_->IsIconic()) platform_->ShowWindow(sw::kRestore);
  else platform_->ShowWindow(sw::kShow);
  show_.shown = true;
  platform_->SetForeground();
  platform_->UpdateWindow();
}

void Window::Animate(int ms) {
  // An unchanged interval returns early, because setting the timer again would restart its
  // countdown.
  if (ms == show_.anim_ms) return;
  show_.anim_ms = ms;
  if (ms > 0) platform_->SetTimer(2, ms);
  else platform_->KillTimer(2);
}

}  // namespace numir::windowsui
