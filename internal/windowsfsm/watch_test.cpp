#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/format.h"
#include "internal/base/testing.h"
#include "internal/windowsfsm/judge.h"
#include "internal/windowsfsm/machine.h"
#include "internal/windowsfsm/sim/road.h"
#include "internal/windowsfsm/sim/sim.h"

namespace numir::windowsfsm {
namespace watch_test {

using base::testing::IsOk;
using sim::Road;

const base::Time kT0 = base::Time::Date(2026, 1, 1, 12);

Sample At(base::Duration since_t0, bool running, base::Duration handshake_since_t0, int64_t rx,
          bool handshake = true) {
  Sample s;
  s.Running = running;
  s.At = kT0.Add(since_t0);
  if (handshake) s.LastHandshakeUnixMs = kT0.Add(handshake_since_t0).UnixMilli();
  s.Rx = rx;
  return s;
}

TEST(Judge, Gate) {
  const Judge j = DefaultJudge();
  const base::Duration ms = base::Millisecond, s = base::Second;
  struct Case {
    const char* name;
    Sample sample;
    int64_t rx_at_apply;
    bool peer_pending;
    base::Duration within;
    Verdict want;
  };
  const Case cases[] = {
      {"handshake at the apply", At(s, true, {}, 10), 0, false, {}, kAlive},
      {"handshake a millisecond before", At(s, true, -ms, 10), 0, false, {}, kPending},
      {"no bytes", At(s, true, s, 0), 0, false, {}, kPending},
      // The engine's counters outlive a failover onto the same adapter.
      {"only bytes from before the apply", At(s, true, s, 500), 500, false, {}, kPending},
      {"bytes since the apply", At(s, true, s, 501), 500, false, {}, kAlive},
      {"engine down", At(s, false, s, 10), 0, false, {}, kDead},
      {"window not over", At(25 * s - ms, true, {}, 0, false), 0, false, {}, kPending},
      {"window over", At(25 * s, true, {}, 0, false), 0, false, {}, kDead},
      {"peer pending waits 55 s", At(54 * s, true, {}, 0, false), 0, true, {}, kPending},
      {"peer pending, over", At(55 * s, true, {}, 0, false), 0, true, {}, kDead},
      {"a 12 s budget shortens", At(12 * s, true, {}, 0, false), 0, false, 12 * s, kDead},
      {"a longer budget does not lengthen", At(30 * s, true, {}, 0, false), 0, false, 40 * s,
       kDead},
  };
  for (const Case& c : cases)
    EXPECT_EQ(j.GateWithin(c.sample, kT0, c.rx_at_apply, c.peer_pending, c.within), c.want)
        << c.name;
}

TEST(Judge, WatchAfterWakeAndAge) {
  Judge j = DefaultJudge();
  const base::Duration s = base::Second;
  EXPECT_EQ(j.Watch(At(180 * s, true, {}, 1)), kAlive);
  EXPECT_EQ(j.Watch(At(181 * s, true, {}, 1)), kStale);
  EXPECT_EQ(j.Watch(At(s, true, {}, 1, false)), kDead);
  EXPECT_EQ(j.Watch(At(s, false, {}, 1)), kDead);
  j.KeepaliveSec = 25;
  EXPECT_EQ(j.Watch(At(181 * s, true, {}, 1)), kDead);

  // Woken at t0 + 100 s with 50 bytes received then.
  const base::Time woke = kT0.Add(100 * s);
  EXPECT_EQ(j.AfterWake(At(110 * s, true, 90 * s, 50), woke, 50), kPending);
  EXPECT_EQ(j.AfterWake(At(120 * s, true, 90 * s, 50), woke, 50), kDead);
  EXPECT_EQ(j.AfterWake(At(110 * s, true, 90 * s, 51), woke, 50), kAlive) << "bytes since";
  EXPECT_EQ(j.AfterWake(At(110 * s, true, 105 * s, 50), woke, 50), kAlive) << "a handshake since";
  EXPECT_EQ(j.AfterWake(At(110 * s, false, 105 * s, 99), woke, 50), kDead);

  EXPECT_EQ(HandshakeAge(At(s, true, {}, 0, false)), -1);
  EXPECT_EQ(HandshakeAge(At(s, true, 2 * s, 0)), 0);
  EXPECT_EQ(HandshakeAge(At(61 * s + 999 * base::Millisecond, true, {}, 0)), 61);
  EXPECT_EQ(sampleString(At(s, true, {}, 7)),
            "running=true handshake=2026-01-01T12:00:00Z rx=7 tx=0");
  EXPECT_EQ(sampleString(At(s, false, {}, 0, false)), "running=false handshake=never rx=0 tx=0");
}

// Steps until the state is reached, moving the clock by each asked delay.
void RunTo(Road& r, const State& s, int steps = 200) {
  for (int i = 0; i < steps && r.l->machine->state() != s; ++i) {
    base::Duration d = r.Advance();
    if (d > base::Duration{}) r.w.clock.Advance(d);
  }
  ASSERT_EQ(r.l->machine->state(), s);
}

// Connected on rung 0 with 1000 bytes received.
void Connect(Road& r) {
  r.AdvanceTo(CONNECTING);
  r.l->dp.Handshake(r.w.clock.Now(), 1000);
  r.AdvanceTo(CONNECTED);
}

TEST(Connecting, PendingDelaysThenTheWindow) {
  Road r;
  r.Start();
  r.AdvanceTo(CONNECTING);
  EXPECT_EQ(r.Advance(), 100 * base::Millisecond);
  r.w.clock.Advance(3 * base::Second);
  EXPECT_EQ(r.Advance(), 500 * base::Millisecond);
  r.w.clock.Advance(22 * base::Second);
  (void)r.Advance();
  EXPECT_EQ(r.l->machine->state(), RECOVERING);
  EXPECT_EQ(r.LastJournal(),
            "CONNECTING -> RECOVERING (no handshake within the window on rung 0 (running=true "
            "handshake=never rx=0 tx=0))");
  EXPECT_FALSE(r.l->dp.adapter_up);
}

// A change of path during the window gets one fresh window, uncharged; a second fails the
// attempt without charging the rung.
// On a near node the peer answers the handshake before the engine's configuration call has
// returned; that answer is the first sign of the peer and opens the gate, with no wait for more.
TEST(Connecting, AnAnswerThatCameInsideTheConfigurationOpensTheGate) {
  Road r;
  Machine& m = r.Start();
  r.l->dp.during_configure = [&] { r.l->dp.Handshake(r.w.clock.Now(), 92); };
  r.AdvanceTo(CONNECTING);
  (void)r.Advance();
  EXPECT_EQ(m.state(), CONNECTED) << r.LastJournal();
}

TEST(Connecting, APathChangeGetsOneFreshWindow) {
  Road r;
  Machine& m = r.Start();
  r.AdvanceTo(CONNECTING);
  auto route_change = [&] {
    windowsnet::Event e;
    e.Kind = windowsnet::kRoute;
    e.LUID = 5;
    e.At = r.w.clock.Monotonic();
    (void)r.l->events->Observe(e);
  };
  r.w.clock.Advance(10 * base::Second);
  route_change();
  r.w.clock.Advance(20 * base::Second);
  EXPECT_EQ(r.Advance(), 500 * base::Millisecond);
  EXPECT_TRUE(r.Logged(
      "the network changed during rung 0's handshake window; it gets one fresh window, "
      "uncharged"));
  EXPECT_EQ(m.state(), CONNECTING);
  r.w.clock.Advance(20 * base::Second);
  EXPECT_EQ(m.state(), CONNECTING) << "the fresh window is a whole one";
  EXPECT_EQ(r.Advance(), 500 * base::Millisecond);
  route_change();
  r.w.clock.Advance(10 * base::Second);
  (void)r.Advance();
  EXPECT_EQ(m.state(), RECOVERING);
  EXPECT_NE(r.LastJournal().find("while the network kept changing"), std::string::npos)
      << r.LastJournal();
}

TEST(Accept, StepsRoutesAndTheConnectedLine) {
  Road r;
  r.w.boot.Doors.push_back({*base::ParseAddr("2001:db8::443"), "tcp", 443, "bootstrap",
                            "embedded-bootstrap"});
  r.script[0].Extra = {{*base::ParseAddr("198.51.100.99"), "udp", 443, "node", "signed-document"}};
  Machine& m = r.Start();
  r.l->dp.v6_hop = {5, 5, *base::ParseAddr("fe80::1")};
  Connect(r);
  EXPECT_EQ(m.Steps(),
            (std::vector<Step>{"bootstrap", "arm-protection", "repair", "discover", "permit-node",
                               "create-adapter", "permit-tunnel", "configure-engine", "handshake",
                               "install-routes", "settle-publication", "declare-connected"}));
  EXPECT_EQ(r.LastJournal(), "CONNECTING -> CONNECTED (a handshake newer than the configuration, "
                             "with bytes received)");
  std::vector<std::string> pins;
  for (const windowsroute::Route& rt : r.l->dp.routes.Routes)
    if (rt.Reason == "pin") pins.push_back(rt.Dest.String());
  std::sort(pins.begin(), pins.end());
  EXPECT_EQ(pins, (std::vector<std::string>{"192.0.2.1/32", "198.51.100.10/32",
                                            "198.51.100.99/32", "2001:db8::443/128"}));
  EXPECT_TRUE(r.LoggedPrefix("routes: "));
  EXPECT_TRUE(r.LoggedPrefix("probe through the tunnel: tls=false in 0ms from \"\""));
  EXPECT_TRUE(m.Status().protected_);
  // The rows are in the machine's table: the world goes through the tunnel, the direct prefix
  // and the node by the physical interface.
  auto egress = [&](const char* a) {
    auto h = r.w.ip_helper.BestHopTo(*base::ParseAddr(a), 0);
    return h ? h->LUID : 0;
  };
  EXPECT_EQ(egress("8.8.4.4"), sim::FakeDataPlane::kAdapterLUID);
  EXPECT_EQ(egress("77.88.8.7"), r.w.physical_luid);
  EXPECT_EQ(egress("198.51.100.10"), r.w.physical_luid);
  // The road is done: the watch looks again after its interval.
  EXPECT_EQ(r.Advance(), 10 * base::Second);
  m.Reroute("elsewhere");
  EXPECT_EQ(egress("8.8.4.4"), r.w.physical_luid) << "the tunnel's rows outlived it";
}

TEST(Accept, RoutePolicies) {
  struct Case {
    const char* name;
    const char* routes;
    const char* lab;
    bool v4_hop;
    bool v6_pin;
    State after;
    std::string line;  // logged, by prefix
    bool is_protected;
  };
  const Case cases[] = {
      {"full", "full", nullptr, true, false, CONNECTED, "routes: ", true},
      {"none", "none", nullptr, true, false, CONNECTED, "routes: ", false},
      {"scoped", "scoped", "203.0.113.50", true, false, CONNECTED, "routes: ", false},
      {"scoped without a destination", "scoped", nullptr, true, false, RECOVERING,
       "attempt failed: the route plan could not be installed: windowsfsm: the scoped route "
       "policy needs a laboratory destination",
       false},
      {"no IPv4 hop", "full", nullptr, false, false, RECOVERING,
       "attempt failed: the route plan could not be installed: this machine has no IPv4 path "
       "outside the tunnel to pin the transport to: sim: no physical hop",
       false},
      // The door's IPv6 address cannot enter a tunnel that carries no IPv6: the node is IPv4.
      {"no IPv6 hop", "full", nullptr, true, true, CONNECTED,
       "no IPv6 path outside the tunnel: sim: no physical hop", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Road r;
    r.w.cfg.Routes = c.routes;
    if (c.lab != nullptr) r.w.cfg.LabDest = *base::ParseAddr(c.lab);
    if (c.v6_pin)
      r.w.boot.Doors.push_back({*base::ParseAddr("2001:db8::443"), "tcp", 443, "bootstrap",
                                "embedded-bootstrap"});
    Machine& m = r.Start();
    if (!c.v4_hop) r.l->dp.v4_hop = {};
    r.AdvanceTo(CONNECTING);
    r.l->dp.Handshake(r.w.clock.Now(), 1000);
    (void)r.Advance();
    EXPECT_EQ(m.state(), c.after);
    EXPECT_TRUE(r.LoggedPrefix(c.line)) << c.line;
    EXPECT_EQ(m.Status().protected_, c.is_protected);
    EXPECT_TRUE(r.w.Closed());
  }
}

// Whether an address is routed into the tunnel by the plan's tunnel rows.
bool InTunnel(const windowsroute::Plan& p, const char* addr) {
  base::IPAddr a = *base::ParseAddr(addr);
  for (const windowsroute::Route& rt : p.Routes)
    if (rt.Reason == "tunnel" && rt.Dest.Contains(a)) return true;
  return false;
}

// What leaves outside the tunnel by route must be what the firewall permits direct: with a
// refused policy the installed one's split decides, or its direct prefix would be tunnelled and
// the refused one's sent out to be blocked.
TEST(Accept, RoutesFollowThePolicyTheFirewallHolds) {
  for (bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "refused" : "installed");
    Road r;
    r.script[0] = Road::Rung(0, 1, "B");
    r.Start();
    if (refused) r.l->fw->refuse["UpdatePolicy"] = base::NewError("signature expired");
    Connect(r);
    const std::string held = r.l->fw->Status().PolicyRevision;
    EXPECT_EQ(held, refused ? "A" : "B");
    const windowsroute::Plan& p = r.l->dp.routes;
    EXPECT_FALSE(InTunnel(p, held == "A" ? "77.88.8.7" : "87.250.200.1"))
        << "the permitted direct prefix is routed into the tunnel";
    EXPECT_TRUE(InTunnel(p, held == "A" ? "87.250.200.1" : "77.88.8.7"))
        << "a prefix the firewall does not permit direct is routed outside the tunnel";
  }
}

// A terminal fault met by a failover blocks a machine that had carried; asking again walks
// the road from its start, not on from the old session's last step.
TEST(Failover, ConnectAfterABlockedFailoverWalksTheRoadAgain) {
  Road r(2);
  for (Discovery& d : r.script) d.KeepaliveSec = 25;
  Machine& m = r.Start();
  Connect(r);
  r.l->ctl.rungs[1].Fault = "NOT_REGISTERED";
  r.w.clock.Advance(181 * base::Second);
  (void)r.Advance();
  r.w.clock.Advance(8 * base::Second);
  r.AdvanceTo(BLOCKED);
  r.l->ctl.rungs[1].Fault.clear();
  ASSERT_THAT(m.Connect("again"), IsOk());
  r.AdvanceTo(CONNECTING);
  r.l->dp.Handshake(r.w.clock.Now(), 1000);
  r.AdvanceTo(CONNECTED);
}

// A rung that stops carrying: DEGRADED, then after the tolerance the other rung, permitted
// alongside the old one until its own handshake, on the same adapter.
TEST(Failover, BothRungsPermittedThenNarrowed) {
  Road r(2);
  r.w.cfg.Judge.KeepaliveSec = 0;
  r.script[0].KeepaliveSec = 25;
  r.script[1].KeepaliveSec = 25;
  Machine& m = r.Start();
  Connect(r);
  ASSERT_EQ(r.l->fw->Status().NodeEndpoints, 1);
  // No handshake for 181 s with keepalives: dead.
  r.w.clock.Advance(181 * base::Second);
  (void)r.Advance();
  ASSERT_EQ(m.state(), DEGRADED);
  EXPECT_EQ(r.Advance(), base::Second);
  r.w.clock.Advance(8 * base::Second);
  (void)r.Advance();
  ASSERT_EQ(m.state(), FAILING_OVER);
  EXPECT_EQ(r.LastJournal(),
            "DEGRADED -> FAILING_OVER (this rung stopped carrying and the ladder has another)");
  (void)r.Advance();
  ASSERT_EQ(m.state(), CONNECTING);
  EXPECT_EQ(r.l->fw->Status().NodeEndpoints, 2);
  EXPECT_TRUE(r.Logged("reusing the existing adapter for this rung"));
  EXPECT_TRUE(r.LoggedPrefix("failover 0 -> 1: both endpoints permitted for the probation ("));
  EXPECT_TRUE(r.Logged("failover 1: the candidate is pinned outside the tunnel before its "
                       "handshake"));
  EXPECT_TRUE(InTunnel(r.l->dp.routes, "8.8.8.8"));
  // A handshake on the new rung without a byte since: the old rung's counters prove nothing.
  r.l->dp.Handshake(r.w.clock.Now(), 0);
  EXPECT_EQ(r.Advance(), 100 * base::Millisecond);
  EXPECT_EQ(m.state(), CONNECTING);
  r.l->dp.Handshake(r.w.clock.Now(), 1);
  (void)r.Advance();
  ASSERT_EQ(m.state(), CONNECTED);
  EXPECT_EQ(r.l->fw->Status().NodeEndpoints, 1);
  EXPECT_TRUE(r.LoggedPrefix("probation over; the old endpoint's permit is withdrawn: "));
  std::lock_guard lock(m.mu());
  EXPECT_EQ(machineProbe(m).rungLocked(), 1);
}

// The notifications of a real connect: the adapter's address and routes as it comes up, the
// plan's routes a moment later, and the uplink's interface change while they settle. One burst
// spans both of the machine's changes; it is the machine's own and the tunnel stays CONNECTED.
TEST(Watch, TheConnectsOwnBurstIsNotTheWorldChanging) {
  Road r;
  Machine& m = r.Start();
  r.AdvanceTo(CONNECTING);  // the adapter is up
  const uint64_t tun = sim::FakeDataPlane::kAdapterLUID;
  const uint64_t uplink = r.w.physical_luid;
  auto note = [&](const windowsnet::Kind& kind, uint64_t luid) {
    windowsnet::Event e;
    e.Kind = kind;
    e.LUID = luid;
    e.At = r.w.clock.Monotonic();
    (void)r.l->events->Observe(e);
  };
  for (int i = 0; i < 3; ++i) note(windowsnet::kAddress, tun);
  note(windowsnet::kInterface, tun);
  note(windowsnet::kRoute, tun);
  r.w.clock.Advance(300 * base::Millisecond);
  r.l->dp.Handshake(r.w.clock.Now(), 1000);
  r.AdvanceTo(CONNECTED);  // the plan's routes are in
  for (int i = 0; i < 10; ++i) note(windowsnet::kRoute, tun);
  r.w.clock.Advance(200 * base::Millisecond);
  note(windowsnet::kInterface, uplink);
  r.w.clock.Advance(base::Second);
  r.l->observations.clear();
  EXPECT_EQ(r.Advance(), 10 * base::Second);
  bool drained = false;
  for (const Observation& o : r.l->observations)
    if (o.Kind == "network") {
      drained = true;
      EXPECT_FALSE(o.Invalidating);
    }
  EXPECT_TRUE(drained) << "the burst was not taken";
  r.w.clock.Advance(10 * base::Second);
  (void)r.Advance();
  EXPECT_EQ(m.state(), CONNECTED) << r.LastJournal();
}

TEST(Degraded, BackToConnectedOrRecovering) {
  for (bool proves : {true, false}) {
    SCOPED_TRACE(proves ? "proves itself" : "stays dead");
    Road r;
    r.script[0].KeepaliveSec = 25;
    Machine& m = r.Start();
    Connect(r);
    r.w.clock.Advance(181 * base::Second);
    (void)r.Advance();
    ASSERT_EQ(m.state(), DEGRADED);
    EXPECT_EQ(r.LastJournal().rfind("CONNECTED -> DEGRADED (the tunnel stopped proving itself "
                                    "(running=true handshake=",
                                    0),
              0u)
        << r.LastJournal();
    r.w.clock.Advance(7 * base::Second);
    if (proves) r.l->dp.Handshake(r.w.clock.Now(), 10);
    (void)r.Advance();
    if (proves) {
      EXPECT_EQ(r.LastJournal(), "DEGRADED -> CONNECTED (the tunnel proved itself again)");
      continue;
    }
    EXPECT_EQ(m.state(), DEGRADED);
    r.w.clock.Advance(base::Second);
    (void)r.Advance();
    EXPECT_EQ(r.LastJournal(),
              "DEGRADED -> RECOVERING (this rung stopped carrying and there is no other)");
    EXPECT_TRUE(r.w.Closed());
  }
}

// After a resume the tunnel has to prove itself again; one that does not within the wake
// grace is a suspect of this network, its routes re-pinned, and the other rung is tried.
TEST(Wake, ASilentRungIsASuspectAndFailsOver) {
  Road r(2);
  Machine& m = r.Start();
  Connect(r);
  r.l->trail.clear();
  r.w.clock.Advance(30 * base::Second);
  m.NoteResume(base::Time{});
  r.w.clock.Advance(base::Second);
  (void)r.Advance();
  ASSERT_EQ(m.state(), DEGRADED);
  EXPECT_EQ(r.LastJournal(), "CONNECTED -> DEGRADED (the world changed under this tunnel and it "
                             "has not proved itself since)");
  r.w.clock.Advance(8 * base::Second);
  EXPECT_EQ(r.Advance(), base::Second) << "a wake waits the larger wake grace";
  r.w.clock.Advance(12 * base::Second);
  (void)r.Advance();
  EXPECT_EQ(m.state(), FAILING_OVER);
  EXPECT_TRUE(r.Logged("rung 0 did not prove itself after the network change; a suspect of "
                       "this network, not charged unless another rung carries here"));
  EXPECT_EQ(std::count(r.l->trail.begin(), r.l->trail.end(), "ApplyRoutes"), 1)
      << "the routes were not re-pinned";
}

TEST(Watch, RefreshesAtItsIntervalAndTakesANewPolicy) {
  Road r;
  r.w.cfg.RefreshInterval = 5 * base::Minute;
  Machine& m = r.Start();
  Connect(r);
  int discoveries = r.l->ctl.discoveries;
  r.l->ctl.rungs[0] = Road::Rung(0, 1, "B");
  for (int i = 0; i < 29; ++i) {
    r.w.clock.Advance(10 * base::Second);
    r.l->dp.Handshake(r.w.clock.Now(), 1);
    EXPECT_EQ(r.Advance(), 10 * base::Second);
  }
  EXPECT_EQ(r.l->ctl.discoveries, discoveries);
  r.w.clock.Advance(10 * base::Second);
  r.l->dp.Handshake(r.w.clock.Now(), 1);
  EXPECT_EQ(r.Advance(), 10 * base::Second);
  EXPECT_EQ(r.l->ctl.discoveries, discoveries + 1);
  EXPECT_EQ(r.l->fw->Status().PolicyRevision, "B");
  EXPECT_TRUE(r.LoggedPrefix("refresh: policy B installed while connected: "));
  EXPECT_FALSE(InTunnel(r.l->dp.routes, "87.250.200.1"));
  EXPECT_EQ(m.state(), CONNECTED);
}

}  // namespace watch_test
}  // namespace numir::windowsfsm

