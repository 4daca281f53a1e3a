// The trial of a staged configuration seen from the client: the dependencies every
// fleet trial operation takes, the proof report of a connect and how it is judged, and
// the trial status served as JSON.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json_codec.h"
#include "internal/base/json_time.h"
#include "internal/base/net.h"
#include "internal/base/time.h"
#include "internal/clientflow/client.h"
#include "internal/clientflow/commit.h"
#include "internal/fleet/floor.h"
#include "internal/fleettrial/fleettrial.h"

namespace numir::clientflow {

// The dependencies of one fleet trial operation, with the staged subject they point at.
// The fleet state, store and trust store given to trialDeps must outlive it.
struct trialDepsResult {
  std::unique_ptr<stagedClient> Staged;  // the subject Deps.Staged points at, or null
  fleettrial::Deps Deps;
};

// Everything outcomeDeps loads, owned in one place so that Deps may point into it.
struct outcomeContext {
  Identity Ident;
  TrustStores Stores;
  fleet::Store Store;
  fleet::ClientState State;
  std::unique_ptr<stagedClient> Staged;
  fleettrial::Deps Deps;

  outcomeContext() = default;
  outcomeContext(const outcomeContext&) = delete;
  outcomeContext& operator=(const outcomeContext&) = delete;
};

// The proof report of a connect.
struct Report {
  int64_t HandshakeUnixMs = 0;
  int64_t RxBytes = 0;
  int64_t RxAtApplyBytes = 0;
  int64_t TxBytes = 0;
  bool DNSOK = false;
  std::string DNSHost;
  int64_t DNSMs = 0;
  std::string DNSWhy;
  bool TLSOK = false;
  int64_t TLSMs = 0;
  std::string TLSWhy;
  std::string LocalAddr;
  bool ProbeUnsupported = false;
  std::string ProbeWhy;
  bool HTTPSOK = false;
  std::string HTTPSWhy;

  static constexpr std::string_view kJsonName = "Report";
  static auto JsonFields() {
    using base::json::Field;
    using base::json::OmitEmpty;
    using R = Report;
    return std::tuple{Field("handshakeUnixMs", &R::HandshakeUnixMs),
                      Field("rxBytes", &R::RxBytes),
                      Field("rxAtApplyBytes", &R::RxAtApplyBytes),
                      Field("txBytes", &R::TxBytes),
                      Field("dnsOk", &R::DNSOK),
                      Field("dnsHost", &R::DNSHost, OmitEmpty),
                      Field("dnsMs", &R::DNSMs, OmitEmpty),
                      Field("dnsWhy", &R::DNSWhy, OmitEmpty),
                      Field("tlsOk", &R::TLSOK),
                      Field("tlsMs", &R::TLSMs, OmitEmpty),
                      Field("tlsWhy", &R::TLSWhy, OmitEmpty),
                      Field("localAddr", &R::LocalAddr, OmitEmpty),
                      Field("probeUnsupported", &R::ProbeUnsupported, OmitEmpty),
                      Field("probeWhy", &R::ProbeWhy, OmitEmpty),
                      Field("httpsOk", &R::HTTPSOK, OmitEmpty),
                      Field("httpsWhy", &R::HTTPSWhy, OmitEmpty)};
  }
};

// One activation ledger record in the trial status.
struct ledgerEntry {
  std::string ID;
  uint64_t Generation = 0;
  uint64_t Revision = 0;
  int64_t Attempts = 0;
  std::string Verdict;
  std::string Why;
  std::string LastError;
  int64_t Rules = 0;
  std::optional<base::Time> AmnestyAt;
  int64_t Unreached = 0;
  std::optional<base::Time> DeferredUntil;
  int64_t DurableFails = 0;
  std::optional<base::Time> DurableCarriedAt;
  bool DeferralGaveWay = false;
  int64_t GiveWays = 0;

