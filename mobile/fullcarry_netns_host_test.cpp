// The full-carry run through our tunnel on a Linux TUN to Debian's wireguard-go, each side in
// a network namespace the test makes. The client's main table sends everything by the
// underlay; only a policy rule sends what leaves from the tunnel's address into the TUN, as
// Windows' strong-host model routes a socket bound to the tunnel's address. The node forwards
// what comes out of its tunnel to tools/testcp's full-carry targets on its own loopback.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <thread>

#include "internal/base/json.h"
#include "internal/base/os.h"
#include "internal/carryaccept/carryaccept.h"
#include "internal/fullcarry/run.h"
#include "internal/tlsclient/peer_host_test.h"
#include "mobile/carryrun.h"
#include "mobile/tunnel.h"

namespace numir::mobile {
namespace fullcarry_netns_host_test {

namespace tt = tlsclient::testing;

bool Shell(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

std::string Out(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[256];
  for (size_t n; (n = ::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  ::pclose(f);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

constexpr const char* kTunnelAddr = "10.9.0.7";
constexpr const char* kNodeInner = "10.9.0.1";
constexpr const char* kNodeUnderlay = "172.31.2.1";

class NullLog : public Logger {
 public:
  void Log(const std::string&) override {}
};

// The client's side of the platform: the committed path is the awg door to the node, the
// tunnel's resolver is the node's, and the system resolver asks it through the tunnel too.
// The tunnel carries IPv4 only and owns the IPv6 default: the client has no IPv6 at all.
class LinuxPlatform : public WindowsFullCarryPlatform {
 public:
  explicit LinuxPlatform(std::string resolver) : resolver_(std::move(resolver)) {}
  PathAnswer Path() override { return {{7, 1, "d"}, {"door-lo", "awg", 0, "plan"}, true}; }
  std::string ResolveSystem(std::string_view name) override {
    mobileSeam s;
    s.local = [this](bool v6) { return TunnelAddr(v6); };
    auto to = resolverAddr(resolver_);
    auto got = s.ask(base::Background(), *to, name, 1);
    return got && !got->empty() ? "" : "no answer";
  }
  std::string RouteOrdinary(bool, std::string_view) override { return ""; }
  std::string StateJSON() override {
    return R"({"epoch":1,"tunnelIpv6":false,"vpnOwnsIpv6Default":true,"rungAddrs":[")" + std::string(kNodeUnderlay) +
           R"("],"resolvers":[")" + resolver_ + R"("]})";
  }
  std::pair<base::IPAddr, bool> TunnelAddr(bool ipv6) override {
    if (ipv6) return {base::IPAddr(), false};
    return {*base::ParseAddr(kTunnelAddr), true};
  }

 private:
  std::string resolver_;
};

class FullCarryNamespaces : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    for (const char* tool : {"wireguard-go", "wg", "ip", "python3", "nft"})
      if (!tt::Installed(tool)) GTEST_SKIP() << tool << " is not installed";
    const std::string id = std::to_string(::getpid());
    cl_ = "numir-mfc-" + id, node_ = "numir-mfn-" + id;
    for (const auto& n : {cl_, node_}) {
      if (!Shell("ip netns add " + n)) GTEST_SKIP() << "ip netns add fails here";
      made_.push_back(n);
    }
    if (!Shell("ip netns exec " + cl_ + " true")) GTEST_SKIP() << "ip netns exec does not work here";
    if (!Shell("ip netns exec " + node_ + " nft add table ip probe"))
      GTEST_SKIP() << "nftables does not work in a namespace here";
    auto in = [](const std::string& n, const std::string& cmd) { return Shell("ip -n " + n + " " + cmd); };
    for (const auto& n : {cl_, node_}) {
      ASSERT_TRUE(Shell("ip netns exec " + n +
                        " sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1"));
      ASSERT_TRUE(in(n, "link set lo up"));
    }
    ASSERT_TRUE(in(cl_, "link add vc0 type veth peer name vn0"));
    ASSERT_TRUE(in(cl_, "link set vn0 netns " + node_));
    ASSERT_TRUE(in(cl_, "addr add 172.31.2.2/24 dev vc0") && in(cl_, "link set vc0 up"));
    ASSERT_TRUE(in(node_, std::string("addr add ") + kNodeUnderlay + "/24 dev vn0") && in(node_, "link set vn0 up"));
    ASSERT_TRUE(in(cl_, std::string("route add default via ") + kNodeUnderlay));
    dir_ = Out("mktemp -d /tmp/mobile-fullcarry-XXXXXX");
    ASSERT_FALSE(dir_.empty());

