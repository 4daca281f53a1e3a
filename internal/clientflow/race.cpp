#include "internal/clientflow/race.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <random>
#include <thread>

#include "internal/base/sync.h"
#include "internal/clientflow/dooraccess.h"
#include "internal/clientflow/health.h"
#include "internal/clientflow/transport.h"
#include "internal/coldtrace/coldtrace.h"

namespace numir::clientflow {

using base::Duration;

namespace {

double uniform() {
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  std::lock_guard<std::mutex> g(mu);
  return std::uniform_real_distribution<double>(0.0, 1.0)(rng);
}

base::MonoTime mono() { return base::SystemClock().Monotonic(); }

struct report {
  std::string id;
  bool verdict = false;
  base::Error err;
  bool probed = false;
};

}  // namespace

Duration jitter(Duration d) {
  if (d <= Duration(0)) return Duration(0);
  const double f = 1.0 + (2.0 * uniform() - 1.0) * 0.2;
  return Duration(std::max<int64_t>(0, int64_t(double(d.ns) * f)));
}

std::vector<door::Door> diverseCohort(const std::vector<door::Door>& doors, int64_t n) {
  std::vector<door::Door> out;
  if (n < 1) return out;
  std::vector<std::string> names;
  std::vector<std::vector<const door::Door*>> groups;
  for (const door::Door& d : doors) {
    const std::string dom = failureDomain(d);
    auto it = std::find(names.begin(), names.end(), dom);
    if (it == names.end()) {
      names.push_back(dom);
      groups.push_back({&d});
    } else {
      groups[size_t(it - names.begin())].push_back(&d);
    }
  }
  for (size_t round = 0; int64_t(out.size()) < n; round++) {
    bool took = false;
    for (const auto& g : groups) {
      if (round < g.size() && int64_t(out.size()) < n) {
        out.push_back(*g[round]);
        took = true;
      }
    }
    if (!took) break;
  }
  return out;
}

int doorAccess::raceConcurrency() const {
  if (settings().RaceConcurrency <= 0) return kRaceConcurrency;
  return std::min(settings().RaceConcurrency, kRaceConcurrencyMax);
}
Duration doorAccess::raceStagger() const {
  return settings().RaceStagger > Duration(0) ? settings().RaceStagger : kRaceStagger;
}
Duration doorAccess::raceGrace() const {
  return settings().RaceGrace > Duration(0) ? settings().RaceGrace : kRaceGrace;
}

Duration doorAccess::learnedHeadStart() {
  if (settings().RaceHeadStart > Duration(0)) return settings().RaceHeadStart;
  const Duration rtt = raceMem().read().first;
  if (rtt == Duration(0)) return kRaceHeadStart;
  return std::clamp(Duration(rtt.ns * 5 / 2), kRaceHeadStartMin, kRaceHeadStartMax);
}

Duration doorAccess::launchAt(int64_t i) {
  if (i <= 0) return Duration(0);
  return jitter(learnedHeadStart()) + jitter(raceStagger() * (i - 1));
}

Duration doorAccess::raceBudget(Duration left, int64_t n) {
  const Duration half = left / 2;
  if (half <= Duration(0)) return Duration(0);
  const int64_t c = std::max<int64_t>(1, std::min<int64_t>(raceConcurrency(), n));
  const int64_t rounds = (n + c - 1) / c;
  return std::min(half, launchAt(c - 1) + dialTimeout() * rounds + raceGrace());
}

std::vector<door::Door> doorAccess::winnerFirst(std::vector<door::Door> cohort) {
  const std::string w = raceMem().read().second;
  if (w.empty() || cohort.size() < 2) return cohort;
  auto it = std::find_if(cohort.begin(), cohort.end(), [&](const door::Door& d) { return d.ID == w; });
  if (it == cohort.end() || it == cohort.begin()) return cohort;
  std::rotate(cohort.begin(), it, it + 1);
  return cohort;
}

bool standingDown() {
  const DialHooks h = dialHooks();
  return h.directStandingDown && h.directStandingDown();
}

std::string doorAddress(const door::Door& d) {
  const std::string port = std::to_string(d.Port);
  if (d.Addr.find(':') != std::string::npos) return "[" + d.Addr + "]:" + port;
  return d.Addr + ":" + port;
}

base::Status probeDoor(const base::Context& ctx, Duration connect, std::string_view trace_id, const door::Door& d) {
  auto pin = parsePin(d.TLSPin);
  if (!pin) return base::Fail(base::Errorf("door %s: %w", d.ID, pin.error()));
  const std::string addr = doorAddress(d);
  base::CancelableContext pctx = base::WithTimeout(ctx, connect);
  base::Context pc = pctx.ctx;
  if (!trace_id.empty()) pc = coldtrace::WithID(pc, trace_id);
  struct cancelOnExit {
    base::CancelFunc f;
    ~cancelOnExit() { f(); }
  } release{pctx.cancel};

  const DialHooks hooks = dialHooks();
  base::Result<base::Conn> conn = hooks.controlDialContext ? hooks.controlDialContext(pc, "tcp", addr)
                                  : hooks.controlDial      ? dialAbandonable(pc, "tcp", addr, hooks.controlDial)
                                                           : base::Dial(pc, "tcp", addr);
  if (!conn) return base::Fail(conn.error());
  if (transportSettings().HelloProfile.empty()) {
    (void)conn->Close();
    NUMIR_TRY_STATUS(plainHelloPermitted());
    // As in the door client: the plain path is refused even when acknowledged, since the
    // handshake layer has none.
    return base::Fail(base::Errorf("door %s: %w: the plain TLS path is not available in this client", d.ID,
                                   ErrDoorTransport));
  }
  auto tls = camoHandshake(pc, *conn, *pin, d);
  if (!tls) {
    (void)conn->Close();  // the handshake's failure is the probe's; a close error adds nothing
    return base::Fail(tls.error());
  }
  // The handshake completed, so the door answered: a failed close says nothing about
  // reachability and is traced rather than held against the door.
  if (auto closed = (*tls)->Close(); !closed) {
    coldtrace::Point("race", base::Sprintf("door=%s close=%v", d.ID, closed.error()));
  }
  return base::Ok();
}

raceResult doorAccess::runRaceCtx(const base::Context& ctx, const std::vector<door::Door>& cohort, Duration budget,
                                  const coldtrace::Span& span) {
  const size_t n = cohort.size();
  raceResult out;
  if (n == 0) return out;
  base::CancelableContext race = base::WithTimeout(ctx, budget);
  base::CancelableContext winner = base::WithCancel(race.ctx);
  const size_t workers = std::min<size_t>(size_t(std::max<int64_t>(1, std::min<int64_t>(raceConcurrency(), n))), n);
  base::BoundedQueue<report> results(n);
  std::atomic<size_t> next{0};
  std::atomic<int64_t> launches{0};
  const Duration connect = dialTimeout();
  const Duration grace = raceGrace();
  const base::Deadline start = base::DeadlineAfter(Duration(0));
  std::vector<Duration> offsets(workers);
  for (size_t i = 0; i < workers; i++) offsets[i] = launchAt(int64_t(i));
  const std::string span_id = span.ID();

  auto task = [&] {
    for (;;) {
      const size_t i = next.fetch_add(1);
      if (i >= n) return;
      const door::Door& d = cohort[i];
      if (i > 0 && i < workers) {
        (void)winner.ctx.Done().WaitUntil(start + std::chrono::nanoseconds(offsets[i].ns));
      }
      if (winner.ctx.IsDone()) {
        (void)results.TrySend(report{d.ID, false, base::Error(), false});
        continue;
      }
      coldtrace::Span probe = coldtrace::Child(span_id, "probe", d.ID, connect);
      probe.Mark("launch", "addr", d.Addr, "port", d.Port, "domain", failureDomain(d), "n", int64_t(i + 1));
      launches.fetch_add(1);
      const base::MonoTime t0 = mono();
      base::Status st = probeDoor(race.ctx, connect, probe.ID(), d);
      const Duration took = mono() - t0;
      base::Error err = st ? base::Error() : st.error();
      probe.End(err);
      if (!err && !ctx.IsDone()) raceMem().note(d.ID, took);
      bool verdict = true;
      if (ctx.IsDone()) verdict = false;
      if (err && race.ctx.IsDone() && took < grace) verdict = false;
      (void)results.TrySend(report{d.ID, verdict, err, true});
      if (!err && verdict) winner.ctx.Done().Wait();
    }
  };

  std::vector<std::jthread> tasks;
  tasks.reserve(workers);
  for (size_t w = 0; w < workers; w++) tasks.emplace_back(task);

  base::AfterFuncStop timer;
  base::CancelFunc cut = race.cancel;
  for (size_t got = 0; got < n; got++) {
    auto r = results.Receive(base::Background());
    if (!r) break;  // never: every place reports once
    if (!r->verdict) continue;
    if (r->err) {
      out.dead.push_back(r->id);
    } else if (out.winner.empty()) {
      out.winner = r->id;
      winner.cancel();
      timer = base::AfterDelay(grace, [cut] { cut(); });
    }
  }
  tasks.clear();  // joins
  (void)timer.StopAndWait();
  winner.cancel();
  race.cancel();
  out.launched = launches.load();
  return out;
}

std::pair<std::vector<door::Door>, raceOutcome> doorAccess::raceDoorsCtx(const base::Context& ctx,
                                                                         std::string_view what,
                                                                         const std::vector<door::Door>& doors,
                                                                         base::MonoTime deadline) {
  if (doors.empty()) return {doors, raceOutcome{}};
  doorHealth& h = health();
  std::vector<door::Door> ordered = h.order(doors, now());
  if (ordered.size() < 2 || settings().RaceDisabled || h.live(ordered[0].ID, now()) || standingDown()) {
    return {ordered, raceOutcome{}};
  }
  std::vector<door::Door> askable;
  const base::Time t = now();
  for (const door::Door& d : ordered) {
    if (!h.held(d.ID, t)) askable.push_back(d);
  }
  if (askable.empty()) {
    logf(
        "%s: every door is deferred by a recent measurement, so this walk asks them in soonest-free order rather than "
        "racing them again",
        what);
    return {ordered, raceOutcome{}};
  }
  const Duration left = deadline - clock();
  const Duration budget = raceBudget(left, int64_t(askable.size()));
  if (budget < dialTimeout()) return {ordered, raceOutcome{}};

  const std::vector<door::Door> cohort = winnerFirst(diverseCohort(askable, int64_t(askable.size())));
  std::vector<std::string> domains;
  for (const door::Door& d : cohort) {
    std::string dom = failureDomain(d);
    if (std::find(domains.begin(), domains.end(), dom) == domains.end()) domains.push_back(std::move(dom));
  }
  coldtrace::Span span = coldtrace::Root("race", what, budget);
  span.Mark("cohort", "doors", int64_t(doors.size()), "askable", int64_t(askable.size()), "concurrency",
            int64_t(raceConcurrency()), "domains", int64_t(domains.size()), "budget", budget, "headStart",
            learnedHeadStart(), "stagger", raceStagger());

  const base::MonoTime t0 = mono();
  raceResult r = runRaceCtx(ctx, cohort, budget, span);
  raceOutcome o;
  o.raced = true;
  o.launched = r.launched;
  o.elapsed = mono() - t0;
  const Duration ms = o.elapsed.Truncate(base::Millisecond);
  if (ctx.IsDone()) {
    logf("%s: the door race was abandoned by its owner after %s; no door verdict recorded", what, ms);
    span.End();
    return {ordered, o};
  }
  o.winner = r.winner;
  o.dead = r.dead;
  if (!o.winner.empty()) h.handshook(o.winner, now());
  for (const std::string& id : o.dead) h.fail(id, now(), kRaceDeadReason);
  span.Mark("verdict", "winner", o.winner.empty() ? std::string("none") : o.winner, "dead", int64_t(o.dead.size()),
            "elapsedMs", o.elapsed / base::Millisecond);
  std::vector<door::Door> reordered = h.order(doors, now());
  if (!o.winner.empty() && !o.dead.empty()) {
    logf(
        "%s: %s completed a pinned handshake in %s and %d of %d raced door(s) did not answer at all; those are "
        "deferred and the rest keep their ranking",
        what, o.winner, ms, int64_t(o.dead.size()), o.launched);
  } else if (!o.winner.empty()) {
    logf(
        "%s: %s completed a pinned handshake in %s; nothing was found dark, so this walk asks the doors in the order it "
        "was given them",
        what, o.winner, ms);
  } else {
    logf(
        "%s: none of %d raced door(s) completed a pinned handshake in %s; %d are now deferred and the walk's budget "
        "goes to the doors behind them",
        what, o.launched, ms, int64_t(o.dead.size()));
  }
  span.End();
  return {reordered, o};
}

void doorAccess::NetworkChanged(std::string_view why) {
  raceMem().forget();
  if (forgetSessions()) {
    logf(
        "the network moved (%s); the TLS session tickets this device held are dropped, because a ticket presented on "
        "two networks is a value that links them",
        why);
  }
  if (const int64_t n = health().forget(); n > 0) {
    logf(
        "the network moved (%s); %d door verdict(s) measured on the previous network are forgotten, because "
        "reachability is a fact about a network and not about a door",
        why, n);
  }
}

}  // namespace numir::clientflow
