// A real host protector in network namespaces the test makes: the client's namespace has an
// underlay link to the servers and a "tunnel" link where nothing answers, and the two half
// routes a full tunnel installs send every address into that tunnel. The protector binds a
// socket to the underlay (SO_BINDTODEVICE), as a platform exempts a socket from its VPN.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>

#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/base/os.h"
#include "internal/base/socket.h"
#include "internal/door/door.h"
#include "internal/routecheck/routecheck.h"
#include "internal/serverstatus/book.h"
#include "internal/tlsclient/peer_host_test.h"
#include "mobile/door.h"
#include "mobile/serversfixture_test.h"

namespace numir::mobile {
namespace protect_netns_host_test {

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

// The carriers' relay server, built beside the tests: <build>/tools/carrierbench/relayserve.
std::string RelayServe() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return "";
  auto p = exe.parent_path().parent_path() / "tools" / "carrierbench" / "relayserve";
  return ::access(p.c_str(), X_OK) == 0 ? p.string() : "";
}

// Binds every socket it is given to the underlay link and reports the tunnel up. By mark, it
// marks the socket for the underlay's own routing table instead, which leaves loopback
// reachable as a platform's exemption from its VPN does: the ntls check's engine speaks to its
// carrier on loopback, and a socket bound to the underlay cannot.
constexpr int kUnderlayMark = 0x77;
class UnderlayProtector : public ControlProtector {
 public:
  explicit UnderlayProtector(bool by_mark = false) : by_mark_(by_mark) {}
  std::string ProtectControl(int64_t fd) override {
    ++calls;
    if (by_mark_) {
      if (::setsockopt(int(fd), SOL_SOCKET, SO_MARK, &kUnderlayMark, sizeof kUnderlayMark) != 0) return "SO_MARK failed";
      return "";
    }
    if (::setsockopt(int(fd), SOL_SOCKET, SO_BINDTODEVICE, "vc0", 3) != 0) return "SO_BINDTODEVICE failed";
    return "";
  }
  bool TunnelActive() override { return true; }
  std::atomic<int> calls{0};

 private:
  bool by_mark_;
};

class RealProtector : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    for (const char* tool : {"wireguard-go", "wg", "ip", "python3"})
      if (!tt::Installed(tool)) GTEST_SKIP() << tool << " is not installed";
    const std::string id = std::to_string(::getpid());
    cl_ = "numir-mpc-" + id, srv_ = "numir-mps-" + id, tun_ = "numir-mpt-" + id;
    for (const auto& n : {cl_, srv_, tun_}) {
      if (!Shell("ip netns add " + n)) GTEST_SKIP() << "ip netns add fails here";
      made_.push_back(n);
    }
    if (!Shell("ip netns exec " + cl_ + " true")) GTEST_SKIP() << "ip netns exec does not work here";
    auto in = [](const std::string& n, const std::string& cmd) { return Shell("ip -n " + n + " " + cmd); };
    for (const auto& n : {cl_, srv_, tun_}) {
      // No IPv6 chatter on the links: only the client's packets reach the tunnel's counter.
      ASSERT_TRUE(Shell("ip netns exec " + n +
                        " sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1"));
      ASSERT_TRUE(in(n, "link set lo up"));
    }
    ASSERT_TRUE(in(cl_, "link add vc0 type veth peer name vs0"));
    ASSERT_TRUE(in(cl_, "link set vs0 netns " + srv_));
    ASSERT_TRUE(in(cl_, "link add tuna type veth peer name tunb"));
    ASSERT_TRUE(in(cl_, "link set tunb netns " + tun_));
    ASSERT_TRUE(in(cl_, "addr add 172.31.0.2/24 dev vc0") && in(cl_, "link set vc0 up"));
    ASSERT_TRUE(in(srv_, "addr add 172.31.0.1/24 dev vs0") && in(srv_, "link set vs0 up"));
    ASSERT_TRUE(in(cl_, "addr add 10.200.0.2/24 dev tuna") && in(cl_, "link set tuna up"));
    ASSERT_TRUE(in(tun_, "addr add 10.200.0.1/24 dev tunb") && in(tun_, "link set tunb up"));
    ASSERT_TRUE(in(srv_, "addr add 198.51.100.10/32 dev lo"));
    ASSERT_TRUE(in(cl_, "route add default via 172.31.0.1"));
    ASSERT_TRUE(in(cl_, "route add 0.0.0.0/1 via 10.200.0.1 dev tuna"));
    ASSERT_TRUE(in(cl_, "route add 128.0.0.0/1 via 10.200.0.1 dev tuna"));
    ASSERT_TRUE(in(cl_, "rule add fwmark " + std::to_string(kUnderlayMark) + " lookup 78 pref 90"));
    ASSERT_TRUE(in(cl_, "route add default via 172.31.0.1 dev vc0 onlink table 78"));
    dir_ = Out("mktemp -d /tmp/mobile-protect-XXXXXX");
    ASSERT_FALSE(dir_.empty());

