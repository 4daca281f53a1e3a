/*
 * Turns raw numbers and instants into words for the user, and turns successive byte counters into
 * a smoothed view of activity. The formatters are stateless: they pick a unit or a date form,
 * round, then take unit names and sentence patterns from the lang they are given. The meter is
 * stateful and depends on readings arriving in time order; it restarts itself when the session
 * changes or the connection ends. Zones are passed in as functions, so the date code never reads
 * the machine's zone by itself unless the default is used.
 */
#include "cmd/numir-app/text/quantities.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "internal/base/local_time.h"

namespace numir::app {

namespace {

constexpr double kKiB = 1024.0;
constexpr double kMiB = 1048576.0;
constexpr double kGiB = 1073741824.0;

// Round half to even, as the reference does for whole numbers.
std::string wholeText(double x) {
  // nearbyint follows the current rounding mode, by default to even: 0.5 gives 0, 1.5 gives 2.
  // Callers pass values below 1024 in size, so the cast to int64_t stays in range.
  double r = std::nearbyint(x);
  if (!(r >= 0)) r = 0;  // also NaN
  return std::to_string(static_cast<int64_t>(r));
}

}  // namespace

zoneFn localZone() {
  return [](base::Time t) { return base::InLocalZone(t); };
}

std::string dateIn(const lang& l, int64_t unix_ms, bool with_year, const zoneFn& zone) {
  if (unix_ms < 1) return {};
  static constexpr const char* kRu[] = {"января", "февраля", "марта",    "апреля",  "мая",    "июня",
                                        "июля",   "августа", "сентября", "октября", "ноября", "декабря"};
  static constexpr const char* kEn[] = {"January", "February", "March",     "April",   "May",      "June",
                                        "July",    "August",   "September", "October", "November", "December"};
  // The zone is applied before the day is read, because it can move the date: 22:30 UTC on 4 March
  // is 5 March three hours further east.
  base::Time t = zone(base::Time::FromUnixMilli(unix_ms));
  int m = t.Month() - 1;
  if (l.ru()) {
    std::string s = std::to_string(t.Day()) + " " + kRu[m];
    if (with_year) s += " " + std::to_string(t.Year());
    return s;
  }
  std::string s = std::string(kEn[m]) + " " + std::to_string(t.Day());
  if (with_year) {
    char y[32];
    std::snprintf(y, sizeof y, ", %04lld", static_cast<long long>(t.Year()));
    s += y;
  }
  return s;
}

std::string whenChecked(const lang& l, base::Time t, base::Time now, const zoneFn& zone) {
  if (t.IsZero()) return {};
  base::Time lt = zone(t), ln = zone(now);
  char hm[16];
  std::snprintf(hm, sizeof hm, "%02d:%02d", lt.Hour(), lt.Minute());
  // "Today" compares calendar days in the zone, not elapsed time, so at 00:01 a check made two
  // minutes earlier is already yesterday's. A time later on the same day also reads as today.
  if (lt.Year() == ln.Year() && lt.Month() == ln.Month() && lt.Day() == ln.Day()) {
    return l.trf("b_today_at", {std::string(hm)});
  }
  // Before() is needed because a future time gives a negative difference, which would also pass
  // the 48-hour test.
  if (now.Sub(t) < 48 * base::Hour && t.Before(now)) return l.trf("b_yesterday_at", {std::string(hm)});
  // Passes the original instant, not lt, since dateIn applies the zone itself.
  return dateIn(l, t.UnixMilli(), true, zone);
}

std::string decimal(const lang& l, double x) {
  char buf[64];
  // to_chars ignores the C locale, so the separator is a dot here, and it rounds the exact binary
  // value: 12.25 is a true tie and gives 12.2. If the text does not fit the buffer, the result is
  // empty.
  auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, 1);
  std::string s(buf, res.ec == std::errc() ? res.ptr : buf);
  // The order matters: -0.04 becomes "-0.0", then "-0", then "0". The comma is put in last, as the
  // ".0" test would miss it.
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
  // From 100 MB up the fraction is dropped: 157286400 gives "150 MB", while 1572864 below that
  // limit gives "1.5 MB".
  if (x >= 100 * kMiB) return wholeText(x / kMiB) + " " + l.raw("b_unit_mb");
  if (x >= kMiB) return decimal(l, x / kMiB) + " " + l.raw("b_unit_mb");
  return wholeText(std::max(0.0, x / kKiB)) + " " + l.raw("b_unit_kb");
}

