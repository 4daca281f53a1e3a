#include "internal/relay/relay.h"

#include <algorithm>
#include <cstring>

#include "internal/base/ascii.h"
#include "internal/base/format.h"
#include "internal/base/x509.h"

namespace numir::relay {

using base::Errorf;
using base::Fail;
using base::Sprintf;

namespace {

std::atomic<uint64_t> gClientCounter{0};

base::IODeadline After(Duration d) { return std::chrono::steady_clock::now() + std::chrono::nanoseconds(d.ns); }
base::IODeadline NowDeadline() { return std::chrono::steady_clock::now(); }

bool RealWait(const base::Context& ctx, Duration d) {
  if (d.ns <= 0) return !ctx.IsDone();
  if (!ctx.CanEnd()) {
    std::this_thread::sleep_for(std::chrono::nanoseconds(d.ns));
    return true;
  }
  return !ctx.Done().WaitFor(d);
}

bool Contains(const std::string& s, const char* w) { return s.find(w) != std::string::npos; }

// A pump's idle deadline, armed again at most once a second: each arming read the clocks five
// times, for every read and write at these rates, where a bound a second short costs nothing.
class Rearm {
 public:
  explicit Rearm(Duration d) : d_(std::chrono::nanoseconds(d.ns)) {}
  template <class Set>
  void operator()(Set set) {
    const auto now = std::chrono::steady_clock::now();
    if (now - at_ < std::chrono::seconds(1)) return;
    at_ = now;
    set(now + d_);
  }

 private:
  std::chrono::nanoseconds d_;
  std::chrono::steady_clock::time_point at_{};
};

}  // namespace

base::Status ReadFull(Stream& s, std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    NUMIR_TRY(size_t n, s.Read(buf.subspan(got)));
    if (n == 0) return Fail(base::NewError("EOF"));
    got += n;
  }
  return base::Ok();
}

base::Result<std::array<uint8_t, kTokenSize>> buildAuth(ByteView psk, base::Time now) {
  std::array<uint8_t, kTokenSize> tok{};
  uint64_t sec = static_cast<uint64_t>(now.Unix());
  for (int i = 0; i < 8; i++) tok[i] = static_cast<uint8_t>(sec >> (56 - 8 * i));
  base::RandomFill(std::span<uint8_t>(tok.data() + 8, 16));
  auto mac = base::HmacSha256(psk, ByteView(tok.data(), 24));
  std::memcpy(tok.data() + 24, mac.data(), mac.size());
  return tok;
}

base::Status writeFrame(Stream& w, ByteView datagram) {
  if (datagram.size() > kMaxFrame) return Fail(ErrFrameTooLarge);
  std::array<uint8_t, kMaxFrame + 2> buf;
  return writeFrameInto(w, datagram, buf);
}

base::Status writeFrameInto(Stream& w, ByteView datagram, std::span<uint8_t> scratch) {
  if (datagram.size() > kMaxFrame) return Fail(ErrFrameTooLarge);
  size_t n = datagram.size();
  if (scratch.size() < n + 2) return writeFrame(w, datagram);
  scratch[0] = static_cast<uint8_t>(n >> 8);
  scratch[1] = static_cast<uint8_t>(n);
  if (n) std::memcpy(scratch.data() + 2, datagram.data(), n);
  return w.Write(scratch.first(n + 2));
}

base::Result<size_t> readFrame(Stream& r, std::span<uint8_t> buf) {
  uint8_t hdr[2];
  NUMIR_TRY_STATUS(ReadFull(r, hdr));
  size_t n = (size_t(hdr[0]) << 8) | hdr[1];
  if (n > buf.size()) return Fail(ErrFrameTooLarge);
  if (n == 0) return size_t(0);
  NUMIR_TRY_STATUS(ReadFull(r, buf.first(n)));
  return n;
}