    // A TCP listener behind the underlay; its pid file appears once it has bound.
    listener_ = std::make_unique<tt::Peer>(std::vector<std::string>{
        "ip", "netns", "exec", srv_, "python3", "-c",
        "import os,socket,sys\n"
        "s=socket.socket(); s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
        "s.bind(('198.51.100.10',8443)); s.listen(16)\n"
        "open(sys.argv[1]+'.tmp','w').write(str(os.getpid())); os.rename(sys.argv[1]+'.tmp',sys.argv[1])\n"
        "while True:\n  c,_=s.accept(); c.sendall(b'hi'); c.close()\n",
        dir_ + "/listener.pid"});

    // The other door: Debian's wireguard-go behind the underlay.
    wg_if_ = "wgmp" + std::to_string(::getpid() % 100000);
    const std::string node_key = Out("wg genkey");
    client_key_ = Out("wg genkey");
    node_pub_ = Out("echo " + node_key + " | wg pubkey");
    const std::string client_pub = Out("echo " + client_key_ + " | wg pubkey");
    ASSERT_TRUE(base::WriteFile(dir_ + "/node.key", node_key + "\n", 0600));
    wg_ = std::make_unique<tt::Peer>(std::vector<std::string>{"ip", "netns", "exec", srv_, "wireguard-go", "-f", wg_if_});
    const std::string x = "ip netns exec " + srv_ + " ";
    bool up = false;
    for (int i = 0; i < 100 && !up; ++i) {
      up = Shell(x + "wg show " + wg_if_);
      if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(up) << "wireguard-go did not come up";
    ASSERT_TRUE(Shell(x + "wg set " + wg_if_ + " listen-port 51820 private-key " + dir_ + "/node.key peer " +
                      client_pub + " allowed-ips 10.9.0.7/32"));
    ASSERT_TRUE(in(srv_, "addr add 10.9.0.1/24 dev " + wg_if_) && in(srv_, "link set " + wg_if_ + " up"));

    bool bound = false;
    for (int i = 0; i < 800 && !bound; ++i) {  // a loaded machine starts it slowly
      bound = base::ReadFile(dir_ + "/listener.pid").has_value();
      if (!bound) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ASSERT_TRUE(bound) << "the listener did not bind";
  }
  void TearDown() override {
    testcp_.reset();
    relay_.reset();
    dns_.reset();
    dns_far_.reset();
    wg_.reset();
    more_wg_.clear();
    listener_.reset();
    if (!wg_if_.empty()) Shell("rm -f /var/run/wireguard/" + wg_if_ + ".sock");
    for (const auto& i : more_ifs_) Shell("rm -f /var/run/wireguard/" + i + ".sock");
    for (const auto& n : made_) Shell("ip netns del " + n);
    if (!dir_.empty()) Shell("rm -rf " + dir_);
  }
  int64_t ArrivedInTunnel() {
    return std::atoll(Out("ip netns exec " + tun_ + " cat /sys/class/net/tunb/statistics/rx_packets").c_str());
  }
  // Runs fn in a child process that joined the client's namespace (every thread it starts
  // is then in that namespace too) and answers the text fn returned.
  std::string InClient(const std::function<std::string()>& fn) { return InNetns(cl_, fn); }
  std::string InNetns(const std::string& ns, const std::function<std::string()>& fn) {
    int p[2];
    EXPECT_EQ(::pipe(p), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(p[0]);
      int fd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY);
      if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) ::_exit(3);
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
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child in " << ns << " failed";
    return text;
  }
  std::string Profile(const std::string& endpoint = "198.51.100.10:51820", const std::string& address = "10.9.0.7",
                      const std::string& key = "") const {
    return R"({"addresses":[")" + address + R"(/32"],"handshakeBudgetMs":1500,"transportId":"k-b","tunnel":{"privateKey":")" +
           (key.empty() ? client_key_ : key) + R"(","peers":[{"publicKey":")" + node_pub_ +
           R"(","allowedIPs":["0.0.0.0/0"],"endpoint":")" + endpoint + R"("}]}})";
  }
  // The proof resolvers on the node's side of its tunnel (dnsmasq), as the route check's
  // test target names them.
  void Resolvers(const std::string& ns, std::unique_ptr<tt::Peer>& dns) {
    for (const char* a : {"198.18.0.1/32", "198.18.0.2/32", "198.18.0.3/32"})
      ASSERT_TRUE(Shell("ip -n " + ns + " addr add " + std::string(a) + " dev lo"));
    std::vector<std::string> argv = {"ip", "netns", "exec", ns, "/usr/sbin/dnsmasq", "-k", "--conf-file=/dev/null",
                                     "--no-resolv", "--no-hosts", "--user=root", "--pid-file=", "--bind-interfaces",
                                     "--host-record=proof.numir.test,192.0.2.80"};
    std::string txt = "--txt-record=large.numir.test";
    for (int i = 0; i < 5; ++i) txt += ",\"" + std::string(190, char('a' + i)) + "\"";
    argv.push_back(txt);
    for (const char* a : {"198.18.0.1", "198.18.0.2", "198.18.0.3"}) argv.push_back("--listen-address=" + std::string(a));
    dns = std::make_unique<tt::Peer>(argv);
    for (int i = 0; i < 100; ++i) {
      if (Shell("ip netns exec " + ns + " ss -lun | grep -q '198.18.0.3:53'")) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));  // bound, then reading its settings
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    FAIL() << "dnsmasq did not come up";
  }

  // Another wireguard-go with the node's key, in namespace ns, listening on port.
  void MoreNode(const std::string& ns, const std::string& ifname, int port) {
    more_ifs_.push_back(ifname);
    more_wg_.push_back(std::make_unique<tt::Peer>(std::vector<std::string>{"ip", "netns", "exec", ns, "wireguard-go", "-f", ifname}));
    const std::string x = "ip netns exec " + ns + " ";
    bool up = false;
    for (int i = 0; i < 100 && !up; ++i) {
      up = Shell(x + "wg show " + ifname);
      if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(up) << ifname << " did not come up";
    ASSERT_TRUE(Shell(x + "wg set " + ifname + " listen-port " + std::to_string(port) + " private-key " + dir_ + "/node.key"));
  }

  std::string cl_, srv_, tun_, wg_if_, dir_, client_key_, node_pub_;
  std::vector<std::string> made_, more_ifs_;
  std::unique_ptr<tt::Peer> listener_, wg_, dns_, dns_far_, relay_, testcp_;
  std::vector<std::unique_ptr<tt::Peer>> more_wg_;
};

