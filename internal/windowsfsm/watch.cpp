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
  if (s.LastHandshakeUnixMs != hs_stamp_) {
    // A handshake not seen before: placed on the monotonic clock by its age now, and one
    // stamped ahead of the wall clock is a handshake just now.
    hs_stamp_ = s.LastHandshakeUnixMs;
    base::Duration age = now.Sub(base::Time::FromUnixMilli(hs_stamp_));
    hs_at_ = clock_->Monotonic() - std::max(age, base::Duration{});
  }
  s.LastHandshakeUnixMs = onWallLocked(hs_at_, now).UnixMilli();
  return s;
}

base::Result<base::Duration> Machine::advanceConnecting(const base::Context&) {
  if (!On(desired_)) {
    NUMIR_TRY_STATUS(to(STOPPING, "the user turned NUMIR off"));
    return base::Duration{};
  }
  base::Time now = clock_->Now();
  last_ = sampleLocked(now);
  const base::Duration since_apply = clock_->Monotonic() - applied_mono_;
  base::Duration budget = disc_.HandshakeBudget;
  if ((udpDarkLocked(clock_->Monotonic()) || lg_lead_awg_ == rung_ + 1) && disc_.OuterJSON.empty() &&
      !disc_.PeerPending && (budget <= base::Duration{} || budget > 12 * base::Second))
    budget = 12 * base::Second;
  if (disc_.PeerPending) budget = base::Duration{};
  Verdict v = cfg_.Judge.GateWithin(last_, onWallLocked(applied_mono_, now), rx_at_apply_,
                                    disc_.PeerPending, budget);
  std::string carrier_failed;
  if (v != kAlive && !disc_.OuterJSON.empty() && !last_.OuterDoomed.empty()) {
    v = kDead;
    carrier_failed = last_.OuterDoomed;
  }
  if (v == kAlive) {
    NUMIR_TRY_STATUS(step("handshake"));
    say(base::Sprintf("HANDSHAKE in %s \u2014 %s",
                      since_apply.Round(base::Millisecond).String(), sampleString(last_)));
    NUMIR_TRY_STATUS(acceptLocked(last_));
    return base::Duration{};
  }
  if (v == kPending)
    return since_apply < 3 * base::Second ? 100 * base::Millisecond : 500 * base::Millisecond;
  if (path_epoch_ != epoch_at_apply_) {
    if (regraced_ || !carrier_failed.empty()) {
      last_err_ = base::Sprintf(
          "no handshake on rung %d while the network kept changing (%s); not charged", rung_,
          sampleString(last_));
      NUMIR_TRY_STATUS(failAttempt(last_err_));
      return base::Duration{};
    }
    regraced_ = true;
    applied_at_ = now;
    applied_mono_ = clock_->Monotonic();
    rx_at_apply_ = last_.Rx;
    epoch_at_apply_ = path_epoch_;
    say(base::Sprintf(
        "the network changed during rung %d's handshake window; it gets one fresh window, "
        "uncharged",
        rung_));
    return 500 * base::Millisecond;
  }
  std::string text, reason;
  if (!carrier_failed.empty()) {
    text = base::Sprintf(
        "no handshake on rung %d: its carrier failed before the transport stage after %s (%s; %s)",
        rung_, since_apply.Round(base::Millisecond).String(), clip(carrier_failed),
        sampleString(last_));
    reason = "carrier-failed";
  } else {
    text = base::Sprintf("no handshake within the window on rung %d (%s)", rung_,
                         sampleString(last_));
    reason = "no-handshake";
  }
  last_err_ = text;
  noteRungJudgedLocked();
  if (pass_fail_.empty()) pass_fail_ = text;
  (void)mem_.Fail(rungCandidate(rung_), now.UnixMilli(), reason);
  NUMIR_TRY_STATUS(failAttempt(text));
  return base::Duration{};
}

