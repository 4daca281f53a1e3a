#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>

#include "internal/base/json.h"
#include "internal/serverstatus/book.h"
#include "mobile/placereturn.h"
#include "internal/serverstatus/sweep.h"
#include "mobile/serversfixture_test.h"
#include "mobile/sweepclock_test.h"

namespace numir::mobile {
namespace sweep_test {

using base::Second;
using testutil::Fixture;
using testutil::kNow;
using testutil::loc;

using testutil::parse;

constexpr std::string_view kWifi =
    R"({"facts":{"transport":"wifi","ssid":"home","bssid":"00:11:22:33:44:55","hasV4":true},"netId":"att-1",)"
    R"("validated":true,"phase":"off"})";

std::string request(std::string_view reason, std::string_view ctx = kWifi, std::string ids = "") {
  std::string out = R"({"reason":")" + std::string(reason) + "\"";
  if (!ctx.empty()) out += R"(,"ctx":)" + std::string(ctx);
  if (!ids.empty()) out += R"(,"ids":)" + ids;
  return out + "}";
}

// Six locations with one door each; the checks answer by door and note how many run at once.
struct SweepFixture {
  testutil::SweepClockScope sweep_clock{kNow};
  Fixture f{[this](serversSeam& s) { sweepSeam(s); }};
  std::map<std::string, std::string> outcome;  // door -> outcome; "ok" when absent
  std::mutex mu;
  std::condition_variable cv;
  int inflight = 0, most = 0, started = 0, wait_for = 0;
  std::vector<std::string> checked;
  std::vector<std::pair<bool, bool>> width_asked;
  std::function<void(const std::string& door)> during;
  bool hang = false;  // checks wait for the end of the sweep
  std::string carrier;  // of every door's profile; "" is awg
  std::vector<bool> protects;  // whether each check was given a protect hook

