// The receiving side: classification of datagrams, handshake answers, transport opening.
#include <algorithm>
#include <array>
#include <cstring>

#include "internal/awgdevice/device.h"
#include "internal/awgdevice/internal.h"
#include "internal/awgdevice/tcp_offload.h"

namespace numir::awgdevice {

using base::ByteView;
using base::Fail;
using base::Status;

namespace {


// Source bytes fed to the cookie MAC: address then port.
size_t SourceBytes(const Endpoint& e, uint8_t* out) {
  auto a = e.Addr().Unmap();
  size_t n = 0;
  if (a.Is4()) {
    auto b = a.As4();
    std::memcpy(out, b.data(), 4);
    n = 4;
  } else {
    auto b = a.As16();
    std::memcpy(out, b.data(), 16);
    n = 16;
  }
  out[n] = uint8_t(e.Port() >> 8);
  out[n + 1] = uint8_t(e.Port());
  return n + 2;
}

}  // namespace

bool Device::UnderLoad() {
  if (opts_.load_threshold < 0) return false;
  std::lock_guard g(load_mu_);
  int64_t now = Mono();
  if (now - load_window_start_ >= kSecond) {
    load_window_start_ = now;
    load_count_ = 0;
  }
  load_count_++;
  return load_count_ > opts_.load_threshold;
}

BatchFill Device::FillRecv(RecvBatch& rb, std::stop_token st) {
  RecvBatch* b = &rb;
  size_t batch = std::min(kBatch, std::max<size_t>(1, bind_->BatchSize()));
  // The bind may have pointed them into one another's room last time.
  for (size_t i = 0; i < batch; i++) b->msgs[i].buf = b->slots[i];
  auto n = bind_->Receive(std::span<Datagram>(b->msgs.data(), batch));
  if (!n) {
    if (!st.stop_requested()) LogV("Receive loop ended: " + n.error().message());
    return BatchFill::kEnd;
  }
  b->n = *n;
  b->holds.Clear();
  auto o = obf_.load();
  bool any = false;
  for (size_t i = 0; i < b->n; i++) {
    b->peer[i] = nullptr;
    b->kp[i] = nullptr;
    b->state[i] = RecvBatch::kNone;
    HandleDatagram(*b, i, *o);
    any = any || b->kp[i];
  }
  if (any) return BatchFill::kWork;
  b->holds.Clear();
  return BatchFill::kNothing;
}

void Device::HandleDatagram(RecvBatch& b, size_t i, const Obfuscation& o) {
  Datagram& d = b.msgs[i];
  std::span<uint8_t> pkt = d.buf.subspan(0, d.size);
  // With header protection the message hides under a keystream whose nonce is the start of
  // the datagram (its padding); the header is read through it.
  std::array<uint8_t, kMaxMaskedSize> mask{};
  const uint8_t* m = nullptr;
  if (o.has_header_protection_key) {
    if (pkt.size() < kTransportMinSize) return;  // shorter than any message
    o.MaskHeader(pkt.data(), mask);
    m = mask.data();
  }
  Classification c = Classify(o, pkt, m);
  // A handshake candidate is unmasked into a copy: when its mac1 fails, the datagram may
  // still be a transport packet of the same length.
  std::array<uint8_t, kMaxMaskedSize> copy;
  auto message = [&](uint32_t type, size_t size) {
    auto msg = pkt.subspan(o.Pad(type), size);
    if (!m) return msg;
    for (size_t k = 0; k < size; k++) copy[k] = msg[k] ^ m[k];
    return std::span<uint8_t>(copy.data(), size);
  };
  // A datagram whose size and header fit a handshake message is taken as one only when its
  // mac1 proves it; otherwise it may still be a transport packet of the same length.
  if (c.initiation || c.response) {
    StaticIdentity id;
    {
      std::lock_guard g(id_mu_);
      id = identity_;
      if (!id.has_key) return;
    }
    if (c.initiation) {
      auto msg = message(kTypeInitiation, kInitiationSize);
      bool ok;
      {
        std::lock_guard g(id_mu_);
        ok = checker_.CheckMac1(msg, kInitMac1);
      }
      if (ok) {
        HandleInitiation(msg, d.from, o, UnderLoad());
        return;
      }
    }
    if (c.response) {
      auto msg = message(kTypeResponse, kResponseSize);
      bool ok;
      {
        std::lock_guard g(id_mu_);
        ok = checker_.CheckMac1(msg, kRespMac1);
      }
      if (ok) {
        HandleResponse(msg, d.from, o, UnderLoad());
        return;
      }
    }
  }
  if (c.cookie && HandleCookie(message(kTypeCookie, kCookieSize))) return;
  if (c.transport) {
    // Only the 16-byte header is masked; it is unmasked in place, the packet stays here.
    auto msg = pkt.subspan(o.Pad(kTypeTransport));
    if (m)
      for (size_t k = 0; k < kTransportHeaderSize; k++) msg[k] ^= m[k];
    PrepareTransport(b, i, msg);
  }
}

// Under load a handshake message without a valid mac2 gets a cookie reply instead of an
// answer; otherwise `id` receives the identity to answer with.
bool Device::CookieReplyInstead(std::span<uint8_t> msg, size_t mac1_offset, const Endpoint& from,
                                const Obfuscation& o, bool under_load, StaticIdentity& id) {
  uint8_t src[18];
  size_t srcn = SourceBytes(from, src);
  std::lock_guard g(id_mu_);
  if (under_load && !checker_.CheckMac2(msg, mac1_offset, ByteView(src, srcn), Mono())) {
    std::array<uint8_t, kMaxPadding + kCookieSize> reply;
    size_t pad = o.Pad(kTypeCookie);
    base::RandomFill(std::span<uint8_t>(reply.data(), pad));
    checker_.MakeReply(msg, mac1_offset, Le32(&msg[4]), ByteView(src, srcn), o.PickHeader(kTypeCookie), Mono(),
                       std::span<uint8_t, kCookieSize>(reply.data() + pad, kCookieSize));
    o.MaskHeader(reply.data(), std::span<uint8_t>(reply.data() + pad, kCookieSize));
    ByteView v(reply.data(), pad + kCookieSize);
    LogV("Sending cookie reply: under load");
    SendRaw(from, std::span<const ByteView>(&v, 1));
    return true;
  }
  id = identity_;
  return false;
}

bool Device::HandleInitiation(std::span<uint8_t> msg, const Endpoint& from, const Obfuscation& o, bool under_load) {
  StaticIdentity id;
  if (CookieReplyInstead(msg, kInitMac1, from, o, under_load, id)) return true;
  auto opened = OpenInitiation(id, std::span<const uint8_t, kInitiationSize>(msg.data(), kInitiationSize));
  if (!opened) return false;
  auto peer = LookupPeer(opened->remote_static);
  if (!peer) return false;
  Peer& p = *peer;
  std::array<uint8_t, kMaxPadding + kResponseSize> resp;
  size_t pad = o.Pad(kTypeResponse);
  {
    std::lock_guard g(p.mu);
    const auto& t = *timers_.load();
    auto st = AcceptInitiation(id, p.handshake, *opened, std::span<const uint8_t, kInitiationSize>(msg.data(), kInitiationSize),
                               Mono(), t.min_initiation_interval.ns);
    if (!st) {
      LogV("Received invalid or replayed handshake initiation");
      return true;
    }
    p.endpoint = from;
    p.has_endpoint = true;
    LogV("Received handshake initiation");
    index_.Drop(p.handshake.local_index);
    uint32_t idx = index_.New(peer, nullptr);
    const Key* eph = nullptr;
    NextEphemeral(eph);
    auto out = std::span<uint8_t, kResponseSize>(resp.data() + pad, kResponseSize);
    if (!CreateResponse(p.handshake, idx, out, eph)) {
      index_.Drop(idx);
      return true;
    }
    PutLe32(out.data(), o.PickHeader(kTypeResponse));
    p.cookies.AddMacs(out, kRespMac1, Mono());
    auto keys = DeriveSession(p.handshake);
    if (!keys) return true;
    InstallKeypair(p, peer, *keys);
    TimersSessionDerived(p);
    TimersAnyReceived(p);
    TimersTraversal(p);
    TimersAnySent(p);
    p.rx_bytes += int64_t(msg.size() + o.Pad(kTypeInitiation));
  }
  base::RandomFill(std::span<uint8_t>(resp.data(), pad));
  o.MaskHeader(resp.data(), std::span<uint8_t>(resp.data() + pad, kResponseSize));
  ByteView v(resp.data(), pad + kResponseSize);
  LogV("Sending handshake response");
  SendDatagrams(p, std::span<const ByteView>(&v, 1));
  return true;
}

bool Device::HandleResponse(std::span<uint8_t> msg, const Endpoint& from, const Obfuscation& o, bool under_load) {
  StaticIdentity id;
  if (CookieReplyInstead(msg, kRespMac1, from, o, under_load, id)) return true;
  IndexTable::Entry e;
  if (!index_.Lookup(Le32(&msg[8]), e) || e.keypair || !e.peer) return false;
  std::shared_ptr<Peer> peer = std::move(e.peer);
  Peer& p = *peer;
  {
    std::lock_guard g(p.mu);
    if (p.handshake.local_index != Le32(&msg[8])) return false;
    if (!ConsumeResponse(id, p.handshake, std::span<const uint8_t, kResponseSize>(msg.data(), kResponseSize))) {
      LogV("Received invalid handshake response");
      return true;
    }
    LogV("Received handshake response");
    p.endpoint = from;
    p.has_endpoint = true;
    auto keys = DeriveSession(p.handshake);
    if (!keys) return true;
    InstallKeypair(p, peer, *keys);
    TimersSessionDerived(p);
    TimersHandshakeComplete(p);
    TimersAnyReceived(p);
    TimersTraversal(p);
    p.rx_bytes += int64_t(msg.size() + o.Pad(kTypeResponse));
  }
  bool had_staged;
  {
    std::lock_guard g(p.mu);
    had_staged = !p.staged.empty();
  }
  if (had_staged)
    SendStaged(p);
  else
    SendKeepalive(p);  // confirms the session to the responder
  return true;
}

bool Device::HandleCookie(std::span<uint8_t> msg) {
  IndexTable::Entry e;
  if (!index_.Lookup(Le32(&msg[4]), e) || !e.peer) return false;
  std::shared_ptr<Peer> peer = std::move(e.peer);
  std::lock_guard g(peer->mu);
  bool ok = peer->cookies.ConsumeReply(std::span<const uint8_t, kCookieSize>(msg.data(), kCookieSize), Mono());
  if (ok) LogV("Received cookie reply");
  return ok;
}

bool Device::PrepareTransport(RecvBatch& b, size_t i, std::span<uint8_t> msg) {
  uint32_t index = Le32(&msg[4]);
  // A run of one session's messages looks its index up once.
  if (b.holds.n == 0 || b.last_index != index) {
    IndexTable::Entry e;
    if (!index_.Lookup(index, e) || !e.keypair || !e.peer) return false;
    if (Mono() - e.keypair->created >= timers_.load()->reject_after_time.ns) return false;
    b.holds.Add(std::move(e.peer), std::move(e.keypair));
    b.last_index = index;
  }
  b.peer[i] = b.holds.peer[b.holds.n - 1].get();
  b.kp[i] = b.holds.kp[b.holds.n - 1].get();
  b.body[i] = msg;
  b.wire[i] = msg.size();
  return true;
}

void Device::OpenBatch(RecvBatch& b, size_t worker) {
  std::array<uint8_t, base::ChaCha20Poly1305::kSlack> kept_after;
  for (size_t i = 0; i < b.n; i++) {
    if (!b.kp[i]) continue;
    Keypair& kp = *b.kp[i];
    std::span<uint8_t> msg = b.body[i];
    uint64_t counter = Le64(&msg[8]);
    uint8_t n12[12] = {0};
    PutLe64(n12 + 4, counter);
    uint8_t* body = msg.data() + kTransportHeaderSize;
    size_t body_len = msg.size() - kTransportHeaderSize;
    // The in-place form overwrites a little past the tag: the rest of the room, where the
    // next datagram of a coalesced receive may lie; those bytes are kept and put back.
    std::span<uint8_t> slot = b.msgs[i].buf;
    uint8_t* past = body + body_len;
    const size_t kept = std::min(kept_after.size(), size_t(slot.data() + slot.size() - past));
    std::memcpy(kept_after.data(), past, kept);
    auto r = kp.recv[worker].OpenInPlace(ByteView(n12, 12),
                                         std::span<uint8_t>(body, size_t(slot.data() + slot.size() - body)), body_len);
    std::memcpy(past, kept_after.data(), kept);
    if (!r && base::Is(r.error(), base::ErrCryptoBufferSize))
      r = kp.recv[worker].Open(ByteView(n12, 12), ByteView(body, body_len), ByteView(), std::span<uint8_t>(body, body_len));
    if (!r) continue;
    b.state[i] = RecvBatch::kAuthentic;
    b.counter[i] = counter;
    b.plain[i] = *r;
    // Checked here, while the text is in this core's cache; the writer joins only these.
    b.tcp_ok[i] = joins_ && *r > 0 && TcpChecksumValid(std::span<const uint8_t>(body, *r));
  }
  // Inner source addresses against the sender's allowed IPs, under one lock for the batch;
  // a run of packets from one address looks it up once.
  std::shared_lock g(peers_mu_);
  const uint8_t* last_src = nullptr;
  int last_bits = 0;
  Peer* last_owner = nullptr;
  for (size_t j = 0; j < b.n; j++) {
    if (b.state[j] != RecvBatch::kAuthentic || b.plain[j] == 0) continue;  // keepalives carry nothing
    uint8_t* body = b.body[j].data() + kTransportHeaderSize;
    size_t plain = b.plain[j];
    const uint8_t* src;
    int bits;
    size_t total;
    if (!InnerAddr(body, plain, false, &src, &bits, &total) || total > plain || total < size_t(bits == 32 ? 20 : 40)) {
      LogV("Packet with invalid IP header from peer");
      continue;
    }
    if (!last_src || bits != last_bits || std::memcmp(src, last_src, size_t(bits / 8)) != 0) {
      last_owner = allowed_.Lookup(src, bits);
      last_src = src;
      last_bits = bits;
    }
    if (last_owner != b.peer[j]) {
      LogV("Packet with disallowed source address from peer");
      continue;
    }
    b.body[j] = std::span<uint8_t>(body, total);
    b.state[j] = RecvBatch::kDeliver;
  }
}

void Device::DeliverBatch(RecvBatch& b) {
  const auto& t = *timers_.load();
  // The window is checked here, where batches come in arrival order, not where they are
  // opened: a worker running ahead with a later batch would take a late copy of a packet and
  // refuse the original, so the packet would arrive out of place. A run of one keypair's
  // packets takes its lock once.
  size_t r = 0;
  while (r < b.n) {
    if (b.state[r] == RecvBatch::kNone) {
      r++;
      continue;
    }
    Keypair* kp = b.kp[r];
    std::lock_guard g(kp->replay_mu);
    for (; r < b.n; r++) {
      if (b.state[r] == RecvBatch::kNone) continue;
      if (b.kp[r] != kp) break;
      if (!kp->replay.Accept(b.counter[r], t.reject_after_messages)) b.state[r] = RecvBatch::kNone;
    }
  }
  // Session and timer effects once per run of packets for the same peer, in arrival order.
  size_t i = 0;
  while (i < b.n) {
    if (!b.peer[i] || b.state[i] == RecvBatch::kNone) {
      i++;
      continue;
    }
    Peer* pp = b.peer[i];
    Peer& p = *pp;
    size_t end = i;
    while (end < b.n && b.peer[end] == pp) end++;
    bool rotated = false, want_handshake = false;
    int64_t bytes = 0;
    {
      std::lock_guard g(p.mu);
      bool data = false;
      for (size_t j = i; j < end; j++) {
        if (b.state[j] == RecvBatch::kNone) continue;
        Keypair* kp = b.kp[j];
        if (p.next.get() == kp) {
          if (p.previous) index_.Drop(p.previous->local_index);
          p.previous = std::move(p.current);
          p.current = std::move(p.next);
          TimersHandshakeComplete(p);
          rotated = true;
        }
        const Endpoint& from = b.msgs[j].from;
        if (!p.has_endpoint || !(p.endpoint == from)) {
          p.endpoint = from;
          p.has_endpoint = true;
        }
        if (p.current.get() == kp && kp->initiator && !p.sent_last_minute_handshake &&
            Mono() - kp->created >= t.reject_after_time.ns - t.keepalive_timeout.ns - t.rekey_timeout.ns) {
          p.sent_last_minute_handshake = true;
          want_handshake = true;
        }
        data = data || b.plain[j] > 0;
        bytes += int64_t(b.wire[j]);
      }
      TimersAnyReceived(p);
      TimersTraversal(p);
      if (data) TimersDataReceived(p);
    }
    p.rx_bytes += bytes;
    if (rotated) SendStaged(p);
    if (want_handshake) (void)SendHandshakeInitiation(p, false);
    i = end;
  }
  std::array<std::span<uint8_t>, kBatch> to_tun;
  std::array<bool, kBatch> checked;
  size_t n = 0;
  for (size_t j = 0; j < b.n; j++)
    if (b.state[j] == RecvBatch::kDeliver) {
      checked[n] = b.tcp_ok[j];
      to_tun[n++] = b.body[j];
    }
  if (n && tun_) {
    std::span<const std::span<uint8_t>> pkts(to_tun.data(), n);
    auto w = joins_ ? tun_->WriteChecked(pkts, 0, std::span<const bool>(checked.data(), n)) : tun_->Write(pkts, 0);
    if (!w) LogE("Failed to write packets to TUN device: " + w.error().message());
  }
  b.holds.Clear();
}

}  // namespace numir::awgdevice
