// Address prefixes in the split-routing code's own small form, with lenient text
// readers, a full-form writer (IPv6 never shortened with "::", so any platform reader
// takes it back), the containment tests the split plan needs, and the prefix-list reader
// every list of the component goes through.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace numir::splitcore {

// A bare address: 4 bytes (IPv4) or 16 bytes (IPv6) in network order. The default value
// holds no bytes.
class Address {
 public:
  Address() = default;
  // Any length other than 4 or 16 gives none.
  static std::optional<Address> FromBytes(std::span<const uint8_t> b);
  static Address V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);

  size_t size() const { return len_; }
  const uint8_t* data() const { return b_.data(); }
  uint8_t operator[](size_t i) const { return b_[i]; }
  uint8_t& operator[](size_t i) { return b_[i]; }
  std::span<const uint8_t> bytes() const { return {b_.data(), len_}; }

  // Unsigned lexicographic order of the byte sequences (a shorter sequence that is a
  // head of the other sorts first).
  std::strong_ordering operator<=>(const Address& o) const;
  bool operator==(const Address& o) const;

 private:
  std::array<uint8_t, 16> b_{};
  uint8_t len_ = 0;
};

struct Prefix {
  Address Addr;  // the network address
  int Bits = 0;  // 0 to Width()

  bool V6() const { return Addr.size() == 16; }
  int Width() const { return static_cast<int>(Addr.size()) * 8; }
  // False when the address length differs; otherwise whether the first Bits bits agree.
  bool ContainsIP(const Address& ip) const;
  // False when the lengths differ or o is shorter; otherwise whether the first Bits bits agree.
  bool ContainsPrefix(const Prefix& o) const;
  // False when the lengths differ; otherwise whether the first min(Bits, o.Bits) bits agree.
  bool Overlaps(const Prefix& o) const;
  bool Equal(const Prefix& o) const;
  // The lower and upper halves one bit longer; none at full width, where no half exists.
  std::optional<std::pair<Prefix, Prefix>> Halves() const;
  // 192.0.2.0/24, or eight lower-case hexadecimal groups: 2001:db8:0:0:0:0:0:0/32.
  std::string String() const;
  // The de-duplication key: the address bytes in hexadecimal, '/', the bit count.
  std::string key() const;

  bool operator==(const Prefix& o) const { return Equal(o); }
};

// An ordered list of prefixes; may mix families and hold duplicates.
using Policy = std::vector<Prefix>;

// Reads an IPv4 or IPv6 address: white space trimmed, a zone dropped, signs and leading
// zeros in the parts accepted. None when the text does not read.
std::optional<Address> ParseAddr(std::string_view text);
// Reads "address/bits" with the host bits cleared.
std::optional<Prefix> ParsePrefix(std::string_view text);
// A copy of the address with every bit beyond the count cleared.
Prefix NewPrefix(const Address& addr, int bits);

struct ParsedList {
  Policy prefixes;  // in text order
  int unreadable = 0;
};
// Reads a prefix list: one prefix a line, '#' comments, blank lines, CR LF / LF / CR ends.
// A line that does not read is counted and skipped, never an error.
ParsedList Parse(std::string_view text);

// The two default routes.
const Prefix& DefaultV4();
const Prefix& DefaultV6();

}  // namespace numir::splitcore
