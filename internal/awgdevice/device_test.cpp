#include "internal/awgdevice/device.h"

#include <gtest/gtest.h>

#include <future>

#include "internal/awgdevice/testutil_test.h"

namespace numir::awgdevice {
namespace device_test {

using namespace testing;

struct Node {
  std::shared_ptr<MemTun> tun;
  std::shared_ptr<MemNet::MemBind> bind;
  std::unique_ptr<Device> dev;
  base::X25519KeyPair key;
};

class TwoDevices : public ::testing::Test {
 protected:
  void Make(Node& n, uint8_t host, bool manual) {
    n.tun = std::make_shared<MemTun>(1420, batch);
    n.bind = net.NewBind(host, batch);
    n.key = base::X25519GenerateKey();
    DeviceOptions o;
    if (manual) {
      o.clock = &clock;
      o.timer_thread = false;
      o.timers.jitter_max = base::Duration(0);
    }
    o.load_threshold = host == 2 ? load_threshold : 256;
    o.workers = workers;
    if (std::getenv("AWGDEVICE_TEST_VERBOSE")) {
      o.log.verbose = [host, this](const std::string& s) {
        std::fprintf(stderr, "[%d t=%.3f] %s\n", host, clock.Monotonic().ns / 1e9, s.c_str());
      };
    }
    n.dev = std::make_unique<Device>(n.tun, n.bind, o);
  }

  std::string PeerBlock(const Node& other, uint8_t host, bool with_endpoint) {
    std::string s = "public_key=" + Hex(other.key.public_key) + "\nreplace_allowed_ips=true\nallowed_ip=10.9.0." +
                    std::to_string(host) + "/32\n";
    if (with_endpoint) s += "endpoint=127.0.0." + std::to_string(host) + ":" + std::to_string(40000 + host) + "\n";
    return s;
  }

  void Start(bool manual, const std::string& extra = "") {
    Make(a, 1, manual);
    Make(b, 2, manual);
    ASSERT_EQ(SetErrno(a.dev->IpcSet("private_key=" + Hex(a.key.private_key) + "\n" + extra + "replace_peers=true\n" +
                            PeerBlock(b, 2, true))),
              0);
    ASSERT_EQ(SetErrno(b.dev->IpcSet("private_key=" + Hex(b.key.private_key) + "\n" + extra + "replace_peers=true\n" +
                            PeerBlock(a, 1, false))),
              0);
    ASSERT_TRUE(a.dev->Up());
    ASSERT_TRUE(b.dev->Up());
  }

  void TearDown() override {
    if (a.dev) a.dev->Close();
    if (b.dev) b.dev->Close();
  }

  // Sends one packet a -> b through the tunnel and returns what b's TUN got.
  std::optional<Packet> Carry(Node& from, Node& to, std::array<uint8_t, 4> src, std::array<uint8_t, 4> dst,
                              size_t len) {
    from.tun->in.Push(Ipv4Udp(src, dst, len));
    return to.tun->out.Pop();
  }

  // True once neither device has a packet queued or in hand (see WaitIdle). The manual clock
  // must only move then, or the devices see events in an order no real clock would give.
  bool Idle() {
    InFlight fa(*a.dev), fb(*b.dev);
    return WaitIdle({&a.bind->q_, &b.bind->q_, &a.tun->in, &b.tun->in, &fa, &fb});
  }
  // Moves the manual clock between two idle points and fires the timers that are due.
  bool Advance(base::Duration d) {
    if (!Idle()) return false;
    clock.Advance(d);
    a.dev->TickTimers();
    b.dev->TickTimers();
    return Idle();
  }

