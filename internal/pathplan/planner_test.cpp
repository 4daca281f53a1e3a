#include "internal/pathplan/planner.h"

#include <gtest/gtest.h>

#include "internal/base/json.h"
#include "internal/base/testing.h"

namespace numir::pathplan {

// Reaches the planner's inner steps for the rules that one Begin cannot show.
struct PlannerTesting {
  static Decision Next(Planner& p) { return p.Next(); }
  static Decision Stop(Planner& p, std::string_view w, bool strong) { return p.Stop(w, strong); }
  static std::set<int>& Unjudged(Planner& p) { return p.unjudged_; }
  static std::set<int>& Tried(Planner& p) { return p.tried_; }
  static std::set<int>& Settled(Planner& p) { return p.settled_; }
  static std::set<std::string>& Reached(Planner& p) { return p.reached_; }
  static std::set<std::string>& Dead(Planner& p) { return p.dead_; }
  static int64_t VerdictMs(const Planner& p, int i) { return p.VerdictMs(i); }
  static int64_t WindowMs(const Planner& p, int i) { return p.WindowMs(i); }
  static std::vector<int> Stalls(const Planner& p, int64_t now_ms) { return p.Stalls(now_ms); }
  static int64_t ReserveBound(const Planner& p, const std::vector<int>& cands, base::Time now) {
    return p.ReserveBound(cands, p.Stalls(now.UnixMilli()), now);
  }
  static void SetReserveNoData(Planner& p) { p.reserve_no_data_ = true; }
};

namespace planner_test {

using base::testing::ReadTestdata;

constexpr int64_t kT0 = 1767225600000;
base::Time At(int64_t ms) { return base::Time::FromUnixMilli(ms); }

struct WalkCase {
  std::string Name;
  int64_t Now = 0;
  std::string Net;
  base::json::Raw Memory;
  std::optional<Budget> BudgetOverride;
  Request Req;
  std::string Hook;
  std::optional<std::vector<std::string>> Writes;
  base::json::Raw Want;
  std::vector<std::string> Timeline;

  static auto JsonFields() {
    using base::json::Field;
    return std::tuple{Field("name", &WalkCase::Name), Field("now", &WalkCase::Now), Field("net", &WalkCase::Net),
                      Field("memory", &WalkCase::Memory), Field("budget", &WalkCase::BudgetOverride),
                      Field("request", &WalkCase::Req), Field("hook", &WalkCase::Hook),
                      Field("writes", &WalkCase::Writes), Field("want", &WalkCase::Want),
                      Field("timeline", &WalkCase::Timeline)};
  }
};

}  // namespace
}  // namespace numir::pathplan

namespace numir::base::json {
template <>
struct Codec<pathplan::Budget> {
  static Status Encode(Encoder&, const pathplan::Budget&) { return Ok(); }
  static Status Decode(Decoder& d, const Value& v, pathplan::Budget& out) {
    for (const Member& m : v.members()) {
      int64_t x = 0;
      NUMIR_TRY_STATUS(Codec<int64_t>::Decode(d, m.value, x));
      if (m.key == "TotalMs") out.TotalMs = x;
      if (m.key == "WalkMinMs") out.WalkMinMs = x;
      if (m.key == "FloorMs") out.FloorMs = x;
    }
    return Ok();
  }
  static std::string TypeName() { return "Budget"; }
};
}  // namespace numir::base::json