base::Error VerifyLeafPin(ByteView leaf, ByteView cert_pin, ByteView spki_pin) {
  if (cert_pin.empty() && spki_pin.empty()) return ErrNoPin;
  if (leaf.empty()) return ErrNoCert;
  if (!cert_pin.empty()) {
    auto sum = base::Sha256(leaf);
    if (cert_pin.size() == sum.size() && base::ConstantTimeEqual(cert_pin, sum)) return {};
  }
  if (!spki_pin.empty()) {
    auto spki = base::ParseCertFacts(leaf);
    if (!spki) return Errorf("relay client: peer certificate does not parse: %w", spki.error());
    auto sum = base::Sha256(spki->spki);
    if (spki_pin.size() == sum.size() && base::ConstantTimeEqual(spki_pin, sum)) return {};
  }
  return ErrPinMismatch;
}

Duration checkPeriod(Duration i, Duration s) {
  Duration base = (i.ns <= 0 || (s.ns != 0 && i >= s)) ? s : i;
  return std::max(base / 4, 250 * base::Millisecond);
}

TickVerdict stallRule(Duration s, Duration silence, int64_t unanswered_datagrams, bool peer_beats_seen,
                      int64_t unanswered_beats, Duration probe_age, Duration probe_wait) {
  if (s.ns <= 0 || silence <= s) return TickVerdict::kQuiet;
  if (unanswered_datagrams < 1 && !(peer_beats_seen && unanswered_beats > 0)) return TickVerdict::kQuiet;
  if (probe_age.ns < 0) return TickVerdict::kProbe;
  return probe_age >= probe_wait ? TickVerdict::kStalled : TickVerdict::kQuiet;
}

// ---- start and close ----

Client::Client(ClientConfig cfg) : cfg_(std::move(cfg)) {
  clock_ = cfg_.clock ? cfg_.clock : &base::SystemClock();
  if (!cfg_.afterFn) cfg_.afterFn = RealWait;
  if (!cfg_.tickFn) cfg_.tickFn = RealWait;
  if (cfg_.closeWait.ns <= 0) cfg_.closeWait = 5 * base::Second;
}

base::Result<std::unique_ptr<Client>> StartClient(ClientConfig cfg) {
  if (!cfg.Handshake) {
    if (cfg.PlainTLSAcknowledged != kPlainTLSAcknowledgement) {
      return Fail(Errorf(
          "relay: no TLS stack was installed (ClientConfig.Handshake is nil) and the plain path was not acknowledged "
          "(PlainTLSAcknowledged is %q, not %q). The platform's default TLS client emits a ClientHello that four "
          "one-line rules catch with no false positives (R-NATIVE-CAMO-1); a client gets it by asking, never by "
          "omission",
          cfg.PlainTLSAcknowledged, std::string(kPlainTLSAcknowledgement)));
    }
    return Fail(ErrNoPlainTLS);
  }
  std::unique_ptr<Client> c(new Client(std::move(cfg)));
  std::string local = c->cfg_.LocalUDP.empty() ? ":0" : c->cfg_.LocalUDP;
  NUMIR_TRY(c->pc_, localpeer::Listen(local));
  c->coalesced_ = c->pc_.EnableOffload().receive;
  c->id_ = c->epoch_ = ++gClientCounter;
  auto cc = base::WithCancel(base::Background());
  c->ctx_ = cc.ctx;
  c->cancel_ = cc.cancel;
  c->state_ = "starting";
  if (c->cfg_.HeartbeatInterval.ns > 0) c->beatSched_ = cadence::NewClamped(c->cfg_.HeartbeatInterval, 0.25, 1.25);
  if (c->cfg_.BackoffJitter > 0) {
    Duration mean = c->cfg_.InitialBackoff.ns > 0 ? c->cfg_.InitialBackoff : 200 * base::Millisecond;
    c->ladderSched_ = cadence::NewClamped(mean, 0.25, 1.25);
  }
  Client* raw = c.get();
  c->done_ = false;
  c->run_ = std::thread([raw] { raw->run(); });
  return c;
}

Client::~Client() {
  (void)Close();
  if (run_.joinable()) run_.join();
}

base::Status Client::Close() {
  base::Status result = base::Ok();
  bool first = false;
  std::call_once(closeOnce_, [&] {
    first = true;
    {
      std::lock_guard lk(mu_);
      terminal_ = true;
      state_ = "closing";
      up_ = false;
    }
    cancel_();
    result = pc_.Close();
  });
  std::unique_lock lk(mu_);
  bool ended = doneCv_.wait_for(lk, std::chrono::nanoseconds(cfg_.closeWait.ns), [&] { return done_; });
  state_ = "closed";
  if (!ended) closeStuck_ = true;
  up_ = false;
  if (!first) return base::Ok();
  return result;
}

