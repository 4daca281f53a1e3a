// The shim against peers we did not write: its reply packets decoded by scapy, and answers
// from dnsmasq on loopback.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/awginproc/internal.h"
#include "internal/awginproc/testutil_test.h"
#include "internal/base/encoding.h"
#include "internal/base/socket.h"
#include "internal/base/testing.h"

namespace numir::awginproc {
namespace dnsshim_host_test {

using base::testing::ErrIs;
using base::testing::IsOk;

using testutil::Answer;
using testutil::Query;
using namespace std::chrono_literals;

int RunCommand(const std::string& cmd, std::string& out) {
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return -1;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  int st = ::pclose(p);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

TEST(DNSShimPackets, ChecksumsAsScapyComputesThem) {
  const std::array<uint8_t, 4> c4 = {10, 8, 0, 2}, r4 = {10, 8, 0, 1};
  const std::array<uint8_t, 16> c6 = {0xfd, 0x12, 0x34, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x99, 0x02};
  const std::array<uint8_t, 16> r6 = {0xfd, 0x12, 0x34, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x53};
  DNSContinuityConfig cfg;
  cfg.resolvers4 = {r4};
  cfg.resolvers6 = {r6};
  std::string lines;
  int count = 0;
  // Odd and even lengths, several ports and ids, both families.
  for (int i = 0; i < 40; i++) {
    std::string name = "h" + std::string(size_t(i % 7), 'x') + ".example";
    std::vector<uint8_t> data(size_t(4 + i % 5), uint8_t(i));
    auto ans = Answer(uint16_t(i * 977), name, {{uint16_t(i % 2 ? 16 : 1), 300, data}});
    uint16_t port = uint16_t(1024 + i * 1543);
    bool v6 = i % 2 == 1;
    auto pkt = v6 ? testutil::Udp6(c6, r6, port, 53, Query(uint16_t(i), name))
                  : testutil::Udp4(c4, r4, port, 53, Query(uint16_t(i), name));
    auto q = DnsParseQuery(pkt, cfg);
    ASSERT_TRUE(q.has_value());
    auto r = DnsBuildResponse(*q, ans);
    ASSERT_TRUE(r.has_value());
    lines += std::string(v6 ? "6 " : "4 ") + base::HexEncode(*r) + "\n";
    count++;
  }
  auto path = std::filesystem::temp_directory_path() / ("numir-dns-" + std::to_string(::getpid()) + ".txt");
  std::ofstream(path) << lines;
  std::string out;
  int code = RunCommand(std::string("/usr/bin/python3 ") + NUMIR_TEST_DIR + "/testdata/check_packets.py " + path.string(), out);
  std::filesystem::remove(path);
  if (code == 77 || code == 127) GTEST_SKIP() << out;
  EXPECT_EQ(code, 0) << out;
  EXPECT_EQ(out, "ok " + std::to_string(count) + "\n");
}

// dnsmasq on loopback as the DIRECT upstream.
class Dnsmasq {
 public:
  Dnsmasq() {
    if (::access("/usr/sbin/dnsmasq", X_OK) != 0) {
      reason_ = "dnsmasq is not installed";
      return;
    }
    auto probe = base::ListenUDP("udp", "127.0.0.1:0");
    if (!probe) return;
    port_ = probe->LocalAddr().Port();
    (void)probe->Close();
    std::string port = std::to_string(port_);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execl("/usr/sbin/dnsmasq", "dnsmasq", "-k", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
              "--user=root", "--pid-file=", "--listen-address=127.0.0.1", "--bind-interfaces",
              ("--port=" + port).c_str(), "--host-record=www.example.test,192.0.2.7,3600",
              "--address=/blocked.test/", "--local-ttl=3600", "--log-facility=/dev/null", nullptr);
      ::_exit(127);
    }
    // Ready once it answers.
    for (int i = 0; i < 100; i++) {
      auto s = base::ListenUDP("udp", "127.0.0.1:0");
      base::AddrPort to(*base::ParseAddr("127.0.0.1"), port_);
      (void)s->SendTo(Query(1, "www.example.test"), to);
      s->SetReadDeadline(std::chrono::steady_clock::now() + 50ms);
      uint8_t buf[512];
      if (s->RecvFrom(buf)) {
        ready_ = true;
        return;
      }
    }
    reason_ = "dnsmasq did not answer";
  }
  ~Dnsmasq() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool ready() const { return ready_; }
  const std::string& reason() const { return reason_; }
  base::AddrPort Addr() const { return base::AddrPort(*base::ParseAddr("127.0.0.1"), port_); }

 private:
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  bool ready_ = false;
  std::string reason_;
};

TEST(DNSShimUpstream, AnswersFromDnsmasqWithTheirTTLClamped) {
  Dnsmasq d;
  if (!d.ready()) GTEST_SKIP() << d.reason();
  auto mem = std::make_shared<MemTUN>("m", 1400, 16);
  DNSContinuityConfig cfg;
  cfg.resolvers4 = {{10, 8, 0, 1}};
  cfg.upstreams = {d.Addr()};
  cfg.mtu = 1400;
  auto shim = *DnsShim::New(mem, cfg, nullptr);
  struct Case {
    const char* name;
    uint16_t type;
    uint8_t rcode;
    uint16_t answers;
  } cases[] = {{"www.example.test", 1, 0, 1}, {"WWW.Example.TEST", 1, 0, 1}, {"x.blocked.test", 1, 3, 0}};
  uint16_t id = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pkt = testutil::Udp4({10, 8, 0, 2}, {10, 8, 0, 1}, 33333, 53, Query(++id, c.name, c.type));
    ASSERT_THAT(mem->Inject(pkt), IsOk());
    std::vector<uint8_t> b(2048);
    std::span<uint8_t> bufs[1] = {b};
    size_t sizes[1];
    ASSERT_EQ(*shim->Read(bufs, sizes, 0), 1u);
    EXPECT_EQ(sizes[0], 0u);
    auto r = mem->Received().ReceiveFor(3 * base::Second);
    ASSERT_TRUE(r.has_value());
    std::vector<uint8_t> m(r->begin() + 28, r->end());
    EXPECT_EQ(m[0] << 8 | m[1], id);
    EXPECT_EQ(m[3] & 0x0F, c.rcode);
    EXPECT_EQ(m[6] << 8 | m[7], c.answers);
    if (c.answers) {
      EXPECT_EQ(std::vector<uint8_t>(m.end() - 4, m.end()), (std::vector<uint8_t>{192, 0, 2, 7}));
      EXPECT_EQ(testutil::Get32(m, m.size() - 10), 10u);  // 3600 at the upstream
    }
  }
}

}  // namespace
}  // namespace numir::awginproc
