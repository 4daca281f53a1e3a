// Rung profiles and failure scopes: every rung reduces to a profile (name, family,
// first-hop underlay, preference rank, staging), and every failure word to the scopes it
// speaks against. Pure functions over constant tables.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace numir::pathplan {

using Family = std::string;
using Underlay = std::string;

struct Profile {
  std::string Name;
  std::string Family;    // a Family
  std::string Underlay;  // an Underlay: "tcp" or "udp"
  int Rank = 0;       // 10 marks the family whose dead verdicts age fastest
  bool Reserve = false;
  bool Staged = false;
  int64_t StageMs = 0;
  bool operator==(const Profile&) const = default;
};

// The profile of a rung's carrier name; outer says the rung runs through an outer carrier.
Profile ProfileOf(std::string_view carrier, bool outer);

struct Scope {
  bool NodeSuspect = false;
  bool Profile = false;
  bool Underlay = false;
  bool operator==(const Scope&) const = default;
};

// What a failure word speaks against, matched exactly (case and spaces count).
Scope ScopeOf(std::string_view why, const Profile& p);

// True for failures where the tunnel was up but carried no data.
bool NoData(std::string_view why);

inline std::string ProfileKey(std::string_view name) { return "p:" + std::string(name); }
inline std::string UnderlayKey(std::string_view underlay) { return "u:" + std::string(underlay); }

}  // namespace numir::pathplan
