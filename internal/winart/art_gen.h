// The generated tables of art_gen.cpp (tools/winartgen writes it).
#pragma once

#include <cstddef>
#include <cstdint>

namespace numir::winart::gen {

struct IconRow {
  const char* name;
  double size;
  const char* source;
  const char* d;
};
struct FlagPathRow {
  uint32_t rgb;
  const char* d;
};
struct FlagRow {
  const char* code;
  std::size_t first;  // into kFlagPaths
  std::size_t count;
};
struct NameRow {
  const char* code;
  const char* ru;
  const char* en;
};

extern const IconRow kIcons[];
extern const std::size_t kIconCount;
extern const FlagPathRow kFlagPaths[];
extern const FlagRow kFlags[];
extern const std::size_t kFlagCount;
extern const NameRow kNames[];
extern const std::size_t kNameCount;
// Both grids, run-length encoded and in Base64 lines.
extern const char kCountryText[];
extern const char kLandText[];

}  // namespace numir::winart::gen
