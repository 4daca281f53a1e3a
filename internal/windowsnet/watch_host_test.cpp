// The watch against a real kernel: changes made with the namespace's ip(8) arrive as
// notifications of the right kind, naming the right interface.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "internal/base/testing.h"
#include "internal/iphelper/netns_testing.h"
#include "internal/windowsnet/watch.h"

namespace watch_host_test {
using namespace numir;
using namespace numir::windowsnet;

// The kernel delivers on its own time: wait for the burst's content, within a bound.
Burst WaitFor(Coalescer& c, uint64_t gen, const std::function<bool(const Burst&)>& done) {
  Burst all;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    if (c.Generation() > gen) {
      auto [b, ok] = c.Take(c.Clock().Monotonic() + base::Hour);
      if (ok) {
        all.Count += b.Count;
        for (const auto& k : b.Kinds) {
          if (!all.HasKind(k)) all.Kinds.push_back(k);
        }
        for (auto l : b.LUIDs) all.LUIDs.push_back(l);
        all.InterfaceParamsOnly = b.InterfaceParamsOnly;
        gen = b.Generation;
        if (done(all)) return all;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return all;
}

// The kernel can still be telling of an earlier change (the local routes of an added address
// come late on a loaded machine): wait until it has been quiet for a while, then drop it all.
void Settle(Coalescer& c) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  uint64_t seen = c.Generation();
  while (std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    uint64_t now = c.Generation();
    if (now == seen) break;
    seen = now;
  }
  (void)c.Take(c.Clock().Monotonic() + base::Hour);
}

TEST(WatchHostTest, KernelChangesArriveAsNotifications) {
  iphelper::testing::Netns ns;
  std::string why = ns.Make();
  if (!why.empty()) GTEST_SKIP() << why;
  // The links' IPv6 addresses tell of themselves again when duplicate address detection ends, a
  // second or two after the namespace was made: let that pass before watching.
  for (int i = 0; i < 100 && !ns.Run("ip -6 addr show tentative").empty(); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  uint64_t tun = 0;
  std::u16string alias = u"numir0";
  ASSERT_EQ(ns.api().ConvertInterfaceAliasToLuid(alias.c_str(), &tun), 0u);

  base::ManualClock clock;
  Coalescer c(base::Millisecond * 750, base::Second * 3, clock);
  auto w = Start(&c, ns.api());
  ASSERT_THAT(w, base::testing::IsOk());
  auto has = [](const Burst& b, const Kind& k, uint64_t luid) {
    return b.HasKind(k) && std::find(b.LUIDs.begin(), b.LUIDs.end(), luid) != b.LUIDs.end();
  };

  uint64_t gen = c.Generation();
  ns.Run("ip route add 10.9.0.0/16 dev numir0");
  Burst b = WaitFor(c, gen, [&](const Burst& x) { return has(x, kRoute, tun); });
  EXPECT_TRUE(has(b, kRoute, tun)) << b.String();

  gen = c.Generation();
  ns.Run("ip addr add 10.7.0.5/32 dev numir0");
  b = WaitFor(c, gen, [&](const Burst& x) { return has(x, kAddress, tun); });
  EXPECT_TRUE(has(b, kAddress, tun)) << b.String();

  Settle(c);
  gen = c.Generation();
  ns.Run("ip link set numir0 mtu 1300");
  b = WaitFor(c, gen, [&](const Burst& x) { return x.HasKind(kInterface); });
  EXPECT_TRUE(has(b, kInterface, tun)) << b.String();
  EXPECT_TRUE(b.InterfaceParamsOnly) << "a changed MTU is a parameter change: " << b.String();

  Settle(c);
  gen = c.Generation();
  ns.Run("ip link add veth7 type veth peer name veth8");
  b = WaitFor(c, gen, [&](const Burst& x) { return x.HasKind(kInterface); });
  EXPECT_TRUE(b.HasKind(kInterface)) << b.String();
  EXPECT_FALSE(b.InterfaceParamsOnly) << "a new interface is structural: " << b.String();

  (*w)->Stop();
  (void)c.Take(c.Clock().Monotonic() + base::Hour);
  uint64_t after = c.Generation();
  ns.Run("ip route add 10.10.0.0/16 dev numir0");
  ns.Run("ip addr add 10.7.0.6/32 dev numir0");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(c.Generation(), after) << "nothing is delivered after Stop";
}

}  // namespace watch_host_test
