// The connect road: the steps of STOPPED, PROTECTING, DISCOVERING and RECOVERING, the raising
// of the tunnel, and the ways an attempt ends.
#include <algorithm>
#include <optional>
#include <utility>

#include "internal/base/format.h"
#include "internal/base/trim_space.h"
#include "internal/windowsfsm/machine.h"

namespace numir::windowsfsm {

std::string clip(const std::string& text) {
  std::string t(base::TrimSpace(text));
  if (t.size() > 240) t = t.substr(0, 240) + "\u2026";
  return t;
}

bool terminalFault(std::string_view fault) {
  return fault == "NOT_REGISTERED" || fault == "CONSENT_REFUSED";
}

std::vector<windowswfp::Endpoint> rungEndpoints(const Discovery& d) {
  std::vector<windowswfp::Endpoint> eps{d.Node};
  eps.insert(eps.end(), d.Extra.begin(), d.Extra.end());
  return eps;
}

clientladder::Candidate rungCandidate(int64_t rung) {
  return {"ladder", base::Sprintf("rung-%d", rung), base::Sprintf("%d", rung)};
}

base::Result<base::Duration> Machine::advanceStopped(const base::Context&) {
  if (!On(desired_)) {
    if (fw_->Status().Installed > 0) {
      windowswfp::Applied a = fw_->Disarm();
      if (a.Err) {
        say("NUMIR is off and its filters are still installed; removing them failed again: " +
            a.Err.message());
        return 30 * base::Second;
      }
      say("NUMIR is off; removed filters a failed teardown left behind: " + a.Result.String());
    }
    return base::Minute;
  }
  if (base::Status st = startupLocked(); !st) return base::Fail(st.error());
  return base::Duration{};
}

base::Result<base::Duration> Machine::advanceProtecting(const base::Context&) {
  if (!On(desired_)) {
    NUMIR_TRY_STATUS(to(STOPPING, "the user turned NUMIR off"));
    return base::Duration{};
  }
  resetCampaignLocked();
  NUMIR_TRY_STATUS(to(DISCOVERING, "looking for a document, a policy and a node"));
  return base::Duration{};
}

Machine::Discovered Machine::discoverUnlocked(int64_t rung, bool road) {
  publishLocked();
  uint64_t gen = op_gen_;
  State st = state_;
  Discovered out;
  auto moved_on = [&] {
    if (op_gen_ == gen && state_ == st) return false;
    say(base::Sprintf("a discovery of rung %d finished after the machine moved on; dropped", rung));
    return true;
  };
  // The control plane may take long; commands and status readers get the lock meanwhile.
  if (auto* sf = dynamic_cast<StoredFirst*>(ctl_); road && sf != nullptr && !stored_.walk_next) {
    mu_.unlock();
    StoredDiscovery sd = sf->DiscoverStored(rung);
    mu_.lock();
    out.disc = std::move(sd.Disc);
    out.err = sd.Err;
    if (moved_on()) return out;
    if (sd.Available) {
      if (!stored_.sync_owed || stored_.stored_since == base::MonoTime{}) stored_.stored_since = clock_->Monotonic();
      stored_.sync_owed = true;
      out.valid = true;
      out.stored = true;
      return out;
    }
    out = Discovered{};
    gen = op_gen_;
    st = state_;
  }
  if (road) {
    stored_.walk_next = false;
    stored_.rewalked = true;
  }
  base::CancelableContext sync = base::WithCancel(base::Background());
  if (stored_.early_walk) {
    stored_.early_walk = false;
    sync = base::WithTimeout(base::Background(), 12 * base::Second);
  }
  road_.sync_cancel = sync.cancel;
  auto* cs = dynamic_cast<ContextSync*>(ctl_);
  auto* pl = road ? dynamic_cast<PolicyLater*>(ctl_) : nullptr;
  mu_.unlock();
  if (cs != nullptr) (void)cs->SyncContext(sync.ctx);  // the control port logs its own error
  base::Result<Discovery> d = pl != nullptr ? pl->DiscoverPolicyLater(rung) : ctl_->Discover(rung);
  mu_.lock();
  road_.sync_cancel = base::CancelFunc{};
  sync.cancel();
  if (d)
    out.disc = std::move(*d);
  else
    out.err = d.error();
  if (moved_on()) return out;
  if (!out.err && out.disc.PolicyOwed) road_.policy_owed = true;
  out.valid = true;
  return out;
}

void Machine::renumberedLocked(int64_t skipped) {
  if (skipped == road_.skipped) return;
  say(base::Sprintf(
      "the ladder was renumbered (skipped: %d, was %d); what was remembered by rung number is "
      "dropped",
      skipped, road_.skipped));
  road_.skipped = skipped;
  road_.last_good = 0;
  road_.lg_lead_awg = 0;
  road_.pass_tried.clear();
  stored_.rewalk.reset();
  stored_.xhttp_fails = 0;
  stored_.xhttp_back = false;
  clearPassPlanLocked();
  mem_.Forget();
}

void Machine::applyLANLocked(bool allow, const std::string& why) {
  if (allow == road_.lan) return;
  auto* lp = dynamic_cast<LANPolicy*>(fw_);
  if (lp == nullptr) {
    say(base::Sprintf("%s: the document says killSwitch.allowLan=%v, and this firewall cannot "
                      "change it; the LAN stays as installed (%v)",
                      why, allow, road_.lan));
    return;
  }
  windowswfp::Applied a = lp->SetAllowLAN(allow);
  if (a.Err) {
    say(base::Sprintf("%s: killSwitch.allowLan=%v was refused, and the installed LAN permit "
                      "stands (%v): %v",
                      why, allow, road_.lan, a.Err));
    return;
  }
  lanInstalledLocked(why, allow, a);
}

void Machine::lanInstalledLocked(std::string_view why, bool allow, const windowswfp::Applied& a) {
  road_.lan = allow;
  say(base::Sprintf("%s: killSwitch.allowLan=%v installed (the document's LAN policy, not a "
                    "resolver): %s",
                    why, allow, a.Result.String()));
}

// A LAN setting that changes and the node permit go in one commit: one transaction fewer on
// the connect, and no commit between them. Refused, they go one after the other as before
// (a refused LAN setting leaves the installed one standing; a refused node permit fails).
bool Machine::permitNodeWithLANLocked(windowswfp::Applied& out) {
  const bool allow = road_.disc.AllowLAN;
  auto* lp = dynamic_cast<LANPolicy*>(fw_);
  if (allow == road_.lan || lp == nullptr) return false;
  windowswfp::Applied a = lp->SetNodeEndpointsAllowingLAN(rungEndpoints(road_.disc), allow);
  if (a.Err) return false;
  lanInstalledLocked("discover", allow, a);
  out = std::move(a);
  return true;
}

base::Result<base::Duration> Machine::advanceDiscovering(const base::Context&) {
  if (!On(desired_)) {
    NUMIR_TRY_STATUS(to(STOPPING, "the user turned NUMIR off"));
    return base::Duration{};
  }
  if (auto [delay, running] = scoutTickLocked(); running) return delay;
  NUMIR_TRY_STATUS(step("discover"));
  // After a scout that kept the rung, the stored document it began from answers again: it was
  // read for this very rung in this very operation, and nothing has synchronised since.
  Discovered r;
  std::optional<passState::scoutedFrom> from = std::exchange(pass_.scouted_from, std::nullopt);
  const bool again = from && from->rung == road_.rung && from->gen == op_gen_ && pass_.pass_plan &&
                     pass_.pass_plan->scouted && !stored_.walk_next;
  if (again) {
    r.disc = road_.disc;
    r.valid = true;
  } else {
    r = discoverUnlocked(road_.rung, true);
  }
  if (!r.valid) return base::Duration{};
  if (r.err) {
    last_err_ = clip(r.err.message());
    NUMIR_TRY_STATUS(failAttempt("discovery failed: " + last_err_));
    return base::Duration{};
  }
  Discovery& d = r.disc;
  if (terminalFault(d.Fault)) {
    road_.fault = d.Fault;
    last_err_ = "this device cannot connect until somebody acts: " + d.Fault;
    NUMIR_TRY_STATUS(enterBlocked(d.Fault));
    return base::Duration{};
  }
  if (!again)
    for (const std::string& l : d.Provenance) say("discover: " + l);
  road_.disc = std::move(d);
  road_.rungs = road_.disc.Rungs > 0 ? road_.disc.Rungs : 1;
  renumberedLocked(road_.disc.Skipped);
  if (resumeStoredPassLocked(road_.disc)) return base::Duration{};
  if (scoutBeginLocked(road_.disc)) {
    pass_.scout_permitted = true;
    if (r.stored) pass_.scouted_from = passState::scoutedFrom{road_.rung, op_gen_};
    return 50 * base::Millisecond;
  }
  if (passStartLocked()) return base::Duration{};
  notePassRungLocked(road_.rung);
  cfg_.Judge.KeepaliveSec = road_.disc.KeepaliveSec;
  // Against what the firewall holds, not what the bootstrap brought: after a rollback the
  // installed policy may be a later one than the document's.
  if (!road_.disc.Policy.Source.empty() && road_.disc.Policy.Revision != fw_->Status().PolicyRevision) {
    NUMIR_TRY_STATUS(step("update-policy"));
    windowswfp::Applied a = fw_->UpdatePolicy(road_.disc.Policy);
    if (a.Err) {
      say("the new policy was refused, and the installed one stands: " + a.Err.message());
    } else {
      road_.installed_split = road_.disc.Split;
      say(base::Sprintf("policy %s/%s installed: %s", road_.disc.Policy.Source, road_.disc.Policy.Revision,
                        a.Result.String()));
    }
  }
  NUMIR_TRY_STATUS(step("permit-node"));
  windowswfp::Applied a;
  if (!permitNodeWithLANLocked(a)) {
    applyLANLocked(road_.disc.AllowLAN, "discover");
    a = fw_->SetNodeEndpoints(rungEndpoints(road_.disc));
  }
  if (a.Err) {
    last_err_ = clip(a.Err.message());
    NUMIR_TRY_STATUS(failAttempt("the node endpoint could not be permitted: " + last_err_));
    return base::Duration{};
  }
  pass_.scout_permitted = false;  // the permit now names exactly this rung
  say(base::Sprintf("node %s/%s permitted: %s", road_.disc.NodeID, road_.disc.TransportID,
                    a.Result.String()));
  base::Status raised = raiseTunnelLocked();
  if (!raised) {
    if (base::Is(raised.error(), ErrRungEnded)) return base::Duration{};
    return base::Fail(raised.error());
  }
  NUMIR_TRY_STATUS(to(CONNECTING, "the engine is configured and the handshake is the gate"));
  return base::Duration{};
}

base::Status Machine::raiseTunnelLocked() {
  NUMIR_TRY_STATUS(step("create-adapter"));
  if (road_.have_adapt) {
    say("reusing the existing adapter for this rung");
    noteSelfChangeLocked();
  } else {
    base::Result<Adapter> ad = dp_->StartAdapter(cfg_.AdapterName, road_.disc.MTU);
    if (!ad) {
      last_err_ = clip(ad.error().message());
      NUMIR_TRY_STATUS(failAttempt("the adapter could not be created: " + last_err_));
      return base::Fail(ErrRungEnded);
    }
    road_.adapter = *ad;
    road_.have_adapt = true;
    noteSelfChangeLocked();
    say(base::Sprintf("adapter %s up: LUID %#x, ifIndex %d", road_.adapter.Name, road_.adapter.LUID,
                      road_.adapter.Index));
  }
  NUMIR_TRY_STATUS(step("permit-tunnel"));
  windowswfp::Applied t = fw_->SetTunnel(road_.adapter.LUID);
  if (t.Err) {
    last_err_ = clip(t.Err.message());
    NUMIR_TRY_STATUS(failAttempt("the tunnel interface could not be permitted: " + last_err_));
    return base::Fail(ErrRungEnded);
  }
  road_.tunnel_permit = true;
  say("tunnel permitted by LUID: " + t.Result.String());
  NUMIR_TRY_STATUS(step("configure-engine"));
  if (base::Status st = dp_->Carrier(road_.disc.OuterJSON); !st) {
    last_err_ = clip(st.error().message());
    return failRung("the carrier could not be raised: " + last_err_);
  }
  if (!road_.disc.OuterJSON.empty())
    say("this rung's datagrams travel inside a " + road_.disc.OuterKind + " carrier");
  base::Time handed = clock_->Now();
  base::MonoTime handed_mono = clock_->Monotonic();
  const int64_t rx_handed = dp_->Sample(handed).Rx;
  if (base::Status st = dp_->Configure(road_.disc.ConfigJSON); !st) {
    last_err_ = clip(st.error().message());
    return failRung("the engine refused the configuration: " + last_err_);
  }
  // The engine starts its handshake inside Configure, and on a near node the answer can come
  // before the call returns: the apply is dated from the hand-over and its counters are the
  // lower reading of before and after it (an engine that counts afresh reads lower after), or
  // that answer would look older than the configuration it answers, or not count as its bytes.
  watch_.applied_at = handed;
  watch_.applied_mono = handed_mono;
  watch_.epoch_at_apply = watch_.path_epoch;
  watch_.rx_at_apply = std::min(rx_handed, dp_->Sample(clock_->Now()).Rx);
  applyTunnelDNSLocked();
  if (base::Status st = ctl_->Applied(); !st) say("Applied() reported: " + st.error().message());
  say("configuration applied (not echoed \u2014 it carries a private key)");
  return base::Ok();
}

void Machine::applyTunnelDNSLocked() {
  auto* td = dynamic_cast<TunnelDNS*>(dp_);
  if (td == nullptr) return;
  if (base::Status st = td->SetTunnelDNS(road_.disc.DNS); !st) {
    say("W14: the tunnel's resolvers could not be set on the NUMIR adapter (names may not "
        "resolve on a network whose resolver is the router): " +
        st.error().message());
  } else if (!road_.disc.DNS.empty()) {
    say(base::Sprintf("W14: %d resolver(s) of the document set on the NUMIR adapter",
                      road_.disc.DNS.size()));
  } else {
    say("W14: the document names no resolver for this tunnel (DNS mode \u00absystem\u00bb); the "
        "NUMIR adapter carries none");
  }
}

base::Status Machine::failAttempt(const std::string& why) {
  say("attempt failed: " + why);
  if (state_ == CONNECTING && road_.rungs >= 2 && to(FAILING_OVER, why)) return base::Ok();
  return enterRecovering(why);
}

base::Status Machine::failRung(const std::string& why) {
  say(base::Sprintf("rung %d failed on its own (%s); the walk goes on", road_.rung, why));
  notePassRungLocked(road_.rung);
  (void)mem_.Fail(rungCandidate(road_.rung), clock_->Now().UnixMilli(), "rung-error");
  if (state_ == FAILING_OVER) return base::Fail(ErrRungEnded);
  if (road_.rungs >= 2) road_.start_rung = (road_.rung + 1) % road_.rungs;
  NUMIR_TRY_STATUS(failAttempt(why));
  return base::Fail(ErrRungEnded);
}

base::Status Machine::enterRecovering(const std::string& why) {
  tearDownDataPlaneLocked("recovering");
  chargePassLocked();
  road_.pass_tried.clear();
  clearPassPlanLocked();
  if (stored_.sync_owed) {
    stored_.sync_owed = false;
    stored_.walk_next = true;  // the next discovery synchronises first
  }
  ++road_.attempt;
  base::Duration delay;
  if (road_.attempt <= 2) {
    delay = clientladder::DelayMs(road_.attempt, cfg_.Salt) * base::Millisecond;
    say(base::Sprintf("attempt %d; retrying in %s", road_.attempt,
                      delay.Round(base::Millisecond).String()));
  } else {
    delay = clientladder::DormantMs(road_.attempt, cfg_.Salt) * base::Millisecond;
    say(base::Sprintf("the whole ladder has failed %d times; dormant for %s", road_.attempt,
                      delay.Round(base::Second).String()));
  }
  road_.next_attempt_at = clock_->Monotonic() + delay;
  road_.rung = road_.start_rung;
  road_.start_rung = 0;
  road_.last_good = 0;
  road_.lg_lead_awg = 0;
  endStoredPassLocked();
  stored_.rewalk.reset();
  stored_.early_walk = false;
  return to(RECOVERING, why);
}

void Machine::chargePassLocked() {
  if (road_.pass_fail.empty()) return;
  if (watch_.suspect) {
    if (watch_.suspect->epoch != watch_.net_epoch) {
      watch_.suspect.reset();
    } else if (!watch_.suspect->pass_free) {
      watch_.suspect->pass_free = true;
      say("the first pass after a network change carried nothing; not charged (" + road_.pass_fail +
          ")");
      road_.pass_fail.clear();
      return;
    }
  }
  std::string text = std::move(road_.pass_fail);
  road_.pass_fail.clear();
  base::Result<bool> rejected = ctl_->AttemptFailed(text);
  if (!rejected)
    say("AttemptFailed reported: " + rejected.error().message());
  else if (*rejected)
    say("the candidate configuration was rejected and quarantined; the next sync returns this "
        "device to what it proved");
}

base::Status Machine::enterBlocked(const std::string& fault) {
  tearDownDataPlaneLocked("blocked");
  road_.fault = fault;
  say("BLOCKED: " + fault + " \u2014 the machine stays closed; trying again cannot fix this");
  return to(BLOCKED, "terminal fault: " + fault);
}

base::Result<base::Duration> Machine::advanceRecovering(const base::Context&) {
  if (!On(desired_)) {
    NUMIR_TRY_STATUS(to(STOPPING, "the user turned NUMIR off"));
    return base::Duration{};
  }
  base::MonoTime now = clock_->Monotonic();
  if (road_.next_attempt_at > now) return road_.next_attempt_at - now;
  resetCampaignLocked();
  NUMIR_TRY_STATUS(to(DISCOVERING, "the backoff elapsed; trying the ladder again"));
  return base::Duration{};
}

void Machine::Reroute(const std::string& why) {
  std::lock_guard lock(mu_);
  rerouteLocked(why);
  publishLocked();
}

void Machine::rerouteLocked(const std::string& why) {
  ++op_gen_;
  cancelSyncLocked();
  watch_.suspect.reset();
  watch_.wake_waits = 0;
  if (state_ != CONNECTED && state_ != DEGRADED && state_ != CONNECTING &&
      state_ != FAILING_OVER && state_ != DISCOVERING && state_ != RECOVERING)
    return;
  tearDownDataPlaneLocked("reroute");
  road_.pass_tried.clear();
  road_.pass_fail.clear();
  clearPassPlanLocked();
  endStoredPassLocked();
  road_.attempt = 0;
  road_.rung = 0;
  road_.last_good = 0;
  road_.lg_lead_awg = 0;
  road_.next_attempt_at = base::MonoTime{};
  mem_.Forget();
  if (!to(RECOVERING, "the person chose another place: " + why)) return;
  record(windowsnet::kManual, "reroute", clock_->Monotonic());
}

}  // namespace numir::windowsfsm
