#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/base/socket.h"
#include "internal/ndial/ndial.h"
#include "internal/tlsclient/peer_host_test.h"

namespace numir::ndial {
namespace ndial_host_test {

using namespace numir::tlsclient::testing;

class NdialLive : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { certs_ = new CertDir(); }
  static void TearDownTestSuite() {
    delete certs_;
    certs_ = nullptr;
  }
  void SetUp() override {
    if (!Installed("openssl")) GTEST_SKIP() << "openssl command not installed (Debian package openssl)";
    ASSERT_TRUE(certs_->ok());
  }
  // Starts "openssl s_server" on host:port with extra arguments.
  void Serve(const std::string& host, int port, std::vector<std::string> args, int accepts = 1) {
    std::vector<std::string> argv = {"openssl", "s_server", "-accept", host + ":" + std::to_string(port), "-cert",
                                     certs_->path("ec.pem"), "-key", certs_->path("ec.key"), "-www", "-naccept",
                                     std::to_string(accepts)};
    argv.insert(argv.end(), args.begin(), args.end());
    peers_.push_back(std::make_unique<Peer>(argv));
  }
  static base::Result<base::Conn> DialPeer(const std::string& host, int port) { return Connect(port, host); }
  base::Result<base::Conn> Start(std::vector<std::string> args) {
    int port = FreePort();
    Serve("127.0.0.1", port, std::move(args));
    return DialPeer("127.0.0.1", port);
  }
  static Options Pinned() {
    Options o;
    o.Profile = "chrome_2609";
    o.ServerName = "localhost";
    o.VerifyPeer = [](auto&, auto&) { return base::Error(); };
    return o;
  }
  static CertDir* certs_;
  std::vector<std::unique_ptr<Peer>> peers_;
};
CertDir* NdialLive::certs_ = nullptr;

bool Closed(base::Conn& c) { return !c.Write(std::string_view("x")); }

TEST_F(NdialLive, VersionFloor) {
  struct Case {
    uint16_t min;
    bool ok;
  } cases[] = {{0, true}, {0x0303, true}, {0x0304, false}};
  for (auto& c : cases) {
    auto conn = Start({"-tls1_2"});
    ASSERT_TRUE(conn);
    Options o = Pinned();
    o.MinVersion = c.min;
    auto r = Handshake(base::Background(), *conn, o);
    EXPECT_EQ(bool(r), c.ok) << c.min;
    if (r) {
      EXPECT_EQ((*r)->Version, 0x0303);
      EXPECT_TRUE((*r)->Close());
    } else {
      EXPECT_TRUE(base::Is(r.error(), ErrVersionFloor));
      EXPECT_EQ(r.error().message(),
                "ndial: server negotiated a TLS version below this caller's floor: negotiated 0x0303, floor 0x0304 — "
                "the hello offers the lower versions solely because the browser it imitates does");
      EXPECT_TRUE(Closed(*conn));
    }
  }
}

// Both Chrome profiles complete X25519MLKEM768 with OpenSSL 3.5's server, resumption included.
TEST_F(NdialLive, BothChromeProfilesCompleteTheHybridGroup) {
  std::string openssl = OpenSSL35();
  if (openssl.empty()) GTEST_SKIP() << "OpenSSL 3.5 is not in the dependency cache (tools/deps/host-deps.sh)";
  for (std::string profile : {"chrome", "chrome_2609"}) {
    SCOPED_TRACE(profile);
    int port = FreePort();
    peers_.push_back(std::make_unique<Peer>(std::vector<std::string>{
        openssl, "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert", certs_->path("ec.pem"), "-key",
        certs_->path("ec.key"), "-www", "-naccept", "2", "-groups", "X25519MLKEM768"}));
    Options o = Pinned();
    o.Profile = profile;
    o.Sessions = NewSessionCache(4);
    for (bool resumed : {false, true}) {
      auto conn = DialPeer("127.0.0.1", port);
      ASSERT_TRUE(conn);
      auto c = Handshake(base::Background(), *conn, o);
      ASSERT_TRUE(c) << c.error().message();
      EXPECT_EQ((*c)->Version, tlsclient::kVersionTLS13);
      EXPECT_EQ((*c)->tls().group(), tlsclient::kGroupX25519MLKEM768);
      // The ticket arrives with the first read.
      std::string req = "GET / HTTP/1.0\r\n\r\n";
      ASSERT_TRUE((*c)->Write({reinterpret_cast<const uint8_t*>(req.data()), req.size()}));
      uint8_t buf[256];
      auto n = (*c)->Read(buf);
      ASSERT_TRUE(n);
      EXPECT_EQ((*c)->DidResume, resumed);
      (void)(*c)->Close();
    }
  }
}

TEST_F(NdialLive, ProtocolChecks) {
  struct Case {
    std::string name;
    std::vector<std::string> server_alpn, offer, speaks;
    std::string want;  // negotiated protocol
    bool ok;
  } cases[] = {
      {"h2 refused", {"-alpn", "h2"}, {}, {"http/1.1"}, "", false},
      {"no protocol passes", {}, {}, {"http/1.1"}, "", true},
      {"http/1.1 passes", {"-alpn", "http/1.1"}, {}, {"http/1.1"}, "http/1.1", true},
      {"profile keeps h2 first", {"-alpn", "h2,http/1.1"}, {}, {}, "h2", true},
      {"caller's offer replaces the profile's", {"-alpn", "h2,http/1.1"}, {"http/1.1"}, {"http/1.1"}, "http/1.1", true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = Start(c.server_alpn);
    ASSERT_TRUE(conn);
    Options o = Pinned();
    o.ALPN = c.offer;
    o.Speaks = c.speaks;
    o.MinVersion = 0x0304;
    auto r = Handshake(base::Background(), *conn, o);
    ASSERT_EQ(bool(r), c.ok) << (r ? "" : r.error().message());
    if (r) {
      EXPECT_EQ((*r)->ALPN, c.want);
      EXPECT_EQ((*r)->Version, 0x0304);
      EXPECT_FALSE((*r)->DidResume);
      EXPECT_EQ((*r)->RemoteAddr(), conn->RemoteAddr());
    } else {
      EXPECT_TRUE(base::Is(r.error(), ErrProtocol));
      EXPECT_EQ(r.error().message(),
                "ndial: server negotiated a protocol this caller does not speak: negotiated \"h2\", this caller speaks "
                "http/1.1");
      EXPECT_TRUE(Closed(*conn));
    }
  }
}

TEST_F(NdialLive, PinVerdictIsReturned) {
  auto conn = Start({});
  ASSERT_TRUE(conn);
  const base::Error mismatch = base::NewError("door d1 key pin mismatch");
  Options o = Pinned();
  std::vector<tlsclient::Bytes> seen;
  o.VerifyPeer = [&](const std::vector<tlsclient::Bytes>& raw, auto&) {
    seen = raw;
    return mismatch;
  };
  auto r = Handshake(base::Background(), *conn, o);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), mismatch));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], DERFromPEM(certs_->path("ec.pem")));
}