namespace numir::windowsfsm {
namespace watch_test {

// A pass that ends in RECOVERING reports its first failure once; a pass that ends after a
// network change with a suspect of that network is free the first time.
TEST(Recovering, APassIsChargedOnceWithItsFirstFailure) {
  Road r(2);
  Machine& m = r.Start();
  r.AdvanceTo(CONNECTING);
  r.w.clock.Advance(25 * base::Second);
  (void)r.Advance();  // rung 0 dark: failover
  ASSERT_EQ(m.state(), FAILING_OVER);
  r.AdvanceTo(CONNECTING);
  r.w.clock.Advance(25 * base::Second);
  (void)r.Advance();  // rung 1 dark too: the pass is over
  RunTo(r, RECOVERING, 5);
  EXPECT_EQ(r.l->ctl.attempts_failed,
            (std::vector<std::string>{"no handshake within the window on rung 0 (running=true "
                                      "handshake=never rx=0 tx=0)"}));

  // After a wake the silent rung is a suspect; the pass that follows carries nothing and is
  // not charged, once.
  Road w(2);
  Machine& wm = w.Start();
  Connect(w);
  w.w.clock.Advance(30 * base::Second);
  wm.NoteResume(base::Time{});
  w.w.clock.Advance(base::Second);
  (void)w.Advance();
  w.w.clock.Advance(20 * base::Second);
  (void)w.Advance();
  ASSERT_EQ(wm.state(), FAILING_OVER);
  w.AdvanceTo(CONNECTING);
  w.w.clock.Advance(25 * base::Second);
  RunTo(w, RECOVERING, 5);
  EXPECT_TRUE(w.LoggedPrefix("the first pass after a network change carried nothing; not "
                             "charged (no handshake within the window on rung 1"));
  EXPECT_EQ(w.l->ctl.attempts_failed, std::vector<std::string>{});
}

}  // namespace watch_test
}  // namespace numir::windowsfsm

