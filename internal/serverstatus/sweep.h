// Which doors one sweep checks and in which order, within the hourly check allowance, and
// the sizing values of a sweep. Pure functions.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/duration.h"
#include "internal/serverstatus/book.h"
#include "internal/serverstatus/judge.h"

namespace numir::serverstatus {

inline constexpr int64_t kUserSpacingMs = 15000;
inline constexpr int64_t kSweepSpacingMs = 60000;
inline constexpr int64_t kAllowanceCell = 40;
inline constexpr int64_t kAllowance = 80;

struct DoorFacts {
  std::string Door;
  serverstatus::Facts Facts;
  bool Preferred = false;
};

struct SweepInput {
  std::string Reason;  // "enter", "network", "user", "ttl", "confirm", "return"
  int64_t Now = 0;
  const Context* Ctx = nullptr;
  std::string Network;  // as Network of Facts
  bool LowData = false;
  bool Moving = false;
  int64_t Spent = 0;
  int64_t Allowance = 0;
  std::vector<DoorFacts> Doors;
  std::set<std::string, std::less<>> Wanted;  // empty: every door
};

// The doors to check in order, or none and the refusal word ("no-network", "moving",
// "rate", or empty when nothing is due).
std::pair<std::vector<std::string>, std::string> PlanSweep(const SweepInput& in);

base::Duration RungBudget(std::string_view family, int64_t handshake_ms, int first_hops);
int ConcurrentFor(bool cellular, bool light_only);
int QuietFor(bool light_only);

}  // namespace numir::serverstatus
