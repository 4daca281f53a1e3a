#include "mobile/serversview.h"

#include <gtest/gtest.h>

#include <atomic>

#include "internal/base/json.h"
#include "internal/base/os.h"
#include "internal/routecheck/routecheck.h"
#include "internal/serverdir/serverdir.h"
#include "internal/serverstatus/book.h"
#include "mobile/board.h"
#include "mobile/core.h"
#include "mobile/internal.h"
#include "mobile/mobile.h"
#include "mobile/servers.h"
#include "mobile/serversfixture_test.h"
#include "mobile/testutil_test.h"

namespace numir::mobile {
namespace serversview_test {

using base::Hour;
using base::Second;

using testutil::Fixture;
using testutil::kNow;
using testutil::loc;

using testutil::parse;

const std::string kRetiredID = serverdir::DoorID(serverdir::PublicIDKey, "vpn-ams-legacy-1");

TEST(ServersView, NoCatalogueHeldIsAnEmptyListWithTheZeroExpiry) {
  Fixture f;
  EXPECT_EQ(f.c->ServersJSON(),
            R"({"selection":{"id":"auto"},"catalogue":{"held":false,"fresh":false,"expiresAt":"0001-01-01T00:00:00Z",)"
            R"("missing":"no-config"},"locations":[],"status":{"manual":false,"ok":true},)"
            R"("checks":{"running":false,"network":"none"}})");
  f.catalogue_fails = true;
  f.missing = "";
  EXPECT_EQ(f.c->ServersJSON(),
            R"({"selection":{"id":"auto"},"catalogue":{"held":false,"fresh":false,"expiresAt":"0001-01-01T00:00:00Z"},)"
            R"("locations":[],"status":{"manual":false,"ok":true},"checks":{"running":false,"network":"none"}})");
  EXPECT_EQ(ServersViewJSONOf(nullptr, ""), R"({"error":{"message":"servers: no client","reason":"error"}})");
}

TEST(ServersView, RowsAreSortedRetiredOnesLeftOutAndTheEmptyContextLeavesThemUnchecked) {
  Fixture f;
  f.catalogue({loc("loc_de2", "DE", 2, {"n-de-2"}, true, "Berlin"), loc("loc_at1", "AT", 1, {"n-at-1"}),
               loc(kRetiredID, "NL", 0, {"n-nl"}), loc("loc_vie", "AT", 3, {"cp-issuer-vie-1"}),
               loc("loc_de1", "DE", 1, {"n-de-1"}, false)});
  f.issued["n-de-2"] = {{"n-de-2", "k1", ""}};
  EXPECT_EQ(f.c->ServersJSON(),
            R"({"selection":{"id":"auto"},"catalogue":{"held":true,"fresh":true,"revision":7,)"
            R"("expiresAt":"2026-01-02T00:00:00Z"},"locations":[)"
            R"({"id":"loc_at1","country":"AT","n":1,"available":true,"status":"unchecked"},)"
            R"({"id":"loc_de1","country":"DE","n":1,"available":false,"status":"no-route","noPath":true},)"
            R"({"id":"loc_de2","country":"DE","city":"Berlin","n":2,"available":true,"status":"unchecked"}],)"
            R"("status":{"manual":false,"ok":true},"checks":{"running":false,"network":"none"}})");
}

TEST(ServersView, TheCatalogueIsListedUpToSevenDaysPastItsExpiry) {
  struct Case {
    base::Duration after_expiry;
    bool fresh;
    size_t rows;
  };
  for (const Case& k : {Case{-Hour, true, 1}, Case{Hour, false, 1}, Case{7 * 24 * Hour, false, 1},
                        Case{7 * 24 * Hour + Second, false, 0}}) {
    Fixture f;
    f.catalogue({loc("loc_at1", "AT", 1, {"n-at-1"})}, kNow.Add(-k.after_expiry));
    auto v = f.view();
    EXPECT_TRUE(v.catalogue.held);
    EXPECT_EQ(v.catalogue.fresh, k.fresh) << k.after_expiry.String();
    EXPECT_EQ(v.locations.size(), k.rows) << k.after_expiry.String();
  }
}

TEST(ServersView, TheSelectionFollowsThePlaceConstraint) {
  Fixture f;
  f.catalogue({loc("loc_at1", "AT", 1, {"n-at-1"}, true, "Vienna"), loc("loc_de1", "DE", 1, {"n-de-1"}, false)});
  // Honoured: the constraint's location, which the catalogue names in full.
  f.choose(R"({"id":"loc_at1","country":"AT","at":"2025-12-01T00:00:00Z"})");
  auto v = parse(f.c->ServersJSON());
  EXPECT_EQ(v["selection"].text, R"({"id":"loc_at1","country":"AT","city":"Vienna","n":1})");
  EXPECT_EQ(v["status"].text, R"({"manual":true,"ok":true})");
  // Not honourable: the stored choice, with the reason.
  f.choose(R"({"id":"loc_de1","country":"DE","city":"Bonn","at":"2025-12-01T00:00:00Z"})");
  v = parse(f.c->ServersJSON());
  EXPECT_EQ(v["selection"].text, R"({"id":"loc_de1","country":"DE","city":"Bonn"})");
  EXPECT_EQ(v["status"].text, R"({"manual":true,"ok":false,"reason":"server-location-unavailable"})");
  // A stored manual choice the constraint does not treat as manual reads as automatic.
  f.constraint_fn = [](base::Time) { return serverdir::Constraint{}; };
  v = parse(f.c->ServersJSON());
  EXPECT_EQ(v["selection"].text, R"({"id":"auto"})");
  EXPECT_EQ(v["status"].text, R"({"manual":false,"ok":true})");
}

TEST(ServersSelect, RefusalsComeInOrderAfterTheSweepIsStopped) {
  Fixture f;
  f.catalogue({loc("loc_at1", "AT", 1, {"n-at-1"}), loc("loc_de1", "DE", 1, {"n-de-1"}, false)});
  f.choose(R"({"id":"loc_at1","country":"AT","at":"2025-12-01T00:00:00Z"})");
  struct Case {
    std::string id;
    bool catalogue;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {kRetiredID, false, "server-location-gone"},      // before the catalogue is even asked
      {"loc_at1", false, "server-catalogue-unavailable"},
      {"loc_xx", true, "server-location-gone"},
      {" loc_de1 ", true, "server-location-unavailable"},
  };
  auto held = f.cat;
  for (const Case& k : cases) {
    auto st = serversStateOf(f.tmp.path());
    auto run = newSweepRun("t=wired", "loc_at1");
    ASSERT_TRUE(registerSweep(*st, run));
    if (!k.catalogue) f.cat.reset();
    auto v = parse(f.c->SelectServerJSON(k.id));
    f.cat = held;
    EXPECT_EQ(v["error"]["reason"].text, k.reason) << k.id;
    EXPECT_EQ(run->scope.ctx.Cause().message(), kPersonChose) << k.id;
    EXPECT_TRUE(superseded(*run));
    finish(*st, run);
    EXPECT_EQ(f.storedID(), "loc_at1") << k.id;
  }
  // A catalogue past use is unavailable too.
  f.catalogue({loc("loc_at1", "AT", 1, {"n-at-1"})}, kNow.Add(-8 * 24 * Hour));
  EXPECT_EQ(parse(f.c->SelectServerJSON("loc_at1"))["error"]["message"].text,
            "the list of locations is not available; refresh it first");
}

TEST(ServersSelect, StoresTheLocationOrTheAutomaticChoice) {
  Fixture f;
  f.catalogue({loc("loc_at1", "AT", 1, {"n-at-1"}, true, "Vienna")});
  auto v = parse(f.c->SelectServerJSON("loc_at1"));
  EXPECT_EQ(v["selection"]["id"].text, "loc_at1");
  auto sel = serverdir::Store{f.tmp.path(), nullptr, ""}.Selection();
  EXPECT_EQ(sel.Country, "AT");
  EXPECT_EQ(sel.City, "Vienna");
  EXPECT_EQ(sel.N, 1);
  for (std::string_view id : {" auto ", ""}) {
    ASSERT_TRUE(parse(f.c->SelectServerJSON("loc_at1"))["error"].absent());
    v = parse(f.c->SelectServerJSON(id));
    EXPECT_TRUE(v["error"].absent());
    EXPECT_EQ(f.storedID(), "auto") << "'" << id << "'";
    EXPECT_EQ(v["selection"].text, R"({"id":"auto"})");
  }
  // A location id the store refuses is answered as the store's error.
  f.catalogue({loc("bad-id", "AT", 1, {"n-at-1"})});
  v = parse(f.c->SelectServerJSON("bad-id"));
  EXPECT_NE(v["error"]["message"].text.find("is not a location id"), std::string::npos);
}

TEST(ServersLive, WhereTheLiveNodeStandsAgainstTheChoice) {
  Fixture f;
  f.catalogue({loc("loc_at1", "AT", 1, {"n-at-1", "n-at-2"}, true, "Vienna"), loc("loc_de1", "DE", 0, {"n-de-1"}),
               loc(kRetiredID, "NL", 0, {"n-nl"}), loc("loc_old", "FR", 0, {"vpn-waw-legacy-1"})});
  EXPECT_EQ(f.c->LiveServerJSON("n-at-2"),
            R"({"known":true,"id":"loc_at1","country":"AT","city":"Vienna","n":1,"manual":false,"honoured":true})");
  for (std::string_view node : {"", "n-nl", "vpn-waw-legacy-1", "n-unknown"})
    EXPECT_EQ(f.c->LiveServerJSON(node), R"({"known":false,"manual":false,"honoured":true})") << node;

  f.choose(R"({"id":"loc_at1","country":"AT","at":"2025-12-01T00:00:00Z"})");
  struct Case {
    std::string node;
    bool leads;
    std::string state;
  };
  for (const Case& k : {Case{"n-at-1", false, "home"}, Case{"n-de-1", true, "fallback"},
                        Case{"", true, "fallback"}, Case{"n-de-1", false, "unavailable"}}) {
    f.leads = k.leads;
    auto v = parse(f.c->LiveServerJSON(k.node));
    EXPECT_EQ(v["placeState"].text, k.state) << k.node;
    EXPECT_EQ(v["honoured"].text, k.state == "home" ? "true" : "false") << k.node;
    EXPECT_EQ(v["manual"].text, "true");
    EXPECT_EQ(v["placeId"].text, "loc_at1");
    EXPECT_EQ(v["placeN"].text, "1");
  }
  // A choice that cannot be honoured never falls back, whatever the ladder holds.
  f.leads = true;
  f.choose(R"({"id":"loc_gone","country":"AT","at":"2025-12-01T00:00:00Z"})");
  EXPECT_EQ(parse(f.c->LiveServerJSON("n-de-1"))["placeState"].text, "unavailable");
}

TEST(ServersRefresh, FailuresShowInTheViewAndNotServedPausesQuietly) {
  Fixture f;
  const std::string marker = f.tmp.Join(kNotServedFile);
  struct Case {
    base::Error err;
    std::string reason;  // empty: no refreshError
  };
  const std::vector<Case> cases = {
      {base::NewError("door: timeout"), "servers-refresh-failed"},
      {base::Errorf("%w: after re-enrolment", core::ErrNotRegistered()), "not-registered"},
      {base::Error(), ""},
  };
  for (const Case& k : cases) {
    ASSERT_TRUE(base::WriteFile(marker, "{}", 0600));  // an unreadable marker does not pause
    f.fetch_err = k.err;
    auto v = parse(f.c->RefreshServersJSON());
    if (k.reason.empty()) {
      EXPECT_TRUE(v["refreshError"].absent());
      EXPECT_FALSE(base::ReadFile(marker));
    } else {
      EXPECT_EQ(v["refreshError"]["reason"].text, k.reason);
      EXPECT_EQ(v["refreshError"]["message"].text, k.err.message());
    }
  }
  // Not served: the pause starts, nothing is reported, and the next refresh asks nobody.
  f.fetch_err = core::ErrNoIssuer();
  auto v = parse(f.c->RefreshServersJSON());
  EXPECT_TRUE(v["refreshError"].absent());
  EXPECT_EQ(v["locations"].text, "[]");
  const int asked = f.fetches;
  f.fetch_err = base::NewError("door: timeout");
  f.clock.Advance(Hour);
  v = parse(f.c->RefreshServersJSON());
  EXPECT_TRUE(v["refreshError"].absent());
  EXPECT_EQ(f.fetches, asked);
}

constexpr std::string_view kHomeWifi =
    R"({"facts":{"transport":"wifi","ssid":"home","bssid":"00:11:22:33:44:55","hasV4":true},"netId":"att-1",)"
    R"("validated":true,"phase":")";

std::string homeCtx(std::string phase, std::string live = "") {
  return std::string(kHomeWifi) + phase + R"(","liveNode":")" + live + R"("})";
}

