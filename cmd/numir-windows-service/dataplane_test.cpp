#include "cmd/numir-windows-service/dataplane.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>

#include "internal/base/encoding.h"
#include "internal/base/format.h"
#include "internal/base/os.h"
#include "internal/base/socket.h"
#include "internal/base/testing.h"
#include "internal/durable/durable_testing.h"
#include "internal/iphelper/memtable/memtable.h"

namespace numir::service {
namespace dataplane_test {

using ::testing::AllOf;
using ::testing::AnyOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr uint64_t kTun = 0x35000001000000ull;
constexpr uint64_t kEth = 0x6000002000000ull;

base::IPPrefix P(std::string_view s) { return *base::ParsePrefix(s); }
base::IPAddr A(std::string_view s) { return *base::ParseAddr(s); }

// What the data plane asked of its tunnel, and what the tunnel answers.
struct TunnelScript {
  std::mutex mu;  // guards everything below
  std::vector<std::string> calls;
  base::Error start_err;
  base::Error outer_err;
  std::string status = R"({"running":true,"lastHandshakeUnixMs":1700,"rxBytes":10,"txBytes":20})";
  std::string doomed = "the carrier never came up";
  void note(std::string c) {
    std::lock_guard g(mu);
    calls.push_back(std::move(c));
  }
  std::vector<std::string> taken() {
    std::lock_guard g(mu);
    return std::exchange(calls, {});
  }
};

class fakeTunnel final : public tunnelHandle {
 public:
  fakeTunnel(std::shared_ptr<TunnelScript> s, std::string name) : s_(std::move(s)), name_(std::move(name)) {}
  base::Status StartNamed(std::string_view name, int64_t mtu) override {
    s_->note(base::Sprintf("start %s %d", name, mtu));
    if (s_->start_err) return base::Fail(s_->start_err);
    return base::Ok();
  }
  base::Status Stop() override {
    s_->note("stop " + name_);
    return base::Ok();
  }
  base::Status ApplyJSON(std::string_view text) override {
    s_->note("apply " + std::string(text));
    return base::Ok();
  }
  std::string StatusJSON() override {
    std::lock_guard g(s_->mu);
    return s_->status;
  }
  base::Status StartOuterJSON(std::string_view text) override {
    s_->note("outer " + std::string(text));
    if (s_->outer_err) return base::Fail(s_->outer_err);
    return base::Ok();
  }
  void StopOuter() override { s_->note("stop-outer"); }
  std::string OuterDoomed() override {
    std::lock_guard g(s_->mu);
    return s_->doomed;
  }
  std::string OuterLocalAddr() override { return "127.0.0.1:40000"; }

 private:
  std::shared_ptr<TunnelScript> s_;
  std::string name_;
};

struct DNSCall {
  interfaceGUID guid;
  uint32_t version;
  uint64_t flags;
  std::string servers;
  bool others_zero;
};

struct Rig {
  std::string dir = *base::MkdirTemp(base::TempDir(), "dataplane-*");
  base::ManualClock clock;
  iphelper::memtable::Table table;
  std::shared_ptr<TunnelScript> script = std::make_shared<TunnelScript>();
  std::shared_ptr<windowsroute::Store> store = std::make_shared<windowsroute::Store>(base::Join(dir, "routes.json"));
  std::mutex mu;  // guards lines, dns_calls
  std::vector<std::string> lines;
  std::vector<DNSCall> dns_calls;
  int flushes = 0;
  base::Error dns_missing;
  uint32_t guid_code = 0;
  uint32_t set_code = 0;
  std::unique_ptr<realDataPlane> dp;

