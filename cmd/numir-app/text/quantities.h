// Sizes, rates and clocks in the user's language, and the session meter that turns the
// service's byte counters into a transfer rate.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "cmd/numir-app/text/strings.h"
#include "internal/base/duration.h"
#include "internal/base/time.h"
#include "internal/windowsipc/proto.h"

namespace numir::app {

// Re-expresses an instant in a zone; the program uses the machine's local zone.
using zoneFn = std::function<base::Time(base::Time)>;
zoneFn localZone();

// The date in words ("March 5", "5 марта", with the year "March 5, 2026", "5 марта 2026");
// empty below 1 ms.
std::string dateIn(const lang& l, int64_t unix_ms, bool with_year, const zoneFn& zone = localZone());
// "today at 09:05", "yesterday at 23:59" (under 48 h before now), else the date with the year;
// empty for the zero time.
std::string whenChecked(const lang& l, base::Time t, base::Time now, const zoneFn& zone = localZone());

// One decimal, a trailing ".0" dropped, "," in Russian.
std::string decimal(const lang& l, double x);
std::string bytes(const lang& l, int64_t n);
// (number, unit with the per-second suffix).
std::pair<std::string, std::string> speed(const lang& l, double bytes_per_second);
// HH:MM:SS, hours not wrapped.
std::string clock(base::Duration d);

inline constexpr double kQuietRate = 65536;

struct sessionMeter {
  int64_t start = 0;
  int64_t base = 0;
  int64_t last = 0;
  base::Time prevAt;  // zero: not set
  int64_t prevTotal = 0;
  double rate = 0;
  std::array<double, 16> hist{};
  int n = 0;
  base::Time lastAt;
  bool quiet = false;
  int calm = 0;

  void observe(base::Time now, const windowsipc::Status& st);
  // Bytes carried in this session; never falls within one session.
  int64_t total() const { return base + last; }
  bool idle() const { return quiet || n == 0; }
  void reset(int64_t session_start);
};

}  // namespace numir::app
