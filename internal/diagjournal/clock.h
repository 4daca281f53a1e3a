// The journal's clocks: a wall clock and the boot-monotonic clock (milliseconds since the
// machine started, with whether the reading is valid). Elapsed times come from the
// monotonic clock when it can be trusted and otherwise from the wall clock, labelled so.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/diagjournal/event.h"

namespace numir::diagjournal {

struct MonoReading {
  int64_t ms = 0;
  bool valid = false;
};

// The platform's boot clock: GetTickCount64 of kernel32, looked up by name the first time
// (absent: 0 and invalid); on other systems the boot-time clock, which also counts sleep.
MonoReading BootMonotonic();
// A reading from a tick function that may be missing: none gives 0 and invalid; otherwise
// the reading is valid when it is above 0.
MonoReading ReadTicks(uint64_t (*ticks)());

struct JournalClocks {
  std::function<int64_t()> wall_ms;        // Unix milliseconds
  std::function<MonoReading()> monotonic;
  static JournalClocks System();
};

struct Readings {
  int64_t t = 0;  // Unix ms
  int64_t m = 0;  // monotonic ms, 0 when none
  friend bool operator==(const Readings&, const Readings&) = default;
};

// The readings to record for an event of an attempt that started at startMs, given the
// caller's own time and monotonic reading (0 when absent).
Readings stamp(const JournalClocks& clocks, int64_t startMs, int64_t callerT, int64_t callerM);

// The attempt's start as its index keeps it.
struct AttemptStart {
  int64_t start_ms = 0;
  int64_t start_mono = 0;
};

// Fills t, m, wallTimeCoarse, elapsedMs, elapsedWallMs and elapsedSource; start is null
// for ATTEMPT_START. The caller's t and m in the event are taken as its own readings.
void stampEnvelope(const JournalClocks& clocks, Event& e, const AttemptStart* start);

// UTC to the minute: 2025-03-07T14:05Z.
std::string coarse(int64_t unixMs);

// The scale label of an attempt's events in order ("" for the monotonic scale).
std::string attemptScale(const std::vector<Event>& events);
// Puts every elapsed time of the events on the wall scale, labelled label.
void onWallScale(std::vector<Event>& events, std::string_view label);

}  // namespace numir::diagjournal
