/*
 * Feeds a coalescer with hand-stamped events and explicit take times, so no test sleeps or depends
 * on how fast it runs. Events go in through Observe, Deadline tells when the burst falls due, and
 * Take either hands the burst out or leaves it pending. A ManualClock gives the base instant and
 * moves when a test advances it. Two tests leave the coalescer out and fill a Burst by hand, to
 * check its predicates and its log line.
 */
#include "internal/windowsnet/coalescer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace coalescer_test {
using namespace numir;
using namespace numir::windowsnet;
using base::Millisecond;
using base::MonoTime;
using base::Second;

constexpr base::Duration kQuiet = 750 * Millisecond;
constexpr base::Duration kMax = 3 * Second;
// Ties the instants worked out below to the library's defaults: changing a default alone stops the
// build here.
static_assert(kDefaultQuiet == kQuiet && kDefaultMax == kMax, "both builders use 750 ms and 3 s");

// A luid of 0 makes an event that names no interface, which turns the burst Anonymous.
Event Ev(const Kind& k, MonoTime at, uint64_t luid = 0, bool param = false) {
  Event e;
  e.Kind = k;
  e.At = at;
  e.LUID = luid;
  e.Param = param;
  return e;
}

TEST(CoalescerTest, OneNotificationIsDueAfterTheQuietPeriod) {
  base::ManualClock clock;
  Coalescer c(kQuiet, kMax, clock);
  MonoTime t = clock.Monotonic();
  EXPECT_FALSE(c.Deadline().second);
  EXPECT_EQ(c.Observe(Ev(kRoute, t, 5)), 1u);
  auto [due, pending] = c.Deadline();
  EXPECT_TRUE(pending);
  EXPECT_EQ(due, t + kQuiet);
  // The due instant is inclusive: one nanosecond earlier Take refuses and must leave the burst
  // pending, at the instant itself it hands it out.
  EXPECT_FALSE(c.Take(t + kQuiet - base::Nanosecond).second);
  EXPECT_TRUE(c.Pending());
  auto [b, ok] = c.Take(t + kQuiet);
  ASSERT_TRUE(ok);
  EXPECT_EQ(b.Count, 1);
  EXPECT_FALSE(b.Forced);
  EXPECT_EQ(b.Generation, 1u);
  EXPECT_EQ(b.First, t);
  EXPECT_EQ(b.Last, t);
  EXPECT_FALSE(c.Pending());
  // With nothing pending, even a time far past the maximum yields false and an empty burst.
  auto [empty, again] = c.Take(t + kMax * 10);
  EXPECT_FALSE(again);
  EXPECT_EQ(empty.Count, 0);
  EXPECT_TRUE(empty.Kinds.empty());
}

TEST(CoalescerTest, AStreamOfNotificationsIsForcedOutAtTheMaximum) {
  base::ManualClock clock;
  Coalescer c(kQuiet, kMax, clock);
  MonoTime t = clock.Monotonic();
  for (int i = 0; i <= 6; ++i) {  // t, t+0.5s ... t+3s
    MonoTime at = t + 500 * Millisecond * i;
    c.Observe(Ev(kInterface, at, 1));
    // Up to t+2s the quiet period decides, giving t+2.75s; from t+2.5s on it would end at t+3.25s,
    // so the maximum caps it at t+3s.
    MonoTime want = std::min(at + kQuiet, t + kMax);
    EXPECT_EQ(c.Deadline().first, want) << i;
    // The last event lands on the maximum itself, where Take would succeed and use up the burst
    // checked below.
    if (at < t + kMax) {
      EXPECT_FALSE(c.Take(at).second) << i;
    }
  }
  auto [b, ok] = c.Take(t + kMax);
  ASSERT_TRUE(ok);
  // Quiet would have lasted until t+3.75s, so the maximum ended this burst.
  EXPECT_TRUE(b.Forced);
  EXPECT_EQ(b.Count, 7);
  EXPECT_EQ(b.Span(), kMax);
  EXPECT_NE(b.String().find(" (forced: the network is still changing)"), std::string::npos);
}

TEST(CoalescerTest, QuietAndMaximumOnTheSameInstant) {
  base::ManualClock clock;
  Coalescer c(Second, Second, clock);
  MonoTime t = clock.Monotonic();
  c.Observe(Ev(kRoute, t, 1));
  EXPECT_EQ(c.Deadline().first, t + Second);
  auto [b, ok] = c.Take(t + Second);
  ASSERT_TRUE(ok);
  // Both limits run out at t+1s, and then the burst counts as quiet, not forced.
  EXPECT_FALSE(b.Forced);
}

