#include "internal/diagjournal/marks.h"

#include <algorithm>
#include <array>

#include "internal/base/ascii.h"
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
  take(into.small_https, other->small_https);
  take(into.body_64kib, other->body_64kib);
  take(into.body_1mib, other->body_1mib);
  take(into.dns_tunnel, other->dns_tunnel);
  take(into.egress_v4, other->egress_v4);
  take(into.egress_v6, other->egress_v6);
  take(into.recheck60s, other->recheck60s);
  take(into.dns_leak, other->dns_leak);
}

bool carried(const Event& e) {
  if (e.stage != "CARRY_PROOF" || !e.result) return false;
  const ResultRec& r = *e.result;
  return !r.neutral && r.carry_proof.value_or(false) && r.success.value_or(true);
}

bool OperationalCarry(const Event& e) {
  if (!carried(e)) return false;
  const std::string& kind = e.result->proof_kind;
  if (!CarryCapableKind(kind) || RaceKind(kind)) return false;
  if (SmallHTTPSKind(kind)) {
    const auto& checks = e.result->checks;
    if (!checks || checks->small_https != "PASS") return false;
    if ((kind == "trial_proof" || kind == "probe_64k") && checks->dns_tunnel != "PASS") return false;
  }
  return true;
}

std::string carryLevelOf(const Event& e) {
  if (e.stage != "CARRY_PROOF" || !e.result) return "";
  return OperationalCarry(e) ? "operational" : "none";
}

void stampCarryLevel(Event& e) {
  if (e.result) e.result->carry_level = carryLevelOf(e);
}

void clearCarryLevel(Event& e) {
  if (e.result) e.result->carry_level.clear();
}

PathMark markOf(const Event& e) {
  PathMark m;
  m.wall_time_coarse = e.wall_time_coarse;
  m.attempt_id = e.attempt_id;
  m.elapsed_ms = e.elapsed_ms;
  m.elapsed_wall_ms = e.elapsed_wall_ms;
  m.elapsed_source = e.elapsed_source;
  if (e.result) {
    m.proof_kind = e.result->proof_kind;
    m.carry_level = carryLevelOf(e);
  }
  if (e.path) {
    m.door_id = e.path->door_id;
    m.region = e.path->region;
    m.transport_family = e.path->transport_family;
    m.candidate_index = e.path->candidate_index;
    m.candidate_source = e.path->candidate_source;
  }
  return m;
}

void PathMark::onWallScale(std::string_view label) {
  if (elapsed_ms != 0) elapsed_wall_ms = elapsed_ms;
  if (since_network_change_ms != 0) since_network_change_wall_ms = since_network_change_ms;
  elapsed_ms = 0;
  since_network_change_ms = 0;
  elapsed_source = std::string(label);
}

std::optional<PathMark> sanitizePathMark(const std::optional<PathMark>& in) {
  if (!in) return std::nullopt;
  PathMark m = *in;
  if (!CoarseShape(m.wall_time_coarse)) m.wall_time_coarse.clear();
  if (!ValidAttemptID(m.attempt_id)) m.attempt_id.clear();
  m.elapsed_ms = ClampWeek(m.elapsed_ms);
  m.elapsed_wall_ms = ClampWeek(m.elapsed_wall_ms);
  m.since_network_change_ms = ClampWeek(m.since_network_change_ms);
  m.since_network_change_wall_ms = ClampWeek(m.since_network_change_wall_ms);
  if (!OneOf(kElapsedSources, m.elapsed_source)) m.elapsed_source.clear();
  if (!KnownProofKind(m.proof_kind)) m.proof_kind.clear();
  if (!OneOf(kLevels, m.carry_level)) m.carry_level.clear();
  if (!OneOf(kFamilies, m.transport_family)) m.transport_family.clear();
  if (!OneOf(kSources, m.candidate_source)) m.candidate_source.clear();
  m.door_id = passesDoor(m.door_id);
  const std::string region = base::LowerASCII(m.region);
  const bool twoLetters = region.size() == 2 && std::all_of(region.begin(), region.end(), [](char c) {
                            return c >= 'a' && c <= 'z';
                          });
  m.region = twoLetters ? region : "";
  if (m.candidate_index < 0 || m.candidate_index > 1000) m.candidate_index = 0;
  if (m.network_changes_before < 0 || m.network_changes_before > 10000) m.network_changes_before = 0;
  if (!HexDigest(m.doc_digest)) m.doc_digest.clear();
  if (m.wall_time_coarse.empty() && m.door_id.empty() && m.transport_family.empty()) return std::nullopt;
  return m;
}

void Marks::relabelLegacy() {
  if (clock != kMarksClock) {
    for (auto* m : {&last_committed, &last_proven_carry}) {
      if (*m && (*m)->elapsed_source.empty()) (*m)->onWallScale("wall_legacy");
    }
  }
  clock = std::string(kMarksClock);
}

FullCarryCompleteness FullCarryRequired(const std::optional<CarryChecks>& checks) {
  if (!checks) return {false, {"checks"}};
  const std::pair<std::string_view, const std::string*> order[] = {
      {"smallHttps", &checks->small_https}, {"body64KiB", &checks->body_64kib}, {"body1MiB", &checks->body_1mib},
      {"dnsTunnel", &checks->dns_tunnel},   {"egressV4", &checks->egress_v4},   {"egressV6", &checks->egress_v6},
      {"dnsLeak", &checks->dns_leak},       {"recheck60s", &checks->recheck60s}};
  FullCarryCompleteness out;
  for (const auto& [key, value] : order) {
    const bool pass = *value == "PASS" || (key == "egressV6" && *value == "CUT_OFF");
    if (!pass) out.missing.emplace_back(key);
  }
  out.complete = out.missing.empty();
  return out;
}

}  // namespace numir::diagjournal
