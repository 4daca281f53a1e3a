#include "internal/base/socket.h"

#include "internal/base/os.h"
#include "internal/base/socket_sys.h"
#include "internal/base/sync.h"
#include "internal/base/thread_exit_test_util.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace numir::base {
namespace socket_test {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Generous bound for "returns promptly" so a loaded machine does not flake.
constexpr auto kPrompt = std::chrono::seconds(5);

std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::string ReadN(Conn& c, size_t n) {
  std::string out;
  uint8_t buf[4096];
  while (out.size() < n) {
    auto r = c.Read(std::span(buf, std::min(sizeof buf, n - out.size())));
    if (!r || *r == 0) break;
    out.append(reinterpret_cast<char*>(buf), *r);
  }
  return out;
}

bool HaveIPv6Loopback() {
  static const bool ok = ListenUDP("udp6", "[::1]:0").has_value();
  return ok;
}

struct Pair {
  Listener ln;
  Conn client;
  Conn server;
};

Pair Connect(std::string_view network, std::string_view addr) {
  Pair p;
  auto ln = Listen(network, addr);
  EXPECT_TRUE(ln.has_value()) << ln.error().message();
  if (!ln) return p;
  p.ln = *ln;
  auto accepted = std::async(std::launch::async, [l = p.ln]() mutable { return l.Accept(); });
  auto c = Dial(Context(), network, p.ln.Addr().String());
  EXPECT_TRUE(c.has_value()) << c.error().message();
  auto s = accepted.get();
  EXPECT_TRUE(s.has_value()) << s.error().message();
  if (c) p.client = *c;
  if (s) p.server = *s;
  return p;
}

TEST(TcpTest, EchoOverLoopbackFamilies) {
  struct Case {
    const char* network;
    const char* addr;
    bool v6;
  };
  for (const Case& c : {Case{"tcp", "127.0.0.1:0", false}, Case{"tcp4", "127.0.0.1:0", false},
                        Case{"tcp6", "[::1]:0", true}}) {
    SCOPED_TRACE(c.network);
    if (c.v6 && !HaveIPv6Loopback()) continue;
    Pair p = Connect(c.network, c.addr);
    ASSERT_TRUE(p.client.IsValid() && p.server.IsValid());
    EXPECT_TRUE(p.ln.Addr().Addr().IsLoopback());
    EXPECT_NE(p.ln.Addr().Port(), 0);
    EXPECT_EQ(p.client.RemoteAddr(), p.ln.Addr());
    EXPECT_EQ(p.server.RemoteAddr(), p.client.LocalAddr());

    // Larger than a socket buffer, so the writer has to wait for the reader.
    std::string big(4 << 20, '\0');
    for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>(i * 7);
    auto writer = std::async(std::launch::async, [&] { return p.client.Write(big); });
    EXPECT_EQ(ReadN(p.server, big.size()), big);
    ASSERT_TRUE(writer.get().has_value());

    ASSERT_TRUE(p.server.Write("pong").has_value());
    EXPECT_EQ(ReadN(p.client, 4), "pong");

    // A half-close reaches the peer as end of stream.
    ASSERT_TRUE(p.client.CloseWrite().has_value());
    uint8_t buf[8];
    EXPECT_EQ(p.server.Read(buf).value(), 0u);
    EXPECT_TRUE(p.client.Close().has_value());
    EXPECT_TRUE(p.server.Close().has_value());
    EXPECT_TRUE(p.ln.Close().has_value());
  }
}

TEST(TcpTest, DeadlinesFailWithTimeout) {
  Pair p = Connect("tcp", "127.0.0.1:0");
  ASSERT_TRUE(p.client.IsValid());
  uint8_t buf[16];

  // A deadline ahead ends a blocked read when it passes.
  auto start = steady_clock::now();
  p.client.SetReadDeadline(start + milliseconds(50));
  auto r = p.client.Read(buf);
  auto took = steady_clock::now() - start;
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrDeadline));
  EXPECT_EQ(r.error().message(), "read tcp " + p.client.LocalAddr().String() + "->" +
                                      p.client.RemoteAddr().String() + ": i/o timeout");
  EXPECT_GE(took, milliseconds(45));
  EXPECT_LT(took, kPrompt);

  // A passed deadline fails at once, even with data waiting; clearing it restores reads.
  ASSERT_TRUE(p.server.Write("x").has_value());
  p.client.SetReadDeadline(std::chrono::system_clock::now() - std::chrono::seconds(1));
  EXPECT_TRUE(Is(ErrorOf(p.client.Read(buf)), ErrDeadline));
  p.client.SetReadDeadline(kNoDeadline);
  EXPECT_EQ(p.client.Read(buf).value(), 1u);

  // The project's wall-clock Time works too; its zero value clears the deadline.
  p.client.SetReadDeadline(SystemClock().Now().Add(-Second));
  EXPECT_TRUE(Is(ErrorOf(p.client.Read(buf)), ErrDeadline));
  p.client.SetReadDeadline(Time());
  ASSERT_TRUE(p.server.Write("z").has_value());
  EXPECT_EQ(p.client.Read(buf).value(), 1u);

  // Write deadlines are separate from read deadlines.
  p.client.SetWriteDeadline(steady_clock::now() - milliseconds(1));
  EXPECT_TRUE(Is(ErrorOf(p.client.Write("y")), ErrDeadline));
  p.client.SetDeadline(kNoDeadline);
  EXPECT_TRUE(p.client.Write("y").has_value());
}

