// The web carrier raised by the tunnel end to end: Debian's nginx terminates TLS in front of
// the plain web test node and proxies HTTP/1.1 to it unbuffered, as a deployment does. The
// tunnel's placeholder peer is pointed at the carrier, the engine's datagrams reach the node
// and come back; a node that fails its sessions gives a verdict that names the phase.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "internal/awginproc/testutil_test.h"
#include "internal/base/encoding.h"
#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/base/os.h"
#include "internal/base/socket.h"
#include "internal/pathprobe/pathprobe.h"
#include "internal/webclient/webnode_test.h"
#include "mobile/core.h"
#include "mobile/testutil_test.h"
#include "mobile/tunnel.h"

namespace numir::mobile {
namespace webouter_host_test {

using webclient::webtest::NodeFault;
using webclient::webtest::NodeOptions;
using webclient::webtest::WebNode;

const base::Bytes kPsk(32, 0x5a);

std::string Hex(const base::Bytes& b) { return base::HexEncode(std::span<const uint8_t>(b.data(), b.size())); }

template <class F>
bool WaitFor(F&& f, int ms = 10000) {
  for (int i = 0; i < ms / 25; i++) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return f();
}

// nginx on a loopback port, TLS with the node's certificate, proxying to the plain node.
class NginxFront {
 public:
  NginxFront(const relay::relaytest::TestCert& cert, const std::string& backend) {
    const std::string d = dir_.path();
    ok_ = base::MkdirAll(base::Join(d, "ngx"), 0700) && base::WriteFile(base::Join(d, "cert.pem"), cert.certPEM, 0600) &&
          base::WriteFile(base::Join(d, "key.pem"), cert.keyPEM, 0600);
    auto probe = base::Listen("tcp", "127.0.0.1:0");
    if (!ok_ || !probe) return;
    port_ = probe->Addr().Port();
    (void)probe->Close();
    const std::string conf = base::Sprintf(
        "pid %s/nginx.pid; error_log %s/error.log; events {}\n"
        "http { access_log off; client_max_body_size 0; client_body_temp_path %s/ngx/cb; proxy_temp_path %s/ngx/px;\n"
        "  fastcgi_temp_path %s/ngx/fc; uwsgi_temp_path %s/ngx/uw; scgi_temp_path %s/ngx/sc;\n"
        "  server { listen 127.0.0.1:%d ssl; ssl_certificate %s/cert.pem; ssl_certificate_key %s/key.pem;\n"
        "    ssl_protocols TLSv1.3;\n"
        "    location / { proxy_pass http://%s; proxy_http_version 1.1; proxy_set_header Connection \"\";\n"
        "      proxy_buffering off; proxy_request_buffering off; proxy_read_timeout 1h; proxy_send_timeout 1h; } } }\n",
        d, d, d, d, d, d, d, int64_t(port_), d, d, backend);
    ok_ = bool(base::WriteFile(base::Join(d, "nginx.conf"), conf, 0600));
    const std::string start =
        "nginx -p " + base::Join(d, "ngx") + " -c " + base::Join(d, "nginx.conf") + " >/dev/null 2>&1";
    ok_ = ok_ && std::system(start.c_str()) == 0;
    if (ok_) {
      ok_ = WaitFor([&] { return base::ReadFile(base::Join(d, "nginx.pid")).has_value(); }, 5000);
      if (ok_) pid_ = std::atoi(base::ReadFile(base::Join(d, "nginx.pid"))->c_str());
    }
  }
  ~NginxFront() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    // The master removes its pid file once its workers have gone.
    WaitFor([&] { return !base::Stat(base::Join(dir_.path(), "nginx.pid")); }, 5000);
  }
  bool ok() const { return ok_ && pid_ > 0; }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  testutil::TempDir dir_;
  uint16_t port_ = 0;
  bool ok_ = false;
  int pid_ = 0;
};

std::string Outer(const std::string& endpoint, const relay::relaytest::TestCert& cert) {
  return base::Sprintf(R"({"kind":"web","profileId":"web-test","endpoint":%q,"params":{"serverName":"node.test",)"
                       R"("prefix":"/x7","psk":%q,"spkiSha256":%q}})",
                       endpoint, base::Base64Std.Encode(kPsk), Hex(cert.spkiPin()));
}

std::unique_ptr<Tunnel> Running(std::shared_ptr<Logger> log) {
  auto t = NewTunnel("numirtest6", std::move(log));
  t->SetTUNForTesting([]() -> base::Result<awginproc::TunPtr> {
    return awginproc::TunPtr(std::make_shared<awginproc::MemTUN>("numirtest6", 1280, 64));
  });
  EXPECT_TRUE(t->Start(3));
  return t;
}

base::Status ApplyPlaceholder(Tunnel& t) {
  const auto own = awginproc::testutil::NewKeys(), peer = awginproc::testutil::NewKeys();
  return t.ApplyJSON(R"({"privateKey":")" + own.priv + R"(","peers":[{"publicKey":")" + peer.pub +
                     R"(","allowedIPs":["10.9.0.2/32"],"endpoint":")" + std::string(core::OuterPlaceholder()) +
                     R"(","keepalive":1}]})");
}

