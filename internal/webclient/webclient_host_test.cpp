// Against the test node over libssl: the wire format byte for byte, pins, the ALPN rule,
// the download's faults and renewals, and Close while traffic flows.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>

#include "internal/base/testing.h"
#include "internal/nheader/nheader.h"
#include "internal/webclient/webclient.h"
#include "internal/webclient/webnode_test.h"

namespace numir::webclient {
namespace webclient_host_test {

using base::testing::ErrIs;
using base::testing::IsOk;
using webtest::NodeFault;
using webtest::NodeOptions;
using webtest::WebNode;

bool WaitFor(const std::function<bool()>& cond, int ms = 8000) {
  for (int i = 0; i < ms; i++) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return cond();
}

struct Rig {
  std::vector<std::string> logs;
  std::mutex logMu;
  std::unique_ptr<WebNode> node;
  base::UDPSocket engine;
  std::vector<std::string> stages;
  std::unique_ptr<Shim> shim;

  Options Opts() {
    Options o;
    o.Endpoint = node->Addr();
    o.ServerName = "node.test";
    o.Prefix = "/x7";
    o.PSK = base::Bytes(32, 0x5a);
    o.SPKISHA256 = node->Cert().spkiPin();
    o.AuthTimeout = 5 * base::Second;
    uint16_t port = engine.LocalAddr().Port();
    o.AcceptFrom = [port] { return port; };
    o.LogTo = [this](const std::string& s) {
      std::lock_guard lk(logMu);
      logs.push_back(s);
    };
    o.Observe = [this](const std::string& stage, const base::Error& err) {
      std::lock_guard lk(logMu);
      stages.push_back(stage + (err ? " error" : ""));
    };
    return o;
  }
  base::Result<std::unique_ptr<Shim>> Begin(NodeOptions n = {}, std::function<void(Options&)> edit = {}) {
    node = std::make_unique<WebNode>(std::move(n));
    engine = *base::ListenUDP("udp", "127.0.0.1:0");
    Options o = Opts();
    if (edit) edit(o);
    return Start(base::Background(), o);
  }
  void StartOK(NodeOptions n = {}, std::function<void(Options&)> edit = {}) {
    auto s = Begin(std::move(n), std::move(edit));
    ASSERT_THAT(s, IsOk());
    shim = std::move(*s);
  }
  base::AddrPort Local() { return *base::ParseAddrPort(shim->LocalAddr()); }
  base::Result<base::Bytes> Recv(int ms = 5000) {
    engine.SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(ms));
    base::Bytes buf(4096);
    NUMIR_TRY(auto r, engine.RecvFrom(buf));
    buf.resize(r.n);
    return buf;
  }
  // 2050 payload bytes per chunk: the 2047th datagram ends the first POST. Paced by the
  // datagrams sent on, of which no more than `most` are expected.
  void SendFourMebibytes(int64_t most = 2100) {
    base::Bytes d(2048, 6);
    for (int i = 0; i < 2100; i++) {
      ASSERT_THAT(engine.SendTo(d, Local()), IsOk());
      if (i % 32 == 31) {
        int64_t want = std::min<int64_t>(i + 1, most);
        ASSERT_TRUE(WaitFor([&] { return std::get<1>(shim->Counters()) >= want - 8; })) << i;
      }
    }
  }
  std::string Logs() {
    std::lock_guard lk(logMu);
    std::string all;
    for (const auto& l : logs) all += l + "\n";
    return all;
  }
  // A line that begins and ends so (an error's middle names the addresses).
  bool LoggedLine(const std::string& begin, const std::string& end) {
    std::lock_guard lk(logMu);
    for (const auto& l : logs)
      if (l.starts_with(begin) && l.ends_with(end)) return true;
    return false;
  }
  bool Logged(const std::string& text) {
    std::lock_guard lk(logMu);
    for (const auto& l : logs)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
};

TEST(WebTest, RoundTripAndRequestHeads) {
  Rig r;
  r.StartOK();
  EXPECT_TRUE(r.shim->Up());
  for (size_t n : {size_t(1), size_t(700), size_t(2048)}) {
    base::Bytes d(n, uint8_t(n));
    ASSERT_THAT(r.engine.SendTo(d, r.Local()), IsOk());
    auto got = r.Recv();
    ASSERT_THAT(got, IsOk()) << n;
    EXPECT_EQ(*got, d);
  }
  // The echo can come back before the writer has counted the frame it sent.
  ASSERT_TRUE(WaitFor([&] {
    auto [in, out, reqs] = r.shim->Counters();
    return in == 3 && out == 3;
  }));
  EXPECT_EQ(std::get<2>(r.shim->Counters()), 2);  // one GET, one POST

  auto heads = r.node->Heads();
  ASSERT_EQ(heads.size(), 2u);
  std::string ua(nheader::UserAgent("chrome_2609"));
  std::regex cookieRe("__Host-sid=(w1\\.[A-Za-z0-9_-]{22})\\.([A-Za-z0-9_-]{75})\r\n");
  std::smatch m0, m1;
  ASSERT_TRUE(std::regex_search(heads[0], m0, cookieRe)) << heads[0];
  ASSERT_TRUE(std::regex_search(heads[1], m1, cookieRe)) << heads[1];
  EXPECT_EQ(m0[1], m1[1]) << "the session id differs between the streams";
  EXPECT_NE(m0[2], m1[2]) << "a token was reused";
  EXPECT_EQ(heads[0], "GET /x7/d HTTP/1.1\r\nHost: node.test\r\nUser-Agent: " + ua +
                          "\r\nAccept: */*\r\nAccept-Encoding: identity\r\nAccept-Language: en-US,en;q=0.9\r\n"
                          "Cookie: __Host-sid=" + m0[1].str() + "." + m0[2].str() + "\r\n\r\n");
  EXPECT_EQ(heads[1], "POST /x7/u HTTP/1.1\r\nHost: node.test\r\nUser-Agent: " + ua +
                          "\r\nAccept: */*\r\nAccept-Language: en-US,en;q=0.9\r\n"
                          "Content-Type: application/octet-stream\r\nTransfer-Encoding: chunked\r\n"
                          "Cookie: __Host-sid=" + m1[1].str() + "." + m1[2].str() + "\r\n\r\n");
  EXPECT_EQ(r.node->tls().Offers().size(), 2u);
  {
    std::lock_guard lk(r.logMu);
    EXPECT_EQ(r.stages, (std::vector<std::string>{"tcp", "tls", "auth"}));
  }
}

// The engine sends runs of equal datagrams as one segmented send; where the local socket
// takes such a run whole, each of its datagrams still goes up as its own chunk, in order.
TEST(WebTest, SegmentedRunFromTheEngineGoesUpAsItsDatagrams) {
  Rig r;
  r.StartOK();
  std::vector<base::Bytes> sent;
  for (size_t i = 0; i < 5; i++) sent.push_back(base::Bytes(i == 4 ? 123 : 700, uint8_t(i + 1)));
  std::vector<std::span<const uint8_t>> run(sent.begin(), sent.end());
  std::vector<base::UDPMessage> msgs;
  base::AppendUDPRuns(run, true, r.Local(), msgs);
  ASSERT_EQ(msgs.size(), 1u);
  if (!r.engine.SendMany(msgs)) GTEST_SKIP() << "no send segmentation here";
  for (const base::Bytes& d : sent) {
    auto got = r.Recv();
    ASSERT_THAT(got, IsOk());
    EXPECT_EQ(*got, d);
  }
}

// Both streams send each chunk at once, on whatever connection the caller's dialer gives:
// with Nagle's algorithm a small chunk waited for the node's delayed acknowledgement, about
// 40 ms on every exchange inside the tunnel.
TEST(WebTest, ChunksAreNotHeldForAnAcknowledgement) {
  Rig r;
  std::mutex mu;
  std::vector<base::Conn> dialed;
  r.StartOK({}, [&](Options& o) {
    o.Dial = [&](const base::Context& ctx, std::string_view net, std::string_view addr) -> base::Result<base::Conn> {
      auto c = base::Dial(ctx, net, addr);
      if (c) {
        std::lock_guard lk(mu);
        dialed.push_back(*c);
      }
      return c;
    };
  });
  base::Bytes d(100, 1);
  ASSERT_THAT(r.engine.SendTo(d, r.Local()), IsOk());
  ASSERT_THAT(r.Recv(), IsOk());
  std::lock_guard lk(mu);
  ASSERT_EQ(dialed.size(), 2u);
  for (auto& c : dialed) {
    int v = -1;
    ASSERT_THAT(c.Control([&v](base::NativeSocket s) -> base::Status {
      socklen_t n = sizeof v;
      if (::getsockopt(int(s), IPPROTO_TCP, TCP_NODELAY, &v, &n) != 0) v = -1;
      return base::Ok();
    }),
                IsOk());
    EXPECT_GT(v, 0) << "TCP_NODELAY is off on a stream's connection (-1: not readable)";
  }
}

TEST(WebTest, StartRefusals) {
  auto wrong = relay::relaytest::MakeTestCert();
  struct Case {
    const char* name;
    NodeOptions node;
    std::function<void(Options&)> edit;
    std::string wantPrefix;
  } cases[] = {
      {"status 403", [] { NodeOptions n; n.fault = NodeFault::kStatus403; return n; }(), {},
       "webclient: downstream answered 403"},
      {"content type with a parameter", [] { NodeOptions n; n.fault = NodeFault::kContentTypeParam; return n; }(), {},
       "webclient: downstream content-type \"application/octet-stream; charset=binary\""},
      {"h2 selected", [] { NodeOptions n; n.alpn = "h2"; return n; }(), {}, ndial::ErrProtocol.message()},
      {"no pin matches", {}, [&](Options& o) { o.SPKISHA256 = wrong.spkiPin(); o.CertSHA256 = wrong.certPin(); },
       "webclient: certificate "},
      {"wrong psk", {}, [](Options& o) { o.PSK = base::Bytes(32, 1); }, "webclient: downstream answered 403"},
  };
  for (auto& c : cases) {
    Rig r;
    auto s = r.Begin(c.node, c.edit);
    ASSERT_FALSE(s) << c.name;
    EXPECT_THAT(s.error().message(), ::testing::HasSubstr(c.wantPrefix)) << c.name;
    std::lock_guard lk(r.logMu);
    EXPECT_EQ(r.stages.back(), c.name == std::string("no pin matches") || c.name == std::string("h2 selected")
                                   ? "tls error"
                                   : "auth error")
        << c.name;
  }
  Rig r;
  auto s = r.Begin({}, [&](Options& o) { o.SPKISHA256.clear(); o.CertSHA256 = wrong.certPin(); });
  ASSERT_FALSE(s);
  auto sum = base::Sha256(r.node->Cert().der);
  EXPECT_THAT(s.error().message(), ::testing::HasSubstr("webclient: certificate " +
                                                        base::HexEncode(std::span(sum.data(), 8)) +
                                                        " matches no pin"));
}

TEST(WebTest, PinsAndALPN) {
  struct Case {
    const char* name;
    std::string alpn;
    bool certGood, spkiGood;
  } cases[] = {
      {"http/1.1 selected, cert pin", "http/1.1", true, false},
      {"none selected, spki pin", "", false, true},
      {"wrong cert pin, good spki", "", false, true},
  };
  for (const auto& c : cases) {
    Rig r;
    NodeOptions n;
    n.alpn = c.alpn;
    auto wrong = relay::relaytest::MakeTestCert();
    r.StartOK(n, [&](Options& o) {
      o.CertSHA256 = c.certGood ? r.node->Cert().certPin() : wrong.certPin();
      o.SPKISHA256 = c.spkiGood ? r.node->Cert().spkiPin() : base::Bytes{};
    });
    EXPECT_TRUE(r.shim->Up()) << c.name;
  }
}

TEST(WebTest, DownloadFrames) {
  // A beat moves QuietFor, nothing else; datagrams before the engine spoke are dropped.
  Rig r;
  NodeOptions n;
  n.fault = NodeFault::kBeatFirst;
  r.StartOK(n);
  ASSERT_TRUE(WaitFor([&] { return r.shim->QuietFor().ns > 0; }));
  EXPECT_EQ(std::get<0>(r.shim->Counters()), 0);
  r.node->Push(base::Bytes(10, 1));
  ASSERT_TRUE(WaitFor([&] { return std::get<0>(r.shim->Counters()) == 1; }));
  EXPECT_FALSE(r.Recv(100)) << "a datagram reached the engine before it sent anything";
}

// Frames that arrive faster than the engine takes them go to it in batches: each datagram
// once, whole and in order, whatever the batches and the records they came in.
class DownloadBurstTest : public ::testing::TestWithParam<size_t> {};

TEST_P(DownloadBurstTest, ReachesTheEngineInOrder) {
  Rig r;
  NodeOptions n;
  n.rechunk = GetParam();
  r.StartOK(n);
  ASSERT_THAT(r.engine.SendTo(base::Bytes(5, 1), r.Local()), IsOk());  // the engine speaks first
  ASSERT_THAT(r.Recv(), IsOk());
  // Within what the engine's socket holds while it reads: a full buffer would drop.
  constexpr int kBurst = 64;
  for (int i = 0; i < kBurst; i++) {
    base::Bytes d(size_t(60 + (i * 37) % 600), uint8_t(i));
    d[0] = uint8_t(i >> 8);
    d[1] = uint8_t(i);
    r.node->Push(d);
  }
  for (int i = 0; i < kBurst; i++) {
    auto got = r.Recv();
    ASSERT_THAT(got, IsOk()) << i;
    ASSERT_EQ(got->size(), size_t(60 + (i * 37) % 600)) << i;
    EXPECT_EQ(int((*got)[0]) << 8 | (*got)[1], i);
    EXPECT_EQ(got->back(), uint8_t(i)) << i;
  }
  EXPECT_EQ(std::get<0>(r.shim->Counters()), kBurst + 1);
}
// One chunk a frame as the node writes them; and re-cut by a proxy, three bytes a chunk
// (frame headers split across chunks) or a thousand (several frames in one).
INSTANTIATE_TEST_SUITE_P(Chunking, DownloadBurstTest, ::testing::Values(size_t(0), size_t(3), size_t(1000)));

TEST(WebTest, OversizeFrameForcesANewGetOnTheSameConnection) {
  Rig r;
  NodeOptions n;
  n.fault = NodeFault::kOversizeFirst;
  r.StartOK(n);
  ASSERT_TRUE(WaitFor([&] { return r.node->Gets() == 2; }));
  EXPECT_TRUE(r.Logged("downstream response ended: webcarrier: frame too large (frames in=0)"));
  EXPECT_EQ(r.node->tls().Handshakes(), 2) << "the new GET did not reuse the download connection";
  ASSERT_THAT(r.engine.SendTo(base::Bytes(2048, 4), r.Local()), IsOk());
  auto got = r.Recv();
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(got->size(), 2048u);
  EXPECT_TRUE(r.shim->Up());
}

TEST(WebTest, BodyEndedForcesANewGetWithAFreshToken) {
  Rig r;
  NodeOptions n;
  n.fault = NodeFault::kEndAfterFirst;
  r.StartOK(n);
  for (int i = 0; i < 3; i++) {
    ASSERT_THAT(r.engine.SendTo(base::Bytes(30, uint8_t(i)), r.Local()), IsOk());
    ASSERT_THAT(r.Recv(), IsOk()) << i;
  }
  ASSERT_TRUE(WaitFor([&] { return r.node->Gets() >= 4; }));
  EXPECT_EQ(r.node->Refused(), 0) << "a reopened GET reused its token";
  EXPECT_EQ(r.node->tls().Handshakes(), 2);
}

TEST(WebTest, ReopeningsThatCarryNothingArePaced) {
  Rig r;
  NodeOptions n;
  n.fault = NodeFault::kEndAtOnce;
  std::mutex mu;
  std::vector<base::Duration> waits;
  r.StartOK(n, [&](Options& o) {
    o.pace = [&](const base::Context& ctx, base::Duration d) {
      std::lock_guard lk(mu);
      waits.push_back(d);
      return !ctx.IsDone();
    };
  });
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lk(mu);
    return waits.size() >= 6;
  }));
  r.shim->Close();
  std::lock_guard lk(mu);
  std::vector<base::Duration> want{200 * base::Millisecond, 400 * base::Millisecond, 800 * base::Millisecond,
                                   1600 * base::Millisecond, 3200 * base::Millisecond, 5 * base::Second};
  EXPECT_EQ(std::vector<base::Duration>(waits.begin(), waits.begin() + 6), want);
}