  base::ManualClock clock{base::Time::FromUnix(1700000000)};  // outlives the devices
  MemNet net;
  Node a, b;
  int64_t load_threshold = 256;
  size_t batch = 1;  // packets per TUN read and per bind receive
  int workers = -1;
};

TEST_F(TwoDevices, HandshakeThenTrafficBothWays) {
  Start(false);
  auto got = Carry(a, b, {10, 9, 0, 1}, {10, 9, 0, 2}, 100);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, Ipv4Udp({10, 9, 0, 1}, {10, 9, 0, 2}, 100));
  // b learnt a's endpoint from the handshake and can answer.
  auto back = Carry(b, a, {10, 9, 0, 2}, {10, 9, 0, 1}, 1200);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->size(), 1228u);
  std::string st = b.dev->IpcGet();
  EXPECT_NE(st.find("endpoint=127.0.0.1:40001"), std::string::npos) << st;
  EXPECT_EQ(st.find("last_handshake_time_sec=0\n"), std::string::npos) << st;
}

TEST_F(TwoDevices, SourceOutsideAllowedIPsIsDropped) {
  Start(false);
  ASSERT_TRUE(Carry(a, b, {10, 9, 0, 1}, {10, 9, 0, 2}, 10));
  // 10.9.0.7 is not among a's prefixes at b.
  a.tun->in.Push(Ipv4Udp({10, 9, 0, 7}, {10, 9, 0, 2}, 10));
  EXPECT_FALSE(b.tun->out.Pop(std::chrono::milliseconds(300)));
}

TEST_F(TwoDevices, ReplayedTransportIsDropped) {
  Start(false);
  std::mutex mu;
  std::vector<Wire> seen;
  net.tap = [&](Wire& w) {
    std::lock_guard g(mu);
    if (w.data.size() > 32 && w.data[0] == 4) seen.push_back(w);
    return true;
  };
  ASSERT_TRUE(Carry(a, b, {10, 9, 0, 1}, {10, 9, 0, 2}, 10));
  Wire copy;
  {
    std::lock_guard g(mu);
    ASSERT_FALSE(seen.empty());
    copy = seen.back();
  }
  net.Deliver(copy);
  EXPECT_FALSE(b.tun->out.Pop(std::chrono::milliseconds(300)));
}

TEST_F(TwoDevices, ObfuscatedBothSidesWithRangesAndPadding) {
  const std::string obf =
      "jc=3\njmin=40\njmax=70\ns1=15\ns2=18\ns3=9\ns4=23\nh1=100000-200000\nh2=300000-400000\n"
      "h3=500000-600000\nh4=700000-800000\ni1=<b 0xc0ffee><r 8><c><t>\n";
  Start(false, obf);
  std::mutex mu;
  std::vector<size_t> sizes;
  bool saw_plain_type = false;
  net.tap = [&](Wire& w) {
    std::lock_guard g(mu);
    sizes.push_back(w.data.size());
    if (w.data.size() >= 4 && Le32(w.data.data()) >= 1 && Le32(w.data.data()) <= 4 &&
        (w.data.size() == 148 || w.data.size() == 92))
      saw_plain_type = true;
    return true;
  };
  for (int i = 0; i < 20; i++) {
    auto got = Carry(a, b, {10, 9, 0, 1}, {10, 9, 0, 2}, size_t(10 + i * 37));
    ASSERT_TRUE(got) << i;
    EXPECT_EQ(got->size(), size_t(38 + i * 37));
    ASSERT_TRUE(Carry(b, a, {10, 9, 0, 2}, {10, 9, 0, 1}, size_t(20 + i * 11)));
  }
  std::lock_guard g(mu);
  // special packet (3+8+4+4 bytes), three junk packets, then the padded initiation.
  ASSERT_GE(sizes.size(), 6u);
  EXPECT_EQ(sizes[0], 19u);
  for (int i = 1; i <= 3; i++) EXPECT_TRUE(sizes[i] >= 40 && sizes[i] <= 70) << sizes[i];
  EXPECT_EQ(sizes[4], 15u + 148u);
  EXPECT_EQ(sizes[5], 18u + 92u);
  EXPECT_FALSE(saw_plain_type);
  // The transport padding is taken off the interface MTU.
  EXPECT_EQ(a.tun->Mtu(), 1420 - 23);
}