// A book whose context for key holds one door record and spend entries.
void writeBook(Fixture& f, const std::string& key, const std::string& door, serverstatus::Door rec, int spends = 0,
               bool cell = false) {
  serverstatus::Book book;
  auto& ctx = book.Contexts[key];
  ctx.Since = ctx.Seen = kNow.UnixMilli() - 60000;
  if (!door.empty()) ctx.Doors[door] = rec;
  for (int i = 0; i < spends; ++i) book.Spent.push_back({kNow.UnixMilli() - 60000 - i, cell});
  ASSERT_TRUE(base::WriteFile(f.tmp.Join(serverstatus::kBookFile), book.Marshal(), 0600));
}

std::string keyOf(Fixture& f, std::string_view ctx) {
  auto [sc, empty] = parseServersCtx(ctx);
  return f.c->board(kNow, empty, sc).key;
}

struct BoardTest : ::testing::Test {
  static void SetUpTestSuite() { routecheck::Register(); }
  Fixture f;
  void SetUp() override {
    f.catalogue({loc("loc_at1", "AT", 1, {"n-at-0", "n-at-1"}), loc("loc_de1", "DE", 1, {"n-de-1"}),
                 loc("loc_fr1", "FR", 1, {"n-fr-1"})});
    f.issued["n-at-1"] = {{"n-at-1", "k-at", ""}};
    f.issued["n-de-1"] = {{"n-de-1", "k-de", ""}};
  }
  std::map<std::string, std::string> statuses(std::string_view ctx) {
    std::map<std::string, std::string> out;
    for (const auto& r : f.view(ctx).locations) {
      std::string word = r.status;
      if (r.stale) word += "+stale";
      if (r.inFlight) word += "+inFlight";
      if (r.ageSec) word += "+" + std::to_string(r.ageSec) + "s";
      out[r.id] = word;
    }
    return out;
  }
};

