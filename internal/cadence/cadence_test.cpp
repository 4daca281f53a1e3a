#include "internal/cadence/cadence.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace numir::cadence {
namespace cadence_test {

using base::Hour;
using base::Millisecond;
using base::Second;

TEST(Sched, NormalisesArguments) {
  struct Case {
    Duration mean;
    double lo, hi;
    Duration want_mean, want_lo, want_hi;
  };
  const Case cases[] = {
      {Duration(0), 0, 0, Second, 250 * Millisecond, 3 * Second},
      {-Second, -1, 1, Second, 250 * Millisecond, 3 * Second},
      {Second, 1, 0.5, Second, 250 * Millisecond, 3 * Second},
      {Second, 0.25, 1.25, Second, 250 * Millisecond, 1250 * Millisecond},
      {Duration(3), 0.5, 1.5, Duration(3), Duration(1), Duration(4)},  // truncated
  };
  for (const Case& c : cases) {
    auto s = NewClamped(c.mean, c.lo, c.hi);
    EXPECT_EQ(s->Mean(), c.want_mean) << c.mean.String();
    EXPECT_EQ(s->Lo(), c.want_lo) << c.mean.String();
    EXPECT_EQ(s->Hi(), c.want_hi) << c.mean.String();
  }
}

TEST(Sched, NextStaysWithinBoundsAndVaries) {
  auto s = NewClamped(Second, 0.25, 1.25);
  std::set<int64_t> seen;
  for (int i = 0; i < 2000; ++i) {
    Duration d = i % 2 ? s->Next() : s->Phase();
    ASSERT_GE(d, 250 * Millisecond);
    ASSERT_LE(d, 1250 * Millisecond);
    seen.insert(d.ns);
  }
  EXPECT_GT(seen.size(), 1900u);
}

TEST(Sched, SchedulersMadeTogetherDiffer) {
  uint64_t a = NextSeed(42), b = NextSeed(42);
  EXPECT_NE(a, b);
  // Consecutive counters k and k+1: the XORed-in terms differ by one golden-ratio step.
  EXPECT_EQ((b ^ 42) - (a ^ 42), 0x9E3779B97F4A7C15ull);
  Sched x(Second, 0.25, 3), y(Second, 0.25, 3);
  bool differ = false;
  for (int i = 0; i < 8 && !differ; ++i) differ = x.Next() != y.Next();
  EXPECT_TRUE(differ);
}

TEST(Sched, BackoffBaseAndBounds) {
  struct Case {
    Duration mean;
    double lo, hi;
    int n;
    Duration cap;
    Duration want_lo, want_hi;
  };
  const Duration big = 200 * Millisecond * (int64_t{1} << 20);
  const Case cases[] = {
      {200 * Millisecond, 0.25, 3, 25, Duration(0), big / 4, big * 3},
      {200 * Millisecond, 0.25, 3, 3, Second, 250 * Millisecond, 3 * Second},
      {200 * Millisecond, 0.25, 1.25, -4, Duration(0), 50 * Millisecond, 250 * Millisecond},
      {200 * Millisecond, 0.25, 1.25, 2, Hour, 200 * Millisecond, Second},
      // 3 h · 2^20 is past int64 nanoseconds: the base saturates instead of wrapping.
      {3 * Hour, 0.25, 1.25, 20, Duration(0), base::kMaxDuration / 4, base::kMaxDuration},
      {3 * Hour, 0.25, 1.25, 20, Hour, 15 * base::Minute, 75 * base::Minute},
  };
  for (const Case& c : cases) {
    Sched s(c.mean, c.lo, c.hi);
    for (int i = 0; i < 200; ++i) {
      Duration d = s.Backoff(c.n, c.cap);
      ASSERT_GE(d, c.want_lo) << c.mean.String() << " n=" << c.n;
      ASSERT_LE(d, c.want_hi) << c.mean.String() << " n=" << c.n;
    }
  }
}

TEST(Sched, FromNanosClampsInFloatingPoint) {
  EXPECT_EQ(FromNanos(1e30), base::kMaxDuration);
  EXPECT_EQ(FromNanos(9223372036854775808.0), base::kMaxDuration);
  EXPECT_EQ(FromNanos(-1e30), base::kMinDuration);
  EXPECT_EQ(FromNanos(1.9), Duration(1));
  EXPECT_EQ(FromNanos(-1.9), Duration(-1));
}

TEST(Sched, Spread) {
  Sched s(Second, 0.25, 3);
  for (int i = 0; i < 500; ++i) {
    Duration d = s.Spread(10 * Second, 0.5);
    ASSERT_GE(d, 10 * Second);
    ASSERT_LT(d, 15 * Second);
  }
  EXPECT_EQ(s.Spread(Duration(0), 0.5), Duration(0));
  EXPECT_EQ(s.Spread(-Second, 0.5), -Second);
  EXPECT_EQ(s.Spread(Second, 0), Second);
  EXPECT_EQ(s.Spread(Second, -1), Second);
}

TEST(Sched, PickAvoidsAndCoversTheRest) {
  Sched s(Second, 0.25, 3);
  struct Case {
    int n, avoid;
    std::set<int> want;
  };
  const Case cases[] = {
      {2, 0, {1}}, {1, 0, {0}}, {0, 5, {0}}, {-3, 0, {0}}, {4, 2, {0, 1, 3}}, {3, 7, {0, 1, 2}}, {3, -1, {0, 1, 2}},
  };
  for (const Case& c : cases) {
    std::set<int> got;
    for (int i = 0; i < 300; ++i) got.insert(s.Pick(c.n, c.avoid));
    EXPECT_EQ(got, c.want) << c.n << "/" << c.avoid;
  }
}

TEST(Sched, ShuffleIsAPermutation) {
  Sched s(Second, 0.25, 3);
  EXPECT_TRUE(s.Shuffle(0).empty());
  EXPECT_TRUE(s.Shuffle(-2).empty());
  std::set<std::vector<int>> orders;
  for (int i = 0; i < 200; ++i) {
    std::vector<int> p = s.Shuffle(4);
    std::vector<int> sorted = p;
    std::sort(sorted.begin(), sorted.end());
    ASSERT_EQ(sorted, (std::vector<int>{0, 1, 2, 3}));
    orders.insert(p);
  }
  EXPECT_EQ(orders.size(), 24u);
}

TEST(Sched, WaitEndsWithTheContext) {
  Sched long_wait(Hour, 0.25, 3);
  auto ended = base::WithCancel(base::Background());
  ended.cancel();
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(long_wait.Wait(ended.ctx));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));

  Sched short_wait(Millisecond, 0.25, 3);
  EXPECT_TRUE(short_wait.Wait(base::Background()));
}

}  // namespace
}  // namespace numir::cadence
