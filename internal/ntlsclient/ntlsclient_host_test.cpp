// Against TLS servers built on libssl: real handshakes with the browser hello, pins,
// version floors, ALPN offers, and relay sessions carried over them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/encoding.h"
#include "internal/base/format.h"
#include "internal/base/testing.h"
#include "internal/ntlsclient/ntlsclient.h"
#include "internal/relay/testserver.h"
#include "internal/relay/tlstestserver.h"

namespace numir::ntlsclient {
namespace ntlsclient_host_test {

using base::testing::ErrIs;
using base::testing::IsOk;
using relay::relaytest::TLSServer;
using relay::relaytest::TLSServerOptions;

const base::Bytes kPskBytes(32, 0x5a);

std::string Hex(const base::Bytes& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t x : b) {
    s += d[x >> 4];
    s += d[x & 15];
  }
  return s;
}

// A relay server over TLS that echoes datagrams and answers beats.
struct RelayOverTLS {
  relay::relaytest::TokenChecker tokens{kPskBytes, 120, nullptr};
  std::atomic<int64_t> frames{0}, beats{0};
  std::unique_ptr<TLSServer> server;
  explicit RelayOverTLS(TLSServerOptions o = {}) {
    o.session = [this](relay::Stream& s) {
      relay::relaytest::ServeSession(s, tokens, relay::relaytest::Fault::kNone, frames, beats);
    };
    server = std::make_unique<TLSServer>(std::move(o));
  }
};

std::string Endpoint(const TLSServer& s, const std::string& sni, const std::string& pinKey, const std::string& pin,
                     const std::string& id = "") {
  std::string idPart = id.empty() ? "" : base::Sprintf(R"("id":%q,)", id);
  return base::Sprintf(R"({%s"addr":"127.0.0.1","port":%d,"serverName":%q,%q:%q})", idPart, s.Port(), sni, pinKey,
                       pin);
}

ntls::Config Payload(const std::vector<std::string>& endpoints, const std::string& extra = "") {
  std::string eps;
  for (const auto& e : endpoints) eps += (eps.empty() ? "" : ",") + e;
  auto c = ntls::Parse(base::Sprintf(R"({"version":2,"endpoints":[%s],"psk":%q%s})", eps, Hex(kPskBytes), extra));
  EXPECT_THAT(c, IsOk());
  return c ? *c : ntls::Config{};
}

bool WaitFor(const std::function<bool()>& cond, int ms = 8000) {
  for (int i = 0; i < ms; i++) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return cond();
}

TEST(NtlsTest, CarriesDatagramsOverTheBrowserHello) {
  RelayOverTLS r;
  auto engine = *base::ListenUDP("udp", "127.0.0.1:0");
  uint16_t port = engine.LocalAddr().Port();
  ntls::Config c = Payload({Endpoint(*r.server, "relay.example", "spkiSha256", Hex(r.server->Cert().spkiPin()), "e1")});
  auto s = Start(&c, "", {}, [port] { return port; }, {}, {}, {});
  ASSERT_THAT(s, IsOk());
  ASSERT_TRUE(WaitFor([&] { return (*s)->Up(); })) << (*s)->StatusJSON();
  auto local = *base::ParseAddrPort((*s)->LocalAddr());
  base::Bytes d(1400, 7);
  ASSERT_THAT(engine.SendTo(d, local), IsOk());
  engine.SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  base::Bytes buf(4096);
  auto got = engine.RecvFrom(buf);
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(got->n, d.size());
  EXPECT_TRUE((*s)->Proven());
  // The uplink counts its frame once its write returns, which can be after the echo is back.
  ASSERT_TRUE(WaitFor([&] {
    auto st = (*s)->client()->Stats();
    return st.FramesIn == 1 && st.FramesOut == 1;
  }));
  std::string j = (*s)->StatusJSON();
  EXPECT_THAT(j, ::testing::HasSubstr(R"("up":true,"state":"up")"));
  EXPECT_THAT(j, ::testing::HasSubstr(base::Sprintf(R"("endpoint":%q,"endpointId":"e1","serverName":"relay.example")",
                                                    r.server->Addr())));
  EXPECT_THAT(j, ::testing::HasSubstr(R"("framesOut":1,"framesIn":1)"));
  EXPECT_THAT(j, ::testing::Not(::testing::HasSubstr(R"("quietMs":-1)")));
  EXPECT_EQ(r.server->SNIs(), std::vector<std::string>{"relay.example"});
  ASSERT_EQ(r.server->Offers().size(), 1u);
  EXPECT_EQ(r.server->Offers()[0], (std::vector<std::string>{"h2", "http/1.1"}));
  EXPECT_THAT((*s)->Close(), IsOk());
}

TEST(NtlsTest, VersionFloor) {
  struct Case {
    const char* name;
    std::string extra;
    bool wantUp;
  } cases[] = {
      {"1.2 allowed", R"(,"minTlsVersion":"1.2")", true},
      {"default floor is 1.3", "", false},
      {"1.3 floor", R"(,"minTlsVersion":"1.3")", false},
  };
  for (const auto& tc : cases) {
    TLSServerOptions o;
    o.minVersion = o.maxVersion = TLS1_2_VERSION;
    RelayOverTLS r(o);
    ntls::Config c = Payload({Endpoint(*r.server, "r.test", "certSha256", Hex(r.server->Cert().certPin()))}, tc.extra);
    auto s = Start(&c, "", {}, {}, {}, {}, {});
    ASSERT_THAT(s, IsOk());
    if (tc.wantUp) {
      EXPECT_TRUE(WaitFor([&] { return (*s)->Up(); })) << tc.name << " " << (*s)->StatusJSON();
    } else {
      ASSERT_TRUE(WaitFor([&] { return !(*s)->client()->Stats().LastError.empty(); })) << tc.name;
      EXPECT_FALSE((*s)->Up()) << tc.name;
      EXPECT_THAT((*s)->client()->Stats().LastError, ::testing::StartsWith("ntlsclient: ")) << tc.name;
    }
    (void)(*s)->Close();
  }
}

TEST(NtlsTest, EndpointsTriedInOrderWithTheirOwnIdentity) {
  RelayOverTLS a, b, good;
  // a and b are pinned to another certificate: their handshakes fail on the pin.
  std::string wrong = Hex(relay::relaytest::MakeTestCert().certPin());
  ntls::Config c = Payload({Endpoint(*a.server, "a.test", "certSha256", wrong),
                            Endpoint(*b.server, "b.test", "spkiSha256", wrong),
                            Endpoint(*good.server, "c.test", "certSha256", Hex(good.server->Cert().certPin()))});
  auto s = Start(&c, "", {}, {}, 4 * base::Second, 4 * base::Second, {});
  ASSERT_THAT(s, IsOk());
  ASSERT_TRUE(WaitFor([&] { return (*s)->Up(); })) << (*s)->StatusJSON();
  EXPECT_EQ(a.server->SNIs(), std::vector<std::string>{"a.test"});
  EXPECT_EQ(b.server->SNIs(), std::vector<std::string>{"b.test"});
  EXPECT_EQ(good.server->SNIs(), std::vector<std::string>{"c.test"});
  EXPECT_EQ((*s)->Remote(), good.server->Addr());
  EXPECT_FALSE((*s)->Proven()) << "proven before a frame came back";
  (void)(*s)->Close();
}

TEST(NtlsTest, HandshakeEndpointPins) {
  RelayOverTLS r;
  std::string wrong = Hex(relay::relaytest::MakeTestCert().certPin());
  struct Case {
    const char* name;
    std::string endpoint;
    bool wantOk;
  } cases[] = {
      {"cert pin", Endpoint(*r.server, "x.test", "certSha256", Hex(r.server->Cert().certPin())), true},
      {"spki pin", Endpoint(*r.server, "x.test", "spkiSha256", Hex(r.server->Cert().spkiPin())), true},
      {"neither matches", Endpoint(*r.server, "x.test", "certSha256", wrong), false},
  };
  for (const auto& tc : cases) {
    ntls::Config c = Payload({tc.endpoint});
    auto conn = base::Dial(base::Background(), "tcp", r.server->Addr());
    ASSERT_THAT(conn, IsOk());
    auto ctx = base::WithTimeout(base::Background(), 5 * base::Second);
    auto tls = HandshakeEndpoint(ctx.ctx, *conn, &c, c.Endpoints[0]);
    if (tc.wantOk) {
      ASSERT_THAT(tls, IsOk()) << tc.name;
      (void)(*tls)->Close();
    } else {
      ASSERT_THAT(tls, ErrIs(relay::ErrPinMismatch)) << tc.name;
      EXPECT_EQ(tls.error().message(), "ntlsclient: relay client: certificate pin mismatch");
      (void)conn->Close();
    }
  }
}

}  // namespace
}  // namespace numir::ntlsclient