TEST(TcpTest, BlockedReadWakesOnCloseAndDeadlineChange) {
  struct Case {
    const char* what;
    std::function<void(Conn&)> act;
    const Error& want;
  };
  const std::vector<Case> cases = {
      {"close", [](Conn& c) { (void)c.Close(); }, ErrClosed},
      {"deadline moved to now", [](Conn& c) { c.SetReadDeadline(steady_clock::now()); }, ErrDeadline},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Pair p = Connect("tcp", "127.0.0.1:0");
    ASSERT_TRUE(p.client.IsValid());
    std::atomic<bool> started{false};
    auto reader = std::async(std::launch::async, [&, conn = p.client]() mutable {
      started = true;
      uint8_t buf[16];
      return conn.Read(buf);
    });
    while (!started) std::this_thread::yield();
    std::this_thread::sleep_for(milliseconds(20));  // let it block; the result holds either way
    auto start = steady_clock::now();
    c.act(p.client);
    ASSERT_EQ(reader.wait_for(kPrompt), std::future_status::ready);
    auto r = reader.get();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(Is(r.error(), c.want)) << r.error().message();
    EXPECT_LT(steady_clock::now() - start, kPrompt);
  }
}

// A deadline that moves later, or goes, does not wake a blocked reader; the reader finds the
// new one when the old one passes and keeps waiting. One moved nearer wakes it at once.
TEST(TcpTest, BlockedReadFollowsItsDeadline) {
  struct Case {
    const char* what;
    milliseconds first;  // the read deadline the read starts with; 0 for none
    std::function<void(Conn&)> act;
    bool ends;
  };
  // The first deadlines that the change keeps pass while the test waits.
  const std::vector<Case> cases = {
      {"moved later", milliseconds(60),
       [](Conn& c) { c.SetReadDeadline(steady_clock::now() + std::chrono::seconds(30)); }, false},
      {"cleared", milliseconds(60), [](Conn& c) { c.SetReadDeadline(kNoDeadline); }, false},
      {"write deadline moved to now", milliseconds(0), [](Conn& c) { c.SetWriteDeadline(steady_clock::now()); },
       false},
      {"moved nearer", milliseconds(30000), [](Conn& c) { c.SetReadDeadline(steady_clock::now()); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Pair p = Connect("tcp", "127.0.0.1:0");
    ASSERT_TRUE(p.client.IsValid());
    if (c.first.count() > 0) p.client.SetReadDeadline(steady_clock::now() + c.first);
    std::atomic<bool> started{false};
    auto reader = std::async(std::launch::async, [&, conn = p.client]() mutable {
      started = true;
      uint8_t buf[16];
      return conn.Read(buf);
    });
    while (!started) std::this_thread::yield();
    std::this_thread::sleep_for(milliseconds(20));
    c.act(p.client);
    if (c.ends) {
      ASSERT_EQ(reader.wait_for(kPrompt), std::future_status::ready);
      EXPECT_TRUE(Is(ErrorOf(reader.get()), ErrDeadline));
      continue;
    }
    EXPECT_EQ(reader.wait_for(milliseconds(200)), std::future_status::timeout) << "woken past the old deadline";
    ASSERT_TRUE(p.server.Write("x").has_value());
    ASSERT_EQ(reader.wait_for(kPrompt), std::future_status::ready);
    auto r = reader.get();
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(*r, 1u);
  }
}

// A blocked reader and a blocked writer on one socket share its wake-up channel: one
// signal must reach both.
TEST(TcpTest, OneWakeUpReachesReaderAndWriter) {
  for (const char* what : {"deadline", "close"}) {
    SCOPED_TRACE(what);
    Pair p = Connect("tcp", "127.0.0.1:0");
    ASSERT_TRUE(p.client.IsValid());
    ASSERT_TRUE(p.client.SetWriteBuffer(16 << 10).has_value());
    ASSERT_TRUE(p.server.SetReadBuffer(16 << 10).has_value());
    auto reader = std::async(std::launch::async, [c = p.client]() mutable {
      uint8_t buf[16];
      return ErrorOf(c.Read(buf));
    });
    // The peer never reads, so this write blocks once the small buffers are full; a huge
    // chunk only makes the test slow on a busy machine.
    std::string chunk(4 << 20, 'w');
    auto writer = std::async(std::launch::async, [c = p.client, &chunk]() mutable {
      return ErrorOf(c.Write(chunk));
    });
    std::this_thread::sleep_for(milliseconds(100));
    if (std::string_view(what) == "deadline") {
      p.client.SetDeadline(steady_clock::now());
    } else {
      ASSERT_TRUE(p.client.Close().has_value());
    }
    const Error& want = std::string_view(what) == "deadline" ? ErrDeadline : ErrClosed;
    ASSERT_EQ(reader.wait_for(kPrompt), std::future_status::ready);
    ASSERT_EQ(writer.wait_for(kPrompt), std::future_status::ready);
    Error r = reader.get(), w = writer.get();
    EXPECT_TRUE(Is(r, want)) << r.message();
    EXPECT_TRUE(Is(w, want)) << w.message();
  }
}

TEST(TcpTest, CloseTwiceAndUseAfterClose) {
  Pair p = Connect("tcp", "127.0.0.1:0");
  ASSERT_TRUE(p.client.IsValid());
  ASSERT_TRUE(p.client.Close().has_value());
  EXPECT_TRUE(Is(ErrorOf(p.client.Close()), ErrClosed));
  uint8_t buf[4];
  auto r = p.client.Read(buf);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrClosed));
  EXPECT_NE(r.error().message().find("use of closed network connection"), std::string::npos);
  EXPECT_TRUE(Is(ErrorOf(p.client.Write("x")), ErrClosed));
  EXPECT_TRUE(Is(ErrorOf(Conn().Read(buf)), ErrClosed));
}

