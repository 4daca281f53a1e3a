/*
 * Turns byte counts, speeds and durations into display text, and successive service statuses into
 * a transfer rate. The size and speed formatters pick a unit by binary thresholds and take its
 * name from the language record. The session meter adds a base to the raw counters so that its
 * total survives a counter restart; a new session or a lost connection clears it.
 */
#include "cmd/numir-app/lang.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace numir::app {

namespace {

constexpr double kKiB = 1024.0;
constexpr double kMiB = 1048576.0;
constexpr double kGiB = 1073741824.0;

// Round half to even, as the reference does for whole numbers.
std::string wholeText(double x) {
  double r = std::nearbyint(x);
  if (!(r >= 0)) r = 0;  // also NaN
  return std::to_string(static_cast<int64_t>(r));
}

}  // namespace

std::string decimal(const lang& l, double x) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, 1);
  std::string s(buf, res.ec == std::errc() ? res.ptr : buf);
  // The trailing zero goes before the sign check: -0.04 prints as -0.0, is cut to -0 and ends as
  // 0.
  if (s.size() > 1 && s.ends_with(".0")) s.resize(s.size() - 2);
  if (s == "-0") s = "0";
  if (l.ru()) {
    if (auto dot = s.find('.'); dot != std::string::npos) s[dot] = ',';
  }
  return s;
}

std::string bytes(const lang& l, int64_t n) {
  double x = static_cast<double>(n);
  if (x >= kGiB) return decimal(l, x / kGiB) + " " + l.raw("b_unit_gb");
  if (x >= 100 * kMiB) return wholeText(x / kMiB) + " " + l.raw("b_unit_mb");
  if (x >= kMiB) return decimal(l, x / kMiB) + " " + l.raw("b_unit_mb");
  return wholeText(std::max(0.0, x / kKiB)) + " " + l.raw("b_unit_kb");
}

std::pair<std::string, std::string> speed(const lang& l, double x) {
  if (x >= kMiB) return {decimal(l, x / kMiB), l.trf("b_per_s", {l.raw("b_unit_mb")})};
  return {wholeText(std::max(0.0, x / kKiB)), l.trf("b_per_s", {l.raw("b_unit_kb")})};
}

std::string clock(base::Duration d) {
  if (d < base::Duration(0)) d = base::Duration(0);
  // Part seconds are dropped and hours run past a day: 100 hours give 100:00:00.
  int64_t secs = d / base::Second;
  char buf[48];
  std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld", static_cast<long long>(secs / 3600),
                static_cast<long long>(secs / 60 % 60), static_cast<long long>(secs % 60));
  return buf;
}

void sessionMeter::reset(int64_t session_start) {
  *this = sessionMeter{};
  start = session_start;
  quiet = true;
}

void sessionMeter::observe(base::Time now, const windowsipc::Status& st) {
  if (st.phase != "connected" || st.sessionStartUnixMs == 0) {
    reset(0);
    return;
  }
  if (st.sessionStartUnixMs != start) reset(st.sessionStartUnixMs);
  base::Time at = st.countersAtUnixMs > 0 ? base::Time::FromUnixMilli(st.countersAtUnixMs) : now;
  // A repeated or older snapshot changes nothing, so polling the same counters twice cannot record
  // a false zero rate.
  if (!lastAt.IsZero() && !at.After(lastAt)) return;
  // Counters the service reports are never trusted to stay in range: wrap, never trap.
  auto add = [](int64_t a, int64_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
  };
  int64_t t = add(st.rxBytes, st.txBytes);
  // A drop is taken as a counter restart: after 1000, a reading of 200 makes base 1000 and the
  // carried total 1200.
  if (t < last) base = add(base, last);
  last = t;
  lastAt = at;
  if (!prevAt.IsZero()) {
    double dt = static_cast<double>(at.Sub(prevAt).Nanoseconds()) / 1e9;
    // Leaving prevAt and prevTotal alone here lets these bytes count in the next, longer interval.
    if (dt < 0.5) return;
    double carried = static_cast<double>(t) + static_cast<double>(base) - static_cast<double>(prevTotal);
    rate = std::max(0.0, carried / dt);
    if (rate >= kQuietRate) {
      quiet = false;
      calm = 0;
    } else {
      ++calm;
      // Quiet returns only after three low samples in a row; one at or above kQuietRate starts the
      // count again.
      if (calm >= 3) quiet = true;
    }
    std::rotate(hist.begin(), hist.begin() + 1, hist.end());
    hist.back() = rate;
    if (n < 16) ++n;
  }
  prevAt = at;
  prevTotal = add(t, base);
}

}  // namespace numir::app
