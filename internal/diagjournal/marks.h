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
  std::string wallTimeCoarse, attemptId;
  int64_t elapsedMs = 0, elapsedWallMs = 0;
  std::string elapsedSource, proofKind, carryLevel, doorId, region, transportFamily;
  int64_t candidateIndex = 0;
  std::string candidateSource;
  uint64_t configRevision = 0, configGeneration = 0;
  std::string docDigest;
  int64_t networkChangesBefore = 0, sinceNetworkChangeMs = 0, sinceNetworkChangeWallMs = 0;

  // Moves the times to the wall-clock scale, labelled label.
  void onWallScale(std::string_view label);

  static constexpr std::string_view kJsonName = "PathMark";
  static auto JsonFields() {
    using json::Field;
    using json::OmitEmpty;
    return std::tuple{Field("wallTimeCoarse", &PathMark::wallTimeCoarse, OmitEmpty),
                      Field("attemptId", &PathMark::attemptId, OmitEmpty),
                      Field("elapsedMs", &PathMark::elapsedMs, OmitEmpty),
                      Field("elapsedWallMs", &PathMark::elapsedWallMs, OmitEmpty),
                      Field("elapsedSource", &PathMark::elapsedSource, OmitEmpty),
                      Field("proofKind", &PathMark::proofKind, OmitEmpty),
                      Field("carryLevel", &PathMark::carryLevel, OmitEmpty),
                      Field("doorId", &PathMark::doorId, OmitEmpty),
                      Field("region", &PathMark::region, OmitEmpty),
                      Field("transportFamily", &PathMark::transportFamily, OmitEmpty),
                      Field("candidateIndex", &PathMark::candidateIndex),
                      Field("candidateSource", &PathMark::candidateSource, OmitEmpty),
                      Field("configRevision", &PathMark::configRevision, OmitEmpty),
                      Field("configGeneration", &PathMark::configGeneration, OmitEmpty),
                      Field("docDigest", &PathMark::docDigest, OmitEmpty),
                      Field("networkChangesBefore", &PathMark::networkChangesBefore, OmitEmpty),
                      Field("sinceNetworkChangeMs", &PathMark::sinceNetworkChangeMs, OmitEmpty),
                      Field("sinceNetworkChangeWallMs", &PathMark::sinceNetworkChangeWallMs, OmitEmpty)};
  }
  friend bool operator==(const PathMark&, const PathMark&) = default;
};

inline constexpr std::string_view kMarksClock = "boot_monotonic";

struct Marks {
  std::optional<PathMark> lastCommitted, lastProvenCarry;
  std::string clock;

  // A file written before the clock was recorded: its times move to the wall scale.
  void relabelLegacy();

  static constexpr std::string_view kJsonName = "Marks";
  static auto JsonFields() {
    using json::Field;
    using json::OmitEmpty;
    return std::tuple{Field("lastCommitted", &Marks::lastCommitted, OmitEmpty),
                      Field("lastProvenCarry", &Marks::lastProvenCarry, OmitEmpty),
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
