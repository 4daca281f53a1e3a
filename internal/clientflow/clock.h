// The device clock: witnesses of this device's clock (doors' stated times, door
// certificates not yet valid, configurations starting after it), their verdict, and
// clock.json, where the judgement is kept.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/http.h"
#include "internal/base/json_codec.h"
#include "internal/base/time.h"

namespace numir::clientflow {

inline constexpr std::string_view kClockFile = "clock.json";
inline constexpr int64_t kClockLimitS = 300;
inline constexpr int kClockAgreement = 2;
inline constexpr int64_t kWitnessHorizonS = 86400;
inline constexpr int64_t kRewriteSkewS = 30;
inline constexpr int64_t kRewriteAgeS = 3600;
inline constexpr size_t kWitnessesKept = 8;
inline constexpr size_t kClockFileMax = 4096;
// Another door's witness younger than this makes a second one unnecessary.
inline constexpr int64_t kSecondWitnessHorizonS = 3600;

struct ClockWitness {
  std::string Door;                  // "door"
  int64_t SkewS = 0;                 // "skewS": this device minus the door
  int64_t At = 0;                    // "at": Unix seconds
  std::optional<int64_t> BodySkewS;  // "bodySkewS"
  bool Disagree = false;             // "disagree"
  bool Cert = false;                 // "cert"

  bool operator==(const ClockWitness&) const = default;
  static constexpr std::string_view kJsonName = "ClockWitness";
  static auto JsonFields() {
    using base::json::Field;
    using base::json::OmitEmpty;
    return std::tuple{Field("door", &ClockWitness::Door),
                      Field("skewS", &ClockWitness::SkewS),
                      Field("at", &ClockWitness::At),
                      Field("bodySkewS", &ClockWitness::BodySkewS, OmitEmpty),
                      Field("disagree", &ClockWitness::Disagree, OmitEmpty),
                      Field("cert", &ClockWitness::Cert, OmitEmpty)};
  }
};

struct ClockState {
  int64_t SkewS = 0;                // "skewS"
  bool Bad = false;                 // "bad"
  int64_t At = 0;                   // "at"
  std::string Source;               // "source"
  int64_t LimitS = 0;               // "limitS"
  std::vector<ClockWitness> Doors;  // "doors", newest first

  bool operator==(const ClockState&) const = default;
  static constexpr std::string_view kJsonName = "ClockState";
  static auto JsonFields() {
    using base::json::Field;
    return std::tuple{Field("skewS", &ClockState::SkewS),   Field("bad", &ClockState::Bad),
                      Field("at", &ClockState::At),         Field("source", &ClockState::Source),
                      Field("limitS", &ClockState::LimitS), Field("doors", &ClockState::Doors, base::json::OmitEmpty)};
  }
};

// What noteDoorClock measured.
struct DoorClockNote {
  bool measured = false;
  int64_t skew = 0;
  bool off = false;
};

// The witnesses of the 24 h before t (later ones stay), in their order.
std::vector<ClockWitness> clockWitnessesAt(const std::vector<ClockWitness>& w, base::Time t);
// Bad when two witnesses newer than the last good one put the clock off in one direction.
bool clockVerdict(const std::vector<ClockWitness>& w, base::Time t);

// The Date header's instant in UTC; zero when missing or unparsable.
base::Time httpDate(const base::http::Header& header);
// The package's Date reader, replaceable by tests; httpDate unless replaced.
using DateReader = std::function<base::Time(const base::http::Header&)>;
void SetDateReader(DateReader reader);  // an empty reader restores httpDate
base::Time readDate(const base::http::Header& header);

// A JSON string holding an RFC 3339 instant, in UTC; zero otherwise.
base::Time parseServerTime(std::string_view raw);

// Test seam: called after a set-back record was judged and before it is dropped.
void SetClockSetBackHookForTesting(std::function<void()> hook);

}  // namespace numir::clientflow
