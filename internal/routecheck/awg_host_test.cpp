// The awg route check against Debian's wireguard-go (zero obfuscation is plain WireGuard) in
// a network namespace the test makes. The node's side of the tunnel holds the proof
// resolvers' addresses, where dnsmasq answers; nothing in the namespace routes anywhere else.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/wait.h>

#include <filesystem>
#include <sstream>
#include <thread>

#include "internal/base/format.h"
#include "internal/base/os.h"
#include "internal/base/testing.h"
#include "internal/routecheck/routecheck.h"
#include "internal/tlsclient/peer_host_test.h"
#include "internal/tunproof/tunproof.h"
#include "transports/xray/xengine/testpeer.h"
#include "transports/xray/xengine/xhttppeer.h"
#include "transports/xray/xraycarrier/xraycarrier.h"

namespace numir::routecheck {
namespace awg_host_test {

namespace tt = tlsclient::testing;

bool Shell(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

std::string Out(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[256];
  while (size_t n = fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  ::pclose(f);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

int OpenFDs() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d)) ++n;
    ::closedir(d);
  }
  return n;
}

// The open descriptors that are sockets.
int OpenSockets() {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto to = std::filesystem::read_symlink(e.path(), ec);
    if (!ec && to.string().starts_with("socket:")) ++n;
  }
  return n;
}

int Threads() {
  std::string s = tt::ReadText("/proc/self/status");
  size_t at = s.find("Threads:");
  return at == std::string::npos ? -1 : std::atoi(s.c_str() + at + 8);
}

std::string BuildDir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // <build>/internal/routecheck/numir_routecheck_test
  return ec ? "" : exe.parent_path().parent_path().parent_path().string();
}

class AwgNode : public ::testing::Test {
 protected:
  // The node's device: Debian's wireguard-go, or our own (awgrun) with these obfuscation
  // settings in the configuration protocol's words.
  std::vector<std::string> obfuscation_;
  bool ours_ = false;

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    for (const char* tool : {"wireguard-go", "wg", "ip"})
      if (!tt::Installed(tool)) GTEST_SKIP() << tool << " is not installed";
    if (::access("/usr/sbin/dnsmasq", X_OK) != 0) GTEST_SKIP() << "dnsmasq is not installed";
    static int seq = 0;
    ns_ = "numir-rc-" + std::to_string(::getpid()) + "-" + std::to_string(++seq);
    // The configuration socket lives under /var/run/wireguard, outside the namespace: a name
    // of its own per case and process.
    wg_if_ = "wgrc" + std::to_string(::getpid() % 100000) + "x" + std::to_string(seq);
    if (!Shell("ip netns add " + ns_)) GTEST_SKIP() << "ip netns add fails here";
    made_ = true;
    dir_ = Out("mktemp -d /tmp/routecheck-XXXXXX");
    node_key_ = Out("wg genkey");
    client_key_ = Out("wg genkey");
    node_pub_ = Out("echo " + node_key_ + " | wg pubkey");
    client_pub_ = Out("echo " + client_key_ + " | wg pubkey");
    stranger_pub_ = Out("wg genkey | wg pubkey");  // a key no node knows
    ASSERT_FALSE(node_pub_.empty());
    ASSERT_THAT(base::WriteFile(dir_ + "/node.key", node_key_ + "\n", 0600), base::testing::IsOk());
    const std::string x = "ip netns exec " + ns_ + " ";
    ASSERT_TRUE(Shell("ip -n " + ns_ + " link set lo up"));
    for (const char* a : {"198.18.0.1/32", "198.18.0.2/32", "198.18.0.3/32"})
      ASSERT_TRUE(Shell("ip -n " + ns_ + " addr add " + a + " dev lo"));
    if (ours_) {
      const std::string awgrun = BuildDir() + "/tools/awgbench/awgrun";
      if (::access(awgrun.c_str(), X_OK) != 0) GTEST_SKIP() << "awgrun is not built";
      wg_ = std::make_unique<tt::Peer>(std::vector<std::string>{"ip", "netns", "exec", ns_, awgrun, wg_if_, "1420"});
    } else {
      wg_ = std::make_unique<tt::Peer>(std::vector<std::string>{"ip", "netns", "exec", ns_, "wireguard-go", "-f", wg_if_});
    }
    bool up = false;
    for (int i = 0; i < 100 && !up; ++i) {
      up = Shell(x + "wg show " + wg_if_);
      if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(up) << "wireguard-go did not come up";
    ASSERT_TRUE(Shell(x + "wg set " + wg_if_ + " listen-port 51820 private-key " + dir_ + "/node.key peer " + client_pub_ +
                      " allowed-ips 10.9.0.7/32"));
    if (!obfuscation_.empty()) {
      std::string body = "set=1\n";
      for (const auto& l : obfuscation_) body += l + "\n";
      ASSERT_THAT(base::WriteFile(dir_ + "/obfs.txt", body + "\n", 0600), base::testing::IsOk());
      const std::string py = "import socket,sys\ns=socket.socket(socket.AF_UNIX)\ns.connect('/var/run/wireguard/" + wg_if_ +
                             ".sock')\ns.sendall(open('" + dir_ + "/obfs.txt','rb').read())\nd=b''\n"
                             "while not d.endswith(b'\\n\\n'):\n c=s.recv(4096)\n if not c: break\n d+=c\n"
                             "sys.exit(0 if b'errno=0' in d else 1)\n";
      ASSERT_THAT(base::WriteFile(dir_ + "/uapi.py", py, 0600), base::testing::IsOk());
      ASSERT_TRUE(Shell("python3 " + dir_ + "/uapi.py")) << "the node refused its obfuscation settings";
    }
    ASSERT_TRUE(Shell("ip -n " + ns_ + " addr add 10.9.0.1/24 dev " + wg_if_));
    ASSERT_TRUE(Shell("ip -n " + ns_ + " link set " + wg_if_ + " up"));
    SetProofForTesting(ProofTarget{"198.18.0.1:53", "proof.numir.test", {"198.18.0.2:53", "198.18.0.3:53"},
                                   "large.numir.test", "192.0.2.1:9"});
  }
  void TearDown() override {
    SetProofForTesting(std::nullopt);
    dns_.reset();
    wg_.reset();
    if (!wg_if_.empty()) Shell("rm -f /var/run/wireguard/" + wg_if_ + ".sock");
    if (made_) Shell("ip netns del " + ns_);
    if (!dir_.empty()) Shell("rm -rf " + dir_);
  }

