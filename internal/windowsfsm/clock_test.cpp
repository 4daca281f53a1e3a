// A step of the wall clock, an hour either way, changes no wait and no decision of the machine:
// every duration it keeps is measured on the monotonic clock.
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
namespace clock_test {

using sim::Road;
// Steps and jumps below are sums of these two, so every time in the cases is exact and can be
// added up by hand.
const base::Duration kS = base::Second, kMs = base::Millisecond;

// What one run saw: the state and the delay after each step, and the lines that matter.
struct Seen {
  // The machine is handed a pointer to this prober, so a Seen has to be created before its Road
  // and destroyed after it.
  sim::ScriptedProber prober;  // outlives the machine
  std::vector<std::string> lines;
  void Step(Road& r, base::Duration d) {
    // An argument is evaluated before the body runs, so in Step(r, r.Advance()) the state printed
    // is the one that advance left behind.
    lines.push_back(base::Sprintf("%s %s", r.l->machine->state(), d.String()));
  }
  void Say(const std::string& s) { lines.push_back(s); }
};

// The wall clock alone jumps by d, as an adjustment of it would.
void Jump(Road& r, base::Duration d) {
  // The reference run passes zero and never sets the wall clock. A negative d steps it back.
  if (d != base::Duration{}) r.w.clock.SetWall(r.w.clock.Now().Add(d));
}

// The first log line with the prefix, up to its first " (" or em dash.
std::string LineOf(const Road& r, const std::string& prefix) {
  for (const std::string& s : r.l->log) {
    if (s.rfind(prefix, 0) != 0) continue;
    // Without either mark both finds give npos and substr keeps the whole line; text after a mark
    // takes no part in the comparison.
    return s.substr(0, std::min(s.find(" ("), s.find(" \u2014")));
  }
  // A missing line is recorded as text too, so a run that logs it and a run that does not end up
  // with different lists.
  return "no line " + prefix;
}

// The handshake is stamped only after CONNECTING is reached, so that it falls inside the attempt
// it has to prove.
void Connect(Road& r) {
  r.AdvanceTo(CONNECTING);
  r.l->dp.Handshake(r.w.clock.Now(), 1000);
  r.AdvanceTo(CONNECTED);
}

// Three rungs whose first hops the scout asks; the second one answers 100 ms after its dial.
void Scouted(Road& r, base::Duration jump_at, base::Duration jump, bool answer, Seen& seen) {
  const char* doors[] = {"door-a", "door-b", "door-c"};
  std::vector<RungHop> hops;
  // The ports and the configuration go into r.w before Start; r.l, the running life, is used only
  // after it.
  r.w.scout_port = true;
  r.w.cfg.ServiceAppID = {'n', 'u', 'm', 'i', 'r'};
  for (int i = 0; i < 3; ++i) {
    RungHop h;
    h.Door = doors[i];
    h.Family = "vision";
    h.Carrier = true;
    h.TCP = {{*base::ParseAddr(base::Sprintf("203.0.113.%d", i + 1)), "tcp", 443, "node",
              "signed-document"}};
    hops.push_back(h);
    // Rung i gets the same name as the door of hop i, which ties the scout's hops to the rungs of
    // the ladder.
    r.script[static_cast<size_t>(i)].NodeID = doors[i];
    r.script[static_cast<size_t>(i)].OuterJSON = "{\"kind\":\"vision\"}";
    r.script[static_cast<size_t>(i)].OuterKind = "vision";
  }
  r.Start();
  r.l->scout->hops = LadderHops{hops, true};
  // Without this entry no hop has a scripted answer, which is how the case of the scout's bound
  // runs.
  if (answer) r.l->scout->answers[hops[1].TCP[0].Key()] = {ReachAnswered, 100 * kMs};
  r.AdvanceTo(DISCOVERING);
  base::Duration d = r.Advance();
  // A delay of exactly 50 ms is taken as the scout still being polled, and another delay ends the
  // loop. The limit of 20 s, or 400 rounds, keeps a scout that never settles from hanging the
  // test.
  for (base::Duration t{}; t < 20 * kS && d == 50 * kMs; t = t + 50 * kMs) {
    r.w.clock.Advance(50 * kMs);
    // The elapsed time grows by 50 ms a round, so jump_at must be a multiple of that or the jump
    // never happens: for 300 ms it comes in the sixth round, when t is 250 ms. With the answer at
    // 100 ms this lands inside the wait that follows it.
    if (t + 50 * kMs == jump_at) Jump(r, jump);
    d = r.Advance();
  }
  seen.Say(LineOf(r, "scout: first hops="));
}

// A stored pass over three rungs whose first fails after its window; whether the pass is
// interrupted depends on how long it has run.
void StoredPass(Road& r, base::Duration window, base::Duration jump, Seen& seen) {
  r.w.control_ports = true;
  // The scripted rungs and the stored ones get the same window, so the timing does not depend on
  // which of them serves a rung.
  for (Discovery& d : r.script) d.HandshakeBudget = window;
  r.Start();
  for (int i = 0; i < 3; ++i) {
    Discovery d = Road::Rung(i, 3, "A");
    d.HandshakeBudget = window;
    r.l->syncing->stored[i] = StoredDiscovery{d, true, {}};
  }
  r.AdvanceTo(CONNECTING);
  // One second before the jump and a whole window after it make the pass 6 s old for a window of 5
  // s, and 26 s old for 25 s. Measured on the wall, an hour forward would make the young pass look
  // old, and an hour back the old one young.
  r.w.clock.Advance(kS);
  Jump(r, jump);
  r.w.clock.Advance(window);
  // Two steps are recorded because the end of the window and the decision about the rest of the
  // pass need not fall into one.
  seen.Step(r, r.Advance());
  seen.Step(r, r.Advance());
  seen.Say(LineOf(r, "the stored document's doors look dark"));
}

// Each run gets a fresh Road with this many rungs, the jump to make and the Seen to fill; a case
// places the jump itself, in the middle of the wait it is about.
struct Case {
  const char* name;
  std::function<void(Road&, base::Duration, Seen&)> run;
  int rungs = 1;
};

TEST(WallClockStep, NoWaitAndNoDecisionMoves) {
  const Case cases[] = {
      {"CONNECTING: the handshake arrives after the step",
       [](Road& r, base::Duration jump, Seen& seen) {
         r.Start();
         r.AdvanceTo(CONNECTING);
         r.w.clock.Advance(kS);
         Jump(r, jump);
         seen.Step(r, r.Advance());
         r.w.clock.Advance(kS);
         // This stamp is taken after the jump, so its wall reading is an hour away from that of
         // the attempt's start while only 2 s have passed.
         r.l->dp.Handshake(r.w.clock.Now(), 1000);
         seen.Step(r, r.Advance());
         seen.Say(LineOf(r, "HANDSHAKE in "));
       }},
      {"CONNECTING: the window ends without a handshake",
       [](Road& r, base::Duration jump, Seen& seen) {
         r.Start();
         r.AdvanceTo(CONNECTING);
         r.w.clock.Advance(kS);
         Jump(r, jump);
         seen.Step(r, r.Advance());
         // The steps fall 1, 24 and 25 s after CONNECTING, close around the end of the window.
         r.w.clock.Advance(23 * kS);
         seen.Step(r, r.Advance());
         r.w.clock.Advance(kS);
         seen.Step(r, r.Advance());
       }},
      {"RECOVERING: the back-off",
       [](Road& r, base::Duration jump, Seen& seen) {
         r.Start();
         // The third failed attempt: the ladder goes dormant for about 15 s.
         for (int k = 0; k < 3; ++k) {
           // Each round sleeps for as long as the machine asked; 20 rounds bound the drive if
           // CONNECTING is never reached.
           for (int i = 0; i < 20 && r.l->machine->state() != CONNECTING; ++i)
             r.w.clock.Advance(r.Advance());
           // 26 s outlast the handshake window, so the next step fails the attempt.
           r.w.clock.Advance(26 * kS);
           (void)r.Advance();
         }
         ASSERT_EQ(r.l->machine->state(), RECOVERING);
         r.w.clock.Advance(100 * kMs);
         Jump(r, jump);
         seen.Say(base::Sprintf("next attempt in %d s", r.l->machine->Status().nextAttemptInSec));
         base::Duration d = r.Advance();
         seen.Step(r, d);
         // The end of the back-off is bracketed by the machine's own delay: one step 1 ms before
         // it and one exactly on it.
         r.w.clock.Advance(d - kMs);
         seen.Step(r, r.Advance());
         r.w.clock.Advance(kMs);
         seen.Step(r, r.Advance());
       }},
      {"CONNECTED: the refresh",
       [](Road& r, base::Duration jump, Seen& seen) {
         r.w.cfg.RefreshInterval = base::Minute;
         r.Start();
         Connect(r);
         // The discovery that led to CONNECTED is not counted as a refresh.
         int before = r.l->ctl.discoveries;
         Jump(r, jump);
         // Seven ticks of 10 s reach 70 s and so cross the interval of one minute; a handshake in
         // each tick keeps the tunnel fresh meanwhile.
         for (int i = 1; i <= 7; ++i) {
           r.w.clock.Advance(10 * kS);
           r.l->dp.Handshake(r.w.clock.Now(), 1);
           base::Duration d = r.Advance();
           seen.Step(r, d);
           seen.Say(base::Sprintf("%d s: %d refresh(es)", 10 * i, r.l->ctl.discoveries - before));
         }
       }},
      {"DEGRADED: the tolerance",
       [](Road& r, base::Duration jump, Seen& seen) {
         r.Start();
         Connect(r);
         r.l->dp.sample.Running = false;
         seen.Step(r, r.Advance());
         r.w.clock.Advance(kS);
         Jump(r, jump);
         seen.Step(r, r.Advance());
         // The steps fall 0, 1, 7 and 8 s after the engine is seen not running.
         r.w.clock.Advance(6 * kS);
         seen.Step(r, r.Advance());
         r.w.clock.Advance(kS);
         seen.Step(r, r.Advance());
       }},
      {"DEGRADED after a wake: the grace runs out",
       [](Road& r, base::Duration jump, Seen& seen) {
         r.Start();
         Connect(r);
         r.w.clock.Advance(kS);
         r.l->machine->NoteResume(r.w.clock.Now());
         seen.Step(r, r.Advance());
         r.w.clock.Advance(kS);
         Jump(r, jump);
         seen.Step(r, r.Advance());
         // The steps fall 0, 1, 19 and 20 s after the wake.
         r.w.clock.Advance(18 * kS);
         seen.Step(r, r.Advance());
         r.w.clock.Advance(kS);
         seen.Step(r, r.Advance());
       }},
      {"DEGRADED after a wake: a handshake after the step proves it",
       [](Road& r, base::Duration jump, Seen& seen) {
         r.Start();
         Connect(r);
         r.w.clock.Advance(kS);
         r.l->machine->NoteResume(r.w.clock.Now());
         seen.Step(r, r.Advance());
         r.w.clock.Advance(kS);
         Jump(r, jump);
         r.w.clock.Advance(kS);
         // After a step back this handshake's wall time reads 59 min 58 s before the wake, though
         // it came 2 s after it.
         r.l->dp.Handshake(r.w.clock.Now(), 0);
         seen.Step(r, r.Advance());
       }},
      {"CONNECTED: the carry retry a minute after an untested proof",
       [](Road& r, base::Duration jump, Seen& seen) {
         r.Start();
         r.l->machine->SetCarryProber(&seen.prober);
         Connect(r);
         // The handshake is stamped after the clock has moved, so the step that follows sees a
         // fresh one.
         auto tick = [&](base::Duration d) {
           r.w.clock.Advance(d);
           r.l->dp.Handshake(r.w.clock.Now(), 100);
           return r.Advance();
         };
         (void)tick({});
         (void)r.l->machine->bell().Take();
         ASSERT_TRUE(seen.prober.Release("NOT_TESTED"));
         // The predicate never holds, so the wait ends on a ring or at its bound of 10 s. The bell
         // was emptied before the release, so an earlier ring cannot end it.
         r.l->machine->bell().WaitUntil(base::Background(),
                                        base::ContextClock::now() + std::chrono::seconds(10),
                                        [] { return false; });
         (void)r.l->machine->bell().Take();
         seen.Step(r, tick({}));
         r.w.clock.Advance(10 * kS);
         Jump(r, jump);
         seen.Step(r, tick({}));
         (void)tick(50 * kS);
         seen.Say(base::Sprintf("tested again at 60 s: %v", seen.prober.WaitRunning(1)));
       }},
      {"CONNECTING: the UDP-dark verdict lasts a day",
       [](Road& r, base::Duration jump, Seen& seen) {
         const char* over = "the UDP-dark verdict is over";
         const char* doors[] = {"door-a", "door-b", "door-c"};
         r.w.scout_port = true;
         for (size_t i = 0; i < 3; ++i) {
           r.script[i].NodeID = doors[i];
           // Only the first two rungs get the short window, which the 6 s below outlast; the third
           // is the one under way when the verdict is read.
           if (i < 2) r.script[i].HandshakeBudget = 5 * kS;
         }
         r.Start();
         for (int i = 0; i < 2; ++i) {
           r.AdvanceTo(CONNECTING);
           r.w.clock.Advance(6 * kS);
           (void)r.Advance();
         }
         r.AdvanceTo(CONNECTING);
         seen.Say(LineOf(r, "UDP looks dark on this network"));
         // By the wall, an hour forward would put this check at 24 h 59 min, past the day, and an
         // hour back would put the later one at 23 h 1 min, short of it.
         r.w.clock.Advance(24 * base::Hour - base::Minute);
         Jump(r, jump);
         (void)r.Advance();
         seen.Say(base::Sprintf("over a minute before the day: %v", r.LoggedPrefix(over)));
         r.w.clock.Advance(2 * base::Minute);
         for (int i = 0; i < 20 && r.l->machine->state() != CONNECTING; ++i)
           r.w.clock.Advance(r.Advance());
         (void)r.Advance();
         seen.Say(base::Sprintf("over a minute after the day: %v", r.LoggedPrefix(over)));
       },
       3},
      {"DISCOVERING: the scout's bound",
       [](Road& r, base::Duration jump, Seen& seen) { Scouted(r, 500 * kMs, jump, false, seen); },
       3},
      {"DISCOVERING: the scout settles 300 ms after the first answer",
       [](Road& r, base::Duration jump, Seen& seen) { Scouted(r, 300 * kMs, jump, true, seen); },
       3},
      {"FAILING_OVER: a dark rung 6 s into the stored pass",
       [](Road& r, base::Duration jump, Seen& seen) { StoredPass(r, 5 * kS, jump, seen); }, 3},
      {"FAILING_OVER: a dark rung 26 s into the stored pass",
       [](Road& r, base::Duration jump, Seen& seen) { StoredPass(r, 25 * kS, jump, seen); }, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = [&](base::Duration jump) {
      // Seen is declared before Road and so destroyed after it, as the prober requires.
      Seen seen;
      Road r(c.rungs);
      c.run(r, jump, seen);
      return seen.lines;
    };
    std::vector<std::string> want = run(base::Duration{});
    // Two empty lists would compare equal and prove nothing.
    ASSERT_FALSE(want.empty());
    for (base::Duration jump : {base::Hour, -base::Hour}) {
      SCOPED_TRACE(jump.String());
      EXPECT_EQ(run(jump), want);
    }
  }
}

}  // namespace clock_test
}  // namespace numir::windowsfsm
