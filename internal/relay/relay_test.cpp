#include "internal/relay/relay.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>

#include "internal/base/format.h"
#include "internal/base/testing.h"
#include "internal/relay/testcert.h"
#include "internal/relay/testserver.h"

namespace numir::relay {
namespace relay_test {

using base::testing::ErrIs;
using base::testing::IsOk;
using base::Millisecond;
using base::Second;
using relaytest::Fault;
using relaytest::PlainHandshake;
using relaytest::Server;

Bytes Psk() { return Bytes(32, 0x5a); }

// Records each Write as one unit; reads from a prepared byte queue.
class FakeStream : public Stream {
 public:
  std::vector<Bytes> writes;
  std::deque<uint8_t> in;
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    size_t n = 0;
    while (n < buf.size() && !in.empty()) {
      buf[n++] = in.front();
      in.pop_front();
    }
    return n;
  }
  base::Status Write(std::span<const uint8_t> d) override {
    writes.emplace_back(d.begin(), d.end());
    return base::Ok();
  }
  base::Status Close() override { return base::Ok(); }
  void SetDeadline(base::IODeadline) override {}
  void SetReadDeadline(base::IODeadline) override {}
  void SetWriteDeadline(base::IODeadline) override {}
};

TEST(WireTest, TokenLayout) {
  base::Time now = base::Time::FromUnix(0x0102030405060708);
  auto a = buildAuth(Psk(), now);
  auto b = buildAuth(Psk(), now);
  ASSERT_THAT(a, IsOk());
  ASSERT_THAT(b, IsOk());
  EXPECT_EQ(a->size(), 56u);
  const uint8_t want_time[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(std::memcmp(a->data(), want_time, 8), 0);
  auto mac = base::HmacSha256(Psk(), ByteView(a->data(), 24));
  EXPECT_EQ(std::memcmp(a->data() + 24, mac.data(), 32), 0);
  EXPECT_NE(std::memcmp(a->data() + 8, b->data() + 8, 16), 0) << "random part repeats";
  relaytest::TokenChecker check(Psk(), 120, nullptr);
  auto fresh = *buildAuth(Psk(), base::SystemClock().Now());
  EXPECT_TRUE(check.Check(fresh.data()));
  EXPECT_FALSE(check.Check(fresh.data())) << "replayed token accepted";
  EXPECT_FALSE(check.Check(a->data())) << "token outside the time window accepted";
  auto other = *buildAuth(Bytes(32, 1), base::SystemClock().Now());
  EXPECT_FALSE(check.Check(other.data())) << "token under another key accepted";
}

TEST(WireTest, FramesRoundTripInOneWrite) {
  for (size_t n : {size_t(0), size_t(1), size_t(1400), kMaxFrame}) {
    FakeStream s;
    Bytes d(n);
    for (size_t i = 0; i < n; i++) d[i] = uint8_t(i * 7);
    std::array<uint8_t, kMaxFrame + 2> scratch;
    ASSERT_THAT(writeFrameInto(s, d, scratch), IsOk());
    ASSERT_EQ(s.writes.size(), 1u) << n;
    ASSERT_EQ(s.writes[0].size(), n + 2);
    EXPECT_EQ(s.writes[0][0], uint8_t(n >> 8));
    EXPECT_EQ(s.writes[0][1], uint8_t(n));
    s.in.assign(s.writes[0].begin(), s.writes[0].end());
    std::array<uint8_t, kMaxFrame> buf;
    auto got = readFrame(s, buf);
    ASSERT_THAT(got, IsOk());
    EXPECT_EQ(*got, n);
    EXPECT_TRUE(std::equal(d.begin(), d.end(), buf.begin()));
  }
}

TEST(WireTest, OversizeRefused) {
  FakeStream s;
  Bytes big(kMaxFrame + 1);
  EXPECT_THAT(writeFrame(s, big), ErrIs(ErrFrameTooLarge));
  std::array<uint8_t, 8> small;
  EXPECT_THAT(writeFrameInto(s, big, small), ErrIs(ErrFrameTooLarge));
  EXPECT_TRUE(s.writes.empty());
  // A scratch buffer too small still gives one write.
  Bytes d(100, 3);
  ASSERT_THAT(writeFrameInto(s, d, small), IsOk());
  EXPECT_EQ(s.writes.size(), 1u);
  s.in = {0x08, 0x01};
  std::array<uint8_t, kMaxFrame> buf;
  EXPECT_THAT(readFrame(s, buf), ErrIs(ErrFrameTooLarge));
}

TEST(PinTest, EitherPinSuffices) {
  auto cert = relaytest::MakeTestCert();
  auto other = relaytest::MakeTestCert();
  Bytes good = cert.certPin(), goodSpki = cert.spkiPin(), bad = other.certPin(), badSpki = other.spkiPin();
  struct Case {
    const char* name;
    Bytes leaf, pin, spki;
    base::Error want;  // none: accepted
  } cases[] = {
      {"cert pin alone", cert.der, good, {}, {}},
      {"spki pin alone", cert.der, {}, goodSpki, {}},
      {"good cert pin, wrong spki", cert.der, good, badSpki, {}},
      {"wrong cert pin, good spki", cert.der, bad, goodSpki, {}},
      {"both wrong", cert.der, bad, badSpki, ErrPinMismatch},
      {"short cert pin", cert.der, Bytes(good.begin(), good.begin() + 31), {}, ErrPinMismatch},
      {"no pins", cert.der, {}, {}, ErrNoPin},
      {"no certificate", {}, good, {}, ErrNoCert},
  };
  for (const auto& c : cases) {
    base::Error err = VerifyLeafPin(c.leaf, c.pin, c.spki);
    if (c.want)
      EXPECT_TRUE(err.same(c.want)) << c.name << ": " << err.message();
    else
      EXPECT_FALSE(err) << c.name << ": " << err.message();
  }
  base::Error junk = VerifyLeafPin(Bytes{1, 2, 3}, {}, goodSpki);
  EXPECT_THAT(junk.message(), ::testing::StartsWith("relay client: peer certificate does not parse: "));
}

TEST(LivenessRulesTest, CheckPeriod) {
  struct Case {
    Duration i, s, want;
  } cases[] = {
      {15 * Second, 6 * Second, 1500 * Millisecond},
      {Duration(), 6 * Second, 1500 * Millisecond},
      {2 * Second, 6 * Second, 500 * Millisecond},
      {4 * Second, Duration(), 1 * Second},
      {Duration(), 500 * Millisecond, 250 * Millisecond},
      {6 * Second, 6 * Second, 1500 * Millisecond},
  };
  for (const auto& c : cases) EXPECT_EQ(checkPeriod(c.i, c.s), c.want) << c.i.String() << " " << c.s.String();
}

TEST(LivenessRulesTest, StallRule) {
  Duration S = 6 * Second, wait = 1500 * Millisecond, none = Duration(-1);
  using V = TickVerdict;
  struct Case {
    const char* name;
    Duration silence;
    int64_t ud;
    bool seen;
    int64_t ub;
    Duration probe;
    V want;
  } cases[] = {
      {"silent with an unanswered datagram: the server is asked", 6100 * Millisecond, 1, false, 0, none, V::kProbe},
      {"the beat that asked is still unanswered", 7600 * Millisecond, 1, false, 1, wait, V::kStalled},
      {"the beat that asked has had less than its wait", 7600 * Millisecond, 1, false, 1, wait / 2, V::kQuiet},
      {"an earlier beat outstanding long enough counts as the asking", 7600 * Millisecond, 2, false, 1, 3 * Second,
       V::kStalled},
      {"exactly the time-out is not above it", 6 * Second, 3, false, 0, none, V::kQuiet},
      {"nothing sent, nothing outstanding", 60 * Second, 0, false, 0, none, V::kQuiet},
      {"beats alone before the server answered any", 60 * Second, 0, false, 4, 50 * Second, V::kQuiet},
      {"beat outstanding its wait once the server answered beats", 6100 * Millisecond, 0, true, 1, wait, V::kStalled},
      {"a beat just written has had no time to be answered", 6100 * Millisecond, 0, true, 1, Duration(), V::kQuiet},
      {"beats seen but none outstanding", 60 * Second, 0, true, 0, none, V::kQuiet},
      {"short silence", 2 * Second, 5, true, 5, Second, V::kQuiet},
  };
  for (const auto& c : cases) EXPECT_EQ(stallRule(S, c.silence, c.ud, c.seen, c.ub, c.probe, wait), c.want) << c.name;
  EXPECT_EQ(stallRule(Duration(), 60 * Second, 1, true, 1, 50 * Second, wait), V::kQuiet)
      << "no stall rule without a time-out";
}

TEST(StartTest, PlainPathRefused) {
  ClientConfig cfg;
  cfg.LocalUDP = "127.0.0.1:0";
  cfg.PlainTLSAcknowledged = "yes";
  auto c = StartClient(cfg);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(),
            "relay: no TLS stack was installed (ClientConfig.Handshake is nil) and the plain path was not "
            "acknowledged (PlainTLSAcknowledged is \"yes\", not \"I accept the platform's default ClientHello\"). "
            "The platform's default TLS client emits a ClientHello that four one-line rules catch with no false "
            "positives (R-NATIVE-CAMO-1); a client gets it by asking, never by omission");
  cfg.PlainTLSAcknowledged = std::string(kPlainTLSAcknowledgement);
  EXPECT_THAT(StartClient(cfg), ErrIs(ErrNoPlainTLS));
}

TEST(StartTest, ListenFailureReturned) {
  ClientConfig cfg;
  cfg.LocalUDP = "127.0.0.1:99999";
  cfg.Handshake = PlainHandshake();
  EXPECT_FALSE(StartClient(cfg));
}

// Waits recorded by the run loop, each answered at once.
struct WaitLog {
  std::mutex mu;
  std::vector<Duration> waits;
  WaitFunc fn() {
    return [this](const base::Context& ctx, Duration d) {
      {
        std::lock_guard lk(mu);
        waits.push_back(d);
      }
      std::this_thread::yield();
      return !ctx.IsDone();
    };
  }
  std::vector<Duration> first(size_t n) {
    for (;;) {
      {
        std::lock_guard lk(mu);
        if (waits.size() >= n) return std::vector<Duration>(waits.begin(), waits.begin() + n);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
};

TEST(RunLoopTest, NoRemoteBacksOffAndKeepsTrying) {
  WaitLog w;
  ClientConfig cfg;
  cfg.LocalUDP = "127.0.0.1:0";
  cfg.Handshake = PlainHandshake();
  cfg.afterFn = w.fn();
  auto c = *StartClient(cfg);
  auto got = w.first(8);
  std::vector<Duration> want{200 * Millisecond, 400 * Millisecond,  800 * Millisecond, 1600 * Millisecond,
                             3200 * Millisecond, 5000 * Millisecond, 5000 * Millisecond, 5000 * Millisecond};
  EXPECT_EQ(got, want);
  EXPECT_EQ(c->Stats().LastError, "relay client: no remote address configured");
  EXPECT_FALSE(c->Up());
  EXPECT_GE(c->Stats().Reconnects, 7);
  ASSERT_THAT(c->Close(), IsOk());
  EXPECT_THAT(c->Close(), IsOk());
  auto st = c->Stats();
  EXPECT_EQ(st.State, "closed");
  EXPECT_FALSE(st.Up);
  EXPECT_FALSE(st.CloseStuck);
}

TEST(RunLoopTest, LadderScheduleStaysInBounds) {
  WaitLog w;
  ClientConfig cfg;
  cfg.LocalUDP = "127.0.0.1:0";
  cfg.Handshake = PlainHandshake();
  cfg.afterFn = w.fn();
  cfg.BackoffJitter = 0.25;
  auto c = *StartClient(cfg);
  auto got = w.first(8);
  (void)c->Close();
  for (size_t n = 0; n < got.size(); n++) {
    Duration mid = std::min(200 * Millisecond * (int64_t(1) << n), 5 * Second);
    EXPECT_GE(got[n], mid / 4) << n;
    EXPECT_LE(got[n], mid * 5 / 4) << n;
  }
}

// A client over the plain test server, with the engine's stand-in socket.
// Declared so that the client goes first: it calls into the log and the server.
struct Rig {
  std::vector<std::string> logs;
  std::mutex logMu;
  std::unique_ptr<Server> server;
  base::UDPSocket engine;
  std::unique_ptr<Client> client;

  void Start(ClientConfig cfg, relaytest::Fault f = Fault::kNone) {
    relaytest::ServerOptions o;
    o.psk = Psk();
    o.fault = f;
    o.clock = cfg.clock;
    server = std::make_unique<Server>(o);
    engine = *base::ListenUDP("udp", "127.0.0.1:0");
    cfg.LocalUDP = "127.0.0.1:0";
    if (cfg.Remote.empty() && cfg.Remotes.empty()) cfg.Remote = server->Addr();
    cfg.PSK = Psk();
    if (!cfg.Handshake) cfg.Handshake = PlainHandshake();
    if (!cfg.AcceptFrom) {
      uint16_t port = engine.LocalAddr().Port();
      cfg.AcceptFrom = [port] { return port; };
    }
    cfg.LogTo = [this](const std::string& s) {
      std::lock_guard lk(logMu);
      logs.push_back(s);
    };
    client = *StartClient(cfg);
  }
  base::AddrPort Local() { return *base::ParseAddrPort(client->LocalAddr()); }
  bool WaitFor(const std::function<bool()>& cond, int ms = 5000) {
    for (int i = 0; i < ms; i++) {
      if (cond()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return cond();
  }
  // Sends one datagram and waits for its echo.
  base::Result<Bytes> Echo(const Bytes& d) {
    NUMIR_TRY_STATUS(engine.SendTo(d, Local()));
    engine.SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(5));
    Bytes buf(4096);
    NUMIR_TRY(auto r, engine.RecvFrom(buf));
    buf.resize(r.n);
    return buf;
  }
};

TEST(ClientTest, CarriesDatagramsBothWays) {
  Rig r;
  r.Start({});
  ASSERT_TRUE(r.WaitFor([&] { return r.client->Up(); }));
  for (size_t n : {size_t(1), size_t(200), kMaxFrame}) {
    Bytes d(n, uint8_t(n));
    auto got = r.Echo(d);
    ASSERT_THAT(got, IsOk()) << n;
    EXPECT_EQ(*got, d);
  }
  // Each counted just after its send (out: to the server, in: to the engine), so the echo of
  // the last frame can be back before that frame is counted out.
  ASSERT_TRUE(r.WaitFor([&] {
    auto st = r.client->Stats();
    return st.FramesIn == 3 && st.FramesOut == 3;
  }));
  auto st = r.client->Stats();
  EXPECT_EQ(st.FramesOut, 3);
  EXPECT_EQ(st.FramesIn, 3);
  EXPECT_EQ(st.State, "up");
  EXPECT_EQ(st.Sessions, 1);
  EXPECT_EQ(st.Remote, r.server->Addr());
  EXPECT_TRUE(r.client->Proven());
  EXPECT_FALSE(st.LastInboundAt.IsZero());
  ASSERT_THAT(r.client->Close(), IsOk());
  EXPECT_EQ(r.client->Stats().State, "closed");
}

TEST(ClientTest, LocalPeerFilterAndOversize) {
  Rig r;
  r.Start({});
  ASSERT_TRUE(r.WaitFor([&] { return r.client->Up(); }));
  auto stranger = *base::ListenUDP("udp", "127.0.0.1:0");
  ASSERT_THAT(stranger.SendTo(Bytes(10, 1), r.Local()), IsOk());
  ASSERT_TRUE(r.WaitFor([&] { return r.client->Stats().ForeignDropped == 1; }));
  // A datagram longer than a frame is dropped whole, never cut to 2048 bytes.
  ASSERT_THAT(r.engine.SendTo(Bytes(kMaxFrame + 1, 2), r.Local()), IsOk());
  ASSERT_TRUE(r.WaitFor([&] { return r.client->OversizeDropped() == 1; }));
  auto got = r.Echo(Bytes(5, 9));
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(*got, Bytes(5, 9));
  // Counted out just after the send to the server, which may be after the echo is back.
  EXPECT_TRUE(r.WaitFor([&] { return r.client->Stats().FramesOut == 1; })) << r.client->Stats().FramesOut;
  EXPECT_EQ(r.server->Frames(), 1);
}

TEST(ClientTest, PortZeroRefusesEverything) {
  Rig r;
  ClientConfig cfg;
  cfg.AcceptFrom = [] { return uint16_t(0); };
  r.Start(cfg);
  ASSERT_TRUE(r.WaitFor([&] { return r.client->Up(); }));
  ASSERT_THAT(r.engine.SendTo(Bytes(10, 1), r.Local()), IsOk());
  ASSERT_TRUE(r.WaitFor([&] { return r.client->Stats().ForeignDropped == 1; }));
  EXPECT_EQ(r.client->Stats().FramesOut, 0);
}

TEST(ClientTest, BeatsAnsweredAndCounted) {
  Rig r;
  ClientConfig cfg;
  cfg.HeartbeatInterval = 20 * Millisecond;
  r.Start(cfg);
  ASSERT_TRUE(r.WaitFor([&] { return r.client->Stats().BeatsIn >= 3; }));
  auto st = r.client->Stats();
  EXPECT_GE(r.server->Beats(), st.BeatsIn) << "beats counted that the server never answered";
  EXPECT_EQ(st.FramesIn, 0) << "a beat reached the engine";
  EXPECT_TRUE(r.client->Progress().second);
}

TEST(ClientTest, OversizeServerFrameEndsTheSession) {
  WaitLog w;
  Rig r;
  ClientConfig cfg;
  cfg.afterFn = w.fn();
  r.Start(cfg, Fault::kOversize);
  ASSERT_TRUE(r.WaitFor([&] { return r.client->Up(); }));
  ASSERT_THAT(r.engine.SendTo(Bytes(10, 1), r.Local()), IsOk());
  ASSERT_TRUE(r.WaitFor([&] { return r.client->Stats().Sessions >= 2; }));
  EXPECT_EQ(r.client->Stats().FramesIn, 0);
}

TEST(ClientTest, CloseDuringTrafficEndsEverything) {
  for (int round = 0; round < 3; round++) {
    Rig r;
    ClientConfig cfg;
    cfg.HeartbeatInterval = 5 * Millisecond;
    cfg.StallTimeout = 10 * Second;
    r.Start(cfg);
    ASSERT_TRUE(r.WaitFor([&] { return r.client->Up(); }));
    std::atomic<bool> stop{false};
    std::thread pump([&] {
      Bytes d(1200, 4);
      while (!stop) (void)r.engine.SendTo(d, r.Local());
    });
    ASSERT_TRUE(r.WaitFor([&] { return r.client->Stats().FramesIn > 20; }));
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_THAT(r.client->Close(), IsOk());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    stop = true;
    pump.join();
    EXPECT_FALSE(r.client->Stats().CloseStuck);
    r.client.reset();
  }
}

// The stall rule on a manual clock: the liveness task's waits move the clock.
// The plain stream, with each write recorded and the first frame's write held until the
// test lets it go, so that the engine's next datagrams queue on the local socket meanwhile.
class HeldStream : public Stream {
 public:
  explicit HeldStream(base::Conn c) : in_(std::move(c)) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override { return in_.Read(buf); }
  base::Status Write(std::span<const uint8_t> d) override {
    {
      std::unique_lock lk(mu_);
      writes_.emplace_back(d.begin(), d.end());
      cv_.notify_all();
      if (writes_.size() == 2) cv_.wait(lk, [&] { return released_; });
    }
    return in_.Write(d);
  }
  base::Status Close() override { return in_.Close(); }
  void SetDeadline(base::IODeadline d) override { in_.SetDeadline(d); }
  void SetReadDeadline(base::IODeadline d) override { in_.SetReadDeadline(d); }
  void SetWriteDeadline(base::IODeadline d) override { in_.SetWriteDeadline(d); }

  bool WaitWrites(size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(5), [&] { return writes_.size() >= n; });
  }
  void Release() {
    std::lock_guard lk(mu_);
    released_ = true;
    cv_.notify_all();
  }
  std::vector<Bytes> Writes() {
    std::lock_guard lk(mu_);
    return writes_;
  }

 private:
  ConnStream in_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Bytes> writes_;
  bool released_ = false;
};

Bytes Frame(const Bytes& d) {
  Bytes f{uint8_t(d.size() >> 8), uint8_t(d.size())};
  f.insert(f.end(), d.begin(), d.end());
  return f;
}

// Starts the client on a stream whose writes the test holds, once the session is up; null if
// it never came up.
HeldStream* StartHeld(Rig& r) {
  auto slot = std::make_shared<HeldStream*>(nullptr);
  ClientConfig cfg;
  cfg.Handshake = [slot](const base::Context&, base::Conn c,
                         const HandshakeParams&) -> base::Result<std::unique_ptr<Stream>> {
    auto s = std::make_unique<HeldStream>(std::move(c));
    *slot = s.get();
    return std::unique_ptr<Stream>(std::move(s));
  };
  r.Start(cfg);
  return r.WaitFor([&] { return r.client->Up(); }) ? *slot : nullptr;
}

// Datagrams that queue while a write is under way leave together: their frames, whole and in
// order, in one write of the stream, not a write (a record, a syscall) each.
TEST(ClientTest, QueuedDatagramsLeaveInOneWrite) {
  Rig r;
  HeldStream* held = StartHeld(r);
  ASSERT_NE(held, nullptr);
  std::vector<Bytes> sent;
  for (size_t i = 0; i < 12; i++) sent.push_back(Bytes(i == 11 ? kMaxFrame : 100 + 37 * i, uint8_t(i + 1)));
  ASSERT_THAT(r.engine.SendTo(sent[0], r.Local()), IsOk());
  ASSERT_TRUE(held->WaitWrites(2));  // the token, then the first frame, held
  // A datagram above the largest frame and one from a stranger, queued among the rest, are
  // dropped without breaking the batch.
  auto stranger = *base::ListenUDP("udp", "127.0.0.1:0");
  for (size_t i = 1; i < sent.size(); i++) {
    ASSERT_THAT(r.engine.SendTo(sent[i], r.Local()), IsOk());
    if (i == 4) {
      ASSERT_THAT(r.engine.SendTo(Bytes(kMaxFrame + 1, 7), r.Local()), IsOk());
    }
    if (i == 6) {
      ASSERT_THAT(stranger.SendTo(Bytes(9, 9), r.Local()), IsOk());
    }
  }
  // Loopback delivers at once; give the socket a moment on a loaded machine all the same.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  held->Release();
  r.engine.SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  for (size_t i = 0; i < sent.size(); i++) {
    Bytes buf(4096);
    auto got = r.engine.RecvFrom(buf);
    ASSERT_THAT(got, IsOk()) << i;
    buf.resize(got->n);
    EXPECT_EQ(buf, sent[i]) << i;
  }
  auto writes = held->Writes();
  ASSERT_EQ(writes.size(), 3u);
  EXPECT_EQ(writes[1], Frame(sent[0]));
  Bytes rest;
  for (size_t i = 1; i < sent.size(); i++) {
    Bytes f = Frame(sent[i]);
    rest.insert(rest.end(), f.begin(), f.end());
  }
  EXPECT_EQ(writes[2], rest);
  EXPECT_EQ(r.client->OversizeDropped(), 1);
  EXPECT_EQ(r.client->Stats().ForeignDropped, 1);
  EXPECT_TRUE(r.WaitFor([&] { return r.client->Stats().FramesOut == int64_t(sent.size()); }));
}

// The engine sends runs of equal datagrams as one segmented send; where the local socket
// takes such a run whole, each of its datagrams still leaves as its own frame, in order, and
// a run of datagrams above the largest frame is dropped, not cut.
TEST(ClientTest, SegmentedRunFromTheEngineLeavesAsFrames) {
  Rig r;
  HeldStream* held = StartHeld(r);
  ASSERT_NE(held, nullptr);
  if (!r.engine.EnableOffload().send) GTEST_SKIP() << "no send segmentation here";
  const Bytes first(50, 1);
  ASSERT_THAT(r.engine.SendTo(first, r.Local()), IsOk());
  ASSERT_TRUE(held->WaitWrites(2));  // the token, then the first frame, held
  std::vector<Bytes> sent;
  for (size_t i = 0; i < 4; i++) sent.push_back(Bytes(i == 3 ? 123 : 700, uint8_t(i + 2)));
  std::vector<std::span<const uint8_t>> run(sent.begin(), sent.end());
  const Bytes big(kMaxFrame + 1, 9);
  std::vector<std::span<const uint8_t>> bigRun = {big, big};
  std::vector<base::UDPMessage> msgs;
  base::AppendUDPRuns(bigRun, true, r.Local(), msgs);
  base::AppendUDPRuns(run, true, r.Local(), msgs);
  ASSERT_EQ(msgs.size(), 2u);
  ASSERT_THAT(r.engine.SendMany(msgs), IsOk());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // loopback; a loaded machine
  held->Release();
  Bytes want;
  for (const Bytes& d : sent) {
    Bytes f = Frame(d);
    want.insert(want.end(), f.begin(), f.end());
  }
  ASSERT_TRUE(r.WaitFor([&] { return held->Writes().size() >= 3; }));
  EXPECT_EQ(held->Writes()[2], want);
  EXPECT_TRUE(r.WaitFor([&] { return r.client->Stats().FramesOut == 1 + int64_t(sent.size()); }));
  EXPECT_GE(r.client->OversizeDropped(), 1);
}

// A relay server that answers the client's first frame with the bytes a test gives, in the
// writes it gives them, then reads on until the client goes.
struct ScriptedServer {
  base::Listener ln = *base::Listen("tcp", "127.0.0.1:0");
  std::vector<Bytes> writes;
  std::thread t;
  void Run() {
    t = std::thread([this] {
      auto c = ln.Accept();
      if (!c) return;
      ConnStream s(*c);
      uint8_t tok[kTokenSize];
      std::array<uint8_t, kMaxFrame> buf;
      if (!ReadFull(s, tok) || !readFrame(s, buf)) return;
      for (const Bytes& w : writes) {
        if (!s.Write(w)) return;
        // Spaced, so that each is likely a read of its own there; the test holds either way.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
      }
      while (readFrame(s, buf)) {
      }
    });
  }
  ~ScriptedServer() {
    (void)ln.Close();
    if (t.joinable()) t.join();
  }
};

// A stream that gives scripted reads once the client's first frame came, and says whether
// the next read returns at once; past the script a read waits until a deadline ends it.
class ReadyStream : public Stream {
 public:
  ReadyStream(std::deque<Bytes> reads, std::atomic<int>* asked) : asked_(asked), reads_(std::move(reads)) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return woken_ || (spoke_ && !reads_.empty()); });
    if (reads_.empty() || !spoke_) return base::Fail(base::ErrDeadline);
    Bytes& r = reads_.front();
    size_t n = std::min(buf.size(), r.size());
    std::copy_n(r.begin(), n, buf.begin());
    r.erase(r.begin(), r.begin() + ptrdiff_t(n));
    if (r.empty()) reads_.pop_front();
    return n;
  }
  base::Status Write(std::span<const uint8_t> d) override {
    std::lock_guard lk(mu_);
    written_ += d.size();
    spoke_ = written_ > kTokenSize;
    cv_.notify_all();
    return base::Ok();
  }
  bool ReadReady() override {
    std::lock_guard lk(mu_);
    ++*asked_;
    return spoke_ && !reads_.empty();
  }
  base::Status Close() override {
    wake();
    return base::Ok();
  }
  void SetDeadline(base::IODeadline d) override { SetReadDeadline(d); }
  void SetReadDeadline(base::IODeadline d) override {
    if (d != base::kNoDeadline && d <= std::chrono::steady_clock::now()) wake();
  }
  void SetWriteDeadline(base::IODeadline) override {}

