// What the suites read of a machine's road, carry track, pass and verdicts, with its mutex
// held: the machine keeps these private and names this probe its friend.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "internal/base/time.h"
#include "internal/windowsfsm/machine.h"

namespace numir::windowsfsm {

class machineProbe {
 public:
  explicit machineProbe(Machine& m) : m_(m) {}
  int64_t rungLocked() const { return m_.rungLocked(); }
  int64_t attemptLocked() const { return m_.attemptLocked(); }
  base::MonoTime nextAttemptAtLocked() const { return m_.nextAttemptAtLocked(); }
  std::string carryKeyLocked() const { return m_.carryKeyLocked(); }
  const carryTrack& carryLocked() const { return m_.carryLocked(); }
  clientladder::Memory& ladderMemoryLocked() const { return m_.ladderMemoryLocked(); }
  const std::optional<passPlan>& passPlanLocked() const { return m_.passPlanLocked(); }
  int doorReachLocked(const std::string& door) const { return m_.doorReachLocked(door); }
  bool udpDarkLocked(base::MonoTime now) const { return m_.udpDarkLocked(now); }
  bool xhttpBackLocked() const { return m_.xhttpBackLocked(); }
  // The machine's own change of the network, as a route or adapter it made would note it.
  void noteSelfChangeLocked() const { m_.noteSelfChangeLocked(); }

 private:
  Machine& m_;
};

}  // namespace numir::windowsfsm
