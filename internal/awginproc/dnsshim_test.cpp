#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "internal/awginproc/internal.h"
#include "internal/awginproc/testutil_test.h"
#include "internal/base/socket.h"
#include "internal/base/testing.h"

namespace numir::awginproc {
namespace dnsshim_test {

using base::testing::ErrIs;
using base::testing::IsOk;

using testutil::Answer;
using testutil::Lines;
using testutil::Query;
using testutil::RR;
using namespace std::chrono_literals;

const std::array<uint8_t, 4> kClient = {10, 8, 0, 2}, kResolver = {10, 8, 0, 1};
const std::array<uint8_t, 16> kClient6 = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
const std::array<uint8_t, 16> kResolver6 = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x53};

DNSContinuityConfig Cfg(std::vector<base::AddrPort> ups = {}, int64_t mtu = 1400) {
  DNSContinuityConfig c;
  c.resolvers4 = {kResolver};
  c.resolvers6 = {kResolver6};
  c.upstreams = std::move(ups);
  c.mtu = mtu;
  return c;
}

std::vector<uint8_t> Q4(uint16_t id, const std::string& name, uint16_t sport = 40000) {
  return testutil::Udp4(kClient, kResolver, sport, 53, Query(id, name));
}

TEST(DNSContinuity, ParseConfig) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: parsed
    size_t v4, v6, ups;
  } cases[] = {
      {"not json", "awginproc: continuity config is not valid JSON: ", 0, 0, 0},
      {R"({"resolvers":["10.0.0.1"],"upstreams":["1.1.1.1"]})", "awginproc: continuity config carries no MTU", 0, 0, 0},
      {R"({"resolvers":["10.0.0.1"],"upstreams":["1.1.1.1"],"mtu":-1})", "awginproc: continuity config carries no MTU",
       0, 0, 0},
      {R"({"resolvers":["junk"],"upstreams":["1.1.1.1"],"mtu":1400})",
       "awginproc: continuity config declares no resolver", 0, 0, 0},
      {R"({"resolvers":["10.0.0.1"],"upstreams":["nope"],"mtu":1400})",
       "awginproc: continuity config names no upstream; a policy with nothing DIRECT arms nothing (ADR-003)", 0, 0, 0},
      {R"({"resolvers":["10.0.0.1","::ffff:10.0.0.2","fe80::1%eth0","bad"],"upstreams":["1.1.1.1","::ffff:8.8.8.8",)"
       R"("x","2001:db8::1","9.9.9.9"],"mtu":1400,"other":true})",
       nullptr, 2, 1, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = ParseDNSContinuity(c.text);
    if (c.error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(r.error().message().starts_with(c.error)) << r.error().message();
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->resolvers4.size(), c.v4);
    EXPECT_EQ(r->resolvers6.size(), c.v6);
    ASSERT_EQ(r->upstreams.size(), c.ups);
    EXPECT_EQ(r->upstreams[0].String(), "1.1.1.1:53");
    EXPECT_EQ(r->upstreams[1].String(), "8.8.8.8:53");  // a mapped address counts as IPv4
    EXPECT_EQ(r->upstreams[2].String(), "[2001:db8::1]:53");
    EXPECT_EQ(r->resolvers4[1], (std::array<uint8_t, 4>{10, 0, 0, 2}));
    EXPECT_EQ(r->resolvers6[0][0], 0xfe);  // the zone is dropped
    EXPECT_EQ(r->mtu, 1400);
  }
}

