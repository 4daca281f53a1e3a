#include "internal/awgdevice/tcp_offload.h"

#include <algorithm>
#include <cstring>

#include "internal/base/inet_checksum.h"

namespace numir::awgdevice {

namespace {

constexpr uint8_t kProtoTcp = 6;
constexpr uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kPsh = 0x08, kUrg = 0x20, kCwr = 0x80;

uint16_t Be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t Be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
void PutBe16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
void PutBe32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

// The IP header's length and whether it carries TCP; 0 when it is not a plain TCP packet.
size_t IpHeaderLen(std::span<const uint8_t> pkt) {
  if (pkt.size() < 20) return 0;
  int v = pkt[0] >> 4;
  if (v == 4) {
    size_t ihl = size_t(pkt[0] & 15) * 4;
    if (ihl < 20 || pkt.size() < ihl || pkt[9] != kProtoTcp) return 0;
    if ((Be16(&pkt[6]) & 0x3fff) != 0) return 0;  // a fragment
    return ihl;
  }
  if (v == 6) {
    if (pkt.size() < 40 || pkt[6] != kProtoTcp) return 0;
    return 40;
  }
  return 0;
}

// The pseudo-header sum for a TCP segment of tcp_len bytes.
uint64_t PseudoSum(std::span<const uint8_t> pkt, size_t tcp_len) {
  uint64_t sum = 0;
  if (pkt[0] >> 4 == 4)
    sum = base::ChecksumAdd(pkt.subspan(12, 8));
  else
    sum = base::ChecksumAdd(pkt.subspan(8, 32));
  return sum + kProtoTcp + tcp_len;
}

void FixIpv4Checksum(uint8_t* ip, size_t ihl) {
  PutBe16(ip + 10, 0);
  PutBe16(ip + 10, uint16_t(~base::ChecksumFold(base::ChecksumAdd({ip, ihl}))));
}

// The packet's length from its IP header, within what was read.
size_t IpTotal(std::span<const uint8_t> pkt) {
  size_t n = pkt[0] >> 4 == 4 ? Be16(&pkt[2]) : size_t(Be16(&pkt[4])) + 40;
  return std::min(n, pkt.size());
}

}  // namespace

VnetHdr VnetHdr::Parse(const uint8_t* p) {
  VnetHdr h;
  h.flags = p[0];
  h.gso_type = p[1];
  std::memcpy(&h.hdr_len, p + 2, 2);
  std::memcpy(&h.gso_size, p + 4, 2);
  std::memcpy(&h.csum_start, p + 6, 2);
  std::memcpy(&h.csum_offset, p + 8, 2);
  return h;
}

void VnetHdr::Put(uint8_t* p) const {
  p[0] = flags;
  p[1] = gso_type;
  std::memcpy(p + 2, &hdr_len, 2);
  std::memcpy(p + 4, &gso_size, 2);
  std::memcpy(p + 6, &csum_start, 2);
  std::memcpy(p + 8, &csum_offset, 2);
}

bool CompleteChecksum(std::span<uint8_t> pkt, size_t start, size_t offset) {
  if (start > pkt.size() || offset + 2 > pkt.size() - start) return false;
  // The field holds the pseudo-header sum; the sum runs over it.
  uint16_t c = uint16_t(~base::ChecksumFold(base::ChecksumAdd(pkt.subspan(start))));
  PutBe16(&pkt[start + offset], c);
  return true;
}

bool PlanSplit(std::span<const uint8_t> pkt, size_t mss, TcpSplit& out) {
  size_t ip = IpHeaderLen(pkt);
  if (ip == 0 || pkt.size() < ip + 20 || mss == 0) return false;
  size_t tcp = size_t(pkt[ip + 12] >> 4) * 4;
  if (tcp < 20 || pkt.size() < ip + tcp) return false;
  out.header_len = ip + tcp;
  out.mss = mss;
  out.payload = pkt.size() - out.header_len;
  out.count = out.payload == 0 ? 1 : (out.payload + mss - 1) / mss;
  return true;
}

size_t WriteSegment(std::span<const uint8_t> pkt, const TcpSplit& plan, size_t i, uint8_t* out) {
  size_t ip = IpHeaderLen(pkt);
  size_t off = i * plan.mss;
  size_t len = std::min(plan.mss, plan.payload - std::min(plan.payload, off));
  size_t total = plan.header_len + len;
  // The payload's sum is taken on the way, while its bytes pass through the cache.
  const uint8_t* payload = pkt.data() + plan.header_len + off;
  uint64_t payload_sum;
  if (out != pkt.data()) {
    std::memcpy(out, pkt.data(), plan.header_len);
    payload_sum = base::ChecksumCopy(out + plan.header_len, payload, len);
  } else {
    payload_sum = base::ChecksumAdd({payload, len});
  }
  if (out[0] >> 4 == 4) {
    PutBe16(out + 2, uint16_t(total));
    PutBe16(out + 4, uint16_t(Be16(out + 4) + i));
    FixIpv4Checksum(out, ip);
  } else {
    PutBe16(out + 4, uint16_t(total - 40));
  }
  uint8_t* tcp = out + ip;
  PutBe32(tcp + 4, Be32(tcp + 4) + uint32_t(off));
  if (i + 1 < plan.count) tcp[13] &= uint8_t(~(kFin | kPsh));
  if (i > 0) tcp[13] &= uint8_t(~kCwr);
  // The TCP header's length is a multiple of four: the payload's words stay aligned.
  PutBe16(tcp + 16, 0);
  uint64_t sum = PseudoSum({out, total}, total - ip) + base::ChecksumAdd({tcp, plan.header_len - ip}) + payload_sum;
  PutBe16(tcp + 16, uint16_t(~base::ChecksumFold(sum)));
  return total;
}

size_t SplitRest(std::span<const uint8_t> pkt, const TcpSplit& plan, size_t first, uint8_t* out, TcpSplit& rest) {
  const size_t ip = IpHeaderLen(pkt);
  const size_t off = std::min(plan.payload, first * plan.mss);
  std::memcpy(out, pkt.data(), plan.header_len);
  std::memcpy(out + plan.header_len, pkt.data() + plan.header_len + off, plan.payload - off);
  // Segment first's own numbers; the lengths and checksums are made per segment.
  if (out[0] >> 4 == 4) PutBe16(out + 4, uint16_t(Be16(out + 4) + first));
  uint8_t* tcp = out + ip;
  PutBe32(tcp + 4, Be32(tcp + 4) + uint32_t(off));
  if (first > 0) tcp[13] &= uint8_t(~kCwr);
  rest = plan;
  rest.payload = plan.payload - off;
  rest.count = plan.count - std::min(plan.count, first);
  return plan.header_len + rest.payload;
}

bool TcpChecksumValid(std::span<const uint8_t> pkt) {
  size_t ip = IpHeaderLen(pkt);
  if (ip == 0) return false;
  size_t total = IpTotal(pkt);
  if (total < ip + 20) return false;
  uint64_t sum = PseudoSum(pkt, total - ip) + base::ChecksumAdd(pkt.subspan(ip, total - ip));
  return base::ChecksumFold(sum) == 0xffff;
}

namespace {

struct Seg {
  size_t ip = 0, tcp = 0, total = 0;
  size_t payload() const { return total - ip - tcp; }
};

// Whether pkt is a TCP packet that may be part of a joined segment; checked: its checksum is
// known to be right.
bool Joinable(std::span<const uint8_t> pkt, Seg& s, bool checked) {
  s.ip = IpHeaderLen(pkt);
  if (s.ip == 0) return false;
  if (pkt[0] >> 4 == 4 && s.ip != 20) return false;  // IPv4 options
  if (pkt.size() < s.ip + 20) return false;
  s.tcp = size_t(pkt[s.ip + 12] >> 4) * 4;
  s.total = IpTotal(pkt);
  if (s.tcp < 20 || s.total < s.ip + s.tcp || s.total != pkt.size()) return false;
  if (pkt[s.ip + 13] & (kFin | kSyn | kRst | kUrg | kCwr)) return false;
  return s.payload() > 0 && (checked || TcpChecksumValid(pkt));
}

// b can follow a in one joined segment whose segments are mss bytes.
bool Follows(std::span<const uint8_t> a, const Seg& sa, std::span<const uint8_t> b, const Seg& sb, size_t mss) {
  if (sa.ip != sb.ip || sa.tcp != sb.tcp || sb.payload() > mss || sa.payload() != mss) return false;
  if (a[sa.ip + 13] & kPsh) return false;  // a push ends a run
  if (a[0] >> 4 == 4) {
    if (a[1] != b[1] || a[8] != b[8] || std::memcmp(&a[12], &b[12], 8) != 0) return false;  // tos, ttl, addresses
    if ((a[6] & 0x40) != (b[6] & 0x40)) return false;                                       // don't fragment
  } else {
    if (std::memcmp(&a[0], &b[0], 4) != 0 || a[7] != b[7] || std::memcmp(&a[8], &b[8], 32) != 0) return false;
  }
  const uint8_t* ta = &a[sa.ip];
  const uint8_t* tb = &b[sb.ip];
  if (std::memcmp(ta, tb, 4) != 0) return false;                                     // ports
  if (Be32(ta + 4) + uint32_t(sa.payload()) != Be32(tb + 4)) return false;           // in sequence
  if (std::memcmp(ta + 8, tb + 8, 4) != 0 || std::memcmp(ta + 14, tb + 14, 2) != 0) return false;  // ack, window
  if ((ta[13] & ~kPsh) != (tb[13] & ~kPsh)) return false;
  return std::memcmp(ta + 20, tb + 20, sa.tcp - 20) == 0;  // options
}

// Whether a and b are TCP packets of one flow (addresses and ports), whatever else they hold.
bool SameFlow(std::span<const uint8_t> a, size_t ipa, std::span<const uint8_t> b, size_t ipb) {
  if (a[0] >> 4 != b[0] >> 4) return false;
  if (a.size() < ipa + 4 || b.size() < ipb + 4) return false;
  if (a[0] >> 4 == 4 ? std::memcmp(&a[12], &b[12], 8) != 0 : std::memcmp(&a[8], &b[8], 32) != 0) return false;
  return std::memcmp(&a[ipa], &b[ipb], 4) == 0;
}

// Flows with a run open at once; past this a new flow's packets join nothing until one ends.
constexpr size_t kOpenFlows = 32;

}  // namespace

CoalescePlan PlanCoalesce(std::span<const std::span<uint8_t>> pkts, size_t offset, std::span<const bool> checked) {
  constexpr size_t kEnd = SIZE_MAX;
  struct Group {
    size_t head, tail, count;
  };
  struct Open {
    size_t group;
    std::span<const uint8_t> last;
    size_t ip;
    Seg sl;
    size_t mss, total;
  };
  std::vector<Group> groups;
  std::vector<size_t> next(pkts.size(), kEnd);
  std::vector<Open> open;
  groups.reserve(pkts.size());
  auto start = [&](size_t i) {
    groups.push_back(Group{i, i, 1});
    return groups.size() - 1;
  };
  for (size_t i = 0; i < pkts.size(); i++) {
    std::span<const uint8_t> p = pkts[i].subspan(offset);
    const size_t ip = IpHeaderLen(p);
    if (ip == 0) {  // not TCP, or a fragment: no flow to keep in order with
      start(i);
      continue;
    }
    auto it = std::find_if(open.begin(), open.end(), [&](const Open& o) { return SameFlow(o.last, o.ip, p, ip); });
    Seg s;
    const bool joinable = (checked.empty() || checked[i]) && Joinable(p, s, !checked.empty());
    if (it != open.end()) {
      if (joinable && it->total + s.payload() <= 65535 && Follows(it->last, it->sl, p, s, it->mss)) {
        Group& g = groups[it->group];
        next[g.tail] = i;
        g.tail = i;
        g.count++;
        it->total += s.payload();
        it->last = p;
        it->sl = s;
        // A shorter one or a push ends the run.
        if (s.payload() < it->mss || (p[s.ip + 13] & kPsh)) open.erase(it);
        continue;
      }
      // Whatever of the flow cannot join ends its run, so that its packets stay in order.
      open.erase(it);
    }
    size_t g = start(i);
    if (!joinable || (p[s.ip + 13] & kPsh) || open.size() == kOpenFlows) continue;
    open.push_back(Open{g, p, ip, s, s.payload(), s.total});
  }
  // Runs go out in the order of their first packets: a flow's runs never overlap, so each
  // flow keeps its order.
  CoalescePlan plan;
  plan.order.reserve(pkts.size());
  plan.runs.reserve(groups.size());
  for (const Group& g : groups) {
    plan.runs.push_back(Run{plan.order.size(), g.count});
    for (size_t k = g.head; k != kEnd; k = next[k]) plan.order.push_back(k);
  }
  return plan;
}

size_t JoinHead(std::span<const std::span<uint8_t>> pkts, size_t offset, std::span<const size_t> members, VnetHdr& hdr,
                std::span<const bool> checked) {
  if (members.size() < 2) return 0;
  std::span<uint8_t> first = pkts[members[0]].subspan(offset);
  Seg s0;
  if ((!checked.empty() && !checked[members[0]]) || !Joinable(first, s0, !checked.empty())) return 0;
  size_t hl = s0.ip + s0.tcp;
  size_t total = hl;
  uint8_t flags = 0;
  for (size_t m : members) {
    auto p = pkts[m].subspan(offset);
    total += p.size() - hl;
    flags |= p[s0.ip + 13];
  }
  if (total > 65535) return 0;
  uint8_t* o = first.data();
  o[s0.ip + 13] = flags;  // a push on the last one stays
  bool v4 = o[0] >> 4 == 4;
  if (v4) {
    PutBe16(o + 2, uint16_t(total));
    FixIpv4Checksum(o, s0.ip);
  } else {
    PutBe16(o + 4, uint16_t(total - 40));
  }
  // The interface finishes the checksum of each segment it makes: the field carries the
  // pseudo-header sum.
  PutBe16(o + s0.ip + 16, base::ChecksumFold(PseudoSum(first, total - s0.ip)));
  hdr = VnetHdr{};
  hdr.flags = VnetHdr::kNeedsCsum;
  hdr.gso_type = v4 ? VnetHdr::kGsoTcp4 : VnetHdr::kGsoTcp6;
  hdr.hdr_len = uint16_t(hl);
  hdr.gso_size = uint16_t(s0.payload());
  hdr.csum_start = uint16_t(s0.ip);
  hdr.csum_offset = 16;
  return total;
}

}  // namespace numir::awgdevice
