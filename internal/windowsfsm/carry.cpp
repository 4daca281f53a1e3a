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
  return carryKey(disc_.NodeID, disc_.TransportID, rung_, applied_at_, path_epoch_);
}

void Machine::SetCarryProber(CarryProber* p) {
  std::lock_guard lock(mu_);
  prober_ = p;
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
  if (carry_.cancel) carry_.cancel();
  carry_ = carryTrack{};
  carry_.key = key;
  carry_.state = "proving";
  carry_.terminalAt = terminal_at_ == base::MonoTime{} ? now : terminal_at_;
}

void Machine::carryStopLocked() {
  if (carry_.cancel) carry_.cancel();
  carry_ = carryTrack{};
}

void Machine::carryLaunchLocked(carryJob job, int64_t round) {
  // The test's context is the track's own; the group's only ends with the machine.
  base::CancelableContext cc = base::WithCancel(tasks_.context());
  carry_.cancel = cc.cancel;
  carry_.inflight = true;
  wincarry::Path path{disc_.Inner, disc_.DNS};
  std::string key = carry_.key;
  CarryProber* prober = prober_;
  base::Clock* clock = clock_;
  std::shared_ptr<carryResults> results = results_;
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
  if (r.key != carry_.key) return;
  carry_.inflight = false;
  if (carry_.cancel) carry_.cancel();
  carry_.cancel = base::CancelFunc{};
  base::MonoTime t = (r.doneAt != base::MonoTime{} && r.doneAt < now) ? r.doneAt : now;
  std::string prev = carry_.state;
  if (r.job == carryJob::fast) {
    carry_.fast = r.fast;
    if (r.fast.Outcome == "FAIL") {
      ++carry_.round;
      say(base::Sprintf("carry not proven on rung %d, round %d: %s via %s", rung_, carry_.round,
                        r.fast.Why, r.fast.Target));
      if (carry_.round >= 2) {
        carry_.state = "unproven";
        carry_.retryAt = t + base::Minute;
        if (suspect_ && suspect_->rung != rung_) suspect_.reset();
        if (prev != "unproven") {
          Observation o{{}, "carry"};
          o.CarryMs = (t - carry_.terminalAt).ns / base::Millisecond.ns;
          observe(o);
        }
      } else {
        carry_.state = "proving";
      }
    } else if (r.fast.Outcome == "PASS") {
      carry_.state = "proven";
      carry_.provenAt = t;
      if (carry_.terminalAt != base::MonoTime{})
        carry_.carryMs = (t - carry_.terminalAt).ns / base::Millisecond.ns;
      terminal_at_ = base::MonoTime{};
      proven_ = lastProven{onWallLocked(t, clock_->Now()), rung_};
      if (!carry_.rechecked) {
        carry_.rechecked = true;
        carry_.recheckAt = t + base::Minute;
      }
      say(base::Sprintf("CARRY proven on rung %d: %d bytes via %s in %dms (%dms since the terminal event)",
                        rung_, r.fast.Bytes, r.fast.Target, r.fast.Ms, carry_.carryMs));
      if (prev != "proven") {
        Observation o{{}, "carry"};
        o.CarryOK = true;
        o.CarryMs = carry_.carryMs;
        observe(o);
      }
      settleSuspectLocked();
    } else {
      carry_.state = "not_tested";
      carry_.retryAt = t + base::Minute;
      say("carry not tested on rung " + std::to_string(rung_) + ": " + r.fast.Why);
    }
    return;
  }
  if (r.recheck.Outcome == "FAIL") {
    carry_.state = "proving";
    carry_.round = 0;
    carry_.provenAt = base::MonoTime{};
    say(base::Sprintf("rung %d failed the 60-second recheck: proving it again", rung_));
  }
}

base::Duration Machine::carryTickLocked(base::MonoTime now) {
  if (!prober_) return base::Duration{};
  if (!results_) results_ = std::make_shared<carryResults>(kCarryResults);
  if (std::string key = carryKeyLocked(); key != carry_.key) carryResetLocked(key, now);
  while (std::optional<carryResult> r = results_->TryReceive()) carryApplyLocked(now, *r);
  if (carry_.inflight) return base::Second;
  const std::string& st = carry_.state;
  if (st == "proving") {
    carryLaunchLocked(carryJob::fast, carry_.round);
  } else if ((st == "unproven" || st == "not_tested") && now >= carry_.retryAt) {
    carryLaunchLocked(carryJob::fast, carry_.round);
  } else if (st == "proven" && carry_.provenAt != base::MonoTime{} &&
             now - carry_.provenAt >= 5 * base::Minute && cfg_.Judge.Watch(last_) == kStale) {
    carry_.state = "proving";
    carry_.round = 0;
    say(base::Sprintf("rung %d is proven but its handshake is only stale: proving it again", rung_));
    carryLaunchLocked(carryJob::fast, 0);
  } else if (st == "proven" && carry_.recheckAt != base::MonoTime{} && now >= carry_.recheckAt) {
    carry_.recheckAt = base::MonoTime{};
    carryLaunchLocked(carryJob::recheck, 0);
  }
  base::Duration best{};
  for (base::MonoTime at : {carry_.recheckAt, carry_.retryAt}) {
    if (at == base::MonoTime{} || at <= now) continue;
    base::Duration d = at - now;
    if (best <= base::Duration{} || d < best) best = d;
  }
  return best;
}