    // The node: wireguard-go, its tunnel address, and its tunnel's traffic forwarded to its
    // own loopback, where the targets listen; their answers see the asker as 127.0.0.1.
    wg_if_ = "wgfc" + std::to_string(::getpid() % 100000);
    const std::string node_key = Out("wg genkey");
    client_key_ = Out("wg genkey");
    client_pub_ = Out("echo " + client_key_ + " | wg pubkey");
    node_pub_ = Out("echo " + node_key + " | wg pubkey");
    ASSERT_TRUE(base::WriteFile(dir_ + "/node.key", node_key + "\n", 0600));
    wg_ = std::make_unique<tt::Peer>(std::vector<std::string>{"ip", "netns", "exec", node_, "wireguard-go", "-f", wg_if_});
    const std::string x = "ip netns exec " + node_ + " ";
    bool up = false;
    for (int i = 0; i < 100 && !up; ++i) {
      up = Shell(x + "wg show " + wg_if_);
      if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(up) << "wireguard-go did not come up";
    ASSERT_TRUE(Shell(x + "wg set " + wg_if_ + " listen-port 51820 private-key " + dir_ + "/node.key"));
    ASSERT_TRUE(in(node_, std::string("addr add ") + kNodeInner + "/24 dev " + wg_if_) &&
                in(node_, "link set " + wg_if_ + " up"));
    ASSERT_TRUE(Shell(x + "sysctl -qw net.ipv4.conf.all.route_localnet=1 net.ipv4.conf." + wg_if_ +
                      ".route_localnet=1"));
    const std::string rules = "table ip probe {\n"
                              " chain pre { type nat hook prerouting priority -100; iifname \"" +
                              wg_if_ + "\" ip daddr " + kNodeInner +
                              " dnat to 127.0.0.1; }\n"
                              " chain in { type nat hook input priority 100; iifname \"" +
                              wg_if_ + "\" snat to 127.0.0.1; }\n}\n";
    ASSERT_TRUE(base::WriteFile(dir_ + "/rules.nft", rules, 0600));
    ASSERT_TRUE(Shell(x + "nft -f " + dir_ + "/rules.nft")) << rules;

    // The targets; their port file appears once every listener is bound.
    ASSERT_TRUE(base::MkdirAll(dir_ + "/cp", 0700));
    testcp_ = std::make_unique<tt::Peer>(std::vector<std::string>{
        "ip", "netns", "exec", node_, "python3", std::string(NUMIR_SOURCE_DIR) + "/tools/testcp/serve.py", "--carry",
        "--carry-answer", kNodeInner, "--dir", dir_ + "/cp", "--port-file", dir_ + "/ports.json"});
    std::optional<std::string> ports;
    for (int i = 0; i < 400 && !ports; ++i) {
      if (auto r = base::ReadFile(dir_ + "/ports.json")) ports = *r;
      else std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ASSERT_TRUE(ports) << "the targets did not start";
    auto v = base::json::Parse(*ports);
    ASSERT_TRUE(v);
    const base::json::Value* c = v->Find("carry");
    ASSERT_TRUE(c && c->Find("ca") && c->Find("ports") && c->Find("dnsInside"));
    ca_ = c->Find("ca")->text();
    port_ = std::to_string(c->Find("ports")->Find("carry")->Int64().value_or(0));
    dns_inside_ = std::to_string(c->Find("dnsInside")->Int64().value_or(0));

    // The client: a TUN with only the tunnel's address, and the strong-host rule.
    tun_if_ = "tunfc" + std::to_string(::getpid() % 100000);
    ASSERT_TRUE(in(cl_, "tuntap add mode tun name " + tun_if_));
    ASSERT_TRUE(in(cl_, std::string("addr add ") + kTunnelAddr + "/32 dev " + tun_if_) &&
                in(cl_, "link set " + tun_if_ + " up"));
    ASSERT_TRUE(in(cl_, std::string("rule add from ") + kTunnelAddr + " lookup 77 pref 100"));
    ASSERT_TRUE(in(cl_, "route add default dev " + tun_if_ + " table 77"));
  }
  void TearDown() override {
    testcp_.reset();
    wg_.reset();
    if (!wg_if_.empty()) Shell("rm -f /var/run/wireguard/" + wg_if_ + ".sock");
    for (const auto& n : made_) Shell("ip netns del " + n);
    if (!dir_.empty()) Shell("rm -rf " + dir_);
  }

  // The node's peer: the enrolled tunnel key, or another one.
  void TellNode(const std::string& key) {
    ASSERT_TRUE(Shell("ip netns exec " + node_ + " wg set " + wg_if_ + " peer " + key + " allowed-ips " + kTunnelAddr +
                      "/32"));
  }
  void ForgetPeers() {
    for (const std::string& k : {client_pub_, other_pub_})
      if (!k.empty()) Shell("ip netns exec " + node_ + " wg set " + wg_if_ + " peer " + k + " remove");
  }
  int64_t NodeSent() {
    // "<peer>\t<received>\t<sent>" per peer.
    std::string t = Out("ip netns exec " + node_ + " wg show " + wg_if_ + " transfer");
    int64_t sum = 0;
    for (size_t at = 0; at < t.size();) {
      size_t end = t.find('\n', at);
      if (end == std::string::npos) end = t.size();
      std::string line = t.substr(at, end - at);
      size_t a = line.find('\t'), b = a == std::string::npos ? a : line.find('\t', a + 1);
      if (b != std::string::npos) sum += std::atoll(line.substr(b + 1).c_str());
      at = end + 1;
    }
    return sum;
  }

  // In a child that joined the client's namespace: our tunnel on the TUN to the node, then
  // the run through the platform seam. Answers "name=verdict" lines, or "error: ...".
  std::string RunInClient() {
    int p[2];
    EXPECT_EQ(::pipe(p), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(p[0]);
      int fd = ::open(("/var/run/netns/" + cl_).c_str(), O_RDONLY);
      if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) ::_exit(3);
      std::string out = CarryRun();
      (void)!::write(p[1], out.data(), out.size());
      ::_exit(0);
    }
    ::close(p[1]);
    std::string text;
    char buf[512];
    for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
    ::close(p[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child in the client's namespace failed";
    return text;
  }
  std::string CarryRun() {
    auto t = NewTunnel(tun_if_, std::make_shared<NullLog>());
    if (auto st = t->StartNamed(tun_if_, 1420); !st) return "error: start: " + st.error().message();
    const std::string cfg = R"({"privateKey":")" + client_key_ + R"(","listenPort":51830,"peers":[{"publicKey":")" +
                            node_pub_ + R"(","allowedIPs":["0.0.0.0/0"],"endpoint":")" + kNodeUnderlay +
                            R"(:51820","keepalive":1}]})";
    if (auto st = t->ApplyJSON(cfg); !st) return "error: apply: " + st.error().message();

    auto platform = std::make_shared<LinuxPlatform>(std::string(kNodeInner) + ":" + dns_inside_);
    mobileSeam seam;
    seam.p = std::make_shared<winPlatformSeam>(platform);
    std::tie(seam.doc, seam.rung) = std::pair{platform->Path().doc, platform->Path().rung};
    seam.dns = [] { return std::pair{std::string("tunnel-only"), std::vector<std::string>{kNodeInner}}; };
    seam.local = [platform](bool v6) { return platform->TunnelAddr(v6); };

    fullcarry::Runner r;
    r.Spec = Suite();
    r.Seam = &seam;
    auto roots = std::make_shared<tlsclient::RootPool>();
    if (auto st = roots->AddPEM(ca_); !st) return "error: ca: " + st.error().message();
    r.Roots = roots;
    r.Sleep = [](const base::Context&, base::Duration) { return base::Error(); };  // no 60 s wait
    r.ExchangeTimeout = 3 * base::Second;
    auto ctx = base::WithTimeout(base::Background(), 50 * base::Second);
    auto res = r.Run(ctx.ctx, "netns-1");
    ctx.cancel();
    (void)t->Stop();
    if (!res) return "error: run: " + res.error().message();
    std::string out;
    for (std::string_view name : fullcarry::kCheckOrder)
      out += std::string(name) + "=" + *res->Checks.ByName(name) + "\n";
    return out + "verdict=" + res->Verdict + "\n";
  }
  fullcarry::Spec Suite() const {
    auto ep = [](std::string url, std::string kind) {
      fullcarry::Endpoint e;
      e.URL = std::move(url);
      e.Kind = std::move(kind);
      return e;
    };
    const std::string p = port_;
    fullcarry::Spec s;
    s.Version = 1;
    s.Status = "DEPLOYED";
    s.SmallHTTPS = ep("https://probe.example.net:" + p + "/v1/small", "small");
    s.Body64KiB = ep("https://probe.example.net:" + p + "/v1/bytes/65536", "exact_bytes");
    s.Body64KiB->Bytes = 65536;
    s.Body64KiB->SHA256 = carryaccept::Body64KiBDigest();
    s.Body64KiB->ContentType = "application/octet-stream";
    s.Body1MiB = ep("https://probe.example.net:" + p + "/v1/bytes/1048576", "exact_bytes");
    s.Body1MiB->Bytes = 1048576;
    s.Body1MiB->SHA256 = carryaccept::Body1MiBDigest();
    s.Body1MiB->ContentType = "application/octet-stream";
    s.DNSName = "check.example.net";
    s.EgressV4 = ep("https://v4.example.net:" + p + "/v1/egress", "trace");
    s.EgressV6 = ep("https://v6.example.net:" + p + "/v1/egress", "trace");
    s.EgressRegistry = "egressreg:0123456789abcdef";
    s.DNSLeak = fullcarry::LeakSpec{"leak.example.net", ep("https://leak.example.net:" + p + "/v1/leak", "json")};
    s.DNSRegistry = "dnsreg:0123456789abcdef";
    s.RecheckAfterMs = 60000;
    return s;
  }
  static std::map<std::string, std::string> Verdicts(const std::string& text) {
    std::map<std::string, std::string> out;
    for (size_t at = 0; at < text.size();) {
      size_t end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(at, end - at);
      if (size_t eq = line.find('='); eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
      at = end + 1;
    }
    return out;
  }

  std::string cl_, node_, wg_if_, tun_if_, dir_, client_key_, client_pub_, node_pub_, other_pub_;
  std::string ca_, port_, dns_inside_;
  std::vector<std::string> made_;
  std::unique_ptr<tt::Peer> wg_, testcp_;
};

