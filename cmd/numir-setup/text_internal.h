// Small text and path helpers the installer's sources share.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace numir::setup::detail {

// Only the letters A to Z change. Bytes of UTF-8 Cyrillic pass through, so names that differ only
// in the case of Cyrillic letters still compare unequal.
inline std::string LowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A path that ends in a separator gives an empty name: "a\b\" has nothing after its last
// backslash.
inline std::string BaseOf(std::string_view path) {
  size_t at = path.find_last_of("\\/");
  return std::string(at == std::string_view::npos ? path : path.substr(at + 1));
}

// The separator itself is dropped, so the parent of "C:\NUMIR" is "C:" and not "C:\".
inline std::string ParentOf(std::string_view path) {
  size_t at = path.find_last_of("\\/");
  return at == std::string_view::npos ? std::string() : std::string(path.substr(0, at));
}

inline std::string Trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  size_t b = 0, e = s.size();
  while (b < e && space(s[b])) ++b;
  while (e > b && space(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

// The non-empty lines of a marker or manifest, each trimmed.
inline std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> out;
  size_t at = 0;
  // The bound includes size() so that text ending in a newline makes one last pass, finds an empty
  // line, drops it and breaks.
  while (at <= text.size()) {
    size_t nl = text.find('\n', at);
    std::string line = Trim(text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at));
    if (!line.empty()) out.push_back(std::move(line));
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  return out;
}

}  // namespace numir::setup::detail