  explicit Rig(std::function<void(int)> at_step = {}, std::optional<dnsProcs> system_dns = std::nullopt) {
    table.AddInterface({kTun, 7, u"NUMIR", true, true, 65535, 65535, 5, 5});
    table.AddInterface({kEth, 2, u"Ethernet", true, false, 1500, 1500, 25, 25});
    dataPlaneHooks h;
    h.newTunnel = [s = script](std::string_view name, LogFunc) {
      return std::unique_ptr<tunnelHandle>(std::make_unique<fakeTunnel>(s, std::string(name)));
    };
    h.api = &table;
    h.clock = &clock;
    h.sleep = [this](base::Duration d) { clock.Advance(d); };
    dnsProcs d;
    d.available = [this]() -> base::Status {
      if (dns_missing) return base::Fail(dns_missing);
      return base::Ok();
    };
    d.luidToGuid = [this](uint64_t luid, interfaceGUID* g) {
      for (int i = 0; i < 8; ++i) (*g)[i] = uint8_t(luid >> (8 * i));
      return guid_code;
    };
    d.setSettings = [this](const interfaceGUID& g, const dnsInterfaceSettings& s) {
      std::lock_guard l(mu);
      bool zero = !s.Domain && !s.SearchList && !s.ProfileNameServer && !s.RegistrationEnabled &&
                  !s.RegisterAdapterName && !s.EnableLLMNR && !s.QueryAdapterName;
      dns_calls.push_back({g, s.Version, s.Flags, base::UTF16ToUTF8(s.NameServer ? s.NameServer : u""), zero});
      return set_code;
    };
    d.flush = [this] {
      std::lock_guard l(mu);
      ++flushes;
      return true;
    };
    h.dns = system_dns ? *system_dns : d;
    h.at_step = std::move(at_step);
    dp = std::make_unique<realDataPlane>(store, [this](std::string_view l) {
      std::lock_guard g(mu);
      lines.emplace_back(l);
    }, std::move(h));
  }
  ~Rig() {
    dp.reset();
    (void)base::RemoveAll(dir);  // best effort
  }
  std::vector<std::string> takeLines() {
    std::lock_guard g(mu);
    return std::exchange(lines, {});
  }
  // The rows of the table, as "dest via hop on luid" and "addr on luid".
  std::set<std::string> rows() {
    std::set<std::string> out;
    for (const auto& r : table.Routes()) {
      out.insert(base::IPPrefix(iphelper::AddrOf(r.DestinationPrefix.Prefix), r.DestinationPrefix.PrefixLength)
                     .Masked()
                     .String() +
                 " via " + windowsroute::nextHopOf(r).String() + " on " + std::to_string(r.InterfaceLuid));
    }
    for (const auto& a : table.Addresses()) {
      out.insert(iphelper::AddrOf(a.Address).String() + " on " + std::to_string(a.InterfaceLuid));
    }
    return out;
  }
  // The rows the ledger names, in the form of rows().
  std::set<std::string> ledgerRows() {
    std::set<std::string> out;
    auto l = store->Load();
    if (!l) return {"ledger does not load: " + l.error().message()};
    auto p = l->Plan();
    if (!p) return {"ledger does not read: " + p.error().message()};
    for (const auto& r : p->Routes) {
      out.insert(r.Dest.Masked().String() + " via " + r.NextHop.String() + " on " + std::to_string(r.LUID));
    }
    for (const auto& a : p->Addresses) out.insert(a.Prefix.Addr().String() + " on " + std::to_string(a.LUID));
    return out;
  }
};

windowsroute::Route Tunnel(std::string_view dest, uint32_t metric = 0) {
  return windowsroute::Route{kTun, 7, P(dest), {}, metric, "tunnel", {}};
}
windowsroute::Route Pin(std::string_view dest) {
  return windowsroute::Route{kEth, 2, P(dest), A("192.168.1.1"), 0, "pin", {}};
}
windowsroute::Address Inner(std::string_view a) { return windowsroute::Address{kTun, 7, P(a), "inner"}; }

TEST(StartAdapterTest, EngineMTUFromTheProfileAndTheProfileMTUToTheInterface) {
  struct Case {
    int64_t profile;
    int64_t engine;
    uint32_t ip4;
  };
  for (const Case& c : {Case{0, 1380, 1380}, Case{500, 576, 576}, Case{70000, 65535, 65535}, Case{1420, 1420, 1420}}) {
    SCOPED_TRACE(c.profile);
    Rig rig;
    auto a = rig.dp->StartAdapter("NUMIR", c.profile);
    ASSERT_THAT(a, base::testing::IsOk());
    EXPECT_EQ(a->Name, "NUMIR");
    EXPECT_EQ(a->LUID, kTun);
    EXPECT_EQ(a->Index, 7u);
    EXPECT_EQ(rig.dp->LUID(), kTun);
    EXPECT_THAT(rig.script->taken(), ElementsAre(base::Sprintf("start NUMIR %d", c.engine)));
    EXPECT_EQ(rig.table.Mtu(kTun, iphelper::kAfInet), c.ip4);
    EXPECT_THAT(rig.takeLines(), ElementsAre(StartsWith("adapter IP MTU set from the signed profile: IPv4 MTU")));
  }
}

TEST(StartAdapterTest, FailuresLeaveNoTunnel) {
  // The engine's own error is returned unchanged.
  {
    Rig rig;
    rig.script->start_err = base::NewError("wintun: no driver");
    auto a = rig.dp->StartAdapter("NUMIR", 1420);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().message(), "wintun: no driver");
    auto st = rig.dp->Configure("{}");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "no adapter");
  }
  // An adapter whose name resolves to nothing: the new tunnel is stopped.
  {
    Rig rig;
    auto a = rig.dp->StartAdapter("Missing", 1420);
    ASSERT_FALSE(a);
    EXPECT_THAT(a.error().message(), StartsWith("resolving the adapter's LUID: "));
    EXPECT_THAT(rig.script->taken(), ElementsAre("start Missing 1420", "stop Missing"));
    EXPECT_EQ(rig.dp->LUID(), 0u);
    auto st = rig.dp->Configure("{}");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "no adapter");
  }
  // A failed MTU is logged and the start goes on.
  {
    Rig rig;
    rig.table.FailAll("SetIpInterfaceEntry", 5);
    ASSERT_THAT(rig.dp->StartAdapter("NUMIR", 1420), base::testing::IsOk());
    EXPECT_THAT(rig.takeLines(),
                ElementsAre(AllOf(StartsWith("the adapter's IP MTU could not be set ("),
                                  HasSubstr("); traffic stays inside the firewall's rules, packets are sized by the "
                                            "adapter's own MTU"))));
  }
  // A second start stops the first tunnel before it makes another.
  {
    Rig rig;
    ASSERT_THAT(rig.dp->StartAdapter("NUMIR", 1420), base::testing::IsOk());
    ASSERT_THAT(rig.dp->StartAdapter("NUMIR", 1280), base::testing::IsOk());
    EXPECT_THAT(rig.script->taken(), ElementsAre("start NUMIR 1420", "stop NUMIR", "start NUMIR 1280"));
    ASSERT_THAT(rig.dp->StopAdapter(), base::testing::IsOk());
    EXPECT_EQ(rig.dp->LUID(), 0u);
    ASSERT_THAT(rig.dp->StopAdapter(), base::testing::IsOk()) << "nothing to stop is no error";
  }
}

