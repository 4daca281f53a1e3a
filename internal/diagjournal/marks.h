// Path marks and the carry rules they share with the fingerprint: which carry proof
// shows that ordinary traffic flows, the carry level of an event, and the remembered
// paths of the last committed connection and the last proven carry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/json_codec.h"
#include "internal/diagjournal/event.h"

namespace numir::diagjournal {

struct PathMark {
  std::string wall_time_coarse, attempt_id;
  int64_t elapsed_ms = 0, elapsed_wall_ms = 0;
  std::string elapsed_source, proof_kind, carry_level, door_id, region, transport_family;
  int64_t candidate_index = 0;
  std::string candidate_source;
  uint64_t config_revision = 0, config_generation = 0;
  std::string doc_digest;
  int64_t network_changes_before = 0, since_network_change_ms = 0, since_network_change_wall_ms = 0;

  // Moves the times to the wall-clock scale, labelled label.
  void onWallScale(std::string_view label);

  static constexpr std::string_view kJsonName = "PathMark";
  static auto JsonFields() {
    using json::Field;
    using json::OmitEmpty;
    return std::tuple{Field("wallTimeCoarse", &PathMark::wall_time_coarse, OmitEmpty),
                      Field("attemptId", &PathMark::attempt_id, OmitEmpty),
                      Field("elapsedMs", &PathMark::elapsed_ms, OmitEmpty),
                      Field("elapsedWallMs", &PathMark::elapsed_wall_ms, OmitEmpty),
                      Field("elapsedSource", &PathMark::elapsed_source, OmitEmpty),
                      Field("proofKind", &PathMark::proof_kind, OmitEmpty),
                      Field("carryLevel", &PathMark::carry_level, OmitEmpty),
                      Field("doorId", &PathMark::door_id, OmitEmpty),
                      Field("region", &PathMark::region, OmitEmpty),
                      Field("transportFamily", &PathMark::transport_family, OmitEmpty),
                      Field("candidateIndex", &PathMark::candidate_index),
                      Field("candidateSource", &PathMark::candidate_source, OmitEmpty),
                      Field("configRevision", &PathMark::config_revision, OmitEmpty),
                      Field("configGeneration", &PathMark::config_generation, OmitEmpty),
                      Field("docDigest", &PathMark::doc_digest, OmitEmpty),
                      Field("networkChangesBefore", &PathMark::network_changes_before, OmitEmpty),
                      Field("sinceNetworkChangeMs", &PathMark::since_network_change_ms, OmitEmpty),
                      Field("sinceNetworkChangeWallMs", &PathMark::since_network_change_wall_ms, OmitEmpty)};
  }
  friend bool operator==(const PathMark&, const PathMark&) = default;
};

inline constexpr std::string_view kMarksClock = "boot_monotonic";

struct Marks {
  std::optional<PathMark> last_committed, last_proven_carry;
  std::string clock;

  // A file written before the clock was recorded: its times move to the wall scale.
  void relabelLegacy();

  static constexpr std::string_view kJsonName = "Marks";
  static auto JsonFields() {
    using json::Field;
    using json::OmitEmpty;
    return std::tuple{Field("lastCommitted", &Marks::last_committed, OmitEmpty),
                      Field("lastProvenCarry", &Marks::last_proven_carry, OmitEmpty),
                      Field("clock", &Marks::clock, OmitEmpty)};
  }
  friend bool operator==(const Marks&, const Marks&) = default;
};

bool CarryCapableKind(std::string_view kind);
bool RaceKind(std::string_view kind);
bool SmallHTTPSKind(std::string_view kind);
bool FullCarryKind(std::string_view kind);
bool KnownProofKind(std::string_view kind);

// Copies every non-empty check of other over into.
void merge(CarryChecks& into, const std::optional<CarryChecks>& other);

bool carried(const Event& e);
bool OperationalCarry(const Event& e);
inline bool provenCarry(const Event& e) { return OperationalCarry(e); }
std::string carryLevelOf(const Event& e);
void stampCarryLevel(Event& e);
void clearCarryLevel(Event& e);

PathMark markOf(const Event& e);
std::optional<PathMark> sanitizePathMark(const std::optional<PathMark>& mark);

struct FullCarryCompleteness {
  bool complete = false;
  std::vector<std::string> missing;
};
FullCarryCompleteness FullCarryRequired(const std::optional<CarryChecks>& checks);

}  // namespace numir::diagjournal