 private:
  void wake() {
    std::lock_guard lk(mu_);
    woken_ = true;
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<int>* asked_;
  std::deque<Bytes> reads_;
  size_t written_ = 0;
  bool spoke_ = false, woken_ = false;
};

// Whatever way the frames fall into the stream's reads (several in one, one cut across two,
// a beat between them), the engine gets each datagram once and in order; a frame above the
// largest ends the session after those before it in the same read were delivered.
TEST(ClientTest, FramesAcrossReadsReachTheEngineInOrder) {
  std::vector<Bytes> d;
  for (size_t i = 0; i < 6; i++) d.push_back(Bytes(i == 3 ? kMaxFrame : 50 + 301 * i, uint8_t(0xa0 + i)));
  auto cat = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  Bytes f2 = Frame(d[2]), f3 = Frame(d[3]);
  const Bytes beat{0, 0};
  ScriptedServer srv;
  const std::vector<Bytes> pieces = {
      cat({Frame(d[0]), beat, Frame(d[1]), Bytes(f2.begin(), f2.begin() + 1)}),  // cut inside the length
      cat({Bytes(f2.begin() + 1, f2.end()), Bytes(f3.begin(), f3.begin() + 700)}),  // and inside the datagram
      cat({Bytes(f3.begin() + 700, f3.end()), beat, Frame(d[4])}),
      cat({Frame(d[5]), Bytes{0x08, 0x01}, Bytes(2049, 1)}),
  };
  // Over TCP, which cannot tell what was received, and over a stream that can, where the
  // datagrams of several reads go to the engine together.
  for (bool ready : {false, true}) {
    SCOPED_TRACE(ready ? "stream tells what is received" : "plain TCP");
    ScriptedServer srv;
    srv.writes = pieces;
    srv.Run();
    Rig r;
    ClientConfig cfg;
    cfg.Remote = srv.ln.Addr().String();
    WaitLog w;
    cfg.afterFn = w.fn();
    std::atomic<bool> scripted{false};
    std::atomic<int> asked{0};
    if (ready) {
      cfg.Handshake = [&scripted, &asked, &pieces](const base::Context&, base::Conn,
                                                   const HandshakeParams&) -> base::Result<std::unique_ptr<Stream>> {
        // Only the first session reads the script; the next ones find nothing to read.
        std::deque<Bytes> reads;
        if (!scripted.exchange(true)) reads.assign(pieces.begin(), pieces.end());
        return std::unique_ptr<Stream>(new ReadyStream(std::move(reads), &asked));
      };
    }
    r.Start(cfg);
    ASSERT_TRUE(r.WaitFor([&] { return r.client->Up(); }));
    ASSERT_THAT(r.engine.SendTo(Bytes(10, 1), r.Local()), IsOk());
    r.engine.SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(5));
    for (size_t i = 0; i < d.size(); i++) {
      Bytes buf(4096);
      auto got = r.engine.RecvFrom(buf);
      ASSERT_THAT(got, IsOk()) << i;
      buf.resize(got->n);
      EXPECT_EQ(buf, d[i]) << i;
    }
    ASSERT_TRUE(r.WaitFor([&] { return r.client->Stats().Sessions >= 2; }));
    auto st = r.client->Stats();
    EXPECT_EQ(st.FramesIn, int64_t(d.size()));
    EXPECT_EQ(st.BeatsIn, 2);
    Bytes buf(4096);
    r.engine.SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
    EXPECT_FALSE(r.engine.RecvFrom(buf)) << "a datagram came from the oversized frame";
    if (ready) {
      EXPECT_GT(asked.load(), 0) << "the downlink never asked what was received";
    }
    r.client.reset();
  }
}

TEST(ClientTest, StallEndsSessionAtFirstTickPastTimeout) {
  base::ManualClock clock;
  std::atomic<bool> released{false};
  WaitLog w;
  std::atomic<int> sessionsTicked{0};
  Rig r;
  ClientConfig cfg;
  cfg.clock = &clock;
  cfg.HeartbeatInterval = 15 * Second;
  cfg.StallTimeout = 6 * Second;
  cfg.afterFn = w.fn();
  cfg.tickFn = [&](const base::Context& ctx, Duration d) {
    while (!released) {
      if (ctx.IsDone()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    clock.Advance(d);
    ++sessionsTicked;
    return !ctx.IsDone();
  };
  r.Start(cfg, Fault::kStall);
  ASSERT_TRUE(r.WaitFor([&] { return r.client->Up(); }));
  ASSERT_THAT(r.engine.SendTo(Bytes(10, 1), r.Local()), IsOk());
  ASSERT_TRUE(r.WaitFor([&] { return r.client->Stats().FramesOut == 1; }));
  released = true;
  ASSERT_TRUE(r.WaitFor([&] { return r.client->Stats().Stalls == 1; }))
      << base::json::Marshal(r.client->Stats()).value_or("") << ::testing::PrintToString(r.logs);
  auto has = [&](const std::string& text) {
    std::lock_guard lk(r.logMu);
    for (const auto& l : r.logs)
      if (l.find(text) != std::string::npos) return true;
    return false;
  };
  ASSERT_TRUE(r.WaitFor([&] { return has("relay: carrier stopped making forward progress"); }));
  // Ticks every 1.5 s: the first past 6 s of silence is at 7.5 s. It stalls there when a beat
  // (drawn between 3.75 s and 18.75 s) went out by 6 s; otherwise it asks with a beat and
  // stalls at the next tick.
  EXPECT_TRUE(has(r.server->Addr() + " stalled: nothing received for 7.5s while 1 datagram(s) and ") ||
              has(r.server->Addr() + " stalled: nothing received for 9s while 1 datagram(s) and "))
      << ::testing::PrintToString(r.logs);
  (void)r.client->Close();
  EXPECT_EQ(r.client->Stats().Stalls, 1);
}

// A datagram the far end owes no answer to (a tunnel keepalive, a last ACK) is no stall while
// the server answers the beat sent to ask it.
TEST(ClientTest, AnUnansweredDatagramIsNoStallWhileTheServerAnswersBeats) {
  base::ManualClock clock;
  std::atomic<bool> released{false};
  std::atomic<int> ticks{0};
  Rig r;
  ClientConfig cfg;
  cfg.clock = &clock;
  cfg.HeartbeatInterval = 15 * Second;
  cfg.StallTimeout = 6 * Second;
  cfg.tickFn = [&](const base::Context& ctx, Duration d) {
    while (!released) {
      if (ctx.IsDone()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Each beat's answer is in before time moves on: the server is quick, only silent to datagrams.
    for (int i = 0; i < 10000 && !ctx.IsDone(); i++) {
      auto st = r.client->Stats();
      if (st.BeatsIn == st.BeatsOut) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    clock.Advance(d);
    ++ticks;
    return !ctx.IsDone();
  };
  r.Start(cfg, Fault::kBeatsOnly);
  ASSERT_TRUE(r.WaitFor([&] { return r.client->Up(); }));
  ASSERT_THAT(r.engine.SendTo(Bytes(32, 4), r.Local()), IsOk());
  ASSERT_TRUE(r.WaitFor([&] { return r.client->Stats().FramesOut == 1; }));
  released = true;
  // 40 s of ticks, 1.5 s apart.
  ASSERT_TRUE(r.WaitFor([&] { return ticks.load() >= 27; }, 20000));
  auto st = r.client->Stats();
  EXPECT_EQ(st.Stalls, 0) << ::testing::PrintToString(r.logs);
  EXPECT_EQ(st.Sessions, 1);
  EXPECT_GE(st.BeatsIn, 1) << "no beat asked the server";
  (void)r.client->Close();
}

// ---- the remote ladder ----

// Dials by the remote's name: "refuse", "timeout", "unreach" fail the dial; "badtls" fails
// the handshake; anything else is the test server.
struct LadderRig {
  std::mutex mu;
  std::vector<std::string> dialed;
  Rig r;  // last: its client stops before the fields it calls into go

  // The first n remotes dialled, once there are that many.
  std::vector<std::string> Dialed(size_t n) {
    for (int i = 0; i < 5000; i++) {
      {
        std::lock_guard lk(mu);
        if (dialed.size() >= n) return std::vector<std::string>(dialed.begin(), dialed.begin() + n);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return {};
  }

  void Start(std::vector<std::string> remotes, Duration upTimeout, Fault f = Fault::kNone, WaitFunc after = {}) {
    ClientConfig cfg;
    cfg.Remotes = remotes;
    cfg.FirstPassUpTimeout = upTimeout;
    cfg.afterFn = after ? after : [](const base::Context& ctx, Duration) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      return !ctx.IsDone();
    };
    cfg.PerRemote = [](const std::string& remote) {
      return RemoteTLS{remote + ".sni", Bytes(32, 1), {}};
    };
    cfg.DialTCP = [this](const base::Context& ctx, std::string_view net,
                         std::string_view addr) -> base::Result<base::Conn> {
      std::string a(addr);
      {
        std::lock_guard lk(mu);
        dialed.push_back(a);
      }
      if (a.starts_with("refuse")) return base::Fail(base::NewError("dial tcp: connect: connection refused"));
      if (a.starts_with("reset")) return base::Fail(base::NewError("read: connection reset by peer"));
      if (a.starts_with("timeout")) return base::Fail(base::NewError("dial tcp: i/o timeout"));
      if (a.starts_with("unreach")) return base::Fail(base::NewError("dial tcp: connect: network is unreachable"));
      if (a.starts_with("noroute")) return base::Fail(base::NewError("dial tcp: connect: No route to host"));
      return base::Dial(ctx, net, r.server->Addr());
    };
    cfg.Handshake = [](const base::Context& ctx, base::Conn c,
                       const HandshakeParams& p) -> base::Result<std::unique_ptr<Stream>> {
      if (p.ServerName.starts_with("badtls")) {
        (void)c.Close();
        return base::Fail(base::NewError("tls: bad certificate"));
      }
      return PlainHandshake()(ctx, std::move(c), p);
    };
    r.Start(cfg, f);
  }
};

TEST(LadderTest, FirstPassReports) {
  struct Case {
    const char* name;
    std::vector<std::string> remotes;
    Duration up;
    Fault fault;
    std::string want;
  } cases[] = {
      {"both refuse", {"refuse1:1", "reset2:1"}, Duration(), Fault::kNone,
       "connect:all 2 addresses refused the connection"},
      {"all unreachable", {"unreach1:1", "noroute2:1"}, Duration(), Fault::kNone,
       "connect:network is unreachable for all 2 addresses"},
      {"time-out then refusal", {"timeout1:1", "refuse2:1"}, Duration(), Fault::kNone,
       "connect:none of 2 addresses connected"},
      {"handshake fails then unreachable", {"badtls1:1", "unreach2:1"}, Duration(), Fault::kNone,
       "transport:1 of 2 addresses connected and none completed its handshake"},
      {"three sessions carry nothing back", {"a:1", "b:1", "c:1"}, 4 * Second, Fault::kCloseAtOnce,
       "session:3 of 3 addresses authenticated and carried nothing back"},
  };
  for (const auto& c : cases) {
    LadderRig lr;
    lr.Start(c.remotes, c.up, c.fault);
    ASSERT_TRUE(lr.r.WaitFor([&] { return lr.r.client->FirstPassExhausted() || lr.r.client->Proven(); }, 8000))
        << c.name;
    EXPECT_FALSE(lr.r.client->Proven()) << c.name;
    EXPECT_EQ(lr.r.client->FirstPassReport(), c.want) << c.name;
    std::string first = lr.r.client->FirstPassReport();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(lr.r.client->FirstPassReport(), first) << c.name << ": report moved after the pass";
    EXPECT_EQ(lr.Dialed(c.remotes.size()), c.remotes) << c.name << ": first pass order";
  }
}

TEST(LadderTest, OneFrameProvesForGood) {
  LadderRig lr;
  lr.Start({"a:1", "b:1"}, 4 * Second);
  ASSERT_TRUE(lr.r.WaitFor([&] { return lr.r.client->Up(); }));
  EXPECT_FALSE(lr.r.client->Proven()) << "proven before any frame came back";
  ASSERT_THAT(lr.r.Echo(Bytes(3, 3)), IsOk());
  ASSERT_TRUE(lr.r.WaitFor([&] { return lr.r.client->Proven(); }));
  lr.r.server->DropAll();
  ASSERT_TRUE(lr.r.WaitFor([&] { return lr.r.client->Stats().Sessions >= 2 && lr.r.client->Up(); }));
  EXPECT_TRUE(lr.r.client->Proven());
  EXPECT_FALSE(lr.r.client->FirstPassExhausted());
  EXPECT_EQ(lr.r.client->FirstPassReport(), "");
  // A proven session that broke is retried on the same remote.
  EXPECT_EQ(lr.Dialed(2), (std::vector<std::string>{"a:1", "a:1"}));
}

TEST(LadderTest, WithoutUpTimeoutComingUpProves) {
  LadderRig lr;
  lr.Start({"a:1", "b:1"}, Duration(), Fault::kCloseAtOnce);
  EXPECT_EQ(lr.Dialed(3), (std::vector<std::string>{"a:1", "a:1", "a:1"})) << "a session that came up moved on";
  EXPECT_TRUE(lr.r.client->Proven());
}

TEST(LadderTest, UnprovenSessionsMoveOn) {
  LadderRig lr;
  lr.Start({"a:1", "b:1"}, 4 * Second, Fault::kCloseAtOnce);
  EXPECT_EQ(lr.Dialed(4), (std::vector<std::string>{"a:1", "b:1", "a:1", "b:1"}));
}

TEST(LadderTest, PerRemoteIdentity) {
  LadderRig lr;
  std::mutex mu;
  std::vector<std::string> seen;
  ClientConfig cfg;
  cfg.Remotes = {"refuse:1", "x:1", "y:1"};
  cfg.ServerName = "default.sni";
  cfg.PinnedCertSHA256 = Bytes(32, 9);
  cfg.PerRemote = [](const std::string& remote) {
    if (remote == "x:1") return RemoteTLS{"x.sni", Bytes(32, 1), {}};
    return RemoteTLS{"ignored", {}, {}};
  };
  cfg.afterFn = [](const base::Context& ctx, Duration) { return !ctx.IsDone(); };
  relaytest::ServerOptions o;
  o.psk = Psk();
  Server server(o);
  cfg.DialTCP = [&](const base::Context& ctx, std::string_view net, std::string_view addr) -> base::Result<base::Conn> {
    if (addr.starts_with("refuse")) return base::Fail(base::NewError("connection refused"));
    return base::Dial(ctx, net, server.Addr());
  };
  cfg.Handshake = [&](const base::Context&, base::Conn c, const HandshakeParams& p) -> base::Result<std::unique_ptr<Stream>> {
    std::lock_guard lk(mu);
    seen.push_back(p.ServerName + " " + base::Sprintf("%d", p.MinVersion));
    (void)c.Close();
    return base::Fail(base::NewError("handshake refused"));
  };
  cfg.LocalUDP = "127.0.0.1:0";
  auto c = *StartClient(cfg);
  ASSERT_TRUE(lr.r.WaitFor([&] { return c->FirstPassExhausted(); }));
  (void)c->Close();
  std::lock_guard lk(mu);
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[0], "x.sni 772");
  EXPECT_EQ(seen[1], "default.sni 772");
  EXPECT_EQ(c->FirstPassReport(), "transport:2 of 3 addresses connected and none completed its handshake");
}

TEST(LadderTest, SingleRemoteHasNoFirstPass) {
  LadderRig lr;
  lr.Start({"refuse:1"}, 4 * Second);
  ASSERT_TRUE(lr.r.WaitFor([&] { return lr.r.client->Stats().Sessions >= 4; }));
  EXPECT_FALSE(lr.r.client->FirstPassExhausted());
  EXPECT_EQ(lr.r.client->FirstPassReport(), "");
  EXPECT_EQ(lr.r.client->Remote(), "refuse:1");
}

}  // namespace
}  // namespace numir::relay
