// A pass over the stored document that looks dark, and the UDP-dark verdict of silent
// AmneziaWG rungs.
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/testing.h"
#include "internal/windowsfsm/machine.h"
#include "internal/windowsfsm/sim/road.h"
#include "internal/windowsfsm/sim/sim.h"

namespace numir::windowsfsm {
namespace stored_test {

using sim::Road;

int64_t RungOf(Machine& m) {
  std::lock_guard lock(m.mu());
  return machineProbe(m).rungLocked();
}

int CountPrefix(const Road& r, const std::string& prefix) {
  return static_cast<int>(std::count_if(r.l->log.begin(), r.l->log.end(), [&](const std::string& s) {
    return s.rfind(prefix, 0) == 0;
  }));
}

// The rung in CONNECTING gets no handshake: its window passes and the step fails it.
void Silence(Road& r, base::Duration window) {
  ASSERT_EQ(r.l->machine->state(), CONNECTING);
  r.w.clock.Advance(window + base::Second);
  (void)r.Advance();
}

const DocIdentity kStoredDoc{7, 3, 1, "stored"};
const DocIdentity kNewerDoc{7, 4, 1, "newer"};

// Dark rungs interrupt a stored pass: two at once, one only 20 s into the pass. The short
// sync follows, bounded to 12 s, and the pass goes on past what it tried when no newer document
// came, or starts on the new ladder. The interrupted pass is not charged, and the pass is
// never interrupted a second time.
TEST(StoredPass, DarkRungsInterruptItOnceAndTheWalkDecidesWhereItGoesOn) {
  struct Case {
    const char* name;
    base::Duration budget;  // each rung's handshake window (0: the judge's 25 s)
    bool newer;             // the walk brings a newer document
    int silent_before;      // rungs that fail before the interruption
    const char* line;
    int64_t resumed_at;
    const char* resume_line;
  };
  const Case cases[] = {
      {"two dark rungs, the same document", 5 * base::Second, false, 2,
       "the stored document's doors look dark (2 rung(s) failed): asking for a newer document "
       "before the rest of this ladder, 12s into the pass",
       2, "the walk brought no newer document: the pass goes on past the 2 rung(s) it tried"},
      {"one dark rung 26 s in, a newer document", base::Duration{}, true, 1,
       "the stored document's doors look dark (1 rung(s) failed): asking for a newer document "
       "before the rest of this ladder, 26s into the pass",
       0, "the walk brought a newer document: the pass starts on its ladder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Road r(3);
    r.w.control_ports = true;
    for (Discovery& d : r.script) {
      d.HandshakeBudget = c.budget;
      d.Doc = c.newer ? kNewerDoc : kStoredDoc;
    }
    Machine& m = r.Start();
    for (int i = 0; i < 3; ++i) {
      Discovery d = Road::Rung(i, 3, "A");
      d.HandshakeBudget = c.budget;
      d.Doc = kStoredDoc;
      r.l->syncing->stored[i] = StoredDiscovery{d, true, {}};
    }
    base::Duration window = c.budget > base::Duration{} ? c.budget : 25 * base::Second;
    r.AdvanceTo(CONNECTING);
    for (int i = 0; i < c.silent_before; ++i) {
      if (i > 0) r.AdvanceTo(CONNECTING);
      Silence(r, window);
      ASSERT_EQ(m.state(), FAILING_OVER);
    }
    if (c.silent_before == 2) {
      // One dark rung 6 s in did not interrupt the pass: the second rung was tried.
      EXPECT_EQ(CountPrefix(r, "the stored document's doors look dark"), 0);
    }
    (void)r.Advance();
    ASSERT_EQ(m.state(), RECOVERING);
    EXPECT_TRUE(r.Logged(c.line));
    EXPECT_EQ(r.LastJournal(), std::string("FAILING_OVER -> RECOVERING (") + c.line + ")");
    EXPECT_TRUE(r.l->ctl.attempts_failed.empty());
    EXPECT_FALSE(r.l->dp.adapter_up);
    {
      std::lock_guard lock(m.mu());
      EXPECT_EQ(machineProbe(m).attemptLocked(), 0);
    }
    // RECOVERING goes on at once, and the discovery synchronises first within 12 s.
    EXPECT_EQ(r.Advance(), base::Duration{});
    ASSERT_EQ(m.state(), DISCOVERING);
    size_t before = r.l->trail.size();
    (void)r.Advance();
    std::vector<std::string> calls(r.l->trail.begin() + static_cast<std::ptrdiff_t>(before),
                                   r.l->trail.end());
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[0], "SyncContext");
    ASSERT_EQ(r.l->syncing->sync_bounds.size(), 1u);
    EXPECT_GT(r.l->syncing->sync_bounds[0], 11000);
    EXPECT_LE(r.l->syncing->sync_bounds[0], 12000);
    EXPECT_TRUE(r.Logged(c.resume_line));
    EXPECT_EQ(RungOf(m), c.resumed_at);

    // The rest of the pass fails too: no second interruption, and the pass ends charged.
    for (int i = 0; i < 4 && m.state() != RECOVERING; ++i) {
      r.AdvanceTo(CONNECTING);
      Silence(r, window);
      if (m.state() == FAILING_OVER) (void)r.Advance();
    }
    EXPECT_EQ(m.state(), RECOVERING);
    EXPECT_EQ(CountPrefix(r, "the stored document's doors look dark"), 1);
    EXPECT_EQ(r.l->ctl.attempts_failed.size(), 1u);
  }
}

// A stored pass whose rung carries schedules the owed refresh 5 s after CONNECTED.
TEST(StoredPass, ACarryingRungEndsItWithTheRefreshOwed) {
  Road r;
  r.w.control_ports = true;
  r.w.cfg.RefreshInterval = 5 * base::Minute;
  Machine& m = r.Start();
  r.l->syncing->stored[0] = StoredDiscovery{Road::Rung(0, 1, "A"), true, {}};
  r.AdvanceTo(CONNECTING);
  r.l->dp.Handshake(r.w.clock.Now(), 1000);
  r.AdvanceTo(CONNECTED);
  size_t before = r.l->trail.size();
  r.w.clock.Advance(6 * base::Second);
  r.l->dp.Handshake(r.w.clock.Now(), 1);
  (void)r.Advance();
  EXPECT_EQ(m.state(), CONNECTED);
  std::vector<std::string> later(r.l->trail.begin() + static_cast<std::ptrdiff_t>(before),
                                 r.l->trail.end());
  EXPECT_NE(std::find(later.begin(), later.end(), "SyncContext"), later.end());
}

const char* kVerdictLine =
    "UDP looks dark on this network: AmneziaWG got no handshake from 2 doors; until the network "
    "changes (at most 24h0m0s) TCP carriers go first and an AmneziaWG rung waits 12s";

// Three AmneziaWG rungs; the first two stay silent within their 5 s windows, the third has the
// judge's 25 s window unless the verdict cuts it to 12 s.
struct Silent {
  Road r{3};
  Machine* m = nullptr;
  Silent(const std::vector<std::string>& doors, bool scout) {
    r.w.scout_port = scout;
    for (size_t i = 0; i < 3; ++i) {
      r.script[i].NodeID = doors[i];
      if (i < 2) r.script[i].HandshakeBudget = 5 * base::Second;
    }
    m = &r.Start();
    for (int i = 0; i < 2; ++i) {
      r.AdvanceTo(CONNECTING);
      Silence(r, 5 * base::Second);
    }
    r.AdvanceTo(CONNECTING);
  }
  bool Dark() {
    std::lock_guard lock(m->mu());
    return machineProbe(*m).udpDarkLocked(r.w.clock.Monotonic());
  }
};

// Silence at two different doors on one network is the verdict; at one door twice, or without
// a scout, there is none. The verdict gives an AmneziaWG rung 12 s.
TEST(UDPDark, TwoSilentDoorsMakeTheVerdictAndItsShortWindow) {
  struct Case {
    const char* name;
    std::vector<std::string> doors;
    bool scout;
    bool dark;
  };
  const Case cases[] = {
      {"two doors", {"door-a", "door-b", "door-c"}, true, true},
      {"one door twice", {"door-a", "door-a", "door-c"}, true, false},
      {"no scout", {"door-a", "door-b", "door-c"}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Silent s(c.doors, c.scout);
    EXPECT_EQ(s.r.Logged(kVerdictLine), c.dark);
    EXPECT_EQ(s.Dark(), c.dark);
    s.r.w.clock.Advance(13 * base::Second);
    (void)s.r.Advance();
    EXPECT_EQ(s.m->state(), c.dark ? FAILING_OVER : CONNECTING);
  }
}

// The verdict ends after a day on the same network, at once when the path changes, and is
// withdrawn when an AmneziaWG rung carries.
TEST(UDPDark, EndsAfterADayAPathChangeOrAnAmneziaWGRungThatCarries) {
  const char* over =
      "the UDP-dark verdict is over (the network changed, or it is a day old); AmneziaWG gets "
      "its turn and its full window again";
  {
    SCOPED_TRACE("a day");
    Silent s({"door-a", "door-b", "door-c"}, true);
    base::MonoTime at = s.r.w.clock.Monotonic();
    std::lock_guard lock(s.m->mu());
    EXPECT_TRUE(machineProbe(*s.m).udpDarkLocked(at + (24 * base::Hour - base::Second)));
    EXPECT_FALSE(s.r.Logged(over));
    EXPECT_FALSE(machineProbe(*s.m).udpDarkLocked(at + 24 * base::Hour));
    EXPECT_TRUE(s.r.Logged(over));
  }
  {
    SCOPED_TRACE("a path change");
    Silent s({"door-a", "door-b", "door-c"}, true);
    s.r.w.clock.Advance(5 * base::Second);  // past the machine's own change of the adapter
    windowsnet::Event e;
    e.Kind = windowsnet::kRoute;
    e.LUID = 5;
    e.At = s.r.w.clock.Monotonic();
    (void)s.r.l->events->Observe(e);
    s.r.w.clock.Advance(2 * base::Second);
    (void)s.r.Advance();
    EXPECT_TRUE(s.r.Logged(over));
    EXPECT_FALSE(s.Dark());
  }
  {
    SCOPED_TRACE("an AmneziaWG rung carries");
    Silent s({"door-a", "door-b", "door-c"}, true);
    s.r.l->dp.Handshake(s.r.w.clock.Now(), 1000);
    s.r.AdvanceTo(CONNECTED);
    EXPECT_TRUE(s.r.Logged("an AmneziaWG rung carried: the UDP-dark verdict is withdrawn"));
    EXPECT_FALSE(s.Dark());
    EXPECT_FALSE(s.r.Logged(over));
  }
}

}  // namespace stored_test
}  // namespace numir::windowsfsm