TEST_F(NdialLive, ChainAgainstSystemRootsRefusesAThrowawayRoot) {
  auto conn = Start({});
  ASSERT_TRUE(conn);
  Options o = Pinned();
  o.VerifyPeer = nullptr;
  o.VerifyChain = true;
  auto r = Handshake(base::Background(), *conn, o);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("certificate"), std::string::npos) << r.error().message();
}

// Reads what an "-www" server answers to one request, until it closes; the session
// tickets arrive on the way.
std::string Fetch(Conn& c) {
  std::string req = "GET / HTTP/1.0\r\n\r\n";
  if (!c.Write({reinterpret_cast<const uint8_t*>(req.data()), req.size()})) return "";
  std::string out;
  uint8_t buf[4096];
  while (true) {
    auto n = c.Read(buf);
    if (!n || *n == 0) return out;
    out.append(reinterpret_cast<char*>(buf), *n);
  }
}

// Records which keys were asked for and whether a session came back.
class WatchedCache : public SessionCache {
 public:
  explicit WatchedCache(std::shared_ptr<SessionCache> inner) : inner_(std::move(inner)) {}
  std::optional<SessionState> Get(const std::string& key) override {
    auto s = inner_->Get(key);
    gets.emplace_back(key, s.has_value());
    return s;
  }
  void Put(const std::string& key, std::optional<SessionState> s) override { inner_->Put(key, std::move(s)); }
  std::vector<std::pair<std::string, bool>> gets;

 private:
  std::shared_ptr<SessionCache> inner_;
};

TEST_F(NdialLive, SessionsResumeOnlyAtTheSameAddress) {
  auto cache = std::make_shared<WatchedCache>(NewSessionCache(32));
  int port = FreePort();
  // One server for the first two handshakes, so its ticket keys stay the same; a second
  // one at another loopback address for the third.
  Serve("127.0.0.1", port, {}, 2);
  Serve("127.0.0.2", port, {}, 1);
  struct Step {
    std::string host;
    bool resumed;
  } steps[] = {{"127.0.0.1", false}, {"127.0.0.1", true}, {"127.0.0.2", false}};
  for (auto& s : steps) {
    SCOPED_TRACE(s.host);
    auto conn = DialPeer(s.host, port);
    ASSERT_TRUE(conn);
    Options o = Pinned();
    o.Sessions = cache;
    o.MinVersion = 0x0304;
    int calls = 0;
    std::vector<tlsclient::Bytes> seen;
    o.VerifyPeer = [&](const std::vector<tlsclient::Bytes>& raw, auto&) {
      calls++;
      seen = raw;
      return base::Error();
    };
    cache->gets.clear();
    auto r = Handshake(base::Background(), *conn, o);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ((*r)->DidResume, s.resumed);
    EXPECT_EQ(calls, 1);  // the pin is judged on resumption too
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], DERFromPEM(certs_->path("ec.pem")));
    std::string key = s.host + ":" + std::to_string(port) + "|localhost";
    ASSERT_EQ(cache->gets.size(), 1u);
    EXPECT_EQ(cache->gets[0].first, key);
    EXPECT_EQ(cache->gets[0].second, s.resumed);  // no ticket is offered to another address
    EXPECT_NE(Fetch(**r).find("200 ok"), std::string::npos);
  }
}

// Handshakes on several tasks at once share one session cache.
TEST_F(NdialLive, ConcurrentHandshakesShareTheCache) {
  constexpr int kTasks = 8;
  int port = FreePort();
  Serve("127.0.0.1", port, {}, kTasks);
  auto cache = NewSessionCache(32);
  std::vector<std::thread> tasks;
  std::atomic<int> ok{0};
  std::vector<std::string> errors(kTasks);
  for (int i = 0; i < kTasks; i++) {
    tasks.emplace_back([&, i] {
      auto conn = DialPeer("127.0.0.1", port);
      if (!conn) {
        errors[size_t(i)] = conn.error().message();
        return;
      }
      Options o = Pinned();
      o.Sessions = cache;
      auto r = Handshake(base::Background(), *conn, o);
      if (!r) {
        errors[size_t(i)] = r.error().message();
        return;
      }
      if (Fetch(**r).find("200 ok") != std::string::npos) ok++;
    });
  }
  for (auto& t : tasks) t.join();
  for (const auto& e : errors) EXPECT_EQ(e, "");
  EXPECT_EQ(ok.load(), kTasks);
}

}  // namespace
}  // namespace numir::ndial
