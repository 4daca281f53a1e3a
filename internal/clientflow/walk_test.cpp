#include "internal/clientflow/walk.h"

#include <gtest/gtest.h>

#include "internal/coldtrace/coldtrace.h"

#include "internal/base/os.h"
#include "internal/clientflow/client.h"
#include "internal/clientflow/clock.h"
#include "internal/clientflow/exchange.h"
#include "internal/clientflow/transport.h"
#include "internal/clientflow/health.h"
#include "internal/clientflow/testutil_test.h"
#include "internal/door/testutil_test.h"

namespace numir::clientflow {
namespace walk_test {

using base::Millisecond;
using base::Second;
using door::testutil::MakeDoor;
using door::testutil::T;
using testutil::TempDir;


struct WalkFixture {
  TempDir dir;
  base::Time now = T("2026-05-01T10:00:00Z");
  std::vector<std::string> lines;
  Client c;
  // tweak, when given, changes the fixture's settings before the client is made.
  explicit WalkFixture(testHooks hooks = {}, const std::function<void(clientSettings&)>& tweak = {})
      : c(settingsWith(tweak), std::move(hooks)) {}
  clientSettings settingsWith(const std::function<void(clientSettings&)>& tweak) {
    clientSettings s;
    s.Dir = dir.path();
    s.Now = [this] { return now; };
    s.Log = [this](const std::string& l) { lines.push_back(l); };
    s.RaceDisabled = true;
    if (tweak) tweak(s);
    return s;
  }
  ~WalkFixture() { clearDialHooks(); }
};

std::vector<door::Door> Doors(int n) {
  std::vector<door::Door> out;
  for (int i = 0; i < n; i++) out.push_back(MakeDoor("d" + std::to_string(i), {"issuer"}, "192.0.2." + std::to_string(i + 1)));
  return out;
}

TEST(DoorWalk, PerDoorBudgets) {
  struct Case {
    std::string name;
    base::Duration budget, timeout, dial;
    int doors;
    base::Duration request, connect;
  } cases[] = {
      {"6 doors after a 2 s race", 43 * Second, {}, {}, 6, 8 * Second, 4 * Second},
      {"one door", 45 * Second, {}, {}, 1, 20 * Second, 4 * Second},
      {"one door, tiny budget", 3 * Second, {}, {}, 1, 20 * Second, 4 * Second},
      {"3 doors", 45 * Second, {}, {}, 3, 15 * Second, 4 * Second},
      {"the even share never exceeds the time-out", 240 * Second, {}, {}, 6, 20 * Second, 4 * Second},
      {"a longer connect", 45 * Second, {}, 6 * Second, 6, 12 * Second, 6 * Second},
      {"a short time-out", 45 * Second, 2 * Second, {}, 6, 4 * Second, 2 * Second},
      {"defaults", {}, {}, {}, 9, 8 * Second, 4 * Second},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WalkFixture f({}, [&](clientSettings& s) {
      s.DoorWalkBudget = c.budget;
      s.Timeout = c.timeout;
      s.DialTimeout = c.dial;
    });
    auto [w, doors] = f.c.access().newWalkCtx(base::Background(), "configuration", Doors(c.doors));
    EXPECT_EQ(w->perDoor.Request, c.request);
    EXPECT_EQ(w->perDoor.Connect, c.connect);
    EXPECT_EQ(w->deadline - f.c.clock(), c.budget > base::Duration(0) ? c.budget : 45 * Second);
    EXPECT_EQ(doors.size(), size_t(c.doors));
    w->done();
  }
}

TEST(DoorWalk, NextCutsToTheTimeLeftAndDarkDoors) {
  struct Case {
    std::string name;
    base::Duration spent;
    bool dark, stood_down;
    bool ok;
    base::Duration request, connect;
  } cases[] = {
      {"fresh", base::Duration(0), false, false, true, 20 * Second, 4 * Second},
      {"3 s left", 42 * Second, false, false, true, 3 * Second, 3 * Second},
      {"300 ms left", 44700 * Millisecond, false, false, true, 300 * Millisecond, 300 * Millisecond},
      {"a dark door", base::Duration(0), true, false, true, 20 * Second, 400 * Millisecond},
      {"a dark door while the direct path stands down", base::Duration(0), true, true, true, 20 * Second, 4 * Second},
      {"a dark door with 200 ms left", 44800 * Millisecond, true, false, true, 200 * Millisecond, 200 * Millisecond},
      {"at the deadline", 45 * Second, false, false, false, {}, {}},
      {"past it", 46 * Second, false, false, false, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WalkFixture f;
    const std::vector<door::Door> doors = Doors(1);
    if (c.dark) f.c.access().health().fail("d0", f.now, "x");
    if (c.stood_down) installDialHooks({{}, {}, [] { return true; }});
    auto [w, ordered] = f.c.access().newWalkCtx(base::Background(), "configuration", doors);
    EXPECT_EQ(w->darkNow.count("d0"), c.dark ? 1u : 0u);
    f.now = f.now.Add(c.spent);
    std::optional<attempt> a = w->next(doors[0]);
    ASSERT_EQ(a.has_value(), c.ok);
    if (a) {
      EXPECT_EQ(a->Request, c.request);
      EXPECT_EQ(a->Connect, c.connect);
      EXPECT_EQ(w->tried, 1);
    } else {
      EXPECT_EQ(w->skipped, 1);
    }
    w->done();
  }

  WalkFixture f;
  base::CancelableContext ctx = base::WithCancel(base::Background());
  auto [w, doors] = f.c.access().newWalkCtx(ctx.ctx, "configuration", Doors(2));
  ASSERT_TRUE(w->next(doors[0]));
  ctx.cancel();
  EXPECT_FALSE(w->next(doors[1]));
  EXPECT_EQ(w->skipped, 1);
  w->done();
}

TEST(DoorWalk, OutcomesTeachHealthAndTheClock) {
  const base::Error refused = makeUnreachableError(base::NewError("dial tcp 192.0.2.1:443: connection refused"));
  struct Case {
    std::string name;
    base::Error err;
    bool held;
    std::string line;
  } cases[] = {
      {"an answer", base::Error(), false, "configuration: door d0 answered in 1.234s"},
      {"not modified", base::Errorf("fetch: %w", errNotModified), false,
       "configuration: door d0 answered in 1.234s: nothing newer"},
      // A refused POST comes back wrapped as undelivered, and holds the door.
      {"a refused POST", refused, true,
       "configuration: door d0 unusable after 1.234s: dial tcp 192.0.2.1:443: connection refused"},
      {"a stalled answer", makeStalledError(base::NewError("i/o timeout"), 10),
       true,
       "configuration: door d0 unusable after 1.234s: the door stopped delivering its answer after 10 byte(s): i/o "
       "timeout"},
      {"a refusal from a reachable door", base::NewError("https://192.0.2.1:443/v1/x: HTTP 403 no"), false,
       "configuration: door d0 unusable after 1.234s: https://192.0.2.1:443/v1/x: HTTP 403 no"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WalkFixture f;
    f.c.access().health().fail("d0", f.now.Add(-int64_t(100) * Second), "old");  // an expired hold: the count is there
    auto [w, doors] = f.c.access().newWalkCtx(base::Background(), "configuration", Doors(1));
    ASSERT_TRUE(w->next(doors[0]));
    f.lines.clear();
    w->note(1234567 * base::Microsecond, c.err, doors[0]);
    w->done();
    EXPECT_EQ(f.c.access().health().held("d0", f.now), c.held);
    doorRecord r;
    ASSERT_TRUE(f.c.access().health().record("d0", &r));
    if (c.held) {
      EXPECT_EQ(r.consecutive, 2);
      EXPECT_EQ(r.reason, "the walk could not reach it: " + c.err.message());
    } else {
      EXPECT_EQ(r.consecutive, 0);
      EXPECT_EQ(r.lastOK, f.now);
    }
    EXPECT_EQ(f.lines, std::vector<std::string>{c.line});
  }

  // A certificate not yet valid on this clock reaches the device clock.
  WalkFixture f;
  auto [w, doors] = f.c.access().newWalkCtx(base::Background(), "fleet document", Doors(1));
  ASSERT_TRUE(w->next(doors[0]));
  certWindowError cw{"d0", true, f.now, f.now.Add(3600 * Second), f.now.Add(900 * base::Hour)};
  w->note(Second, makeUnreachableError(base::Errorf("door d0: %w", makeCertWindowError(cw))), doors[0]);
  w->done();
  ClockState s = f.c.Clock();
  ASSERT_EQ(s.Doors.size(), 1u);
  EXPECT_TRUE(s.Doors[0].Cert);
  EXPECT_EQ(s.Doors[0].SkewS, -3600);

  // An asking that was cancelled records nothing.
  WalkFixture g;
  base::CancelableContext ctx = base::WithCancel(base::Background());
  auto [w2, doors2] = g.c.access().newWalkCtx(ctx.ctx, "servers", Doors(1));
  ASSERT_TRUE(w2->next(doors2[0]));
  ctx.cancel();
  g.lines.clear();
  w2->note(250 * Millisecond, refused, doors2[0]);
  w2->done();
  EXPECT_EQ(g.c.access().health().size(), 0u);
  EXPECT_EQ(g.lines, (std::vector<std::string>{
                         "servers: door d0 abandoned after 250ms: the attempt that asked was cancelled (no door verdict "
                         "recorded)"}));
}

TEST(DoorWalk, FailedWalkNote) {
  WalkFixture f;
  const std::string path = f.dir.Join("walk-failed.json");
  auto text = [&] {
    auto t = base::ReadFile(path);
    return t ? *t : std::string("<none>");
  };
  f.c.access().noteWalkFailed(T("2026-05-01T10:00:00Z"));
  EXPECT_EQ(text(), R"({"at":"2026-05-01T10:00:00Z","last":"2026-05-01T10:00:00Z"})");
#ifndef _WIN32
  EXPECT_EQ(base::Stat(path)->mode & 0777, 0600u);
#endif
  f.c.access().noteWalkFailed(T("2026-05-01T10:05:00Z"));
  EXPECT_EQ(text(), R"({"at":"2026-05-01T10:00:00Z","last":"2026-05-01T10:00:00Z"})");
  f.c.access().noteWalkFailed(T("2026-05-01T09:00:00Z"));  // earlier than last: under 10 minutes
  EXPECT_EQ(text(), R"({"at":"2026-05-01T10:00:00Z","last":"2026-05-01T10:00:00Z"})");
  f.now = T("2026-05-01T10:11:00Z");
  f.c.access().noteWalkFailed(T("2026-05-01T12:11:00.5+02:00"));
  EXPECT_EQ(text(), R"({"at":"2026-05-01T10:00:00Z","last":"2026-05-01T10:11:00.5Z"})");

  struct Case {
    base::Time now;
    bool ok;
  } cases[] = {{T("2026-05-01T12:11:00.5Z"), true},
               {T("2026-05-01T12:11:00.500000001Z"), false},
               {T("2026-05-01T10:16:00.5Z"), true},  // 5 minutes ahead is still this clock's
               {T("2026-05-01T10:05:59Z"), false}};  // over 300 s ahead: written while the clock ran ahead
  for (const auto& c : cases) {
    f.now = c.now;
    auto [since, ok] = f.c.access().LastWalkFailed();
    EXPECT_EQ(ok, c.ok) << c.now.FormatRFC3339Nano();
    if (ok) {
      EXPECT_EQ(since, T("2026-05-01T10:00:00Z"));
    }
  }
  EXPECT_TRUE(base::Stat(path));  // a stale note is ignored, not removed

  // The note written ahead of the clock is no note: the next failure starts a new run.
  f.now = T("2026-05-01T10:05:59Z");
  f.c.access().noteWalkFailed(f.now);
  EXPECT_EQ(text(), R"({"at":"2026-05-01T10:05:59Z","last":"2026-05-01T10:05:59Z"})");

  for (std::string_view bad : {"", "{", R"({"last":"2026-05-01T10:00:00Z"})", R"({"at":1})"}) {
    ASSERT_TRUE(base::WriteFile(path, bad, 0600));
    EXPECT_FALSE(f.c.access().loadWalkFailed().ok) << bad;
  }
  f.c.access().clearWalkFailed();
  f.c.access().clearWalkFailed();
  EXPECT_FALSE(base::Stat(path));
  EXPECT_TRUE(f.lines.empty());

  ASSERT_TRUE(base::WriteFile(f.dir.Join("plain"), "x", 0600));
  Client plain{f.settingsWith([&](clientSettings& s) { s.Dir = f.dir.Join("plain"); })};
  plain.access().noteWalkFailed(f.now);
  plain.access().clearWalkFailed();
  ASSERT_GE(f.lines.size(), 1u);
  EXPECT_TRUE(f.lines[0].starts_with("a failed walk could not be recorded: ")) << f.lines[0];
#ifndef _WIN32  // Windows reports a file under a file as not found, which is no failure
  ASSERT_EQ(f.lines.size(), 2u);
  EXPECT_TRUE(f.lines[1].starts_with("the failed-walk note could not be cleared: ")) << f.lines[1];
#endif
}

// Budgets run on the monotonic clock: setting the wall clock forward spends none of the
// walk's budget, setting it back extends none, for the walk and for the second witness.
TEST(DoorWalk, WallClockStepsNeitherSpendNorExtendTheBudget) {
  struct Case {
    std::string name;
    base::Duration wall_step;  // the wall clock is set by this much mid-walk
    base::Duration elapsed;    // then both clocks move on by this much
    bool ok;                   // next hands out the door
    base::Duration request;    // its request time when it does
    bool witness;              // a second witness is asked
  } cases[] = {
      {"set forward an hour", base::Hour, base::Duration(0), true, 20 * Second, true},
      {"set forward a day, 10 s spent", 24 * base::Hour, 10 * Second, true, 20 * Second, true},
      {"set back an hour, 30 s spent", -base::Hour, 30 * Second, true, 15 * Second, false},
      {"set back an hour, the budget spent", -base::Hour, 46 * Second, false, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int asked = 0;
    base::ManualClock clock(T("2026-05-01T10:00:00Z"));
    WalkFixture f(testHooks{.doorClientHook = [&](const base::Context&, base::Duration, base::Duration,
                                                  std::string_view, const door::Door&) -> base::Result<doorHTTP> {
      doorHTTP h;
      h.postJSONH = [&](std::string_view, std::string_view) -> base::Result<doorAnswer> {
        asked++;
        return base::Fail(base::NewError("connection refused"));
      };
      return h;
    }}, [&](clientSettings& s) {
      s.Now = [&] { return clock.Now(); };
      s.Monotonic = [&] { return clock.Monotonic(); };
    });
    const std::vector<door::Door> doors = Doors(2);
    auto [w, ordered] = f.c.access().newWalkCtx(base::Background(), "configuration", doors);
    clock.SetWall(clock.Now().Add(c.wall_step));
    clock.Advance(c.elapsed);
    std::optional<attempt> a = w->next(doors[0]);
    ASSERT_EQ(a.has_value(), c.ok);
    if (a) EXPECT_EQ(a->Request, c.request);
    Identity id;
    id.ClientID = "c-1";
    f.c.access().clockSecondWitness(w.get(), {doors[1]}, id);
    EXPECT_EQ(asked, c.witness ? 1 : 0);
    w->done();
  }
}

TEST(SecondClockWitness, AsksTheFirstDoorNotFoundDark) {
  struct Case {
    std::string name;
    base::Duration spent;
    std::vector<std::string> dark;
    bool fails, no_client;
    base::Duration ctx_deadline;  // 0: none
    std::string asked;  // door asked, "" for none
    std::vector<std::string> lines;
  } cases[] = {
      {"first door not dark", base::Duration(0), {"d1"}, false, false, {}, "d2",
       {"clock: door d2's own clock puts this device's clock ahead by 400 s (limit 300 s); one door is one witness — "
        "unconfirmed",
        "clock: door d2 was asked for its clock as a second witness (measured=true off=true)"}},
      {"a failed request", base::Duration(0), {}, true, false, {}, "d1",
       {"clock: door d1 was asked for its clock as a second witness (measured=false off=false)"}},
      {"no client", base::Duration(0), {}, false, true, {}, "", {}},
      {"every door dark", base::Duration(0), {"d1", "d2", "d3"}, false, false, {}, "", {}},
      {"the walk's context ends too soon", base::Duration(0), {}, false, false, 2 * Second, "",
       {"clock: no second door is asked for its clock: the connect's deadline is too near"}},
      {"too little of the walk left", 30 * Second, {}, false, false, {}, "",
       {"clock: no second door is asked for its clock: the walk has 14.999s left"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> asked;
    WalkFixture f(testHooks{.doorClientHook = [&](const base::Context&, base::Duration connect, base::Duration request,
                                                  std::string_view, const door::Door& d) -> base::Result<doorHTTP> {
      if (c.no_client) return base::Fail(base::NewError("door: bad pin"));
      EXPECT_EQ(connect, 2 * Second);
      EXPECT_EQ(request, 4 * Second);
      doorHTTP h;
      h.postJSONH = [&, id = d.ID](std::string_view url, std::string_view body) -> base::Result<doorAnswer> {
        asked.push_back(id);
        EXPECT_EQ(body, R"({"clientId":"c-1"})");
        EXPECT_TRUE(url.ends_with("/v1/clientgen/challenge")) << url;
        if (c.fails) return base::Fail(base::NewError("connection refused"));
        doorAnswer a;
        a.status = 200;
        a.header.Set("Date", f.now.Add(-400 * Second).FormatHTTP());
        a.body = R"({"nonce":"n","serverTime":")" + f.now.Add(-401 * Second).FormatRFC3339() + R"("})";
        return a;
      };
      return h;
    }});
    const std::vector<door::Door> doors = Doors(4);
    base::CancelableContext ctx = c.ctx_deadline > base::Duration(0) ? base::WithTimeout(base::Background(), c.ctx_deadline)
                                                                     : base::WithCancel(base::Background());
    auto [w, ordered] = f.c.access().newWalkCtx(ctx.ctx, "configuration", doors);
    for (const auto& id : c.dark) w->darkNow.insert(id);
    f.now = f.now.Add(c.spent + base::Millisecond);
    f.lines.clear();
    Identity id;
    id.ClientID = "c-1";
    f.c.access().clockSecondWitness(w.get(), {doors[1], doors[2], doors[3]}, id);
    f.c.access().clockSecondWitness(nullptr, doors, id);
    w->done();
    EXPECT_EQ(asked, c.asked.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.asked});
    EXPECT_EQ(f.lines, c.lines);
    ctx.cancel();
  }
}

// The marks of a walk and its race, keys in order.
TEST(DoorWalk, TraceMarks) {
  std::mutex mu;
  std::vector<std::string> out;
  coldtrace::DisableWatchdogForTest();
  coldtrace::ResetForTest();
  coldtrace::SetSink([&](std::string_view l) {
    std::lock_guard<std::mutex> g(mu);
    out.emplace_back(l);
  });
  coldtrace::SetEnabled(true);
  {
    WalkFixture f({}, [](clientSettings& s) {
      s.RaceDisabled = false;
      s.RaceHeadStart = 10 * Millisecond;
      s.DialTimeout = 500 * Millisecond;
    });
    installDialHooks({[](const base::Context&, std::string_view, std::string_view) -> base::Result<base::Conn> {
                        return base::Fail(base::ErrConnRefused);
                      },
                      {},
                      {}});
    auto [w, doors] = f.c.access().newWalkCtx(base::Background(), "configuration", Doors(2));
    ASSERT_TRUE(w->next(doors[0]));
    f.now = f.now.Add(46 * Second);
    EXPECT_FALSE(w->next(doors[1]));
    w->done();
  }
  coldtrace::SetEnabled(false);
  coldtrace::SetSink({});
  auto find = [&](std::string_view what) {
    for (const auto& l : out) {
      if (l.find(what) != std::string::npos) return l;
    }
    return std::string("<missing " + std::string(what) + ">");
  };
  const std::string cohort = find(" race cohort [configuration] ");
  EXPECT_NE(cohort.find(" doors=2 askable=2 concurrency=6 domains=1 budget="), std::string::npos) << cohort;
  EXPECT_TRUE(cohort.ends_with(" headStart=10ms stagger=250ms")) << cohort;
  const std::string launch = find(" probe launch [d0] ");
  EXPECT_TRUE(launch.ends_with(" addr=192.0.2.1 port=443 domain=192.0.2.0/24 n=1")) << launch;
  const std::string verdict = find(" race verdict [configuration] ");
  EXPECT_NE(verdict.find(" winner=none dead=2 elapsedMs="), std::string::npos) << verdict;
  const std::string budget = find(" walk budget [configuration] ");
  EXPECT_NE(budget.find(" doors=2 perDoorRequest="), std::string::npos) << budget;
  EXPECT_NE(budget.find(" raced=true raceWinner=none raceMs="), std::string::npos) << budget;
  const std::string selected = find(" door selected [d");
  EXPECT_NE(selected.find(" n=1 addr=192.0.2."), std::string::npos) << selected;
  EXPECT_NE(selected.find(" connect=400ms request=20s walkLeft=45s"), std::string::npos) << selected;  // dead in the race
  EXPECT_TRUE(find(" walk out-of-budget [configuration] ").ends_with(" unasked=1"));
}

}  // namespace
}  // namespace numir::clientflow