namespace numir::windowsfsm {
namespace watch_test {

// Woken into a network where no door answers outside the tunnel: the machine waits for it,
// three times, with the lock free while it asks; then recovers without charging anything.
// Bytes that came before the network changed say nothing about the path after it: the uplink's
// address is replaced while a download runs, and from then on nothing arrives.
TEST(Wake, BytesFromBeforeTheChangeAreNoProof) {
  Road r(2);
  Machine& m = r.Start();
  Connect(r);
  r.w.clock.Advance(5 * base::Second);
  r.l->dp.sample.Rx += 16 << 20;  // the download, between two of the watch's samples
  windowsnet::Event e;
  e.Kind = windowsnet::kAddress;
  e.LUID = r.w.physical_luid;
  e.At = r.w.clock.Monotonic();
  (void)r.l->events->Observe(e);
  e.Kind = windowsnet::kRoute;
  (void)r.l->events->Observe(e);
  r.w.clock.Advance(base::Second);
  (void)r.Advance();
  EXPECT_EQ(m.state(), DEGRADED) << r.LastJournal();
  r.l->dp.sample.Rx += 10;  // the path answers again
  r.w.clock.Advance(base::Second);
  (void)r.Advance();
  EXPECT_EQ(r.LastJournal(), "DEGRADED -> CONNECTED (the tunnel proved itself again after the wake)");
}

TEST(Wake, WaitsWhileNoDoorAnswers) {
  Road r(2);
  r.w.door_port = true;
  r.w.boot.Doors.push_back({*base::ParseAddr("192.0.2.2"), "udp", 443, "bootstrap",
                            "embedded-bootstrap"});
  Machine& m = r.Start();
  Connect(r);
  r.l->reach->reached = false;
  bool status_answered = false;
  r.l->reach->during = [&] {
    // The lock is free while the door is asked.
    std::thread t([&] { status_answered = m.Status().phase == Phase(DEGRADED); });
    t.join();
  };
  r.w.clock.Advance(30 * base::Second);
  m.NoteResume(base::Time{});
  r.w.clock.Advance(base::Second);
  (void)r.Advance();
  ASSERT_EQ(m.state(), DEGRADED);
  for (int i = 1; i <= 3; ++i) {
    r.w.clock.Advance(20 * base::Second);
    EXPECT_EQ(r.Advance(), base::Second);
    EXPECT_EQ(m.state(), DEGRADED);
    EXPECT_TRUE(r.Logged(base::Sprintf(
        "after the network change no door answers outside the tunnel; the network is not up "
        "yet \u2014 waiting (%d/3), nothing charged",
        i)));
  }
  EXPECT_EQ(r.l->reach->probes, 3);
  ASSERT_EQ(r.l->reach->asked.size(), 1u) << "only the TCP doors are asked";
  EXPECT_EQ(r.l->reach->asked[0].Proto, "tcp");
  EXPECT_TRUE(status_answered);
  r.w.clock.Advance(20 * base::Second);
  (void)r.Advance();
  EXPECT_EQ(r.LastJournal(), "DEGRADED -> RECOVERING (no network outside the tunnel after the "
                             "network change; nothing charged)");
  EXPECT_EQ(r.l->ctl.attempts_failed, std::vector<std::string>{});
  EXPECT_TRUE(r.w.Closed());

  // A door that answers: the network is up and the silent rung is the suspect.
  Road up(2);
  up.w.door_port = true;
  Machine& um = up.Start();
  Connect(up);
  up.w.clock.Advance(30 * base::Second);
  um.NoteResume(base::Time{});
  up.w.clock.Advance(base::Second);
  (void)up.Advance();
  up.w.clock.Advance(20 * base::Second);
  (void)up.Advance();
  EXPECT_EQ(um.state(), FAILING_OVER);
  EXPECT_EQ(up.l->reach->probes, 1);
}

}  // namespace watch_test
}  // namespace numir::windowsfsm

namespace numir::windowsfsm {
namespace watch_test {

// A discovery that owed its policy brings the first refresh to 5 s after CONNECTED.
TEST(Watch, AnOwedPolicyIsFetchedSoon) {
  for (bool owed : {false, true}) {
    SCOPED_TRACE(owed ? "owed" : "not owed");
    Road r;
    r.script[0].PolicyOwed = owed;
    r.Start();
    Connect(r);
    int discoveries = r.l->ctl.discoveries;
    r.w.clock.Advance(5 * base::Second);
    r.l->dp.Handshake(r.w.clock.Now(), 1);
    EXPECT_EQ(r.Advance(), 10 * base::Second);
    EXPECT_EQ(r.l->ctl.discoveries, discoveries + (owed ? 1 : 0));
  }
}

}  // namespace watch_test
}  // namespace numir::windowsfsm
