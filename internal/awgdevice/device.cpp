#include "internal/awgdevice/device.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>

namespace numir::awgdevice {

using base::ByteView;
using base::Fail;
using base::Status;

namespace {

// Room in front of a packet for the padding and the transport header.
constexpr size_t kHeadroom = kTransportHeaderSize + size_t(kMaxPadding);
constexpr size_t kMaxPacket = 65535;
constexpr size_t kSlot = kHeadroom + kMaxPacket + 16 + size_t(kMaxPadding) + 16;
constexpr size_t kBatch = 64;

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

bool InnerAddr(const uint8_t* p, size_t n, bool dst, const uint8_t** addr, int* bits, size_t* total) {
  if (n < 1) return false;
  int v = p[0] >> 4;
  if (v == 4 && n >= 20) {
    *addr = p + (dst ? 16 : 12);
    *bits = 32;
    *total = size_t(p[2]) << 8 | p[3];
    return true;
  }
  if (v == 6 && n >= 40) {
    *addr = p + (dst ? 24 : 8);
    *bits = 128;
    *total = (size_t(p[4]) << 8 | p[5]) + 40;
    return true;
  }
  return false;
}

}  // namespace

Device::Device(std::shared_ptr<Tun> tun, std::shared_ptr<Bind> bind, DeviceOptions opts)
    : tun_(std::move(tun)), bind_(std::move(bind)), opts_(std::move(opts)) {
  if (opts_.clock == nullptr) opts_.clock = &base::SystemClock();
  obf_.store(std::make_shared<const Obfuscation>());
  timers_.store(std::make_shared<const TimerConfig>(opts_.timers));
  base_mtu_ = tun_ ? tun_->Mtu() : 1420;
}

Device::~Device() { Close(); }

void Device::LogV(const std::string& s) const {
  if (opts_.log.verbose) opts_.log.verbose(s);
}
void Device::LogE(const std::string& s) const {
  if (opts_.log.error) opts_.log.error(s);
}

Status Device::Up() {
  std::lock_guard lk(mu_);
  if (closed_) return Fail(ErrBindClosed);
  if (up_) return {};
  auto port = bind_->Open(listen_port_);
  if (!port) return Fail(port.error());
  bound_port_ = *port;
  if (fwmark_ != 0) (void)bind_->SetMark(fwmark_);
  up_ = true;
  recv_thread_ = std::jthread([this](std::stop_token st) { RecvLoop(st); });
  tun_thread_ = std::jthread([this](std::stop_token st) { TunLoop(st); });
  if (opts_.timer_thread) timer_thread_ = std::jthread([this](std::stop_token st) { TimerLoop(st); });
  LogV("Interface up");
  return {};
}

void Device::Close() {
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    up_ = false;
  }
  for (auto* t : {&tun_thread_, &recv_thread_, &timer_thread_}) t->request_stop();
  timer_wake_.notify_all();
  (void)bind_->Close();
  bound_port_ = 0;
  if (tun_) (void)tun_->Close();
  for (auto* t : {&tun_thread_, &recv_thread_, &timer_thread_})
    if (t->joinable()) t->join();
  std::unique_lock pl(peers_mu_);
  for (auto& [k, p] : peers_) {
    std::lock_guard g(p->mu);
    ClearPeerSessions(*p);
    p->staged.clear();
  }
  LogV("Device closed");
}

Status Device::Rebind(uint16_t port) {
  // mu_ held.
  StopReceiver();
  auto got = bind_->Open(port);
  if (!got) return Fail(got.error());
  bound_port_ = *got;
  if (fwmark_ != 0) (void)bind_->SetMark(fwmark_);
  return StartReceiver();
}

void Device::StopReceiver() {
  recv_thread_.request_stop();
  (void)bind_->Close();
  bound_port_ = 0;
  if (recv_thread_.joinable()) recv_thread_.join();
}

Status Device::StartReceiver() {
  recv_thread_ = std::jthread([this](std::stop_token st) { RecvLoop(st); });
  return {};
}

Key Device::NextEphemeral(const Key*& out) {
  std::lock_guard g(eph_mu_);
  if (eph_next_ < opts_.test_ephemerals.size()) {
    out = &opts_.test_ephemerals[eph_next_++];
    return *out;
  }
  out = nullptr;
  return {};
}

std::shared_ptr<Peer> Device::LookupPeer(const Key& pub) {
  std::shared_lock g(peers_mu_);
  auto it = peers_.find(pub);
  return it == peers_.end() ? nullptr : it->second;
}

// ---- indices ----

uint32_t Device::NewIndex(const std::shared_ptr<Peer>& peer, const std::shared_ptr<Keypair>& kp) {
  std::unique_lock g(index_mu_);
  for (;;) {
    uint32_t idx;
    base::RandomFill(std::span<uint8_t>(reinterpret_cast<uint8_t*>(&idx), 4));
    if (idx == 0 || index_.count(idx)) continue;
    index_[idx] = IndexEntry{peer, kp};
    return idx;
  }
}

