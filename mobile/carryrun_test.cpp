#include "mobile/carryrun.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/base/sync.h"
#include "internal/carryprobe/carryprobe.h"
#include "mobile/testutil_test.h"

namespace numir::mobile {
namespace carryrun_test {

using base::Second;

class FakePlatform : public WindowsFullCarryPlatform {
 public:
  PathAnswer Path() override {
    if (hold) {
      // The run takes the one-run flag before it asks for the path, so this marks it held.
      entered.Set();
      hold->Wait();
    }
    return path;
  }
  std::string ResolveSystem(std::string_view) override {
    if (resolve_hold) resolve_hold->Wait();
    return resolve_why;
  }
  std::string RouteOrdinary(bool, std::string_view) override { return route_why; }
  std::string StateJSON() override { return state; }
  std::pair<base::IPAddr, bool> TunnelAddr(bool ipv6) override { return ipv6 ? local6 : local4; }

  PathAnswer path{{7, 3, "ab12"}, {"door-1", "ntls", 2, "issued"}, true};
  std::shared_ptr<base::Event> hold, resolve_hold;
  base::Event entered;
  std::string resolve_why, route_why, state = "{}";
  std::pair<base::IPAddr, bool> local4{*base::ParseAddr("127.0.0.1"), true}, local6{base::IPAddr(), false};
};

mobileSeam SeamOver(std::shared_ptr<FakePlatform> p) {
  mobileSeam s;
  s.p = std::make_shared<winPlatformSeam>(p);
  s.local = [p](bool v6) { return p->TunnelAddr(v6); };
  return s;
}

TEST(FullCarryRun, GuardsAndTheRefusalWithoutAControlPlaneClient) {
  base::ManualClock clock(base::Time::FromUnix(1954433107));  // 2031-12-07T18:05:07Z
  auto p = std::make_shared<FakePlatform>();

  WindowsFullCarryRun none = windowsFullCarry(nullptr, base::Background(), nullptr, "a1", clock);
  EXPECT_EQ(none.Error, "no platform seam");
  EXPECT_FALSE(none.Ran);
  EXPECT_EQ(none.Result, fullcarry::Result());

  p->path.found = false;
  EXPECT_EQ(windowsFullCarry(nullptr, base::Background(), p, "a1", clock).Error, "no committed path");
  p->path.found = true;

  WindowsFullCarryRun r = windowsFullCarry(nullptr, base::Background(), p, "a1", clock);
  EXPECT_EQ(r.Error, "") << "the flag was released after the early answers";
  EXPECT_FALSE(r.Ran);
  EXPECT_EQ(r.Acceptance, "acceptance_unavailable");
  EXPECT_EQ(r.Result.AttemptID, "a1");
  EXPECT_EQ(r.Result.StartedUTC, "2031-12-07T18:05Z");
  EXPECT_EQ(r.Result.Verdict, "NOT_TESTED");
  EXPECT_EQ(r.Result.Rung, p->path.rung);
  EXPECT_EQ(r.Result.Doc, p->path.doc);
  const fullcarry::Checks& c = r.Result.Checks;
  for (const std::string* s : {&c.SmallHTTPS, &c.Body64KiB, &c.Body1MiB, &c.DNSTunnel, &c.EgressV4, &c.EgressV6,
                               &c.Recheck60s, &c.DNSLeak})
    EXPECT_EQ(*s, "NOT_TESTED");
  EXPECT_TRUE(r.Result.Why.empty());
  EXPECT_EQ(r.JSON().find("\"error\""), std::string::npos);
  EXPECT_NE(r.JSON().find("\"acceptance\":\"acceptance_unavailable\""), std::string::npos) << r.JSON();
}

TEST(FullCarryRun, ASecondRunWhileOneHoldsTheFlagIsAnsweredAtOnce) {
  base::ManualClock clock;
  auto p = std::make_shared<FakePlatform>();
  p->hold = std::make_shared<base::Event>();
  WindowsFullCarryRun first;
  std::thread t([&] { first = windowsFullCarry(nullptr, base::Background(), p, "one", clock); });
  // The second caller, on a platform that would not block, is refused while the first waits.
  p->entered.Wait();
  auto other = std::make_shared<FakePlatform>();
  EXPECT_EQ(windowsFullCarry(nullptr, base::Background(), other, "two", clock).Error, "a run is already in progress");
  p->hold->Set();
  t.join();
  EXPECT_EQ(first.Acceptance, "acceptance_unavailable");
  EXPECT_EQ(windowsFullCarry(nullptr, base::Background(), other, "three", clock).Error, "");
}

TEST(FullCarrySeamState, ReadsThePlatformAndTheCurrentPath) {
  auto p = std::make_shared<FakePlatform>();
  mobileSeam s = SeamOver(p);
  s.doc = {1, 1, "start"};
  p->state = R"({"epoch":9,"tunnelIpv6":true,"vpnOwnsIpv6Default":true,"extra":1,)"
             R"("rungAddrs":[" 192.0.2.1 ","::ffff:198.51.100.7","not-an-ip","2001:db8::1"],"resolvers":null})";
  fullcarry::State st = s.State();
  EXPECT_EQ(st.Epoch, 9);
  EXPECT_TRUE(st.TunnelIPv6);
  EXPECT_TRUE(st.VPNOwnsIPv6Default);
  EXPECT_EQ(st.Doc, s.doc) << "without now, the fixed path";
  std::vector<std::string> addrs;
  for (const auto& a : st.RungAddrs) addrs.push_back(a.String());
  EXPECT_EQ(addrs, (std::vector<std::string>{"192.0.2.1", "198.51.100.7", "2001:db8::1"}));

  s.now = [] { return std::pair{fullcarry::Doc{2, 2, "now"}, fullcarry::Rung{"door-2", "vision", -1, ""}}; };
  s.dns = [] { return std::pair{std::string("tunnel-only"), std::vector<std::string>{"10.0.0.53"}}; };
  p->state = "not json";
  st = s.State();
  EXPECT_EQ(st.Epoch, 0);
  EXPECT_EQ(st.Doc.DocDigest, "now");
  EXPECT_EQ(st.Rung.CandidateIndex, -1);
  EXPECT_EQ(st.DNSMode, "tunnel-only");
  EXPECT_TRUE(st.RungAddrs.empty());
  auto r = s.ResolveTunnel(base::Background(), "example.com");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "fullcarry: the document's resolvers did not answer");
}

TEST(FullCarrySeamResolvers, EntriesAreAddressesWithPort53ByDefault) {
  struct Case {
    const char* entry;
    const char* want;  // empty: skipped
  };
  const Case cases[] = {
      {"10.0.0.53", "10.0.0.53:53"},      {" 10.0.0.53:5353 ", "10.0.0.53:5353"},
      {"[2001:db8::53]:5300", "[2001:db8::53]:5300"}, {"2001:db8::53", "[2001:db8::53]:53"},
      {"::ffff:10.1.2.3", "10.1.2.3:53"}, {"dns.example", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    auto got = resolverAddr(c.entry);
    EXPECT_EQ(got ? got->String() : std::string(), c.want) << c.entry;
  }
  for (int i = 0; i < 64; ++i) EXPECT_EQ(askID() & 1, 1) << "odd, so never 0";
}

TEST(FullCarrySeamDial, TunnelAndOrdinaryDialsFollowThePlatform) {
  auto p = std::make_shared<FakePlatform>();
  mobileSeam s = SeamOver(p);
  auto ln = base::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(ln);
  std::string addr = ln->LocalAddr().String();

  auto c = s.DialTunnel(base::Background(), "tcp", addr);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->LocalAddr().Addr().String(), "127.0.0.1");

  for (const char* to : {"localhost:80", "[::1]:80"}) {
    auto bad = s.DialTunnel(base::Background(), "tcp", to);
    ASSERT_FALSE(bad) << to;
    EXPECT_EQ(bad.error().message(), "fullcarry: the platform did not bind the socket") << to;
  }
  // Without a tunnel address, the platform's bind hook, which on Windows binds nothing.
  s.local = nullptr;
  auto unbound = s.DialTunnel(base::Background(), "tcp", addr);
  ASSERT_FALSE(unbound);
  EXPECT_NE(unbound.error().message().find("fullcarry: the platform did not bind the socket"), std::string::npos);

  ASSERT_TRUE(s.DialUnbound(base::Background(), "tcp", addr));
  p->route_why = "exempted by the firewall";
  auto ord = s.DialUnbound(base::Background(), "tcp", addr);
  ASSERT_FALSE(ord);
  EXPECT_TRUE(base::Is(ord.error(), fullcarry::ErrNoOrdinaryRoute));
  EXPECT_EQ(ord.error().message().find("exempted"), std::string::npos) << "the platform's reason is not carried";
}

TEST(FullCarrySeamDial, AHungSystemLookupEndsWithTheContext) {
  auto p = std::make_shared<FakePlatform>();
  mobileSeam s = SeamOver(p);
  EXPECT_TRUE(s.ResolveSystem(base::Background(), "x.example"));
  p->resolve_why = "timeout";
  auto no = s.ResolveSystem(base::Background(), "x.example");
  ASSERT_FALSE(no);
  EXPECT_EQ(no.error().message(), "fullcarry: the system resolver did not answer");

  p->resolve_hold = std::make_shared<base::Event>();
  auto ctx = base::WithTimeout(base::Background(), 100 * base::Millisecond);
  auto start = std::chrono::steady_clock::now();
  auto hung = s.ResolveSystem(ctx.ctx, "x.example");
  ctx.cancel();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  ASSERT_FALSE(hung);
  EXPECT_TRUE(base::Is(hung.error(), base::ErrDeadlineExceeded)) << hung.error().message();
  p->resolve_hold->Set();  // the lingering lookup finishes on its own task
}

// A resolver on loopback that answers each query as told.
class FakeResolver {
 public:
  // Given a query, the datagrams to send back.
  using Script = std::function<std::vector<carryprobe::Bytes>(const carryprobe::Bytes& query)>;
  explicit FakeResolver(Script script) : script_(std::move(script)) {
    auto s = base::ListenUDP("udp", "127.0.0.1:0");
    EXPECT_TRUE(s);
    sock_ = std::move(*s);
    thread_ = std::thread([this] {
      uint8_t buf[1500];
      for (;;) {
        auto got = sock_.RecvFrom(buf);
        if (!got) return;
        ++queries;
        carryprobe::Bytes q(buf, buf + got->n);
        for (const auto& d : script_(q)) (void)sock_.SendTo(d, got->from);
      }
    });
  }
  ~FakeResolver() {
    (void)sock_.Close();
    thread_.join();
  }
  std::string Addr() { return sock_.LocalAddr().String(); }
  std::atomic<int> queries{0};

