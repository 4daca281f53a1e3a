#include "cmd/numir-windows-service/machine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "cmd/numir-windows-service/control.h"
#include "cmd/numir-windows-service/diag.h"
#include "cmd/numir-windows-service/doorstate_test.h"
#include "cmd/numir-windows-service/handler.h"
#include "cmd/numir-windows-service/checks.h"
#include "cmd/numir-windows-service/place.h"
#include "cmd/numir-windows-service/stubfirewall_test.h"
#include "internal/base/os.h"
#include "internal/base/testing.h"
#include "internal/windowsfsm/sim/road.h"
#include "internal/windowsnet/coalescer.h"
#include "mobile/placereturn.h"
#include "mobile/serversfixture_test.h"
#include "mobile/sweepclock_test.h"

namespace numir::service {
namespace machine_test {

struct Checkpoints : Progress {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> states;
  void Checkpoint(std::string_view s) override {
    std::lock_guard lock(mu);
    states.emplace_back(s);
    cv.notify_all();
  }
  bool waitFor(size_t n, base::Duration limit) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::nanoseconds(limit.ns), [&] { return states.size() >= n; });
  }
  bool waitForState(std::string_view s, base::Duration limit) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::nanoseconds(limit.ns),
                       [&] { return std::find(states.begin(), states.end(), s) != states.end(); });
  }
};

struct Rig {
  std::string dir = *base::MkdirTemp(base::TempDir(), "fsmwiring-*");
  std::vector<std::string> lines;
  std::mutex mu;
  MachinePorts ports;

  explicit Rig(std::unique_ptr<serviceFirewall> fw) : fw_(std::move(fw)) {
    ports.firewall = fw_.get();
    // A registered device whose one door does not answer: discoveries fail without a wait.
    doorstate_test::SeedDoorState(base::Join(dir, "state"));
    doorstate_test::SeedIdentity(base::Join(dir, "state"));
    ports.control = std::shared_ptr<windowsfsm::Control>(newControl(base::Join(dir, "state"), nullptr));
    auto store = std::make_shared<windowsroute::Store>(base::Join(dir, "routes.json"));
    ports.data_plane = std::shared_ptr<windowsfsm::DataPlane>(newStandinDataPlane(store, nullptr));
    ports.events = std::make_shared<windowsnet::Coalescer>(750 * base::Millisecond, 3 * base::Second);
    ports.log = [this](std::string_view l) {
      std::lock_guard lock(mu);
      lines.emplace_back(l);
    };
  }
  ~Rig() { (void)base::RemoveAll(dir); }  // best effort
  base::Result<std::unique_ptr<StateMachine>> build() {
    MachineConfig cfg;
    cfg.state_dir = dir;
    cfg.build = "test";
    return newFsmMachine(cfg, ports);
  }

 private:
  std::unique_ptr<serviceFirewall> fw_;
};

// With the intent off the machine sleeps a minute between looks; the service's wake channel
// (power events, the user's verbs) must cut that sleep short.
TEST(FsmWiring, TheWakeChannelReachesTheSleepingMachine) {
  Rig rig(std::make_unique<stubfirewall_test::StubFirewall>());
  auto m = rig.build();
  ASSERT_THAT(m, base::testing::IsOk());
  WakeChannel wake(8);
  Checkpoints cp;
  auto run = base::WithCancel(base::Background());
  std::jthread t([&] { EXPECT_THAT((*m)->Run(run.ctx, wake, &cp), base::testing::IsOk()); });
  ASSERT_TRUE(cp.waitFor(1, 10 * base::Second));
  EXPECT_EQ(cp.states.at(0), "STOPPED");
  ASSERT_TRUE(wake.TrySend(Signal{}));
  EXPECT_TRUE(cp.waitFor(2, 10 * base::Second)) << "the wake signal did not reach the machine's loop";
  run.cancel();
  t.join();
  EXPECT_EQ((*m)->Steps(), (std::vector<std::string>{"bootstrap"}));
  EXPECT_EQ((*m)->Status().build, "test");
}