void Device::DropIndex(uint32_t index) {
  if (index == 0) return;
  std::unique_lock g(index_mu_);
  index_.erase(index);
}

void Device::ClearPeerSessions(Peer& p) {
  for (auto* kp : {&p.previous, &p.current, &p.next}) {
    if (*kp) DropIndex((*kp)->local_index);
    kp->reset();
  }
  DropIndex(p.handshake.local_index);
  p.handshake.Zero();
}

void Device::ExpireCurrentKeypairs(Peer& p) {
  std::lock_guard g(p.mu);
  DropIndex(p.handshake.local_index);
  p.handshake.Zero();
  p.last_sent_handshake = INT64_MIN;
  const auto& t = *timers_.load();
  if (p.current) p.current->send_nonce.store(t.reject_after_messages);
  if (p.next) p.next->send_nonce.store(t.reject_after_messages);
}

void Device::InstallKeypair(Peer& p, const std::shared_ptr<Peer>& self, SessionKeys keys) {
  auto s = base::ChaCha20Poly1305::New(ByteView(keys.send.data(), 32));
  auto r = base::ChaCha20Poly1305::New(ByteView(keys.recv.data(), 32));
  base::SecureZero(keys.send);
  base::SecureZero(keys.recv);
  if (!s || !r) return;
  auto kp = std::make_shared<Keypair>(std::move(*s), std::move(*r));
  kp->created = Mono();
  kp->initiator = keys.initiator;
  kp->local_index = keys.local_index;
  kp->remote_index = keys.remote_index;
  {
    // The handshake's index now names the keypair.
    std::unique_lock g(index_mu_);
    index_[keys.local_index] = IndexEntry{self, kp};
  }
  if (keys.initiator) {
    if (p.next) {
      if (p.previous) DropIndex(p.previous->local_index);
      p.previous = std::move(p.next);
      if (p.current) DropIndex(p.current->local_index);
    } else {
      if (p.previous) DropIndex(p.previous->local_index);
      p.previous = std::move(p.current);
    }
    p.current = kp;
  } else {
    if (p.next) DropIndex(p.next->local_index);
    p.next = kp;
    if (p.previous) DropIndex(p.previous->local_index);
    p.previous.reset();
  }
  p.sent_last_minute_handshake = false;
}

// ---- timers ----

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
        DropIndex(p.handshake.local_index);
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

void Device::TimerLoop(std::stop_token st) {
  std::unique_lock lk(timer_wake_mu_);
  while (!st.stop_requested()) {
    timer_wake_.wait_for(lk, st, std::chrono::milliseconds(20), [] { return false; });
    if (st.stop_requested()) break;
    lk.unlock();
    TickTimers();
    lk.lock();
  }
}

