#include <algorithm>
#include <functional>

#include <gtest/gtest.h>

#include "internal/base/format.h"
#include "internal/base/testing.h"
#include "internal/windowsfsm/machine.h"
#include "internal/windowsfsm/sim/road.h"
#include "internal/windowsfsm/sim/sim.h"

namespace numir::windowsfsm {
namespace leak_test {

using base::testing::IsOk;
using sim::Road;

std::string Join(const std::vector<std::string>& v) {
  std::string s;
  for (const std::string& l : v) s += "\n  " + l;
  return s;
}

void Connected(Road& r) {
  r.AdvanceTo(CONNECTING);
  r.l->dp.Handshake(r.w.clock.Now(), 1000);
  r.AdvanceTo(CONNECTED);
}

void Dead(Road& r) {
  r.w.clock.Advance(181 * base::Second);
  (void)r.Advance();
}

// The road's states, after a reroute and after network changes.
struct Scenario {
  const char* name;
  std::function<void(Road&)> drive;
  State state;
};
const std::vector<Scenario>& Scenarios() {
  static const std::vector<Scenario> scenarios = {
      {"connecting", [](Road& r) { r.AdvanceTo(CONNECTING); }, CONNECTING},
      {"connected", Connected, CONNECTED},
      {"degraded", [](Road& r) { Connected(r); Dead(r); }, DEGRADED},
      {"failing over",
       [](Road& r) {
         Connected(r);
         Dead(r);
         r.w.clock.Advance(8 * base::Second);
         (void)r.Advance();
       },
       FAILING_OVER},
      {"the candidate's handshake window",
       [](Road& r) {
         Connected(r);
         Dead(r);
         r.w.clock.Advance(8 * base::Second);
         r.AdvanceTo(CONNECTING);
       },
       CONNECTING},
      {"recovering",
       [](Road& r) {
         r.l->ctl.discover_err[0] = base::NewError("no door answers");
         r.l->ctl.discover_err[1] = base::NewError("no door answers");
         r.AdvanceTo(RECOVERING);
       },
       RECOVERING},
      {"dormant",
       [](Road& r) {
         r.l->ctl.discover_err[0] = base::NewError("no door answers");
         for (int i = 0; i < 3; ++i) {
           r.AdvanceTo(RECOVERING);
           r.w.clock.Advance(r.UntilNextAttempt() + base::Millisecond);
           (void)r.Advance();
         }
         r.AdvanceTo(RECOVERING);
         std::lock_guard lock(r.l->machine->mu());
         EXPECT_EQ(machineProbe(*r.l->machine).attemptLocked(), 4);
       },
       RECOVERING},
      {"blocked",
       [](Road& r) {
         r.l->ctl.rungs[0].Fault = "NOT_REGISTERED";
         r.AdvanceTo(BLOCKED);
       },
       BLOCKED},
      {"after a reroute",
       [](Road& r) {
         Connected(r);
         r.l->machine->Reroute("another place");
         r.w.clock.Advance(base::Minute);
         Connected(r);
       },
       CONNECTED},
      {"a new physical interface",
       [](Road& r) {
         Connected(r);
         r.w.MovePhysical(6);
         r.l->dp.v4_hop = {6, 6, *base::ParseAddr("192.168.1.1")};
         r.w.clock.Advance(30 * base::Second);
         r.l->machine->NoteResume(base::Time{});
         r.w.clock.Advance(base::Second);
         (void)r.Advance();
       },
       DEGRADED},
      {"a new IPv6 default route",
       [](Road& r) {
         Connected(r);
         r.w.AddDefaultV6(5);
         r.l->dp.v6_hop = {5, 5, *base::ParseAddr("fe80::1")};
         windowsnet::Event e;
         e.Kind = windowsnet::kRoute;
         e.LUID = 5;
         r.w.clock.Advance(10 * base::Second);
         e.At = r.w.clock.Monotonic();
         (void)r.l->events->Observe(e);
         r.w.clock.Advance(base::Second);
         (void)r.Advance();
       },
       DEGRADED},
  };
  return scenarios;
}

// Every scenario with the LAN setting off and on: no probe leaves on the physical interface
// unless the oracle allows it.
TEST(LeakTest, EveryStateOfTheRoad) {
  for (const Scenario& sc : Scenarios()) {
    for (bool lan : {false, true}) {
      SCOPED_TRACE(std::string(sc.name) + (lan ? ", LAN allowed" : ", LAN closed"));
      Road r(2);
      for (Discovery& d : r.script) {
        d.AllowLAN = lan;
        d.KeepaliveSec = 25;
      }
      r.w.cfg.ServiceAppID = {'n', 'u', 'm', 'i', 'r'};
      r.Start();
      sc.drive(r);
      ASSERT_EQ(r.l->machine->state(), sc.state);
      // The journal and the observer saw each transition once, in the same order.
      std::vector<std::string> seen;
      for (const Observation& o : r.l->observations)
        if (o.Kind == "transition") seen.push_back(o.From + " -> " + o.To + " (" + o.Why + ")");
      std::vector<std::string> journal = r.l->machine->Journal();
      for (std::string& j : journal) j = j.substr(21);
      EXPECT_EQ(seen, journal);
      sim::World::Expect e;
      e.allow_lan = lan && sc.state != BLOCKED && sc.state != RECOVERING;
      e.direct = {*base::ParsePrefix(sim::DirectOf("A"))};
      e.nodes = sim::rungEndpointsOf(r.script);
      e.service_app = r.w.cfg.ServiceAppID;
      EXPECT_EQ(r.w.RoadLeaks(r.l->dp, e), std::vector<std::string>{})
          << Join(r.w.RoadLeaks(r.l->dp, e));
      // A kill here and the next life's start: still nothing out.
      sim::Life& after = r.w.Restart();
      after.ctl.rungs = r.script;
      ASSERT_THAT(after.machine->Startup(), IsOk());
      e.allow_lan = false;
      EXPECT_EQ(r.w.RoadLeaks(after.dp, e), std::vector<std::string>{})
          << Join(r.w.RoadLeaks(after.dp, e));
    }
  }
}

// The same scenarios with one of the firewall's operations failing throughout, as an engine
// that returns an error would: wherever the road ends up, nothing leaves.
TEST(LeakFaults, EveryScenarioWithAFailingEngineCall) {
  for (const Scenario& sc : Scenarios()) {
    for (const char* op : {"SetNodeEndpoints", "SetTunnel", "UpdatePolicy", "SetAllowLAN"}) {
      SCOPED_TRACE(std::string(sc.name) + ", " + op + " failing");
      Road r(2);
      for (Discovery& d : r.script) {
        d.AllowLAN = true;
        d.KeepaliveSec = 25;
        d.Policy = sim::Policy("B", sim::DirectOf("B"));
        d.Split = sim::Split(sim::DirectOf("B"));
      }
      r.w.cfg.ServiceAppID = {'n', 'u', 'm', 'i', 'r'};
      r.strict = false;
      r.Start();
      r.l->fw->refuse[op] = base::NewError("engine error");
      sc.drive(r);
      windowswfp::Status fw = r.l->fw->Status();
      sim::World::Expect e;
      e.allow_lan = true;  // the document allows it
      // The bootstrap's policy or the document's, whichever the engine took: a refused
      // update leaves the first standing, and its prefix alone may be direct.
      e.direct = {*base::ParsePrefix(sim::DirectOf(fw.PolicyRevision == "B" ? "B" : "A"))};
      e.nodes = sim::rungEndpointsOf(r.script);
      e.service_app = r.w.cfg.ServiceAppID;
      EXPECT_EQ(r.w.RoadLeaks(r.l->dp, e), std::vector<std::string>{})
          << Join(r.w.RoadLeaks(r.l->dp, e));
    }
  }
}

// A disconnect from every scenario tears down in order: routes, adapter, tunnel permit, then
// protection, and leaves no row of the tunnel behind.
TEST(LeakTest, TeardownOrderFromEveryScenario) {
  for (const Scenario& sc : Scenarios()) {
    SCOPED_TRACE(sc.name);
    Road r(2);
    for (Discovery& d : r.script) d.KeepaliveSec = 25;
    r.Start();
    sc.drive(r);
    ASSERT_EQ(r.l->machine->state(), sc.state);
    r.l->trail.clear();
    ASSERT_THAT(r.l->machine->Disconnect("user"), IsOk());
    for (int i = 0; i < 3 && r.l->machine->state() != STOPPED; ++i)
      (void)r.l->machine->Advance(base::Background());
    ASSERT_EQ(r.l->machine->state(), STOPPED);
    std::vector<std::string> order;
    for (const std::string& op : r.l->trail)
      if (op == "RemoveRoutes" || op == "StopAdapter" || op == "SetTunnel" || op == "Disarm")
        order.push_back(op);
    const std::vector<std::string> full = {"RemoveRoutes", "StopAdapter", "SetTunnel", "Disarm"};
    // What was up comes down in that order; the permit's withdrawal and the disarm always run.
    auto it = full.begin();
    for (const std::string& op : order) {
      it = std::find(it, full.end(), op);
      ASSERT_NE(it, full.end()) << "out of order: " << Join(order);
      ++it;
    }
    EXPECT_EQ(order.back(), "Disarm");
    EXPECT_FALSE(r.l->dp.adapter_up);
    auto hop = r.w.ip_helper.BestHopTo(*base::ParseAddr("8.8.4.4"), 0);
    ASSERT_TRUE(hop);
    EXPECT_EQ(hop->LUID, r.w.physical_luid) << "a tunnel row outlived the teardown";
    EXPECT_EQ(r.w.platform.Filters().size(), 0u);
  }
}

// Faults at the firewall's calls on the way down: the tunnel permit that cannot be withdrawn,
// an engine that refuses everything, leave nothing open while the intent is on.
TEST(LeakTest, FaultsOnTheWayDown) {
  struct Fault {
    const char* name;
    std::vector<const char*> ops;
  };
  const Fault faults[] = {
      {"the tunnel permit stays", {"SetTunnel"}},
      {"the engine refuses everything",
       {"SetTunnel", "SetNodeEndpoints", "UpdatePolicy", "SetAllowLAN", "Repair"}},
  };
  for (const Fault& f : faults) {
    SCOPED_TRACE(f.name);
    Road r(1);
    r.w.cfg.ServiceAppID = {'n', 'u', 'm', 'i', 'r'};
    r.Start();
    Connected(r);
    for (const char* op : f.ops) r.l->fw->refuse[op] = base::NewError("engine error");
    r.l->machine->Reroute("another place");
    EXPECT_TRUE(r.LoggedPrefix("withdrawing the tunnel permit (reroute): "));
    sim::World::Expect e;
    e.direct = {*base::ParsePrefix(sim::DirectOf("A"))};
    e.nodes = sim::rungEndpointsOf(r.script);
    e.service_app = r.w.cfg.ServiceAppID;
    EXPECT_EQ(r.w.RoadLeaks(r.l->dp, e), std::vector<std::string>{})
        << Join(r.w.RoadLeaks(r.l->dp, e));
    ASSERT_THAT(r.l->machine->Shutdown(base::Background()), IsOk());
    EXPECT_TRUE(r.w.Closed());
  }
}

}  // namespace leak_test
}  // namespace numir::windowsfsm