TEST(WebTest, UnansweredReopeningEndsTheDownload) {
  Rig r;
  NodeOptions n;
  n.fault = NodeFault::kHangSecondGet;
  r.StartOK(n, [](Options& o) { o.AuthTimeout = 300 * base::Millisecond; });
  ASSERT_THAT(r.engine.SendTo(base::Bytes(30, 1), r.Local()), IsOk());
  ASSERT_THAT(r.Recv(), IsOk());
  // The body ended; the new GET is never answered and its bound ends the stream.
  ASSERT_TRUE(WaitFor([&] { return !r.shim->Up(); }, 5000));
  EXPECT_EQ(r.node->Gets(), 2);
  EXPECT_TRUE(r.Logged("downstream ended: "));
}

// The download is given up when the node goes silent, and only then: every frame or beat
// moves the bound on.
TEST(WebTest, SilentDownloadEndsTheStream) {
  Rig r;
  NodeOptions n;
  n.fault = NodeFault::kSilent;
  r.StartOK(n, [](Options& o) { o.quiet = 400 * base::Millisecond; });
  ASSERT_TRUE(WaitFor([&] { return !r.shim->Up(); }, 8000)) << "a silent node kept the carrier up";
  EXPECT_TRUE(r.LoggedLine("downstream ended: webclient: downstream silent for 400ms: ", "i/o timeout")) << r.Logs();
  EXPECT_EQ(r.node->Gets(), 1) << "a silent stream was reopened";

  Rig beats;
  n.fault = NodeFault::kBeats;
  beats.StartOK(n, [](Options& o) { o.quiet = 400 * base::Millisecond; });
  // Forty beats 50 ms apart: four times the bound, never silent for long.
  ASSERT_TRUE(WaitFor([&] { return beats.node->BeatsDown() >= 40 || !beats.shim->Up(); }, 15000));
  EXPECT_TRUE(beats.shim->Up()) << "a beating stream was given up";
  EXPECT_EQ(beats.node->Gets(), 1);
}

