// Door access: how a client reaches the control plane's doors, and the settings it is
// made with (state directory, time limits, log and clocks).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/duration.h"
#include "internal/base/format.h"
#include "internal/base/time.h"
#include "internal/clientflow/health.h"
#include "internal/coldtrace/coldtrace.h"
#include "internal/door/door.h"

namespace numir::clientflow {

inline constexpr base::Duration kDefaultTimeout = 20 * base::Second;
inline constexpr base::Duration kMaxDialTimeout = 4 * base::Second;

// What a client is set up with. Every member has a default, so a caller names only what
// it sets; a zero duration takes the built-in value.
struct clientSettings {
  std::string Dir;                // the control-plane state directory
  base::Duration Timeout;         // one door exchange; 20 s when not above 0
  base::Duration DialTimeout;     // one connection; Timeout capped at 4 s when not above 0
  base::Duration DoorWalkBudget;  // one walk over doors
  int RaceConcurrency = 0;
  base::Duration RaceHeadStart;
  base::Duration RaceStagger;
  base::Duration RaceGrace;
  bool RaceDisabled = false;
  std::function<void(const std::string&)> Log;  // absent: no logging
  std::function<base::Time()> Now;              // absent: the system clock
  // The clock of deadlines, budgets and elapsed times. Absent: the Now hook's time read
  // as a monotonic reading when that hook is set, else the system's monotonic clock.
  std::function<base::MonoTime()> Monotonic;
};

struct raceOutcome;
struct raceResult;

// How the client reaches its doors: the settings above, the door health and race memory
// of its directory, and the race before a walk. What the configuration sync and the
// document fetches need of the doors goes through here.
class doorAccess {
 public:
  doorAccess() = default;
  doorAccess(const doorAccess&) = delete;
  doorAccess& operator=(const doorAccess&) = delete;

  clientSettings& settings() { return settings_; }
  const clientSettings& settings() const { return settings_; }
  const std::string& dir() const { return settings_.Dir; }

  base::Duration timeout() const;
  base::Duration dialTimeout() const;
  // The current time in UTC, for everything stored, sent or compared with stored times.
  base::Time now() const;
  // The monotonic reading for deadlines, budgets and elapsed times: a step of the wall
  // clock neither spends a budget nor extends one.
  base::MonoTime clock() const;

  template <class... Args>
  void logf(std::string_view format, const Args&... args) const {
    if (settings_.Log) settings_.Log(base::Sprintf(format, args...));
  }

  // The door health and race memory of the state directory, shared with every client on it.
  doorHealth& health() { return mem_.health(settings_.Dir); }
  raceMemory& raceMem() { return mem_.race(settings_.Dir); }
  // Lets go of the memory held, so that the next use takes the one of the directory then.
  void releaseMemory() { mem_.release(); }

  // The door race.
  int raceConcurrency() const;
  base::Duration raceStagger() const;
  base::Duration raceGrace() const;
  base::Duration learnedHeadStart();
  base::Duration launchAt(int64_t i);
  base::Duration raceBudget(base::Duration left, int64_t n);
  std::vector<door::Door> winnerFirst(std::vector<door::Door> cohort);
  raceResult runRaceCtx(const base::Context& ctx, const std::vector<door::Door>& cohort, base::Duration budget,
                        const coldtrace::Span& span);
  // The doors ordered by health after the race, and what the race found; deadline is the
  // walk's, on clock().
  std::pair<std::vector<door::Door>, raceOutcome> raceDoorsCtx(const base::Context& ctx, std::string_view what,
                                                               const std::vector<door::Door>& doors,
                                                               base::MonoTime deadline);
  // Forgets the race memory, the TLS session tickets and the door health.
  void NetworkChanged(std::string_view why);

 private:
  clientSettings settings_;
  doorMemory mem_;  // the door health and race memory of settings_.Dir, taken on first use
};

}  // namespace numir::clientflow