TEST(DNSContinuity, WhichPacketsAreQueries) {
  auto base4 = Q4(0x1234, "example.com");
  auto with = [&](std::function<void(std::vector<uint8_t>&)> f, std::vector<uint8_t> p) {
    f(p);
    return p;
  };
  auto base6 = testutil::Udp6(kClient6, kResolver6, 40000, 53, Query(7, "example.com"));
  struct Case {
    const char* name;
    std::vector<uint8_t> pkt;
    bool query;
  } cases[] = {
      {"plain IPv4 query", base4, true},
      {"don't-fragment set", with([](auto& p) { p[6] = 0x40; }, base4), true},
      {"not a declared resolver", with([](auto& p) { p[19] = 9; }, base4), false},
      {"TCP", with([](auto& p) { p[9] = 6; }, base4), false},
      {"more fragments", with([](auto& p) { p[6] = 0x20; }, base4), false},
      {"fragment offset", with([](auto& p) { p[7] = 1; }, base4), false},
      {"source port 0", with([](auto& p) { p[20] = p[21] = 0; }, base4), false},
      {"not port 53", with([](auto& p) { p[23] = 54; }, base4), false},
      {"a response", with([](auto& p) { p[30] |= 0x80; }, base4), false},
      {"opcode 2", with([](auto& p) { p[30] |= 0x10; }, base4), false},
      {"no question", with([](auto& p) { p[32] = p[33] = 0; }, base4), false},
      {"header length 16", with([](auto& p) { p[0] = 0x44; }, base4), false},
      {"total length beyond the packet", with([](auto& p) { p[3] += 1; }, base4), false},
      {"UDP length below 20", with([](auto& p) { p[24] = 0; p[25] = 19; }, base4), false},
      {"UDP length beyond the total", with([](auto& p) { p[25] += 1; }, base4), false},
      {"short", std::vector<uint8_t>(base4.begin(), base4.begin() + 27), false},
      {"header options", [&] {
         auto p = base4;
         p.insert(p.begin() + 20, 4, 1);  // a 24-byte header
         p[0] = 0x46;
         p[3] += 4;
         return p;
       }(), true},
      {"plain IPv6 query", base6, true},
      {"IPv6 not a declared resolver", with([](auto& p) { p[39] = 1; }, base6), false},
      {"IPv6 extension header", with([](auto& p) { p[6] = 0; }, base6), false},
      {"IPv6 payload beyond the packet", with([](auto& p) { p[5] += 1; }, base6), false},
      {"IPv6 UDP length beyond the payload", with([](auto& p) { p[45] += 1; }, base6), false},
      {"IPv6 source port 0", with([](auto& p) { p[40] = p[41] = 0; }, base6), false},
      {"version 5", with([](auto& p) { p[0] = 0x55; }, base4), false},
  };
  for (const auto& c : cases) {
    auto q = DnsParseQuery(c.pkt, Cfg());
    EXPECT_EQ(q.has_value(), c.query) << c.name;
  }
  auto q = DnsParseQuery(base4, Cfg());
  ASSERT_TRUE(q.has_value());
  EXPECT_FALSE(q->v6);
  EXPECT_EQ(q->srcPort, 40000);
  EXPECT_EQ(q->clientID, 0x1234);
  EXPECT_EQ(q->dns, Query(0x1234, "example.com"));
  auto q6 = DnsParseQuery(base6, Cfg());
  ASSERT_TRUE(q6.has_value());
  EXPECT_TRUE(q6->v6);
  EXPECT_EQ(q6->src, kClient6);
  EXPECT_EQ(q6->dst, kResolver6);
}

