// Path policies: the authorities and trust store a door set delivers, and the signed
// request for a path policy, asked of the authorities or else of the issuer doors.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json_codec.h"
#include "internal/clientflow/client.h"
#include "internal/door/door.h"
#include "internal/pathpub/pathpub.h"

namespace numir::clientflow {

inline const base::Error ErrNoPathsDoor = base::NewError("clientflow: no reachable door publishes numir.paths");

// One endpoint that serves path policies.
struct PathsAuthority {
  std::string Addr;  // "addr": an IP address literal
  int64_t Port = 0;  // "port"
  std::string Pin;   // "pin": "sha256/" SPKI pin

  bool operator==(const PathsAuthority&) const = default;
  static constexpr std::string_view kJsonName = "PathsAuthority";
  static auto JsonFields() {
    using base::json::Field;
    return std::tuple{Field("addr", &PathsAuthority::Addr), Field("port", &PathsAuthority::Port),
                      Field("pin", &PathsAuthority::Pin)};
  }
};

// The held door set's path-policy trust store as raw JSON; none without a set.
std::optional<std::string> DeliveredPathsTrustIn(std::string_view dir);

// Door "paths-authority-<i>" for the i-th authority; an address that is not an IP literal
// fails the whole list.
base::Result<std::vector<door::Door>> authorityDoors(const std::vector<PathsAuthority>& authorities,
                                                     base::Time now);

// The identity for a signed request; a device without one is "clientflow: this device is
// not registered".
base::Result<Identity> registeredIdentity(Client& c);

// The signed request's object without its challenge nonce and signature.
base::json::Value slotOffersJSON(const std::vector<pathpub::SlotOffer>& slots);

}  // namespace numir::clientflow
