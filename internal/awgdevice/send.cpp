// The sending side: handshake initiations, keepalives, staged packets and the TUN reader.
#include <algorithm>
#include <cstring>

#include "internal/awgdevice/device.h"
#include "internal/awgdevice/internal.h"

namespace numir::awgdevice {

using base::ByteView;
using base::Fail;
using base::Status;

void Device::SendRaw(const Endpoint& to, std::span<const ByteView> dgrams) {
  auto st = bind_->Send(dgrams, to);
  if (!st) LogV("Failed to send datagrams to " + to.String() + ": " + st.error().message());
}

void Device::SendDatagrams(Peer& p, std::span<const ByteView> dgrams) {
  Endpoint to;
  {
    std::lock_guard g(p.mu);
    if (!p.has_endpoint) return;
    to = p.endpoint;
  }
  size_t total = 0;
  for (auto d : dgrams) total += d.size();
  auto st = bind_->Send(dgrams, to);
  if (st) p.tx_bytes += int64_t(total);
}

Status Device::SendHandshakeInitiation(Peer& p, bool retry) {
  auto o = obf_.load();
  auto self = LookupPeer(p.public_key);
  if (!self) return {};
  // The identity is copied before the peer is locked: the configuration path takes the
  // identity lock first and peer locks inside it.
  StaticIdentity id;
  {
    std::lock_guard dg(id_mu_);
    id = identity_;
  }
  std::array<uint8_t, kMaxPadding + kInitiationSize> pkt;
  Endpoint to;
  std::vector<std::vector<uint8_t>> extra;
  size_t pad = o->Pad(kTypeInitiation);
  {
    std::lock_guard g(p.mu);
    int64_t now = Mono();
    const auto& t = *timers_.load();
    if (!retry) p.handshake_attempts = 0;
    if (p.last_sent_handshake != INT64_MIN && now - p.last_sent_handshake < t.rekey_timeout.ns) return {};
    p.last_sent_handshake = now;
    if (!p.has_endpoint) {
      LogV("No known endpoint for peer; cannot send handshake initiation");
      return {};
    }
    to = p.endpoint;
    index_.Drop(p.handshake.local_index);
    uint32_t idx = index_.New(self, nullptr);
    const Key* eph = nullptr;
    NextEphemeral(eph);
    auto msg = std::span<uint8_t, kInitiationSize>(pkt.data() + pad, kInitiationSize);
    auto st = CreateInitiation(id, p.handshake, idx, MakeTai64n(Wall()), msg, eph);
    if (!st) {
      index_.Drop(idx);
      return st;
    }
    PutLe32(msg.data(), o->PickHeader(kTypeInitiation));
    p.cookies.AddMacs(msg, kInitMac1, now);
    TimersHandshakeInitiated(p);
    TimersAnySent(p);
    TimersTraversal(p);
  }
  base::RandomFill(std::span<uint8_t>(pkt.data(), pad));
  o->MaskHeader(pkt.data(), std::span<uint8_t>(pkt.data() + pad, kInitiationSize));
  // Special datagrams, then junk, then the initiation itself.
  uint32_t counter = special_counter_.fetch_add(1);
  for (int i = 0; i < 5; i++) {
    if (o->special_parts[i].empty()) continue;
    extra.emplace_back();
    RenderTemplate(o->special_parts[i], counter, uint32_t(Wall() / kSecond), extra.back());
    // A template of tags that render nothing (<d>, <r 0>) sends no empty datagram.
    if (extra.back().empty()) extra.pop_back();
  }
  for (int64_t j = 0; j < o->jc; j++) {
    uint64_t r;
    base::RandomFill(std::span<uint8_t>(reinterpret_cast<uint8_t*>(&r), 8));
    size_t n = size_t(o->jmin + int64_t(r % uint64_t(o->jmax - o->jmin + 1)));
    extra.emplace_back(n);
    base::RandomFill(extra.back());
  }
  std::vector<ByteView> views;
  for (auto& e : extra) views.emplace_back(e.data(), e.size());
  views.emplace_back(pkt.data(), pad + kInitiationSize);
  LogV(retry ? "Sending handshake initiation (retry)" : "Sending handshake initiation");
  SendRaw(to, views);
  p.tx_bytes += int64_t(pad + kInitiationSize);
  return {};
}

std::shared_ptr<Keypair> Device::SendKeypair(Peer& p, bool* want_handshake) {
  const auto& t = *timers_.load();
  int64_t now = Mono();
  auto kp = p.current;
  if (!kp || kp->send_nonce.load() >= t.reject_after_messages || now - kp->created >= t.reject_after_time.ns) {
    *want_handshake = true;
    return nullptr;
  }
  if (kp->initiator && (now - kp->created >= t.rekey_after_time.ns || kp->send_nonce.load() >= t.rekey_after_messages))
    *want_handshake = true;
  return kp;
}

namespace {

// Encrypts the packet at buf[kHeadroom, kHeadroom+len) in place under the given counter and
// returns the datagram; empty when sealing fails.
std::span<uint8_t> SealWith(base::ChaCha20Poly1305& ctx, uint64_t nonce, uint32_t remote_index, const Obfuscation& o,
                            int mtu, std::span<uint8_t> buf, size_t len) {
  size_t padded = (len + 15) & ~size_t(15);
  if (len == 0) padded = 0;
  size_t limit = std::max(len, size_t(mtu > 0 ? mtu : 0));
  if (padded > limit) padded = limit;
  if (len > 0 && o.content_padding_addition > 0) padded = std::min(padded + size_t(o.content_padding_addition), limit);
  uint8_t* plain = buf.data() + kHeadroom;
  std::memset(plain + len, 0, padded - len);
  uint8_t n12[12] = {0};
  PutLe64(n12 + 4, nonce);
  // The in-place form uses the bytes in front of the packet as scratch, so the header is
  // written after it.
  constexpr size_t kLead = base::ChaCha20Poly1305::kSealLead;
  static_assert(kHeadroom >= kLead);
  auto r = ctx.SealInPlace(ByteView(n12, 12), buf.subspan(kHeadroom - kLead), padded);
  if (!r && base::Is(r.error(), base::ErrCryptoBufferSize))
    r = ctx.Seal(ByteView(n12, 12), ByteView(plain, padded), ByteView(), std::span<uint8_t>(plain, padded + 16));
  if (!r) return {};
  uint8_t* hdr = plain - kTransportHeaderSize;
  PutLe32(hdr, o.PickHeader(kTypeTransport));
  PutLe32(hdr + 4, remote_index);
  PutLe64(hdr + 8, nonce);
  size_t pad = o.Pad(kTypeTransport);
  uint8_t* start = hdr - pad;
  if (pad) base::RandomFill(std::span<uint8_t>(start, pad));
  o.MaskHeader(start, std::span<uint8_t>(hdr, kTransportHeaderSize));
  return std::span<uint8_t>(start, pad + kTransportHeaderSize + padded + 16);
}

}  // namespace

std::span<uint8_t> Device::Seal(Peer& p, Keypair& kp, const Obfuscation& o, std::span<uint8_t> buf, size_t len) {
  // The peer's lock is held: context 0 is ours.
  return SealWith(kp.send[0], kp.send_nonce.fetch_add(1), kp.remote_index, o, tun_ ? tun_->Mtu() : 1420, buf, len);
}

void Device::SendKeepalive(Peer& p) {
  std::vector<uint8_t> buf(kHeadroom + 64);
  auto o = obf_.load();
  std::span<uint8_t> d;
  bool want = false;
  {
    std::lock_guard g(p.mu);
    auto kp = SendKeypair(p, &want);
    if (kp) {
      d = Seal(p, *kp, *o, buf, 0);
      TimersAnySent(p);
      TimersTraversal(p);
    }
  }
  if (!d.empty()) {
    ByteView v(d.data(), d.size());
    SendDatagrams(p, std::span<const ByteView>(&v, 1));
  }
  if (want) (void)SendHandshakeInitiation(p, false);
}

void Device::SendStaged(Peer& p) {
  std::deque<std::vector<uint8_t>> staged;
  {
    std::lock_guard g(p.mu);
    staged.swap(p.staged);
  }
  if (staged.empty()) return;
  auto o = obf_.load();
  std::vector<uint8_t> buf(kSlot);
  for (auto& pkt : staged) {
    std::span<uint8_t> d;
    bool want = false;
    {
      std::lock_guard g(p.mu);
      auto kp = SendKeypair(p, &want);
      if (!kp) {
        p.staged.push_back(std::move(pkt));
        continue;
      }
      std::memcpy(buf.data() + kHeadroom, pkt.data(), pkt.size());
      d = Seal(p, *kp, *o, buf, pkt.size());
      TimersAnySent(p);
      TimersTraversal(p);
      TimersDataSent(p);
    }
    if (!d.empty()) {
      ByteView v(d.data(), d.size());
      SendDatagrams(p, std::span<const ByteView>(&v, 1));
    }
  }
}

BatchFill Device::FillSend(SendBatch& sb, std::stop_token st) {
  SendBatch* b = &sb;
  std::array<std::span<uint8_t>, kBatch> read_bufs;
  size_t batch = std::min(kBatch, std::max<size_t>(1, tun_->BatchSize()));
  // The whole slot: a large TCP segment from an offloading TUN device may fill 64 KiB.
  for (size_t i = 0; i < batch; i++) read_bufs[i] = b->slots[i];
  auto n = tun_->Read(std::span<const std::span<uint8_t>>(read_bufs.data(), batch), b->sizes, kHeadroom);
  if (!n) {
    if (!st.stop_requested()) LogE("Failed to read packet from TUN device: " + n.error().message());
    return BatchFill::kEnd;
  }
  b->n = *n;
  b->obf = obf_.load();
  b->mtu = tun_->Mtu();
  b->holds.Clear();
  // Routes: a run of packets to one address is looked up once, and each run of one peer's
  // packets holds the peer once (holds[k] is the k-th run).
  std::array<std::shared_ptr<Peer>, kBatch> runs;
  size_t nruns = 0;
  {
    std::shared_lock g(peers_mu_);
    const uint8_t* last_dst = nullptr;
    int last_bits = 0;
    Peer* last_route = nullptr;
    std::shared_ptr<Peer> last_held;
    for (size_t i = 0; i < b->n; i++) {
      const uint8_t* addr;
      int bits;
      size_t total;
      b->peer[i] = nullptr;
      b->kp[i] = nullptr;
      if (b->sizes[i] == 0 || !InnerAddr(b->slots[i].data() + kHeadroom, b->sizes[i], true, &addr, &bits, &total))
        continue;
      if (!last_dst || bits != last_bits || std::memcmp(addr, last_dst, size_t(bits / 8)) != 0) {
        last_route = allowed_.Lookup(addr, bits);
        last_dst = addr;
        last_bits = bits;
      }
      Peer* p = last_route;
      if (!p) continue;
      if (!last_held || last_held.get() != p) {
        auto it = peers_.find(p->public_key);
        if (it == peers_.end()) continue;
        last_held = it->second;
      }
      b->peer[i] = p;
      if (i == 0 || b->peer[i - 1] != p) runs[nruns++] = last_held;
    }
  }
  // Keypairs and counters are taken here, in read order, once per run of packets for the
  // same peer; the workers only encrypt.
  bool any = false;
  size_t i = 0, run = 0;
  while (i < b->n) {
    if (!b->peer[i]) {
      i++;
      continue;
    }
    std::shared_ptr<Peer> pp = std::move(runs[run++]);
    Peer& p = *pp;
    size_t end = i;
    while (end < b->n && b->peer[end] == &p) end++;
    bool want = false;
    {
      std::lock_guard g(p.mu);
      auto kp = SendKeypair(p, &want);
      if (!kp) {
        for (size_t j = i; j < end; j++) {
          if (p.staged.size() >= kMaxStaged) p.staged.pop_front();
          uint8_t* d = b->slots[j].data() + kHeadroom;
          p.staged.emplace_back(d, d + b->sizes[j]);
          b->peer[j] = nullptr;
        }
      } else {
        // The run's counters in one step, in read order.
        uint64_t first = kp->send_nonce.fetch_add(end - i);
        for (size_t j = i; j < end; j++) {
          b->kp[j] = kp.get();
          b->nonce[j] = first + (j - i);
        }
        TimersAnySent(p);
        TimersTraversal(p);
        TimersDataSent(p);
      }
      if (kp) {
        any = true;
        b->holds.Add(pp, std::move(kp));
      }
    }
    if (want) (void)SendHandshakeInitiation(p, false);
    i = end;
  }
  if (any) return BatchFill::kWork;
  b->holds.Clear();
  return BatchFill::kNothing;
}

void Device::SealBatch(SendBatch& b, size_t worker) {
  for (size_t i = 0; i < b.n; i++) {
    b.out[i] = {};
    if (!b.kp[i]) continue;
    Keypair& kp = *b.kp[i];
    b.out[i] = SealWith(kp.send[worker], b.nonce[i], kp.remote_index, *b.obf, b.mtu, b.slots[i], b.sizes[i]);
  }
}

void Device::SendBatchOut(SendBatch& b) {
  // Consecutive packets for one peer go out as one batch.
  std::array<ByteView, kBatch> views;
  size_t i = 0;
  while (i < b.n) {
    if (!b.peer[i]) {
      i++;
      continue;
    }
    size_t end = i, nv = 0;
    for (; end < b.n && b.peer[end] == b.peer[i]; end++)
      if (!b.out[end].empty()) views[nv++] = ByteView(b.out[end].data(), b.out[end].size());
    if (nv) SendDatagrams(*b.peer[i], std::span<const ByteView>(views.data(), nv));
    i = end;
  }
  b.holds.Clear();
  b.obf.reset();
}

}  // namespace numir::awgdevice
