#include "internal/base/duration.h"

#include <cstring>

#include "internal/base/quote_time_internal.h"

namespace numir::base {

namespace {

constexpr uint64_t kBound = uint64_t{1} << 63;


Error Invalid(std::string_view orig) {
  return Error("time: invalid duration " + internal::QuoteTimeText(orig), {ErrInvalidDuration});
}

// Writes the fraction of v / 10^prec without trailing zeros (and without the point when
// it is zero) in front of *w, returning v / 10^prec.
uint64_t FmtFrac(char* buf, int& w, uint64_t v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return v;
}

void FmtInt(char* buf, int& w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

}  // namespace

double Duration::Seconds() const {
  int64_t sec = ns / Second.ns, nsec = ns % Second.ns;
  return static_cast<double>(sec) + static_cast<double>(nsec) / 1e9;
}
double Duration::Minutes() const {
  int64_t m = ns / Minute.ns, nsec = ns % Minute.ns;
  return static_cast<double>(m) + static_cast<double>(nsec) / (60 * 1e9);
}
double Duration::Hours() const {
  int64_t h = ns / Hour.ns, nsec = ns % Hour.ns;
  return static_cast<double>(h) + static_cast<double>(nsec) / (60 * 60 * 1e9);
}

Duration Duration::Truncate(Duration m) const {
  if (m.ns <= 0) return *this;
  return Duration(ns - ns % m.ns);
}

Duration Duration::Round(Duration m) const {
  if (m.ns <= 0) return *this;
  auto less_than_half = [](int64_t x, int64_t y) {
    return static_cast<uint64_t>(x) + static_cast<uint64_t>(x) < static_cast<uint64_t>(y);
  };
  int64_t r = ns % m.ns;
  if (ns < 0) {
    r = -r;
    if (less_than_half(r, m.ns)) return Duration(ns + r);
    // d - m + r, computed so that overflow is detected instead of undefined.
    int64_t d1;
    if (!__builtin_sub_overflow(ns, m.ns - r, &d1) && d1 < ns) return Duration(d1);
    return kMinDuration;
  }
  if (less_than_half(r, m.ns)) return Duration(ns - r);
  int64_t d1;
  if (!__builtin_add_overflow(ns, m.ns - r, &d1) && d1 > ns) return Duration(d1);
  return kMaxDuration;
}

std::string Duration::String() const {
  char buf[32];
  int w = sizeof buf;
  uint64_t u = static_cast<uint64_t>(ns);
  bool neg = ns < 0;
  if (neg) u = 0 - u;
  if (u < static_cast<uint64_t>(Second.ns)) {
    if (u == 0) return "0s";
    int prec;
    buf[--w] = 's';
    if (u < static_cast<uint64_t>(Microsecond.ns)) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < static_cast<uint64_t>(Millisecond.ns)) {
      prec = 3;
      w -= 2;
      std::memcpy(buf + w, "\xc2\xb5", 2);  // U+00B5 MICRO SIGN
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    u = FmtFrac(buf, w, u, prec);
    FmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    u = FmtFrac(buf, w, u, 9);
    FmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      FmtInt(buf, w, u % 60);
      u /= 60;
      // Hours are the largest unit: days differ in length.
      if (u > 0) {
        buf[--w] = 'h';
        FmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

Result<Duration> ParseDuration(std::string_view s) {
  const std::string_view orig = s;
  uint64_t d = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration();
  if (s.empty()) return Fail(Invalid(orig));
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  while (!s.empty()) {
    if (!(s[0] == '.' || is_digit(s[0]))) return Fail(Invalid(orig));
    // Integer part.
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && is_digit(s[i]); ++i) {
      if (v > kBound / 10) return Fail(Invalid(orig));
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kBound) return Fail(Invalid(orig));
    }
    bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction: precision stops accumulating once it would overflow.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      bool overflow = false;
      for (; j < s.size() && is_digit(s[j]); ++j) {
        if (overflow) continue;
        if (f > (kBound - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kBound) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    if (!pre && !post) return Fail(Invalid(orig));
    // Unit.
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !is_digit(s[u])) ++u;
    if (u == 0) {
      return Fail(Error("time: missing unit in duration " + internal::QuoteTimeText(orig), {ErrInvalidDuration}));
    }
    std::string_view unit_text = s.substr(0, u);
    s.remove_prefix(u);
    uint64_t unit;
    if (unit_text == "ns") unit = 1;
    else if (unit_text == "us" || unit_text == "\xc2\xb5s" || unit_text == "\xce\xbcs") unit = 1000;
    else if (unit_text == "ms") unit = 1000000;
    else if (unit_text == "s") unit = Second.ns;
    else if (unit_text == "m") unit = Minute.ns;
    else if (unit_text == "h") unit = Hour.ns;
    else {
      return Fail(Error("time: unknown unit " + internal::QuoteTimeText(unit_text) + " in duration " +
                            internal::QuoteTimeText(orig),
                        {ErrInvalidDuration}));
    }
    if (v > kBound / unit) return Fail(Invalid(orig));
    v *= unit;
    if (f > 0) {
      // Doubles are exact enough here: the fraction of one hour is below 3.6e12 ns.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kBound) return Fail(Invalid(orig));
    }
    d += v;
    if (d > kBound) return Fail(Invalid(orig));
  }
  if (neg) return Duration(static_cast<int64_t>(0 - d));
  if (d > kBound - 1) return Fail(Invalid(orig));
  return Duration(static_cast<int64_t>(d));
}

}  // namespace numir::base
