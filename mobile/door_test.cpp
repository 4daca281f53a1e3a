#include "mobile/door.h"

#include <gtest/gtest.h>

#include <deque>

#include "internal/base/time.h"
#include "mobile/board.h"
#include "mobile/sweepclock_test.h"
#include "internal/base/socket.h"
#include "mobile/tunnel.h"

namespace numir::mobile {
namespace door_test {

using base::Millisecond;
using base::Second;

const base::Time kT0 = base::Time::FromUnix(1767225600);

built rung(std::string family, base::Duration budget = 7 * Second, std::string key = "") {
  if (key.empty()) key = "k-" + family;
  return built{routecheck::Rung{"n-1", key, family, ""}, budget};
}

std::vector<std::string> families(const std::vector<built>& rungs) {
  std::vector<std::string> out;
  for (const auto& b : rungs) out.push_back(b.rung.Family);
  return out;
}

TEST(DoorRungs, OnePerFamilyFirstThenTheRestAtMostThree) {
  using F = std::vector<std::string>;
  EXPECT_EQ(families(chooseRungs({rung("ntls"), rung("ntls", 7 * Second, "k2"), rung("xray-vision"), rung("awg")})),
            (F{"ntls", "xray-vision", "awg"}));
  EXPECT_EQ(families(chooseRungs({rung("ntls"), rung("ntls", 7 * Second, "k2"), rung("xray-vision")})),
            (F{"ntls", "xray-vision", "ntls"}));
  EXPECT_EQ(families(chooseRungs({rung("awg"), rung("awg", 7 * Second, "k2"), rung("awg", 7 * Second, "k3"),
                                  rung("awg", 7 * Second, "k4")})),
            (F{"awg", "awg", "awg"}));
  EXPECT_TRUE(chooseRungs({}).empty());
}

doorJob jobOf(const std::vector<built>& rungs, base::Duration cap = {}) {
  doorJob j;
  j.door = "n-1";
  j.loc = "loc_at1";
  for (const auto& b : rungs) {
    j.rungs.push_back(b.rung);
    j.budgets.push_back(b.budget);
  }
  j.cap = cap;
  return j;
}

TEST(DoorRungs, DoorTimeByReason) {
  const doorJob three = jobOf({rung("ntls"), rung("xray-vision", 6500 * Millisecond), rung("ntls", 7 * Second, "k2")});
  const doorJob one = jobOf({rung("awg", 6500 * Millisecond)});
  const doorJob big = jobOf({rung("awg", 20 * Second), rung("ntls", 20 * Second)});
  struct Case {
    const doorJob* job;
    std::string reason;
    base::Duration want;
  };
  for (const Case& k : {Case{&three, "enter", 13500 * Millisecond}, Case{&three, "return", 20500 * Millisecond},
                        Case{&one, "user", 10 * Second}, Case{&one, "return", 6500 * Millisecond},
                        Case{&big, "network", 30 * Second}, Case{&big, "return", 30 * Second}}) {
    EXPECT_EQ(doorTime(k.reason, *k.job), k.want) << k.reason << " " << k.job->rungs.size();
  }
}

// One door checked on the manual sweep clock: each scripted check takes its time on the
// clock and answers its outcome.
struct DoorHarness {
  testutil::SweepClockScope scope{kT0};
  serversDirState st;
  std::shared_ptr<sweepRun> run;
  struct Answer {
    base::Duration takes;
    std::string outcome, stage, why;
    bool dial = false;  // the check dials through the environment
  };
  std::deque<Answer> answers;
  std::vector<std::string> ran, lines;
  std::function<void()> between;  // runs after every check
  bool protector_refuses = false;
  routecheck::Env env;

  DoorHarness() {
    serversCtx sc;
    sc.phase = "off";
    st.observe("t=wired", base::MonoTime{kT0.UnixNano()}, sc);
    run = begin(st, "t=wired", "auto", 30 * Second, true, 0, sc).run;
  }
  ~DoorHarness() { finish(st, run); }