struct StageSink : diagSink {
  std::vector<std::string>* stages;
  explicit StageSink(std::vector<std::string>* s) : stages(s) {}
  base::Status Add(std::string_view, std::string_view json) override {
    auto ev = diagjournal::DecodePlatformEvent(json);
    stages->push_back(ev ? ev->stage : "undecodable");
    return base::Ok();
  }
  base::Status Begin(std::string_view, std::string_view trigger, std::string_view) override {
    stages->push_back("begin " + std::string(trigger));
    return base::Ok();
  }
  std::string NewID() override { return "a1"; }
};

// The diagnostics writer is the machine's observer: an attempt opens when the machine arms, the
// discovery's sync (which cannot reach the one door known) is recorded in it, the discovery ends
// it as dormant, and the retries it opens are closed by the time the service has shut down.
TEST(FsmWiring, TheDiagnosticsWriterObservesTheMachine) {
  Rig rig(std::make_unique<stubfirewall_test::StubFirewall>());
  std::vector<std::string> stages;
  rig.ports.observer = std::make_shared<diagWriter>(std::make_unique<StageSink>(&stages),
                                                    [](base::Time) { return std::string("user"); }, nullptr);
  auto m = rig.build();
  ASSERT_THAT(m, base::testing::IsOk());
  ASSERT_THAT((*m)->Connect("test"), base::testing::IsOk());
  WakeChannel wake(8);
  Checkpoints cp;
  auto run = base::WithCancel(base::Background());
  std::jthread t([&] { EXPECT_THAT((*m)->Run(run.ctx, wake, &cp), base::testing::IsOk()); });
  ASSERT_TRUE(cp.waitForState("RECOVERING", 10 * base::Second));
  run.cancel();
  t.join();
  ASSERT_THAT((*m)->Shutdown(base::Background()), base::testing::IsOk());
  // How many retries the machine made before the cancel reached it depends on timing; each one
  // it opened is closed.
  ASSERT_GE(stages.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(stages.begin(), stages.begin() + 4),
            (std::vector<std::string>{"begin user", "CONFIG_SYNC_END", "DORMANT", "ATTEMPT_END"}));
  size_t begins = 0, ends = 0;
  for (const auto& s : stages) {
    if (s.starts_with("begin ")) ++begins;
    if (s == "ATTEMPT_END") ++ends;
  }
  EXPECT_EQ(begins, ends);
  EXPECT_EQ(stages.back(), "ATTEMPT_END");
}

struct FailingRepair : stubfirewall_test::StubFirewall {
  windowswfp::Applied Repair() override { return {{}, base::NewError("the engine refused")}; }
};

TEST(FsmWiring, RepairCarriesTheFirewallsRefusal) {
  Rig rig(std::make_unique<FailingRepair>());
  auto m = rig.build();
  ASSERT_THAT(m, base::testing::IsOk());
  auto r = (*m)->Repair();
  ASSERT_FALSE(r.error.ok());
  EXPECT_EQ(r.error.message(), "the engine refused");
  EXPECT_EQ(r.report, "firewall repair FAILED: the engine refused");

  Rig good(std::make_unique<stubfirewall_test::StubFirewall>());
  auto g = good.build();
  ASSERT_THAT(g, base::testing::IsOk());
  auto ok = (*g)->Repair();
  EXPECT_TRUE(ok.error.ok()) << ok.error.message();
  EXPECT_TRUE(ok.report.starts_with("firewall: ")) << ok.report;
}

TEST(FsmWiring, TheMachineNeedsItsPorts) {
  Rig rig(std::make_unique<stubfirewall_test::StubFirewall>());
  rig.ports.control = nullptr;
  auto m = rig.build();
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().message(), "windowsfsm: the machine needs all three ports");
}

