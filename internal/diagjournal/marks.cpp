#include "internal/diagjournal/marks.h"

#include <algorithm>
#include <array>

#include "internal/diagjournal/sanitize.h"

namespace numir::diagjournal {

namespace {

template <size_t N>
bool OneOf(const std::array<std::string_view, N>& set, std::string_view s) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

constexpr std::array<std::string_view, 9> kCarryCapable = {
    "probe_64k",   "v2_fast_proof", "v2_sustain",     "watch_carry",      "first_carry",
    "trial_proof", "win_fast_64k",  "win_full_carry", "mobile_full_carry"};
constexpr std::array<std::string_view, 2> kRace = {"v2_fast_proof", "v2_sustain"};
constexpr std::array<std::string_view, 5> kSmallHTTPS = {"probe_64k", "watch_carry", "first_carry", "trial_proof",
                                                         "mobile_full_carry"};
constexpr std::array<std::string_view, 2> kFullCarry = {"win_full_carry", "mobile_full_carry"};
constexpr std::array<std::string_view, 6> kFamilies = {"xray", "xhttp", "awg", "ntls", "web", "other"};
constexpr std::array<std::string_view, 5> kSources = {"v2", "ladder", "recovery", "last-good", "standby"};
constexpr std::array<std::string_view, 3> kElapsedSources = {"wall_no_monotonic", "wall_other_boot", "wall_legacy"};
constexpr std::array<std::string_view, 3> kLevels = {"none", "operational", "full"};

bool Digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}Z$"
bool CoarseShape(std::string_view s) {
  return s.size() == 17 && Digits(s.substr(0, 4)) && s[4] == '-' && Digits(s.substr(5, 2)) && s[7] == '-' &&
         Digits(s.substr(8, 2)) && s[10] == 'T' && Digits(s.substr(11, 2)) && s[13] == ':' &&
         Digits(s.substr(14, 2)) && s[16] == 'Z';
}

bool HexDigest(std::string_view s) {
  return s.size() == 16 &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

int64_t ClampWeek(int64_t v) { return std::clamp<int64_t>(v, 0, kSevenDaysMs); }

}  // namespace

bool CarryCapableKind(std::string_view kind) { return OneOf(kCarryCapable, kind); }
bool RaceKind(std::string_view kind) { return OneOf(kRace, kind); }
bool SmallHTTPSKind(std::string_view kind) { return OneOf(kSmallHTTPS, kind); }
bool FullCarryKind(std::string_view kind) { return OneOf(kFullCarry, kind); }
bool KnownProofKind(std::string_view kind) {
  const auto& all = ProofKinds();
  return std::find(all.begin(), all.end(), kind) != all.end();
}

void merge(CarryChecks& into, const std::optional<CarryChecks>& other) {
  if (!other) return;
  auto take = [](std::string& dst, const std::string& src) {
    if (!src.empty()) dst = src;
  };
  take(into.smallHttps, other->smallHttps);
  take(into.body64KiB, other->body64KiB);
  take(into.body1MiB, other->body1MiB);
  take(into.dnsTunnel, other->dnsTunnel);
  take(into.egressV4, other->egressV4);
  take(into.egressV6, other->egressV6);
  take(into.recheck60s, other->recheck60s);
  take(into.dnsLeak, other->dnsLeak);
}

bool carried(const Event& e) {
  if (e.stage != "CARRY_PROOF" || !e.result) return false;
  const ResultRec& r = *e.result;
  return !r.neutral && r.carryProof.value_or(false) && r.success.value_or(true);
}

bool OperationalCarry(const Event& e) {
  if (!carried(e)) return false;
  const std::string& kind = e.result->proofKind;
  if (!CarryCapableKind(kind) || RaceKind(kind)) return false;
  if (SmallHTTPSKind(kind)) {
    const auto& checks = e.result->checks;
    if (!checks || checks->smallHttps != "PASS") return false;
    if ((kind == "trial_proof" || kind == "probe_64k") && checks->dnsTunnel != "PASS") return false;
  }
  return true;
}

std::string carryLevelOf(const Event& e) {
  if (e.stage != "CARRY_PROOF" || !e.result) return "";
  return OperationalCarry(e) ? "operational" : "none";
}

void stampCarryLevel(Event& e) {
  if (e.result) e.result->carryLevel = carryLevelOf(e);
}

void clearCarryLevel(Event& e) {
  if (e.result) e.result->carryLevel.clear();
}

PathMark markOf(const Event& e) {
  PathMark m;
  m.wallTimeCoarse = e.wallTimeCoarse;
  m.attemptId = e.attemptId;
  m.elapsedMs = e.elapsedMs;
  m.elapsedWallMs = e.elapsedWallMs;
  m.elapsedSource = e.elapsedSource;
  if (e.result) {
    m.proofKind = e.result->proofKind;
    m.carryLevel = carryLevelOf(e);
  }
  if (e.path) {
    m.doorId = e.path->doorId;
    m.region = e.path->region;
    m.transportFamily = e.path->transportFamily;
    m.candidateIndex = e.path->candidateIndex;
    m.candidateSource = e.path->candidateSource;
  }
  return m;
}

void PathMark::onWallScale(std::string_view label) {
  if (elapsedMs != 0) elapsedWallMs = elapsedMs;
  if (sinceNetworkChangeMs != 0) sinceNetworkChangeWallMs = sinceNetworkChangeMs;
  elapsedMs = 0;
  sinceNetworkChangeMs = 0;
  elapsedSource = std::string(label);
}

std::optional<PathMark> sanitizePathMark(const std::optional<PathMark>& in) {
  if (!in) return std::nullopt;
  PathMark m = *in;
  if (!CoarseShape(m.wallTimeCoarse)) m.wallTimeCoarse.clear();
  if (!ValidAttemptID(m.attemptId)) m.attemptId.clear();
  m.elapsedMs = ClampWeek(m.elapsedMs);
  m.elapsedWallMs = ClampWeek(m.elapsedWallMs);
  m.sinceNetworkChangeMs = ClampWeek(m.sinceNetworkChangeMs);
  m.sinceNetworkChangeWallMs = ClampWeek(m.sinceNetworkChangeWallMs);
  if (!OneOf(kElapsedSources, m.elapsedSource)) m.elapsedSource.clear();
  if (!KnownProofKind(m.proofKind)) m.proofKind.clear();
  if (!OneOf(kLevels, m.carryLevel)) m.carryLevel.clear();
  if (!OneOf(kFamilies, m.transportFamily)) m.transportFamily.clear();
  if (!OneOf(kSources, m.candidateSource)) m.candidateSource.clear();
  m.doorId = passesDoor(m.doorId);
  std::string region = m.region;
  for (char& c : region) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  const bool twoLetters = region.size() == 2 && std::all_of(region.begin(), region.end(), [](char c) {
                            return c >= 'a' && c <= 'z';
                          });
  m.region = twoLetters ? region : "";
  if (m.candidateIndex < 0 || m.candidateIndex > 1000) m.candidateIndex = 0;
  if (m.networkChangesBefore < 0 || m.networkChangesBefore > 10000) m.networkChangesBefore = 0;
  if (!HexDigest(m.docDigest)) m.docDigest.clear();
  if (m.wallTimeCoarse.empty() && m.doorId.empty() && m.transportFamily.empty()) return std::nullopt;
  return m;
}

void Marks::relabelLegacy() {
  if (clock != kMarksClock) {
    for (auto* m : {&lastCommitted, &lastProvenCarry}) {
      if (*m && (*m)->elapsedSource.empty()) (*m)->onWallScale("wall_legacy");
    }
  }
  clock = std::string(kMarksClock);
}

FullCarryCompleteness FullCarryRequired(const std::optional<CarryChecks>& checks) {
  if (!checks) return {false, {"checks"}};
  const std::pair<std::string_view, const std::string*> order[] = {
      {"smallHttps", &checks->smallHttps}, {"body64KiB", &checks->body64KiB}, {"body1MiB", &checks->body1MiB},
      {"dnsTunnel", &checks->dnsTunnel},   {"egressV4", &checks->egressV4},   {"egressV6", &checks->egressV6},
      {"dnsLeak", &checks->dnsLeak},       {"recheck60s", &checks->recheck60s}};
  FullCarryCompleteness out;
  for (const auto& [key, value] : order) {
    const bool pass = *value == "PASS" || (key == "egressV6" && *value == "CUT_OFF");
    if (!pass) out.missing.emplace_back(key);
  }
  out.complete = out.missing.empty();
  return out;
}

}  // namespace numir::diagjournal
