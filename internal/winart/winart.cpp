/*
 * Serves icons and flags from generated tables, and supplies the case conversion that code lookups
 * share. Each table is turned into a map on the first lookup, and callers get their own copy of an
 * entry.
 */
#include "internal/winart/winart.h"

#include "internal/winart/art_gen.h"

namespace numir::winart {
namespace detail {

// Changes ASCII letters alone, independent of locale, so the bytes of UTF-8 text pass through
// intact.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return out;
}

}  // namespace detail

namespace {

using IconSet = std::map<std::string, Icon, std::less<>>;
using FlagSet = std::map<std::string, Flag, std::less<>>;

const IconSet& iconSet() {
  static const IconSet set = [] {
    IconSet s;
    for (std::size_t i = 0; i < gen::kIconCount; ++i) {
      const auto& row = gen::kIcons[i];
      s.emplace(row.name, Icon{row.size, row.source, {IconPath{false, row.d}}});
    }
    return s;
  }();
  return set;
}

const FlagSet& flagSet() {
  static const FlagSet set = [] {
    FlagSet s;
    for (std::size_t i = 0; i < gen::kFlagCount; ++i) {
      const auto& row = gen::kFlags[i];
      Flag f{512, {}};
      // A flag's paths are a contiguous slice of one shared array; copying them in sequence
      // preserves the painting order.
      for (std::size_t p = row.first; p < row.first + row.count; ++p)
        f.paths.push_back({gen::kFlagPaths[p].rgb, gen::kFlagPaths[p].d});
      s.emplace(row.code, std::move(f));
    }
    return s;
  }();
  return set;
}

}  // namespace

// The name is matched exactly, case included, unlike the code in FlagFor.
std::optional<Icon> IconByName(std::string_view name) {
  const auto& set = iconSet();
  auto it = set.find(name);
  if (it == set.end()) return std::nullopt;
  return it->second;
}

std::optional<Flag> FlagFor(std::string_view code) {
  const auto& set = flagSet();
  auto it = set.find(detail::Lower(code));
  if (it == set.end()) return std::nullopt;
  return it->second;
}

}  // namespace numir::winart
