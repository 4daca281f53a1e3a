// The JSON reader's error text for documents that carry secrets: a syntax error quotes the
// offending input byte, which may be a byte of a key, so that byte is left out and only
// the kind of fault stays ("invalid character in string literal").
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace numir::base::json {

inline std::string TextWithoutInput(const Error& err) {
  constexpr std::string_view kPrefix = "invalid character ";
  std::string_view m = err.message();
  if (!m.starts_with(kPrefix) || m.size() <= kPrefix.size() || m[kPrefix.size()] != '\'') return std::string(m);
  size_t j = kPrefix.size() + 1;
  if (j < m.size() && m[j] == '\\') j += 2;
  size_t close = m.find('\'', j);
  if (close == std::string_view::npos) return "invalid character";
  return "invalid character" + std::string(m.substr(close + 1));
}

}  // namespace numir::base::json
