// The race, the walk, issuer busy and the device clock driven through the door rig of the
// local test control plane (tools/testcp --doors): one listener per door on 127.0.0.x and
// 127.0.1.x, each set by POST /admin/door to answer, refuse, stall, stay silent, answer
// 429 or state a skewed time under the rig's settable Now. Included once, after
// door_live_test.h, by each build's suite.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <set>

#include "internal/clientflow/busy.h"
#include "internal/clientflow/client.h"
#include "internal/clientflow/clock.h"
#include "internal/clientflow/health.h"
#include "internal/clientflow/race.h"
#include "internal/clientflow/testutil_test.h"
#include "internal/clientflow/walk.h"

namespace numir::clientflow {
namespace {

// The rig's Now and this client's: whole seconds, so stated times compare exactly.
constexpr std::string_view kDoorRigNow = "2026-05-01T10:00:00Z";

class DoorRig : public DoorLive {
 protected:
  void SetUp() override {
    DoorLive::SetUp();
    if (IsSkipped()) return;
    if (cp_->doors.size() < 6) GTEST_SKIP() << "the test control plane runs without --doors 6";
    // One rig may serve a whole suite: every case starts from doors that answer.
    Admin(R"({"reset":true,"now":")" + std::string(kDoorRigNow) + R"("})");
    (void)forgetSessions();
    now_ = *base::ParseRFC3339(kDoorRigNow);
    remake(dir_.path());
  }
  // A client on dir with the rig's settings, changed by tweak when given. The door health
  // and race memory are the directory's, so a client made again on it keeps them.
  void remake(const std::string& dir, const std::function<void(clientSettings&)>& tweak = {}) {
    clientSettings s;
    s.Dir = dir;
    s.Now = [this] { return now_; };
    s.Log = [this](const std::string& l) {
      std::lock_guard<std::mutex> g(mu_);
      lines_.push_back(l);
    };
    // Loose enough for a loaded machine: only dark doors spend them.
    s.Timeout = 4 * base::Second;
    s.DialTimeout = 2 * base::Second;
    s.RaceHeadStart = 300 * base::Millisecond;
    s.RaceStagger = 20 * base::Millisecond;
    s.RaceGrace = 300 * base::Millisecond;
    if (tweak) tweak(s);
    c_ = std::make_unique<struct Client>(std::move(s));
  }
  static void raceOff(clientSettings& s) { s.RaceDisabled = true; }

  // Sets door controls through the admin route of the plain listener.
  static void Admin(const std::string& body) {
    door::Door d = Door("main");
    auto c = Client(d);
    ASSERT_NE(c, nullptr);
    std::string answer;
    auto r = postJSON(*c, d.URL() + "/admin/door", body, [&](std::string_view b) {
      answer = std::string(b);
      return base::Status();
    });
    ASSERT_EQ(r.status, 200) << body << ": " << r.err.message();
  }
  static void Set(int i, const std::string& controls) {
    Admin(R"({"id":"rig-)" + std::to_string(i) + R"(",)" + controls + "}");
  }
  static const door::Door& Rig(int i) { return cp_->doors.at(size_t(i)); }
  static std::string Domain(const std::string& id) {
    for (const door::Door& d : cp_->doors)
      if (d.ID == id) return failureDomain(d);
    return "";
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> g(mu_);
    return lines_;
  }
  bool Logged(const std::string& needle) {
    for (const std::string& l : Lines())
      if (l.find(needle) != std::string::npos) return true;
    return false;
  }

