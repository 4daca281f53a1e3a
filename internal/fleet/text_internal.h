#pragma once
// Small text helpers shared by the fleet sources (not part of the component's interface).

#include <string>
#include <string_view>

#include "internal/base/time.h"

namespace numir::fleet::detail {

inline std::string Stamp(base::Time t) { return t.UTC().FormatRFC3339(); }
inline std::string Head(std::string_view s, size_t n) { return std::string(s.substr(0, n)); }

}  // namespace numir::fleet::detail
