// A world for the connect road's suites: a bootstrap with policy revision "A", a scripted
// ladder, and steps that check the ordering and closure at every boundary.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/format.h"
#include "internal/base/os.h"
#include "internal/base/testing.h"
#include "internal/splitcore/plan.h"
#include "internal/splitcore/prefix.h"
#include "internal/windowsfsm/machine.h"
#include "internal/windowsfsm/sim/sim.h"

namespace numir::windowsfsm::sim {

inline const char* kOnFile = "{\"version\":1,\"protection\":\"on\",\"updatedAt\":\"2026-01-01T00:00:00Z\"}";

inline splitcore::Prefix SP(const char* text) { return *splitcore::ParsePrefix(text); }

// A complement split whose one direct prefix stays outside the tunnel.
inline splitcore::Plan Split(const char* direct) {
  return *splitcore::BuildPlan(splitcore::PlanInput{.Base = direct});
}

inline const char* DirectOf(std::string_view revision) {
  return revision == "A" ? "77.88.8.0/24" : "87.250.192.0/19";
}

inline windowswfp::PolicyView Policy(const char* revision, const char* direct) {
  return windowswfp::PolicyView{"embedded-infra", revision, "complement", {SP(direct)}};
}

// A world whose bootstrap brings policy revision "A" and whose ladder has `rungs` rungs.
struct Road {
  sim::World w;
  sim::Life* l = nullptr;

  explicit Road(int rungs = 1, bool lan_port = true) {
    w.boot.Policy = Policy("A", DirectOf("A"));
    w.boot.Split = Split(DirectOf("A"));
    w.lan_port = lan_port;
    for (int i = 0; i < rungs; ++i) script.push_back(Rung(i, rungs, "A"));
  }
  static Discovery Rung(int i, int rungs, const char* revision) {
    Discovery d;
    d.Node = {*base::ParseAddr(base::Sprintf("198.51.100.%d", 10 + i)), "udp", 51820, "node",
              "signed-document"};
    d.NodeID = "node-1";
    d.TransportID = base::Sprintf("awg-%d", i);
    d.Rungs = rungs;
    d.MTU = 1380;
    d.ConfigJSON = "{\"private\":\"secret\"}";
    d.Policy = Policy(revision, DirectOf(revision));
    d.Split = Split(DirectOf(revision));
    d.Inner = {*base::ParsePrefix("10.8.0.2/32")};
    return d;
  }
  // Starts a life with the intent on; it is armed in PROTECTING.
  Machine& Start() {
    EXPECT_THAT(base::WriteFile(w.state_dir + "/desired.json", kOnFile, 0644), base::testing::IsOk());
    l = &w.Restart();
    l->ctl.rungs = script;
    EXPECT_THAT(l->machine->Startup(), base::testing::IsOk());
    return *l->machine;
  }
  base::Duration UntilNextAttempt() {
    std::lock_guard lock(l->machine->mu());
    return machineProbe(*l->machine).nextAttemptAtLocked() - w.clock.Monotonic();
  }
  // One step of the loop; the steps stay in order and an armed machine stays closed.
  base::Duration Advance() {
    auto [d, err] = l->machine->Advance(base::Background());
    EXPECT_FALSE(err) << err.message();
    EXPECT_THAT(CheckOrder(l->machine->Steps()), base::testing::IsOk());
    if (l->machine->desired() == kOn) EXPECT_TRUE(w.Closed()) << l->machine->state();
    return d;
  }
  // Steps until the state is reached (or twenty steps went by).
  void AdvanceTo(const State& s) {
    for (int i = 0; i < 20 && l->machine->state() != s; ++i) (void)Advance();
    if (strict) ASSERT_EQ(l->machine->state(), s);
  }
  bool Logged(const std::string& line) const {
    return std::find(l->log.begin(), l->log.end(), line) != l->log.end();
  }
  bool LoggedPrefix(const std::string& prefix) const {
    for (const std::string& s : l->log)
      if (s.rfind(prefix, 0) == 0) return true;
    return false;
  }
  std::string LastJournal() {
    std::vector<std::string> j = l->machine->Journal();
    return j.empty() ? "" : j.back().substr(21);
  }

  std::vector<Discovery> script;
  // Whether AdvanceTo insists on reaching its state; a faulted road may end elsewhere.
  bool strict = true;
};

// Every endpoint of a scripted ladder.
inline std::vector<windowswfp::Endpoint> rungEndpointsOf(const std::vector<Discovery>& ds) {
  std::vector<windowswfp::Endpoint> eps;
  for (const Discovery& d : ds) {
    std::vector<windowswfp::Endpoint> one = rungEndpoints(d);
    eps.insert(eps.end(), one.begin(), one.end());
  }
  return eps;
}

}  // namespace numir::windowsfsm::sim