TEST(CarrierTest, VerdictKindsAndEmptyConfigurations) {
  {
    Rig rig;
    auto st = rig.dp->Carrier(R"({"kind":"ntls"})");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "no adapter");
  }
  struct Case {
    std::string json;
    bool started;
    bool doomed_reported;
  };
  for (const Case& c : {Case{R"({"kind":"ntls"})", true, true}, Case{R"({"kind":"vision"})", true, true},
                        Case{R"({"kind":"xhttp"})", true, true}, Case{R"({"kind":"web"})", true, false},
                        Case{"", false, false}, Case{" \n\t", false, false}}) {
    SCOPED_TRACE(c.json);
    Rig rig;
    ASSERT_THAT(rig.dp->StartAdapter("NUMIR", 1420), base::testing::IsOk());
    // A verdict carrier first, so that a later one of another kind must clear the flag.
    ASSERT_THAT(rig.dp->Carrier(R"({"kind":"ntls"})"), base::testing::IsOk());
    (void)rig.script->taken();
    (void)rig.takeLines();
    ASSERT_THAT(rig.dp->Carrier(c.json), base::testing::IsOk());
    std::vector<std::string> want = {"stop-outer"};
    if (c.started) want.push_back("outer " + c.json);
    EXPECT_EQ(rig.script->taken(), want);
    if (c.started) {
      EXPECT_THAT(rig.takeLines(), ElementsAre("the carrier is up on 127.0.0.1:40000"));
    }
    auto s = rig.dp->Sample(base::Time::FromUnix(5));
    EXPECT_EQ(s.OuterDoomed, c.doomed_reported ? "the carrier never came up" : "");
  }
  {
    Rig rig;
    ASSERT_THAT(rig.dp->StartAdapter("NUMIR", 1420), base::testing::IsOk());
    rig.script->outer_err = base::NewError("ntls: no endpoint answered");
    auto st = rig.dp->Carrier(R"({"kind":"ntls"})");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "ntls: no endpoint answered");
    EXPECT_EQ(rig.dp->Sample(base::Time::FromUnix(5)).OuterDoomed, "");
  }
}

