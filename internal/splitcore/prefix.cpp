#include "internal/splitcore/prefix.h"

#include <algorithm>
#include <cstring>

#include "internal/base/encoding.h"
#include "internal/base/trim_space.h"

namespace numir::splitcore {

std::optional<Address> Address::FromBytes(std::span<const uint8_t> b) {
  if (b.size() != 4 && b.size() != 16) return std::nullopt;
  Address a;
  std::copy(b.begin(), b.end(), a.b_.begin());
  a.len_ = static_cast<uint8_t>(b.size());
  return a;
}

Address Address::V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  const uint8_t raw[4] = {a, b, c, d};
  return *FromBytes(raw);
}

std::strong_ordering Address::operator<=>(const Address& o) const {
  size_t n = std::min(len_, o.len_);
  int c = n == 0 ? 0 : std::memcmp(b_.data(), o.b_.data(), n);
  if (c != 0) return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
  return len_ <=> o.len_;
}

bool Address::operator==(const Address& o) const {
  return len_ == o.len_ && std::memcmp(b_.data(), o.b_.data(), len_) == 0;
}

namespace {

// Whether the first n bits of two addresses of equal length agree.
bool SameHead(const Address& a, const Address& b, int n) {
  size_t i = 0;
  for (; n >= 8; n -= 8, ++i) {
    if (a[i] != b[i]) return false;
  }
  if (n <= 0) return true;
  uint8_t mask = static_cast<uint8_t>(0xff << (8 - n));
  return (a[i] & mask) == (b[i] & mask);
}

// An integer as the reference strconv.ParseInt reads one: optional sign, digits of the
// base only (no "0x"), any number of leading zeros, within the signed range of bits.
std::optional<int64_t> ParseInteger(std::string_view s, int base, int bits) {
  if (s.empty()) return std::nullopt;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  const uint64_t limit = uint64_t{1} << (bits - 1);  // |min|; max is limit - 1
  uint64_t v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return std::nullopt;
    if (v > (limit - d) / base) return std::nullopt;  // v * base + d would pass limit
    v = v * base + d;
  }
  if (!neg && v > limit - 1) return std::nullopt;
  return neg ? -static_cast<int64_t>(v - 1) - 1 : static_cast<int64_t>(v);
}

std::vector<std::string_view> SplitAll(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

std::optional<std::array<uint8_t, 4>> ParseV4(std::string_view s) {
  std::vector<std::string_view> parts = SplitAll(s, '.');
  if (parts.size() != 4) return std::nullopt;
  std::array<uint8_t, 4> out{};
  for (size_t i = 0; i < 4; ++i) {
    std::optional<int64_t> v = ParseInteger(parts[i], 10, 64);
    if (!v || *v < 0 || *v > 255) return std::nullopt;
    out[i] = static_cast<uint8_t>(*v);
  }
  return out;
}

std::optional<Address> ParseV6(std::string_view text) {
  std::string s(text);
  std::optional<std::array<uint8_t, 4>> tail;
  size_t c = s.rfind(':');
  size_t d = s.find('.');
  if (c != std::string::npos && d != std::string::npos && d > c) {
    tail = ParseV4(std::string_view(s).substr(c + 1));
    if (!tail) return std::nullopt;
    s = s.substr(0, c + 1) + "0:0";
  }
  std::vector<std::string_view> groups;
  size_t dbl = s.find("::");
  if (dbl == std::string::npos) {
    groups = SplitAll(s, ':');
    if (groups.size() != 8) return std::nullopt;
  } else {
    auto nonempty = [](std::string_view part) {
      std::vector<std::string_view> out;
      for (std::string_view p : SplitAll(part, ':')) {
        if (!p.empty()) out.push_back(p);
      }
      return out;
    };
    std::string_view all(s);
    std::vector<std::string_view> head = nonempty(all.substr(0, dbl));
    std::vector<std::string_view> rest = nonempty(all.substr(dbl + 2));
    if (head.size() + rest.size() > 8) return std::nullopt;
    groups = head;
    groups.resize(8 - rest.size(), "0");
    groups.insert(groups.end(), rest.begin(), rest.end());
  }
  std::array<uint8_t, 16> b{};
  for (size_t i = 0; i < 8; ++i) {
    std::optional<int64_t> v = ParseInteger(groups[i], 16, 32);
    if (!v || *v < 0 || *v > 0xffff) return std::nullopt;
    b[2 * i] = static_cast<uint8_t>(*v >> 8);
    b[2 * i + 1] = static_cast<uint8_t>(*v);
  }
  if (tail) std::copy(tail->begin(), tail->end(), b.begin() + 12);
  return Address::FromBytes(b);
}

}  // namespace

