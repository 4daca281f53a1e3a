#include "internal/windowsroute/install.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/format.h"
#include "internal/base/testing.h"
#include "internal/iphelper/memtable/memtable.h"

namespace install_test {
using namespace numir;
using namespace numir::windowsroute;
using iphelper::memtable::Table;
using ::testing::ElementsAre;

constexpr uint64_t kTun = 0x35000001000000ull;
constexpr uint64_t kEth = 0x6000002000000ull;
constexpr uint64_t kWifi = 0x47000003000000ull;

base::IPAddr A(std::string_view s) { return *base::ParseAddr(s); }
// The system's text for a code (Wine's wording differs from Windows').
std::string W(uint32_t code) { return iphelper::WinError(code).message(); }
base::IPPrefix P(std::string_view s) { return *base::ParsePrefix(s); }

struct Rig {
  base::ManualClock clock;
  Table table;
  IPHelper ip{table, clock, [this](base::Duration d) { clock.Advance(d); }};
  Rig() {
    table.AddInterface({kTun, 7, u"NUMIR", true, true, 1500, 1500, 5, 5});
    table.AddInterface({kEth, 2, u"Ethernet", true, false, 1500, 1500, 25, 25});
    table.AddInterface({kWifi, 3, u"Wi-Fi", true, true, 1500, 1500, 50, 50});
  }
  std::vector<std::string> RouteTexts() {
    std::vector<std::string> out;
    for (const auto& r : table.Routes()) {
      out.push_back(base::IPPrefix(iphelper::AddrOf(r.DestinationPrefix.Prefix), r.DestinationPrefix.PrefixLength).String() +
                    " m" + std::to_string(r.Metric));
    }
    return out;
  }
};

Route Tunnel(std::string_view dest, uint32_t metric = 0) { return Route{kTun, 7, P(dest), {}, metric, "tunnel", {}}; }
Address Inner(std::string_view a) { return Address{kTun, 7, P(a), "inner"}; }
iphelper::MibIpForwardRow2 Row(uint64_t luid, uint32_t index, std::string_view dest, std::string_view hop, uint32_t metric) {
  iphelper::MibIpForwardRow2 r;
  iphelper::DefaultForwardRow(&r);
  r.InterfaceLuid = luid;
  r.InterfaceIndex = index;
  base::IPPrefix p = P(dest);
  r.DestinationPrefix.Prefix = iphelper::SockaddrOf(p.Addr());
  r.DestinationPrefix.PrefixLength = static_cast<uint8_t>(p.Bits());
  r.NextHop = iphelper::SockaddrOf(hop.empty() ? (p.Addr().Is4() ? base::IPAddr::IPv4Unspecified()
                                                                 : base::IPAddr::IPv6Unspecified())
                                               : A(hop));
  r.Metric = metric;
  return r;
}

TEST(ApplyTest, AddressesWaitRoutesThenRemovals) {
  Rig rig;
  Route old = Tunnel("10.99.0.0/16");
  ASSERT_THAT(rig.ip.addRoute(old, {}, {}), base::testing::IsOk());
  ASSERT_THAT(rig.ip.addAddress(Inner("10.7.0.9/32")), base::testing::IsOk());
  Diff d;
  d.AddAddresses = {Inner("10.7.0.5/32")};
  d.AddRoutes = {Tunnel("0.0.0.0/1"), Tunnel("128.0.0.0/1")};
  d.RemoveRoutes = {Tunnel("10.99.0.0/16")};
  d.RemoveAddresses = {Inner("10.7.0.9/32")};
  auto [res, err] = rig.ip.Apply(d);
  ASSERT_THAT(err, base::testing::IsOk());
  auto calls = rig.table.Calls();
  EXPECT_THAT(std::vector<std::string>(calls.begin() + 2, calls.end()),
              ElementsAre("CreateUnicastIpAddressEntry 10.7.0.5", "GetUnicastIpAddressEntry 10.7.0.5",
                          "CreateIpForwardEntry2 0.0.0.0/1", "CreateIpForwardEntry2 128.0.0.0/1",
                          "DeleteIpForwardEntry2 10.99.0.0/16", "DeleteUnicastIpAddressEntry 10.7.0.9"));
  EXPECT_EQ(res.String(), "+1 addr +2 routes (0 replaced) -1 routes -1 addr in 0s");
  EXPECT_THAT(rig.RouteTexts(), ElementsAre("0.0.0.0/1 m0", "128.0.0.0/1 m0"));
}

TEST(ApplyTest, AnAddressThatExistsIsCountedAndStillAwaited) {
  Rig rig;
  ASSERT_THAT(rig.ip.addAddress(Inner("10.7.0.5/32")), base::testing::IsOk());
  rig.table.StayTentative(A("10.7.0.5"));
  Diff d;
  d.AddAddresses = {Inner("10.7.0.5/32")};
  d.AddRoutes = {Tunnel("0.0.0.0/0")};
  base::MonoTime start = rig.clock.Monotonic();
  auto [res, err] = rig.ip.Apply(d);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(),
            "windowsroute: 10.7.0.5/32 on luid 0x35000001000000 (inner) did not leave the Tentative state within 8s; "
            "duplicate address detection has not finished, so nothing can be sourced from the tunnel and a route "
            "into it would blackhole");
  EXPECT_EQ(res.AddedAddresses, 1);
  EXPECT_EQ(res.AddedRoutes, 0);
  EXPECT_TRUE(rig.table.Routes().empty()) << "no route into a tunnel that cannot source";
  EXPECT_GE(rig.clock.Monotonic() - start, kPreferredLimit);
  EXPECT_LE(rig.clock.Monotonic() - start, kPreferredLimit + 200 * base::Millisecond);
  EXPECT_EQ(res.Elapsed, rig.clock.Monotonic() - start);
}

