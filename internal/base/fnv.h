// The 64-bit and 32-bit FNV-1a hashes (Fowler/Noll/Vo): a fast, non-cryptographic spread of bytes.
#pragma once

#include <cstdint>
#include <string_view>

namespace numir::base {

inline constexpr uint64_t kFnv64OffsetBasis = 0xcbf29ce484222325ull;
inline constexpr uint64_t kFnv64Prime = 0x100000001b3ull;

// Continues a hash over more bytes; start from kFnv64OffsetBasis.
constexpr uint64_t Fnv1a64Update(uint64_t h, std::string_view data) {
  for (char c : data) {
    h ^= static_cast<uint8_t>(c);
    h *= kFnv64Prime;
  }
  return h;
}

constexpr uint64_t Fnv1a64(std::string_view data) { return Fnv1a64Update(kFnv64OffsetBasis, data); }

inline constexpr uint32_t kFnv32OffsetBasis = 2166136261u;
inline constexpr uint32_t kFnv32Prime = 16777619u;

constexpr uint32_t Fnv1a32(std::string_view data) {
  uint32_t h = kFnv32OffsetBasis;
  for (char c : data) {
    h ^= static_cast<uint8_t>(c);
    h *= kFnv32Prime;
  }
  return h;
}

}  // namespace numir::base