TEST(SampleTest, StatusKeysOrAnEmptySample) {
  Rig rig;
  base::Time now = base::Time::FromUnix(1800000000);
  auto empty = rig.dp->Sample(now);
  EXPECT_EQ(empty.At, now);
  EXPECT_FALSE(empty.Running);
  ASSERT_THAT(rig.dp->StartAdapter("NUMIR", 1420), base::testing::IsOk());
  auto s = rig.dp->Sample(now);
  EXPECT_TRUE(s.Running);
  EXPECT_EQ(s.LastHandshakeUnixMs, 1700);
  EXPECT_EQ(s.Rx, 10);
  EXPECT_EQ(s.Tx, 20);
  EXPECT_EQ(s.At, now);
  rig.script->status = "not json";
  auto bad = rig.dp->Sample(now);
  EXPECT_FALSE(bad.Running);
  EXPECT_EQ(bad.Rx, 0);
  EXPECT_EQ(bad.At, now);
}

// After a configuration, the first handshake newer than the one the engine showed then rings
// once; a later configuration over the same handshake, stopped, has rung nothing more.
TEST(HandshakeRingTest, ANewerHandshakeAfterAConfigurationRings) {
  Rig rig;
  std::mutex mu;
  std::condition_variable cv;
  int rings = 0;
  rig.dp->OnHandshake([&] {
    std::lock_guard g(mu);
    ++rings;
    cv.notify_all();
  });
  auto set_handshake = [&](int64_t ms) {
    std::lock_guard g(rig.script->mu);
    rig.script->status = base::Sprintf(R"({"running":true,"lastHandshakeUnixMs":%d,"rxBytes":10,"txBytes":20})", ms);
  };
  ASSERT_THAT(rig.dp->StartAdapter("NUMIR", 1420), base::testing::IsOk());
  ASSERT_THAT(rig.dp->Configure("{}"), base::testing::IsOk());
  set_handshake(1800);
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(20), [&] { return rings == 1; }));
  }
  ASSERT_THAT(rig.dp->Configure("{}"), base::testing::IsOk());
  ASSERT_THAT(rig.dp->StopAdapter(), base::testing::IsOk());
  ASSERT_THAT(rig.dp->StartAdapter("NUMIR", 1420), base::testing::IsOk());
  set_handshake(1900);
  rig.dp.reset();  // joins any watch still running
  std::lock_guard g(mu);
  EXPECT_EQ(rings, 1);
}

TEST(UnionPlanTest, FirstPlanWinsEachKeyAndTheSecondGivesMeta) {
  windowsroute::Plan a, b;
  a.Addresses = {Inner("10.7.0.5/32")};
  a.Routes = {Tunnel("0.0.0.0/1", 9), Pin("203.0.113.9/32")};
  a.Meta.Digest = "old";
  b.Addresses = {Inner("10.7.0.5/32"), Inner("10.7.0.6/32")};
  b.Routes = {Tunnel("0.0.0.0/1", 3), Tunnel("128.0.0.0/1")};
  b.Meta.Digest = "new";
  auto u = unionPlan(a, b);
  ASSERT_EQ(u.Addresses.size(), 2u);
  EXPECT_EQ(u.Addresses[1].Prefix, P("10.7.0.6/32"));
  ASSERT_EQ(u.Routes.size(), 3u);
  EXPECT_EQ(u.Routes[0].Metric, 9u) << "the route present in both keeps the first plan's metric";
  EXPECT_EQ(u.Routes[1].Dest, P("203.0.113.9/32"));
  EXPECT_EQ(u.Routes[2].Dest, P("128.0.0.0/1"));
  EXPECT_EQ(u.Meta.Digest, "new");
}