TEST(ApplyTest, FailuresStopWhereTheyHappenWithTheCountsSoFar) {
  struct Case {
    const char* name;
    std::function<void(Table&)> fault;
    std::string error;
    int64_t addr, routes;
  };
  const std::vector<Case> cases = {
      {"third of five routes", [](Table& t) { t.FailNth("CreateIpForwardEntry2", 3, 5); },
       std::string("windowsroute: CreateIpForwardEntry2(10.3.0.0/16 via on-link on luid 0x35000001000000 metric 0 (tunnel)): ") +
           W(5),
       1, 2},
      {"address creation", [](Table& t) { t.FailNth("CreateUnicastIpAddressEntry", 1, 87); },
       "windowsroute: CreateUnicastIpAddressEntry(10.7.0.5/32 on luid 0x35000001000000 (inner)): " + W(87),
       0, 0},
      {"reading the address back", [](Table& t) { t.FailAll("GetUnicastIpAddressEntry", 1168); },
       "windowsroute: waiting for 10.7.0.5/32 on luid 0x35000001000000 (inner) to leave the Tentative state: "
       "windowsroute: GetUnicastIpAddressEntry(10.7.0.5/32 on luid 0x35000001000000 (inner)): " + W(1168),
       1, 0},
  };
  for (const auto& c : cases) {
    Rig rig;
    c.fault(rig.table);
    Diff d;
    d.AddAddresses = {Inner("10.7.0.5/32")};
    for (int i = 1; i <= 5; ++i) d.AddRoutes.push_back(Tunnel("10." + std::to_string(i) + ".0.0/16"));
    auto [res, err] = rig.ip.Apply(d);
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.message(), c.error) << c.name;
    EXPECT_TRUE(base::OSCode(err).has_value()) << c.name;
    EXPECT_EQ(res.AddedAddresses, c.addr) << c.name;
    EXPECT_EQ(res.AddedRoutes, c.routes) << c.name;
    EXPECT_EQ(static_cast<int64_t>(rig.table.Routes().size()), c.routes) << c.name << ": nothing undone, nothing more";
  }
}

TEST(ApplyTest, AnExistingRowOfOursIsOverwritten) {
  Rig rig;
  rig.table.Seed(Row(kTun, 7, "0.0.0.0/1", "", 9));
  Diff d;
  d.AddRoutes = {Tunnel("0.0.0.0/1", 0)};
  d.NamedRoutes = {Tunnel("0.0.0.0/1").Key()};
  int adopted = 0;
  auto [res, err] = rig.ip.Apply(d, [&](const Route&) {
    ++adopted;
    return base::Ok();
  });
  ASSERT_THAT(err, base::testing::IsOk());
  EXPECT_EQ(res.ReplacedRoutes, 1);
  EXPECT_EQ(res.AddedRoutes, 0);
  EXPECT_EQ(adopted, 0);
  EXPECT_TRUE(res.Adopted.empty());
  EXPECT_THAT(rig.RouteTexts(), ElementsAre("0.0.0.0/1 m0"));

  rig.table.FailNth("SetIpForwardEntry2", 1, 5);
  d.AddRoutes = {Tunnel("0.0.0.0/1", 3)};
  auto [res2, err2] = rig.ip.Apply(d);
  ASSERT_TRUE(err2);
  EXPECT_EQ(err2.message(),
            "windowsroute: SetIpForwardEntry2(0.0.0.0/1 via on-link on luid 0x35000001000000 metric 3 (tunnel)): " +
                W(5));
}

