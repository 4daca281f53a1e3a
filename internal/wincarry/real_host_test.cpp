// Real against peers we did not write: nginx with a throwaway CA and dnsmasq, on loopback,
// and a whole Fast and Recheck inside a network namespace the test makes, where the
// outside parties' names resolve to addresses of that namespace alone.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <future>
#include <thread>

#include "internal/base/format.h"
#include "internal/base/os.h"
#include "internal/base/socket.h"
#include "internal/base/testing.h"
#include "internal/tlsclient/peer_host_test.h"
#include "internal/wincarry/wincarry.h"

namespace numir::wincarry {
namespace real_host_test {

using base::testing::IsOk;
namespace tt = tlsclient::testing;

base::IPAddr A(std::string_view s) { return *base::ParseAddr(s); }

const char* kNames[] = {"page.numir.test", "speed.cloudflare.com", "www.wikipedia.org", "www.cloudflare.com"};

// nginx and dnsmasq in a temporary prefix, listening on the given addresses.
class Peers {
 public:
  std::string skip;
  std::string dir;
  int https_port = 0, dns_port = 0;
  std::shared_ptr<tlsclient::RootPool> roots;

  void Start(const std::string& https_addr, int https, const std::string& dns_addr, int dns,
             const std::vector<std::string>& host_records) {
    if (!tt::Installed("nginx")) return void(skip = "nginx not installed (Debian package nginx-light)");
    if (!tt::Installed("openssl")) return void(skip = "openssl not installed");
    if (::access("/usr/sbin/dnsmasq", X_OK) != 0) return void(skip = "dnsmasq not installed");
    auto d = base::MkdirTemp("", base::Sprintf("wincarry-%d-*", ::getpid()));
    ASSERT_THAT(d, IsOk());
    dir = *d;
    ASSERT_THAT(base::MkdirAll(dir + "/tmp", 0700), IsOk());
    ASSERT_THAT(base::MkdirAll(dir + "/www/b", 0700), IsOk());
    std::string san;
    for (const char* n : kNames) san += std::string(san.empty() ? "" : ",") + "DNS:" + n;
    const std::string cmds =
        "cd " + dir +
        " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem"
        " -subj /CN=Carry-Test-Root -days 2"
        " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout leaf.key -out leaf.csr"
        " -subj /CN=page.numir.test"
        " && printf 'subjectAltName=" + san + "\\nextendedKeyUsage=serverAuth\\n' > leaf.ext"
        " && openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out leaf.pem -days 2"
        " -extfile leaf.ext >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmds.c_str()), 0);
    roots = std::make_shared<tlsclient::RootPool>();
    ASSERT_THAT(roots->AddPEM(base::ReadFile(dir + "/ca.pem").value()), IsOk());
    for (int n : {1, 65535, 65536, 65537, 70000}) put("/www/b/" + std::to_string(n), std::string(size_t(n), 'x'));
    put("/www/chunked.html", "<!--# include file=\"/b/70000\" -->");
    put("/www/trace", "h=www.cloudflare.com\nip=192.0.2.2\nvisit_scheme=https\nhttp=http/1.1\n");
    std::string big;
    for (int i = 1; i <= 60; ++i) big += "198.51.100." + std::to_string(i) + " big.numir.test\n";
    put("/big.hosts", big);

    https_port = https;
    std::string listen = https_addr + ":" + std::to_string(https);
    std::string b = dir + "/www/b/";
    put("/nginx.conf", "daemon off; master_process off; worker_processes 1;\nerror_log " + dir +
                           "/error.log warn; pid " + dir + "/nginx.pid;\nevents { worker_connections 64; }\n"
                           "http {\n access_log off; client_body_temp_path " + dir + "/tmp/b; proxy_temp_path " + dir +
                           "/tmp/p; fastcgi_temp_path " + dir + "/tmp/f; uwsgi_temp_path " + dir +
                           "/tmp/u; scgi_temp_path " + dir + "/tmp/s;\n"
                           " server {\n  listen " + listen + " ssl;\n  ssl_certificate " + dir +
                           "/leaf.pem; ssl_certificate_key " + dir + "/leaf.key; ssl_protocols TLSv1.2 TLSv1.3;\n"
                           "  root " + dir + "/www; default_type application/octet-stream;\n"
                           "  location /b/ { }\n"
                           "  location = / { try_files /b/70000 =404; }\n"
                           "  location = /__down { alias " + b + "65536; }\n"
                           "  location = /cdn-cgi/trace { default_type text/plain; alias " + dir + "/www/trace; }\n"
                           "  location = /moved { return 301 https://elsewhere.numir.test/; }\n"
                           "  location = /gz { add_header Content-Encoding gzip; alias " + b + "65536; }\n"
                           "  location = /gz2 { add_header Content-Encoding identity; add_header Content-Encoding gzip;"
                           " alias " + b + "65536; }\n"
                           "  location = /ident { add_header Content-Encoding IDENTITY; alias " + b + "65536; }\n"
                           "  location = /chunked { ssi on; default_type text/html; alias " + dir +
                           "/www/chunked.html; }\n"
                           " }\n}\n");
    nginx_ = std::make_unique<tt::Peer>(std::vector<std::string>{"nginx", "-p", dir, "-c", dir + "/nginx.conf"});
    dns_port = dns;
    std::vector<std::string> argv = {"/usr/sbin/dnsmasq", "-k", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
                                     "--user=root", "--pid-file=", "--listen-address=" + dns_addr,
                                     "--bind-interfaces", "--port=" + std::to_string(dns),
                                     "--addn-hosts=" + dir + "/big.hosts"};
    for (const auto& r : host_records) argv.push_back("--host-record=" + r);
    dnsmasq_ = std::make_unique<tt::Peer>(argv);
    auto up = tt::Connect(https, https_addr);
    ASSERT_THAT(up, IsOk()) << tt::ReadText(dir + "/error.log");
    (void)up->Close();
    // dnsmasq answers once it has bound.
    Real r;
    r.dns_port = uint16_t(dns);
    // A refused ask returns at once, so the tries are paced: a loaded machine starts it slowly.
    for (int i = 0; i < 200 && dnsmasq_->Running(); ++i) {
      auto ctx = base::WithTimeout(base::Background(), 200 * base::Millisecond);
      AskResult a = r.Ask(ctx.ctx, A(dns_addr), {}, "big.numir.test", false);
      ctx.cancel();
      if (!a.err) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    FAIL() << (dnsmasq_->Running() ? "dnsmasq did not answer" : "dnsmasq exited (its port taken?)");
  }
  ~Peers() {
    nginx_.reset();
    dnsmasq_.reset();
    if (!dir.empty()) (void)base::RemoveAll(dir);
  }

 private:
  void put(const std::string& rel, const std::string& data) { ASSERT_THAT(base::WriteFile(dir + rel, data, 0644), IsOk()); }
  std::unique_ptr<tt::Peer> nginx_, dnsmasq_;
};

class RealTest : public ::testing::Test {
 protected:
  void SetUp() override {
    peers_.Start("127.0.0.1", tt::FreePort(), "127.0.0.1", tt::FreePort(),
                 {"a.numir.test,192.0.2.5", "lo.numir.test,127.0.0.1", "zero.numir.test,0.0.0.0",
                  "mapped.numir.test,::ffff:192.0.2.7", "six.numir.test,2001:db8::6"});
    if (!peers_.skip.empty()) GTEST_SKIP() << peers_.skip;
    real_.port = uint16_t(peers_.https_port);
    real_.roots = peers_.roots;
    real_.dns_port = uint16_t(peers_.dns_port);
  }
  Peers peers_;
  Real real_;
};

TEST_F(RealTest, GetCountsBodies) {
  auto E = [](const base::Error& e) { return e ? e.message() : std::string(); };
  struct Case {
    const char* path;
    int64_t limit;
    int64_t n;
    int status;
    std::string err;
  } cases[] = {
      {"/b/65535", 65537, 65535, 200, ""},
      {"/b/65536", 65537, 65536, 200, ""},
      {"/b/65537", 65537, 65537, 200, ""},
      {"/b/70000", 65536, 65536, 200, ""},
      {"/b/1", 65536, 1, 200, ""},
      {"/moved", 65536, -1, 301, ""},  // nginx's own page: any length
      {"/missing", 65536, -1, 404, ""},
      {"/gz", 65536, 0, 200, "wincarry: the body came encoded"},
      // Every Content-Encoding value counts, and identity in any case is no coding.
      {"/gz2", 65536, 0, 200, "wincarry: the body came encoded"},
      {"/ident", 65537, 65536, 200, ""},
      {"/chunked", 65536, 65536, 200, ""},
      {"/chunked", 80000, 70000, 200, ""},
  };
  for (const auto& c : cases) {
    auto ctx = base::WithTimeout(base::Background(), 5 * base::Second);
    GetResult g = real_.Get(ctx.ctx, A("127.0.0.1"), A("127.0.0.1"), "page.numir.test", c.path, c.limit);
    ctx.cancel();
    EXPECT_EQ(E(g.err), c.err) << c.path;
    EXPECT_EQ(g.status, c.status) << c.path;
    if (c.n >= 0) {
      EXPECT_EQ(g.n, c.n) << c.path;
    }
  }
}

TEST_F(RealTest, CertificatesAreVerified) {
  auto ctx = base::WithTimeout(base::Background(), 5 * base::Second);
  // The host name must be on the certificate.
  GetResult g = real_.Get(ctx.ctx, {}, A("127.0.0.1"), "other.numir.test", "/b/1", 10);
  EXPECT_EQ(classify(g.err), "tls_certificate") << g.err.message();
  // Without our roots the system's are used, which do not know the test CA.
  Real system = real_;
  system.roots = nullptr;
  g = system.Get(ctx.ctx, {}, A("127.0.0.1"), "page.numir.test", "/b/1", 10);
  EXPECT_EQ(classify(g.err), "tls_certificate") << g.err.message();
  ctx.cancel();
}

TEST_F(RealTest, AskThroughTheStub) {
  struct Case {
    std::string host;
    bool want6;
    std::vector<std::string> addrs;
    bool err;
  } cases[] = {
      {"a.numir.test", false, {"192.0.2.5"}, false},
      {"A.Numir.Test.", false, {"192.0.2.5"}, false},
      {"lo.numir.test", false, {"127.0.0.1"}, false},
      {"zero.numir.test", false, {"0.0.0.0"}, false},
      {"mapped.numir.test", true, {"192.0.2.7"}, false},
      {"six.numir.test", true, {"2001:db8::6"}, false},
      {"six.numir.test", false, {}, true},
      {"nowhere.numir.test", false, {}, true},
  };
  for (const auto& c : cases) {
    auto ctx = base::WithTimeout(base::Background(), 2 * base::Second);
    AskResult a = real_.Ask(ctx.ctx, A("127.0.0.1"), A("127.0.0.1"), c.host, c.want6);
    ctx.cancel();
    std::vector<std::string> got;
    for (const auto& ip : a.addrs) got.push_back(ip.String());
    EXPECT_EQ(got, c.addrs) << c.host;
    EXPECT_EQ(bool(a.err), c.err) << c.host << ": " << a.err.message();
    EXPECT_EQ(a.local.String(), "127.0.0.1") << c.host;
    if (c.err) {
      EXPECT_NE(classify(a.err), "timeout") << c.host << ": " << a.err.message();
    }
  }
  // Sixty addresses do not fit 512 bytes: the answer comes truncated and is asked again over TCP.
  auto ctx = base::WithTimeout(base::Background(), 2 * base::Second);
  AskResult big = real_.Ask(ctx.ctx, A("127.0.0.1"), {}, "big.numir.test", false);
  ctx.cancel();
  ASSERT_FALSE(big.err) << big.err.message();
  EXPECT_EQ(big.addrs.size(), 60u);
}

// A loopback TLS server that answers one request with the given pieces, each written as a
// TLS record of its own, then closes: the client's reads end where the pieces end.
class RecordServer {
 public:
  RecordServer(const std::string& dir, std::vector<std::string> pieces) {
    std::signal(SIGPIPE, SIG_IGN);
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_file(ctx_, (dir + "/leaf.pem").c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(ctx_, (dir + "/leaf.key").c_str(), SSL_FILETYPE_PEM);
    lfd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(lfd_, 4) != 0 ||
        ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port = ntohs(a.sin_port);
    serve_ = std::thread([this, pieces = std::move(pieces)] {
      int fd = ::accept(lfd_, nullptr, nullptr);
      if (fd < 0) return;
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) == 1) {
        std::string req;
        char b[4096];
        while (req.find("\r\n\r\n") == std::string::npos) {
          int n = SSL_read(ssl, b, sizeof b);
          if (n <= 0) break;
          req.append(b, size_t(n));
        }
        for (const auto& p : pieces)
          if (SSL_write(ssl, p.data(), int(p.size())) <= 0) break;
        SSL_shutdown(ssl);
      }
      SSL_free(ssl);
      ::close(fd);
    });
  }
  ~RecordServer() {
    ::shutdown(lfd_, SHUT_RDWR);  // wakes an accept that never came
    if (serve_.joinable()) serve_.join();
    ::close(lfd_);
    SSL_CTX_free(ctx_);
  }
  uint16_t port = 0;