// Dials 198.51.100.10:8443 and reads the listener's greeting: "hi", or the failure.
std::string Greeting(base::Result<base::Conn> c) {
  if (!c) return "dial failed";
  uint8_t buf[8];
  c->SetDeadline(base::SystemClock().Now().Add(3 * base::Second));
  auto n = c->Read(buf);
  (void)c->Close();
  if (!n) return "read failed";
  return std::string(reinterpret_cast<const char*>(buf), *n);
}

TEST_F(RealProtector, ProtectedSocketsLeaveByTheUnderlayWhileTheDefaultRouteEntersTheTunnel) {
  const int64_t before = ArrivedInTunnel();
  const std::string got = InClient([] {
    std::string out;
    // An ordinary socket follows the routes into the dead tunnel.
    auto timed = base::WithTimeout(base::Background(), 1500 * base::Millisecond);
    out += Greeting(base::Dial(timed.ctx, "tcp", "198.51.100.10:8443"));
    timed.cancel();
    // The checks' dialers hand their sockets to the protector.
    auto prot = std::make_shared<UnderlayProtector>();
    routecheck::Env env;
    auto refused = std::make_shared<std::atomic<bool>>(false);
    checkDialers(prot, env, refused);
    out += " | " + Greeting(env.Dial(base::Background(), "tcp", "198.51.100.10:8443"));
    // A socket the check opens itself, protected through the environment's hook.
    auto sock = base::ListenUDP("udp4", "0.0.0.0:0");
    if (!sock) return out + " | no socket";
    auto done = sock->Control([&](base::NativeSocket h) { return env.Protect(int64_t(h)); });
    out += done ? " | protected" : " | protect failed";
    out += refused->load() ? " refused" : "";
    out += " calls=" + std::to_string(prot->calls.load());
    (void)sock->Close();
    return out;
  });
  EXPECT_EQ(got, "dial failed | hi | protected calls=2");
  // The unprotected dial's SYNs went into the tunnel; the protected ones did not.
  EXPECT_GE(ArrivedInTunnel() - before, 1);
}

