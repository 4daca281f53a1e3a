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
  // Special datagrams, then junk, then the initiation itself.
  uint32_t counter = special_counter_.fetch_add(1);
  for (int i = 0; i < 5; i++) {
    if (o->special_parts[i].empty()) continue;
    extra.emplace_back();
    RenderTemplate(o->special_parts[i], counter, uint32_t(Wall() / kSecond), extra.back());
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

std::span<uint8_t> Device::Seal(Peer& p, Keypair& kp, const Obfuscation& o, std::span<uint8_t> buf, size_t len) {
  int mtu = tun_ ? tun_->Mtu() : 1420;
  size_t padded = (len + 15) & ~size_t(15);
  if (len == 0) padded = 0;
  size_t limit = std::max(len, size_t(mtu > 0 ? mtu : 0));
  if (padded > limit) padded = limit;
  if (len > 0 && o.content_padding_addition > 0) padded = std::min(padded + size_t(o.content_padding_addition), limit);
  uint8_t* plain = buf.data() + kHeadroom;
  std::memset(plain + len, 0, padded - len);
  uint64_t nonce = kp.send_nonce.fetch_add(1);
  uint8_t* hdr = plain - kTransportHeaderSize;
  PutLe32(hdr, o.PickHeader(kTypeTransport));
  PutLe32(hdr + 4, kp.remote_index);
  PutLe64(hdr + 8, nonce);
  uint8_t n12[12] = {0};
  PutLe64(n12 + 4, nonce);
  auto r = kp.send.Seal(ByteView(n12, 12), ByteView(plain, padded), ByteView(), std::span<uint8_t>(plain, padded + 16));
  if (!r) return {};
  size_t pad = o.Pad(kTypeTransport);
  uint8_t* start = hdr - pad;
  if (pad) base::RandomFill(std::span<uint8_t>(start, pad));
  return std::span<uint8_t>(start, pad + kTransportHeaderSize + padded + 16);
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

void Device::TunLoop(std::stop_token st) {
  std::vector<uint8_t> storage(kSlot * kBatch);
  std::vector<std::span<uint8_t>> bufs(kBatch);
  std::vector<size_t> sizes(kBatch);
  for (size_t i = 0; i < kBatch; i++) bufs[i] = std::span<uint8_t>(storage.data() + i * kSlot, kSlot);
  std::vector<std::span<uint8_t>> read_bufs(kBatch);
  std::vector<std::shared_ptr<Peer>> owners(kBatch);
  std::vector<ByteView> out;
  out.reserve(kBatch);
  size_t batch = std::min(kBatch, std::max<size_t>(1, tun_->BatchSize()));
  for (size_t i = 0; i < kBatch; i++) read_bufs[i] = bufs[i].subspan(0, kHeadroom + kMaxPacket);
  while (!st.stop_requested()) {
    auto n = tun_->Read(std::span<const std::span<uint8_t>>(read_bufs.data(), batch), sizes, kHeadroom);
    if (!n) {
      if (!st.stop_requested()) LogE("Failed to read packet from TUN device: " + n.error().message());
      return;
    }
    auto o = obf_.load();
    {
      std::shared_lock g(peers_mu_);
      for (size_t i = 0; i < *n; i++) {
        const uint8_t* addr;
        int bits;
        size_t total;
        owners[i].reset();
        if (sizes[i] == 0 || !InnerAddr(bufs[i].data() + kHeadroom, sizes[i], true, &addr, &bits, &total)) continue;
        Peer* p = allowed_.Lookup(addr, bits);
        if (!p) continue;
        auto it = peers_.find(p->public_key);
        if (it != peers_.end()) owners[i] = it->second;
      }
    }
    // Consecutive packets for one peer go out as one batch.
    size_t i = 0;
    while (i < *n) {
      if (!owners[i]) {
        i++;
        continue;
      }
      Peer& p = *owners[i];
      size_t j = i;
      out.clear();
      bool want = false;
      {
        std::lock_guard g(p.mu);
        auto kp = SendKeypair(p, &want);
        for (; j < *n && owners[j].get() == &p; j++) {
          if (!kp) {
            if (p.staged.size() >= 128) p.staged.pop_front();
            p.staged.emplace_back(bufs[j].data() + kHeadroom, bufs[j].data() + kHeadroom + sizes[j]);
            continue;
          }
          auto d = Seal(p, *kp, *o, bufs[j], sizes[j]);
          if (!d.empty()) out.emplace_back(d.data(), d.size());
        }
        if (!out.empty()) {
          TimersAnySent(p);
          TimersTraversal(p);
          TimersDataSent(p);
        }
      }
      if (!out.empty()) SendDatagrams(p, out);
      if (want) (void)SendHandshakeInitiation(p, false);
      i = j;
    }
  }
}
}  // namespace numir::awgdevice