  SweepFixture() {
    routecheck::Register();
    std::vector<serverdir::Location> locs;
    for (int i = 1; i <= 6; ++i) {
      const std::string n = std::to_string(i);
      locs.push_back(loc("loc_" + n, "DE", i, {"n-" + n}));
      f.issued["n-" + n] = {{"n-" + n, "k-" + n, ""}};
    }
    locs.push_back(loc("loc_off", "FR", 0, {"n-off"}, false));
    f.issued["n-off"] = {{"n-off", "k-off", ""}};
    f.catalogue(locs);
  }
  void sweepSeam(serversSeam& s) {
    s.offline = [](const base::Context&) -> base::Result<clientflow::Accepted> { return clientflow::Accepted{}; };
    s.profiles = [this](const clientflow::Accepted&, std::string_view door)
        -> base::Result<std::vector<clientflow::Profile>> {
      clientflow::Profile p;
      p.TransportID = "k-" + std::string(door.substr(2));
      p.Carrier = carrier;
      p.HandshakeBudgetMs = 5000;
      p.FirstHopAddrs = 1;
      clientflow::Profile settling = p;
      settling.TransportID = "k-settling";
      settling.PeerSettling = true;
      return std::vector<clientflow::Profile>{settling, p};
    };
    s.check = [this](const base::Context& ctx, const routecheck::Rung& r, const routecheck::Env& e) {
      if (hang) {
        {
          std::lock_guard g(mu);
          ++started;
          cv.notify_all();
        }
        (void)base::Wait(ctx);
        routecheck::Result res;
        res.Outcome = "no-answer";
        return res;
      }
      std::unique_lock lk(mu);
      checked.push_back(r.Door + "/" + r.Key);
      protects.push_back(bool(e.Protect));
      ++inflight;
      ++started;
      most = std::max(most, inflight);
      cv.notify_all();
      // The first doors wait for each other, so that the width is filled before any ends.
      cv.wait_for(lk, std::chrono::seconds(20), [this] { return started >= wait_for; });
      --inflight;
      lk.unlock();
      if (during) during(r.Door);
      routecheck::Result res;
      auto it = outcome.find(r.Door);
      res.Outcome = it == outcome.end() ? "ok" : it->second;
      return res;
    };
    s.concurrent = [this](bool cell, bool light) {
      width_asked.emplace_back(cell, light);
      return serverstatus::ConcurrentFor(cell, light);
    };
    s.sleep = [this](const base::Context&, base::Duration d) {
      sweep_clock.clock->Advance(d);
      f.clock.Advance(d);
    };
  }
  serversView run(const std::string& req) { return Fixture::decode(f.c->CheckServersJSON(req)); }
  serverstatus::Book book() {
    auto text = base::ReadFile(f.tmp.Join(serverstatus::kBookFile));
    return text ? serverstatus::Parse(*text) : serverstatus::Book{};
  }
};

TEST(ServersSweep, RequestsThatAreNotChecks) {
  SweepFixture s;
  struct Case {
    std::string req, error;
  };
  for (const Case& k : {Case{"{", "servers check request: "},
                        Case{R"({"reason":"refresh"})",
                             R"(servers check request: reason \"refresh\" is not one of enter, network, user, ttl, confirm, return)"}}) {
    const std::string out = s.f.c->CheckServersJSON(k.req);
    EXPECT_NE(out.find(R"({"error":{"message":")" + k.error), std::string::npos) << out;
  }
  EXPECT_EQ(CheckServersJSONOf(nullptr, "{}"), R"({"error":{"message":"servers: no client","reason":"error"}})");
  // No network: the view with its refusal, and nothing checked or written.
  auto v = s.run(request("user", ""));
  EXPECT_EQ(v.checks.refused, "no-network");
  EXPECT_TRUE(s.checked.empty());
  EXPECT_FALSE(base::ReadFile(s.f.tmp.Join(serverstatus::kBookFile)));
  EXPECT_EQ(v.locations.size(), 7u);
  v = s.run(request("user", R"({"facts":{"transport":"wifi"},"netId":"a","phase":"moving"})"));
  EXPECT_EQ(v.checks.refused, "moving");
}

TEST(ServersSweep, AUserSweepChecksEveryDoorFourAtATimeAndRecordsThem) {
  SweepFixture s;
  s.wait_for = 4;
  s.outcome["n-2"] = "no-answer";
  s.outcome["n-5"] = "unsupported";
  auto v = s.run(request("user"));
  EXPECT_EQ(v.checks.refused, "");
  EXPECT_FALSE(v.checks.running);
  EXPECT_EQ(s.most, 4);
  EXPECT_EQ(s.checked.size(), 6u);  // never the settling profile, never the unavailable location
  for (const auto& c : s.checked) {
    const std::string d = c.substr(2, 1);
    EXPECT_EQ(c, "n-" + d + "/k-" + d);
  }
  EXPECT_EQ(s.width_asked, (std::vector<std::pair<bool, bool>>{{false, false}}));

  std::map<std::string, std::string> words;
  for (const auto& r : v.locations) words[r.id] = r.status;
  EXPECT_EQ(words["loc_1"], "available");
  EXPECT_EQ(words["loc_off"], "no-route");
  serverstatus::Book book = s.book();
  EXPECT_EQ(book.Spent.size(), 5u);  // the unsupported door spends nothing
  ASSERT_EQ(book.Contexts.size(), 1u);
  const serverstatus::Context& ctx = book.Contexts.begin()->second;
  EXPECT_EQ(ctx.LastUser, kNow.UnixMilli());
  EXPECT_EQ(ctx.Doors.at("n-2").Fails, 1);
  EXPECT_GT(ctx.Doors.at("n-1").OKAt, 0);
}

TEST(ServersSweep, NamedLocationsAndABusyDirectory) {
  SweepFixture s;
  // An unavailable location offers no door: nothing is checked and nothing refused.
  auto v = s.run(request("return", kWifi, R"(["loc_off"])"));
  EXPECT_EQ(v.checks.refused, "");
  EXPECT_TRUE(s.checked.empty());
  v = s.run(request("return", kWifi, R"(["loc_3"])"));
  EXPECT_EQ(s.checked, (std::vector<std::string>{"n-3/k-3"}));

  // Another sweep of an open screen holds the directory.
  auto [sc, empty] = parseServersCtx(kWifi);
  auto st = serversStateOf(s.f.tmp.path());
  auto other = begin(*st, s.f.c->board(kNow, false, sc).key, "auto", 30 * Second, true, 0, sc).run;
  ASSERT_TRUE(other);
  v = s.run(request("user"));
  EXPECT_EQ(v.checks.refused, "busy");
  EXPECT_TRUE(v.checks.running);
  finish(*st, other);
}

TEST(ServersSweep, ASweepSupersededWhileCheckingRecordsOnlyItsSpends) {
  SweepFixture s;
  s.during = [&](const std::string& door) {
    if (door == "n-1") (void)s.f.c->SelectServerJSON("loc_1");
  };
  auto v = s.run(request("user"));
  EXPECT_EQ(v.checks.refused, "moving");
  serverstatus::Book book = s.book();
  EXPECT_FALSE(book.Spent.empty());
  EXPECT_TRUE(book.Contexts.empty());
  EXPECT_NE(s.f.lines->Joined().find(
                "servers: check the tunnel, the network or the choice changed during the sweep: not recorded"),
            std::string::npos);
}

// A protector that protects every socket while the host's tunnel is up.
class UpProtector : public ControlProtector {
 public:
  std::string ProtectControl(int64_t) override { return ""; }
  bool TunnelActive() override { return true; }
};

TEST(ServersSweep, WhileTheTunnelIsUpOnlyChecksWhoseSocketsAreProtectedRun) {
  // Connected through n-6: a check of another door would leave through that tunnel unless
  // the host's protector keeps its sockets out of it.
  constexpr std::string_view kConnected =
      R"({"facts":{"transport":"wifi","ssid":"home","bssid":"00:11:22:33:44:55","hasV4":true},"netId":"att-1",)"
      R"("validated":true,"phase":"connected","liveNode":"n-6"})";
  const std::vector<std::string> others = {"n-1/k-1", "n-2/k-2", "n-3/k-3", "n-4/k-4", "n-5/k-5"};
  struct Case {
    std::string carrier;
    bool protector;
    std::vector<std::string> checked;
  };
  for (const Case& k : {Case{"", false, {}}, Case{"ntls", false, {}}, Case{"", true, others},
                        Case{"ntls", true, others}}) {
    SweepFixture s;
    s.carrier = k.carrier;
    for (auto& [door, rungs] : s.f.issued)
      for (auto& r : rungs) r.Carrier = k.carrier;
    if (k.protector) s.f.c->SetControlProtector(std::make_shared<UpProtector>());
    auto v = s.run(request("user", kConnected));
    s.f.c->SetControlProtector(nullptr);
    const std::string what = (k.carrier.empty() ? "awg" : k.carrier) + (k.protector ? " protected" : " unprotected");
    EXPECT_EQ(v.checks.refused, "") << what;
    std::vector<std::string> got = s.checked;
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, k.checked) << what;
    for (bool p : s.protects) EXPECT_TRUE(p) << what << ": a check ran without the protect hook";
  }
}

// Polls, in bounded real time, until the place's background check has ended.
bool checkEnded(const std::string& dir) {
  auto st = placeReturnStateOf(dir);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < end) {
    {
      std::lock_guard g(st->mu);
      if (!st->checking) return true;
    }
    std::this_thread::yield();
  }
  return false;
}