  // dnsmasq on the given resolver addresses; a TXT set of about 1,000 bytes for the large name
  // (over 900, under the 1,232 the large query offers).
  void Resolvers(std::vector<std::string> addrs, bool small_packets = false) {
    dns_.reset();
    std::vector<std::string> argv = {"ip", "netns", "exec", ns_, "/usr/sbin/dnsmasq", "-k", "--conf-file=/dev/null",
                                     "--no-resolv", "--no-hosts", "--user=root", "--pid-file=", "--bind-interfaces",
                                     "--host-record=proof.numir.test,192.0.2.80"};
    std::string txt = "--txt-record=large.numir.test";
    for (int i = 0; i < 5; ++i) txt += ",\"" + std::string(190, char('a' + i)) + "\"";
    argv.push_back(txt);
    if (small_packets) argv.push_back("--edns-packet-max=512");
    for (const auto& a : addrs) argv.push_back("--listen-address=" + a);
    dns_ = std::make_unique<tt::Peer>(argv);
    for (int i = 0; i < 100; ++i) {
      if (Shell("ip netns exec " + ns_ + " ss -lun | grep -q '" + addrs.back() + ":53'")) {
        // Bound is not yet answering: give it a moment to read its settings.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    FAIL() << "dnsmasq did not come up";
  }

  std::string Profile(const std::string& endpoint = "127.0.0.1:51820", int64_t budget_ms = 0) {
    return R"({"addresses":["10.9.0.7/32"],"mtu":1380,"handshakeBudgetMs":)" + std::to_string(budget_ms) +
           R"(,"tunnel":{"privateKey":")" + client_key_ + R"(","peers":[{"publicKey":")" + node_pub_ +
           R"(","allowedIPs":["0.0.0.0/0"],"endpoint":")" + endpoint + R"("}]}})";
  }

  // What a check in the namespace left: its result, its log and the process's state around it.
  struct Ran {
    Result r;
    std::vector<std::string> log;
    int fds_before = 0, fds_after = 0, threads_before = 0, threads_after = 0;
    int64_t runs_before = 0, runs_after = 0;
    int sockets_before = 0, sockets_after = 0;
    std::string skipped;  // why the child could not run the check
  };

  // Runs the check in a child process that has joined the namespace, so that every socket
  // and thread of the probe engine lives there; the child reports back through a pipe.
  // prepare, when given, runs in the child first: it starts what the check needs there (kept
  // in hold) and gives the rung, or none with a reason to skip.
  using Prepare = std::function<std::optional<Rung>(std::shared_ptr<void>& hold, std::string& skip)>;
  Ran Run(const Rung& given, Env env, const Prepare& prepare = {}) {
    int p[2];
    EXPECT_EQ(::pipe(p), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(p[0]);
      int fd = ::open(("/var/run/netns/" + ns_).c_str(), O_RDONLY);
      if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) ::_exit(3);
      std::shared_ptr<void> hold;
      Rung rung = given;
      const int sockets0 = OpenSockets();
      if (prepare) {
        std::string skip;
        auto r = prepare(hold, skip);
        if (!r) {
          std::string out = "skip\t" + skip + "\n";
          (void)!::write(p[1], out.data(), out.size());
          ::_exit(0);
        }
        rung = *r;
      }
      std::vector<std::string> log;
      std::mutex mu;
      env.Log = [&](const std::string& l) {
        std::lock_guard lk(mu);
        log.push_back(l);
      };
      // The process-wide timer task of contexts starts with the first deadline: start it first.
      auto warm = base::WithTimeout(base::Background(), base::Second);
      warm.cancel();
      int fds = OpenFDs(), threads = Threads();
      int64_t runs = probeRuns();
      Result r = Check(base::Background(), rung, env);
      // Give a loaded machine time to finish what was stopped.
      for (int i = 0; i < 60 && (OpenFDs() != fds || Threads() != threads); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      const int fds_after = OpenFDs(), threads_after = Threads();
      // What prepare started goes first, so that the peers' own sockets are not counted.
      hold.reset();
      for (int i = 0; i < 60 && OpenSockets() != sockets0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      std::string out = base::Sprintf("%s\t%s\t%s\t%d\t%d\t%d\t%s\t%d\t%d\t%d\t%d\t%d\t%d\t%d\t%d\n", r.Outcome,
                                      r.Stage.empty() ? "-" : r.Stage, r.Why.empty() ? "-" : r.Why, r.Up, r.Down,
                                      r.Ms, r.Door, fds, fds_after, threads, threads_after, runs, probeRuns(), sockets0,
                                      OpenSockets());
      std::lock_guard lk(mu);
      for (const auto& l : log) out += l + "\n";
      (void)!::write(p[1], out.data(), out.size());
      ::_exit(0);
    }
    ::close(p[1]);
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
    ::close(p[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    Ran ran;
    if (text.starts_with("skip\t")) {
      ran.skipped = text.substr(5);
      return ran;
    }
    std::istringstream in(text);
    std::string head;
    std::getline(in, head);
    std::vector<std::string> f;
    for (size_t at = 0;;) {
      size_t tab = head.find('\t', at);
      f.push_back(head.substr(at, tab - at));
      if (tab == std::string::npos) break;
      at = tab + 1;
    }
    EXPECT_EQ(f.size(), 15u) << "the child said: " << text;
    if (f.size() != 15) return ran;
    ran.r.Outcome = f[0];
    ran.r.Stage = f[1] == "-" ? "" : f[1];
    ran.r.Why = f[2] == "-" ? "" : f[2];
    ran.r.Up = std::stoll(f[3]);
    ran.r.Down = std::stoll(f[4]);
    ran.r.Ms = std::stoll(f[5]);
    ran.r.Door = f[6];
    ran.fds_before = std::stoi(f[7]), ran.fds_after = std::stoi(f[8]);
    ran.threads_before = std::stoi(f[9]), ran.threads_after = std::stoi(f[10]);
    ran.runs_before = std::stoll(f[11]), ran.runs_after = std::stoll(f[12]);
    ran.sockets_before = std::stoi(f[13]), ran.sockets_after = std::stoi(f[14]);
    for (std::string l; std::getline(in, l);) ran.log.push_back(l);
    return ran;
  }

  // Neither key may show anywhere in what a check hands back.
  void NoSecrets(const Result& r, const std::vector<std::string>& log) {
    std::string all = *base::json::Marshal(r) + r.Door + r.Key;
    for (const auto& l : log) all += l + "\n";
    for (const auto& secret : {node_key_, client_key_}) EXPECT_EQ(all.find(secret), std::string::npos);
  }

  std::string ns_, wg_if_, dir_, node_key_, client_key_, node_pub_, client_pub_, stranger_pub_;
  bool made_ = false;
  std::unique_ptr<tt::Peer> wg_, dns_;
};

TEST_F(AwgNode, ProvesTheWholePath) {
  Register();
  Resolvers({"198.18.0.1", "198.18.0.2", "198.18.0.3"});
  Ran ran = Run({"node-a", "t-awg", "awg", Profile()}, {});
  const Result& r = ran.r;
  EXPECT_EQ(r.Outcome, "ok") << r.Why << " at " << r.Stage;
  EXPECT_EQ(r.Stage, "data");
  EXPECT_EQ(r.Door, "node-a");
  // 14 volume packets of 1,200 bytes and the three queries at least.
  EXPECT_GE(r.Up, 14 * 1200);
  EXPECT_GT(r.Down, 900);
  EXPECT_GE(r.Ms, 2500);
  EXPECT_EQ(ran.log, (std::vector<std::string>{"routecheck awg: handshake ok", "routecheck awg: usable ok",
                                               "routecheck awg: volume sent", "routecheck awg: volume large ok",
                                               "routecheck awg: data ok"}));
  NoSecrets(r, ran.log);
  // The run raised one engine and left no socket or thread behind.
  EXPECT_EQ(ran.runs_after, ran.runs_before + 1);
  EXPECT_EQ(ran.fds_after, ran.fds_before);
  EXPECT_EQ(ran.threads_after, ran.threads_before);

  // Only the primary resolver is there: its answer to the query that raised the handshake,
  // which arrives while the handshake is awaited, is the proof (it is asked nothing else).
  Resolvers({"198.18.0.1"});
  ran = Run({"node-a", "t-awg", "awg", Profile()}, {});
  EXPECT_EQ(ran.r.Outcome, "ok") << ran.r.Why << " at " << ran.r.Stage;

  // Over 512 bytes the large answer comes truncated: inconclusive, not a failure.
  Resolvers({"198.18.0.1", "198.18.0.2", "198.18.0.3"}, true);
  ran = Run({"node-a", "t-awg", "awg", Profile()}, {});
  EXPECT_EQ(ran.r.Outcome, "ok") << ran.r.Why;
  EXPECT_THAT(ran.log, ::testing::Contains("routecheck awg: volume large-inconclusive"));
}

TEST_F(AwgNode, FailuresByStage) {
  Register();
  Resolvers({"198.18.0.2", "198.18.0.3"});  // the primary resolver is gone
  Ran ran = Run({"node-a", "t-awg", "awg", Profile()}, {});
  EXPECT_EQ(ran.r.Outcome, "ok") << "a fallback resolver answers: " << ran.r.Why << " at " << ran.r.Stage;

  // Nobody at the endpoint: the handshake budget runs out.
  auto first = tunproof::BuildQuery(*base::ParseAddr("10.9.0.7"), *base::ParseAddr("198.18.0.1"), 53,
                                    "proof.numir.test", 0);
  ran = Run({"node-a", "t-awg", "awg", Profile("127.0.0.1:51821", 1500)}, {});
  EXPECT_EQ(ran.r.Outcome, "no-answer");
  EXPECT_EQ(ran.r.Stage, "handshake");
  EXPECT_EQ(ran.r.Why, "no-handshake");
  EXPECT_EQ(ran.r.Up, int64_t(first->packet.size()));
  EXPECT_GE(ran.r.Ms, 1500);
  EXPECT_LT(ran.r.Ms, 8000);  // the budget bounds the wait; a loaded machine adds the rest
  EXPECT_EQ(ran.log, std::vector<std::string>{"routecheck awg: handshake no-handshake"});
  EXPECT_EQ(ran.fds_after, ran.fds_before);

  // The node answers handshakes but no resolver is there.
  Resolvers({"10.9.0.1"});
  ran = Run({"node-a", "t-awg", "awg", Profile()}, {});
  EXPECT_EQ(ran.r.Outcome, "no-data");
  EXPECT_EQ(ran.r.Stage, "usable");
  EXPECT_THAT(ran.r.Why, ::testing::AnyOf("no-rx", "no-answer"));
}

// The volume is built packet by packet when each is due: a huge volume under a short budget
// runs out of time, not out of memory.
TEST_F(AwgNode, HugeVolumeEndsInTime) {
  Register();
  Resolvers({"198.18.0.1", "198.18.0.2", "198.18.0.3"});
  Ran ran = Run({"node-a", "t-awg", "awg", Profile()}, {.VolumeBytes = int64_t(1) << 40, .Budget = 8 * base::Second});
  EXPECT_EQ(ran.r.Outcome, "no-data");
  EXPECT_EQ(ran.r.Stage, "volume");
  EXPECT_EQ(ran.r.Why, "last-unanswered");
  EXPECT_LT(ran.r.Ms, 12000);
}

// Obfuscated parameters need a node that speaks them: our own device as the server, with
// the same settings as the rung's tunnel.
class ObfsNode : public AwgNode {
 protected:
  ObfsNode() {
    ours_ = true;
    obfuscation_ = {"jc=4", "jmin=30", "jmax=90", "s1=21", "s2=37", "s3=14", "s4=19", "h1=123456", "h2=323456",
                    "h3=523456", "h4=723456", "i1=<b 0x0102abcd><r 12><t>"};
  }
  std::string Obfuscated(const std::string& h1, const std::string& h4) {
    return R"({"addresses":["10.9.0.7/32"],"mtu":1380,"tunnel":{"privateKey":")" + client_key_ +
           R"(","jc":4,"jmin":30,"jmax":90,"s1":21,"s2":37,"s3":14,"s4":19,"h1":)" + h1 +
           R"(,"h2":323456,"h3":523456,"h4":)" + h4 + R"(,"i1":"<b 0x0102abcd><r 12><t>","peers":[{"publicKey":")" +
           node_pub_ + R"(","allowedIPs":["0.0.0.0/0"],"endpoint":"127.0.0.1:51820"}]}})";
  }
};