std::optional<windowsipc::CarryStatus> Machine::carryStatusLocked() {
  if (!prober_) return std::nullopt;
  windowsipc::CarryStatus cs;
  if (proven_) cs.lastProvenUnixMs = proven_->at.UnixMilli();
  if (state_ != CONNECTED && state_ != DEGRADED) return cs;
  std::string key = carryKeyLocked();
  carryTrack c;
  if (carry_.state.empty() || carry_.key != key) {
    cs.state = "proving";
  } else {
    c = carry_;
    cs.state = c.state;
  }
  if (state_ == DEGRADED && cs.state == "proven") cs.state = "proving";
  if (c.fast && c.fast->Outcome != "PASS") cs.why = c.fast->Why;
  cs.terminalToCarryMs = c.carryMs;
  if (acceptance_ && acceptance_->key == key) {
    windowsipc::CarryFull f;
    f.verdict = acceptance_->verdict;
    for (const auto& [name, field] : kFullSteps)
      if (auto it = acceptance_->checks.find(std::string(name)); it != acceptance_->checks.end())
        (f.*field).outcome = it->second;
    f.tookMs = acceptance_->span;
    cs.full = f;
  }
  return cs;
}

void Machine::RerouteNoCarry(const std::string& reason) {
  std::lock_guard lock(mu_);
  if (state_ == CONNECTED && carry_.state != "proven") {
    int64_t r = rung_;
    clientladder::Candidate cand = rungCandidate(r);
    rerouteLocked(reason);
    (void)mem_.Fail(cand, clock_->Now().UnixMilli(), "no-carry");
    if (rungs_ > 1) rung_ = (r + 1) % rungs_;
  }
  publishLocked();
}

std::pair<windowsfsm::AcceptancePath, bool> Machine::AcceptancePath() {
  std::lock_guard lock(mu_);
  if (state_ != CONNECTED) return {windowsfsm::AcceptancePath{}, false};
  windowsfsm::AcceptancePath p;
  p.Key = carryKeyLocked();
  p.Epoch = net_epoch_;
  p.Rung = rung_;
  p.NodeID = disc_.NodeID;
  p.TransportID = disc_.TransportID;
  p.OuterKind = disc_.OuterKind;
  p.Doc = disc_.Doc;
  p.Inner = disc_.Inner;
  p.DNS = disc_.DNS;
  // Protecting describes the recorded set; what counts is what is installed now.
  p.FailClosed = statusProtected(*fw_, have_plan_, plan_);
  auto add = [&](const base::IPAddr& a) {
    base::IPAddr x = plain(a);
    if (!x.IsValid()) return;
    for (const base::IPAddr& e : p.Exempt)
      if (e == x) return;
    p.Exempt.push_back(x);
  };
  add(disc_.Node.Addr);
  for (const windowswfp::Endpoint& e : disc_.Extra) add(e.Addr);
  for (const windowswfp::Endpoint& e : pending_narrow_) add(e.Addr);
  for (const base::IPAddr& a : probation_pins_) add(a);
  for (const windowswfp::Endpoint& e : boot_.Doors) add(e.Addr);
  return {p, true};
}

bool Machine::AcceptanceDone(const std::string& key, const AcceptanceRecord& rec) {
  std::lock_guard lock(mu_);
  if (state_ != CONNECTED || key != carryKeyLocked()) return false;
  int64_t span = rec.Span.ns / base::Millisecond.ns;
  acceptance_ = acceptanceSeen{key, rec.Verdict, rec.Checks, span};
  Observation o{{}, "carry"};
  o.CarryFull = true;
  o.CarryOK = rec.Verdict == "PASS";
  o.CarryNeutral = rec.Verdict != "PASS" && rec.Verdict != "FAIL";
  o.CarryMs = span;
  o.CarryChecks = rec.Checks;
  observe(o);
  say("full-carry acceptance on rung " + std::to_string(rung_) + ": " + rec.Verdict);
  publishLocked();
  return true;
}

void Machine::settleSuspectLocked() {
  if (!suspect_) return;
  WakeSuspect s = *suspect_;
  suspect_.reset();
  if (s.epoch != net_epoch_ || s.rung == rung_) return;
  (void)mem_.Fail(s.cand, clock_->Now().UnixMilli(), "stopped-carrying");
  say(base::Sprintf("rung %d carries on this network and rung %d did not: rung %d is charged now",
                    rung_, s.rung, s.rung));
}

}  // namespace numir::windowsfsm