// Callbacks on several threads stamp before they lock: one that stamped first and locked
// last must not pull the quiet period back to its own stamp.
TEST(CoalescerTest, AnEarlierStampLockedLateKeepsTheLatestTime) {
  base::ManualClock clock;
  Coalescer c(kQuiet, kMax, clock);
  MonoTime t = clock.Monotonic();
  c.Observe(Ev(kRoute, t, 1));
  c.Observe(Ev(kRoute, t + 600 * Millisecond, 1));
  c.Observe(Ev(kAddress, t + 100 * Millisecond, 1));  // stamped early, locked late
  // The due time is t+1.35s. Had the late event moved it back to its own stamp, it would be
  // t+850ms and the Take at t+900ms below would succeed.
  EXPECT_EQ(c.Deadline().first, t + 600 * Millisecond + kQuiet);
  EXPECT_FALSE(c.Take(t + 900 * Millisecond).second) << "handed out in the middle of the change";
  auto [b, ok] = c.Take(t + 600 * Millisecond + kQuiet);
  ASSERT_TRUE(ok);
  EXPECT_EQ(b.Last, t + 600 * Millisecond);
  EXPECT_EQ(b.Count, 3);
}

TEST(CoalescerTest, LUIDsAnonymityAndParameterChanges) {
  base::ManualClock clock;
  Coalescer c(kQuiet, kMax, clock);
  MonoTime t = clock.Monotonic();
  // 17 distinct LUIDs, in descending order, some repeated.
  for (uint64_t i = 17; i >= 1; --i) {
    c.Observe(Ev(kInterface, t, 0x1000 + i, true));
    c.Observe(Ev(kInterface, t, 0x1000 + i, true));
  }
  auto [b, ok] = c.Take(t + kQuiet);
  ASSERT_TRUE(ok);
  // The list holds 16 LUIDs and repeats take no room. They arrive from 0x1011 down to 0x1001, so
  // 0x1001 comes last and is left out.
  ASSERT_EQ(b.LUIDs.size(), 16u);
  EXPECT_EQ(b.LUIDs.front(), 0x1002u) << "the 16 that came first, sorted";
  EXPECT_EQ(b.LUIDs.back(), 0x1011u);
  // No event here had LUID 0: the interface that found no room in the list sets the flag.
  EXPECT_TRUE(b.Anonymous);
  EXPECT_TRUE(b.InterfaceParamsOnly);
  EXPECT_TRUE(b.Significant());

  c.Observe(Ev(kInterface, t, 7, true));
  c.Observe(Ev(kInterface, t, 0, true));
  auto [b2, ok2] = c.Take(t + kQuiet);
  ASSERT_TRUE(ok2);
  EXPECT_EQ(b2.LUIDs, std::vector<uint64_t>{7});
  EXPECT_TRUE(b2.Anonymous);
  // The list names 7 alone, but the unnamed event may concern another interface.
  EXPECT_FALSE(b2.OnlyOn(7));

  c.Observe(Ev(kInterface, t, 7, true));
  c.Observe(Ev(kAddress, t, 7));
  auto [b3, ok3] = c.Take(t + kQuiet);
  ASSERT_TRUE(ok3);
  // One event that is not an interface parameter change is enough to clear the flag for the burst.
  EXPECT_FALSE(b3.InterfaceParamsOnly);
  EXPECT_TRUE(b3.OnlyOn(7));
  EXPECT_FALSE(b3.OnlyOn(0));
  EXPECT_FALSE(b3.OnlyOn(8));
  // An interface that appeared is structural even though it is an interface notification.
  c.Observe(Ev(kInterface, t, 7, false));
  EXPECT_FALSE(c.Take(t + kQuiet).first.InterfaceParamsOnly);
}

TEST(CoalescerTest, BurstTestsByKinds) {
  struct Case {
    std::vector<Kind> kinds;
    bool significant, invalidating;
  };
  // The strongest kind decides: kAddress alone is neither, beside kManual it is significant,
  // beside kRoute it is both.
  const std::vector<Case> cases = {
      {{kAddress}, false, false},
      {{kManual}, true, false},
      {{kAddress, kManual}, true, false},
      {{kInterface}, true, true},
      {{kPower}, true, true},
      {{kAddress, kRoute}, true, true},
  };
  for (const auto& k : cases) {
    Burst b;
    b.Kinds = k.kinds;
    EXPECT_EQ(b.Significant(), k.significant) << k.kinds.size();
    EXPECT_EQ(b.Invalidating(), k.invalidating) << k.kinds.size();
  }
  Burst two;
  two.LUIDs = {1, 2};
  EXPECT_FALSE(two.OnlyOn(1));
}

