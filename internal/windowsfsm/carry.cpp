#include "internal/windowsfsm/carry.h"

#include "internal/base/format.h"
#include "internal/windowsfsm/machine.h"

namespace numir::windowsfsm {

namespace {

base::IPAddr plain(const base::IPAddr& a) { return a.Is4In6() ? a.Unmap() : a; }

const std::pair<std::string_view, windowsipc::CarryStep windowsipc::CarryFull::*> kFullSteps[] = {
    {"smallHttps", &windowsipc::CarryFull::smallHttps}, {"body64KiB", &windowsipc::CarryFull::exact64k},
    {"body1MiB", &windowsipc::CarryFull::exact1m},      {"dnsTunnel", &windowsipc::CarryFull::dns},
    {"egressV4", &windowsipc::CarryFull::egressV4},     {"egressV6", &windowsipc::CarryFull::egressV6},
    {"dnsLeak", &windowsipc::CarryFull::dnsLeak},       {"recheck60s", &windowsipc::CarryFull::recheck60s},
};

}  // namespace

std::pair<base::IPAddr, bool> AcceptancePath::InnerAddr(bool v6) const {
  for (const base::IPPrefix& p : Inner) {
    base::IPAddr a = plain(p.Addr());
    if (a.IsValid() && a.Is4() != v6) return {a, true};
  }
  return {base::IPAddr{}, false};
}

bool AcceptancePath::IsExempt(const base::IPAddr& a) const {
  base::IPAddr p = plain(a);
  for (const base::IPAddr& e : Exempt)
    if (e == p) return true;
  return false;
}

std::string carryKey(const std::string& node, const std::string& transport, int64_t rung,
                     base::Time applied, int64_t path_epoch) {
  return base::Sprintf("%s|%s|%d|%d|%d", node, transport, rung, applied.UnixNano(), path_epoch);
}

std::string Machine::carryKeyLocked() const {
  return carryKey(road_.disc.NodeID, road_.disc.TransportID, road_.rung, watch_.applied_at, watch_.path_epoch);
}

void Machine::SetCarryProber(CarryProber* p) {
  std::lock_guard lock(mu_);
  carry_.prober = p;
}

void Machine::stopCarryTasks() {
  {
    std::lock_guard lock(mu_);
    carryStopLocked();
  }
  tasks_.Cancel();
  tasks_.Wait();
}

void Machine::carryResetLocked(const std::string& key, base::MonoTime now) {
  if (carry_.track.cancel) carry_.track.cancel();
  carry_.track = carryTrack{};
  carry_.track.key = key;
  carry_.track.state = "proving";
  carry_.track.terminalAt = watch_.terminal_at == base::MonoTime{} ? now : watch_.terminal_at;
}

void Machine::carryStopLocked() {
  if (carry_.track.cancel) carry_.track.cancel();
  carry_.track = carryTrack{};
}

void Machine::carryLaunchLocked(carryJob job, int64_t round) {
  // The test's context is the track's own; the group's only ends with the machine.
  base::CancelableContext cc = base::WithCancel(tasks_.context());
  carry_.track.cancel = cc.cancel;
  carry_.track.inflight = true;
  wincarry::Path path{road_.disc.Inner, road_.disc.DNS};
  std::string key = carry_.track.key;
  CarryProber* prober = carry_.prober;
  base::Clock* clock = clock_;
  std::shared_ptr<carryResults> results = carry_.results;
  Doorbell* bell = &bell_;
  tasks_.Go([=, ctx = cc.ctx](const base::Context&) {
    carryResult r;
    r.key = key;
    r.job = job;
    try {
      if (job == carryJob::fast)
        r.fast = prober->Fast(ctx, path, round);
      else
        r.recheck = prober->Recheck(ctx, path);
    } catch (...) {
      r.fast = wincarry::FastResult{};
      r.fast.Outcome = "NOT_TESTED";
      r.fast.Why = "panic";
      r.recheck = wincarry::Step{"NOT_TESTED", 0, 0, "panic"};
    }
    r.doneAt = clock->Monotonic();
    if (results->Send(ctx, std::move(r))) bell->Kick();
  });
}

void Machine::carryApplyLocked(base::MonoTime now, const carryResult& r) {
  if (r.key != carry_.track.key) return;
  carry_.track.inflight = false;
  if (carry_.track.cancel) carry_.track.cancel();
  carry_.track.cancel = base::CancelFunc{};
  base::MonoTime t = (r.doneAt != base::MonoTime{} && r.doneAt < now) ? r.doneAt : now;
  std::string prev = carry_.track.state;
  if (r.job == carryJob::fast) {
    carry_.track.fast = r.fast;
    if (r.fast.Outcome == "FAIL") {
      ++carry_.track.round;
      say(base::Sprintf("carry not proven on rung %d, round %d: %s via %s", road_.rung, carry_.track.round,
                        r.fast.Why, r.fast.Target));
      if (carry_.track.round >= 2) {
        carry_.track.state = "unproven";
        carry_.track.retryAt = t + base::Minute;
        if (watch_.suspect && watch_.suspect->rung != road_.rung) watch_.suspect.reset();
        if (prev != "unproven") {
          Observation o{{}, "carry"};
          o.CarryMs = (t - carry_.track.terminalAt).ns / base::Millisecond.ns;
          observe(o);
        }
      } else {
        carry_.track.state = "proving";
      }
    } else if (r.fast.Outcome == "PASS") {
      carry_.track.state = "proven";
      carry_.track.provenAt = t;
      if (carry_.track.terminalAt != base::MonoTime{})
        carry_.track.carryMs = (t - carry_.track.terminalAt).ns / base::Millisecond.ns;
      watch_.terminal_at = base::MonoTime{};
      carry_.proven = lastProven{onWallLocked(t, clock_->Now()), road_.rung};
      if (!carry_.track.rechecked) {
        carry_.track.rechecked = true;
        carry_.track.recheckAt = t + base::Minute;
      }
      say(base::Sprintf("CARRY proven on rung %d: %d bytes via %s in %dms (%dms since the terminal event)",
                        road_.rung, r.fast.Bytes, r.fast.Target, r.fast.Ms, carry_.track.carryMs));
      if (prev != "proven") {
        Observation o{{}, "carry"};
        o.CarryOK = true;
        o.CarryMs = carry_.track.carryMs;
        observe(o);
      }
      settleSuspectLocked();
    } else {
      carry_.track.state = "not_tested";
      carry_.track.retryAt = t + base::Minute;
      say("carry not tested on rung " + std::to_string(road_.rung) + ": " + r.fast.Why);
    }
    return;
  }
  if (r.recheck.Outcome == "FAIL") {
    carry_.track.state = "proving";
    carry_.track.round = 0;
    carry_.track.provenAt = base::MonoTime{};
    say(base::Sprintf("rung %d failed the 60-second recheck: proving it again", road_.rung));
  }
}

base::Duration Machine::carryTickLocked(base::MonoTime now) {
  if (!carry_.prober) return base::Duration{};
  if (!carry_.results) carry_.results = std::make_shared<carryResults>(kCarryResults);
  if (std::string key = carryKeyLocked(); key != carry_.track.key) carryResetLocked(key, now);
  while (std::optional<carryResult> r = carry_.results->TryReceive()) carryApplyLocked(now, *r);
  if (carry_.track.inflight) return base::Second;
  const std::string& st = carry_.track.state;
  if (st == "proving") {
    carryLaunchLocked(carryJob::fast, carry_.track.round);
  } else if ((st == "unproven" || st == "not_tested") && now >= carry_.track.retryAt) {
    carryLaunchLocked(carryJob::fast, carry_.track.round);
  } else if (st == "proven" && carry_.track.provenAt != base::MonoTime{} &&
             now - carry_.track.provenAt >= 5 * base::Minute && cfg_.Judge.Watch(watch_.last) == kStale) {
    carry_.track.state = "proving";
    carry_.track.round = 0;
    say(base::Sprintf("rung %d is proven but its handshake is only stale: proving it again", road_.rung));
    carryLaunchLocked(carryJob::fast, 0);
  } else if (st == "proven" && carry_.track.recheckAt != base::MonoTime{} && now >= carry_.track.recheckAt) {
    carry_.track.recheckAt = base::MonoTime{};
    carryLaunchLocked(carryJob::recheck, 0);
  }
  base::Duration best{};
  for (base::MonoTime at : {carry_.track.recheckAt, carry_.track.retryAt}) {
    if (at == base::MonoTime{} || at <= now) continue;
    base::Duration d = at - now;
    if (best <= base::Duration{} || d < best) best = d;
  }
  return best;
}

std::optional<windowsipc::CarryStatus> Machine::carryStatusLocked() {
  if (!carry_.prober) return std::nullopt;
  windowsipc::CarryStatus cs;
  if (carry_.proven) cs.lastProvenUnixMs = carry_.proven->at.UnixMilli();
  if (state_ != CONNECTED && state_ != DEGRADED) return cs;
  std::string key = carryKeyLocked();
  carryTrack c;
  if (carry_.track.state.empty() || carry_.track.key != key) {
    cs.state = "proving";
  } else {
    c = carry_.track;
    cs.state = c.state;
  }
  if (state_ == DEGRADED && cs.state == "proven") cs.state = "proving";
  if (c.fast && c.fast->Outcome != "PASS") cs.why = c.fast->Why;
  cs.terminalToCarryMs = c.carryMs;
  if (carry_.acceptance && carry_.acceptance->key == key) {
    windowsipc::CarryFull f;
    f.verdict = carry_.acceptance->verdict;
    for (const auto& [name, field] : kFullSteps)
      if (auto it = carry_.acceptance->checks.find(std::string(name)); it != carry_.acceptance->checks.end())
        (f.*field).outcome = it->second;
    f.tookMs = carry_.acceptance->span;
    cs.full = f;
  }
  return cs;
}

void Machine::RerouteNoCarry(const std::string& reason) {
  std::lock_guard lock(mu_);
  if (state_ == CONNECTED && carry_.track.state != "proven") {
    int64_t r = road_.rung;
    clientladder::Candidate cand = rungCandidate(r);
    rerouteLocked(reason);
    (void)mem_.Fail(cand, clock_->Now().UnixMilli(), "no-carry");
    if (road_.rungs > 1) road_.rung = (r + 1) % road_.rungs;
  }
  publishLocked();
}

std::pair<windowsfsm::AcceptancePath, bool> Machine::AcceptancePath() {
  std::lock_guard lock(mu_);
  if (state_ != CONNECTED) return {windowsfsm::AcceptancePath{}, false};
  windowsfsm::AcceptancePath p;
  p.Key = carryKeyLocked();
  p.Epoch = watch_.net_epoch;
  p.Rung = road_.rung;
  p.NodeID = road_.disc.NodeID;
  p.TransportID = road_.disc.TransportID;
  p.OuterKind = road_.disc.OuterKind;
  p.Doc = road_.disc.Doc;
  p.Inner = road_.disc.Inner;
  p.DNS = road_.disc.DNS;
  // Protecting describes the recorded set; what counts is what is installed now.
  p.FailClosed = statusProtected(*fw_, road_.have_plan, road_.plan);
  auto add = [&](const base::IPAddr& a) {
    base::IPAddr x = plain(a);
    if (!x.IsValid()) return;
    for (const base::IPAddr& e : p.Exempt)
      if (e == x) return;
    p.Exempt.push_back(x);
  };
  add(road_.disc.Node.Addr);
  for (const windowswfp::Endpoint& e : road_.disc.Extra) add(e.Addr);
  for (const windowswfp::Endpoint& e : watch_.pending_narrow) add(e.Addr);
  for (const base::IPAddr& a : watch_.probation_pins) add(a);
  for (const windowswfp::Endpoint& e : road_.boot.Doors) add(e.Addr);
  return {p, true};
}

bool Machine::AcceptanceDone(const std::string& key, const AcceptanceRecord& rec) {
  std::lock_guard lock(mu_);
  if (state_ != CONNECTED || key != carryKeyLocked()) return false;
  int64_t span = rec.Span.ns / base::Millisecond.ns;
  carry_.acceptance = acceptanceSeen{key, rec.Verdict, rec.Checks, span};
  Observation o{{}, "carry"};
  o.CarryFull = true;
  o.CarryOK = rec.Verdict == "PASS";
  o.CarryNeutral = rec.Verdict != "PASS" && rec.Verdict != "FAIL";
  o.CarryMs = span;
  o.CarryChecks = rec.Checks;
  observe(o);
  say("full-carry acceptance on rung " + std::to_string(road_.rung) + ": " + rec.Verdict);
  publishLocked();
  return true;
}

void Machine::settleSuspectLocked() {
  if (!watch_.suspect) return;
  WakeSuspect s = *watch_.suspect;
  watch_.suspect.reset();
  if (s.epoch != watch_.net_epoch || s.rung == road_.rung) return;
  (void)mem_.Fail(s.cand, clock_->Now().UnixMilli(), "stopped-carrying");
  say(base::Sprintf("rung %d carries on this network and rung %d did not: rung %d is charged now",
                    road_.rung, s.rung, s.rung));
}

}  // namespace numir::windowsfsm