TEST(TcpTest, DialErrors) {
  // A port nobody listens on: take one and give it back.
  auto ln = Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(ln.has_value());
  std::string addr = ln->Addr().String();
  ASSERT_TRUE(ln->Close().has_value());

  auto refused = Dial(Context(), "tcp", addr);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(Is(refused.error(), ErrConnRefused)) << refused.error().message();
  EXPECT_TRUE(OSCode(refused.error()).has_value());
  EXPECT_EQ(refused.error().message().rfind("dial tcp " + addr + ": connect: ", 0), 0u)
      << refused.error().message();

  struct Case {
    const char* network;
    const char* address;
    const char* message;
  };
  for (const Case& c : {
           Case{"tcp", "127.0.0.1", "dial tcp: address 127.0.0.1: missing port in address"},
           Case{"tcp", "::1:80", "dial tcp: address ::1:80: too many colons in address"},
           Case{"tcp4", "[::1]:80", "dial tcp4: address [::1]:80: no suitable address"},
           Case{"sctp", "127.0.0.1:80", "dial sctp: unknown network sctp"},
       }) {
    auto r = Dial(Context(), c.network, c.address);
    ASSERT_FALSE(r.has_value()) << c.address;
    EXPECT_EQ(r.error().message(), c.message);
  }

  // A context that has ended stops the dial with its error.
  auto cc = WithCancel(Context());
  cc.cancel();
  auto canceled = Dial(cc.ctx, "tcp", addr);
  ASSERT_FALSE(canceled.has_value());
  EXPECT_TRUE(Is(canceled.error(), ErrCanceled)) << canceled.error().message();
  EXPECT_TRUE(Is(canceled.error(), ErrOperationCanceled));
  EXPECT_EQ(canceled.error().message(), "dial tcp " + addr + ": operation was canceled");
  auto expired = WithDeadline(Context(), steady_clock::now() - milliseconds(1));
  auto late = Dial(expired.ctx, "tcp", addr);
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(Is(late.error(), ErrDeadlineExceeded)) << late.error().message();
  EXPECT_TRUE(Is(late.error(), ErrDeadline));
}

