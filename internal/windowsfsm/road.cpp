// The connect road: the steps of STOPPED, PROTECTING, DISCOVERING and RECOVERING, the raising
// of the tunnel, and the ways an attempt ends.
#include <algorithm>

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
  if (auto* sf = dynamic_cast<StoredFirst*>(ctl_); road && sf != nullptr && !walk_next_) {
    mu_.unlock();
    StoredDiscovery sd = sf->DiscoverStored(rung);
    mu_.lock();
    out.disc = std::move(sd.Disc);
    out.err = sd.Err;
    if (moved_on()) return out;
    if (sd.Available) {
      if (!sync_owed_ || stored_since_ == base::MonoTime{}) stored_since_ = clock_->Monotonic();
      sync_owed_ = true;
      out.valid = true;
      return out;
    }
    out = Discovered{};
    gen = op_gen_;
    st = state_;
  }
  if (road) {
    walk_next_ = false;
    rewalked_ = true;
  }
  base::CancelableContext sync = base::WithCancel(base::Background());
  if (early_walk_) {
    early_walk_ = false;
    sync = base::WithTimeout(base::Background(), 12 * base::Second);
  }
  sync_cancel_ = sync.cancel;
  auto* cs = dynamic_cast<ContextSync*>(ctl_);
  auto* pl = road ? dynamic_cast<PolicyLater*>(ctl_) : nullptr;
  mu_.unlock();
  if (cs != nullptr) (void)cs->SyncContext(sync.ctx);  // the control port logs its own error
  base::Result<Discovery> d = pl != nullptr ? pl->DiscoverPolicyLater(rung) : ctl_->Discover(rung);
  mu_.lock();
  sync_cancel_ = base::CancelFunc{};
  sync.cancel();
  if (d)
    out.disc = std::move(*d);
  else
    out.err = d.error();
  if (moved_on()) return out;
  if (!out.err && out.disc.PolicyOwed) policy_owed_ = true;
  out.valid = true;
  return out;
}

void Machine::renumberedLocked(int64_t skipped) {
  if (skipped == skipped_) return;
  say(base::Sprintf(
      "the ladder was renumbered (skipped: %d, was %d); what was remembered by rung number is "
      "dropped",
      skipped, skipped_));
  skipped_ = skipped;
  last_good_ = 0;
  lg_lead_awg_ = 0;
  pass_tried_.clear();
  rewalk_.reset();
  xhttp_fails_ = 0;
  xhttp_back_ = false;
  clearPassPlanLocked();
  mem_.Forget();
}

void Machine::applyLANLocked(bool allow, const std::string& why) {
  if (allow == lan_) return;
  auto* lp = dynamic_cast<LANPolicy*>(fw_);
  if (lp == nullptr) {
    say(base::Sprintf("%s: the document says killSwitch.allowLan=%v, and this firewall cannot "
                      "change it; the LAN stays as installed (%v)",
                      why, allow, lan_));
    return;
  }
  windowswfp::Applied a = lp->SetAllowLAN(allow);
  if (a.Err) {
    say(base::Sprintf("%s: killSwitch.allowLan=%v was refused, and the installed LAN permit "
                      "stands (%v): %v",
                      why, allow, lan_, a.Err));
    return;
  }
  lan_ = allow;
  say(base::Sprintf("%s: killSwitch.allowLan=%v installed (the document's LAN policy, not a "
                    "resolver): %s",
                    why, allow, a.Result.String()));
}

