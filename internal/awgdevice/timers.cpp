// The per-peer timer state machine: deadlines set by events, fired by TickTimers.
#include <chrono>

#include "internal/awgdevice/device.h"
#include "internal/awgdevice/internal.h"

namespace numir::awgdevice {

using base::ByteView;
using base::Fail;
using base::Status;

int64_t Device::Jitter() {
  const auto& t = *timers_.load();
  if (t.jitter_max.ns <= 0) return 0;
  uint64_t v;
  base::RandomFill(std::span<uint8_t>(reinterpret_cast<uint8_t*>(&v), 8));
  return int64_t(v % uint64_t(t.jitter_max.ns));
}

void Device::TimersDataSent(Peer& p) {
  const auto& t = *timers_.load();
  if (p.t_new_handshake == INT64_MAX) p.t_new_handshake = Mono() + t.keepalive_timeout.ns + t.rekey_timeout.ns + Jitter();
}
void Device::TimersDataReceived(Peer& p) {
  const auto& t = *timers_.load();
  if (p.t_keepalive == INT64_MAX)
    p.t_keepalive = Mono() + t.keepalive_timeout.ns;
  else
    p.need_another_keepalive = true;
}
void Device::TimersAnySent(Peer& p) { p.t_keepalive = INT64_MAX; }
void Device::TimersAnyReceived(Peer& p) { p.t_new_handshake = INT64_MAX; }
void Device::TimersHandshakeInitiated(Peer& p) {
  const auto& t = *timers_.load();
  p.t_retransmit = Mono() + t.rekey_timeout.ns + Jitter();
}
void Device::TimersHandshakeComplete(Peer& p) {
  p.t_retransmit = INT64_MAX;
  p.handshake_attempts = 0;
  p.last_handshake_wall = Wall();
}
void Device::TimersSessionDerived(Peer& p) { p.t_zero = Mono() + 3 * timers_.load()->reject_after_time.ns; }
void Device::TimersTraversal(Peer& p) {
  if (p.keepalive_interval > 0) p.t_persistent = Mono() + p.keepalive_interval * kSecond;
}

void Device::TickTimers() {
  std::vector<std::shared_ptr<Peer>> peers;
  {
    std::shared_lock g(peers_mu_);
    for (auto& [k, p] : peers_) peers.push_back(p);
  }
  const auto& t = *timers_.load();
  for (auto& pp : peers) {
    Peer& p = *pp;
    bool do_init = false, do_retry = false, do_keepalive = false;
    {
      std::lock_guard g(p.mu);
      int64_t now = Mono();
      if (p.t_retransmit <= now) {
        p.t_retransmit = INT64_MAX;
        if (p.handshake_attempts + 1 >= t.max_handshake_attempts) {
          LogV("Handshake did not complete after " + std::to_string(t.max_handshake_attempts) +
               " attempts, giving up");
          p.t_keepalive = INT64_MAX;
          p.staged.clear();
          if (p.t_zero == INT64_MAX) p.t_zero = now + 3 * t.reject_after_time.ns;
        } else {
          p.handshake_attempts++;
          do_init = do_retry = true;
        }
      }
      if (p.t_keepalive <= now) {
        p.t_keepalive = INT64_MAX;
        do_keepalive = true;
        if (p.need_another_keepalive) {
          p.need_another_keepalive = false;
          p.t_keepalive = now + t.keepalive_timeout.ns;
        }
      }
      if (p.t_new_handshake <= now) {
        p.t_new_handshake = INT64_MAX;
        LogV("Retrying handshake because we stopped hearing back after " +
             std::to_string((t.keepalive_timeout.ns + t.rekey_timeout.ns) / kSecond) + " seconds");
        index_.Drop(p.handshake.local_index);
        p.handshake.Zero();
        do_init = true;
      }
      if (p.t_zero <= now) {
        p.t_zero = INT64_MAX;
        LogV("Removing all keys, since we haven't received a new one in " +
             std::to_string(3 * t.reject_after_time.ns / kSecond) + " seconds");
        ClearPeerSessions(p);
      }
      if (p.t_persistent <= now) {
        p.t_persistent = INT64_MAX;
        if (p.keepalive_interval > 0) do_keepalive = true;
      }
    }
    if (do_init) {
      if (do_retry) {
        std::lock_guard g(p.mu);
        p.last_sent_handshake = INT64_MIN;
      }
      (void)SendHandshakeInitiation(p, do_retry);
    }
    if (do_keepalive) SendKeepalive(p);
  }
}

void Device::TimerLoop() {
  std::unique_lock lk(timer_wake_mu_);
  while (!timer_stop_) {
    if (timer_wake_.wait_for(lk, std::chrono::milliseconds(20), [this] { return timer_stop_; })) break;
    lk.unlock();
    TickTimers();
    lk.lock();
  }
}
}  // namespace numir::awgdevice