TEST(TcpTest, AcceptEndsWithContextOrClose) {
  struct Case {
    const char* what;
    const Error& want;
  };
  for (const Case& c : {Case{"cancel", ErrCanceled}, Case{"context deadline", ErrDeadlineExceeded},
                        Case{"close", ErrClosed}}) {
    SCOPED_TRACE(c.what);
    auto ln = Listen("tcp", "127.0.0.1:0");
    ASSERT_TRUE(ln.has_value());
    CancelableContext cc = c.want.same(ErrDeadlineExceeded)
                               ? WithTimeout(Context(), milliseconds(50))
                               : WithCancel(Context());
    auto start = steady_clock::now();
    auto accepted = std::async(std::launch::async, [l = *ln, ctx = cc.ctx]() mutable { return l.Accept(ctx); });
    std::this_thread::sleep_for(milliseconds(20));
    if (c.want.same(ErrCanceled)) cc.cancel();
    if (c.want.same(ErrClosed)) {
      ASSERT_TRUE(ln->Close().has_value());
    }
    ASSERT_EQ(accepted.wait_for(kPrompt), std::future_status::ready);
    auto r = accepted.get();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(Is(r.error(), c.want)) << r.error().message();
    EXPECT_EQ(r.error().message().rfind("accept tcp " + ln->Addr().String() + ": ", 0), 0u);
    EXPECT_LT(steady_clock::now() - start, kPrompt);
    cc.cancel();
  }
}

TEST(TcpTest, DialTimeoutConnects) {
  auto ln = Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(ln.has_value());
  auto c = DialTimeout("tcp", ln->Addr().String(), std::chrono::seconds(5));
  ASSERT_TRUE(c.has_value()) << c.error().message();
  auto s = ln->Accept();
  ASSERT_TRUE(s.has_value());
  EXPECT_TRUE(c->SetNoDelay(true).has_value());
  ASSERT_TRUE(c->Write("hi").has_value());
  EXPECT_EQ(ReadN(*s, 2), "hi");

  // Host names go through the system resolver; the lookup obeys the context too.
  std::string by_name = "localhost:" + std::to_string(ln->Addr().Port());
  auto named = Dial(Context(), "tcp4", by_name);
  ASSERT_TRUE(named.has_value()) << named.error().message();
  EXPECT_EQ(named->RemoteAddr(), ln->Addr());
  auto cc = WithCancel(Context());
  cc.cancel();
  auto canceled = Dial(cc.ctx, "tcp4", by_name);
  ASSERT_FALSE(canceled.has_value());
  EXPECT_TRUE(Is(canceled.error(), ErrCanceled)) << canceled.error().message();
}

TEST(TcpTest, DialControlledHandsTheSocketOverBeforeItConnects) {
  auto ln = Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(ln.has_value());
  const std::string to = ln->Addr().String();
  NativeSocket seen = -1;
  auto c = DialControlled(Context(), "tcp", to, [&](NativeSocket h) {
    seen = h;
    return Ok();
  });
  ASSERT_TRUE(c.has_value()) << c.error().message();
  EXPECT_NE(seen, -1);
  auto served = ln->Accept();
  ASSERT_TRUE(served.has_value());
  ASSERT_TRUE(c->Write("up").has_value());
  EXPECT_EQ(ReadN(*served, 2), "up");

  // A refusing hook fails the dial with its own error, whatever the bound.
  const Error refuse = NewError("not protected");
  auto r = DialControlled(Context(), "tcp", to, [&](NativeSocket) -> Status { return Fail(refuse); },
                          std::chrono::seconds(5));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), refuse)) << r.error().message();

  // A bound that has already run out ends the dial as the context's deadline.
  auto late = DialControlled(Context(), "tcp", to, nullptr, Duration(0));
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(Is(late.error(), ErrDeadlineExceeded)) << late.error().message();
}

