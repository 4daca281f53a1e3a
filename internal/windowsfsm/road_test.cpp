#include <algorithm>
#include <future>
#include <memory>
#include <optional>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/format.h"
#include "internal/base/os.h"
#include "internal/base/testing.h"
#include "internal/splitcore/prefix.h"
#include "internal/windowsfsm/machine.h"
#include "internal/windowsfsm/sim/road.h"
#include "internal/windowsfsm/sim/sim.h"

namespace numir::windowsfsm {
namespace road_test {

using base::testing::IsOk;

using sim::Road;
using sim::SP;

// The calls after the discovery, without the status reads.
std::vector<std::string> After(const sim::Trail& t, const std::string& first) {
  auto it = std::find(t.begin(), t.end(), first);
  return {it, t.end()};
}

TEST(ConnectRoad, StepsCallsAndLinesInOrder) {
  struct Case {
    const char* name;
    const char* revision;
    std::vector<Step> steps;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"the bootstrap's revision",
       "A",
       {"bootstrap", "arm-protection", "repair", "discover", "permit-node", "create-adapter",
        "permit-tunnel", "configure-engine"},
       {"Discover", "SetNodeEndpoints", "StartAdapter", "SetTunnel", "Carrier", "Configure"}},
      {"a new revision",
       "B",
       {"bootstrap", "arm-protection", "repair", "discover", "update-policy", "permit-node",
        "create-adapter", "permit-tunnel", "configure-engine"},
       {"Discover", "UpdatePolicy", "SetNodeEndpoints", "StartAdapter", "SetTunnel", "Carrier",
        "Configure"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Road r;
    r.script[0] = Road::Rung(0, 1, c.revision);
    Machine& m = r.Start();
    r.AdvanceTo(CONNECTING);
    EXPECT_EQ(m.Steps(), c.steps);
    EXPECT_EQ(After(r.l->trail, "Discover"), c.calls);
    EXPECT_EQ(r.LastJournal(),
              "DISCOVERING -> CONNECTING (the engine is configured and the handshake is the gate)");
    EXPECT_EQ(r.l->fw->Status().PolicyRevision, c.revision);
    EXPECT_TRUE(r.LoggedPrefix("node node-1/awg-0 permitted: "));
    EXPECT_TRUE(r.Logged("adapter NUMIR up: LUID 0x1000, ifIndex 7"));
    EXPECT_TRUE(r.LoggedPrefix("tunnel permitted by LUID: "));
    EXPECT_TRUE(r.Logged("configuration applied (not echoed \u2014 it carries a private key)"));
    for (const std::string& line : r.l->log)
      EXPECT_EQ(line.find("secret"), std::string::npos) << line;
    EXPECT_EQ(r.l->fw->Status().TunnelLUID, sim::FakeDataPlane::kAdapterLUID);
  }
}

// A user's connect is timed from its persisted intent to CONNECTED, step by step; a life that
// starts with the intent already on, or a connect undone by a disconnect, is no such connect.
TEST(ConnectRoad, ConnectTimeFromTheIntentToConnected) {
  auto lines = [](Road& r) {
    std::vector<std::string> out;
    for (const std::string& l : r.l->log)
      if (l.rfind("connect time: ", 0) == 0) out.push_back(l);
    return out;
  };
  auto connect = [](Road& r) {
    r.AdvanceTo(CONNECTING);
    r.w.clock.Advance(40 * base::Millisecond);  // the handshake's wait
    r.l->dp.Handshake(r.w.clock.Now(), 1000);
    r.AdvanceTo(CONNECTED);
  };
  {
    Road r;
    r.script[0] = Road::Rung(0, 1, "A");
    r.Start();
    connect(r);
    EXPECT_THAT(lines(r), ::testing::IsEmpty()) << "the intent was on before this life";
  }
  {
    Road r;
    r.script[0] = Road::Rung(0, 1, "A");
    Machine& m = r.Start();
    ASSERT_THAT(m.Disconnect("user"), IsOk());
    r.AdvanceTo(STOPPED);
    ASSERT_THAT(m.Connect("user"), IsOk());
    r.w.clock.Advance(7 * base::Millisecond);
    connect(r);
    ASSERT_EQ(lines(r).size(), 1u);
    const std::string l = lines(r)[0];
    EXPECT_EQ(l.rfind("connect time: 47 ms from the intent to CONNECTED (bootstrap 7 ms, ", 0), 0u) << l;
    EXPECT_THAT(l, ::testing::HasSubstr(", handshake 40 ms, "));
    EXPECT_THAT(l, ::testing::EndsWith(", declare-connected 0 ms)"));
    // The durations add up to the whole.
    int64_t sum = 0;
    const std::string steps = l.substr(l.find('('));
    const std::regex ms(R"(([0-9]+) ms)");
    for (auto it = std::sregex_iterator(steps.begin(), steps.end(), ms); it != std::sregex_iterator(); ++it) {
      sum += std::stoll((*it)[1]);
    }
    EXPECT_EQ(sum, 47) << l;
    ASSERT_THAT(m.Connect("again"), IsOk());
    ASSERT_THAT(m.Disconnect("user"), IsOk());
    r.AdvanceTo(STOPPED);
    EXPECT_EQ(lines(r).size(), 1u) << "a disconnect ends the timing";
  }
}

// A later revision was installed, then the doors withdrew it: the next discovery brings the
// bootstrap's revision back, and the firewall must follow it rather than keep the wider one.
TEST(ConnectRoad, AWithdrawnRevisionIsReplacedByTheOneDiscovered) {
  Road r;
  r.script[0] = Road::Rung(0, 1, "B");
  Machine& m = r.Start();
  r.AdvanceTo(CONNECTING);
  ASSERT_EQ(r.l->fw->Status().PolicyRevision, "B");
  r.l->ctl.rungs[0] = Road::Rung(0, 1, "A");
  m.Reroute("the doors withdrew B");
  r.AdvanceTo(DISCOVERING);
  r.AdvanceTo(CONNECTING);
  EXPECT_EQ(r.l->fw->Status().PolicyRevision, "A");
  EXPECT_EQ(r.l->fw->Status().DirectPrefixes, 1);
  EXPECT_TRUE(r.LoggedPrefix("policy embedded-infra/A installed: "));
}

// A command that arrives while the control plane is asked wins: the discovery's result is
// dropped and nothing of it reaches the firewall or the data plane.
TEST(ConnectRoad, ACommandDuringAHeldDiscoveryDropsItsResult) {
  struct Case {
    const char* name;
    std::function<void(Machine&)> command;
    State after;
  };
  const Case cases[] = {
      {"disconnect", [](Machine& m) { EXPECT_THAT(m.Disconnect("user"), IsOk()); }, STOPPING},
      {"reroute", [](Machine& m) { m.Reroute("another place"); }, RECOVERING},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Road r;
    r.script[0] = Road::Rung(0, 1, "B");
    Machine& m = r.Start();
    r.AdvanceTo(DISCOVERING);
    r.l->ctl.Hold();
    auto step = std::async(std::launch::async, [&] { return m.Advance(base::Background()); });
    ASSERT_TRUE(r.l->ctl.AwaitHeld());
    // The lock is free while the control plane works: the status answers and commands run.
    EXPECT_EQ(m.Status().phase, "connecting");
    c.command(m);
    r.l->ctl.Release();
    auto [delay, err] = step.get();
    EXPECT_FALSE(err) << err.message();
    EXPECT_EQ(m.state(), c.after);
    EXPECT_TRUE(r.Logged("a discovery of rung 0 finished after the machine moved on; dropped"));
    std::vector<std::string> after = After(r.l->trail, "Discover");
    for (const char* op : {"UpdatePolicy", "SetNodeEndpoints", "StartAdapter", "Configure"})
      EXPECT_EQ(std::count(after.begin(), after.end(), op), 0) << op;
    EXPECT_EQ(r.l->fw->Status().PolicyRevision, "A");
    EXPECT_EQ(r.l->fw->Status().NodeEndpoints, 0);
  }
}

TEST(ConnectRoad, FailuresEndTheAttemptClosed) {
  struct Case {
    const char* name;
    std::function<void(sim::Life&)> fault;
    State after;
    const char* reason;  // the journal's reason for the move
  };
  const base::Error boom = base::NewError("boom");
  const Case cases[] = {
      {"discovery error", [&](sim::Life& l) { l.ctl.discover_err[0] = boom; }, RECOVERING,
       "discovery failed: boom"},
      {"not registered", [](sim::Life& l) { l.ctl.rungs[0].Fault = "NOT_REGISTERED"; }, BLOCKED,
       "terminal fault: NOT_REGISTERED"},
      {"consent refused", [](sim::Life& l) { l.ctl.rungs[0].Fault = "CONSENT_REFUSED"; },
       BLOCKED, "terminal fault: CONSENT_REFUSED"},
      {"node permit refused", [&](sim::Life& l) { l.fw->refuse["SetNodeEndpoints"] = boom; },
       RECOVERING, "the node endpoint could not be permitted: boom"},
      {"adapter refused", [&](sim::Life& l) { l.dp.start_adapter_err = boom; }, RECOVERING,
       "the adapter could not be created: boom"},
      {"tunnel permit refused", [&](sim::Life& l) { l.fw->refuse["SetTunnel"] = boom; },
       RECOVERING, "the tunnel interface could not be permitted: boom"},
      {"carrier refused", [&](sim::Life& l) { l.dp.carrier_err = boom; }, RECOVERING,
       "the carrier could not be raised: boom"},
      {"engine refused", [&](sim::Life& l) { l.dp.configure_err = boom; }, RECOVERING,
       "the engine refused the configuration: boom"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Road r;
    Machine& m = r.Start();
    c.fault(*r.l);
    r.AdvanceTo(c.after);
    EXPECT_EQ(r.LastJournal(), std::string("DISCOVERING -> ") + c.after + " (" + c.reason + ")");
    EXPECT_FALSE(r.l->dp.adapter_up) << "the adapter outlived its attempt";
    EXPECT_EQ(r.l->fw->Status().TunnelLUID, 0u);
    EXPECT_TRUE(r.w.Closed());
    windowsipc::Status st = m.Status();
    if (c.after == BLOCKED) {
      EXPECT_EQ(st.lastError,
                std::string("this device cannot connect until somebody acts: ") +
                    r.l->ctl.rungs[0].Fault);
      EXPECT_EQ(r.Advance(), base::Minute);
      ASSERT_THAT(m.Connect("again"), IsOk());
      EXPECT_EQ(m.state(), DISCOVERING);
    } else {
      EXPECT_EQ(st.lastError, "boom");
    }
  }
}

// Each failed campaign waits longer: at once, half a second, then the dormant schedule, each
// with up to a quarter more of jitter; every campaign starts its steps afresh.
TEST(Recovering, BackoffSchedule) {
  Road r;
  Machine& m = r.Start();
  r.l->ctl.discover_err[0] = base::NewError("no door answers");
  const base::Duration base_delays[] = {
      {}, 500 * base::Millisecond, 15 * base::Second, 30 * base::Second,
      base::Minute, 2 * base::Minute, 2 * base::Minute};
  std::vector<base::Duration> seen;
  for (base::Duration want : base_delays) {
    r.AdvanceTo(RECOVERING);
    base::Duration wait = r.UntilNextAttempt();
    EXPECT_GE(wait, want);
    EXPECT_LE(wait.ns, want.ns + want.ns / 4);
    if (wait > base::Duration{}) {
      EXPECT_EQ(r.Advance(), wait) << "recovering waits out the back-off";
      EXPECT_EQ(m.state(), RECOVERING);
      EXPECT_GE(m.Status().nextAttemptInSec, 1);
    }
    seen.push_back(wait);
    r.w.clock.Advance(wait);
    (void)r.Advance();
    EXPECT_EQ(r.LastJournal(), "RECOVERING -> DISCOVERING (the backoff elapsed; trying the ladder again)");
    EXPECT_EQ(m.Steps(), (std::vector<Step>{"bootstrap", "arm-protection", "repair"}));
  }
  EXPECT_TRUE(r.LoggedPrefix("the whole ladder has failed 3 times; dormant for 1"));
  EXPECT_TRUE(r.LoggedPrefix("attempt 2; retrying in "));
  // The jitter is deterministic: the same salt waits the same.
  Road again;
  (void)again.Start();
  again.l->ctl.discover_err[0] = base::NewError("no door answers");
  for (base::Duration want : seen) {
    again.AdvanceTo(RECOVERING);
    EXPECT_EQ(again.UntilNextAttempt(), want);
    again.w.clock.Advance(want);
    (void)again.Advance();
  }
}

TEST(Reroute, InEveryState) {
  struct Case {
    State from;
    bool acts;
  };
  const Case cases[] = {{PROTECTING, false},  {DISCOVERING, true}, {CONNECTING, true},
                        {CONNECTED, true},    {DEGRADED, true},    {FAILING_OVER, true},
                        {RECOVERING, true},   {BLOCKED, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from);
    Road r;
    Machine& m = r.Start();
    if (c.from != PROTECTING) r.AdvanceTo(DISCOVERING);
    if (c.from != PROTECTING && c.from != DISCOVERING) {
      r.AdvanceTo(CONNECTING);
      std::lock_guard lock(m.mu());
      if (c.from == CONNECTED || c.from == DEGRADED) ASSERT_THAT(m.to(CONNECTED, "test"), IsOk());
      if (c.from != CONNECTED && c.from != CONNECTING) ASSERT_THAT(m.to(c.from, "test"), IsOk());
    }
    ASSERT_EQ(m.state(), c.from);
    std::string before = r.LastJournal();
    r.l->trail.clear();
    m.Reroute("the person picked Tallinn");
    if (!c.acts) {
      EXPECT_EQ(m.state(), c.from);
      EXPECT_EQ(r.LastJournal(), before);
      EXPECT_TRUE(r.l->trail.empty()) << "the command reached a port";
      continue;
    }
    EXPECT_EQ(m.state(), RECOVERING);
    if (c.from != RECOVERING)
      EXPECT_EQ(r.LastJournal(), c.from + " -> RECOVERING (the person chose another place: the "
                                          "person picked Tallinn)");
    EXPECT_FALSE(r.l->dp.adapter_up);
    EXPECT_EQ(r.l->fw->Status().TunnelLUID, 0u);
    EXPECT_TRUE(r.w.Closed());
    // Teardown order: routes, adapter, tunnel permit.
    std::vector<std::string> order;
    for (const std::string& s : r.l->trail)
      if (s == "RemoveRoutes" || s == "StopAdapter" || s == "SetTunnel") order.push_back(s);
    if (c.from != DISCOVERING && c.from != RECOVERING)
      EXPECT_EQ(order, (std::vector<std::string>{"StopAdapter", "SetTunnel"}));
    // No back-off: the next step goes back to the ladder from its first rung.
    (void)r.Advance();
    EXPECT_EQ(m.state(), DISCOVERING);
    std::lock_guard lock(m.mu());
    EXPECT_EQ(machineProbe(m).rungLocked(), 0);
    EXPECT_EQ(machineProbe(m).attemptLocked(), 0);
  }
}

// With the intent off, filters a failed teardown left are removed again every 30 s until they
// are gone; then the stopped machine rests a minute.
TEST(StoppedStep, RetriesARefusedRemoval) {
  Road r;
  Machine& m = r.Start();
  r.AdvanceTo(CONNECTING);
  r.l->fw->refuse["Disarm"] = base::NewError("the engine is busy");
  ASSERT_THAT(m.Disconnect("user"), IsOk());
  (void)m.Advance(base::Background());
  ASSERT_EQ(m.state(), STOPPED);
  EXPECT_TRUE(r.Logged("the fail-closed layer could not be removed: the engine is busy"));
  EXPECT_GT(r.l->fw->Status().Installed, 0);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(m.Advance(base::Background()).first, 30 * base::Second);
    EXPECT_TRUE(r.Logged(
        "NUMIR is off and its filters are still installed; removing them failed again: the "
        "engine is busy"));
  }
  r.l->fw->refuse.clear();
  EXPECT_EQ(m.Advance(base::Background()).first, base::Minute);
  EXPECT_TRUE(r.LoggedPrefix("NUMIR is off; removed filters a failed teardown left behind: "));
  EXPECT_EQ(r.l->fw->Status().Installed, 0);
  int disarms = r.l->fw->disarms;
  EXPECT_EQ(m.Advance(base::Background()).first, base::Minute);
  EXPECT_EQ(r.l->fw->disarms, disarms) << "nothing left to remove";
}

TEST(ConnectRoad, TheDocumentsLANSetting) {
  struct Case {
    const char* name;
    bool port;
    bool refused;
    bool installed;
    std::string line;
  };
  const Case cases[] = {
      {"installed", true, false, true,
       "discover: killSwitch.allowLan=true installed (the document's LAN policy, not a "
       "resolver): "},
      {"refused", true, true, false,
       "discover: killSwitch.allowLan=true was refused, and the installed LAN permit stands "
       "(false): no"},
      {"no port", false, false, false,
       "discover: the document says killSwitch.allowLan=true, and this firewall cannot change "
       "it; the LAN stays as installed (false)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Road r(1, c.port);
    r.script[0].AllowLAN = true;
    Machine& m = r.Start();
    if (c.refused) r.l->fw->refuse["SetAllowLAN"] = base::NewError("no");
    r.AdvanceTo(CONNECTING);
    EXPECT_EQ(r.l->fw->Status().AllowLAN, c.installed);
    EXPECT_TRUE(c.installed ? r.LoggedPrefix(c.line) : r.Logged(c.line)) << c.line;
    // The same setting again changes nothing and says nothing.
    size_t lines = r.l->log.size();
    m.Reroute("again");
    r.AdvanceTo(CONNECTING);
    int lan_lines = 0;
    for (size_t i = lines; i < r.l->log.size(); ++i)
      lan_lines += r.l->log[i].find("allowLan") != std::string::npos;
    EXPECT_EQ(lan_lines, c.installed ? 0 : 1);
  }
}

// The status samples the engine at most once per 900 ms while connected and shows the last
// sample's counters in between.
TEST(MachineStatus, LiveCountersAtMostEvery900ms) {
  Road r;
  Machine& m = r.Start();
  r.AdvanceTo(CONNECTING);
  {
    std::lock_guard lock(m.mu());
    ASSERT_THAT(m.to(CONNECTED, "test"), IsOk());
  }
  r.l->dp.sample.Rx = 100;
  r.w.clock.Advance(base::Second);
  EXPECT_EQ(m.Status().rxBytes, 100);
  int samples = r.l->dp.samples;
  r.l->dp.sample.Rx = 200;
  r.w.clock.Advance(899 * base::Millisecond);
  EXPECT_EQ(m.Status().rxBytes, 100);
  EXPECT_EQ(r.l->dp.samples, samples);
  r.w.clock.Advance(base::Millisecond);
  windowsipc::Status s = m.Status();
  EXPECT_EQ(s.rxBytes, 200);
  EXPECT_EQ(s.countersAtUnixMs, r.w.clock.Now().UnixMilli());
  EXPECT_EQ(r.l->dp.samples, samples + 1);
}

// The copy a reader gets while a step holds the lock.
windowsipc::Status PublishedWhileLocked(Machine& m) {
  std::lock_guard lock(m.mu());
  return std::async(std::launch::async, [&] { return m.Status(); }).get();
}

// A step republishes when the state changed or 5 s went by since it last did.
TEST(MachineStatus, StepsRepublishOnAChangeOrAfter5s) {
  Road r;
  Machine& m = r.Start();
  r.AdvanceTo(CONNECTING);
  {
    std::lock_guard lock(m.mu());
    ASSERT_THAT(m.to(CONNECTED, "test"), IsOk());
  }
  r.l->dp.Handshake(r.w.clock.Now(), 10);
  (void)m.Advance(base::Background());  // a new state: published
  ASSERT_EQ(m.state(), CONNECTED);
  EXPECT_EQ(PublishedWhileLocked(m).phase, "connected");
  const int64_t shown = PublishedWhileLocked(m).rxBytes;
  r.l->dp.sample.Rx = 20;
  r.w.clock.Advance(4 * base::Second);
  (void)m.Advance(base::Background());
  EXPECT_EQ(PublishedWhileLocked(m).rxBytes, shown);
  r.w.clock.Advance(base::Second);
  (void)m.Advance(base::Background());
  EXPECT_EQ(PublishedWhileLocked(m).rxBytes, 20);
}

// Kill points at the machine's port calls: before the nth one (depth 1) or inside it, at its
// third call into the platform (depth 3).
struct KillPoint {
  int op;
  int depth;
};
std::vector<KillPoint> KillPoints(size_t ops) {
  std::vector<KillPoint> ks;
  for (int i = 1; i <= static_cast<int>(ops); ++i) ks.insert(ks.end(), {{i, 1}, {i, 3}});
  return ks;
}
void ArmKill(Road& r, KillPoint k) {
  auto seen = std::make_shared<int>(0);
  sim::World* w = &r.w;
  r.l->trail.before = [=](const std::string&) {
    if (++*seen == k.op) w->platform.KillAtCall(k.depth);
  };
}

// The user's connect killed anywhere before the tunnel is up: the intent was recorded first,
// so the next life arms at start-up.
TEST(LeakProperty, KilledDuringConnect) {
  auto run = [](Road& r, std::optional<KillPoint> k) {
    EXPECT_THAT(base::WriteFile(r.w.state_dir + "/desired.json",
                                "{\"version\":1,\"protection\":\"off\"}", 0644),
                IsOk());
    r.l = &r.w.Restart();
    r.l->ctl.rungs = r.script;
    EXPECT_THAT(r.l->machine->Startup(), IsOk());
    r.l->trail.clear();
    if (k) ArmKill(r, *k);
    EXPECT_THAT(r.l->machine->Connect("user"), IsOk());
    for (int i = 0; i < 10 && r.l->machine->state() != CONNECTING; ++i)
      (void)r.l->machine->Advance(base::Background());  // a kill fails it anywhere
    r.w.platform.KillAtCall(0);
    return r.l->trail.size();
  };
  size_t ops;
  {
    Road r;
    ops = run(r, std::nullopt);
    ASSERT_EQ(r.l->machine->state(), CONNECTING);
    ASSERT_GT(ops, 5u);
  }
  for (KillPoint k : KillPoints(ops)) {
    SCOPED_TRACE(base::Sprintf("killed at port call %d of %d, depth %d", k.op, ops, k.depth));
    Road r;
    (void)run(r, k);
    r.l = &r.w.Restart();
    r.l->ctl.rungs = r.script;
    ASSERT_THAT(r.l->machine->Startup(), IsOk());
    EXPECT_EQ(r.l->machine->state(), PROTECTING);
    EXPECT_TRUE(r.w.Closed());
    r.AdvanceTo(CONNECTING);
  }
}

// The user's disconnect killed anywhere in its teardown: the next life honours the recorded
// "off" and removes whatever the killed teardown left.
TEST(LeakProperty, KilledDuringDisconnect) {
  auto run = [](Road& r, std::optional<KillPoint> k) {
    Machine& m = r.Start();
    r.AdvanceTo(CONNECTING);
    r.l->trail.clear();
    if (k) ArmKill(r, *k);
    EXPECT_THAT(m.Disconnect("user"), IsOk());
    for (int i = 0; i < 5 && m.state() != STOPPED; ++i) (void)m.Advance(base::Background());
    r.w.platform.KillAtCall(0);
    return r.l->trail.size();
  };
  size_t ops;
  {
    Road r;
    ops = run(r, std::nullopt);
    ASSERT_EQ(r.l->machine->state(), STOPPED);
    ASSERT_GE(ops, 3u);
  }
  for (KillPoint k : KillPoints(ops)) {
    SCOPED_TRACE(base::Sprintf("killed at port call %d of %d, depth %d", k.op, ops, k.depth));
    Road r;
    (void)run(r, k);
    sim::Life& after = r.w.Restart();
    ASSERT_THAT(after.machine->Startup(), IsOk());
    EXPECT_EQ(after.machine->state(), STOPPED);
    EXPECT_EQ(after.machine->desired(), kOff);
    EXPECT_EQ(r.w.platform.Filters().size(), 0u) << "a killed teardown's filters outlived it";
  }
}

// A ladder that says it has no rungs has one; a renumbered ladder forgets what it remembered by
// rung number before the rung is raised; the observer sees the discovery it came from.
TEST(ConnectRoad, RungCountsRenumberingAndWhatTheObserverSees) {
  Road r(2);
  r.script[0].Rungs = 0;
  r.script[0].Doc.Revision = 7;
  Machine& m = r.Start();
  r.AdvanceTo(CONNECTING);
  {
    std::lock_guard lock(m.mu());
    EXPECT_EQ(machineProbe(m).rungLocked(), 0);
  }
  const Observation& last = r.l->observations.back();
  EXPECT_EQ(last.Kind, "transition");
  EXPECT_EQ(last.To, CONNECTING);
  EXPECT_EQ(last.Rungs, 1);
  EXPECT_EQ(last.NodeID, "node-1");
  EXPECT_EQ(last.TransportID, "awg-0");
  EXPECT_EQ(last.Doc.Revision, 7u);
  EXPECT_EQ(last.AppliedAt, r.w.clock.Now());

  r.l->ctl.rungs[0].Skipped = 2;
  m.Reroute("again");
  r.AdvanceTo(CONNECTING);
  EXPECT_TRUE(r.Logged("the ladder was renumbered (skipped: 2, was 0); what was remembered by "
                       "rung number is dropped"));
  size_t renumbered = 0, raised = 0;
  for (size_t i = 0; i < r.l->log.size(); ++i) {
    if (r.l->log[i].rfind("the ladder was renumbered", 0) == 0) renumbered = i;
    if (r.l->log[i] == "adapter NUMIR up: LUID 0x1000, ifIndex 7") raised = i;
  }
  EXPECT_LT(renumbered, raised);
}

}  // namespace road_test
}  // namespace numir::windowsfsm