// A row that exists but that the ledger does not name is somebody else's: it is recorded
// with its metric before it is overwritten, and retracting the plan gives the metric back.
TEST(ApplyTest, SomebodyElsesRowIsAdoptedAndGivenBack) {
  Rig rig;
  rig.table.Seed(Row(kEth, 2, "203.0.113.9/32", "192.168.1.1", 25));
  Route pin{kEth, 2, P("203.0.113.9/32"), A("192.168.1.1"), 0, "pin", {}};
  Diff d;
  d.AddRoutes = {pin};
  std::vector<Route> recorded;
  std::vector<std::string> table_at_record;
  auto [res, err] = rig.ip.Apply(d, [&](const Route& r) {
    recorded.push_back(r);
    table_at_record = rig.RouteTexts();
    return base::Ok();
  });
  ASSERT_THAT(err, base::testing::IsOk());
  EXPECT_EQ(res.ReplacedRoutes, 1);
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].Adopted, std::optional<uint32_t>(25));
  EXPECT_THAT(table_at_record, ElementsAre("203.0.113.9/32 m25")) << "recorded before it was overwritten";
  ASSERT_EQ(res.Adopted.size(), 1u);
  EXPECT_THAT(rig.RouteTexts(), ElementsAre("203.0.113.9/32 m0"));

  // The ledger saved after the installation keeps the adoption, and removal restores.
  Plan wanted;
  wanted.Routes = {pin};
  KeepAdopted(wanted, Plan{}, res.Adopted);
  auto back = LedgerOf(wanted).Plan();
  ASSERT_THAT(back, base::testing::IsOk());
  auto [rm, rm_err] = rig.ip.Remove(*back);
  ASSERT_THAT(rm_err, base::testing::IsOk());
  EXPECT_EQ(rm.RemovedRoutes, 1);
  EXPECT_THAT(rig.RouteTexts(), ElementsAre("203.0.113.9/32 m25")) << "the other owner's row must survive";

  // A record that cannot be made leaves the row as it was.
  Rig rig2;
  rig2.table.Seed(Row(kEth, 2, "203.0.113.9/32", "192.168.1.1", 25));
  auto [res3, err3] = rig2.ip.Apply(d, [](const Route&) { return base::Status(base::Fail(base::NewError("disk full"))); });
  ASSERT_TRUE(err3);
  EXPECT_EQ(err3.message(), "disk full");
  EXPECT_THAT(rig2.RouteTexts(), ElementsAre("203.0.113.9/32 m25"));
  EXPECT_EQ(res3.ReplacedRoutes, 0);
}

TEST(ApplyTest, AdoptionsKnownBeforeTheLedgerIsSaved) {
  Rig rig;
  rig.table.Seed(Row(kEth, 2, "203.0.113.9/32", "192.168.1.1", 25));
  Plan wanted;
  wanted.Routes = {Route{kEth, 2, P("203.0.113.9/32"), A("192.168.1.1"), 0, "pin", {}}, Tunnel("0.0.0.0/1")};
  Diff d = Reconcile(wanted, Plan{});
  ASSERT_THAT(rig.ip.AdoptExisting(d), base::testing::IsOk());
  ASSERT_EQ(d.AddRoutes.size(), 2u);
  EXPECT_EQ(d.AddRoutes[0].Adopted, std::nullopt) << "a row that does not exist is ours";
  EXPECT_EQ(d.AddRoutes[1].Adopted, std::optional<uint32_t>(25));
  // The union the caller saves before installing already names the row as adopted.
  Plan before = wanted;
  KeepAdopted(before, Plan{}, d.AddRoutes);
  EXPECT_EQ(before.Routes[0].Adopted, std::optional<uint32_t>(25));
  int late = 0;
  auto [res, err] = rig.ip.Apply(d, [&](const Route&) {
    ++late;
    return base::Ok();
  });
  ASSERT_THAT(err, base::testing::IsOk());
  EXPECT_EQ(late, 0);
  EXPECT_EQ(res.ReplacedRoutes, 1);
  EXPECT_EQ(res.AddedRoutes, 1);
  auto [rm, rm_err] = rig.ip.Remove(*LedgerOf(before).Plan());
  ASSERT_THAT(rm_err, base::testing::IsOk());
  EXPECT_THAT(rig.RouteTexts(), ElementsAre("203.0.113.9/32 m25"));
}

