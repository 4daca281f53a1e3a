// Network-change notifications coalesced into bursts: one change of the machine's network
// raises a series of notifications, and the state machine wants to react once, after it
// settled, knowing what kind of change it was and which interfaces it touched.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/duration.h"
#include "internal/base/time.h"

namespace numir::windowsnet {

// What changed: "interface", "route", "address" (from the watch), "power", "manual".
using Kind = std::string;

inline const Kind kInterface = "interface";
inline const Kind kRoute = "route";
inline const Kind kAddress = "address";
inline const Kind kPower = "power";
inline const Kind kManual = "manual";

struct Event {
  std::string Kind;
  base::MonoTime At;  // zero: now
  std::string Detail;
  uint64_t LUID = 0;
  bool Param = false;  // an interface notification about its parameters only
};

struct Burst {
  uint64_t Generation = 0;
  int64_t Count = 0;
  std::vector<Kind> Kinds;  // sorted
  base::MonoTime First;
  base::MonoTime Last;
  bool Forced = false;
  std::vector<uint64_t> LUIDs;  // sorted, at most 16
  bool Anonymous = false;
  bool InterfaceParamsOnly = false;

  bool Significant() const;
  bool Invalidating() const;
  bool HasKind(const Kind& k) const;
  bool OnlyOn(uint64_t luid) const;
  base::Duration Span() const { return Last - First; }
  std::string String() const;
};

inline constexpr size_t kMaxLUIDs = 16;
// What the service host and the state machine build their coalescer with.
inline constexpr base::Duration kDefaultQuiet = 750 * base::Millisecond;
inline constexpr base::Duration kDefaultMax = 3 * base::Second;

// Shared by the system's notification threads and the state machine. Its mutex is a leaf:
// nothing calls out while holding it.
class Coalescer {
 public:
  // The clock stamps events that carry no time; it must be the one whose Monotonic() the
  // caller of Take and Deadline reads.
  Coalescer(base::Duration quiet, base::Duration max, base::Clock& clock = base::SystemClock());

  uint64_t Observe(const Event& e);
  uint64_t Generation() const;
  bool Pending() const;
  std::pair<base::MonoTime, bool> Deadline() const;
  std::pair<Burst, bool> Take(base::MonoTime now);
  void Reset();

  base::Clock& Clock() const { return clock_; }

 private:
  void ResetLocked();

  mutable std::mutex mu_;
  base::Duration quiet_;
  base::Duration max_;
  base::Clock& clock_;
  uint64_t gen_ = 0;
  bool pending_ = false;
  base::MonoTime first_;
  base::MonoTime last_;
  int64_t count_ = 0;
  std::map<Kind, int64_t> kinds_;
  std::set<uint64_t> luids_;
  bool anonymous_ = false;
  bool structural_ = false;
};

}  // namespace numir::windowsnet
