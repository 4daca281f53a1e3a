// Hover pictures: saved pixels of each clickable area, cold and hot, copied back into the
// back buffer when only the hot area changed.
#include <cmath>

#include "internal/windowsui/window.h"

namespace numir::windowsui {

namespace {
constexpr size_t kSnapDirtyBound = 64;
}

std::tuple<AreaPtr, AreaPtr, AreaPtr, bool> Window::hoverStep(int x, int y) {
  AreaPtr found = hitTest(x, y);
  std::lock_guard lock(mu_);
  AreaPtr prev = hot_;
  hot_ = found;
  bool changed = found != prev;
  AreaPtr lost;
  if (found && focus_ != -1) {
    if (focus_ >= 0 && size_t(focus_) < areas_.size()) lost = areas_[size_t(focus_)];
    focus_ = -1;
    changed = true;
  }
  return {prev, found, lost, changed};
}

void Window::noteContent(std::optional<DevRect> r) {
  paint_.need_render.store(true);
  std::lock_guard lock(hover_.mu);
  if (!r || hover_.dirty.size() >= kSnapDirtyBound) {
    hover_.all = true;
    hover_.dirty.clear();
  } else if (!hover_.all) {
    hover_.dirty.push_back(*r);
  }
}

void Window::ForgetHoverPictures() {
  std::lock_guard lock(hover_.mu);
  hover_.all = true;
}

void Window::applySnapDrops() {
  {
    std::unique_lock lock(hover_.mu);
    if (hover_.all) {
      hover_.all = false;
      hover_.dirty.clear();
      lock.unlock();
      dropAllSnaps();
      return;
    }
    for (const DevRect& r : hover_.dirty)
      for (auto& [a, snap] : hover_.snaps)
        if ((snap.have[0] || snap.have[1]) && snap.dev.overlaps(r)) snap.have[0] = snap.have[1] = false;
    hover_.dirty.clear();
  }
}

void Window::dropAllSnaps() {
  PixelStore* px = platform_->Pixels();
  for (auto& [a, snap] : hover_.snaps)
    for (uintptr_t b : snap.bmp)
      if (b && px) px->DeleteBitmap(b);
  hover_.snaps.clear();
}

DevRect Window::devOf(const Rect& r, double s, int scroll, bool pinned, double pad, int extra) const {
  double y = pinned ? r.Y : double(r.Y) - scroll;
  return {SatInt(std::floor((r.X - pad) * s)) - extra, SatInt(std::floor((y - pad) * s)) - extra,
          SatInt(std::ceil((double(r.X) + r.W + pad) * s)) + extra,
          SatInt(std::ceil((y + r.H + pad) * s)) + extra};
}

Window::SnapView Window::snapView() {
  std::lock_guard lock(mu_);
  SnapView v;
  v.areas = areas_;
  v.hot = hot_;
  v.pressed = pressed_;
  if (focus_ >= 0 && size_t(focus_) < areas_.size()) v.focused = areas_[size_t(focus_)];
  v.scale = scale_;
  v.scroll = scroll_y_;
  v.width = width_;
  return v;
}

DevRect Window::areaDev(const Area& a) {
  double s;
  int scroll;
  {
    std::lock_guard lock(mu_);
    s = scale_;
    scroll = scroll_y_;
  }
  return devOf(a.rect, s, scroll, a.Pinned, 8, 1);
}

bool Window::snapClear(const Area* a, DevRect r, const std::vector<AreaPtr>& areas, const AreaPtr& hot,
                       const AreaPtr& pressed, const AreaPtr& focused) {
  double s;
  int scroll, width;
  {
    std::lock_guard lock(mu_);
    s = scale_;
    scroll = scroll_y_;
    width = width_;
  }
  for (const AreaPtr& o : areas) {
    if (!o || o.get() == a || o->Hidden || !o->Paint) continue;
    if (o != hot && o != pressed && o != focused) continue;
    if (devOf(o->rect, s, scroll, o->Pinned, 4, 1).overlaps(r)) return false;
    for (const Rect& h : o->Hover)
      if (devOf(h, s, scroll, o->Pinned, 0, 1).overlaps(r)) return false;
  }
  if (capHot() || capPressed()) {
    DevRect strip{SatInt(std::floor((width - 138) * s)) - 1, -1, SatInt(std::ceil(width * s)) + 1,
                  SatInt(std::ceil(32 * s)) + 1};
    if (strip.overlaps(r)) return false;
  }
  return true;
}

void Window::captureSnaps(DevRect R, int bw, int bh) {
  PixelStore* px = platform_->Pixels();
  if (!px) return;
  if (!hover_.ready) {
    if (!px->Ready()) return;
    hover_.ready = true;
  }
  SnapView v = snapView();
  for (const AreaPtr& a : v.areas) {
    if (!a || a->Hidden || a->Disabled || !a->Paint || !a->Click || a == v.pressed || a == v.focused) continue;
    DevRect d = devOf(a->rect, v.scale, v.scroll, a->Pinned, 8, 1);
    if (!(d.left >= R.left && d.top >= R.top && d.right <= R.right && d.bottom <= R.bottom)) continue;
    if (!(d.left >= 0 && d.top >= 0 && d.right <= bw && d.bottom <= bh)) continue;
    int i = a == v.hot ? 1 : 0;
    auto it = hover_.snaps.find(a.get());
    if (it != hover_.snaps.end() && it->second.have[i] && it->second.dev == d) continue;
    if (!snapClear(a.get(), d, v.areas, v.hot, v.pressed, v.focused)) continue;
    hoverSnap& snap = hover_.snaps[a.get()];
    if (snap.dev != d) {
      for (uintptr_t& b : snap.bmp) {
        if (b && px->BitmapSize(b) != std::make_pair(d.w(), d.h())) {
          px->DeleteBitmap(b);
          b = 0;
        }
      }
      snap.dev = d;
      snap.have[0] = snap.have[1] = false;
    }
    if (!snap.bmp[i]) {
      snap.bmp[i] = px->CreateBitmap(d.w(), d.h());
      if (!snap.bmp[i]) continue;
    }
    px->Take(snap.bmp[i], d);
    snap.have[i] = true;
  }
}

void Window::hoverRepaint(const AreaPtr& a, int i) {
  if (!a) return;
  int scroll;
  {
    std::lock_guard lock(mu_);
    scroll = scroll_y_;
  }
  for (const Rect& h : a->Hover) RepaintRect({h.X, a->Pinned ? h.Y : h.Y - scroll, h.W, h.H});
  PixelStore* px = platform_->Pixels();
  if (chrome_ && px && platform_->HasBuffer() && hover_.ready) {
    applySnapDrops();
    SnapView v = snapView();
    auto it = hover_.snaps.find(a.get());
    DevRect d = devOf(a->rect, v.scale, v.scroll, a->Pinned, 8, 1);
    if (it != hover_.snaps.end() && it->second.have[i] && it->second.dev == d && a != v.pressed && a != v.focused &&
        snapClear(a.get(), d, v.areas, v.hot, v.pressed, v.focused)) {
      px->Put(it->second.bmp[i], d);
      platform_->Invalidate(Rect{d.left, d.top, d.right, d.bottom});
      return;
    }
  }
  hover_.rect = areaDev(*a);
  paint_.need_render.store(true);
  platform_->Invalidate(Rect{hover_.rect.left, hover_.rect.top, hover_.rect.right, hover_.rect.bottom});
}

}  // namespace numir::windowsui
