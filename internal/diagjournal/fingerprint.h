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

// fingerprint opens a fresh entry at each CANDIDATE_START that names a source, so the same source
// and index can appear more than once and do not identify an entry.
struct CandidateFP {
  int64_t index = 0;
  // The source can start as standby and is rewritten when the candidate is promoted.
  std::string source, door_id, transport;
  int64_t port = 0;
  // furthest is the highest stage by stageRank. failure_class is the latest non-empty one and
  // stays even if the candidate later succeeds.
  std::string ip_family, via, furthest, failure_class;
  // Both stay set once a result sets them, so an entry can be successful and neutral at once.
  bool success = false, neutral = false;
  // The three step times come from the latest clean result of their stage; duration_ms is the
  // longest of the remaining durations, not their sum.
  int64_t duration_ms = 0, tcp_ms = 0, tls_ms = 0, transport_ms = 0;
  // The document known when the entry was opened; later config events do not alter it.
  uint64_t config_revision = 0;
  std::string doc_digest;

  static constexpr std::string_view kJsonName = "CandidateFP";
  // Pairs JSON names with members. The two can differ, as furthest is written as stageReached, so
  // changing a string here changes the output while renaming a member does not.
  static auto JsonFields() {
    using json::Field;
    using json::OmitEmpty;
    return std::tuple{Field("candidateIndex", &CandidateFP::index),
                      Field("candidateSource", &CandidateFP::source, OmitEmpty),
                      Field("doorId", &CandidateFP::door_id, OmitEmpty),
                      Field("transportFamily", &CandidateFP::transport, OmitEmpty),
                      Field("port", &CandidateFP::port, OmitEmpty),
                      Field("ipFamily", &CandidateFP::ip_family, OmitEmpty),
                      Field("via", &CandidateFP::via, OmitEmpty),
                      Field("stageReached", &CandidateFP::furthest, OmitEmpty),
                      Field("failureClass", &CandidateFP::failure_class, OmitEmpty),
                      Field("success", &CandidateFP::success),
                      Field("neutral", &CandidateFP::neutral, OmitEmpty),
                      Field("durationMs", &CandidateFP::duration_ms, OmitEmpty),
                      Field("tcpMs", &CandidateFP::tcp_ms, OmitEmpty),
                      Field("tlsMs", &CandidateFP::tls_ms, OmitEmpty),
                      Field("transportMs", &CandidateFP::transport_ms, OmitEmpty),
                      Field("configRevision", &CandidateFP::config_revision, OmitEmpty),
                      Field("docDigest", &CandidateFP::doc_digest, OmitEmpty)};
  }
  // Compares all members, so a new one joins the comparison by itself but needs its own entry in
  // JsonFields.
  friend bool operator==(const CandidateFP&, const CandidateFP&) = default;
};

struct Fingerprint {
  std::string outcome, final_failure;
  int64_t total_ms = 0, session_ms = 0;
  std::string elapsed_source;
  int64_t total_wall_ms = 0, session_wall_ms = 0;
  std::string trigger, network_kind, carrier, carrier_code;
  bool carrier_available = false;
  std::string ip_family;
  // Tether switches are counted in tether_changes instead.
  int64_t network_changes = 0;
  uint64_t config_revision = 0;
  std::string config_source, trial_state, planner_policy;
  // The largest count that an event reported, not the size of candidates.
  int64_t candidate_count = 0;
  bool v2_ran = false;
  std::string v2_not_run_reason;
  int64_t v2_eligible = 0;
  // v2_to_ladder is set by a V2 record or by a FALLBACK event from v2 to ladder, and such an event
  // does not add to fallbacks.
  bool v2_winner = false, v2_to_ladder = false;
  std::vector<CandidateFP> candidates;
  int64_t fallbacks = 0;
  bool tunnel_up = false;
  // The first positive value seen, from either a FIRST_BYTE event or a positive carry proof.
  int64_t first_byte_ms = 0;
  bool carry_proof = false;
  std::string carry_bytes_bucket;
  // memory_influence is set by the memory signs of a V2 record or by a non-empty plan_memory.
  bool memory_influence = false, dormant = false;
  int64_t dormant_retry_s = 0;
  bool config_charged = false;
  std::string config_verdict;
  int64_t neutral_stops = 0;
  std::string session_end, plan_stop;
  // dialed counts starts from sources other than standby plus promoted standby entries; plan_held
  // belongs to the latest ladder PLAN_START.
  int64_t dialed = 0, plan_held = 0;
  std::vector<std::string> plan_memory;
  uint64_t config_publication = 0;
  std::string config_doc_age;
  int64_t ladder_rungs = 0;
  std::string ladder_digest;
  // Unset means that no value was reported, which differs from false.
  std::optional<bool> clat, validated, metered, roaming, tethering;
  int64_t tether_changes = 0, clock_gap_ms = 0;
  bool device_clock = false;
  int64_t clock_skew_s = 0;
  // carry_proof_state is PASS, FAIL, UNKNOWN, INCONCLUSIVE or NOT_TESTED; full_carry_state uses
  // the same words without UNKNOWN.
  std::string carry_proof_state, full_carry_state;
  std::optional<PathMark> full_carry_from;
  // full_carry_checks belong to one chosen proof, while carry_checks_rec merges what one candidate
  // reported over several events.
  std::optional<CarryChecks> full_carry_checks, carry_checks_rec;
  // carry_checks_from marks the latest event that brought checks and winning_carry the first
  // winning proof, so their times can differ.
  std::optional<PathMark> carry_checks_from, winning_carry;
  int64_t watch_carries = 0;

