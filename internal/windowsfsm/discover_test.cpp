// The optional control operations a discovery uses (stored first, the cancellable sync,
// policy-later) and the tunnel's resolvers, each with the port offered and not.
#include <algorithm>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/context.h"
#include "internal/base/testing.h"
#include "internal/windowsfsm/machine.h"
#include "internal/windowsfsm/sim/road.h"
#include "internal/windowsfsm/sim/sim.h"

namespace numir::windowsfsm {
namespace discover_test {

using base::testing::IsOk;
using sim::Road;

// The control calls of the trail, in order.
std::vector<std::string> ControlCalls(const sim::Trail& t) {
  std::vector<std::string> out;
  for (const std::string& s : t)
    if (s == "Discover" || s == "DiscoverStored" || s == "SyncContext" ||
        s == "DiscoverPolicyLater")
      out.push_back(s);
  return out;
}

void Connect(Road& r) {
  r.AdvanceTo(CONNECTING);
  r.l->dp.Handshake(r.w.clock.Now(), 1000);
  r.AdvanceTo(CONNECTED);
}

TEST(Discovery, TheControlCallsFollowWhatThePortOffers) {
  struct Case {
    const char* name;
    bool ports;
    bool stored;  // the stored document serves rung 0
    std::vector<std::string> road;
    const char* revision;  // what the firewall holds once CONNECTING
  };
  const Case cases[] = {
      {"a plain control port", false, false, {"Discover"}, "B"},
      {"nothing stored", true, false, {"DiscoverStored", "SyncContext", "DiscoverPolicyLater"}, "B"},
      // The stored document is what the road uses, and no door is asked.
      {"the stored document serves the rung", true, true, {"DiscoverStored"}, "C"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Road r;
    r.script[0] = Road::Rung(0, 1, "B");
    r.w.control_ports = c.ports;
    r.Start();
    if (c.stored) r.l->syncing->stored[0] = StoredDiscovery{Road::Rung(0, 1, "C"), true, {}};
    r.AdvanceTo(CONNECTING);
    EXPECT_EQ(ControlCalls(r.l->trail), c.road);
    EXPECT_EQ(r.l->fw->Status().PolicyRevision, c.revision);
    if (c.ports && !c.stored) {
      // The sync ran under a live context, and the machine ended it once it returned.
      ASSERT_EQ(r.l->syncing->sync_ends.size(), 1u);
      EXPECT_FALSE(r.l->syncing->sync_ends[0]) << r.l->syncing->sync_ends[0].message();
    }
  }
}

// A policy-later discovery leaves the doors' policy owed: the first refresh comes 5 s after
// CONNECTED instead of at the interval, and the refresh itself asks fresh (no stored document,
// no policy-later).
TEST(Discovery, AnOwedPolicyBringsTheFirstRefreshForward) {
  for (bool ports : {false, true}) {
    SCOPED_TRACE(ports ? "policy-later" : "plain");
    Road r;
    r.w.cfg.RefreshInterval = 5 * base::Minute;
    r.w.control_ports = ports;
    Machine& m = r.Start();
    Connect(r);
    size_t before = r.l->trail.size();
    r.w.clock.Advance(6 * base::Second);
    r.l->dp.Handshake(r.w.clock.Now(), 1);
    (void)r.Advance();
    EXPECT_EQ(m.state(), CONNECTED);
    sim::Trail later;
    later.assign(r.l->trail.begin() + static_cast<std::ptrdiff_t>(before), r.l->trail.end());
    if (ports)
      EXPECT_EQ(ControlCalls(later), (std::vector<std::string>{"SyncContext", "Discover"}));
    else
      EXPECT_TRUE(ControlCalls(later).empty());
  }
}

// A command while the stored document is read: the result is dropped and no sync follows.
TEST(Discovery, ACommandDuringTheStoredReadDropsIt) {
  Road r;
  r.w.control_ports = true;
  Machine& m = r.Start();
  r.l->syncing->stored[0] = StoredDiscovery{Road::Rung(0, 1, "B"), true, {}};
  r.AdvanceTo(DISCOVERING);
  r.l->syncing->during_stored = [&] { EXPECT_THAT(m.Disconnect("user"), IsOk()); };
  auto [delay, err] = m.Advance(base::Background());
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(m.state(), STOPPING);
  EXPECT_TRUE(r.Logged("a discovery of rung 0 finished after the machine moved on; dropped"));
  EXPECT_EQ(ControlCalls(r.l->trail), std::vector<std::string>{"DiscoverStored"});
  EXPECT_EQ(r.l->fw->Status().PolicyRevision, "A");
  EXPECT_EQ(r.l->fw->Status().NodeEndpoints, 0);
}

// A command that makes the discovery moot cuts a running sync short instead of waiting for
// it, and the discovery's result is dropped.
TEST(Discovery, CommandsCancelARunningSync) {
  struct Case {
    const char* name;
    std::function<void(Machine&)> command;
    State after;
  };
  const Case cases[] = {
      {"disconnect", [](Machine& m) { EXPECT_THAT(m.Disconnect("user"), IsOk()); }, STOPPING},
      {"reroute", [](Machine& m) { m.Reroute("another place"); }, RECOVERING},
      {"stop", [](Machine& m) { m.Stop("the service stops"); }, STOPPING},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Road r;
    r.script[0] = Road::Rung(0, 1, "B");
    r.w.control_ports = true;
    Machine& m = r.Start();
    r.AdvanceTo(DISCOVERING);
    r.l->syncing->sync_blocks = true;
    auto step = std::async(std::launch::async, [&] { return m.Advance(base::Background()); });
    ASSERT_TRUE(r.l->syncing->AwaitSync());
    EXPECT_EQ(m.Status().phase, "connecting");
    c.command(m);
    auto [delay, err] = step.get();
    EXPECT_FALSE(err) << err.message();
    ASSERT_EQ(r.l->syncing->sync_ends.size(), 1u);
    EXPECT_TRUE(base::Is(r.l->syncing->sync_ends[0], base::ErrCanceled))
        << r.l->syncing->sync_ends[0].message();
    EXPECT_EQ(m.state(), c.after);
    EXPECT_TRUE(r.Logged("a discovery of rung 0 finished after the machine moved on; dropped"));
    EXPECT_EQ(r.l->fw->Status().PolicyRevision, "A");
    EXPECT_EQ(r.l->fw->Status().NodeEndpoints, 0);
  }
}

// The resolvers go onto the adapter after the engine is configured; whatever the port says,
// the road goes on to CONNECTING.
TEST(RaiseTunnel, TheTunnelsResolvers) {
  struct Case {
    const char* name;
    bool port;
    std::vector<const char*> dns;
    bool fails;
    const char* line;  // nullptr: no resolver line at all
  };
  const Case cases[] = {
      {"no port", false, {"10.8.0.1"}, false, nullptr},
      {"two resolvers", true, {"10.8.0.1", "fd00::1"}, false,
       "W14: 2 resolver(s) of the document set on the NUMIR adapter"},
      {"none", true, {}, false,
       "W14: the document names no resolver for this tunnel (DNS mode \u00absystem\u00bb); the "
       "NUMIR adapter carries none"},
      {"refused", true, {"10.8.0.1"}, true,
       "W14: the tunnel's resolvers could not be set on the NUMIR adapter (names may not resolve "
       "on a network whose resolver is the router): sim: no adapter LUID"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Road r;
    for (const char* a : c.dns) r.script[0].DNS.push_back(*base::ParseAddr(a));
    r.w.dns_port = c.port;
    Machine& m = r.Start();
    if (c.fails) r.l->resolving->err = base::NewError("sim: no adapter LUID");
    r.AdvanceTo(CONNECTING);
    EXPECT_EQ(m.state(), CONNECTING);
    auto set = std::find(r.l->trail.begin(), r.l->trail.end(), "SetTunnelDNS");
    bool w14 = std::any_of(r.l->log.begin(), r.l->log.end(),
                           [](const std::string& s) { return s.rfind("W14:", 0) == 0; });
    if (!c.port) {
      EXPECT_EQ(set, r.l->trail.end());
      EXPECT_FALSE(w14);
      continue;
    }
    ASSERT_NE(set, r.l->trail.end());
    EXPECT_EQ(*(set - 1), "Configure");
    ASSERT_EQ(r.l->resolving->sets.size(), 1u);
    EXPECT_EQ(r.l->resolving->sets[0], r.script[0].DNS);
    EXPECT_TRUE(r.Logged(c.line));
  }
}

// The engine handshakes as soon as it is configured; a near node answers while the resolvers
// are still being set (a slow call), and that answer is the handshake the gate waits for.
TEST(RaiseTunnel, AHandshakeAnsweredWhileTheResolversAreSetPassesTheGate) {
  Road r;
  r.script[0].DNS.push_back(*base::ParseAddr("10.8.0.1"));
  r.w.dns_port = true;
  Machine& m = r.Start();
  r.l->resolving->during = [&r] {
    r.w.clock.Advance(300 * base::Millisecond);
    r.l->dp.Handshake(r.w.clock.Now(), 92);
    r.w.clock.Advance(400 * base::Millisecond);
  };
  r.AdvanceTo(CONNECTING);
  r.l->resolving->during = nullptr;
  r.AdvanceTo(CONNECTED);
  EXPECT_EQ(m.state(), CONNECTED);
}

}  // namespace discover_test
}  // namespace numir::windowsfsm