TEST_F(BoardTest, RecordedEvidenceTheLiveDoorAndUncheckedDoors) {
  const std::string ctx = homeCtx("off");
  serverstatus::Door ok;
  ok.OKAt = kNow.UnixMilli() - 300;
  ok.Seen = ok.OKAt;
  writeBook(f, keyOf(f, ctx), "n-at-1", ok);
  // The door of a location is its first node with an issued rung; a location without one
  // has nothing to check.
  EXPECT_EQ(statuses(ctx), (std::map<std::string, std::string>{
                               {"loc_at1", "available+1s"}, {"loc_de1", "checking"}, {"loc_fr1", "unchecked"}}));
  // The empty context reads no evidence at all.
  EXPECT_EQ(statuses(""), (std::map<std::string, std::string>{
                              {"loc_at1", "unchecked"}, {"loc_de1", "unchecked"}, {"loc_fr1", "unchecked"}}));
  // Connected through a door; a location merely listing the live node is not connected.
  auto rows = statuses(homeCtx("connected", "n-de-1"));
  EXPECT_EQ(rows["loc_de1"], "connected");
  rows = statuses(homeCtx("connected", "n-at-0"));
  EXPECT_NE(rows["loc_at1"], "connected");
  rows = statuses(homeCtx("moving", "n-de-1"));
  EXPECT_NE(rows["loc_de1"], "connected");
}

