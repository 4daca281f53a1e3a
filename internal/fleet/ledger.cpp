// The activation ledger: configurations judged by their activation id over the device's
// whole life.
#include <algorithm>
#include "internal/fleet/text_internal.h"

#include "internal/base/format.h"
#include "internal/fleet/floor.h"

namespace numir::fleet {

using base::Error;
using base::Errorf;
using base::Fail;
using base::Sprintf;

namespace {
using detail::Head;


base::Duration DeferralLength(int64_t nth) {
  if (nth <= 1) return 30 * base::Minute;
  if (nth == 2) return 2 * base::Hour;
  return 6 * base::Hour;
}

void DeferNow(ActivationRecord& r, base::Time now) {
  r.Deferrals += 1;
  r.DeferredUntil = now.UTC().Add(DeferralLength(r.Deferrals));
  r.Unreached = 0;
  r.DeferredFrom = now.UTC();
  r.DurableCarriedAt = base::Time{};
  r.DurableFails = 0;
  r.GaveWayAt = base::Time{};
}

// What an amnesty and a reopening both set aside.
void ClearJudgement(ActivationRecord& r, base::Time now) {
  r.Verdict.clear();
  r.Attempts = 0;
  r.Unreached = 0;
  r.Deferrals = 0;
  r.DeferredUntil = base::Time{};
  r.DeferredFrom = base::Time{};
  r.DurableCarriedAt = base::Time{};
  r.DurableFails = 0;
  r.GaveWayAt = base::Time{};
  r.GiveWays = 0;
  r.LastConclusiveAt = base::Time{};
  r.LastConclusiveNet.clear();
  r.DecidedAt = base::Time{};
  r.Why.clear();
  r.LastSeenAt = now.UTC();
}

// Eviction order: proved first, refutations last.
int EvictionClass(const ActivationRecord& r) {
  if (r.Verdict == kVerdictProved) return 0;
  if (!r.Verdict.empty()) return 3;
  return r.Attempts == 0 ? 1 : 2;
}

ActivationCopy Copy(const ActivationRecord* r) { return r ? ActivationCopy(*r) : std::nullopt; }

}  // namespace

int64_t ActivationRecord::GiveWayLimit() const {
  if (GiveWays >= 3) return 24;
  if (GiveWays <= 0) return 3;
  return 3LL << GiveWays;
}

bool ActivationRecord::DeferredAt(base::Time now) const {
  return !Rejected() && DeferralRuns(now) && DurableFails < GiveWayLimit();
}

bool ActivationRecord::SameObservation(std::string_view network, base::Time now) const {
  if (network.empty() || network != LastConclusiveNet || LastConclusiveAt.IsZero()) return false;
  base::Duration d = now.Sub(LastConclusiveAt);
  return d > -kObservationWindow && d < kObservationWindow;
}

bool ActivationRecord::SameObservationInsideGiveWay(std::string_view network, base::Time now) const {
  return InsideGaveWayDeferral(now) && !network.empty() && network == LastConclusiveNet &&
         !LastConclusiveAt.IsZero();
}

ActivationRecord* ClientState::find(std::string_view id) {
  if (id.empty()) return nullptr;
  for (ActivationRecord& r : Activations) {
    if (r.ID == id) return &r;
  }
  return nullptr;
}

const ActivationRecord* ClientState::find(std::string_view id) const {
  return const_cast<ClientState*>(this)->find(id);
}

ActivationCopy ClientState::Activation(std::string_view id) const { return Copy(find(id)); }

std::pair<ActivationCopy, base::Error> ClientState::NoteActivation(std::string_view id, std::string_view kind,
                                                                   uint64_t generation, uint64_t revision,
                                                                   base::Time now) {
  if (id.empty()) return {std::nullopt, Error("refusing to record a configuration with no identity")};
  if (ActivationRecord* r = find(id)) {
    if (r->Rejected()) {
      return {*r, Errorf("%w: %s (%d attempt(s), %s)", ErrRefutedHere, Head(id, 12), r->Attempts, r->Why)};
    }
    r->LastSeenAt = now.UTC();
    r->Generation = generation;
    r->Revision = revision;
    return {*r, Error()};
  }
  while (Activations.size() >= kMaxActivations) {
    auto victim = std::min_element(Activations.begin(), Activations.end(),
                                   [](const ActivationRecord& a, const ActivationRecord& b) {
                                     int ca = EvictionClass(a), cb = EvictionClass(b);
                                     if (ca != cb) return ca < cb;
                                     return a.LastSeenAt < b.LastSeenAt;
                                   });
    Activations.erase(victim);
  }
  ActivationRecord r;
  r.ID = std::string(id);
  r.Kind = std::string(kind);
  r.Generation = generation;
  r.Revision = revision;
  r.FirstSeenAt = now.UTC();
  r.LastSeenAt = now.UTC();
  Activations.push_back(r);
  return {r, Error()};
}

base::Status ClientState::OpenStagedTrial(const StagedRecord& staged, base::Time now) {
  if (staged.Digest.empty()) return Fail(Error("refusing to stage an object with no digest"));
  if (staged.Kind.empty()) return Fail(Error("refusing to stage an object of no stated kind"));
  if (staged.ActivationID.empty()) {
    return Fail(Error(
        "refusing to stage a configuration whose identity could not be computed: a subject that cannot be named "
        "cannot be judged"));
  }
  auto [rec, err] = NoteActivation(staged.ActivationID, staged.Kind, staged.Generation, staged.Revision, now);
  if (err) return Fail(err);
  if (rec->Rejected() || rec->Attempts >= kRejectAfter) {
    std::string_view what = rec->Verdict == kVerdictProved ? "already proved"
                            : rec->Rejected()              ? "refuted"
                                                           : "out of attempts";
    return Fail(Errorf("%w: %s is %s after %d attempt(s)", ErrAlreadyFailed, Head(staged.ActivationID, 12), what,
                       rec->Attempts));
  }
  if (Trial && Trial->Staged && Trial->Staged->ActivationID == staged.ActivationID) {
    Trial->Staged = staged;
  } else if (Trial && !Trial->Staged) {
    Trial->Staged = staged;
    Trial->OpenedAt = now.UTC();
    Trial->AppliedAt = base::Time{};
  } else {
    TrialRecord t;
    t.OpenedAt = now.UTC();
    t.Staged = staged;
    Trial = std::move(t);
  }
  return base::Ok();
}

std::pair<ActivationCopy, bool> ClientState::ChargeActivationOn(std::string_view id, std::string_view last_error,
                                                                std::string_view network, base::Time now) {
  ActivationRecord* r = find(id);
  if (r == nullptr || r->Rejected()) return {std::nullopt, false};
  r->Verdict.clear();
  r->Attempts += 1;
  r->LastError = std::string(last_error);
  r->LastAttemptAt = now.UTC();
  r->LastConclusiveAt = now.UTC();
  r->LastConclusiveNet = std::string(network);
  bool rejected = false;
  if (r->Attempts >= kRejectAfter) {
    r->Verdict = std::string(kVerdictRejected);
    r->DecidedAt = now.UTC();
    r->Rules = kVerdictRules;
    r->GiveWays = 0;
    r->GaveWayAt = base::Time{};
    r->Why = Sprintf("%d attempt(s) produced no proof that this configuration works: %s", r->Attempts, last_error);
    rejected = true;
  }
  return {*r, rejected};
}

std::pair<ActivationCopy, bool> ClientState::ChargeActivationUnreached(std::string_view id,
                                                                       std::string_view last_error, base::Time now,
                                                                       bool count) {
  ActivationRecord* r = find(id);
  if (r == nullptr || r->Rejected()) return {std::nullopt, false};
  r->Unreached += 1;
  r->LastError = std::string(last_error);
  r->LastAttemptAt = now.UTC();
  bool deferred = false;
  if (count && r->EpisodeSpent()) {
    DeferNow(*r, now);
    deferred = true;
  }
  return {*r, deferred};
}

bool ClientState::DeferSpentActivation(std::string_view id, base::Time now) {
  ActivationRecord* r = find(id);
  if (r == nullptr || r->Rejected() || !r->EpisodeSpent()) return false;
  DeferNow(*r, now);
  return true;
}

void ClientState::ProveActivation(std::string_view id, std::string_view why, base::Time now) {
  ActivationRecord* r = find(id);
  if (r == nullptr) return;
  r->Verdict = std::string(kVerdictProved);
  r->DecidedAt = now.UTC();
  r->Rules = kVerdictRules;
  r->Why = std::string(why);
  r->LastSeenAt = now.UTC();
  r->Attempts = 0;
  r->Unreached = 0;
  r->Deferrals = 0;
  r->DeferredUntil = base::Time{};
  r->DeferredFrom = base::Time{};
  r->DurableCarriedAt = base::Time{};
  r->DurableFails = 0;
  r->GaveWayAt = base::Time{};
  r->GiveWays = 0;
  r->LastConclusiveAt = base::Time{};
  r->LastConclusiveNet.clear();
}

std::pair<std::vector<ActivationRecord>, bool> ClientState::NoteDurableFailed(std::string_view except_id,
                                                                              base::Time now) {
  std::vector<ActivationRecord> reached;
  bool counted = false;
  for (ActivationRecord& r : Activations) {
    if (!except_id.empty() && r.ID == except_id) continue;
    if (r.Rejected() || !r.DeferralRuns(now) || r.DurableFails >= r.GiveWayLimit()) continue;
    r.DurableFails += 1;
    counted = true;
    if (r.DurableFails >= r.GiveWayLimit()) reached.push_back(r);
  }
  return {std::move(reached), counted};
}

bool ClientState::NoteDurableCarried(std::string_view except_id, base::Time carried_at, base::Time now) {
  if (carried_at.IsZero()) return false;
  bool changed = false;
  for (ActivationRecord& r : Activations) {
    if (!except_id.empty() && r.ID == except_id) continue;
    if (r.Rejected() || !r.DeferralRuns(now) || r.DeferredFrom.After(carried_at)) continue;
    if (r.DurableCarriedAt.IsZero() || r.DurableFails != 0) {
      r.DurableCarriedAt = carried_at.UTC();
      r.DurableFails = 0;
      changed = true;
    }
  }
  return changed;
}

bool ClientState::MarkGiveWayOpened(std::string_view id, base::Time now) {
  ActivationRecord* r = find(id);
  if (r == nullptr || r->Rejected() || !r->GaveWayAt.IsZero() || !r->DeferralRuns(now) || !r->DurableGaveWay()) {
    return false;
  }
  r->GaveWayAt = now.UTC();
  r->GiveWays += 1;
  return true;
}

bool ClientState::EndGiveWayChainsExcept(std::string_view id) {
  bool changed = false;
  for (ActivationRecord& r : Activations) {
    if (r.ID == id) continue;
    if (r.GiveWays != 0 || !r.GaveWayAt.IsZero()) {
      r.GiveWays = 0;
      r.GaveWayAt = base::Time{};
      changed = true;
    }
  }
  return changed;
}

std::pair<ActivationCopy, bool> ClientState::grantAmnestyUnder(std::string_view id, int64_t rules, base::Time now) {
  ActivationRecord* r = find(id);
  if (r == nullptr) return {std::nullopt, false};
  if (!r->Rejected() || r->Rules >= rules || r->Amnesty) return {*r, false};
  r->Amnesty = fleet::Amnesty{now.UTC(), r->Rules, rules, r->Attempts, r->DecidedAt, r->Why};
  ClearJudgement(*r, now);
  return {*r, true};
}

std::pair<ActivationCopy, bool> ClientState::ReopenRefutation(std::string_view id, std::string_view rule,
                                                              base::Time now) {
  ActivationRecord* r = find(id);
  if (r == nullptr) return {std::nullopt, false};
  if (!r->Rejected()) return {*r, false};
  const int64_t times = r->Reopened ? r->Reopened->Times + 1 : 1;
  r->Reopened = Reopening{now.UTC(), times, std::string(rule), r->Rules, r->Attempts, r->DecidedAt, r->Why};
  ClearJudgement(*r, now);
  return {*r, true};
}

}  // namespace numir::fleet
