// The painting pipeline: repaints asked for, the paint message, the back buffer and the
// areas painted into it with their focus rings, the caption and the scroll bar.
#include <algorithm>
#include <cmath>

#include "internal/windowsui/theme.h"
#include "internal/windowsui/window.h"

namespace numir::windowsui {

// The outer ring's colour comes first, then the inner one's. One is light and the other dark in
// either mode, so one of them stands out whatever lies beneath.
std::pair<Colorref, Colorref> FocusColours(bool dark) {
  return dark ? std::pair<Colorref, Colorref>{0xFFFFFF, 0x110B0A} : std::pair<Colorref, Colorref>{0x1F1412, 0xFFFFFF};
}

// The note is made before the invalidation, so that the paint it brings finds the note and renders
// instead of copying the old buffer.
void Window::Repaint() {
  noteContent(std::nullopt);
  platform_->Invalidate(std::nullopt);
}

void Window::RepaintRect(Rect r) {
  if (!has_handle_) return;
  double s;
  {
    // The lock covers just the read of the scale; the calls below run without it.
    std::lock_guard lock(mu_);
    s = scale_;
  }
  // Edges are left, top, right and bottom in device pixels, rounded outwards and widened by 1 so
  // that partly covered pixels are included. The sum is done in double, where X + W can't overflow
  // an int.
  Rect dev{SatInt(std::floor(r.X * s)) - 1, SatInt(std::floor(r.Y * s)) - 1,
           SatInt(std::ceil((double(r.X) + r.W) * s)) + 1, SatInt(std::ceil((double(r.Y) + r.H) * s)) + 1};
  noteContent(DevRect{dev.X, dev.Y, dev.W, dev.H});
  platform_->Invalidate(dev);
}

// However many paints were put off, one Repaint makes up for them. Setting the same value again
// does nothing.
void Window::SetUnseen(bool unseen) {
  if (unseen == paint_.unseen) return;
  paint_.unseen = unseen;
  if (!unseen && paint_.unseen_owed) {
    paint_.unseen_owed = false;
    Repaint();
  }
}

void Window::paint() {
  Rect ltrb;
  if (platform_->BeginPaint(&ltrb)) {
    if (paint_.unseen) paint_.unseen_owed = true;
    else paintDC(ltrb);
  }
  // Runs even when BeginPaint returned false or the paint was put off.
  platform_->EndPaint();
}

void Window::paintDC(Rect ltrb) {
  auto [w, h] = platform_->ClientSize();
  if (w < 1 || h < 1) return;
  bool fresh = platform_->EnsureBuffer(w, h);
  if (fresh) {
    // A new buffer holds no earlier picture, so all of it must be drawn and copied.
    ltrb = {0, 0, w, h};
    if (chrome_) dropAllSnaps();
  }
  int l = std::max(0, ltrb.X), t = std::max(0, ltrb.Y), r = std::min(w, ltrb.W), b = std::min(h, ltrb.H);
  if (l >= r || t >= b) return;
  if (chrome_) applySnapDrops();
  // Taken only once the rectangle is known not to be empty, or the note would be lost. It is
  // cleared before the render, so a change noted meanwhile still brings another one.
  bool need = paint_.need_render.exchange(false);
  if (fresh || need) {
    // False means that the whole buffer was drawn without Direct2D, so the copy is widened to
    // match.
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

// A focused area with no ring radius is painted as hot instead. Rings are drawn after the area and
// so lie on top of it.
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
    // The copied list holds a reference to each area, so they stay alive while their Paint
    // functions run outside the lock, even if the content is replaced meanwhile.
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
        // Areas may draw up to 24 pixels beyond their rectangle and still be repainted. The 64-bit
        // sums keep extreme coordinates from overflowing.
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
    // The track leaves 8 pixels free at both ends. Height 500 and content 2000 give 500 * 484 /
    // 2000 = 121.
    int length = std::max(32, int(int64_t(height) * (height - 16) / content));
    int top_px = 8 + int(int64_t(scroll) * (height - length - 16) / (content - height));
    int left_px = SatInt(std::trunc(w / s)) - 7;
    Colorref col = Blend(pal->Surface, pal->TextTertiary, 0.35);
    c.RoundRect(left_px, top_px, 4, length, 2, col, col, false);
  }
  if (began) platform_->EndD2D(c);
  c.Release();
  // Drops the references taken above, so removed areas are not kept alive until the next render.
  paint_.areas.clear();
  return began;
}

}  // namespace numir::windowsui
