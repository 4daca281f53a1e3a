// Door-set refresh: asks its channels in turn for the current door set, verifies and
// adopts the first good one into the door state (in memory only), falls back to the held
// set, the last good set and the built-in emergency set, and says when to refresh next.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/base/json_codec.h"
#include "internal/base/json_time.h"
#include "internal/base/time.h"
#include "internal/deadline/deadline.h"
#include "internal/door/door.h"
#include "internal/lineage/lineage.h"
#include "internal/signing/signing.h"

namespace numir::doorsync {

// Where a status's doors come from.
using Source = std::string;
inline constexpr std::string_view SourceFresh = "fresh";
inline constexpr std::string_view SourceStored = "stored";
inline constexpr std::string_view SourceLastGood = "last-good";
inline constexpr std::string_view SourceEmbedded = "embedded";
inline constexpr std::string_view SourceExhausted = "exhausted";

// One way of asking for the door set.
class Channel {
 public:
  virtual ~Channel() = default;
  // The doors this channel may ask, in order; empty when it has nothing to ask.
  virtual std::vector<door::Door> Doors(const door::State& state, base::Time now) = 0;
  // The set as one door serves it, unverified.
  virtual base::Result<door::Set> Get(const base::Context& ctx, const door::Door& through) = 0;
  virtual std::string Name() const = 0;
};

struct DoorOutcome {
  std::string DoorID;     // "doorId"
  std::string Key;        // "key"
  bool OK = false;        // "ok"
  std::string Err;        // "err", optional
  base::Duration Latency;  // "latency"

  bool operator==(const DoorOutcome&) const = default;
  static constexpr std::string_view kJsonName = "DoorOutcome";
  static auto JsonFields() {
    using base::json::Field;
    return std::tuple{Field("doorId", &DoorOutcome::DoorID), Field("key", &DoorOutcome::Key),
                      Field("ok", &DoorOutcome::OK), Field("err", &DoorOutcome::Err, base::json::OmitEmpty),
                      Field("latency", &DoorOutcome::Latency)};
  }
};

struct Status {
  doorsync::Source Source;              // "source"
  std::string Channel;                  // "channel", optional
  uint64_t Revision = 0;                // "revision"
  deadline::State State;                // "state"
  int Doors = 0;                        // "doors"
  int Independent = 0;                  // "independent"
  base::Time RefreshAfter;              // "refreshAfter"
  base::Time SurvivalUntil;             // "survivalUntil"
  base::Time NextAttempt;               // "nextAttempt"
  int Failures = 0;                     // "failures"
  std::vector<DoorOutcome> Attempted;   // "attempted", optional
  std::string LastError;                // "lastError", optional
  std::vector<std::string> Notes;       // "notes", optional

  bool Healthy() const { return Source != SourceExhausted; }
  std::string String() const;

  bool operator==(const Status&) const = default;
  static constexpr std::string_view kJsonName = "Status";
  static auto JsonFields() {
    using base::json::Field;
    using base::json::OmitEmpty;
    return std::tuple{Field("source", &Status::Source),
                      Field("channel", &Status::Channel, OmitEmpty),
                      Field("revision", &Status::Revision),
                      Field("state", &Status::State),
                      Field("doors", &Status::Doors),
                      Field("independent", &Status::Independent),
                      Field("refreshAfter", &Status::RefreshAfter),
                      Field("survivalUntil", &Status::SurvivalUntil),
                      Field("nextAttempt", &Status::NextAttempt),
                      Field("failures", &Status::Failures),
                      Field("attempted", &Status::Attempted, OmitEmpty),
                      Field("lastError", &Status::LastError, OmitEmpty),
                      Field("notes", &Status::Notes, OmitEmpty)};
  }
};

struct Syncer {
  std::vector<std::shared_ptr<Channel>> Channels;  // asked in this order
  const signing::TrustStore* Trust = nullptr;     // absent: every set is refused
  lineage::Verifier VerifyTransition;
  std::function<std::optional<door::Set>()> Emergency;
  std::string JitterKey;  // the device's client id

  // One refresh pass; changes the state in memory (adoption, proofs, last good), never
  // saves it, never fails.
  Status Sync(const base::Context& ctx, door::State& state, base::Time now) const;
  // The status of the held state without asking anyone.
  Status Describe(const door::State& state, int failures, base::Time next_attempt, base::Time now) const;

 private:
  void Finish(Status& s, const door::State& state, base::Time now) const;
};

// When the next refresh is due; state may be absent.
base::Time DueAt(const door::State* state, int failures, std::string_view jitter_key, base::Time last,
                 base::Time now);

// The per-device spread in [-0.25, 0.25) for a key and a count.
double jitterFor(std::string_view key, int n);
// The delay after n consecutive failures, jittered, at least one second.
base::Duration backoff(int n, bool expired, std::string_view key);

}  // namespace numir::doorsync