// At each step of an installation the ledger names every row of ours that may be installed.
TEST(ApplyRoutesTest, TheLedgerCoversTheTableAtEveryStep) {
  windowsroute::Plan old_plan, new_plan;
  old_plan.Addresses = {Inner("10.7.0.5/32")};
  old_plan.Routes = {Tunnel("0.0.0.0/1"), Tunnel("128.0.0.0/1"), Pin("203.0.113.9/32")};
  new_plan.Addresses = {Inner("10.7.0.6/32")};
  new_plan.Routes = {Tunnel("0.0.0.0/0"), Pin("198.51.100.7/32")};
  std::vector<std::string> uncovered;
  Rig* rp = nullptr;
  std::vector<std::set<std::string>> ledgers;
  Rig rig([&](int step) {
    if (!rp) return;
    auto named = rp->ledgerRows();
    ledgers.push_back(named);
    for (const auto& row : rp->rows()) {
      if (!named.contains(row)) uncovered.push_back(base::Sprintf("step %d: %s", step, row));
    }
  });
  ASSERT_THAT(rig.dp->ApplyRoutes(old_plan), base::testing::IsOk());
  rp = &rig;
  ASSERT_THAT(rig.dp->ApplyRoutes(new_plan), base::testing::IsOk());
  EXPECT_THAT(uncovered, ElementsAre());
  ASSERT_EQ(ledgers.size(), 8u);
  // Between the first save and the last the ledger holds old and new rows together.
  EXPECT_EQ(ledgers[5].size(), 7u);
  EXPECT_EQ(rig.ledgerRows(), rig.rows()) << "the last save names the new plan alone";
  EXPECT_THAT(rig.takeLines(), ElementsAre(StartsWith("routes: +1 addr +3 routes"), StartsWith("routes: +1 addr +2 routes")));
}

// Each write of the ledger is a flush on the connect road: onto an empty ledger the rows are
// named once, before they are installed; a plan that replaces another still ends with a write
// that names the new plan alone.
TEST(ApplyRoutesTest, OntoAnEmptyLedgerTheRowsAreWrittenOnce) {
  windowsroute::Plan first, second;
  first.Addresses = {Inner("10.7.0.5/32")};
  first.Routes = {Tunnel("0.0.0.0/1"), Tunnel("128.0.0.0/1"), Pin("203.0.113.9/32")};
  second.Routes = {Tunnel("0.0.0.0/0")};
  Rig rig;
  int writes = 0;
  durable::SetStepHookForTesting([&](durable::Step step, const std::string&) -> base::Error {
    if (step == durable::StepRename) ++writes;
    return {};
  });
  ASSERT_THAT(rig.dp->ApplyRoutes(first), base::testing::IsOk());
  EXPECT_EQ(writes, 1);
  EXPECT_EQ(rig.ledgerRows(), rig.rows());
  writes = 0;
  ASSERT_THAT(rig.dp->ApplyRoutes(second), base::testing::IsOk());
  EXPECT_EQ(writes, 2) << "the union first, then the new plan alone";
  EXPECT_EQ(rig.ledgerRows(), rig.rows());
  durable::SetStepHookForTesting({});
}

TEST(ApplyRoutesTest, AnInstalledPlanWritesNothingAndAFailureKeepsTheUnion) {
  windowsroute::Plan plan;
  plan.Addresses = {Inner("10.7.0.5/32")};
  plan.Routes = {Tunnel("0.0.0.0/1"), Tunnel("128.0.0.0/1")};
  {
    Rig rig;
    ASSERT_THAT(rig.dp->ApplyRoutes(plan), base::testing::IsOk());
    // The same ledger in another layout: a rewrite would bring back the file's own form.
    auto ledger = rig.store->Load();
    ASSERT_THAT(ledger, base::testing::IsOk());
    std::string compact = *windowsroute::Encode(*ledger) + "\n";
    ASSERT_THAT(base::WriteFile(rig.store->Path, compact, 0600), base::testing::IsOk());
    ASSERT_THAT(rig.dp->ApplyRoutes(plan), base::testing::IsOk());
    EXPECT_EQ(*base::ReadFile(rig.store->Path), compact);
  }
  {
    Rig rig;
    ASSERT_THAT(rig.dp->ApplyRoutes(plan), base::testing::IsOk());
    windowsroute::Plan next;
    next.Routes = {Tunnel("0.0.0.0/0"), Tunnel("10.0.0.0/8"), Tunnel("172.16.0.0/12")};
    rig.table.FailNth("CreateIpForwardEntry2", 2, 5);
    auto st = rig.dp->ApplyRoutes(next);
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().message(), AllOf(StartsWith("windowsroute: CreateIpForwardEntry2("),
                                            HasSubstr(" (partial: +0 addr +1 routes (0 replaced) -0 routes -0 addr in ")));
    EXPECT_EQ(rig.ledgerRows().size(), 6u) << "old and new rows stay named";
    // The retraction takes every row of both plans and leaves the foreign ones.
    ASSERT_THAT(rig.dp->RemoveRoutes(), base::testing::IsOk());
    EXPECT_THAT(rig.rows(), ElementsAre());
    EXPECT_THAT(base::Stat(rig.store->Path), base::testing::ErrIs(base::ErrNotExist));
  }
}