TEST_F(BoardTest, UnvalidatedAndAbsentNetworksStartNoChecks) {
  auto v = f.view(R"({"facts":{"transport":"wifi","ssid":"home","hasV4":true},"netId":"att-1","phase":"off"})");
  EXPECT_EQ(v.checks.network, "unvalidated");
  v = f.view(R"({"facts":{"transport":"none"},"netId":"att-1","validated":true,"phase":"moving"})");
  EXPECT_EQ(v.checks.network, "none");
  for (const auto& r : v.locations) EXPECT_EQ(r.status, "unchecked") << r.id;
}

TEST_F(BoardTest, ASweepOfThisNetworkShowsItsDoorsInFlight) {
  const std::string ctx = homeCtx("off");
  const std::string key = keyOf(f, ctx);
  struct Case {
    std::string key, live;
    bool cancel;
    bool shown;
  };
  for (const Case& k : {Case{key, "", false, true}, Case{key + "x", "", false, false}, Case{key, "n-fr-1", false, false},
                        Case{key, "", true, false}}) {
    auto st = serversStateOf(f.tmp.path());
    auto run = newSweepRun(k.key, "auto");
    run->phase = "off";
    run->live = k.live;
    run->queued = {"n-de-1"};
    run->running = {"n-at-1"};
    ASSERT_TRUE(registerSweep(*st, run));
    if (k.cancel) run->cancel(kPersonChose);
    auto v = f.view(ctx);
    finish(*st, run);
    EXPECT_TRUE(v.checks.running);
    for (const auto& r : v.locations) {
      const bool want = r.id != "loc_fr1" && k.shown;
      EXPECT_EQ(r.inFlight, want) << r.id << " " << k.key << " " << k.live;
    }
  }
}