  struct Asked {
    std::string id;
    int status = 0;
    base::Error err;
  };
  struct WalkRun {
    std::vector<Asked> asked;
    std::string answered;
    std::optional<BusyError> busy;
  };
  // One walk as a sync step runs it: the doors in the walk's order, each asked for a
  // challenge until one answers; a 429 ends the walk and holds this device.
  WalkRun Walk(const std::vector<door::Door>& doors) {
    WalkRun run;
    auto [w, ordered] = c_->access().newWalkCtx(base::Background(), "configuration", doors);
    for (const door::Door& d : ordered) {
      auto a = w->next(d);
      if (!a) break;
      auto client = doorClient(a->Ctx, a->Connect, a->Request, a->TraceID, d);
      EXPECT_THAT(client, IsOk());
      if (!client) break;
      base::http::Header header;
      const auto start = Clock::now();
      postResult r = postJSONH(**client, d.URL() + "/v1/clientgen/challenge", R"({"clientId":"c-1"})",
                               [](std::string_view) { return base::Status(); },
                               [&](const base::http::Header& h) { header = h; });
      const auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
      w->note(base::Duration(took.count()), r.err, d);
      run.asked.push_back({d.ID, r.status, r.err});
      if (!r.err) {
        run.answered = d.ID;
        break;
      }
      if (r.status == 429) {
        BusyError b = busyFrom("challenge", r.err, &header, c_->now());
        c_->access().noteIssuerBusy(b, "c-1", c_->now());
        run.busy = b;
        break;
      }
    }
    w->done();
    return run;
  }
  static std::vector<std::string> IDs(const std::vector<door::Door>& doors) {
    std::vector<std::string> out;
    for (const door::Door& d : doors) out.push_back(d.ID);
    return out;
  }
  // A fresh state directory, with its own door health and race memory, for a client with
  // the settings of the one before, changed by tweak when given.
  void UseDir(const std::string& dir, const std::function<void(clientSettings&)>& tweak = {}) {
    clientSettings s = c_->settings();
    s.Dir = dir;
    if (tweak) tweak(s);
    c_ = std::make_unique<struct Client>(std::move(s));
  }
  std::set<std::string> Held(const std::vector<door::Door>& doors) {
    std::set<std::string> out;
    for (const door::Door& d : doors)
      if (c_->access().health().held(d.ID, now_)) out.insert(d.ID);
    return out;
  }