// There is no step above megabytes, so two gibibytes a second reads as 2048. A NaN falls through
// to the kilobyte branch, where std::max returns its first argument, 0.0.
std::pair<std::string, std::string> speed(const lang& l, double x) {
  if (x >= kMiB) return {decimal(l, x / kMiB), l.trf("b_per_s", {l.raw("b_unit_mb")})};
  return {wholeText(std::max(0.0, x / kKiB)), l.trf("b_per_s", {l.raw("b_unit_kb")})};
}

std::string clock(base::Duration d) {
  // Clamped first, because division and remainder of a negative duration would put minus signs
  // into the fields.
  if (d < base::Duration(0)) d = base::Duration(0);
  int64_t secs = d / base::Second;
  char buf[48];
  std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld", static_cast<long long>(secs / 3600),
                static_cast<long long>(secs / 60 % 60), static_cast<long long>(secs % 60));
  return buf;
}

// Starts with quiet set, so idle() stays true until a sample reaches kQuietRate.
void sessionMeter::reset(int64_t session_start) {
  *this = sessionMeter{};
  start = session_start;
  quiet = true;
}

// The session start time identifies the session: a different value clears the total, the history
// and the rate before the reading is used. Leaving the connected phase stores 0, so the next
// connected reading starts afresh.
void sessionMeter::observe(base::Time now, const windowsipc::Status& st) {
  if (st.phase != "connected" || st.sessionStartUnixMs == 0) {
    reset(0);
    return;
  }
  if (st.sessionStartUnixMs != start) reset(st.sessionStartUnixMs);
  base::Time at = st.countersAtUnixMs > 0 ? base::Time::FromUnixMilli(st.countersAtUnixMs) : now;
  // A repeated or older reading is dropped before it touches the counters, so polling the same
  // snapshot twice adds neither bytes nor a zero-rate sample.
  if (!lastAt.IsZero() && !at.After(lastAt)) return;
  // Counters the service reports are never trusted to stay in range: wrap, never trap.
  auto add = [](int64_t a, int64_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
  };
  int64_t t = add(st.rxBytes, st.txBytes);
  // A drop means the counters began again, so what they had reached moves into base: 5000 followed
  // by 300 gives a base of 5000 and a total of 5300.
  if (t < last) base = add(base, last);
  last = t;
  lastAt = at;
  if (!prevAt.IsZero()) {
    double dt = static_cast<double>(at.Sub(prevAt).Nanoseconds()) / 1e9;
    // last and lastAt are already updated, but prevAt is not, so the bytes of a short gap are
    // counted in the next sample, over the longer interval.
    if (dt < 0.5) return;
    // Computed in double so that extreme counters cannot overflow. Including base keeps the rate
    // right across a drop: 300 + 5000 - 5000 is 300 bytes.
    double carried = static_cast<double>(t) + static_cast<double>(base) - static_cast<double>(prevTotal);
    rate = std::max(0.0, carried / dt);
    if (rate >= kQuietRate) {
      quiet = false;
      calm = 0;
    } else {
      ++calm;
      // One fast sample ends the quiet state, but it takes three slow ones in a row to enter it,
      // so a brief lull does not flip idle().
      if (calm >= 3) quiet = true;
    }
    // The newest sample sits at the back and the oldest falls off the front; n tells how many of
    // the 16 slots, counted from the back, hold real samples.
    std::rotate(hist.begin(), hist.begin() + 1, hist.end());
    hist.back() = rate;
    if (n < 16) ++n;
  }
  prevAt = at;
  prevTotal = add(t, base);
}

}  // namespace numir::app