TEST(RemoveTest, RoutesBeforeAddressesAndGoneRowsSkipped) {
  for (uint32_t gone : {2u, 87u, 1168u}) {
    Rig rig;
    Plan p;
    p.Routes = {Tunnel("0.0.0.0/1"), Tunnel("128.0.0.0/1")};
    p.Addresses = {Inner("10.7.0.5/32"), Inner("fd00::5/128")};
    ASSERT_THAT(rig.ip.addAddress(p.Addresses[0]), base::testing::IsOk());
    for (auto r : p.Routes) ASSERT_THAT(rig.ip.addRoute(r, {}, {}), base::testing::IsOk());
    rig.table.FailNth("DeleteIpForwardEntry2", 1, gone);
    auto [res, err] = rig.ip.Remove(p);
    ASSERT_THAT(err, base::testing::IsOk()) << gone;
    EXPECT_EQ(res.RemovedRoutes, 1) << gone;
    EXPECT_EQ(res.RemovedAddresses, 1) << gone << ": the v6 address was never there";
    auto calls = rig.table.Calls();
    EXPECT_THAT(std::vector<std::string>(calls.end() - 4, calls.end()),
                ElementsAre("DeleteIpForwardEntry2 0.0.0.0/1", "DeleteIpForwardEntry2 128.0.0.0/1",
                            "DeleteUnicastIpAddressEntry 10.7.0.5", "DeleteUnicastIpAddressEntry fd00::5"));
  }
  Rig rig;
  Plan p;
  p.Routes = {Tunnel("0.0.0.0/1"), Tunnel("128.0.0.0/1")};
  p.Addresses = {Inner("10.7.0.5/32")};
  auto [res, err] = rig.ip.Remove(p);
  ASSERT_THAT(err, base::testing::IsOk());
  EXPECT_EQ(res.RemovedRoutes + res.RemovedAddresses, 0);
  rig.table.FailNth("DeleteIpForwardEntry2", 1, 5);
  auto [res2, err2] = rig.ip.Remove(p);
  ASSERT_TRUE(err2);
  EXPECT_EQ(base::OSCode(err2), 5);
  EXPECT_EQ(rig.table.Calls().back(), "DeleteIpForwardEntry2 0.0.0.0/1") << "stopped at the first real failure";
}

TEST(RemoveTest, IsGoneCodes) {
  for (uint32_t c : {2u, 87u, 1168u}) EXPECT_TRUE(isGone(iphelper::WinError(c))) << c;
  for (uint32_t c : {5u, 5010u, 1231u}) EXPECT_FALSE(isGone(iphelper::WinError(c))) << c;
  EXPECT_FALSE(isGone(base::NewError("plain")));
  EXPECT_TRUE(isGone(base::Errorf("windowsroute: x: %w", iphelper::WinError(1168))));
}

TEST(BestHopToTest, FallsBackToTheBestDefaultOutsideTheTunnel) {
  Rig rig;
  rig.table.Seed(Row(kWifi, 3, "0.0.0.0/0", "192.168.8.1", 0));
  rig.table.Seed(Row(kEth, 2, "0.0.0.0/0", "192.168.1.1", 0));
  rig.table.Seed(Row(kTun, 7, "0.0.0.0/1", "", 0));
  rig.table.Seed(Row(kEth, 2, "192.168.1.0/24", "", 0));
  auto h = rig.ip.BestHopTo(A("1.1.1.1"), kTun);
  ASSERT_THAT(h, base::testing::IsOk());
  // Equal route metrics: Ethernet's interface metric (25) beats Wi-Fi's (50) although Wi-Fi
  // comes first in the table.
  EXPECT_EQ(h->String(), "luid=0x6000002000000 ifIndex=2 via 192.168.1.1");
  auto onlink = rig.ip.BestHopTo(A("192.168.1.40"), kTun);
  ASSERT_THAT(onlink, base::testing::IsOk());
  EXPECT_EQ(onlink->String(), "luid=0x6000002000000 ifIndex=2 via on-link");
  rig.table.FailAll("GetBestRoute2", 1231);
  EXPECT_EQ(rig.ip.BestHopTo(A("192.168.1.40"), kTun)->String(), "luid=0x6000002000000 ifIndex=2 via 192.168.1.1");
  EXPECT_EQ(rig.ip.BestHopTo(base::IPAddr(), kTun).error().message(), "windowsroute: BestHopTo needs a destination");
}