// The run carries the exchanges, the 1 MiB body and the tunnel's DNS only when the node knows
// the enrolled key; with another key on the node nothing gets through and they fail.
TEST_F(FullCarryNamespaces, TheRunCarriesThroughTheTunnelOnlyWhenTheNodeKnowsTheKey) {
  other_pub_ = Out("wg genkey | wg pubkey");
  struct Case {
    const char* name;
    bool told;
  } cases[] = {{"the node knows the enrolled key", true}, {"the node knows another key", false}};
  const char* carried[] = {"smallHttps", "body64KiB", "body1MiB", "dnsTunnel", "egressV4"};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ForgetPeers();
    TellNode(tc.told ? client_pub_ : other_pub_);
    const int64_t before = NodeSent();
    const std::string text = RunInClient();
    std::printf("%s:\n%s", tc.name, text.c_str());
    ASSERT_EQ(text.find("error:"), std::string::npos) << text;
    auto v = Verdicts(text);
    for (const char* name : carried) {
      if (tc.told) EXPECT_EQ(v[name], "PASS") << name;
      else EXPECT_NE(v[name], "PASS") << name;
    }
    const int64_t got = NodeSent() - before;
    if (tc.told) {
      EXPECT_EQ(v["verdict"], "PASS") << text;
      EXPECT_GT(got, 1048576) << "the body came back through the node's tunnel";
    } else {
      EXPECT_NE(v["verdict"], "PASS");
      EXPECT_EQ(got, 0) << "the node took traffic from a peer it does not know";
    }
  }
}

}  // namespace fullcarry_netns_host_test
}  // namespace numir::mobile