TEST_F(ObfsNode, ProvesTheObfuscatedPath) {
  Register();
  Resolvers({"198.18.0.1", "198.18.0.2", "198.18.0.3"});
  Ran ran = Run({"node-a", "t-awg", "awg", Obfuscated("123456", "723456")}, {});
  EXPECT_EQ(ran.r.Outcome, "ok") << ran.r.Why << " at " << ran.r.Stage;
  EXPECT_EQ(ran.r.Stage, "data");
  NoSecrets(ran.r, ran.log);
  EXPECT_EQ(ran.fds_after, ran.fds_before);
  // One header value off: the node drops what it cannot read.
  struct Case {
    const char* what;
    std::string h1, h4;
    std::string outcome, stage, why;
  } cases[] = {
      {"initiation header", "123457", "723456", "no-answer", "handshake", "no-handshake"},
      {"data header", "123456", "723457", "no-data", "usable", "no-rx"},
  };
  for (const auto& c : cases) {
    ran = Run({"node-a", "t-awg", "awg", Obfuscated(c.h1, c.h4)}, {.Budget = 6 * base::Second});
    EXPECT_EQ(ran.r.Outcome, c.outcome) << c.what;
    EXPECT_EQ(ran.r.Stage, c.stage) << c.what;
    EXPECT_EQ(ran.r.Why, c.why) << c.what;
  }
}

