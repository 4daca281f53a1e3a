// Which configuration runs: the proved fleet document, a newer one on trial, the proved
// one after a rollback, or a first one adopted without a trial; and the trial of a newly
// staged client configuration, charged, refuted, deferred or proved by what the
// connection reports. Bookkeeping only: no network, no locks, no tasks.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/fleet/document.h"
#include "internal/fleet/floor.h"
#include "internal/lineage/lineage.h"
#include "internal/signing/signing.h"

namespace numir::fleettrial {

inline const base::Error ErrNoTrial = base::NewError("fleettrial: no trial is open");

inline constexpr base::Duration kTrialWindow = 600 * base::Second;
inline constexpr int64_t kAttempts = 3;

// The staged client configuration as the configuration sync holds it on disk.
class Staged {
 public:
  virtual ~Staged() = default;
  virtual std::string ActivationID() const = 0;
  virtual std::string Digest() const = 0;
  virtual base::Status Drop() = 0;
  virtual uint64_t Generation() const = 0;
  virtual std::string Kind() const = 0;
  virtual base::Status Promote() = 0;
  virtual uint64_t Revision() const = 0;
};

// The context of one operation; the caller builds a fresh one for each.
struct Deps {
  fleet::ClientState* State = nullptr;   // required
  const fleet::Store* Store = nullptr;   // required
  fleettrial::Staged* Staged = nullptr;  // the staged configuration on disk, if any
  std::string ClientID;
  const signing::TrustStore* Trust = nullptr;
  lineage::Verifier VerifyTransition;  // empty: every lineage transition is refused
  base::Time Now;                      // required
  std::function<void(std::string_view)> Logf;
  bool NoDurable = false;
  bool DurableDisabled = false;
  std::string DurableActivationID;
  std::string Network;
};

class Source : public fleet::Word<Source> {
 public:
  using Word::Word;
  bool operator==(const Source&) const = default;
};

inline const Source SourceConfirmed{"confirmed"};
inline const Source SourceCandidate{"candidate"};
inline const Source SourceBootstrap{"bootstrap"};
inline const Source SourceRollback{"rollback"};

struct Resolution {
  std::optional<fleet::Verified> Verified;
  fleettrial::Source Source;
  bool OnTrial = false;
  std::vector<std::string> Notes;

  // The running fleet document, or nullptr.
  const fleet::FleetDocument* Document() const { return Verified ? Verified->Document.get() : nullptr; }
};

struct PeekResult {
  std::optional<fleettrial::Resolution> Resolution;  // absent when the bookkeeping of Resolve is needed
  bool Decided = false;
};

// A charge's quarantine record, if one was made, and the error that ended it, if any.
struct [[nodiscard]] Charge {
  std::optional<fleet::QuarantineRecord> Record;
  base::Error Err;
};

struct [[nodiscard]] UnreachedCharge {
  bool EpisodeEnded = false;
  base::Error Err;
};

// At every synchronisation: which fleet document runs. served may be absent; refusal is
// the error that refused the served document, if any.
base::Result<Resolution> Resolve(const fleet::Verified* served, std::string_view node_id, const base::Error& refusal,
                                 Deps d);
// The decision of Resolve where it needs no bookkeeping; writes nothing.
base::Result<PeekResult> Peek(Deps d);
base::Result<fleet::Verified> Recall(const Deps& d);
base::Result<fleet::Verified> Candidate(const Deps& d);
base::Status OpenStaged(Deps d);
base::Status MarkApplied(Deps d);
base::Status Prove(const fleet::Verified* verified, std::string_view node_id, base::Time handshake, Deps d);
Charge ChargeAttempt(std::string_view reason, Deps d);
UnreachedCharge ChargeUnreached(std::string_view reason, Deps d);
// Why a conclusive failure must be charged as unreached instead; "" when it need not.
std::string ConclusiveDowngrade(const fleet::StagedRecord* staged, const Deps& d);

}  // namespace numir::fleettrial
