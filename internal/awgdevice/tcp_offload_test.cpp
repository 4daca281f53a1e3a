#include "internal/awgdevice/tcp_offload.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

namespace numir::awgdevice {
namespace tcp_offload_test {

using Bytes = std::vector<uint8_t>;

// A plain reference: 16-bit words summed with end-around carry.
uint16_t RefSum(const uint8_t* p, size_t n, uint32_t sum = 0) {
  for (size_t i = 0; i + 1 < n; i += 2) {
    sum += uint32_t(p[i] << 8 | p[i + 1]);
    sum = (sum & 0xffff) + (sum >> 16);
  }
  if (n & 1) {
    sum += uint32_t(p[n - 1] << 8);
    sum = (sum & 0xffff) + (sum >> 16);
  }
  return uint16_t(sum);
}

uint32_t Pseudo(const Bytes& pkt, size_t ip, size_t tcp_len) {
  uint32_t s = 6 + uint32_t(tcp_len);
  if (ip == 20)
    s += RefSum(&pkt[12], 8);
  else
    s += RefSum(&pkt[8], 32);
  return s;
}

bool RefTcpValid(const Bytes& pkt, size_t ip) {
  return RefSum(&pkt[ip], pkt.size() - ip, Pseudo(pkt, ip, pkt.size() - ip)) == 0xffff;
}

bool RefIpv4Valid(const Bytes& pkt) { return RefSum(pkt.data(), 20) == 0xffff; }

uint32_t Seq(const Bytes& p, size_t ip) { return uint32_t(p[ip + 4]) << 24 | p[ip + 5] << 16 | p[ip + 6] << 8 | p[ip + 7]; }

void SetTcpChecksum(Bytes& p, size_t ip) {
  p[ip + 16] = p[ip + 17] = 0;
  uint16_t c = ~RefSum(&p[ip], p.size() - ip, Pseudo(p, ip, p.size() - ip));
  p[ip + 16] = uint8_t(c >> 8);
  p[ip + 17] = uint8_t(c);
}

// A TCP packet with a 12-byte option block (timestamps), the given payload and flags.
Bytes MakeTcp(bool v6, size_t payload, uint8_t flags, uint32_t seq, uint8_t fill = 0) {
  size_t ip = v6 ? 40 : 20, tcp = 32;
  Bytes p(ip + tcp + payload);
  if (v6) {
    p[0] = 0x60;
    p[4] = uint8_t((tcp + payload) >> 8);
    p[5] = uint8_t(tcp + payload);
    p[6] = 6;
    p[7] = 64;
    for (int i = 0; i < 16; i++) p[8 + i] = uint8_t(0xfd + i), p[24 + i] = uint8_t(0x20 + i);
  } else {
    p[0] = 0x45;
    p[2] = uint8_t(p.size() >> 8);
    p[3] = uint8_t(p.size());
    p[4] = 0x12;
    p[5] = 0x34;
    p[6] = 0x40;  // don't fragment
    p[8] = 64;
    p[9] = 6;
    uint8_t a[8] = {10, 78, 0, 1, 10, 78, 0, 2};
    std::memcpy(&p[12], a, 8);
    uint16_t c = ~RefSum(p.data(), 20);
    p[10] = uint8_t(c >> 8);
    p[11] = uint8_t(c);
  }
  uint8_t* t = &p[ip];
  t[0] = 0x9c, t[1] = 0x40, t[2] = 0x14, t[3] = 0x51;
  t[4] = uint8_t(seq >> 24), t[5] = uint8_t(seq >> 16), t[6] = uint8_t(seq >> 8), t[7] = uint8_t(seq);
  t[8] = 0, t[9] = 0, t[10] = 0x30, t[11] = 0x39;  // ack
  t[12] = uint8_t((tcp / 4) << 4);
  t[13] = flags;
  t[14] = 0x01, t[15] = 0xf5;  // window
  uint8_t opts[12] = {1, 1, 8, 10, 0, 0, 1, 2, 0, 0, 3, 4};
  std::memcpy(t + 20, opts, 12);
  for (size_t i = 0; i < payload; i++) p[ip + tcp + i] = uint8_t(fill + i * 31 + i / 251);
  SetTcpChecksum(p, ip);
  return p;
}

constexpr uint8_t kAck = 0x10, kPsh = 0x08, kFin = 0x01, kSyn = 0x02, kCwr = 0x80;

struct SplitCase {
  const char* name;
  bool v6;
  size_t payload, mss;
  uint8_t flags;
  size_t want_count;
};

class Split : public ::testing::TestWithParam<SplitCase> {};

TEST_P(Split, SegmentsCarryThePayloadWithFixedHeadersAndChecksums) {
  const auto& c = GetParam();
  size_t ip = c.v6 ? 40 : 20;
  Bytes big = MakeTcp(c.v6, c.payload, c.flags, 0xfffff000u);  // the sequence wraps
  TcpSplit plan;
  ASSERT_TRUE(PlanSplit(big, c.mss, plan)) << c.name;
  ASSERT_EQ(plan.count, c.want_count) << c.name;
  Bytes joined;
  for (size_t i = 0; i < plan.count; i++) {
    Bytes seg(65536);
    seg.resize(WriteSegment(big, plan, i, seg.data()));
    ASSERT_LE(seg.size(), ip + 32 + c.mss);
    SCOPED_TRACE(std::string(c.name) + " segment " + std::to_string(i));
    EXPECT_TRUE(RefTcpValid(seg, ip));
    if (!c.v6) {
      EXPECT_TRUE(RefIpv4Valid(seg));
      EXPECT_EQ(size_t(seg[2] << 8 | seg[3]), seg.size());
      EXPECT_EQ(seg[4] << 8 | seg[5], 0x1234 + int(i));
    } else {
      EXPECT_EQ(size_t(seg[4] << 8 | seg[5]) + 40, seg.size());
    }
    EXPECT_EQ(Seq(seg, ip), 0xfffff000u + uint32_t(i * c.mss));
    uint8_t f = seg[ip + 13];
    bool last = i + 1 == plan.count;
    EXPECT_EQ(bool(f & kPsh), last && (c.flags & kPsh));
    EXPECT_EQ(bool(f & kFin), last && (c.flags & kFin));
    EXPECT_EQ(bool(f & kCwr), i == 0 && (c.flags & kCwr));
    EXPECT_TRUE(f & kAck);
    joined.insert(joined.end(), seg.begin() + ip + 32, seg.end());
  }
  EXPECT_EQ(joined, Bytes(big.begin() + ip + 32, big.end())) << c.name;
}

// As the TUN device splits: the later segments out of the packet first, then the first in
// place; and what did not fit in the caller's buffers as a large segment of its own. Both
// give the segments of the plain split.
TEST_P(Split, InPlaceAndTheRestGiveTheSameSegments) {
  const auto& c = GetParam();
  Bytes big = MakeTcp(c.v6, c.payload, c.flags, 0xfffff000u);
  TcpSplit plan;
  ASSERT_TRUE(PlanSplit(big, c.mss, plan));
  std::vector<Bytes> want;
  for (size_t i = 0; i < plan.count; i++) {
    Bytes seg(65536);
    seg.resize(WriteSegment(big, plan, i, seg.data()));
    want.push_back(seg);
  }
  for (size_t fit : {size_t(1), plan.count / 2, plan.count}) {
    if (fit == 0) continue;
    SCOPED_TRACE(std::string(c.name) + " with room for " + std::to_string(fit));
    Bytes place = big;
    TcpSplit rest;
    Bytes rest_pkt(65536);
    if (fit < plan.count) rest_pkt.resize(SplitRest(place, plan, fit, rest_pkt.data(), rest));
    std::vector<Bytes> got(fit);
    for (size_t i = fit; i-- > 1;) {
      got[i].resize(65536);
      got[i].resize(WriteSegment(place, plan, i, got[i].data()));
    }
    place.resize(WriteSegment(place, plan, 0, place.data()));
    got[0] = place;
    if (fit < plan.count) {
      ASSERT_EQ(rest.count, plan.count - fit);
      for (size_t i = 0; i < rest.count; i++) {
        Bytes seg(65536);
        seg.resize(WriteSegment(rest_pkt, rest, i, seg.data()));
        got.push_back(seg);
      }
    }
    EXPECT_EQ(got, want);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Split,
    ::testing::Values(SplitCase{"v4 exact multiple", false, 3 * 1348, 1348, kAck | kPsh, 3},
                      SplitCase{"v4 short tail with fin", false, 5000, 1348, kAck | kPsh | kFin, 4},
                      SplitCase{"v4 cwr on the first only", false, 2000, 1348, kAck | kCwr, 2},
                      SplitCase{"v6 short tail", true, 64000, 1328, kAck | kPsh, 49},
                      SplitCase{"v6 one segment", true, 100, 1328, kAck, 1}),
    [](const auto& i) {
      std::string s = i.param.name;
      for (auto& ch : s)
        if (!isalnum(uint8_t(ch))) ch = '_';
      return s;
    });

// A run joined as the TUN device writes it: the head made over, then each later member's
// payload.
Bytes Joined(const std::vector<std::span<uint8_t>>& spans, size_t off, std::span<const size_t> members, VnetHdr& h) {
  size_t n = JoinHead(spans, off, members, h);
  if (n == 0) return {};
  Bytes out(spans[members[0]].begin() + off, spans[members[0]].end());
  for (size_t k : members.subspan(1)) out.insert(out.end(), spans[k].begin() + off + h.hdr_len, spans[k].end());
  EXPECT_EQ(out.size(), n);
  return out;
}

// Segments of one flow join into one large segment that splits back into the same bytes.
TEST(Coalesce, RunJoinsAndSplitsBackToTheSamePackets) {
  for (bool v6 : {false, true}) {
    size_t ip = v6 ? 40 : 20;
    Bytes big = MakeTcp(v6, 10 * 1300 + 77, kAck | kPsh, 1000);
    TcpSplit plan;
    ASSERT_TRUE(PlanSplit(big, 1300, plan));
    std::vector<Bytes> segs;
    for (size_t i = 0; i < plan.count; i++) {
      Bytes s(65536);
      s.resize(WriteSegment(big, plan, i, s.data()));
      segs.push_back(s);
    }
    // As the device hands them over: headroom in front of each packet.
    constexpr size_t kOff = 7;
    std::vector<Bytes> storage;
    for (auto& s : segs) {
      Bytes b(kOff, 0xee);
      b.insert(b.end(), s.begin(), s.end());
      storage.push_back(b);
    }
    std::vector<std::span<uint8_t>> spans(storage.begin(), storage.end());
    auto joined = PlanCoalesce(spans, kOff);
    ASSERT_EQ(joined.runs.size(), 1u);
    ASSERT_EQ(joined.runs[0].count, segs.size());
    VnetHdr h;
    Bytes out = Joined(spans, kOff, joined.members(joined.runs[0]), h);
    ASSERT_EQ(out.size(), big.size());
    EXPECT_EQ(h.gso_type, v6 ? VnetHdr::kGsoTcp6 : VnetHdr::kGsoTcp4);
    EXPECT_EQ(h.gso_size, 1300);
    EXPECT_EQ(h.hdr_len, ip + 32);
    EXPECT_EQ(h.csum_start, ip);
    EXPECT_EQ(h.csum_offset, 16);
    EXPECT_EQ(h.flags, VnetHdr::kNeedsCsum);
    // The partial checksum completed over the whole segment gives a valid one.
    Bytes done = out;
    ASSERT_TRUE(CompleteChecksum(done, h.csum_start, h.csum_offset));
    EXPECT_TRUE(RefTcpValid(done, ip));
    if (!v6) {
      EXPECT_TRUE(RefIpv4Valid(out));
    }
    // Split again, as the interface would: the original packets.
    TcpSplit again;
    ASSERT_TRUE(PlanSplit(out, h.gso_size, again));
    ASSERT_EQ(again.count, segs.size());
    for (size_t i = 0; i < again.count; i++) {
      Bytes s(65536);
      s.resize(WriteSegment(out, again, i, s.data()));
      EXPECT_EQ(s, segs[i]) << (v6 ? "v6 " : "v4 ") << i;
    }
  }
}

// Packets that must not join a run end it.
TEST(Coalesce, RunsEndWhereThePacketsCannotJoin) {
  struct Case {
    const char* name;
    std::function<void(std::vector<Bytes>&)> change;  // on four in-sequence packets
    std::vector<size_t> want;                          // run lengths
  };
  auto seq_of = [](Bytes& p, uint32_t v) {
    p[24] = uint8_t(v >> 24), p[25] = uint8_t(v >> 16), p[26] = uint8_t(v >> 8), p[27] = uint8_t(v);
    SetTcpChecksum(p, 20);
  };
  const Case cases[] = {
      {"all join", [](auto&) {}, {4}},
      {"another port", [](auto& v) { v[2][20] = 0x11, SetTcpChecksum(v[2], 20); }, {2, 1, 1}},
      {"a gap in sequence", [&](auto& v) { seq_of(v[2], 5000000); }, {2, 1, 1}},
      {"a short one ends the run after it", [](auto& v) { v[1] = MakeTcp(false, 500, kAck, 2000); }, {2, 2}},
      {"a syn", [](auto& v) { v[1][33] |= kSyn, SetTcpChecksum(v[1], 20); }, {1, 1, 2}},
      {"a push ends the run after it", [](auto& v) { v[1][33] |= kPsh, SetTcpChecksum(v[1], 20); }, {2, 2}},
      {"a bad checksum", [](auto& v) { v[2][60] ^= 1; }, {2, 1, 1}},
      {"another ack", [](auto& v) { v[3][31] ^= 1, SetTcpChecksum(v[3], 20); }, {3, 1}},
      {"other options", [](auto& v) { v[2][47] ^= 1, SetTcpChecksum(v[2], 20); }, {2, 1, 1}},
      {"not tcp", [](auto& v) { v[0][9] = 17; }, {1, 3}},
  };
  for (const auto& c : cases) {
    std::vector<Bytes> pkts;
    for (uint32_t i = 0; i < 4; i++) pkts.push_back(MakeTcp(false, 1000, kAck, 1000 + i * 1000, uint8_t(i)));
    c.change(pkts);
    std::vector<std::span<uint8_t>> spans(pkts.begin(), pkts.end());
    std::vector<size_t> got;
    for (const auto& r : PlanCoalesce(spans, 0).runs) got.push_back(r.count);
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// With the device's verdicts the plan takes them as they are: a packet not found right ends
// its flow's run, and one found right is not checked again.
TEST(Coalesce, CheckedVerdictsStandForTheChecksums) {
  std::vector<Bytes> pkts;
  for (uint32_t i = 0; i < 4; i++) pkts.push_back(MakeTcp(false, 1000, kAck, 1000 + i * 1000, uint8_t(i)));
  std::vector<std::span<uint8_t>> spans(pkts.begin(), pkts.end());
  auto runs = [&](std::vector<bool> v) {
    bool checked[4];
    std::copy(v.begin(), v.end(), checked);
    std::vector<size_t> got;
    for (const auto& r : PlanCoalesce(spans, 0, checked).runs) got.push_back(r.count);
    return got;
  };
  EXPECT_EQ(runs({true, true, false, true}), (std::vector<size_t>{2, 1, 1}));
  pkts[1][60] ^= 1;  // a checksum the verdict vouches for
  EXPECT_EQ(runs({true, true, true, true}), (std::vector<size_t>{4}));
  bool none[4] = {false, true, true, true};
  VnetHdr h;
  const size_t members[] = {0, 1};
  EXPECT_EQ(JoinHead(spans, 0, members, h, none), 0u);  // a head not found right joins nothing
}

// The same packet on another flow: another source port, or another destination address.
Bytes OnFlow(Bytes p, char flow) {
  if (flow == 'B') p[21] ^= 0x5a;
  if (flow == 'C') {
    p[19] ^= 0x07;
    p[10] = p[11] = 0;
    uint16_t c = ~RefSum(p.data(), 20);
    p[10] = uint8_t(c >> 8);
    p[11] = uint8_t(c);
  }
  SetTcpChecksum(p, 20);
  return p;
}

// Each flow's packets keep their order in the plan, and every packet is in it once.
void ExpectFlowsKeepOrder(const std::vector<Bytes>& pkts, const CoalescePlan& plan) {
  std::vector<size_t> sorted = plan.order;
  std::sort(sorted.begin(), sorted.end());
  for (size_t i = 0; i < sorted.size(); i++) ASSERT_EQ(sorted[i], i);
  ASSERT_EQ(sorted.size(), pkts.size());
  auto key = [&](size_t i) {  // protocol, addresses and ports
    Bytes k(pkts[i].begin() + 12, pkts[i].begin() + 24);
    k.push_back(pkts[i][9]);
    return k;
  };
  for (size_t a = 0; a < plan.order.size(); a++)
    for (size_t b = a + 1; b < plan.order.size(); b++)
      if (key(plan.order[a]) == key(plan.order[b])) {
        EXPECT_LT(plan.order[a], plan.order[b]);
      }
}

// A run joins the packets of its flow across packets of others, and ends where a packet of
// its own flow cannot join, so that nothing of the flow overtakes that packet. Every joined
// run splits back to its own packets.
TEST(Coalesce, FlowsJoinAcrossOtherPacketsAndEndWhereTheirOwnCannotJoin) {
  struct Pkt {
    char flow;  // A, B (another port), C (another address), U (UDP)
    uint32_t k;  // sequence 1000 + 1000 k
    size_t payload = 1000;
    uint8_t flags = kAck;
    bool bad_checksum = false;
    uint32_t shift = 0;  // added to the sequence
  };
  struct Case {
    const char* name;
    std::vector<Pkt> pkts;
    std::vector<std::vector<size_t>> want;  // runs as packet indexes, in the order they go out
  };
  const Case cases[] = {
      {"two flows interleaved", {{'A', 0}, {'B', 0}, {'A', 1}, {'B', 1}, {'A', 2}, {'B', 2}}, {{0, 2, 4}, {1, 3, 5}}},
      {"another address", {{'A', 0}, {'C', 0}, {'A', 1}, {'C', 1}}, {{0, 2}, {1, 3}}},
      {"a udp packet between", {{'A', 0}, {'U', 0}, {'A', 1}}, {{0, 2}, {1}}},
      {"a pure ack of the flow", {{'A', 0}, {'A', 1}, {'A', 2, 0}, {'A', 2}}, {{0, 1}, {2}, {3}}},
      {"a fin of the flow while another goes on",
       {{'A', 0}, {'B', 0}, {'A', 1, 1000, kAck | kFin}, {'B', 1}, {'A', 2}},
       {{0}, {1, 3}, {2}, {4}}},
      {"a bad checksum in the flow", {{'A', 0}, {'B', 0}, {'A', 1, 1000, kAck, true}, {'A', 2}}, {{0}, {1}, {2}, {3}}},
      {"a retransmission", {{'A', 0}, {'A', 1}, {'B', 0}, {'A', 0}, {'B', 1}}, {{0, 1}, {2, 4}, {3}}},
      {"a short one ends its own flow's run only",
       {{'A', 0}, {'B', 0}, {'A', 1, 500}, {'B', 1}, {'A', 1, 1000, kAck, false, 500}},
       {{0, 2}, {1, 3}, {4}}},
      {"a push ends its own flow's run only",
       {{'A', 0}, {'A', 1, 1000, kAck | kPsh}, {'B', 0}, {'A', 2}, {'B', 1}},
       {{0, 1}, {2, 4}, {3}}},
      {"a syn of the flow", {{'A', 0}, {'B', 0}, {'A', 1, 1000, kSyn}, {'B', 1}, {'A', 2}}, {{0}, {1, 3}, {2}, {4}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Bytes> pkts;
    for (const Pkt& d : c.pkts) {
      Bytes p = MakeTcp(false, d.payload, d.flags, 1000 + d.k * 1000 + d.shift, uint8_t(d.k));
      if (d.flow == 'U') p[9] = 17, p[10] = p[11] = 0;
      if (d.flow == 'B' || d.flow == 'C') p = OnFlow(p, d.flow);
      if (d.bad_checksum) p[60] ^= 1;
      pkts.push_back(p);
    }
    const std::vector<Bytes> sent = pkts;  // the heads are made over in place
    std::vector<std::span<uint8_t>> spans(pkts.begin(), pkts.end());
    const CoalescePlan plan = PlanCoalesce(spans, 0);
    std::vector<std::vector<size_t>> got;
    for (const auto& r : plan.runs) {
      auto m = plan.members(r);
      got.emplace_back(m.begin(), m.end());
    }
    EXPECT_EQ(got, c.want);
    ExpectFlowsKeepOrder(pkts, plan);
    for (const auto& r : plan.runs) {
      if (r.count < 2) continue;
      VnetHdr h;
      Bytes out = Joined(spans, 0, plan.members(r), h);
      ASSERT_FALSE(out.empty());
      TcpSplit again;
      ASSERT_TRUE(PlanSplit(out, h.gso_size, again));
      ASSERT_EQ(again.count, r.count);
      for (size_t i = 0; i < again.count; i++) {
        Bytes seg(65536);
        seg.resize(WriteSegment(out, again, i, seg.data()));
        Bytes want = sent[plan.members(r)[i]];
        // The interface numbers the segments' IP ids from the first one's.
        seg[4] = want[4], seg[5] = want[5], seg[10] = want[10], seg[11] = want[11];
        EXPECT_EQ(seg, want) << "run from " << r.first << ", segment " << i;
      }
    }
  }
}

// Many flows at once: whatever the table of open runs holds, no packet is lost or moved
// ahead of its own flow, and flows still join.
TEST(Coalesce, ManyFlowsKeepTheirOrder) {
  std::vector<Bytes> pkts;
  constexpr int kFlows = 80;
  for (uint32_t k = 0; k < 3; k++)
    for (int f = 0; f < kFlows; f++) {
      Bytes p = MakeTcp(false, 1000, kAck, 1000 + k * 1000, uint8_t(k));
      p[20] = uint8_t(f);
      SetTcpChecksum(p, 20);
      pkts.push_back(p);
    }
  std::vector<std::span<uint8_t>> spans(pkts.begin(), pkts.end());
  const CoalescePlan plan = PlanCoalesce(spans, 0);
  ExpectFlowsKeepOrder(pkts, plan);
  EXPECT_TRUE(std::any_of(plan.runs.begin(), plan.runs.end(), [](const auto& r) { return r.count == 3; }))
      << "no flow joined its packets";
}

}  // namespace
}  // namespace numir::awgdevice
