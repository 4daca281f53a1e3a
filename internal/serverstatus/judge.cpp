/*
 * Turns the stored record of a door and the current facts into a judgement, then into a status
 * word and check times. judgeDoor does the weighing: it sets carries and held "no-data" signs
 * against the recorded failures, and View and the due functions build on its result. Nothing is
 * written back, so the same Facts give the same answer.
 */
#include "internal/serverstatus/judge.h"

#include <algorithm>

namespace numir::serverstatus {

namespace {

constexpr int64_t kDayMs = 24 * 3600 * 1000;

struct judgedDoor {
  doorJudgement j;
  int64_t okAt = 0;  // the later of the door's "ok" and the last carry
};

// Five minutes for a streak of 1, ten for 2 and fifteen from 3 on.
int64_t streakDelayMs(int64_t streak) {
  if (streak >= 3) return 900000;
  if (streak == 2) return 600000;
  return 300000;
}

judgedDoor judgeDoor(const Facts& f) {
  static const serverstatus::Door kNone;
  const serverstatus::Door& d = f.Door != nullptr ? *f.Door : kNone;
  const int64_t now = f.Now.UnixMilli();
  judgedDoor out;
  doorJudgement& j = out.j;
  out.okAt = std::max(d.OKAt, f.CarryAt);
  const int64_t ok = out.okAt;
  // A stamp well ahead of the clock is what a clock stepped back leaves: not fresh.
  if (ok > 0 && now - ok < kFreshMs && ok - now <= kAheadToleranceMs) j.freshOK = ok;

  int64_t fails = std::max<int64_t>(d.Fails, 0);
  int64_t first = d.FirstFailAt;
  bool restarted = false;
  if (f.CarryAt >= d.FailAt) {
    fails = 0;
  } else if (f.CarryAt > 0 && f.CarryAt >= first) {
    // The carry fell between the first and last failure, so only the last still counts. With
    // failures at 0 s and 20 s and a carry at 10 s, the span restarts at 20 s.
    fails = 1;
    first = d.FailAt;
    restarted = true;
  }
  // An "ok" later than the held sign refutes it.
  const bool held = f.NoDataHeld && !(f.NoDataAt > 0 && d.OKAt > f.NoDataAt);
  j.failing = fails > 0 || held;
  if (!j.failing) return out;
  // Two failures must lie kFailSpanMs apart, but a held sign backs up a single one at once.
  j.failed = (fails >= 2 && d.FailAt - first >= kFailSpanMs) || (fails > 0 && held);
  j.kind = held || (fails > 0 && d.FailKind == "no-data") ? "no-data" : "no-answer";
  if (!j.failed) {
    // The stored ConfirmAt holds only if it lies after the carry. Without a restart, a door that
    // has none is due now.
    if (restarted) j.confirmAt = f.CarryAt < d.ConfirmAt ? d.ConfirmAt : d.FailAt + kFailSpanMs;
    else j.confirmAt = d.ConfirmAt > 0 ? d.ConfirmAt : now;
    return out;
  }
  int64_t delay = j.kind == "no-data" ? 300000 : 180000;
  const int64_t streak = restarted ? 0 : d.Streak;
  // The streak can only lengthen the wait: "no-answer" goes from three minutes to five at streak
  // 1.
  if (streak > 0) delay = std::max(delay, streakDelayMs(streak));
  j.recheckAt = d.FailAt + delay;
  // Reached only for a failed door; one still awaiting confirmation keeps its fresh "ok" and shows
  // as available.
  if (j.freshOK != 0 && j.freshOK < d.FailAt) j.freshOK = 0;
  return out;
}

bool dueGates(const Facts& f) { return f.Issued && !f.Live && f.Checkable; }

}  // namespace

doorJudgement judge(const Facts& f) { return judgeDoor(f).j; }

std::optional<StatusView> earlierView(const doorJudgement& j, int64_t now, const Facts& f) {
  if (f.Earlier == nullptr || j.failing) return std::nullopt;
  const int64_t known = f.Door != nullptr ? std::max({f.CarryAt, f.Door->OKAt, f.Door->FailAt}) : f.CarryAt;
  // Anything known on this network outranks the earlier record.
  if (known != 0) return std::nullopt;
  int64_t w = f.EarlierWithin.Milliseconds();
  if (f.EarlierWithin <= base::Duration{} || w > kDayMs) w = kDayMs;
  const serverstatus::Door& e = *f.Earlier;
  if (e.Fails >= 2 && e.FailAt - e.FirstFailAt >= kFailSpanMs && e.OKAt < e.FailAt) {
    if (e.FailAt > 0 && now >= e.FailAt && now - e.FailAt < w) return StatusView{"not-responding", true, true, e.FailAt};
    return std::nullopt;
  }
  if (e.Fails == 0 && e.OKAt > 0 && now >= e.OKAt && now - e.OKAt < w) return StatusView{"available", true, true, e.OKAt};
  return std::nullopt;
}

StatusView View(const Facts& f) {
  const judgedDoor jd = judgeDoor(f);
  const doorJudgement& j = jd.j;
  const int64_t now = f.Now.UnixMilli();
  const int64_t fail_at = f.Door != nullptr ? f.Door->FailAt : 0;
  if (!f.Issued) return {"no-route", false, false, 0};
  if (f.Live) return {"connected", false, false, 0};
  // Order matters: a failed door reads as current until its recheck time, then as stale for one
  // more day.
  if (j.failed && now < j.recheckAt) return {"not-responding", false, false, fail_at};
  if (j.freshOK != 0) return {"available", false, false, j.freshOK};
  if (j.failed && now < j.recheckAt + kDayMs) return {"not-responding", true, false, fail_at};
  if (!j.failing && jd.okAt > 0 && now - jd.okAt < kStaleOKMs) return {"available", true, false, jd.okAt};
  if (f.Moving && f.Network != "none") return {"checking", false, false, 0};
  if (f.Network == "ok" && !f.LowData && !f.Ceiling && f.Checkable) {
    if (auto e = earlierView(j, now, f)) return *e;
    return {"checking", false, false, 0};
  }
  return {"unchecked", false, false, 0};
}

bool Due(bool force, const Facts& f) {
  const int64_t now = f.Now.UnixMilli();
  if (!dueGates(f) || now < f.SettleUntil) return false;
  if (force) return true;
  const doorJudgement j = judge(f);
  if (j.failing && !j.failed) return now >= j.confirmAt;
  if (j.failed && now < j.recheckAt) return false;
  return j.freshOK == 0;
}

bool ConfirmDue(const Facts& f) {
  const int64_t now = f.Now.UnixMilli();
  if (!dueGates(f) || now < f.SettleUntil) return false;
  const doorJudgement j = judge(f);
  return j.failing && !j.failed && now >= j.confirmAt;
}

int64_t NextDue(const Facts& f) {
  if (!dueGates(f)) return 0;
  const int64_t now = f.Now.UnixMilli();
  const doorJudgement j = judge(f);
  int64_t next = 0;
  if (j.failing && !j.failed) next = j.confirmAt;
  else if (j.failed && j.recheckAt > now) next = j.recheckAt;
  else if (j.freshOK != 0) next = j.freshOK + kFreshMs;
  next = std::max(next, f.SettleUntil);
  // 0 means no future time to wait for: the check is gated off or may already be due.
  return next > now ? next : 0;
}

int64_t NextConfirm(const Facts& f) {
  if (!dueGates(f)) return 0;
  const int64_t now = f.Now.UnixMilli();
  const doorJudgement j = judge(f);
  if (!j.failing || j.failed) return 0;
  const int64_t next = std::max(j.confirmAt, f.SettleUntil);
  return next > now ? next : 0;
}

}  // namespace numir::serverstatus