namespace numir::pathplan {
namespace planner_test {

std::string Compact(std::string_view raw) {
  std::string out;
  EXPECT_TRUE(base::json::AppendCompact(out, raw));
  return out;
}

// Golden walks: a request, a memory document and a clock give the first decision and
// the timeline, byte for byte.
TEST(PlannerBegin, GoldenWalks) {
  std::vector<WalkCase> cases;
  ASSERT_TRUE(base::json::Unmarshal(ReadTestdata("walks.json"), cases, {.strict = true}));
  ASSERT_GT(cases.size(), 40u);
  for (const WalkCase& c : cases) {
    SCOPED_TRACE(c.Name);
    auto mem = NewMemory("salt");
    if (!c.Memory.empty()) {
      mem->Unmarshal(c.Memory.bytes);
      ASSERT_FALSE(mem->NetsForTesting().empty());
    }
    const std::string before = mem->Marshal();
    std::vector<std::string> writes;
    WriteHook hook;
    if (c.Hook == "decline") {
      hook = [&](std::string_view name, const std::function<void()>&) {
        writes.emplace_back(name);
        return false;
      };
    }
    Planner p(mem, [&] { return At(c.Now); }, hook, c.BudgetOverride.value_or(kDefaultBudget));
    Decision d = p.Begin(c.Net, c.Req);
    std::string timeline;
    for (size_t i = 0; i < c.Timeline.size(); i++) timeline += (i ? " | " : "") + c.Timeline[i];
    EXPECT_EQ(p.Timeline(), timeline);
    if (d.Action == "stop") {
      EXPECT_EQ(d.Timeline, timeline);
    }
    d.Timeline.clear();
    EXPECT_EQ(*base::json::Marshal(d), Compact(c.Want.bytes));
    EXPECT_EQ(*base::json::Marshal(p.Last()), *base::json::Marshal(d.Action == "stop" ? p.Last() : d));
    if (c.Writes) {
      EXPECT_EQ(writes, *c.Writes);
    }
    EXPECT_EQ(mem->Marshal(), before);  // a declined write, or none, leaves the memory alone
  }
}

Rung R(int i, std::string key, std::string node, std::string carrier = "", int64_t addrs = 0) {
  Rung r;
  r.Index = i;
  r.Key = std::move(key);
  r.Node = std::move(node);
  r.Carrier = std::move(carrier);
  r.Outer = !r.Carrier.empty();
  r.Addrs = addrs;
  return r;
}

Request Manual(std::vector<Rung> rungs) {
  Request q;
  q.Platform = "windows";
  q.Mode = "manual";
  q.Rungs = std::move(rungs);
  return q;
}

TEST(PlannerBegin, StrongStopWritesThroughAnAllowingHook) {
  auto mem = NewMemory("s");
  mem->Unmarshal(R"({"v":1,"nets":{"n":{"seen":1,"holds":{
      "d1/a":{"n":1,"until":1,"lastFail":)" + std::to_string(kT0 - 5000) + R"(,"why":"tls_timeout","epoch":"e1"},
      "d2/b":{"n":1,"until":1,"lastFail":)" + std::to_string(kT0 - 5000) + R"(,"why":"tls_timeout","epoch":"e1"}}}}})");
  int64_t now = kT0;
  std::vector<std::string> names;
  Planner p(mem, [&] { return At(now); },
            [&](std::string_view name, const std::function<void()>& write) {
              names.emplace_back(name);
              now += 700;  // the write reads the clock itself
              write();
              return true;
            },
            kDefaultBudget);
  Request q = Manual({R(0, "a", "d1", "ntls"), R(1, "b", "d2", "ntls")});
  q.Mode = "retry";
  q.Epoch = "e1";
  Decision d = p.Begin("n", q);
  EXPECT_EQ(d.Stop, "restricted");
  EXPECT_TRUE(d.Strong);
  EXPECT_EQ(names, std::vector<std::string>{"restricted"});
  auto nets = mem->NetsForTesting();
  EXPECT_EQ(nets["n"].Restricted, kT0 + 700);
  EXPECT_EQ(nets["n"].RestrictedEpoch, "e1");
  EXPECT_TRUE(mem->Dirty());
  EXPECT_TRUE(p.Done());

  // Without a hook the write runs.
  auto mem2 = NewMemory("s");
  Planner p2(mem2, [&] { return At(kT0 + 40000); }, nullptr, kDefaultBudget);
  q.Mode = "manual";
  p2.Begin("m", q);
  PlannerTesting::Dead(p2) = {"p:ntls"};
  Decision s = PlannerTesting::Stop(p2, "exhausted", true);
  EXPECT_TRUE(s.Strong);
  EXPECT_EQ(mem2->NetsForTesting()["m"].Restricted, kT0 + 40000);
}