TEST_F(BoardTest, GuardedProvisionalResultsShowOnlyWhenOK) {
  const std::string ctx = homeCtx("off");
  const std::string key = keyOf(f, ctx);
  auto result = [](std::string door, std::string key, std::string outcome) {
    routecheck::Result r;
    r.Door = std::move(door);
    r.Key = std::move(key);
    r.Family = "awg";
    r.Outcome = std::move(outcome);
    return r;
  };
  // One earlier failure 20 s ago: a second one now confirms the door as not responding.
  serverstatus::Door failing;
  failing.Fails = 1;
  failing.FirstFailAt = failing.FailAt = failing.Seen = kNow.UnixMilli() - 20000;
  failing.FailKind = "no-answer";
  writeBook(f, key, "n-de-1", failing);
  for (bool guarded : {true, false}) {
    auto st = serversStateOf(f.tmp.path());
    auto run = newSweepRun(key, "auto");
    run->phase = "off";
    run->guarded = guarded;
    run->prov["n-at-1"] = doorResult{{result("n-at-1", "k-at", "ok")}, kNow.UnixMilli() - 2000, {"awg"}};
    run->prov["n-de-1"] = doorResult{{result("n-de-1", "k-de", "no-answer")}, kNow.UnixMilli() - 2000, {"awg"}};
    ASSERT_TRUE(registerSweep(*st, run));
    auto rows = statuses(ctx);
    finish(*st, run);
    EXPECT_EQ(rows["loc_at1"], "available+2s") << guarded;
    EXPECT_EQ(rows["loc_de1"], guarded ? "checking" : "not-responding+2s") << guarded;
  }
  // The board never writes the book.
  serverstatus::Book book = serverstatus::Parse(*base::ReadFile(f.tmp.Join(serverstatus::kBookFile)));
  EXPECT_EQ(book.Contexts[key].Doors["n-de-1"], failing);
  EXPECT_FALSE(book.Contexts[key].Doors.contains("n-at-1"));
}

TEST_F(BoardTest, TheHourlyCeilingCountsChecksOfTheSameKindOfNetwork) {
  const std::string wifi = homeCtx("off");
  const std::string cell =
      R"({"facts":{"transport":"cellular","operator":"26201","hasV4":true},"netId":"c-1","validated":true})";
  struct Case {
    std::string ctx;
    int spends;
    bool cell_spends;
    bool ceiling;
  };
  for (const Case& k : {Case{wifi, 80, false, true}, Case{wifi, 79, false, false}, Case{wifi, 80, true, false},
                        Case{cell, 40, true, true}, Case{cell, 39, true, false}, Case{cell, 80, false, false}}) {
    writeBook(f, "t=other", "", {}, k.spends, k.cell_spends);
    auto [sc, empty] = parseServersCtx(k.ctx);
    EXPECT_EQ(f.c->board(kNow, empty, sc).ceiling, k.ceiling) << k.ctx << " " << k.spends << " " << k.cell_spends;
  }
}

