// Door health: the process's short-term memory, per state directory, of which doors
// failed and are held back and which answered recently, and the order it gives doors.
// Also the race memory kept beside it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/duration.h"
#include "internal/base/time.h"
#include "internal/door/door.h"

namespace numir::clientflow {

inline constexpr size_t kDoorHealthRecords = 512;
inline constexpr base::Duration kHoldBase = 15 * base::Second;
inline constexpr base::Duration kHoldMax = 300 * base::Second;
// A handshake or success younger than this keeps a door in front.
inline constexpr base::Duration kFreshOutcome = 60 * base::Second;

struct doorRecord {
  int64_t consecutive = 0;
  base::Time until;
  base::Time lastOK;
  base::Time lastHandshake;
  base::Time lastFail;
  std::string reason;
  base::Time touched;
};

class doorHealth {
 public:
  explicit doorHealth(std::string salt) : salt_(std::move(salt)) {}
  doorHealth(const doorHealth&) = delete;
  doorHealth& operator=(const doorHealth&) = delete;

  // One more failure; returns the instant the door is held until.
  base::Time fail(std::string_view id, base::Time now, std::string_view reason);
  void succeed(std::string_view id, base::Time now);
  void handshook(std::string_view id, base::Time now);
  bool live(std::string_view id, base::Time now) const;
  bool held(std::string_view id, base::Time now) const;
  // Clean doors in their order, then doors sharing a failure domain with a held one,
  // then held doors, soonest free first.
  std::vector<door::Door> order(const std::vector<door::Door>& doors, base::Time now) const;
  // Drops every record; returns how many there were.
  int64_t forget();
  // The ids of every record held at now, in byte order.
  std::vector<std::string> heldIDs(base::Time now) const;

  const std::string& salt() const { return salt_; }
  // A copy of one record, for tests and diagnostics; false when there is none.
  bool record(std::string_view id, doorRecord* out) const;
  size_t size() const;

 private:
  doorRecord& getLocked(std::string_view id, base::Time now);
  base::Duration holdLocked(std::string_view id, int64_t k) const;
  bool heldLocked(const doorRecord& r, base::Time now) const { return now.Before(r.until); }

  mutable std::mutex mu_;
  std::map<std::string, doorRecord, std::less<>> rec_;
  const std::string salt_;
};

// The failure domain of a door: its /24 (IPv4, also IPv4-mapped) or /48 (IPv6), else
// "node:<id>", else "addr:<address>".
std::string failureDomain(const door::Door& d);

// The smoothed handshake time of the race's probes and the door that last completed one.
class raceMemory {
 public:
  void note(std::string_view id, base::Duration rtt);
  std::pair<base::Duration, std::string> read() const;
  void forget();

 private:
  mutable std::mutex mu_;
  base::Duration rtt_;
  std::string winner_;
};

struct processMemory {
  explicit processMemory(std::string salt) : door(std::move(salt)) {}
  doorHealth door;
  raceMemory race;
};

// The memory of a state directory, shared by every client of this process on it (two
// spellings of one directory share one). An empty dir gets a fresh memory, not kept.
std::shared_ptr<processMemory> memoryFor(std::string_view dir);

// A client's hold on its directory's memory, taken from the process table on first use.
class doorMemory {
 public:
  doorHealth& health(std::string_view dir);
  raceMemory& race(std::string_view dir);

 private:
  processMemory& held(std::string_view dir);
  std::mutex mu_;                        // guards mem_
  std::shared_ptr<processMemory> mem_;
};

}  // namespace numir::clientflow
