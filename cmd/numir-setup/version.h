// The installer's version comparison and its reading of switch values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace numir::setup {

// The numbers of a version text: blanks trimmed, one leading "v" dropped, cut at the first
// "-", "+" or blank, split at "."; a part that is no decimal integer counts as 0.
std::vector<int64_t> versionParts(std::string_view v);
// -1, 0 or 1 as a is older than, equal to or newer than b; a missing part counts as 0.
int cmpVersion(std::string_view a, std::string_view b);

// A switch's value: the argument after one equal to the name (case folded), or the rest of
// one that begins with the name and "=", double quotes at either end stripped; the default
// when none qualifies.
std::string argValue(const std::vector<std::string>& args, std::string_view name, std::string_view def);

}  // namespace numir::setup
