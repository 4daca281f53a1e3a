// The full-carry run through our tunnel on a Linux TUN to Debian's wireguard-go, each side in
// a network namespace the test makes. The client's main table sends everything by the
// underlay; only a policy rule sends what leaves from the tunnel's address into the TUN, as
// Windows' strong-host model routes a socket bound to the tunnel's address. The node forwards
// what comes out of its tunnel to tools/testcp's full-carry targets on its own loopback, and
// what reaches it over the underlay by TCP to the same plane's configuration doors: the
// client enrols there, syncs a profile that names the node, and asks them for the signed
// acceptance whose suite names those targets.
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

#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/base/os.h"
#include "internal/door/door.h"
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
  LinuxPlatform(std::string resolver, fullcarry::Doc doc) : resolver_(std::move(resolver)), doc_(std::move(doc)) {}
  // The egress registry of the targets knows this door.
  PathAnswer Path() override { return {doc_, {"door-lo", "awg", 0, "plan"}, true}; }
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
  fullcarry::Doc doc_;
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
    // The configuration doors listen on the node's loopback too: TCP over the underlay goes there.
    const std::string rules = "table ip probe {\n"
                              " chain pre { type nat hook prerouting priority -100; iifname \"" +
                              wg_if_ + "\" ip daddr " + kNodeInner +
                              " dnat to 127.0.0.1; iifname \"vn0\" ip daddr " + kNodeUnderlay +
                              " meta l4proto tcp dnat to 127.0.0.1; }\n"
                              " chain in { type nat hook input priority 100; iifname \"" +
                              wg_if_ + "\" snat to 127.0.0.1; iifname \"vn0\" meta l4proto tcp snat to 127.0.0.1; }\n}\n";
    ASSERT_TRUE(base::WriteFile(dir_ + "/rules.nft", rules, 0600));
    ASSERT_TRUE(Shell(x + "nft -f " + dir_ + "/rules.nft")) << rules;

    // The targets and the configuration doors; their port file appears once every listener
    // is bound. The doors mint from a template written below, before the first fetch.
    ASSERT_TRUE(base::MkdirAll(dir_ + "/cp", 0700));
    testcp_ = std::make_unique<tt::Peer>(std::vector<std::string>{
        "ip", "netns", "exec", node_, "python3", std::string(NUMIR_SOURCE_DIR) + "/tools/testcp/serve.py", "--carry",
        "--carry-answer", kNodeInner, "--sync-accept", "--sync-template", dir_ + "/template.json", "--dir",
        dir_ + "/cp", "--port-file", dir_ + "/ports.json"});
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
    dns_inside_ = std::to_string(c->Find("dnsInside")->Int64().value_or(0));
    // The profile names the node's resolver without a port: 53 on the node is the targets' DNS.
    ASSERT_TRUE(Shell(x + "nft insert rule ip probe pre iifname " + wg_if_ + " ip daddr " + kNodeInner +
                      " udp dport 53 dnat to 127.0.0.1:" + dns_inside_));
    ASSERT_TRUE(v->Find("syncBundle") && v->Find("ports")->Find("sync-1"));
    pin_ = v->Find("pin")->text();
    for (const char* name : {"sync-0", "sync-1"}) sync_ports_.push_back(v->Find("ports")->Find(name)->Int64().value_or(0));
    trust_ = base::json::Write(*v->Find("syncBundle")->Find("trust"));
    if (const base::json::Value* f = v->Find("syncBundle")->Find("fleetTrust")) fleet_trust_ = base::json::Write(*f);

    // The profile the doors mint: one plain awg rung to the node over the underlay, the
    // tunnel's address, and the node's resolver through the tunnel.
    const std::string script =
        "import json, sys\n"
        "doc = json.load(open(sys.argv[1]))\n"
        "plain = {'jc': 0, 'jmin': 0, 'jmax': 0, 's1': 0, 's2': 0, 'h1': 1, 'h2': 2, 'h3': 3, 'h4': 4, 'keepalive': 25}\n"
        "doc['transports'] = [{'id': 'awg-netns', 'kind': 'awg', 'order': 0, 'schemaVersion': 2, 'required': True,\n"
        "    'requiredCapabilities': ['awg.v2'], 'ingress': {'family': 'v4', 'addr': sys.argv[3], 'port': 51820},\n"
        "    'engine': plain}]\n"
        "doc['serverIdentity'] = {'publicKey': sys.argv[4], 'keyVersion': 1, 'nodeId': 'node-netns-1'}\n"
        "doc['clientIdentity']['addresses'] = [sys.argv[5] + '/32']\n"
        "doc['dns'] = {'mode': 'tunnel-only', 'servers': [sys.argv[6]]}\n"
        "doc['minViableLadder'] = 1\n"
        "json.dump(doc, open(sys.argv[2] + '.tmp', 'w'), indent=2)\n";
    ASSERT_TRUE(base::WriteFile(dir_ + "/template.py", script, 0600));
    ASSERT_TRUE(Shell("python3 " + dir_ + "/template.py " + NUMIR_SOURCE_DIR + "/internal/clientgen/testdata/valid.json " +
                      dir_ + "/template.json " + kNodeUnderlay + " " + node_pub_ + " " + kTunnelAddr + " " + kNodeInner) &&
                Shell("mv " + dir_ + "/template.json.tmp " + dir_ + "/template.json"));

    // The client: a TUN whose address the profile gives, and the strong-host table.
    tun_if_ = "tunfc" + std::to_string(::getpid() % 100000);
    ASSERT_TRUE(in(cl_, "tuntap add mode tun name " + tun_if_));
    ASSERT_TRUE(in(cl_, "link set " + tun_if_ + " up"));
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

  // fn in a child that joined the client's namespace; its answer text, or "error: ...".
  std::string InClient(const std::function<std::string()>& fn) {
    int p[2];
    EXPECT_EQ(::pipe(p), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(p[0]);
      int fd = ::open(("/var/run/netns/" + cl_).c_str(), O_RDONLY);
      if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) ::_exit(3);
      ::setenv("NUMIR_BOOTSTRAP", (dir_ + "/bundle.json").c_str(), 1);
      std::string out = fn();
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

  // The state directory holds the plane's two configuration doors on the node's underlay
  // address; the bundle carries the plane's trust stores and names a door never reached.
  void HoldDoors() {
    const std::string bundle =
        R"({"doors":[{"id":"doc-door","roles":["issuer"],"family":"v4","addr":"192.0.2.1","port":443,"proto":"tcp",)"
        R"("tlsPin":")" + pin_ + R"(","notBefore":"2026-01-01T00:00:00Z","notAfter":"2036-01-01T00:00:00Z"}],"trust":)" +
        trust_ + (fleet_trust_.empty() ? "" : ",\"fleetTrust\":" + fleet_trust_) + "}";
    ASSERT_TRUE(base::WriteFile(dir_ + "/bundle.json", bundle, 0600));
    door::State st = door::State::New();
    door::Set set;
    const base::Time now = base::SystemClock().Now();
    set.IssuedAt = now.Add(-base::Hour);
    set.ExpiresAt = now.Add(24 * base::Hour);
    set.Doors.emplace();
    for (int i = 0; i < 2; i++) {
      door::Door d;
      d.ID = "sync-" + std::to_string(i);
      d.Roles = {"issuer", "fleet"};
      d.Family = "v4";
      d.Addr = kNodeUnderlay;
      d.Port = sync_ports_[size_t(i)];
      d.Proto = "tcp";
      d.TLSPin = pin_;
      d.NotBefore = now.Add(-base::Hour);
      d.NotAfter = now.Add(24 * base::Hour);
      set.Doors->push_back(d);
    }
    st.Set = set;
    ASSERT_TRUE(base::MkdirAll(dir_ + "/state", 0700));
    ASSERT_TRUE(door::Store{dir_ + "/state"}.Save(st));
  }
  static std::string Enrol(const std::string& state) {
    auto c = NewClient(state, std::make_shared<NullLog>());
    if (auto st = c->Enrol("netns laptop", "windows"); !st) return "error: enrol: " + st.error().message();
    if (auto st = c->Sync(); !st) return "error: sync: " + st.error().message();
    return "synced\n";
  }
  // The fetches the configuration doors answered, from the plane's own log.
  base::json::Value SyncLog() {
    const std::string get =
        "import ssl, sys, urllib.request\n"
        "ctx = ssl.create_default_context(); ctx.check_hostname = False; ctx.verify_mode = ssl.CERT_NONE\n"
        "sys.stdout.write(urllib.request.urlopen('https://127.0.0.1:%s/testcp/sync/log' % sys.argv[1], "
        "context=ctx).read().decode())\n";
    EXPECT_TRUE(base::WriteFile(dir_ + "/log.py", get, 0600));
    auto v = base::json::Parse(Out("ip netns exec " + node_ + " python3 " + dir_ + "/log.py " +
                                   std::to_string(sync_ports_[0])));
    return v ? *v : base::json::Value();
  }

  // Our tunnel on the TUN, set from the synced profile, then the run under the plane's
  // signed acceptance. Answers "name=verdict" lines, or "error: ...".
  std::string CarryRun(const std::string& state) {
    auto c = NewClient(state, std::make_shared<NullLog>());
    auto profile = base::json::Parse(c->ProfileJSON(0));
    if (!profile || !profile->Find("tunnel") || !profile->Find("addresses")) return "error: profile: " + c->ProfileJSON(0);
    const auto& addrs = profile->Find("addresses")->items();
    if (addrs.size() != 1) return "error: the profile gives " + std::to_string(addrs.size()) + " addresses";
    const std::string addr = addrs[0].text();
    if (!Shell("ip addr replace " + addr + " dev " + tun_if_)) return "error: ip addr " + addr;
    const std::string from = addr.substr(0, addr.find('/'));
    Shell("ip rule del from " + from + " lookup 77 pref 100");
    if (!Shell("ip rule add from " + from + " lookup 77 pref 100")) return "error: ip rule from " + from;

    auto t = NewTunnel(tun_if_, std::make_shared<NullLog>());
    if (auto st = t->StartNamed(tun_if_, 1420); !st) return "error: start: " + st.error().message();
    if (auto st = t->ApplyJSON(base::json::Write(*profile->Find("tunnel"))); !st)
      return "error: apply: " + st.error().message();

    auto [windows, doc] = c->WindowsProfileJSON(0);
    auto platform = std::make_shared<LinuxPlatform>(std::string(kNodeInner) + ":" + dns_inside_,
                                                    fullcarry::Doc{doc.Generation, doc.Revision, doc.DocDigest});
    auto roots = std::make_shared<tlsclient::RootPool>();
    if (auto st = roots->AddPEM(ca_); !st) return "error: ca: " + st.error().message();
    fullcarry::setAcceptedRunHooksForTest(fullcarry::acceptedRunTestHooks{
        roots, [](const base::Context&, base::Duration) { return base::Error(); },  // no 60 s wait
        3 * base::Second});
    auto ctx = base::WithTimeout(base::Background(), 50 * base::Second);
    WindowsFullCarryRun run = c->WindowsFullCarry(ctx.ctx, platform, "netns-1");
    ctx.cancel();
    (void)t->Stop();
    if (!run.Ran) return "error: run: " + run.Error + " " + run.JSON();
    std::string out;
    for (std::string_view name : fullcarry::kCheckOrder)
      out += std::string(name) + "=" + *run.Result.Checks.ByName(name) + "\n";
    return out + "verdict=" + run.Result.Verdict + "\nacceptance=" + run.Acceptance + "\n";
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

  std::string cl_, node_, wg_if_, tun_if_, dir_, client_pub_, node_pub_, other_pub_;
  std::string ca_, dns_inside_, pin_, trust_, fleet_trust_;
  std::vector<int64_t> sync_ports_;
  std::vector<std::string> made_;
  std::unique_ptr<tt::Peer> wg_, testcp_;
};

// The client enrols at the plane's configuration doors and syncs a profile naming the node;
// the node is told the tunnel key the doors recorded for it. Under the plane's signed
// acceptance the run then carries the exchanges, the 1 MiB body and the tunnel's DNS only
// when the node knows that key; with another key on the node nothing gets through.
TEST_F(FullCarryNamespaces, TheAcceptedRunOnTheEnrolledProfileCarriesOnlyWhenTheNodeKnowsTheKey) {
  HoldDoors();
  const std::string state = dir_ + "/state";
  const std::string synced = InClient([&] { return Enrol(state); });
  ASSERT_EQ(synced, "synced\n");
  base::json::Value log = SyncLog();
  ASSERT_TRUE(log.is_array() && !log.items().empty()) << base::json::Write(log);
  const base::json::Value& fetch = log.items().back();
  EXPECT_EQ(fetch.Find("status")->Int64().value_or(0), 200);
  client_pub_ = fetch.Find("tunnelKeyPublic")->text();
  auto identity = base::json::Parse(base::ReadFile(state + "/identity.json").value_or(""));
  ASSERT_TRUE(identity);
  EXPECT_EQ(client_pub_, identity->Find("tunnelKeyPublic")->text()) << "the doors recorded another key";
  ASSERT_FALSE(client_pub_.empty());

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
    const std::string text = InClient([&] { return CarryRun(state); });
    std::printf("%s:\n%s", tc.name, text.c_str());
    ASSERT_EQ(text.find("error:"), std::string::npos) << text;
    auto v = Verdicts(text);
    EXPECT_EQ(v["acceptance"], "verified");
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
