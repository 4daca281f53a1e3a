#include "internal/tunproof/tunproof.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "internal/base/inet_checksum.h"
#include "internal/base/testing.h"

namespace numir::tunproof {
namespace tunproof_test {

using base::testing::ErrIs;
using base::testing::IsOk;

base::IPAddr A(std::string_view s) { return *base::ParseAddr(s); }
uint16_t be16(const Bytes& b, size_t at) { return uint16_t(b[at] << 8 | b[at + 1]); }

const base::IPAddr kSrc = A("10.8.0.2");
const base::IPAddr kDns = A("10.8.0.1");

TEST(EncodeNameTest, Names) {
  EXPECT_EQ(*EncodeName("ab.C"), (Bytes{2, 'a', 'b', 1, 'C', 0}));
  EXPECT_EQ(*EncodeName(" ab.C. "), *EncodeName("ab.C"));
  EXPECT_THAT(EncodeName(std::string(63, 'x')), IsOk());
  std::string l63(63, 'x');
  EXPECT_THAT(EncodeName(l63 + "." + l63 + "." + l63 + "." + std::string(61, 'y')), IsOk());  // 253
  struct Case {
    std::string name, err;
  } bad[] = {
      {"", "tunproof: bad qname \"\""},
      {" . ", "tunproof: bad qname \".\""},
      {std::string(254, 'a'), "tunproof: bad qname \"" + std::string(254, 'a') + "\""},
      {"a..b", "tunproof: bad label in \"a..b\""},
      {".a", "tunproof: bad label in \".a\""},
      {std::string(64, 'a') + ".b", "tunproof: bad label in \"" + std::string(64, 'a') + ".b\""},
      {"a\tb..", "tunproof: bad label in \"a\\tb..\""},
  };
  for (const auto& c : bad) {
    auto r = EncodeName(c.name);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.err);
  }
}

TEST(BuildTest, RefusesIPv6) {
  for (auto [src, dst] : {std::pair{A("fd00::2"), kDns}, std::pair{kSrc, A("2001:db8::53")},
                          std::pair{kSrc, A("::ffff:10.8.0.1")}}) {
    auto q = BuildQuery(src, dst, 53, "a.example", 0);
    ASSERT_FALSE(q);
    EXPECT_EQ(q.error().message(), "tunproof: proof needs IPv4 addresses, got " + src.String() + " -> " +
                                       base::AddrPort(dst, 53).String());
    EXPECT_FALSE(BuildEDNSQuery(src, dst, 53, "a.example", 16, 4096));
  }
}

TEST(BuildTest, PlainQueryBytes) {
  auto b = BuildQuery(kSrc, kDns, 5353, "Ab.example.", 0);
  ASSERT_THAT(b, IsOk());
  const Question& q = b->q;
  EXPECT_EQ(q.QName, "Ab.example.");
  EXPECT_GE(q.SrcPort, 20000);
  EXPECT_LE(q.SrcPort, 59999);
  Bytes want = {0x45, 0, 0, 44 + 12, uint8_t(q.TxID >> 8), uint8_t(q.TxID), 0x40, 0, 64, 17, 0, 0, 10, 8, 0, 2, 10, 8,
                0, 1, uint8_t(q.SrcPort >> 8), uint8_t(q.SrcPort), 0x14, 0xE9, 0, 8 + 28, 0, 0,
                uint8_t(q.TxID >> 8), uint8_t(q.TxID), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0,
                2, 'A', 'b', 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0, 0, 1, 0, 1};
  // The header checksum by hand: the ones' complement of the folded sum of the ten words.
  uint32_t sum = 0;
  for (size_t i = 0; i < 20; i += 2) sum += uint32_t(want[i] << 8 | want[i + 1]);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  want[10] = uint8_t(~sum >> 8);
  want[11] = uint8_t(~sum);
  EXPECT_EQ(b->packet, want);
  EXPECT_EQ(q.questionBytes(), Bytes(want.begin() + 40, want.end()));
}

TEST(BuildTest, PaddedSizes) {
  // "twenty.chars.example" encodes to 22 bytes; "eighteen.example.x" to 20.
  const std::string name20 = "eighteen.example.x";
  ASSERT_EQ(EncodeName(name20)->size(), 20u);
  struct Case {
    int64_t size;
    size_t want_len;
    int arcount;
    int padding;  // -1: no OPT record
  } cases[] = {
      {0, 64, 0, -1},      {64, 64, 0, -1},     {65, 79, 1, 0},       {70, 79, 1, 0},
      {79, 79, 1, 0},      {80, 80, 1, 1},      {1200, 1200, 1, 1121}, {-5, 64, 0, -1},
      {65535, 65535, 1, 65535 - 79},
  };
  for (const auto& c : cases) {
    auto b = BuildQuery(kSrc, kDns, 53, name20, c.size);
    ASSERT_THAT(b, IsOk()) << c.size;
    const Bytes& p = b->packet;
    EXPECT_EQ(p.size(), c.want_len) << c.size;
    EXPECT_EQ(be16(p, 2), p.size()) << c.size;
    EXPECT_EQ(be16(p, 24), p.size() - 20) << c.size;
    EXPECT_EQ(be16(p, 38), c.arcount) << c.size;
    if (c.padding < 0) continue;
    size_t opt = 40 + 20 + 4;
    EXPECT_EQ(p[opt], 0);
    EXPECT_EQ(be16(p, opt + 1), 41);
    EXPECT_EQ(be16(p, opt + 3), 1232);
    EXPECT_EQ(be16(p, opt + 9), c.padding + 4) << c.size;
    EXPECT_EQ(be16(p, opt + 11), 12);
    EXPECT_EQ(be16(p, opt + 13), c.padding) << c.size;
    EXPECT_TRUE(std::all_of(p.begin() + opt + 15, p.end(), [](uint8_t x) { return x == 0; }));
  }
}

// The option's length field would take up to 65,531 bytes, but the packet's lengths are 16
// bits: anything beyond 65,535 bytes would wrap them.
TEST(BuildTest, RefusesPacketsBeyondSixteenBits) {
  const std::string name = "eighteen.example.x";  // n = 20
  for (int64_t size : {int64_t(65536), int64_t(65590) + 20, int64_t(65531) + 79, int64_t(1) << 40}) {
    auto b = BuildQuery(kSrc, kDns, 53, name, size);
    ASSERT_FALSE(b) << size;
    EXPECT_EQ(b.error().message(), "tunproof: padding " + std::to_string(size - 79) + " does not fit one option");
  }
}

TEST(BuildTest, EDNSQuery) {
  auto b = BuildEDNSQuery(kSrc, kDns, 53, "big.example", 16, 4096);
  ASSERT_THAT(b, IsOk());
  const Bytes& p = b->packet;
  ASSERT_EQ(p.size(), 44u + 13 + 11);
  EXPECT_EQ(be16(p, 38), 1);
  EXPECT_EQ(be16(p, 40 + 13), 16);
  EXPECT_EQ(Bytes(p.end() - 11, p.end()), (Bytes{0, 0, 41, 0x10, 0x00, 0, 0, 0, 0, 0, 0}));
}

TEST(BuildTest, IdsAndPortsFromTheRandomSource) {
  std::set<uint16_t> ids, ports;
  for (int i = 0; i < 200; ++i) {
    auto b = BuildQuery(kSrc, kDns, 53, "a.example", 0);
    ASSERT_THAT(b, IsOk());
    ids.insert(b->q.TxID);
    ports.insert(b->q.SrcPort);
    EXPECT_GE(b->q.SrcPort, 20000);
    EXPECT_LE(b->q.SrcPort, 59999);
    EXPECT_EQ(be16(b->packet, 4), b->q.TxID);
  }
  // 200 draws from 65,536 and 40,000 values: a handful of collisions at most.
  EXPECT_GT(ids.size(), 190u);
  EXPECT_GT(ports.size(), 190u);
}

// The reply a resolver would send: addresses and ports swapped, QR set, the question echoed.
struct Reply {
  const Question& q;
  uint16_t flags = 0x8180;
  uint16_t qd = 1, an = 1;
  bool echo = true;
  Bytes question;
  base::IPAddr from;
  uint16_t from_port = 0, to_port = 0, id = 0;
  explicit Reply(const Question& q)
      : q(q), question(q.questionBytes()), from(q.Dst.Addr()), from_port(q.Dst.Port()), to_port(q.SrcPort), id(q.TxID) {}
  Bytes build() const {
    Bytes dns;
    for (uint16_t v : {id, flags, qd, an, uint16_t(0), uint16_t(0)}) {
      dns.push_back(uint8_t(v >> 8));
      dns.push_back(uint8_t(v));
    }
    if (echo) dns.insert(dns.end(), question.begin(), question.end());
    if (an) dns.insert(dns.end(), {0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 9, 0, 4, 192, 0, 2, 9});
    Bytes p = {0x45, 0, 0, 0, 0, 0, 0x40, 0, 64, 17, 0, 0};
    auto s = from.As4(), d = q.Src.As4();
    p.insert(p.end(), s.begin(), s.end());
    p.insert(p.end(), d.begin(), d.end());
    for (uint16_t v : {from_port, to_port, uint16_t(8 + dns.size()), uint16_t(0)}) {
      p.push_back(uint8_t(v >> 8));
      p.push_back(uint8_t(v));
    }
    p.insert(p.end(), dns.begin(), dns.end());
    return p;
  }
};

TEST(ReplyTest, MatchesAndAnswered) {
  auto b = BuildQuery(kSrc, kDns, 53, "www.example", 0);
  ASSERT_THAT(b, IsOk());
  const Question& q = b->q;
  auto other = *BuildQuery(kSrc, kDns, 53, "www.example", 0);
  ASSERT_FALSE(other.q.TxID == q.TxID && other.q.SrcPort == q.SrcPort);

  auto with = [&](auto change) {
    Reply r(q);
    change(r);
    return r.build();
  };
  Bytes good = Reply(q).build();
  Bytes v6 = good;
  v6[0] = 0x65;
  Bytes long_ihl = good;
  long_ihl[0] = 0x4F;
  Bytes udp = good;
  udp[9] = 6;
  Bytes upper = with([](Reply& r) { r.question[1] = 'W'; });
  struct Case {
    const char* what;
    Bytes pkt;
    std::string matches;  // empty: matches
    std::string answered;  // empty: an answer
  } cases[] = {
      {"the answer", good, "", ""},
      {"20-byte fragment", Bytes(good.begin(), good.begin() + 20), "tunproof: packet too short",
       "tunproof: packet too short"},
      {"version 6", v6, "tunproof: answer does not match the question", "tunproof: answer does not match the question"},
      {"header longer than the packet", Bytes(long_ihl.begin(), long_ihl.begin() + 60), "tunproof: packet too short",
       "tunproof: packet too short"},
      {"not UDP", udp, "tunproof: answer does not match the question", "tunproof: answer does not match the question"},
      {"other source", with([](Reply& r) { r.from = A("10.8.0.9"); }), "tunproof: answer does not match the question",
       "tunproof: answer does not match the question"},
      {"other source port", with([](Reply& r) { r.from_port = 54; }), "tunproof: answer does not match the question",
       "tunproof: answer does not match the question"},
      {"other destination port", with([](Reply& r) { r.to_port++; }), "tunproof: answer does not match the question",
       "tunproof: answer does not match the question"},
      {"other id", with([](Reply& r) { r.id++; }), "tunproof: answer does not match the question",
       "tunproof: answer does not match the question"},
      {"QR clear", with([](Reply& r) { r.flags = 0x0180; }), "tunproof: answer does not match the question",
       "tunproof: answer does not match the question"},
      {"DNS header cut", Bytes(good.begin(), good.begin() + 39), "tunproof: packet too short",
       "tunproof: packet too short"},
      {"name in other case", upper, "tunproof: answer does not match the question",
       "tunproof: answer does not match the question"},
      {"question cut", with([](Reply& r) { r.question.resize(4), r.an = 0; }), "tunproof: packet too short",
       "tunproof: packet too short"},
      {"server failure without question", with([](Reply& r) { r.flags = 0x8182, r.qd = 0, r.an = 0, r.echo = false; }),
       "tunproof: resolver answered rcode 2", ""},
      {"no answer record", with([](Reply& r) { r.an = 0; }), "tunproof: resolver returned no answer record", ""},
      {"two questions", with([](Reply& r) { r.qd = 2; }), "tunproof: answer does not match the question",
       "tunproof: answer does not match the question"},
  };
  for (const auto& c : cases) {
    auto m = q.Matches(c.pkt);
    EXPECT_EQ(m ? "" : m.error().message(), c.matches) << c.what;
    if (!m) {
      EXPECT_EQ(Waiting(m.error()), c.matches == "tunproof: packet too short" ||
                                        c.matches == "tunproof: answer does not match the question")
          << c.what;
    }
    auto a = q.Answered(c.pkt);
    EXPECT_EQ(a ? "" : a.error().message(), c.answered) << c.what;
    // Another question in flight never takes this one's reply.
    EXPECT_FALSE(other.q.Matches(c.pkt)) << c.what;
  }
  auto a = q.Answered(with([](Reply& r) { r.flags = 0x8382, r.an = 0; }));
  ASSERT_THAT(a, IsOk());
  EXPECT_TRUE(a->tc);
  EXPECT_EQ(a->rcode, 2);
  EXPECT_EQ(a->ancount, 0);
  EXPECT_EQ(a->length, 12 + q.questionBytes().size());
  a = q.Answered(good);
  ASSERT_THAT(a, IsOk());
  EXPECT_FALSE(a->tc);
  EXPECT_EQ(a->ancount, 1);
  EXPECT_EQ(a->length, good.size() - 28);
}

}  // namespace tunproof_test
}  // namespace numir::tunproof