  doorHooks hooks() {
    doorHooks h;
    h.check = [this](const base::Context&, const routecheck::Rung& r, const routecheck::Env& e) {
      ran.push_back(r.Family);
      Answer a = answers.front();
      answers.pop_front();
      if (a.dial && e.Dial) (void)e.Dial(base::Background(), "tcp", "192.0.2.1:443");
      scope.clock->Advance(a.takes);
      if (between) between();
      routecheck::Result res;
      res.Outcome = a.outcome;
      res.Stage = a.stage;
      res.Why = a.why;
      return res;
    };
    h.verdict = canVerdictRung;
    h.liveEnv = [this](routecheck::Env e) { return liveEnvWith(st, *run, std::move(e), "auto"); };
    h.dialers = [this](routecheck::Env& e, const std::shared_ptr<std::atomic<bool>>& refused) {
      e.Dial = [this, refused](const base::Context&, std::string_view, std::string_view) -> base::Result<base::Conn> {
        if (protector_refuses) refused->store(true);
        return base::Fail(protectRefusal("not now"));
      };
    };
    h.log = [this](std::string_view subject, std::string_view text) {
      lines.push_back(std::string(subject) + ": " + std::string(text));
    };
    return h;
  }
  std::pair<std::vector<routecheck::Result>, bool> check(const doorJob& job) {
    return checkDoor(st, *run, nullptr, job, env, hooks());
  }
};

std::vector<std::string> outcomes(const std::vector<routecheck::Result>& rs) {
  std::vector<std::string> out;
  for (const auto& r : rs) out.push_back(r.Family + "=" + r.Outcome + (r.Why.empty() ? "" : "/" + r.Why));
  return out;
}

using S = std::vector<std::string>;

TEST(DoorCheck, ARepeatedFamilyRunsOnlyWhileTheDoorTimeCoversIt) {
  routecheck::Register();
  DoorHarness h;
  h.answers = {{7 * Second, "no-answer", "tcp", ""}, {6500 * Millisecond, "no-answer", "", ""}};
  auto [rs, ok] = h.check(jobOf({rung("ntls"), rung("xray-vision", 6500 * Millisecond), rung("ntls", 7 * Second, "k2")},
                                13500 * Millisecond));
  EXPECT_TRUE(ok);
  EXPECT_EQ(outcomes(rs), (S{"ntls=no-answer", "xray-vision=no-answer"}));
  EXPECT_EQ(h.lines, (S{"loc_at1: ntls no-answer at tcp", "loc_at1: xray-vision no-answer",
                        "loc_at1: ntls further rung not run: the door's time is spent"}));
  EXPECT_EQ(rs[0].Door, "n-1");
  EXPECT_EQ(rs[0].Key, "k-ntls");
}

TEST(DoorCheck, AnOKEndsTheDoorAndRefusedRungsArePassedOver) {
  routecheck::Register();
  DoorHarness h;
  h.answers = {{Second, "ok", "", ""}};
  auto [rs, ok] = h.check(jobOf({rung("nope"), rung("awg"), rung("xray-vision")}));
  EXPECT_TRUE(ok);
  EXPECT_EQ(outcomes(rs), (S{"awg=ok"}));
  EXPECT_EQ(h.ran, (S{"awg"}));
  EXPECT_EQ(h.lines, (S{"loc_at1: nope not run: no-method", "loc_at1: awg ok"}));
  // A door every rung of which is refused ends with an empty result list.
  DoorHarness reserved;
  reserved.env.Reserved = {"n-1"};
  std::tie(rs, ok) = reserved.check(jobOf({rung("ntls"), rung("awg")}));
  EXPECT_TRUE(ok);
  EXPECT_TRUE(rs.empty());
  EXPECT_EQ(reserved.lines, (S{"loc_at1: ntls not run: selected-door", "loc_at1: awg not run: selected-door"}));
}

TEST(DoorCheck, OutcomesTheDoorRewrites) {
  routecheck::Register();
  struct Case {
    std::string family;
    DoorHarness::Answer answer;
    bool refuses, light;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"ntls", {Second, "no-answer", "tls", "", true}, true, false, "ntls=unsupported/protect-refused"},
      {"xray-vision", {Second, "no-answer", "tls", "", true}, true, false, "xray-vision=no-answer"},
      {"ntls", {Second, "no-answer", "tls", "", true}, false, false, "ntls=no-answer"},
      {"ntls", {Second, "ok", "echo", "door-only"}, false, false, "ntls=unsupported/door-only"},
      {"ntls", {Second, "ok", "echo", "door-only"}, false, true, "ntls=ok/door-only"},
  };
  for (const Case& k : cases) {
    DoorHarness h;
    h.protector_refuses = k.refuses;
    h.env.LightOnly = k.light;
    h.answers = {k.answer};
    auto [rs, ok] = h.check(jobOf({rung(k.family)}));
    ASSERT_EQ(rs.size(), 1u) << k.want;
    EXPECT_EQ(outcomes(rs), S{k.want});
    if (k.want.find("unsupported") != std::string::npos) {
      EXPECT_TRUE(rs[0].Stage.empty());
    }
  }
}

TEST(DoorCheck, SupersessionTheTabAndTheEndOfTheRunStopTheDoor) {
  routecheck::Register();
  const doorJob job = jobOf({rung("ntls"), rung("xray-vision"), rung("awg")});
  {
    // The network changed between two rungs: the door yields nothing, even the earlier failure.
    DoorHarness h;
    h.answers = {{Second, "no-answer", "", ""}};
    h.between = [&] {
      serversCtx sc;
      sc.phase = "off";
      h.st.observe("t=wifi", base::MonoTime{kT0.UnixNano()}, sc);
    };
    auto [rs, ok] = h.check(job);
    EXPECT_FALSE(ok);
    EXPECT_TRUE(rs.empty());
    EXPECT_TRUE(superseded(*h.run));
  }
  {
    // The tab was left after the first rung.
    DoorHarness h;
    h.answers = {{Second, "no-answer", "", ""}};
    h.between = [&] {
      std::lock_guard g(h.st.mu);
      ++h.st.leaves;
    };
    auto [rs, ok] = h.check(job);
    EXPECT_TRUE(ok);
    EXPECT_EQ(outcomes(rs), (S{"ntls=no-answer"}));
    EXPECT_EQ(h.lines.back(),
              "loc_at1: xray-vision not run: the tab was left: the families that did not run leave no verdict");
    EXPECT_TRUE(h.run->cut);
  }
  {
    // The budget ran out during a check that had not answered ok.
    DoorHarness h;
    h.answers = {{30 * Second, "no-answer", "", ""}};
    auto [rs, ok] = h.check(job);
    EXPECT_FALSE(ok);
    EXPECT_EQ(h.lines.back(), "loc_at1: ntls cancelled: no verdict");
  }
  {
    // The run's time cannot cover the next rung.
    DoorHarness h;
    h.answers = {{22 * Second, "no-answer", "", ""}};
    auto [rs, ok] = h.check(jobOf({rung("ntls"), rung("xray-vision", 8 * Second)}, 30 * Second));
    EXPECT_TRUE(ok);
    EXPECT_EQ(h.lines.back(), "loc_at1: cut by the sweep's time: the families that did not run leave no verdict");
    DoorHarness first;
    first.scope.clock->Advance(29 * Second);
    std::tie(rs, ok) = first.check(job);
    EXPECT_FALSE(ok);
    EXPECT_EQ(first.lines, (S{"loc_at1: cut by the sweep's time: no verdict"}));
  }
}

TEST(DoorSlots, ADoorThatHearsNothingGivesItsPlaceToTheNext) {
  testutil::SweepClockScope scope(kT0);
  struct Case {
    int64_t quiet;
    bool answered;
    bool gives_up;
  };
  for (const Case& k : {Case{1, false, true}, Case{1, true, false}, Case{0, false, false}}) {
    sweepWidth w(1, k.quiet);
    ASSERT_TRUE(w.slots.tryAcquire());  // the sweep's take for this door
    auto slot = std::make_shared<doorSlot>(w);
    slot->watch();
    slot->progress("tcp");
    if (k.answered) slot->progress("tls");
    scope.clock->Advance(2 * Second);
    EXPECT_EQ(w.slots.available(), k.gives_up ? 1 : 0) << k.quiet << k.answered;
    slot->unwatch();
    EXPECT_EQ(w.quiet.available(), k.quiet);
    // The next rung needs a place again; with it taken by another door the wait ends with the run.
    if (k.gives_up) {
      ASSERT_TRUE(w.slots.tryAcquire());
      auto ended = base::WithCancel(base::Background());
      ended.cancel();
      EXPECT_FALSE(slot->acquire(ended.ctx));
      w.slots.release();
      EXPECT_TRUE(slot->acquire(base::Background()));
    }
    slot->release();
    EXPECT_EQ(w.slots.available(), 1);
    EXPECT_EQ(w.quiet.available(), k.quiet);
  }
}

TEST(DoorEnv, TheLiveEnvironmentFollowsTheLastObservation) {
  testutil::SweepClockScope scope(kT0);
  serversDirState st;
  serversCtx sc;
  sc.phase = "connected";
  sc.liveNode = "n-9";
  st.observe("t=wired", base::MonoTime{kT0.UnixNano()}, sc);
  auto run = begin(st, "t=wired", "loc_at1", 30 * Second, false, 0, sc).run;
  ASSERT_TRUE(run);
  auto [env, ok] = liveEnvWith(st, *run, routecheck::Env{}, "loc_at1");
  EXPECT_TRUE(ok);
  EXPECT_TRUE(env.TunnelUp);
  EXPECT_EQ(env.LiveDoor, "n-9");
  // The person chose another place meanwhile.
  std::tie(env, ok) = liveEnvWith(st, *run, routecheck::Env{}, "auto");
  EXPECT_FALSE(ok);
  EXPECT_TRUE(superseded(*run));
  EXPECT_EQ(run->scope.ctx.Cause().message(), kSweepChanged);
  finish(st, run);

  const base::Error e = protectRefusal("busy");
  EXPECT_TRUE(base::Is(e, ErrProtectRefused));
  EXPECT_TRUE(base::Is(e, routecheck::errProtectRefused));
  EXPECT_EQ(e.message(),
            "numirmobile: VpnService.protect refused this socket: routecheck: the platform refused to protect a "
            "socket: busy");
}

// Records every handle it is given; refuses with why when why is not empty.
struct fakeProtector : ControlProtector {
  std::atomic<bool> active{true};
  std::string why;
  std::mutex mu;
  std::vector<int64_t> handles;
  std::string ProtectControl(int64_t fd) override {
    std::lock_guard g(mu);
    handles.push_back(fd);
    return why;
  }
  bool TunnelActive() override { return active; }
};

TEST(DoorDialers, ChecksAskTheProtectorAndARefusalMarksTheRung) {
  auto l = base::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l);
  const std::string addr = l->LocalAddr().String();
  struct Case {
    bool active;
    std::string why;
    bool dials, refused;
  };
  for (const Case& k : {Case{true, "", true, false}, Case{true, "no vpn", false, true},
                        Case{false, "no vpn", true, false}}) {
    auto prot = std::make_shared<fakeProtector>();
    prot->active = k.active;
    prot->why = k.why;
    routecheck::Env env;
    auto refused = std::make_shared<std::atomic<bool>>(false);
    checkDialers(prot, env, refused);
    ASSERT_TRUE(env.Dial && env.Protect);
    auto conn = env.Dial(base::Background(), "tcp", addr);
    EXPECT_EQ(bool(conn), k.dials) << k.active << " " << k.why;
    if (!conn && k.refused) {
      EXPECT_TRUE(base::Is(conn.error(), ErrProtectRefused));
      EXPECT_TRUE(base::Is(conn.error(), routecheck::errProtectRefused));
    }
    if (conn) (void)conn->Close();
    EXPECT_EQ(refused->load(), k.refused);
    EXPECT_EQ(prot->handles.size(), 1u);  // the plain repeat asks nobody
    // Sockets the check opens itself.
    refused->store(false);
    EXPECT_EQ(bool(env.Protect(42)), !k.refused);
    EXPECT_EQ(refused->load(), k.refused);
    EXPECT_EQ(prot->handles.back(), 42);
  }
  // Without a protector the check keeps its own dialing.
  routecheck::Env env;
  checkDialers(nullptr, env, std::make_shared<std::atomic<bool>>(false));
  EXPECT_FALSE(env.Dial);
  EXPECT_FALSE(env.Protect);
}

}  // namespace door_test
}  // namespace numir::mobile
