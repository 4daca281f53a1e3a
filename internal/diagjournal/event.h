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

inline constexpr int64_t kSchemaVersion = 4;
inline constexpr int64_t kSevenDaysMs = 604'800'000;
inline constexpr size_t kMaxEventJSON = 8192;

// The stage words in their order; `IsStage` tests membership, `IsTerminal` the stages
// that close a phase of an attempt.
const std::vector<std::string_view>& Stages();
bool IsStage(std::string_view s);
bool IsTerminal(std::string_view stage);

const std::vector<std::string_view>& FailureClasses();
bool IsFailureClass(std::string_view s);

const std::vector<std::string_view>& ProofKinds();
bool WatchProofKind(std::string_view kind);
bool SessionProofKind(std::string_view kind);

const std::vector<std::string_view>& CarryWords();
const std::vector<std::string_view>& LadderStopWords();

// "at_" and 20 characters of the lower-case base32 alphabet.
bool ValidAttemptID(std::string_view id);

struct Header {
  std::string platform, appVersion;
  int64_t buildNumber = 0;
  std::string osVersion, trigger, parentAttemptId, mode, place;
  int64_t genRef = 0;
  static constexpr std::string_view kJsonName = "Header";
  static auto JsonFields() {
    using json::Field;
    using json::OmitEmpty;
    return std::tuple{Field("platform", &Header::platform),
                      Field("appVersion", &Header::appVersion),
                      Field("buildNumber", &Header::buildNumber),
                      Field("osVersion", &Header::osVersion),
                      Field("trigger", &Header::trigger),
                      Field("parentAttemptId", &Header::parentAttemptId, OmitEmpty),
                      Field("mode", &Header::mode, OmitEmpty),
                      Field("place", &Header::place, OmitEmpty),
                      Field("genRef", &Header::genRef, OmitEmpty)};
  }
  friend bool operator==(const Header&, const Header&) = default;
};

struct Network {
  std::string kind, carrier, carrierCode;
  bool carrierAvailable = false;
  std::string ipFamily;
  int64_t networkEpoch = 0;
  bool changedDuringAttempt = false;
  std::optional<bool> validated, metered, clat, roaming, tethering;
  static constexpr std::string_view kJsonName = "Network";
  static auto JsonFields() {
    using json::Field;
    using json::OmitEmpty;
    return std::tuple{Field("kind", &Network::kind),
                      Field("carrier", &Network::carrier, OmitEmpty),
                      Field("carrierCode", &Network::carrierCode, OmitEmpty),
                      Field("carrierAvailable", &Network::carrierAvailable),
                      Field("ipFamily", &Network::ipFamily),
                      Field("networkEpoch", &Network::networkEpoch),
                      Field("changedDuringAttempt", &Network::changedDuringAttempt),
                      Field("validated", &Network::validated, OmitEmpty),
                      Field("metered", &Network::metered, OmitEmpty),
                      Field("clat", &Network::clat, OmitEmpty),
                      Field("roaming", &Network::roaming, OmitEmpty),
                      Field("tethering", &Network::tethering, OmitEmpty)};
  }
  friend bool operator==(const Network&, const Network&) = default;
};

struct LadderRung {
  std::string doorId, transportFamily;
  static constexpr std::string_view kJsonName = "LadderRung";
  static auto JsonFields() {
    using json::Field;
    using json::OmitEmpty;
    return std::tuple{Field("doorId", &LadderRung::doorId, OmitEmpty),
                      Field("transportFamily", &LadderRung::transportFamily, OmitEmpty)};
  }
  friend bool operator==(const LadderRung&, const LadderRung&) = default;
};