// The ntls method's full run: the carriers' relay server in the node's namespace relays to
// wireguard-go there, and the probe engine's tunnel goes through the ntls carrier.
class NtlsNode : public AwgNode {};

TEST_F(NtlsNode, FullRun) {
  Register();
  const std::string serve = BuildDir() + "/tools/carrierbench/relayserve";
  if (::access(serve.c_str(), X_OK) != 0) GTEST_SKIP() << "relayserve is not built";
  Resolvers({"198.18.0.1", "198.18.0.2", "198.18.0.3"});
  std::unique_ptr<tt::Peer> relay;
  std::string pin;
  // The relay server on 127.0.0.1:8443 in the node's namespace; drop_after as relayserve takes it.
  auto start = [&](const std::string& drop_after) {
    relay.reset();
    Shell("rm -f " + dir_ + "/pin");
    std::vector<std::string> argv = {"ip", "netns", "exec", ns_, serve, "tls", "127.0.0.1", "8443", "127.0.0.1:51820", dir_};
    if (!drop_after.empty()) argv.push_back(drop_after);
    relay = std::make_unique<tt::Peer>(argv);
    pin.clear();
    for (int i = 0; i < 200 && pin.size() != 64; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));  // another process starting
      pin = tt::ReadText(dir_ + "/pin");
    }
    for (int i = 0; i < 100 && !Shell("ip netns exec " + ns_ + " ss -ltn | grep -q '127.0.0.1:8443'"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    return pin.size() == 64;
  };
  ASSERT_TRUE(start("")) << "relayserve did not start";
  // The relay server's pre-shared key: 32 bytes of 0x5a.
  std::string psk;
  for (int i = 0; i < 32; ++i) psk += "5a";
  auto carried = [&](const std::string& peer_pub) {
    return R"({"addresses":["10.9.0.7/32"],"mtu":1380,"carrier":"ntls","outer":{"kind":"ntls","ntls":{"version":2,)"
           R"("endpoints":[{"addr":"127.0.0.1","port":8443,"serverName":"relay.test","certSha256":")" +
           pin + R"("}],"psk":")" + psk +
           R"("}},"tunnel":{"privateKey":")" + client_key_ + R"(","peers":[{"publicKey":")" + peer_pub +
           R"(","allowedIPs":["0.0.0.0/0"],"endpoint":"outer.carrier.invalid:0"}]}})";
  };
  Ran ran = Run({"node-a", "t-ntls", "ntls", carried(node_pub_)}, {});
  EXPECT_EQ(ran.r.Outcome, "ok") << ran.r.Why << " at " << ran.r.Stage;
  EXPECT_EQ(ran.r.Stage, "data");
  EXPECT_EQ(ran.r.Why, "");
  EXPECT_GE(ran.r.Up, 2 * 16384);  // the door's volume and the tunnel's
  EXPECT_EQ(ran.log, (std::vector<std::string>{
                         "routecheck ntls: tcp ok", "routecheck ntls: tls ok", "routecheck ntls: echo ok",
                         "routecheck ntls: data door ok", "routecheck ntls: tunnel carrier up",
                         "routecheck ntls: handshake ok", "routecheck ntls: usable ok", "routecheck ntls: volume sent",
                         "routecheck ntls: volume large ok", "routecheck ntls: data ok"}));
  NoSecrets(ran.r, ran.log);
  std::string all = *base::json::Marshal(ran.r);
  for (const auto& l : ran.log) all += l;
  EXPECT_EQ(all.find(psk), std::string::npos);
  EXPECT_EQ(ran.runs_after, ran.runs_before + 1);
  EXPECT_EQ(ran.fds_after, ran.fds_before);
  EXPECT_EQ(ran.threads_after, ran.threads_before);

  // The door answers but the node does not know the tunnel's key: the door has answered, so
  // the silent handshake is "no-data".
  ran = Run({"node-a", "t-ntls", "ntls", carried(stranger_pub_)}, {.Budget = 6 * base::Second});
  EXPECT_EQ(ran.r.Outcome, "no-data");
  EXPECT_EQ(ran.r.Stage, "handshake");
  EXPECT_EQ(ran.r.Why, "no-handshake");
  EXPECT_EQ(ran.fds_after, ran.fds_before);

  // The carrier's first session ends right after the node's handshake answer: the run still
  // passes over the second, but a flow that had to reconnect is no proof.
  ASSERT_TRUE(start("1")) << "relayserve did not start";
  ran = Run({"node-a", "t-ntls", "ntls", carried(node_pub_)}, {});
  EXPECT_EQ(ran.r.Outcome, "no-data") << ran.r.Why << " at " << ran.r.Stage;
  EXPECT_EQ(ran.r.Stage, "volume");
  EXPECT_EQ(ran.r.Why, "flow-reset");
  EXPECT_THAT(ran.log, ::testing::Contains("routecheck ntls: volume flow-reset"));
  EXPECT_EQ(ran.fds_after, ran.fds_before);
}

