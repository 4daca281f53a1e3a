#include <gtest/gtest.h>

#include "internal/base/testing.h"
#include "internal/windowsfsm/carry.h"
#include "internal/windowsfsm/sim/road.h"

namespace numir::windowsfsm {
namespace {

using sim::Road;

base::IPAddr A(const char* s) { return *base::ParseAddr(s); }

void Connect(Road& r) {
  r.AdvanceTo(CONNECTING);
  r.l->dp.Handshake(r.w.clock.Now(), 1000);
  r.AdvanceTo(CONNECTED);
}

// The path lists what may pass outside the tunnel once each, in the order node, extra
// endpoints, doors; a mapped form of a listed address is exempt too.
TEST(AcceptancePath, CommittedPathAndItsExemptions) {
  Road r;
  r.w.boot.Doors.push_back({A("198.51.100.10"), "tcp", 443, "bootstrap", "embedded-bootstrap"});
  r.script[0].Extra = {{A("192.0.2.1"), "udp", 443, "node", "signed-document"},
                       {A("203.0.113.7"), "udp", 443, "node", "signed-document"}};
  r.script[0].Inner = {*base::ParsePrefix("10.8.0.2/32"), *base::ParsePrefix("fd00::2/128")};
  r.script[0].DNS = {A("10.8.0.1")};
  Machine& m = r.Start();
  r.AdvanceTo(CONNECTING);
  EXPECT_FALSE(m.AcceptancePath().second) << "only a committed path";
  r.l->dp.Handshake(r.w.clock.Now(), 1000);
  r.AdvanceTo(CONNECTED);
  auto [p, ok] = m.AcceptancePath();
  ASSERT_TRUE(ok);
  {
    std::lock_guard lock(m.mu());
    EXPECT_EQ(p.Key, machineProbe(m).carryKeyLocked());
  }
  EXPECT_EQ(p.NodeID, "node-1");
  EXPECT_EQ(p.TransportID, "awg-0");
  EXPECT_EQ(p.OuterKind, "");
  EXPECT_EQ(p.Rung, 0);
  EXPECT_EQ(p.DNS, r.script[0].DNS);
  EXPECT_EQ(p.Exempt, (std::vector<base::IPAddr>{A("198.51.100.10"), A("192.0.2.1"), A("203.0.113.7")}));
  EXPECT_TRUE(p.IsExempt(A("::ffff:203.0.113.7")));
  EXPECT_FALSE(p.IsExempt(A("203.0.113.8")));
  EXPECT_EQ(p.InnerAddr(false), std::pair(A("10.8.0.2"), true));
  EXPECT_EQ(p.InnerAddr(true), std::pair(A("fd00::2"), true));
  EXPECT_TRUE(p.TunnelIPv6());
  EXPECT_TRUE(p.FailClosed);
}

// Fail-closed is what is installed on the platform: with our filters deleted behind the
// guard's back, the path is not fail-closed.
TEST(AcceptancePath, FailClosedOnlyWhileTheFiltersAreInstalled) {
  Road r;
  Machine& m = r.Start();
  Connect(r);
  ASSERT_TRUE(m.AcceptancePath().first.FailClosed);
  for (const auto& f : r.w.platform.Filters()) (void)r.w.platform.DeleteFilterByKey(f.Key);
  auto [p, ok] = m.AcceptancePath();
  ASSERT_TRUE(ok);
  EXPECT_FALSE(p.FailClosed);
}

TEST(AcceptanceDone, KeptOnlyForTheCurrentPath) {
  Road r;
  Machine& m = r.Start();
  sim::ScriptedProber prober;
  m.SetCarryProber(&prober);
  Connect(r);
  std::string key = m.AcceptancePath().first.Key;
  AcceptanceRecord rec{{{"smallHttps", "PASS"}, {"body1MiB", "FAIL"}, {"dnsLeak", "PASS"}},
                       "FAIL",
                       base::Duration{4500 * base::Millisecond.ns}};
  EXPECT_FALSE(m.AcceptanceDone(key + "x", rec)) << "another path";
  EXPECT_FALSE(m.Status().carry->full);
  ASSERT_TRUE(m.AcceptanceDone(key, rec));
  EXPECT_TRUE(r.Logged("full-carry acceptance on rung 0: FAIL"));
  const Observation& o = r.l->observations.back();
  EXPECT_EQ(o.Kind, "carry");
  EXPECT_TRUE(o.CarryFull);
  EXPECT_FALSE(o.CarryOK);
  EXPECT_FALSE(o.CarryNeutral);
  EXPECT_EQ(o.CarryMs, 4500);
  EXPECT_EQ(o.CarryChecks, rec.Checks);
  std::optional<windowsipc::CarryFull> full = m.Status().carry->full;
  ASSERT_TRUE(full);
  EXPECT_EQ(full->verdict, "FAIL");
  EXPECT_EQ(full->smallHttps.outcome, "PASS");
  EXPECT_EQ(full->exact1m.outcome, "FAIL");
  EXPECT_EQ(full->dnsLeak.outcome, "PASS");
  EXPECT_EQ(full->exact64k.outcome, "");
  EXPECT_EQ(full->tookMs, 4500);
  // A new path epoch: the outcome is no longer this path's, and a late one is refused.
  r.w.clock.Advance(6 * base::Second);
  windowsnet::Event e;
  e.Kind = windowsnet::kRoute;
  e.LUID = 5;
  e.At = r.w.clock.Monotonic();
  (void)r.l->events->Observe(e);
  r.w.clock.Advance(10 * base::Second);
  r.l->dp.Handshake(r.w.clock.Now(), 100);
  (void)r.Advance();
  ASSERT_EQ(m.state(), CONNECTED);
  EXPECT_FALSE(m.Status().carry->full);
  EXPECT_FALSE(m.AcceptanceDone(key, AcceptanceRecord{{}, "PASS", {}}));
  ASSERT_THAT(m.Disconnect("off"), base::testing::IsOk());
  EXPECT_FALSE(m.AcceptanceDone(m.AcceptancePath().first.Key, rec)) << "not connected";
}

// A connect on a path never confirmed to carry moves one rung on and charges the old one.
TEST(RerouteNoCarry, OneRungFurtherAndCharged) {
  struct Row {
    int rungs;
    bool proven;
    State want;
    int64_t want_rung;
  };
  for (const Row& row : {Row{2, false, RECOVERING, 1}, Row{1, false, RECOVERING, 0},
                         Row{2, true, CONNECTED, 0}}) {
    SCOPED_TRACE(row.rungs);
    SCOPED_TRACE(row.proven);
    sim::ScriptedProber prober;
    Road r(row.rungs);
    Machine& m = r.Start();
    m.SetCarryProber(&prober);
    Connect(r);
    (void)r.Advance();
    if (row.proven) {
      (void)m.bell().Take();
      ASSERT_TRUE(prober.Release("PASS"));
      m.bell().WaitUntil(base::Background(), base::ContextClock::now() + std::chrono::seconds(10),
                         [] { return false; });
      r.l->dp.Handshake(r.w.clock.Now(), 100);
      (void)r.Advance();
    }
    m.RerouteNoCarry("the internet through the path was not confirmed; the user asked to reconnect");
    EXPECT_EQ(m.state(), row.want);
    std::lock_guard lock(m.mu());
    EXPECT_EQ(machineProbe(m).rungLocked(), row.want_rung);
    EXPECT_EQ(machineProbe(m).ladderMemoryLocked().Consecutive(rungCandidate(0)), row.proven ? 0 : 1);
  }
}

TEST(RerouteNoCarry, NothingOutsideConnected) {
  Road r(2);
  Machine& m = r.Start();
  r.AdvanceTo(CONNECTING);
  m.RerouteNoCarry("why");
  EXPECT_EQ(m.state(), CONNECTING);
}

}  // namespace
}  // namespace numir::windowsfsm
