// The service's own check of a routing overlay at the time of use: header digest,
// prefix count and widths, and the address limits. It never errs; a refusal is a word.
#pragma once

#include <string>
#include <string_view>

#include "internal/splitcore/limits.h"
#include "internal/splitcore/prefix.h"

namespace numir::splitcore {

inline constexpr int kOverlayMaxPrefixes = 1500;
inline constexpr int kOverlayNarrowestV4 = 8;
inline constexpr int kOverlayNarrowestV6 = 16;

struct OverlayCheck {
  Policy prefixes;  // in body order, duplicates kept; empty on refusal
  bool passed = false;
  // "header", "sha", "empty", "wide", "count", or a word of CheckLimits; "" on success.
  std::string why;
};

OverlayCheck parseOverlayWhy(std::string_view text);
OverlayCheck parseOverlayWhy(std::string_view text, const Limits& limits);

struct OverlayResult {
  Policy prefixes;
  bool passed = false;
};
OverlayResult ParseOverlay(std::string_view text);

}  // namespace numir::splitcore