// The service's protect hook holds a check's sockets on the uplink. The door's connection must
// leave there; the probe engine's datagrams go to the carrier on loopback, and an engine socket
// held on the uplink loses them: the handshake never reaches the relay.
TEST_F(NtlsNode, AProtectedCheckKeepsItsEngineOnTheLoopbackCarrier) {
  Register();
  const std::string serve = BuildDir() + "/tools/carrierbench/relayserve";
  if (::access(serve.c_str(), X_OK) != 0) GTEST_SKIP() << "relayserve is not built";
  Resolvers({"198.18.0.1", "198.18.0.2", "198.18.0.3"});
  // The uplink: the door's address sits on it.
  ASSERT_TRUE(Shell("ip -n " + ns_ + " link add up0 type veth peer name up1"));
  ASSERT_TRUE(Shell("ip -n " + ns_ + " addr add 198.19.0.1/24 dev up0"));
  ASSERT_TRUE(Shell("ip -n " + ns_ + " link set up0 up") && Shell("ip -n " + ns_ + " link set up1 up"));
  tt::Peer relay({"ip", "netns", "exec", ns_, serve, "tls", "198.19.0.1", "8443", "127.0.0.1:51820", dir_});
  std::string pin;
  for (int i = 0; i < 200 && pin.size() != 64; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    pin = tt::ReadText(dir_ + "/pin");
  }
  ASSERT_EQ(pin.size(), 64u) << "relayserve did not start";
  for (int i = 0; i < 100 && !Shell("ip netns exec " + ns_ + " ss -ltn | grep -q '198.19.0.1:8443'"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  std::string psk;
  for (int i = 0; i < 32; ++i) psk += "5a";
  const std::string prof =
      R"({"addresses":["10.9.0.7/32"],"mtu":1380,"carrier":"ntls","outer":{"kind":"ntls","ntls":{"version":2,)"
      R"("endpoints":[{"addr":"198.19.0.1","port":8443,"serverName":"relay.test","certSha256":")" +
      pin + R"("}],"psk":")" + psk + R"("}},"tunnel":{"privateKey":")" + client_key_ + R"(","peers":[{"publicKey":")" +
      node_pub_ + R"(","allowedIPs":["0.0.0.0/0"],"endpoint":"outer.carrier.invalid:0"}]}})";
  Env env;
  env.Protect = [](int64_t fd) -> base::Status {
    if (::setsockopt(int(fd), SOL_SOCKET, SO_BINDTODEVICE, "up0", 3) != 0)
      return base::Fail(base::NewError("test: SO_BINDTODEVICE failed"));
    return base::Ok();
  };
  Ran ran = Run({"node-a", "t-ntls", "ntls", prof}, env);
  EXPECT_EQ(ran.r.Outcome, "ok") << ran.r.Why << " at " << ran.r.Stage << ::testing::PrintToString(ran.log);
  EXPECT_EQ(ran.r.Stage, "data");
  EXPECT_THAT(ran.log, ::testing::Contains("routecheck ntls: handshake ok"));
}

