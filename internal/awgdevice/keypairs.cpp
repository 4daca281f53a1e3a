// Keypair rotation: installing a derived session, expiring and clearing a peer's keys.
#include <algorithm>

#include "internal/awgdevice/device.h"
#include "internal/awgdevice/internal.h"

namespace numir::awgdevice {

using base::ByteView;
using base::Fail;
using base::Status;

void Device::ClearPeerSessions(Peer& p) {
  for (auto* kp : {&p.previous, &p.current, &p.next}) {
    if (*kp) index_.Drop((*kp)->local_index);
    kp->reset();
  }
  index_.Drop(p.handshake.local_index);
  p.handshake.Zero();
}

void Device::ExpireCurrentKeypairs(Peer& p) {
  std::lock_guard g(p.mu);
  index_.Drop(p.handshake.local_index);
  p.handshake.Zero();
  p.last_sent_handshake = INT64_MIN;
  const auto& t = *timers_.load();
  if (p.current) p.current->send_nonce.store(t.reject_after_messages);
  if (p.next) p.next->send_nonce.store(t.reject_after_messages);
}

void Device::InstallKeypair(Peer& p, const std::shared_ptr<Peer>& self, SessionKeys keys) {
  std::vector<base::ChaCha20Poly1305> send, recv;
  for (size_t i = 0; i <= std::max<size_t>(1, workers_); i++) {
    auto s = base::ChaCha20Poly1305::New(ByteView(keys.send.data(), 32));
    auto r = base::ChaCha20Poly1305::New(ByteView(keys.recv.data(), 32));
    if (!s || !r) break;
    send.push_back(std::move(*s));
    recv.push_back(std::move(*r));
  }
  base::SecureZero(keys.send);
  base::SecureZero(keys.recv);
  if (send.size() != std::max<size_t>(1, workers_) + 1) return;
  auto kp = std::make_shared<Keypair>(std::move(send), std::move(recv));
  kp->created = Mono();
  kp->initiator = keys.initiator;
  kp->local_index = keys.local_index;
  kp->remote_index = keys.remote_index;
  index_.Set(keys.local_index, self, kp);  // the handshake's index now names the keypair
  if (keys.initiator) {
    if (p.next) {
      if (p.previous) index_.Drop(p.previous->local_index);
      p.previous = std::move(p.next);
      if (p.current) index_.Drop(p.current->local_index);
    } else {
      if (p.previous) index_.Drop(p.previous->local_index);
      p.previous = std::move(p.current);
    }
    p.current = kp;
  } else {
    if (p.next) index_.Drop(p.next->local_index);
    p.next = kp;
    if (p.previous) index_.Drop(p.previous->local_index);
    p.previous.reset();
  }
  p.sent_last_minute_handshake = false;
}

}  // namespace numir::awgdevice
