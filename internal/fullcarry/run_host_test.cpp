// The full-carry runs against tools/testcp started by the suite, plus nginx serving the
// bodies, two dnsmasq as the resolvers, and the unbound IPv6 dial over test-made namespaces.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "internal/fullcarry/run_live_test.h"
#include "internal/tlsclient/peer_host_test.h"

namespace numir::fullcarry {
namespace run_live_test {

struct SpawnedControlPlane : ControlPlane {
  std::unique_ptr<tlsclient::testing::Peer> peer;
  ~SpawnedControlPlane() override {
    peer.reset();
    if (!dir.empty()) (void)base::RemoveAll(dir);
  }
};

std::unique_ptr<ControlPlane> StartControlPlane() {
  auto c = std::make_unique<SpawnedControlPlane>();
  auto d = base::MkdirTemp("", "fullcarry-*");
  if (!d) {
    c->why = "no temporary directory";
    return c;
  }
  c->dir = *d;
  const std::string port_file = base::Join(c->dir, "ports.json");
  c->peer = std::make_unique<tlsclient::testing::Peer>(std::vector<std::string>{
      "python3", std::string(NUMIR_SOURCE_DIR) + "/tools/testcp/serve.py", "--dir", c->dir, "--port-file", port_file,
      "--carry"});
  for (int i = 0; i < 300; i++) {
    if (auto text = base::ReadFile(port_file); text && c->Load(*text)) return c;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  c->why = "tools/testcp did not start (needs python3 and python3-cryptography)";
  return c;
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
  std::string conf = base::testing::ReadWholeFile(std::string(NUMIR_SOURCE_DIR) + "/tools/testcp/carry-nginx.conf.in");
  for (size_t at; (at = conf.find("@CERTS@")) != std::string::npos;) conf.replace(at, 7, cp->dir);
  auto nginx = tlsclient::testing::StartNginx(p, conf);
  ASSERT_TRUE(nginx.peer) << base::testing::ReadWholeFile(p + "/error.log");
  const int port = nginx.port;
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

// Namespaces made by the test: "tun", the tunnel's side, and "app", the machine an ordinary
// application runs on, whose IPv6 underlay leads over a veth to "far", a router. From app: far's own address answers
// (a listener, or a refusing closed port); 2001:db8:99::/64 has no route, 2001:db8:98::/64 is
// refused by local policy, and far silently drops 2001:db8:97::/64.
class Netns {
 public:
  enum Side { kApp, kFar, kTun };
  Netns()
      : app_("fc-app-" + std::to_string(::getpid())),
        far_("fc-far-" + std::to_string(::getpid())),
        tun_("fc-tun-" + std::to_string(::getpid())) {}
  ~Netns() {
    for (int fd : {app_fd_, far_fd_, tun_fd_})
      if (fd >= 0) ::close(fd);
    for (const auto& n : {app_, far_, tun_}) (void)Sh("ip netns del " + n);
  }
  std::string Make() {
    if (::geteuid() != 0) return "needs root to make network namespaces";
    if (!Sh("ip netns list").first) return "ip netns is not available";
    const std::string a = "ip -n " + app_ + " ", f = "ip -n " + far_ + " ";
    const std::vector<std::string> steps = {
        "ip netns add " + app_,
        "ip netns add " + far_,
        "ip netns add " + tun_,
        "ip -n " + tun_ + " link set lo up",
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
    tun_fd_ = ::open(("/run/netns/" + tun_).c_str(), O_RDONLY | O_CLOEXEC);
    if (app_fd_ < 0 || far_fd_ < 0 || tun_fd_ < 0) return "cannot open the namespaces";
    return "";
  }
  // Runs fn on a thread of its own inside the namespace; sockets it makes stay there.
  template <class F>
  auto In(Side side, F fn) {
    decltype(fn()) out = base::Fail(base::NewError("setns failed"));
    const int fd = side == kApp ? app_fd_ : side == kFar ? far_fd_ : tun_fd_;
    std::thread t([&] {
      if (::setns(fd, CLONE_NEWNET) == 0) out = fn();
    });
    t.join();
    return out;
  }
  // The command run inside the tunnel's namespace.
  std::vector<std::string> InTunnel(std::vector<std::string> argv) const {
    argv.insert(argv.begin(), {"ip", "netns", "exec", tun_});
    return argv;
  }

 private:
  std::string app_, far_, tun_;
  int app_fd_ = -1, far_fd_ = -1, tun_fd_ = -1;
};

// Only DialUnbound is reached: the suite's record names the IPv6 egress alone. The seam gives up on a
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
    auto c = ns->In(Netns::kApp, [&] { return base::Dial(capped.ctx, network, address); });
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
  auto l = ns.In(Netns::kFar, [] { return base::Listen("tcp6", "[2001:db8:77::1]:0"); });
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

// The tunnel's side is a namespace of its own holding the far servers (testcp on its
// loopback); the unbound IPv6 dial leaves the machine's namespace into a router that drops
// it. A tunnel without IPv6 that owns the IPv6 default is cut off, and the suite passes.
TEST(FullCarryNetns, WholeRunAcrossNamespaces) {
  Netns ns;
  if (std::string why = ns.Make(); !why.empty()) GTEST_SKIP() << why;
  auto d = base::MkdirTemp("", "fullcarry-tun-*");
  ASSERT_THAT(d, base::testing::IsOk());
  ControlPlane far;
  far.dir = *d;
  struct Gone {
    std::string p;
    ~Gone() { (void)base::RemoveAll(p); }
  } gone{*d};
  const std::string port_file = base::Join(far.dir, "ports.json");
  tlsclient::testing::Peer testcp(ns.InTunnel({"python3", std::string(NUMIR_SOURCE_DIR) + "/tools/testcp/serve.py",
                                               "--dir", far.dir, "--port-file", port_file, "--carry"}));
  bool up = false;
  for (int i = 0; i < 300 && !up; i++) {
    if (auto text = base::ReadFile(port_file); text && far.Load(*text)) up = true;
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!up) GTEST_SKIP() << "tools/testcp did not start in the namespace (needs python3 and python3-cryptography)";

  struct TunSeam : Seam {
    Netns* ns;
    const ControlPlane* far;
    std::vector<std::string> unbound;
    base::Result<base::Conn> DialTunnel(const base::Context& ctx, std::string_view network,
                                        std::string_view address) override {
      return ns->In(Netns::kTun, [&] { return base::Dial(ctx, network, address); });
    }
    base::Result<base::Conn> DialUnbound(const base::Context& ctx, std::string_view network,
                                         std::string_view address) override {
      unbound.push_back(std::string(address));
      auto capped = base::WithTimeout(ctx, base::Second);
      auto c = ns->In(Netns::kApp, [&] { return base::Dial(capped.ctx, network, address); });
      capped.cancel();
      return c;
    }
    // Tunnel-only DNS: the system's resolver is the tunnel's.
    base::Status ResolveSystem(const base::Context& ctx, std::string_view name) override {
      NUMIR_TRY(auto addrs, ResolveTunnel(ctx, name));
      (void)addrs;
      return {};
    }
    base::Result<std::vector<base::IPAddr>> ResolveTunnel(const base::Context& ctx, std::string_view name) override {
      const std::string at = "127.0.0.1:" + std::to_string(far->dns_inside);
      return ns->In(Netns::kTun, [&] { return Ask(ctx, "127.0.0.1", at, name, 1); });
    }
    fullcarry::State State() override {
      fullcarry::State s;
      s.Epoch = 9;
      s.Rung = {"door-lo", "awg", 0, "plan"};
      s.TunnelIPv6 = false;
      s.VPNOwnsIPv6Default = true;
      s.DNSMode = "tunnel-only";
      s.DNSServers = {"10.8.0.1"};
      return s;
    }
  } seam;
  seam.ns = &ns;
  seam.far = &far;
  auto roots = std::make_shared<tlsclient::RootPool>();
  ASSERT_THAT(roots->AddPEM(far.ca), base::testing::IsOk());
  base::ManualClock clock;
  Runner r;
  r.Spec = SuiteOf(far);
  r.Spec.EgressV6->Addr = "[2001:db8:97::1]:443";
  r.Seam = &seam;
  r.Roots = roots;
  r.Now = [&] { return clock.Now(); };
  r.Sleep = [](const base::Context&, base::Duration) { return base::Error(); };
  auto res = r.Run(base::Background(), "ns-2");
  ASSERT_THAT(res, base::testing::IsOk());
  EXPECT_THAT(seam.unbound, ElementsAre("[2001:db8:97::1]:443"));
  for (std::string_view name : kCheckOrder) {
    SCOPED_TRACE(std::string(name));
    EXPECT_EQ(*res->Checks.ByName(name), name == "egressV6" ? "CUT_OFF" : "PASS") << res->Marshal();
  }
  EXPECT_TRUE(res->Why.empty());
  EXPECT_EQ(res->Verdict, "PASS");
}

}  // namespace run_live_test
}  // namespace numir::fullcarry