 private:
  SSL_CTX* ctx_ = nullptr;
  int lfd_ = -1;
  std::thread serve_;
};

// Chunked answers whose reads end inside a chunk-size line, right after a chunk's line end,
// and at the last chunk: the fetch reads on instead of parsing the same bytes again (which
// spun a core for ever, or tripped Beast's assertion), and a cut answer is an error.
TEST_F(RealTest, ChunkedAnswersInManyRecords) {
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    int64_t n;
    std::string err;
  } cases[] = {
      {"split everywhere", {chunked, "5", "\r\nhel", "lo\r\n", "1", "0\r", "\n0123456789abcdef\r\n", "0\r\n", "\r\n"}, 21, ""},
      {"empty body", {chunked, "0", "\r\n", "\r", "\n"}, 0, ""},
      {"cut in the last chunk's size line", {chunked + "0"}, 0, "unexpected EOF"},
      {"cut after the last chunk's line", {chunked, "0\r\n"}, 0, "unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordServer srv(peers_.dir, c.pieces);
    ASSERT_NE(srv.port, 0);
    Real r = real_;
    r.port = srv.port;
    auto ctx = base::WithTimeout(base::Background(), 5 * base::Second);
    // A reader that spins does no I/O, so no deadline can end it: it is given up on here.
    auto done = std::make_shared<std::promise<GetResult>>();
    auto got = done->get_future();
    std::thread([done, r, cx = ctx.ctx]() mutable {
      done->set_value(r.Get(cx, {}, A("127.0.0.1"), "page.numir.test", "/", 65536));
    }).detach();
    ASSERT_EQ(got.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the fetch spins";
    GetResult g = got.get();
    ctx.cancel();
    EXPECT_EQ(g.err ? g.err.message() : "", c.err);
    EXPECT_EQ(g.status, 200);
    EXPECT_EQ(g.n, c.n);
  }
}

// A server that takes connections and says nothing: the caller's cancellation must still
// end a Get at once, and the socket must leave from the source it was given.
TEST(RealSilentTest, SourceBoundAndCancelReturnsAtOnce) {
  auto ln = base::Listen("tcp", "127.0.0.1:0");
  ASSERT_THAT(ln, IsOk());
  base::AddrPort seen;
  std::thread accept([&] {
    auto c = ln->Accept();
    if (c) {
      seen = c->RemoteAddr();
      uint8_t b[4096];
      while (auto n = c->Read(b)) {
        if (*n == 0) break;
      }
    }
  });
  Real r;
  r.port = ln->Addr().Port();
  auto ctx = base::WithCancel(base::Background());
  auto cancel = base::AfterDelay(300 * base::Millisecond, [&] { ctx.cancel(); });
  auto t0 = std::chrono::steady_clock::now();
  GetResult g = r.Get(ctx.ctx, A("127.0.0.2"), A("127.0.0.1"), "page.numir.test", "/", 10);
  auto took = std::chrono::steady_clock::now() - t0;
  accept.join();
  EXPECT_EQ(seen.Addr().String(), "127.0.0.2");
  EXPECT_TRUE(base::Is(g.err, base::ErrCanceled)) << g.err.message();
  EXPECT_EQ(classify(g.err), "cancelled");
  EXPECT_LT(took, std::chrono::seconds(3));

  // Nothing listening: the connect error comes back unchanged.
  (void)ln->Close();
  GetResult refused = r.Get(base::Background(), {}, A("127.0.0.1"), "page.numir.test", "/", 10);
  EXPECT_EQ(classify(refused.err), "connect") << refused.err.message();
  DialResult d = r.Dial(base::Background(), A("127.0.0.1"));
  EXPECT_EQ(classify(d.err), "connect");
}

// ---- A whole carry test in a namespace of our own ----

bool Shell(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

TEST(CarryNamespaceTest, FastAndRecheckEndToEnd) {
  if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  const std::string ns = "numir-wincarry-" + std::to_string(::getpid());
  if (!Shell("ip netns add " + ns)) GTEST_SKIP() << "ip netns add fails here";
  struct Drop {
    std::string ns;
    ~Drop() { Shell("ip netns del " + ns); }
  } drop{ns};
  // The tunnel's inner address, the document's resolver and the outside parties' address
  // all live in the namespace; nothing there routes anywhere else.
  ASSERT_TRUE(Shell("ip -n " + ns + " link set lo up"));
  for (const char* a : {"10.66.0.2/32", "10.66.0.53/32", "192.0.2.80/32"})
    ASSERT_TRUE(Shell("ip -n " + ns + " addr add " + a + " dev lo"));
  std::string failure;
  std::thread inside([&] {
    int fd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
      failure = "setns failed";
      return;
    }
    ::close(fd);
    Peers peers;
    peers.Start("192.0.2.80", 443, "10.66.0.53", 53,
                {"speed.cloudflare.com,192.0.2.80", "www.wikipedia.org,192.0.2.80", "www.cloudflare.com,192.0.2.80"});
    if (!peers.skip.empty() || ::testing::Test::HasFatalFailure()) {
      failure = peers.skip.empty() ? "peers did not start" : peers.skip;
      return;
    }
    Real real;
    real.roots = peers.roots;
    Path path{{*base::ParsePrefix("fd00::2/128"), *base::ParsePrefix("10.66.0.2/32")}, {A("10.66.0.53")}};
    for (int64_t seed : {0, 1, 2}) {
      FastResult r = Fast(base::Background(), real, path, seed);
      EXPECT_EQ(r.Outcome, "PASS") << seed << ": " << r.Why;
      EXPECT_EQ(r.Bytes, 65536) << seed;
      EXPECT_EQ(r.Target, fastTargets()[size_t(seed)].name);
    }
    Step s = Recheck(base::Background(), real, path);
    EXPECT_EQ(s.Outcome, "PASS") << s.Why;
    EXPECT_EQ(s.Bytes, 67);
    // The document's resolver gone: the lookup fails within one resolver's budget.
    Path dead{path.Inner, {A("10.66.0.99")}};
    auto t0 = std::chrono::steady_clock::now();
    FastResult r = Fast(base::Background(), real, dead, 0);
    EXPECT_EQ(r.Outcome, "FAIL");
    EXPECT_NE(r.Why, "");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(2500));
  });
  inside.join();
  if (failure.starts_with("setns") || failure.find("not installed") != std::string::npos) GTEST_SKIP() << failure;
  EXPECT_EQ(failure, "");
}

// The host's adapter table is resolv.conf: its name servers in order, both families, once
// each, so a resolver the lab names inside a direct prefix is carved out as on Windows.
TEST(HostAdaptersTest, TheNameServersOfResolvConf) {
  struct Case {
    std::string name, text;
    std::vector<base::IPAddr> want;
  };
  const std::string path = base::TempDir() + "/numir-wincarry-resolv-" + std::to_string(::getpid());
  for (const Case& c : {
           Case{"namespace", "nameserver 10.90.3.2\nnameserver 77.88.8.8\n", {A("10.90.3.2"), A("77.88.8.8")}},
           Case{"mixed",
                "# comment\nsearch lab.test\nnameserver\t2001:db8::53\n  nameserver 9.9.9.9 \nnameserver bogus\n"
                "nameserver fe80::1%eth0\nnameserver 9.9.9.9\noptions edns0\n",
                {A("2001:db8::53"), A("9.9.9.9")}},
           Case{"none", "search lab.test\n", {}},
       }) {
    SCOPED_TRACE(c.name);
    {
      std::ofstream f(path, std::ios::trunc);
      f << c.text;
    }
    auto got = systemResolvers(0, resolvConfAdapters(path));
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
  ::unlink(path.c_str());
  auto missing = systemResolvers(0, resolvConfAdapters(path));
  ASSERT_TRUE(missing.has_value());
  EXPECT_TRUE(missing->empty());
}

}  // namespace real_host_test
}  // namespace numir::wincarry
