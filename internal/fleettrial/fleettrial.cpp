#include "internal/fleettrial/fleettrial.h"

#include "internal/base/format.h"
#include "internal/fleettrial/internal.h"

namespace numir::fleettrial {

using base::Error;
using base::Errorf;
using base::Fail;
using base::Sprintf;
using detail::Logf;
using detail::Note;
using detail::Short19;
using detail::Stamp;
using detail::Use;

namespace detail {

base::Status Validate(const Deps& d) {
  if (d.State == nullptr) return Fail(Error("fleettrial: no durable fleet state"));
  if (d.Store == nullptr) return Fail(Error("fleettrial: no fleet store"));
  if (d.Now.IsZero()) return Fail(Error("fleettrial: no instant"));
  return base::Ok();
}

std::optional<fleet::FleetDocument> UnfinishedProof(const Deps& d) {
  const std::string& proved = d.State->Confirmed.Digest;
  if (proved.empty()) return std::nullopt;
  std::optional<fleet::FleetDocument> candidate = d.Store->LoadCandidateDocument();
  if (!candidate || candidate->Digest() != proved) return std::nullopt;
  return candidate;
}

}  // namespace detail

namespace {

const std::string kWindowElapsed = "the trial window elapsed with no proof";
const std::string kNoRecord = "this device holds no record of ever having been offered it";

std::string WindowReason() { return Sprintf("the trial window of %s elapsed with no proof", kTrialWindow); }

base::Status Save(const Deps& d) { return d.Store->Save(*d.State); }

// Discards the staged configuration from disk; the text goes to the notes, if given, and
// to the log.
void DropStaged(const Deps& d, std::vector<std::string>* notes, std::string_view reason) {
  if (d.Staged == nullptr) return;
  std::string text;
  if (auto ok = d.Staged->Drop(); ok) {
    text = Sprintf(
        "DISCARDING the staged configuration generation %d revision %d: %s. This device returns to the "
        "configuration it has proved.",
        d.Staged->Generation(), d.Staged->Revision(), reason);
  } else {
    text = Sprintf(
        "the staged configuration generation %d revision %d could not be discarded (%s); it is an orphan and the "
        "next resolution will reap it",
        d.Staged->Generation(), d.Staged->Revision(), ok.error().message());
  }
  if (notes) notes->push_back(text);
  if (d.Logf) d.Logf(text);
}

base::Status EndDeferred(const fleet::StagedRecord& s, const fleet::ActivationRecord& a, const Deps& d) {
  d.State->CloseTrial("deferred");
  NUMIR_TRY_STATUS(d.Store->DropCandidate());
  DropStaged(d, nullptr, "the episode ended with no evidence about the configuration");
  Logf(d,
       "configuration generation %d revision %d (%s) DEFERRED until %s: %d failure(s) and none reached a door of it "
       "through an authenticated transport, so nothing is concluded about it. This device returns to the "
       "configuration it has proved and will try this one again when it is offered after the deferral.",
       s.Generation, s.Revision, Short19(s.ActivationID), Stamp(a.DeferredUntil), kAttempts);
  return Save(d);
}

base::Status ForgetUnknown(const Deps& d) {
  d.State->CloseTrial("unknown activation");
  DropStaged(d, nullptr, kNoRecord);
  return Save(d);
}

UnreachedCharge ChargeUnreachedStaged(const fleet::StagedRecord& s, std::string_view reason, const Deps& d) {
  auto [rec, deferred] = d.State->ChargeActivationUnreached(s.ActivationID, reason, d.Now, !d.NoDurable);
  if (deferred) return {true, base::ErrorOf(EndDeferred(s, *rec, d))};
  if (rec) {
    Logf(d,
         "configuration revision %d (%s): a failure with no evidence about it (%s); %d conclusive + %d unreached of "
         "%d, NOT charged toward a refutation",
         s.Revision, Short19(s.ActivationID), reason, rec->Attempts, rec->Unreached, kAttempts);
    return {false, base::ErrorOf(Save(d))};
  }
  return {true, base::ErrorOf(ForgetUnknown(d))};
}

Charge ChargeActivationStaged(const fleet::StagedRecord& s, std::string_view reason, const Deps& d) {
  std::string why(reason);
  if (std::string down = ConclusiveDowngrade(&s, d); !down.empty()) {
    Logf(d, "configuration revision %d (%s): a conclusive failure (%s) is charged as UNREACHED: %s", s.Revision,
         Short19(s.ActivationID), why, down);
    why += " [charged as unreached: " + down + "]";
    return {std::nullopt, ChargeUnreachedStaged(s, why, d).Err};
  }
  auto [rec, refuted] = d.State->ChargeActivationOn(s.ActivationID, why, d.Network, d.Now);
  if (refuted) {
    fleet::QuarantineRecord q{s.Revision, s.ActivationID, d.Now.UTC(), rec->Attempts, rec->Why};
    d.State->CloseTrial("refuted");
    if (auto ok = d.Store->DropCandidate(); !ok) return {q, ok.error()};
    DropStaged(d, nullptr, Sprintf("%d attempts produced no proof", rec->Attempts));
    Logf(d,
         "configuration generation %d revision %d REFUTED (%s): %s. This device is returning to the configuration it "
         "has proved, and will refuse this one however it is republished while that one is usable.",
         s.Generation, s.Revision, Short19(s.ActivationID), rec->Why);
    return {q, base::ErrorOf(Save(d))};
  }
  if (rec) {
    Logf(d, "configuration revision %d (%s): attempt %d of %d failed (%s)", s.Revision, Short19(s.ActivationID),
         rec->Attempts, kAttempts, why);
    if (!d.NoDurable && d.State->DeferSpentActivation(s.ActivationID, d.Now)) {
      return {std::nullopt, base::ErrorOf(EndDeferred(s, *d.State->Activation(s.ActivationID), d))};
    }
    return {std::nullopt, base::ErrorOf(Save(d))};
  }
  return {std::nullopt, base::ErrorOf(ForgetUnknown(d))};
}

}  // namespace

std::string ConclusiveDowngrade(const fleet::StagedRecord* s, const Deps& d) {
  if (s == nullptr || s->ActivationID.empty() || d.State == nullptr) return "";
  if (s->ActivationID == d.DurableActivationID) {
    return "it is the configuration this device holds durably, and a refutation of it could only roll the device "
           "back onto the same content";
  }
  fleet::ActivationCopy rec = d.State->Activation(s->ActivationID);
  if (!rec) return "";
  if (d.NoDurable && !d.DurableDisabled && rec->Reopened) {
    return Sprintf(
        "this device holds no other configuration it can use, and it already set a refutation of this one aside for "
        "that reason (%s): refuting it again could only drop it until the next offer reopens it",
        Stamp(rec->Reopened->ReopenedAt));
  }
  if (rec->SameObservation(d.Network, d.Now)) {
    return Sprintf("the same network charged it a conclusive failure at %s, and one network inside %s is one observation",
                   Stamp(rec->LastConclusiveAt), fleet::kObservationWindow);
  }
  if (rec->SameObservationInsideGiveWay(d.Network, d.Now)) {
    return Sprintf(
        "this episode was opened because the durable configuration gave way inside a deferral that runs until %s; "
        "until then the network that charged it a conclusive failure at %s is one observation",
        Stamp(rec->DeferredUntil), Stamp(rec->LastConclusiveAt));
  }
  return "";
}

base::Result<fleet::Verified> Recall(const Deps& d) {
  NUMIR_TRY_STATUS(detail::Validate(d));
  std::optional<fleet::FleetDocument> doc = d.Store->LoadConfirmedDocument();
  if (!doc) return Fail(Error("this device has no confirmed fleet document to return to"));
  NUMIR_TRY(fleet::Verified v, fleet::Verify(&*doc, d.Trust, d.Now, d.ClientID, lineage::Floor{}, d.VerifyTransition));
  const std::string& proved = d.State->Confirmed.Digest;
  if (!proved.empty() && proved != v.Digest) {
    return Fail(Errorf(
        "the stored confirmed document digests to %s and this device proved %s; these are not the same object and "
        "only the proved one may be recalled",
        Short19(v.Digest), Short19(proved)));
  }
  return v;
}

base::Result<fleet::Verified> Candidate(const Deps& d) {
  NUMIR_TRY_STATUS(detail::Validate(d));
  if (!d.State->Trial) return Fail(ErrNoTrial);
  std::optional<fleet::FleetDocument> doc = d.Store->LoadCandidateDocument();
  if (!doc) return Fail(Error("fleettrial: a trial is open and its candidate is not on disk"));
  NUMIR_TRY(fleet::Verified v,
            fleet::Verify(&*doc, d.Trust, d.Now, d.ClientID, d.State->Floor, d.VerifyTransition));
  if (v.Digest != d.State->Trial->Digest) {
    return Fail(Errorf("the candidate on disk digests to %s and the open trial is about %s; these are not the same object",
                       Short19(v.Digest), Short19(d.State->Trial->Digest)));
  }
  return v;
}

base::Result<Resolution> Resolve(const fleet::Verified* served, std::string_view node_id, const base::Error& refusal,
                                 Deps d) {
  NUMIR_TRY_STATUS(detail::Validate(d));
  fleet::ClientState& st = *d.State;
  Resolution res;

  // A proof saved in the state whose document files had not moved yet: finish the move
  // before a new trial can write its own candidate over the proved document.
  if (std::optional<fleet::FleetDocument> proved = detail::UnfinishedProof(d)) {
    const std::optional<fleet::FleetDocument> confirmed = d.Store->LoadConfirmedDocument();
    if (!confirmed || confirmed->Digest() != st.Confirmed.Digest) {
      NUMIR_TRY_STATUS(d.Store->SaveConfirmedDocument(*proved));
      Note(d, res, "fleet revision %d was proved and had not yet replaced the confirmed document; it does now",
           proved->Revision);
    }
    // Left behind, it is only looked at again here: the confirmed document is in place.
    (void)d.Store->DropCandidate();
  }

  // The trial window.
  if (st.TrialExpired(d.Now)) {
    const std::string R = WindowReason();
    if (st.Trial->Staged && !st.Trial->Staged->ActivationID.empty()) {
      const fleet::StagedRecord s = *st.Trial->Staged;
      UnreachedCharge charged = ChargeUnreachedStaged(s, R, d);
      if (charged.Err) return Fail(charged.Err);
      bool ended = charged.EpisodeEnded;
      if (!ended && d.NoDurable && st.Trial && st.Trial->Digest.empty()) {
        st.Trial->OpenedAt = d.Now.UTC();
        NUMIR_TRY_STATUS(Save(d));
        Note(d, res, "%s; this device holds no other configuration, so the staged one stays on trial in a new window",
             R);
      } else {
        if (!ended) {
          st.CloseTrial("window elapsed");
          // A stale candidate file is harmless: Candidate checks it against the trial.
          // A stale candidate file is harmless: Candidate checks it against the trial.
      (void)d.Store->DropCandidate();
          DropStaged(d, &res.Notes, kWindowElapsed);
          NUMIR_TRY_STATUS(Save(d));
        }
        d.Staged = nullptr;
        Note(d, res, "%s; the configuration keeps the attempts it has spent", R);
      }
    } else {
      std::optional<fleet::QuarantineRecord> q = st.FailTrial(R, d.Now);
      // A stale candidate file is harmless: Candidate checks it against the trial.
      (void)d.Store->DropCandidate();
      if (d.Staged) {
        DropStaged(d, &res.Notes, kWindowElapsed);
        d.Staged = nullptr;
      }
      NUMIR_TRY_STATUS(Save(d));
      if (q) Note(d, res, "fleet document revision %d rejected: %s", q->Revision, q->Why);
    }
  }

  // The trial and the staged configuration on disk must be about the same object.
  if (!st.Trial) {
    if (d.Staged) {
      DropStaged(d, &res.Notes, "no trial is open, so nothing could ever prove it");
      d.Staged = nullptr;
    }
  } else if (st.Trial->Staged) {
    if (d.Staged == nullptr) {
      Note(d, res,
           "a trial is open for a staged configuration that is not on disk; closing it and keeping the configuration "
           "this device has proved");
      st.CloseTrial("staged configuration missing");
    } else if (d.Staged->Digest() != st.Trial->Staged->Digest) {
      Note(d, res, "the staged configuration digests to %s and the open trial is about %s; these are not the same object",
           Short19(d.Staged->Digest()), Short19(st.Trial->Staged->Digest));
      st.CloseTrial("staged configuration replaced");
      DropStaged(d, &res.Notes, "it was not the trial's subject");
      d.Staged = nullptr;
    }
  }

  if (refusal) Note(d, res, "the served fleet document was REFUSED: %s", refusal.message());

  if (served != nullptr && served->Document) {
    const fleet::FleetDocument& doc = *served->Document;
    if (st.Confirmed.Revision == 0) {
      if (auto ok = st.AdoptConfirmedBootstrap(served, node_id, "first document; this device had no confirmed one to protect",
                                               d.Now);
          !ok) {
        return Fail(Errorf("the fleet document verified and could not be adopted: %w", ok.error()));
      }
      NUMIR_TRY_STATUS(d.Store->SaveConfirmedDocument(doc));
      Use(res, *served, SourceBootstrap, false);
      Note(d, res,
           "adopted fleet revision %d without a trial: this device had no confirmed document, so there was nothing a "
           "trial could protect",
           doc.Revision);
    } else if (doc.Revision == st.Confirmed.Revision && served->Digest == st.Confirmed.Digest) {
      // Only a refresh of what is already stored: the proved document keeps running either way.
      (void)d.Store->SaveConfirmedDocument(doc);
      Use(res, *served, SourceConfirmed, false);
    } else if (doc.Revision > st.Confirmed.Revision) {
      if (auto ok = st.OpenTrial(served, d.Now); !ok) {
        if (base::Is(ok.error(), fleet::ErrAlreadyFailed)) {
          Note(d, res, "REFUSING a fleet document this device has already tried and rejected: %s", ok.error().message());
        } else {
          Note(d, res, "the fleet document could not be put on trial: %s", ok.error().message());
        }
      } else {
        NUMIR_TRY_STATUS(d.Store->SaveCandidateDocument(doc));
        NUMIR_TRY_STATUS(Save(d));
        Use(res, *served, SourceCandidate, true);
        Note(d, res,
             "fleet revision %d is a CANDIDATE: it verified and has never been shown to work. This device is running "
             "on it on trial and will return to revision %d if it does not produce a handshake",
             doc.Revision, st.Confirmed.Revision);
      }
    } else {
      Note(d, res, "the served fleet document is revision %d and this device has proved %d; keeping the proved one",
           doc.Revision, st.Confirmed.Revision);
    }
  }

  if (!res.Verified && st.Trial) {
    if (auto c = Candidate(d)) {
      const uint64_t revision = c->Document->Revision;
      Use(res, std::move(*c), SourceCandidate, true);
      Note(d, res, "continuing the trial of fleet revision %d from durable state", revision);
    }
  }
  if (!res.Verified) {
    auto proved = Recall(d);
    if (!proved) {
      Note(d, res, "the confirmed fleet document is no longer usable: %s", proved.error().message());
    } else {
      const fleet::FleetDocument& doc = *proved->Document;
      const std::string window = doc.Window().Describe(d.Now);
      const uint64_t revision = doc.Revision;
      Use(res, std::move(*proved), detail::ProvedSource(st), false);
      Note(d, res, "using the last PROVED fleet document, revision %d: %s", revision, window);
    }
  }
  if (!res.Verified && refusal) Note(d, res, "no usable fleet document (%s)", refusal.message());

  NUMIR_TRY_STATUS(Save(d));
  return res;
}

base::Status OpenStaged(Deps d) {
  NUMIR_TRY_STATUS(detail::Validate(d));
  if (d.Staged == nullptr) return Fail(Error("fleettrial: nothing is staged"));
  fleet::StagedRecord s{d.Staged->Kind(), d.Staged->Digest(), d.Staged->Generation(), d.Staged->Revision(),
                        d.Staged->ActivationID()};
  NUMIR_TRY_STATUS(d.State->OpenStagedTrial(s, d.Now));
  fleet::ActivationCopy rec = d.State->Activation(s.ActivationID);
  Logf(d,
       "configuration generation %d revision %d is a CANDIDATE (%s, attempt %d of %d): it verified and has never been "
       "shown to work. This device is running on it ON TRIAL and returns to the configuration it proved unless a "
       "handshake follows the apply.",
       s.Generation, s.Revision, Short19(s.ActivationID), (rec ? rec->Attempts : 0) + 1, kAttempts);
  return Save(d);
}

base::Status MarkApplied(Deps d) {
  NUMIR_TRY_STATUS(detail::Validate(d));
  if (!d.State->Trial) return Fail(ErrNoTrial);
  d.State->MarkApplied(d.Now);
  const fleet::TrialRecord& t = *d.State->Trial;
  Logf(d, "%s applied at %s (%d failure(s) charged so far, of %d)", fleet::Subject(&t), detail::StampNano(t.AppliedAt),
       t.Attempts, kAttempts);
  return Save(d);
}

// A proof is saved in one write of the state, after the promotion it needs and before the
// fleet document files move: until that write the trial stays open and its candidate on
// disk, and after it the candidate is the proved document that Resolve moves into place
// should a crash come first.
base::Status Prove(const fleet::Verified* v, std::string_view node_id, base::Time hs, Deps d) {
  NUMIR_TRY_STATUS(detail::Validate(d));
  if (!d.State->Trial) return Fail(ErrNoTrial);
  const std::optional<fleet::StagedRecord> s = d.State->Trial->Staged;
  const bool fleet_subject = !d.State->Trial->Digest.empty();
  // Worked on a copy: a step that fails leaves the caller's state as the disk has it.
  fleet::ClientState next = *d.State;
  if (fleet_subject) {
    if (v == nullptr || !v->Document) {
      return Fail(Error("fleettrial: a trial is open for a fleet document and none was offered to prove it"));
    }
    NUMIR_TRY_STATUS(next.ProveTrial(v, node_id, hs, d.Now));
  } else {
    NUMIR_TRY_STATUS(next.PostconditionMet(hs));
    next.CloseTrial("proved");
  }

  Error not_promoted;
  if (s) {
    if (d.Staged == nullptr || d.Staged->Digest() != s->Digest) {
      not_promoted = Errorf(
          "fleettrial: the trial named staged configuration %s and this device does not hold it; nothing was "
          "promoted",
          Short19(s->Digest));
    } else if (s->Kind != "clientgen") {
      not_promoted = Errorf(
          "fleettrial: refusing to promote a staged object of kind %q, which this build does not understand", s->Kind);
    } else {
      // Before the trial closes on disk: a failed promotion leaves it open to be proved again.
      if (auto ok = d.Staged->Promote(); !ok) {
        return Fail(Errorf("the configuration was proved and could not be made durable: %w", ok.error()));
      }
      next.ProveActivation(s->ActivationID, Sprintf("handshake at %s, after the configuration was applied", Stamp(hs)),
                           d.Now);
    }
  }

  NUMIR_TRY_STATUS(d.Store->Save(next));
  *d.State = std::move(next);
  if (fleet_subject) {
    NUMIR_TRY_STATUS(d.Store->SaveConfirmedDocument(*v->Document));
    NUMIR_TRY_STATUS(d.Store->DropCandidate());
    Logf(d, "fleet document revision %d CONFIRMED: %s", v->Document->Revision, d.State->Confirmed.How);
  }
  if (!s) return base::Ok();
  if (not_promoted) return Fail(not_promoted);
  Logf(d, "configuration generation %d revision %d CONFIRMED (%s) by a handshake at %s, which is after it was applied",
       s->Generation, s->Revision, Short19(s->ActivationID), Stamp(hs));
  return base::Ok();
}

Charge ChargeAttempt(std::string_view reason, Deps d) {
  if (auto ok = detail::Validate(d); !ok) return {std::nullopt, ok.error()};
  fleet::ClientState& st = *d.State;
  if (!st.Trial) return {std::nullopt, ErrNoTrial};
  if (st.Trial->Staged && !st.Trial->Staged->ActivationID.empty()) {
    const fleet::StagedRecord s = *st.Trial->Staged;
    return ChargeActivationStaged(s, reason, d);
  }
  st.Trial->Attempts += 1;
  st.Trial->LastError = std::string(reason);
  if (st.Trial->Attempts < kAttempts) {
    Logf(d, "fleet candidate revision %d: attempt %d of %d failed (%s)", st.Trial->Revision, st.Trial->Attempts,
         kAttempts, reason);
    return {std::nullopt, base::ErrorOf(Save(d))};
  }
  const std::string subject = fleet::Subject(&*st.Trial);
  std::optional<fleet::QuarantineRecord> q = st.FailTrial(
      Sprintf("%d attempts produced no proof that the configuration works: %s", st.Trial->Attempts, reason), d.Now);
  if (auto ok = d.Store->DropCandidate(); !ok) return {q, ok.error()};
  if (q) {
    Logf(d, "%s REJECTED and quarantined: %s. This device is returning to the configuration it has proved.", subject,
         q->Why);
  }
  return {q, base::ErrorOf(Save(d))};
}

UnreachedCharge ChargeUnreached(std::string_view reason, Deps d) {
  if (auto ok = detail::Validate(d); !ok) return {false, ok.error()};
  fleet::ClientState& st = *d.State;
  if (!st.Trial) return {false, ErrNoTrial};
  if (st.Trial->Staged && !st.Trial->Staged->ActivationID.empty()) {
    const fleet::StagedRecord s = *st.Trial->Staged;
    return ChargeUnreachedStaged(s, reason, d);
  }
  Charge c = ChargeAttempt(reason, d);
  return {c.Record.has_value(), c.Err};
}

}  // namespace numir::fleettrial
