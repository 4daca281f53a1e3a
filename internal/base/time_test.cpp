#include "internal/base/time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>
#include <vector>

#include "internal/base/format.h"
#include "internal/base/golden_test_util.h"

namespace numir::base {
namespace time_test {

using testing::GoldenLines;
using testing::Unhex;

int64_t I64(const std::string& s) { return std::strtoll(s.c_str(), nullptr, 10); }

TEST(Time, FormattingMatchesGoldenFile) {
  auto lines = GoldenLines("time_format.txt");
  ASSERT_GT(lines.size(), 100u);
  for (const auto& l : lines) {
    ASSERT_EQ(l.size(), 11u);
    Time t = Time::FromUnix(I64(l[0]), I64(l[1])).WithOffset(static_cast<int>(I64(l[2])));
    SCOPED_TRACE(l[3]);
    EXPECT_EQ(t.FormatRFC3339(), l[3]);
    EXPECT_EQ(t.FormatRFC3339Nano(), l[4]);
    EXPECT_EQ(t.FormatHTTP(), l[5]);
    EXPECT_EQ(t.String(), l[6]);
    EXPECT_EQ(t.UnixMilli(), I64(l[7]));
    EXPECT_EQ(t.Weekday(), I64(l[8]));
    EXPECT_EQ(t.YearDay(), I64(l[9]));
    EXPECT_EQ(t.FormatRFC3339Milli(), l[10]);
    EXPECT_EQ(t.Unix(), I64(l[0]));

    // What is written reads back as the same instant and offset (years 0..9999).
    if (t.Year() >= 0 && t.Year() <= 9999 && t.Offset() % 60 == 0) {
      auto back = ParseRFC3339(t.FormatRFC3339Nano());
      ASSERT_TRUE(back.has_value()) << back.error().message();
      EXPECT_EQ(*back, t);
      EXPECT_EQ(back->Offset(), t.Offset());
      auto http = ParseHTTPDate(t.FormatHTTP());
      ASSERT_TRUE(http.has_value()) << http.error().message();
      EXPECT_EQ(http->Unix(), t.Unix());
    }
  }
}

// Offsets of a day or more, with 60+ minutes, or with a sign in place of a digit are
// refused although the reference reads them.
enum class Deviation { kNone, kRange, kSyntax };
Deviation RFC3339Deviation(const std::string& in) {
  if (in.size() < 6) return Deviation::kNone;
  std::string tz = in.substr(in.size() - 6);
  if ((tz[0] != '+' && tz[0] != '-') || tz[3] != ':') return Deviation::kNone;
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (!digit(tz[1]) || !digit(tz[2]) || !digit(tz[4]) || !digit(tz[5])) return Deviation::kSyntax;
  if (std::atoi(tz.substr(1, 2).c_str()) >= 24 || std::atoi(tz.substr(4, 2).c_str()) >= 60) {
    return Deviation::kRange;
  }
  return Deviation::kNone;
}

TEST(Time, ParseRFC3339MatchesGoldenFile) {
  auto lines = GoldenLines("time_parse_rfc3339.txt");
  ASSERT_GT(lines.size(), 30u);
  int deviations = 0;
  for (const auto& l : lines) {
    std::string in = Unhex(l[0]);
    SCOPED_TRACE(in);
    auto got = ParseRFC3339(in);
    if (Deviation dev = RFC3339Deviation(in); l[1] == "ok" && dev != Deviation::kNone) {
      ASSERT_FALSE(got.has_value());
      if (dev == Deviation::kRange) {
        EXPECT_EQ(got.error().message(),
                  "parsing time " + Quote(in) + ": time zone offset out of range");
      }
      ++deviations;
      continue;
    }
    if (l[1] == "ok") {
      ASSERT_EQ(l.size(), 5u);
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(got->Unix(), I64(l[2]));
      EXPECT_EQ(got->Nanosecond(), I64(l[3]));
      EXPECT_EQ(got->Offset(), I64(l[4]));
    } else {
      ASSERT_EQ(l.size(), 3u);
      ASSERT_FALSE(got.has_value()) << got->FormatRFC3339Nano();
      EXPECT_EQ(got.error().message(), l[2]);
      EXPECT_TRUE(Is(got.error(), ErrTimeParse));
    }
  }
  EXPECT_GT(deviations, 0);
}

TEST(Time, ParseHTTPDateMatchesGoldenFile) {
  auto lines = GoldenLines("time_parse_http.txt");
  ASSERT_GT(lines.size(), 30u);
  for (const auto& l : lines) {
    std::string in = Unhex(l[0]);
    SCOPED_TRACE(in);
    auto got = ParseHTTPDate(in);
    if (l[1] == "ok") {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(got->Unix(), I64(l[2]));
      EXPECT_EQ(got->Nanosecond(), I64(l[3]));
      EXPECT_EQ(got->Offset(), 0);
    } else {
      EXPECT_FALSE(got.has_value()) << got->FormatRFC3339Nano();
    }
  }
}

TEST(Time, ZeroValueAndUnixConversions) {
  Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.FormatRFC3339(), "0001-01-01T00:00:00Z");
  EXPECT_EQ(zero.Unix(), -62135596800);
  EXPECT_TRUE(Time::FromUnix(-62135596800).IsZero());
  EXPECT_FALSE(Time::FromUnix(0).IsZero());

