// An attempt condensed for a reader: how it ended and why, how long it took, on what
// network and document, what the race did, how far each candidate got, and how well the
// tunnel was shown to carry traffic. Computed from sanitized, carry-stamped events.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/diagjournal/event.h"
#include "internal/diagjournal/marks.h"

namespace numir::diagjournal {

struct CandidateFP {
  int64_t Index = 0;
  std::string Source, DoorID, Transport;
  int64_t Port = 0;
  std::string IPFamily, Via, Furthest, FailureClass;
  bool Success = false, Neutral = false;
  int64_t DurationMs = 0, TCPMs = 0, TLSMs = 0, TransportMs = 0;
  uint64_t ConfigRevision = 0;
  std::string DocDigest;

  static constexpr std::string_view kJsonName = "CandidateFP";
  static auto JsonFields() {
    using json::Field;
    using json::OmitEmpty;
    return std::tuple{Field("candidateIndex", &CandidateFP::Index),
                      Field("candidateSource", &CandidateFP::Source, OmitEmpty),
                      Field("doorId", &CandidateFP::DoorID, OmitEmpty),
                      Field("transportFamily", &CandidateFP::Transport, OmitEmpty),
                      Field("port", &CandidateFP::Port, OmitEmpty),
                      Field("ipFamily", &CandidateFP::IPFamily, OmitEmpty),
                      Field("via", &CandidateFP::Via, OmitEmpty),
                      Field("stageReached", &CandidateFP::Furthest, OmitEmpty),
                      Field("failureClass", &CandidateFP::FailureClass, OmitEmpty),
                      Field("success", &CandidateFP::Success),
                      Field("neutral", &CandidateFP::Neutral, OmitEmpty),
                      Field("durationMs", &CandidateFP::DurationMs, OmitEmpty),
                      Field("tcpMs", &CandidateFP::TCPMs, OmitEmpty),
                      Field("tlsMs", &CandidateFP::TLSMs, OmitEmpty),
                      Field("transportMs", &CandidateFP::TransportMs, OmitEmpty),
                      Field("configRevision", &CandidateFP::ConfigRevision, OmitEmpty),
                      Field("docDigest", &CandidateFP::DocDigest, OmitEmpty)};
  }
  friend bool operator==(const CandidateFP&, const CandidateFP&) = default;
};

struct Fingerprint {
  std::string Outcome, FinalFailure;
  int64_t TotalMs = 0, SessionMs = 0;
  std::string ElapsedSource;
  int64_t TotalWallMs = 0, SessionWallMs = 0;
  std::string Trigger, NetworkKind, Carrier, CarrierCode;
  bool CarrierAvailable = false;
  std::string IPFamily;
  int64_t NetworkChanges = 0;
  uint64_t ConfigRevision = 0;
  std::string ConfigSource, TrialState, PlannerPolicy;
  int64_t CandidateCount = 0;
  bool V2Ran = false;
  std::string V2NotRunReason;
  int64_t V2Eligible = 0;
  bool V2Winner = false, V2ToLadder = false;
  std::vector<CandidateFP> Candidates;
  int64_t Fallbacks = 0;
  bool TunnelUp = false;
  int64_t FirstByteMs = 0;
  bool CarryProof = false;
  std::string CarryBytesBucket;
  bool MemoryInfluence = false, Dormant = false;
  int64_t DormantRetryS = 0;
  bool ConfigCharged = false;
  std::string ConfigVerdict;
  int64_t NeutralStops = 0;
  std::string SessionEnd, PlanStop;
  int64_t Dialed = 0, PlanHeld = 0;
  std::vector<std::string> PlanMemory;
  uint64_t ConfigPublication = 0;
  std::string ConfigDocAge;
  int64_t LadderRungs = 0;
  std::string LadderDigest;
  std::optional<bool> CLAT, Validated, Metered, Roaming, Tethering;
  int64_t TetherChanges = 0, ClockGapMs = 0;
  bool DeviceClock = false;
  int64_t ClockSkewS = 0;
  std::string CarryProofState, FullCarryState;
  std::optional<PathMark> FullCarryFrom;
  std::optional<CarryChecks> FullCarryChecks, CarryChecksRec;
  std::optional<PathMark> CarryChecksFrom, WinningCarry;
  int64_t WatchCarries = 0;