base::Result<base::Duration> Machine::advanceDiscovering(const base::Context&) {
  if (!On(desired_)) {
    NUMIR_TRY_STATUS(to(STOPPING, "the user turned NUMIR off"));
    return base::Duration{};
  }
  if (auto [delay, running] = scoutTickLocked(); running) return delay;
  NUMIR_TRY_STATUS(step("discover"));
  Discovered r = discoverUnlocked(rung_, true);
  if (!r.valid) return base::Duration{};
  if (r.err) {
    last_err_ = clip(r.err.message());
    NUMIR_TRY_STATUS(failAttempt("discovery failed: " + last_err_));
    return base::Duration{};
  }
  Discovery& d = r.disc;
  if (terminalFault(d.Fault)) {
    fault_ = d.Fault;
    last_err_ = "this device cannot connect until somebody acts: " + d.Fault;
    NUMIR_TRY_STATUS(enterBlocked(d.Fault));
    return base::Duration{};
  }
  for (const std::string& l : d.Provenance) say("discover: " + l);
  disc_ = std::move(d);
  rungs_ = disc_.Rungs > 0 ? disc_.Rungs : 1;
  renumberedLocked(disc_.Skipped);
  if (resumeStoredPassLocked(disc_)) return base::Duration{};
  if (scoutBeginLocked(disc_)) {
    scout_permitted_ = true;
    return 50 * base::Millisecond;
  }
  if (passStartLocked()) return base::Duration{};
  notePassRungLocked(rung_);
  cfg_.Judge.KeepaliveSec = disc_.KeepaliveSec;
  // Against what the firewall holds, not what the bootstrap brought: after a rollback the
  // installed policy may be a later one than the document's.
  if (!disc_.Policy.Source.empty() && disc_.Policy.Revision != fw_->Status().PolicyRevision) {
    NUMIR_TRY_STATUS(step("update-policy"));
    windowswfp::Applied a = fw_->UpdatePolicy(disc_.Policy);
    if (a.Err) {
      say("the new policy was refused, and the installed one stands: " + a.Err.message());
    } else {
      installed_split_ = disc_.Split;
      say(base::Sprintf("policy %s/%s installed: %s", disc_.Policy.Source, disc_.Policy.Revision,
                        a.Result.String()));
    }
  }
  applyLANLocked(disc_.AllowLAN, "discover");
  NUMIR_TRY_STATUS(step("permit-node"));
  windowswfp::Applied a = fw_->SetNodeEndpoints(rungEndpoints(disc_));
  if (a.Err) {
    last_err_ = clip(a.Err.message());
    NUMIR_TRY_STATUS(failAttempt("the node endpoint could not be permitted: " + last_err_));
    return base::Duration{};
  }
  scout_permitted_ = false;  // the permit now names exactly this rung
  say(base::Sprintf("node %s/%s permitted: %s", disc_.NodeID, disc_.TransportID,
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
  if (have_adapt_) {
    say("reusing the existing adapter for this rung");
    noteSelfChangeLocked();
  } else {
    base::Result<Adapter> ad = dp_->StartAdapter(cfg_.AdapterName, disc_.MTU);
    if (!ad) {
      last_err_ = clip(ad.error().message());
      NUMIR_TRY_STATUS(failAttempt("the adapter could not be created: " + last_err_));
      return base::Fail(ErrRungEnded);
    }
    adapter_ = *ad;
    have_adapt_ = true;
    noteSelfChangeLocked();
    say(base::Sprintf("adapter %s up: LUID %#x, ifIndex %d", adapter_.Name, adapter_.LUID,
                      adapter_.Index));
  }
  NUMIR_TRY_STATUS(step("permit-tunnel"));
  windowswfp::Applied t = fw_->SetTunnel(adapter_.LUID);
  if (t.Err) {
    last_err_ = clip(t.Err.message());
    NUMIR_TRY_STATUS(failAttempt("the tunnel interface could not be permitted: " + last_err_));
    return base::Fail(ErrRungEnded);
  }
  tunnel_permit_ = true;
  say("tunnel permitted by LUID: " + t.Result.String());
  NUMIR_TRY_STATUS(step("configure-engine"));
  if (base::Status st = dp_->Carrier(disc_.OuterJSON); !st) {
    last_err_ = clip(st.error().message());
    return failRung("the carrier could not be raised: " + last_err_);
  }
  if (!disc_.OuterJSON.empty())
    say("this rung's datagrams travel inside a " + disc_.OuterKind + " carrier");
  base::Time handed = clock_->Now();
  base::MonoTime handed_mono = clock_->Monotonic();
  const int64_t rx_handed = dp_->Sample(handed).Rx;
  if (base::Status st = dp_->Configure(disc_.ConfigJSON); !st) {
    last_err_ = clip(st.error().message());
    return failRung("the engine refused the configuration: " + last_err_);
  }
  // The engine starts its handshake inside Configure, and on a near node the answer can come
  // before the call returns: the apply is dated from the hand-over and its counters are the
  // lower reading of before and after it (an engine that counts afresh reads lower after), or
  // that answer would look older than the configuration it answers, or not count as its bytes.
  applied_at_ = handed;
  applied_mono_ = handed_mono;
  epoch_at_apply_ = path_epoch_;
  rx_at_apply_ = std::min(rx_handed, dp_->Sample(clock_->Now()).Rx);
  applyTunnelDNSLocked();
  if (base::Status st = ctl_->Applied(); !st) say("Applied() reported: " + st.error().message());
  say("configuration applied (not echoed \u2014 it carries a private key)");
  return base::Ok();
}

void Machine::applyTunnelDNSLocked() {
  auto* td = dynamic_cast<TunnelDNS*>(dp_);
  if (td == nullptr) return;
  if (base::Status st = td->SetTunnelDNS(disc_.DNS); !st) {
    say("W14: the tunnel's resolvers could not be set on the NUMIR adapter (names may not "
        "resolve on a network whose resolver is the router): " +
        st.error().message());
  } else if (!disc_.DNS.empty()) {
    say(base::Sprintf("W14: %d resolver(s) of the document set on the NUMIR adapter",
                      disc_.DNS.size()));
  } else {
    say("W14: the document names no resolver for this tunnel (DNS mode \u00absystem\u00bb); the "
        "NUMIR adapter carries none");
  }
}

base::Status Machine::failAttempt(const std::string& why) {
  say("attempt failed: " + why);
  if (state_ == CONNECTING && rungs_ >= 2 && to(FAILING_OVER, why)) return base::Ok();
  return enterRecovering(why);
}

base::Status Machine::failRung(const std::string& why) {
  say(base::Sprintf("rung %d failed on its own (%s); the walk goes on", rung_, why));
  notePassRungLocked(rung_);
  (void)mem_.Fail(rungCandidate(rung_), clock_->Now().UnixMilli(), "rung-error");
  if (state_ == FAILING_OVER) return base::Fail(ErrRungEnded);
  if (rungs_ >= 2) start_rung_ = (rung_ + 1) % rungs_;
  NUMIR_TRY_STATUS(failAttempt(why));
  return base::Fail(ErrRungEnded);
}

base::Status Machine::enterRecovering(const std::string& why) {
  tearDownDataPlaneLocked("recovering");
  chargePassLocked();
  pass_tried_.clear();
  clearPassPlanLocked();
  if (sync_owed_) {
    sync_owed_ = false;
    walk_next_ = true;  // the next discovery synchronises first
  }
  ++attempt_;
  base::Duration delay;
  if (attempt_ <= 2) {
    delay = clientladder::DelayMs(attempt_, cfg_.Salt) * base::Millisecond;
    say(base::Sprintf("attempt %d; retrying in %s", attempt_,
                      delay.Round(base::Millisecond).String()));
  } else {
    delay = clientladder::DormantMs(attempt_, cfg_.Salt) * base::Millisecond;
    say(base::Sprintf("the whole ladder has failed %d times; dormant for %s", attempt_,
                      delay.Round(base::Second).String()));
  }
  next_attempt_at_ = clock_->Monotonic() + delay;
  rung_ = start_rung_;
  start_rung_ = 0;
  last_good_ = 0;
  lg_lead_awg_ = 0;
  endStoredPassLocked();
  rewalk_.reset();
  early_walk_ = false;
  return to(RECOVERING, why);
}

void Machine::chargePassLocked() {
  if (pass_fail_.empty()) return;
  if (suspect_) {
    if (suspect_->epoch != net_epoch_) {
      suspect_.reset();
    } else if (!suspect_->pass_free) {
      suspect_->pass_free = true;
      say("the first pass after a network change carried nothing; not charged (" + pass_fail_ +
          ")");
      pass_fail_.clear();
      return;
    }
  }
  std::string text = std::move(pass_fail_);
  pass_fail_.clear();
  base::Result<bool> rejected = ctl_->AttemptFailed(text);
  if (!rejected)
    say("AttemptFailed reported: " + rejected.error().message());
  else if (*rejected)
    say("the candidate configuration was rejected and quarantined; the next sync returns this "
        "device to what it proved");
}

base::Status Machine::enterBlocked(const std::string& fault) {
  tearDownDataPlaneLocked("blocked");
  fault_ = fault;
  say("BLOCKED: " + fault + " \u2014 the machine stays closed; trying again cannot fix this");
  return to(BLOCKED, "terminal fault: " + fault);
}

base::Result<base::Duration> Machine::advanceRecovering(const base::Context&) {
  if (!On(desired_)) {
    NUMIR_TRY_STATUS(to(STOPPING, "the user turned NUMIR off"));
    return base::Duration{};
  }
  base::MonoTime now = clock_->Monotonic();
  if (next_attempt_at_ > now) return next_attempt_at_ - now;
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
  suspect_.reset();
  wake_waits_ = 0;
  if (state_ != CONNECTED && state_ != DEGRADED && state_ != CONNECTING &&
      state_ != FAILING_OVER && state_ != DISCOVERING && state_ != RECOVERING)
    return;
  tearDownDataPlaneLocked("reroute");
  pass_tried_.clear();
  pass_fail_.clear();
  clearPassPlanLocked();
  endStoredPassLocked();
  attempt_ = 0;
  rung_ = 0;
  last_good_ = 0;
  lg_lead_awg_ = 0;
  next_attempt_at_ = base::MonoTime{};
  mem_.Forget();
  if (!to(RECOVERING, "the person chose another place: " + why)) return;
  record(windowsnet::kManual, "reroute", clock_->Monotonic());
}

}  // namespace numir::windowsfsm