TEST(UdpTest, SendAndReceiveBothFamilies) {
  for (const char* addr : {"127.0.0.1:0", "[::1]:0"}) {
    SCOPED_TRACE(addr);
    if (std::string_view(addr)[0] == '[' && !HaveIPv6Loopback()) continue;
    auto a = ListenUDP("udp", addr);
    auto b = ListenUDP("udp", addr);
    ASSERT_TRUE(a.has_value() && b.has_value());
    ASSERT_EQ(a->SendTo(Bytes("hello"), b->LocalAddr()).value(), 5u);
    uint8_t buf[64];
    b->SetReadDeadline(steady_clock::now() + kPrompt);
    auto got = b->RecvFrom(buf);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), got->n), "hello");
    EXPECT_EQ(got->from, a->LocalAddr());

    // Connected form: only the peer's datagrams, no address needed.
    auto c = DialUDP("udp", b->LocalAddr().String());
    ASSERT_TRUE(c.has_value()) << c.error().message();
    ASSERT_TRUE(c->Write(Bytes("ping")).has_value());
    got = b->RecvFrom(buf);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->from, c->LocalAddr());
    ASSERT_TRUE(b->SendTo(Bytes("pong"), got->from).has_value());
    c->SetReadDeadline(steady_clock::now() + kPrompt);
    auto n = c->Read(buf);
    ASSERT_TRUE(n.has_value()) << n.error().message();
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), "pong");
    EXPECT_EQ(c->RemoteAddr(), b->LocalAddr());
  }
}

TEST(UdpTest, ReadDeadlineAndCloseWake) {
  auto a = ListenUDP("udp4", "127.0.0.1:0");
  ASSERT_TRUE(a.has_value());
  uint8_t buf[16];
  auto start = steady_clock::now();
  a->SetReadDeadline(start + milliseconds(50));
  auto r = a->RecvFrom(buf);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrDeadline));
  EXPECT_EQ(r.error().message(), "read udp4 " + a->LocalAddr().String() + ": i/o timeout");
  EXPECT_GE(steady_clock::now() - start, milliseconds(45));

  a->SetReadDeadline(kNoDeadline);
  auto reader = std::async(std::launch::async, [s = *a]() mutable {
    uint8_t b[16];
    UDPMessage m{std::span(b), 0, {}};
    return s.RecvMany(std::span(&m, 1));
  });
  std::this_thread::sleep_for(milliseconds(20));
  ASSERT_TRUE(a->Close().has_value());
  ASSERT_EQ(reader.wait_for(kPrompt), std::future_status::ready);
  EXPECT_TRUE(Is(ErrorOf(reader.get()), ErrClosed));
}

TEST(UdpTest, BatchesKeepOrderAndAddresses) {
  auto rx = ListenUDP("udp", "127.0.0.1:0");
  auto tx = ListenUDP("udp", "127.0.0.1:0");
  ASSERT_TRUE(rx.has_value() && tx.has_value());
  ASSERT_TRUE(rx->SetReadBuffer(1 << 20).has_value());
  ASSERT_TRUE(tx->SetWriteBuffer(1 << 20).has_value());

  constexpr int kCount = 100;  // more than one system batch
  std::vector<std::string> payloads;
  for (int i = 0; i < kCount; i++) payloads.push_back("datagram-" + std::to_string(i) + std::string(i, 'z'));
  std::vector<UDPMessage> out;
  for (auto& p : payloads) {
    out.push_back(UDPMessage{std::span(reinterpret_cast<uint8_t*>(p.data()), p.size()), 0, rx->LocalAddr()});
  }
  ASSERT_EQ(tx->SendMany(out).value(), static_cast<size_t>(kCount));

  std::vector<std::vector<uint8_t>> bufs(16, std::vector<uint8_t>(2048));
  std::vector<UDPMessage> in;
  for (auto& b : bufs) in.push_back(UDPMessage{std::span(b), 0, {}});
  rx->SetReadDeadline(steady_clock::now() + kPrompt);
  int got = 0;
  while (got < kCount) {
    auto n = rx->RecvMany(in);
    ASSERT_TRUE(n.has_value()) << n.error().message();
    ASSERT_GE(*n, 1u);
    for (size_t i = 0; i < *n; i++, got++) {
      EXPECT_EQ(std::string(reinterpret_cast<char*>(in[i].buf.data()), in[i].n), payloads[got]);
      EXPECT_EQ(in[i].addr, tx->LocalAddr());
    }
  }
}

