// Vector paths of icons and flags, kept polylines, and the geometry caches behind them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "internal/windowsui/shared.h"

namespace numir::windowsui {

// A parsed path: commands 'M', 'L', 'C', 'Z' and their operands in order.
struct Path {
  std::vector<uint8_t> ops;
  std::vector<float> pts;
  bool EvenOdd = false;

  // Visits the commands in order with their operands (2 for M and L, 6 for C, none for Z).
  void Walk(const std::function<void(uint8_t op, std::span<const float> args)>& fn) const;
  // The key of its cached geometry: given at construction, shared by copies, never reused.
  uint64_t serial() const { return serial_; }

 private:
  uint64_t serial_ = NextSerial();
  static uint64_t NextSerial();
  friend class Polyline;
};

// Null when the text is not a path string.
std::shared_ptr<Path> ParsePath(std::string_view text);

// One figure of a path's geometry: a start point, then segments of 1 (line) or 3 (cubic)
// points. Every figure of a filled path is closed.
struct Figure {
  PointF start;
  std::vector<std::vector<PointF>> segs;
  bool closed = true;
  bool operator==(const Figure&) const = default;
};
std::vector<Figure> pathFigures(const Path& p);

// A polyline whose geometry is built at its first stroke and kept; its points do not change.
class Polyline {
 public:
  explicit Polyline(std::vector<PointF> pts) : pts_(std::move(pts)), serial_(Path::NextSerial()) {}
  const std::vector<PointF>& pts() const { return pts_; }
  uint64_t serial() const { return serial_; }

 private:
  std::vector<PointF> pts_;
  uint64_t serial_;
};
std::shared_ptr<Polyline> NewPolyline(std::vector<PointF> pts);

}  // namespace numir::windowsui
