// What this device has learned and proved about the fleet: its lineage floor, the proved
// and the trial fleet documents, the quarantine, the activation ledger, its node and its
// policy. Operations change only the record in memory; the caller saves.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/base/format.h"
#include "internal/base/json_codec.h"
#include "internal/base/json_time.h"
#include "internal/base/time.h"
#include "internal/fleet/document.h"
#include "internal/lineage/lineage.h"

namespace numir::fleet {

struct Transition;

inline constexpr std::string_view kClientStateKind = "numir.fleet.clientstate";
inline constexpr base::Duration kTrialWindow = 10 * base::Minute;
inline constexpr size_t kMaxQuarantine = 8;

// Ledger constants.
inline constexpr size_t kMaxActivations = 32;
inline constexpr int64_t kRejectAfter = 3;
inline constexpr int64_t kEpisodeAttempts = 3;
inline constexpr int64_t kVerdictRules = 2;
inline constexpr base::Duration kObservationWindow = 10 * base::Minute;

inline constexpr std::string_view kVerdictProved = "proved";
inline constexpr std::string_view kVerdictRejected = "rejected";

inline const base::Error ErrAlreadyFailed =
    base::NewError("fleet: this document has already failed a trial on this device");
inline const base::Error ErrRefutedHere =
    base::Errorf("%w: this configuration was refuted by measurement on this device", ErrAlreadyFailed);
inline const base::Error ErrNoHandshakeSinceApply =
    base::NewError("no handshake has completed since the candidate configuration was applied");

struct ConfirmedRecord {
  uint64_t Revision = 0;  // "revision": 0 means none
  std::string Digest;     // "digest"
  base::Time ProvenAt;    // "provenAt"
  std::string NodeID;     // "nodeId", optional
  std::string How;        // "how", optional

  bool operator==(const ConfirmedRecord&) const = default;
  static constexpr std::string_view kJsonName = "ConfirmedRecord";
  static auto JsonFields() {
    using base::json::Field;
    using base::json::OmitEmpty;
    return std::tuple{Field("revision", &ConfirmedRecord::Revision), Field("digest", &ConfirmedRecord::Digest),
                      Field("provenAt", &ConfirmedRecord::ProvenAt),
                      Field("nodeId", &ConfirmedRecord::NodeID, OmitEmpty),
                      Field("how", &ConfirmedRecord::How, OmitEmpty)};
  }
};

struct StagedRecord {
  std::string Kind;          // "kind"
  std::string Digest;        // "digest"
  uint64_t Generation = 0;   // "generation"
  uint64_t Revision = 0;     // "revision"
  std::string ActivationID;  // "activationId", optional

  bool operator==(const StagedRecord&) const = default;
  static constexpr std::string_view kJsonName = "StagedRecord";
  static auto JsonFields() {
    using base::json::Field;
    return std::tuple{Field("kind", &StagedRecord::Kind), Field("digest", &StagedRecord::Digest),
                      Field("generation", &StagedRecord::Generation), Field("revision", &StagedRecord::Revision),
                      Field("activationId", &StagedRecord::ActivationID, base::json::OmitEmpty)};
  }
};

struct TrialRecord {
  uint64_t Revision = 0;               // "revision": 0 when only a configuration is on trial
  std::string Digest;                  // "digest"
  base::Time OpenedAt;                 // "openedAt"
  base::Time AppliedAt;                // "appliedAt"
  int64_t Attempts = 0;                // "attempts"
  std::string LastError;               // "lastError", optional
  std::optional<StagedRecord> Staged;  // "staged", optional

  bool operator==(const TrialRecord&) const = default;
  static constexpr std::string_view kJsonName = "TrialRecord";
  static auto JsonFields() {
    using base::json::Field;
    using base::json::OmitEmpty;
    return std::tuple{Field("revision", &TrialRecord::Revision),   Field("digest", &TrialRecord::Digest),
                      Field("openedAt", &TrialRecord::OpenedAt),   Field("appliedAt", &TrialRecord::AppliedAt),
                      Field("attempts", &TrialRecord::Attempts),   Field("lastError", &TrialRecord::LastError, OmitEmpty),
                      Field("staged", &TrialRecord::Staged, OmitEmpty)};
  }
};

// What a trial is about; "nothing" for an absent trial.
std::string Subject(const TrialRecord* trial);

struct QuarantineRecord {
  uint64_t Revision = 0;  // "revision"
  std::string Digest;     // "digest"
  base::Time FailedAt;    // "failedAt"
  int64_t Attempts = 0;   // "attempts"
  std::string Why;        // "why"

