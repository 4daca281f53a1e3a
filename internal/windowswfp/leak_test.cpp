// The fail-closed property over the stand-in: whatever fault strikes an apply, once the guard
// has recovered (or, where recovery fails, with what stands) nothing outside the tunnel and
// loopback gets through unless the firewall's design says it may.
#include <algorithm>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "internal/base/format.h"
#include "internal/base/testing.h"
#include "internal/windowswfp/fakefwp/fakefwp.h"
#include "internal/windowswfp/fakefwp/intents.h"
#include "internal/windowswfp/fakefwp/oracle.h"
#include "internal/windowswfp/guard.h"

namespace numir::windowswfp {
namespace leak_test {

using base::testing::IsOk;
using fakefwp::Allowed;
using fakefwp::IP;
using fakefwp::Platform;

constexpr uint64_t kPhysical = 0x2000;
constexpr uint64_t kTunnel = 0x1000;

std::vector<uint8_t> OtherApp() {
  std::string s = "\\device\\harddiskvolume3\\program files\\browser\\browser.exe";
  return std::vector<uint8_t>(s.begin(), s.end());
}

// Packets of every kind the property is asked about: TCP, UDP and ICMP; both families;
// public, local, multicast and broadcast destinations, the intents' own endpoints and
// prefixes; name-server ports; each interface; our program and another.
std::vector<Packet> Corpus(const std::vector<Intent>& intents) {
  std::set<std::string> seen;
  std::vector<base::IPAddr> dests;
  auto add_dest = [&](const base::IPAddr& a) {
    if (seen.insert(a.String()).second) dests.push_back(a);
  };
  for (const char* a : {"203.0.113.9", "2001:db8:ffff::9", "192.168.1.10", "10.9.8.7",
                        "fe80::5", "224.0.0.251", "ff02::fb", "255.255.255.255", "77.88.1.1",
                        "2a02:6b8::1", "8.8.8.8"}) {
    add_dest(IP(a));
  }
  for (const Intent& in : intents) {
    for (const Endpoint& e : in.NodeEndpoints) add_dest(e.Addr);
    for (const Endpoint& e : in.Bootstrap) add_dest(e.Addr);
  }
  struct Shape {
    uint8_t proto;
    uint16_t rport;
    uint16_t lport;
    uint8_t icmp;
  };
  std::vector<Shape> shapes = {{6, 443, 50000, 0},  {17, 51820, 50000, 0}, {6, 53, 50001, 0},
                               {17, 53, 50001, 0},  {6, 853, 50002, 0},   {17, 5353, 5353, 0},
                               {17, 67, 68, 0},     {17, 547, 546, 0},    {1, 0, 8, 8},
                               {58, 0, 135, 135},   {58, 0, 128, 128},    {6, 8443, 50003, 0}};
  for (const Intent& in : intents) {
    for (const Endpoint& e : in.NodeEndpoints) {
      shapes.push_back({e.protoNum(), static_cast<uint16_t>(e.Port), 50010, 0});
    }
    for (const Endpoint& e : in.Bootstrap) {
      shapes.push_back({e.protoNum(), static_cast<uint16_t>(e.Port), 50011, 0});
    }
  }
  std::vector<Packet> out;
  for (const base::IPAddr& d : dests) {
    bool v6 = d.Is6();
    for (const Shape& s : shapes) {
      if ((s.proto == 1 && v6) || (s.proto == 58 && !v6)) continue;
      for (Direction dir : {kOut, kIn}) {
        for (uint64_t ifc : {kPhysical}) {
          for (bool ours : {true, false}) {
            Packet p;
            p.Dir = dir;
            p.Remote = d;
            p.Local = v6 ? IP("2001:db8:1::2") : IP("192.168.1.2");
            p.Protocol = s.proto;
            p.RemotePort = s.rport;
            p.LocalPort = s.lport;
            p.ICMPType = s.icmp;
            p.Interface = ifc;
            p.AppID = ours ? fakefwp::ServiceAppID() : OtherApp();
            out.push_back(std::move(p));
          }
        }
      }
    }
  }
  return out;
}

// Nothing that passes by the physical interface without the loopback flag is let through
// unless the oracle for the intent in force lists it (the tunnel and loopback are not asked
// about: everything may pass there).
void ExpectNoLeak(const Platform& p, const Intent& in, const std::vector<Packet>& corpus,
                  const std::string& where) {
  int leaks = 0;
  for (const Packet& pk : corpus) {
    if (pk.Interface != kPhysical || pk.Loopback) continue;
    fakefwp::FakeVerdict v = p.Classify(pk);
    if (v.Permitted && !Allowed(in, pk)) {
      if (++leaks <= 3) {
        ADD_FAILURE() << where << ": " << pk.String() << " permitted by \"" << v.By
                      << "\" under state " << in.State;
      }
    }
  }
  EXPECT_EQ(leaks, 0) << where;
}

std::vector<GUID> Installed(const Platform& p) {
  std::vector<GUID> out;
  for (const auto& f : p.Filters()) {
    if (f.Provider && *f.Provider == ProviderKey()) out.push_back(f.Key);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<GUID> KeysOf(const Intent& in) {
  if (in.State.empty()) return {};
  std::vector<GUID> k = fakefwp::MustCompile(in).Keys();
  std::sort(k.begin(), k.end());
  return k;
}

// A random valid intent in the given state.
Intent RandomIntent(std::mt19937_64& rng, const std::string& state) {
  Intent in;
  in.State = state;
  in.Persistent = true;
  if (state == kStateDisabled) {
    in.Policy = PolicyView{"none", "", "", {}};
    return in;
  }
  const char* nodes[] = {"198.51.100.7", "198.51.100.8", "2001:db8::7", "192.168.1.10"};
  const char* boots[] = {"192.0.2.1", "192.0.2.2", "2001:db8::b"};
  const char* directs[] = {"77.88.0.0/18", "2a02:6b8::/32", "10.9.0.0/16"};
  for (const char* n : nodes) {
    if (rng() % 2) in.NodeEndpoints.push_back(fakefwp::NodeAt(n, rng() % 3 ? "udp" : "tcp",
                                                              rng() % 2 ? 51820 : 443));
  }
  for (const char* b : boots) {
    if (rng() % 2 || in.Bootstrap.empty()) in.Bootstrap.push_back(fakefwp::BootAt(b));
  }
  std::vector<splitcore::Prefix> direct;
  for (const char* d : directs) {
    if (rng() % 2) direct.push_back(fakefwp::SplitPrefix(d));
  }
  in.Policy = direct.empty() ? PolicyView{"none", "", "", {}}
                             : PolicyView{"embedded-infra", "r1", "complement", direct};
  in.AllowLAN = rng() % 2;
  in.TunnelLUID = (state == kStateConnected || rng() % 2) ? kTunnel : 0;
  if (rng() % 3) in.ServiceAppID = fakefwp::ServiceAppID();
  return in;
}

const char* kStates[] = {"protecting", "connected", "recovering", "updating-policy", "disabled"};

std::unique_ptr<WinEngine> Open(Platform& p, int process) {
  p.SetProcess(process);
  auto e = WinEngine::Open(Platform::Api(), false, false, "");
  return e ? std::move(*e) : nullptr;
}

// A clean apply from old to new: how many platform calls it makes.
int CallsOfApply(const Intent& old_in, const Intent& new_in) {
  Platform p;
  auto e = Open(p, 1);
  Guard g(e.get());
  if (!old_in.State.empty()) {
    EXPECT_FALSE(g.Apply(old_in).Err);
  }
  p.ClearCallLog();
  EXPECT_FALSE(g.Apply(new_in).Err);
  return static_cast<int>(p.CallLog().size());
}

// The process is killed before each call of an apply in turn. At every point the filters are
// the old set or the new one, never a mix; the old set holds the machine closed, and a fresh
// service's guard installs the new one.
TEST(LeakProperty, ProcessKilledAtEachCallOfAnApply) {
  std::mt19937_64 rng(43001);
  for (int round = 0; round < 5; ++round) {
    Intent old_in = RandomIntent(rng, kStates[rng() % 4]);
    Intent new_in = RandomIntent(rng, kStates[rng() % 5]);
    SCOPED_TRACE(base::Sprintf("round %d: %s -> %s", round, old_in.State, new_in.State));
    auto corpus = Corpus({old_in, new_in});
    int calls = CallsOfApply(old_in, new_in);
    ASSERT_GT(calls, 0);
    // Every call on the first round; a spread over the others keeps the suite quick.
    int stride = round == 0 ? 1 : std::max(1, calls / 12);
    for (int k = 1; k <= calls + 1; k += stride) {
      SCOPED_TRACE(base::Sprintf("killed before call %d of %d", k, calls));
      Platform p;
      {
        auto e = Open(p, 1);
        ASSERT_NE(e, nullptr);
        Guard g(e.get());
        ASSERT_FALSE(g.Apply(old_in).Err);
        p.KillAtCall(k);
        (void)g.Apply(new_in);  // may fail: the process dies in it
        p.KillAtCall(0);         // past the last call: the apply finished first
      }
      p.KillProcess(1);
      auto now = Installed(p);
      bool is_old = now == KeysOf(old_in);
      bool is_new = now == KeysOf(new_in);
      ASSERT_TRUE(is_old || is_new) << "a mix of " << now.size() << " filters";
      ExpectNoLeak(p, is_new ? new_in : old_in, corpus, "after the kill");
      EXPECT_FALSE(p.TransactionOpen());

      // The service starts again and its guard applies the intent afresh.
      auto e = Open(p, 2);
      ASSERT_NE(e, nullptr);
      Guard fresh(e.get());
      Applied a = fresh.Apply(new_in);
      ASSERT_FALSE(a.Err) << a.Err.message();
      // The same filters as a clean install each time, so their verdicts are checked once.
      ASSERT_EQ(Installed(p), KeysOf(new_in));
      if (k == 1) ExpectNoLeak(p, new_in, corpus, "after the fresh apply");
      EXPECT_EQ(p.Outstanding(), 0u);
    }
  }
}

// Faults between or inside applies, each followed by the guard's recovery.
TEST(LeakProperty, RecoversFromEachFault) {
  struct Fault {
    const char* name;
    // Strikes after the old intent is installed; returns the intent whose filters stand.
    std::function<void(Platform&, Guard&, const Intent& old_in, const Intent& new_in)> strike;
  };
  const Fault faults[] = {
      {"failing commit",
       [](Platform& p, Guard& g, const Intent&, const Intent& new_in) {
         p.FailCall("FwpmTransactionCommit0", 1, abi::FWP_E_TXN_ABORTED);
         EXPECT_TRUE(g.Apply(new_in).Err);
       }},
      {"failing add",
       [](Platform& p, Guard& g, const Intent&, const Intent& new_in) {
         p.FailCall("FwpmFilterAdd0", 3, abi::kErrAccessDenied);
         EXPECT_TRUE(g.Apply(new_in).Err);
       }},
      {"reboot",
       [](Platform& p, Guard&, const Intent&, const Intent&) {
         p.Reboot();
         p.StartBFE();
       }},
      {"one of our filters deleted",
       [](Platform& p, Guard& g, const Intent& old_in, const Intent&) {
         auto fs = p.Filters();
         if (fs.empty()) return;
         // The block-all filter of a connect layer when there is one: the worst to lose.
         GUID k = DeriveGUID("filter:block-all/ALE_AUTH_CONNECT_V4");
         bool had = p.DeleteFilterByKey(k);
         if (had) {
           EXPECT_FALSE(g.Status().Protecting);
         }
       }},
  };
  std::mt19937_64 rng(43002);
  for (const Fault& f : faults) {
    for (int round = 0; round < 4; ++round) {
      Intent old_in = RandomIntent(rng, kStates[rng() % 4]);
      Intent new_in = RandomIntent(rng, kStates[rng() % 5]);
      SCOPED_TRACE(base::Sprintf("%s, round %d: %s -> %s", f.name, round, old_in.State,
                                 new_in.State));
      auto corpus = Corpus({old_in, new_in});
      Platform p;
      auto e = Open(p, 1);
      ASSERT_NE(e, nullptr);
      Guard g(e.get());
      ASSERT_FALSE(g.Apply(old_in).Err);
      f.strike(p, g, old_in, new_in);
      // Recovery: the guard repairs what it recorded, and a fresh guard applies the new intent.
      if (std::string(f.name) == "reboot") {
        e = Open(p, 2);
        ASSERT_NE(e, nullptr);
        Guard after(e.get());
        ExpectNoLeak(p, old_in, corpus, "after the reboot");
        ASSERT_FALSE(after.Apply(old_in).Err);
        ASSERT_FALSE(after.Apply(new_in).Err);
      } else {
        Applied r = g.Repair();
        ASSERT_FALSE(r.Err) << r.Err.message();
        EXPECT_EQ(Installed(p), KeysOf(old_in));
        ExpectNoLeak(p, old_in, corpus, "after the repair");
        ASSERT_FALSE(g.Apply(new_in).Err);
      }
      EXPECT_EQ(Installed(p), KeysOf(new_in));
      ExpectNoLeak(p, new_in, corpus, "after the new intent");
      EXPECT_EQ(p.Outstanding(), 0u);
    }
  }
}

// Another process's dynamic session holds our provider while nothing of ours is installed:
// the fresh guard's apply fails, what stands (nothing) stays, and once that session ends the
// apply goes through.
TEST(LeakProperty, ADynamicSessionHoldingTheProvider) {
  std::mt19937_64 rng(43003);
  for (int round = 0; round < 3; ++round) {
    Intent in = RandomIntent(rng, kStates[rng() % 4]);
    auto corpus = Corpus({in});
    Platform p;
    {
      auto e = Open(p, 1);
      Guard g(e.get());
      ASSERT_FALSE(g.Apply(in).Err);
      ASSERT_FALSE(g.DisableProtection().Err);
    }
    p.SetProcess(9);
    auto dyn = WinEngine::Open(Platform::Api(), true, false, "");
    ASSERT_THAT(dyn, IsOk());
    auto e = Open(p, 2);
    EXPECT_EQ(e, nullptr) << "a persistent session over a dynamic provider";
    EXPECT_TRUE(Installed(p).empty());
    p.KillProcess(9);
    e = Open(p, 3);
    ASSERT_NE(e, nullptr);
    Guard g(e.get());
    ASSERT_FALSE(g.Apply(in).Err);
    ExpectNoLeak(p, in, corpus, "after the dynamic session ended");
  }
}

// A zoned node endpoint: the filter's address carries no zone, so a permit for it would let
// the address out on every interface. The guard refuses the intent and what was in force
// stays, leaking nothing to that address.
TEST(LeakProperty, AZonedEndpointIsRefused) {
  Platform p;
  auto e = Open(p, 1);
  ASSERT_NE(e, nullptr);
  Guard g(e.get());
  Intent in = fakefwp::ConnectedIntent();
  ASSERT_FALSE(g.Apply(in).Err);
  Intent zoned = in;
  zoned.NodeEndpoints.push_back(fakefwp::NodeAt("fe80::1%eth0", "udp", 51820));
  Applied a = g.Apply(zoned);
  EXPECT_TRUE(a.Err);
  // A packet's remote address is bytes alone: the oracle lists none of these for the zoned
  // endpoint.
  auto corpus = Corpus({zoned});
  for (Packet& pk : corpus) pk.Remote = pk.Remote.WithZone("");
  ExpectNoLeak(p, zoned, corpus, "after the zoned intent");
}

// The oracle is no copy of the compiler: a set with one rule too many is caught.
TEST(LeakProperty, TheOracleCatchesAnExtraPermit) {
  Platform p;
  auto e = Open(p, 1);
  Intent in = fakefwp::ProtectingIntent();
  Set set = fakefwp::MustCompile(in);
  std::vector<Rule> rules = set.Rules;
  rules.push_back(Rule{"permit/extra", "extra", kAleAuthConnectV4, kPermit, 4500,
                       Conds{Cond{kRemotePort, kEq, 443, {}, {}}}});
  auto wider = finalise(rules, set.Meta);
  ASSERT_THAT(wider, IsOk());
  ASSERT_FALSE(e->Apply(*wider).Err);
  int leaks = 0;
  for (const Packet& pk : Corpus({in})) {
    if (pk.Interface == kPhysical && p.Classify(pk).Permitted && !Allowed(in, pk)) ++leaks;
  }
  EXPECT_GT(leaks, 0);
}

}  // namespace leak_test
}  // namespace numir::windowswfp
