// What is installed against what a set wants, and what a set decides for a packet.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/duration.h"
#include "internal/base/net.h"
#include "internal/windowswfp/guid.h"
#include "internal/windowswfp/rules.h"

namespace numir::windowswfp {

// One filter as the platform lists it.
struct Installed {
  GUID Key;
  uint64_t FilterID = 0;
  std::string Name;
  std::string Description;  // the rule text the engine wrote
  GUID Layer;
  GUID SubLayer;
  GUID Provider;  // zero when none
  uint64_t Weight = 0;
  windowswfp::Action Action;
  bool Persistent = false;
  bool BootTime = false;

  // "<key> id=<id> <name> persistent=<b> boot=<b>".
  std::string String() const;
};

// Everything the engine writes for one rule of a set: what it adds, and what an installed
// filter under the rule's key must still carry to be kept.
struct FilterShape {
  GUID Key;
  std::string Name;
  std::string Description;
  GUID Layer;
  GUID SubLayer;
  uint64_t Weight = 0;
  windowswfp::Action Action;
  bool Persistent = false;
  bool BootTime = false;
};
// Boot-time layers go to the boot-guard sublayer with the boot-time flag alone; the others
// to the fail-closed sublayer, persistent when the set is.
FilterShape filterShape(const Rule& r, bool persistent);
// Whether an installed filter carries the shape (the key is not compared).
bool sameShape(const Installed& f, const FilterShape& want);

struct Diff {
  std::vector<Rule> Add;           // rules with no kept filter, in the set's order
  std::vector<Installed> Remove;   // ascending FilterID
  std::vector<GUID> Keep;          // ascending by text
  std::vector<Installed> Foreign;  // the same filters as Remove

  bool Empty() const { return Add.empty() && Remove.empty(); }
  std::string String() const;
};

// Filters of other providers are ignored. A filter under a wanted key is kept only while it
// still carries the rule's shape; otherwise it is removed and the rule added again.
Diff Reconcile(const std::vector<Installed>& installed, const Set& set);

struct ApplyResult {
  int64_t Added = 0;
  int64_t Removed = 0;
  int64_t Kept = 0;
  std::string Digest;
  base::Duration Elapsed;
  bool Committed = false;
  std::string Session;  // "persistent", "dynamic" or "read-only"

  std::string String() const;
};

struct Packet {
  Direction Dir;
  base::IPAddr Remote;
  base::IPAddr Local;
  uint8_t Protocol = 0;
  uint16_t RemotePort = 0;
  uint16_t LocalPort = 0;
  uint8_t ICMPType = 0;
  uint64_t Interface = 0;
  bool Loopback = false;
  std::vector<uint8_t> AppID;
  // Condition flags beside loopback (the platform's FWP_CONDITION_FLAG_* bits); the
  // loopback bit is taken from Loopback.
  uint32_t Flags = 0;

  // The remote address is set and IPv6 (also in its IPv4-mapped form).
  bool V6() const { return Remote.IsValid() && Remote.Is6(); }
  std::string String() const;
};

struct Verdict {
  bool Matched = false;
  windowswfp::Action Action;
  std::string RuleID;
  windowswfp::Layer Layer;

  bool Blocked() const { return Matched && Action == kBlock; }
  bool Permitted() const { return Matched && Action == kPermit; }
  std::string String() const;
};

// Highest weight wins; a block wins a tie.
Verdict Classify(const Set& set, const Packet& p);
bool condMatches(const Cond& c, const Packet& p);

}  // namespace numir::windowswfp
