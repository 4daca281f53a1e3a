#include <gtest/gtest.h>

#include <thread>

#include "internal/awginproc/internal.h"
#include "internal/awginproc/testutil_test.h"
#include "internal/base/os.h"
#include "internal/base/testing.h"

namespace numir::awginproc {
namespace tun_test {

using base::testing::ErrIs;
using base::testing::IsOk;

using testutil::Lines;
using namespace std::chrono_literals;

TEST(MemTUN, NewMemEngineDefaults) {
  struct Case {
    std::string name;
    int64_t mtu, queue;
    std::string dev_name;
    int want_mtu;
    size_t want_queue;
  } cases[] = {
      {"", 0, 0, "probe0", 1380, 32},
      {"fdi1rc7", 1280, 64, "fdi1rc7", 1280, 64},
      {"", -1, -3, "probe0", 1380, 32},
  };
  for (const auto& c : cases) {
    auto [e, t] = NewMemEngine(c.name, c.mtu, c.queue, "routecheck");
    EXPECT_EQ(e->Iface, c.name);
    EXPECT_EQ(e->Owner, "routecheck");
    EXPECT_EQ(t->Name(), c.dev_name);
    EXPECT_EQ(t->Mtu(), c.want_mtu);
    EXPECT_EQ(t->Received().Capacity(), c.want_queue);
    EXPECT_EQ(t->BatchSize(), 1u);
    EXPECT_EQ(t->File(), -1);
    EXPECT_EQ(t->Events()->TryReceive(), awgdevice::TunEvent::kUp);
    auto made = e->NewTUN();
    ASSERT_TRUE(made.has_value());
    EXPECT_EQ(made->get(), t.get());
  }
}

TEST(MemTUN, InjectNeverWaitsAndCountsRefusals) {
  MemTUN t("m", 1380, 32);
  std::vector<uint8_t> p(40, 0x45);
  for (int i = 0; i < 32; i++) ASSERT_TRUE(t.Inject(p).has_value()) << i;
  auto full = t.Inject(p);
  ASSERT_FALSE(full.has_value());
  EXPECT_THAT(full, ErrIs(ErrQueueFull));
  EXPECT_EQ(full.error().message(), "awginproc: tun queue full");
  EXPECT_EQ(t.Drops(), (std::pair<int64_t, int64_t>{0, 1}));
  // The device keeps its own copy.
  p[0] = 0;
  std::vector<uint8_t> buf(100);
  std::span<uint8_t> bufs[1] = {buf};
  size_t sizes[1] = {0};
  ASSERT_EQ(*t.Read(bufs, sizes, 16), 1u);
  EXPECT_EQ(sizes[0], 40u);
  EXPECT_EQ(buf[16], 0x45);
  (void)t.Close();
  EXPECT_THAT(t.Inject(p), ErrIs(base::ErrFileClosed));
}

TEST(MemTUN, WriteDropsWhenNobodyReads) {
  MemTUN t("m", 1380, 2);
  std::vector<uint8_t> a(30, 1), b(30, 2), c(30, 3), tiny(4, 9);
  std::span<uint8_t> two[2] = {a, b};
  ASSERT_EQ(*t.Write(two, 4), 2u);
  // Three more into the full queue: all count as written, all are dropped; a buffer no
  // longer than the offset is skipped and not counted.
  std::span<uint8_t> more[4] = {a, tiny, b, c};
  ASSERT_EQ(*t.Write(more, 4), 3u);
  EXPECT_EQ(t.Drops(), (std::pair<int64_t, int64_t>{3, 0}));
  auto got = t.Received().TryReceive();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, std::vector<uint8_t>(26, 1));  // the bytes from the offset on
}

TEST(MemTUN, ReadCopiesOnePacketCutToTheRoom) {
  MemTUN t("m", 1380, 4);
  std::vector<uint8_t> big(1500);
  for (size_t i = 0; i < big.size(); i++) big[i] = uint8_t(i);
  ASSERT_THAT(t.Inject(big), IsOk());
  ASSERT_THAT(t.Inject(big), IsOk());
  std::vector<uint8_t> b1(1016), b2(1016);
  std::span<uint8_t> bufs[2] = {b1, b2};
  size_t sizes[2] = {0, 0};
  ASSERT_EQ(*t.Read(bufs, sizes, 16), 1u);  // one packet per call
  EXPECT_EQ(sizes[0], 1000u);
  EXPECT_TRUE(std::equal(b1.begin() + 16, b1.end(), big.begin()));
  EXPECT_EQ(sizes[1], 0u);
}

TEST(MemTUN, CloseEndsABlockedRead) {
  MemTUN t("m", 1380, 4);
  base::Error err;
  std::jthread r([&] {
    std::vector<uint8_t> b(64);
    std::span<uint8_t> bufs[1] = {b};
    size_t sizes[1];
    err = t.Read(bufs, sizes, 0).error();
  });
  std::this_thread::sleep_for(20ms);
  ASSERT_THAT(t.Close(), IsOk());
  ASSERT_THAT(t.Close(), IsOk());
  r.join();
  EXPECT_TRUE(base::Is(err, base::ErrFileClosed));
  EXPECT_TRUE(t.Events()->Closed());
  std::vector<uint8_t> b(64);
  std::span<uint8_t> bufs[1] = {b};
  EXPECT_THAT(t.Write(bufs, 0), ErrIs(base::ErrFileClosed));
}

TEST(WireTrace, FourSendsPerOpen) {
  Lines lines;
  auto trace = std::make_shared<WireTrace>(lines.Sink());
  EXPECT_EQ(trace->SinceOpen(), -1);
  uint8_t d[200] = {};
  base::ByteView one[1] = {base::ByteView(d, 148)};
  base::ByteView two[2] = {base::ByteView(d, 32), base::ByteView(d, 200)};
  auto to = *base::ParseAddrPort("192.0.2.1:51820");
  trace->Opened(40001, 5, 6, false);
  for (int i = 0; i < 5; i++) trace->Sending(i == 1 ? std::span<const base::ByteView>(two) : std::span<const base::ByteView>(one), to,
                                              base::Status());
  trace->Opened(40002, -1, -1, true);
  trace->Sending(one, awgdevice::Endpoint(), base::Fail(base::Error("network unreachable")));
  std::vector<std::string> got;
  for (const auto& l : lines.All()) got.push_back(testutil::Untimed(l));
  EXPECT_EQ(got, (std::vector<std::string>{
                     "engine trace: socket 1 opened on port 40001 (IPv4 descriptor 5, IPv6 descriptor 6), not "
                     "protected by the engine: the caller must protect it before it sends",
                     "engine trace: send 1 on socket 1, +Xms after it opened: 1 datagrams of [148] bytes to "
                     "192.0.2.1:51820: ok",
                     "engine trace: send 2 on socket 1, +Xms after it opened: 2 datagrams of [32,200] bytes to "
                     "192.0.2.1:51820: ok",
                     "engine trace: send 3 on socket 1, +Xms after it opened: 1 datagrams of [148] bytes to "
                     "192.0.2.1:51820: ok",
                     "engine trace: send 4 on socket 1, +Xms after it opened: 1 datagrams of [148] bytes to "
                     "192.0.2.1:51820: ok",
                     "engine trace: socket 2 opened on port 40002 (IPv4 descriptor -1, IPv6 descriptor -1), "
                     "protected by the engine",
                     "engine trace: send 1 on socket 2, +Xms after it opened: 1 datagrams of [148] bytes to ?: "
                     "network unreachable",
                 }));
  EXPECT_GE(trace->SinceOpen(), 0);
}

TEST(WireTrace, HandshakeFilter) {
  struct Case {
    const char* line;
    const char* want;  // nullptr: dropped
  } cases[] = {
      {"Sending handshake initiation", "engine trace: Sending handshake initiation"},
      {"Handshake did not complete after 20 attempts", "engine trace: Handshake did not complete after 20 attempts"},
      {"Routine: handshake worker started", nullptr},
      {"Interface up", nullptr},
      {"Received cookie reply", nullptr},
  };
  for (const auto& c : cases) {
    Lines lines;
    WireTrace t(lines.Sink());
    t.Handshake(c.line);
    auto all = lines.All();
    if (c.want) {
      EXPECT_EQ(all, std::vector<std::string>{c.want}) << c.line;
    } else {
      EXPECT_TRUE(all.empty()) << c.line;
    }
  }
}

std::vector<uint8_t> Udp6(uint16_t sport, uint8_t next = 17, size_t len = 60) {
  std::vector<uint8_t> p(len);
  p[0] = 0x60;
  p[6] = next;
  p[40] = uint8_t(sport >> 8);
  p[41] = uint8_t(sport);
  p[42] = 0xCA;
  p[43] = 0x6C;  // 51820
  return p;
}

TEST(LoopWatch, ReportsTheEnginesOwnDatagrams) {
  Lines lines;
  auto trace = std::make_shared<WireTrace>(lines.Sink());
  auto mem = std::make_shared<MemTUN>("m", 1380, 16);
  LoopWatch w(mem, trace);
  struct FixedBind : awgdevice::Bind {
    base::Result<uint16_t> Open(uint16_t) override { return uint16_t(40123); }
    base::Status Close() override { return {}; }
    base::Status SetMark(uint32_t) override { return {}; }
    base::Result<size_t> Receive(std::span<awgdevice::Datagram>) override { return base::Fail(base::Error("x")); }
    base::Status Send(std::span<const base::ByteView>, const awgdevice::Endpoint&) override { return {}; }
    base::Result<awgdevice::Endpoint> ParseEndpoint(std::string_view) override { return awgdevice::Endpoint(); }
    size_t BatchSize() const override { return 1; }
  };
  auto bind = std::make_shared<SealedBind>(std::make_unique<FixedBind>(), nullptr, trace);
  w.SetBind(bind);
  auto own4 = testutil::Udp4({10, 0, 0, 1}, {198, 51, 100, 7}, 40123, 51820, std::vector<uint8_t>(32));
  auto other4 = testutil::Udp4({10, 0, 0, 1}, {198, 51, 100, 7}, 40124, 51820, {});
  // Before the bind opens its port reads 0: nothing is looked at.
  w.Inspect(own4);
  EXPECT_EQ(trace->Loops(), 0u);
  ASSERT_THAT(bind->Open(0), IsOk());
  lines.Clear();
  struct Case {
    const char* name;
    std::vector<uint8_t> pkt;
    bool loop;
  } cases[] = {
      {"own IPv4", own4, true},
      {"other port", other4, false},
      {"own IPv6", Udp6(40123), true},
      {"IPv6 too short", Udp6(40123, 17, 47), false},
      {"IPv6 extension header", Udp6(40123, 0), false},
      {"not UDP", [&] { auto p = own4; p[9] = 6; return p; }(), false},
      {"empty", {}, false},
      {"version 5", [&] { auto p = own4; p[0] = 0x55; return p; }(), false},
  };
  uint64_t want = 0;
  for (const auto& c : cases) {
    ASSERT_THAT(mem->Inject(c.pkt), IsOk());
    std::vector<uint8_t> b(2000);
    std::span<uint8_t> bufs[1] = {b};
    size_t sizes[1];
    ASSERT_EQ(*w.Read(bufs, sizes, 16), 1u);
    EXPECT_EQ(std::vector<uint8_t>(b.begin() + 16, b.begin() + 16 + sizes[0]), c.pkt) << "unchanged";
    want += c.loop;
    EXPECT_EQ(trace->Loops(), want) << c.name;
  }
  auto got = lines.All();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(testutil::Untimed(got[0]),
            "engine trace: the engine's own datagram 1 (from port 40123 to 198.51.100.7:51820, 60 bytes) came back in "
            "through its own adapter +Xms after socket 1 opened: it was routed into the tunnel, not onto the network");
  EXPECT_EQ(testutil::Untimed(got[1]),
            "engine trace: the engine's own datagram 2 (from port 40123 to [v6]:51820, 60 bytes) came back in "
            "through its own adapter +Xms after socket 1 opened: it was routed into the tunnel, not onto the network");
  // Only four loops are logged; the count goes on.
  for (int i = 0; i < 4; i++) w.Inspect(own4);
  EXPECT_EQ(trace->Loops(), 6u);
  EXPECT_EQ(lines.All().size(), 4u);
  // After sealing the bound port reads 0 and packets are not looked at.
  bind->Seal();
  w.Inspect(own4);
  EXPECT_EQ(trace->Loops(), 6u);
}

}  // namespace
}  // namespace numir::awginproc