// A segmented send reaches a plain receiver as separate datagrams and a coalescing one as
// one buffer of equal segments; either way the datagrams come out whole and in order. Where
// the system has no offload (Wine), the socket says so and nothing else changes.
TEST(UdpTest, SegmentedSendAndCoalescedReceive) {
  auto tx = ListenUDP("udp", "127.0.0.1:0");
  auto plain = ListenUDP("udp", "127.0.0.1:0");
  auto gro = ListenUDP("udp", "127.0.0.1:0");
  ASSERT_TRUE(tx.has_value() && plain.has_value() && gro.has_value());
  UDPOffload off = tx->EnableOffload();
  UDPOffload goff = gro->EnableOffload();
#ifdef __linux__
  EXPECT_TRUE(off.send);
  EXPECT_TRUE(goff.receive);
#endif
  if (!off.send) GTEST_SKIP() << "no send segmentation here";
  std::vector<uint8_t> data(3 * 700 + 123);
  for (size_t i = 0; i < data.size(); i++) data[i] = uint8_t(i * 7 + i / 700);
  std::vector<std::vector<uint8_t>> want = {{data.begin(), data.begin() + 700},
                                            {data.begin() + 700, data.begin() + 1400},
                                            {data.begin() + 1400, data.begin() + 2100},
                                            {data.begin() + 2100, data.end()}};
  // The run as one buffer, and gathered from parts cut across the segments' bounds.
  using Part = std::span<const uint8_t>;
  const std::vector<Part> parts = {Part(data).first(500), Part(data).subspan(500, 900), Part(data).subspan(1400)};
  const std::pair<bool, UDPSocket*> cases[] = {{false, &*plain}, {false, &*gro}, {true, &*plain}, {true, &*gro}};
  for (auto [gathered, rx] : cases) {
    SCOPED_TRACE(gathered ? "gathered" : "one buffer");
    UDPMessage m{std::span(data), data.size(), rx->LocalAddr(), 700, {}};
    if (gathered) {
      m.buf = {};
      m.parts = parts;
    }
    ASSERT_EQ(tx->SendMany(std::span(&m, 1)).value(), 1u);
    std::vector<std::vector<uint8_t>> got;
    bool coalesced = false;
    std::vector<std::vector<uint8_t>> bufs(4, std::vector<uint8_t>(65536));
    std::vector<UDPMessage> in;
    for (auto& b : bufs) in.push_back(UDPMessage{std::span(b), 0, {}});
    rx->SetReadDeadline(steady_clock::now() + kPrompt);
    while (got.size() < want.size()) {
      auto n = rx->RecvMany(in);
      ASSERT_TRUE(n.has_value()) << n.error().message();
      for (size_t i = 0; i < *n; i++) {
        EXPECT_EQ(in[i].addr, tx->LocalAddr());
        if (rx == &*plain) EXPECT_EQ(in[i].segment, 0u);
        coalesced = coalesced || in[i].segment != 0;
        size_t seg = in[i].segment ? in[i].segment : in[i].n;
        for (size_t off2 = 0; off2 < in[i].n; off2 += seg)
          got.emplace_back(in[i].buf.begin() + off2, in[i].buf.begin() + std::min(in[i].n, off2 + seg));
      }
    }
    EXPECT_EQ(got, want) << (rx == &*plain ? "plain receiver" : "coalescing receiver");
#ifdef __linux__
    // Loopback hands the unsplit send to a coalescing socket.
    if (rx == &*gro) EXPECT_TRUE(coalesced);
#endif
  }
}