  testutil::TempDir dir_;
  base::Time now_;
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::unique_ptr<struct Client> c_;
};

// The rig's bundle has the bundle's shape; its loopback doors are refused by door validation,
// so it is read here as JSON and never through loadBootstrap.
TEST_F(DoorRig, BundleNamesDoorsOnTwoDomains) {
  BootstrapBundle b;
  ASSERT_THAT(base::json::Unmarshal(cp_->bundle, b), IsOk());
  EXPECT_EQ(IDs(b.Doors), IDs(cp_->doors));
  EXPECT_THAT(signing::ParseTrustStore(b.Trust.bytes), IsOk());
  for (const door::Door& d : b.Doors) {
    EXPECT_TRUE(d.Serves("issuer")) << d.ID;
    EXPECT_EQ(d.TLSPin, cp_->pin);
  }
  // The cohort alternates the two /24s, and a door on each answers a pinned handshake.
  std::vector<std::string> domains;
  for (const door::Door& d : diverseCohort(b.Doors, 4)) domains.push_back(failureDomain(d));
  EXPECT_THAT(domains, testing::ElementsAre("127.0.0.0/24", "127.0.1.0/24", "127.0.0.0/24", "127.0.1.0/24"));
  for (int i : {0, 1}) EXPECT_THAT(probeDoor(base::Background(), 2 * base::Second, "", b.Doors[size_t(i)]), IsOk());
}

TEST_F(DoorRig, RaceDefersTheDarkDomain) {
  // rig-0, 2, 4 are on 127.0.0.x, rig-1, 3, 5 on 127.0.1.x. rig-0 is asked at once, the
  // rest after the head start; the first door of the other /24 to complete wins.
  struct Case {
    std::string name;
    std::string controls;  // for the 127.0.0.x doors
    bool all;              // the 127.0.1.x doors too
  } cases[] = {
      {"silent", R"("mode":"silent")", false},
      {"reset at accept", R"("mode":"reset")", false},
      {"closed at accept", R"("mode":"close")", false},
      {"slower than the grace", R"("delayMs":2000)", false},
      {"an expired certificate with its pin", R"("cert":"expired")", false},
      {"every door resets", R"("mode":"reset")", true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Admin(R"({"reset":true})");
    (void)forgetSessions();
    testutil::TempDir dir;
    UseDir(dir.path());
    lines_.clear();
    for (int i = 0; i < 6; i++)
      if (i % 2 == 0 || tc.all) Set(i, tc.controls);
    const std::vector<door::Door> doors(cp_->doors.begin(), cp_->doors.begin() + 6);
    auto [out, o] =
        c_->access().raceDoorsCtx(base::Background(), "configuration", doors, c_->clock() + 45 * base::Second);
    ASSERT_TRUE(o.raced);
    const std::set<std::string> dead(o.dead.begin(), o.dead.end());
    EXPECT_EQ(Held(doors), dead);
    EXPECT_TRUE(dead.count("rig-0")) << testing::PrintToString(o.dead);
    if (tc.all) {
      EXPECT_EQ(o.winner, "");
      EXPECT_EQ(dead.size(), 6u);
      EXPECT_EQ(o.launched, 6);
      ASSERT_EQ(Lines().size(), 1u);
      EXPECT_THAT(Lines()[0], testing::StartsWith("configuration: none of 6 raced door(s) completed a pinned handshake"));
      continue;
    }
    EXPECT_EQ(Domain(o.winner), "127.0.1.0/24") << o.winner;
    for (const std::string& id : dead) EXPECT_EQ(Domain(id), "127.0.0.0/24") << id;
    // The answering /24 leads, then the dark door's siblings, then the deferred doors.
    ASSERT_EQ(out.size(), 6u);
    const std::vector<std::string> order = IDs(out);
    EXPECT_THAT(std::vector<std::string>(order.begin(), order.begin() + 3),
                testing::ElementsAre("rig-1", "rig-3", "rig-5"));
    EXPECT_TRUE(dead.count(out.back().ID));
    ASSERT_EQ(Lines().size(), 1u);
    EXPECT_THAT(Lines()[0], testing::StartsWith("configuration: " + o.winner + " completed a pinned handshake in "));
  }
}

// The connect time-out bounds the TLS handshake as well as the TCP connect: a door that
// accepts and never answers the hello costs the connect time-out, and a door the walk
// found dark only its short cut, never the request time-out.
TEST_F(DoorRig, ASilentDoorCostsTheConnectTimeOut) {
  Set(0, R"("mode":"silent")");
  const auto start = Clock::now();
  auto client = doorClient(base::Background(), 500 * base::Millisecond, 20 * base::Second, "", Rig(0));
  ASSERT_THAT(client, IsOk());
  postResult r = postJSONH(**client, Rig(0).URL() + "/v1/clientgen/challenge", R"({"clientId":"c-1"})", nullptr, nullptr);
  const auto took = Clock::now() - start;
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(doorDidNotDeliver(r.err)) << r.err.message();
  EXPECT_TRUE(base::Is(r.err, base::ErrDeadlineExceeded)) << r.err.message();
  EXPECT_LT(took, std::chrono::seconds(5)) << "the request time-out, not the connect's, ended the exchange";

  // Held dark when the walk begins: the walk's 300 ms cut is all it costs.
  remake(c_->dir(), [](clientSettings& s) {
    raceOff(s);
    s.Timeout = 20 * base::Second;
  });
  c_->access().health().fail("rig-0", now_, "silent before");
  const auto walk_start = Clock::now();
  WalkRun run = Walk({Rig(0)});
  const auto walk_took = Clock::now() - walk_start;
  ASSERT_EQ(run.asked.size(), 1u);
  EXPECT_TRUE(doorDidNotDeliver(run.asked[0].err)) << run.asked[0].err.message();
  EXPECT_LT(walk_took, std::chrono::seconds(5));
}

TEST_F(DoorRig, WalkHoldsDoorsThatDoNotDeliver) {
  struct Case {
    std::string name;
    std::vector<std::pair<int, std::string>> controls;
    std::vector<std::string> asked;
    std::string answered;
    std::set<std::string> held;
    std::string logged;  // a line that must be there, when not empty
  } cases[] = {
      {"reset at accept", {{0, R"("mode":"reset")"}}, {"rig-0", "rig-1"}, "rig-1", {"rig-0"},
       "configuration: door rig-0 unusable after "},
      {"closed at accept", {{0, R"("mode":"close")"}}, {"rig-0", "rig-1"}, "rig-1", {"rig-0"}, ""},
      {"stalled", {{0, R"("mode":"stall")"}}, {"rig-0", "rig-1"}, "rig-1", {"rig-0"}, ""},
      {"silent", {{0, R"("mode":"silent")"}}, {"rig-0", "rig-1"}, "rig-1", {"rig-0"}, ""},
      {"an expired certificate with its pin",
       {{0, R"("cert":"expired")"}},
       {"rig-0", "rig-1"},
       "rig-1",
       {"rig-0"},
       "clock: door rig-0's certificate is refused as EXPIRED on this device's clock"},
      {"a 429 ends the walk and the door stays healthy", {{0, R"("mode":"busy")"}}, {"rig-0"}, "", {}, ""},
      {"every door refuses",
       {{0, R"("mode":"reset")"}, {1, R"("mode":"close")"}},
       {"rig-0", "rig-1"},
       "",
       {"rig-0", "rig-1"},
       ""},
  };
  remake(c_->dir(), raceOff);  // the walk keeps the order it is given
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Admin(R"({"reset":true})");
    (void)forgetSessions();
    testutil::TempDir dir;
    UseDir(dir.path());
    lines_.clear();
    for (const auto& [i, ctl] : tc.controls) Set(i, ctl);
    const std::vector<door::Door> doors = {Rig(0), Rig(1)};
    WalkRun run = Walk(doors);
    std::vector<std::string> asked;
    for (const Asked& a : run.asked) asked.push_back(a.id);
    EXPECT_EQ(asked, tc.asked);
    EXPECT_EQ(run.answered, tc.answered);
    EXPECT_EQ(Held(doors), tc.held);
    if (!tc.logged.empty()) {
      EXPECT_TRUE(Logged(tc.logged)) << testing::PrintToString(Lines());
    }
    // A certificate out of its window is no witness of this device's clock.
    EXPECT_TRUE(c_->Clock().Doors.empty());
  }
}

TEST_F(DoorRig, HeldDoorsDomainGoesBehindTheOther) {
  remake(c_->dir(), raceOff);
  Set(0, R"("mode":"reset")");
  EXPECT_EQ(Walk({Rig(0)}).answered, "");
  // rig-2 shares rig-0's /24; rig-1 is on the other one and is asked first.
  WalkRun run = Walk({Rig(0), Rig(2), Rig(1)});
  ASSERT_EQ(run.asked.size(), 1u);
  EXPECT_EQ(run.asked[0].id, "rig-1");
  EXPECT_EQ(run.answered, "rig-1");
  EXPECT_EQ(IDs(c_->access().health().order({Rig(0), Rig(2), Rig(1)}, now_)),
            (std::vector<std::string>{"rig-1", "rig-2", "rig-0"}));
}

TEST_F(DoorRig, RetryAfterFormsThroughTheBusyPath) {
  using base::Second;
  struct Case {
    std::string name;
    std::string retry_after;  // the door's control
    std::string reason;
    base::Duration want;  // the answer's Retry-After as read
  } cases[] = {
      {"seconds", R"({"form":"seconds","in":120})", "rate-limited", 120 * Second},
      {"a huge number", R"({"form":"huge"})", "rate-limited", base::kMaxDuration},
      {"IMF-fixdate", R"({"form":"imf","in":200})", "service-busy", 200 * Second},
      {"RFC 850", R"({"form":"rfc850","in":90})", "rate-limited", 90 * Second},
      {"asctime", R"({"form":"asctime","in":10})", "rate-limited", 10 * Second},
      {"a date already past", R"({"form":"imf","in":-60})", "rate-limited", base::Duration(0)},
  };
  remake(c_->dir(), raceOff);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    testutil::TempDir dir;
    UseDir(dir.path());
    lines_.clear();
    Set(1, R"("mode":"busy","reason":")" + tc.reason + R"(","retryAfter":)" + tc.retry_after);
    WalkRun run = Walk({Rig(1), Rig(0)});
    ASSERT_EQ(run.asked.size(), 1u) << "the other doors lead to the same issuer";
    EXPECT_EQ(run.asked[0].status, 429);
    ASSERT_TRUE(run.busy);
    EXPECT_EQ(run.busy->RetryAfter, tc.want);
    EXPECT_EQ(run.busy->Reason, tc.reason);
    EXPECT_EQ(run.busy->Step, "challenge");
    const base::Duration wait = busyWait(tc.want, "c-1");
    EXPECT_GE(wait, kBusyMinWait);
    EXPECT_LE(wait, kBusyMaxSpan);
    EXPECT_EQ(run.busy->Until, now_.Add(wait));
    // The hold is on file: another client of the directory sees it.
    struct Client other(clientSettings{.Dir = c_->dir()});
    const auto hold = other.access().IssuerBusy(now_);
    EXPECT_TRUE(hold.held);
    EXPECT_EQ(hold.reason, tc.reason);
    EXPECT_EQ(hold.until, now_.Add(wait));
    EXPECT_FALSE(other.access().IssuerBusy(now_.Add(wait)).held);
    EXPECT_FALSE(c_->access().health().held("rig-1", now_));
    ASSERT_FALSE(Lines().empty());
    EXPECT_THAT(Lines().back(), testing::StartsWith("configuration: door answered \"" + tc.reason + "\""));
  }
}

TEST_F(DoorRig, ClockVerdictFromSkewedDoors) {
  struct Case {
    std::string name;
    std::string first, second;  // the doors' controls
    std::vector<int64_t> skews;  // of the witnesses kept (both are as old), in ascending order
    bool bad;
    std::string source;
  } cases[] = {
      {"two doors ahead", R"("dateSkew":400)", R"("dateSkew":400)", {-400, -400}, true, "server_time"},
      {"two doors behind", R"("dateSkew":-900)", R"("dateSkew":-400)", {400, 900}, true, "server_time"},
      {"one ahead, one behind", R"("dateSkew":400)", R"("dateSkew":-400)", {-400, 400}, false, "server_time"},
      {"inside the limit", R"("dateSkew":200)", R"("dateSkew":299)", {-299, -200}, false, "server_time"},
      {"a door whose body disagrees", R"("dateSkew":400)", R"("dateSkew":400,"bodySkew":-1000)", {-400, -400}, false,
       "server_disagree"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    testutil::TempDir dir;
    UseDir(dir.path(), raceOff);
    Set(0, tc.first);
    Set(1, tc.second);
    for (int i : {0, 1}) {
      auto [w, doors] = c_->access().newWalkCtx(base::Background(), "configuration", {Rig(i)});
      Identity id;
      id.ClientID = "c-1";
      c_->access().clockSecondWitness(w.get(), doors, id);
      w->done();
    }
    const ClockState s = c_->Clock();
    std::vector<int64_t> skews;
    for (const ClockWitness& w : s.Doors) skews.push_back(w.SkewS);
    std::sort(skews.begin(), skews.end());
    EXPECT_EQ(skews, tc.skews);
    EXPECT_EQ(s.Bad, tc.bad);
    EXPECT_EQ(c_->access().clockBad(now_), tc.bad);
    EXPECT_EQ(s.Source, tc.source);
  }

  // The second witness is the first door the walk has not found dark: the race finds
  // rig-0 silent, so rig-1 is asked.
  testutil::TempDir dir;
  UseDir(dir.path(), [](clientSettings& s) { s.RaceDisabled = false; });
  lines_.clear();
  Admin(R"({"reset":true})");
  Set(0, R"("mode":"silent")");
  Set(1, R"("dateSkew":400)");
  auto [w, doors] = c_->access().newWalkCtx(base::Background(), "configuration", {Rig(0), Rig(1)});
  ASSERT_TRUE(w->darkNow.count("rig-0"));
  Identity id;
  id.ClientID = "c-1";
  c_->access().clockSecondWitness(w.get(), {Rig(0), Rig(1)}, id);
  w->done();
  EXPECT_TRUE(Logged("clock: door rig-1 was asked for its clock as a second witness (measured=true off=true)"))
      << testing::PrintToString(Lines());
  ASSERT_EQ(c_->Clock().Doors.size(), 1u);
  EXPECT_EQ(c_->Clock().Doors[0].SkewS, -400);
}

}  // namespace
}  // namespace numir::clientflow
