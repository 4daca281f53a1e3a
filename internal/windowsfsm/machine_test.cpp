#include "internal/windowsfsm/machine.h"

#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/format.h"
#include "internal/base/os.h"
#include "internal/base/testing.h"
#include "internal/windowsfsm/sim/road.h"
#include "internal/windowsfsm/sim/sim.h"

namespace numir::windowsfsm {
namespace machine_test {

using base::testing::ErrIs;
using base::testing::IsOk;

TEST(MachineConfig, FillKeepsNegativesAndScopesTheProof) {
  Config c;
  c.ProofTimeout = -base::Second;
  c.MaxRoutes = -1;
  fill(c);
  EXPECT_EQ(c.ProofTimeout, -base::Second);
  EXPECT_EQ(c.MaxRoutes, -1);
  EXPECT_EQ(c.AdapterName, "NUMIR");
  EXPECT_EQ(c.Routes, "full");
  EXPECT_EQ(c.Salt.size(), 13u);
  EXPECT_EQ(c.WatchInterval, 10 * base::Second);
  EXPECT_EQ(c.RefreshInterval, 30 * base::Minute);

  Config scoped;
  scoped.Routes = "scoped";
  scoped.LabDest = *base::ParseAddr("203.0.113.9");
  scoped.ProofTarget = *base::ParseAddr("198.51.100.1");
  fill(scoped);
  EXPECT_EQ(scoped.ProofTarget.String(), "203.0.113.9");
  Config full = scoped;
  full.Routes = "full";
  full.ProofTarget = *base::ParseAddr("198.51.100.1");
  fill(full);
  EXPECT_EQ(full.ProofTarget.String(), "198.51.100.1");
}

TEST(Machine, NewRefusesMissingPortsAndStateDir) {
  sim::Trail trail;
  sim::FakeControl ctl{trail};
  sim::FakeDataPlane dp{trail};
  Config cfg;
  cfg.StateDir = "/nonexistent";
  auto m = Machine::New(cfg, nullptr, &ctl, &dp, nullptr, nullptr);
  EXPECT_EQ(m.error().message(), "windowsfsm: the machine needs all three ports");
  sim::World w;
  sim::Life& l = w.Restart();
  auto n = Machine::New(Config{}, l.fw.get(), &ctl, &dp, nullptr, nullptr);
  EXPECT_EQ(n.error().message(), "windowsfsm: the machine needs a state directory");
}

TEST(Machine, TransitionsJournalAndRefusals) {
  sim::World w;
  sim::Life& l = w.Restart();
  Machine& m = *l.machine;
  std::lock_guard lock(m.mu());
  base::Status refused = m.to(CONNECTED, "too soon");
  EXPECT_EQ(refused.error().message(),
            "windowsfsm: STOPPED -> CONNECTED is not an edge in this machine (too soon)");
  EXPECT_EQ(l.log.back(), "FSM REFUSED: " + refused.error().message());
  EXPECT_THAT(m.to(STOPPED, "no change"), IsOk());
  EXPECT_TRUE(l.log.size() == 1);

  ASSERT_THAT(m.to(STARTING, "first"), IsOk());
  EXPECT_EQ(l.log.back(), "state: 2026-01-01T00:00:00Z STOPPED -> STARTING (first)");
  for (int i = 0; i < 150; ++i) {
    w.clock.Advance(base::Second);
    ASSERT_THAT(m.to(STOPPED, base::Sprintf("back %d", i)), IsOk());
    ASSERT_THAT(m.to(STARTING, base::Sprintf("again %d", i)), IsOk());
  }
  // Journal() takes the lock itself; read the copy after releasing it below.
  m.mu().unlock();
  std::vector<std::string> j = m.Journal();
  m.mu().lock();
  ASSERT_EQ(j.size(), 200u);
  EXPECT_EQ(j.back(), "2026-01-01T00:02:30Z STOPPED -> STARTING (again 149)");
  EXPECT_EQ(j.front(), "2026-01-01T00:00:51Z STARTING -> STOPPED (back 50)");
}

// A data plane that sees handshakes land rings the loop's bell while the machine lives, and
// is told to stop before the machine goes.
TEST(Machine, AHandshakeRingsTheLoopWhileTheMachineLives) {
  sim::World w;
  sim::Life& l = w.Restart();
  ASSERT_TRUE(l.dp.ring);
  (void)l.machine->bell().Take();
  l.dp.ring();
  EXPECT_TRUE(l.machine->bell().Take());
  l.machine.reset();
  EXPECT_FALSE(l.dp.ring);
}

TEST(Machine, AStepOutOfOrderIsFatalAndStaysRecorded) {
  sim::World w;
  sim::Life& l = w.Restart();
  Machine& m = *l.machine;
  {
    std::lock_guard lock(m.mu());
    ASSERT_THAT(m.step("bootstrap"), IsOk());
    base::Status st = m.step("create-adapter");
    EXPECT_THAT(st, ErrIs(ErrFatal));
    EXPECT_EQ(st.error().message(),
              "windowsfsm: fatal: the connect ordering was violated: windowsfsm: an adapter was "
              "created before the machine was armed");
  }
  EXPECT_EQ(m.Steps(), (std::vector<Step>{"bootstrap", "create-adapter"}));
}

TEST(Machine, NoBootstrapIsFatal) {
  sim::World w;
  sim::Life& l = w.Restart();
  l.ctl.bootstrap_err = base::NewError("no door is known");
  base::Status st = l.machine->Startup();
  EXPECT_THAT(st, ErrIs(ErrFatal));
  EXPECT_EQ(st.error().message(),
            "windowsfsm: fatal: this device holds no usable bootstrap (no door is known); a "
            "fail-closed policy with no door would close the only channel that can repair it, "
            "and windowswfp refuses to compile one");
}

void PutDesired(sim::World& w, const char* text) {
  std::string p = w.state_dir + "/desired.json";
  if (text == nullptr) {
    std::filesystem::remove(p);
    return;
  }
  ASSERT_THAT(base::WriteFile(p, text, 0644), IsOk());
}

std::string GetDesired(sim::World& w) {
  auto r = base::ReadFile(w.state_dir + "/desired.json");
  return r ? *r : "";
}

const char* kOnFile = "{\"version\":1,\"protection\":\"on\",\"updatedAt\":\"2026-01-01T00:00:00Z\"}";
const char* kOffFile =
    "{\"version\":1,\"protection\":\"off\",\"updatedAt\":\"2026-01-01T00:00:00Z\"}";

// Every start-up case against every leftover: the machine's end state, the intent it
// settles on, whether the file was kept, and that an intent last recorded "on" leaves the
// machine closed at the end of start-up.
TEST(MachineStartup, FilesAgainstLeftovers) {
  struct File {
    const char* name;
    const char* text;  // nullptr: missing
    bool user_on;      // the user's last recorded intent
    bool newer;
  };
  const File files[] = {
      {"missing", nullptr, false, false},
      {"unparsable", "{\"version\":", false, false},
      {"version 2", "{\"version\":2,\"protection\":\"on\"}", true, true},
      {"capitals", "{\"version\":1,\"protection\":\"ON\"}", true, false},
      {"valid on", kOnFile, true, false},
      {"valid off", kOffFile, false, false},
  };
  enum Leftover { kNone, kPreviousSet, kCutApply, kForeign, kPreviousAndForeign };
  const std::pair<Leftover, const char*> leftovers[] = {
      {kNone, "none"},
      {kPreviousSet, "a previous life's set"},
      {kCutApply, "a killed apply"},
      {kForeign, "another vendor's permit"},
      {kPreviousAndForeign, "a previous life's set and another vendor's permit"}};
  for (const File& f : files) {
    for (auto [left, left_name] : leftovers) {
      SCOPED_TRACE(std::string(f.name) + ", " + left_name);
      sim::World w;
      if (left == kForeign || left == kPreviousAndForeign) w.AddForeignPermit();
      if (left != kNone && left != kForeign) {
        PutDesired(w, kOnFile);
        sim::Life& prev = w.Restart();
        if (left == kCutApply) w.platform.KillAtCall(4);
        (void)prev.machine->Startup();  // a kill may end it anywhere
      }
      bool armed_before = w.Closed();
      PutDesired(w, f.text);
      sim::Life& l = w.Restart();
      base::Status st = l.machine->Startup();
      ASSERT_THAT(st, IsOk());
      // Without a file the filters decide; with one, the file does unless it cannot be read.
      bool want_on = f.text == nullptr || f.text == std::string_view(kOnFile) ||
                             f.text == std::string_view(kOffFile)
                         ? (f.text == nullptr ? armed_before : f.text == std::string_view(kOnFile))
                         : armed_before;
      EXPECT_EQ(l.machine->desired(), want_on ? "on" : "off");
      EXPECT_EQ(l.machine->state(), want_on ? PROTECTING : STOPPED);
      EXPECT_EQ(w.Closed(), want_on);
      if (f.user_on && (armed_before || f.text == std::string_view(kOnFile)))
        EXPECT_TRUE(w.Closed()) << "the user's intent is on and the machine is open";
      if (f.newer) EXPECT_EQ(GetDesired(w), f.text) << "a newer build's file was overwritten";
      if (left == kForeign || left == kPreviousAndForeign) {
        size_t foreign = 0;
        for (const auto& flt : w.platform.Filters())
          foreign += flt.Name == "other vendor's permit";
        EXPECT_EQ(foreign, 4u) << "start-up removed another vendor's filters";
      }
      if (!want_on) {
        EXPECT_EQ(l.dp.route_removals, 1);
        EXPECT_EQ(l.fw->disarms, armed_before ? 1 : 0);
      }
    }
  }
}

// A service killed at any call of its start-up, with the user's intent on and the machine
// armed by a previous life, leaves the machine closed at the kill and after the next start.
TEST(MachineStartup, KilledAtEveryCallStaysClosed) {
  int killed = 0;
  for (int n = 1; n < 1000; ++n) {
    SCOPED_TRACE(base::Sprintf("killed before call %d", n));
    sim::World w;
    PutDesired(w, kOnFile);
    ASSERT_THAT(w.Restart().machine->Startup(), IsOk());
    ASSERT_TRUE(w.Closed());
    sim::Life& l = w.Restart();
    w.platform.KillAtCall(n);
    // Every call after a kill fails, and start-up cannot arm without its calls: a start-up
    // that succeeds ran to its end before the kill.
    if (l.machine->Startup()) break;
    ++killed;
    EXPECT_TRUE(w.Closed());
    sim::Life& after = w.Restart();
    ASSERT_THAT(after.machine->Startup(), IsOk());
    EXPECT_EQ(after.machine->state(), PROTECTING);
    EXPECT_TRUE(w.Closed());
    EXPECT_EQ(GetDesired(w), kOnFile);
  }
  EXPECT_GT(killed, 10);
}

TEST(MachineStartup, ArmingLogsAndRecordsItsSteps) {
  sim::World w;
  PutDesired(w, kOnFile);
  sim::Life& l = w.Restart();
  ASSERT_THAT(l.machine->Startup(), IsOk());
  EXPECT_EQ(l.machine->Steps(), (std::vector<Step>{"bootstrap", "arm-protection", "repair"}));
  auto has_prefix = [&](const std::string& p) {
    for (const std::string& s : l.log)
      if (s.rfind(p, 0) == 0) return true;
    return false;
  };
  EXPECT_TRUE(has_prefix("bootstrap: embedded door 192.0.2.1:443"));
  EXPECT_TRUE(has_prefix("firewall on entry: state=disabled protecting=false installed=0 "
                         "session=persistent drift=\"\""));
  EXPECT_TRUE(has_prefix("desired state: on \u2014 the desired-state file says on"));
  EXPECT_TRUE(has_prefix("armed (service start): "));
  EXPECT_TRUE(has_prefix("repair: converged, nothing to change ("));
  EXPECT_EQ(l.log.back(),
            "state: 2026-01-01T00:00:00Z STARTING -> PROTECTING (fail-closed is armed and "
            "there is no tunnel yet)");
}

}  // namespace machine_test
}  // namespace numir::windowsfsm