// Runs of equal sizes become one segmented message each, a shorter datagram ends its run,
// the system's limits cut long runs, and without segmentation each datagram goes alone.
TEST(UdpTest, DatagramsGroupIntoSegmentedRuns) {
  struct Case {
    const char* name;
    std::vector<size_t> sizes;
    bool segment;
    std::vector<std::pair<size_t, size_t>> want;  // per message: datagrams, segment
  };
  const std::vector<Case> cases = {
      {"one run", {1452, 1452, 1452}, true, {{3, 1452}}},
      {"a shorter one ends its run", {1452, 1452, 100, 1452}, true, {{3, 1452}, {1, 0}}},
      {"a longer one starts a run", {100, 1452, 1452}, true, {{1, 0}, {2, 1452}}},
      {"alone", {1452, 1452}, false, {{1, 0}, {1, 0}}},
      {"64 KiB a send", std::vector<size_t>(50, 1452), true, {{45, 1452}, {5, 1452}}},
      {"64 segments a send", std::vector<size_t>(70, 100), true, {{64, 100}, {6, 100}}},
      {"an empty one goes alone", {0, 100, 0}, true, {{1, 0}, {1, 0}, {1, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::vector<uint8_t>> store;
    std::vector<std::span<const uint8_t>> ds;
    for (size_t n : c.sizes) store.emplace_back(n, uint8_t(store.size()));
    for (auto& b : store) ds.emplace_back(b);
    const AddrPort to = ParseAddrPort("127.0.0.1:9").value();
    std::vector<UDPMessage> msgs;
    AppendUDPRuns(ds, c.segment, to, msgs);
    std::vector<std::pair<size_t, size_t>> got;
    size_t next = 0;
    for (const UDPMessage& m : msgs) {
      EXPECT_EQ(m.addr, to);
      const size_t k = m.parts.empty() ? 1 : m.parts.size();
      // The messages point at the datagrams in order, without copies.
      EXPECT_EQ(m.parts.empty() ? m.buf.data() : m.parts[0].data(), ds[next].data());
      next += k;
      got.emplace_back(k, m.segment);
    }
    EXPECT_EQ(got, c.want);
  }
}

// Without segmentation a gathered message is one datagram of its parts back to back (on
// every system); more parts than the limit are refused, not cut.
TEST(UdpTest, GatheredSendIsOneDatagramOfItsParts) {
  auto tx = ListenUDP("udp", "127.0.0.1:0");
  auto rx = ListenUDP("udp", "127.0.0.1:0");
  ASSERT_TRUE(tx.has_value() && rx.has_value());
  const std::string a = "head-", c = "tail";
  using Part = std::span<const uint8_t>;
  const std::vector<Part> parts = {Part(reinterpret_cast<const uint8_t*>(a.data()), a.size()), Part(),
                                   Part(reinterpret_cast<const uint8_t*>(c.data()), c.size())};
  UDPMessage m;
  m.parts = parts;
  m.addr = rx->LocalAddr();
  ASSERT_EQ(tx->SendMany(std::span(&m, 1)).value(), 1u);
  std::vector<uint8_t> buf(256);
  rx->SetReadDeadline(steady_clock::now() + kPrompt);
  auto got = rx->RecvFrom(buf);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data()), got->n), "head-tail");

  std::vector<Part> many(kMaxUDPParts + 1, parts[0]);
  m.parts = many;
  EXPECT_FALSE(tx->SendMany(std::span(&m, 1)).has_value());
}

// The receive path a coalescing socket uses (WSARecvMsg on Windows, for its control data)
// reads whole datagrams with their senders, cuts one larger than its buffer to the buffer as
// the plain path does, and reports no run for single datagrams. Where the system refuses
// coalescing (Wine) the socket says so and keeps the plain path; this path is driven here
// all the same, through the system layer.
TEST(UdpTest, MessageReceivePathKeepsDatagramsAndSenders) {
  auto rx = ListenUDP("udp", "127.0.0.1:0");
  auto a = ListenUDP("udp", "127.0.0.1:0");
  auto b = ListenUDP("udp", "127.0.0.1:0");
  ASSERT_TRUE(rx.has_value() && a.has_value() && b.has_value());
  const UDPOffload off = rx->EnableOffload();
  struct Case {
    UDPSocket* from;
    size_t size;
    size_t buffer;
  };
  const std::vector<Case> cases = {
      {&*a, 1, 2048},      // the smallest
      {&*b, 1500, 2048},   // another sender
      {&*a, 0, 2048},      // empty datagrams are datagrams too
      {&*b, 300, 100},     // cut to its buffer
      {&*a, 2048, 2048},   // exactly the buffer
  };
  std::vector<std::vector<uint8_t>> sent, bufs;
  std::vector<UDPMessage> in;
  for (size_t i = 0; i < cases.size(); i++) {
    std::vector<uint8_t> d(cases[i].size);
    for (size_t j = 0; j < d.size(); j++) d[j] = uint8_t(j * 13 + i);
    ASSERT_TRUE(cases[i].from->SendTo(d, rx->LocalAddr()).has_value());
    sent.push_back(std::move(d));
    bufs.emplace_back(cases[i].buffer, 0xEE);
  }
  for (auto& buf : bufs) in.push_back(UDPMessage{std::span(buf), 99, {}, 99, {}});
  size_t got = 0;
  auto deadline = steady_clock::now() + kPrompt;
  ASSERT_TRUE(rx->Control([&](NativeSocket h) -> Status {
                  while (got < in.size() && steady_clock::now() < deadline) {
                    int err = 0;
                    int n = socket_detail::RecvBatch(h, std::span(in).subspan(got), err, true);
                    if (n > 0) {
                      got += size_t(n);
                    } else if (socket_detail::IsWouldBlock(err)) {
                      std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    } else {
                      return Fail(socket_detail::SysError("recv", err));
                    }
                  }
                  return Ok();
                }).has_value());
  ASSERT_EQ(got, cases.size()) << "coalescing " << (off.receive ? "on" : "off");
  for (size_t i = 0; i < cases.size(); i++) {
    SCOPED_TRACE(i);
    const size_t want = std::min(cases[i].size, cases[i].buffer);
    EXPECT_EQ(in[i].n, want);
    EXPECT_EQ(std::vector<uint8_t>(in[i].buf.begin(), in[i].buf.begin() + in[i].n),
              std::vector<uint8_t>(sent[i].begin(), sent[i].begin() + want));
    EXPECT_EQ(in[i].addr, cases[i].from->LocalAddr());
    EXPECT_EQ(in[i].segment, 0u);
  }
}

