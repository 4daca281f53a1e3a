// Door access: how a client reaches the control plane's doors, and the settings it is
// made with (state directory, time limits, log and clocks).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/base/duration.h"
#include "internal/base/format.h"
#include "internal/base/time.h"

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

 private:
  clientSettings settings_;
};

}  // namespace numir::clientflow
