// The second half of the road and what follows it: the handshake gate, acceptance and the
// route plan, the watch while connected, the degraded re-check, the failover and the wake-up.
#include <algorithm>

#include "internal/base/format.h"
#include "internal/base/trim_space.h"
#include "internal/windowsfsm/machine.h"

namespace numir::windowsfsm {

windowsfsm::Sample Machine::sampleLocked(base::Time now) {
  windowsfsm::Sample s = dp_->Sample(now);
  if (s.LastHandshakeUnixMs <= 0) return s;
  if (s.LastHandshakeUnixMs != watch_.hs_stamp) {
    // A handshake not seen before: placed on the monotonic clock by its age now, and one
    // stamped ahead of the wall clock is a handshake just now.
    watch_.hs_stamp = s.LastHandshakeUnixMs;
    base::Duration age = now.Sub(base::Time::FromUnixMilli(watch_.hs_stamp));
    watch_.hs_at = clock_->Monotonic() - std::max(age, base::Duration{});
  }
  s.LastHandshakeUnixMs = onWallLocked(watch_.hs_at, now).UnixMilli();
  return s;
}

base::Result<base::Duration> Machine::advanceConnecting(const base::Context&) {
  if (!On(desired_)) {
    NUMIR_TRY_STATUS(to(STOPPING, "the user turned NUMIR off"));
    return base::Duration{};
  }
  base::Time now = clock_->Now();
  watch_.last = sampleLocked(now);
  const base::Duration since_apply = clock_->Monotonic() - watch_.applied_mono;
  base::Duration budget = road_.disc.HandshakeBudget;
  if ((udpDarkLocked(clock_->Monotonic()) || road_.lg_lead_awg == road_.rung + 1) && road_.disc.OuterJSON.empty() &&
      !road_.disc.PeerPending && (budget <= base::Duration{} || budget > 12 * base::Second))
    budget = 12 * base::Second;
  if (road_.disc.PeerPending) budget = base::Duration{};
  Verdict v = cfg_.Judge.GateWithin(watch_.last, onWallLocked(watch_.applied_mono, now), watch_.rx_at_apply,
                                    road_.disc.PeerPending, budget);
  std::string carrier_failed;
  if (v != kAlive && !road_.disc.OuterJSON.empty() && !watch_.last.OuterDoomed.empty()) {
    v = kDead;
    carrier_failed = watch_.last.OuterDoomed;
  }
  if (v == kAlive) {
    NUMIR_TRY_STATUS(step("handshake"));
    say(base::Sprintf("HANDSHAKE in %s \u2014 %s",
                      since_apply.Round(base::Millisecond).String(), sampleString(watch_.last)));
    NUMIR_TRY_STATUS(acceptLocked(watch_.last));
    return base::Duration{};
  }
  if (v == kPending)
    return since_apply < 3 * base::Second ? 100 * base::Millisecond : 500 * base::Millisecond;
  if (watch_.path_epoch != watch_.epoch_at_apply) {
    if (watch_.regraced || !carrier_failed.empty()) {
      last_err_ = base::Sprintf(
          "no handshake on rung %d while the network kept changing (%s); not charged", road_.rung,
          sampleString(watch_.last));
      NUMIR_TRY_STATUS(failAttempt(last_err_));
      return base::Duration{};
    }
    watch_.regraced = true;
    watch_.applied_at = now;
    watch_.applied_mono = clock_->Monotonic();
    watch_.rx_at_apply = watch_.last.Rx;
    watch_.epoch_at_apply = watch_.path_epoch;
    say(base::Sprintf(
        "the network changed during rung %d's handshake window; it gets one fresh window, "
        "uncharged",
        road_.rung));
    return 500 * base::Millisecond;
  }
  std::string text, reason;
  if (!carrier_failed.empty()) {
    text = base::Sprintf(
        "no handshake on rung %d: its carrier failed before the transport stage after %s (%s; %s)",
        road_.rung, since_apply.Round(base::Millisecond).String(), clip(carrier_failed),
        sampleString(watch_.last));
    reason = "carrier-failed";
  } else {
    text = base::Sprintf("no handshake within the window on rung %d (%s)", road_.rung,
                         sampleString(watch_.last));
    reason = "no-handshake";
  }
  last_err_ = text;
  noteRungJudgedLocked();
  if (road_.pass_fail.empty()) road_.pass_fail = text;
  (void)mem_.Fail(rungCandidate(road_.rung), now.UnixMilli(), reason);
  NUMIR_TRY_STATUS(failAttempt(text));
  return base::Duration{};
}

base::Status Machine::acceptLocked(const windowsfsm::Sample& handshake) {
  road_.pass_fail.clear();
  if (road_.disc.OuterJSON.empty()) clearUDPDarkLocked();
  road_.last_good = road_.rung + 1;
  watch_.last_good_path = watch_.path_epoch;
  road_.lg_lead_awg = 0;
  endStoredPassLocked();
  stored_.rewalk.reset();
  stored_.early_walk = false;
  road_.pass_tried.clear();
  clearPassPlanLocked();
  if (carry_.prober == nullptr) watch_.suspect.reset();  // no carry proof will settle it
  if (!watch_.pending_narrow.empty()) {
    windowswfp::Applied a = fw_->SetNodeEndpoints(watch_.pending_narrow);
    if (a.Err)
      say("the node permit could not be narrowed after the failover: " + a.Err.message());
    else
      say("probation over; the old endpoint's permit is withdrawn: " + a.Result.String());
    watch_.pending_narrow.clear();
  }
  NUMIR_TRY_STATUS(step("install-routes"));
  watch_.probation_pins.clear();
  if (base::Status st = installRoutesLocked(); !st) {
    last_err_ = clip(st.error().message());
    return failAttempt("the route plan could not be installed: " + last_err_);
  }
  NUMIR_TRY_STATUS(step("settle-publication"));
  ProbeResult probe = dp_->Probe(cfg_.ProofTarget.String(), road_.disc.Inner, cfg_.ProofTimeout);
  say(base::Sprintf("probe through the tunnel: tls=%v in %dms from %q (%s)", probe.TLSOK,
                    probe.TLSMs, probe.LocalAddr, probe.Why));
  base::Time now = clock_->Now();
  watch_.last = sampleLocked(now);
  ProofInput proof;
  proof.HandshakeUnixMs = handshake.LastHandshakeUnixMs;
  proof.Rx = watch_.last.Rx;
  proof.Tx = watch_.last.Tx;
  proof.RxAtApply = watch_.rx_at_apply;
  proof.Probe = probe;
  if (base::Status st = ctl_->Settle(proof); !st)
    say("the proof was not accepted: " + st.error().message());
  NUMIR_TRY_STATUS(step("declare-connected"));
  mem_.Succeed(rungCandidate(road_.rung));
  watch_.woke_at = base::MonoTime{};
  road_.attempt = 0;
  last_err_.clear();
  watch_.last_refresh = clock_->Monotonic();
  if ((stored_.sync_owed || road_.policy_owed) && cfg_.RefreshInterval > base::Duration{})
    watch_.last_refresh = watch_.last_refresh + (5 * base::Second - cfg_.RefreshInterval);
  stored_.sync_owed = false;
  road_.policy_owed = false;
  return to(CONNECTED, "a handshake newer than the configuration, with bytes received");
}

base::Status Machine::installRoutesLocked() {
  NUMIR_TRY(windowsroute::Plan plan, buildRoutePlan());
  NUMIR_TRY_STATUS(dp_->ApplyRoutes(plan));
  road_.plan = std::move(plan);
  road_.have_plan = true;
  road_.installed = true;
  noteSelfChangeLocked();
  std::string text = road_.plan.String();
  text = text.substr(0, text.find('\n'));
  say("routes: " + std::string(base::TrimSpace(text)));
  return base::Ok();
}

base::Result<windowsroute::Plan> Machine::buildRoutePlan() {
  if (cfg_.Routes == "none") {
    windowsroute::Plan p;
    p.Meta.Mode = "none";
    p.Meta.Scoped = true;
    p.Meta.TunnelLUID = road_.adapter.LUID;
    p.Meta.Explanation =
        "the route policy is 'none': the tunnel is proved and no route was installed, so this "
        "machine is NOT protected";
    return p;
  }
  if (cfg_.Routes == "scoped") {
    if (!cfg_.LabDest.IsValid())
      return base::Fail(
          base::NewError("windowsfsm: the scoped route policy needs a laboratory destination"));
    if (road_.disc.Inner.empty())
      return base::Fail(base::NewError("windowsfsm: the profile assigned no inner address"));
    const base::IPPrefix* inner = &road_.disc.Inner.front();
    for (const base::IPPrefix& p : road_.disc.Inner)
      if (p.Addr().Is6() == cfg_.LabDest.Is6()) {
        inner = &p;
        break;
      }
    return windowsroute::LabHostRoute(cfg_.LabDest, *inner, road_.adapter.LUID, road_.adapter.Index);
  }
  windowsroute::Input in;
  in.TunnelLUID = road_.adapter.LUID;
  in.TunnelIndex = road_.adapter.Index;
  in.Inner = road_.disc.Inner;
  in.MaxRoutes = cfg_.MaxRoutes;
  // The split of the policy the firewall holds: a refused policy's direct prefixes would be
  // routed outside the tunnel and blocked there.
  in.Split = road_.installed_split;
  std::vector<base::IPAddr> pins;
  auto pin = [&](const base::IPAddr& a) {
    if (!a.IsValid() || std::find(pins.begin(), pins.end(), a) != pins.end()) return;
    pins.push_back(a);
  };
  pin(road_.disc.Node.Addr);
  for (const windowswfp::Endpoint& e : road_.disc.Extra) pin(e.Addr);
  for (const base::IPAddr& a : watch_.probation_pins) pin(a);
  for (const windowswfp::Endpoint& e : road_.boot.Doors) pin(e.Addr);
  in.Pins = pins;
  bool v4 = std::any_of(pins.begin(), pins.end(), [](const base::IPAddr& a) { return a.Is4(); });
  bool v6 = std::any_of(pins.begin(), pins.end(), [](const base::IPAddr& a) { return a.Is6(); });
  if (v4) {
    base::Result<windowsroute::Hop> h = dp_->BestHop(*base::ParseAddr("1.1.1.1"), road_.adapter.LUID);
    if (!h)
      return base::Fail(base::Errorf(
          "this machine has no IPv4 path outside the tunnel to pin the transport to: %w",
          h.error()));
    in.V4Hop = *h;
  }
  if (v6) {
    base::Result<windowsroute::Hop> h =
        dp_->BestHop(*base::ParseAddr("2606:4700:4700::1111"), road_.adapter.LUID);
    if (h)
      in.V6Hop = *h;
    else
      say("no IPv6 path outside the tunnel: " + h.error().message());
  }
  return windowsroute::Build(in);
}

base::Result<base::Duration> Machine::advanceConnected(const base::Context&) {
  if (!On(desired_)) {
    NUMIR_TRY_STATUS(to(STOPPING, "the user turned NUMIR off"));
    return base::Duration{};
  }
  base::Time now = clock_->Now();
  const base::MonoTime mono = clock_->Monotonic();
  watch_.last = sampleLocked(now);
  if (watch_.woke_at != base::MonoTime{}) {
    if (cfg_.Judge.AfterWake(watch_.last, onWallLocked(watch_.woke_at, now), watch_.woke_rx) != kAlive) {
      watch_.degraded_at = mono;
      last_err_ = "the world changed under this tunnel and it has not proved itself since";
      NUMIR_TRY_STATUS(to(DEGRADED, last_err_));
      return base::Duration{};
    }
    say("the tunnel re-proved itself after the wake");
    watch_.woke_at = base::MonoTime{};
  }
  Verdict v = cfg_.Judge.Watch(watch_.last);
  if (v == kAlive || v == kStale) {
    if (cfg_.RefreshInterval > base::Duration{} &&
        mono - watch_.last_refresh >= cfg_.RefreshInterval) {
      NUMIR_TRY_STATUS(refreshLocked());
      if (state_ != CONNECTED) return base::Duration{};
    }
    return cfg_.WatchInterval;
  }
  watch_.degraded_at = mono;
  last_err_ = base::Sprintf("the tunnel stopped proving itself (%s)", sampleString(watch_.last));
  NUMIR_TRY_STATUS(to(DEGRADED, last_err_));
  return base::Duration{};
}

base::Status Machine::refreshLocked() {
  base::MonoTime was = watch_.last_refresh;
  watch_.last_refresh = clock_->Monotonic();
  Discovered r = discoverUnlocked(road_.rung, false);
  if (!r.valid) {
    watch_.last_refresh = was;
    return base::Ok();
  }
  if (r.err) {
    if (noApprovedTransport(r.err)) {
      last_err_ = clip(r.err.message());
      say("refresh: the authority has DISABLED this device's configuration; the tunnel comes "
          "down and the machine stays closed");
      return enterRecovering("the authority disabled this device's configuration");
    }
    say("refresh: " + clip(r.err.message()));
    return base::Ok();
  }
  const Discovery& d = r.disc;
  // Against what the firewall holds, as on the road.
  if (!d.Policy.Source.empty() && d.Policy.Revision != fw_->Status().PolicyRevision) {
    windowswfp::Applied a = fw_->UpdatePolicy(d.Policy);
    if (a.Err) {
      say("refresh: the new policy was refused, and the installed one stands: " +
          a.Err.message());
      return base::Ok();
    }
    say(base::Sprintf("refresh: policy %s installed while connected: %s", d.Policy.Revision,
                      a.Result.String()));
    road_.disc.Policy = d.Policy;
    road_.disc.Split = d.Split;
    road_.installed_split = d.Split;
    if (base::Status st = installRoutesLocked(); !st)
      say("refresh: the route plan could not be updated: " + st.error().message());
  }
  applyLANLocked(d.AllowLAN, "refresh");
  road_.disc.AllowLAN = d.AllowLAN;
  return base::Ok();
}

base::Result<base::Duration> Machine::advanceDegraded(const base::Context&) {
  if (!On(desired_)) {
    NUMIR_TRY_STATUS(to(STOPPING, "the user turned NUMIR off"));
    return base::Duration{};
  }
  base::Time now = clock_->Now();
  watch_.last = sampleLocked(now);
  bool woke = watch_.woke_at != base::MonoTime{};
  if (woke) {
    if (cfg_.Judge.AfterWake(watch_.last, onWallLocked(watch_.woke_at, now), watch_.woke_rx) == kAlive) {
      watch_.woke_at = base::MonoTime{};
      watch_.wake_waits = 0;
      NUMIR_TRY_STATUS(to(CONNECTED, "the tunnel proved itself again after the wake"));
      return base::Duration{};
    }
  } else if (Verdict v = cfg_.Judge.Watch(watch_.last); v == kAlive || v == kStale) {
    watch_.wake_waits = 0;
    NUMIR_TRY_STATUS(to(CONNECTED, "the tunnel proved itself again"));
    return base::Duration{};
  }
  base::Duration tolerance = cfg_.DegradeTolerance;
  if (woke) tolerance = std::max(tolerance, cfg_.Judge.WakeGrace);
  if (clock_->Monotonic() - watch_.degraded_at < tolerance) return base::Second;
  if (woke) return wakeVerdictLocked(now);
  if (road_.pass_fail.empty()) road_.pass_fail = "the tunnel stopped carrying";
  (void)mem_.Fail(rungCandidate(road_.rung), now.UnixMilli(), "stopped-carrying");
  if (road_.rungs >= 2) {
    NUMIR_TRY_STATUS(to(FAILING_OVER, "this rung stopped carrying and the ladder has another"));
    return base::Duration{};
  }
  NUMIR_TRY_STATUS(enterRecovering("this rung stopped carrying and there is no other"));
  return base::Duration{};
}

base::Result<base::Duration> Machine::wakeVerdictLocked(base::Time now) {
  NetworkUp up;
  bool repinned = true;
  if (road_.installed) {
    if (base::Status st = installRoutesLocked(); !st) {
      say("after the network change there is no path outside the tunnel yet: " +
          st.error().message());
      up = NetworkUp{false, true, true};
      repinned = false;
    }
  }
  if (repinned) {
    up = networkUpUnlocked();
    if (!up.valid) return base::Duration{};
  }
  bool reached = up.reached, probed = up.probed;
  watch_.last = sampleLocked(now);
  if (cfg_.Judge.AfterWake(watch_.last, onWallLocked(watch_.woke_at, now), watch_.woke_rx) == kAlive) {
    watch_.woke_at = base::MonoTime{};
    watch_.wake_waits = 0;
    NUMIR_TRY_STATUS(to(CONNECTED, "the tunnel proved itself again after the wake"));
    return base::Duration{};
  }
  if (probed && !reached) {
    if (watch_.wake_waits >= 3) {
      watch_.wake_waits = 0;
      road_.pass_fail.clear();
      NUMIR_TRY_STATUS(enterRecovering(
          "no network outside the tunnel after the network change; nothing charged"));
      return base::Duration{};
    }
    ++watch_.wake_waits;
    watch_.degraded_at = clock_->Monotonic();
    say(base::Sprintf("after the network change no door answers outside the tunnel; the "
                      "network is not up yet \u2014 waiting (%d/%d), nothing charged",
                      watch_.wake_waits, 3));
    return base::Second;
  }
  watch_.wake_waits = 0;
  watch_.suspect = WakeSuspect{road_.rung, rungCandidate(road_.rung), watch_.net_epoch, false};
  road_.pass_tried.push_back(road_.rung);
  say(base::Sprintf("rung %d did not prove itself after the network change; a suspect of this "
                    "network, not charged unless another rung carries here",
                    road_.rung));
  if (road_.rungs < 2) {
    NUMIR_TRY_STATUS(enterRecovering(
        "this rung stopped carrying after the network changed and there is no other"));
    return base::Duration{};
  }
  NUMIR_TRY_STATUS(to(FAILING_OVER,
                      "this rung stopped carrying after the network changed and the ladder has "
                      "another"));
  return base::Duration{};
}

Machine::NetworkUp Machine::networkUpUnlocked() {
  auto* reach = dynamic_cast<DoorReach*>(dp_);
  std::vector<windowswfp::Endpoint> doors;
  for (const windowswfp::Endpoint& d : road_.boot.Doors)
    if (d.Proto == "tcp") doors.push_back(d);
  if (reach == nullptr || doors.empty()) return NetworkUp{false, false, true};
  const uint64_t gen = op_gen_;
  const State st = state_;
  publishLocked();
  auto ctx = base::WithTimeout(base::Background(), 3 * base::Second);
  mu_.unlock();
  bool reached = reach->ReachDoor(ctx.ctx, doors);
  ctx.cancel();
  mu_.lock();
  return NetworkUp{reached, true, op_gen_ == gen && state_ == st};
}

int64_t Machine::nextRung(base::Time now) {
  if (road_.rungs <= 1) return -1;
  std::vector<clientladder::Candidate> cs;
  for (int64_t i = 0; i < road_.rungs; ++i) cs.push_back(rungCandidate(i));
  std::vector<int64_t> left;
  for (int64_t i : mem_.Order(cs, now.UnixMilli())) {
    if (i == road_.rung) continue;
    if (std::find(road_.pass_tried.begin(), road_.pass_tried.end(), i) != road_.pass_tried.end()) continue;
    left.push_back(i);
  }
  if (left.empty()) return -1;
  auto [pick, decided] = pickNextLocked(left);
  return decided ? pick : left.front();
}

base::Result<base::Duration> Machine::advanceFailingOver(const base::Context&) {
  if (!On(desired_)) {
    NUMIR_TRY_STATUS(to(STOPPING, "the user turned NUMIR off"));
    return base::Duration{};
  }
  if (storedLooksDarkLocked(clock_->Monotonic())) {
    NUMIR_TRY_STATUS(rewalkLocked());
    return base::Duration{};
  }
  int64_t a = nextRung(clock_->Now());
  if (a < 0) {
    NUMIR_TRY_STATUS(enterRecovering("every rung of the ladder is held down"));
    return base::Duration{};
  }
  Discovered r = discoverUnlocked(a, true);
  if (!r.valid) return base::Duration{};
  auto rung_failed = [&](int64_t i, const std::string& why) {
    say(base::Sprintf("rung %d failed on its own (%s); the walk goes on", i, why));
    notePassRungLocked(i);
    (void)mem_.Fail(rungCandidate(i), clock_->Now().UnixMilli(), "rung-error");
  };
  if (r.err) {
    last_err_ = clip(r.err.message());
    rung_failed(a, "the candidate rung could not be resolved: " + last_err_);
    return base::Duration{};
  }
  if (terminalFault(r.disc.Fault)) {
    NUMIR_TRY_STATUS(enterBlocked(r.disc.Fault));
    return base::Duration{};
  }
  std::vector<windowswfp::Endpoint> both = rungEndpoints(road_.disc);
  std::vector<windowswfp::Endpoint> next = rungEndpoints(r.disc);
  both.insert(both.end(), next.begin(), next.end());
  windowswfp::Applied p = fw_->SetNodeEndpoints(both);
  if (p.Err) {
    last_err_ = clip(p.Err.message());
    rung_failed(a, "the candidate endpoint could not be permitted: " + last_err_);
    return base::Duration{};
  }
  say(base::Sprintf("failover %d -> %d: both endpoints permitted for the probation (%s)", road_.rung,
                    a, p.Result.String()));
  watch_.pending_narrow = next;
  Discovery old = std::move(road_.disc);
  road_.rung = a;
  notePassRungLocked(a);
  road_.disc = std::move(r.disc);
  applyLANLocked(road_.disc.AllowLAN, "failover");
  cfg_.Judge.KeepaliveSec = road_.disc.KeepaliveSec;
  steps_ = {"bootstrap", "arm-protection", "repair", "discover", "permit-node"};
  if (road_.installed) {
    watch_.probation_pins.clear();
    for (const windowswfp::Endpoint& e : rungEndpoints(old)) watch_.probation_pins.push_back(e.Addr);
    if (base::Status st = installRoutesLocked(); !st) {
      say("the failover candidate could not be pinned outside the tunnel: " +
          st.error().message());
      road_.pass_fail.clear();
      NUMIR_TRY_STATUS(enterRecovering(
          "the failover candidate could not be pinned outside the tunnel; nothing charged"));
      return base::Duration{};
    }
    say(base::Sprintf("failover %d: the candidate is pinned outside the tunnel before its "
                      "handshake",
                      a));
  }
  base::Status raised = raiseTunnelLocked();
  if (!raised) {
    if (base::Is(raised.error(), ErrRungEnded)) return base::Duration{};
    return base::Fail(raised.error());
  }
  NUMIR_TRY_STATUS(to(CONNECTING, "the candidate rung is configured and the handshake is the gate"));
  return base::Duration{};
}

}  // namespace numir::windowsfsm
