// The client's side of a configuration trial: its dependencies, apply, proofs, failed
// attempts, the durable configuration's own records and the trial status.
#include "internal/clientflow/trial.h"

#include "internal/base/encoding.h"
#include "internal/base/json.h"
#include "internal/base/trim_space.h"
#include "internal/clientflow/commit.h"
#include "internal/clientflow/text_internal.h"

namespace numir::clientflow {

using base::Error;
using base::Errorf;
using base::Fail;

trialDepsResult Client::trialDeps(fleet::ClientState* st, const fleet::Store* store, const Identity& id,
                                  const signing::TrustStore* fleet_trust, base::Time at) {
  const Adopted durable = loadAdopted();
  trialDepsResult out;
  out.Staged = stagedSubject();
  fleettrial::Deps& d = out.Deps;
  d.State = st;
  d.Store = store;
  d.Staged = out.Staged.get();
  d.ClientID = id.ClientID;
  d.Trust = fleet_trust;
  if (fleet_trust != nullptr) d.VerifyTransition = transitionChecker(fleet_trust, at);
  d.Now = at;
  if (settings().Log) {
    d.Logf = [this](std::string_view line) { settings().Log(std::string(line)); };
  }
  d.NoDurable = !durableUsable(&durable);
  d.DurableDisabled = bodyIsDisabled(durable.Body);
  d.DurableActivationID = clientgen::ActivationIDOf(base::AsText(durable.Body));
  return out;
}

base::Result<std::unique_ptr<outcomeContext>> Client::outcomeDeps() {
  auto oc = std::make_unique<outcomeContext>();
  NUMIR_TRY(oc->Ident, LoadIdentity());
  NUMIR_TRY(oc->Stores, trustStores());
  oc->Store = fleet::Store{dir()};
  NUMIR_TRY(oc->State, oc->Store.Load());
  oc->State.ClientID = oc->Ident.ClientID;
  const signing::TrustStore* fleet_trust = oc->Stores.Fleet ? &*oc->Stores.Fleet : nullptr;
  trialDepsResult td = trialDeps(&oc->State, &oc->Store, oc->Ident, fleet_trust, now());
  oc->Staged = std::move(td.Staged);
  oc->Deps = std::move(td.Deps);
  return oc;
}

namespace {

using detail::short19;
using detail::stamp;

template <class... Args>
void depsLog(const fleettrial::Deps& d, std::string_view format, const Args&... args) {
  if (d.Logf) d.Logf(base::Sprintf(format, args...));
}

bool isNoTrial(const Error& e) { return base::Is(e, fleettrial::ErrNoTrial); }
bool isNoHandshake(const Error& e) { return base::Is(e, fleet::ErrNoHandshakeSinceApply); }

// A staged configuration is the subject of the open trial, or nothing open names one.
bool onDurable(const fleettrial::Deps& d) {
  if (d.State == nullptr || d.Staged != nullptr) return false;
  return !d.State->Trial || !d.State->Trial->Staged;
}

}  // namespace

std::optional<fleet::Verified> Client::candidateFor(configSync::stateHeld& held, const fleettrial::Deps& d) {
  if (d.State == nullptr || !d.State->Trial) return std::nullopt;
  const trialContext& t = held.trial();
  if (t.res && t.res->Verified && t.res->Verified->Digest == d.State->Trial->Digest) {
    return t.res->Verified;
  }
  base::Result<fleet::Verified> c = fleettrial::Candidate(d);
  if (!c) {
    logf("a trial is open and its candidate could not be recovered: %v", c.error());
    return std::nullopt;
  }
  return std::move(*c);
}

base::Status Client::Applied() {
  auto held = cfgSync.holdState(base::Background());
  NUMIR_TRY(std::unique_ptr<outcomeContext> oc, outcomeDeps());
  if (base::Status s = fleettrial::MarkApplied(oc->Deps); !s && !isNoTrial(s.error())) return s;
  return base::Ok();
}

std::vector<std::string> Client::assignedAddresses() const {
  auto [rec, staged] = activeAdopted();
  (void)staged;
  if (rec.Body.empty()) return {};
  clientgen::Document doc;
  if (!base::json::Unmarshal(base::AsText(rec.Body), doc)) return {};
  return doc.ClientIdentity.Addresses;
}

Client::proofNeedNowResult Client::proofNeedNow(const fleet::ClientState* st) const {
  auto [rec, staged] = activeAdopted();
  (void)staged;
  proofNeedNowResult out;
  out.id = clientgen::ActivationIDOf(base::AsText(rec.Body));
  fleet::ActivationCopy r;
  if (st != nullptr && !out.id.empty()) r = st->Activation(out.id);
  proofNeedResult need = proofNeed(out.id, r ? &*r : nullptr);
  out.needed = need.needed;
  out.why = std::move(need.why);
  return out;
}

// Confirms the open trial with a proof at hs: the fleet document on trial, or the staged
// configuration the proof is attached to.
static base::Status proveOpen(Client& c, configSync::stateHeld& held, fleettrial::Deps& d, base::Time hs,
                              bool& nothing) {
  nothing = false;
  std::optional<fleet::Verified> doc;
  if (!d.State->Trial->Digest.empty()) {
    doc = c.candidateFor(held, d);
    if (!doc) {
      nothing = true;
      return base::Ok();
    }
  }
  const std::string node = !held.trial().nodeID.empty() ? held.trial().nodeID : d.State->CurrentNodeID;
  return fleettrial::Prove(doc ? &*doc : nullptr, node, hs, d);
}

base::Result<bool> Client::Proved(const Report& report) {
  auto held = cfgSync.holdState(base::Background());
  NUMIR_TRY(std::unique_ptr<outcomeContext> oc, outcomeDeps());
  fleettrial::Deps& d = oc->Deps;
  const base::Time applied = oc->State.Trial ? oc->State.Trial->AppliedAt : base::Time{};
  base::Result<Proof> proof = Judge(assignedAddresses(), applied, report);
  if (!proof) {
    logf("the candidate is not proved: %v", proof.error());
    return false;
  }
  access_.clearWalkFailed();
  if (oc->Staged) {
    oc->Staged->attach(*proof);
  } else {
    noteDurableProof(*proof, d);
    noteDurableCarried(proof->HandshakeAt, d);
  }
  if (!oc->State.Trial) return false;
  bool nothing = false;
  if (base::Status s = proveOpen(*this, *held, d, proof->HandshakeAt, nothing); !s) {
    if (isNoTrial(s.error())) return false;
    if (isNoHandshake(s.error())) {
      logf("the candidate is not yet proved: %v", s.error());
      return false;
    }
    return Fail(s.error());
  }
  if (nothing) return false;
  logf("CONFIRMED (%s): %s", proof->Strength.String(), proof->How);
  held->trial().clear();
  return true;
}

base::Result<bool> Client::Handshaked(base::Time hs) {
  auto held = cfgSync.holdState(base::Background());
  NUMIR_TRY(std::unique_ptr<outcomeContext> oc, outcomeDeps());
  fleettrial::Deps& d = oc->Deps;
  noteDurableCarried(hs, d);
  if (!hs.IsZero()) access_.clearWalkFailed();
  proofNeedNowResult need = proofNeedNow(&oc->State);
  if (need.needed) {
    logf("REFUSING to settle a publication on a handshake alone: %s. This connect establishes nothing until a report "
         "is judged.",
         need.why);
    return false;
  }
  if (!oc->State.Trial) return false;
  if (hs.IsZero()) {
    logf("no handshake instant was reported, so nothing is settled");
    return false;
  }
  if (oc->Staged) {
    if (oc->Staged->ActivationID() != need.id) {
      logf("the staged configuration is %s and this decision was made about %s; nothing is settled",
           short19(oc->Staged->ActivationID()), short19(need.id));
      return false;
    }
    fleet::ActivationCopy r = oc->State.Activation(need.id);
    const std::string why =
        r && !base::TrimSpace(r->Why).empty() ? r->Why : std::string("no reason recorded");
    Proof p{hs.UTC(), StrengthCarried,
            base::Sprintf("this device measured configuration %s working at %s (%s); this publication carries the "
                          "same configuration — the projection that names it covers the MTU, the addresses inside the "
                          "tunnel, the DNS servers and the whole transport ladder — and handshaked at %s after its "
                          "apply. The end-to-end probe was NOT re-run: nothing it could measure differs from what was "
                          "measured then",
                          short19(need.id), stamp(r ? r->DecidedAt : base::Time{}), why, stamp(hs))};
    oc->Staged->attach(p);
  }
  bool nothing = false;
  if (base::Status s = proveOpen(*this, *held, d, hs, nothing); !s) {
    if (isNoTrial(s.error())) return false;
    if (isNoHandshake(s.error())) {
      logf("the open publication is not settled: %v", s.error());
      return false;
    }
    return Fail(s.error());
  }
  if (nothing) return false;
  logf("SETTLED on a handshake at %s, with no probe: %s", stamp(hs), need.why);
  held->trial().clear();
  return true;
}

void Client::noteDurableProof(const Proof& p, fleettrial::Deps& d) {
  const Adopted durable = loadAdopted();
  const std::string id = clientgen::ActivationIDOf(base::AsText(durable.Body));
  if (id.empty() || d.State == nullptr) return;
  fleet::ActivationCopy r = d.State->Activation(id);
  if (r && r->Verdict == fleet::kVerdictProved) return;
  if (r && r->Rejected()) {
    logf("configuration %s was REFUTED on this device (%s) and is the configuration it holds durably; this connect "
         "measured it working, so the refutation is set aside",
         short19(id), r->Why);
  } else {
    auto [copy, err] = d.State->NoteActivation(id, "clientgen", durable.Generation, durable.Revision, d.Now);
    (void)copy;
    if (err) {
      logf("the proof of the durable configuration was not recorded: %v", err);
      return;
    }
  }
  d.State->ProveActivation(id, base::Sprintf("%s: %s", p.Strength.String(), p.How), d.Now);
  if (base::Status s = d.Store->Save(*d.State); !s) {
    logf("the proof of the durable configuration could not be made durable: %v", s.error());
    return;
  }
  logf("configuration %s PROVED and recorded against the configuration itself, so a reconnect on it costs no probe",
       short19(id));
}

void Client::noteDurableCarried(base::Time at, fleettrial::Deps& d) {
  if (d.State == nullptr || d.Staged != nullptr) return;
  if (d.State->Trial && d.State->Trial->Staged) return;
  if (!d.State->NoteDurableCarried(d.DurableActivationID, at, d.Now)) return;
  if (base::Status s = d.Store->Save(*d.State); !s) {
    logf("a carry of the durable configuration could not be recorded: %v", s.error());
    return;
  }
  logf("the durable configuration carried at %s while another configuration is deferred; the deferral stands",
       stamp(at));
}

void Client::noteDurableFailed(std::string_view reason, fleettrial::Deps& d) {
  if (d.State == nullptr) return;
  auto [reached, changed] = d.State->NoteDurableFailed(d.DurableActivationID, d.Now);
  if (!changed) return;
  if (base::Status s = d.Store->Save(*d.State); !s) {
    logf("a failed walk of the durable configuration could not be recorded: %v", s.error());
    return;
  }
  for (const fleet::ActivationRecord& r : reached) {
    const std::string since =
        !r.DurableCarriedAt.IsZero()
            ? base::Sprintf("it last carried at %s and %d walk(s) of it in a row have failed since",
                            stamp(r.DurableCarriedAt), r.DurableFails)
            : base::Sprintf("%d walk(s) of it in a row have failed and it has not carried since that deferral began",
                            r.DurableFails);
    logf("[deferral_gave_way] configuration generation %d revision %d (%s) was deferred until %s on the configuration "
         "this device proved, and that one failed here (%s); %s. The deferral gives way: the next offer of the "
         "deferred configuration opens a new episode. Nothing is concluded about either.",
         r.Generation, r.Revision, short19(r.ID), stamp(r.DeferredUntil), reason, since);
  }
}

base::Result<bool> Client::chargeUnreached(configSync::stateHeld& held, std::string_view reason,
                                           std::string_view conclusion, fleettrial::Deps& d) {
  const bool durable = onDurable(d);
  fleettrial::UnreachedCharge c = fleettrial::ChargeUnreached(reason, d);
  if (c.Err && !isNoTrial(c.Err)) return Fail(c.Err);
  const bool ended = !c.Err && c.EpisodeEnded;
  access_.noteWalkFailed(d.Now);
  if (durable) noteDurableFailed(reason, d);
  if (ended) {
    logf("[candidate_trial_failed] the candidate is DEFERRED, not refuted (%s): %s; this device returns to its durable "
         "configuration and will try this one again after the deferral",
         reason, conclusion);
    held.trial().clear();
  }
  return ended;
}

base::Result<bool> Client::AttemptUnreached(std::string_view reason) {
  auto held = cfgSync.holdState(base::Background());
  NUMIR_TRY(std::unique_ptr<outcomeContext> oc, outcomeDeps());
  return chargeUnreached(*held, reason, "no rung of it reached a door, so nothing is concluded about it", oc->Deps);
}

base::Result<bool> Client::chargeConclusive(configSync::stateHeld& held, std::string_view reason,
                                            fleettrial::Deps& d) {
  const bool durable = onDurable(d);
  fleettrial::Charge c = fleettrial::ChargeAttempt(reason, d);
  if (c.Err && !isNoTrial(c.Err)) return Fail(c.Err);
  const bool refuted = !c.Err && c.Record.has_value();
  access_.noteWalkFailed(d.Now);
  if (durable) noteDurableFailed(reason, d);
  if (!refuted) return false;
  logf("[candidate_trial_failed] the candidate is REFUTED (%s); this device returns to its durable configuration",
       reason);
  if (vetoStands()) {
    logf("[no_approved_working_transport] the durable configuration is an authority disable, so there is nothing to "
         "return to and no tunnel will be built");
  }
  held.trial().clear();
  return true;
}

base::Result<bool> Client::AttemptFailed(std::string_view reason) {
  auto held = cfgSync.holdState(base::Background());
  NUMIR_TRY(std::unique_ptr<outcomeContext> oc, outcomeDeps());
  return chargeConclusive(*held, reason, oc->Deps);
}

base::Result<Client::ConclusiveCharge> Client::AttemptConclusive(std::string_view reason, std::string_view network) {
  auto held = cfgSync.holdState(base::Background());
  auto oc = outcomeDeps();
  if (!oc) return Fail(oc.error());
  fleettrial::Deps& d = (*oc)->Deps;
  d.Network = std::string(network);
  if (d.State->Trial) {
    const fleet::StagedRecord* staged = d.State->Trial->Staged ? &*d.State->Trial->Staged : nullptr;
    if (std::string down = fleettrial::ConclusiveDowngrade(staged, d); !down.empty()) {
      const std::string why = std::string(reason) + " [charged as unreached: " + down + "]";
      NUMIR_TRY(bool ended, chargeUnreached(*held, why, "it is not counted toward a refutation", d));
      return ConclusiveCharge{ended, "unreached"};
    }
  }
  NUMIR_TRY(bool refuted, chargeConclusive(*held, reason, d));
  return ConclusiveCharge{refuted, "conclusive"};
}

TrialStatus Client::Trial() {
  auto held = cfgSync.holdState(base::Background());
  TrialStatus out;
  const Adopted durable = loadAdopted();
  out.DurableGeneration = durable.Generation;
  out.DurableRevision = durable.Revision;
  out.Staged = stagedStatus();
  {
    auto [rec, staged] = activeAdopted();
    (void)staged;
    out.ActivationID = clientgen::ActivationIDOf(base::AsText(rec.Body));
  }
  proofNeedResult need = proofNeed(out.ActivationID, nullptr);
  out.ProofRequired = need.needed;
  out.ProofWhy = need.why;
  base::Result<fleet::ClientState> st = fleet::Store{dir()}.Load();
  if (!st) return out;
  fleet::ActivationCopy own;
  if (!out.ActivationID.empty()) own = st->Activation(out.ActivationID);
  need = proofNeed(out.ActivationID, own ? &*own : nullptr);
  out.ProofRequired = need.needed;
  out.ProofWhy = need.why;
  for (const fleet::ActivationRecord& r : st->Activations) {
    out.Ledger.push_back(ledgerEntryOf(r));
    if (r.ID == out.ActivationID) {
      out.Verdict = r.Verdict;
      out.Attempted = r.Attempts;
    }
  }
  if (st->Trial) out.Subject = fleet::Subject(&*st->Trial);
  out.ConfirmedRevision = st->Confirmed.Revision;
  out.ConfirmedDigest = st->Confirmed.Digest;
  out.ConfirmedHow = st->Confirmed.How;
  out.Seen = st->Seen;
  out.Floor = st->Floor.Position.Counter;
  if (st->Trial) {
    out.OnTrial = true;
    out.Revision = st->Trial->Revision;
    out.AppliedAt = st->Trial->AppliedAt;
    out.Attempts = st->Trial->Attempts;
  }
  for (const fleet::QuarantineRecord& q : st->Quarantine) out.Quarantined.push_back(q.Digest);
  if (held->trial().res) out.Source = held->trial().res->Source.String();
  return out;
}

base::Duration Client::PeerWindowFor(std::string_view node, base::Time at) {
  if (node.empty()) return base::Duration(0);
  auto id = LoadIdentity();
  if (!id) return base::Duration(0);
  clientflow::Profile p;
  p.NodeID = std::string(node);
  markPeerReadinessAt(p, *id, at);
  markReadmissionAt(p, at);
  if (p.PeerPending) return p.PeerReadyInSec * base::Second;
  if (p.PeerSettling) return p.PeerSettleInSec * base::Second;
  return base::Duration(0);
}

}  // namespace numir::clientflow
