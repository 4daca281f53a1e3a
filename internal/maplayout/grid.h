// Grid mode's solver: ordered points onto free cells 34 px wide and one row high, keeping the
// top-to-bottom order between rows and the left-to-right order within a row, as close to the
// points as exact 64-bit costs can say.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/maplayout/spread.h"
#include "internal/windowsui/shared.h"

namespace numir::maplayout {

struct gridIn {
  std::vector<windowsui::PointF> pts;
  std::vector<std::string> codes;
  windowsui::RectF area;
  std::vector<windowsui::RectF> obst;
  int cellH = 0;
};

struct gridOut {
  bool ok = false;
  std::vector<windowsui::PointF> p;
  std::vector<int> row, col;
  int64_t cost = 0;
  std::array<int, 2> anchor{};
  // The work the solve spent, and whether it ran out (the answer is then its best so far).
  int64_t work = 0;
  bool spent = false;
};

inline constexpr int64_t kGridInf = (int64_t{1} << 61) - 1;
// Points and the area are clamped to this before any squaring.
inline constexpr int64_t kGridClamp = 1000000;
// At most this many columns and rows are laid: the door area of the largest window holds
// fewer than 50 of either.
inline constexpr int kGridMaxCells = 128;

// The solve's work: each row's cost tables, the relaxed bounds and every row matching tried,
// charged by their cells. Once spent the best layout found so far is the answer (none when
// the origins' bounds were not all taken yet).
inline constexpr int64_t kGridWork = 1200000;
gridOut gridLayoutOn(const std::optional<std::array<int, 2>>& anchor, const gridIn& in);
gridOut gridLayoutOn(const std::optional<std::array<int, 2>>& anchor, const gridIn& in, workBudget& work);

}  // namespace numir::maplayout
