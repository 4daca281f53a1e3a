// Per-network path verdict memory: what earlier walks learned about the ways to reach
// the fleet on each network (dead or alive profiles and underlays, held rungs, the last
// known good rung, when every profile was refuted), aged by time and persisted as one
// small JSON document. One mutex guards each memory for the whole of every operation;
// View hands out a self-contained copy.
//
// All times inside are signed milliseconds since 1970-01-01 UTC.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/json_codec.h"
#include "internal/base/time.h"

namespace numir::pathplan {

inline constexpr int64_t kFutureSlackMs = 5000;
inline constexpr int64_t kDeadTTLMs = 300000;
inline constexpr int64_t kDeadTTLRank10Ms = 60000;
inline constexpr int64_t kAliveTTLMs = 1800000;
inline constexpr int64_t kLKGTTLMs = 1800000;
inline constexpr int64_t kRestrictedWindowMs = 30000;
inline constexpr int64_t kPruneOtherTTLMs = 300000;
inline constexpr int64_t kHorizonMs = 86400000;
inline constexpr size_t kNetworkCap = 16;

struct Verdict {
  std::string State;  // "dead" or "alive"; other words are kept and ignored
  std::vector<std::string> Doors;
  int64_t At = 0;
  std::string Epoch;

  static constexpr std::string_view kJsonName = "verdict";
  static auto JsonFields() {
    using base::json::Field;
    using base::json::OmitEmpty;
    return std::tuple{Field("state", &Verdict::State), Field("doors", &Verdict::Doors, OmitEmpty),
                      Field("at", &Verdict::At), Field("epoch", &Verdict::Epoch, OmitEmpty)};
  }
  bool operator==(const Verdict&) const = default;
};

struct Hold {
  int64_t N = 0;
  int64_t Until = 0;
  int64_t LastFail = 0;
  std::string Why;
  std::string Epoch;
  std::vector<int64_t> Recent;
  int64_t RecheckUntil = 0;

  static constexpr std::string_view kJsonName = "hold";
  static auto JsonFields() {
    using base::json::Field;
    using base::json::OmitEmpty;
    return std::tuple{Field("n", &Hold::N), Field("until", &Hold::Until),
                      Field("lastFail", &Hold::LastFail), Field("why", &Hold::Why, OmitEmpty),
                      Field("epoch", &Hold::Epoch, OmitEmpty),
                      Field("recent", &Hold::Recent, OmitEmpty),
                      Field("recheckUntil", &Hold::RecheckUntil, OmitEmpty)};
  }
  bool operator==(const Hold&) const = default;
};

struct NetMem {
  int64_t Seen = 0;
  std::string Epoch;
  std::map<std::string, Verdict> Verdicts;
  std::map<std::string, Hold> Holds;
  std::string LKG;
  int64_t LKGAt = 0;
  std::string LKGEpoch;
  int64_t Restricted = 0;
  std::string RestrictedEpoch;

  static constexpr std::string_view kJsonName = "netMem";
  static auto JsonFields() {
    using base::json::Field;
    using base::json::OmitEmpty;
    return std::tuple{Field("seen", &NetMem::Seen), Field("epoch", &NetMem::Epoch, OmitEmpty),
                      Field("verdicts", &NetMem::Verdicts, OmitEmpty),
                      Field("holds", &NetMem::Holds, OmitEmpty), Field("lkg", &NetMem::LKG, OmitEmpty),
                      Field("lkgAt", &NetMem::LKGAt, OmitEmpty),
                      Field("lkgEpoch", &NetMem::LKGEpoch, OmitEmpty),
                      Field("restricted", &NetMem::Restricted, OmitEmpty),
                      Field("restrictedEpoch", &NetMem::RestrictedEpoch, OmitEmpty)};
  }
  bool operator==(const NetMem&) const = default;
};

struct HoldView {
  int64_t Until = 0;
  int64_t LastFail = 0;
  int64_t N = 0;
  std::string Why;
  std::string Epoch;
  std::vector<int64_t> Recent;
  int64_t RecheckUntil = 0;
  bool operator==(const HoldView&) const = default;
};

struct NetView {
  std::string Key;
  std::string Epoch;
  std::map<std::string, bool> Dead;  // true only for a verdict of the asked, non-empty epoch
  std::map<std::string, int64_t> DeadAt;
  std::set<std::string> Alive;
  std::map<std::string, HoldView> Holds;  // by rung id
  std::string LKG;
  int64_t LKGAt = 0;
  std::string LKGEpoch;
  bool RestrictedRecent = false;
  bool operator==(const NetView&) const = default;
};

class Memory {
 public:
  explicit Memory(std::string salt = "") : salt_(std::move(salt)) {}
  Memory(const Memory&) = delete;
  Memory& operator=(const Memory&) = delete;

  // A copy of what the memory holds of one network, filtered by age and epoch. Changes
  // nothing, not even the network's "seen".
  NetView View(std::string_view key, std::string_view epoch, base::Time now) const;
  // Deletes the holds of the given rung ids; returns how many it deleted.
  int Forgive(std::string_view key, const std::vector<std::string>& rung_ids, base::Time now);
  // Records that every profile was refuted on the network now.
  void Restricted(std::string_view key, std::string_view epoch, base::Time now);
  // Ages the whole memory.
  void Prune(base::Time now);
  // Whether the memory changed since the last call; clears the flag.
  bool Dirty();
  // Sets the flag again, for an owner whose save of the changes failed.
  void MarkDirty();
  // The persisted document: compact, map keys in byte order, no final newline.
  std::string Marshal() const;
  // Replaces the whole memory from a document; a document that cannot be used (not JSON,
  // "v" not 1, "nets" missing or null) leaves the memory as it was. Network records that
  // are null are dropped.
  void Unmarshal(std::string_view data);

  // Attachment-scoped key: one that contains ";att=".
  static bool AttachmentScoped(std::string_view key);
  // A key that names only a network type ("t=wifi" or "t=cellular" without "w=" or "op=").
  static bool CoarseBase(std::string_view key);
  // How long a dead verdict stays in views.
  static int64_t VerdictTTL(std::string_view verdict_key);

  // For tests: the networks held now.
  std::map<std::string, NetMem> NetsForTesting() const;

 private:
  NetMem& Net(const std::string& key, int64_t now_ms);
  void Evict(const std::string& keep);
  void DropFuture(NetMem& n, int64_t now_ms);

  mutable std::mutex mu_;
  std::string salt_;
  std::map<std::string, NetMem> nets_;
  bool dirty_ = false;
};

std::shared_ptr<Memory> NewMemory(std::string salt);

}  // namespace numir::pathplan