void Client::Wait() {
  std::unique_lock lk(mu_);
  doneCv_.wait(lk, [&] { return done_; });
}

void Client::log(const std::string& line) const {
  if (cfg_.LogTo) cfg_.LogTo(line);
}

bool Client::terminal() const {
  std::lock_guard lk(mu_);
  return terminal_;
}

// ---- owner's questions ----

bool Client::Up() const { return up_.load() && !terminal(); }

std::pair<Duration, bool> Client::Progress() const {
  int64_t at = inAtNS_.load();
  Duration since = at == 0 ? Duration() : clock_->Now().Sub(base::Time::FromUnixNano(at));
  return {since, beatsI_.load() > 0};
}

std::string Client::LocalAddr() const {
  base::AddrPort a = pc_.LocalAddr();
  return a.IsValid() ? a.String() : "";
}

ClientStats Client::Stats() const {
  ClientStats s;
  {
    std::lock_guard lk(mu_);
    s.State = state_;
    s.LastError = lastErr_;
    s.LastSessionAt = lastSession_;
    s.CloseStuck = closeStuck_;
  }
  s.Epoch = epoch_;
  s.Up = Up();
  s.LocalUDP = LocalAddr();
  s.Remote = Remote();
  s.Sessions = sessions_.load();
  s.Reconnects = reconnects_.load();
  s.FramesOut = framesO_.load();
  s.FramesIn = framesI_.load();
  s.BeatsOut = beatsO_.load();
  s.BeatsIn = beatsI_.load();
  s.Stalls = stalls_.load();
  s.ForeignDropped = foreign_.load();
  int64_t at = inAtNS_.load();
  if (at != 0) s.LastInboundAt = base::Time::FromUnixNano(at);
  return s;
}

// ---- run loop ----

void Client::run() {
  Duration base = cfg_.InitialBackoff.ns > 0 ? cfg_.InitialBackoff : 200 * base::Millisecond;
  Duration cap = cfg_.MaxBackoff.ns > 0 ? cfg_.MaxBackoff : 5 * base::Second;
  Duration w = base;
  int n = 0;
  while (!terminal()) {
    if (ctx_.IsDone()) break;
    if (++sessions_ > 1) ++reconnects_;
    base::Error err = session();
    if (err && !ctx_.IsDone() && !terminal()) log(Sprintf("relay client [epoch %d]: %v", epoch_, err));
    markDown(err);
    advanceRemote(err);
    bool stable = sessionWasStable();
    if (terminal()) break;
    Duration d = stable ? base : w;
    int k = stable ? 0 : n;
    Duration wait = ladderSched_ ? ladderSched_->Backoff(k, cap) : d;
    if (!cfg_.afterFn(ctx_, wait)) break;
    w = d >= cap ? d : std::min(2 * d, cap);
    n = stable ? 1 : n + 1;
  }
  std::lock_guard lk(mu_);
  done_ = true;
  doneCv_.notify_all();
}

base::Error Client::verifyPin(ByteView leaf) {
  Bytes pin, spki;
  {
    std::lock_guard lk(mu_);
    pin = curPin_;
    spki = curSPKI_;
  }
  return VerifyLeafPin(leaf, pin, spki);
}