TEST(CoalescerTest, GenerationsNeverReset) {
  base::ManualClock clock;
  Coalescer c(kQuiet, kMax, clock);
  MonoTime t = clock.Monotonic();
  c.Observe(Ev(kRoute, t));
  c.Observe(Ev(kRoute, t));
  ASSERT_TRUE(c.Take(t + kQuiet).second);
  // Two events before the Take made generation 2, and handing the burst out does not start the
  // count again.
  EXPECT_EQ(c.Observe(Ev(kRoute, t)), 3u);
  c.Reset();
  EXPECT_FALSE(c.Pending());
  EXPECT_EQ(c.Generation(), 3u);
  EXPECT_EQ(c.Observe(Ev(kManual, t)), 4u);
  auto [b, ok] = c.Take(t + kQuiet);
  ASSERT_TRUE(ok);
  EXPECT_EQ(b.Generation, 4u);
  EXPECT_EQ(b.Count, 1) << "the reset dropped the earlier burst";
}

TEST(CoalescerTest, AnEventWithoutTimeIsStampedByTheClock) {
  base::ManualClock clock;
  Coalescer c(kQuiet, kMax, clock);
  clock.Advance(5 * Second);
  MonoTime now = clock.Monotonic();
  // A default MonoTime means no stamp, so Observe reads the clock, which stands 5 s past its
  // start.
  c.Observe(Ev(kManual, MonoTime{}));
  EXPECT_EQ(c.Deadline().first, now + kQuiet);
}

TEST(CoalescerTest, LogLines) {
  struct Case {
    Burst b;
    std::string want;
  };
  MonoTime t{1000};
  auto burst = [&](uint64_t gen, int64_t n, std::vector<Kind> kinds, base::Duration span,
                   std::vector<uint64_t> luids, bool anon, bool params, bool forced) {
    Burst b;
    b.Generation = gen;
    b.Count = n;
    b.Kinds = std::move(kinds);
    b.First = t;
    b.Last = t + span;
    b.LUIDs = std::move(luids);
    b.Anonymous = anon;
    b.InterfaceParamsOnly = params;
    b.Forced = forced;
    return b;
  };
  // Spans are rounded to the millisecond: 1203.5 ms prints as 1.204s and 750.4 ms as 750ms.
  const std::vector<Case> cases = {
      {burst(7, 3, {kInterface, kRoute}, 1204 * Millisecond, {9}, false, false, false),
       "gen=7 3 notifications [interface,route] on 1 interface(s) over 1.204s"},
      {burst(1, 1, {kAddress}, 0 * Second, {}, true, false, false), "gen=1 1 notifications [address] over 0s"},
      {burst(2, 4, {kInterface}, 1203500 * base::Microsecond, {1, 2}, true, true, true),
       "gen=2 4 notifications [interface] (parameters only) on 2 interface(s) and unnamed over 1.204s"
       " (forced: the network is still changing)"},
      {burst(3, 2, {kManual, kPower}, 750 * Millisecond + 400 * base::Microsecond, {}, false, false, false),
       "gen=3 2 notifications [manual,power] over 750ms"},
  };
  for (const auto& k : cases) EXPECT_EQ(k.b.String(), k.want);
}

// Many callback threads at once: every notification is counted once and the latest stamp
// wins, whatever order the threads got the lock in.
TEST(CoalescerTest, ConcurrentObserve) {
  base::ManualClock clock;
  Coalescer c(kQuiet, kMax, clock);
  MonoTime t = clock.Monotonic();
  constexpr int kThreads = 8, kEach = 500;
  // Holds the threads back until all are created, so that their calls overlap.
  std::atomic<bool> go{false};
  std::vector<std::jthread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      for (int j = 0; j < kEach; ++j) {
        // Stamps run from t to t+99ms over and over, and LUIDs from 1 to 20, more than the list of
        // 16 can hold, hence the Anonymous check below.
        c.Observe(Ev(j % 2 ? kRoute : kAddress, t + Millisecond * (j % 100), 1 + (i * kEach + j) % 20));
      }
    });
  }
  go = true;
  // Destroying a jthread joins it, so all 4000 events are in before the counts are read.
  threads.clear();
  EXPECT_EQ(c.Generation(), uint64_t{kThreads * kEach});
  auto [b, ok] = c.Take(t + 99 * Millisecond + kQuiet);
  ASSERT_TRUE(ok);
  EXPECT_EQ(b.Count, kThreads * kEach);
  EXPECT_EQ(b.Last, t + 99 * Millisecond);
  EXPECT_EQ(b.LUIDs.size(), 16u);
  EXPECT_TRUE(b.Anonymous);
  EXPECT_EQ(b.Kinds, (std::vector<Kind>{kAddress, kRoute}));
}

}  // namespace coalescer_test
