// Authority freshness: which doors minted a configuration for this device and which only
// relayed one, kept in authority.json.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/json_codec.h"
#include "internal/base/json_time.h"
#include "internal/base/time.h"
#include "internal/door/door.h"

namespace numir::clientflow {

inline constexpr std::string_view kAuthorityFile = "authority.json";
// A minted configuration older than this is overdue.
inline constexpr base::Duration kMintOverdue = 2 * base::Hour;

struct authorityState {
  base::Time At;                             // "at": the last mint; always written
  std::string Door;                          // "door"
  uint64_t Generation = 0;                   // "generation"
  uint64_t Revision = 0;                     // "revision"
  std::map<std::string, base::Time> Mints;   // "mints"
  std::map<std::string, base::Time> Relays;  // "relays"
  bool dirty = false;                        // changed since loaded; not stored

  bool mints(std::string_view id) const;
  bool relays(std::string_view id) const;
  // Relay times only move forward.
  void markRelay(std::string_view id, base::Time now);
  bool overdue(base::Time now) const;
  // Minters, then doors nothing is known of, then relayers; the given order within each.
  std::vector<door::Door> mintersFirst(const std::vector<door::Door>& doors) const;

  static constexpr std::string_view kJsonName = "authorityState";
  static auto JsonFields() {
    using base::json::Field;
    using base::json::OmitEmpty;
    return std::tuple{Field("at", &authorityState::At), Field("door", &authorityState::Door, OmitEmpty),
                      Field("generation", &authorityState::Generation, OmitEmpty),
                      Field("revision", &authorityState::Revision, OmitEmpty),
                      Field("mints", &authorityState::Mints, OmitEmpty),
                      Field("relays", &authorityState::Relays, OmitEmpty)};
  }
};

}  // namespace numir::clientflow