// The xray method through the proxy engine's carriers: the real REALITY server, our VLESS
// side (behind our split-HTTP side for "xhttp") and wireguard-go, all in the node's
// namespace.
class XrayNode : public AwgNode {
 protected:
  static constexpr std::string_view kUUID = "5e7f0c2a-91b3-47d6-8e05-c3a1f9d27b64";
  struct Peers {
    std::unique_ptr<xengine::testpeer::VlessBackend> vless;
    std::unique_ptr<xengine::testpeer::XhttpBackend> xhttp;
    std::unique_ptr<xengine::testpeer::RealityPeer> reality;
  };
  // Starts the peers in the child and gives the rung of the family ("vision" or "xhttp").
  Prepare For(const std::string& kind, const std::string& node_pub) {
    return [this, kind, node_pub](std::shared_ptr<void>& hold, std::string& skip) -> std::optional<Rung> {
      for (const auto& a : xraycarrier::Adapters()) carrier::Register(a);
      auto peers = std::make_shared<Peers>();
      peers->vless = std::make_unique<xengine::testpeer::VlessBackend>(xengine::ParseUUID(kUUID).value());
      base::AddrPort inner = peers->vless->Addr();
      if (kind == "xhttp") {
        xengine::testpeer::XhttpShape shape;
        shape.base = "/r326/";
        peers->xhttp = std::make_unique<xengine::testpeer::XhttpBackend>(inner, shape);
        inner = peers->xhttp->Addr();
      }
      peers->reality = xengine::testpeer::RealityPeer::Start(inner, "0123456789abcdef", skip);
      if (!peers->reality) return std::nullopt;
      std::string params = base::Sprintf(
          R"({"uuid":"%s","serverName":"dest.test","publicKey":"%s","shortId":"0123456789abcdef","target":"127.0.0.1:51820"%s})",
          std::string(kUUID), peers->reality->pub, kind == "xhttp" ? R"(,"path":"/r326")" : "");
      std::string profile = R"({"addresses":["10.9.0.7/32"],"mtu":1380,"carrier":"xray-)" + kind +
                            R"(","outer":{"kind":")" + kind + R"(","endpoint":"127.0.0.1:)" +
                            std::to_string(peers->reality->port) + R"(","params":)" + params +
                            R"(},"tunnel":{"privateKey":")" + client_key_ + R"(","peers":[{"publicKey":")" + node_pub +
                            R"(","allowedIPs":["0.0.0.0/0"],"endpoint":"outer.carrier.invalid:0"}]}})";
      hold = peers;
      return Rung{"node-a", "t-" + kind, "xray-" + kind, profile};
    };
  }
  void NoUUID(const Ran& ran) {
    std::string all = *base::json::Marshal(ran.r);
    for (const auto& l : ran.log) all += l;
    EXPECT_EQ(all.find(kUUID), std::string::npos);
    EXPECT_EQ(all.find("5e7f0c2a91b3"), std::string::npos);
  }
};