base::Status Machine::acceptLocked(const windowsfsm::Sample& handshake) {
  pass_fail_.clear();
  if (disc_.OuterJSON.empty()) clearUDPDarkLocked();
  last_good_ = rung_ + 1;
  last_good_path_ = path_epoch_;
  lg_lead_awg_ = 0;
  endStoredPassLocked();
  rewalk_.reset();
  early_walk_ = false;
  pass_tried_.clear();
  clearPassPlanLocked();
  if (prober_ == nullptr) suspect_.reset();  // no carry proof will settle it
  if (!pending_narrow_.empty()) {
    windowswfp::Applied a = fw_->SetNodeEndpoints(pending_narrow_);
    if (a.Err)
      say("the node permit could not be narrowed after the failover: " + a.Err.message());
    else
      say("probation over; the old endpoint's permit is withdrawn: " + a.Result.String());
    pending_narrow_.clear();
  }
  NUMIR_TRY_STATUS(step("install-routes"));
  probation_pins_.clear();
  if (base::Status st = installRoutesLocked(); !st) {
    last_err_ = clip(st.error().message());
    return failAttempt("the route plan could not be installed: " + last_err_);
  }
  NUMIR_TRY_STATUS(step("settle-publication"));
  ProbeResult probe = dp_->Probe(cfg_.ProofTarget.String(), disc_.Inner, cfg_.ProofTimeout);
  say(base::Sprintf("probe through the tunnel: tls=%v in %dms from %q (%s)", probe.TLSOK,
                    probe.TLSMs, probe.LocalAddr, probe.Why));
  base::Time now = clock_->Now();
  last_ = sampleLocked(now);
  ProofInput proof;
  proof.HandshakeUnixMs = handshake.LastHandshakeUnixMs;
  proof.Rx = last_.Rx;
  proof.Tx = last_.Tx;
  proof.RxAtApply = rx_at_apply_;
  proof.Probe = probe;
  if (base::Status st = ctl_->Settle(proof); !st)
    say("the proof was not accepted: " + st.error().message());
  NUMIR_TRY_STATUS(step("declare-connected"));
  mem_.Succeed(rungCandidate(rung_));
  woke_at_ = base::MonoTime{};
  attempt_ = 0;
  last_err_.clear();
  last_refresh_ = clock_->Monotonic();
  if ((sync_owed_ || policy_owed_) && cfg_.RefreshInterval > base::Duration{})
    last_refresh_ = last_refresh_ + (5 * base::Second - cfg_.RefreshInterval);
  sync_owed_ = false;
  policy_owed_ = false;
  return to(CONNECTED, "a handshake newer than the configuration, with bytes received");
}

base::Status Machine::installRoutesLocked() {
  NUMIR_TRY(windowsroute::Plan plan, buildRoutePlan());
  NUMIR_TRY_STATUS(dp_->ApplyRoutes(plan));
  plan_ = std::move(plan);
  have_plan_ = true;
  installed_ = true;
  noteSelfChangeLocked();
  std::string text = plan_.String();
  text = text.substr(0, text.find('\n'));
  say("routes: " + std::string(base::TrimSpace(text)));
  return base::Ok();
}