// A ledger left by an earlier life names rows the table no longer holds (a reboot, a new
// adapter): what is missing is installed, what is still there is left alone.
TEST(ApplyRoutesTest, AStaleLedgerDoesNotHideMissingRows) {
  windowsroute::Plan plan;
  plan.Addresses = {Inner("10.7.0.5/32")};
  plan.Routes = {Tunnel("0.0.0.0/1"), Tunnel("128.0.0.0/1"), Pin("203.0.113.9/32")};
  {
    Rig rig;
    ASSERT_THAT(rig.store->Save(windowsroute::LedgerOf(plan)), base::testing::IsOk());
    ASSERT_THAT(rig.rows(), ElementsAre());
    ASSERT_THAT(rig.dp->ApplyRoutes(plan), base::testing::IsOk());
    EXPECT_EQ(rig.rows().size(), 4u);
    EXPECT_EQ(rig.ledgerRows(), rig.rows());
    EXPECT_THAT(rig.takeLines(), ElementsAre(StartsWith("routes: +1 addr +3 routes")));
  }
  {
    Rig rig;
    ASSERT_THAT(rig.dp->ApplyRoutes(plan), base::testing::IsOk());
    (void)rig.takeLines();
    // The pin went with a reboot of the network stack; the rest is still in place.
    windowsroute::Plan pin;
    pin.Routes = {Pin("203.0.113.9/32")};
    windowsroute::IPHelper ip(rig.table, rig.clock, [](base::Duration) {});
    ASSERT_FALSE(ip.Remove(pin).second);
    ASSERT_THAT(rig.dp->ApplyRoutes(plan), base::testing::IsOk());
    EXPECT_EQ(rig.rows().size(), 4u);
    EXPECT_THAT(rig.takeLines(), ElementsAre(StartsWith("routes: +0 addr +1 routes")));
  }
}

TEST(ApplyRoutesTest, ARowOfSomebodyElseIsAdoptedAndGivenBack) {
  Rig rig;
  iphelper::MibIpForwardRow2 row;
  iphelper::DefaultForwardRow(&row);
  row.InterfaceLuid = kEth;
  row.InterfaceIndex = 2;
  row.DestinationPrefix.Prefix = iphelper::SockaddrOf(A("203.0.113.9"));
  row.DestinationPrefix.PrefixLength = 32;
  row.NextHop = iphelper::SockaddrOf(A("192.168.1.1"));
  row.Metric = 25;
  rig.table.Seed(row);
  windowsroute::Plan plan;
  plan.Routes = {Pin("203.0.113.9/32"), Tunnel("0.0.0.0/0")};
  ASSERT_THAT(rig.dp->ApplyRoutes(plan), base::testing::IsOk());
  auto l = rig.store->Load();
  ASSERT_THAT(l, base::testing::IsOk());
  bool adopted = false;
  for (const auto& r : l->Routes) adopted |= r.Dest == "203.0.113.9/32" && r.AdoptedMetric == std::optional<uint32_t>(25);
  EXPECT_TRUE(adopted) << *windowsroute::Encode(*l);
  ASSERT_THAT(rig.dp->RemoveRoutes(), base::testing::IsOk());
  auto left = rig.table.Routes();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].Metric, 25u);
}