TEST_F(XrayNode, BothFamiliesCarry) {
  Register();
  Resolvers({"198.18.0.1", "198.18.0.2", "198.18.0.3"});
  for (const std::string kind : {"vision", "xhttp"}) {
    Ran ran = Run({}, {}, For(kind, node_pub_));
    if (!ran.skipped.empty()) GTEST_SKIP() << ran.skipped;
    EXPECT_EQ(ran.r.Outcome, "ok") << kind << ": " << ran.r.Why << " at " << ran.r.Stage;
    EXPECT_EQ(ran.r.Stage, "data") << kind;
    EXPECT_EQ(ran.r.Door, "node-a");
    EXPECT_GE(ran.r.Up, 14 * 1200) << kind;
    const std::string f = "routecheck xray-" + kind + ": ";
    EXPECT_EQ(ran.log, (std::vector<std::string>{f + "handshake ok", f + "usable ok", f + "volume sent",
                                                 f + "volume large ok", f + "data ok"}))
        << kind;
    NoSecrets(ran.r, ran.log);
    NoUUID(ran);
    EXPECT_EQ(ran.runs_after, ran.runs_before + 1) << kind;
    // The proxy engine keeps process-wide state of its own (an event descriptor), so sockets
    // are what is counted here, once the peers are gone.
    EXPECT_EQ(ran.sockets_after, ran.sockets_before) << kind << ": a socket outlived the check";
  }
  // The node does not know the tunnel's key: the carrier connects, but its transport step is
  // the first answer through it, which never comes.
  Ran ran = Run({}, {.Budget = 6 * base::Second}, For("vision", stranger_pub_));
  EXPECT_EQ(ran.r.Outcome, "no-answer");
  EXPECT_EQ(ran.r.Stage, "transport");
  EXPECT_EQ(ran.r.Why, "no-transport");
  EXPECT_EQ(ran.sockets_after, ran.sockets_before);

  // The carrier's own TCP connection goes through the protect hook too: a platform that
  // refuses stream sockets (and lets the engine's UDP sockets be) stops the check.
  auto refuse_streams = [](int64_t fd) -> base::Status {
    int type = 0;
    socklen_t len = sizeof type;
    if (::getsockopt(int(fd), SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_STREAM)
      return base::Fail(base::NewError("test: no streams"));
    return base::Ok();
  };
  ran = Run({}, {.Protect = refuse_streams}, For("vision", node_pub_));
  EXPECT_EQ(ran.r.Outcome, "unsupported");
  EXPECT_EQ(ran.r.Stage, "tcp");
  EXPECT_EQ(ran.r.Why, "protect-refused");
}

// While the user's tunnel to A is up, its routes take every address: a heavy check of B whose
// engine sockets are not protected leaves through A's tunnel. Here "A's tunnel" is a veth pair
// into a namespace that only counts what arrives; B sits behind the physical link.
class ProtectPoint : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    for (const char* tool : {"wireguard-go", "wg", "ip"})
      if (!tt::Installed(tool)) GTEST_SKIP() << tool << " is not installed";
    std::string id = std::to_string(::getpid());
    cl_ = "numir-pc-" + id, srv_ = "numir-ps-" + id, tun_ = "numir-pt-" + id;
    for (const auto& n : {cl_, srv_, tun_})
      if (!Shell("ip netns add " + n)) GTEST_SKIP() << "ip netns add fails here";
    made_ = true;
    wg_if_ = "wgpp" + std::to_string(::getpid() % 100000);
    auto in = [](const std::string& n, const std::string& cmd) { return Shell("ip -n " + n + " " + cmd); };
    for (const auto& n : {cl_, srv_, tun_}) {
      // No IPv6 chatter (router solicitations) on the links: only the probe's packets count.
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
    // The physical default route, and the two halves a full tunnel installs over it.
    ASSERT_TRUE(in(cl_, "route add default via 172.31.0.1"));
    ASSERT_TRUE(in(cl_, "route add 0.0.0.0/1 via 10.200.0.1 dev tuna"));
    ASSERT_TRUE(in(cl_, "route add 128.0.0.0/1 via 10.200.0.1 dev tuna"));
    dir_ = Out("mktemp -d /tmp/routecheck-XXXXXX");
    std::string node_key = Out("wg genkey");
    client_key_ = Out("wg genkey");
    node_pub_ = Out("echo " + node_key + " | wg pubkey");
    std::string client_pub = Out("echo " + client_key_ + " | wg pubkey");
    ASSERT_THAT(base::WriteFile(dir_ + "/node.key", node_key + "\n", 0600), base::testing::IsOk());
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
  }
  void TearDown() override {
    wg_.reset();
    if (!wg_if_.empty()) Shell("rm -f /var/run/wireguard/" + wg_if_ + ".sock");
    if (made_)
      for (const auto& n : {cl_, srv_, tun_}) Shell("ip netns del " + n);
    if (!dir_.empty()) Shell("rm -rf " + dir_);
  }
  int64_t ArrivedInTunnel() {
    return std::atoll(Out("ip netns exec " + tun_ + " cat /sys/class/net/tunb/statistics/rx_packets").c_str());
  }
  // The check of B from the client's namespace, in a child process that joined it; the
  // result's outcome, stage and why.
  std::string CheckB(bool protect, bool tunnel_up = false) {
    std::string prof = R"({"addresses":["10.9.0.7/32"],"handshakeBudgetMs":1500,"tunnel":{"privateKey":")" +
                       client_key_ + R"(","peers":[{"publicKey":")" + node_pub_ +
                       R"(","allowedIPs":["0.0.0.0/0"],"endpoint":"198.51.100.10:51820"}]}})";
    int p[2];
    EXPECT_EQ(::pipe(p), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(p[0]);
      int fd = ::open(("/var/run/netns/" + cl_).c_str(), O_RDONLY);
      if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) ::_exit(3);
      Env env;
      if (tunnel_up) env.TunnelUp = true, env.LiveDoor = "node-a";
      // The fix proposed: the platform keeps the probe's sockets on the physical interface.
      if (protect)
        env.Protect = [](int64_t s) -> base::Status {
          if (::setsockopt(int(s), SOL_SOCKET, SO_BINDTODEVICE, "vc0", 3) != 0)
            return base::Fail(base::NewError("test: SO_BINDTODEVICE failed"));
          return base::Ok();
        };
      Result r = Check(base::Background(), {"node-b", "t-awg", "awg", prof}, env);
      std::string out = r.Outcome + " " + r.Stage + " " + r.Why;
      (void)!::write(p[1], out.data(), out.size());
      ::_exit(0);
    }
    ::close(p[1]);
    std::string text;
    char buf[512];
    for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
    ::close(p[0]);
    ::waitpid(pid, nullptr, 0);
    return text;
  }
  std::string cl_, srv_, tun_, wg_if_, dir_, client_key_, node_pub_;
  bool made_ = false;
  std::unique_ptr<tt::Peer> wg_;
};

TEST_F(ProtectPoint, UnprotectedCheckLeavesThroughTheUsersTunnel) {
  Register();
  int64_t before = ArrivedInTunnel();
  EXPECT_EQ(CheckB(false), "no-answer handshake no-handshake");
  // The handshake initiations towards B went into A's tunnel.
  EXPECT_GE(ArrivedInTunnel() - before, 1);
  before = ArrivedInTunnel();
  // Protected, the same check reaches B over the physical link: the handshake passes (no
  // resolver sits behind B here, so the proof is what fails).
  EXPECT_EQ(CheckB(true).substr(0, 14), "no-data usable");
  EXPECT_EQ(ArrivedInTunnel() - before, 0);
  // Told that the tunnel is up, a check without a hook is refused before it sends anything;
  // with one it runs as above.
  EXPECT_EQ(CheckB(false, true), "unsupported  unprotected");
  EXPECT_EQ(CheckB(true, true).substr(0, 14), "no-data usable");
  EXPECT_EQ(ArrivedInTunnel() - before, 0);
}

}  // namespace awg_host_test
}  // namespace numir::routecheck
