#include "internal/serverstatus/sweep.h"

#include <gtest/gtest.h>

namespace numir::serverstatus {
namespace sweep_test {

constexpr int64_t kNow = 1767225600000;

Facts Checkable(const Door* d = nullptr) {
  Facts f;
  f.Issued = true;
  f.Checkable = true;
  f.Network = "ok";
  f.Door = d;
  f.Now = base::Time::FromUnixMilli(kNow);
  return f;
}

Door Confirming() {
  Door d;
  d.Fails = 1;
  d.FirstFailAt = d.FailAt = d.Seen = kNow - 20000;
  d.FailKind = "no-answer";
  d.ConfirmAt = kNow - 1;
  return d;
}

Door OKAt(int64_t at) {
  Door d;
  d.OKAt = d.Seen = at;
  return d;
}

Door FailedAt(int64_t at) {
  Door d;
  d.OKAt = at - 3600000;
  d.Fails = 2;
  d.FirstFailAt = at - 10000;
  d.FailAt = d.Seen = at;
  d.FailKind = "no-answer";
  return d;
}

TEST(SweepPlan, Refusals) {
  const Door confirm = Confirming();
  const Door fresh = OKAt(kNow - 1000);
  struct Case {
    std::string name;
    std::string reason;
    std::function<void(SweepInput&, Context&)> tweak;
    std::vector<std::string> want;
    std::string why;
  };
  const std::vector<Case> cases = {
      {"no network, even for the user", "user", [](SweepInput& in, Context&) { in.Network = "none"; in.Moving = true; }, {},
       "no-network"},
      {"moving", "user", [](SweepInput& in, Context&) { in.Moving = true; }, {}, "moving"},
      {"user 14.999 s after the last user sweep", "user", [](SweepInput&, Context& c) { c.LastUser = kNow - 14999; }, {}, "rate"},
      {"user 15 s after", "user", [](SweepInput&, Context& c) { c.LastUser = kNow - 15000; }, {"c", "new", "fresh"}, ""},
      {"user after a stamp left ahead by the clock", "user", [](SweepInput&, Context& c) { c.LastUser = kNow + 3600000; },
       {"c", "new", "fresh"}, ""},
      {"routine 30 s after a sweep: confirms only", "ttl", [](SweepInput&, Context& c) { c.LastSweep = kNow - 30000; }, {"c"}, ""},
      {"routine 30 s after, no confirm", "enter",
       [](SweepInput& in, Context& c) { c.LastSweep = kNow - 30000; in.Doors.erase(in.Doors.begin()); }, {}, "rate"},
      {"routine 60 s after", "network", [](SweepInput&, Context& c) { c.LastSweep = kNow - 60000; }, {"c", "new"}, ""},
      {"return is not spaced and is forced", "return", [](SweepInput&, Context& c) { c.LastSweep = kNow - 1000; },
       {"c", "new", "fresh"}, ""},
      {"confirm sweep is not spaced", "confirm", [](SweepInput&, Context& c) { c.LastSweep = kNow - 1000; }, {"c", "new"}, ""},
      {"low data: routine refused", "ttl", [](SweepInput& in, Context&) { in.LowData = true; }, {}, "rate"},
      {"low data: return refused", "return", [](SweepInput& in, Context&) { in.LowData = true; }, {}, "rate"},
      {"low data: confirm refused", "confirm", [](SweepInput& in, Context&) { in.LowData = true; }, {}, "rate"},
      {"low data: user planned", "user", [](SweepInput& in, Context&) { in.LowData = true; }, {"c", "new", "fresh"}, ""},
      {"allowance used up", "user", [](SweepInput& in, Context&) { in.Spent = 80; }, {}, "rate"},
      {"two checks left", "user", [](SweepInput& in, Context&) { in.Spent = 78; }, {"c", "new"}, ""},
      {"wanted set", "user", [](SweepInput& in, Context&) { in.Wanted = {"new", "other"}; }, {"new"}, ""},
      {"nothing due", "ttl", [](SweepInput& in, Context&) { in.Doors.erase(in.Doors.begin()); in.Doors.pop_back(); }, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Context ctx;
    SweepInput in;
    in.Reason = c.reason;
    in.Now = kNow;
    in.Ctx = &ctx;
    in.Network = "ok";
    in.Allowance = kAllowance;
    in.Doors = {{"c", Checkable(&confirm), false}, {"fresh", Checkable(&fresh), false}, {"new", Checkable(), false}};
    c.tweak(in, ctx);
    auto [doors, why] = PlanSweep(in);
    EXPECT_EQ(doors, c.want);
    EXPECT_EQ(why, c.why);
  }
}

TEST(SweepPlan, Order) {
  const Door confirm = Confirming();
  const Door ok_old = OKAt(kNow - 3 * 3600000);
  const Door ok_older = OKAt(kNow - 4 * 3600000);
  const Door failed_old = FailedAt(kNow - 2 * 3600000);
  const Door failed_older = FailedAt(kNow - 3 * 3600000);
  Door deferred = OKAt(kNow - 3600000);
  deferred.Seen = kNow - 1000;  // seen after its latest evidence
  const Door fresh = OKAt(kNow - 1000);
  Facts carried = Checkable(&ok_old);
  carried.CarryAt = kNow - 7200000;
  Facts live = Checkable();
  live.Live = true;
  Facts settling = Checkable();
  settling.SettleUntil = kNow + 1;
  Facts no_check = Checkable();
  no_check.Checkable = false;
  SweepInput in;
  in.Reason = "user";
  in.Now = kNow;
  in.Network = "ok";
  in.Allowance = kAllowance;
  in.Doors = {
      {"failed-old", Checkable(&failed_old), false}, {"ok-old", Checkable(&ok_old), false},
      {"new", Checkable(), false},                   {"failed-older", Checkable(&failed_older), false},
      {"ok-older", Checkable(&ok_older), false},     {"pref", Checkable(&ok_older), true},
      {"deferred", Checkable(&deferred), false},     {"carried", carried, false},
      {"confirm", Checkable(&confirm), false},       {"fresh", Checkable(&fresh), false},
      {"live", live, false},                         {"settling", settling, false},
      {"no-check", no_check, false},
  };
  auto [doors, why] = PlanSweep(in);
  EXPECT_EQ(why, "");
  const std::vector<std::string> want = {"confirm", "pref", "carried", "new", "deferred", "ok-older",
                                         "ok-old", "fresh", "failed-older", "failed-old"};
  EXPECT_EQ(doors, want);
}

TEST(SweepSizing, BudgetAndConcurrency) {
  struct Case {
    std::string family;
    int64_t handshake_ms;
    int hops;
    int64_t want_ms;
  };
  const std::vector<Case> cases = {
      {"NTLS", 0, 2, 10000},        {"ntls", 0, 1, 7000},       {"xray-vision", 2000, 1, 6500},
      {"XRAY-xhttp", 0, 0, 6500},   {"", 9000, 0, 10000},       {"", 0, 0, 8000},
      {"awg", 0, 3, 8000},          {"awg", 6000, 1, 9000},     {"awg", INT64_MAX, 1, 10000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.family + " " + std::to_string(c.handshake_ms) + " " + std::to_string(c.hops));
    EXPECT_EQ(RungBudget(c.family, c.handshake_ms, c.hops), base::Duration(c.want_ms * base::Millisecond.ns));
  }
  EXPECT_EQ(ConcurrentFor(true, false), 2);
  EXPECT_EQ(ConcurrentFor(false, true), 2);
  EXPECT_EQ(ConcurrentFor(false, false), 4);
  EXPECT_EQ(QuietFor(true), 0);
  EXPECT_EQ(QuietFor(false), 1);
}

}  // namespace sweep_test
}  // namespace numir::serverstatus