  bool operator==(const QuarantineRecord&) const = default;
  static constexpr std::string_view kJsonName = "QuarantineRecord";
  static auto JsonFields() {
    using base::json::Field;
    return std::tuple{Field("revision", &QuarantineRecord::Revision), Field("digest", &QuarantineRecord::Digest),
                      Field("failedAt", &QuarantineRecord::FailedAt), Field("attempts", &QuarantineRecord::Attempts),
                      Field("why", &QuarantineRecord::Why)};
  }
};

struct Amnesty {
  base::Time GrantedAt;      // "grantedAt"
  int64_t Rules = 0;         // "rules": of the verdict set aside
  int64_t GrantedUnder = 0;  // "grantedUnder"
  int64_t Attempts = 0;      // "attempts"
  base::Time DecidedAt;      // "decidedAt"
  std::string Why;           // "why", optional

  bool operator==(const Amnesty&) const = default;
  static constexpr std::string_view kJsonName = "Amnesty";
  static auto JsonFields() {
    using base::json::Field;
    return std::tuple{Field("grantedAt", &Amnesty::GrantedAt), Field("rules", &Amnesty::Rules),
                      Field("grantedUnder", &Amnesty::GrantedUnder), Field("attempts", &Amnesty::Attempts),
                      Field("decidedAt", &Amnesty::DecidedAt), Field("why", &Amnesty::Why, base::json::OmitEmpty)};
  }
};

struct Reopening {
  base::Time ReopenedAt;  // "reopenedAt"
  int64_t Times = 0;      // "times": from 1
  std::string Rule;       // "rule", optional
  int64_t Rules = 0;      // "rules"
  int64_t Attempts = 0;   // "attempts"
  base::Time DecidedAt;   // "decidedAt"
  std::string Why;        // "why", optional

  bool operator==(const Reopening&) const = default;
  static constexpr std::string_view kJsonName = "Reopening";
  static auto JsonFields() {
    using base::json::Field;
    using base::json::OmitEmpty;
    return std::tuple{Field("reopenedAt", &Reopening::ReopenedAt), Field("times", &Reopening::Times),
                      Field("rule", &Reopening::Rule, OmitEmpty),  Field("rules", &Reopening::Rules),
                      Field("attempts", &Reopening::Attempts),     Field("decidedAt", &Reopening::DecidedAt),
                      Field("why", &Reopening::Why, OmitEmpty)};
  }
};

// One configuration judged by its activation id.
struct ActivationRecord {
  std::string ID;                     // "id"
  std::string Kind;                   // "kind"
  uint64_t Generation = 0;            // "generation"
  uint64_t Revision = 0;              // "revision"
  base::Time FirstSeenAt;             // "firstSeenAt"
  base::Time LastSeenAt;              // "lastSeenAt"
  base::Time LastAttemptAt;           // "lastAttemptAt"
  int64_t Attempts = 0;               // "attempts": conclusive failures
  std::string LastError;              // "lastError", optional
  std::string Verdict;                // "verdict", optional: "proved" or "rejected"
  base::Time DecidedAt;               // "decidedAt"
  std::string Why;                    // "why", optional
  int64_t Rules = 0;                  // "rules", optional
  std::optional<fleet::Amnesty> Amnesty;      // "amnesty", optional
  int64_t Unreached = 0;              // "unreached", optional
  base::Time DeferredUntil;           // "deferredUntil"
  int64_t Deferrals = 0;              // "deferrals", optional
  base::Time LastConclusiveAt;        // "lastConclusiveAt"
  std::string LastConclusiveNet;      // "lastConclusiveNet", optional
  std::optional<Reopening> Reopened;  // "reopened", optional
  base::Time DeferredFrom;            // "deferredFrom", omitted when zero
  base::Time DurableCarriedAt;        // "durableCarriedAt", omitted when zero
  int64_t DurableFails = 0;           // "durableFails", optional
  base::Time GaveWayAt;               // "gaveWayAt", omitted when zero
  int64_t GiveWays = 0;               // "giveWays", optional