namespace numir::windowsfsm {
namespace machine_test {

TEST(MachineStatus, NewMachineAndThePublishedCopyWhileAStepHoldsTheLock) {
  sim::World w;
  sim::Life& l = w.Restart();
  windowsipc::Status s = l.machine->Status();
  EXPECT_EQ(s.v, 1);
  EXPECT_EQ(s.phase, "disconnected");
  EXPECT_FALSE(s.desiredOn);
  EXPECT_FALSE(s.protected_);
  EXPECT_EQ(s.handshakeAgeSec, -1);

  PutDesired(w, kOnFile);
  ASSERT_THAT(l.machine->Startup(), IsOk());
  // Armed, but no route plan is held: not protected.
  s = l.machine->Status();
  EXPECT_EQ(s.phase, "connecting");
  EXPECT_TRUE(s.desiredOn);
  EXPECT_FALSE(s.protected_);

  // Another task holds the lock for a long step; the status answers from the published copy.
  const std::string published_since = s.since;
  w.clock.Advance(base::Minute);
  std::promise<void> held, release;
  std::thread stepper([&] {
    std::lock_guard lock(l.machine->mu());
    EXPECT_THAT(l.machine->to(DISCOVERING, "a long step"), IsOk());
    held.set_value();
    release.get_future().wait();
  });
  held.get_future().wait();
  auto answer = std::async(std::launch::async, [&] { return l.machine->Status(); });
  bool answered = answer.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  release.set_value();
  stepper.join();
  EXPECT_TRUE(answered) << "Status waited for the lock";
  EXPECT_EQ(answer.get().since, published_since);
  EXPECT_NE(l.machine->Status().since, published_since);
  EXPECT_EQ(l.machine->state(), DISCOVERING);
}

}  // namespace machine_test
}  // namespace numir::windowsfsm

