// The door race: before a walk, several doors are probed in parallel with a TCP connect
// and a pinned TLS handshake, so that doors dark on this network are held by door health
// and move behind the others. Every other door keeps its place.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/door/door.h"

namespace numir::clientflow {

inline constexpr int kRaceConcurrency = 6;
inline constexpr int kRaceConcurrencyMax = 16;
inline constexpr base::Duration kRaceStagger = 250 * base::Millisecond;
inline constexpr base::Duration kRaceGrace = 400 * base::Millisecond;
inline constexpr base::Duration kRaceHeadStart = 900 * base::Millisecond;
inline constexpr base::Duration kRaceHeadStartMin = 600 * base::Millisecond;
inline constexpr base::Duration kRaceHeadStartMax = 2 * base::Second;
inline constexpr std::string_view kRaceDeadReason = "did not complete a pinned handshake during a door race";

struct raceOutcome {
  bool raced = false;
  std::string winner;
  int64_t launched = 0;
  std::vector<std::string> dead;
  base::Duration elapsed;
};

struct raceResult {
  std::string winner;
  std::vector<std::string> dead;
  int64_t launched = 0;
};

// Between 0.8 d and 1.2 d, drawn afresh each call; 0 for d not above 0.
base::Duration jitter(base::Duration d);
// The stood-down predicate of the dial hooks; false when none is installed.
bool standingDown();
// host:port, an IPv6 literal in brackets.
std::string doorAddress(const door::Door& d);
// Round-robin over failure domains, in the order they first appear: at most n doors.
std::vector<door::Door> diverseCohort(const std::vector<door::Door>& doors, int64_t n);
// A TCP connect and a pinned handshake, closed at once; no error when it completed.
base::Status probeDoor(const base::Context& ctx, base::Duration connect, std::string_view trace_id, const door::Door& d);

}  // namespace numir::clientflow