TEST(PlaceReturnFlow, AFallbackChecksThePlaceAndReturnsWhenItAnswers) {
  SweepFixture s;
  s.f.leads = true;
  ASSERT_EQ(parse(s.f.c->SelectServerJSON("loc_1"))["error"].text, "");
  const std::string ctx(kWifi);
  auto v = parse(s.f.c->PlaceReturnJSON("n-2", ctx));
  EXPECT_EQ(v["state"].text, "fallback");
  EXPECT_EQ(v["placeId"].text, "loc_1");
  EXPECT_EQ(v["liveN"].text, "2");
  EXPECT_TRUE(v["return"].absent() || v["return"].text == "false");
  // A node of the place is home; no location constraint at all is automatic.
  EXPECT_EQ(parse(s.f.c->PlaceReturnJSON("n-1", ctx))["state"].text, "home");

  (void)s.f.c->PlaceReturnJSON("n-2", ctx);
  s.f.clock.Advance(151 * Second);
  v = parse(s.f.c->PlaceReturnJSON("n-2", ctx));
  EXPECT_EQ(v["checking"].text, "true");
  ASSERT_TRUE(checkEnded(s.f.tmp.path()));
  EXPECT_EQ(s.checked, (std::vector<std::string>{"n-1/k-1"}));
  v = parse(s.f.c->PlaceReturnJSON("n-2", ctx));
  EXPECT_EQ(v["return"].text, "true");
  EXPECT_EQ(v["checkInS"].text, "900");
  EXPECT_NE(s.f.lines->Joined().find("nsf1: the chosen place's door answers again; relocating (holds forgiven: 0)"),
            std::string::npos);
  EXPECT_EQ(PlaceReturnJSONOf(nullptr, "", ""), R"({"error":{"message":"servers: no client","reason":"error"}})");
}

TEST(PlaceReturnFlow, TheBackgroundCheckEndsWithItsSweepsBudget) {
  SweepFixture s;
  s.f.leads = true;
  s.hang = true;
  ASSERT_EQ(parse(s.f.c->SelectServerJSON("loc_1"))["error"].text, "");
  const std::string ctx(kWifi);
  (void)s.f.c->PlaceReturnJSON("n-2", ctx);
  s.f.clock.Advance(151 * Second);
  ASSERT_EQ(parse(s.f.c->PlaceReturnJSON("n-2", ctx))["checking"].text, "true");
  {
    std::unique_lock lk(s.mu);
    ASSERT_TRUE(s.cv.wait_for(lk, std::chrono::seconds(20), [&] { return s.started > 0; }));
  }
  s.sweep_clock.clock->Advance(29 * Second);
  {
    auto st = placeReturnStateOf(s.f.tmp.path());
    std::lock_guard g(st->mu);
    EXPECT_TRUE(st->checking);
  }
  s.sweep_clock.clock->Advance(Second);
  ASSERT_TRUE(checkEnded(s.f.tmp.path()));
  auto v = parse(s.f.c->PlaceReturnJSON("n-2", ctx));
  EXPECT_TRUE(v["return"].absent() || v["return"].text == "false");
  EXPECT_EQ(v["state"].text, "fallback");
}

}  // namespace sweep_test
}  // namespace numir::mobile
