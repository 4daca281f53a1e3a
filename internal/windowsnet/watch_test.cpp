/*
 * Runs the watch against an in-memory table that stands in for the system: it records calls, fails
 * a chosen one and fires callbacks on demand. Fired notifications pass through the registered
 * callbacks into a real coalescer, and the tests read them back with Take or watch the generation
 * count. Cancel calls are counted to show that each registration is given back once.
 */
#include "internal/windowsnet/watch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/base/testing.h"
#include "internal/iphelper/memtable/memtable.h"

namespace watch_test {
using namespace numir;
using namespace numir::windowsnet;
using base::Millisecond;
using ::testing::ElementsAre;

TEST(WatchTest, RegistersInOrderAndDeliversKindsLUIDsAndParam) {
  base::ManualClock clock;
  Coalescer c(750 * Millisecond, 3 * base::Second, clock);
  iphelper::memtable::Table api;
  auto w = Start(&c, api);
  ASSERT_THAT(w, base::testing::IsOk());
  EXPECT_THAT(api.Calls(), ElementsAre("NotifyIpInterfaceChange", "NotifyRouteChange2", "NotifyUnicastIpAddressChange"));
  // Moves the clock after Start, so a stamp taken at registration would differ from t0.
  clock.Advance(Millisecond);
  base::MonoTime t0 = clock.Monotonic();
  api.FireInterface(0x35000001000000ull, iphelper::kMibParameterNotification);
  clock.Advance(200 * Millisecond);
  api.FireRoute(0x6000002000000ull, iphelper::kMibAddInstance);
  api.FireAddress(0, iphelper::kMibDeleteInstance);
  auto [b, ok] = c.Take(clock.Monotonic() + 750 * Millisecond);
  ASSERT_TRUE(ok);
  EXPECT_EQ(b.Count, 3);
  EXPECT_EQ(b.First, t0) << "callbacks stamp with the coalescer's clock";
  EXPECT_EQ(b.Last, t0 + 200 * Millisecond);
  EXPECT_EQ(b.Kinds, (std::vector<Kind>{kAddress, kInterface, kRoute}));
  // Sorted by value, not by arrival: the route's LUID is the smaller one although the interface
  // fired first.
  EXPECT_EQ(b.LUIDs, (std::vector<uint64_t>{0x6000002000000ull, 0x35000001000000ull}));
  EXPECT_TRUE(b.Anonymous);
  // The interface event was a parameter change, but the route and address events clear the flag.
  EXPECT_FALSE(b.InterfaceParamsOnly);

  api.FireWithoutRow(3);
  auto [none, got] = c.Take(clock.Monotonic() + base::Second);
  ASSERT_TRUE(got);
  EXPECT_EQ(none.Count, 3);
  EXPECT_TRUE(none.LUIDs.empty());
  EXPECT_TRUE(none.Anonymous) << "a notification without a row names no interface";

  api.FireInterface(9, iphelper::kMibParameterNotification);
  EXPECT_TRUE(c.Take(clock.Monotonic() + base::Second).first.InterfaceParamsOnly);
  api.FireInterface(9, iphelper::kMibAddInstance);
  EXPECT_FALSE(c.Take(clock.Monotonic() + base::Second).first.InterfaceParamsOnly);
  (*w)->Stop();
}

TEST(WatchTest, AFailedRegistrationCancelsTheEarlierOnes) {
  struct Case {
    const char* proc;
    // How many registrations succeed before the failing one, and so how many cancels are due.
    int registered_before;
  };
  for (const Case& k : {Case{"NotifyIpInterfaceChange", 0}, Case{"NotifyRouteChange2", 1},
                        Case{"NotifyUnicastIpAddressChange", 2}}) {
    Coalescer c(750 * Millisecond, 3 * base::Second);
    iphelper::memtable::Table api;
    // The first call of this procedure returns code 5.
    api.FailNth(k.proc, 1, 5);
    auto w = Start(&c, api);
    ASSERT_FALSE(w) << k.proc;
    EXPECT_EQ(w.error().message(), std::string("windowsnet: ") + k.proc + ": " + iphelper::WinError(5).message());
    // The system's code must stay readable through the wrapped error, since callers decide by code
    // and not by text.
    EXPECT_EQ(base::OSCode(w.error()), 5);
    EXPECT_EQ(api.Registrations(), 0) << k.proc;
    int cancels = 0;
    for (const auto& call : api.Calls()) cancels += call == "CancelMibChangeNotify2";
    EXPECT_EQ(cancels, k.registered_before) << k.proc;
  }
}

TEST(WatchTest, StartNeedsACoalescer) {
  iphelper::memtable::Table api;
  auto w = Start(nullptr, api);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "windowsnet: Start needs a coalescer");
  // The null check comes before any registration, so there is nothing to undo.
  EXPECT_TRUE(api.Calls().empty());
}

TEST(WatchTest, StopTwiceIsHarmlessAndNothingIsDeliveredAfterIt) {
  Coalescer c(750 * Millisecond, 3 * base::Second);
  iphelper::memtable::Table api;
  auto w = Start(&c, api);
  ASSERT_THAT(w, base::testing::IsOk());
  std::atomic<bool> stop{false};
  // Keeps firing while Stop runs, so that cancelling races with callbacks in progress.
  std::jthread firing([&] {
    while (!stop.load()) api.FireRoute(1, iphelper::kMibAddInstance);
  });
  while (c.Generation() < 10) std::this_thread::yield();
  (*w)->Stop();
  // Read while the other thread is still firing: a callback that got past Stop would raise the
  // count above this value.
  uint64_t after = c.Generation();
  (*w)->Stop();
  Stop(nullptr);
  for (int i = 0; i < 100; ++i) api.FireRoute(1, iphelper::kMibAddInstance);
  EXPECT_EQ(c.Generation(), after) << "a callback ran after Stop returned";
  stop = true;
  firing.join();
  EXPECT_EQ(c.Generation(), after);
  EXPECT_EQ(api.Registrations(), 0);
  int cancels = 0;
  for (const auto& call : api.Calls()) cancels += call == "CancelMibChangeNotify2";
  // One cancel for each registration; the second Stop returns early and adds none.
  EXPECT_EQ(cancels, 3);
}

}  // namespace watch_test