TEST(RemoveRoutesTest, MissingLedgerAndFailedRetraction) {
  {
    Rig rig;
    ASSERT_THAT(rig.dp->RemoveRoutes(), base::testing::IsOk());
    EXPECT_THAT(rig.takeLines(), ElementsAre());
  }
  {
    Rig rig;
    windowsroute::Plan plan;
    plan.Addresses = {Inner("10.7.0.5/32")};
    ASSERT_THAT(rig.dp->ApplyRoutes(plan), base::testing::IsOk());
    (void)rig.takeLines();
    rig.table.FailAll("DeleteUnicastIpAddressEntry", 5);
    ASSERT_FALSE(rig.dp->RemoveRoutes());
    auto kept = rig.ledgerRows();
    EXPECT_EQ(kept.size(), 1u) << "a failed retraction can be repeated";
    rig.table.FailAll("DeleteUnicastIpAddressEntry", 0);
    ASSERT_THAT(rig.dp->RemoveRoutes(), base::testing::IsOk());
    EXPECT_THAT(rig.takeLines(), ElementsAre(StartsWith("routes retracted: +0 addr +0 routes (0 replaced) -0 routes -1 addr")));
    EXPECT_THAT(rig.rows(), ElementsAre());
  }
}

TEST(SplitResolversTest, FamiliesInOrder) {
  auto [v4, v6] = splitResolvers({A("10.0.0.53"), A("::ffff:1.1.1.1"), base::IPAddr(), A("0.0.0.0"), A("::"),
                                  A("fe80::1%eth0"), A("10.0.0.53"), A("2001:db8::53")});
  EXPECT_EQ(v4, "10.0.0.53,1.1.1.1,10.0.0.53");
  EXPECT_EQ(v6, "fe80::1,2001:db8::53");
}

TEST(SetTunnelDNSTest, BothFamiliesAlwaysSet) {
  {
    Rig rig;
    auto st = rig.dp->SetTunnelDNS({A("10.0.0.53")});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "no NUMIR adapter");
  }
  Rig rig;
  ASSERT_THAT(rig.dp->StartAdapter("NUMIR", 1420), base::testing::IsOk());
  ASSERT_THAT(rig.dp->SetTunnelDNS({A("10.0.0.53"), A("10.0.0.54")}), base::testing::IsOk());
  ASSERT_EQ(rig.dns_calls.size(), 2u);
  EXPECT_EQ(rig.dns_calls[0].flags, 2u);
  EXPECT_EQ(rig.dns_calls[0].servers, "10.0.0.53,10.0.0.54");
  EXPECT_EQ(rig.dns_calls[1].flags, 3u);
  EXPECT_EQ(rig.dns_calls[1].servers, "") << "an empty list clears the family";
  for (const auto& c : rig.dns_calls) {
    EXPECT_EQ(c.version, 1u);
    EXPECT_TRUE(c.others_zero);
    EXPECT_EQ(c.guid[0], uint8_t(kTun)) << "the adapter's own interface";
    EXPECT_EQ(c.guid[6], uint8_t(kTun >> 48));
  }
  EXPECT_EQ(rig.flushes, 1);

  // The system's own text follows each of our prefixes.
  struct Case {
    const char* name;
    std::function<void(Rig&)> fault;
    std::string prefix;
    uint32_t code;
    size_t calls;
  };
  for (const Case& c : {Case{"procedure missing", [](Rig& r) { r.dns_missing = iphelper::WinError(127); },
                             "SetInterfaceDnsSettings is not available on this Windows: ", 127, 0},
                        Case{"no GUID", [](Rig& r) { r.guid_code = 1168; }, "ConvertInterfaceLuidToGuid: ", 1168, 0},
                        Case{"first call refused", [](Rig& r) { r.set_code = 87; }, "SetInterfaceDnsSettings: ", 87, 1}}) {
    SCOPED_TRACE(c.name);
    Rig r;
    ASSERT_THAT(r.dp->StartAdapter("NUMIR", 1420), base::testing::IsOk());
    c.fault(r);
    auto st = r.dp->SetTunnelDNS({A("2001:db8::53")});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.prefix + iphelper::WinError(c.code).message());
    EXPECT_EQ(r.dns_calls.size(), c.calls);
    EXPECT_EQ(r.flushes, 0);
  }
}

