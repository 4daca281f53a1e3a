#include "internal/serverstatus/judge.h"

#include <gtest/gtest.h>

#include <functional>

namespace numir::serverstatus {
namespace judge_test {

}  // namespace judge_test

void PrintTo(const StatusView& v, std::ostream* os) {
  *os << "{" << v.Word << " stale=" << v.Stale << " earlier=" << v.Earlier << " at=" << v.At << "}";
}
void PrintTo(const doorJudgement& j, std::ostream* os) {
  *os << "{freshOK=" << j.freshOK << " failing=" << j.failing << " failed=" << j.failed << " kind=" << j.kind
      << " recheckAt=" << j.recheckAt << " confirmAt=" << j.confirmAt << "}";
}

namespace judge_test {

constexpr int64_t kNow = 1767225600000;
constexpr int64_t kMin = 60000;
constexpr int64_t kDay = 24 * 60 * kMin;

Door OK(int64_t at) {
  Door d;
  d.OKAt = d.Seen = at;
  return d;
}

// Judged failed: failures 10 s apart ending at last.
Door Failed(int64_t last, std::string kind = "no-answer", int64_t streak = 0) {
  Door d;
  d.Fails = 2;
  d.FirstFailAt = last - 10000;
  d.FailAt = d.Seen = last;
  d.FailKind = std::move(kind);
  d.Streak = streak;
  return d;
}

Door Failing(int64_t first, int64_t last, int64_t confirm) {
  Door d;
  d.Fails = 2;
  d.FirstFailAt = first;
  d.FailAt = d.Seen = last;
  d.FailKind = "no-answer";
  d.ConfirmAt = confirm;
  return d;
}

struct Case {
  std::string name;
  std::optional<Door> door;
  std::function<void(Facts&)> tweak;
  int64_t now;
  StatusView want;
};

Facts Base(const Case& c, const Door* d) {
  Facts f;
  f.Issued = true;
  f.Checkable = true;
  f.Network = "ok";
  f.Door = d;
  f.Now = base::Time::FromUnixMilli(c.now);
  if (c.tweak) c.tweak(f);
  return f;
}

TEST(DoorView, Words) {
  const int64_t t = kNow;
  const auto none = [](Facts&) {};
  const Door earlier_failed = Failed(t - 5 * kMin);
  const Door earlier_ok = OK(t - 20 * kMin);
  const std::vector<Case> cases = {
      {"not issued, even live", OK(t), [](Facts& f) { f.Issued = false; f.Live = true; }, t, {"no-route", false, false, 0}},
      {"live whatever the record", Failed(t), [](Facts& f) { f.Live = true; }, t, {"connected", false, false, 0}},
      {"ok 4 min 59 s ago", OK(t - 299999), none, t, {"available", false, false, t - 299999}},
      {"ok 5 min ago", OK(t - 300000), none, t, {"available", true, false, t - 300000}},
      {"ok 24 h 5 min less 1 ms ago", OK(t - 86699999), none, t, {"available", true, false, t - 86699999}},
      {"ok 24 h 5 min ago", OK(t - 86700000), none, t, {"checking", false, false, 0}},
      {"ok 24 h 5 min ago, unvalidated", OK(t - 86700000), [](Facts& f) { f.Network = "unvalidated"; }, t,
       {"unchecked", false, false, 0}},
      {"ok 5 min ahead of the clock is fresh", OK(t + 300000), none, t, {"available", false, false, t + 300000}},
      {"ok further ahead is not", OK(t + 300001), none, t, {"available", true, false, t + 300001}},
      {"failed no-answer, 179.999 s", Failed(t), none, t + 179999, {"not-responding", false, false, t}},
      {"failed no-answer, 180 s", Failed(t), none, t + 180000, {"not-responding", true, false, t}},
      {"failed no-answer, 24 h after the re-check less 1 ms", Failed(t), none, t + 180000 + kDay - 1,
       {"not-responding", true, false, t}},
      {"failed no-answer, 24 h after the re-check", Failed(t), none, t + 180000 + kDay, {"checking", false, false, 0}},
      {"failed no-data, 299.999 s", Failed(t, "no-data"), none, t + 299999, {"not-responding", false, false, t}},
      {"failed no-data, 300 s", Failed(t, "no-data"), none, t + 300000, {"not-responding", true, false, t}},
      {"streak 1, 299.999 s", Failed(t, "no-answer", 1), none, t + 299999, {"not-responding", false, false, t}},
      {"streak 2, 599.999 s", Failed(t, "no-answer", 2), none, t + 599999, {"not-responding", false, false, t}},
      {"streak 2, 600 s", Failed(t, "no-answer", 2), none, t + 600000, {"not-responding", true, false, t}},
      {"streak 3, 899.999 s", Failed(t, "no-answer", 3), none, t + 899999, {"not-responding", false, false, t}},
      {"streak 7, 900 s", Failed(t, "no-answer", 7), none, t + 900000, {"not-responding", true, false, t}},
      {"carry after the last failure", Failed(t - 60000), [&](Facts& f) { f.CarryAt = t - 30000; }, t,
       {"available", false, false, t - 30000}},
      {"carry at the last failure voids it", Failed(t - 60000), [&](Facts& f) { f.CarryAt = t - 60000; }, t,
       {"available", false, false, t - 60000}},
      {"an ok before a newer failure", [&] { Door d = Failed(t - 1000); d.OKAt = t - 2000; return d; }(), none, t,
       {"not-responding", false, false, t - 1000}},
      {"held no-data with one failure", [&] { Door d = Failed(t - 1000, "no-answer"); d.Fails = 1; d.FirstFailAt = d.FailAt; return d; }(),
       [&](Facts& f) { f.NoDataHeld = true; f.NoDataAt = t - 1000; }, t, {"not-responding", false, false, t - 1000}},
      {"held no-data with an ok after it", OK(t - 1000), [&](Facts& f) { f.NoDataHeld = true; f.NoDataAt = t - 2000; }, t,
       {"available", false, false, t - 1000}},
      {"nothing known, unvalidated", std::nullopt, [](Facts& f) { f.Network = "unvalidated"; }, t, {"unchecked", false, false, 0}},
      {"nothing known, low data", std::nullopt, [](Facts& f) { f.LowData = true; }, t, {"unchecked", false, false, 0}},
      {"nothing known, ceiling", std::nullopt, [](Facts& f) { f.Ceiling = true; }, t, {"unchecked", false, false, 0}},
      {"nothing known, not checkable", std::nullopt, [](Facts& f) { f.Checkable = false; }, t, {"unchecked", false, false, 0}},
      {"nothing known, moving", std::nullopt, [](Facts& f) { f.Moving = true; f.LowData = true; }, t, {"checking", false, false, 0}},
      {"moving without a network", std::nullopt, [](Facts& f) { f.Moving = true; f.Network = "none"; }, t,
       {"unchecked", false, false, 0}},
      {"nothing known here, failed earlier", std::nullopt, [&](Facts& f) { f.Earlier = &earlier_failed; }, t,
       {"not-responding", true, true, t - 5 * kMin}},
      {"earlier failure outside the window", std::nullopt,
       [&](Facts& f) { f.Earlier = &earlier_failed; f.EarlierWithin = 5 * base::Minute; }, t, {"checking", false, false, 0}},
      {"earlier ok inside the window", std::nullopt,
       [&](Facts& f) { f.Earlier = &earlier_ok; f.EarlierWithin = 21 * base::Minute; }, t, {"available", true, true, t - 20 * kMin}},
      {"earlier ok, window above a day is a day", std::nullopt,
       [&](Facts& f) { f.Earlier = &earlier_ok; f.EarlierWithin = 48 * base::Hour; }, t, {"available", true, true, t - 20 * kMin}},
      {"earlier ignored once something is known here", OK(t - 2 * kDay), [&](Facts& f) { f.Earlier = &earlier_ok; }, t,
       {"checking", false, false, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Facts f = Base(c, c.door ? &*c.door : nullptr);
    EXPECT_EQ(View(f), c.want);
  }
}

TEST(DoorJudge, RestartAndHold) {
  const int64_t t = kNow;
  struct JCase {
    std::string name;
    Door door;
    std::function<void(Facts&)> tweak;
    doorJudgement want;
  };
  const std::vector<JCase> cases = {
      {"carry between first and last failure: stored confirm", Failing(t - 30000, t - 10000, t + 5000),
       [&](Facts& f) { f.CarryAt = t - 20000; }, {t - 20000, true, false, "no-answer", 0, t + 5000}},
      {"carry after the stored confirm: 10 s after the last failure", Failing(t - 30000, t - 10000, t - 25000),
       [&](Facts& f) { f.CarryAt = t - 20000; }, {t - 20000, true, false, "no-answer", 0, t}},
      {"restart ignores the streak", [&] { Door d = Failing(t - 300000, t - 100000, 0); d.Streak = 3; return d; }(),
       [&](Facts& f) { f.CarryAt = t - 200000; f.NoDataHeld = true; },
       {0, true, true, "no-data", t - 100000 + 300000, 0}},
      {"failing without a confirm time is due now", Failing(t - 3000, t - 1000, 0), nullptr,
       {0, true, false, "no-answer", 0, t}},
      {"a hold alone is failing, not failed", OK(t - kDay), [&](Facts& f) { f.NoDataHeld = true; },
       {0, true, false, "no-data", 0, t}},
      {"a fresh ok before the failure is dropped", [&] { Door d = Failed(t - 1000); d.OKAt = t - 2000; return d; }(), nullptr,
       {0, true, true, "no-answer", t - 1000 + 180000, 0}},
  };
  for (const JCase& c : cases) {
    SCOPED_TRACE(c.name);
    Facts f;
    f.Door = &c.door;
    f.Now = base::Time::FromUnixMilli(t);
    if (c.tweak) c.tweak(f);
    EXPECT_EQ(judge(f), c.want);
  }
}

TEST(DoorDue, DueConfirmAndNext) {
  const int64_t t = kNow;
  struct DCase {
    std::string name;
    std::optional<Door> door;
    std::function<void(Facts&)> tweak;
    bool due, forced, confirm;
    int64_t next, next_confirm;
  };
  const auto none = [](Facts&) {};
  const std::vector<DCase> cases = {
      {"nothing known", std::nullopt, none, true, true, false, 0, 0},
      {"fresh ok", OK(t - 1000), none, false, true, false, t - 1000 + 300000, 0},
      {"stale ok", OK(t - 300000), none, true, true, false, 0, 0},
      {"ok far ahead of the clock", OK(t + kDay), none, true, true, false, 0, 0},
      {"judged failed 10 s ago", Failed(t - 10000), none, false, true, false, t - 10000 + 180000, 0},
      {"failed, re-check reached", Failed(t - 180000), none, true, true, false, 0, 0},
      {"failing, confirm ahead", Failing(t - 3000, t - 1000, t + 9000), none, false, true, false, t + 9000, t + 9000},
      {"failing, confirm reached", Failing(t - 3000, t - 1000, t), none, true, true, true, 0, 0},
      {"settling", std::nullopt, [&](Facts& f) { f.SettleUntil = t + 1; }, false, false, false, t + 1, 0},
      {"settling past a fresh ok", OK(t - 1000), [&](Facts& f) { f.SettleUntil = t + 400000; }, false, false, false,
       t + 400000, 0},
      {"confirm while settling", Failing(t - 3000, t - 1000, t - 1), [&](Facts& f) { f.SettleUntil = t + 50; }, false, false,
       false, t + 50, t + 50},
      {"settle over", std::nullopt, [&](Facts& f) { f.SettleUntil = t; }, true, true, false, 0, 0},
      {"live", Failing(t - 3000, t - 1000, t), [](Facts& f) { f.Live = true; }, false, false, false, 0, 0},
      {"not issued", std::nullopt, [](Facts& f) { f.Issued = false; }, false, false, false, 0, 0},
      {"not checkable", Failing(t - 3000, t - 1000, t), [](Facts& f) { f.Checkable = false; }, false, false, false, 0, 0},
  };
  for (const DCase& c : cases) {
    SCOPED_TRACE(c.name);
    Facts f;
    f.Issued = true;
    f.Checkable = true;
    f.Network = "ok";
    f.Door = c.door ? &*c.door : nullptr;
    f.Now = base::Time::FromUnixMilli(t);
    c.tweak(f);
    EXPECT_EQ(Due(false, f), c.due);
    EXPECT_EQ(Due(true, f), c.forced);
    EXPECT_EQ(ConfirmDue(f), c.confirm);
    EXPECT_EQ(NextDue(f), c.next);
    EXPECT_EQ(NextConfirm(f), c.next_confirm);
  }
}

}  // namespace judge_test
}  // namespace numir::serverstatus