constexpr std::string_view kConnectedToA =
    R"({"facts":{"transport":"wifi","ssid":"home","bssid":"00:11:22:33:44:55","hasV4":true},"netId":"att-1",)"
    R"("validated":true,"phase":"connected","liveNode":"n-a"})";

TEST_F(RealProtector, ASweepWhileConnectedChecksAnotherDoorOnlyThroughTheProtector) {
  routecheck::Register();
  const std::string prof = Profile();
  auto sweep = [prof](bool protect) {
    std::mutex mu;
    std::vector<std::string> ran;
    testutil::Fixture f([&](serversSeam& s) {
      s.offline = [](const base::Context&) -> base::Result<clientflow::Accepted> { return clientflow::Accepted{}; };
      s.profiles = [prof](const clientflow::Accepted&, std::string_view door)
          -> base::Result<std::vector<clientflow::Profile>> {
        clientflow::Profile p;
        if (!base::json::Unmarshal(prof, p)) return base::Fail(base::NewError("test: bad profile"));
        p.TransportID = "k-" + std::string(door.substr(2));
        return std::vector<clientflow::Profile>{p};
      };
      auto real = s.check;
      s.check = [&, real](const base::Context& ctx, const routecheck::Rung& r, const routecheck::Env& e) {
        routecheck::Result res = real(ctx, r, e);
        std::lock_guard g(mu);
        ran.push_back(r.Door + " " + res.Outcome + " " + res.Stage + (e.Protect ? " protected" : ""));
        return res;
      };
    });
    f.catalogue({testutil::loc("loc_a", "DE", 1, {"n-a"}), testutil::loc("loc_b", "AT", 1, {"n-b"})});
    f.issued["n-a"] = {{"n-a", "k-a", ""}};
    f.issued["n-b"] = {{"n-b", "k-b", ""}};
    auto prot = std::make_shared<UnderlayProtector>();
    if (protect) f.c->SetControlProtector(prot);
    const std::string view = f.c->CheckServersJSON(R"({"reason":"user","ctx":)" + std::string(kConnectedToA) + "}");
    f.c->SetControlProtector(nullptr);
    std::string out;
    for (const auto& r : ran) out += r + ";";
    if (view.find("\"error\"") != std::string::npos) out += view;
    return out + (protect && prot->calls.load() == 0 ? " the protector was never asked" : "");
  };

  int64_t before = ArrivedInTunnel();
  // Without a protector the other door is not checked at all: nothing leaves through A's tunnel.
  EXPECT_EQ(InClient([&] { return sweep(false); }), "");
  EXPECT_EQ(ArrivedInTunnel() - before, 0);
  // With it the check reaches B over the underlay: the handshake passes (no resolver sits
  // behind B, so the proof is what fails), and still nothing enters the tunnel.
  before = ArrivedInTunnel();
  EXPECT_EQ(InClient([&] { return sweep(true); }), "n-b no-data usable protected;");
  EXPECT_EQ(ArrivedInTunnel() - before, 0);
}