// A book that cannot be read (here a folder where the file goes) is unknown: no spend of the
// hour's allowance is taken on the strength of an empty book.
TEST_F(BoardTest, AnUnreadableBookSpendsNothing) {
  auto [sc, empty] = parseServersCtx(homeCtx("off"));
  EXPECT_FALSE(f.c->board(kNow, empty, sc).ceiling);
  ASSERT_TRUE(base::MkdirAll(f.tmp.Join(serverstatus::kBookFile), 0700));
  EXPECT_TRUE(f.c->board(kNow, empty, sc).ceiling);
}

TEST(BoardRungs, RelayRungsKeepOffTheLiveAndTheChosenDoors) {
  routecheck::Register();
  routecheck::Env env;
  env.Reserved = {"n-at-1"};
  EXPECT_EQ(canVerdictRung({"n-at-1", "k", "ntls", ""}, env).why, "selected-door");
  EXPECT_TRUE(canVerdictRung({"n-de-1", "k", "ntls", ""}, env).admitted);
  env.TunnelUp = true;
  EXPECT_EQ(canVerdictRung({"n-de-1", "k", "ntls", ""}, env).why, "live-door-unknown");
  env.LiveDoor = "n-de-1";
  EXPECT_EQ(canVerdictRung({"n-de-1", "k", "ntls", ""}, env).why, "live-door");
  // Another door, through the live tunnel unless its sockets are protected.
  EXPECT_EQ(canVerdictRung({"n-fr-1", "k", "ntls", ""}, env).why, "unprotected");
  env.Protect = [](int64_t) { return base::Ok(); };
  EXPECT_TRUE(canVerdictRung({"n-fr-1", "k", "ntls", ""}, env).admitted);
  env.Protect = nullptr;
  env.LightOnly = true;
  EXPECT_TRUE(canVerdictRung({"n-at-1", "k", "ntls", ""}, env).admitted);
  EXPECT_EQ(canVerdictRung({"n-at-1", "k", "nope", ""}, env).why, "no-method");

  EXPECT_EQ(rungDoor("n-1/k"), "n-1");
  EXPECT_EQ(rungDoor("n-1"), "n-1");
  EXPECT_EQ(rungDoor("/n-1/k"), "n-1/k");
}

TEST(BoardRungs, CarryAndNoDataFromThePlannerView) {
  pathplan::NetView view;
  view.LKG = "n-1/k1";
  view.LKGAt = 5000;
  view.LKGEpoch = "ep";
  EXPECT_EQ(carryOn("n-1", "ep", view), 5000);
  EXPECT_EQ(carryOn("n-2", "ep", view), 0);
  EXPECT_EQ(carryOn("n-1", "other", view), 0);
  EXPECT_EQ(carryOn("n-1", "", view), 0);

  const base::Time now = base::Time::FromUnixMilli(10000);
  const std::vector<clientflow::IssuedRung> rungs = {{"n-1", "k1", ""}, {"n-1", "k2", ""}};
  view.Holds["n-1/k1"] = {20000, 6000, 1, "payload_stall", "ep", {}, 0};
  view.Holds["n-1/k2"] = {20000, 7000, 1, "died_after_commit:eof", "ep", {}, 0};
  EXPECT_EQ(noDataOn("n-1", rungs, "ep", view, now), std::make_pair(true, int64_t{7000}));
  struct Case {
    std::string what;
    std::function<void(pathplan::HoldView&)> change;
  };
  for (const Case& k : std::vector<Case>{
           {"another epoch", [](auto& h) { h.Epoch = "x"; }},
           {"ended", [](auto& h) { h.Until = 10000; }},
           {"another reason", [](auto& h) { h.Why = "handshake_timeout"; }},
           {"before the carry", [](auto& h) { h.LastFail = 4000; }},
       }) {
    auto v = view;
    k.change(v.Holds["n-1/k2"]);
    EXPECT_EQ(noDataOn("n-1", rungs, "ep", v, now), std::make_pair(false, int64_t{0})) << k.what;
  }
  auto v = view;
  v.Holds.erase("n-1/k2");
  EXPECT_FALSE(noDataOn("n-1", rungs, "ep", v, now).first);
  EXPECT_FALSE(noDataOn("n-1", {}, "ep", view, now).first);
}

}  // namespace serversview_test
}  // namespace numir::mobile
