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

#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/base/os.h"
#include "internal/base/socket.h"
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
    relay_.reset();
    dns_.reset();
    wg_.reset();
    listener_.reset();
    if (!wg_if_.empty()) Shell("rm -f /var/run/wireguard/" + wg_if_ + ".sock");
    for (const auto& n : made_) Shell("ip netns del " + n);
    if (!dir_.empty()) Shell("rm -rf " + dir_);
  }
  int64_t ArrivedInTunnel() {
    return std::atoll(Out("ip netns exec " + tun_ + " cat /sys/class/net/tunb/statistics/rx_packets").c_str());
  }
  // Runs fn in a child process that joined the client's namespace (every thread it starts
  // is then in that namespace too) and answers the text fn returned.
  std::string InClient(const std::function<std::string()>& fn) {
    int p[2];
    EXPECT_EQ(::pipe(p), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(p[0]);
      int fd = ::open(("/var/run/netns/" + cl_).c_str(), O_RDONLY);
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
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child in the client's namespace failed";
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
  void Resolvers() {
    for (const char* a : {"198.18.0.1/32", "198.18.0.2/32", "198.18.0.3/32"})
      ASSERT_TRUE(Shell("ip -n " + srv_ + " addr add " + std::string(a) + " dev lo"));
    std::vector<std::string> argv = {"ip", "netns", "exec", srv_, "/usr/sbin/dnsmasq", "-k", "--conf-file=/dev/null",
                                     "--no-resolv", "--no-hosts", "--user=root", "--pid-file=", "--bind-interfaces",
                                     "--host-record=proof.numir.test,192.0.2.80"};
    std::string txt = "--txt-record=large.numir.test";
    for (int i = 0; i < 5; ++i) txt += ",\"" + std::string(190, char('a' + i)) + "\"";
    argv.push_back(txt);
    for (const char* a : {"198.18.0.1", "198.18.0.2", "198.18.0.3"}) argv.push_back("--listen-address=" + std::string(a));
    dns_ = std::make_unique<tt::Peer>(argv);
    for (int i = 0; i < 100; ++i) {
      if (Shell("ip netns exec " + srv_ + " ss -lun | grep -q '198.18.0.3:53'")) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));  // bound, then reading its settings
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    FAIL() << "dnsmasq did not come up";
  }

  std::string cl_, srv_, tun_, wg_if_, dir_, client_key_, node_pub_;
  std::vector<std::string> made_;
  std::unique_ptr<tt::Peer> listener_, wg_, dns_, relay_;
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

TEST_F(RealProtector, ASweepOverRealDoorsOfBothFamiliesIsRecordedInTheBook) {
  if (::access("/usr/sbin/dnsmasq", X_OK) != 0) GTEST_SKIP() << "dnsmasq is not installed";
  const std::string serve = RelayServe();
  if (serve.empty()) GTEST_SKIP() << "relayserve was not built beside the tests";
  Resolvers();
  // n-6's door: the carriers' relay server behind the underlay, relaying to the node for a
  // client key of its own; its pin file appears before it listens.
  ASSERT_TRUE(base::MkdirAll(dir_ + "/relay", 0700));
  relay_ = std::make_unique<tt::Peer>(std::vector<std::string>{"ip", "netns", "exec", srv_, serve, "tls", "198.51.100.10",
                                                               "9443", "127.0.0.1:51820", dir_ + "/relay"});
  std::string pin;
  bool listening = false;
  for (int i = 0; i < 400 && !listening; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    if (pin.size() != 64) pin = Out("cat " + dir_ + "/relay/pin 2>/dev/null");
    listening = pin.size() == 64 && Shell("ip netns exec " + srv_ + " ss -ltn | grep -q '198.51.100.10:9443'");
  }
  ASSERT_TRUE(listening) << "relayserve did not start";
  const std::string relay_key = Out("wg genkey");
  ASSERT_TRUE(Shell("ip netns exec " + srv_ + " wg set " + wg_if_ + " peer " + Out("echo " + relay_key + " | wg pubkey") +
                    " allowed-ips 10.9.0.9/32"));
  std::string psk;  // relayserve's pre-shared key: 32 bytes of 0x5a
  for (int i = 0; i < 32; ++i) psk += "5a";
  const std::string carried =
      R"({"addresses":["10.9.0.9/32"],"mtu":1380,"carrier":"ntls","outer":{"kind":"ntls","ntls":{"version":2,)"
      R"("endpoints":[{"addr":"198.51.100.10","port":9443,"serverName":"relay.test","certSha256":")" +
      pin + R"("}],"psk":")" + psk + R"("}},"tunnel":{"privateKey":")" + relay_key + R"(","peers":[{"publicKey":")" +
      node_pub_ + R"(","allowedIPs":["0.0.0.0/0"],"endpoint":"outer.carrier.invalid:0"}]}})";
  // A second client the node knows only for an address it will not be sent from: its
  // handshake passes and its data is dropped.
  const std::string other_key = Out("wg genkey");
  const std::string other_pub = Out("echo " + other_key + " | wg pubkey");
  ASSERT_TRUE(Shell("ip netns exec " + srv_ + " wg set " + wg_if_ + " peer " + other_pub + " allowed-ips 10.9.0.99/32"));
  // n-a carries the tunnel; n-1 answers whole; n-2 shakes hands only; n-3's packets are
  // dropped on the way (no host has the address); n-4's port is closed; n-5's peer is pending;
  // n-6 answers whole through the relay.
  std::map<std::string, std::string> profiles = {
      {"n-a", Profile()},
      {"n-1", Profile()},
      {"n-2", Profile("198.51.100.10:51820", "10.9.0.8", other_key)},
      {"n-3", Profile("198.51.100.11:51820")},
      {"n-4", Profile("198.51.100.10:51999")},
      {"n-5", Profile()},
      {"n-6", carried},
  };
  const int64_t before = ArrivedInTunnel();
  const std::string got = InClient([&] {
    routecheck::Register();
    routecheck::SetProofForTesting(routecheck::ProofTarget{"198.18.0.1:53", "proof.numir.test",
                                                           {"198.18.0.2:53", "198.18.0.3:53"}, "large.numir.test",
                                                           "192.0.2.1:9"});
    std::mutex mu;
    std::vector<std::string> ran;
    testutil::Fixture f([&](serversSeam& s) {
      s.offline = [](const base::Context&) -> base::Result<clientflow::Accepted> { return clientflow::Accepted{}; };
      s.profiles = [&](const clientflow::Accepted&, std::string_view door)
          -> base::Result<std::vector<clientflow::Profile>> {
        clientflow::Profile p;
        if (!base::json::Unmarshal(profiles.at(std::string(door)), p)) return base::Fail(base::NewError("test: bad profile"));
        p.TransportID = "k-" + std::string(door.substr(2));
        p.PeerPending = door == "n-5";
        return std::vector<clientflow::Profile>{p};
      };
      auto real = s.check;
      s.check = [&, real](const base::Context& ctx, const routecheck::Rung& r, const routecheck::Env& e) {
        routecheck::Result res = real(ctx, r, e);
        std::lock_guard g(mu);
        ran.push_back(r.Door + " " + res.Outcome + " " + res.Stage);
        return res;
      };
    });
    std::vector<serverdir::Location> locs;
    for (const auto& [door, _] : profiles) {
      locs.push_back(testutil::loc("loc_" + door.substr(2), "DE", int64_t(locs.size() + 1), {door}));
      f.issued[door] = {{door, "k-" + door.substr(2), door == "n-6" ? "ntls" : ""}};
    }
    f.catalogue(locs);
    f.c->SetControlProtector(std::make_shared<UnderlayProtector>(/*by_mark=*/true));
    const std::string view = f.c->CheckServersJSON(R"({"reason":"user","ctx":)" + std::string(kConnectedToA) + "}");
    f.c->SetControlProtector(nullptr);
    routecheck::SetProofForTesting(std::nullopt);
    std::sort(ran.begin(), ran.end());
    std::string out;
    for (const auto& r : ran) out += r + "; ";
    if (view.find("\"error\"") != std::string::npos) out += view;
    // What the book kept for the network.
    auto text = base::ReadFile(f.tmp.Join(serverstatus::kBookFile));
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
