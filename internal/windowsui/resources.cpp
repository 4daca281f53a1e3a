/*
 * Answers requests for Direct2D objects from maps and creates the missing ones through res_, which
 * must outlive this object. The maps own what they hold until a bound, a size change, a lost
 * target or the destructor releases it. Painting a picture makes a target of its own, which may
 * gain entries in layers_, so the two are released together. A clock advanced by picture and
 * compared with the mark left by beginPaint decides which pictures may be evicted. Handles given
 * out are borrowed, except a gradient marked as owned.
 */
#include "internal/windowsui/resources.h"

#include <algorithm>

namespace numir::windowsui {

namespace {
constexpr size_t kLineCacheBound = 64, kGradientCacheBound = 64, kPictureTrimAt = 7;
}

std::optional<GradKey> gradKeyFor(bool radial, const std::array<float, 4>& g, const std::vector<GradientStop>& stops) {
  if (stops.size() > 8) return std::nullopt;
  GradKey k;
  k.radial = radial;
  k.g = g;
  k.n = int(stops.size());
  for (size_t i = 0; i < stops.size(); ++i) {
    const auto& s = stops[i];
    // Colorref has red in its low byte: 0x0000FF gives r 1, g 0, b 0. Slots past n stay zero, so
    // the defaulted comparison can run over the whole array.
    k.stops[i] = {float(s.Pos), float(s.Color & 0xFF) / 255.f, float((s.Color >> 8) & 0xFF) / 255.f,
                  float((s.Color >> 16) & 0xFF) / 255.f, float(ClampAlpha(s.A))};
  }
  return k;
}

D2dCaches::~D2dCaches() {
  dropTargetResources();
  for (auto& [k, h] : paths_)
    if (h) res_.Release(h);
  // No null check is needed here, since lineGeometry stores only geometries that were made.
  for (auto& [k, h] : lines_) res_.Release(h);
}

D2dCaches::Handle D2dCaches::pathGeometry(const Path& p) {
  // The fill rule is part of the key: one serial seen with both EvenOdd values gets two
  // geometries.
  std::pair<uint64_t, bool> key{p.serial(), p.EvenOdd};
  if (auto it = paths_.find(key); it != paths_.end()) return it->second;
  Handle h = res_.PathGeometry(p);
  paths_[key] = h;
  return h;
}

D2dCaches::Handle D2dCaches::lineGeometry(const Polyline& l) {
  if (auto it = lines_.find(l.serial()); it != lines_.end()) return it->second;
  Handle h = res_.LineGeometry(l.pts());
  // A failure is not stored, so the next call tries again.
  if (!h) return nullptr;
  // With 64 entries held, the next new polyline releases them all and becomes the sole entry. Line
  // handles from earlier calls are then dead.
  if (lines_.size() >= kLineCacheBound) {
    for (auto& [k, g] : lines_) res_.Release(g);
    lines_.clear();
  }
  lines_[l.serial()] = h;
  return h;
}

D2dCaches::Handle D2dCaches::circleLayer(Handle target) {
  auto& l = layers_[target];
  // An optional that holds null marks a failed creation, which is not retried until the target's
  // entry is erased.
  if (!l.circle) l.circle = res_.CreateLayer(target);
  return *l.circle;
}

D2dCaches::Handle D2dCaches::fadeLayer(Handle target) {
  auto& l = layers_[target];
  if (!l.fade) l.fade = res_.CreateLayer(target);
  return *l.fade;
}

// Depth counts from 0, so depth 2 on a fresh target makes three layers. A failed one keeps its
// slot as null.
D2dCaches::Handle D2dCaches::alphaLayer(Handle target, int depth) {
  if (depth < 0) return nullptr;
  auto& l = layers_[target];
  while (l.alpha.size() <= size_t(depth)) l.alpha.push_back(res_.CreateLayer(target));
  return l.alpha[size_t(depth)];
}

size_t D2dCaches::alphaLayerCount(Handle target) const {
  auto it = layers_.find(target);
  return it == layers_.end() ? 0 : it->second.alpha.size();
}

D2dCaches::Brush D2dCaches::gradient(Handle target, bool on_window, bool radial, const std::array<float, 4>& g,
                                     const std::vector<GradientStop>& stops) {
  std::optional<GradKey> key;
  // The key does not name the target, so brushes for picture targets must stay out of the shared
  // map.
  if (on_window) key = gradKeyFor(radial, g, stops);
  if (!key) return {res_.GradientBrush(target, radial, g, stops), true};
  if (auto it = gradients_.find(*key); it != gradients_.end()) return {it->second, false};
  Handle h = res_.GradientBrush(target, radial, g, stops);
  if (!h) return {};
  if (gradients_.size() >= kGradientCacheBound) {
    for (auto& [k, b] : gradients_) res_.Release(b);
    gradients_.clear();
  }
  gradients_[*key] = h;
  return {h, false};
}

void D2dCaches::releaseLayers(Handle target) {
  auto it = layers_.find(target);
  if (it == layers_.end()) return;
  auto& l = it->second;
  if (l.circle && *l.circle) res_.Release(*l.circle);
  if (l.fade && *l.fade) res_.Release(*l.fade);
  for (Handle h : l.alpha)
    if (h) res_.Release(h);
  layers_.erase(it);
}

void D2dCaches::releasePicture(d2dCache& p) {
  // Its layers go with its target, so that a target made later at the same address starts
  // without them.
  if (p.rt) releaseLayers(p.rt);
  if (p.bmp) res_.Release(p.bmp);
  if (p.rt) res_.Release(p.rt);
  p = {};
}

D2dCaches::Handle D2dCaches::picture(const std::string& key, Handle target, int pw, int ph, bool transparent,
                                     const std::function<void(Handle rt)>& paint) {
  ++clock_;
  if (auto it = pictures_.find(key); it != pictures_.end()) {
    d2dCache& p = it->second;
    // A hit compares only the key and pixel size and does not run paint, so whatever changes the
    // image must change the key.
    if (p.bmp && p.rt && p.pw == pw && p.ph == ph) {
      p.used = clock_;
      return p.bmp;
    }
    releasePicture(p);
    pictures_.erase(it);
  }
  Handle rt = res_.BeginPicture(target, pw, ph, transparent);
  if (!rt) return nullptr;
  paint(rt);
  Handle bmp = res_.EndPicture(rt);
  // Painting may have made layers for rt, so they go before it does. Nothing is cached, and the
  // next call builds again.
  if (!bmp) {
    releaseLayers(rt);
    res_.Release(rt);
    return nullptr;
  }
  pictures_[key] = d2dCache{rt, bmp, pw, ph, clock_};
  trim(key);
  return bmp;
}

void D2dCaches::trim(const std::string& keep) {
  while (pictures_.size() >= kPictureTrimAt) {
    auto oldest = pictures_.end();
    for (auto it = pictures_.begin(); it != pictures_.end(); ++it) {
      // Pictures used since beginPaint stay, even above the bound, because their bitmaps may still
      // be in use. If beginPaint left 11, a picture last used at 10 can go and one used at 11
      // cannot.
      if (it->first == keep || it->second.used >= paint_start_) continue;
      if (oldest == pictures_.end() || it->second.used < oldest->second.used) oldest = it;
    }
    if (oldest == pictures_.end()) return;
    releasePicture(oldest->second);
    pictures_.erase(oldest);
  }
}

// Pictures go first and take their own layers along; the loop over layers_ then releases those of
// the remaining targets.
void D2dCaches::dropTargetResources() {
  for (auto& [k, p] : pictures_) releasePicture(p);
  pictures_.clear();
  while (!layers_.empty()) releaseLayers(layers_.begin()->first);
  for (auto& [k, b] : gradients_) res_.Release(b);
  gradients_.clear();
}

}  // namespace numir::windowsui