struct Config {
  uint64_t revision = 0, generation = 0;
  std::string trialState, plannerPolicy;
  int64_t candidateCount = 0;
  std::string source;
  uint64_t publicationRevision = 0;
  std::string docAge;
  std::vector<LadderRung> ladder;
  int64_t ladderRungs = 0;
  std::string ladderDigest;
  int64_t placeRungs = 0;
  std::string placeOrder, docDigest, verification;
  static constexpr std::string_view kJsonName = "Config";
  static auto JsonFields() {
    using json::Field;
    using json::OmitEmpty;
    return std::tuple{Field("revision", &Config::revision, OmitEmpty),
                      Field("generation", &Config::generation, OmitEmpty),
                      Field("trialState", &Config::trialState, OmitEmpty),
                      Field("plannerPolicy", &Config::plannerPolicy, OmitEmpty),
                      Field("candidateCount", &Config::candidateCount, OmitEmpty),
                      Field("source", &Config::source, OmitEmpty),
                      Field("publicationRevision", &Config::publicationRevision, OmitEmpty),
                      Field("docAge", &Config::docAge, OmitEmpty),
                      Field("ladder", &Config::ladder, OmitEmpty),
                      Field("ladderRungs", &Config::ladderRungs, OmitEmpty),
                      Field("ladderDigest", &Config::ladderDigest, OmitEmpty),
                      Field("placeRungs", &Config::placeRungs, OmitEmpty),
                      Field("placeOrder", &Config::placeOrder, OmitEmpty),
                      Field("docDigest", &Config::docDigest, OmitEmpty),
                      Field("verification", &Config::verification, OmitEmpty)};
  }
  friend bool operator==(const Config&, const Config&) = default;
};

struct Path {
  std::string doorId, region, transportFamily;
  int64_t port = 0;
  std::string ipFamily;
  int64_t endpointVariant = 0, candidateIndex = 0;
  std::string candidateSource, via, fallbackFrom, fallbackTo;
  bool outsidePlace = false;
  static constexpr std::string_view kJsonName = "Path";
  static auto JsonFields() {
    using json::Field;
    using json::OmitEmpty;
    return std::tuple{Field("doorId", &Path::doorId, OmitEmpty),
                      Field("region", &Path::region, OmitEmpty),
                      Field("transportFamily", &Path::transportFamily, OmitEmpty),
                      Field("port", &Path::port, OmitEmpty),
                      Field("ipFamily", &Path::ipFamily, OmitEmpty),
                      Field("endpointVariant", &Path::endpointVariant, OmitEmpty),
                      Field("candidateIndex", &Path::candidateIndex),
                      Field("candidateSource", &Path::candidateSource, OmitEmpty),
                      Field("via", &Path::via, OmitEmpty),
                      Field("fallbackFrom", &Path::fallbackFrom, OmitEmpty),
                      Field("fallbackTo", &Path::fallbackTo, OmitEmpty),
                      Field("outsidePlace", &Path::outsidePlace, OmitEmpty)};
  }
  friend bool operator==(const Path&, const Path&) = default;
};

struct CarryChecks {
  std::string smallHttps, body64KiB, body1MiB, dnsTunnel, egressV4, egressV6, recheck60s, dnsLeak;
  static constexpr std::string_view kJsonName = "CarryChecks";
  static auto JsonFields() {
    using json::Field;
    using json::OmitEmpty;
    return std::tuple{Field("smallHttps", &CarryChecks::smallHttps, OmitEmpty),
                      Field("body64KiB", &CarryChecks::body64KiB, OmitEmpty),
                      Field("body1MiB", &CarryChecks::body1MiB, OmitEmpty),
                      Field("dnsTunnel", &CarryChecks::dnsTunnel, OmitEmpty),
                      Field("egressV4", &CarryChecks::egressV4, OmitEmpty),
                      Field("egressV6", &CarryChecks::egressV6, OmitEmpty),
                      Field("recheck60s", &CarryChecks::recheck60s, OmitEmpty),
                      Field("dnsLeak", &CarryChecks::dnsLeak, OmitEmpty)};
  }
  friend bool operator==(const CarryChecks&, const CarryChecks&) = default;
};

