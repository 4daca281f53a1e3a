// The data plane against the real thing, in network namespaces the tests make: the proof's
// certificate check against openssl s_server, the route steps killed with SIGKILL at each
// point and retracted by a new life, and the in-process engine on a TUN device peered with
// wireguard-go. Skipped, with the reason, where the machine cannot host them.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <optional>
#include <thread>

#include "cmd/numir-windows-service/dataplane.h"
#include "internal/base/encoding.h"
#include "internal/base/format.h"
#include "internal/base/os.h"
#include "internal/base/socket.h"
#include "internal/base/testing.h"
#include "internal/iphelper/netns_testing.h"

namespace numir::service {
namespace dataplane_host_test {

using iphelper::testing::Sh;
using ::testing::HasSubstr;
using ::testing::StartsWith;

base::IPPrefix P(std::string_view s) { return *base::ParsePrefix(s); }
base::IPAddr A(std::string_view s) { return *base::ParseAddr(s); }

std::string Quote(const std::string& s) { return "'" + s + "'"; }

// Why this machine cannot run the fixtures, or empty.
std::string Missing(std::initializer_list<const char*> tools) {
  if (::geteuid() != 0) return "needs root (network namespaces, port 443)";
  for (const char* t : tools) {
    if (!Sh(std::string("command -v ") + t).second) return std::string(t) + " is not installed";
  }
  return "";
}

// A test root and leaf certificates made by the openssl program.
struct Certs {
  std::string dir = *base::MkdirTemp(base::TempDir(), "dpcerts-*");
  ~Certs() { (void)base::RemoveAll(dir); }  // best effort
  std::string path(const std::string& name) const { return base::Join(dir, name); }

  // Empty on success, else the program's output.
  std::string MakeRoot() {
    auto [out, ok] = Sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "
                        "'/CN=numir test root' -addext basicConstraints=critical,CA:TRUE -addext "
                        "keyUsage=critical,keyCertSign -keyout " +
                        path("root.key") + " -out " + path("root.pem"));
    return ok ? "" : out;
  }
  // A leaf named `name` for these IP addresses, issued by the test root or self-signed.
  std::string MakeLeaf(const std::string& name, const std::string& ips, bool self_signed) {
    std::string san = "subjectAltName=";
    std::string sep;
    for (size_t p = 0, q; p <= ips.size(); p = q + 1) {
      q = ips.find(',', p);
      if (q == std::string::npos) q = ips.size();
      san += sep + "IP:" + ips.substr(p, q - p);
      sep = ",";
    }
    std::string key = path(name + ".key"), pem = path(name + ".pem");
    if (self_signed) {
      auto [out, ok] = Sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "
                          "'/CN=" + name + "' -addext " + Quote(san) + " -keyout " + key + " -out " + pem);
      return ok ? "" : out;
    }
    std::string csr = path(name + ".csr"), ext = path(name + ".ext");
    auto [o1, k1] = Sh("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj '/CN=" + name +
                       "' -keyout " + key + " -out " + csr);
    if (!k1) return o1;
    if (!base::WriteFile(ext, san + "\nextendedKeyUsage=serverAuth\nkeyUsage=digitalSignature\n", 0600)) {
      return "cannot write " + ext;
    }
    auto [o2, k2] = Sh("openssl x509 -req -in " + csr + " -CA " + path("root.pem") + " -CAkey " + path("root.key") +
                       " -CAcreateserial -days 2 -extfile " + ext + " -out " + pem);
    return k2 ? "" : o2;
  }
  std::shared_ptr<tlsclient::RootPool> Roots() const {
    auto pool = std::make_shared<tlsclient::RootPool>();
    auto pem = base::ReadFile(path("root.pem"));
    if (!pem || !pool->AddPEM(*pem)) return nullptr;
    return pool;
  }
};

