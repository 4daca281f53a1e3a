// The pass plan: the scout's dials and when it finishes, the ranking of rungs, where a pass
// starts and which rung comes next, and what the firewall lets out while the scout asks.
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/format.h"
#include "internal/base/testing.h"
#include "internal/windowsfsm/machine.h"
#include "internal/windowsfsm/sim/road.h"
#include "internal/windowsfsm/sim/sim.h"

namespace numir::windowsfsm {
namespace pass_test {

using sim::Road;
using sim::ScriptedScout;

windowswfp::Endpoint TCP(const char* addr, int64_t port = 443) {
  return {*base::ParseAddr(addr), "tcp", port, "node", "signed-document"};
}

// A hop with a carrier when family is not empty.
RungHop Hop(const char* door, const char* family, std::vector<windowswfp::Endpoint> tcp = {},
            bool lead = false) {
  RungHop h;
  h.Door = door;
  h.Family = family;
  h.Carrier = !h.Family.empty();
  h.TCP = std::move(tcp);
  h.Lead = lead;
  return h;
}

const std::vector<uint8_t> kOurs = {'n', 'u', 'm', 'i', 'r'};
const std::vector<uint8_t> kBrowser = {'b', 'r', 'o', 'w', 's', 'e', 'r'};

// A ladder whose rungs reach the hops' doors, carrier rungs with a carrier; every rung has a
// 5 s handshake window.
struct Ladder {
  Road r;
  Machine* m = nullptr;
  explicit Ladder(const std::vector<RungHop>& hops, bool cohort = true,
                  std::function<void(Road&)> before_start = nullptr)
      : r(static_cast<int>(hops.size())) {
    r.w.scout_port = true;
    r.w.cfg.ServiceAppID = kOurs;
    for (size_t i = 0; i < hops.size(); ++i) {
      Discovery& d = r.script[i];
      d.NodeID = hops[i].Door;
      d.HandshakeBudget = 5 * base::Second;
      if (hops[i].Carrier) {
        d.OuterJSON = base::Sprintf("{\"kind\":%q}", hops[i].Family);
        d.OuterKind = hops[i].Family;
      }
    }
    if (before_start) before_start(r);
    m = &r.Start();
    r.l->scout->hops = LadderHops{hops, cohort};
  }
  bool Running() {
    std::lock_guard lock(m->mu());
    return machineProbe(*m).passPlanLocked() && machineProbe(*m).passPlanLocked()->running;
  }
  int64_t Rung() {
    std::lock_guard lock(m->mu());
    return machineProbe(*m).rungLocked();
  }
  // Into DISCOVERING, then the scout's ticks 50 ms apart until it finishes; the time it took.
  base::Duration Scout() {
    r.AdvanceTo(DISCOVERING);
    base::Time began = r.w.clock.Now();
    (void)r.Advance();
    for (int i = 0; i < 400 && Running(); ++i) {
      r.w.clock.Advance(50 * base::Millisecond);
      max_open = std::max(max_open, r.l->scout->Open());
      base::Duration d = r.Advance();
      EXPECT_EQ(d, Running() ? 50 * base::Millisecond : base::Duration{});
      max_open = std::max(max_open, r.l->scout->Open());
    }
    return r.w.clock.Now().Sub(began);
  }
  std::string ScoutLine() const {
    for (const std::string& s : r.l->log)
      if (s.rfind("scout: first hops=", 0) == 0 || s.rfind("scout: the network changed", 0) == 0)
        return s;
    return "";
  }
  int Cancelled() const {
    int n = 0;
    for (const auto& d : r.l->scout->dials) n += d->cancelled && !d->decided ? 1 : 0;
    return n;
  }
  // Whether the platform lets a connection out to ep from the application, on the physical
  // interface.
  bool Permits(const windowswfp::Endpoint& ep, const std::vector<uint8_t>& app) {
    windowswfp::Packet p;
    p.Dir = windowswfp::kOut;
    p.Remote = ep.Addr;
    p.Local = *base::ParseAddr(ep.Addr.Is4() ? "192.168.1.20" : "2001:db8:1::20");
    p.Protocol = ep.protoNum();
    p.RemotePort = static_cast<uint16_t>(ep.Port);
    p.LocalPort = 50000;
    p.Interface = r.w.physical_luid;
    p.AppID = app;
    return r.w.platform.Classify(p).Permitted;
  }
  int max_open = 0;
};

TEST(ScoutBound, GrowsWithTheTargetsUpToTenSeconds) {
  struct Case {
    int64_t n;
    base::Duration bound;
  };
  const Case cases[] = {
      {1, 3050 * base::Millisecond}, {8, 3400 * base::Millisecond},
      {9, 5950 * base::Millisecond}, {24, 9200 * base::Millisecond},
      {25, 10 * base::Second},       {100, 10 * base::Second},
  };
  for (const Case& c : cases) EXPECT_EQ(scoutBound(c.n), c.bound) << c.n;
}

// Every distinct TCP first hop once, the start rung's door first, then the lead's, then the
// rest in ladder order; at most 8 open, dial k not before k × 50 ms, each with 2.5 s; the
// firewall permits exactly the first hops while the scout runs.
TEST(Scout, DialsEachFirstHopOnceInOrderAtMostEightOpen) {
  std::vector<windowswfp::Endpoint> d;
  for (int i = 1; i <= 6; ++i) d.push_back(TCP(base::Sprintf("203.0.113.%d", 40 + i).c_str()));
  windowswfp::Endpoint udp = TCP("203.0.113.99");
  udp.Proto = "udp";
  Ladder l({
      Hop("door-a", ""),
      Hop("door-b", "xhttp", {TCP("203.0.113.21"), TCP("203.0.113.22")}),
      Hop("door-a", "vision", {TCP("203.0.113.11")}),
      Hop("door-c", "xhttp", {TCP("203.0.113.31"), TCP("203.0.113.22"), udp}),
      Hop("door-d", "ntls", d, true),
  });
  for (const char* a : {"203.0.113.11", "203.0.113.21", "203.0.113.22", "203.0.113.31",
                        "203.0.113.41", "203.0.113.42", "203.0.113.43", "203.0.113.44",
                        "203.0.113.45", "203.0.113.46"})
    l.r.l->scout->answers[TCP(a).Key()] = {ReachDark, 2500 * base::Millisecond};
  base::Time began = l.r.w.clock.Now();
  bool checked_permits = false;
  l.r.l->scout->on_dial = [&] {
    if (checked_permits || l.r.l->scout->dials.size() != 1) return;
    checked_permits = true;
    EXPECT_EQ(l.r.l->fw->Status().NodeEndpoints, 10);
  };
  (void)l.Scout();
  EXPECT_TRUE(checked_permits);
  std::vector<std::string> want;
  for (const char* a : {"203.0.113.11", "203.0.113.41", "203.0.113.42", "203.0.113.43",
                        "203.0.113.44", "203.0.113.45", "203.0.113.46", "203.0.113.21",
                        "203.0.113.22", "203.0.113.31"})
    want.push_back(TCP(a).Key());
  std::vector<std::string> got;
  for (size_t k = 0; k < l.r.l->scout->dials.size(); ++k) {
    const ScriptedScout::DialRecord& rec = *l.r.l->scout->dials[k];
    got.push_back(rec.key);
    EXPECT_FALSE(rec.at.Before(began.Add(static_cast<int64_t>(k) * 50 * base::Millisecond))) << k;
    EXPECT_EQ(rec.timeout, 2500 * base::Millisecond);
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(l.max_open, 8);
  EXPECT_TRUE(l.r.Logged("scout: asking 10 first hop(s) at once before the first rung"));
  EXPECT_EQ(l.ScoutLine().rfind("scout: first hops=10 answered=0 dark=10 refused=0 unjudged=0 in ", 0),
            0u)
      << l.ScoutLine();
}

// A dial that learns its verdict on a task of its own rings the loop's bell: the scout is
// judged when the answer comes, not at the next 50 ms tick.
TEST(Scout, EachDialRingsTheLoopWhenItsVerdictComes) {
  Ladder l({Hop("door-a", "xhttp", {TCP("203.0.113.11")}), Hop("door-b", "vision", {TCP("203.0.113.21")})});
  l.r.AdvanceTo(DISCOVERING);
  (void)l.r.Advance();
  l.r.w.clock.Advance(50 * base::Millisecond);
  (void)l.r.Advance();
  ASSERT_TRUE(l.Running());
  ASSERT_EQ(l.r.l->scout->dials.size(), 2u);
  for (const auto& rec : l.r.l->scout->dials) {
    (void)l.m->bell().Take();
    ASSERT_TRUE(rec->ring) << rec->key;
    rec->ring();
    EXPECT_TRUE(l.m->bell().Take()) << rec->key;
  }
}

// A connect that starts where the last session carried, on a carrier rung whose door has other
// first hops ahead of its own in the ladder: its own are dialled first, so their answer ends the
// scout at the first look instead of one dial spacing per hop ahead of them.
TEST(Scout, TheStartRungsOwnFirstHopsGoFirst) {
  const windowswfp::Endpoint ntls = TCP("203.0.113.1"), web = TCP("203.0.113.2"),
                             xhttp = TCP("203.0.113.3"), vision = TCP("203.0.113.4");
  Ladder l({Hop("door-a", ""), Hop("door-a", "ntls", {ntls}), Hop("door-a", "web", {web}),
            Hop("door-a", "xhttp", {xhttp}), Hop("door-b", "vision", {vision})});
  for (const windowswfp::Endpoint& e : {ntls, web, xhttp, vision})
    l.r.l->scout->answers[e.Key()] = {ReachAnswered, 10 * base::Millisecond};
  (void)l.Scout();
  ASSERT_EQ(l.Rung(), 3) << "the family order starts the pass on the XHTTP rung";
  l.r.AdvanceTo(CONNECTING);
  l.r.l->dp.Handshake(l.r.w.clock.Now(), 1000);
  l.r.AdvanceTo(CONNECTED);
  ASSERT_THAT(l.m->Disconnect("user"), base::testing::IsOk());
  l.r.AdvanceTo(STOPPED);
  ASSERT_THAT(l.m->Connect("user"), base::testing::IsOk());
  l.r.l->scout->dials.clear();
  l.r.l->log.clear();
  EXPECT_EQ(l.Scout(), 50 * base::Millisecond);
  EXPECT_EQ(l.Rung(), 3);
  ASSERT_FALSE(l.r.l->scout->dials.empty());
  EXPECT_EQ(l.r.l->scout->dials[0]->key, xhttp.Key());
  EXPECT_EQ(l.ScoutLine(), "scout: first hops=4 answered=1 dark=0 refused=0 unjudged=3 in 50ms");
}

// When the scout stops, and what it counted; dials without a verdict are cancelled.
TEST(Scout, FinishingRules) {
  struct Case {
    const char* name;
    bool lead;  // rung 2 (door-c) is the lead
    std::map<std::string, ScriptedScout::Answer> answers;  // by address
    const char* line;
    int cancelled;
  };
  const auto ms = base::Millisecond;
  // Dialled in order a (the start rung's), then c when it leads, then b.
  const Case cases[] = {
      {"every target has its verdict", false,
       {{"203.0.113.1", {ReachRefused, 100 * ms}},
        {"203.0.113.2", {ReachRefused, 100 * ms}},
        {"203.0.113.3", {ReachRefused, 200 * ms}}},
       "scout: first hops=3 answered=0 dark=0 refused=3 unjudged=0 in 300ms", 0},
      {"the start rung's own first hop answers", false,
       {{"203.0.113.1", {ReachAnswered, 200 * ms}}},
       "scout: first hops=3 answered=1 dark=0 refused=0 unjudged=2 in 200ms", 2},
      {"300 ms after the first answer", false,
       {{"203.0.113.2", {ReachAnswered, 100 * ms}}},
       "scout: first hops=3 answered=1 dark=0 refused=0 unjudged=2 in 450ms", 2},
      {"the bound", false, {}, "scout: first hops=3 answered=0 dark=0 refused=0 unjudged=3 in 3.15s",
       3},
      {"with a lead, 300 ms after the lead answers", true,
       {{"203.0.113.2", {ReachAnswered, 50 * ms}}, {"203.0.113.3", {ReachAnswered, 400 * ms}}},
       "scout: first hops=3 answered=2 dark=0 refused=0 unjudged=1 in 750ms", 1},
      {"with a lead that refused, after the later of its verdict and the first answer", true,
       {{"203.0.113.3", {ReachRefused, 100 * ms}}, {"203.0.113.2", {ReachAnswered, 300 * ms}}},
       "scout: first hops=3 answered=1 dark=0 refused=1 unjudged=1 in 700ms", 1},
      {"an unclassified verdict counts as unjudged", false,
       {{"203.0.113.1", {static_cast<Reach>(7), 0 * ms}},
        {"203.0.113.2", {ReachUnjudged, 0 * ms}},
        {"203.0.113.3", {ReachRefused, 0 * ms}}},
       "scout: first hops=3 answered=0 dark=0 refused=1 unjudged=2 in 100ms", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ladder l({Hop("door-a", "xhttp", {TCP("203.0.113.1")}),
              Hop("door-b", "vision", {TCP("203.0.113.2")}),
              Hop("door-c", "ntls", {TCP("203.0.113.3")}, c.lead)});
    for (const auto& [addr, a] : c.answers) l.r.l->scout->answers[TCP(addr.c_str()).Key()] = a;
    (void)l.Scout();
    EXPECT_EQ(l.ScoutLine(), c.line);
    EXPECT_EQ(l.Cancelled(), c.cancelled);
  }
}

// A network change while the scout asks voids its answers: the start stays, and the levels it
// learnt count as undecided.
TEST(Scout, ANetworkChangeVoidsItsAnswers) {
  Ladder l({Hop("door-a", ""), Hop("door-a", "xhttp", {TCP("203.0.113.1")}),
            Hop("door-b", "vision", {TCP("203.0.113.2")})});
  l.r.l->scout->answers[TCP("203.0.113.1").Key()] = {ReachDark, 100 * base::Millisecond};
  l.r.w.clock.Advance(10 * base::Second);
  l.r.AdvanceTo(DISCOVERING);
  l.r.l->scout->on_dial = [&] {
    if (l.r.l->scout->dials.size() != 2) return;
    windowsnet::Event e;
    e.Kind = windowsnet::kRoute;
    e.LUID = 5;
    e.At = l.r.w.clock.Monotonic();
    (void)l.r.l->events->Observe(e);
  };
  (void)l.Scout();
  EXPECT_EQ(l.ScoutLine().rfind("scout: the network changed while it asked; its answers are not "
                                "used (first hops=2 ",
                                0),
            0u)
      << l.ScoutLine();
  std::lock_guard lock(l.m->mu());
  EXPECT_EQ(machineProbe(*l.m).doorReachLocked("door-a"), kUndecided);
}

// The sort keys in their order: in each row the second rung is better on the row's key and
// worse on every later one, so the row's key alone puts it first.
TEST(RankAll, EachKeyOutranksTheKeysAfterIt) {
  const char* keys[] = {"part", "tier", "carrier", "own", "fam", "cls", "node", "pos"};
  for (size_t k = 0; k < std::size(keys); ++k) {
    SCOPED_TRACE(keys[k]);
    rankedRung a{0, 1, 1, 1, 2, 3, 10, 10, true};
    rankedRung b = a;
    b.i = 1;
    // Worse on every key after k.
    auto set = [&](rankedRung& x, size_t key, int v) {
      switch (key) {
        case 0: x.part = v; break;
        case 1: x.tier = v; break;
        case 2: x.carrier = v == 0; break;
        case 3: x.own = v; break;
        case 4: x.fam = v; break;
        case 5: x.cls = v; break;
        case 6: x.node = v; break;
        case 7: x.pos = v; break;
      }
    };
    for (size_t j = 0; j < std::size(keys); ++j) {
      set(a, j, 1);
      set(b, j, j > k ? 2 : j == k ? 0 : 1);
    }
    std::vector<rankedRung> rs{a, b};
    sortRanked(rs);
    EXPECT_EQ(rs.front().i, 1);
    // And equal on every key, the candidate order stands.
    std::vector<rankedRung> same{a, a};
    same[1].i = 1;
    sortRanked(same);
    EXPECT_EQ(same.front().i, 0);
  }
  EXPECT_EQ(familyRank("xhttp"), 0);
  EXPECT_EQ(familyRank("vision"), 1);
  EXPECT_EQ(familyRank("ntls"), 2);
  EXPECT_EQ(nodeRanks({Hop("a", "xhttp"), Hop("b", ""), Hop("a", ""), Hop("c", "vision")}),
            (std::vector<int64_t>{2, 1, 2, 4}));
}

// Where the pass starts once the scout has answered, and without a scout round (no cohort).
TEST(PassStart, TheScoutsAnswersAndTheFamilyOrderChooseTheStart) {
  struct Case {
    const char* name;
    std::vector<RungHop> hops;
    bool cohort;
    std::map<std::string, ScriptedScout::Answer> answers;
    int64_t start;
    const char* line;  // empty: none
  };
  const auto ms = base::Millisecond;
  const Case cases[] = {
      {"the start rung's door is dark: a reached carrier of another door",
       {Hop("door-a", ""), Hop("door-a", "xhttp", {TCP("203.0.113.1")}),
        Hop("door-b", "vision", {TCP("203.0.113.2")}), Hop("door-b", "")},
       true,
       {{"203.0.113.1", {ReachDark, 100 * ms}}, {"203.0.113.2", {ReachAnswered, 100 * ms}}},
       2, "scout: the pass starts at rung 2 instead of 0"},
      {"a carrier rung goes before an AmneziaWG rung of a reached door",
       {Hop("door-a", ""), Hop("door-a", "vision", {TCP("203.0.113.1")})},
       true, {{"203.0.113.1", {ReachAnswered, 0 * ms}}}, 1,
       "scout: the pass starts at rung 1 instead of 0"},
      {"a carrier whose own first hop is dark goes after the others",
       {Hop("door-a", "xhttp", {TCP("203.0.113.1")}), Hop("door-a", "xhttp", {TCP("203.0.113.3")}),
        Hop("door-a", "vision", {TCP("203.0.113.2")})},
       true,
       {{"203.0.113.1", {ReachDark, 0 * ms}}, {"203.0.113.2", {ReachAnswered, 100 * ms}},
        {"203.0.113.3", {ReachDark, 0 * ms}}},
       2, "scout: the pass starts at rung 2 instead of 0"},
      {"as good as the best on every key: the rung stays",
       {Hop("door-a", "xhttp", {TCP("203.0.113.1")}), Hop("door-b", "xhttp", {TCP("203.0.113.2")})},
       true, {{"203.0.113.1", {ReachAnswered, 0 * ms}}, {"203.0.113.2", {ReachAnswered, 0 * ms}}},
       0, ""},
      {"no scout round: the family order",
       {Hop("door-a", ""), Hop("door-b", "ntls", {TCP("203.0.113.3")}),
        Hop("door-b", "vision", {TCP("203.0.113.2")}), Hop("door-c", "xhttp", {TCP("203.0.113.1")})},
       false, {}, 3,
       "the family order (XHTTP, vision, other TCP, AmneziaWG last): the pass starts at rung 3 "
       "instead of rung 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ladder l(c.hops, c.cohort);
    for (const auto& [addr, a] : c.answers) l.r.l->scout->answers[TCP(addr.c_str()).Key()] = a;
    if (c.cohort) {
      (void)l.Scout();
    }
    l.r.AdvanceTo(CONNECTING);
    EXPECT_EQ(l.Rung(), c.start);
    if (*c.line) {
      EXPECT_TRUE(l.r.Logged(c.line)) << c.line;
    }
    EXPECT_EQ(l.r.l->scout->dials.empty(), !c.cohort);
    EXPECT_EQ(l.r.l->scout->hops_asked, 1);
  }
}

// A description the ladder cannot use makes the pass walk in order, and the port is not asked
// again in this pass.
TEST(PassStart, AnUnusableDescriptionWalksInOrder) {
  struct Case {
    const char* name;
    std::function<void(ScriptedScout&)> script;
    const char* line;
  };
  const Case cases[] = {
      {"fewer hops than rungs",
       [](ScriptedScout& s) { s.hops.Rungs.pop_back(); },
       "scout: the ladder description has 2 rungs, the ladder 3; walking in order"},
      {"the port fails",
       [](ScriptedScout& s) { s.hops_err = base::NewError("no ladder yet"); },
       "scout: the ladder could not be described (no ladder yet); walking in order"},
      {"another door for the rung",
       [](ScriptedScout& s) { s.hops.Rungs[0].Door = "door-z"; },
       "scout: the ladder description names another door for this rung; walking in order"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ladder l({Hop("door-a", ""), Hop("door-b", ""), Hop("door-c", "xhttp", {TCP("203.0.113.1")})});
    c.script(*l.r.l->scout);
    l.r.AdvanceTo(CONNECTING);
    EXPECT_TRUE(l.r.Logged(c.line));
    EXPECT_EQ(l.Rung(), 0);
    EXPECT_TRUE(l.r.l->scout->dials.empty());
    // The next rung is the ladder memory's first candidate.
    l.r.w.clock.Advance(6 * base::Second);
    (void)l.r.Advance();
    l.r.AdvanceTo(CONNECTING);
    EXPECT_EQ(l.Rung(), 1);
    EXPECT_EQ(l.r.l->scout->hops_asked, 1);
  }
}

// Two XHTTP rungs failing in a row put vision before XHTTP for the rest of the pass.
TEST(PickNext, TwoFailedXHTTPRungsPutVisionFirst) {
  Ladder l({Hop("door-a", "xhttp", {TCP("203.0.113.1")}), Hop("door-b", "xhttp", {TCP("203.0.113.2")}),
            Hop("door-c", "vision", {TCP("203.0.113.3")}), Hop("door-d", "xhttp", {TCP("203.0.113.4")})},
           false);
  std::vector<int64_t> order;
  for (int i = 0; i < 3; ++i) {
    l.r.AdvanceTo(CONNECTING);
    order.push_back(l.Rung());
    l.r.w.clock.Advance(6 * base::Second);
    (void)l.r.Advance();
  }
  EXPECT_EQ(order, (std::vector<int64_t>{0, 1, 2}));
  EXPECT_TRUE(l.r.Logged("2 XHTTP rungs in a row failed: for the rest of this pass vision rungs "
                         "go before XHTTP (no rung is dropped)"));
  std::lock_guard lock(l.m->mu());
  EXPECT_TRUE(machineProbe(*l.m).xhttpBackLocked());
}

// A scout that keeps the rung reuses the stored discovery it began from; one that moves the
// pass to another rung discovers that rung.
TEST(Scout, TheStoredDiscoveryItBeganFromServesTheRungItKept) {
  const windowswfp::Endpoint a = TCP("203.0.113.1"), b = TCP("203.0.113.2");
  struct Case {
    const char* name;
    Reach a;
    int64_t rung;
    int stored;
  };
  const Case cases[] = {
      {"the rung stays", ReachAnswered, 0, 1},
      {"the pass moves on", ReachDark, 1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ladder l({Hop("door-a", "xhttp", {a}), Hop("door-b", "vision", {b})}, true,
             [](Road& r) { r.w.control_ports = true; });
    l.r.l->scout->answers[a.Key()] = {c.a, 2500 * base::Millisecond};
    l.r.l->scout->answers[b.Key()] = {ReachAnswered, 2500 * base::Millisecond};
    for (int i = 0; i < 2; ++i)
      l.r.l->syncing->stored[i] = StoredDiscovery{l.r.l->ctl.rungs[static_cast<size_t>(i)], true, {}};
    (void)l.Scout();
    l.r.AdvanceTo(CONNECTING);
    EXPECT_EQ(l.Rung(), c.rung);
    EXPECT_EQ(std::count(l.r.l->trail.begin(), l.r.l->trail.end(), "DiscoverStored"), c.stored);
    EXPECT_EQ(l.r.l->fw->Status().NodeEndpoints, 1) << "the permit names the rung's node alone";
    EXPECT_EQ(l.r.l->ctl.discoveries, 0) << "nothing synchronised";
  }
}

// While the scout asks, the first hops are open to our program only; once the rung's node is
// permitted (or the plan is cleared) only the rung's own endpoints are.
TEST(ScoutLeaks, FirstHopsOpenOnlyToUsAndOnlyWhileTheScoutAsks) {
  const windowswfp::Endpoint a = TCP("203.0.113.1"), b = TCP("203.0.113.2");
  for (bool stored_dark : {false, true}) {
    SCOPED_TRACE(stored_dark ? "a stored document whose first hops are dark" : "a fresh document");
    Ladder l({Hop("door-a", "xhttp", {a}), Hop("door-b", "vision", {b})}, true,
             [&](Road& r) { r.w.control_ports = stored_dark; });
    l.r.l->scout->answers[a.Key()] = {ReachDark, 2500 * base::Millisecond};
    l.r.l->scout->answers[b.Key()] = {stored_dark ? ReachDark : ReachAnswered,
                                      2500 * base::Millisecond};
    if (stored_dark)
      for (int i = 0; i < 2; ++i)
        l.r.l->syncing->stored[i] = StoredDiscovery{l.r.l->ctl.rungs[static_cast<size_t>(i)], true, {}};
    std::vector<bool> during_sync;  // a, b and rung 0's node open to us while the sync runs
    if (stored_dark)
      l.r.l->syncing->during_sync = [&] {
        for (const windowswfp::Endpoint& ep : {a, b, l.r.script[0].Node})
          during_sync.push_back(l.Permits(ep, kOurs));
      };
    l.r.AdvanceTo(DISCOVERING);
    (void)l.r.Advance();
    ASSERT_TRUE(l.Running());
    for (const windowswfp::Endpoint& ep : {a, b}) {
      EXPECT_TRUE(l.Permits(ep, kOurs)) << ep.Key();
      EXPECT_FALSE(l.Permits(ep, kBrowser)) << ep.Key();
    }
    while (l.Running()) {
      l.r.w.clock.Advance(50 * base::Millisecond);
      (void)l.r.Advance();
    }
    if (stored_dark) {
      EXPECT_TRUE(l.r.Logged("the stored document's first hops are all dark (2): asking for a "
                             "newer document before any rung"));
      // While the newer document is fetched the permit is back to the rung's own endpoints,
      // and the sync is bounded to 12 s.
      ASSERT_EQ(during_sync.size(), 3u);
      EXPECT_EQ(during_sync, (std::vector<bool>{false, false, true}));
      ASSERT_EQ(l.r.l->syncing->sync_bounds.size(), 1u);
      EXPECT_LE(l.r.l->syncing->sync_bounds[0], 12000);
      EXPECT_GT(l.r.l->syncing->sync_bounds[0], 11000);
    }
    l.r.AdvanceTo(CONNECTING);
    const Discovery& rung = l.r.script[static_cast<size_t>(l.Rung())];
    for (const windowswfp::Endpoint& ep : {a, b}) {
      EXPECT_FALSE(l.Permits(ep, kOurs)) << ep.Key();
      EXPECT_FALSE(l.Permits(ep, kBrowser)) << ep.Key();
    }
    EXPECT_TRUE(l.Permits(rung.Node, kOurs));
    EXPECT_FALSE(l.Permits(rung.Node, kBrowser));
  }
}

}  // namespace pass_test
}  // namespace numir::windowsfsm

namespace numir::windowsfsm {
namespace pass_test {

// A pass that starts on the rung that last carried keeps it on the same path (an AmneziaWG
// rung then gets the short window); on another path the family order decides.
TEST(PassStart, TheLastGoodRungOnlyOnTheSamePath) {
  for (bool path_changed : {false, true}) {
    SCOPED_TRACE(path_changed ? "another path" : "the same path");
    Ladder l({Hop("door-a", ""), Hop("door-b", "xhttp", {TCP("203.0.113.1")})}, false,
             [](Road& r) {
               r.script[0].HandshakeBudget = base::Duration{};
               for (Discovery& d : r.script) d.KeepaliveSec = 25;  // a silent tunnel is dead
             });
    // The first pass walks in order: rung 0 carries.
    l.r.l->scout->hops_err = base::NewError("not yet");
    l.r.AdvanceTo(CONNECTING);
    l.r.l->dp.Handshake(l.r.w.clock.Now(), 1000);
    l.r.AdvanceTo(CONNECTED);
    l.r.l->scout->hops_err = base::Error();
    // It stops carrying, and the other rung's discovery blocks the machine.
    l.r.l->ctl.rungs[1].Fault = "NOT_REGISTERED";
    l.r.w.clock.Advance(181 * base::Second);
    (void)l.r.Advance();
    l.r.w.clock.Advance(8 * base::Second);
    l.r.AdvanceTo(BLOCKED);
    l.r.l->ctl.rungs[1].Fault.clear();
    if (path_changed) {
      l.r.w.clock.Advance(10 * base::Second);  // past the machine's own teardown
      windowsnet::Event e;
      e.Kind = windowsnet::kRoute;
      e.LUID = 5;
      e.At = l.r.w.clock.Monotonic();
      (void)l.r.l->events->Observe(e);
      l.r.w.clock.Advance(2 * base::Second);
      (void)l.r.Advance();
    }
    ASSERT_THAT(l.m->Connect("again"), base::testing::IsOk());
    l.r.AdvanceTo(CONNECTING);
    const char* line =
        "the network changed since the last session carried: the pass starts by the family order";
    EXPECT_EQ(l.r.Logged(line), path_changed);
    EXPECT_EQ(l.Rung(), path_changed ? 1 : 0);
    if (!path_changed) {
      // The judge's window is 25 s; the last-good AmneziaWG rung waits 12 s.
      l.r.w.clock.Advance(12 * base::Second + base::Millisecond);
      (void)l.r.Advance();
      EXPECT_EQ(l.m->state(), FAILING_OVER);
    }
  }
}

}  // namespace pass_test
}  // namespace numir::windowsfsm

namespace numir::windowsfsm {
namespace pass_test {

// A failed vision rung between two failed XHTTP rungs resets the count: the switch comes only
// with the next two in a row.
TEST(PickNext, AFailedVisionRungBetweenResetsTheXHTTPCount) {
  const auto ms = base::Millisecond;
  Ladder l({Hop("door-a", "xhttp", {TCP("203.0.113.1")}), Hop("door-b", "vision", {TCP("203.0.113.2")}),
            Hop("door-c", "xhttp", {TCP("203.0.113.3")}), Hop("door-d", "xhttp", {TCP("203.0.113.4")})});
  // Doors c and d are dark, b answers; the scout settles before a's answer.
  l.r.l->scout->answers[TCP("203.0.113.2").Key()] = {ReachAnswered, 2500 * ms};
  l.r.l->scout->answers[TCP("203.0.113.3").Key()] = {ReachDark, 2500 * ms};
  l.r.l->scout->answers[TCP("203.0.113.4").Key()] = {ReachDark, 2500 * ms};
  (void)l.Scout();
  std::vector<int64_t> order;
  std::vector<bool> switched;  // after each failure
  for (int i = 0; i < 4; ++i) {
    l.r.AdvanceTo(CONNECTING);
    order.push_back(l.Rung());
    l.r.w.clock.Advance(6 * base::Second);
    (void)l.r.Advance();
    switched.push_back(l.r.LoggedPrefix("2 XHTTP rungs in a row failed"));
  }
  EXPECT_EQ(order, (std::vector<int64_t>{0, 1, 2, 3}));
  EXPECT_EQ(switched, (std::vector<bool>{false, false, false, true}));
}

}  // namespace pass_test
}  // namespace numir::windowsfsm

namespace numir::windowsfsm {
namespace pass_test {

// A command that ends the pass while the scout asks cancels every open dial; a reroute also
// narrows the permit back to the rung's own endpoints.
TEST(Scout, ACommandDuringTheScoutCancelsItsDials) {
  struct Case {
    const char* name;
    std::function<void(Machine&)> command;
    bool narrowed;
  };
  const Case cases[] = {
      {"reroute", [](Machine& m) { m.Reroute("another place"); }, true},
      {"disconnect", [](Machine& m) { ASSERT_THAT(m.Disconnect("user"), base::testing::IsOk()); },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const windowswfp::Endpoint a = TCP("203.0.113.1"), b = TCP("203.0.113.2");
    Ladder l({Hop("door-a", "xhttp", {a}), Hop("door-b", "vision", {b})});
    l.r.AdvanceTo(DISCOVERING);
    (void)l.r.Advance();
    l.r.w.clock.Advance(50 * base::Millisecond);
    (void)l.r.Advance();
    ASSERT_EQ(l.r.l->scout->Open(), 2);
    ASSERT_TRUE(l.Permits(b, kOurs));
    c.command(*l.m);
    EXPECT_FALSE(l.Running());
    EXPECT_EQ(l.Cancelled(), 2);
    if (c.narrowed) {
      EXPECT_FALSE(l.Permits(b, kOurs));
    }
  }
}

}  // namespace pass_test
}  // namespace numir::windowsfsm