TEST(PlannerStop, PendingAndSettledWeakenAStrongStop) {
  Planner p(nullptr, [] { return At(kT0); }, [](std::string_view, const std::function<void()>&) { return false; },
            kDefaultBudget);
  p.Begin("n", Manual({R(0, "a", "d1", "ntls"), R(1, "b", "d2", "ntls")}));
  PlannerTesting::Tried(p) = {0, 1};
  PlannerTesting::Unjudged(p) = {1};
  Decision d = PlannerTesting::Stop(p, "exhausted", true);
  EXPECT_FALSE(d.Strong);
  EXPECT_EQ(d.Pending, 1);
  EXPECT_NE(d.Timeline.find("stop exhausted after 2 rung(s); 1 viable rung(s) not checked (not attempted, or cut "
                            "before their verdict)"),
            std::string::npos)
      << d.Timeline;

  PlannerTesting::Unjudged(p).clear();
  PlannerTesting::Settled(p) = {0};
  PlannerTesting::Reached(p) = {"d1"};
  d = PlannerTesting::Stop(p, "restricted", true);
  EXPECT_FALSE(d.Strong);
  EXPECT_EQ(d.Settling, 1);
  EXPECT_EQ(d.Reached, 1);
  EXPECT_FALSE(d.ContentEvidence);
  EXPECT_NE(d.Timeline.find("stop restricted after 2 rung(s); 1 rung(s) silent while their node may not hold this "
                            "device's key yet (settling, not evidence), 0 viable rung(s) owed a check | +0.0s 1 "
                            "door(s) of 1 hosting(s) answered and were silent inside: not evidence against the "
                            "configuration (the bar is 2 door(s) of 2 hosting(s))"),
            std::string::npos)
      << d.Timeline;
  PlannerTesting::Reached(p) = {"d1", "d2"};
  EXPECT_TRUE(PlannerTesting::Stop(p, "deadline", false).ContentEvidence);
}

TEST(PlannerNext, HeldRecheckOncePerWalk) {
  auto mem = NewMemory("s");
  mem->Unmarshal(R"({"v":1,"nets":{"n":{"seen":1,"holds":{"d2/web":{"n":1,"until":)" + std::to_string(kT0 + 60000) +
                 R"(,"lastFail":)" + std::to_string(kT0 - 1000) + R"(,"why":"inner_silent"}}}}})");
  Planner p(mem, [] { return At(kT0); }, nullptr, {35000, 35000, 2500});
  Request q = Manual({R(0, "awg", "d1"), R(1, "web", "d2", "web")});
  q.WindowMs = 30000;
  q.Rungs[1].BudgetMs = 12000;
  Decision first = p.Begin("n", q);
  EXPECT_EQ(first.Why, "held-recheck,no-data");
  Decision second = PlannerTesting::Next(p);
  EXPECT_EQ(second.Rung, 0);
  EXPECT_EQ(second.Why, "coverage");
}

TEST(PlannerNext, SameStateSameChoice) {
  Planner p(nullptr, [] { return At(kT0); }, nullptr, kDefaultBudget);
  p.Begin("n", Manual({R(0, "xv", "d1", "xray-vision"), R(1, "nt", "d1", "ntls"), R(2, "awg", "d1")}));
  Decision a = PlannerTesting::Next(p);
  Decision b = PlannerTesting::Next(p);
  a.Timeline.clear();
  b.Timeline.clear();
  EXPECT_EQ(*base::json::Marshal(a), *base::json::Marshal(b));
  // When only refuted rungs are left and no re-check is due: restricted, strong.
  PlannerTesting::Dead(p) = {"p:xray-vision", "p:ntls", "p:awg"};
  Decision s = PlannerTesting::Next(p);
  EXPECT_EQ(s.Stop, "restricted");
  EXPECT_TRUE(s.Strong);
}