  static constexpr std::string_view kJsonName = "ledgerEntry";
  static auto JsonFields() {
    using base::json::Field;
    using base::json::OmitEmpty;
    using L = ledgerEntry;
    return std::tuple{Field("id", &L::ID),
                      Field("generation", &L::Generation),
                      Field("revision", &L::Revision),
                      Field("attempts", &L::Attempts),
                      Field("verdict", &L::Verdict, OmitEmpty),
                      Field("why", &L::Why, OmitEmpty),
                      Field("lastError", &L::LastError, OmitEmpty),
                      Field("rules", &L::Rules, OmitEmpty),
                      Field("amnestyAt", &L::AmnestyAt, OmitEmpty),
                      Field("unreached", &L::Unreached, OmitEmpty),
                      Field("deferredUntil", &L::DeferredUntil, OmitEmpty),
                      Field("durableFails", &L::DurableFails, OmitEmpty),
                      Field("durableCarriedAt", &L::DurableCarriedAt, OmitEmpty),
                      Field("deferralGaveWay", &L::DeferralGaveWay, OmitEmpty),
                      Field("giveWays", &L::GiveWays, OmitEmpty)};
  }
};

// The ledger record as the trial status shows it.
ledgerEntry ledgerEntryOf(const fleet::ActivationRecord& r);

struct TrialStatus {
  std::string Source;
  bool OnTrial = false;
  uint64_t Revision = 0;
  uint64_t ConfirmedRevision = 0;
  std::string ConfirmedDigest;
  std::string ConfirmedHow;
  uint64_t Seen = 0;
  uint64_t Floor = 0;
  base::Time AppliedAt;
  int64_t Attempts = 0;
  std::vector<std::string> Quarantined;
  std::string Subject;
  std::optional<stagedStatus> Staged;
  uint64_t DurableGeneration = 0;
  uint64_t DurableRevision = 0;
  std::string ActivationID;
  std::vector<ledgerEntry> Ledger;
  bool ProofRequired = false;
  std::string ProofWhy;
  std::string Verdict;
  int64_t Attempted = 0;

  static constexpr std::string_view kJsonName = "TrialStatus";
  static auto JsonFields() {
    using base::json::Field;
    using base::json::OmitEmpty;
    using T = TrialStatus;
    return std::tuple{Field("source", &T::Source),
                      Field("onTrial", &T::OnTrial),
                      Field("revision", &T::Revision, OmitEmpty),
                      Field("confirmedRevision", &T::ConfirmedRevision),
                      Field("confirmedDigest", &T::ConfirmedDigest, OmitEmpty),
                      Field("confirmedHow", &T::ConfirmedHow, OmitEmpty),
                      Field("seen", &T::Seen, OmitEmpty),
                      Field("floor", &T::Floor),
                      Field("appliedAt", &T::AppliedAt),
                      Field("attempts", &T::Attempts, OmitEmpty),
                      Field("quarantined", &T::Quarantined, OmitEmpty),
                      Field("subject", &T::Subject, OmitEmpty),
                      Field("staged", &T::Staged, OmitEmpty),
                      Field("durableGeneration", &T::DurableGeneration),
                      Field("durableRevision", &T::DurableRevision),
                      Field("activationId", &T::ActivationID, OmitEmpty),
                      Field("ledger", &T::Ledger, OmitEmpty),
                      Field("proofRequired", &T::ProofRequired),
                      Field("proofWhy", &T::ProofWhy, OmitEmpty),
                      Field("verdict", &T::Verdict, OmitEmpty),
                      Field("attempted", &T::Attempted)};
  }
};

// The trial status as compact JSON, "{}" when it cannot be encoded.
std::string TrialStatusJSON(const TrialStatus& s);

// The cause of every refusal of Judge.
inline const base::Error ErrNotProved = base::NewError("the configuration was not proved to work");

// Bytes beyond the apply a probed report must show, and one without the probe.
inline constexpr int64_t kProbedBytes = 2048;
inline constexpr int64_t kUnprobedBytes = 4096;

base::Result<Proof> Judge(const std::vector<std::string>& assigned, base::Time applied, const Report& r);
base::Status insideTunnel(std::string_view local, const std::vector<std::string>& assigned);
std::optional<base::IPAddr> parseAssigned(std::string_view assigned);
base::Result<Report> ParseReport(std::string_view text);

struct proofNeedResult {
  bool needed = true;
  std::string why;
};
proofNeedResult proofNeed(std::string_view id, const fleet::ActivationRecord* record);

}  // namespace numir::clientflow