namespace numir::windowsfsm {
namespace machine_test {

// Walks the machine along edges to the state; the machine must be in PROTECTING.
void Drive(Machine& m, const State& target) {
  const std::vector<State> road = {DISCOVERING, CONNECTING, CONNECTED, DEGRADED};
  std::lock_guard lock(m.mu());
  if (target == PROTECTING) return;
  if (target == BLOCKED || target == RECOVERING) {
    ASSERT_THAT(m.to(target, "test"), IsOk());
    return;
  }
  for (const State& s : road) {
    ASSERT_THAT(m.to(s, "test"), IsOk());
    if (s == target) return;
  }
}

bool Logged(const sim::Life& l, const std::string& prefix) {
  for (const std::string& s : l.log)
    if (s.rfind(prefix, 0) == 0) return true;
  return false;
}

TEST(MachineCommands, DisconnectAndShutdownInEveryArmedState) {
  for (const State& s : {PROTECTING, DISCOVERING, CONNECTING, CONNECTED, DEGRADED, RECOVERING,
                         BLOCKED}) {
    SCOPED_TRACE(s);
    sim::World w;
    PutDesired(w, kOnFile);
    sim::Life& l = w.Restart();
    ASSERT_THAT(l.machine->Startup(), IsOk());
    Drive(*l.machine, s);
    ASSERT_THAT(l.machine->Disconnect("user"), IsOk());
    EXPECT_EQ(l.machine->state(), STOPPING);
    EXPECT_NE(GetDesired(w).find("\"protection\": \"off\""), std::string::npos);
    EXPECT_EQ(l.machine->Journal().back().substr(21),
              s + " -> STOPPING (the user turned NUMIR off: user)");
    ASSERT_THAT(l.machine->Shutdown(base::Background()), IsOk());
    EXPECT_EQ(l.machine->state(), STOPPED);
    EXPECT_FALSE(w.Closed());
    EXPECT_EQ(w.Leaks().size(), 6u) << "an open machine lets the whole corpus out";
    EXPECT_TRUE(Logged(l, "protection removed at the user's request: "));
    EXPECT_EQ(l.log.back().substr(l.log.back().size() - 19), "(shutdown complete)");
  }
}

TEST(MachineCommands, StopAndShutdownWithTheIntentOnKeepTheMachineClosed) {
  for (bool via_stop : {false, true}) {
    SCOPED_TRACE(via_stop ? "Stop" : "Shutdown");
    sim::World w;
    PutDesired(w, kOnFile);
    sim::Life& l = w.Restart();
    ASSERT_THAT(l.machine->Startup(), IsOk());
    Drive(*l.machine, CONNECTED);
    if (via_stop) {
      l.machine->Stop("service stop");
      EXPECT_EQ(l.machine->state(), STOPPING);
    }
    ASSERT_THAT(l.machine->Shutdown(base::Background()), IsOk());
    EXPECT_EQ(l.machine->state(), STOPPED);
    EXPECT_TRUE(w.Closed());
    EXPECT_EQ(w.Leaks(), std::vector<std::string>{});
    EXPECT_EQ(l.machine->desired(), "on");
    EXPECT_TRUE(Logged(l, "the service is stopping and the user's intent is ON: "));
    EXPECT_EQ(GetDesired(w), kOnFile);
  }
  // In STOPPED nothing reaches the firewall.
  sim::World w;
  sim::Life& l = w.Restart();
  ASSERT_THAT(l.machine->Startup(), IsOk());
  w.platform.ClearCallLog();
  ASSERT_THAT(l.machine->Shutdown(base::Background()), IsOk());
  EXPECT_TRUE(w.platform.CallLog().empty());
}

// A start-up that failed before it read the intent leaves nothing to go by but the file and
// the filters: a shutdown after it keeps an "on" machine closed, life after life, and still
// honours an "off".
TEST(MachineCommands, ShutdownAfterAFailedStartupFollowsTheStoredIntent) {
  for (bool on : {true, false}) {
    SCOPED_TRACE(on ? "on" : "off");
    sim::World w;
    PutDesired(w, kOnFile);
    ASSERT_THAT(w.Restart().machine->Startup(), IsOk());
    ASSERT_TRUE(w.Closed());
    if (!on) PutDesired(w, kOffFile);
    for (int life = 2; life <= 3; ++life) {
      SCOPED_TRACE(life);
      sim::Life& l = w.Restart();
      l.ctl.bootstrap_err = base::NewError("no door is known");
      ASSERT_THAT(l.machine->Startup(), ErrIs(ErrFatal));
      ASSERT_THAT(l.machine->Shutdown(base::Background()), IsOk());
      EXPECT_EQ(l.machine->state(), STOPPED);
      EXPECT_EQ(l.machine->desired(), on ? "on" : "off");
      EXPECT_EQ(GetDesired(w), on ? kOnFile : kOffFile);
      EXPECT_EQ(l.fw->disarms, on ? 0 : 1);
      if (on) EXPECT_TRUE(w.Closed());
    }
  }
}

// The engine lists every filter of the machine to find ours, and a Windows machine holds
// thousands: a status read, and the acceptance path, list them once.
TEST(MachineStatus, OneFilterWalkPerRead) {
  sim::Road r;
  Machine& m = r.Start();
  r.AdvanceTo(CONNECTING);
  r.l->dp.Handshake(r.w.clock.Now(), 1000);
  r.AdvanceTo(CONNECTED);
  auto walks = [&](const std::function<void()>& read) {
    r.w.platform.ClearCallLog();
    read();
    std::vector<std::string> calls = r.w.platform.CallLog();
    return std::count(calls.begin(), calls.end(), "FwpmFilterCreateEnumHandle0");
  };
  EXPECT_EQ(walks([&] { EXPECT_TRUE(m.Status().protected_); }), 1);
  EXPECT_EQ(walks([&] { EXPECT_TRUE(m.AcceptancePath().first.FailClosed); }), 1);
}

// An adapter whose removal hangs ends the shutdown at its limit, not the service's stop: the
// machine answers again and stays closed, and the removal finishes on its own later.
TEST(MachineCommands, AShutdownEndsAtItsLimitWhenTheAdapterStopHangs) {
  sim::Road r;
  Machine& m = r.Start();
  r.AdvanceTo(CONNECTING);
  r.l->dp.Handshake(r.w.clock.Now(), 1000);
  r.AdvanceTo(CONNECTED);
  auto limit = base::WithCancel(base::Background());
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  r.l->dp.during_stop = [&] {
    limit.cancel();  // the limit passes while the stop hangs
    std::unique_lock lk(mu);
    cv.wait_for(lk, std::chrono::seconds(20), [&] { return released; });
  };
  auto shut = std::async(std::launch::async, [&] { return m.Shutdown(limit.ctx); });
  ASSERT_EQ(shut.wait_for(std::chrono::seconds(10)), std::future_status::ready)
      << "the shutdown waited for the hung stop";
  base::Status st = shut.get();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "windowsfsm: the data plane did not stop within the shutdown's limit: context canceled");
  EXPECT_EQ(m.state(), STOPPING);
  EXPECT_TRUE(r.LoggedPrefix("the teardown ran out of time: "));
  EXPECT_EQ(r.l->fw->disarms, 0);
  EXPECT_EQ(r.l->fw->Status().TunnelLUID, 0u) << "the tunnel permit outlived the teardown";
  EXPECT_TRUE(r.w.Closed());
  // Another shutdown does not call the teardown complete while the stop still runs.
  auto again = base::WithCancel(base::Background());
  again.cancel();
  EXPECT_FALSE(m.Shutdown(again.ctx));
  EXPECT_EQ(m.state(), STOPPING);
  {
    std::lock_guard lk(mu);
    released = true;
  }
  cv.notify_all();
  ASSERT_THAT(m.Shutdown(base::Background()), IsOk());
  EXPECT_EQ(r.LastJournal(), "STOPPING -> STOPPED (shutdown complete)");
  EXPECT_TRUE(r.w.Closed());
}

// A kill at any call of a stop and its teardown with the intent on leaves the machine closed,
// after the kill and after the next start.
TEST(MachineCommands, KilledDuringStopStaysClosed) {
  auto run = [](sim::World& w, int kill_at) {
    PutDesired(w, kOnFile);
    sim::Life& l = w.Restart();
    EXPECT_THAT(l.machine->Startup(), IsOk());
    Drive(*l.machine, CONNECTED);
    w.platform.ClearCallLog();
    w.platform.KillAtCall(kill_at);
    l.machine->Stop("service stop");
    (void)l.machine->Shutdown(base::Background());  // a kill may fail it anywhere
    w.platform.KillAtCall(0);
    return w.platform.CallLog().size();
  };
  size_t calls;
  {
    sim::World w;
    calls = run(w, 0);
  }
  ASSERT_GT(calls, 0u);
  for (size_t n = 1; n <= calls; ++n) {
    SCOPED_TRACE(base::Sprintf("killed before call %d of %d", n, calls));
    sim::World w;
    (void)run(w, static_cast<int>(n));
    EXPECT_TRUE(w.Closed());
    sim::Life& after = w.Restart();
    ASSERT_THAT(after.machine->Startup(), IsOk());
    EXPECT_EQ(after.machine->state(), PROTECTING);
    EXPECT_TRUE(w.Closed());
  }
}

TEST(MachineCommands, ConnectInBlockedAndAFailedSave) {
  sim::World w;
  PutDesired(w, kOnFile);
  sim::Life& l = w.Restart();
  ASSERT_THAT(l.machine->Startup(), IsOk());
  Drive(*l.machine, BLOCKED);
  ASSERT_THAT(l.machine->Connect("again"), IsOk());
  EXPECT_EQ(l.machine->state(), DISCOVERING);
  EXPECT_EQ(l.machine->Journal().back().substr(21),
            "BLOCKED -> DISCOVERING (the user asked again)");
  EXPECT_EQ(l.log.back(), "Connect: again");

  sim::World bad;
  sim::Life& b = bad.Restart();
  ASSERT_THAT(b.machine->Startup(), IsOk());
  // The state directory's place is taken by a file: nothing can be recorded.
  std::filesystem::remove_all(bad.state_dir);
  ASSERT_THAT(base::WriteFile(bad.state_dir, "x", 0644), IsOk());
  EXPECT_FALSE(b.machine->Connect("user"));
  EXPECT_EQ(b.machine->desired(), "off");
  EXPECT_FALSE(Logged(b, "Connect: "));
  std::filesystem::remove(bad.state_dir);
  std::filesystem::create_directories(bad.state_dir);
}

TEST(MachineCommands, RepairReport) {
  sim::World w;
  PutDesired(w, kOnFile);
  sim::Life& l = w.Restart();
  ASSERT_THAT(l.machine->Startup(), IsOk());
  auto r = l.machine->Repair();
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->rfind("firewall: ", 0), 0u) << *r;
  EXPECT_NE(r->find("; stale routes retracted from the ledger; now: state=protecting "
                    "protecting=true scoped=false session=persistent"),
            std::string::npos)
      << *r;
  EXPECT_EQ(l.log.back(), "Repair: " + *r);
  EXPECT_EQ(l.machine->state(), PROTECTING);
}

}  // namespace machine_test
}  // namespace numir::windowsfsm

