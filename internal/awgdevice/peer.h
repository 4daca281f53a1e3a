// A peer and its sessions; private to the device.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "internal/awgdevice/bind.h"
#include "internal/awgdevice/noise.h"
#include "internal/awgdevice/replay.h"
#include "internal/base/crypto.h"

namespace numir::awgdevice {

struct Keypair {
  // One cipher context per data-path worker; context 0 belongs to whoever holds the peer's
  // lock (keepalives, staged packets), 1.. to the workers (or the inline path).
  std::vector<base::ChaCha20Poly1305> send, recv;
  std::atomic<uint64_t> send_nonce{0};

  std::mutex replay_mu;
  ReplayFilter replay;

  int64_t created = 0;
  bool initiator = false;
  uint32_t local_index = 0, remote_index = 0;
  Keypair(std::vector<base::ChaCha20Poly1305> s, std::vector<base::ChaCha20Poly1305> r)
      : send(std::move(s)), recv(std::move(r)) {}
};

class Peer {
 public:
  explicit Peer(const Key& pub) : public_key(pub) {}
  const Key public_key;

  std::mutex mu;  // everything below up to the atomics
  Handshake handshake;
  CookieGenerator cookies;
  std::shared_ptr<Keypair> previous, current, next;
  Endpoint endpoint;
  bool has_endpoint = false;
  int64_t keepalive_interval = 0;  // seconds
  std::deque<std::vector<uint8_t>> staged;
  bool sent_last_minute_handshake = false;
  // Timer deadlines in monotonic nanoseconds; INT64_MAX = not armed.
  int64_t t_retransmit = INT64_MAX, t_keepalive = INT64_MAX, t_new_handshake = INT64_MAX, t_zero = INT64_MAX,
          t_persistent = INT64_MAX;
  bool need_another_keepalive = false;
  int64_t handshake_attempts = 0;
  int64_t last_sent_handshake = INT64_MIN;

  std::atomic<int64_t> last_handshake_wall{0};
  std::atomic<int64_t> rx_bytes{0}, tx_bytes{0};
};

}  // namespace numir::awgdevice
