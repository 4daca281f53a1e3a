// Journal events: one record per step of a connection attempt, its closed vocabularies,
// the strict decoder for events a caller hands in, and the JSON encoding (plain, or
// wall-labelled when the elapsed times are on the wall clock's scale).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json_codec.h"

namespace numir::diagjournal {

namespace json = base::json;
using base::Result;

// EncodeEvent writes whatever schema_version the event holds and DecodePlatformEvent leaves it at
// 0, so this value reaches the JSON only if the code that stamps the event sets it.
inline constexpr int64_t kSchemaVersion = 4;
// 7 × 24 × 3,600 × 1,000 milliseconds. The 64-bit type lets it be added to or compared with
// wall-clock milliseconds, which do not fit in 32 bits.
inline constexpr int64_t kSevenDaysMs = 604'800'000;
// Counted in bytes of the raw text, white space included. The limit is inclusive: 8,192 bytes are
// decoded and 8,193 are refused.
inline constexpr size_t kMaxEventJSON = 8192;

// The stage words in their order; `IsStage` tests membership, `IsTerminal` the stages
// that close a phase of an attempt.
const std::vector<std::string_view>& Stages();
// Case matters: "attempt_start" is not a stage.
bool IsStage(std::string_view s);
// A word that is no stage at all gives false, not an error, so a false result does not prove that
// the word is a known stage.
bool IsTerminal(std::string_view stage);

// The list lives in a function-local static and its views point at string literals, so a caller
// may keep the reference or the views without copying. The same holds for the other lists declared
// here.
const std::vector<std::string_view>& FailureClasses();
bool IsFailureClass(std::string_view s);

const std::vector<std::string_view>& ProofKinds();
// True for "watch_carry" and "first_carry". The similar "watch" is a proof kind too, but does not
// count.
bool WatchProofKind(std::string_view kind);
// Accepts whatever WatchProofKind accepts, plus "mobile_full_carry", so a kind added to that
// function counts here as well.
bool SessionProofKind(std::string_view kind);

const std::vector<std::string_view>& CarryWords();
// ladderStopOf compares against this list, so a stop word that is written into a detail but not
// listed here reads back as an empty string.
const std::vector<std::string_view>& LadderStopWords();

// "at_" and 20 characters of the lower-case base32 alphabet.
bool ValidAttemptID(std::string_view id);

// DecodePlatformEvent parses a caller's header, so unknown keys in it are still refused, and then
// drops the whole part. A header in a stored event therefore has to be set after decoding.
struct Header {
  std::string platform, app_version;
  int64_t build_number = 0;
  std::string os_version, trigger, parent_attempt_id, mode, place;
  int64_t gen_ref = 0;
  static constexpr std::string_view kJsonName = "Header";
  // The order of this tuple is the order of the keys in the JSON, and the strict decoder refuses a
  // key that is not in it. A member added to the struct without a Field here would count in
  // operator== but never be written. The same goes for JsonFields in the other types.
  static auto JsonFields() {
    using json::Field;
    using json::OmitEmpty;
    // A Field without OmitEmpty is written even at its zero value. A default Header thus encodes
    // platform, appVersion, buildNumber, osVersion and trigger, and leaves out the other four
    // keys.
    return std::tuple{Field("platform", &Header::platform),
                      Field("appVersion", &Header::app_version),
                      Field("buildNumber", &Header::build_number),
                      Field("osVersion", &Header::os_version),
                      Field("trigger", &Header::trigger),
                      Field("parentAttemptId", &Header::parent_attempt_id, OmitEmpty),
                      Field("mode", &Header::mode, OmitEmpty),
                      Field("place", &Header::place, OmitEmpty),
                      Field("genRef", &Header::gen_ref, OmitEmpty)};
  }
  friend bool operator==(const Header&, const Header&) = default;
};

struct Network {
  std::string kind, carrier, carrier_code;
  // Written when false too, so a missing carrier name comes with an explicit statement about
  // availability, while the empty carrier and carrierCode leave no key.
  bool carrier_available = false;
  std::string ip_family;
  int64_t network_epoch = 0;
  bool changed_during_attempt = false;
  // Three states each: unset, false and true. Test has_value() before reading one, since unset and
  // false are different values and also compare as unequal, whereas the plain bools above simply
  // start at false.
  std::optional<bool> validated, metered, clat, roaming, tethering;
  static constexpr std::string_view kJsonName = "Network";
  static auto JsonFields() {
    using json::Field;
    using json::OmitEmpty;
    // Five keys are written whatever their value: kind, carrierAvailable, ipFamily, networkEpoch
    // and changedDuringAttempt. Code that reads the journal can count on them in each network
    // part.
    return std::tuple{Field("kind", &Network::kind),
                      Field("carrier", &Network::carrier, OmitEmpty),
                      Field("carrierCode", &Network::carrier_code, OmitEmpty),
                      Field("carrierAvailable", &Network::carrier_available),
                      Field("ipFamily", &Network::ip_family),
                      Field("networkEpoch", &Network::network_epoch),
                      Field("changedDuringAttempt", &Network::changed_during_attempt),
                      Field("validated", &Network::validated, OmitEmpty),
                      Field("metered", &Network::metered, OmitEmpty),
                      Field("clat", &Network::clat, OmitEmpty),
                      Field("roaming", &Network::roaming, OmitEmpty),
                      Field("tethering", &Network::tethering, OmitEmpty)};
  }
  friend bool operator==(const Network&, const Network&) = default;
};

// An element of Config::ladder. Either key is left out when its string is empty, so a rung that
// has only a door carries just doorId.
struct LadderRung {
  std::string door_id, transport_family;
  static constexpr std::string_view kJsonName = "LadderRung";
  static auto JsonFields() {
    using json::Field;
    using json::OmitEmpty;
    return std::tuple{Field("doorId", &LadderRung::door_id, OmitEmpty),
                      Field("transportFamily", &LadderRung::transport_family, OmitEmpty)};
  }
  friend bool operator==(const LadderRung&, const LadderRung&) = default;
};

// Each field here is OmitEmpty, so a revision or count of 0 looks the same in the JSON as one that
// was never set, and both decode to 0.
struct Config {
  uint64_t revision = 0, generation = 0;
  std::string trial_state, planner_policy;
  int64_t candidate_count = 0;
  std::string source;
  uint64_t publication_revision = 0;
  std::string doc_age;
  // The position in the vector is the only order a rung has, and equality compares rungs position
  // by position, so sorting the list changes the record.
  std::vector<LadderRung> ladder;
  // Stored as a number of its own and not derived from ladder.size(). Code that shortens or drops
  // the list has to decide what this count should say.
  int64_t ladder_rungs = 0;
  std::string ladder_digest;
  int64_t place_rungs = 0;
  std::string place_order, doc_digest, verification;
  static constexpr std::string_view kJsonName = "Config";
  static auto JsonFields() {
    using json::Field;
    using json::OmitEmpty;
    return std::tuple{Field("revision", &Config::revision, OmitEmpty),
                      Field("generation", &Config::generation, OmitEmpty),
                      Field("trialState", &Config::trial_state, OmitEmpty),
                      Field("plannerPolicy", &Config::planner_policy, OmitEmpty),
                      Field("candidateCount", &Config::candidate_count, OmitEmpty),
                      Field("source", &Config::source, OmitEmpty),
                      Field("publicationRevision", &Config::publication_revision, OmitEmpty),
                      Field("docAge", &Config::doc_age, OmitEmpty),
                      Field("ladder", &Config::ladder, OmitEmpty),
                      Field("ladderRungs", &Config::ladder_rungs, OmitEmpty),
                      Field("ladderDigest", &Config::ladder_digest, OmitEmpty),
                      Field("placeRungs", &Config::place_rungs, OmitEmpty),
                      Field("placeOrder", &Config::place_order, OmitEmpty),
                      Field("docDigest", &Config::doc_digest, OmitEmpty),
                      Field("verification", &Config::verification, OmitEmpty)};
  }
  friend bool operator==(const Config&, const Config&) = default;
};

// The strings and numbers start out empty or 0 and, apart from candidateIndex, leave no key in
// that state, so a path can be filled in step by step and shows only what is known so far.
struct Path {
  std::string door_id, region, transport_family;
  int64_t port = 0;
  std::string ip_family;
  int64_t endpoint_variant = 0, candidate_index = 0;
  std::string candidate_source, via, fallback_from, fallback_to;
  // Written only when true; a missing outsidePlace key decodes back to false.
  bool outside_place = false;
  static constexpr std::string_view kJsonName = "Path";
  static auto JsonFields() {
    using json::Field;
    using json::OmitEmpty;
    // candidateIndex is the one key written at 0, so the first index of a zero-based list stays
    // visible. A default Path encodes as {"candidateIndex":0}, with port 0 and endpointVariant 0
    // left out.
    return std::tuple{Field("doorId", &Path::door_id, OmitEmpty),
                      Field("region", &Path::region, OmitEmpty),
                      Field("transportFamily", &Path::transport_family, OmitEmpty),
                      Field("port", &Path::port, OmitEmpty),
                      Field("ipFamily", &Path::ip_family, OmitEmpty),
                      Field("endpointVariant", &Path::endpoint_variant, OmitEmpty),
                      Field("candidateIndex", &Path::candidate_index),
                      Field("candidateSource", &Path::candidate_source, OmitEmpty),
                      Field("via", &Path::via, OmitEmpty),
                      Field("fallbackFrom", &Path::fallback_from, OmitEmpty),
                      Field("fallbackTo", &Path::fallback_to, OmitEmpty),
                      Field("outsidePlace", &Path::outside_place, OmitEmpty)};
  }
  friend bool operator==(const Path&, const Path&) = default;
};

// Each check is a word and not a bool, which leaves room for outcomes other than pass and fail. An
// empty string means that nothing was recorded and leaves no key; the decoder takes the strings as
// they come and does not compare them with CarryWords().
struct CarryChecks {
  std::string small_https, body_64kib, body_1mib, dns_tunnel, egress_v4, egress_v6, recheck60s, dns_leak;
  static constexpr std::string_view kJsonName = "CarryChecks";
  static auto JsonFields() {
    using json::Field;
    using json::OmitEmpty;
    return std::tuple{Field("smallHttps", &CarryChecks::small_https, OmitEmpty),
                      Field("body64KiB", &CarryChecks::body_64kib, OmitEmpty),
                      Field("body1MiB", &CarryChecks::body_1mib, OmitEmpty),
                      Field("dnsTunnel", &CarryChecks::dns_tunnel, OmitEmpty),
                      Field("egressV4", &CarryChecks::egress_v4, OmitEmpty),
                      Field("egressV6", &CarryChecks::egress_v6, OmitEmpty),
                      Field("recheck60s", &CarryChecks::recheck60s, OmitEmpty),
                      Field("dnsLeak", &CarryChecks::dns_leak, OmitEmpty)};
  }
  friend bool operator==(const CarryChecks&, const CarryChecks&) = default;
};

// Named ResultRec because Result already means base::Result in this namespace; kJsonName keeps the
// plain name "Result" for the JSON side.
struct ResultRec {
  // Unset means that the event says nothing about success, which is not the same as a recorded
  // failure. Reading it as a plain bool through has_value() would turn a stored false into true.
  std::optional<bool> success;
  std::string failure_class;
  // Zero is left out of the JSON, so a time measured as 0 ms cannot be told from one that was not
  // measured.
  int64_t duration_ms = 0, first_byte_ms = 0;
  std::string carry_bytes_bucket;
  std::optional<bool> carry_proof;
  std::string cancellation_class;
  // A plain bool, unlike success and carry_proof: false is not written, so the JSON does not
  // separate "not neutral" from "not stated".
  bool neutral = false;
  int64_t dormant_retry_s = 0;
  std::optional<bool> config_charged;
  std::string config_verdict, memory_action, stage_reached, outcome;
  int64_t dropped_events = 0, clock_gap_ms = 0, clock_skew_s = 0, clock_limit_s = 0;
  std::string clock_source;
  int64_t clock_age_s = 0;
  std::string proof_kind;
  // Optional as a whole, so a result without checks differs from one whose checks are all empty.
  // The strict decode reaches inside it: an unknown key under checks refuses the entire event.
  std::optional<CarryChecks> checks;
  std::string carry_level, why;
  static constexpr std::string_view kJsonName = "Result";
  static auto JsonFields() {
    using json::Field;
    using json::OmitEmpty;
    // Every field is OmitEmpty, so a result shows only the keys that were filled in, and code that
    // reads it has to treat each key as possibly missing.
    return std::tuple{Field("success", &ResultRec::success, OmitEmpty),
                      Field("failureClass", &ResultRec::failure_class, OmitEmpty),
                      Field("durationMs", &ResultRec::duration_ms, OmitEmpty),
                      Field("firstByteMs", &ResultRec::first_byte_ms, OmitEmpty),
                      Field("carryBytesBucket", &ResultRec::carry_bytes_bucket, OmitEmpty),
                      Field("carryProof", &ResultRec::carry_proof, OmitEmpty),
                      Field("cancellationClass", &ResultRec::cancellation_class, OmitEmpty),
                      Field("neutral", &ResultRec::neutral, OmitEmpty),
                      Field("dormantRetryS", &ResultRec::dormant_retry_s, OmitEmpty),
                      Field("configCharged", &ResultRec::config_charged, OmitEmpty),
                      Field("configVerdict", &ResultRec::config_verdict, OmitEmpty),
                      Field("memoryAction", &ResultRec::memory_action, OmitEmpty),
                      Field("stageReached", &ResultRec::stage_reached, OmitEmpty),
                      Field("outcome", &ResultRec::outcome, OmitEmpty),
                      Field("droppedEvents", &ResultRec::dropped_events, OmitEmpty),
                      Field("clockGapMs", &ResultRec::clock_gap_ms, OmitEmpty),
                      Field("clockSkewS", &ResultRec::clock_skew_s, OmitEmpty),
                      Field("clockLimitS", &ResultRec::clock_limit_s, OmitEmpty),
                      Field("clockSource", &ResultRec::clock_source, OmitEmpty),
                      Field("clockAgeS", &ResultRec::clock_age_s, OmitEmpty),
                      Field("proofKind", &ResultRec::proof_kind, OmitEmpty),
                      Field("checks", &ResultRec::checks, OmitEmpty),
                      Field("carryLevel", &ResultRec::carry_level, OmitEmpty),
                      Field("why", &ResultRec::why, OmitEmpty)};
  }
  friend bool operator==(const ResultRec&, const ResultRec&) = default;
};

struct V2 {
  // Written in both states, so not_run_reason can be read beside an explicit false.
  bool ran = false;
  std::string not_run_reason;
  int64_t eligible = 0, launched = 0, skipped = 0;
  bool winner = false, fallback_to_ladder = false, authoritative = false;
  int64_t cooldown_skipped = 0;
  bool cooldown_other_scope = false;
  int64_t cooldown_entered = 0, neutral_cuts = 0;
  std::string last_good_door;
  bool last_good_hit = false, memory_reordered = false;
  std::string outcome, policy_source;
  bool explore = false;
  static constexpr std::string_view kJsonName = "V2";
  static auto JsonFields() {
    using json::Field;
    using json::OmitEmpty;
    // ran and winner are the two keys written even when false: a default value encodes as
    // {"ran":false,"winner":false}. The other flags and counts appear only when true or non-zero.
    return std::tuple{Field("ran", &V2::ran),
                      Field("notRunReason", &V2::not_run_reason, OmitEmpty),
                      Field("eligible", &V2::eligible, OmitEmpty),
                      Field("launched", &V2::launched, OmitEmpty),
                      Field("skipped", &V2::skipped, OmitEmpty),
                      Field("winner", &V2::winner),
                      Field("fallbackToLadder", &V2::fallback_to_ladder, OmitEmpty),
                      Field("authoritative", &V2::authoritative, OmitEmpty),
                      Field("cooldownSkipped", &V2::cooldown_skipped, OmitEmpty),
                      Field("cooldownOtherScope", &V2::cooldown_other_scope, OmitEmpty),
                      Field("cooldownEntered", &V2::cooldown_entered, OmitEmpty),
                      Field("neutralCuts", &V2::neutral_cuts, OmitEmpty),
                      Field("lastGoodDoor", &V2::last_good_door, OmitEmpty),
                      Field("lastGoodHit", &V2::last_good_hit, OmitEmpty),
                      Field("memoryReordered", &V2::memory_reordered, OmitEmpty),
                      Field("outcome", &V2::outcome, OmitEmpty),
                      Field("policySource", &V2::policy_source, OmitEmpty),
                      Field("explore", &V2::explore, OmitEmpty)};
  }
  friend bool operator==(const V2&, const V2&) = default;
};

// A part of Event beside Config, which has a revision and a trial_state of its own. Nothing in
// these types keeps the two in step, so code that sets both must do so itself.
struct Trial {
  uint64_t revision = 0;
  std::string state;
  int64_t reached_doors = 0;
  bool content_evidence = false, charged = false;
  std::string kind, result;
  bool ended = false;
  static constexpr std::string_view kJsonName = "Trial";
  static auto JsonFields() {
    using json::Field;
    using json::OmitEmpty;
    // reachedDoors, contentEvidence and charged are written even at 0 or false, so "no door
    // reached" and "not charged" are stated outright. ended appears only when true.
    return std::tuple{Field("revision", &Trial::revision, OmitEmpty),
                      Field("state", &Trial::state, OmitEmpty),
                      Field("reachedDoors", &Trial::reached_doors),
                      Field("contentEvidence", &Trial::content_evidence),
                      Field("charged", &Trial::charged),
                      Field("kind", &Trial::kind, OmitEmpty),
                      Field("result", &Trial::result, OmitEmpty),
                      Field("ended", &Trial::ended, OmitEmpty)};
  }
  friend bool operator==(const Trial&, const Trial&) = default;
};

// One flat record for all stages, with the details in optional parts. A part that is set but empty
// still writes its object, so leave it unset when there is nothing to say.
struct Event {
  // A member that the store stamps also needs a reset in DecodePlatformEvent, or a value sent by
  // the caller would pass through as if it had been stamped.
  int64_t schema_version = 0;
  std::string attempt_id;
  int64_t event_seq = 0, elapsed_ms = 0;
  std::string wall_time_coarse, stage, origin;
  std::optional<Header> header;
  std::optional<Network> network;
  std::optional<Config> config;
  std::optional<Path> path;
  std::optional<ResultRec> result;
  std::optional<V2> v2;
  std::optional<Trial> trial;
  std::string detail;
  // With elapsed_source empty, a non-zero value is still written, next to elapsedMs and in its
  // normal place among the keys.
  int64_t elapsed_wall_ms = 0;
  // Any non-empty text selects the wall-labelled form in EncodeEvent, which does not look at the
  // word itself.
  std::string elapsed_source;
  int64_t t = 0, m = 0;
  static constexpr std::string_view kJsonName = "Event";
  static auto JsonFields() {
    using json::Field;
    using json::OmitEmpty;
    // The first six keys are written in each plain line, even when empty or 0. The wall-labelled
    // form keeps five of them, as elapsedMs is taken out.
    return std::tuple{Field("schemaVersion", &Event::schema_version),
                      Field("attemptId", &Event::attempt_id),
                      Field("eventSeq", &Event::event_seq),
                      Field("elapsedMs", &Event::elapsed_ms),
                      Field("wallTimeCoarse", &Event::wall_time_coarse),
                      Field("stage", &Event::stage),
                      Field("origin", &Event::origin, OmitEmpty),
                      Field("header", &Event::header, OmitEmpty),
                      Field("network", &Event::network, OmitEmpty),
                      Field("config", &Event::config, OmitEmpty),
                      Field("path", &Event::path, OmitEmpty),
                      Field("result", &Event::result, OmitEmpty),
                      Field("v2", &Event::v2, OmitEmpty),
                      Field("trial", &Event::trial, OmitEmpty),
                      Field("detail", &Event::detail, OmitEmpty),
                      Field("elapsedWallMs", &Event::elapsed_wall_ms, OmitEmpty),
                      Field("elapsedSource", &Event::elapsed_source, OmitEmpty),
                      Field("t", &Event::t, OmitEmpty),
                      Field("m", &Event::m, OmitEmpty)};
  }
  // Compares the stamped fields as well, so an event that is encoded and then read through
  // DecodePlatformEvent equals the first one only if those fields were empty to begin with.
  friend bool operator==(const Event&, const Event&) = default;
};

// A privacy-scan finding: the JSON path of the value and the rule it tripped.
struct Finding {
  // The path names the place and not the value found there, as in "$.attempts[0].events[3].detail"
  // with the rule "host_name".
  std::string path, rule;
  std::string String() const { return path + ": " + rule; }
  static constexpr std::string_view kJsonName = "Finding";
  static auto JsonFields() {
    using json::Field;
    return std::tuple{Field("path", &Finding::path), Field("rule", &Finding::rule)};
  }
  friend bool operator==(const Finding&, const Finding&) = default;
};

// The event a caller described: at most 8,192 bytes, the first JSON value of the text,
// keys outside the record refused at every level. The fields the store stamps itself are
// cleared. "diagjournal: event too large" / "diagjournal: event: <decoder message>".
Result<Event> DecodePlatformEvent(std::string_view text);

// The event's JSON line. With elapsedSource set: the wall-labelled form (no elapsedMs,
// elapsedWallMs written last even when 0).
Result<std::string> EncodeEvent(const Event& e);

// Makes every EncodeEvent fail with err while set; an empty error removes the fault.
void SetEncodeFaultForTesting(base::Error err);

// Detail readers (a detail is words separated by white space).
std::string ladderStopOf(std::string_view detail);
// The number from the first word of the form key=digits with one to four digits. Words that do not
// fit are passed over: "tried=12345 tried=7" gives 7. A result of 0 means either that no word
// fitted or that the count was 0.
int detailCount(std::string_view detail, std::string_view key);
// True if the word stands alone or as "why=" plus the word. Parts of words do not count: "stalled"
// does not contain "stall" here.
bool detailHas(std::string_view detail, std::string_view word);

}  // namespace numir::diagjournal
