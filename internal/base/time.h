// Wall-clock instants, their reference text forms (RFC 3339, HTTP-date), and the clocks
// that supply them. Monotonic readings are a separate type so that elapsed-time checks
// never depend on the wall clock.
#pragma once

#include <compare>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/duration.h"
#include "internal/base/error.h"

namespace numir::base {

// An instant with nanosecond precision, plus the UTC offset it is shown in (kept from
// parsing; UTC() and WithOffset() change it without moving the instant). The zero value is
// 0001-01-01T00:00:00Z. Comparisons look at the instant only.
class Time {
 public:
  constexpr Time() = default;

  static Time FromUnix(int64_t sec, int64_t nsec = 0);  // nsec may be outside [0, 1e9)
  static Time FromUnixMilli(int64_t ms);
  static Time FromUnixMicro(int64_t us);
  static Time FromUnixNano(int64_t ns);
  // A calendar date and clock reading at the given UTC offset; out-of-range fields are
  // normalised (October 32 is November 1, hour 25 the next day's 01, ...).
  static Time Date(int64_t year, int64_t month, int64_t day, int64_t hour = 0, int64_t min = 0,
                   int64_t sec = 0, int64_t nsec = 0, int offset_seconds = 0);

  bool IsZero() const { return sec_ == 0 && nsec_ == 0; }
  int64_t Unix() const;
  int64_t UnixMilli() const;
  int64_t UnixMicro() const;
  int64_t UnixNano() const;  // wraps outside about years 1678..2262
  int Nanosecond() const { return nsec_; }
  int Offset() const { return offset_; }  // seconds east of UTC

  Time UTC() const { return WithOffset(0); }
  Time WithOffset(int offset_seconds) const;

  Time Add(Duration d) const;
  // t - u, saturating at the Duration limits.
  Duration Sub(Time u) const;
  bool Before(Time u) const { return *this < u; }
  bool After(Time u) const { return *this > u; }
  bool Equal(Time u) const { return *this == u; }
  // Rounds down / to nearest (halves up) to a multiple of d since the zero time.
  Time Truncate(Duration d) const;
  Time Round(Duration d) const;

  // Calendar fields, in the time's own offset.
  int64_t Year() const;
  int Month() const;  // 1..12
  int Day() const;
  int Hour() const;
  int Minute() const;
  int Second() const;
  int Weekday() const;  // 0 = Sunday
  int YearDay() const;  // 1..366

  std::string FormatRFC3339() const;      // 2006-01-02T15:04:05Z07:00
  std::string FormatRFC3339Nano() const;  // with the fraction, trailing zeros trimmed
  // 2006-01-02T15:04:05.000Z07:00: always three fraction digits, truncated.
  std::string FormatRFC3339Milli() const;
  std::string FormatHTTP() const;         // Mon, 02 Jan 2006 15:04:05 GMT (in UTC)
  // 2006-01-02 15:04:05.999999999 -0700 (with " UTC" instead of a repeated offset at zero).
  std::string String() const;

  friend bool operator==(const Time& a, const Time& b) {
    return a.sec_ == b.sec_ && a.nsec_ == b.nsec_;
  }
  friend std::strong_ordering operator<=>(const Time& a, const Time& b) {
    if (auto c = a.sec_ <=> b.sec_; c != 0) return c;
    return a.nsec_ <=> b.nsec_;
  }

 private:
  struct Civil;
  Civil ToCivil() const;
  int64_t sec_ = 0;   // seconds since 0001-01-01T00:00:00Z
  int32_t nsec_ = 0;  // [0, 1e9)
  int32_t offset_ = 0;
};

// Every parse error wraps this sentinel; messages follow the reference's
// "parsing time \"x\" as \"layout\": cannot parse \"y\" as \"elem\"" forms.
inline const Error ErrTimeParse = NewError("parsing time");

// RFC 3339 as the reference time.Parse(time.RFC3339, s) reads it: optional fraction
// (period or comma, digits past the ninth dropped), "Z" or ±hh:mm; the offset is kept.
Result<Time> ParseRFC3339(std::string_view s);
// The three HTTP-date forms: IMF-fixdate, RFC 850 and asctime. Always read as UTC.
Result<Time> ParseHTTPDate(std::string_view s);

// A reading of a monotonic clock: meaningful only against readings of the same clock.
struct MonoTime {
  int64_t ns = 0;
  friend constexpr auto operator<=>(const MonoTime&, const MonoTime&) = default;
  friend constexpr Duration operator-(MonoTime a, MonoTime b) { return Duration(a.ns - b.ns); }
  friend constexpr MonoTime operator+(MonoTime a, Duration d) { return {a.ns + d.ns}; }
  friend constexpr MonoTime operator-(MonoTime a, Duration d) { return {a.ns - d.ns}; }
};

// The source of "now": injected wherever code needs the time, so tests can drive it.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time Now() = 0;             // wall clock, UTC; may jump
  virtual MonoTime Monotonic() = 0;   // never goes backwards
};

// The operating system's clocks (system_clock and steady_clock).
Clock& SystemClock();

// A clock that moves only when told to. Thread-safe.
class ManualClock : public Clock {
 public:
  // Starts at the given wall time (2026-01-01T00:00:00Z unless told otherwise) and a
  // non-zero monotonic reading.
  explicit ManualClock(Time start = Time::FromUnix(1767225600));
  Time Now() override;
  MonoTime Monotonic() override;
  // Moves both clocks forward by d (d >= 0).
  void Advance(Duration d);
  // Sets the wall clock alone, as a clock adjustment would; the monotonic clock is untouched.
  void SetWall(Time t);

 private:
  std::mutex mu_;
  Time wall_;
  MonoTime mono_{Hour.ns};
};

// Unix-millisecond stamps that a stored file may sensibly carry: from the epoch to the last
// instant an RFC 3339 text can write (9999-12-31T23:59:59.999Z). Adding or subtracting a
// year or more to one of them, or to a clock's now, cannot overflow.
inline constexpr int64_t kMaxStampMilli = 253402300799999;
inline constexpr bool SaneStampMilli(int64_t ms) { return ms >= 0 && ms <= kMaxStampMilli; }

}  // namespace numir::base
