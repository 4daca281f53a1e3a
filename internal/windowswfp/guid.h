// The Windows GUID layout and the name-based keys of our own platform objects.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace numir::windowswfp {

struct GUID {
  uint32_t Data1 = 0;
  uint16_t Data2 = 0;
  uint16_t Data3 = 0;
  std::array<uint8_t, 8> Data4{};

  // "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", lower-case.
  std::string String() const;
  bool IsZero() const;
  // The 16 bytes as the platform holds them in memory: the first three fields little-endian.
  std::array<uint8_t, 16> MemoryBytes() const;

  auto operator<=>(const GUID&) const = default;
};

struct GUIDHash {
  size_t operator()(const GUID& g) const;
};

// Reads the text form above (either case); none unless all eleven fields are there.
std::optional<GUID> ParseGUID(std::string_view text);
// For constant keys only: a malformed literal stops the program.
GUID mustGUID(std::string_view text);
// SHA-256 over "NUMIR-WFP", a zero byte and the name; version and variant bits set.
GUID DeriveGUID(std::string_view name);

// The keys of our provider and of the two sublayers.
const GUID& ProviderKey();
const GUID& SubLayerKey();
const GUID& BootSubLayerKey();

}  // namespace numir::windowswfp