TEST(PlannerWindows, VerdictAndWindowTimes) {
  struct Case {
    Rung rung;
    int64_t window_ms, udp_window_ms;
    int64_t verdict, window;
  };
  Rung budget = R(0, "k", "d", "web");
  budget.BudgetMs = 7000;
  Rung big_budget = R(0, "k", "d", "web");
  big_budget.BudgetMs = 20000;
  const std::vector<Case> cases = {
      {R(0, "k", "d", "xray-vision", 3), 0, 0, 11500, 14500},
      {R(0, "k", "d", "xray-vision", 1), 0, 0, 3500, 12000},
      {R(0, "k", "d", "xray-vision", 0), 2000, 0, 3500, 3500},
      {R(0, "k", "d", "ntls", 3), 0, 0, 13000, 16000},
      {R(0, "k", "d"), 12000, 20000, 12000, 12000},
      {R(0, "k", "d"), 12000, 8000, 8000, 8000},
      {R(0, "k", "d", "ntls"), 12000, 8000, 4000, 12000},
      {budget, 0, 0, 7000, 7000},
      {big_budget, 0, 0, 12000, 12000},
  };
  for (const Case& c : cases) {
    Planner p(nullptr, [] { return At(kT0); }, nullptr, kDefaultBudget);
    Request q = Manual({c.rung});
    q.WindowMs = c.window_ms;
    q.UDPWindowMs = c.udp_window_ms;
    p.Begin("n", q);
    EXPECT_EQ(PlannerTesting::VerdictMs(p, 0), c.verdict) << c.rung.Carrier << " " << c.rung.Addrs;
    EXPECT_EQ(PlannerTesting::WindowMs(p, 0), c.window) << c.rung.Carrier << " " << c.rung.Addrs;
  }
}

TEST(PlannerReserve, BoundFromTheReference) {
  auto mem = NewMemory("s");
  int64_t now = kT0;
  Planner p(mem, [&] { return At(now); }, nullptr, kDefaultBudget);
  p.Begin("n", Manual({R(0, "nt", "d1", "ntls"), R(1, "awg", "d2")}));
  EXPECT_EQ(PlannerTesting::ReserveBound(p, {0, 1}, At(kT0 + 5000)), 7000);
  EXPECT_EQ(PlannerTesting::ReserveBound(p, {0, 1}, At(kT0 + 15000)), 0);
  EXPECT_EQ(PlannerTesting::ReserveBound(p, {0}, At(kT0)), -1);  // no reserve among the candidates
  PlannerTesting::SetReserveNoData(p);
  EXPECT_EQ(PlannerTesting::ReserveBound(p, {0, 1}, At(kT0)), -1);

  // A reserve stalled anywhere on the ladder, or only a demoted reserve: no bound.
  auto stalled = NewMemory("s");
  stalled->Unmarshal(R"({"v":1,"nets":{"n":{"seen":1,"holds":{"d3/awg2":{"n":1,"until":)" +
                     std::to_string(kT0 + 9000) + R"(,"lastFail":1,"why":"payload_stall"}},
                     "verdicts":{"u:udp":{"state":"dead","at":)" + std::to_string(kT0) + R"(}}}}})");
  Planner q(stalled, [&] { return At(kT0); }, nullptr, kDefaultBudget);
  q.Begin("n", Manual({R(0, "awg", "d2"), R(1, "awg2", "d3")}));
  EXPECT_EQ(PlannerTesting::Stalls(q, kT0), (std::vector<int>{0, 2}));
  EXPECT_EQ(PlannerTesting::ReserveBound(q, {0}, At(kT0)), -1);
}

TEST(PlannerTimeline, EntriesAndCap) {
  int64_t now = kT0;
  Planner p(nullptr, [&] { return At(now); }, nullptr, kDefaultBudget);
  p.Begin("n", Manual({R(0, "awg", "d1")}));
  now = kT0 + 1250;
  for (int i = 0; i < 70; i++) PlannerTesting::Next(p);
  std::string tl = p.Timeline();
  size_t entries = 1;
  for (size_t pos = 0; (pos = tl.find(" | ", pos)) != std::string::npos; pos += 3) entries++;
  EXPECT_EQ(entries, 60u);
  EXPECT_NE(tl.find(" | +1.2s try awg"), std::string::npos) << tl.substr(0, 200);
}

}  // namespace
}  // namespace numir::pathplan