namespace numir::windowsfsm {
namespace machine_test {

TEST(MachineNetwork, BurstsAreSortedBySignificanceAndOrigin) {
  struct Case {
    const char* name;
    std::vector<windowsnet::Event> events;
    int self_change;  // 0: none; else the machine changed the network this many seconds after
                      // the first event (negative: before it)
    bool observed;
    bool invalidating;
  };
  auto ev = [](const char* kind, uint64_t luid) {
    windowsnet::Event e;
    e.Kind = kind;
    e.LUID = luid;
    return e;
  };
  const Case cases[] = {
      {"address only", {ev("address", 9)}, 0, false, false},
      {"a route elsewhere", {ev("route", 9)}, 0, true, true},
      {"manual", {ev("manual", 0)}, 0, true, false},
      {"power", {ev("power", 0)}, 0, true, true},
      {"a route just after our own change", {ev("route", 9)}, -1, true, false},
      // The burst is still open when the machine changes the network again: its echo.
      {"a route just before our own change", {ev("route", 9)}, 1, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::World w;
    sim::Life& l = w.Restart();
    ASSERT_THAT(l.machine->Startup(), IsOk());
    l.observations.clear();
    if (c.self_change < 0) {
      std::lock_guard lock(l.machine->mu());
      machineProbe(*l.machine).noteSelfChangeLocked();
      w.clock.Advance(-c.self_change * base::Second);
    }
    for (windowsnet::Event e : c.events) {
      e.At = w.clock.Monotonic();
      (void)l.events->Observe(e);
    }
    if (c.self_change > 0) {
      w.clock.Advance(c.self_change * base::Second);
      std::lock_guard lock(l.machine->mu());
      machineProbe(*l.machine).noteSelfChangeLocked();
    }
    w.clock.Advance(base::Second);
    (void)l.machine->Advance(base::Background());
    std::vector<Observation> net;
    for (const Observation& o : l.observations)
      if (o.Kind == "network") net.push_back(o);
    bool logged = false;
    for (const std::string& s : l.log) logged |= s.rfind("network: ", 0) == 0;
    EXPECT_TRUE(logged);
    ASSERT_EQ(net.size(), c.observed ? 1u : 0u);
    if (c.observed) EXPECT_EQ(net[0].Invalidating, c.invalidating);
  }
}

}  // namespace machine_test
}  // namespace numir::windowsfsm
