// The Direct2D device layer's own logic: one start-up attempt per process, the shared render
// target with its recovery from a lost device, the stroke-style cache and the resources bound
// to the target. The COM calls sit behind D2DApi (Direct2D on Windows, recorded in tests).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "internal/windowsui/canvas.h"
#include "internal/windowsui/resources.h"

namespace numir::windowsui {

inline constexpr int32_t kD2DErrRecreateTarget = int32_t(0x8899000C);

struct StrokeProps {
  bool round_start = true, round_end = true;
  bool dashed = false;
  float dash = 0, gap = 0;  // in stroke widths
};

class D2DApi {
 public:
  using Handle = void*;
  virtual ~D2DApi() = default;
  // D2D1CreateFactory and DWriteCreateFactory can be bound from their libraries.
  virtual bool BindProcedures() = 0;
  virtual bool CreateD2DFactory() = 0;
  virtual bool CreateDWriteFactory() = 0;
  virtual void ReleaseFactories() = 0;
  virtual Handle CreateStrokeStyle(const StrokeProps& p) = 0;  // null on failure
  virtual void ReleaseStrokeStyle(Handle h) = 0;
  // The DC render target and its solid brush; false on failure (nothing is kept).
  virtual bool CreateTarget() = 0;
  virtual void ReleaseTarget() = 0;
  virtual bool BindDC(uintptr_t dc, int l, int t, int r, int b) = 0;
  virtual void BeginDraw() = 0;
  virtual int32_t EndDraw() = 0;
  virtual Handle CreateCustomTextParams() = 0;  // null on failure
  virtual void SetTextParams(Handle params) = 0;  // null: the defaults
  virtual void SetTransform(const Canvas& c) = 0;
  virtual void Release(Handle h) = 0;  // a resource bound to the target
};

class D2DLayer {
 public:
  explicit D2DLayer(D2DApi& api) : api_(api) {}
  ~D2DLayer();

  void d2dInit();
  bool available() const { return available_; }
  bool d2dCreateRT();
  bool d2dBeginRect(Canvas& c, uintptr_t dc, int l, int t, int r, int b);
  void d2dTextParams(bool chrome);
  void d2dEnd(Canvas& c);
  void d2dDropTargetResources();
  D2DApi::Handle d2dStroke(double width, double dash, double gap);
  D2DApi::Handle d2dCapStroke(bool round_start, bool round_end);
  D2DApi::Handle defaultStroke() const { return default_stroke_; }
  bool hasTarget() const { return has_target_; }
  size_t strokeCount() const { return strokes_.size(); }
  // The next EndDraw reports a lost target, as a device loss would.
  void FailNextEndDrawForTesting() { fail_next_end_ = true; }

  // The canvas's kept resources: a paint's start is their pictures' paint start, and a lost
  // target drops what was bound to it.
  D2dCaches* caches = nullptr;

 private:
  D2DApi& api_;
  std::mutex init_mu_;
  bool tried_ = false, available_ = false;
  bool has_target_ = false;
  D2DApi::Handle default_stroke_ = nullptr;
  D2DApi::Handle custom_params_ = nullptr;
  bool custom_params_tried_ = false;
  bool fail_next_end_ = false;
  std::map<std::pair<int32_t, int32_t>, D2DApi::Handle> strokes_;
};

}  // namespace numir::windowsui