// A process started by a shell line (in the background) and killed at the end.
class Background {
 public:
  explicit Background(const std::string& cmd) {
    auto [out, ok] = Sh(cmd + " >/dev/null 2>&1 & echo $!");
    if (ok) pid_ = std::atoi(out.c_str());
  }
  // Waits until the process has gone (or is a zombie, its sockets closed): a server of the
  // next case on the same port would otherwise meet this one still listening.
  ~Background() {
    if (pid_ <= 0) return;
    Sh("kill " + std::to_string(pid_));
    for (int i = 0; i < 200; ++i) {
      auto stat = base::ReadFile("/proc/" + std::to_string(pid_) + "/stat");
      if (!stat) break;
      auto close = stat->rfind(')');
      if (close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] == 'Z') break;
      ::usleep(25000);
    }
  }
  int pid() const { return pid_; }

 private:
  int pid_ = 0;
};

// Waits for a TCP listener to answer, up to about five seconds.
bool Answers(const std::string& addr) {
  for (int i = 0; i < 100; ++i) {
    if (base::DialTimeout("tcp", addr, 200 * base::Millisecond)) return true;
    ::usleep(50000);
  }
  return false;
}

// Waits, up to about five seconds, until every address has a TCP listener in the namespace.
bool ListeningIn(const std::string& ns, const std::vector<std::string>& addrs) {
  for (int i = 0; i < 100; ++i) {
    auto [out, ok] = Sh("ip netns exec " + ns + " ss -Hltn");
    bool all = ok;
    for (const auto& a : addrs) all = all && out.find(" " + a + " ") != std::string::npos;
    if (all) return true;
    ::usleep(50000);
  }
  return false;
}

// Runs the calling thread in a named network namespace until it goes; threads it starts
// meanwhile (the engine's, the dials') are made there too.
class EnterNamespace {
 public:
  explicit EnterNamespace(const std::string& name) {
    orig_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    int fd = ::open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    ok_ = orig_ >= 0 && fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0) ::close(fd);
  }
  ~EnterNamespace() {
    if (orig_ >= 0) {
      if (ok_ && ::setns(orig_, CLONE_NEWNET) != 0) std::abort();  // the rest of the suite would run astray
      ::close(orig_);
    }
  }
  bool ok() const { return ok_; }

 private:
  int orig_ = -1;
  bool ok_ = false;
};

// The proof's verdict for openssl s_server on port 443 of a namespace's loopback, per certificate.
TEST(ProbeHostTest, OnlyAVerifiedCertificateNamingTheTargetProves) {
  if (auto why = Missing({"ip", "openssl"}); !why.empty()) GTEST_SKIP() << why;
  iphelper::testing::Netns ns;
  if (auto why = ns.Make(); !why.empty()) GTEST_SKIP() << why;
  const std::string ip = "127.0.0.1";
  Certs certs;
  ASSERT_EQ(certs.MakeRoot(), "");
  ASSERT_EQ(certs.MakeLeaf("trusted", ip, false), "");
  ASSERT_EQ(certs.MakeLeaf("selfsigned", ip, true), "");
  ASSERT_EQ(certs.MakeLeaf("elsewhere", "127.0.0.2", false), "");
  auto roots = certs.Roots();
  ASSERT_NE(roots, nullptr);
  struct Case {
    std::string leaf;
    bool ok;
    std::string why;
  };
  for (const Case& c :
       {Case{"trusted", true,
             "a TLS session completed through the tunnel from " + ip +
                 "; the DNS half was not run (no resolver of a family the profile assigned is set on the tunnel)"},
        Case{"selfsigned", false,
             "the TLS session did not complete through the tunnel: tls: failed to verify certificate: self-signed "
             "certificate"},
        Case{"elsewhere", false,
             "the TLS session did not complete through the tunnel: tls: failed to verify certificate: IP address "
             "mismatch"}}) {
    SCOPED_TRACE(c.leaf);
    Background server("exec " + ns.Exec("openssl s_server -quiet -www -accept " + ip + ":443 -cert " +
                                        certs.path(c.leaf + ".pem") + " -key " + certs.path(c.leaf + ".key")));
    EnterNamespace inside(ns.name());
    ASSERT_TRUE(inside.ok());
    ASSERT_TRUE(Answers(ip + ":443")) << "s_server did not start";
    dataPlaneHooks h;
    h.roots = roots;
    realDataPlane dp(std::make_shared<windowsroute::Store>(certs.path("routes.json")), nullptr, std::move(h));
    auto r = dp.Probe(ip, {P("fd00::5/128"), P(ip + "/32")}, 5 * base::Second);
    EXPECT_EQ(r.TLSOK, c.ok);
    EXPECT_EQ(r.Why, c.why);
    EXPECT_EQ(r.LocalAddr, ip) << "dialled from the profile's address";
    EXPECT_FALSE(r.DNSOK);
    EXPECT_FALSE(r.Supported);
  }
}

