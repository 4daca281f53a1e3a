// The Direct2D resources the canvas keeps between calls: path and line geometries (factory
// resources, which outlive a lost target), the layers of each render target, cached pictures
// with their use clock, and gradient brushes. The COM calls sit behind D2dResources (Direct2D
// on Windows, recorded in tests); the keys, bounds and lifetimes are here.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/windowsui/paths.h"
#include "internal/windowsui/shared.h"

namespace numir::windowsui {

struct GradientStop {
  double Pos = 0;
  Colorref Color = 0;
  double A = 1;
};

// The identity of a cached gradient brush; lists of more than 8 stops have none.
struct GradKey {
  bool radial = false;
  std::array<float, 4> g{};
  int n = 0;
  std::array<std::array<float, 5>, 8> stops{};  // position, r, g, b, alpha
  auto operator<=>(const GradKey&) const = default;
};
std::optional<GradKey> gradKeyFor(bool radial, const std::array<float, 4>& g, const std::vector<GradientStop>& stops);

class D2dResources {
 public:
  using Handle = void*;
  virtual ~D2dResources() = default;
  // The shared window target; null when there is none.
  virtual Handle WindowTarget() = 0;
  virtual Handle PathGeometry(const Path& p) = 0;                  // null on failure
  virtual Handle LineGeometry(const std::vector<PointF>& pts) = 0;  // null on failure
  virtual Handle CreateLayer(Handle target) = 0;                   // null on failure
  // A stop collection on the target and a linear (start, end) or radial (centre, radii) brush.
  virtual Handle GradientBrush(Handle target, bool radial, const std::array<float, 4>& g,
                               const std::vector<GradientStop>& stops) = 0;
  // A compatible bitmap target of pw x ph pixels, drawing begun (cleared when transparent).
  virtual Handle BeginPicture(Handle target, int pw, int ph, bool transparent) = 0;
  // Ends drawing and takes the bitmap; null on failure.
  virtual Handle EndPicture(Handle picture_target) = 0;
  virtual void Release(Handle h) = 0;
};

// A cached picture: the target it was painted with, its bitmap, pixel size and last use.
struct d2dCache {
  D2dResources::Handle rt = nullptr, bmp = nullptr;
  int pw = 0, ph = 0;
  uint64_t used = 0;
};

class D2dCaches {
 public:
  using Handle = D2dResources::Handle;
  explicit D2dCaches(D2dResources& res) : res_(res) {}
  ~D2dCaches();
  D2dCaches(const D2dCaches&) = delete;
  D2dCaches& operator=(const D2dCaches&) = delete;
  D2dResources& res() { return res_; }

  // Geometries, built once per path or polyline (a failed path is remembered as null).
  Handle pathGeometry(const Path& p);
  Handle lineGeometry(const Polyline& l);
  size_t lineCount() const { return lines_.size(); }

  // Layers of a target, made at first need; null when making one failed.
  Handle circleLayer(Handle target);
  Handle fadeLayer(Handle target);
  Handle alphaLayer(Handle target, int depth);
  size_t alphaLayerCount(Handle target) const;

  // A gradient brush and whether the caller owns it (releases it after its one draw).
  struct Brush {
    Handle h = nullptr;
    bool owned = false;
  };
  Brush gradient(Handle target, bool on_window, bool radial, const std::array<float, 4>& g,
                 const std::vector<GradientStop>& stops);
  size_t gradientCount() const { return gradients_.size(); }

  // Cached pictures. beginPaint starts a paint of the window; picture answers the bitmap to
  // draw for the key, building it with paint(picture target) when needed; null when building
  // failed and the caller paints directly.
  void beginPaint() { paint_start_ = clock_ + 1; }
  Handle picture(const std::string& key, Handle target, int pw, int ph, bool transparent,
                 const std::function<void(Handle rt)>& paint);
  size_t pictureCount() const { return pictures_.size(); }
  bool hasPicture(const std::string& key) const { return pictures_.count(key) > 0; }

  // The render target was lost: pictures, layers and gradients go; geometries stay.
  void dropTargetResources();

 private:
  struct Layers {
    std::optional<Handle> circle, fade;
    std::vector<Handle> alpha;
  };
  void releasePicture(d2dCache& p);
  void releaseLayers(Handle target);
  void trim(const std::string& keep);

  D2dResources& res_;
  std::map<std::pair<uint64_t, bool>, Handle> paths_;
  std::map<uint64_t, Handle> lines_;
  std::map<Handle, Layers> layers_;
  std::map<GradKey, Handle> gradients_;
  std::map<std::string, d2dCache> pictures_;
  uint64_t clock_ = 0, paint_start_ = 0;
};

}  // namespace numir::windowsui