bool Prefix::ContainsIP(const Address& ip) const {
  return ip.size() == Addr.size() && SameHead(Addr, ip, Bits);
}

bool Prefix::ContainsPrefix(const Prefix& o) const {
  return o.Addr.size() == Addr.size() && o.Bits >= Bits && SameHead(Addr, o.Addr, Bits);
}

bool Prefix::Overlaps(const Prefix& o) const {
  return o.Addr.size() == Addr.size() && SameHead(Addr, o.Addr, std::min(Bits, o.Bits));
}

bool Prefix::Equal(const Prefix& o) const { return Bits == o.Bits && Addr == o.Addr; }

std::optional<std::pair<Prefix, Prefix>> Prefix::Halves() const {
  if (Bits < 0 || Bits >= Width()) return std::nullopt;
  Prefix lo{Addr, Bits + 1};
  Prefix hi = lo;
  hi.Addr[Bits / 8] |= static_cast<uint8_t>(0x80 >> (Bits % 8));
  return std::pair{lo, hi};
}

std::string Prefix::String() const {
  std::string out;
  if (Addr.size() == 4) {
    for (size_t i = 0; i < 4; ++i) {
      if (i) out.push_back('.');
      out += std::to_string(Addr[i]);
    }
  } else {
    static const char kHex[] = "0123456789abcdef";
    for (size_t g = 0; g < Addr.size() / 2; ++g) {
      if (g) out.push_back(':');
      unsigned v = unsigned{Addr[2 * g]} << 8 | Addr[2 * g + 1];
      bool started = false;
      for (int shift = 12; shift >= 0; shift -= 4) {
        unsigned nib = (v >> shift) & 0xf;
        if (nib || started || shift == 0) {
          out.push_back(kHex[nib]);
          started = true;
        }
      }
    }
  }
  out.push_back('/');
  out += std::to_string(Bits);
  return out;
}

std::string Prefix::key() const { return base::HexEncode(Addr.bytes()) + "/" + std::to_string(Bits); }

std::optional<Address> ParseAddr(std::string_view text) {
  std::string_view s = base::TrimSpace(text);
  s = s.substr(0, s.find('%'));
  if (s.empty()) return std::nullopt;
  if (s.find(':') == std::string_view::npos) {
    std::optional<std::array<uint8_t, 4>> b = ParseV4(s);
    if (!b) return std::nullopt;
    return Address::FromBytes(*b);
  }
  return ParseV6(s);
}

std::optional<Prefix> ParsePrefix(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos || slash == 0) return std::nullopt;
  std::optional<Address> addr = ParseAddr(text.substr(0, slash));
  if (!addr) return std::nullopt;
  std::optional<int64_t> bits = ParseInteger(base::TrimSpace(text.substr(slash + 1)), 10, 64);
  if (!bits || *bits < 0 || *bits > static_cast<int64_t>(addr->size()) * 8) return std::nullopt;
  return NewPrefix(*addr, static_cast<int>(*bits));
}

Prefix NewPrefix(const Address& addr, int bits) {
  Prefix p{addr, bits};
  int n = bits;
  for (size_t i = 0; i < addr.size(); ++i) {
    if (n >= 8) {
      n -= 8;
      continue;
    }
    p.Addr[i] &= n > 0 ? static_cast<uint8_t>(0xff << (8 - n)) : 0;
    n = 0;
  }
  return p;
}

ParsedList Parse(std::string_view text) {
  ParsedList out;
  while (!text.empty()) {
    size_t end = text.find_first_of("\r\n");
    std::string_view line = text.substr(0, end);
    if (end == std::string_view::npos) {
      text = {};
    } else {
      size_t skip = (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ? 2 : 1;
      text.remove_prefix(end + skip);
    }
    line = base::TrimSpace(line.substr(0, line.find('#')));
    if (line.empty()) continue;
    if (std::optional<Prefix> p = ParsePrefix(line)) {
      out.prefixes.push_back(*p);
    } else {
      ++out.unreadable;
    }
  }
  return out;
}

const Prefix& DefaultV4() {
  static const Prefix p = NewPrefix(*Address::FromBytes(std::array<uint8_t, 4>{}), 0);
  return p;
}

const Prefix& DefaultV6() {
  static const Prefix p = NewPrefix(*Address::FromBytes(std::array<uint8_t, 16>{}), 0);
  return p;
}

}  // namespace numir::splitcore