  struct Case {
    Time t;
    int64_t unix_sec, nsec;
  } cases[] = {
      {Time::FromUnix(5, -1), 4, 999999999},
      {Time::FromUnix(0, 2500000000), 2, 500000000},
      {Time::FromUnixMilli(-1), -1, 999000000},
      {Time::FromUnixMilli(1700000000123), 1700000000, 123000000},
      {Time::FromUnixMicro(-1500001), -2, 499999000},
      {Time::FromUnixNano(-1), -1, 999999999},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.t.Unix(), c.unix_sec);
    EXPECT_EQ(c.t.Nanosecond(), c.nsec);
  }
  EXPECT_EQ(Time::FromUnixMilli(-1).UnixMilli(), -1);
  EXPECT_EQ(Time::FromUnixNano(1700000000123456789).UnixNano(), 1700000000123456789);
}

TEST(Time, DateNormalisesAndArithmetic) {
  EXPECT_EQ(Time::Date(2023, 10, 32).FormatRFC3339(), "2023-11-01T00:00:00Z");
  EXPECT_EQ(Time::Date(2023, 13, 1).FormatRFC3339(), "2024-01-01T00:00:00Z");
  EXPECT_EQ(Time::Date(2024, 3, 0).FormatRFC3339(), "2024-02-29T00:00:00Z");
  EXPECT_EQ(Time::Date(2024, 1, 1, 25, 0, 0, -1).FormatRFC3339Nano(), "2024-01-02T00:59:59.999999999Z");
  Time local = Time::Date(2006, 1, 2, 15, 4, 5, 0, -7 * 3600);
  EXPECT_EQ(local.FormatRFC3339(), "2006-01-02T15:04:05-07:00");
  EXPECT_EQ(local.UTC().FormatRFC3339(), "2006-01-02T22:04:05Z");
  EXPECT_EQ(local, local.UTC());  // the same instant

  Time a = Time::FromUnix(1000, 500);
  EXPECT_EQ(a.Add(1500 * Millisecond).Sub(a), 1500 * Millisecond);
  EXPECT_EQ(a.Add(-Duration(501)).Unix(), 999);
  EXPECT_TRUE(a.Before(a.Add(Nanosecond)));
  EXPECT_TRUE(a.Add(Nanosecond).After(a));
  // Differences beyond about 292 years saturate.
  EXPECT_EQ(Time::Date(9999, 1, 1).Sub(Time()), kMaxDuration);
  EXPECT_EQ(Time().Sub(Time::Date(9999, 1, 1)), kMinDuration);

  Time t = Time::FromUnix(1700000000, 750000000);
  EXPECT_EQ(t.Truncate(Second).Nanosecond(), 0);
  EXPECT_EQ(t.Round(Second).Unix(), 1700000001);
  EXPECT_EQ(t.Truncate(Hour).FormatRFC3339(), "2023-11-14T22:00:00Z");
  EXPECT_EQ(Sprintf("at %v", Time::FromUnix(0)), "at 1970-01-01 00:00:00 +0000 UTC");
}

TEST(Clock, ManualClockMovesOnlyWhenTold) {
  ManualClock clock(Time::FromUnix(1000));
  MonoTime m0 = clock.Monotonic();
  EXPECT_EQ(clock.Now().Unix(), 1000);
  clock.Advance(90 * Second);
  EXPECT_EQ(clock.Now().Unix(), 1090);
  EXPECT_EQ(clock.Monotonic() - m0, 90 * Second);
  // A wall-clock step leaves elapsed time alone.
  clock.SetWall(Time::FromUnix(10));
  EXPECT_EQ(clock.Now().Unix(), 10);
  EXPECT_EQ(clock.Monotonic() - m0, 90 * Second);
  clock.Advance(-Second);
  EXPECT_EQ(clock.Monotonic() - m0, 90 * Second);

  // Concurrent use is safe (run under the sanitizers).
  std::vector<std::jthread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 1000; ++k) {
        clock.Advance(Millisecond);
        (void)clock.Now();
      }
    });
  }
  threads.clear();
  EXPECT_EQ(clock.Monotonic() - m0, 90 * Second + 4 * Second);
}

TEST(Clock, SystemClockIsPlausible) {
  Time now = SystemClock().Now();
  EXPECT_GT(now.Year(), 2020);
  EXPECT_EQ(now.Offset(), 0);
  MonoTime a = SystemClock().Monotonic();
  MonoTime b = SystemClock().Monotonic();
  EXPECT_LE(a, b);
}

}  // namespace
}  // namespace numir::base

namespace numir::base {
namespace time_test {

// Instants at the ends of the 64-bit range come from outside (a peer's counters): the
// arithmetic wraps like the reference instead of overflowing, and printing them is safe.
TEST(TimeExtremes, UnixRoundTripsAtTheEndsOfTheRange) {
  for (int64_t sec : {INT64_MAX, INT64_MAX - 10, INT64_MIN, INT64_MIN + 10, int64_t{0}}) {
    Time t = Time::FromUnix(sec, 999999999);
    EXPECT_EQ(t.Unix(), sec);
    (void)t.UnixMilli();
    (void)t.UnixMicro();
    (void)t.UnixNano();
    (void)t.FormatRFC3339Nano();
    (void)t.String();
  }
  EXPECT_EQ(Time::FromUnix(INT64_MAX, 2'000'000'000).Unix(), INT64_MIN + 1);
}

}  // namespace
}  // namespace numir::base