// This build's own binding: a system without the procedure answers with the fixed text.
TEST(SetTunnelDNSTest, TheSystemBindingWithoutTheProcedure) {
  auto missing = systemDNS().available();
  if (missing) GTEST_SKIP() << "this system offers SetInterfaceDnsSettings";
  Rig rig({}, systemDNS());
  ASSERT_THAT(rig.dp->StartAdapter("NUMIR", 1420), base::testing::IsOk());
  auto st = rig.dp->SetTunnelDNS({A("10.0.0.53")});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "SetInterfaceDnsSettings is not available on this Windows: " + missing.error().message());
}

TEST(ProbeTest, RefusedBeforeAnyConnection) {
  Rig rig;
  struct Case {
    std::string target;
    std::vector<base::IPPrefix> inner;
    std::string why;
  };
  for (const Case& c : {Case{"", {P("10.7.0.5/32")}, "no probe target"},
                        Case{"not-an-address", {P("10.7.0.5/32")}, "no probe target"},
                        Case{"2001:db8::1", {P("10.7.0.5/32")},
                             "the profile assigned no address of the target's family inside the tunnel"},
                        Case{"192.0.2.1", {P("fd00::5/128")},
                             "the profile assigned no address of the target's family inside the tunnel"}}) {
    SCOPED_TRACE(c.target);
    base::MonoTime before = rig.clock.Monotonic();
    auto r = rig.dp->Probe(c.target, c.inner, 5 * base::Second);
    EXPECT_EQ(r.Why, c.why);
    EXPECT_FALSE(r.TLSOK);
    EXPECT_EQ(r.LocalAddr, "");
    EXPECT_EQ(r.TLSMs, 0);
    EXPECT_EQ(rig.clock.Monotonic(), before);
  }
}

TEST(ProbeTest, AnUnreachableTargetIsReportedWithTheDialError) {
  Rig rig;
  // Nothing listens on the loopback's port 443 in a test environment.
  auto r = rig.dp->Probe("127.0.0.1", {P("127.0.0.1/8")}, 2 * base::Second);
  if (r.Why.find("completed") != std::string::npos) GTEST_SKIP() << "something serves TLS on 127.0.0.1:443";
  EXPECT_FALSE(r.TLSOK);
  EXPECT_THAT(r.Why, AnyOf(StartsWith("the probe could not reach the target through the tunnel: "),
                           StartsWith("the TLS session did not complete through the tunnel: ")));
  EXPECT_FALSE(r.DNSOK);
  EXPECT_FALSE(r.Supported);
}

TEST(ReachDoorTest, FirstAnswerWins) {
  Rig rig;
  auto ln = base::Listen("tcp", "127.0.0.1:0");
  ASSERT_THAT(ln, base::testing::IsOk());
  uint16_t open = ln->Addr().Port();
  // A port that was just free: nothing answers there.
  auto gone = base::Listen("tcp", "127.0.0.1:0");
  ASSERT_THAT(gone, base::testing::IsOk());
  uint16_t closed = gone->Addr().Port();
  (void)gone->Close();
  auto ep = [](std::string proto, std::string_view addr, int64_t port) {
    windowswfp::Endpoint e;
    e.Proto = std::move(proto);
    e.Addr = addr.empty() ? base::IPAddr() : A(addr);
    e.Port = port;
    return e;
  };
  struct Case {
    const char* name;
    std::vector<windowswfp::Endpoint> eps;
    bool want;
  };
  for (const Case& c : {Case{"udp only", {ep("udp", "127.0.0.1", open)}, false},
                        Case{"nothing qualifies", {ep("tcp", "", open), ep("tcp", "127.0.0.1", 0)}, false},
                        Case{"one door among closed ones",
                             {ep("tcp", "127.0.0.1", closed), ep("udp", "127.0.0.1", open), ep("tcp", "127.0.0.1", open),
                              ep("tcp", "127.0.0.1", closed)},
                             true},
                        Case{"all closed", {ep("tcp", "127.0.0.1", closed), ep("tcp", "127.0.0.1", closed)}, false}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rig.dp->ReachDoor(base::Background(), c.eps), c.want);
  }
  auto cancelled = base::WithCancel(base::Background());
  cancelled.cancel();
  EXPECT_FALSE(rig.dp->ReachDoor(cancelled.ctx, {ep("tcp", "127.0.0.1", open)}));
}

}  // namespace dataplane_test
}  // namespace numir::service