struct ResultRec {
  std::optional<bool> success;
  std::string failureClass;
  int64_t durationMs = 0, firstByteMs = 0;
  std::string carryBytesBucket;
  std::optional<bool> carryProof;
  std::string cancellationClass;
  bool neutral = false;
  int64_t dormantRetryS = 0;
  std::optional<bool> configCharged;
  std::string configVerdict, memoryAction, stageReached, outcome;
  int64_t droppedEvents = 0, clockGapMs = 0, clockSkewS = 0, clockLimitS = 0;
  std::string clockSource;
  int64_t clockAgeS = 0;
  std::string proofKind;
  std::optional<CarryChecks> checks;
  std::string carryLevel, why;
  static constexpr std::string_view kJsonName = "Result";
  static auto JsonFields() {
    using json::Field;
    using json::OmitEmpty;
    return std::tuple{Field("success", &ResultRec::success, OmitEmpty),
                      Field("failureClass", &ResultRec::failureClass, OmitEmpty),
                      Field("durationMs", &ResultRec::durationMs, OmitEmpty),
                      Field("firstByteMs", &ResultRec::firstByteMs, OmitEmpty),
                      Field("carryBytesBucket", &ResultRec::carryBytesBucket, OmitEmpty),
                      Field("carryProof", &ResultRec::carryProof, OmitEmpty),
                      Field("cancellationClass", &ResultRec::cancellationClass, OmitEmpty),
                      Field("neutral", &ResultRec::neutral, OmitEmpty),
                      Field("dormantRetryS", &ResultRec::dormantRetryS, OmitEmpty),
                      Field("configCharged", &ResultRec::configCharged, OmitEmpty),
                      Field("configVerdict", &ResultRec::configVerdict, OmitEmpty),
                      Field("memoryAction", &ResultRec::memoryAction, OmitEmpty),
                      Field("stageReached", &ResultRec::stageReached, OmitEmpty),
                      Field("outcome", &ResultRec::outcome, OmitEmpty),
                      Field("droppedEvents", &ResultRec::droppedEvents, OmitEmpty),
                      Field("clockGapMs", &ResultRec::clockGapMs, OmitEmpty),
                      Field("clockSkewS", &ResultRec::clockSkewS, OmitEmpty),
                      Field("clockLimitS", &ResultRec::clockLimitS, OmitEmpty),
                      Field("clockSource", &ResultRec::clockSource, OmitEmpty),
                      Field("clockAgeS", &ResultRec::clockAgeS, OmitEmpty),
                      Field("proofKind", &ResultRec::proofKind, OmitEmpty),
                      Field("checks", &ResultRec::checks, OmitEmpty),
                      Field("carryLevel", &ResultRec::carryLevel, OmitEmpty),
                      Field("why", &ResultRec::why, OmitEmpty)};
  }
  friend bool operator==(const ResultRec&, const ResultRec&) = default;
};