TEST_F(TwoDevices, SpecialTemplateWithAWrappingLengthIsRefused) {
  Make(a, 1, false);
  Make(b, 2, false);
  const std::string a_conf = "private_key=" + Hex(a.key.private_key) + "\nreplace_peers=true\n" + PeerBlock(b, 2, true);
  // Set before the handshake that would render it: the counter's 4 bytes plus 2^64-4.
  EXPECT_EQ(SetErrno(a.dev->IpcSet("i1=<c><r 18446744073709551612>\n" + a_conf)), kErrnoInvalid);
  EXPECT_EQ(a.dev->IpcGet().find("i1="), std::string::npos);
  ASSERT_EQ(SetErrno(a.dev->IpcSet(a_conf)), 0);
  ASSERT_EQ(SetErrno(b.dev->IpcSet("private_key=" + Hex(b.key.private_key) + "\nreplace_peers=true\n" + PeerBlock(a, 1, false))),
            0);
  ASSERT_TRUE(a.dev->Up());
  ASSERT_TRUE(b.dev->Up());
  EXPECT_TRUE(Carry(a, b, {10, 9, 0, 1}, {10, 9, 0, 2}, 10));
}

TEST_F(TwoDevices, TransportThatLooksLikeAnInitiationIsDelivered) {
  // With s4 40 and s1 0, a transport packet of 148 bytes has random padding where an
  // initiation's header would sit; h1's range is wide enough that those bytes often fall
  // inside it. Every such packet must still reach the other side.
  const std::string obf = "s4=40\nh1=1-3000000000\nh2=3000000001-3000000002\nh3=3000000003-3000000004\n"
                          "h4=3000000005-3000000006\n";
  Start(false, obf);
  ASSERT_TRUE(Carry(a, b, {10, 9, 0, 1}, {10, 9, 0, 2}, 10));
  // 40 padding + 16 header + 76 bytes of plaintext + 16 tag = 148, an initiation's length.
  // An inner packet of 76 bytes pads to 80, unless the MTU is 76.
  a.tun->SetMtu(76);
  int delivered = 0;
  std::atomic<int> looked_like_init{0};
  net.tap = [&](Wire& w) {
    if (w.data.size() == 148 && Le32(w.data.data()) >= 1 && Le32(w.data.data()) <= 3000000000u) looked_like_init++;
    return true;
  };
  for (int i = 0; i < 40; i++) {
    if (Carry(a, b, {10, 9, 0, 1}, {10, 9, 0, 2}, 76 - 28)) delivered++;
  }
  EXPECT_EQ(delivered, 40);
  EXPECT_GT(looked_like_init.load(), 0);
}

TEST_F(TwoDevices, RekeyAfterTimeWithManualClock) {
  Start(true, "rekey_after_time=5\nreject_after_time=9\nkeepalive_timeout=1\n");
  ASSERT_TRUE(Carry(a, b, {10, 9, 0, 1}, {10, 9, 0, 2}, 10));
  auto first = a.dev->IpcGet();
  std::atomic<int> inits{0};
  net.tap = [&](Wire& w) {
    if (w.data.size() == 148 && w.data[0] == 1) inits++;
    return true;
  };
  // Past the rekey time the next packet the initiator sends starts a new handshake, and the
  // traffic keeps flowing over the new session.
  ASSERT_TRUE(Idle());
  clock.Advance(6 * base::Second);
  ASSERT_TRUE(Carry(a, b, {10, 9, 0, 1}, {10, 9, 0, 2}, 10));
  ASSERT_TRUE(Idle());
  EXPECT_EQ(inits.load(), 1);
  ASSERT_TRUE(Carry(b, a, {10, 9, 0, 2}, {10, 9, 0, 1}, 10));
  // Past the reject time of the old session only the new one is usable; traffic still flows.
  ASSERT_TRUE(Idle());
  clock.Advance(4 * base::Second);
  ASSERT_TRUE(Carry(a, b, {10, 9, 0, 1}, {10, 9, 0, 2}, 10));
  ASSERT_TRUE(Carry(b, a, {10, 9, 0, 2}, {10, 9, 0, 1}, 10));
}

