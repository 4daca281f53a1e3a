#pragma once
// Small text helpers shared by the configuration sources (not part of the component's interface).

#include <string>
#include <string_view>

#include "internal/base/time.h"

namespace numir::clientflow::detail {

// Document ids in log lines are cut to their first 19 characters.
inline std::string short19(std::string_view id) { return std::string(id.substr(0, 19)); }
inline std::string stamp(base::Time t) { return t.UTC().FormatRFC3339(); }
// Key texts in log lines are cut to their first 10 characters.
inline std::string cut10(const std::string& s) { return s.size() > 10 ? s.substr(0, 10) + "…" : s; }

}  // namespace numir::clientflow::detail
