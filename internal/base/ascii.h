// ASCII letter case and trimming for protocol words, keys, identifiers and digests: only
// 'A' to 'Z' change case and only the bytes named are trimmed; every other byte, UTF-8
// included, passes unchanged (TrimSpace is the Unicode trim).
#pragma once

#include <string>
#include <string_view>

namespace numir::base {

inline char LowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string LowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerASCII(c);
  return out;
}

inline char UpperASCII(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

inline std::string UpperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = UpperASCII(c);
  return out;
}

// Equal under ASCII case folding alone (no K-for-Kelvin folds).
inline bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerASCII(a[i]) != LowerASCII(b[i])) return false;
  }
  return true;
}

// Without the leading and trailing bytes that are in cutset.
inline std::string_view TrimLeft(std::string_view s, std::string_view cutset) {
  size_t b = s.find_first_not_of(cutset);
  return b == std::string_view::npos ? std::string_view() : s.substr(b);
}
inline std::string_view TrimRight(std::string_view s, std::string_view cutset) {
  size_t e = s.find_last_not_of(cutset);
  return e == std::string_view::npos ? std::string_view() : s.substr(0, e + 1);
}
inline std::string_view Trim(std::string_view s, std::string_view cutset) { return TrimRight(TrimLeft(s, cutset), cutset); }

// The white space of C's isspace: space, tab, line feed, vertical tab, form feed, return.
inline constexpr std::string_view kASCIISpace = " \t\n\v\f\r";
inline std::string_view TrimASCIISpace(std::string_view s) { return Trim(s, kASCIISpace); }

}  // namespace numir::base
