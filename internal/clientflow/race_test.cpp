#include "internal/clientflow/race.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>

#include "internal/base/socket.h"
#include "internal/clientflow/client.h"
#include "internal/clientflow/exchange.h"
#include "internal/clientflow/transport.h"
#include "internal/clientflow/health.h"
#include "internal/clientflow/testutil_test.h"
#include "internal/door/testutil_test.h"

namespace numir::clientflow {
namespace race_test {

using base::Millisecond;
using base::Second;
using door::testutil::MakeDoor;
using door::testutil::T;
using testutil::TempDir;

std::vector<std::string> IDs(const std::vector<door::Door>& doors) {
  std::vector<std::string> ids;
  for (const auto& d : doors) ids.push_back(d.ID);
  return ids;
}

// A client on its own state directory with a fixed wall clock and a log.
struct RaceFixture {
  TempDir dir;
  base::Time now = T("2026-05-01T10:00:00Z");
  std::vector<std::string> lines;
  std::mutex lines_mu;
  Client c;
  // tweak, when given, changes the fixture's settings before the client is made.
  explicit RaceFixture(const std::function<void(clientSettings&)>& tweak = {}) : c(settingsWith(tweak)) {}
  clientSettings settingsWith(const std::function<void(clientSettings&)>& tweak) {
    clientSettings s;
    s.Dir = dir.path();
    s.Now = [this] { return now; };
    s.Log = [this](const std::string& l) {
      std::lock_guard<std::mutex> g(lines_mu);
      lines.push_back(l);
    };
    s.RaceHeadStart = 20 * Millisecond;
    s.RaceStagger = 20 * Millisecond;
    s.RaceGrace = 150 * Millisecond;
    s.DialTimeout = 2 * Second;
    if (tweak) tweak(s);
    return s;
  }
  ~RaceFixture() { clearDialHooks(); }
  base::MonoTime deadline() const { return c.clock() + 45 * Second; }
};

TEST(DoorRace, NoRaceCases) {
  const std::vector<door::Door> two = {MakeDoor("a", {"issuer"}, "192.0.2.1"), MakeDoor("b", {"issuer"}, "198.51.100.1")};
  struct Case {
    std::string name;
    std::vector<door::Door> doors;
    std::function<void(RaceFixture&)> setup;
    std::vector<std::string> want;
    std::vector<std::string> lines;
    std::function<void(clientSettings&)> tweak = {};
  } cases[] = {
      {"no doors", {}, [](RaceFixture&) {}, {}, {}},
      {"one door", {two[0]}, [](RaceFixture&) {}, {"a"}, {}},
      {"disabled", two, [](RaceFixture&) {}, {"a", "b"}, {}, [](clientSettings& s) { s.RaceDisabled = true; }},
      {"leading door handshook 59 s ago",
       two,
       [](RaceFixture& f) { f.c.access().health().handshook("a", f.now.Add(-59 * Second)); },
       {"a", "b"},
       {}},
      {"stood down",
       two,
       [](RaceFixture&) {
         installDialHooks({{}, {}, [] { return true; }});
       },
       {"a", "b"},
       {}},
      {"every door held",
       two,
       [](RaceFixture& f) {
         f.c.access().health().fail("a", f.now, "x");
         f.c.access().health().fail("b", f.now, "x");
         f.c.access().health().fail("b", f.now, "x");
       },
       {"a", "b"},
       {"configuration: every door is deferred by a recent measurement, so this walk asks them in soonest-free order "
        "rather than racing them again"}},
      {"budget below the connect time-out",
       two,
       [](RaceFixture& f) { f.now = f.now.Add(41 * Second); },  // 4 s left: at most 2 s, below a 2.1 s connect
       {"a", "b"},
       {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    RaceFixture f([&](clientSettings& s) {
      if (c.tweak) c.tweak(s);
      s.DialTimeout = 2100 * Millisecond;
    });
    const base::MonoTime deadline = f.deadline();
    std::atomic<int> dials{0};
    c.setup(f);
    DialHooks hooks = dialHooks();
    hooks.controlDialContext = [&](const base::Context&, std::string_view, std::string_view) -> base::Result<base::Conn> {
      dials++;
      return base::Fail(base::ErrConnRefused);
    };
    installDialHooks(hooks);
    auto [doors, outcome] = f.c.access().raceDoorsCtx(base::Background(), "configuration", c.doors, deadline);
    EXPECT_EQ(IDs(doors), c.want);
    EXPECT_FALSE(outcome.raced);
    EXPECT_EQ(dials.load(), 0);
    EXPECT_EQ(f.lines, c.lines);
  }
}

// The race's budget is what is left of the walk's on the monotonic clock, whatever the
// wall clock is set to meanwhile.
TEST(DoorRace, WallClockStepsNeitherSpendNorExtendTheBudget) {
  const std::vector<door::Door> two = {MakeDoor("a", {"issuer"}, "192.0.2.1"), MakeDoor("b", {"issuer"}, "198.51.100.1")};
  struct Case {
    std::string name;
    base::Duration wall_step, elapsed;
    bool raced;
  } cases[] = {
      {"set forward an hour", base::Hour, base::Duration(0), true},
      {"set back an hour with 1 s of the walk left", -base::Hour, 44 * Second, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::ManualClock clock(T("2026-05-01T10:00:00Z"));
    RaceFixture f([&](clientSettings& s) {
      s.Now = [&] { return clock.Now(); };
      s.Monotonic = [&] { return clock.Monotonic(); };
    });
    const base::MonoTime deadline = f.deadline();
    clock.SetWall(clock.Now().Add(c.wall_step));
    clock.Advance(c.elapsed);
    std::atomic<int> dials{0};
    DialHooks hooks;
    hooks.controlDialContext = [&](const base::Context&, std::string_view, std::string_view) -> base::Result<base::Conn> {
      dials++;
      return base::Fail(base::ErrConnRefused);
    };
    installDialHooks(hooks);
    auto [doors, outcome] = f.c.access().raceDoorsCtx(base::Background(), "configuration", two, deadline);
    EXPECT_EQ(outcome.raced, c.raced);
    EXPECT_EQ(dials.load() > 0, c.raced);
    EXPECT_EQ(doors.size(), 2u);
  }
}

TEST(DoorRace, BudgetLaunchesAndHeadStart) {
  auto zeroed = [](int concurrency) {
    return [concurrency](clientSettings& s) {
      s.RaceHeadStart = s.RaceStagger = s.RaceGrace = s.DialTimeout = base::Duration(0);
      s.RaceConcurrency = concurrency;
    };
  };
  RaceFixture f(zeroed(0));
  struct Case {
    base::Duration left;
    int64_t n;
    int concurrency;
    base::Duration lo, hi;
  } cases[] = {
      // 0.9 s head start and 4 x 250 ms of stagger, each within 20 %, one round of 4 s, 400 ms grace.
      {45 * Second, 6, 0, 5920 * Millisecond, 6680 * Millisecond},
      {15 * Second, 6, 0, 5920 * Millisecond, 6680 * Millisecond},
      {8 * Second, 6, 0, 4 * Second, 4 * Second},
      {base::Duration(1), 6, 0, base::Duration(0), base::Duration(0)},
      {base::Duration(0), 6, 0, base::Duration(0), base::Duration(0)},
      {-Second, 6, 0, base::Duration(0), base::Duration(0)},
      // Two rounds of connects for 7 doors over 6 tasks.
      {45 * Second, 7, 0, 9920 * Millisecond, 10680 * Millisecond},
      // 20 counts as 16.
      {90 * Second, 16, 20, 7920 * Millisecond, 9680 * Millisecond},
      {45 * Second, 2, 0, 720 * Millisecond + 4400 * Millisecond, 1080 * Millisecond + 4400 * Millisecond},
      {45 * Second, 1, 0, 4400 * Millisecond, 4400 * Millisecond},
  };
  for (const auto& c : cases) {
    Client cl{f.settingsWith(zeroed(c.concurrency))};
    for (int i = 0; i < 20; i++) {
      const base::Duration b = cl.access().raceBudget(c.left, c.n);
      ASSERT_GE(b, c.lo) << c.left.String() << " " << c.n;
      ASSERT_LE(b, c.hi) << c.left.String() << " " << c.n;
    }
  }
  EXPECT_EQ(f.c.access().raceConcurrency(), 6);
  Client c17{f.settingsWith(zeroed(17))};
  EXPECT_EQ(c17.access().raceConcurrency(), 16);

  // No place after the first starts before 80 % of the head start.
  EXPECT_EQ(c17.access().launchAt(0), base::Duration(0));
  for (int i = 0; i < 50; i++) {
    EXPECT_GE(c17.access().launchAt(1), 720 * Millisecond);
    EXPECT_LE(c17.access().launchAt(1), 1080 * Millisecond);
    EXPECT_GE(c17.access().launchAt(2), 920 * Millisecond);
    EXPECT_LE(c17.access().launchAt(2), 1380 * Millisecond);
    EXPECT_GE(c17.access().launchAt(5), 1520 * Millisecond);
    EXPECT_LE(c17.access().launchAt(5), 2280 * Millisecond);
  }
  std::set<int64_t> drawn;
  for (int i = 0; i < 20; i++) drawn.insert(jitter(Second).ns);
  EXPECT_GT(drawn.size(), 1u);
  EXPECT_EQ(jitter(base::Duration(0)), base::Duration(0));
  EXPECT_EQ(jitter(-Second), base::Duration(0));

  struct Head {
    base::Duration rtt, set, want;
  } heads[] = {
      {base::Duration(0), base::Duration(0), 900 * Millisecond},
      {100 * Millisecond, base::Duration(0), 600 * Millisecond},
      {240 * Millisecond, base::Duration(0), 600 * Millisecond},
      {400 * Millisecond, base::Duration(0), 1 * Second},
      {800 * Millisecond, base::Duration(0), 2 * Second},
      {3 * Second, base::Duration(0), 2 * Second},
      {3 * Second, 50 * Millisecond, 50 * Millisecond},
  };
  for (const auto& h : heads) {
    RaceFixture g([&](clientSettings& s) { s.RaceHeadStart = h.set; });
    g.c.access().raceMem().note("d", h.rtt);
    EXPECT_EQ(g.c.access().learnedHeadStart(), h.want) << h.rtt.String();
  }
}

TEST(DoorRace, MemorySmoothsAndNamesTheLastToComplete) {
  raceMemory m;
  m.note("a", 300 * Millisecond);
  EXPECT_EQ(m.read(), (std::pair<base::Duration, std::string>{300 * Millisecond, "a"}));
  m.note("b", 600 * Millisecond);
  EXPECT_EQ(m.read(), (std::pair<base::Duration, std::string>{400 * Millisecond, "b"}));
  m.note("c", base::Duration(0));
  EXPECT_EQ(m.read().second, "b");
  m.forget();
  EXPECT_EQ(m.read(), (std::pair<base::Duration, std::string>{base::Duration(0), ""}));
}

TEST(DoorRace, CohortIsDiverseAndLedByTheLastWinner) {
  const std::vector<door::Door> doors = {
      MakeDoor("a1", {"issuer"}, "192.0.2.1"),  MakeDoor("a2", {"issuer"}, "192.0.2.2"),
      MakeDoor("a3", {"issuer"}, "192.0.2.3"),  MakeDoor("b1", {"issuer"}, "198.51.100.1"),
      MakeDoor("c1", {"issuer"}, "2001:db8:1::1"), MakeDoor("c2", {"issuer"}, "2001:db8:1:ff::2"),
  };
  struct Case {
    int64_t n;
    std::vector<std::string> want;
  } cases[] = {
      {6, {"a1", "b1", "c1", "a2", "c2", "a3"}},
      {4, {"a1", "b1", "c1", "a2"}},
      {9, {"a1", "b1", "c1", "a2", "c2", "a3"}},
      {0, {}},
      {-1, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(IDs(diverseCohort(doors, c.n)), c.want) << c.n;

  struct Lead {
    std::string remembered;
    std::vector<door::Door> cohort;
    std::vector<std::string> want;
  } leads[] = {
      {"c2", doors, {"c2", "a1", "a2", "a3", "b1", "c1"}},
      {"a1", doors, {"a1", "a2", "a3", "b1", "c1", "c2"}},
      {"gone", doors, {"a1", "a2", "a3", "b1", "c1", "c2"}},
      {"", doors, {"a1", "a2", "a3", "b1", "c1", "c2"}},
      {"a1", {doors[0]}, {"a1"}},
  };
  for (const auto& l : leads) {
    RaceFixture f;
    if (!l.remembered.empty()) f.c.access().raceMem().note(l.remembered, Millisecond);
    EXPECT_EQ(IDs(f.c.access().winnerFirst(l.cohort)), l.want) << l.remembered;
  }
  RaceFixture f;
  f.c.access().raceMem().note("c2", Millisecond);
  f.c.access().health().fail("x", f.now, "y");
  f.c.NetworkChanged("wifi");
  EXPECT_EQ(IDs(f.c.access().winnerFirst(doors))[0], "a1");
  EXPECT_EQ(f.c.access().learnedHeadStart(), 20 * Millisecond);
  Client unset{f.settingsWith([](clientSettings& s) { s.RaceHeadStart = base::Duration(0); })};
  EXPECT_EQ(unset.access().learnedHeadStart(), 900 * Millisecond);
  EXPECT_EQ(f.c.access().health().size(), 0u);
  EXPECT_EQ(f.lines.back(),
            "the network moved (wifi); 1 door verdict(s) measured on the previous network are forgotten, because "
            "reachability is a fact about a network and not about a door");
  f.lines.clear();
  f.c.NetworkChanged("wifi");
  for (const auto& l : f.lines) EXPECT_EQ(l.find("door verdict"), std::string::npos) << l;
}

// Doors that refuse or stay dark: nothing answers, and every probe with a verdict holds
// its door.
TEST(DoorRace, RefusedAndDarkDoorsAreHeld) {
  RaceFixture f([](clientSettings& s) {
    s.RaceGrace = 100 * Millisecond;
    s.DialTimeout = 300 * Millisecond;
  });
  std::atomic<int> open{0};
  installDialHooks({[&](const base::Context& ctx, std::string_view, std::string_view addr) -> base::Result<base::Conn> {
                      if (addr.starts_with("192.0.2.")) return base::Fail(base::ErrConnRefused);
                      open++;
                      (void)base::Wait(ctx);  // dark: never answers
                      open--;
                      return base::Fail(ctx.Err());
                    },
                    {},
                    {}});
  const std::vector<door::Door> doors = {MakeDoor("r1", {"issuer"}, "192.0.2.1"),
                                         MakeDoor("dark", {"issuer"}, "198.51.100.1"),
                                         MakeDoor("r2", {"issuer"}, "192.0.2.2"),
                                         MakeDoor("near", {"issuer"}, "203.0.113.1")};
  f.c.access().health().fail("held", f.now, "x");
  std::vector<door::Door> with_held = doors;
  with_held.push_back(MakeDoor("held", {"issuer"}, "203.0.113.9"));
  auto [out, o] = f.c.access().raceDoorsCtx(base::Background(), "fleet document", with_held, f.deadline());
  EXPECT_EQ(open.load(), 0);  // every task ended before the race returned
  EXPECT_TRUE(o.raced);
  EXPECT_EQ(o.winner, "");
  EXPECT_EQ(o.launched, 4);
  EXPECT_EQ(std::multiset<std::string>(o.dead.begin(), o.dead.end()),
            (std::multiset<std::string>{"r1", "r2", "dark", "near"}));
  for (const char* id : {"r1", "r2", "dark", "near"}) {
    doorRecord r;
    ASSERT_TRUE(f.c.access().health().record(id, &r)) << id;
    EXPECT_EQ(r.reason, "did not complete a pinned handshake during a door race");
    EXPECT_TRUE(f.c.access().health().held(id, f.now));
  }
  EXPECT_EQ(out.size(), 5u);
  ASSERT_EQ(f.lines.size(), 1u);
  EXPECT_TRUE(f.lines[0].starts_with("fleet document: none of 4 raced door(s) completed a pinned handshake in "))
      << f.lines[0];
  EXPECT_TRUE(f.lines[0].ends_with("; 4 are now deferred and the walk's budget goes to the doors behind them"));

  // The next walk finds all of them held.
  f.lines.clear();
  auto [again, o2] = f.c.access().raceDoorsCtx(base::Background(), "fleet document", with_held, f.deadline());
  EXPECT_FALSE(o2.raced);
  EXPECT_EQ(f.lines.size(), 1u);
}

TEST(DoorRace, AnOwnerThatGivesUpRecordsNothing) {
  RaceFixture f;
  base::CancelableContext owner = base::WithCancel(base::Background());
  std::atomic<int> open{0};
  installDialHooks({[&](const base::Context& ctx, std::string_view, std::string_view addr) -> base::Result<base::Conn> {
                      if (addr.starts_with("192.0.2.")) {
                        owner.cancel();
                        return base::Fail(base::ErrConnRefused);
                      }
                      open++;
                      (void)base::Wait(ctx);
                      open--;
                      return base::Fail(ctx.Err());
                    },
                    {},
                    {}});
  const std::vector<door::Door> doors = {MakeDoor("dark", {"issuer"}, "198.51.100.1"),
                                         MakeDoor("refuser", {"issuer"}, "192.0.2.1")};
  auto [out, o] = f.c.access().raceDoorsCtx(owner.ctx, "servers", doors, f.deadline());
  EXPECT_EQ(open.load(), 0);
  EXPECT_TRUE(o.raced);
  EXPECT_TRUE(o.winner.empty());
  EXPECT_TRUE(o.dead.empty());
  EXPECT_EQ(IDs(out), (std::vector<std::string>{"dark", "refuser"}));
  EXPECT_EQ(f.c.access().health().size(), 0u);
  ASSERT_EQ(f.lines.size(), 1u);
  EXPECT_TRUE(f.lines[0].starts_with("servers: the door race was abandoned by its owner after ")) << f.lines[0];
  EXPECT_TRUE(f.lines[0].ends_with("; no door verdict recorded"));
}

TEST(DoorRace, ProbeRefusesABadPinBeforeDialling) {
  std::atomic<int> dials{0};
  installDialHooks({[&](const base::Context&, std::string_view, std::string_view) -> base::Result<base::Conn> {
                      dials++;
                      return base::Fail(base::ErrConnRefused);
                    },
                    {},
                    {}});
  door::Door d = MakeDoor("d1", {"issuer"}, "192.0.2.1");
  struct Case {
    std::string pin, want;
  } cases[] = {
      {"sha1/AAAA", "door d1: pin \"sha1/AAAA\" must be of the form sha256/<base64>"},
      {"sha256/", "door d1: pin \"sha256/\" must be of the form sha256/<base64>"},
      {"sha256/" + std::string(40, 'A') + "==", "door d1: pin \"sha256/" + std::string(40, 'A') +
                                                     "==\" is not a base64 SHA-256"},
  };
  for (const auto& c : cases) {
    d.TLSPin = c.pin;
    base::Status st = probeDoor(base::Background(), Second, "", d);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.want);
  }
  EXPECT_EQ(dials.load(), 0);
  d.TLSPin = door::testutil::Pin("x");
  base::Status st = probeDoor(base::Background(), Second, "", d);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), base::ErrConnRefused));
  clearDialHooks();
  EXPECT_EQ(doorAddress(MakeDoor("v6", {"issuer"}, "2001:db8::1", 8443, "v6")), "[2001:db8::1]:8443");
}

}  // namespace
}  // namespace numir::clientflow
