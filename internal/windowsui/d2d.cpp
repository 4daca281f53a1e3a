/*
 * Owns the life of Direct2D drawing: it sets up on first use, opens and closes each paint, and
 * starts again with a new target when the old one is lost. A paint is d2dBeginRect, drawing, then
 * d2dEnd, the latter only if the first returned true. Stroke styles survive a lost target, whereas
 * the caches drop what belongs to it.
 */
#include "internal/windowsui/d2d.h"

#include <cmath>

namespace numir::windowsui {

namespace {
// Converting NaN or an out-of-range double to an integer is undefined, so these get fixed values.
int32_t KeyPart(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 2147483647.0) return INT32_MAX;
  if (v <= -2147483648.0) return INT32_MIN;
  return int32_t(v);
}
}  // namespace

// A failed setup has already released its parts. Otherwise what hangs on the target or the
// factories goes before them.
D2DLayer::~D2DLayer() {
  if (!available_) return;
  d2dDropTargetResources();
  for (auto& [k, h] : strokes_) api_.ReleaseStrokeStyle(h);
  if (custom_params_) api_.Release(custom_params_);
  if (has_target_) api_.ReleaseTarget();
  api_.ReleaseStrokeStyle(default_stroke_);
  api_.ReleaseFactories();
}

void D2DLayer::d2dInit() {
  std::lock_guard lock(init_mu_);
  if (tried_) return;
  // Set before the attempt, so a failure is final and later paints do not retry it. Each failing
  // step releases what came before.
  tried_ = true;
  if (!api_.BindProcedures()) return;
  if (!api_.CreateD2DFactory()) return;
  if (!api_.CreateDWriteFactory()) {
    api_.ReleaseFactories();
    return;
  }
  default_stroke_ = api_.CreateStrokeStyle(StrokeProps{});
  if (!default_stroke_) {
    api_.ReleaseFactories();
    return;
  }
  if (!d2dCreateRT()) {
    api_.ReleaseStrokeStyle(default_stroke_);
    default_stroke_ = nullptr;
    api_.ReleaseFactories();
    return;
  }
  available_ = true;
}

bool D2DLayer::d2dCreateRT() {
  has_target_ = api_.CreateTarget();
  return has_target_;
}

bool D2DLayer::d2dBeginRect(Canvas& c, uintptr_t dc, int l, int t, int r, int b) {
  d2dInit();
  if (!available_) return false;
  // The target is missing after a loss in d2dEnd, and is made again here.
  if (!has_target_ && !d2dCreateRT()) return false;
  if (!api_.BindDC(dc, l, t, r, b)) return false;
  api_.BeginDraw();
  if (caches) caches->beginPaint();
  c.BeginD2D(l, t);
  api_.SetTransform(c);
  return true;
}

void D2DLayer::d2dTextParams(bool chrome) {
  if (!chrome) {
    api_.SetTextParams(nullptr);
    return;
  }
  if (!custom_params_tried_) {
    custom_params_tried_ = true;
    custom_params_ = api_.CreateCustomTextParams();
  }
  if (custom_params_) api_.SetTextParams(custom_params_);
}

void D2DLayer::d2dEnd(Canvas& c) {
  c.EndD2D();
  int32_t hr = api_.EndDraw();
  if (fail_next_end_) {
    fail_next_end_ = false;
    hr = kD2DErrRecreateTarget;
  }
  if (hr == kD2DErrRecreateTarget) {
    // The cached resources belong to the target, so they are dropped while it still exists.
    d2dDropTargetResources();
    api_.ReleaseTarget();
    has_target_ = false;
  }
}

void D2DLayer::d2dDropTargetResources() {
  if (caches) caches->dropTargetResources();
}

D2DApi::Handle D2DLayer::d2dStroke(double width, double dash, double gap) {
  if (!(dash > 0) || !(width > 0)) return default_stroke_;
  // Dashes are measured in stroke widths, and the key holds thousandths: width 2, dash 3 and gap 2
  // give 1500 and 1000.
  std::pair<int32_t, int32_t> key{KeyPart(dash / width * 1000), KeyPart(gap / width * 1000)};
  if (auto it = strokes_.find(key); it != strokes_.end()) return it->second;
  StrokeProps p;
  p.dashed = true;
  p.dash = float(dash / width);
  p.gap = float(gap / width);
  D2DApi::Handle h = api_.CreateStrokeStyle(p);
  // The default is not stored, so it is not released twice and the next call tries again.
  if (!h) return default_stroke_;
  strokes_[key] = h;
  return h;
}

D2DApi::Handle D2DLayer::d2dCapStroke(bool round_start, bool round_end) {
  if (round_start && round_end) return default_stroke_;
  // Shares the map with the dashes, whose first part is never negative, so -1 cannot collide.
  // Round at the start only gives {-1, 1}.
  std::pair<int32_t, int32_t> key{-1, (round_start ? 1 : 0) | (round_end ? 2 : 0)};
  if (auto it = strokes_.find(key); it != strokes_.end()) return it->second;
  StrokeProps p;
  p.round_start = round_start;
  p.round_end = round_end;
  D2DApi::Handle h = api_.CreateStrokeStyle(p);
  if (!h) return default_stroke_;
  strokes_[key] = h;
  return h;
}

}  // namespace numir::windowsui
