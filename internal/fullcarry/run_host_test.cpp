// Whole runs against tools/testcp's full-carry targets (started by the suite, --carry): real
// TLS under a CA made for the run, the exact bodies, the egress trace and the leak verdict
// fed by its authoritative DNS server, which tells the tunnel's resolver (asking from
// 127.0.0.3) from any other asker.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "internal/base/json.h"
#include "internal/base/os.h"
#include "internal/base/testing.h"
#include "internal/carryaccept/carryaccept.h"
#include "internal/fullcarry/run.h"
#include "internal/tlsclient/peer_host_test.h"

namespace numir::fullcarry {
namespace run_host_test {

using ::testing::ElementsAre;

constexpr const char* kInside = "127.0.0.3";

struct ControlPlane {
  std::string dir;
  std::unique_ptr<tlsclient::testing::Peer> peer;
  std::string ca;
  std::map<std::string, int> ports;
  int dns = 0;
  std::string why;

  ControlPlane() {
    auto d = base::MkdirTemp("", "fullcarry-*");
    if (!d) {
      why = "no temporary directory";
      return;
    }
    dir = *d;
    const std::string port_file = base::Join(dir, "ports.json");
    peer = std::make_unique<tlsclient::testing::Peer>(std::vector<std::string>{
        "python3", std::string(NUMIR_SOURCE_DIR) + "/tools/testcp/serve.py", "--dir", dir, "--port-file", port_file,
        "--carry"});
    for (int i = 0; i < 300; i++) {
      if (auto text = base::ReadFile(port_file)) {
        auto v = base::json::Parse(*text);
        const base::json::Value* c = v ? v->Find("carry") : nullptr;
        if (c) {
          ca = c->Find("ca")->text();
          for (const auto& m : c->Find("ports")->members()) ports[m.key] = int(m.value.Int64().value_or(0));
          dns = int(c->Find("dns")->Int64().value_or(0));
          return;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    why = "tools/testcp did not start (needs python3 and python3-cryptography)";
  }
  ~ControlPlane() {
    peer.reset();
    if (!dir.empty()) (void)base::RemoveAll(dir);
  }
};

ControlPlane* cp = nullptr;

// Asks a DNS server (at "addr:port") from the given source address.
base::Result<std::vector<base::IPAddr>> Ask(const base::Context& ctx, std::string_view from, std::string_view to,
                                            std::string_view name, uint16_t type) {
  NUMIR_TRY(base::UDPSocket s, base::ListenUDP("udp", std::string(from) + ":0"));
  NUMIR_TRY(carryprobe::Bytes q, carryprobe::DNSQuery(0x4242, name, type));
  auto at = base::ParseAddrPort(to);
  if (!at) return base::Fail(at.error());
  NUMIR_TRY(size_t sent, s.SendTo(q, *at));
  (void)sent;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  if (auto d = ctx.GetDeadline()) deadline = std::min(deadline, *d);
  s.SetReadDeadline(deadline);
  std::vector<uint8_t> buf(1500);
  NUMIR_TRY(base::UDPReceived got, s.RecvFrom(buf));
  (void)s.Close();  // the answer is in
  auto a = carryprobe::DNSAddrs(std::span(buf.data(), got.n), 0x4242, name, type);
  if (!a.ok) return base::Fail(base::NewError("dns: not an answer"));
  return a.addrs;
}

std::string Authoritative() { return "127.0.0.1:" + std::to_string(cp->dns); }

// The tunnel is loopback: tunnel lookups ask the authoritative server from the address the
// registry lists as the tunnel's resolver, system lookups from wherever system_from says;
// with a resolver set (dnsmasq), a lookup asks it instead.
struct LoopSeam : Seam {
  fullcarry::State state;
  std::string system_from = kInside;
  std::string system_resolver, tunnel_resolver;
  base::ManualClock* clock = nullptr;
  std::function<base::Result<base::Conn>(const base::Context&, std::string_view)> unbound;
  std::vector<std::string> dialled;

  base::Result<base::Conn> DialTunnel(const base::Context& ctx, std::string_view network,
                                      std::string_view address) override {
    dialled.push_back(std::string(network) + " " + std::string(address));
    if (clock) clock->Advance(2 * base::Second);
    return base::Dial(ctx, network, address);
  }
  base::Result<base::Conn> DialUnbound(const base::Context& ctx, std::string_view, std::string_view address) override {
    return unbound(ctx, address);
  }
  base::Status ResolveSystem(const base::Context& ctx, std::string_view name) override {
    NUMIR_TRY(auto addrs, system_resolver.empty() ? Ask(ctx, system_from, Authoritative(), name, 1)
                                                  : Ask(ctx, "127.0.0.1", system_resolver, name, 1));
    (void)addrs;
    return {};
  }
  base::Result<std::vector<base::IPAddr>> ResolveTunnel(const base::Context& ctx, std::string_view name) override {
    const std::string from = tunnel_resolver.empty() ? kInside : "127.0.0.1";
    const std::string to = tunnel_resolver.empty() ? Authoritative() : tunnel_resolver;
    NUMIR_TRY(std::vector<base::IPAddr> out, Ask(ctx, from, to, name, 1));
    if (cp->ports.contains("carry6")) {
      NUMIR_TRY(std::vector<base::IPAddr> six, Ask(ctx, from, to, name, 28));
      out.insert(out.end(), six.begin(), six.end());
    }
    return out;
  }
  fullcarry::State State() override { return state; }
};

Endpoint EP(std::string url, std::string kind) {
  Endpoint e;
  e.URL = std::move(url);
  e.Kind = std::move(kind);
  return e;
}

class FullCarryLive : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { cp = new ControlPlane(); }
  static void TearDownTestSuite() {
    delete cp;
    cp = nullptr;
  }
  void SetUp() override {
    if (!cp->why.empty()) GTEST_SKIP() << cp->why;
    r_ = Runner{};
    seam_.system_from = kInside;
    seam_.system_resolver.clear();
    seam_.tunnel_resolver.clear();
    seam_.dialled.clear();
    slept_.clear();
    const std::string p = std::to_string(cp->ports.at("carry"));
    const bool six = cp->ports.contains("carry6");
    const std::string p6 = six ? std::to_string(cp->ports.at("carry6")) : p;
    Spec& s = r_.Spec;
    s.Version = 1;
    s.Status = "DEPLOYED";
    s.SmallHTTPS = EP("https://probe.example.net:" + p + "/v1/small", "small");
    s.Body64KiB = EP("https://probe.example.net:" + p + "/v1/bytes/65536", "exact_bytes");
    s.Body64KiB->Bytes = 65536;
    s.Body64KiB->SHA256 = carryaccept::Body64KiBDigest();
    s.Body64KiB->ContentType = "application/octet-stream";
    s.Body1MiB = EP("https://probe.example.net:" + p + "/v1/bytes/1048576", "exact_bytes");
    s.Body1MiB->Bytes = 1048576;
    s.Body1MiB->SHA256 = carryaccept::Body1MiBDigest();
    s.Body1MiB->ContentType = "application/octet-stream";
    s.DNSName = "check.example.net";
    s.EgressV4 = EP("https://v4.example.net:" + p + "/v1/egress", "trace");
    s.EgressV6 = EP("https://v6.example.net:" + p6 + "/v1/egress", "trace");
    s.EgressRegistry = "egressreg:0123456789abcdef";
    s.DNSLeak = LeakSpec{"leak.example.net", EP("https://leak.example.net:" + p + "/v1/leak", "json")};
    s.DNSRegistry = "dnsreg:0123456789abcdef";
    s.RecheckAfterMs = 90000;

    seam_.state.Epoch = 3;
    seam_.state.Rung = {"door-lo", "awg", 0, "plan"};
    seam_.state.Doc = {7, 1, "d"};
    seam_.state.TunnelIPv6 = six;
    seam_.state.VPNOwnsIPv6Default = true;
    seam_.state.DNSMode = "tunnel-only";
    seam_.state.DNSServers = {kInside};
    seam_.clock = &clock_;
    seam_.unbound = [](const base::Context& ctx, std::string_view address) { return base::Dial(ctx, "tcp", address); };

    roots_ = std::make_shared<tlsclient::RootPool>();
    ASSERT_THAT(roots_->AddPEM(cp->ca), base::testing::IsOk());
    r_.Seam = &seam_;
    r_.Roots = roots_;
    r_.Now = [this] { return clock_.Now(); };
    r_.Sleep = [this](const base::Context&, base::Duration d) {
      slept_.push_back(d);
      return base::Error();
    };
    r_.ProbeAgent = "numir-probe/1";
  }

  fullcarry::Result Run(const base::Context& ctx = base::Background()) {
    auto got = r_.Run(ctx, "live-1");
    EXPECT_THAT(got, base::testing::IsOk());
    return got ? *got : fullcarry::Result{};
  }

  base::ManualClock clock_;
  LoopSeam seam_;
  std::shared_ptr<tlsclient::RootPool> roots_;
  std::vector<base::Duration> slept_;
  Runner r_;
};

// Every check passes over real TLS; the re-check waits 90 s from the end of the first
// exchange (each tunnel dial moves the clock by 2 s: five of them came after it).
TEST_F(FullCarryLive, PassesEndToEnd) {
  auto res = Run();
  for (std::string_view name : kCheckOrder) {
    SCOPED_TRACE(std::string(name));
    EXPECT_EQ(*res.Checks.ByName(name), "PASS") << (res.Why.contains(std::string(name)) ? res.Why.at(std::string(name)) : "");
  }
  EXPECT_TRUE(res.Why.empty());
  EXPECT_EQ(res.Verdict, "PASS");
  EXPECT_THAT(slept_, ElementsAre(80 * base::Second));
  EXPECT_EQ(res.ElapsedMs, 14000);  // seven dials; the sleep here moves no clock
  EXPECT_EQ(res.Marshal().find("\"why\""), std::string::npos);
  EXPECT_EQ(seam_.dialled.size(), 7u);
  EXPECT_EQ(seam_.dialled[3], "tcp4 127.0.0.1:" + std::to_string(cp->ports.at("carry")));
}

// Faults of the target, the path and the TLS, each with the check it shows in.
TEST_F(FullCarryLive, Faults) {
  struct Case {
    const char* name;
    std::function<void(Runner&, LoopSeam&)> change;
    const char* check;
    std::string verdict, why, suite;
  };
  auto fault = [](std::optional<Endpoint>& e, std::string f) { e->URL += "?fault=" + f; };
  const std::vector<Case> cases = {
      {"429", [&](Runner& r, LoopSeam&) { fault(r.Spec.SmallHTTPS, "429"); }, "smallHttps", "INCONCLUSIVE", "target",
       "INCONCLUSIVE"},
      {"404", [&](Runner& r, LoopSeam&) { fault(r.Spec.SmallHTTPS, "404"); }, "smallHttps", "INCONCLUSIVE", "status",
       "INCONCLUSIVE"},
      {"no re-check after a failed small exchange", [&](Runner& r, LoopSeam&) { fault(r.Spec.SmallHTTPS, "404"); },
       "recheck60s", "INCONCLUSIVE", "after", "INCONCLUSIVE"},
      {"200 on the re-check", [&](Runner& r, LoopSeam&) { fault(r.Spec.SmallHTTPS, "200-after"); }, "recheck60s",
       "FAIL", "after", "FAIL"},
      {"one byte short", [&](Runner& r, LoopSeam&) { fault(r.Spec.Body64KiB, "short"); }, "body64KiB", "FAIL", "short",
       "FAIL"},
      {"one byte changed", [&](Runner& r, LoopSeam&) { fault(r.Spec.Body1MiB, "flip"); }, "body1MiB", "FAIL", "digest",
       "FAIL"},
      {"one byte more", [&](Runner& r, LoopSeam&) { fault(r.Spec.Body64KiB, "long"); }, "body64KiB", "FAIL", "extra",
       "FAIL"},
      {"another egress", [](Runner&, LoopSeam& s) { s.state.Rung.DoorID = "door-far"; }, "egressV4", "FAIL",
       "wrong_egress", "FAIL"},
      {"unknown door", [](Runner&, LoopSeam& s) { s.state.Rung.DoorID = "door-new"; }, "egressV4", "INCONCLUSIVE",
       "egress_unknown", "INCONCLUSIVE"},
      {"leak", [](Runner&, LoopSeam& s) { s.system_from = "127.0.0.1"; }, "dnsLeak", "LEAK", "leak", "FAIL"},
      {"system mode", [](Runner&, LoopSeam& s) { s.state.DNSMode = "system"; }, "dnsLeak", "PASS", "", "INCONCLUSIVE"},
      {"tls 1.2",
       [](Runner& r, LoopSeam&) {
         r.Spec.SmallHTTPS->URL = "https://probe.example.net:" + std::to_string(cp->ports.at("carry12")) + "/v1/small";
       },
       "smallHttps", "PASS", "", "PASS"},
      {"untrusted roots", [](Runner& r, LoopSeam&) { r.Roots = std::make_shared<tlsclient::RootPool>(); }, "smallHttps",
       "INCONCLUSIVE", "tls", "INCONCLUSIVE"},
      {"unset roots are the system's, not none", [](Runner& r, LoopSeam&) { r.Roots = nullptr; }, "smallHttps",
       "INCONCLUSIVE", "tls", "INCONCLUSIVE"},
      {"name not in the certificate",
       [](Runner& r, LoopSeam&) {
         const std::string p = std::to_string(cp->ports.at("carry"));
         r.Spec.SmallHTTPS->URL = "https://other.example.org:" + p + "/v1/small";
         r.Spec.SmallHTTPS->Addr = "127.0.0.1:" + p;
       },
       "smallHttps", "INCONCLUSIVE", "tls", "INCONCLUSIVE"},
      {"nothing listening",
       [](Runner& r, LoopSeam&) {
         r.Spec.SmallHTTPS->Addr = "127.0.0.1:1";
       },
       "smallHttps", "INCONCLUSIVE", "dial", "INCONCLUSIVE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    c.change(r_, seam_);
    auto res = Run();
    EXPECT_EQ(*res.Checks.ByName(c.check), c.verdict);
    EXPECT_EQ(res.Why.contains(c.check) ? res.Why.at(c.check) : "", c.why);
    EXPECT_EQ(res.Verdict, c.suite) << res.Marshal();
  }
}

// On a tunnel without IPv6 the unbound dial must not reach anything: a refusing port and a
// listener both answer from beyond the machine.
TEST_F(FullCarryLive, UnboundIPv6Answers) {
  auto l = base::Listen("tcp", "127.0.0.1:0");
  ASSERT_THAT(l, base::testing::IsOk());
  auto closed = base::Listen("tcp", "127.0.0.1:0");
  ASSERT_THAT(closed, base::testing::IsOk());
  const std::string closed_at = closed->Addr().String();
  ASSERT_THAT(closed->Close(), base::testing::IsOk());
  for (const std::string& at : {l->Addr().String(), closed_at}) {
    SCOPED_TRACE(at);
    SetUp();
    seam_.state.TunnelIPv6 = false;
    r_.Spec.EgressV6->Addr = at;
    auto res = Run();
    EXPECT_EQ(res.Checks.EgressV6, "LEAK");
    EXPECT_EQ(res.Why.at("egressV6"), "leak");
    EXPECT_EQ(res.Verdict, "FAIL");
  }
}

// The context ends during the re-check's wait: the re-check and every earlier pass become
// "cancelled".
TEST_F(FullCarryLive, CancelledDuringTheWait) {
  base::CancelableContext ctx = base::WithCancel(base::Background());
  r_.Sleep = [&](const base::Context& c, base::Duration) {
    ctx.cancel();
    return c.Err();
  };
  r_.Spec.Body1MiB.reset();
  auto res = Run(ctx.ctx);
  EXPECT_EQ(res.Checks.Recheck60s, "INCONCLUSIVE");
  for (std::string_view name : {"smallHttps", "body64KiB", "dnsTunnel", "egressV4", "dnsLeak", "recheck60s"}) {
    SCOPED_TRACE(std::string(name));
    EXPECT_EQ(*res.Checks.ByName(name), "INCONCLUSIVE");
    EXPECT_EQ(res.Why.at(std::string(name)), "cancelled");
  }
  EXPECT_EQ(res.Checks.Body1MiB, "NOT_TESTED");
  EXPECT_EQ(res.Verdict, "INCONCLUSIVE");
}

// The path moves during the wait: the re-check is not made, and every tested check ends
// inconclusive with the reason.
TEST_F(FullCarryLive, PathMovesBeforeTheRecheck) {
  r_.Sleep = [this](const base::Context&, base::Duration) {
    seam_.state.Epoch++;
    return base::Error();
  };
  auto res = Run();
  EXPECT_EQ(seam_.dialled.size(), 6u);
  for (std::string_view name : kCheckOrder) {
    SCOPED_TRACE(std::string(name));
    EXPECT_EQ(*res.Checks.ByName(name), "INCONCLUSIVE");
    EXPECT_EQ(res.Why.at(std::string(name)), "epoch");
  }
  EXPECT_EQ(res.Epoch, 3);  // the start state's
}

// nginx, a server we did not write, serves the exact bodies; its bare 204 carries no
// Content-Length, which the small check calls "framing".
TEST_F(FullCarryLive, NginxServesTheBodies) {
  if (!tlsclient::testing::Installed("nginx")) GTEST_SKIP() << "nginx not installed (Debian package nginx-light)";
  auto d = base::MkdirTemp("", "fullcarry-nginx-*");
  ASSERT_THAT(d, base::testing::IsOk());
  struct Gone {
    std::string p;
    ~Gone() { (void)base::RemoveAll(p); }
  } gone{*d};
  const std::string& p = *d;
  for (const char* sub : {"/tmp", "/www/v1/bytes"}) ASSERT_THAT(base::MkdirAll(p + sub, 0700), base::testing::IsOk());
  for (size_t n : {size_t{65536}, size_t{1048576}})
    ASSERT_THAT(base::WriteFile(p + "/www/v1/bytes/" + std::to_string(n), carryaccept::ExactBody(n), 0644),
                base::testing::IsOk());
  const int port = tlsclient::testing::FreePort();
  std::string conf = base::testing::ReadWholeFile(std::string(NUMIR_SOURCE_DIR) + "/tools/testcp/carry-nginx.conf.in");
  for (auto [from, to] : {std::pair<std::string, std::string>{"@DIR@", p}, {"@CERTS@", cp->dir},
                          {"@PORT@", std::to_string(port)}}) {
    for (size_t at; (at = conf.find(from)) != std::string::npos;) conf.replace(at, from.size(), to);
  }
  ASSERT_THAT(base::WriteFile(p + "/nginx.conf", conf, 0600), base::testing::IsOk());
  tlsclient::testing::Peer nginx({"nginx", "-p", p, "-c", p + "/nginx.conf"});
  auto up = tlsclient::testing::Connect(port);
  ASSERT_THAT(up, base::testing::IsOk()) << base::testing::ReadWholeFile(p + "/error.log");
  (void)up->Close();  // only a check that nginx listens

  const std::string at = "https://probe.example.net:" + std::to_string(port);
  r_.Spec.SmallHTTPS->URL = at + "/v1/small";
  r_.Spec.Body64KiB->URL = at + "/v1/bytes/65536";
  r_.Spec.Body1MiB->URL = at + "/v1/bytes/1048576";
  auto res = Run();
  EXPECT_EQ(res.Checks.Body64KiB, "PASS");
  EXPECT_EQ(res.Checks.Body1MiB, "PASS");
  EXPECT_EQ(res.Checks.SmallHTTPS, "INCONCLUSIVE");
  EXPECT_EQ(res.Why.at("smallHttps"), "framing");
  EXPECT_EQ(res.Checks.Recheck60s, "INCONCLUSIVE");
  EXPECT_EQ(res.Why.at("recheck60s"), "after");
  EXPECT_EQ(res.Verdict, "INCONCLUSIVE");
}

// Two dnsmasq between the run and the authoritative server: the tunnel's resolver forwards
// from the address the registry knows as the tunnel's, the system's from another. A system
// resolver that is the tunnel's passes; one that forwards outside leaks.
TEST_F(FullCarryLive, ResolversThroughDnsmasq) {
  if (!tlsclient::testing::Installed("dnsmasq")) GTEST_SKIP() << "dnsmasq not installed";
  auto start = [](const std::string& listen, const std::string& source) {
    const int port = tlsclient::testing::FreePort();
    std::vector<std::string> argv = {"dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv",
                                     "--no-hosts", "--cache-size=0", "--bind-interfaces", "--user=root",
                                     "--pid-file=", "--listen-address=" + listen, "--port=" + std::to_string(port)};
    for (const char* zone : {"leak.example.net", "example.net"})
      argv.push_back(std::string("--server=/") + zone + "/127.0.0.1#" + std::to_string(cp->dns) + "@" + source);
    return std::pair{std::make_unique<tlsclient::testing::Peer>(argv), listen + ":" + std::to_string(port)};
  };
  auto [tunnel_dns, tunnel_at] = start(kInside, kInside);
  auto [system_dns, system_at] = start("127.0.0.4", "127.0.0.1");
  // Wait until both answer.
  for (const std::string& at : {tunnel_at, system_at}) {
    bool up = false;
    for (int i = 0; i < 100 && !up; ++i) {
      up = bool(Ask(base::Background(), "127.0.0.1", at, "check.example.net", 1));
      if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(up) << "dnsmasq at " << at << " does not answer";
  }
  struct Case {
    std::string system_resolver;
    std::string leak, why;
  };
  for (const Case& c : {Case{tunnel_at, "PASS", ""}, Case{system_at, "LEAK", "leak"}}) {
    SCOPED_TRACE(c.system_resolver);
    SetUp();
    seam_.tunnel_resolver = tunnel_at;
    seam_.system_resolver = c.system_resolver;
    r_.Spec.Body1MiB.reset();
    auto res = Run();
    EXPECT_EQ(res.Checks.DNSTunnel, "PASS");
    EXPECT_EQ(res.Checks.DNSLeak, c.leak);
    EXPECT_EQ(res.Why.contains("dnsLeak") ? res.Why.at("dnsLeak") : "", c.why);
  }
}

// Runs a shell command; whether it exited 0, and what it printed.
std::pair<bool, std::string> Sh(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return {false, ""};
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  return {::pclose(p) == 0, out};
}

// Two namespaces made by the test: "app", the machine an ordinary application runs on, whose
// IPv6 underlay leads over a veth to "far", a router. From app: far's own address answers
// (a listener, or a refusing closed port); 2001:db8:99::/64 has no route, 2001:db8:98::/64 is
// refused by local policy, and far silently drops 2001:db8:97::/64.
class Netns {
 public:
  Netns() : app_("fc-app-" + std::to_string(::getpid())), far_("fc-far-" + std::to_string(::getpid())) {}
  ~Netns() {
    for (int fd : {app_fd_, far_fd_})
      if (fd >= 0) ::close(fd);
    for (const auto& n : {app_, far_}) (void)Sh("ip netns del " + n);
  }
  std::string Make() {
    if (::geteuid() != 0) return "needs root to make network namespaces";
    if (!Sh("ip netns list").first) return "ip netns is not available";
    const std::string a = "ip -n " + app_ + " ", f = "ip -n " + far_ + " ";
    const std::vector<std::string> steps = {
        "ip netns add " + app_,
        "ip netns add " + far_,
        a + "link set lo up",
        f + "link set lo up",
        "ip link add fca0 netns " + app_ + " type veth peer name fcf0 netns " + far_,
        a + "link set fca0 up",
        f + "link set fcf0 up",
        a + "addr add 2001:db8:77::2/64 dev fca0 nodad",
        f + "addr add 2001:db8:77::1/64 dev fcf0 nodad",
        a + "-6 route add default via 2001:db8:77::1",
        a + "-6 route add unreachable 2001:db8:99::/64",
        a + "-6 route add prohibit 2001:db8:98::/64",
        "ip netns exec " + far_ + " sysctl -qw net.ipv6.conf.all.forwarding=1",
        f + "-6 route add blackhole 2001:db8:97::/64",
    };
    for (const auto& step : steps) {
      auto [ok, out] = Sh(step);
      if (!ok) return step + " failed: " + out;
    }
    app_fd_ = ::open(("/run/netns/" + app_).c_str(), O_RDONLY | O_CLOEXEC);
    far_fd_ = ::open(("/run/netns/" + far_).c_str(), O_RDONLY | O_CLOEXEC);
    if (app_fd_ < 0 || far_fd_ < 0) return "cannot open the namespaces";
    return "";
  }
  // Runs fn on a thread of its own inside the namespace; sockets it makes stay there.
  template <class F>
  auto In(bool app, F fn) {
    decltype(fn()) out = base::Fail(base::NewError("setns failed"));
    std::thread t([&] {
      if (::setns(app ? app_fd_ : far_fd_, CLONE_NEWNET) == 0) out = fn();
    });
    t.join();
    return out;
  }

 private:
  std::string app_, far_;
  int app_fd_ = -1, far_fd_ = -1;
};

// Only DialUnbound is reached: the spec names the IPv6 egress alone. The seam gives up on a
// silent dial after a second, as a platform would after its own connect time-out.
struct NetnsSeam : Seam {
  Netns* ns = nullptr;
  fullcarry::State state;
  base::Result<base::Conn> DialTunnel(const base::Context&, std::string_view, std::string_view) override {
    return base::Fail(base::NewError("no tunnel here"));
  }
  base::Result<base::Conn> DialUnbound(const base::Context& ctx, std::string_view network,
                                       std::string_view address) override {
    auto capped = base::WithTimeout(ctx, base::Second);
    auto c = ns->In(true, [&] { return base::Dial(capped.ctx, network, address); });
    capped.cancel();
    return c;
  }
  base::Status ResolveSystem(const base::Context&, std::string_view) override {
    return base::Fail(base::NewError("no resolver here"));
  }
  base::Result<std::vector<base::IPAddr>> ResolveTunnel(const base::Context&, std::string_view) override {
    return base::Fail(base::NewError("no resolver here"));
  }
  fullcarry::State State() override { return state; }
};

// The unbound IPv6 dial of a tunnel without IPv6, one row per way it ends: an answer from
// beyond the machine (a connection, a refusal) is a leak; no route, local policy and
// silence are a cut-off while the tunnel owns the IPv6 default, else the underlay decides.
TEST(FullCarryNetns, UnboundDialOutcomes) {
  Netns ns;
  if (std::string why = ns.Make(); !why.empty()) GTEST_SKIP() << why;
  auto l = ns.In(false, [] { return base::Listen("tcp6", "[2001:db8:77::1]:0"); });
  ASSERT_THAT(l, base::testing::IsOk());
  const std::string open_at = "[2001:db8:77::1]:" + std::to_string(l->Addr().Port());
  struct Case {
    const char* name;
    std::string at;
    bool owns_default;
    std::string verdict, why;
  };
  const std::vector<Case> cases = {
      {"listener", open_at, true, "LEAK", "leak"},
      {"closed port", "[2001:db8:77::1]:9", true, "LEAK", "leak"},
      {"no route", "[2001:db8:99::1]:443", true, "CUT_OFF", ""},
      {"local policy", "[2001:db8:98::1]:443", true, "CUT_OFF", ""},
      {"silent drop", "[2001:db8:97::1]:443", true, "CUT_OFF", ""},
      {"no route, default not owned", "[2001:db8:99::1]:443", false, "INCONCLUSIVE", "underlay"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NetnsSeam seam;
    seam.ns = &ns;
    seam.state.Rung.DoorID = "door-a";
    seam.state.VPNOwnsIPv6Default = c.owns_default;
    Runner r;
    r.Spec.Version = 1;
    r.Spec.EgressV6 = EP("https://v6.example.net/v1/egress", "trace");
    r.Spec.EgressV6->Addr = c.at;
    r.Seam = &seam;
    auto res = r.Run(base::Background(), "ns-1");
    ASSERT_THAT(res, base::testing::IsOk());
    EXPECT_EQ(res->Checks.EgressV6, c.verdict);
    EXPECT_EQ(res->Why.contains("egressV6") ? res->Why.at("egressV6") : "", c.why);
  }
}

}  // namespace run_host_test
}  // namespace numir::fullcarry
