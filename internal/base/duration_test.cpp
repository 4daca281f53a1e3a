#include "internal/base/duration.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "internal/base/format.h"
#include "internal/base/golden_test_util.h"

namespace numir::base {
namespace duration_test {

using testing::GoldenLines;
using testing::Unhex;

int64_t I64(const std::string& s) { return std::strtoll(s.c_str(), nullptr, 10); }

TEST(Duration, MatchesGoldenFile) {
  auto lines = GoldenLines("duration_string.txt");
  ASSERT_GT(lines.size(), 100u);
  for (const auto& l : lines) {
    ASSERT_EQ(l.size(), 7u);
    Duration d(I64(l[0]));
    SCOPED_TRACE(l[0]);
    EXPECT_EQ(d.String(), l[1]);
    EXPECT_EQ(Sprintf("%.17g", d.Seconds()), l[2]);
    EXPECT_EQ(d.Milliseconds(), I64(l[3]));
    EXPECT_EQ(d.Truncate(Second).ns, I64(l[4]));
    EXPECT_EQ(d.Round(Millisecond).ns, I64(l[5]));
    EXPECT_EQ(d.Round(Hour).ns, I64(l[6]));
    // Every printed form reads back as the same value.
    auto back = ParseDuration(l[1]);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(back->ns, d.ns);
  }
}

TEST(Duration, ParseMatchesGoldenFile) {
  auto lines = GoldenLines("duration_parse.txt");
  ASSERT_GT(lines.size(), 50u);
  for (const auto& l : lines) {
    ASSERT_EQ(l.size(), 3u);
    std::string in = Unhex(l[0]);
    SCOPED_TRACE(in);
    auto got = ParseDuration(in);
    if (l[1] == "ok") {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(got->ns, I64(l[2]));
    } else {
      ASSERT_FALSE(got.has_value()) << got->ns;
      EXPECT_EQ(got.error().message(), l[2]);
      EXPECT_TRUE(Is(got.error(), ErrInvalidDuration));
    }
  }
}

TEST(Duration, ArithmeticAndFormatting) {
  EXPECT_EQ(168 * Hour, Duration(604800000000000));
  EXPECT_EQ((2 * Hour + 5 * Second).String(), "2h0m5s");
  EXPECT_EQ(Duration(std::chrono::milliseconds(250)), 250 * Millisecond);
  EXPECT_EQ((Minute / Second), 60);
  EXPECT_EQ(-(90 * Second), Duration(-90000000000));
  EXPECT_LT(Millisecond, Second);
  EXPECT_EQ(Sprintf("took %v", 1500 * Millisecond), "took 1.5s");
  EXPECT_EQ(Sprintf("%s", -Microsecond), "-1\xc2\xb5s");
  // Rounding saturates instead of wrapping.
  EXPECT_EQ(kMaxDuration.Round(Hour), kMaxDuration);
  EXPECT_EQ(kMinDuration.Round(Hour), kMinDuration);
  EXPECT_EQ(Duration(7).Round(Duration(0)), Duration(7));
  EXPECT_EQ(Duration(-7).Truncate(Duration(5)), Duration(-5));
  EXPECT_DOUBLE_EQ((90 * Minute).Hours(), 1.5);
}

}  // namespace
}  // namespace numir::base