// The judge the service sets is the one the machine judges by.
TEST(FsmWiring, TheServicesJudgeReachesTheMachine) {
  MachineConfig cfg;
  cfg.judge = {11 * base::Second, 12 * base::Second, 13 * base::Second, 14 * base::Second, 15};
  windowsfsm::Judge j = machineConfig(cfg).Judge;
  EXPECT_EQ(j.Grace, 11 * base::Second);
  EXPECT_EQ(j.PeerGrace, 12 * base::Second);
  EXPECT_EQ(j.DeadAfter, 13 * base::Second);
  EXPECT_EQ(j.WakeGrace, 14 * base::Second);
  EXPECT_EQ(j.KeepaliveSec, 15);
}

// Connected on rung 0 of two with the carry unproven, the user's connect request moves the
// machine off the rung and charges it, through the service's own view of the machine.
TEST(FsmWiring, AConnectRequestOnAnUnprovenPathReroutes) {
  windowsfsm::sim::ScriptedProber prober;  // outlives the machine
  windowsfsm::sim::Road r(2);
  windowsfsm::Machine& m = r.Start();
  m.SetCarryProber(&prober);
  r.AdvanceTo(windowsfsm::CONNECTING);
  r.l->dp.Handshake(r.w.clock.Now(), 1000);
  r.AdvanceTo(windowsfsm::CONNECTED);
  (void)r.Advance();  // the first carry test starts
  for (int round = 0; round < 2; ++round) {
    (void)m.bell().Take();
    ASSERT_TRUE(prober.Release("FAIL"));
    m.bell().WaitUntil(base::Background(), base::ContextClock::now() + std::chrono::seconds(10), [] { return false; });
    r.l->dp.Handshake(r.w.clock.Now(), 100);
    (void)r.Advance();
  }
  ASSERT_EQ(m.Status().carry->state, "unproven");
  std::unique_ptr<StateMachine> sm = adoptMachine(std::move(r.l->machine), machinePieces{});
  Service svc(Parts{.m = sm.get()});
  ipc::Request req;
  req.op = std::string(ipc::kOpConnect);
  req.reason = "test";
  EXPECT_TRUE(svc.handle(req, "user").ok);
  EXPECT_EQ(m.state(), windowsfsm::RECOVERING);
  std::lock_guard lock(m.mu());
  EXPECT_EQ(windowsfsm::machineProbe(m).rungLocked(), 1);
  EXPECT_EQ(windowsfsm::machineProbe(m).ladderMemoryLocked().Consecutive(windowsfsm::rungCandidate(0)), 1);
}

