// The split plan: what leaves the machine outside the tunnel, the routes to install
// through it within a route budget, and what was refused on the way.
#pragma once

#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/splitcore/limits.h"
#include "internal/splitcore/prefix.h"

namespace numir::splitcore {

inline constexpr int kDefaultRouteBudget = 1500;

struct PlanInput {
  std::string Infra;    // the infrastructure floor: always a direct candidate
  std::string Base;     // direct candidates when the overlay is absent or does not pass
  std::string Overlay;  // the routing overlay artifact
  std::vector<std::string> Pins;      // addresses forced direct as host prefixes
  std::vector<std::string> Reserved;  // prefixes no direct prefix may overlap
  std::vector<std::string> Alive;     // addresses that must stay in the tunnel
  bool Lockdown = false;
  bool V6Direct = false;
  bool ExcludeRoutes = false;
  int RouteBudget = 0;  // complement routes per family; 0 means kDefaultRouteBudget
};

struct Plan {
  // "full-tunnel-lockdown", "full-tunnel", "exclude-routes", "complement" or "complement-infra".
  std::string Mode;
  Policy Direct;
  Policy Add;
  Policy Exclude;
  Policy Refused;       // candidates holding an alive target, duplicates included
  Policy Unregistered;  // candidates the address limits do not permit
  bool OverlayUsed = false;
};

base::Result<Plan> BuildPlan(const PlanInput& in);
base::Result<Plan> BuildPlan(const PlanInput& in, const Limits& limits);

}  // namespace numir::splitcore