// A check's protector asks for the way to the unspecified address ("anywhere"); the stack's
// own answer for it is the loopback, which must never be taken for the uplink.
TEST(BestHopToTest, UnspecifiedMeansTheDefaultOutsideTheTunnel) {
  Rig rig;
  constexpr uint64_t kLoopback = 0x18000000000000;
  rig.table.Seed(Row(kEth, 2, "0.0.0.0/0", "192.168.1.1", 0));
  rig.table.Seed(Row(kTun, 7, "0.0.0.0/1", "", 0));
  rig.table.Seed(Row(kLoopback, 1, "0.0.0.0/32", "", 0));
  auto h = rig.ip.BestHopTo(base::IPAddr::IPv4Unspecified(), kTun);
  ASSERT_THAT(h, base::testing::IsOk());
  EXPECT_EQ(h->String(), "luid=0x6000002000000 ifIndex=2 via 192.168.1.1");
}

TEST(BestHopToTest, DefaultRouteRanking) {
  struct Row4 {
    uint64_t luid;
    uint32_t metric;
  };
  struct Case {
    const char* name;
    std::vector<Row4> rows;
    uint32_t eth_if, wifi_if;
    uint64_t want;  // 0: no default
  };
  const std::vector<Case> cases = {
      {"interface metric decides", {{kWifi, 0}, {kEth, 0}}, 25, 50, kEth},
      {"sum decides", {{kEth, 30}, {kWifi, 0}}, 25, 50, kWifi},
      {"ties keep table order", {{kWifi, 10}, {kEth, 10}}, 40, 40, kWifi},
      {"infinite metric never taken", {{kEth, 0xffffffffu}}, 0, 0, 0},
      {"the avoided interface is skipped", {{kTun, 0}}, 0, 0, 0},
  };
  for (const auto& c : cases) {
    base::ManualClock clock;
    Table t;
    t.AddInterface({kTun, 7, u"NUMIR", true, true, 1500, 1500, 0, 0});
    t.AddInterface({kEth, 2, u"Ethernet", true, true, 1500, 1500, c.eth_if, c.eth_if});
    t.AddInterface({kWifi, 3, u"Wi-Fi", true, true, 1500, 1500, c.wifi_if, c.wifi_if});
    for (const auto& r : c.rows) t.Seed(Row(r.luid, 1, "0.0.0.0/0", "10.0.0.1", r.metric));
    IPHelper ip(t, clock);
    auto h = ip.bestDefaultExcluding(false, kTun);
    if (c.want == 0) {
      ASSERT_FALSE(h) << c.name;
      EXPECT_EQ(h.error().message(), "windowsroute: this machine has no IPv4 default route outside the NUMIR interface");
    } else {
      ASSERT_THAT(h, base::testing::IsOk()) << c.name;
      EXPECT_EQ(h->LUID, c.want) << c.name;
    }
  }
  Rig rig;
  rig.table.FailAll("GetIpForwardTable2", 8);
  auto h = rig.ip.bestDefaultExcluding(true, kTun);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().message(), "windowsroute: GetIpForwardTable2: " + W(8));
}

TEST(InstalledTest, BothFamiliesOfOneInterfaceSorted) {
  Rig rig;
  rig.table.Seed(Row(kTun, 7, "fd00::/8", "", 3));
  rig.table.Seed(Row(kTun, 7, "128.0.0.0/1", "", 0));
  rig.table.Seed(Row(kEth, 2, "0.0.0.0/0", "192.168.1.1", 0));
  rig.table.Seed(Row(kTun, 7, "0.0.0.0/1", "", 0));
  auto rs = rig.ip.Installed(kTun);
  ASSERT_THAT(rs, base::testing::IsOk());
  std::vector<std::string> texts;
  for (const auto& r : *rs) texts.push_back(r.Key() + " " + std::to_string(r.Metric) + " [" + r.Reason + "]");
  EXPECT_THAT(texts, ElementsAre("route/0x35000001000000/0.0.0.0/1/ 0 []", "route/0x35000001000000/128.0.0.0/1/ 0 []",
                                 "route/0x35000001000000/fd00::/8/ 3 []"));
  rig.table.FailNth("GetIpForwardTable2", 2, 8);
  EXPECT_FALSE(rig.ip.Installed(kTun)) << "a failed IPv6 read drops the IPv4 part too";
}