TEST(DNSContinuity, ClampTTL) {
  const size_t ttl_at = 12 + 13 + 4 + 2 + 4;  // header, "example.com" question, owner pointer, type, class
  struct Case {
    const char* name;
    std::vector<uint8_t> msg;
    bool ok;
    std::vector<std::pair<size_t, uint32_t>> want;  // offsets of 32-bit fields and their values afterwards
  } cases[] = {
      {"A record TTL 300", Answer(1, "example.com", {{1, 300, {192, 0, 2, 1}}}), true, {{ttl_at, 10}}},
      {"TTL 5 kept", Answer(1, "example.com", {{1, 5, {192, 0, 2, 1}}}), true, {{ttl_at, 5}}},
      {"negative answer SOA", Answer(1, "example.com", {}, {{6, 3600, testutil::SoaData(3600)}}), true,
       {{ttl_at, 10}, {ttl_at + 6 + testutil::SoaData(3600).size() - 4, 10}}},
      {"OPT record untouched", Answer(1, "example.com", {}, {}, {{41, 0x8000, {}}}), true, {{ttl_at, 0x8000}}},
      {"SOA with 19 bytes after the names", Answer(1, "example.com", {}, {{6, 60, testutil::SoaData(60, 19)}}), false,
       {}},
      {"SOA with 21 bytes after the names", Answer(1, "example.com", {}, {{6, 60, testutil::SoaData(60, 21)}}), false,
       {}},
      {"SOA in the answer section is not checked", Answer(1, "example.com", {{6, 60, {0}}}), true, {{ttl_at, 10}}},
      {"no records", Answer(1, "example.com", {}), true, {}},
      {"short", std::vector<uint8_t>(11), false, {}},
      {"label byte 64", [] {
         auto m = Answer(1, "example.com", {{1, 300, {1, 2, 3, 4}}});
         m[12] = 64;
         return m;
       }(), false, {}},
      {"record data past the end", [] {
         auto m = Answer(1, "example.com", {{1, 300, {1, 2, 3, 4}}});
         m.pop_back();
         return m;
       }(), false, {}},
      {"more than 256 records", [] {
         auto m = Answer(1, "example.com", {{1, 300, {1, 2, 3, 4}}});
         m[6] = 1;  // ANCOUNT 257
         m[7] = 1;
         return m;
       }(), false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = c.msg;
    EXPECT_EQ(DnsClampTTL(m), c.ok);
    for (auto [at, v] : c.want) EXPECT_EQ(testutil::Get32(m, at), v) << "at " << at;
    if (c.want.empty() && c.ok) {
      EXPECT_EQ(m, c.msg);
    }
  }
}

TEST(DNSContinuity, ResponsePacketsSwapEndsAndRestoreTheId) {
  auto q = DnsParseQuery(Q4(0xBEEF, "Example.COM"), Cfg());
  ASSERT_TRUE(q.has_value());
  // The question is compared without regard to case; another name is not an answer.
  EXPECT_FALSE(DnsBuildResponse(*q, Answer(0x0101, "other.com", {{1, 300, {1, 2, 3, 4}}})).has_value());
  EXPECT_FALSE(DnsBuildResponse(*q, Answer(0x0101, "example.com", {}, {}, {}, 28)).has_value());  // type AAAA
  auto r = DnsBuildResponse(*q, Answer(0x0101, "example.com", {{1, 300, {1, 2, 3, 4}}}));
  ASSERT_TRUE(r.has_value());
  const auto& p = *r;
  ASSERT_EQ(p.size(), 28 + Answer(0, "example.com", {{1, 300, {1, 2, 3, 4}}}).size());
  EXPECT_EQ(p[0], 0x45);
  EXPECT_EQ(p[6], 0x40);
  EXPECT_EQ(p[8], 64);
  EXPECT_EQ(p[9], 17);
  EXPECT_TRUE(std::equal(kResolver.begin(), kResolver.end(), p.begin() + 12));
  EXPECT_TRUE(std::equal(kClient.begin(), kClient.end(), p.begin() + 16));
  EXPECT_EQ(p[20] << 8 | p[21], 53);
  EXPECT_EQ(p[22] << 8 | p[23], 40000);
  EXPECT_EQ(p[28] << 8 | p[29], 0xBEEF);
  auto q6 = DnsParseQuery(testutil::Udp6(kClient6, kResolver6, 41000, 53, Query(9, "example.com")), Cfg());
  auto r6 = DnsBuildResponse(*q6, Answer(77, "example.com", {}));
  ASSERT_TRUE(r6.has_value());
  EXPECT_EQ((*r6)[0], 0x60);
  EXPECT_EQ((*r6)[7], 64);
  EXPECT_TRUE(std::equal(kResolver6.begin(), kResolver6.end(), r6->begin() + 8));
  EXPECT_TRUE(std::equal(kClient6.begin(), kClient6.end(), r6->begin() + 24));
  // An answer without records comes back unchanged but for its id.
  auto msg = Answer(77, "example.com", {});
  msg[0] = 0;
  msg[1] = 9;
  EXPECT_EQ(std::vector<uint8_t>(r6->begin() + 48, r6->end()), msg);
}

// An upstream resolver on loopback that answers from a script.
class Upstream {
 public:
  using Responder = std::function<std::vector<std::vector<uint8_t>>(const std::vector<uint8_t>& query)>;
  explicit Upstream(Responder r) : respond_(std::move(r)) {
    auto s = base::ListenUDP("udp", "127.0.0.1:0");
    EXPECT_TRUE(s.has_value());
    sock_ = std::move(*s);
    thread_ = std::jthread([this] { Loop(); });
  }
  ~Upstream() {
    (void)sock_.Close();
  }
  base::AddrPort Addr() const { return sock_.LocalAddr(); }
  base::UDPSocket& Socket() { return sock_; }
  std::vector<std::vector<uint8_t>> Seen() {
    std::lock_guard g(mu_);
    return seen_;
  }
  std::vector<base::AddrPort> From() {
    std::lock_guard g(mu_);
    return from_;
  }

 private:
  void Loop() {
    std::vector<uint8_t> buf(65536);
    for (;;) {
      auto r = sock_.RecvFrom(buf);
      if (!r) return;
      std::vector<uint8_t> q(buf.begin(), buf.begin() + r->n);
      {
        std::lock_guard g(mu_);
        seen_.push_back(q);
        from_.push_back(r->from);
      }
      for (const auto& a : respond_(q)) (void)sock_.SendTo(a, r->from);
    }
  }
  Responder respond_;
  base::UDPSocket sock_;
  std::mutex mu_;
  std::vector<std::vector<uint8_t>> seen_;
  std::vector<base::AddrPort> from_;
  std::jthread thread_;
};

uint16_t IdOf(const std::vector<uint8_t>& m) { return uint16_t(m[0] << 8 | m[1]); }

// Answers with one A record of TTL 300, under the query's id.
Upstream::Responder AnswerA(std::array<uint8_t, 4> addr, int delay_ms = 0, std::string name = "") {
  return [=](const std::vector<uint8_t>& q) {
    if (delay_ms) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    std::string n = name;
    if (n.empty()) {
      // The query's own name.
      for (size_t i = 12; q[i] != 0; i += 1 + q[i]) n += std::string(q.begin() + i + 1, q.begin() + i + 1 + q[i]) + ".";
      n.pop_back();
    }
    return std::vector<std::vector<uint8_t>>{Answer(IdOf(q), n, {{1, 300, {addr[0], addr[1], addr[2], addr[3]}}})};
  };
}

// Reads what the system sent into the adapter through the shim, as the engine would.
size_t Pump(DnsShim& shim, MemTUN& mem, const std::vector<uint8_t>& pkt) {
  EXPECT_THAT(mem.Inject(pkt), IsOk());
  std::vector<uint8_t> b(2048);
  std::span<uint8_t> bufs[1] = {b};
  size_t sizes[1] = {0};
  auto n = shim.Read(bufs, sizes, 16);
  EXPECT_TRUE(n.has_value() && *n == 1);
  return sizes[0];
}

std::string Field(const std::string& json, const std::string& key) {
  size_t at = json.find("\"" + key + "\":");
  if (at == std::string::npos) return "?";
  at += key.size() + 3;
  return json.substr(at, json.find_first_of(",}", at) - at);
}

// Waits until the stats JSON shows the key at the value.
bool WaitStat(DnsShim& s, const std::string& key, const std::string& value) {
  for (int i = 0; i < 300; i++) {
    if (Field(s.StatsJSON(), key) == value) return true;
    std::this_thread::sleep_for(10ms);
  }
  ADD_FAILURE() << key << " never reached " << value << ": " << s.StatsJSON();
  return false;
}

TEST(DNSShim, AnswersFromTheFirstOfTwoUpstreams) {
  Upstream fast(AnswerA({192, 0, 2, 1})), slow(AnswerA({192, 0, 2, 2}, 150));
  auto mem = std::make_shared<MemTUN>("m", 1400, 16);
  Lines lines;
  auto shim = DnsShim::New(mem, Cfg({fast.Addr(), slow.Addr()}), lines.Sink());
  ASSERT_TRUE(shim.has_value());
  EXPECT_EQ(lines.All(), (std::vector<std::string>{
                             "R112 BUILDING-DNS armed: the candidate's interface answers DNS for 2 declared "
                             "resolver(s) from 2 policy-DIRECT upstream(s); everything else rides or waits for the "
                             "tunnel"}));
  EXPECT_EQ(Pump(**shim, *mem, Q4(0x4242, "www.example.com", 40001)), 0u);  // taken out of the tunnel
  auto reply = mem->Received().ReceiveFor(3 * base::Second);
  ASSERT_TRUE(reply.has_value());
  const auto& p = *reply;
  EXPECT_TRUE(std::equal(kResolver.begin(), kResolver.end(), p.begin() + 12));  // from the resolver asked
  EXPECT_EQ(p[22] << 8 | p[23], 40001);
  EXPECT_EQ(p[28] << 8 | p[29], 0x4242);
  EXPECT_EQ(std::vector<uint8_t>(p.end() - 4, p.end()), (std::vector<uint8_t>{192, 0, 2, 1}));
  EXPECT_EQ(testutil::Get32(p, p.size() - 10), 10u);  // TTL 300 became 10
  ASSERT_TRUE(WaitStat(**shim, "droppedReply", "1"));  // the slower duplicate
  // Both upstreams saw one message with one id, which is not the client's.
  ASSERT_EQ(fast.Seen().size(), 1u);
  ASSERT_EQ(slow.Seen().size(), 1u);
  EXPECT_EQ(fast.Seen()[0], slow.Seen()[0]);
  EXPECT_EQ(fast.From()[0], slow.From()[0]);
  auto sent = fast.Seen()[0];
  auto orig = Query(0x4242, "www.example.com");
  EXPECT_TRUE(std::equal(sent.begin() + 2, sent.end(), orig.begin() + 2, orig.end()));
  EXPECT_EQ((*shim)->StatsJSON(), R"({"enabled":true,"diverted":1,"answered":1,"exemptPassed":0,"droppedFull":0,)"
                                  R"("droppedReply":1,"droppedSize":0})");
  // Packets that are not queries pass untouched.
  auto other = testutil::Udp4(kClient, {10, 8, 0, 9}, 40001, 53, Query(1, "x.test"));
  EXPECT_EQ(Pump(**shim, *mem, other), other.size());
  (*shim)->Off("the route was committed; DNS rides the tunnel from here");
  (*shim)->Off("again");
  auto offs = lines.Matching("^R112 BUILDING-DNS off");
  ASSERT_EQ(offs.size(), 1u);
  EXPECT_EQ(offs[0],
            "R112 BUILDING-DNS off (the route was committed; DNS rides the tunnel from here): diverted=1 answered=1 "
            "exempt_passed=0 dropped_full=0 dropped_reply=1 dropped_size=0 in_flight_discarded=0");
  auto q = Q4(5, "after.example");
  EXPECT_EQ(Pump(**shim, *mem, q), q.size());  // rides the tunnel now
  EXPECT_EQ((*shim)->StatsJSON(), R"({"enabled":false,"diverted":1,"answered":1,"exemptPassed":0,"droppedFull":0,)"
                                  R"("droppedReply":1,"droppedSize":0})");
}

TEST(DNSShim, ExemptPortsRideTheTunnel) {
  Upstream up(AnswerA({192, 0, 2, 1}));
  auto mem = std::make_shared<MemTUN>("m", 1400, 16);
  auto shim = *DnsShim::New(mem, Cfg({up.Addr()}), nullptr);
  for (int p = 1000; p < 1017; p++) shim->ExemptPort(p, true);  // the 17th is not added
  shim->ExemptPort(0, true);
  shim->ExemptPort(70000, true);
  EXPECT_TRUE(shim->IsExempt(1015));
  EXPECT_FALSE(shim->IsExempt(1016));
  auto q = Q4(1, "probe.example", 1000);
  EXPECT_EQ(Pump(*shim, *mem, q), q.size());
  EXPECT_EQ(Field(shim->StatsJSON(), "exemptPassed"), "1");
  shim->ExemptPort(1000, false);
  EXPECT_EQ(Pump(*shim, *mem, q), 0u);
  EXPECT_EQ(Field(shim->StatsJSON(), "diverted"), "1");
}

TEST(DNSShim, OversizedRepliesAreDropped) {
  struct Case {
    const char* name;
    size_t answer_bytes;  // size of the whole answer message
    int64_t mtu;
    const char* key;
  } cases[] = {
      {"one byte over the MTU", 100, 127, "droppedSize"},
      {"exactly the MTU", 100, 128, "answered"},
      {"larger than the receive buffer", 5000, 9000, "droppedSize"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t want = c.answer_bytes;
    Upstream up([want](const std::vector<uint8_t>& q) {
      // Pad the answer with an A record whose data fills the size.
      auto base = Answer(IdOf(q), "example.com", {{1, 30, {}}});
      auto m = Answer(IdOf(q), "example.com", {{16, 30, std::vector<uint8_t>(want - base.size(), 'a')}});
      return std::vector<std::vector<uint8_t>>{m};
    });
    auto mem = std::make_shared<MemTUN>("m", 1400, 16);
    auto shim = *DnsShim::New(mem, Cfg({up.Addr()}, c.mtu), nullptr);
    Pump(*shim, *mem, Q4(3, "example.com"));
    ASSERT_TRUE(WaitStat(*shim, c.key, "1"));
    if (std::string(c.key) == "droppedSize") {
      EXPECT_FALSE(mem->Received().TryReceive().has_value());
    } else {
      auto r = mem->Received().ReceiveFor(base::Second);
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->size(), 128u);
    }
  }
}

TEST(DNSShim, ForgedAnswersNeverReachTheAdapter) {
  // The real upstream stays silent; a forger that knows the upstream's address floods
  // guesses. Answers from another port are strangers; answers from the upstream's own
  // socket with every possible id carry the wrong question.
  Upstream up([](const std::vector<uint8_t>&) { return std::vector<std::vector<uint8_t>>{}; });
  auto mem = std::make_shared<MemTUN>("m", 1400, 16);
  base::ManualClock clock;  // however slow the flood, the real query does not expire
  auto shim = *DnsShim::New(mem, Cfg({up.Addr()}), nullptr, &clock);
  Pump(*shim, *mem, Q4(0x0001, "bank.example"));
  for (int i = 0; i < 100 && up.Seen().empty(); i++) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(up.Seen().size(), 1u);
  auto forger = base::ListenUDP("udp", "127.0.0.1:0");
  ASSERT_TRUE(forger.has_value());
  auto ports = shim->LocalPorts();
  ASSERT_EQ(ports.size(), DnsShim::kSockets);
  int64_t sent = 0;
  for (uint16_t port : ports) {
    base::AddrPort to(*base::ParseAddr("127.0.0.1"), port);
    for (uint32_t id = 0; id < 65536; id += 257) {
      (void)forger->SendTo(Answer(uint16_t(id), "bank.example", {{1, 300, {6, 6, 6, 6}}}), to);
      (void)up.Socket().SendTo(Answer(uint16_t(id), "bnak.example", {{1, 300, {6, 6, 6, 6}}}), to);
      sent += 2;
    }
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(mem->Received().TryReceive().has_value());
  EXPECT_EQ(Field(shim->StatsJSON(), "answered"), "0");
  EXPECT_GT(std::stoll(Field(shim->StatsJSON(), "droppedReply")), 0);
  // The real answer still gets through afterwards.
  auto q = up.Seen()[0];
  (void)up.Socket().SendTo(Answer(IdOf(q), "BANK.example", {{1, 300, {192, 0, 2, 80}}}), up.From()[0]);
  auto r = mem->Received().ReceiveFor(2 * base::Second);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(std::vector<uint8_t>(r->end() - 4, r->end()), (std::vector<uint8_t>{192, 0, 2, 80}));
}

TEST(DNSShim, UpstreamIdsAreNotSequential) {
  Upstream up([](const std::vector<uint8_t>&) { return std::vector<std::vector<uint8_t>>{}; });
  auto mem = std::make_shared<MemTUN>("m", 1400, 64);
  auto shim = *DnsShim::New(mem, Cfg({up.Addr()}), nullptr);
  for (int i = 0; i < 40; i++) Pump(*shim, *mem, Q4(uint16_t(i), "n" + std::to_string(i) + ".example"));
  for (int i = 0; i < 200 && up.Seen().size() < 40; i++) std::this_thread::sleep_for(5ms);
  auto seen = up.Seen();
  ASSERT_EQ(seen.size(), 40u);
  int successive = 0;
  std::set<base::AddrPort> from;
  for (size_t i = 1; i < seen.size(); i++) successive += IdOf(seen[i]) == uint16_t(IdOf(seen[i - 1]) + 1);
  for (const auto& f : up.From()) from.insert(f);
  EXPECT_LT(successive, 3);
  EXPECT_GT(from.size(), 1u);  // spread over several sockets
}

TEST(DNSShim, LateAnswersAndAFullFlightTable) {
  base::ManualClock clock;
  std::mutex mu;
  std::vector<std::vector<uint8_t>> held;
  Upstream up([&](const std::vector<uint8_t>& q) {
    std::lock_guard g(mu);
    held.push_back(q);
    return std::vector<std::vector<uint8_t>>{};
  });
  auto mem = std::make_shared<MemTUN>("m", 1400, 256);
  auto shim = *DnsShim::New(mem, Cfg({up.Addr()}), nullptr, &clock);
  Pump(*shim, *mem, Q4(1, "late.example"));
  for (int i = 0; i < 100 && up.Seen().empty(); i++) std::this_thread::sleep_for(5ms);
  clock.Advance(5 * base::Second);  // the answer comes at its deadline: too late
  auto q = up.Seen().at(0);
  (void)up.Socket().SendTo(Answer(IdOf(q), "late.example", {{1, 300, {1, 2, 3, 4}}}), up.From().at(0));
  ASSERT_TRUE(WaitStat(*shim, "droppedReply", "1"));
  EXPECT_FALSE(mem->Received().TryReceive().has_value());
  // 128 queries in flight fill the table; the next one is dropped.
  for (int i = 0; i < 129; i++) {
    Pump(*shim, *mem, Q4(uint16_t(i), "f" + std::to_string(i) + ".example"));
    if (i % 32 == 31) {
      for (int k = 0; k < 200 && up.Seen().size() < size_t(i + 2); k++) std::this_thread::sleep_for(5ms);
    }
  }
  ASSERT_TRUE(WaitStat(*shim, "droppedFull", "1"));
  EXPECT_EQ(up.Seen().size(), 129u);  // the late one and 128 in flight
  // Once they expire there is room again.
  clock.Advance(6 * base::Second);
  Pump(*shim, *mem, Q4(999, "room.example"));
  for (int i = 0; i < 200 && up.Seen().size() < 130; i++) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(up.Seen().size(), 130u);
}

TEST(DNSShim, InsideAnEngine) {
  Upstream up(AnswerA({203, 0, 113, 5}));
  Lines lines;
  auto [e, mem] = NewMemEngine("t-dns", 0, 0, "routecheck", lines.Sink());
  e->WireTrace = true;
  auto cfg = ParseDNSContinuity(R"({"resolvers":["10.8.0.1"],"upstreams":["127.0.0.1"],"mtu":1400})");
  ASSERT_TRUE(cfg.has_value());
  cfg->upstreams = {up.Addr()};  // the test's resolver does not listen on port 53
  ASSERT_TRUE(e->SetDNSContinuity(*cfg).has_value());
  ASSERT_THAT(e->Start(base::Background()), IsOk());
  EXPECT_EQ(lines.Matching("^R112 BUILDING-DNS armed").size(), 1u);
  ASSERT_THAT(mem->Inject(Q4(0x7777, "engine.example")), IsOk());
  auto r = mem->Received().ReceiveFor(3 * base::Second);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)[28] << 8 | (*r)[29], 0x7777);
  // The count follows the write into the adapter.
  for (int i = 0; i < 200 && Field(e->DNSContinuityStatsJSON(), "answered") != "1"; i++) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(Field(e->DNSContinuityStatsJSON(), "answered"), "1");
  e->DNSProbeExempt(40000, true);
  e->DNSContinuityOff();
  EXPECT_EQ(Field(e->DNSContinuityStatsJSON(), "enabled"), "false");
  EXPECT_EQ(lines.Matching("^R112 BUILDING-DNS off \\(the route was committed; DNS rides the tunnel from here\\)")
                .size(),
            1u);
  (void)e->Stop();
  EXPECT_EQ(e->DNSContinuityStatsJSON(), "{}");
  EXPECT_EQ(lines.Matching("^R112 BUILDING-DNS off").size(), 1u);  // closing does not disarm twice
}

}  // namespace
}  // namespace numir::awginproc