class WebBehindNginx : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("command -v nginx >/dev/null 2>&1") != 0) GTEST_SKIP() << "nginx missing";
    pathprobe::Register();
  }
  void Raise(NodeFault fault) {
    NodeOptions o;
    o.plain = true;
    o.fault = fault;
    node = std::make_unique<WebNode>(std::move(o));
    front = std::make_unique<NginxFront>(node->Cert(), node->Addr());
    ASSERT_TRUE(front->ok()) << "nginx did not start";
  }
  std::unique_ptr<WebNode> node;
  std::unique_ptr<NginxFront> front;
};

TEST_F(WebBehindNginx, ComesUpCarriesTheTunnelsDatagramsAndStopsFirst) {
  ASSERT_NO_FATAL_FAILURE(Raise(NodeFault::kNone));
  auto lines = std::make_shared<testutil::Lines>();
  auto t = Running(lines);
  auto started = t->StartOuterJSON(Outer(front->Addr(), node->Cert()));
  ASSERT_TRUE(started) << started.error().message() << "\n" << lines->Joined();
  const std::string local = t->OuterLocalAddr();
  EXPECT_THAT(local, ::testing::StartsWith("127.0.0.1:"));
  EXPECT_THAT(lines->Joined(), ::testing::HasSubstr("carrier: web profile web-test bound at " + local +
                                                    ", first hop " + front->Addr() + "\n"));
  ASSERT_TRUE(ApplyPlaceholder(*t));
  auto status = base::json::Parse(t->StatusJSON());
  ASSERT_TRUE(status);
  EXPECT_EQ(status->Find("peers")->items()[0].Find("endpoint")->text(), local);

  // The engine's handshakes cross nginx to the node, which echoes them down the session.
  ASSERT_TRUE(WaitFor([&] { return t->OuterUp() && node->FramesUp() > 0; })) << t->OuterStatusJSON();
  EXPECT_TRUE(WaitFor([&] {
    auto s = base::json::Parse(t->OuterStatusJSON());
    return s && s->Find("stats") && s->Find("stats")->Find("rxDatagrams") &&
           s->Find("stats")->Find("rxDatagrams")->Int64().value_or(0) > 0;
  })) << t->OuterStatusJSON();
  EXPECT_EQ(t->OuterDoomed(), "");
  EXPECT_FALSE(t->OuterPending());
  EXPECT_THAT(lines->Joined(), ::testing::HasSubstr("carrier: web first hop " + front->Addr() + " transport up after "));
  EXPECT_THAT(lines->Joined() + t->OuterStatusJSON(), ::testing::Not(::testing::HasSubstr(base::Base64Std.Encode(kPsk))));

  EXPECT_TRUE(t->Stop());
  EXPECT_EQ(t->OuterStatusJSON(), R"({"running":false})");
}

// The web carrier comes up inside StartOuterJSON, so a first hop that fails fails the start
// with the stage it failed at, and the slot stays empty for the next start.
TEST_F(WebBehindNginx, AFirstHopThatFailsFailsTheStartWithItsStageAndLeavesTheSlotEmpty) {
  ASSERT_NO_FATAL_FAILURE(Raise(NodeFault::kStatus403));
  uint16_t closed = 0;
  {
    auto l = base::Listen("tcp", "127.0.0.1:0");
    ASSERT_TRUE(l);
    closed = l->Addr().Port();
  }
  const std::string refused = "127.0.0.1:" + std::to_string(closed);
  struct Case {
    std::string name, endpoint, error, line;
  } cases[] = {
      {"the node refuses the session behind nginx", front->Addr(),
       "web carrier: carrier: start failed: web: webclient: downstream answered 403",
       "carrier: web first hop " + front->Addr() + " failed at transport after "},
      {"nothing listens", refused,
       "web carrier: carrier: start failed: web: dial tcp " + refused + ": connect: connection refused",
       "carrier: web first hop " + refused + " failed at connect after "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto lines = std::make_shared<testutil::Lines>();
    auto t = Running(lines);
    auto started = t->StartOuterJSON(Outer(c.endpoint, node->Cert()));
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message(), c.error);
    EXPECT_THAT(lines->Joined(), ::testing::HasSubstr(c.line));
    EXPECT_THAT(lines->Joined(), ::testing::Not(::testing::HasSubstr("bound at")));
    EXPECT_EQ(t->OuterStatusJSON(), R"({"running":false})");
    EXPECT_EQ(t->OuterDoomed(), "");
    EXPECT_EQ(ApplyPlaceholder(*t).error().message(),
              "this configuration carries its datagrams inside a carrier and no carrier is running; refusing to send "
              "them as plain UDP instead");
    EXPECT_TRUE(t->Stop());
  }
}

}  // namespace webouter_host_test
}  // namespace numir::mobile
