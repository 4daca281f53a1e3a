#include "internal/diagjournal/clock.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace numir::diagjournal {

MonoReading ReadTicks(uint64_t (*ticks)()) {
  if (ticks == nullptr) return {};
  uint64_t v = ticks();
  if (v == 0 || v > static_cast<uint64_t>(INT64_MAX)) return {};
  return {static_cast<int64_t>(v), true};
}

JournalClocks JournalClocks::System() {
  return JournalClocks{
      [] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
      },
      [] { return BootMonotonic(); }};
}

Readings stamp(const JournalClocks& clocks, int64_t startMs, int64_t callerT, int64_t callerM) {
  const int64_t w = clocks.wall_ms();
  MonoReading r = clocks.monotonic();
  const int64_t d = (r.valid && r.ms > 0) ? r.ms : 0;
  if (callerT > 0 && callerT >= startMs && callerT <= w + 1000 && callerT >= w - 10'000) {
    if (callerM <= 0) return {callerT, 0};
    if (d > 0 && callerM >= d - 10'000 && callerM <= d + 1000) return {callerT, callerM};
  }
  return {w, d};
}

void stampEnvelope(const JournalClocks& clocks, Event& e, const AttemptStart* start) {
  int64_t s = start ? start->start_ms : 0;
  int64_t sm = start ? start->start_mono : 0;
  Readings r = stamp(clocks, s, e.t, e.m);
  e.t = r.t;
  e.m = r.m;
  e.wall_time_coarse = coarse(r.t);
  if (start == nullptr) {
    s = e.t;
    sm = e.m;
  }
  if (sm < 1 || e.m < sm) {
    e.elapsed_wall_ms = std::clamp<int64_t>(e.t - s, 0, kSevenDaysMs);
    e.elapsed_ms = 0;
    e.elapsed_source = (sm < 1 || e.m < 1) ? "wall_no_monotonic" : "wall_other_boot";
  } else {
    e.elapsed_ms = std::min<int64_t>(e.m - sm, kSevenDaysMs);
    e.elapsed_wall_ms = 0;
    e.elapsed_source.clear();
  }
}

std::string coarse(int64_t unixMs) {
  // Floor division so that times before 1970 still land in the right minute.
  int64_t secs = unixMs / 1000 - (unixMs % 1000 < 0 ? 1 : 0);
  int64_t days = secs / 86400 - (secs % 86400 < 0 ? 1 : 0);
  int64_t rem = secs - days * 86400;
  // Civil date from days since 1970-01-01 (proleptic Gregorian).
  int64_t z = days + 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int64_t d = doy - (153 * mp + 2) / 5 + 1;
  int64_t m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lldT%02lld:%02lldZ", static_cast<long long>(y),
                static_cast<long long>(m), static_cast<long long>(d),
                static_cast<long long>(rem / 3600), static_cast<long long>(rem % 3600 / 60));
  return buf;
}

std::string attemptScale(const std::vector<Event>& events) {
  for (const Event& e : events) {
    if (e.schema_version < 4) return "wall_legacy";
  }
  for (const Event& e : events) {
    if (!e.elapsed_source.empty()) return e.elapsed_source;
  }
  return "";
}

void onWallScale(std::vector<Event>& events, std::string_view label) {
  int64_t base = 0;
  bool have = false;
  for (const Event& e : events) {
    if (e.stage == "ATTEMPT_START" && e.t > 0) {
      base = e.t;
      have = true;
      break;
    }
  }
  for (Event& e : events) {
    int64_t w;
    if (have && e.t > 0) {
      w = std::clamp<int64_t>(e.t - base, 0, kSevenDaysMs);
    } else if (e.schema_version < 4) {
      w = std::clamp<int64_t>(e.elapsed_ms, 0, kSevenDaysMs);
    } else {
      w = e.elapsed_wall_ms;
    }
    e.elapsed_ms = e.elapsed_wall_ms = w;
    e.elapsed_source = std::string(label);
  }
}

}  // namespace numir::diagjournal