TEST(UdpTest, ControlHookRunsBeforeBindAndCanRefuse) {
  NativeSocket seen = -1;
  SocketOptions opts;
  opts.recv_buffer = 256 << 10;
  opts.control = [&](NativeSocket h) {
    seen = h;
    return Ok();
  };
  auto s = ListenUDP("udp", "127.0.0.1:0", opts);
  ASSERT_TRUE(s.has_value()) << s.error().message();
  EXPECT_NE(seen, -1);
  NativeSocket again = -2;
  ASSERT_TRUE(s->Control([&](NativeSocket h) {
                  again = h;
                  return Ok();
                }).has_value());
  EXPECT_EQ(again, seen);

  const Error refuse = NewError("not protected");
  opts.control = [&](NativeSocket) -> Status { return Fail(refuse); };
  auto r = ListenUDP("udp", "127.0.0.1:0", opts);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), refuse));
  EXPECT_EQ(r.error().message(), "listen udp 127.0.0.1:0: not protected");
}

TEST(UdpTest, MarkAndInterfaceBinding) {
  auto s = ListenUDP("udp", "127.0.0.1:0");
  ASSERT_TRUE(s.has_value());
  auto mark = s->SetMark(0x51);
#ifdef _WIN32
  EXPECT_TRUE(mark.has_value());  // no marks on Windows: accepted, no effect
#else
  // Needs CAP_NET_ADMIN; without it the refusal must say so.
  if (!mark) {
    EXPECT_TRUE(Is(mark.error(), ErrPermission)) << mark.error().message();
  }
#endif
  EXPECT_TRUE(s->BindToInterface(0).has_value()) << ErrorOf(s->BindToInterface(0)).message();
  // The same through the raw handle, as a protect hook gets it; a handle that is no socket is refused.
  auto raw = s->Control([](NativeSocket h) { return BindNativeToInterface(h, 0); });
  EXPECT_TRUE(raw.has_value()) << ErrorOf(raw).message();
  EXPECT_FALSE(BindNativeToInterface(NativeSocket(-1), 0).has_value());
  ASSERT_TRUE(s->Close().has_value());
  EXPECT_TRUE(Is(ErrorOf(s->SetMark(1)), ErrClosed));
}

// Every lookup resolves, also when the thread of the one before is still ending (under
// winpthreads a detached resolver thread could then start without resolving, and the lookup
// waited until its context ended). Threads end slowly on Windows; run on one core
// (taskset -c N) a thread then mostly ends before its maker goes on.
TEST(LookupHostTest, EveryLookupResolves) {
  numir::base::testing::slowThreadEnds slow;
  for (int i = 0; i < 100; ++i) {
    auto limit = WithTimeout(Background(), 20 * Second);
    auto got = LookupHostAddrs(limit.ctx, "localhost");
    limit.cancel();
    ASSERT_TRUE(got.has_value()) << "lookup " << i << ": " << got.error().message();
    EXPECT_FALSE(got->empty()) << "lookup " << i;
  }
  ProcessTasks().Wait();  // no resolver thread is still ending when the next test counts threads
}

}  // namespace
}  // namespace numir::base