// A resolver on port 53 of the namespace's loopback answering one query with the given rcode
// and as many TXT records, then going; truncated: the datagram answer says so and carries no
// record, and the records come over TCP.
class OneAnswer {
 public:
  OneAnswer(int rcode, int records, bool truncated) {
    auto s = base::ListenUDP("udp", "127.0.0.1:53");
    if (!s) return;
    sock_ = std::move(*s);
    sock_.SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(5));
    if (truncated) {
      auto l = base::Listen("tcp", "127.0.0.1:53");
      if (!l) return;
      tcp_ = std::move(*l);
    }
    ok_ = true;
    t_ = std::jthread([this, rcode, records, truncated] {
      std::vector<uint8_t> buf(4096);
      auto got = sock_.RecvFrom(buf);
      if (!got) return;
      asked_ = true;
      (void)sock_.SendTo(answer({buf.data(), got->n}, rcode, truncated ? 0 : records, truncated), got->from);
      if (!truncated) return;
      auto ctx = base::WithTimeout(base::Background(), 5 * base::Second);
      auto c = tcp_.Accept(ctx.ctx);
      if (!c) return;
      c->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(5));
      size_t have = 0;
      while (have < 2 || have < 2 + size_t(buf[0] << 8 | buf[1])) {
        auto n = c->Read(std::span<uint8_t>(buf.data() + have, buf.size() - have));
        if (!n || *n == 0) return;
        have += *n;
      }
      asked_tcp_ = true;
      auto a = answer({buf.data() + 2, have - 2}, rcode, records, false);
      std::vector<uint8_t> framed = {uint8_t(a.size() >> 8), uint8_t(a.size())};
      framed.insert(framed.end(), a.begin(), a.end());
      (void)c->Write(framed);
      (void)c->Close();
    });
  }
  ~OneAnswer() {
    if (t_.joinable()) t_.join();
    if (sock_.IsValid()) (void)sock_.Close();
    if (tcp_.IsValid()) (void)tcp_.Close();
  }
  bool ok() const { return ok_; }
  std::pair<bool, bool> asked() {  // over UDP, over TCP
    if (t_.joinable()) t_.join();
    return {asked_, asked_tcp_};
  }

 private:
  // The header and the question as asked, then the answers; the OPT record is left out.
  static std::vector<uint8_t> answer(std::span<const uint8_t> query, int rcode, int records, bool truncated) {
    size_t end = 12;
    while (end < query.size() && query[end] != 0) end += size_t(query[end]) + 1;
    end += 5;
    std::vector<uint8_t> a(query.begin(), query.begin() + std::min(end, query.size()));
    a[2] |= truncated ? 0x82 : 0x80;
    a[3] = uint8_t(0x80 | rcode);
    a[6] = 0;
    a[7] = uint8_t(records);
    a[10] = a[11] = 0;
    for (int i = 0; i < records; ++i) {
      for (uint8_t b : std::initializer_list<uint8_t>{0xC0, 0x0C, 0, 16, 0, 1, 0, 0, 0, 60, 0, 4, 3, 'l', 'a', 'b'})
        a.push_back(b);
    }
    return a;
  }

  base::UDPSocket sock_;
  base::Listener tcp_;
  std::jthread t_;
  bool ok_ = false;
  bool asked_ = false;
  bool asked_tcp_ = false;
};