// The test control plane is the real peer: the device enrols at its configuration doors and
// syncs a document with a rung per door, and the doors answer the catalogue naming those
// doors. Each door is its own node: n-a carries the tunnel and n-1 answers whole (the node's
// wireguard-go, dnsmasq as the proof resolvers); n-2's wireguard-go knows the device only for
// an address it is not sent from, so the handshake passes and the data is dropped; n-3's
// packets are dropped on the way (no host has the address); n-4's port is closed; n-6 is an
// ntls rung to the carriers' relay server, which passes it to a node of its own.
TEST_F(RealProtector, ASweepOverRealDoorsOfBothFamiliesIsRecordedInTheBook) {
  if (::access("/usr/sbin/dnsmasq", X_OK) != 0) GTEST_SKIP() << "dnsmasq is not installed";
  const std::string serve = RelayServe();
  if (serve.empty()) GTEST_SKIP() << "relayserve was not built beside the tests";
  if (!Shell("python3 -c 'import cryptography'")) GTEST_SKIP() << "python3-cryptography is not installed";
  if (!tt::Installed("nft") || !Shell("ip netns exec " + srv_ + " nft list tables"))
    GTEST_SKIP() << "nftables does not work in a namespace here";
  auto in = [](const std::string& n, const std::string& cmd) { return Shell("ip -n " + n + " " + cmd); };
  Resolvers(srv_, dns_);

  // n-6's node, behind the servers' side: the same node key, and resolvers of its own. Two
  // sessions of one device key on one wireguard-go would take each other's endpoint.
  const std::string id = std::to_string(::getpid() % 100000);
  const std::string far = "numir-mpf-" + std::to_string(::getpid());
  ASSERT_TRUE(Shell("ip netns add " + far));
  made_.push_back(far);
  ASSERT_TRUE(Shell("ip netns exec " + far +
                    " sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1"));
  ASSERT_TRUE(in(far, "link set lo up"));
  ASSERT_TRUE(in(srv_, "link add vr0 type veth peer name vr1") && in(srv_, "link set vr1 netns " + far));
  ASSERT_TRUE(in(srv_, "addr add 10.250.0.1/30 dev vr0") && in(srv_, "link set vr0 up"));
  ASSERT_TRUE(in(far, "addr add 10.250.0.2/30 dev vr1") && in(far, "link set vr1 up"));
  const std::string far_if = "wgmf" + id, shake_if = "wgmh" + id;
  MoreNode(far, far_if, 51820);
  ASSERT_TRUE(in(far, "addr add 10.9.0.1/24 dev " + far_if) && in(far, "link set " + far_if + " up"));
  Resolvers(far, dns_far_);
  MoreNode(srv_, shake_if, 51821);
  ASSERT_TRUE(in(srv_, "link set " + shake_if + " up"));

  ASSERT_TRUE(base::MkdirAll(dir_ + "/relay", 0700));
  relay_ = std::make_unique<tt::Peer>(std::vector<std::string>{"ip", "netns", "exec", srv_, serve, "tls", "198.51.100.10",
                                                               "9443", "10.250.0.2:51820", dir_ + "/relay"});
  std::string pin;
  bool listening = false;
  for (int i = 0; i < 400 && !listening; ++i) {  // its pin file appears before it listens
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    if (pin.size() != 64) pin = Out("cat " + dir_ + "/relay/pin 2>/dev/null");
    listening = pin.size() == 64 && Shell("ip netns exec " + srv_ + " ss -ltn | grep -q '198.51.100.10:9443'");
  }
  ASSERT_TRUE(listening) << "relayserve did not start";
  std::string psk;  // relayserve's pre-shared key: 32 bytes of 0x5a
  for (int i = 0; i < 32; ++i) psk += "5a";

  // The plane's document and catalogue, on the servers' side's loopback.
  const std::string script =
      "import json, sys\n"
      "doc = json.load(open(sys.argv[1]))\n"
      "plain = {'jc': 0, 'jmin': 0, 'jmax': 0, 's1': 0, 's2': 0, 'h1': 1, 'h2': 2, 'h3': 3, 'h4': 4, 'keepalive': 25}\n"
      "def awg(node, addr, port):\n"
      "    return {'id': 'awg-' + node, 'kind': 'awg', 'order': 0, 'schemaVersion': 2, 'required': True,\n"
      "            'requiredCapabilities': ['awg.v2'], 'ingress': {'family': 'v4', 'addr': addr, 'port': port},\n"
      "            'engine': plain, 'nodeId': node, 'publicKey': sys.argv[3]}\n"
      "near = '198.51.100.10'\n"
      "doc['transports'] = [awg('n-a', near, 51820), awg('n-1', near, 51820), awg('n-2', near, 51821),\n"
      "    awg('n-3', '198.51.100.11', 51820), awg('n-4', near, 51999),\n"
      "    {'id': 'ntls-n-6', 'kind': 'ntls', 'order': 1, 'schemaVersion': 2, 'required': False,\n"
      "     'requiredCapabilities': ['ntls.v2'], 'ingress': {'family': 'v4', 'addr': near, 'port': 9443, 'proto': 'tcp'},\n"
      "     'engine': plain, 'nodeId': 'n-6', 'publicKey': sys.argv[3], 'opaqueConfig': {'version': 2, 'psk': sys.argv[5], 'endpoints': [\n"
      "         {'addr': near, 'port': 9443, 'serverName': 'relay.test', 'certSha256': sys.argv[4]}]}}]\n"
      "doc['serverIdentity'] = {'publicKey': sys.argv[3], 'keyVersion': 1, 'nodeId': 'node-fra-1'}\n"
      "doc['clientIdentity']['addresses'] = ['10.9.0.7/32']\n"
      "doc['minViableLadder'] = 1\n"
      "json.dump(doc, open(sys.argv[2], 'w'), indent=2)\n"
      "nodes = ['n-a', 'n-1', 'n-2', 'n-3', 'n-4', 'n-6']\n"
      "json.dump({'revision': 1000000, 'locations': [{'country': 'DE', 'city': 'Door ' + n, 'n': i + 1, 'nodes': [n]}\n"
      "                                            for i, n in enumerate(nodes)]},\n"
      "          open(sys.argv[2] + '.catalogue', 'w'))\n";
  ASSERT_TRUE(base::WriteFile(dir_ + "/template.py", script, 0600));
  const std::string tmpl = dir_ + "/template.json";
  ASSERT_TRUE(Shell("python3 " + dir_ + "/template.py " + NUMIR_SOURCE_DIR + "/internal/clientgen/testdata/valid.json " +
                    tmpl + " " + node_pub_ + " " + pin + " " + psk));
  ASSERT_TRUE(base::MkdirAll(dir_ + "/cp", 0700));
  testcp_ = std::make_unique<tt::Peer>(std::vector<std::string>{
      "ip", "netns", "exec", srv_, "python3", std::string(NUMIR_SOURCE_DIR) + "/tools/testcp/serve.py", "--sync-template",
      tmpl, "--sync-catalogue", tmpl + ".catalogue", "--dir", dir_ + "/cp", "--port-file",
      dir_ + "/ports.json"});
  bool started = false;
  for (int i = 0; i < 400 && !started; ++i) {  // the port file appears once every listener is bound
    started = base::ReadFile(dir_ + "/ports.json").has_value();
    if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ASSERT_TRUE(started) << "the control plane did not start";
  // The doors listen on the servers' side's loopback; TCP to its underlay address goes there.
  const std::string rules =
      "table ip doors {\n"
      " chain pre { type nat hook prerouting priority -100; iifname \"vs0\" ip daddr 172.31.0.1 meta l4proto tcp "
      "dnat to 127.0.0.1; }\n"
      " chain in { type nat hook input priority 100; iifname \"vs0\" ip daddr 127.0.0.1 snat to 127.0.0.1; }\n}\n";
  ASSERT_TRUE(base::WriteFile(dir_ + "/rules.nft", rules, 0600));
  ASSERT_TRUE(Shell("ip netns exec " + srv_ + " nft -f " + dir_ + "/rules.nft")) << rules;
  ASSERT_TRUE(Shell("ip netns exec " + srv_ + " sysctl -qw net.ipv4.conf.all.route_localnet=1 net.ipv4.conf.vs0.route_localnet=1"));
  auto ports = base::json::Parse(base::ReadFile(dir_ + "/ports.json").value_or(""));
  ASSERT_TRUE(ports && ports->Find("syncBundle") && ports->Find("ports") && ports->Find("ports")->Find("sync-1"));
  // The bundle carries the plane's trust stores and names a door never reached; the state
  // directory holds the plane's two configuration doors on that underlay address.
  const base::json::Value* sb = ports->Find("syncBundle");
  const std::string door_pin = ports->Find("pin")->text();
  const std::string bundle = dir_ + "/bundle.json", state = dir_ + "/state";
  ASSERT_TRUE(base::WriteFile(
      bundle,
      R"({"doors":[{"id":"doc-door","roles":["issuer"],"family":"v4","addr":"192.0.2.1","port":443,"proto":"tcp",)"
      R"("tlsPin":")" + door_pin + R"(","notBefore":"2026-01-01T00:00:00Z","notAfter":"2036-01-01T00:00:00Z"}],"trust":)" +
          base::json::Write(*sb->Find("trust")) +
          (sb->Find("fleetTrust") ? ",\"fleetTrust\":" + base::json::Write(*sb->Find("fleetTrust")) : "") + "}",
      0600));
  {
    door::State st = door::State::New();
    door::Set set;
    const base::Time now = base::SystemClock().Now();
    set.IssuedAt = now.Add(-base::Hour);
    set.ExpiresAt = now.Add(24 * base::Hour);
    set.Doors.emplace();
    for (const char* name : {"sync-0", "sync-1"}) {
      door::Door d;
      d.ID = name;
      d.Roles = {"issuer", "fleet"};
      d.Family = "v4";
      d.Addr = "172.31.0.1";
      d.Port = ports->Find("ports")->Find(name)->Int64().value_or(0);
      d.Proto = "tcp";
      d.TLSPin = door_pin;
      d.NotBefore = now.Add(-base::Hour);
      d.NotAfter = now.Add(24 * base::Hour);
      set.Doors->push_back(d);
    }
    st.Set = set;
    ASSERT_TRUE(base::MkdirAll(state, 0700));
    ASSERT_TRUE(door::Store{state}.Save(st));
  }

  // Enrolment, sync and the catalogue over the client's underlay (a route of its own link's).
  const std::string synced = InClient([&] {
    ::setenv("NUMIR_BOOTSTRAP", bundle.c_str(), 1);
    auto c = NewClient(state, std::make_shared<testutil::Lines>());
    if (auto st = c->Enrol("netns phone", "windows"); !st) return "enrol: " + st.error().message();
    if (auto st = c->Sync(); !st) return "sync: " + st.error().message();
    const std::string got = c->RefreshServersJSON();
    return got.find("\"refreshError\"") == std::string::npos ? std::string("synced") : "servers: " + got;
  });
  ASSERT_EQ(synced, "synced");
  auto identity = base::json::Parse(base::ReadFile(state + "/identity.json").value_or(""));
  ASSERT_TRUE(identity && identity->Find("tunnelKeyPublic"));
  const std::string device = identity->Find("tunnelKeyPublic")->text();
  ASSERT_FALSE(device.empty());
  for (const auto& [ns, ifname, addr] : {std::tuple{srv_, wg_if_, "10.9.0.7"}, std::tuple{srv_, shake_if, "10.9.0.99"},
                                         std::tuple{far, far_if, "10.9.0.7"}})
    ASSERT_TRUE(Shell("ip netns exec " + ns + " wg set " + ifname + " peer " + device + " allowed-ips " + addr + "/32"));

  const int64_t before = ArrivedInTunnel();
  const std::string got = InClient([&] {
    ::setenv("NUMIR_BOOTSTRAP", bundle.c_str(), 1);
    routecheck::Register();
    routecheck::SetProofForTesting(routecheck::ProofTarget{"198.18.0.1:53", "proof.numir.test",
                                                           {"198.18.0.2:53", "198.18.0.3:53"}, "large.numir.test",
                                                           "192.0.2.1:9"});
    std::mutex mu;
    std::vector<std::string> ran;
    // Past the window in which a new device's peer may still be pending at other nodes.
    base::ManualClock clock(base::SystemClock().Now().Add(5 * base::Minute));
    auto c = NewClientWithHooks(state, std::make_shared<testutil::Lines>(), clientHooks{.servers = [&](serversSeam& s) {
                                  auto real = s.check;
                                  s.check = [&, real](const base::Context& ctx, const routecheck::Rung& r,
                                                      const routecheck::Env& e) {
                                    routecheck::Result res = real(ctx, r, e);
                                    std::lock_guard g(mu);
                                    ran.push_back(r.Door + " " + res.Outcome + " " + res.Stage);
                                    return res;
                                  };
                                }},
                                &clock);
    c->SetControlProtector(std::make_shared<UnderlayProtector>(/*by_mark=*/true));
    const std::string view = c->CheckServersJSON(R"({"reason":"user","ctx":)" + std::string(kConnectedToA) + "}");
    c->SetControlProtector(nullptr);
    routecheck::SetProofForTesting(std::nullopt);
    std::sort(ran.begin(), ran.end());
    std::string out;
    for (const auto& r : ran) out += r + "; ";
    if (view.find("\"error\"") != std::string::npos) out += view;
    // What the book kept for the network.
    auto text = base::ReadFile(state + "/" + std::string(serverstatus::kBookFile));
    serverstatus::Book book = text ? serverstatus::Parse(*text) : serverstatus::Book{};
    out += "| contexts " + std::to_string(book.Contexts.size());
    for (const auto& [key, ctx] : book.Contexts) {
      for (const auto& [door, d] : ctx.Doors) {
        out += " " + door;
        for (const auto& [key, rung] : d.Rungs)
          if (rung) out += " " + rung->Family;
        out += std::string(d.OKAt > 0 ? " ok" : "") + (d.Fails > 0 ? " failed" : "");
      }
    }
    return out;
  });
  EXPECT_EQ(got,
            "n-1 ok data; n-2 no-data usable; n-3 no-answer handshake; n-4 no-answer handshake; n-6 ok data; "
            "| contexts 1 n-1 awg ok n-2 awg failed n-3 awg failed n-4 awg failed n-6 ntls ok");
  EXPECT_EQ(ArrivedInTunnel() - before, 0) << "a check left through the user's tunnel";
}

}  // namespace protect_netns_host_test
}  // namespace numir::mobile