// A refused frame's response is read to its end only within the bound of a reopening and
// up to a limit; a node that never ends it ends the stream instead of holding the loop.
TEST(WebTest, OversizeFrameWithoutAnEndEndsTheStream) {
  struct Case {
    const char* name;
    NodeFault fault;
    base::Duration bound;
    std::string endedBegin, endedEnd;
  } cases[] = {
      {"header and then nothing", NodeFault::kOversizeSilent, 300 * base::Millisecond, "downstream ended: ",
       "i/o timeout"},
      // The bound alone would take half a minute: the limit ends it first.
      {"header and then bytes without end", NodeFault::kOversizeEndless, 30 * base::Second,
       "downstream ended: webclient: response left unread: more than 65536 bytes", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    NodeOptions n;
    n.fault = c.fault;
    r.StartOK(n, [&](Options& o) { o.AuthTimeout = c.bound; });
    ASSERT_TRUE(WaitFor([&] { return !r.shim->Up(); }, 8000)) << "the rest of the response held the carrier up";
    EXPECT_TRUE(r.Logged("downstream response ended: webcarrier: frame too large (frames in=0)")) << r.Logs();
    EXPECT_TRUE(r.LoggedLine(c.endedBegin, c.endedEnd)) << r.Logs();
    EXPECT_EQ(r.node->Gets(), 1);
  }
}

TEST(WebTest, LocalPeerFilter) {
  Rig r;
  r.StartOK({}, [](Options& o) {});
  auto stranger = *base::ListenUDP("udp", "127.0.0.1:0");
  ASSERT_THAT(stranger.SendTo(base::Bytes(10, 1), r.Local()), IsOk());
  ASSERT_TRUE(WaitFor([&] { return r.shim->ForeignDropped() == 1; }));
  ASSERT_THAT(r.engine.SendTo(base::Bytes(2049, 1), r.Local()), IsOk());
  ASSERT_TRUE(WaitFor([&] { return r.shim->OversizeDropped() == 1; }));
  EXPECT_EQ(std::get<1>(r.shim->Counters()), 0);
  EXPECT_EQ(r.node->FramesUp(), 0);

  Rig zero;
  zero.StartOK({}, [](Options& o) { o.AcceptFrom = [] { return uint16_t(0); }; });
  ASSERT_THAT(zero.engine.SendTo(base::Bytes(10, 1), zero.Local()), IsOk());
  ASSERT_TRUE(WaitFor([&] { return zero.shim->ForeignDropped() == 1; }));
}

TEST(WebTest, UploadRenewedAfterFourMebibytes) {
  Rig r;
  r.StartOK();
  r.SendFourMebibytes();
  ASSERT_TRUE(WaitFor([&] { return r.node->Posts() >= 2; }));
  EXPECT_EQ(r.node->Refused(), 0);
}

// Datagrams that queue while a chunk is being written leave together, and a batch that the
// four-mebibyte bound cuts goes on in the next upload: every datagram once, in order, and the
// first upload ends at its 2047th chunk as it would one datagram at a time.
TEST(WebTest, BurstsCutByTheUploadBoundGoOnInTheNext) {
  Rig r;
  NodeOptions n;
  auto peer = *base::ListenUDP("udp", "127.0.0.1:0");
  n.udpPeer = peer.LocalAddr().String();
  r.StartOK(n);
  constexpr int kDatagrams = 2100;
  std::atomic<int> seen{0}, disorder{0};
  std::thread reader([&] {
    base::Bytes buf(4096);
    peer.SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(20));
    while (seen < kDatagrams) {
      auto got = peer.RecvFrom(buf);
      if (!got) return;
      int i = int(buf[0]) << 8 | buf[1];
      if (i != seen) ++disorder;
      ++seen;
    }
  });
  base::Bytes d(2048, 6);
  for (int i = 0; i < kDatagrams; i++) {
    d[0] = uint8_t(i >> 8);
    d[1] = uint8_t(i);
    ASSERT_THAT(r.engine.SendTo(d, r.Local()), IsOk());
    // Bursts of 24, well inside the local socket's buffer.
    if (i % 24 == 23) {
      ASSERT_TRUE(WaitFor([&] { return seen.load() > i - 8; })) << i;
    }
  }
  ASSERT_TRUE(WaitFor([&] { return seen.load() == kDatagrams; })) << seen.load();
  reader.join();
  EXPECT_EQ(disorder.load(), 0);
  EXPECT_EQ(std::get<1>(r.shim->Counters()), kDatagrams);
  ASSERT_TRUE(WaitFor([&] { return !r.node->PostChunks().empty(); }));
  EXPECT_EQ(r.node->PostChunks()[0], 2047);
}