// The way back to a chosen place while connected elsewhere, as the service runs it: the place
// flow asks the portable client with the service's own context (connected, validated, the live
// node), the place's doors are checked in the background through the service's protector (the
// sockets bound to the uplink, not the tunnel), and once they answer the machine is rerouted.
TEST(PlaceWiring, AChosenPlaceThatAnswersAgainWhileConnectedElsewhereGetsTheConnectionBack) {
  namespace tu = mobile::testutil;
  routecheck::Register();
  tu::SweepClockScope sweep_clock{tu::kNow};
  std::mutex mu;
  std::vector<std::string> checked;
  std::vector<uint32_t> bound;
  std::unique_ptr<tu::Fixture> f;
  f = std::make_unique<tu::Fixture>([&](mobile::serversSeam& s) {
    s.offline = [](const base::Context&) -> base::Result<clientflow::Accepted> { return clientflow::Accepted{}; };
    s.profiles = [](const clientflow::Accepted&, std::string_view door) -> base::Result<std::vector<clientflow::Profile>> {
      clientflow::Profile p;
      p.TransportID = "k-" + std::string(door.substr(2));
      p.HandshakeBudgetMs = 5000;
      p.FirstHopAddrs = 1;
      return std::vector<clientflow::Profile>{p};
    };
    s.check = [&](const base::Context&, const routecheck::Rung& r, const routecheck::Env& e) {
      routecheck::Result res;
      res.Outcome = "ok";
      if (!e.Protect || !e.Protect(3)) res.Outcome = "protect-refused";
      std::lock_guard lock(mu);
      checked.push_back(r.Door + "/" + r.Key);
      return res;
    };
    s.sleep = [&](const base::Context&, base::Duration d) {
      sweep_clock.clock->Advance(d);
      f->clock.Advance(d);
    };
  });
  f->catalogue({tu::loc("loc_1", "DE", 0, {"n-1"}), tu::loc("loc_2", "NL", 0, {"n-2"})});
  f->issued["n-1"] = {{"n-1", "k-1", ""}};
  f->issued["n-2"] = {{"n-2", "k-2", ""}};
  f->leads = true;
  ASSERT_EQ(tu::parse(f->c->SelectServerJSON("loc_1"))["error"].text, "");
  constexpr uint64_t kTunnel = windowsfsm::sim::FakeDataPlane::kAdapterLUID;
  f->c->SetControlProtector(std::make_shared<checkProtector>(protectorHooks{
      .tunnel = [] { return kTunnel; },
      .bestHop = [](const base::IPAddr&, uint64_t avoid) -> base::Result<windowsroute::Hop> {
        EXPECT_EQ(avoid, windowsfsm::sim::FakeDataPlane::kAdapterLUID);
        return windowsroute::Hop{5, 7, {}};
      },
      .bind = [&](int64_t, uint32_t index) {
        std::lock_guard lock(mu);
        bound.push_back(index);
        return base::Ok();
      }}));

  // The machine is connected at the place's fallback, n-2.
  windowsfsm::sim::Road r(2);
  for (auto& d : r.script) d.NodeID = "n-2";
  windowsfsm::Machine& m = r.Start();
  r.AdvanceTo(windowsfsm::CONNECTING);
  r.l->dp.Handshake(r.w.clock.Now(), 1000);
  r.AdvanceTo(windowsfsm::CONNECTED);
  std::vector<std::string> reroutes, asked;
  placeFlow::hooks h;
  h.core = [&](std::string_view live, std::string_view ctx) {
    asked.push_back(std::string(ctx));
    return f->c->PlaceReturnJSON(live, ctx);
  };
  h.net = [] { return placeNet{true, false, "w0123456789abcdef"}; };
  h.reroute = [&](std::string_view why) {
    reroutes.emplace_back(why);
    m.Reroute(std::string(why));
  };
  placeFlow flow(f->clock, h);

  ipc::Status st = m.Status();
  ASSERT_EQ(st.phase, "connected");
  ASSERT_EQ(st.node, "n-2");
  std::optional<ipc::PlaceState> shown = flow.observe(st);
  ASSERT_FALSE(asked.empty()) << "a new session is a question";
  EXPECT_NE(asked.back().find(R"("liveNode":"n-2","phase":"connected","validated":true)"), std::string::npos)
      << asked.back();
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->state, "fallback");
  EXPECT_EQ(shown->placeId, "loc_1");

  // The first check is due 120 to 150 s into the fallback; the ticks ask once a minute.
  f->clock.Advance(151 * base::Second);
  flow.tick(m.Status());
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    {
      auto ps = mobile::placeReturnStateOf(f->tmp.path());
      std::lock_guard g(ps->mu);
      if (!ps->checking) break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "the place's check did not end";
    std::this_thread::yield();
  }
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(checked, std::vector<std::string>{"n-1/k-1"}) << "only the chosen place's door is checked";
    EXPECT_EQ(bound, std::vector<uint32_t>{7}) << "the check's socket is bound to the uplink";
  }
  EXPECT_TRUE(reroutes.empty());
  f->clock.Advance(60 * base::Second);
  flow.tick(m.Status());
  EXPECT_EQ(reroutes, std::vector<std::string>{"the chosen place answers again"});
  EXPECT_EQ(m.state(), windowsfsm::RECOVERING);
  EXPECT_EQ(r.LastJournal(), "CONNECTED -> RECOVERING (the person chose another place: the chosen place answers again)");
}

}  // namespace machine_test
}  // namespace numir::service
