// Kill-switch exceptions: single address/protocol/port tuples that may pass while
// everything else is blocked. Pure functions of their arguments.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json_codec.h"
#include "internal/base/json_net.h"
#include "internal/base/net.h"

namespace numir::lockdown {

inline constexpr std::string_view RoleData = "data";
inline constexpr std::string_view RoleBootstrap = "bootstrap";
inline constexpr std::string_view SourceDocument = "document";
inline constexpr std::string_view SourceIdentity = "identity";

struct Grant {
  base::IPAddr Addr;  // "addr"
  std::string Proto;  // "proto": "udp" or "tcp"
  int64_t Port = 0;   // "port"
  std::string Role;   // "role": "data" or "bootstrap"
  std::string Src;    // "src": "document" or "identity"

  // family word ("ip" for IPv4 and IPv4-mapped, "ip6" otherwise), address, protocol, port.
  std::string Key() const;
  std::string String() const;
  base::Status Validate() const;

  bool operator==(const Grant&) const = default;
  static constexpr std::string_view kJsonName = "Grant";
  static auto JsonFields() {
    using base::json::Field;
    return std::tuple{Field("addr", &Grant::Addr), Field("proto", &Grant::Proto), Field("port", &Grant::Port),
                      Field("role", &Grant::Role), Field("src", &Grant::Src)};
  }
};

// Validated, the first of each key kept, ordered by key.
base::Result<std::vector<Grant>> GrantsFor(const std::vector<Grant>& grants);

}  // namespace numir::lockdown
