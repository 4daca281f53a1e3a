#include "mobile/placereturn.h"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/json_codec.h"
#include "internal/base/os.h"
#include "internal/clientladder/memory.h"
#include "internal/serverdir/serverdir.h"
#include "mobile/mobile.h"
#include "mobile/servers.h"
#include "mobile/testutil_test.h"

namespace numir::mobile {
namespace placereturn_test {

using base::Second;

constexpr std::string_view kJitter = "salt-1|place-return";

// Background checks wait here until the test lets them finish with a verdict of its choice.
struct Harness {
  std::shared_ptr<placeReturnState> st = std::make_shared<placeReturnState>();
  std::deque<std::function<void()>> tasks;
  std::string next_verdict = "failed";
  int checks = 0, forgiven = 0;
  std::vector<std::string> lines;
  base::MonoTime t0{base::Hour.ns};

  placeReturnHooks hooks() {
    placeReturnHooks h;
    h.jitterKey = std::string(kJitter);
    h.forgive = [this] {
      ++forgiven;
      return 3;
    };
    h.log = [this](const std::string& l) { lines.push_back(l); };
    h.check = [this] {
      ++checks;
      return next_verdict;
    };
    h.background = [this](std::function<void()> fn) { tasks.push_back(std::move(fn)); };
    return h;
  }
  placeReturnView call(base::Duration at, placeSituation s, std::string state = "fallback") {
    placeReturnView v;
    v.state = state;
    placeReturnStep(st, v, s, t0 + at, hooks());
    return v;
  }
  void finish(std::string verdict) {
    ASSERT_FALSE(tasks.empty());
    next_verdict = std::move(verdict);
    auto fn = std::move(tasks.front());
    tasks.pop_front();
    fn();
  }
};

const placeSituation kAway{"node-b", "wifi:abc", "loc_de_1", false};

int64_t ceilSeconds(double ns) { return static_cast<int64_t>(std::ceil(std::trunc(ns) / 1e9)); }

TEST(PlaceReturnSchedule, ChecksRunOnTheJitteredScheduleOneAtATime) {
  Harness h;
  const double u0 = clientladder::Unit(kJitter, 0), u1 = clientladder::Unit(kJitter, 1);
  auto v = h.call(base::Duration(), kAway);
  EXPECT_EQ(v.checkInS, ceilSeconds(120e9 + 30e9 * u0));
  EXPECT_GE(v.checkInS, 120);
  EXPECT_LE(v.checkInS, 150);
  EXPECT_FALSE(v.checking);

  // A blank context never starts a check, even when it is due.
  auto blank = kAway;
  blank.blank = true;
  v = h.call(200 * Second, blank);
  EXPECT_FALSE(v.checking);
  EXPECT_EQ(v.checkInS, 0);
  EXPECT_TRUE(h.tasks.empty());

  v = h.call(200 * Second, kAway);
  EXPECT_TRUE(v.checking);
  ASSERT_EQ(h.tasks.size(), 1u);
  // While it runs no second check starts.
  v = h.call(400 * Second, kAway);
  EXPECT_TRUE(v.checking);
  EXPECT_EQ(v.checkInS, 0);
  EXPECT_EQ(h.tasks.size(), 1u);

  h.finish("failed");
  v = h.call(201 * Second, kAway);
  EXPECT_FALSE(v.checking);
  EXPECT_FALSE(v.return_);
  EXPECT_EQ(v.checkInS, ceilSeconds(300e9 + 75e9 * u1) - 1);
  EXPECT_EQ(h.forgiven, 0);
}

TEST(PlaceReturnSchedule, AVerdictOfACheckStartedBeforeAResetIsIgnored) {
  Harness h;
  (void)h.call(base::Duration(), kAway);
  ASSERT_TRUE(h.call(200 * Second, kAway).checking);
  // The connection dropped (no live node): the memory is reset.
  auto gone = kAway;
  gone.live.clear();
  auto v = h.call(210 * Second, gone);
  EXPECT_EQ(v.checkInS, 0);
  EXPECT_FALSE(v.checking);
  // The same fallback again is a new situation; the old check ends only now.
  v = h.call(220 * Second, kAway);
  EXPECT_FALSE(v.checking);
  h.finish("available");

  v = h.call(230 * Second, kAway);
  EXPECT_FALSE(v.return_);
  EXPECT_FALSE(v.checking);
  EXPECT_GE(v.checkInS, 110);  // its own first check is not yet due
  EXPECT_EQ(h.forgiven, 0);
}

TEST(PlaceReturnSchedule, ReturnsHoldTheNextCheckLongerEachTimeInARow) {
  Harness h;
  base::Duration now;
  (void)h.call(now, kAway);
  const std::vector<int64_t> holds{900, 1800, 3600, 3600};
  for (size_t i = 0; i < holds.size(); ++i) {
    SCOPED_TRACE(i);
    now += 4000 * Second;  // past any due time and hold
    ASSERT_TRUE(h.call(now, kAway).checking);
    h.finish("available");
    now += Second;
    auto v = h.call(now, kAway);
    EXPECT_TRUE(v.return_);
    EXPECT_EQ(v.checkInS, holds[i]);
    // The connection is still away: the next check waits out the hold from the return.
    v = h.call(now, kAway);
    EXPECT_FALSE(v.return_);
    EXPECT_FALSE(v.checking);
    EXPECT_EQ(v.checkInS, holds[i]);
    v = h.call(now + base::Duration(holds[i] * Second.Nanoseconds() - 1), kAway);
    EXPECT_FALSE(v.checking);
    EXPECT_EQ(v.checkInS, 1);
  }
  EXPECT_EQ(h.forgiven, 4);
  ASSERT_EQ(h.lines.size(), 4u);
  EXPECT_EQ(h.lines[0], "nsf1: the chosen place's door answers again; relocating (holds forgiven: 3)");
}

TEST(PlaceReturnSchedule, OnlyAChangeOfLiveNodeKeepsTheHold) {
  struct Case {
    const char* name;
    placeSituation next;
    bool kept;
  };
  const std::vector<Case> cases{
      {"live node", {"node-c", kAway.key, kAway.place, false}, true},
      {"network", {kAway.live, "cell:xyz", kAway.place, false}, false},
      {"place", {kAway.live, kAway.key, "loc_fr_2", false}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    (void)h.call(base::Duration(), kAway);
    ASSERT_TRUE(h.call(200 * Second, kAway).checking);
    h.finish("available");
    ASSERT_TRUE(h.call(201 * Second, kAway).return_);
    auto v = h.call(202 * Second, c.next);
    EXPECT_FALSE(v.return_);
    if (c.kept) {
      EXPECT_EQ(v.checkInS, 899);
    } else {
      EXPECT_GE(v.checkInS, 120);
      EXPECT_LE(v.checkInS, 150);
    }
  }
}

TEST(PlaceReturnSchedule, AnyStateButFallbackWithALiveNodeResetsTheMemory) {
  for (std::string state : {"auto", "home", "unavailable"}) {
    SCOPED_TRACE(state);
    Harness h;
    (void)h.call(base::Duration(), kAway);
    ASSERT_TRUE(h.call(200 * Second, kAway).checking);
    auto v = h.call(210 * Second, kAway, state);
    EXPECT_EQ(v.state, state);
    EXPECT_EQ(v.checkInS, 0);
    EXPECT_FALSE(v.checking);
    // The schedule starts again.
    h.finish("available");
    v = h.call(220 * Second, kAway);
    EXPECT_FALSE(v.return_);
    EXPECT_FALSE(v.checking);
    EXPECT_GE(v.checkInS, 120);
  }
}

struct CheckRequest {
  base::json::Raw ctx;
  std::vector<std::string> ids;
  std::string reason;
  int64_t budgetMs = 0;
  static auto JsonFields() {
    using base::json::Field;
    return std::tuple{Field("ctx", &CheckRequest::ctx), Field("ids", &CheckRequest::ids),
                      Field("reason", &CheckRequest::reason), Field("budgetMs", &CheckRequest::budgetMs)};
  }
};

// The check's request is one JSON document whatever the place id and the context hold: the
// id is one string, the context one value or a refusal.
TEST(PlaceReturnCheck, TheRequestIsWrittenNotPasted) {
  struct Case {
    const char* what;
    std::string place, ctx;
    bool ok;
    std::string want_ctx;
  };
  const Case cases[] = {
      {"a quote and a backslash in the place id", "loc\"de\\1", R"( {"network":"wifi:abc"} )", true,
       R"({"network":"wifi:abc"})"},
      {"no context is null", "loc_de_1", "  ", true, "null"},
      {"a context that closes the request early", "loc_de_1", R"(null,"ids":["loc_x"]})", false, ""},
      {"a context that is not JSON", "loc_de_1", "wifi:abc", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto req = placeReturnCheckRequest(c.place, c.ctx);
    ASSERT_EQ(req.has_value(), c.ok) << (req ? *req : req.error().message());
    if (!c.ok) continue;
    EXPECT_TRUE(base::json::Valid(*req)) << *req;
    CheckRequest got;
    ASSERT_TRUE(base::json::Unmarshal(*req, got)) << *req;
    EXPECT_EQ(got.ctx.bytes, c.want_ctx);
    EXPECT_EQ(got.ids, std::vector<std::string>{c.place});
    EXPECT_EQ(got.reason, "return");
    EXPECT_EQ(got.budgetMs, 30000);
  }
}

TEST(PlaceReturnView, KeysInOrderAndEmptyFieldsLeftOut) {
  placeReturnView v;
  EXPECT_EQ(encodeJSON(v), R"({"state":"auto","checkInS":0,"return":false})");
  v.state = "fallback";
  v.placeId = "loc_de_1";
  v.placeCountry = "DE";
  v.placeN = 1;
  v.liveCountry = "NL";
  v.liveN = 2;
  v.checkInS = 900;
  v.checking = true;
  v.return_ = true;
  EXPECT_EQ(encodeJSON(v),
            R"({"state":"fallback","placeId":"loc_de_1","placeCountry":"DE","placeN":1,"liveCountry":"NL","liveN":2,)"
            R"("checkInS":900,"checking":true,"return":true})");
}

TEST(PlaceReturnState, OnePerDirectory) {
  auto a = placeReturnStateOf("/state/one");
  EXPECT_EQ(a, placeReturnStateOf("/state/one"));
  EXPECT_NE(a, placeReturnStateOf("/state/two"));
}

// --- selection migration ------------------------------------------------------------------

using testutil::TempDir;

void ChooseManually(const std::string& dir) {
  serverdir::Store store;
  store.Dir = dir;
  serverdir::Selection sel;
  sel.ID = "loc_de_1";
  sel.Country = "DE";
  sel.N = 1;
  ASSERT_TRUE(store.Select(sel, base::Time::FromUnix(1767225600)));
}

std::string SelectedID(const std::string& dir) {
  serverdir::Store store;
  store.Dir = dir;
  return store.Selection().ID;
}

TEST(MigrateSelection, ResetsAManualChoiceOnceUnlessTheDebugFileAsksAgain) {
  TempDir dir;
  base::ManualClock clock(base::Time::FromUnix(1767225600, 700000000));
  auto c = NewClient(dir.path(), nullptr, &clock);
  ChooseManually(dir.path());
  // A running door-check sweep is stopped by the reset.
  auto st = serversStateOf(dir.path());
  auto run = newSweepRun("t=wired", "loc_de_1");
  ASSERT_TRUE(registerSweep(*st, run));

  EXPECT_EQ(c->MigrateSelectionJSON(), R"({"reset":true,"from":"DE","version":1})");
  EXPECT_EQ(SelectedID(dir.path()), "auto");
  EXPECT_EQ(run->scope.ctx.Cause().message(), "servers: the person chose a server");
  finish(*st, run);
  const std::string marker = dir.Join("servers.selection.migrated");
  auto text = base::ReadFile(marker);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"v":1,"at":"2026-01-01T00:00:00Z","from":"DE"})");
  EXPECT_TRUE(testutil::PrivateFile(marker));

  ChooseManually(dir.path());
  EXPECT_EQ(c->MigrateSelectionJSON(), R"({"reset":false,"version":1})");
  EXPECT_EQ(SelectedID(dir.path()), "loc_de_1");

  // The debug file repeats the reset without rewriting the marker, and is taken away.
  clock.Advance(base::Hour);
  ASSERT_TRUE(base::WriteFile(dir.Join("servers.selection.debug"), "", 0600));
  EXPECT_EQ(c->MigrateSelectionJSON(), R"({"reset":true,"from":"DE","version":1})");
  EXPECT_EQ(SelectedID(dir.path()), "auto");
  EXPECT_EQ(base::ReadFile(marker).value_or(""), *text);
  EXPECT_FALSE(base::Stat(dir.Join("servers.selection.debug")));

  // With the choice already automatic it only takes the debug file away.
  ASSERT_TRUE(base::WriteFile(dir.Join("servers.selection.debug"), "", 0600));
  EXPECT_EQ(c->MigrateSelectionJSON(), R"({"reset":false,"version":1})");
  EXPECT_FALSE(base::Stat(dir.Join("servers.selection.debug")));
}

TEST(MigrateSelection, AMarkerThatDoesNotCountIsWrittenAgain) {
  for (std::string bad : {R"({"v":0,"at":"2026-01-01T00:00:00Z"})", "{", R"({"v":1,"at":5})"}) {
    SCOPED_TRACE(bad);
    TempDir dir;
    auto c = NewClient(dir.path(), nullptr);
    ChooseManually(dir.path());
    ASSERT_TRUE(base::WriteFile(dir.Join("servers.selection.migrated"), bad, 0600));
    EXPECT_EQ(c->MigrateSelectionJSON(), R"({"reset":true,"from":"DE","version":1})");
    auto text = base::ReadFile(dir.Join("servers.selection.migrated"));
    ASSERT_TRUE(text);
    EXPECT_TRUE(text->starts_with(R"({"v":1,"at":")")) << *text;
  }
}

TEST(MigrateSelection, AMarkerThatCannotBeWrittenKeepsTheChoice) {
  TempDir dir;
  auto lines = std::make_shared<testutil::Lines>();
  auto c = NewClient(dir.path(), lines);
  ChooseManually(dir.path());
  // A directory in the marker's place: no file can be put there.
  ASSERT_TRUE(base::MkdirAll(dir.Join("servers.selection.migrated/x"), 0700));
  EXPECT_EQ(c->MigrateSelectionJSON(), R"({"reset":false,"version":1})");
  EXPECT_EQ(SelectedID(dir.path()), "loc_de_1");
  ASSERT_FALSE(lines->All().empty());
  EXPECT_TRUE(lines->All().back().starts_with(
      "numir: nsf1: the migration marker could not be written; the stored choice is kept: "))
      << lines->Joined();
}

TEST(MigrateSelection, NoClient) {
  EXPECT_EQ(MigrateSelectionJSONOf(nullptr), R"({"error":{"message":"servers: no client","reason":"error"}})");
}

}  // namespace placereturn_test
}  // namespace numir::mobile
