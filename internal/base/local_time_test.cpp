#include "internal/base/local_time.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace numir::base {
namespace local_time_test {

TEST(LocalTime, KeepsTheInstantAndTheZeroTime) {
  for (int64_t unix : {int64_t(0), int64_t(1767225600), int64_t(1783000000)}) {
    Time t = Time::FromUnix(unix, 123456789);
    Time l = InLocalZone(t);
    EXPECT_EQ(l, t);
    EXPECT_EQ(l.UnixNano(), t.UnixNano());
    // Whatever the zone, its offset lies within a day.
    EXPECT_LT(std::abs(l.Offset()), 24 * 3600);
  }
  EXPECT_TRUE(InLocalZone(Time()).IsZero());
  EXPECT_EQ(InLocalZone(Time()).Offset(), 0);
}

#ifndef _WIN32
TEST(LocalTime, FollowsTheZoneOfTheMachine) {
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  ::setenv("TZ", "Asia/Kolkata", 1);
  ::tzset();
  Time l = InLocalZone(Time::FromUnix(1767225600));
  if (old) ::setenv("TZ", saved.c_str(), 1); else ::unsetenv("TZ");
  ::tzset();
  EXPECT_EQ(l.Offset(), 5 * 3600 + 1800);
  EXPECT_EQ(l.FormatRFC3339(), "2026-01-01T05:30:00+05:30");
}
#endif

}  // namespace
}  // namespace numir::base
