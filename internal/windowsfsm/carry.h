// The records of the carry proofs and of the full acceptance run.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/net.h"
#include "internal/base/sync.h"
#include "internal/base/time.h"
#include "internal/wincarry/wincarry.h"
#include "internal/windowsfsm/ports.h"

namespace numir::windowsfsm {

// The committed path handed to a full acceptance run; its lists are copies.
struct AcceptancePath {
  std::string Key;
  int64_t Epoch = 0;
  int64_t Rung = 0;
  std::string NodeID;
  std::string TransportID;
  std::string OuterKind;
  DocIdentity Doc;
  std::vector<base::IPPrefix> Inner;
  std::vector<base::IPAddr> DNS;
  std::vector<base::IPAddr> Exempt;
  bool FailClosed = false;

  std::pair<base::IPAddr, bool> InnerAddr(bool v6) const;
  bool IsExempt(const base::IPAddr& a) const;
  bool TunnelIPv6() const { return InnerAddr(true).second; }
};

struct AcceptanceRecord {
  std::map<std::string, std::string> Checks;
  std::string Verdict;
  base::Duration Span;
};

enum class carryJob { fast = 1, recheck = 2 };

struct carryResult {
  std::string key;
  carryJob job = carryJob::fast;
  base::MonoTime doneAt;
  wincarry::FastResult fast;
  wincarry::Step recheck;
};

// Finished tests waiting for the machine; a sender blocks while it is full until its own
// test is cancelled.
inline constexpr size_t kCarryResults = 8;
using carryResults = base::BoundedQueue<carryResult>;

struct carryTrack {
  std::string key;
  std::string state;
  int64_t round = 0;
  std::optional<wincarry::FastResult> fast;
  bool inflight = false;
  base::MonoTime retryAt, recheckAt, provenAt, terminalAt;
  bool rechecked = false;
  int64_t carryMs = 0;
  base::CancelFunc cancel;
};

// The carry key: node, transport, rung, apply time in Unix nanoseconds and path epoch.
std::string carryKey(const std::string& node, const std::string& transport, int64_t rung,
                     base::Time applied, int64_t path_epoch);

}  // namespace numir::windowsfsm