struct V2 {
  bool ran = false;
  std::string notRunReason;
  int64_t eligible = 0, launched = 0, skipped = 0;
  bool winner = false, fallbackToLadder = false, authoritative = false;
  int64_t cooldownSkipped = 0;
  bool cooldownOtherScope = false;
  int64_t cooldownEntered = 0, neutralCuts = 0;
  std::string lastGoodDoor;
  bool lastGoodHit = false, memoryReordered = false;
  std::string outcome, policySource;
  bool explore = false;
  static constexpr std::string_view kJsonName = "V2";
  static auto JsonFields() {
    using json::Field;
    using json::OmitEmpty;
    return std::tuple{Field("ran", &V2::ran),
                      Field("notRunReason", &V2::notRunReason, OmitEmpty),
                      Field("eligible", &V2::eligible, OmitEmpty),
                      Field("launched", &V2::launched, OmitEmpty),
                      Field("skipped", &V2::skipped, OmitEmpty),
                      Field("winner", &V2::winner),
                      Field("fallbackToLadder", &V2::fallbackToLadder, OmitEmpty),
                      Field("authoritative", &V2::authoritative, OmitEmpty),
                      Field("cooldownSkipped", &V2::cooldownSkipped, OmitEmpty),
                      Field("cooldownOtherScope", &V2::cooldownOtherScope, OmitEmpty),
                      Field("cooldownEntered", &V2::cooldownEntered, OmitEmpty),
                      Field("neutralCuts", &V2::neutralCuts, OmitEmpty),
                      Field("lastGoodDoor", &V2::lastGoodDoor, OmitEmpty),
                      Field("lastGoodHit", &V2::lastGoodHit, OmitEmpty),
                      Field("memoryReordered", &V2::memoryReordered, OmitEmpty),
                      Field("outcome", &V2::outcome, OmitEmpty),
                      Field("policySource", &V2::policySource, OmitEmpty),
                      Field("explore", &V2::explore, OmitEmpty)};
  }
  friend bool operator==(const V2&, const V2&) = default;
};

struct Trial {
  uint64_t revision = 0;
  std::string state;
  int64_t reachedDoors = 0;
  bool contentEvidence = false, charged = false;
  std::string kind, result;
  bool ended = false;
  static constexpr std::string_view kJsonName = "Trial";
  static auto JsonFields() {
    using json::Field;
    using json::OmitEmpty;
    return std::tuple{Field("revision", &Trial::revision, OmitEmpty),
                      Field("state", &Trial::state, OmitEmpty),
                      Field("reachedDoors", &Trial::reachedDoors),
                      Field("contentEvidence", &Trial::contentEvidence),
                      Field("charged", &Trial::charged),
                      Field("kind", &Trial::kind, OmitEmpty),
                      Field("result", &Trial::result, OmitEmpty),
                      Field("ended", &Trial::ended, OmitEmpty)};
  }
  friend bool operator==(const Trial&, const Trial&) = default;
};

struct Event {
  int64_t schemaVersion = 0;
  std::string attemptId;
  int64_t eventSeq = 0, elapsedMs = 0;
  std::string wallTimeCoarse, stage, origin;
  std::optional<Header> header;
  std::optional<Network> network;
  std::optional<Config> config;
  std::optional<Path> path;
  std::optional<ResultRec> result;
  std::optional<V2> v2;
  std::optional<Trial> trial;
  std::string detail;
  int64_t elapsedWallMs = 0;
  std::string elapsedSource;
  int64_t t = 0, m = 0;
  static constexpr std::string_view kJsonName = "Event";
  static auto JsonFields() {
    using json::Field;
    using json::OmitEmpty;
    return std::tuple{Field("schemaVersion", &Event::schemaVersion),
                      Field("attemptId", &Event::attemptId),
                      Field("eventSeq", &Event::eventSeq),
                      Field("elapsedMs", &Event::elapsedMs),
                      Field("wallTimeCoarse", &Event::wallTimeCoarse),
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
                      Field("elapsedWallMs", &Event::elapsedWallMs, OmitEmpty),
                      Field("elapsedSource", &Event::elapsedSource, OmitEmpty),
                      Field("t", &Event::t, OmitEmpty),
                      Field("m", &Event::m, OmitEmpty)};
  }
  friend bool operator==(const Event&, const Event&) = default;
};

// A privacy-scan finding: the JSON path of the value and the rule it tripped.
struct Finding {
  std::string Path, Rule;
  std::string String() const { return Path + ": " + Rule; }
  static constexpr std::string_view kJsonName = "Finding";
  static auto JsonFields() {
    using json::Field;
    return std::tuple{Field("path", &Finding::Path), Field("rule", &Finding::Rule)};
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
int detailCount(std::string_view detail, std::string_view key);
bool detailHas(std::string_view detail, std::string_view word);

}  // namespace numir::diagjournal