  bool Rejected() const { return Verdict == kVerdictRejected; }
  bool Retryable() const { return !Rejected() && Attempts < kRejectAfter; }
  bool EpisodeSpent() const { return Attempts + Unreached >= kEpisodeAttempts; }
  // min(3 * 2^giveWays, 24).
  int64_t GiveWayLimit() const;
  bool DeferralRuns(base::Time now) const { return now.Before(DeferredUntil); }
  bool DeferredAt(base::Time now) const;
  bool DurableGaveWay() const { return DurableFails >= GiveWayLimit(); }
  bool InsideGaveWayDeferral(base::Time now) const { return !GaveWayAt.IsZero() && DeferralRuns(now); }
  bool SameObservation(std::string_view network, base::Time now) const;
  bool SameObservationInsideGiveWay(std::string_view network, base::Time now) const;
  bool AmnestyDue() const { return Rejected() && Rules < kVerdictRules && !Amnesty; }

  bool operator==(const ActivationRecord&) const = default;
  static constexpr std::string_view kJsonName = "ActivationRecord";
  static auto JsonFields() {
    using base::json::Field;
    using base::json::OmitEmpty;
    using base::json::OmitZero;
    using A = ActivationRecord;
    return std::tuple{Field("id", &A::ID),
                      Field("kind", &A::Kind),
                      Field("generation", &A::Generation),
                      Field("revision", &A::Revision),
                      Field("firstSeenAt", &A::FirstSeenAt),
                      Field("lastSeenAt", &A::LastSeenAt),
                      Field("lastAttemptAt", &A::LastAttemptAt),
                      Field("attempts", &A::Attempts),
                      Field("lastError", &A::LastError, OmitEmpty),
                      Field("verdict", &A::Verdict, OmitEmpty),
                      Field("decidedAt", &A::DecidedAt),
                      Field("why", &A::Why, OmitEmpty),
                      Field("rules", &A::Rules, OmitEmpty),
                      Field("amnesty", &A::Amnesty, OmitEmpty),
                      Field("unreached", &A::Unreached, OmitEmpty),
                      Field("deferredUntil", &A::DeferredUntil),
                      Field("deferrals", &A::Deferrals, OmitEmpty),
                      Field("lastConclusiveAt", &A::LastConclusiveAt),
                      Field("lastConclusiveNet", &A::LastConclusiveNet, OmitEmpty),
                      Field("reopened", &A::Reopened, OmitEmpty),
                      Field("deferredFrom", &A::DeferredFrom, OmitZero),
                      Field("durableCarriedAt", &A::DurableCarriedAt, OmitZero),
                      Field("durableFails", &A::DurableFails, OmitEmpty),
                      Field("gaveWayAt", &A::GaveWayAt, OmitZero),
                      Field("giveWays", &A::GiveWays, OmitEmpty)};
  }
};

// Ledger answers are copies: a later insertion may move or evict the stored record.
using ActivationCopy = std::optional<ActivationRecord>;

struct ClientState {
  int64_t SchemaVersion = 0;                      // "schemaVersion"
  std::string Kind;                               // "kind"
  std::string ClusterID;                          // "clusterId"
  std::string ClientID;                           // "clientId"
  lineage::Floor Floor;                           // "floor"
  ConfirmedRecord Confirmed;                      // "confirmed"
  std::optional<TrialRecord> Trial;               // "trial", optional
  std::vector<QuarantineRecord> Quarantine;       // "quarantine", optional, newest first
  std::vector<ActivationRecord> Activations;      // "activations", optional
  uint64_t Seen = 0;                              // "seen", optional
  std::string CurrentNodeID;                      // "currentNodeId", optional
  PolicyCompat Policy;                            // "policy"
  std::string LastDocumentDigest;                 // "lastDocumentDigest", optional
  base::Time LastAcceptedAt;                      // "lastAcceptedAt"
  uint64_t AcceptedTransitions = 0;               // "acceptedTransitions"

  // A fresh state: schema 1, the kind, nothing else.
  static ClientState Fresh();

  uint64_t Revision() const { return Floor.Position.Counter; }
  void NoteSeen(uint64_t revision);
  std::pair<QuarantineRecord, bool> Quarantined(std::string_view digest) const;

  // Moves the floor and the policy to an accepted document. Nothing changes on a refusal.
  base::Status Adopt(const Verified* v, base::Time now);
  base::Status AdoptConfirmedBootstrap(const Verified* v, std::string_view node_id, std::string_view how,
                                       base::Time now);
  base::Status OpenTrial(const Verified* v, base::Time now);
  bool TrialExpired(base::Time now) const;
  void MarkApplied(base::Time now);
  base::Status PostconditionMet(base::Time newest_handshake) const;
  base::Status ProveTrial(const Verified* v, std::string_view node_id, base::Time newest_handshake, base::Time now);
  std::optional<QuarantineRecord> FailTrial(std::string_view why, base::Time now);
  void CloseTrial(std::string_view reason);
  base::Status AdoptTransition(const Transition& t, base::Time now);