// The DNS half of the proof asks the resolvers set on the tunnel, from the profile's address.
TEST(ProbeHostTest, TheDNSHalfAsksTheTunnelsResolver) {
  if (auto why = Missing({"ip", "openssl"}); !why.empty()) GTEST_SKIP() << why;
  iphelper::testing::Netns ns;
  if (auto why = ns.Make(); !why.empty()) GTEST_SKIP() << why;
  const std::string ip = "127.0.0.1";
  Certs certs;
  ASSERT_EQ(certs.MakeRoot(), "");
  ASSERT_EQ(certs.MakeLeaf("trusted", ip, false), "");
  auto roots = certs.Roots();
  ASSERT_NE(roots, nullptr);
  Background server("exec " + ns.Exec("openssl s_server -quiet -www -accept " + ip + ":443 -cert " +
                                      certs.path("trusted.pem") + " -key " + certs.path("trusted.key")));
  EnterNamespace inside(ns.name());
  ASSERT_TRUE(inside.ok());
  ASSERT_TRUE(Answers(ip + ":443")) << "s_server did not start";
  struct Case {
    std::string name;
    std::vector<base::IPAddr> resolvers;
    int rcode, records;  // the resolver's answer; rcode -1: no resolver listens
    bool truncated;       // the datagram answer is truncated and the records come over TCP
    bool supported, dns_ok;
    std::string why;
  };
  const std::string tls = "a TLS session completed through the tunnel from " + ip;
  for (const Case& c : {
           Case{"answered", {A("fd00::53"), A(ip)}, 0, 3, false, true, true,
                tls + "; google.com resolved through the tunnel's resolver 127.0.0.1 in "},
           Case{"answered over TCP after a truncated datagram", {A(ip)}, 0, 2, true, true, true,
                tls + "; google.com resolved through the tunnel's resolver 127.0.0.1 in "},
           Case{"refused", {A(ip)}, 5, 0, false, true, false,
                tls + "; google.com did not resolve through the tunnel's resolver 127.0.0.1: the resolver answered "
                      "rcode 5"},
           Case{"empty", {A(ip)}, 0, 0, false, true, false,
                tls + "; google.com did not resolve through the tunnel's resolver 127.0.0.1: the resolver returned "
                      "no answer record"},
           Case{"empty over TCP", {A(ip)}, 0, 0, true, true, false,
                tls + "; google.com did not resolve through the tunnel's resolver 127.0.0.1: the resolver returned "
                      "no answer record"},
           Case{"none set", {}, -1, 0, false, false, false,
                tls + "; the DNS half was not run (no resolver of a family the profile assigned is set on the "
                      "tunnel)"},
           Case{"only another family", {A("fd00::53")}, -1, 0, false, false, false,
                tls + "; the DNS half was not run (no resolver of a family the profile assigned is set on the "
                      "tunnel)"},
       }) {
    SCOPED_TRACE(c.name);
    std::optional<OneAnswer> resolver;
    if (c.rcode >= 0) {
      resolver.emplace(c.rcode, c.records, c.truncated);
      ASSERT_TRUE(resolver->ok());
    }
    dataPlaneHooks h;
    h.roots = roots;
    realDataPlane dp(std::make_shared<windowsroute::Store>(certs.path("routes.json")), nullptr, std::move(h));
    (void)dp.SetTunnelDNS(c.resolvers);  // no adapter here: the setting fails, the probe still asks them
    auto r = dp.Probe(ip, {P(ip + "/32")}, 3 * base::Second);
    EXPECT_TRUE(r.TLSOK);
    EXPECT_EQ(r.Supported, c.supported);
    EXPECT_EQ(r.DNSOK, c.dns_ok);
    EXPECT_THAT(r.Why, StartsWith(c.why));
    EXPECT_EQ(r.DNSHost, c.supported ? "google.com" : "");
    if (resolver) EXPECT_EQ(resolver->asked(), std::make_pair(true, c.truncated));
  }
}