TEST(WebTest, UnansweredUploadEndsTheUploadLoop) {
  Rig r;
  NodeOptions n;
  n.fault = NodeFault::kPostUnanswered;
  r.StartOK(n, [](Options& o) { o.AuthTimeout = 300 * base::Millisecond; });
  r.SendFourMebibytes(2047);
  ASSERT_TRUE(WaitFor([&] { return r.LoggedLine("upstream response: ", "i/o timeout"); }))
      << "the upload waits for an answer that never comes\n" << r.Logs();
  EXPECT_EQ(r.node->Posts(), 1);
}

TEST(WebTest, CloseDuringTraffic) {
  for (int round = 0; round < 3; round++) {
    Rig r;
    r.StartOK();
    std::atomic<bool> stop{false};
    std::thread pump([&] {
      base::Bytes d(1200, 2);
      while (!stop) (void)r.engine.SendTo(d, r.Local());
    });
    ASSERT_TRUE(WaitFor([&] { return std::get<0>(r.shim->Counters()) > 20; }));
    r.shim->Close();
    EXPECT_FALSE(r.shim->Up());
    r.shim->Close();
    stop = true;
    pump.join();
    r.shim.reset();
  }
}

}  // namespace
}  // namespace numir::webclient

namespace numir::webclient {
namespace webclient_host_test {

// Debian's nginx with an http2 listener: it selects "h2", which the client refuses.
TEST(WebNginxTest, Http2ListenerRefused) {
  if (std::system("command -v nginx >/dev/null 2>&1") != 0) GTEST_SKIP() << "nginx missing";
  std::string dir = "/tmp/numir-webh2-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir + "/ngx");
  auto cert = relay::relaytest::MakeTestCert("node.test");
  std::ofstream(dir + "/cert.pem") << cert.certPEM;
  std::ofstream(dir + "/key.pem") << cert.keyPEM;
  // A free port, chosen now.
  auto probe = *base::Listen("tcp", "127.0.0.1:0");
  uint16_t port = probe.Addr().Port();
  (void)probe.Close();
  std::ofstream(dir + "/nginx.conf") << "pid " << dir << "/nginx.pid; error_log " << dir
                                     << "/error.log; events {}\nhttp { access_log off; client_body_temp_path " << dir
                                     << "/ngx/cb; proxy_temp_path " << dir << "/ngx/px; fastcgi_temp_path " << dir
                                     << "/ngx/fc; uwsgi_temp_path " << dir << "/ngx/uw; scgi_temp_path " << dir
                                     << "/ngx/sc;\n server { listen 127.0.0.1:" << port
                                     << " ssl http2; ssl_certificate " << dir << "/cert.pem; ssl_certificate_key "
                                     << dir << "/key.pem; ssl_protocols TLSv1.3; location / { return 200; } } }\n";
  std::string start = "nginx -p " + dir + "/ngx -c " + dir + "/nginx.conf";
  ASSERT_EQ(std::system(start.c_str()), 0) << "nginx did not start";
  Options o;
  o.Endpoint = "127.0.0.1:" + std::to_string(port);
  o.ServerName = "node.test";
  o.Prefix = "/x7";
  o.PSK = base::Bytes(32, 0x5a);
  o.CertSHA256 = cert.certPin();
  o.ConnectTimeout = o.TLSTimeout = o.AuthTimeout = 5 * base::Second;
  auto s = Start(base::Background(), o);
  std::string stop = "kill $(cat " + dir + "/nginx.pid)";
  (void)std::system(stop.c_str());
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error(), ErrIs(ndial::ErrProtocol)) << s.error().message();
  EXPECT_THAT(s.error().message(), ::testing::HasSubstr("\"h2\""));
  std::error_code ec;  // nginx may still be removing its pid file
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace numir::webclient