base::Result<windowsroute::Plan> Machine::buildRoutePlan() {
  if (cfg_.Routes == "none") {
    windowsroute::Plan p;
    p.Meta.Mode = "none";
    p.Meta.Scoped = true;
    p.Meta.TunnelLUID = adapter_.LUID;
    p.Meta.Explanation =
        "the route policy is 'none': the tunnel is proved and no route was installed, so this "
        "machine is NOT protected";
    return p;
  }
  if (cfg_.Routes == "scoped") {
    if (!cfg_.LabDest.IsValid())
      return base::Fail(
          base::NewError("windowsfsm: the scoped route policy needs a laboratory destination"));
    if (disc_.Inner.empty())
      return base::Fail(base::NewError("windowsfsm: the profile assigned no inner address"));
    const base::IPPrefix* inner = &disc_.Inner.front();
    for (const base::IPPrefix& p : disc_.Inner)
      if (p.Addr().Is6() == cfg_.LabDest.Is6()) {
        inner = &p;
        break;
      }
    return windowsroute::LabHostRoute(cfg_.LabDest, *inner, adapter_.LUID, adapter_.Index);
  }
  windowsroute::Input in;
  in.TunnelLUID = adapter_.LUID;
  in.TunnelIndex = adapter_.Index;
  in.Inner = disc_.Inner;
  in.MaxRoutes = cfg_.MaxRoutes;
  // The split of the policy the firewall holds: a refused policy's direct prefixes would be
  // routed outside the tunnel and blocked there.
  in.Split = installed_split_;
  std::vector<base::IPAddr> pins;
  auto pin = [&](const base::IPAddr& a) {
    if (!a.IsValid() || std::find(pins.begin(), pins.end(), a) != pins.end()) return;
    pins.push_back(a);
  };
  pin(disc_.Node.Addr);
  for (const windowswfp::Endpoint& e : disc_.Extra) pin(e.Addr);
  for (const base::IPAddr& a : probation_pins_) pin(a);
  for (const windowswfp::Endpoint& e : boot_.Doors) pin(e.Addr);
  in.Pins = pins;
  bool v4 = std::any_of(pins.begin(), pins.end(), [](const base::IPAddr& a) { return a.Is4(); });
  bool v6 = std::any_of(pins.begin(), pins.end(), [](const base::IPAddr& a) { return a.Is6(); });
  if (v4) {
    base::Result<windowsroute::Hop> h = dp_->BestHop(*base::ParseAddr("1.1.1.1"), adapter_.LUID);
    if (!h)
      return base::Fail(base::Errorf(
          "this machine has no IPv4 path outside the tunnel to pin the transport to: %w",
          h.error()));
    in.V4Hop = *h;
  }
  if (v6) {
    base::Result<windowsroute::Hop> h =
        dp_->BestHop(*base::ParseAddr("2606:4700:4700::1111"), adapter_.LUID);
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
  last_ = sampleLocked(now);
  if (woke_at_ != base::MonoTime{}) {
    if (cfg_.Judge.AfterWake(last_, onWallLocked(woke_at_, now), woke_rx_) != kAlive) {
      degraded_at_ = mono;
      last_err_ = "the world changed under this tunnel and it has not proved itself since";
      NUMIR_TRY_STATUS(to(DEGRADED, last_err_));
      return base::Duration{};
    }
    say("the tunnel re-proved itself after the wake");
    woke_at_ = base::MonoTime{};
  }
  Verdict v = cfg_.Judge.Watch(last_);
  if (v == kAlive || v == kStale) {
    if (cfg_.RefreshInterval > base::Duration{} &&
        mono - last_refresh_ >= cfg_.RefreshInterval) {
      NUMIR_TRY_STATUS(refreshLocked());
      if (state_ != CONNECTED) return base::Duration{};
    }
    return cfg_.WatchInterval;
  }
  degraded_at_ = mono;
  last_err_ = base::Sprintf("the tunnel stopped proving itself (%s)", sampleString(last_));
  NUMIR_TRY_STATUS(to(DEGRADED, last_err_));
  return base::Duration{};
}

base::Status Machine::refreshLocked() {
  base::MonoTime was = last_refresh_;
  last_refresh_ = clock_->Monotonic();
  Discovered r = discoverUnlocked(rung_, false);
  if (!r.valid) {
    last_refresh_ = was;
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
    disc_.Policy = d.Policy;
    disc_.Split = d.Split;
    installed_split_ = d.Split;
    if (base::Status st = installRoutesLocked(); !st)
      say("refresh: the route plan could not be updated: " + st.error().message());
  }
  applyLANLocked(d.AllowLAN, "refresh");
  disc_.AllowLAN = d.AllowLAN;
  return base::Ok();
}

base::Result<base::Duration> Machine::advanceDegraded(const base::Context&) {
  if (!On(desired_)) {
    NUMIR_TRY_STATUS(to(STOPPING, "the user turned NUMIR off"));
    return base::Duration{};
  }
  base::Time now = clock_->Now();
  last_ = sampleLocked(now);
  bool woke = woke_at_ != base::MonoTime{};
  if (woke) {
    if (cfg_.Judge.AfterWake(last_, onWallLocked(woke_at_, now), woke_rx_) == kAlive) {
      woke_at_ = base::MonoTime{};
      wake_waits_ = 0;
      NUMIR_TRY_STATUS(to(CONNECTED, "the tunnel proved itself again after the wake"));
      return base::Duration{};
    }
  } else if (Verdict v = cfg_.Judge.Watch(last_); v == kAlive || v == kStale) {
    wake_waits_ = 0;
    NUMIR_TRY_STATUS(to(CONNECTED, "the tunnel proved itself again"));
    return base::Duration{};
  }
  base::Duration tolerance = cfg_.DegradeTolerance;
  if (woke) tolerance = std::max(tolerance, cfg_.Judge.WakeGrace);
  if (clock_->Monotonic() - degraded_at_ < tolerance) return base::Second;
  if (woke) return wakeVerdictLocked(now);
  if (pass_fail_.empty()) pass_fail_ = "the tunnel stopped carrying";
  (void)mem_.Fail(rungCandidate(rung_), now.UnixMilli(), "stopped-carrying");
  if (rungs_ >= 2) {
    NUMIR_TRY_STATUS(to(FAILING_OVER, "this rung stopped carrying and the ladder has another"));
    return base::Duration{};
  }
  NUMIR_TRY_STATUS(enterRecovering("this rung stopped carrying and there is no other"));
  return base::Duration{};
}

base::Result<base::Duration> Machine::wakeVerdictLocked(base::Time now) {
  NetworkUp up;
  bool repinned = true;
  if (installed_) {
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
  last_ = sampleLocked(now);
  if (cfg_.Judge.AfterWake(last_, onWallLocked(woke_at_, now), woke_rx_) == kAlive) {
    woke_at_ = base::MonoTime{};
    wake_waits_ = 0;
    NUMIR_TRY_STATUS(to(CONNECTED, "the tunnel proved itself again after the wake"));
    return base::Duration{};
  }
  if (probed && !reached) {
    if (wake_waits_ >= 3) {
      wake_waits_ = 0;
      pass_fail_.clear();
      NUMIR_TRY_STATUS(enterRecovering(
          "no network outside the tunnel after the network change; nothing charged"));
      return base::Duration{};
    }
    ++wake_waits_;
    degraded_at_ = clock_->Monotonic();
    say(base::Sprintf("after the network change no door answers outside the tunnel; the "
                      "network is not up yet \u2014 waiting (%d/%d), nothing charged",
                      wake_waits_, 3));
    return base::Second;
  }
  wake_waits_ = 0;
  suspect_ = WakeSuspect{rung_, rungCandidate(rung_), net_epoch_, false};
  pass_tried_.push_back(rung_);
  say(base::Sprintf("rung %d did not prove itself after the network change; a suspect of this "
                    "network, not charged unless another rung carries here",
                    rung_));
  if (rungs_ < 2) {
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
  for (const windowswfp::Endpoint& d : boot_.Doors)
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
  if (rungs_ <= 1) return -1;
  std::vector<clientladder::Candidate> cs;
  for (int64_t i = 0; i < rungs_; ++i) cs.push_back(rungCandidate(i));
  std::vector<int64_t> left;
  for (int64_t i : mem_.Order(cs, now.UnixMilli())) {
    if (i == rung_) continue;
    if (std::find(pass_tried_.begin(), pass_tried_.end(), i) != pass_tried_.end()) continue;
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
  std::vector<windowswfp::Endpoint> both = rungEndpoints(disc_);
  std::vector<windowswfp::Endpoint> next = rungEndpoints(r.disc);
  both.insert(both.end(), next.begin(), next.end());
  windowswfp::Applied p = fw_->SetNodeEndpoints(both);
  if (p.Err) {
    last_err_ = clip(p.Err.message());
    rung_failed(a, "the candidate endpoint could not be permitted: " + last_err_);
    return base::Duration{};
  }
  say(base::Sprintf("failover %d -> %d: both endpoints permitted for the probation (%s)", rung_,
                    a, p.Result.String()));
  pending_narrow_ = next;
  Discovery old = std::move(disc_);
  rung_ = a;
  notePassRungLocked(a);
  disc_ = std::move(r.disc);
  applyLANLocked(disc_.AllowLAN, "failover");
  cfg_.Judge.KeepaliveSec = disc_.KeepaliveSec;
  steps_ = {"bootstrap", "arm-protection", "repair", "discover", "permit-node"};
  if (installed_) {
    probation_pins_.clear();
    for (const windowswfp::Endpoint& e : rungEndpoints(old)) probation_pins_.push_back(e.Addr);
    if (base::Status st = installRoutesLocked(); !st) {
      say("the failover candidate could not be pinned outside the tunnel: " +
          st.error().message());
      pass_fail_.clear();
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