// The DNS half runs beside the TLS half, so the resolver is asked even when the TLS half fails;
// its answer then counts for nothing, as when it was asked only after a TLS success.
TEST(ProbeHostTest, AFailedTLSHalfDropsTheDNSHalfsAnswer) {
  if (auto why = Missing({"ip", "openssl"}); !why.empty()) GTEST_SKIP() << why;
  iphelper::testing::Netns ns;
  if (auto why = ns.Make(); !why.empty()) GTEST_SKIP() << why;
  const std::string ip = "127.0.0.1";
  Certs certs;
  ASSERT_EQ(certs.MakeRoot(), "");
  ASSERT_EQ(certs.MakeLeaf("selfsigned", ip, true), "");
  auto roots = certs.Roots();
  ASSERT_NE(roots, nullptr);
  Background server("exec " + ns.Exec("openssl s_server -quiet -www -accept " + ip + ":443 -cert " +
                                      certs.path("selfsigned.pem") + " -key " + certs.path("selfsigned.key")));
  EnterNamespace inside(ns.name());
  ASSERT_TRUE(inside.ok());
  ASSERT_TRUE(Answers(ip + ":443")) << "s_server did not start";
  OneAnswer resolver(0, 3, false);
  ASSERT_TRUE(resolver.ok());
  dataPlaneHooks h;
  h.roots = roots;
  realDataPlane dp(std::make_shared<windowsroute::Store>(certs.path("routes.json")), nullptr, std::move(h));
  (void)dp.SetTunnelDNS({A(ip)});
  auto r = dp.Probe(ip, {P(ip + "/32")}, 3 * base::Second);
  EXPECT_FALSE(r.TLSOK);
  EXPECT_THAT(r.Why, StartsWith("the TLS session did not complete through the tunnel: "));
  EXPECT_FALSE(r.Supported);
  EXPECT_FALSE(r.DNSOK);
  EXPECT_EQ(r.DNSHost, "");
  EXPECT_EQ(resolver.asked(), std::make_pair(true, false)) << "the DNS half waited for the TLS half";
}

// The plans of the crash test: the tunnel's addresses and routes, and a pin through eth0.
struct CrashPlans {
  windowsroute::Plan old_plan, new_plan;
};

CrashPlans MakeCrashPlans(iphelper::Api& api) {
  uint64_t tun = 0, eth = 0;
  uint32_t tun_index = 0, eth_index = 0;
  (void)api.ConvertInterfaceAliasToLuid(u"numir0", &tun);
  (void)api.ConvertInterfaceAliasToLuid(u"eth0", &eth);
  (void)api.ConvertInterfaceLuidToIndex(&tun, &tun_index);
  (void)api.ConvertInterfaceLuidToIndex(&eth, &eth_index);
  auto in_tun = [&](std::string_view d) { return windowsroute::Route{tun, tun_index, P(d), {}, 0, "tunnel", {}}; };
  auto pin = [&](std::string_view d) {
    return windowsroute::Route{eth, eth_index, P(d), A("192.168.50.1"), 0, "pin", {}};
  };
  CrashPlans p;
  p.old_plan.Addresses = {{tun, tun_index, P("10.7.0.5/32"), "inner"}};
  p.old_plan.Routes = {in_tun("0.0.0.0/1"), in_tun("128.0.0.0/1"), pin("203.0.113.9/32")};
  p.new_plan.Addresses = {{tun, tun_index, P("10.7.0.6/32"), "inner"}};
  p.new_plan.Routes = {in_tun("10.0.0.0/8"), in_tun("172.16.0.0/12"), pin("198.51.100.7/32")};
  return p;
}

