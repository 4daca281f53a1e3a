/*
 * Converts a GUID between its fields, its 36-character text, its 16 memory bytes and a hash value,
 * and derives fixed keys from names. Parsing and derivation both read bytes big-endian into the
 * fields, so the text shows a digest's bytes in their order, while MemoryBytes reverses the first
 * three fields. The three key accessors pass a constant name to DeriveGUID on first use and return
 * the same object from then on.
 */
#include "internal/windowswfp/guid.h"

#include <cstdio>
#include <cstdlib>

#include "internal/base/crypto.h"
#include "internal/base/format.h"

namespace numir::windowswfp {

// 8-4-4-4-12 lower-case hex digits. By hand: every listing and reconciliation writes one per
// filter, and the formatter costs several times this.
std::string GUID::String() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(36, '-');
  size_t at = 0;
  // Writes the low 4 * digits bits of v, highest nibble first and zero-padded, then advances at.
  // Each ++at between calls steps over a dash that the fill in the constructor already put there.
  auto put = [&](uint64_t v, int digits) {
    for (int i = digits - 1; i >= 0; --i) out[at + static_cast<size_t>(digits - 1 - i)] = kHex[(v >> (4 * i)) & 0xF];
    at += static_cast<size_t>(digits);
  };
  put(Data1, 8);
  ++at;
  put(Data2, 4);
  ++at;
  put(Data3, 4);
  ++at;
  put(Data4[0], 2);
  put(Data4[1], 2);
  ++at;
  for (int i = 2; i < 8; ++i) put(Data4[i], 2);
  return out;
}

bool GUID::IsZero() const {
  if (Data1 != 0 || Data2 != 0 || Data3 != 0) return false;
  for (uint8_t b : Data4) {
    if (b != 0) return false;
  }
  return true;
}

std::array<uint8_t, 16> GUID::MemoryBytes() const {
  std::array<uint8_t, 16> out{};
  // Lowest byte first: 0x01234567 is stored as 67 45 23 01.
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(Data1 >> (8 * i));
  for (int i = 0; i < 2; ++i) out[4 + i] = static_cast<uint8_t>(Data2 >> (8 * i));
  for (int i = 0; i < 2; ++i) out[6 + i] = static_cast<uint8_t>(Data3 >> (8 * i));
  for (int i = 0; i < 8; ++i) out[8 + i] = Data4[i];
  return out;
}

size_t GUIDHash::operator()(const GUID& g) const {
  // The three fields land in bits 32-63, 16-31 and 0-15, so they don't overlap before Data4 is
  // mixed in.
  uint64_t h = (uint64_t{g.Data1} << 32) ^ (uint64_t{g.Data2} << 16) ^ g.Data3;
  for (uint8_t b : g.Data4) h = h * 1099511628211ull ^ b;
  return static_cast<size_t>(h ^ (h >> 29));
}

namespace {

int guidNibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<GUID> ParseGUID(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  uint8_t b[16];
  size_t at = 0;
  for (int i = 0; i < 16; ++i) {
    // The fixed length leaves room for exactly 32 digits and four dashes, so text[at + 1] stays
    // within index 35.
    if (at == 8 || at == 13 || at == 18 || at == 23) {
      if (text[at] != '-') return std::nullopt;
      ++at;
    }
    int hi = guidNibble(text[at]);
    int lo = guidNibble(text[at + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    b[i] = static_cast<uint8_t>(hi << 4 | lo);
    at += 2;
  }
  GUID g;
  g.Data1 = uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
  g.Data2 = static_cast<uint16_t>(b[4] << 8 | b[5]);
  g.Data3 = static_cast<uint16_t>(b[6] << 8 | b[7]);
  for (int i = 0; i < 8; ++i) g.Data4[i] = b[8 + i];
  return g;
}

GUID mustGUID(std::string_view text) {
  auto g = ParseGUID(text);
  if (!g) {
    std::string msg = "windowswfp: malformed GUID literal " + std::string(text);
    std::fprintf(stderr, "%s\n", msg.c_str());
    std::abort();
  }
  return *g;
}

GUID DeriveGUID(std::string_view name) {
  std::string input("NUMIR-WFP", 9);
  input.push_back('\0');
  input.append(name);
  base::Sha256Digest h = base::Sha256(std::string_view(input));
  // The version nibble 8 becomes the first digit of the third group; the line after forces the top
  // two bits of h[8] to 10.
  h[6] = static_cast<uint8_t>(0x80 | (h[6] & 0x0F));
  h[8] = static_cast<uint8_t>(0x80 | (h[8] & 0x3F));
  GUID g;
  g.Data1 = uint32_t{h[0]} << 24 | uint32_t{h[1]} << 16 | uint32_t{h[2]} << 8 | h[3];
  g.Data2 = static_cast<uint16_t>(h[4] << 8 | h[5]);
  g.Data3 = static_cast<uint16_t>(h[6] << 8 | h[7]);
  for (int i = 0; i < 8; ++i) g.Data4[i] = h[8 + i];
  return g;
}

const GUID& ProviderKey() {
  // A function-local static is built on first call, thread-safely, so static initialisers
  // elsewhere can use the key too.
  static const GUID k = DeriveGUID("provider");
  return k;
}
const GUID& SubLayerKey() {
  static const GUID k = DeriveGUID("sublayer");
  return k;
}
const GUID& BootSubLayerKey() {
  static const GUID k = DeriveGUID("boot-sublayer");
  return k;
}

}  // namespace numir::windowswfp