 private:
  Script script_;
  base::UDPSocket sock_;
  std::thread thread_;
};

uint16_t QType(const carryprobe::Bytes& q) { return uint16_t(q[q.size() - 4] << 8 | q[q.size() - 3]); }

// The answer to q: rcode, and one record of q's type per address given.
carryprobe::Bytes Answer(const carryprobe::Bytes& q, int rcode, const std::vector<std::string>& addrs) {
  carryprobe::Bytes a = q;
  a[2] = 0x81;
  a[3] = uint8_t(0x80 | rcode);
  a[7] = uint8_t(addrs.size());
  for (const auto& s : addrs) {
    base::IPAddr ip = *base::ParseAddr(s);
    auto raw = ip.AsSlice();
    uint16_t type = ip.Is4() ? 1 : 28;
    carryprobe::Bytes rr = {0xc0, 0x0c, uint8_t(type >> 8), uint8_t(type), 0, 1, 0, 0, 0, 60, 0, uint8_t(raw.size())};
    rr.insert(rr.end(), raw.begin(), raw.end());
    a.insert(a.end(), rr.begin(), rr.end());
  }
  return a;
}

TEST(FullCarrySeamAsk, AnswersTypesAndResolversInOrder) {
  // The first resolver refuses the name outright, after a stray answer with another id: both
  // asks end at once and the second resolver is asked.
  FakeResolver refusing([](const carryprobe::Bytes& q) {
    carryprobe::Bytes stray = Answer(q, 0, {QType(q) == 1 ? "192.0.2.66" : "2001:db8::66"});
    stray[0] ^= 0x80;
    return std::vector<carryprobe::Bytes>{stray, Answer(q, 3, {})};
  });
  // The second has an IPv4 address and no IPv6 one.
  FakeResolver answering([](const carryprobe::Bytes& q) {
    if (QType(q) == 1) return std::vector<carryprobe::Bytes>{Answer(q, 0, {"192.0.2.10", "192.0.2.11"})};
    return std::vector<carryprobe::Bytes>{Answer(q, 0, {})};
  });
  auto p = std::make_shared<FakePlatform>();
  p->state = R"({"resolvers":["bogus",")" + refusing.Addr() + R"(",")" + answering.Addr() + R"("]})";
  mobileSeam s = SeamOver(p);
  auto start = std::chrono::steady_clock::now();
  auto got = s.ResolveTunnel(base::Background(), "Host.Example.");
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(got) << got.error().message();
  std::vector<std::string> addrs;
  for (const auto& a : *got) addrs.push_back(a.String());
  EXPECT_EQ(addrs, (std::vector<std::string>{"192.0.2.10", "192.0.2.11"}));
  EXPECT_EQ(refusing.queries.load(), 2) << "A then AAAA";
  EXPECT_EQ(answering.queries.load(), 2);
  EXPECT_LT(took, std::chrono::seconds(2)) << "a definite answer does not wait out the 3 s";
}

TEST(FullCarrySeamAsk, AResolverThatStaysSilentFailsTheAskAtItsDeadline) {
  FakeResolver silent([](const carryprobe::Bytes&) { return std::vector<carryprobe::Bytes>{}; });
  auto p = std::make_shared<FakePlatform>();
  mobileSeam s = SeamOver(p);
  auto ctx = base::WithTimeout(base::Background(), 200 * base::Millisecond);
  auto r = s.ask(ctx.ctx, *base::ParseAddrPort(silent.Addr()), "host.example", 1);
  ctx.cancel();
  ASSERT_FALSE(r);
  EXPECT_EQ(silent.queries.load(), 1);
}

}  // namespace carryrun_test
}  // namespace numir::mobile