// Kills the process that installs routes at each step of the installation (before the first,
// between each two, after the last) and checks that the next life's retraction leaves no row
// of ours in the namespace.
TEST(ApplyRoutesHostTest, AKillAtAnyStepLeavesNothingAfterTheNextRetraction) {
  if (auto why = Missing({"ip"}); !why.empty()) GTEST_SKIP() << why;
  iphelper::testing::Netns ns;
  if (auto why = ns.Make(); !why.empty()) GTEST_SKIP() << why;
  Certs dir;  // a private directory for the ledger
  auto store = std::make_shared<windowsroute::Store>(dir.path("routes.json"));
  auto plans = MakeCrashPlans(ns.api());
  const std::string before_routes = ns.Run("ip route show table main");
  const std::string before_addrs = ns.Run("ip -o -4 addr show");
  const std::vector<std::string> ours = {"10.7.0.5", "10.7.0.6", "0.0.0.0/1", "128.0.0.0/1", "203.0.113.9",
                                         "198.51.100.7", "10.0.0.0/8", "172.16.0.0/12"};
  for (int kill_at = 1; kill_at <= 8; ++kill_at) {
    SCOPED_TRACE("killed at step " + std::to_string(kill_at));
    {
      dataPlaneHooks h;
      h.api = &ns.api();
      realDataPlane dp(store, nullptr, std::move(h));
      ASSERT_THAT(dp.ApplyRoutes(plans.old_plan), base::testing::IsOk());
    }
    ASSERT_THAT(ns.Run("ip route show table main"), HasSubstr("0.0.0.0/1 dev numir0"));
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // A life of its own over its own netlink socket; it dies where told.
      auto api = iphelper::OpenNamespace(ns.name());
      if (!api) ::_exit(3);
      dataPlaneHooks h;
      h.api = api->get();
      h.at_step = [kill_at](int s) {
        if (s == kill_at) ::raise(SIGKILL);
      };
      realDataPlane dp(store, nullptr, std::move(h));
      (void)dp.ApplyRoutes(plans.new_plan);  // the kill ends it first
      ::_exit(4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
    {
      dataPlaneHooks h;
      h.api = &ns.api();
      realDataPlane dp(store, nullptr, std::move(h));
      ASSERT_THAT(dp.RemoveRoutes(), base::testing::IsOk());
    }
    std::string routes = ns.Run("ip route show table main"), addrs = ns.Run("ip -o -4 addr show");
    for (const auto& row : ours) {
      EXPECT_THAT(routes, ::testing::Not(HasSubstr(row + " "))) << routes;
      EXPECT_THAT(addrs, ::testing::Not(HasSubstr(row + "/"))) << addrs;
    }
    EXPECT_EQ(routes, before_routes) << "somebody else's rows stay";
    EXPECT_EQ(addrs, before_addrs);
    EXPECT_THAT(base::Stat(store->Path), base::testing::ErrIs(base::ErrNotExist));
  }
}

// Two namespaces joined by a veth pair: the client's (1) holds the TUN the engine opens, the
// peer's (2) wireguard-go and the TLS servers; removed with everything in them at the end.
struct EnginePair {
  const std::string id = std::to_string(::getpid() % 10000);
  const std::string n1 = "dpe1-" + id, n2 = "dpe2-" + id;
  const std::string tun = "dpt" + id, wgif = "dpw" + id;
  std::vector<std::unique_ptr<Background>> procs;
  std::string k1, p1, k2, p2;

  ~EnginePair() {
    procs.clear();
    Sh("ip netns del " + n1);
    Sh("ip netns del " + n2);
    Sh("rm -f /var/run/wireguard/" + wgif + ".sock");
  }
  std::string In(const std::string& ns, const std::string& cmd) const { return "ip netns exec " + ns + " " + cmd; }
  // Empty on success, else the step that failed and its output.
  std::string Make(const Certs& certs) {
    Sh("ip netns del " + n1);
    Sh("ip netns del " + n2);
    std::string v1 = "dpv" + id + "a", v2 = "dpv" + id + "b";
    std::vector<std::string> steps = {
        "ip netns add " + n1,
        "ip netns add " + n2,
        "ip link add " + v1 + " netns " + n1 + " type veth peer name " + v2 + " netns " + n2,
        "ip -n " + n1 + " link set lo up",
        "ip -n " + n2 + " link set lo up",
        "ip -n " + n1 + " addr add 10.87.0.1/24 dev " + v1,
        "ip -n " + n1 + " link set " + v1 + " up",
        "ip -n " + n2 + " addr add 10.87.0.2/24 dev " + v2,
        "ip -n " + n2 + " link set " + v2 + " up",
        // No TUN device: the data plane makes it, and must raise it, as the service does.
    };
    for (const auto& s : steps) {
      if (auto [out, ok] = Sh(s); !ok) return s + ": " + out;
    }
    k1 = Sh("wg genkey").first;
    k2 = Sh("wg genkey").first;
    for (auto* k : {&k1, &k2}) {
      while (!k->empty() && k->back() == '\n') k->pop_back();
    }
    p1 = Sh("echo " + k1 + " | wg pubkey").first;
    p2 = Sh("echo " + k2 + " | wg pubkey").first;
    for (auto* p : {&p1, &p2}) {
      while (!p->empty() && p->back() == '\n') p->pop_back();
    }
    if (!base::WriteFile(certs.path("k2"), k2 + "\n", 0600)) return "cannot write the peer's key";
    procs.push_back(std::make_unique<Background>(
        "exec " + In(n2, "env WG_PROCESS_FOREGROUND=1 WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1 wireguard-go -f " +
                             wgif)));
    std::string sock = "/var/run/wireguard/" + wgif + ".sock";
    for (int i = 0; i < 100 && !Sh("test -S " + sock).second; ++i) ::usleep(50000);
    std::vector<std::string> peer = {
        In(n2, "wg set " + wgif + " private-key " + certs.path("k2") + " listen-port 51821 peer " + p1 +
                   " allowed-ips 10.88.0.1/32"),
        "ip -n " + n2 + " addr add 10.88.0.2/24 dev " + wgif,
        "ip -n " + n2 + " addr add 10.88.0.3/32 dev " + wgif,
        "ip -n " + n2 + " link set " + wgif + " up",
    };
    for (const auto& s : peer) {
      if (auto [out, ok] = Sh(s); !ok) return s + ": " + out;
    }
    auto serve = [&](const std::string& at, const std::string& leaf) {
      procs.push_back(std::make_unique<Background>("exec " + In(n2, "openssl s_server -quiet -www -accept " + at +
                                                                          " -cert " + certs.path(leaf + ".pem") +
                                                                          " -key " + certs.path(leaf + ".key"))));
    };
    serve("10.88.0.2:443", "trusted");
    serve("10.88.0.3:443", "selfsigned");
    serve("10.87.0.2:8443", "trusted");  // a door, outside the tunnel
    return "";
  }
};

// StartAdapter, Configure, ApplyRoutes, the proof, Sample, ReachDoor, StopAdapter and
// RemoveRoutes over the in-process engine on a TUN device against wireguard-go.
TEST(EngineHostTest, TheProofRunsThroughTheTunnelAndChecksTheCertificate) {
  if (auto why = Missing({"ip", "wg", "wireguard-go", "openssl"}); !why.empty()) GTEST_SKIP() << why;
  if (::access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/net/tun";
  Certs certs;
  ASSERT_EQ(certs.MakeRoot(), "");
  ASSERT_EQ(certs.MakeLeaf("trusted", "10.88.0.2,10.87.0.2", false), "");
  ASSERT_EQ(certs.MakeLeaf("selfsigned", "10.88.0.3", true), "");
  EnginePair pair;
  if (auto why = pair.Make(certs); !why.empty()) GTEST_SKIP() << "cannot make the namespaces: " << why;
  auto store = std::make_shared<windowsroute::Store>(certs.path("routes.json"));
  EnterNamespace inside(pair.n1);
  ASSERT_TRUE(inside.ok());
  auto api = iphelper::OpenNamespace(pair.n1);
  ASSERT_THAT(api, base::testing::IsOk());
  std::vector<std::string> lines;
  std::mutex mu;
  dataPlaneHooks h;
  h.api = api->get();
  h.roots = certs.Roots();
  realDataPlane dp(store, [&](std::string_view l) {
    std::lock_guard g(mu);
    lines.emplace_back(l);
  }, std::move(h));

  auto adapter = dp.StartAdapter(pair.tun, 1420);
  ASSERT_THAT(adapter, base::testing::IsOk());
  EXPECT_NE(adapter->LUID, 0u);
  EXPECT_NE(adapter->Index, 0u);
  EXPECT_EQ(dp.LUID(), adapter->LUID);
  std::string config = R"({"privateKey":")" + pair.k1 + R"(","listenPort":51820,"peers":[{"publicKey":")" + pair.p2 +
                       R"(","allowedIPs":["10.88.0.2/32","10.88.0.3/32"],"endpoint":"10.87.0.2:51821","keepalive":1}]})";
  ASSERT_THAT(dp.Configure(config), base::testing::IsOk());
  windowsroute::Plan plan;
  plan.Addresses = {{adapter->LUID, adapter->Index, P("10.88.0.1/32"), "inner"}};
  plan.Routes = {{adapter->LUID, adapter->Index, P("10.88.0.0/24"), {}, 0, "tunnel", {}}};
  ASSERT_THAT(dp.ApplyRoutes(plan), base::testing::IsOk());
  EXPECT_THAT(pair.procs.size(), 4u);
  ASSERT_TRUE(Answers("10.87.0.2:8443")) << "the peer's servers did not start";
  // The servers inside the tunnel start beside that one: asked from the peer's side, so that
  // the proof below is the first to cross the tunnel.
  ASSERT_TRUE(ListeningIn(pair.n2, {"10.88.0.2:443", "10.88.0.3:443"})) << "the tunnel's servers did not start";

  auto ok = dp.Probe("10.88.0.2", {P("fd00::1/128"), P("10.88.0.1/32")}, 5 * base::Second);
  EXPECT_TRUE(ok.TLSOK) << ok.Why;
  EXPECT_EQ(ok.LocalAddr, "10.88.0.1");
  EXPECT_EQ(ok.Why, "a TLS session completed through the tunnel from 10.88.0.1; the DNS half was not run (no resolver "
                    "of a family the profile assigned is set on the tunnel)");
  auto refused = dp.Probe("10.88.0.3", {P("10.88.0.1/32")}, 5 * base::Second);
  EXPECT_FALSE(refused.TLSOK);
  EXPECT_EQ(refused.Why, "the TLS session did not complete through the tunnel: tls: failed to verify certificate: "
                         "self-signed certificate");

  auto s = dp.Sample(base::Time::FromUnix(1800000000));
  EXPECT_TRUE(s.Running);
  EXPECT_GT(s.LastHandshakeUnixMs, 0);
  EXPECT_GT(s.Rx, 0);
  EXPECT_GT(s.Tx, 0);
  EXPECT_EQ(s.OuterDoomed, "");

  auto door = [](std::string_view proto, std::string_view addr, int64_t port) {
    windowswfp::Endpoint e;
    e.Proto = std::string(proto);
    e.Addr = A(addr);
    e.Port = port;
    return e;
  };
  // 10.87.0.9 is on the link and nobody answers its ARP: that dial runs until the context ends.
  auto reach = base::WithTimeout(base::Background(), 3 * base::Second);
  auto began = std::chrono::steady_clock::now();
  EXPECT_TRUE(dp.ReachDoor(reach.ctx, {door("tcp", "10.87.0.9", 443), door("tcp", "10.87.0.2", 9),
                                       door("tcp", "10.87.0.2", 8443)}));
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(1500))
      << "the answering door decides at once; the dark one is left to the cancelled context";
  EXPECT_FALSE(dp.ReachDoor(reach.ctx, {door("udp", "10.87.0.2", 8443)}));

  ASSERT_THAT(dp.StopAdapter(), base::testing::IsOk());
  EXPECT_EQ(dp.LUID(), 0u);
  ASSERT_THAT(dp.RemoveRoutes(), base::testing::IsOk());
  EXPECT_THAT(Sh("ip -4 addr show").first, ::testing::Not(HasSubstr("10.88.0.1/")));
  EXPECT_THAT(base::Stat(store->Path), base::testing::ErrIs(base::ErrNotExist));
}

}  // namespace dataplane_host_test
}  // namespace numir::service
