// The engine against the real REALITY server (XTLS/REALITY, Go) with an openssl TLS 1.3
// destination, and against Debian's v2ray VLESS inbound; vision and XUDP against our own
// server side behind that same REALITY listener.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/base/encoding.h"
#include "internal/base/testing.h"
#include "transports/xray/xengine/testpeer.h"
#include "transports/xray/xengine/xhttpfronts.h"
#include "transports/xray/xengine/xhttppeer.h"
#include "transports/xray/xengine/xengine.h"

namespace numir::xengine {
namespace xengine_host_test {

using base::testing::ErrIs;
using base::testing::IsOk;

constexpr std::string_view kUUID = "5e7f0c2a-91b3-47d6-8e05-c3a1f9d27b64";

std::array<uint8_t, 32> Key(const std::string& b64) {
  auto raw = base::Base64RawURL.Decode(b64).value();
  std::array<uint8_t, 32> k{};
  std::copy(raw.begin(), raw.end(), k.begin());
  return k;
}

Config ConfigFor(int port, const std::string& pub, std::string flow, std::array<uint8_t, 8> short_id,
                 std::string fingerprint = "chrome") {
  Config c;
  Outbound ob;
  VlessServer s;
  s.address = Address::Parse("127.0.0.1");
  s.port = uint16_t(port);
  s.user.id = std::string(kUUID);
  s.user.flow = std::move(flow);
  ob.servers.push_back(s);
  ob.stream.reality.fingerprint = std::move(fingerprint);
  ob.stream.reality.server_name = "dest.test";
  ob.stream.reality.public_key = Key(pub);
  ob.stream.reality.short_id = short_id;
  ob.stream.reality.spider_x = "/";
  c.outbounds.push_back(ob);
  return c;
}

constexpr std::array<uint8_t, 8> kShort{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};

struct Rig {
  testpeer::Echo echo;
  testpeer::VlessBackend backend{ParseUUID(kUUID).value()};
  std::unique_ptr<testpeer::RealityPeer> reality;
  std::string skip;
  Rig() { reality = testpeer::RealityPeer::Start(backend.Addr(), "0123456789abcdef", skip); }
};

std::shared_ptr<Instance> Started(const Config& c, base::Clock& clock = base::SystemClock()) {
  auto inst = Instance::New(c, clock).value();
  EXPECT_THAT(inst->Start(), IsOk());
  return inst;
}

// Sends datagrams of several sizes and checks each reply (the echo reverses them) comes back
// whole and in its own read.
void RoundTrips(PacketConn& pc) {
  ASSERT_TRUE(pc.KeepsBoundaries());
  for (size_t n : {1, 2, 148, 1200, 1420, 2000, 7, 300, 1, 999, 64, 1500}) {
    SCOPED_TRACE(n);
    std::vector<uint8_t> d(n);
    for (size_t i = 0; i < n; i++) d[i] = uint8_t(i * 7 + n);
    ASSERT_THAT(pc.Write(d), IsOk());
    Batch b;
    ASSERT_THAT(pc.ReadBatch(b), IsOk());
    ASSERT_EQ(b.datagrams.size(), 1u);
    std::vector<uint8_t> got(b.datagrams[0].begin(), b.datagrams[0].end());
    std::reverse(got.begin(), got.end());
    EXPECT_EQ(got, d);
  }
}

TEST(EngineReality, VisionCarriesXUDPOverMuxCool) {
  Rig rig;
  if (!rig.reality) GTEST_SKIP() << rig.skip;
  auto inst = Started(ConfigFor(rig.reality->port, rig.reality->pub, "xtls-rprx-vision", kShort));
  auto pc = inst->DialUDP(base::Background(), rig.echo.Addr());
  ASSERT_THAT(pc, IsOk()) << rig.reality->Log();
  RoundTrips(**pc);
  (*pc)->Close();
  std::lock_guard lk(rig.backend.seen.mu);
  EXPECT_EQ(rig.backend.seen.command, std::vector<uint8_t>{3});
  EXPECT_EQ(rig.backend.seen.flow, std::vector<std::string>{"xtls-rprx-vision"});
  EXPECT_EQ(rig.backend.seen.mux_address, std::vector<std::string>{rig.echo.Addr().String()});
  // The first records are padded, then padding ends.
  EXPECT_GE(rig.backend.seen.padded_blocks, 1);
  EXPECT_LE(rig.backend.seen.padded_blocks, 8);
  EXPECT_EQ(rig.backend.seen.bad_uuid, 0);
  EXPECT_TRUE(rig.reality->LogHas("authenticated sni=\"dest.test\" short-id=0123456789abcdef client-ver=1.0.0")) << rig.reality->Log();
}

TEST(EngineReality, PlainUDPFramingWithoutFlow) {
  Rig rig;
  if (!rig.reality) GTEST_SKIP() << rig.skip;
  auto inst = Started(ConfigFor(rig.reality->port, rig.reality->pub, "", kShort));
  auto pc = inst->DialUDP(base::Background(), rig.echo.Addr());
  ASSERT_THAT(pc, IsOk()) << rig.reality->Log();
  RoundTrips(**pc);
  std::lock_guard lk(rig.backend.seen.mu);
  EXPECT_EQ(rig.backend.seen.command, std::vector<uint8_t>{2});
}

// A wrong server key or short id gets dest's real certificate: the client spiders and fails,
// and nothing reaches the VLESS side.
TEST(EngineReality, UnauthenticatedServerFails) {
  Rig rig;
  if (!rig.reality) GTEST_SKIP() << rig.skip;
  auto other = base::X25519GenerateKey();
  std::string other_pub = base::Base64RawURL.Encode(other.public_key);
  struct Case {
    std::string name, pub;
    std::array<uint8_t, 8> short_id;
  } cases[] = {
      {"wrong public key", other_pub, kShort},
      {"unknown short id", rig.reality->pub, {0xde, 0xad, 0xbe, 0xef, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = ConfigFor(rig.reality->port, c.pub, "xtls-rprx-vision", c.short_id);
    cfg.outbounds[0].stream.reality.spider_y[8] = 1;
    cfg.outbounds[0].stream.reality.spider_y[9] = 5;
    auto inst = Started(cfg);
    auto pc = inst->DialUDP(base::Background(), rig.echo.Addr());
    EXPECT_THAT(pc, ErrIs(ErrNotAuthentic));
  }
  std::lock_guard lk(rig.backend.seen.mu);
  EXPECT_TRUE(rig.backend.seen.command.empty());
}

// The hello is stamped with the engine's clock: the server logs that time, and refuses a clock
// further off than it allows (a minute) as it would a stranger.
TEST(EngineReality, HelloCarriesTheEngineClock) {
  Rig rig;
  if (!rig.reality) GTEST_SKIP() << rig.skip;
  const int64_t now = base::SystemClock().Now().Unix();
  struct Case {
    std::string name;
    int64_t offset;  // of the engine's clock, seconds
    bool authentic;
  } cases[] = {
      {"twenty seconds behind", -20, true},
      {"an hour behind", -3600, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::ManualClock clock(base::Time::FromUnix(now + c.offset));
    auto inst = Started(ConfigFor(rig.reality->port, rig.reality->pub, "", kShort), clock);
    auto pc = inst->DialUDP(base::Background(), rig.echo.Addr());
    if (!c.authentic) {
      EXPECT_THAT(pc, ErrIs(ErrNotAuthentic));
      continue;
    }
    ASSERT_THAT(pc, IsOk()) << rig.reality->Log();
    EXPECT_TRUE(rig.reality->LogHas("client-time=" + clock.Now().FormatRFC3339())) << rig.reality->Log();
  }
}

TEST(EngineReality, HelloComesFromTheHookOrThePreset) {
  Rig rig;
  if (!rig.reality) GTEST_SKIP() << rig.skip;
  std::vector<std::string> asked;
  struct Unhook {
    ~Unhook() { SetHelloSpecHook(nullptr); }
  } unhook;
  SetHelloSpecHook([&](std::string_view fp) -> std::optional<tlsclient::HelloSpec> {
    asked.emplace_back(fp);
    if (fp == "ownhello") return Preset("chrome").value();
    if (fp == "broken") {
      auto s = Preset("chrome").value();
      for (auto& e : s.extensions)
        if (auto* k = std::get_if<tlsclient::KeyShareExtension>(&e)) k->groups = {tlsclient::kGroupSecp256r1};
      return s;
    }
    return std::nullopt;
  });
  {
    auto inst = Started(ConfigFor(rig.reality->port, rig.reality->pub, "", kShort, "ownhello"));
    auto pc = inst->DialUDP(base::Background(), rig.echo.Addr());
    ASSERT_THAT(pc, IsOk());
    RoundTrips(**pc);
  }
  auto broken = Started(ConfigFor(rig.reality->port, rig.reality->pub, "", kShort, "broken"));
  EXPECT_THAT(broken->DialUDP(base::Background(), rig.echo.Addr()), ErrIs(ErrSpecDidNotApply));
  auto unknown = Started(ConfigFor(rig.reality->port, rig.reality->pub, "", kShort, "nosuchbrowser"));
  EXPECT_THAT(unknown->DialUDP(base::Background(), rig.echo.Addr()), ErrIs(ErrUnknownFingerprint));
  SetHelloSpecHook(nullptr);
  EXPECT_EQ(asked, (std::vector<std::string>{"ownhello", "broken", "nosuchbrowser"}));
}

// The replaced system dialer makes the first hop.
TEST(EngineReality, AlternativeSystemDialerMakesTheFirstHop) {
  Rig rig;
  if (!rig.reality) GTEST_SKIP() << rig.skip;
  struct Counting : SystemDialer {
    std::vector<std::string> seen;
    base::Result<base::Conn> Dial(const base::Context& ctx, const std::optional<base::AddrPort>& src,
                                  const Destination& d, const SocketSettings& so) override {
      seen.push_back(d.network + " " + d.HostPort());
      return DefaultSystemDialer().Dial(ctx, src, d, so);
    }
    std::optional<base::IPAddr> DestIpAddress() const override { return std::nullopt; }
  };
  auto d = std::make_shared<Counting>();
  UseAlternativeSystemDialer(d);
  auto inst = Started(ConfigFor(rig.reality->port, rig.reality->pub, "xtls-rprx-vision", kShort));
  auto pc = inst->DialUDP(base::Background(), rig.echo.Addr());
  UseAlternativeSystemDialer(nullptr);
  ASSERT_THAT(pc, IsOk());
  EXPECT_EQ(d->seen, std::vector<std::string>{base::Sprintf("tcp 127.0.0.1:%d", rig.reality->port)});
}

// Debian's v2ray as the VLESS side (no flow): our request header and UDP framing against
// code we did not write.
TEST(EngineReality, V2RayVlessInbound) {
  if (access("/usr/bin/v2ray", X_OK) != 0) GTEST_SKIP() << "v2ray is not installed";
  testpeer::Echo echo;
  int vport = testpeer::FreeTCPPort();
  std::string dir = base::Sprintf("/tmp/numir-xengine-v2ray-%d", int(getpid()));
  std::system(("mkdir -p " + dir).c_str());
  {
    std::ofstream f(dir + "/config.json");
    f << base::Sprintf(R"({"log":{"loglevel":"warning"},"inbounds":[{"listen":"127.0.0.1","port":%d,"protocol":"vless",)"
                       R"("settings":{"clients":[{"id":"%s"}],"decryption":"none"}}],)"
                       R"("outbounds":[{"protocol":"freedom"}]})",
                       vport, std::string(kUUID));
  }
  testpeer::Proc v2({"/usr/bin/v2ray", "-config", dir + "/config.json"}, dir + "/v2ray.err");
  ASSERT_TRUE(testpeer::WaitForPort(vport)) << v2.Err();
  std::string skip;
  auto reality = testpeer::RealityPeer::Start(
      base::AddrPort(base::ParseAddr("127.0.0.1").value(), uint16_t(vport)), "0123456789abcdef", skip);
  if (!reality) GTEST_SKIP() << skip;
  auto inst = Started(ConfigFor(reality->port, reality->pub, "", kShort));
  auto pc = inst->DialUDP(base::Background(), echo.Addr());
  ASSERT_THAT(pc, IsOk()) << reality->Log() << v2.Err();
  RoundTrips(**pc);
  std::system(("rm -rf " + dir).c_str());
}

// ---- split HTTP ----

XhttpSettings XhttpFor(std::string mode, std::string method, std::string placement) {
  XhttpSettings x;
  x.path = "/r326";
  x.mode = std::move(mode);
  x.x_padding_key = "x_padding";
  x.x_padding_header = "X-Padding";
  x.x_padding_placement = "queryInHeader";
  x.x_padding_method = "repeat-x";
  x.uplink_http_method = std::move(method);
  x.session_placement = "path";
  x.seq_placement = "path";
  x.uplink_data_placement = placement;
  x.uplink_data_key = "X-Data";
  if (placement == "header" || placement == "cookie") x.sc_max_each_post_bytes = {6000, 6000};
  x.xmux.max_concurrency = {16, 32};
  x.xmux.c_max_reuse_times = {1, 1};
  x.xmux.h_max_request_times = {600, 900};
  x.xmux.h_max_reusable_secs = {1800, 3000};
  return x;
}

struct XhttpRig {
  testpeer::Echo echo;
  testpeer::VlessBackend backend{ParseUUID(kUUID).value()};
  std::unique_ptr<testpeer::XhttpBackend> front;
  std::unique_ptr<testpeer::RealityPeer> reality;
  std::string skip;
  explicit XhttpRig(testpeer::XhttpShape shape) {
    front = std::make_unique<testpeer::XhttpBackend>(backend.Addr(), std::move(shape));
    reality = testpeer::RealityPeer::Start(front->Addr(), "0123456789abcdef", skip);
  }
  Config ConfigWith(const XhttpSettings& x) {
    auto c = ConfigFor(reality->port, reality->pub, "", kShort);
    c.outbounds[0].stream.network = "xhttp";
    c.outbounds[0].stream.xhttp = x;
    return c;
  }
};

// Every mode carries VLESS with plain UDP framing, whole datagrams each way, in the request
// shapes of that mode; "auto" is stream-one under REALITY.
TEST(EngineXhttp, ModesCarryDatagramsInTheirRequestShapes) {
  struct Case {
    std::string name, mode, method, placement;
    std::vector<std::string> first_requests;  // in arrival order
    std::string upload;                       // the kind of every later request
    size_t max_piece, max_post;
  } cases[] = {
      {"auto", "auto", "POST", "auto", {"POST stream-one"}, "", 0, 0},
      {"stream-one", "stream-one", "POST", "body", {"POST stream-one"}, "", 0, 0},
      {"stream-up", "stream-up", "POST", "auto", {"GET download", "POST stream-up"}, "", 0, 0},
      {"packet-up in the body", "packet-up", "POST", "body", {"GET download"}, "POST packet", 0, 1000000},
      {"packet-up in headers", "packet-up", "POST", "header", {"GET download"}, "POST packet", 4000, 6000},
      {"packet-up in cookies", "packet-up", "POST", "cookie", {"GET download"}, "POST packet", 3072, 6000},
      {"GET uplink in headers", "packet-up", "GET", "header", {"GET download"}, "GET packet", 4000, 6000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testpeer::XhttpShape shape;
    shape.base = "/r326/";
    shape.upload_method = c.method;
    shape.placement = c.placement == "auto" ? "body" : c.placement;
    if (c.max_piece) shape.max_piece = c.max_piece;
    if (c.max_post) shape.max_post = c.max_post;
    XhttpRig rig(shape);
    if (!rig.reality) GTEST_SKIP() << rig.skip;
    auto inst = Started(rig.ConfigWith(XhttpFor(c.mode, c.method, c.placement)));
    auto pc = inst->DialUDP(base::Background(), rig.echo.Addr());
    ASSERT_THAT(pc, IsOk()) << rig.reality->Log();
    RoundTrips(**pc);
    // A datagram longer than one header or cookie upload may carry.
    std::vector<uint8_t> big(8000);
    for (size_t i = 0; i < big.size(); i++) big[i] = uint8_t(i * 13);
    ASSERT_THAT((*pc)->Write(big), IsOk());
    Batch b;
    ASSERT_THAT((*pc)->ReadBatch(b), IsOk());
    ASSERT_EQ(b.datagrams.size(), 1u);
    std::vector<uint8_t> got(b.datagrams[0].begin(), b.datagrams[0].end());
    std::reverse(got.begin(), got.end());
    EXPECT_EQ(got, big);
    (*pc)->Close();

    std::lock_guard lk(rig.front->seen.mu);
    const auto& seen = rig.front->seen;
    EXPECT_EQ(seen.faults, std::vector<std::string>{});
    ASSERT_GE(seen.requests.size(), c.first_requests.size());
    std::vector<std::string> first(seen.requests.begin(), seen.requests.begin() + ptrdiff_t(c.first_requests.size()));
    EXPECT_EQ(first, c.first_requests);
    for (size_t i = c.first_requests.size(); i < seen.requests.size(); i++) EXPECT_EQ(seen.requests[i], c.upload);
    EXPECT_EQ(seen.sessions.size(), 1u);
    if (!c.upload.empty()) {
      // 13 datagrams, the long one in two pieces when 6000 bytes is the limit.
      EXPECT_EQ(seen.packets, c.max_post == 6000 ? 14 : 13);
      EXPECT_LE(seen.largest_post, c.max_post);
      // One download connection and the kept-alive upload connections: an upload goes out on
      // another of the four while one is still out, so how many open depends on timing.
      EXPECT_GE(seen.connections, 2);
      EXPECT_LE(seen.connections, 1 + 4);
      // Fresh padding lengths per request.
      EXPECT_GT(seen.pads.size(), 3u);
    }
    std::lock_guard bl(rig.backend.seen.mu);
    EXPECT_EQ(rig.backend.seen.command, std::vector<uint8_t>{2});
  }
}

// A server error on the download or on an upload fails the connection, with the status in the
// error.
TEST(EngineXhttp, ServerErrorsFailTheConnection) {
  testpeer::XhttpShape shape;
  shape.base = "/r326/";
  {
    XhttpRig rig(shape);
    if (!rig.reality) GTEST_SKIP() << rig.skip;
    rig.front->download_status = 404;
    auto inst = Started(rig.ConfigWith(XhttpFor("packet-up", "POST", "auto")));
    auto pc = inst->DialUDP(base::Background(), rig.echo.Addr());
    ASSERT_FALSE(pc);
    EXPECT_EQ(pc.error().message(), "xengine: xhttp download: HTTP 404");
  }
  {
    XhttpRig rig(shape);
    if (!rig.reality) GTEST_SKIP() << rig.skip;
    rig.front->fail_from_seq = 2;
    auto inst = Started(rig.ConfigWith(XhttpFor("packet-up", "POST", "auto")));
    auto pc = inst->DialUDP(base::Background(), rig.echo.Addr());
    ASSERT_THAT(pc, IsOk());
    std::vector<uint8_t> d(100, 7);
    // Writes do not wait for the uploads' answers: each of the first two comes back before
    // the next goes, the third's refusal ends the download and the writes after it.
    Batch b;
    for (int i = 0; i < 2; i++) {
      ASSERT_THAT((*pc)->Write(d), IsOk());
      ASSERT_THAT((*pc)->ReadBatch(b), IsOk());
    }
    EXPECT_THAT((*pc)->Write(d), IsOk());
    auto rd = (*pc)->ReadBatch(b);
    ASSERT_FALSE(rd);
    EXPECT_EQ(rd.error().message(), "xengine: xhttp upload 2: HTTP 500");
    auto st = (*pc)->Write(d);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "xengine: xhttp upload 2: HTTP 500");
  }
}

// An echo behind a VLESS backend behind our XHTTP server at "/r326/", for a front to sit
// before.
struct BackendChain {
  testpeer::Echo echo;
  testpeer::VlessBackend backend{ParseUUID(kUUID).value()};
  testpeer::XhttpBackend ours{backend.Addr(), [] {
                                testpeer::XhttpShape shape;
                                shape.base = "/r326/";
                                return shape;
                              }()};
};

// Real HTTP servers under the transport: nginx as an HTTP/2 or HTTP/1.1 front of our server
// side for the modes with separate uploads, chosen by the ALPN the REALITY server offers, and
// Go's own HTTP/2 server for stream-one.
TEST(EngineXhttp, RealFronts) {
  struct Case {
    std::string name, alpn, mode;
    bool nginx;
  } cases[] = {
      {"nginx h2 packet-up", "h2", "packet-up", true},
      {"nginx h2 stream-up", "h2", "stream-up", true},
      {"nginx http/1.1 packet-up", "http/1.1", "packet-up", true},
      {"nginx http/1.1 stream-up", "http/1.1", "stream-up", true},
      {"Go h2 stream-one", "h2", "stream-one", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BackendChain chain;
    auto& [echo, backend, ours] = chain;
    std::string skip;
    std::unique_ptr<testpeer::NginxFront> nginx;
    testpeer::XhttpGoPeer::Options o;
    o.alpn = c.alpn;
    o.path = "/r326/";
    if (c.nginx) {
      nginx = testpeer::NginxFront::Start(ours.Addr(), c.alpn == "h2", skip);
      if (!nginx) GTEST_SKIP() << skip;
      o.forward = nginx->Addr().String();
    } else {
      o.vless = backend.Addr().String();
    }
    auto peer = testpeer::XhttpGoPeer::Start(o, skip);
    if (!peer) GTEST_SKIP() << skip;
    auto inst = Started([&] {
      auto cfg = ConfigFor(peer->port, peer->pub(), "", kShort);
      cfg.outbounds[0].stream.network = "xhttp";
      cfg.outbounds[0].stream.xhttp = XhttpFor(c.mode, "POST", "body");
      return cfg;
    }());
    auto pc = inst->DialUDP(base::Background(), echo.Addr());
    ASSERT_THAT(pc, IsOk()) << peer->Log() << (nginx ? nginx->Log() : "");
    RoundTrips(**pc);
    (*pc)->Close();
    EXPECT_NE(peer->Log().find("alpn=\"" + c.alpn + "\""), std::string::npos) << peer->Log();
    EXPECT_EQ(peer->Log().find("fault:"), std::string::npos) << peer->Log();
    if (c.nginx) {
      std::lock_guard lk(ours.seen.mu);
      EXPECT_EQ(ours.seen.faults, std::vector<std::string>{});
      // A front may pass the download and the upload on in either order.
      const auto& rq = ours.seen.requests;
      EXPECT_NE(std::find(rq.begin(), rq.end(), "GET download"), rq.end());
      EXPECT_NE(std::find(rq.begin(), rq.end(), c.mode == "stream-up" ? "POST stream-up" : "POST packet"), rq.end());
      EXPECT_EQ(ours.seen.sessions.size(), 1u);
    } else {
      EXPECT_NE(peer->Log().find("request POST /r326/ proto=2"), std::string::npos) << peer->Log();
    }
  }
}

// nginx ends each HTTP/2 connection with a graceful GOAWAY after a few requests: the
// uploads after it go on a new connection of the same session while the download stays on
// the old one, and the association carries on (a GOAWAY with an error still ends it: the
// split-HTTP unit tests).
TEST(EngineXhttp, PacketUpOutlivesGracefulGoaway) {
  BackendChain chain;
  auto& [echo, backend, ours] = chain;
  std::string skip;
  auto nginx = testpeer::NginxFront::Start(ours.Addr(), true, skip, 5);
  if (!nginx) GTEST_SKIP() << skip;
  testpeer::XhttpGoPeer::Options o;
  o.path = "/r326/";
  o.forward = nginx->Addr().String();
  auto peer = testpeer::XhttpGoPeer::Start(o, skip);
  if (!peer) GTEST_SKIP() << skip;
  auto inst = Started([&] {
    auto cfg = ConfigFor(peer->port, peer->pub(), "", kShort);
    cfg.outbounds[0].stream.network = "xhttp";
    cfg.outbounds[0].stream.xhttp = XhttpFor("packet-up", "POST", "body");
    // Each upload holds one of the burst's datagrams below, all sent at once.
    cfg.outbounds[0].stream.xhttp->sc_max_each_post_bytes = {2100, 2100};
    cfg.outbounds[0].stream.xhttp->sc_min_posts_interval_ms = {1, 1};
    return cfg;
  }());
  auto pc = inst->DialUDP(base::Background(), echo.Addr());
  ASSERT_THAT(pc, IsOk()) << peer->Log() << nginx->Log();
  // One upload per datagram: each waits for its reply.
  for (int i = 0; i < 5; i++) {
    SCOPED_TRACE(i);
    RoundTrips(**pc);
  }
  // A burst puts several uploads in flight when a GOAWAY comes: those past its last stream
  // are refused unprocessed and sent again.
  for (int round = 0; round < 4; round++) {
    SCOPED_TRACE(round);
    std::vector<uint8_t> d(1100, uint8_t(round));
    for (int i = 0; i < 16; i++) ASSERT_THAT((*pc)->Write(d), IsOk());
    size_t got = 0;
    while (got < 16) {
      Batch b;
      ASSERT_THAT((*pc)->ReadBatch(b), IsOk()) << nginx->Log();
      got += b.datagrams.size();
    }
    EXPECT_EQ(got, 16u);
  }
  EXPECT_EQ((*pc)->Dropped(), 0u);
  (*pc)->Close();
  std::lock_guard lk(ours.seen.mu);
  EXPECT_EQ(ours.seen.faults, std::vector<std::string>{});
  EXPECT_EQ(ours.seen.sessions.size(), 1u);
  EXPECT_EQ(std::count(ours.seen.requests.begin(), ours.seen.requests.end(), "GET download"), 1);
}

size_t OpenDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) n++;
  return n;
}

// nginx opens an upstream connection per upload: our server side must let each one go once
// served, or a long packet-up run exhausts the process's descriptors.
TEST(EngineXhttp, ServerSideReleasesServedConnections) {
  testpeer::VlessBackend backend{ParseUUID(kUUID).value()};
  testpeer::XhttpShape shape;
  shape.base = "/r/";
  testpeer::XhttpBackend ours(backend.Addr(), shape);
  const size_t before = OpenDescriptors();
  for (int i = 0; i < 64; i++) {
    auto c = base::Dial(base::Background(), "tcp", ours.Addr().String());
    ASSERT_THAT(c, IsOk());
    ASSERT_THAT(c->Write(std::string_view("GET /elsewhere HTTP/1.1\r\nHost: x\r\n\r\n")), IsOk());
    (void)c->Close();
  }
  const auto until = base::SystemClock().Monotonic() + 10 * base::Second;
  while (ours.Serving() > 0 && base::SystemClock().Monotonic() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(ours.Serving(), 0u);
  // The accept loop reaps on its next connection. A leak holds two descriptors per connection
  // (128 here); the slack covers the last connection and sockets still being torn down.
  auto last = base::Dial(base::Background(), "tcp", ours.Addr().String());
  ASSERT_THAT(last, IsOk());
  // The dial returns before the loop has accepted it and reaped: on a loaded machine the count
  // is read too early unless it is given a moment.
  const auto reaped = base::SystemClock().Monotonic() + 10 * base::Second;
  while (OpenDescriptors() > before + 32 && base::SystemClock().Monotonic() < reaped) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_LE(OpenDescriptors(), before + 32);
}

TEST(Engine, RefusesConfigurationsItCannotRun) {
  auto good = ConfigFor(443, "qT3vLm8RxW0cYb5NpK2sHd7UeJ4gAo6FzI9tVyXr1Ek", "xtls-rprx-vision", kShort);
  struct Case {
    std::string name;
    std::function<void(Config&)> change;
    std::string error;
  } cases[] = {
      {"no outbound", [](Config& c) { c.outbounds.clear(); }, "xengine: no outbound handler"},
      {"two servers", [](Config& c) { c.outbounds[0].servers.push_back(c.outbounds[0].servers[0]); },
       "xengine: a VLESS outbound needs exactly one server"},
      {"no port", [](Config& c) { c.outbounds[0].servers[0].port = 0; }, "xengine: the VLESS server has no address"},
      {"bad id", [](Config& c) { c.outbounds[0].servers[0].user.id = "x"; }, "xengine: the VLESS user id is not a UUID"},
      {"other flow", [](Config& c) { c.outbounds[0].servers[0].user.flow = "xtls-rprx-direct"; },
       "xengine: VLESS flow \"xtls-rprx-direct\""},
      {"xhttp with flow", [](Config& c) {
         c.outbounds[0].stream.network = "xhttp";
         c.outbounds[0].stream.xhttp = XhttpSettings{};
       },
       "xengine: xhttp carries no flow"},
      {"xhttp mode", [](Config& c) {
         c.outbounds[0].servers[0].user.flow = "";
         c.outbounds[0].stream.network = "xhttp";
         c.outbounds[0].stream.xhttp = XhttpFor("packet-down", "POST", "body");
       },
       "xengine: xhttp mode \"packet-down\""},
      {"xhttp GET uplink streaming", [](Config& c) {
         c.outbounds[0].servers[0].user.flow = "";
         c.outbounds[0].stream.network = "xhttp";
         c.outbounds[0].stream.xhttp = XhttpFor("stream-up", "GET", "header");
       },
       "xengine: xhttp: a GET uplink needs mode packet-up"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg = good;
    c.change(cfg);
    auto r = Instance::New(cfg);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
  auto inst = Instance::New(good).value();
  // Not started, then closed.
  EXPECT_THAT(inst->DialUDP(base::Background(), base::ParseAddrPort("127.0.0.1:1").value()), ErrIs(ErrNotStarted));
  inst->Close();
  EXPECT_THAT(inst->Start(), ErrIs(ErrInstanceClosed));
}

}  // namespace
}  // namespace numir::xengine