// ---- sending ----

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
    DropIndex(p.handshake.local_index);
    uint32_t idx = NewIndex(self, nullptr);
    const Key* eph = nullptr;
    NextEphemeral(eph);
    auto msg = std::span<uint8_t, kInitiationSize>(pkt.data() + pad, kInitiationSize);
    auto st = CreateInitiation(id, p.handshake, idx, MakeTai64n(Wall()), msg, eph);
    if (!st) {
      DropIndex(idx);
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

// ---- receiving ----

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

void Device::RecvLoop(std::stop_token st) {
  std::vector<uint8_t> storage(kSlot * kBatch);
  std::vector<Datagram> msgs(kBatch);
  for (size_t i = 0; i < kBatch; i++) msgs[i].buf = std::span<uint8_t>(storage.data() + i * kSlot, kSlot);
  size_t batch = std::min(kBatch, std::max<size_t>(1, bind_->BatchSize()));
  std::vector<std::span<uint8_t>> to_tun;
  to_tun.reserve(kBatch);
  while (!st.stop_requested()) {
    auto n = bind_->Receive(std::span<Datagram>(msgs.data(), batch));
    if (!n) {
      if (!st.stop_requested()) LogV("Receive loop ended: " + n.error().message());
      return;
    }
    auto o = obf_.load();
    to_tun.clear();
    for (size_t i = 0; i < *n; i++) HandleDatagram(msgs[i], *o, to_tun);
    if (!to_tun.empty() && tun_) {
      auto w = tun_->Write(to_tun, 0);
      if (!w) LogE("Failed to write packets to TUN device: " + w.error().message());
    }
  }
}

void Device::HandleDatagram(Datagram& d, const Obfuscation& o, std::vector<std::span<uint8_t>>& to_tun) {
  std::span<uint8_t> pkt = d.buf.subspan(0, d.size);
  Classification c = Classify(o, pkt);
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
      auto msg = pkt.subspan(o.Pad(kTypeInitiation), kInitiationSize);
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
      auto msg = pkt.subspan(o.Pad(kTypeResponse), kResponseSize);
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
  if (c.cookie && HandleCookie(pkt.subspan(o.Pad(kTypeCookie), kCookieSize))) return;
  if (c.transport) HandleTransport(pkt.subspan(o.Pad(kTypeTransport)), d.from, to_tun);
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
    DropIndex(p.handshake.local_index);
    uint32_t idx = NewIndex(peer, nullptr);
    const Key* eph = nullptr;
    NextEphemeral(eph);
    auto out = std::span<uint8_t, kResponseSize>(resp.data() + pad, kResponseSize);
    if (!CreateResponse(p.handshake, idx, out, eph)) {
      DropIndex(idx);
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
  ByteView v(resp.data(), pad + kResponseSize);
  LogV("Sending handshake response");
  SendDatagrams(p, std::span<const ByteView>(&v, 1));
  return true;
}

bool Device::HandleResponse(std::span<uint8_t> msg, const Endpoint& from, const Obfuscation& o, bool under_load) {
  StaticIdentity id;
  if (CookieReplyInstead(msg, kRespMac1, from, o, under_load, id)) return true;
  std::shared_ptr<Peer> peer;
  {
    std::shared_lock g(index_mu_);
    auto it = index_.find(Le32(&msg[8]));
    if (it == index_.end() || it->second.keypair) return false;
    peer = it->second.peer.lock();
  }
  if (!peer) return false;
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
  std::shared_ptr<Peer> peer;
  {
    std::shared_lock g(index_mu_);
    auto it = index_.find(Le32(&msg[4]));
    if (it == index_.end()) return false;
    peer = it->second.peer.lock();
  }
  if (!peer) return false;
  std::lock_guard g(peer->mu);
  bool ok = peer->cookies.ConsumeReply(std::span<const uint8_t, kCookieSize>(msg.data(), kCookieSize), Mono());
  if (ok) LogV("Received cookie reply");
  return ok;
}

bool Device::HandleTransport(std::span<uint8_t> msg, const Endpoint& from, std::vector<std::span<uint8_t>>& to_tun) {
  uint32_t receiver = Le32(&msg[4]);
  uint64_t counter = Le64(&msg[8]);
  std::shared_ptr<Peer> peer;
  std::shared_ptr<Keypair> kp;
  {
    std::shared_lock g(index_mu_);
    auto it = index_.find(receiver);
    if (it == index_.end() || !it->second.keypair) return false;
    kp = it->second.keypair;
    peer = it->second.peer.lock();
  }
  if (!peer) return false;
  const auto& t = *timers_.load();
  if (Mono() - kp->created >= t.reject_after_time.ns) return false;
  uint8_t n12[12] = {0};
  PutLe64(n12 + 4, counter);
  uint8_t* body = msg.data() + kTransportHeaderSize;
  size_t body_len = msg.size() - kTransportHeaderSize;
  auto opened = kp->recv.Open(ByteView(n12, 12), ByteView(body, body_len), ByteView(), std::span<uint8_t>(body, body_len));
  if (!opened) return false;
  if (!kp->replay.Accept(counter, t.reject_after_messages)) return false;
  size_t plain = *opened;
  Peer& p = *peer;
  bool rotated = false, want_handshake = false;
  {
    std::lock_guard g(p.mu);
    if (p.next == kp) {
      if (p.previous) DropIndex(p.previous->local_index);
      p.previous = std::move(p.current);
      p.current = std::move(p.next);
      TimersHandshakeComplete(p);
      rotated = true;
    }
    if (!p.has_endpoint || !(p.endpoint == from)) {
      p.endpoint = from;
      p.has_endpoint = true;
    }
    if (p.current == kp && kp->initiator && !p.sent_last_minute_handshake &&
        Mono() - kp->created >= t.reject_after_time.ns - t.keepalive_timeout.ns - t.rekey_timeout.ns) {
      p.sent_last_minute_handshake = true;
      want_handshake = true;
    }
    TimersAnyReceived(p);
    TimersTraversal(p);
    if (plain > 0) TimersDataReceived(p);
  }
  p.rx_bytes += int64_t(msg.size());
  if (rotated) SendStaged(p);
  if (want_handshake) (void)SendHandshakeInitiation(p, false);
  if (plain == 0) return true;  // keepalive
  const uint8_t* src;
  int bits;
  size_t total;
  if (!InnerAddr(body, plain, false, &src, &bits, &total) || total > plain || total < size_t(bits == 32 ? 20 : 40)) {
    LogV("Packet with invalid IP header from peer");
    return true;
  }
  {
    std::shared_lock g(peers_mu_);
    if (allowed_.Lookup(src, bits) != &p) {
      LogV("Packet with disallowed source address from peer");
      return true;
    }
  }
  to_tun.emplace_back(body, total);
  return true;
}

}  // namespace numir::awgdevice