base::Error Client::session() {
  std::string remote = takeRemote();
  if (remote.empty()) return ErrNoRemote;
  auto t0 = std::chrono::steady_clock::now();
  Duration d = cfg_.DialTimeout.ns > 0 ? cfg_.DialTimeout : 8 * base::Second;
  auto [dial_bound, up_bound] = attemptBounds(d);

  base::Result<base::Conn> conn;
  {
    auto dctx = base::WithTimeout(ctx_, dial_bound);
    conn = cfg_.DialTCP ? cfg_.DialTCP(dctx.ctx, "tcp", remote) : base::Dial(dctx.ctx, "tcp", remote);
    dctx.cancel();
  }
  if (!conn) {
    noteFirstPassFail("connect", conn.error());
    return Errorf("%s: %w", remote, conn.error());
  }
  // Each frame is one datagram of the tunnel: a small one held back until the last is
  // acknowledged stalls the tunnel's own exchanges (a TCP handshake inside it) by the peer's
  // delayed acknowledgement. A socket that refuses the option still carries, only slower.
  (void)conn->SetNoDelay(true);
  auto h = std::chrono::steady_clock::now() + std::chrono::nanoseconds(d.ns);
  if (up_bound.ns > 0) h = std::min(h, t0 + std::chrono::nanoseconds(up_bound.ns));
  auto [sni, pin, spki] = sessionTLS();
  (void)pin;
  (void)spki;
  HandshakeParams p;
  p.ServerName = sni;
  p.ALPN = cfg_.ALPN;
  p.MinVersion = cfg_.MinVersion ? cfg_.MinVersion : kTLS13;
  p.VerifyPin = [this](ByteView leaf) { return verifyPin(leaf); };
  base::Conn raw = *conn;
  auto hctx = base::WithDeadline(ctx_, h);
  auto stream = cfg_.Handshake(hctx.ctx, raw, p);
  hctx.cancel();
  if (!stream) {
    (void)raw.Close();
    noteFirstPassFail("transport", stream.error());
    return stream.error();
  }
  return carry(remote, std::move(*stream));
}

struct Client::SessionShared {
  base::Context ctx;
  base::CancelFunc cancel;
  std::atomic<int64_t> unansD{0}, unansB{0};
  // When the first beat since the last received frame went out; 0 for none.
  std::atomic<int64_t> beatOutNS{0};
  std::atomic<bool> beatsSeen{false}, stalled{false};
  std::mutex peerMu;
  base::AddrPort peer;
  std::mutex wmu;
};

