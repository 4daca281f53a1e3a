// Whether the tunnel is alive, from one sample of the engine: at the handshake gate, while
// connected, and after a wake or a network change. Pure: nothing here reads a clock.
#pragma once

#include <cstdint>
#include <string>

#include "internal/base/duration.h"
#include "internal/base/time.h"
#include "internal/windowsfsm/ports.h"

namespace numir::windowsfsm {

using Verdict = std::string;
inline const Verdict kAlive = "alive";
inline const Verdict kPending = "pending";
inline const Verdict kDead = "dead";
inline const Verdict kStale = "stale";

struct Judge {
  base::Duration Grace;
  base::Duration PeerGrace;
  base::Duration DeadAfter;
  base::Duration WakeGrace;
  int64_t KeepaliveSec = 0;

  // rx_at_apply is the received counter when the configuration was applied: the engine's
  // counters outlive a failover onto the same adapter, so only bytes since then prove the rung.
  Verdict GateWithin(const Sample& s, base::Time applied, int64_t rx_at_apply, bool peer_pending,
                     base::Duration within) const;
  Verdict Gate(const Sample& s, base::Time applied, int64_t rx_at_apply,
               bool peer_pending) const {
    return GateWithin(s, applied, rx_at_apply, peer_pending, base::Duration{});
  }
  Verdict Watch(const Sample& s) const;
  Verdict AfterWake(const Sample& s, base::Time woke, int64_t rx_at_wake) const;
};

Judge DefaultJudge();
// Seconds since the sample's handshake, -1 without one, 0 for one in the sample's future.
int64_t HandshakeAge(const Sample& s);
// "running=%v handshake=%s rx=%d tx=%d".
std::string sampleString(const Sample& s);

}  // namespace numir::windowsfsm
