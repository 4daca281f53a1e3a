// IP addresses, prefixes and address:port pairs with the semantics of Go's net/netip
// (as of Go 1.19): canonical text, zones, IPv4-mapped IPv6 addresses kept as IPv6
// until unmapped, host bits kept in prefixes. Also host:port joining and splitting
// as Go's net package does it.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/error.h"

namespace numir::base {

class IPPrefix;

// An IPv4 or IPv6 address, optionally with an IPv6 zone. The default value is the
// invalid (zero) address.
class IPAddr {
 public:
  IPAddr() = default;

  static IPAddr From4(std::array<uint8_t, 4> b);
  static IPAddr From16(std::array<uint8_t, 16> b);
  // 4 bytes give an IPv4 address, 16 bytes an IPv6 one; any other length is invalid.
  static IPAddr FromSlice(std::span<const uint8_t> b);
  static IPAddr IPv4Unspecified() { return From4({0, 0, 0, 0}); }
  static IPAddr IPv6Unspecified() { return From16({}); }
  static IPAddr IPv6Loopback();

  bool IsValid() const { return bits_ != 0; }
  // 0 for the invalid address, 32 for IPv4, 128 for IPv6.
  int BitLen() const { return bits_; }
  bool Is4() const { return bits_ == 32; }
  bool Is6() const { return bits_ == 128; }
  // An IPv6 address of the form ::ffff:a.b.c.d.
  bool Is4In6() const;
  // The IPv4 address of an IPv4-mapped IPv6 address; otherwise the address as it is.
  // The zone is dropped when unmapping.
  IPAddr Unmap() const;

  const std::string& Zone() const { return zone_; }
  // The same address with the zone replaced; IPv4 addresses never carry a zone.
  IPAddr WithZone(std::string zone) const;

  bool IsLoopback() const;
  bool IsMulticast() const;
  bool IsUnspecified() const;
  bool IsPrivate() const;
  bool IsLinkLocalUnicast() const;
  bool IsLinkLocalMulticast() const;
  bool IsInterfaceLocalMulticast() const;
  bool IsGlobalUnicast() const;

  // The 16-byte form (IPv4 addresses as ::ffff:a.b.c.d).
  std::array<uint8_t, 16> As16() const { return b_; }
  // The 4-byte form of an IPv4 or IPv4-mapped address; zeros otherwise.
  std::array<uint8_t, 4> As4() const;
  // 4 bytes for IPv4, 16 for IPv6, none for the invalid address.
  std::span<const uint8_t> AsSlice() const;

  // The prefix of the given length holding this address with its host bits cleared;
  // the error says why when bits is out of range.
  Result<IPPrefix> Prefix(int bits) const;

  // Canonical text: dotted quad, RFC 5952 IPv6 with "%zone", "::ffff:a.b.c.d" for
  // mapped addresses, "invalid IP" for the zero value.
  std::string String() const;
  // IPv6 with every field written as four hex digits.
  std::string StringExpanded() const;

  // Ordering: invalid, then IPv4, then IPv6; by address, then by zone.
  std::strong_ordering operator<=>(const IPAddr& o) const;
  bool operator==(const IPAddr& o) const = default;

 private:
  std::array<uint8_t, 16> b_{};
  uint8_t bits_ = 0;
  std::string zone_;
};

// Parses an IPv4 or IPv6 address as netip.ParseAddr does; the error text matches Go's.
Result<IPAddr> ParseAddr(std::string_view s);

// An address and a prefix length. The address keeps its host bits as given.
class IPPrefix {
 public:
  IPPrefix() = default;
  // Builds a prefix without validating (use IsValid() to check the length); a zone is
  // dropped.
  IPPrefix(IPAddr addr, int bits);

  const IPAddr& Addr() const { return addr_; }
  // The prefix length, or -1 for an invalid prefix.
  int Bits() const { return IsValid() ? bits_ : -1; }
  bool IsValid() const;
  bool IsSingleIP() const { return IsValid() && bits_ == addr_.BitLen(); }

  // The same prefix with the host bits cleared.
  IPPrefix Masked() const;
  // Whether addr is in the prefix: same family (an IPv4-mapped address is not in an
  // IPv4 prefix), no zone.
  bool Contains(const IPAddr& addr) const;
  // Whether the two prefixes share any address.
  bool Overlaps(const IPPrefix& o) const;

  std::string String() const;
  bool operator==(const IPPrefix& o) const = default;

 private:
  IPAddr addr_;
  int bits_ = -1;
};

// The address alone as a prefix: its full length, the zone dropped.
inline IPPrefix HostPrefix(const IPAddr& a) { return IPPrefix(a, a.BitLen()); }

// Parses "addr/bits" as netip.ParsePrefix does (no zones; host bits kept).
Result<IPPrefix> ParsePrefix(std::string_view s);

// An address and a port.
class AddrPort {
 public:
  AddrPort() = default;
  AddrPort(IPAddr addr, uint16_t port) : addr_(std::move(addr)), port_(port) {}

  const IPAddr& Addr() const { return addr_; }
  uint16_t Port() const { return port_; }
  bool IsValid() const { return addr_.IsValid(); }

  // "1.2.3.4:80" or "[::1]:80".
  std::string String() const;
  std::strong_ordering operator<=>(const AddrPort& o) const = default;
  bool operator==(const AddrPort& o) const = default;

 private:
  IPAddr addr_;
  uint16_t port_ = 0;
};

// Parses "1.2.3.4:80" or "[v6%zone]:80" as netip.ParseAddrPort does.
Result<AddrPort> ParseAddrPort(std::string_view s);

// Go's net.JoinHostPort: brackets a host that contains a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);

struct HostPort {
  std::string host;
  std::string port;
};
// Go's net.SplitHostPort, with its error texts ("address x: missing port in address").
Result<HostPort> SplitHostPort(std::string_view hostport);

}  // namespace numir::base