base::Error Client::carry(const std::string& remote, std::unique_ptr<Stream> stream) {
  auto tok = buildAuth(cfg_.PSK, now());
  if (!tok) {
    (void)stream->Close();
    return tok.error();
  }
  stream->SetWriteDeadline(After(20 * base::Second));
  if (auto st = stream->Write(*tok); !st) {
    (void)stream->Close();
    return st.error();
  }
  stream->SetWriteDeadline(base::kNoDeadline);
  if (!markUp()) {
    (void)stream->Close();
    return ErrClosed;
  }
  log(Sprintf("relay client [epoch %d]: connected to %s", epoch_, remote));

  SessionShared s;
  auto sc = base::WithCancel(ctx_);
  s.ctx = sc.ctx;
  s.cancel = sc.cancel;
  inAtNS_ = now().UnixNano();

  std::atomic<int> running{0};
  std::vector<std::thread> tasks;
  Stream& st = *stream;
  auto spawn = [&](auto fn) {
    ++running;
    tasks.emplace_back([&, fn] {
      fn();
      s.cancel();
      --running;
    });
  };
  spawn([&] { uplink(s, st); });
  spawn([&] { downlink(s, st); });
  if (cfg_.HeartbeatInterval.ns > 0 || cfg_.StallTimeout.ns > 0) spawn([&] { liveness(s, st, remote); });

  s.ctx.Done().Wait();
  // Repeated: a pump may re-arm its own deadline just after one wake-up.
  while (running.load() > 0) {
    st.SetDeadline(NowDeadline());
    pc_.SetReadDeadline(NowDeadline());
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  for (auto& t : tasks) t.join();
  pc_.SetReadDeadline(base::kNoDeadline);
  s.cancel();
  (void)st.Close();
  if (s.stalled.load()) return ErrStalled;
  return {};
}

void Client::uplink(SessionShared& s, Stream& stream) {
  // Each wake-up takes every datagram already queued on the local socket, up to a batch, and
  // writes their frames to the stream in one write: a frame per write costs a record, a
  // syscall and a wake-up per datagram, and the engine's socket overflows behind it. One byte
  // more than the largest frame per datagram, so that a longer one shows as cut.
  // Where the socket coalesces the engine's segmented runs, a slot holds a whole run (up to
  // 64 datagrams); a slot's pages are touched only as far as what lands in it.
  const size_t kSlot = coalesced_ ? 65536 : kMaxFrame + 1;
  const size_t slots = kUplinkBatch;
  std::vector<uint8_t> bufs(slots * kSlot);
  std::vector<base::UDPMessage> msgs(slots);
  for (size_t i = 0; i < slots; i++) msgs[i].buf = std::span<uint8_t>(bufs.data() + i * kSlot, kSlot);
  std::vector<uint8_t> out(slots * (kSlot + (coalesced_ ? 2 * 64 : 2)));
  Rearm readIdle(60 * base::Second), writeStall(20 * base::Second);
  while (!s.ctx.IsDone()) {
    readIdle([&](base::IODeadline d) { pc_.SetReadDeadline(d); });
    auto r = pc_.RecvMany(msgs);
    if (!r) {
      if (base::Is(r.error(), base::ErrDeadline)) {
        if (s.ctx.IsDone()) return;
        continue;
      }
      return;
    }
    size_t len = 0;
    int64_t frames = 0;
    base::AddrPort from;
    for (size_t i = 0; i < *r; i++) {
      const base::UDPMessage& m = msgs[i];
      if (!localpeer::Accept(m.addr, cfg_.AcceptFrom)) {
        ++foreign_;
        continue;
      }
      // A run's datagrams are its segment's size, the last one perhaps shorter.
      if ((m.segment ? m.segment : m.n) > kMaxFrame) {
        ++oversize_;
        continue;
      }
      from = m.addr;
      base::ForEachDatagram(m, [&](std::span<const uint8_t> d) {
        out[len] = static_cast<uint8_t>(d.size() >> 8);
        out[len + 1] = static_cast<uint8_t>(d.size());
        if (!d.empty()) std::memcpy(out.data() + len + 2, d.data(), d.size());
        len += d.size() + 2;
        ++frames;
      });
    }
    if (frames == 0) continue;
    {
      std::lock_guard lk(s.peerMu);
      s.peer = from;
    }
    // Counted before the write, as a beat is.
    framesO_ += frames;
    s.unansD += frames;
    base::Status w;
    {
      std::lock_guard lk(s.wmu);
      writeStall([&](base::IODeadline d) { stream.SetWriteDeadline(d); });
      w = stream.Write(std::span<const uint8_t>(out.data(), len));
    }
    if (!w) return;
  }
}

void Client::downlink(SessionShared& s, Stream& stream) {
  // Reads what the stream has and takes every whole frame in it; the datagrams go to the
  // engine together, in one send, once the stream has nothing more received (the next read
  // may wait) or the batch or the buffer is full. A frame cut by the end of a read waits at the
  // front of the buffer for the rest.
  std::vector<uint8_t> in(kDownlinkBuffer);
  std::array<base::UDPMessage, kUplinkBatch> msgs;
  size_t have = 0, off = 0, queued = 0;
  bool first = true;
  Rearm idle(180 * base::Second);
  auto flush = [&]() -> bool {
    if (queued == 0) return true;
    auto sent = toEngine_.Send(pc_, std::span<const base::UDPMessage>(msgs.data(), queued));
    queued = 0;
    return bool(sent);
  };
  while (!s.ctx.IsDone()) {
    // The queued datagrams point into the buffer: it moves only once they are sent.
    if (queued > 0 && (!stream.ReadReady() || in.size() - have < kMaxFrame + 2) && !flush()) return;
    if (queued == 0 && off > 0) {
      std::memmove(in.data(), in.data() + off, have - off);
      have -= off;
      off = 0;
    }
    idle([&](base::IODeadline d) { stream.SetReadDeadline(d); });
    auto r = stream.Read(std::span<uint8_t>(in.data() + have, in.size() - have));
    if (!r || *r == 0) {
      (void)flush();
      return;
    }
    have += *r;
    bool any = false;
    base::AddrPort peer;
    while (have - off >= 2) {
      size_t n = (size_t(in[off]) << 8) | in[off + 1];
      // A frame longer than the largest ends the session, after those before it were delivered.
      if (n > kMaxFrame) {
        (void)flush();
        return;
      }
      if (have - off < 2 + n) break;
      if (!any) {
        any = true;
        inAtNS_ = now().UnixNano();
        if (first) {
          proveUp();
          first = false;
        }
        std::lock_guard lk(s.peerMu);
        peer = s.peer;
      }
      s.unansD = 0;
      s.unansB = 0;
      s.beatOutNS = 0;
      if (n > 0) {
        if (peer.IsValid()) {
          msgs[queued].buf = std::span<uint8_t>(in.data() + off + 2, n);
          msgs[queued].addr = peer;
          msgs[queued].segment = 0;
          ++framesI_;
          if (++queued == msgs.size() && !flush()) return;
        }
      } else {
        s.beatsSeen = true;
        ++beatsI_;
      }
      off += 2 + n;
    }
  }
  (void)flush();
}

void Client::liveness(SessionShared& s, Stream& stream, const std::string& remote) {
  Duration i = cfg_.HeartbeatInterval, st = cfg_.StallTimeout;
  Duration period = checkPeriod(i, st);
  auto nextBeat = [&] { return beatSched_ ? beatSched_->Next() : i; };
  Duration tickLeft = period;
  Duration beatLeft = i.ns > 0 ? nextBeat() : Duration();
  // Counted before the write: an answer read before a count made after it would leave the
  // beat outstanding for good.
  auto beat = [&] {
    ++beatsO_;
    ++s.unansB;
    int64_t none = 0;
    s.beatOutNS.compare_exchange_strong(none, now().UnixNano());
    std::lock_guard lk(s.wmu);
    stream.SetWriteDeadline(After(20 * base::Second));
    return bool(writeFrame(stream, {}));
  };
  for (;;) {
    Duration step = tickLeft;
    if (i.ns > 0 && beatLeft < step) step = beatLeft;
    if (!cfg_.tickFn(s.ctx, step)) return;
    tickLeft -= step;
    if (i.ns > 0) {
      beatLeft -= step;
      if (beatLeft.ns <= 0) {
        if (!beat()) return;
        beatLeft = nextBeat();
      }
    }
    if (tickLeft.ns <= 0) {
      tickLeft = period;
      const base::Time at = now();
      Duration silence = at.Sub(base::Time::FromUnixNano(inAtNS_.load()));
      int64_t ud = s.unansD.load(), ub = s.unansB.load();
      const int64_t out = s.beatOutNS.load();
      const Duration probe_age = out == 0 ? Duration(-1) : at.Sub(base::Time::FromUnixNano(out));
      const TickVerdict v = stallRule(st, silence, ud, s.beatsSeen.load(), ub, probe_age, period);
      if (v == TickVerdict::kProbe) {
        if (!beat()) return;
        continue;
      }
      if (v == TickVerdict::kStalled) {
        s.stalled = true;
        ++stalls_;
        log(Sprintf("relay client [epoch %d]: %s stalled: nothing received for %s while %d datagram(s) and %d "
                    "liveness frame(s) went unanswered",
                    epoch_, remote, silence.Round(100 * base::Millisecond).String(), ud, ub));
        return;
      }
    }
  }
}

// ---- remote ladder and first pass ----

std::string Client::takeRemote() {
  std::lock_guard lk(mu_);
  std::string remote;
  if (!cfg_.Remotes.empty()) {
    if (remoteIdx_ >= cfg_.Remotes.size()) remoteIdx_ = 0;
    remote = cfg_.Remotes[remoteIdx_];
  } else {
    remote = cfg_.Remote;
  }
  cameUp_ = false;
  firstPassAttempt_ = nRemotes() >= 2 && !everUp_ && passStarted_ < nRemotes();
  if (firstPassAttempt_) passStarted_++;
  curSNI_ = cfg_.ServerName;
  curPin_ = cfg_.PinnedCertSHA256;
  curSPKI_ = cfg_.PinnedSPKISHA256;
  if (cfg_.PerRemote) {
    RemoteTLS t = cfg_.PerRemote(remote);
    if (!t.CertPin.empty() || !t.SPKIPin.empty()) {
      curSNI_ = t.ServerName;
      curPin_ = t.CertPin;
      curSPKI_ = t.SPKIPin;
    }
  }
  remote_ = remote;
  return remote;
}

std::pair<Duration, Duration> Client::attemptBounds(Duration d) {
  std::lock_guard lk(mu_);
  if (!firstPassAttempt_) return {d, Duration()};
  Duration dial = (cfg_.FirstPassDialTimeout.ns > 0 && cfg_.FirstPassDialTimeout < d) ? cfg_.FirstPassDialTimeout : d;
  Duration up = cfg_.FirstPassUpTimeout.ns > 0 ? cfg_.FirstPassUpTimeout : Duration();
  return {dial, up};
}

void Client::noteFirstPassFail(std::string kind, const base::Error& err) {
  std::lock_guard lk(mu_);
  if (!firstPassAttempt_) return;
  if (kind == "connect" && err) {
    std::string t = base::LowerASCII(err.message());
    if (Contains(t, "refused") || Contains(t, "reset"))
      kind = "refused";
    else if (Contains(t, "unreachable") || Contains(t, "no route to host"))
      kind = "unreachable";
  }
  passFails_.push_back(kind);
}

std::tuple<std::string, Bytes, Bytes> Client::sessionTLS() {
  std::lock_guard lk(mu_);
  return {curSNI_, curPin_, curSPKI_};
}

bool Client::provenPassLocked() const { return cfg_.FirstPassUpTimeout.ns > 0 && nRemotes() >= 2; }

bool Client::markUp() {
  std::lock_guard lk(mu_);
  if (terminal_) return false;
  up_ = true;
  state_ = "up";
  lastSession_ = now();
  lastErr_.clear();
  cameUp_ = true;
  unproven_ = false;
  if (!provenPassLocked()) everUp_ = true;
  return true;
}

void Client::proveUp() {
  std::lock_guard lk(mu_);
  everUp_ = true;
}

void Client::markDown(const base::Error& err) {
  std::lock_guard lk(mu_);
  up_ = false;
  if (err) lastErr_ = err.message();
  if (!terminal_) state_ = "down";
  if (firstPassAttempt_ && !cameUp_) {
    if (passFails_.size() <= passEnded_) passFails_.push_back("transport");
    passEnded_++;
  }
  if (cameUp_ && !everUp_ && provenPassLocked()) {
    if (firstPassAttempt_) {
      passFails_.push_back("session");
      passEnded_++;
    }
    unproven_ = true;
  }
  firstPassAttempt_ = false;
}

void Client::advanceRemote(const base::Error& err) {
  std::lock_guard lk(mu_);
  if (nRemotes() < 2) return;
  if (cameUp_ && !unproven_ && !base::Is(err, ErrStalled)) return;
  remoteIdx_ = (remoteIdx_ + 1) % nRemotes();
}

bool Client::sessionWasStable() {
  std::lock_guard lk(mu_);
  Duration after = cfg_.stableAfter.ns > 0 ? cfg_.stableAfter : 30 * base::Second;
  return cameUp_ && !lastSession_.IsZero() && now().Sub(lastSession_) >= after;
}

std::string Client::Remote() const {
  std::lock_guard lk(mu_);
  return remote_;
}

bool Client::Proven() const {
  std::lock_guard lk(mu_);
  return everUp_;
}

bool Client::FirstPassExhausted() const {
  std::lock_guard lk(mu_);
  return nRemotes() >= 2 && !everUp_ && passEnded_ >= nRemotes();
}

std::string Client::FirstPassReport() const {
  if (!FirstPassExhausted()) return "";
  std::vector<std::string> fails;
  {
    std::lock_guard lk(mu_);
    fails = passFails_;
  }
  size_t n = fails.size();
  auto count = [&](const char* k) { return size_t(std::count(fails.begin(), fails.end(), k)); };
  if (n > 0 && count("refused") == n) return Sprintf("connect:all %d addresses refused the connection", n);
  if (n > 0 && count("unreachable") == n) return Sprintf("connect:network is unreachable for all %d addresses", n);
  if (count("transport") > 0)
    return Sprintf("transport:%d of %d addresses connected and none completed its handshake", count("transport"), n);
  if (count("session") == 0) return Sprintf("connect:none of %d addresses connected", n);
  return Sprintf("session:%d of %d addresses authenticated and carried nothing back", count("session"), n);
}

}  // namespace numir::relay
