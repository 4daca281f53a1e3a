#include <gtest/gtest.h>

#include "internal/base/testing.h"
#include "internal/windowsfsm/carry.h"
#include "internal/windowsfsm/sim/road.h"

namespace numir::windowsfsm {
namespace {

using sim::Road;
using sim::ScriptedProber;

// A connected road whose machine proves its carriage with the scripted prober.
struct CarryRoad {
  ScriptedProber prober;  // outlives the machine
  Road r;
  Machine* m = nullptr;

  explicit CarryRoad(int rungs = 1) : r(rungs) {}
  void Start() {
    m = &r.Start();
    m->SetCarryProber(&prober);
    r.AdvanceTo(CONNECTING);
    r.l->dp.Handshake(r.w.clock.Now(), 1000);
    r.AdvanceTo(CONNECTED);
  }
  // The clock moves on with the peer still answering; one step.
  base::Duration Tick(base::Duration d = {}) {
    r.w.clock.Advance(d);
    r.l->dp.Handshake(r.w.clock.Now(), 100);
    return r.Advance();
  }
  // Waits (10 s of real time at most) for a finished test's kick.
  bool Kicked() {
    m->bell().WaitUntil(base::Background(),
                        base::ContextClock::now() + std::chrono::seconds(10), [] { return false; });
    return m->bell().Take();
  }
  // Ends the running test with the outcome and lets the machine apply it; the step's delay.
  base::Duration Finish(const std::string& outcome) {
    (void)m->bell().Take();
    EXPECT_TRUE(prober.Release(outcome));
    EXPECT_TRUE(Kicked()) << "a delivered result kicks the loop";
    return Tick();
  }
  // A test was started and has reached the prober.
  bool Running() { return Track().inflight && prober.WaitRunning(1); }
  carryTrack Track() {
    std::lock_guard lock(m->mu());
    return machineProbe(*m).carryLocked();
  }
  std::string Carries() {
    std::string s;
    for (const Observation& o : r.l->observations)
      if (o.Kind == "carry") s += o.CarryFull ? "F" : o.CarryOK ? "+" : "-";
    return s;
  }
};

// Every row of the track's table: each outcome is released to the running test; a "proving"
// track tests again at once, an "unproven" or "not_tested" one only 60 s later.
TEST(CarryTrack, StateTable) {
  struct Want {
    const char* outcome;
    const char* state;
    int64_t round;
  };
  struct Row {
    const char* name;
    std::vector<Want> steps;
    const char* carries;  // carry observations: + proven, - not proven
  };
  const Row rows[] = {
      {"pass at once", {{"PASS", "proven", 0}}, "+"},
      {"fail, fail, fail, then pass",
       {{"FAIL", "proving", 1}, {"FAIL", "unproven", 2}, {"FAIL", "unproven", 3}, {"PASS", "proven", 3}},
       "-+"},
      {"not tested, then two failures",
       {{"NOT_TESTED", "not_tested", 0}, {"FAIL", "proving", 1}, {"FAIL", "unproven", 2}},
       "-"},
      {"not tested after a failure fails into unproven",
       {{"FAIL", "proving", 1}, {"NOT_TESTED", "not_tested", 1}, {"FAIL", "unproven", 2}},
       "-"},
      {"unproven, then not tested, then pass",
       {{"FAIL", "proving", 1}, {"FAIL", "unproven", 2}, {"NOT_TESTED", "not_tested", 2},
        {"NOT_TESTED", "not_tested", 2}, {"PASS", "proven", 2}},
       "-+"},
      {"a test that throws is not tested", {{"throw", "not_tested", 0}, {"PASS", "proven", 0}}, "+"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CarryRoad c;
    c.Start();
    (void)c.Tick();
    for (const Want& w : row.steps) {
      SCOPED_TRACE(w.outcome);
      carryTrack before = c.Track();
      if (before.state == "unproven" || before.state == "not_tested") {
        EXPECT_FALSE(c.Track().inflight) << "no retry before its time";
        (void)c.Tick(59 * base::Second);
        EXPECT_FALSE(c.Track().inflight) << "no retry before its time";
        (void)c.Tick(base::Second);
      }
      ASSERT_TRUE(c.Running());
      ASSERT_TRUE(c.prober.calls().back().fast);
      EXPECT_EQ(c.prober.calls().back().seed, before.round);
      (void)c.Finish(w.outcome);
      carryTrack t = c.Track();
      EXPECT_EQ(t.state, w.state);
      EXPECT_EQ(t.round, w.round);
      if (t.state == "proving") EXPECT_TRUE(c.Track().inflight) << "tests again at once";
      if (std::string(w.outcome) == "throw") {
        ASSERT_TRUE(t.fast);
        EXPECT_EQ(t.fast->Outcome, "NOT_TESTED");
        EXPECT_EQ(t.fast->Why, "panic");
      }
    }
    EXPECT_EQ(c.Carries(), row.carries);
    EXPECT_EQ(c.prober.calls().front().path.Inner, c.r.script[0].Inner);
  }
}

// The recheck comes once, 60 s after the first proof; a failed one sends the track back to
// proving with round 0 and the next proof schedules none.
TEST(CarryTrack, RecheckOnceAfterTheFirstProof) {
  for (const char* recheck : {"FAIL", "PASS"}) {
    SCOPED_TRACE(recheck);
    CarryRoad c;
    c.Start();
    (void)c.Tick();
    EXPECT_LE(c.Finish("PASS"), 60 * base::Second);
    EXPECT_EQ(c.Track().recheckAt, c.r.w.clock.Monotonic() + base::Minute);
    (void)c.Tick(59 * base::Second);
    EXPECT_FALSE(c.Track().inflight);
    (void)c.Tick(base::Second);
    ASSERT_TRUE(c.Running());
    EXPECT_FALSE(c.prober.calls().back().fast);
    (void)c.Finish(recheck);
    if (std::string(recheck) == "FAIL") {
      EXPECT_EQ(c.Track().state, "proving");
      EXPECT_EQ(c.Track().round, 0);
      EXPECT_TRUE(c.r.Logged("rung 0 failed the 60-second recheck: proving it again"));
      ASSERT_TRUE(c.Running());
      EXPECT_EQ(c.prober.calls().back().seed, 0);
      (void)c.Finish("PASS");
    }
    EXPECT_EQ(c.Track().state, "proven");
    size_t calls = c.prober.calls().size();
    for (int i = 0; i < 4; ++i) (void)c.Tick(61 * base::Second);
    EXPECT_EQ(c.prober.calls().size(), calls) << "one recheck per track";
  }
}

// A proof older than five minutes is tested again once the handshake is only stale; a fresh
// handshake keeps it.
TEST(CarryTrack, AnOldProofWithAStaleHandshakeIsProvenAgain) {
  CarryRoad c;
  c.Start();
  (void)c.Tick();
  (void)c.Finish("PASS");
  (void)c.Tick(60 * base::Second);
  ASSERT_TRUE(c.Running());
  (void)c.Finish("PASS");
  (void)c.Tick(4 * base::Minute);
  EXPECT_EQ(c.Track().state, "proven") << "the handshake is fresh";
  c.r.w.clock.Advance(200 * base::Second);
  (void)c.r.Advance();
  ASSERT_EQ(c.m->state(), CONNECTED);
  EXPECT_EQ(c.Track().state, "proving");
  EXPECT_EQ(c.Track().round, 0);
  EXPECT_TRUE(c.r.Logged("rung 0 is proven but its handshake is only stale: proving it again"));
  ASSERT_TRUE(c.Running());
  EXPECT_TRUE(c.prober.calls().back().fast);
  EXPECT_EQ(c.prober.calls().back().seed, 0);
}

// The proof is timed from the terminal event; a result's own finishing time counts when it
// is earlier than the step that applies it.
TEST(CarryTrack, ProofTimedFromTheTerminalEventAtItsDoneTime) {
  CarryRoad c;
  c.Start();
  (void)c.Tick();
  base::MonoTime began = c.Track().terminalAt;
  EXPECT_NE(began, base::MonoTime{});
  c.r.w.clock.Advance(3 * base::Second);
  (void)c.m->bell().Take();
  ASSERT_TRUE(c.prober.Release("PASS"));
  ASSERT_TRUE(c.Kicked());
  base::Time done = c.r.w.clock.Now();
  base::MonoTime done_mono = c.r.w.clock.Monotonic();
  (void)c.Tick(10 * base::Second);
  carryTrack t = c.Track();
  EXPECT_EQ(t.provenAt, done_mono);
  EXPECT_EQ(t.carryMs, (done_mono - began).ns / base::Millisecond.ns);
  std::optional<windowsipc::CarryStatus> cs = c.m->Status().carry;
  ASSERT_TRUE(cs);
  EXPECT_EQ(cs->state, "proven");
  EXPECT_EQ(cs->terminalToCarryMs, t.carryMs);
  EXPECT_EQ(cs->lastProvenUnixMs, done.UnixMilli());
}

// A test still running when the path changes or the machine leaves CONNECTED and DEGRADED
// is cancelled, and a result of an older path changes nothing.
TEST(CarryTrack, OldPathsAreCancelledAndTheirResultsDropped) {
  CarryRoad c;
  c.Start();
  (void)c.Tick();
  ASSERT_TRUE(c.Running());
  std::string old_key = c.Track().key;
  // A result waits in the channel while the path moves on.
  (void)c.m->bell().Take();
  ASSERT_TRUE(c.prober.Release("PASS"));
  ASSERT_TRUE(c.Kicked());
  c.r.w.clock.Advance(6 * base::Second);  // not the machine's own route change
  windowsnet::Event e;
  e.Kind = windowsnet::kRoute;
  e.LUID = 5;
  e.At = c.r.w.clock.Monotonic();
  (void)c.r.l->events->Observe(e);
  (void)c.Tick(10 * base::Second);
  ASSERT_EQ(c.m->state(), CONNECTED);
  carryTrack t = c.Track();
  EXPECT_NE(t.key, old_key);
  EXPECT_EQ(t.state, "proving") << "the old path's proof is not this one's";
  EXPECT_EQ(c.Carries(), "");
  ASSERT_TRUE(c.Running());
  ASSERT_THAT(c.m->Disconnect("the person turned it off"), base::testing::IsOk());
  EXPECT_TRUE(c.prober.WaitCancelled(1));
  EXPECT_EQ(c.Track().state, "");
  std::optional<windowsipc::CarryStatus> cs = c.m->Status().carry;
  ASSERT_TRUE(cs);
  EXPECT_EQ(cs->state, "");
}

// The machine owns its tests: destroying it, or a killed service's restart, cancels and joins
// the running one (a task outliving the machine is a use after free under ASan).
// A rung that stayed silent after a wake is charged only when another rung proves that this
// network carries; a proof on the suspect rung itself clears it uncharged.
TEST(CarryTrack, AProofSettlesTheWakeSuspect) {
  const char* charged = "rung 1 carries on this network and rung 0 did not: rung 0 is charged now";
  struct Case {
    const char* name;
    int rungs;
    std::vector<std::string> outcomes;  // of the fast tests on the rung that connects
    bool charged;
  };
  const Case cases[] = {
      {"another rung carries", 2, {"PASS"}, true},
      {"the suspect rung carries", 1, {"PASS"}, false},
      // Two failed proofs leave the other rung unproven: that says nothing of the suspect,
      // which is dropped, so a later proof charges nobody.
      {"another rung stays unproven first", 2, {"FAIL", "FAIL", "PASS"}, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const int rungs = k.rungs;
    CarryRoad c(rungs);
    c.Start();
    c.r.w.clock.Advance(30 * base::Second);
    c.m->NoteResume(base::Time{});
    c.r.w.clock.Advance(base::Second);
    (void)c.r.Advance();
    ASSERT_EQ(c.m->state(), DEGRADED);
    c.r.w.clock.Advance(20 * base::Second);
    (void)c.r.Advance();
    ASSERT_TRUE(c.r.LoggedPrefix("rung 0 did not prove itself after the network change"));
    c.r.w.clock.Advance(base::Minute);
    c.r.AdvanceTo(CONNECTING);
    c.r.l->dp.Handshake(c.r.w.clock.Now(), 1000);
    c.r.AdvanceTo(CONNECTED);
    {
      std::lock_guard lock(c.m->mu());
      EXPECT_EQ(machineProbe(*c.m).rungLocked(), rungs - 1);
    }
    for (const std::string& outcome : k.outcomes) {
      if (c.Track().state == "unproven") (void)c.Tick(base::Minute);
      (void)c.Tick();
      ASSERT_TRUE(c.Running()) << outcome;
      (void)c.Finish(outcome);
    }
    EXPECT_EQ(c.Track().state, "proven");
    EXPECT_EQ(c.r.Logged(charged), k.charged);
    if (k.charged) {
      std::lock_guard lock(c.m->mu());
      std::vector<clientladder::Candidate> cs{rungCandidate(0), rungCandidate(1)};
      EXPECT_EQ(machineProbe(*c.m).ladderMemoryLocked().Order(cs, c.r.w.clock.Now().UnixMilli()),
                (std::vector<int64_t>{1, 0}))
          << "rung 0 is held";
    }
  }
}

TEST(CarryTrack, NoTestOutlivesTheMachine) {
  for (bool restart : {false, true}) {
    CarryRoad c;
    c.Start();
    (void)c.Tick();
    ASSERT_TRUE(c.Running());
    if (restart)
      (void)c.r.w.Restart();
    else
      c.r.l->machine.reset();
    EXPECT_EQ(c.prober.cancelled(), 1) << "joined before the machine was gone";
  }
}

TEST(CarryStatus, ShownByState) {
  CarryRoad c;
  c.r.script[0].KeepaliveSec = 25;
  c.Start();
  EXPECT_EQ(c.m->Status().carry->state, "proving") << "no track yet";
  (void)c.Tick();
  (void)c.Finish("NOT_TESTED");
  EXPECT_EQ(c.m->Status().carry->state, "not_tested");
  EXPECT_EQ(c.m->Status().carry->why, "why-NOT_TESTED");
  (void)c.Tick(60 * base::Second);
  (void)c.Finish("PASS");
  EXPECT_EQ(c.m->Status().carry->state, "proven");
  EXPECT_EQ(c.m->Status().carry->why, "");
  // Silent long enough to be judged degraded: a proof is shown as still to come.
  c.r.w.clock.Advance(181 * base::Second);
  (void)c.r.Advance();
  ASSERT_EQ(c.m->state(), DEGRADED);
  EXPECT_EQ(c.m->Status().carry->state, "proving");
}

// Without a prober nothing runs and the status has no carry part.
TEST(CarryStatus, AbsentWithoutAProber) {
  Road r;
  Machine& m = r.Start();
  r.AdvanceTo(CONNECTING);
  r.l->dp.Handshake(r.w.clock.Now(), 1000);
  r.AdvanceTo(CONNECTED);
  (void)r.Advance();
  EXPECT_FALSE(m.Status().carry);
  std::lock_guard lock(m.mu());
  EXPECT_EQ(machineProbe(m).carryLocked().state, "");
}

}  // namespace
}  // namespace numir::windowsfsm