  static constexpr std::string_view kJsonName = "Fingerprint";
  static auto JsonFields() {
    using json::Field;
    using json::OmitEmpty;
    using F = Fingerprint;
    return std::tuple{
        Field("outcome", &F::Outcome), Field("finalFailure", &F::FinalFailure, OmitEmpty),
        Field("totalMs", &F::TotalMs), Field("sessionMs", &F::SessionMs, OmitEmpty),
        Field("elapsedSource", &F::ElapsedSource, OmitEmpty), Field("totalWallMs", &F::TotalWallMs, OmitEmpty),
        Field("sessionWallMs", &F::SessionWallMs, OmitEmpty), Field("trigger", &F::Trigger, OmitEmpty),
        Field("networkKind", &F::NetworkKind, OmitEmpty), Field("carrier", &F::Carrier, OmitEmpty),
        Field("carrierCode", &F::CarrierCode, OmitEmpty), Field("carrierAvailable", &F::CarrierAvailable),
        Field("ipFamily", &F::IPFamily, OmitEmpty), Field("networkChanges", &F::NetworkChanges),
        Field("configRevision", &F::ConfigRevision, OmitEmpty), Field("configSource", &F::ConfigSource, OmitEmpty),
        Field("trialState", &F::TrialState, OmitEmpty), Field("plannerPolicy", &F::PlannerPolicy, OmitEmpty),
        Field("candidateCount", &F::CandidateCount, OmitEmpty), Field("v2Ran", &F::V2Ran),
        Field("v2NotRunReason", &F::V2NotRunReason, OmitEmpty), Field("v2Eligible", &F::V2Eligible),
        Field("v2Winner", &F::V2Winner), Field("v2FallbackToLadder", &F::V2ToLadder),
        Field("candidates", &F::Candidates), Field("fallbacks", &F::Fallbacks), Field("tunnelUp", &F::TunnelUp),
        Field("firstByteMs", &F::FirstByteMs, OmitEmpty), Field("carryProof", &F::CarryProof),
        Field("carryBytesBucket", &F::CarryBytesBucket, OmitEmpty), Field("memoryInfluence", &F::MemoryInfluence),
        Field("dormant", &F::Dormant), Field("dormantRetryS", &F::DormantRetryS, OmitEmpty),
        Field("configCharged", &F::ConfigCharged), Field("configVerdict", &F::ConfigVerdict, OmitEmpty),
        Field("neutralStops", &F::NeutralStops), Field("sessionEnd", &F::SessionEnd, OmitEmpty),
        Field("planStop", &F::PlanStop, OmitEmpty), Field("dialed", &F::Dialed),
        Field("planHeld", &F::PlanHeld, OmitEmpty), Field("planMemory", &F::PlanMemory, OmitEmpty),
        Field("configPublication", &F::ConfigPublication, OmitEmpty),
        Field("configDocAge", &F::ConfigDocAge, OmitEmpty), Field("ladderRungs", &F::LadderRungs, OmitEmpty),
        Field("ladderDigest", &F::LadderDigest, OmitEmpty), Field("clat", &F::CLAT, OmitEmpty),
        Field("validated", &F::Validated, OmitEmpty), Field("metered", &F::Metered, OmitEmpty),
        Field("roaming", &F::Roaming, OmitEmpty), Field("tethering", &F::Tethering, OmitEmpty),
        Field("tetherChanges", &F::TetherChanges, OmitEmpty), Field("clockGapMs", &F::ClockGapMs, OmitEmpty),
        Field("deviceClock", &F::DeviceClock, OmitEmpty), Field("clockSkewS", &F::ClockSkewS, OmitEmpty),
        Field("carryProofState", &F::CarryProofState, OmitEmpty),
        Field("fullCarryState", &F::FullCarryState, OmitEmpty), Field("fullCarryFrom", &F::FullCarryFrom, OmitEmpty),
        Field("fullCarryChecks", &F::FullCarryChecks, OmitEmpty), Field("carryChecks", &F::CarryChecksRec, OmitEmpty),
        Field("carryChecksFrom", &F::CarryChecksFrom, OmitEmpty), Field("winningCarry", &F::WinningCarry, OmitEmpty),
        Field("watchCarries", &F::WatchCarries, OmitEmpty)};
  }
  friend bool operator==(const Fingerprint&, const Fingerprint&) = default;
};

int stageRank(std::string_view stage);

// The full-carry verdict of one proof: "PASS", "FAIL" or "INCONCLUSIVE", given the
// document established by the attempt's earlier events and the elapsed times of its
// earlier network changes.
std::string fullCarryOf(uint64_t earlierGeneration, uint64_t earlierRevision, std::string_view earlierDigest,
                        const std::vector<int64_t>& changes, const Event& e);

struct FullCarryVerdict {
  std::string state;
  std::optional<PathMark> mark;
  std::optional<CarryChecks> checks;
};

class fullCarryTally {
 public:
  void note(std::string_view verdict, int64_t changesSoFar, const Event& e);
  FullCarryVerdict verdict() const;

 private:
  struct Record {
    PathMark mark;
    std::optional<CarryChecks> checks;
  };
  bool seen_ = false;
  std::optional<Record> fail_, pass_, other_;
};

// events: the attempt's events in sequence order; older: not the newest attempt.
Fingerprint fingerprint(const std::optional<Header>& header, const std::vector<Event>& events, bool older);
// The carry fields, filled last.
void c2Fingerprint(Fingerprint& fp, const std::optional<Header>& header, const std::vector<Event>& events);

}  // namespace numir::diagjournal