TEST_F(TwoDevices, RetransmitsAndGivesUpWhenResponsesAreLost) {
  Start(true, "max_handshake_attempts=3\n");
  std::atomic<int> inits{0};
  net.tap = [&](Wire& w) {
    if (w.data.size() == 148 && w.data[0] == 1) inits++;
    return w.data[0] != 2;  // every response is lost
  };
  a.tun->in.Push(Ipv4Udp({10, 9, 0, 1}, {10, 9, 0, 2}, 10));
  ASSERT_TRUE(Idle());
  ASSERT_EQ(inits.load(), 1);
  for (int i = 0; i < 10; i++) ASSERT_TRUE(Advance(5 * base::Second + base::Nanosecond));
  // Three initiations in all, then the peer is given up.
  EXPECT_EQ(inits.load(), 3);
}

struct CookieCase {
  const char* name;
  std::string settings;
  size_t s1, s3;  // padding of initiations and cookie replies
};

void PrintTo(const CookieCase& c, std::ostream* os) { *os << c.name; }

class CookieUnderLoad : public TwoDevices, public ::testing::WithParamInterface<CookieCase> {};

TEST_P(CookieUnderLoad, ThenHandshake) {
  const CookieCase& c = GetParam();
  const bool masked = c.settings.find("header_protection_key") != std::string::npos;
  load_threshold = 0;  // at b, every handshake message counts as load
  Start(true, c.settings);
  // Told apart by size; under header protection the type fields on the wire are masked.
  std::atomic<int> cookies{0}, inits{0}, plain_types{0};
  net.tap = [&](Wire& w) {
    if (w.data.size() == c.s3 + kCookieSize) {
      cookies++;
      if (Le32(&w.data[c.s3]) == 3) plain_types++;
    }
    if (w.data.size() == c.s1 + kInitiationSize) {
      inits++;
      if (Le32(&w.data[c.s1]) == 1) plain_types++;
    }
    return true;
  };
  a.tun->in.Push(Ipv4Udp({10, 9, 0, 1}, {10, 9, 0, 2}, 10));
  // Idle means a has taken the cookie in. A retry sent before that would carry a new mac1,
  // and the cookie, sealed to the old one, would no longer open.
  ASSERT_TRUE(Idle());
  ASSERT_EQ(cookies.load(), 1);
  EXPECT_FALSE(b.tun->out.Pop(std::chrono::milliseconds(50)));
  // The retry carries mac2 under the cookie and is answered.
  ASSERT_TRUE(Advance(5 * base::Second + base::Nanosecond));
  auto got = b.tun->out.Pop();
  ASSERT_TRUE(got);
  EXPECT_EQ(inits.load(), 2);
  EXPECT_EQ(plain_types.load(), masked ? 0 : 3);
}

