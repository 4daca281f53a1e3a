// Geometry records of the toolkit, in logical pixels.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

namespace numir::windowsui {

using Colorref = uint32_t;  // 0x00BBGGRR

struct RectF {
  double X = 0, Y = 0, W = 0, H = 0;
  bool operator==(const RectF&) const = default;
};

struct PointF {
  double X = 0, Y = 0;
  bool operator==(const PointF&) const = default;
};

struct Rect {
  int X = 0, Y = 0, W = 0, H = 0;
  bool operator==(const Rect&) const = default;

  RectF F() const { return {double(X), double(Y), double(W), double(H)}; }
  bool empty() const { return W < 1 || H < 1; }
  Rect Union(const Rect& o) const;
  Rect Inset(int d) const { return {X + d, Y + d, W - 2 * d, H - 2 * d}; }
  bool Intersects(const Rect& o) const {
    return X < o.X + o.W && o.X < X + W && Y < o.Y + o.H && o.Y < Y + H;
  }
  bool contains(int x, int y) const { return X <= x && x < X + W && Y <= y && y < Y + H; }
};

// A double to int that is always defined: NaN is 0 and values past
// the range of int saturate, so no conversion is undefined.
inline int SatInt(double v) {
  if (std::isnan(v)) return 0;
  if (v >= double(std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
  if (v <= double(std::numeric_limits<int>::min())) return std::numeric_limits<int>::min();
  return int(v);
}

// Alpha clamped to 0..1; NaN counts as 0.
inline double ClampAlpha(double a) {
  if (std::isnan(a) || a <= 0) return 0;
  return a >= 1 ? 1 : a;
}

}  // namespace numir::windowsui