  static constexpr std::string_view kJsonName = "Fingerprint";
  // Some names differ from their members here too: carry_checks_rec is written as carryChecks and
  // v2_to_ladder as v2FallbackToLadder.
  static auto JsonFields() {
    using json::Field;
    using json::OmitEmpty;
    using F = Fingerprint;
    return std::tuple{
        Field("outcome", &F::outcome), Field("finalFailure", &F::final_failure, OmitEmpty),
        Field("totalMs", &F::total_ms), Field("sessionMs", &F::session_ms, OmitEmpty),
        Field("elapsedSource", &F::elapsed_source, OmitEmpty), Field("totalWallMs", &F::total_wall_ms, OmitEmpty),
        Field("sessionWallMs", &F::session_wall_ms, OmitEmpty), Field("trigger", &F::trigger, OmitEmpty),
        Field("networkKind", &F::network_kind, OmitEmpty), Field("carrier", &F::carrier, OmitEmpty),
        Field("carrierCode", &F::carrier_code, OmitEmpty), Field("carrierAvailable", &F::carrier_available),
        Field("ipFamily", &F::ip_family, OmitEmpty), Field("networkChanges", &F::network_changes),
        Field("configRevision", &F::config_revision, OmitEmpty), Field("configSource", &F::config_source, OmitEmpty),
        Field("trialState", &F::trial_state, OmitEmpty), Field("plannerPolicy", &F::planner_policy, OmitEmpty),
        Field("candidateCount", &F::candidate_count, OmitEmpty), Field("v2Ran", &F::v2_ran),
        Field("v2NotRunReason", &F::v2_not_run_reason, OmitEmpty), Field("v2Eligible", &F::v2_eligible),
        Field("v2Winner", &F::v2_winner), Field("v2FallbackToLadder", &F::v2_to_ladder),
        Field("candidates", &F::candidates), Field("fallbacks", &F::fallbacks), Field("tunnelUp", &F::tunnel_up),
        Field("firstByteMs", &F::first_byte_ms, OmitEmpty), Field("carryProof", &F::carry_proof),
        Field("carryBytesBucket", &F::carry_bytes_bucket, OmitEmpty), Field("memoryInfluence", &F::memory_influence),
        Field("dormant", &F::dormant), Field("dormantRetryS", &F::dormant_retry_s, OmitEmpty),
        Field("configCharged", &F::config_charged), Field("configVerdict", &F::config_verdict, OmitEmpty),
        Field("neutralStops", &F::neutral_stops), Field("sessionEnd", &F::session_end, OmitEmpty),
        Field("planStop", &F::plan_stop, OmitEmpty), Field("dialed", &F::dialed),
        Field("planHeld", &F::plan_held, OmitEmpty), Field("planMemory", &F::plan_memory, OmitEmpty),
        Field("configPublication", &F::config_publication, OmitEmpty),
        Field("configDocAge", &F::config_doc_age, OmitEmpty), Field("ladderRungs", &F::ladder_rungs, OmitEmpty),
        Field("ladderDigest", &F::ladder_digest, OmitEmpty), Field("clat", &F::clat, OmitEmpty),
        Field("validated", &F::validated, OmitEmpty), Field("metered", &F::metered, OmitEmpty),
        Field("roaming", &F::roaming, OmitEmpty), Field("tethering", &F::tethering, OmitEmpty),
        Field("tetherChanges", &F::tether_changes, OmitEmpty), Field("clockGapMs", &F::clock_gap_ms, OmitEmpty),
        Field("deviceClock", &F::device_clock, OmitEmpty), Field("clockSkewS", &F::clock_skew_s, OmitEmpty),
        Field("carryProofState", &F::carry_proof_state, OmitEmpty),
        Field("fullCarryState", &F::full_carry_state, OmitEmpty), Field("fullCarryFrom", &F::full_carry_from, OmitEmpty),
        Field("fullCarryChecks", &F::full_carry_checks, OmitEmpty), Field("carryChecks", &F::carry_checks_rec, OmitEmpty),
        Field("carryChecksFrom", &F::carry_checks_from, OmitEmpty), Field("winningCarry", &F::winning_carry, OmitEmpty),
        Field("watchCarries", &F::watch_carries, OmitEmpty)};
  }
  friend bool operator==(const Fingerprint&, const Fingerprint&) = default;
};

// Orders stages from 1 for DNS_END up to 7, so that two can be compared for which is further. A
// name outside the list gives 0 and never outranks another.
int stageRank(std::string_view stage);

// The full-carry verdict of one proof: "PASS", "FAIL" or "INCONCLUSIVE", given the
// document established by the attempt's earlier events and the elapsed times of its
// earlier network changes.
std::string fullCarryOf(uint64_t earlierGeneration, uint64_t earlierRevision, std::string_view earlierDigest,
                        const std::vector<int64_t>& changes, const Event& e);

// Both optionals are empty when state is NOT_TESTED. Once a proof was noted, gaps in checks read
// NOT_TESTED instead of staying empty.
struct FullCarryVerdict {
  std::string state;
  std::optional<PathMark> mark;
  std::optional<CarryChecks> checks;
};

// Proofs go in through note in sequence order and the answer is read from verdict afterwards. The
// order matters, because among proofs of equal verdict the position decides which one is kept.
class fullCarryTally {
 public:
  // A word other than FAIL or PASS is stored as inconclusive. changesSoFar is a running count that
  // ends up in the mark as network_changes_before.
  void note(std::string_view verdict, int64_t changesSoFar, const Event& e);
  // Changes nothing in the tally, so it can be read between notes as well.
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
