/*
 * Judges one engine sample against moments and counters that the caller supplies; AfterWake passes
 * the sample on to Watch once there is new evidence, so a fresh handshake still has to meet the
 * ordinary age limit.
 */
#include "internal/windowsfsm/judge.h"

#include "internal/base/format.h"

namespace numir::windowsfsm {

static bool judgeHasHandshake(const Sample& s) { return s.LastHandshakeUnixMs > 0; }
static base::Time judgeHandshakeAt(const Sample& s) {
  return base::Time::FromUnixMilli(s.LastHandshakeUnixMs);
}

Judge DefaultJudge() {
  return Judge{25 * base::Second, 30 * base::Second, 180 * base::Second, 20 * base::Second, 0};
}

Verdict Judge::GateWithin(const Sample& s, base::Time applied, int64_t rx_at_apply,
                          bool peer_pending, base::Duration within) const {
  base::Duration window = Grace;
  if (peer_pending) window = window + PeerGrace;
  // A caller's limit can only shorten the window: with the defaults and a pending peer, 25 s + 30
  // s = 55 s, a limit of 40 s gives 40 s, while 60 s or zero leaves 55 s.
  if (within > base::Duration{} && within < window) window = within;
  base::Duration elapsed = s.At.Sub(applied);
  if (!s.Running) return kDead;
  // Proof is tested before the window, so a handshake with new bytes counts as alive even when it
  // comes late.
  if (judgeHasHandshake(s) && !judgeHandshakeAt(s).Before(applied) && s.Rx > rx_at_apply) return kAlive;
  return elapsed < window ? kPending : kDead;
}

Verdict Judge::Watch(const Sample& s) const {
  if (!s.Running || !judgeHasHandshake(s)) return kDead;
  if (s.At.Sub(judgeHandshakeAt(s)) <= DeadAfter) return kAlive;
  // Without a keepalive an idle tunnel may have had no reason to handshake, so age alone makes it
  // stale, not dead.
  return KeepaliveSec <= 0 ? kStale : kDead;
}

Verdict Judge::AfterWake(const Sample& s, base::Time woke, int64_t rx_at_wake) const {
  if (!s.Running) return kDead;
  if ((judgeHasHandshake(s) && !judgeHandshakeAt(s).Before(woke)) || s.Rx > rx_at_wake) return Watch(s);
  return s.At.Sub(woke) < WakeGrace ? kPending : kDead;
}

int64_t HandshakeAge(const Sample& s) {
  if (!judgeHasHandshake(s)) return -1;
  int64_t age = s.At.Sub(judgeHandshakeAt(s)).ns / base::Second.ns;
  return age < 0 ? 0 : age;
}

std::string sampleString(const Sample& s) {
  std::string hs = judgeHasHandshake(s)
                       ? judgeHandshakeAt(s).UTC().Truncate(base::Second).FormatRFC3339()
                       : std::string("never");
  return base::Sprintf("running=%v handshake=%s rx=%d tx=%d", s.Running, hs, s.Rx, s.Tx);
}

}  // namespace numir::windowsfsm