TEST(MTUTest, AdapterMTUs) {
  struct Case {
    int64_t mtu;
    uint32_t v4, v6;
  };
  for (const Case& c : {Case{0, 1380, 1380}, Case{-5, 1380, 1380}, Case{500, 576, 1280}, Case{1200, 1200, 1280},
                        Case{70000, 65535, 65535}}) {
    EXPECT_EQ(AdapterMTUs(c.mtu), std::make_pair(c.v4, c.v6)) << c.mtu;
  }
}

TEST(MTUTest, SetInterfaceMTUSummaries) {
  struct Case {
    const char* name;
    uint64_t luid;
    int64_t mtu;
    std::function<void(Table&)> fault;
    std::string summary, error;
  };
  const std::vector<Case> cases = {
      {"no IPv6", kEth, 0, nullptr, "IPv4 MTU 1380, IPv6 not on the interface", ""},
      {"both", kTun, 1420, nullptr, "IPv4 MTU 1420, IPv6 MTU 1420", ""},
      {"IPv4 write fails", kTun, 500, [](Table& t) { t.FailNth("SetIpInterfaceEntry", 1, 5); }, "IPv6 MTU 1280",
       "windowsroute: SetIpInterfaceEntry(0x35000001000000, family 2, NlMtu 576): " + W(5)},
      {"IPv6 read fails", kTun, 0, [](Table& t) { t.FailNth("GetIpInterfaceEntry", 2, 5); }, "IPv4 MTU 1380",
       "windowsroute: GetIpInterfaceEntry(0x35000001000000, family 23): " + W(5)},
      {"both fail", kTun, 0, [](Table& t) { t.FailAll("SetIpInterfaceEntry", 5); }, "",
       "windowsroute: SetIpInterfaceEntry(0x35000001000000, family 2, NlMtu 1380): " + W(5) +
           "\nwindowsroute: SetIpInterfaceEntry(0x35000001000000, family 23, NlMtu 1380): " + W(5)},
  };
  for (const auto& c : cases) {
    Rig rig;
    if (c.fault) c.fault(rig.table);
    auto [summary, err] = rig.ip.SetInterfaceMTU(c.luid, c.mtu);
    EXPECT_EQ(summary, c.summary) << c.name;
    EXPECT_EQ(err ? err.message() : "", c.error) << c.name;
  }
  Rig rig;
  ASSERT_FALSE(rig.ip.SetInterfaceMTU(kTun, 1400).second);
  EXPECT_EQ(rig.table.Mtu(kTun, iphelper::kAfInet), 1400u);
  EXPECT_EQ(rig.table.Mtu(kTun, iphelper::kAfInet6), 1400u);
}

TEST(LookupTest, AliasesAndIndices) {
  Rig rig;
  EXPECT_EQ(*rig.ip.LUIDByAlias("Wi-Fi"), kWifi);
  EXPECT_EQ(rig.ip.LUIDByAlias("nope").error().message(),
            "windowsroute: ConvertInterfaceAliasToLuid(\"nope\"): " + W(87));
  EXPECT_FALSE(rig.ip.LUIDByAlias(std::string_view("a\0b", 3)));
  EXPECT_EQ(*rig.ip.IndexByLUID(kEth), 2u);
  EXPECT_EQ(rig.ip.IndexByLUID(0x99).error().message(),
            "windowsroute: ConvertInterfaceLuidToIndex(0x99): " + W(2));
  Result r;
  r.AddedAddresses = 1;
  r.AddedRoutes = 2;
  r.ReplacedRoutes = 1;
  r.RemovedRoutes = 3;
  r.Elapsed = base::Minute + 2250 * base::Millisecond + 400 * base::Microsecond;
  EXPECT_EQ(r.String(), "+1 addr +2 routes (1 replaced) -3 routes -0 addr in 1m2.25s");
}

}  // namespace install_test