INSTANTIATE_TEST_SUITE_P(
    Disguises, CookieUnderLoad,
    ::testing::Values(CookieCase{"plain", "", 0, 0},
                      CookieCase{"header_protection", "s1=12\ns2=13\ns3=14\ns4=15\nheader_protection_key=" +
                                                          std::string(63, '7') + "1\n", 12, 14}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TwoDevices, RoamingUpdatesEndpoint) {
  Start(false);
  ASSERT_TRUE(Carry(a, b, {10, 9, 0, 1}, {10, 9, 0, 2}, 10));
  // a moves to a new port: b follows the authenticated packets.
  ASSERT_EQ(SetErrno(a.dev->IpcSet("listen_port=41111\n")), 0);
  ASSERT_TRUE(Carry(a, b, {10, 9, 0, 1}, {10, 9, 0, 2}, 10));
  EXPECT_NE(b.dev->IpcGet().find("endpoint=127.0.0.1:41111"), std::string::npos);
  ASSERT_TRUE(Carry(b, a, {10, 9, 0, 2}, {10, 9, 0, 1}, 10));
}


TEST_F(TwoDevices, ReconfigurationDuringTrafficNeitherDeadlocksNorStops) {
  Start(false);
  ASSERT_TRUE(Carry(a, b, {10, 9, 0, 1}, {10, 9, 0, 2}, 10));
  std::atomic<bool> stop{false};
  auto work = std::async(std::launch::async, [&] {
    std::thread sender([&] {
      while (!stop) {
        a.tun->in.Push(Ipv4Udp({10, 9, 0, 1}, {10, 9, 0, 2}, 200));
        b.tun->in.Push(Ipv4Udp({10, 9, 0, 2}, {10, 9, 0, 1}, 200));
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
    for (int i = 0; i < 60; i++) {
      // Same key again, peer re-set, an initiation nudge and a state read, over and over.
      EXPECT_EQ(SetErrno(a.dev->IpcSet("private_key=" + Hex(a.key.private_key) + "\n" + PeerBlock(b, 2, true))), 0);
      EXPECT_EQ(SetErrno(b.dev->IpcSet("listen_port=" + std::to_string(40002) + "\n")), 0);
      if (auto p = a.dev->LookupPeer(b.key.public_key)) {
        a.dev->ExpireCurrentKeypairs(*p);
        (void)a.dev->SendHandshakeInitiation(*p, false);
      }
      (void)a.dev->IpcGet();
      (void)b.dev->IpcGet();
    }
    stop = true;
    sender.join();
  });
  ASSERT_EQ(work.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "reconfiguration deadlocked";
  // Drain, then traffic still flows. The storm's last initiation may have met the flood
  // limit, in which case the packet waits for the retransmission after the rekey time-out.
  while (b.tun->out.Pop(std::chrono::milliseconds(100))) {
  }
  while (a.tun->out.Pop(std::chrono::milliseconds(100))) {
  }
  a.tun->in.Push(Ipv4Udp({10, 9, 0, 1}, {10, 9, 0, 2}, 33));
  bool arrived = false;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(12);
  while (!arrived && std::chrono::steady_clock::now() < until) {
    auto got = b.tun->out.Pop(std::chrono::milliseconds(500));
    arrived = got && got->size() == 61;  // storm packets still in flight are 228 bytes
  }
  EXPECT_TRUE(arrived);
}


TEST_F(TwoDevices, KeepalivesAndKeyExpiryWithManualClock) {
  Start(true);
  std::mutex mu;
  std::vector<std::pair<uint16_t, size_t>> sent;  // (sender port, size) of transport datagrams
  std::atomic<int> inits{0};
  net.tap = [&](Wire& w) {
    std::lock_guard g(mu);
    if (w.data[0] == 4) sent.emplace_back(w.from.Port(), w.data.size());
    if (w.data[0] == 1) inits++;
    return true;
  };
  auto keepalives_from = [&](uint16_t port) {
    std::lock_guard g(mu);
    int n = 0;
    for (auto& [p, size] : sent) n += p == port && size == 32;
    return n;
  };
  ASSERT_TRUE(Carry(a, b, {10, 9, 0, 1}, {10, 9, 0, 2}, 10));
  int b_before = keepalives_from(40002);
  // b received data and sent nothing back: after the keepalive time-out it sends a keepalive.
  ASSERT_TRUE(Advance(9 * base::Second));
  EXPECT_EQ(keepalives_from(40002), b_before);
  ASSERT_TRUE(Advance(2 * base::Second));
  EXPECT_EQ(keepalives_from(40002), b_before + 1);

  // A persistent keepalive goes out every interval while nothing else is sent.
  ASSERT_EQ(SetErrno(a.dev->IpcSet("public_key=" + Hex(b.key.public_key) + "\npersistent_keepalive_interval=3\n")), 0);
  int a_before = keepalives_from(40001);
  ASSERT_TRUE(Advance(3 * base::Second + base::Nanosecond));
  EXPECT_GE(keepalives_from(40001), a_before + 1);

  // Long past the reject time (and past the key erasure at three times it) the session is
  // unusable; the next packet needs a new handshake, and gets one.
  ASSERT_EQ(SetErrno(a.dev->IpcSet("public_key=" + Hex(b.key.public_key) + "\npersistent_keepalive_interval=0\n")), 0);
  int inits_before = inits.load();
  for (int i = 0; i < 6; i++) ASSERT_TRUE(Advance(91 * base::Second));
  a.tun->in.Push(Ipv4Udp({10, 9, 0, 1}, {10, 9, 0, 2}, 10));
  ASSERT_TRUE(b.tun->out.Pop());
  EXPECT_GT(inits.load(), inits_before);
}

}  // namespace
}  // namespace numir::awgdevice

namespace numir::awgdevice {
namespace device_test {

using namespace testing;

// Packets of one peer leave in the order they were read, however many workers seal and open
// them: mixed sizes make the workers finish out of order.
class Ordering : public TwoDevices, public ::testing::WithParamInterface<int> {};

TEST_P(Ordering, OnePeersPacketsArriveInReadOrder) {
  workers = GetParam();
  batch = 16;
  Start(false);
  ASSERT_TRUE(Carry(a, b, {10, 9, 0, 1}, {10, 9, 0, 2}, 10));
  ASSERT_EQ(a.dev->Workers(), size_t(workers > 1 ? workers : 0));
  constexpr uint32_t kCount = 3000;
  for (uint32_t i = 0; i < kCount; i++) {
    Packet p = Ipv4Udp({10, 9, 0, 1}, {10, 9, 0, 2}, i % 3 == 0 ? 1372 : 20);
    PutLe32(&p[28], i);
    a.tun->in.Push(std::move(p));
  }
  std::vector<uint32_t> got;
  while (got.size() < kCount) {
    auto p = b.tun->out.Pop();
    ASSERT_TRUE(p) << "after " << got.size() << " packets";
    ASSERT_GE(p->size(), 48u);
    got.push_back(Le32(&(*p)[28]));
  }
  for (uint32_t i = 0; i < kCount; i++) ASSERT_EQ(got[i], i) << "packet " << i << " out of order";
  EXPECT_FALSE(b.tun->out.Pop(std::chrono::milliseconds(50)));
}

// Repeats and packets from a source the peer may not use, mixed into the batches of good
// ones: each good packet arrives once and in order, nothing else arrives. Repeats come
// right behind their original (the same batch, often the same worker's run) and long after
// it (another batch); foreign sources sit between runs of the allowed one.
TEST_P(Ordering, RepeatsAndForeignSourcesInsideBatchesAreDropped) {
  workers = GetParam();
  batch = 16;
  Start(false);
  ASSERT_TRUE(Carry(a, b, {10, 9, 0, 1}, {10, 9, 0, 2}, 10));
  std::mutex mu;
  std::vector<Wire> held;
  net.tap = [&](Wire& w) {
    if (w.to.Port() != 40002 || w.data.size() <= 32 || w.data[0] != 4) return true;
    std::lock_guard g(mu);
    held.push_back(w);
    return false;
  };
  constexpr uint32_t kCount = 600;
  std::vector<uint32_t> want;
  for (uint32_t i = 0; i < kCount; i++) {
    bool foreign = i % 7 == 3 || i % 7 == 4;
    Packet p = Ipv4Udp({10, 9, 0, uint8_t(foreign ? 7 : 1)}, {10, 9, 0, 2}, i % 5 == 0 ? 1372 : 24);
    PutLe32(&p[28], i);
    a.tun->in.Push(std::move(p));
    if (!foreign) want.push_back(i);
  }
  ASSERT_TRUE(Idle());
  net.tap = nullptr;
  std::vector<Wire> sent;
  {
    std::lock_guard g(mu);
    sent = held;
  }
  ASSERT_EQ(sent.size(), kCount);
  for (size_t i = 0; i < sent.size(); i++) {
    net.Deliver(sent[i]);
    net.Deliver(sent[i]);
    if (i % 40 == 39) net.Deliver(sent[i - 30]);
  }
  std::vector<uint32_t> got;
  while (got.size() < want.size()) {
    auto p = b.tun->out.Pop();
    ASSERT_TRUE(p) << "after " << got.size() << " packets";
    ASSERT_GE(p->size(), 32u);
    got.push_back(Le32(&(*p)[28]));
  }
  EXPECT_EQ(got, want);
  EXPECT_FALSE(b.tun->out.Pop(std::chrono::milliseconds(100)));
}

INSTANTIATE_TEST_SUITE_P(Workers, Ordering, ::testing::Values(1, 4));

}  // namespace
}  // namespace numir::awgdevice
