#include "internal/fleet/floor.h"
#include "internal/fleet/text_internal.h"

#include "internal/base/format.h"
#include "internal/fleet/transition.h"

namespace numir::fleet {

using base::Error;
using base::Errorf;
using base::Fail;
using base::Sprintf;

namespace {
using detail::Head;
using detail::Stamp;

std::string StampNano(base::Time t) { return t.UTC().FormatRFC3339Nano(); }

base::Status CheckCluster(const std::string& mine, const FleetDocument& doc) {
  if (!mine.empty() && mine != doc.ClusterID) {
    return Fail(Errorf("this device belongs to cluster %q; the document is for %q", mine, doc.ClusterID));
  }
  return base::Ok();
}

}  // namespace

std::string Subject(const TrialRecord* t) {
  if (t == nullptr) return "nothing";
  if (!t->Digest.empty() && t->Staged) {
    return Sprintf("fleet revision %d and configuration revision %d", t->Revision, t->Staged->Revision);
  }
  if (!t->Digest.empty()) return Sprintf("fleet revision %d", t->Revision);
  if (t->Staged) return Sprintf("configuration generation %d revision %d", t->Staged->Generation, t->Staged->Revision);
  return "nothing";
}

ClientState ClientState::Fresh() {
  ClientState s;
  s.SchemaVersion = 1;
  s.Kind = std::string(kClientStateKind);
  return s;
}

void ClientState::NoteSeen(uint64_t revision) {
  if (revision > Seen) Seen = revision;
}

std::pair<QuarantineRecord, bool> ClientState::Quarantined(std::string_view digest) const {
  for (const QuarantineRecord& q : Quarantine) {
    if (q.Digest == digest) return {q, true};
  }
  return {QuarantineRecord{}, false};
}

// Every check runs before anything is assigned, so a refused document leaves no trace
// that a later save could persist.
base::Status ClientState::Adopt(const Verified* v, base::Time now) {
  if (v == nullptr || !v->Document) return Fail(Error("refusing to adopt an unverified fleet document"));
  const FleetDocument& doc = *v->Document;
  NUMIR_TRY_STATUS(CheckCluster(ClusterID, doc));
  NUMIR_TRY(lineage::Floor floor, lineage::Apply(Floor, v->Verdict, doc.Lineage, doc.Revision));
  const PolicyCompat& assigned = doc.Assignment.Policy;
  PolicyCompat policy = Policy;
  if (Policy.PolicyID.empty() || (Policy.PolicyID == assigned.PolicyID && Policy.PolicyRevision <= assigned.PolicyRevision)) {
    policy = assigned;
  } else if (Policy.PolicyID != assigned.PolicyID) {
    return Fail(Errorf(
        "this device holds policy %q; the document assigns %q. A fleet document is not a policy-change mechanism",
        Policy.PolicyID, assigned.PolicyID));
  }
  Floor = std::move(floor);
  ClusterID = doc.ClusterID;
  LastDocumentDigest = v->Digest;
  LastAcceptedAt = now;
  Policy = std::move(policy);
  return base::Ok();
}

base::Status ClientState::AdoptConfirmedBootstrap(const Verified* v, std::string_view node_id, std::string_view how,
                                                  base::Time now) {
  NUMIR_TRY_STATUS(Adopt(v, now));
  NoteSeen(v->Document->Revision);
  Confirmed = ConfirmedRecord{v->Document->Revision, v->Digest, now.UTC(), std::string(node_id), std::string(how)};
  Trial.reset();
  return base::Ok();
}

base::Status ClientState::OpenTrial(const Verified* v, base::Time now) {
  if (v == nullptr || !v->Document) return Fail(Error("refusing to open a trial on an unverified fleet document"));
  const FleetDocument& doc = *v->Document;
  NUMIR_TRY_STATUS(CheckCluster(ClusterID, doc));
  if (auto [q, found] = Quarantined(v->Digest); found) {
    return Fail(Errorf("%w: revision %d failed at %s (%s)", ErrAlreadyFailed, q.Revision, Stamp(q.FailedAt), q.Why));
  }
  NoteSeen(doc.Revision);
  if (Trial && Trial->Digest == v->Digest) return base::Ok();
  TrialRecord next;
  next.Revision = doc.Revision;
  next.Digest = v->Digest;
  next.OpenedAt = now.UTC();
  if (Trial && Trial->Staged) {
    next.Staged = Trial->Staged;
    next.OpenedAt = Trial->OpenedAt;
  }
  Trial = std::move(next);
  return base::Ok();
}

bool ClientState::TrialExpired(base::Time now) const { return Trial && now.Sub(Trial->OpenedAt) > kTrialWindow; }

void ClientState::MarkApplied(base::Time now) {
  if (Trial) Trial->AppliedAt = now.UTC();
}

base::Status ClientState::PostconditionMet(base::Time hs) const {
  if (!Trial) return Fail(Errorf("%w: no trial is open", ErrNoHandshakeSinceApply));
  if (Trial->AppliedAt.IsZero()) return Fail(Errorf("%w: the candidate was never applied", ErrNoHandshakeSinceApply));
  if (!hs.IsZero() && !hs.Before(Trial->AppliedAt)) return base::Ok();
  return Fail(Errorf("%w: applied at %s, newest handshake %s", ErrNoHandshakeSinceApply, StampNano(Trial->AppliedAt),
                     hs.IsZero() ? std::string("none") : StampNano(hs)));
}

base::Status ClientState::ProveTrial(const Verified* v, std::string_view node_id, base::Time hs, base::Time now) {
  if (v == nullptr || !v->Document) return Fail(Error("refusing to prove an unverified fleet document"));
  if (!Trial || Trial->Digest != v->Digest) {
    return Fail(Errorf("no trial is open for fleet document %s", Head(v->Digest, 12)));
  }
  NUMIR_TRY_STATUS(PostconditionMet(hs));
  const base::Time applied = Trial->AppliedAt;
  NUMIR_TRY_STATUS(Adopt(v, now));
  Confirmed = ConfirmedRecord{
      v->Document->Revision, v->Digest, now.UTC(), std::string(node_id),
      Sprintf("path selected, configuration applied at %s, handshake at %s", Stamp(applied), Stamp(hs))};
  Trial.reset();
  return base::Ok();
}

std::optional<QuarantineRecord> ClientState::FailTrial(std::string_view why, base::Time now) {
  if (!Trial) return std::nullopt;
  std::optional<QuarantineRecord> record;
  if (!Trial->Digest.empty()) {
    record = QuarantineRecord{Trial->Revision, Trial->Digest, now.UTC(), Trial->Attempts, std::string(why)};
    Quarantine.insert(Quarantine.begin(), *record);
    if (Quarantine.size() > kMaxQuarantine) Quarantine.resize(kMaxQuarantine);
  }
  Trial.reset();
  return record;
}

void ClientState::CloseTrial(std::string_view) { Trial.reset(); }

base::Status ClientState::AdoptTransition(const Transition& t, base::Time now) {
  const uint64_t counter = Floor.Position.Counter;
  if (counter != 0 && counter >= t.ToRevision) {
    return Fail(Errorf("the transition ends at revision %d, at or below this device's floor %d", t.ToRevision, counter));
  }
  NUMIR_TRY(lineage::Floor floor, lineage::Apply(Floor, lineage::Advance, Floor.Position.Lineage, t.ToRevision));
  Floor = std::move(floor);
  CurrentNodeID = t.ToNodeID;
  AcceptedTransitions += 1;
  LastAcceptedAt = now;
  if (!t.Policy.PolicyID.empty()) Policy = t.Policy;
  return base::Ok();
}

}  // namespace numir::fleet
