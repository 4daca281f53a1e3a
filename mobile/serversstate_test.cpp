/*
 * Checks how a servers context is parsed and how the per-directory state reacts to it, with times
 * given by hand or moved by a manual clock instead of waiting out real limits. Parsed contexts go
 * into observe, which records key changes, networks left and the start of the connected phase;
 * those records decide whether a running sweep is superseded and how long checks must settle.
 * Sweeps enter through begin, which admits one at a time for a state, and keep their place until
 * finish. The leave counter and restartRead are used with the state's mutex held.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "internal/base/time.h"
#include "mobile/mobile.h"
#include "mobile/servers.h"
#include "mobile/sweepclock_test.h"
#include "mobile/testutil_test.h"

namespace numir::mobile {
namespace serversstate_test {

// Its nanoseconds also serve as monotonic times below. Being far from zero, it keeps a recorded
// time distinct from the zero MonoTime that means not set.
const base::Time kT0 = base::Time::FromUnix(1767225600);

// Blank text, null, cut-off JSON and a non-object give the empty context with phase off. Inside a
// real object an unknown or absent phase becomes moving, and phase off drops the live node even
// when one is sent.
TEST(ServersCtxParse, UnusableTextIsTheEmptyContextAndPhasesAreNormalised) {
  struct Case {
    std::string text;
    bool empty;
    std::string phase, live;
  };
  const std::vector<Case> cases = {
      {"", true, "off", ""},
      {"  null \n", true, "off", ""},
      {R"({"phase":"connected","liveNo)", true, "off", ""},
      {R"([{"phase":"connected"}])", true, "off", ""},
      {R"({"phase":"sleeping","liveNode":"n1"})", false, "moving", "n1"},
      {R"({"liveNode":"n1"})", false, "moving", "n1"},
      {R"({"phase":"off","liveNode":"n1"})", false, "off", ""},
      {R"({"phase":"connected","liveNode":"n1","other":[1,2]})", false, "connected", "n1"},
  };
  for (const Case& k : cases) {
    auto [sc, empty] = parseServersCtx(k.text);
    EXPECT_EQ(empty, k.empty) << k.text;
    EXPECT_EQ(sc.phase, k.phase) << k.text;
    EXPECT_EQ(sc.liveNode, k.live) << k.text;
  }
  // The attachment comes from facts.netId when there is no netId at the top level; with both
  // present, as in the second text, the top-level one wins.
  auto [sc, empty] = parseServersCtx(R"({"facts":{"transport":"wifi","netId":"f-1"},"validated":true})");
  EXPECT_EQ(sc.attachment(), "f-1");
  EXPECT_TRUE(sc.validated);
  std::tie(sc, empty) = parseServersCtx(R"({"facts":{"transport":"wifi","netId":"f-1"},"netId":"p-1"})");
  EXPECT_EQ(sc.attachment(), "p-1");
}

// The network part is the key up to its att or e field, so two keys that differ just in those
// fields name the same network.
TEST(ServersCtxParse, TheNetworkPartOfAKey) {
  EXPECT_EQ(statusNet("t=wifi;w=abc;att=123456;e=abcdef"), "t=wifi;w=abc");
  EXPECT_EQ(statusNet("t=wifi;w=abc;e=abcdef"), "t=wifi;w=abc");
  EXPECT_EQ(statusNet("t=cellular;att=1;e=x;e=y"), "t=cellular");
  EXPECT_EQ(statusNet("t=wired"), "t=wired");
}

serversCtx ctxOf(std::string phase, std::string live = "") {
  serversCtx sc;
  sc.phase = std::move(phase);
  sc.liveNode = std::move(live);
  return sc;
}

// One state is carried through the whole test, so each step depends on the observations before it.
TEST(ServersDirObserve, KeysLeftNetworksAndTheConnectedPhase) {
  serversDirState st;
  // The first observation is no change: it sets no start time for the key and marks no network as
  // left.
  st.observe("t=wifi;w=a;e=1", base::MonoTime{kT0.UnixNano()}, ctxOf("connected", "n1"));
  EXPECT_TRUE(st.keySince == base::MonoTime{});
  EXPECT_TRUE(st.connectedSince == base::MonoTime{});  // the first observation was already connected
  EXPECT_FALSE(st.left);
  {
    // restartRead is called under st.mu; the block releases the lock before the next observe.
    std::lock_guard g(st.mu);
    EXPECT_TRUE(st.restartRead("t=wifi;w=a;e=1"));
    EXPECT_FALSE(st.restartRead("t=wifi;w=a;e=2"));  // the last observation was another key of it
    EXPECT_TRUE(st.restartRead("t=wifi;w=b;e=1"));
  }
  // A remembered result is planted for the old key, to show that the change of key below drops
  // both it and its key.
  st.mem.emplace();
  st.memKey = "t=wifi;w=a;e=1";
  st.observe("t=wifi;w=b;e=1", base::MonoTime{kT0.Add(base::Second).UnixNano()}, ctxOf("moving"));
  EXPECT_EQ(st.keySince, base::MonoTime{kT0.Add(base::Second).UnixNano()});
  ASSERT_TRUE(st.left);
  // The left set holds the network part alone: the old key t=wifi;w=a;e=1 is stored as t=wifi;w=a,
  // which is why e=9 on that network is refused below.
  EXPECT_EQ(*st.left, std::set<std::string>{"t=wifi;w=a"});
  EXPECT_FALSE(st.mem);
  EXPECT_TRUE(st.memKey.empty());
  {
    std::lock_guard g(st.mu);
    EXPECT_FALSE(st.restartRead("t=wifi;w=a;e=9"));  // the device left that network
  }
  st.observe("t=wifi;w=b;e=1", base::MonoTime{kT0.Add(2 * base::Second).UnixNano()}, ctxOf("connected", "n2"));
  // Going from moving to connected under an unchanged key starts the connected time; phase off
  // clears it again.
  EXPECT_EQ(st.connectedSince, base::MonoTime{kT0.Add(2 * base::Second).UnixNano()});
  st.observe("t=wifi;w=b;e=1", base::MonoTime{kT0.Add(3 * base::Second).UnixNano()}, ctxOf("off"));
  EXPECT_TRUE(st.connectedSince == base::MonoTime{});

  // Past 64 networks left every network counts as left.
  for (int i = 0; i < 63; ++i) st.observe("t=wifi;w=x" + std::to_string(i), base::MonoTime{kT0.UnixNano()}, ctxOf("off"));
  // The set held w=a. The loop's first key adds w=b and the next 62 add x0 to x61, which makes 64;
  // x62 is still the current network and not yet left.
  EXPECT_FALSE(st.leftAll);
  EXPECT_EQ(st.left->size(), 64u);
  // Leaving x62 would be the 65th entry, so the set is dropped and the flag takes its place. From
  // then on restartRead refuses the current network and one not seen before alike.
  st.observe("t=wired", base::MonoTime{kT0.UnixNano()}, ctxOf("off"));
  EXPECT_TRUE(st.leftAll);
  EXPECT_FALSE(st.left);
  std::lock_guard g(st.mu);
  EXPECT_FALSE(st.restartRead("t=wired"));
  EXPECT_FALSE(st.restartRead("t=cellular;op=1"));
}

// The run started on t=wired, connected through n1. The first row repeats that and must not
// cancel; each later row changes exactly one of key, phase and live node.
TEST(ServersDirObserve, AChangeOfKeyPhaseOrLiveNodeSupersedesTheSweep) {
  struct Case {
    std::string key, phase, live;
    bool cancelled;
  };
  const std::vector<Case> cases = {
      {"t=wired", "connected", "n1", false},
      {"t=wired;e=2", "connected", "n1", true},
      {"t=wired", "moving", "n1", true},
      {"t=wired", "connected", "n2", true},
  };
  for (const Case& k : cases) {
    serversDirState st;
    auto run = newSweepRun("t=wired", "auto");
    // The run's phase and live node are what observe compares with the new context, so they are
    // set before the run is registered.
    run->phase = "connected";
    run->live = "n1";
    ASSERT_TRUE(registerSweep(st, run));
    st.observe(k.key, base::MonoTime{kT0.UnixNano()}, ctxOf(k.phase, k.live));
    EXPECT_EQ(superseded(*run), k.cancelled) << k.key << " " << k.phase << " " << k.live;
    if (k.cancelled) {
      EXPECT_EQ(run->scope.ctx.Cause().message(), kSweepChanged);
    }
    // Cancelling does not free the place: until finish, st.sweep still points at the run and
    // blocks another.
    EXPECT_EQ(st.sweep, run);  // registered until it finishes
    auto [last, empty] = st.lastCtx();
    EXPECT_FALSE(empty);
    EXPECT_EQ(last.phase, k.phase);
    finish(st, run);
  }
  // A state with no observation reports the empty context in phase off, the same as unusable text.
  serversDirState fresh;
  auto [last, empty] = fresh.lastCtx();
  EXPECT_TRUE(empty);
  EXPECT_EQ(last.phase, "off");
}

// The manual clock is installed through a global setter, so TearDown must take it out again or
// later tests would run on it.
struct SweepAdmission : ::testing::Test {
  std::shared_ptr<testutil::manualSweepClock> clock = std::make_shared<testutil::manualSweepClock>(kT0);
  serversDirState st;
  void SetUp() override { setSweepClock(clock); }
  void TearDown() override { setSweepClock(nullptr); }
  // Asks for a 30 s budget. leaves is the count of screen departures the caller had seen when it
  // asked for the sweep.
  beginResult admit(bool tab = true, uint64_t leaves = 0) {
    return begin(st, "t=wired", "auto", 30 * base::Second, tab, leaves, ctxOf("off"));
  }
};

TEST_F(SweepAdmission, TheBudgetEndsTheRunWithoutSupersedingIt) {
  auto first = admit();
  ASSERT_TRUE(first.run);
  EXPECT_FALSE(first.waited);
  // A check must end 250 ms before the budget does: of 30 s, 29.75 s fits and one millisecond more
  // does not. After 10 s the largest that fits is 19.75 s, so 20 s is refused.
  EXPECT_TRUE(fits(*first.run, 29750 * base::Millisecond));
  EXPECT_FALSE(fits(*first.run, 29751 * base::Millisecond));
  clock->Advance(10 * base::Second);
  EXPECT_FALSE(fits(*first.run, 20 * base::Second));
  clock->Advance(20 * base::Second);
  EXPECT_TRUE(first.run->scope.ctx.IsDone());
  EXPECT_EQ(first.run->scope.ctx.Cause().message(), kSweepBudget);
  // Running out of budget ends the context with its own cause and is not superseding. That
  // difference matters to the next sweep, which is turned away at once here but would wait for a
  // superseded run.
  EXPECT_FALSE(superseded(*first.run));
  // Still registered until finished: a second sweep is busy at once.
  auto second = admit();
  EXPECT_FALSE(second.run);
  EXPECT_FALSE(second.waited);
  finish(st, first.run);
  EXPECT_TRUE(admit().run);
}

// A new sweep waits up to 3 s for a superseded one and up to 10.25 s for one whose screen was
// left, then gives up with waited set and no run.
TEST_F(SweepAdmission, WaitsForSupersededAndLeftScreenSweepsWithinTheirLimits) {
  struct Case {
    std::string what;
    bool supersede, leave;
    base::Duration gives_up_after;
  };
  for (const Case& k : {Case{"superseded", true, false, 3 * base::Second},
                        Case{"left screen", false, true, 10250 * base::Millisecond}}) {
    auto first = admit();
    ASSERT_TRUE(first.run);
    if (k.supersede) stopSweep(st, kPersonChose);
    if (k.leave) {
      // Raising the counter by hand imitates a departure without cancelling the run; the waiter
      // sees that the count has moved past the one the run was begun with.
      std::lock_guard g(st.mu);
      ++st.leaves;
    }
    // The waiter gives up at its limit.
    auto waiter = std::async(std::launch::async, [&] { return admit(); });
    clock->awaitArmed(2 + (k.leave ? 1 : 0));  // the budget, the 3 s wait and perhaps the long one
    // Stops one millisecond short of the limit, where the waiter must still be blocked; the 50 ms
    // below are real time that would let a waiter giving up early show itself.
    clock->Advance(k.gives_up_after - base::Millisecond);
    EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout) << k.what;
    clock->Advance(base::Millisecond);
    auto got = waiter.get();
    EXPECT_FALSE(got.run) << k.what;
    EXPECT_TRUE(got.waited) << k.what;
    // A waiter is admitted once the earlier sweep finishes. Only the left screen's long timer,
    // armed when the waiter has seen the sweep, shows that it waited; the 3 s timer starts
    // before the waiter looks, so the sweep may be gone by then.
    const size_t armed = clock->armed();
    waiter = std::async(std::launch::async, [&] { return admit(); });
    clock->awaitArmed(armed + (k.leave ? 2 : 1));
    finish(st, first.run);
    got = waiter.get();
    EXPECT_TRUE(got.run) << k.what;
    if (k.leave) EXPECT_TRUE(got.waited) << k.what;
    finish(st, got.run);
  }
}

// The client and the test work on the same state, because serversStateOf finds it by directory;
// what ServersLeaveJSON changes is visible through dir.
TEST_F(SweepAdmission, LeavingTheScreenCutsTheSweepItServes) {
  testutil::TempDir tmp;
  auto lines = std::make_shared<testutil::Lines>();
  auto c = NewClient(tmp.path(), lines);
  auto dir = serversStateOf(tmp.path());
  // No sweep: the leave still counts, so a sweep asked for before it starts no door.
  uint64_t before = 0;
  {
    std::lock_guard g(dir->mu);
    before = dir->leaves;
  }
  EXPECT_EQ(c->ServersLeaveJSON(), R"({"draining":false,"running":0})");
  // begin still admits a run with the outdated count. It is start that refuses the door and marks
  // the run as cut, so the caller learns that it did not finish its list.
  auto late = begin(*dir, "t=wired", "auto", 30 * base::Second, true, before, ctxOf("off"));
  ASSERT_TRUE(late.run);
  EXPECT_TRUE(dir->leftTabNow(*late.run));
  EXPECT_FALSE(dir->start(*late.run, "n-1"));
  EXPECT_TRUE(late.run->cut);
  finish(*dir, late.run);

  {
    // The count is read again, so this run belongs to the present visit and may start doors.
    std::lock_guard g(dir->mu);
    before = dir->leaves;
  }
  auto run = begin(*dir, "t=wired", "auto", 30 * base::Second, true, before, ctxOf("off")).run;
  ASSERT_TRUE(run);
  // Three doors are queued and one is started. Leaving then lets that one finish and drops the
  // other two, which gives running 1 in the JSON and 2 not started in the log.
  dir->queue(*run, {"n-1", "n-2", "n-3"}, false);
  EXPECT_TRUE(dir->start(*run, "n-1"));
  EXPECT_EQ(c->ServersLeaveJSON(), R"({"draining":true,"running":1})");
  EXPECT_TRUE(run->queued.empty());
  EXPECT_TRUE(run->cut);
  EXPECT_EQ(lines->All().back(), "numir: servers: check the tab was left: 1 door check(s) finishing, 2 not started");
  finish(*dir, run);
  EXPECT_EQ(ServersLeaveJSONOf(nullptr), R"({"error":{"message":"servers: no client","reason":"error"}})");
}

// Two waits are covered: 2 s after a change of key and 3 s after the connected phase began.
TEST(SweepSettle, ChecksWaitAfterANetworkChangeAndTheTunnelComingUp) {
  serversDirState st;
  st.observe("t=wifi;w=a", base::MonoTime{kT0.UnixNano()}, ctxOf("moving"));
  EXPECT_EQ(st.settleWait(base::MonoTime{kT0.UnixNano()}, ctxOf("moving")), base::Duration{});  // the first key is no change
  st.observe("t=wifi;w=b", base::MonoTime{kT0.Add(10 * base::Second).UnixNano()}, ctxOf("moving"));
  // The key changed at 10 s, so at 10.5 s there are 1.5 s of the 2 s left.
  EXPECT_EQ(st.settleWait(base::MonoTime{kT0.Add(10500 * base::Millisecond).UnixNano()}, ctxOf("moving")), 1500 * base::Millisecond);
  st.observe("t=wifi;w=b", base::MonoTime{kT0.Add(11 * base::Second).UnixNano()}, ctxOf("connected", "n1"));
  // At 12 s the key's wait is over, but the connected phase began at 11 s, so 2 s of its 3 s
  // remain. With phase off in the context, the next line, that wait does not apply.
  EXPECT_EQ(st.settleWait(base::MonoTime{kT0.Add(12 * base::Second).UnixNano()}, ctxOf("connected", "n1")), 2 * base::Second);
  EXPECT_EQ(st.settleWait(base::MonoTime{kT0.Add(12 * base::Second).UnixNano()}, ctxOf("off")), base::Duration{});
  EXPECT_EQ(st.settleWait(base::MonoTime{kT0.Add(20 * base::Second).UnixNano()}, ctxOf("connected", "n1")), base::Duration{});
}

}  // namespace serversstate_test
}  // namespace numir::mobile