  // The activation ledger.
  ActivationCopy Activation(std::string_view id) const;
  base::Status OpenStagedTrial(const StagedRecord& staged, base::Time now);
  std::pair<ActivationCopy, base::Error> NoteActivation(std::string_view id, std::string_view kind,
                                                        uint64_t generation, uint64_t revision, base::Time now);
  std::pair<ActivationCopy, bool> ChargeActivationOn(std::string_view id, std::string_view last_error,
                                                     std::string_view network, base::Time now);
  std::pair<ActivationCopy, bool> ChargeActivation(std::string_view id, std::string_view last_error, base::Time now) {
    return ChargeActivationOn(id, last_error, "", now);
  }
  std::pair<ActivationCopy, bool> ChargeActivationUnreached(std::string_view id, std::string_view last_error,
                                                            base::Time now, bool count_toward_episode);
  bool DeferSpentActivation(std::string_view id, base::Time now);
  void ProveActivation(std::string_view id, std::string_view why, base::Time now);
  std::pair<std::vector<ActivationRecord>, bool> NoteDurableFailed(std::string_view except_id, base::Time now);
  bool NoteDurableCarried(std::string_view except_id, base::Time carried_at, base::Time now);
  bool MarkGiveWayOpened(std::string_view id, base::Time now);
  bool EndGiveWayChainsExcept(std::string_view id);
  std::pair<ActivationCopy, bool> GrantLegacyAmnesty(std::string_view id, base::Time now) {
    return grantAmnestyUnder(id, kVerdictRules, now);
  }
  std::pair<ActivationCopy, bool> grantAmnestyUnder(std::string_view id, int64_t rules, base::Time now);
  std::pair<ActivationCopy, bool> ReopenRefutation(std::string_view id, std::string_view rule, base::Time now);
  std::pair<ActivationCopy, bool> ReopenDurableRefutation(std::string_view id, base::Time now) {
    return ReopenRefutation(id, "durable", now);
  }

  bool operator==(const ClientState&) const = default;
  static constexpr std::string_view kJsonName = "ClientState";
  static auto JsonFields() {
    using base::json::Field;
    using base::json::OmitEmpty;
    using S = ClientState;
    return std::tuple{Field("schemaVersion", &S::SchemaVersion),
                      Field("kind", &S::Kind),
                      Field("clusterId", &S::ClusterID),
                      Field("clientId", &S::ClientID),
                      Field("floor", &S::Floor),
                      Field("confirmed", &S::Confirmed),
                      Field("trial", &S::Trial, OmitEmpty),
                      Field("quarantine", &S::Quarantine, OmitEmpty),
                      Field("activations", &S::Activations, OmitEmpty),
                      Field("seen", &S::Seen, OmitEmpty),
                      Field("currentNodeId", &S::CurrentNodeID, OmitEmpty),
                      Field("policy", &S::Policy),
                      Field("lastDocumentDigest", &S::LastDocumentDigest, OmitEmpty),
                      Field("lastAcceptedAt", &S::LastAcceptedAt),
                      Field("acceptedTransitions", &S::AcceptedTransitions)};
  }

 private:
  ActivationRecord* find(std::string_view id);
  const ActivationRecord* find(std::string_view id) const;
};

inline constexpr std::string_view kStateFile = "fleet-state.json";
inline constexpr std::string_view kConfirmedFile = "fleet-confirmed.json";
inline constexpr std::string_view kCandidateFile = "fleet-candidate.json";
inline constexpr std::string_view kDocumentFile = "fleet-document.json";

// The fleet state files of one directory.
struct Store {
  std::string Dir;

  base::Result<ClientState> Load() const;
  // Sets the schema version and kind on the state itself, then writes it.
  base::Status Save(ClientState& state) const;
  base::Status SaveConfirmedDocument(const FleetDocument& doc) const;
  base::Status SaveCandidateDocument(const FleetDocument& doc) const;
  // fleet-confirmed.json, else the older fleet-document.json; nothing when neither reads.
  std::optional<FleetDocument> LoadConfirmedDocument() const;
  std::optional<FleetDocument> LoadCandidateDocument() const;
  std::optional<FleetDocument> LoadDocument() const;
  base::Status DropCandidate() const;

  std::string Path(std::string_view name) const;
};

}  // namespace numir::fleet
