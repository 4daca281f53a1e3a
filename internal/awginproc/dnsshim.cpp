// The DNS continuity shim: queries to the declared resolvers are taken out of the packets
// the system sends into the tunnel and answered from DIRECT upstreams, with every TTL
// lowered to at most 10 s.
#include <algorithm>
#include <cstring>

#include "internal/awginproc/internal.h"
#include "internal/base/crypto.h"
#include "internal/base/format.h"
#include "internal/base/json.h"

namespace numir::awginproc {

using base::Fail;
using base::Result;
using base::Status;

namespace {

constexpr size_t kInFlightMax = 128;
constexpr int kIdTries = 32;
constexpr size_t kRecvMax = 4096;
constexpr base::Duration kAnswerWait = 5 * base::Second;

uint16_t Be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
void Put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}

// The end of the name starting at pos, or none; pointers end a name and are not followed.
std::optional<size_t> SkipName(std::span<const uint8_t> m, size_t pos, size_t end) {
  while (pos < end) {
    uint8_t b = m[pos];
    if (b == 0) return pos + 1;
    if ((b & 0xC0) == 0xC0) {
      if (pos + 2 > end) return std::nullopt;
      return pos + 2;
    }
    if (b >= 64) return std::nullopt;
    pos += 1 + b;
  }
  return std::nullopt;
}

// The name at pos in lower case, following pointers (for comparing questions only), and
// where the name ends in the message.
bool ReadName(std::span<const uint8_t> m, size_t pos, std::string& out, size_t& after) {
  out.clear();
  bool jumped = false;
  for (int hops = 0; hops < 64;) {
    if (pos >= m.size()) return false;
    uint8_t b = m[pos];
    if (b == 0) {
      if (!jumped) after = pos + 1;
      return true;
    }
    if ((b & 0xC0) == 0xC0) {
      if (pos + 2 > m.size()) return false;
      if (!jumped) after = pos + 2;
      jumped = true;
      pos = size_t(b & 0x3F) << 8 | m[pos + 1];
      hops++;
      continue;
    }
    if (b >= 64 || pos + 1 + b > m.size()) return false;
    for (size_t i = 0; i < b; i++) {
      char c = char(m[pos + 1 + i]);
      out.push_back(c >= 'A' && c <= 'Z' ? char(c + 32) : c);
    }
    out.push_back('.');
    pos += 1 + b;
  }
  return false;
}

bool AddrIn4(const uint8_t* a, const std::vector<std::array<uint8_t, 4>>& list) {
  for (const auto& r : list)
    if (std::memcmp(r.data(), a, 4) == 0) return true;
  return false;
}
bool AddrIn6(const uint8_t* a, const std::vector<std::array<uint8_t, 16>>& list) {
  for (const auto& r : list)
    if (std::memcmp(r.data(), a, 16) == 0) return true;
  return false;
}

uint32_t SumWords(const uint8_t* p, size_t n, uint32_t sum) {
  for (size_t i = 0; i + 1 < n; i += 2) sum += uint32_t(p[i] << 8 | p[i + 1]);
  if (n & 1) sum += uint32_t(p[n - 1]) << 8;
  return sum;
}
uint16_t Fold(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return uint16_t(~sum);
}

// The UDP header and message after the IP header; the pseudo-header sum is given.
void FillUDP(uint8_t* udp, const DnsQuery& q, std::span<const uint8_t> msg, uint32_t pseudo) {
  const size_t L = msg.size();
  Put16(udp, 53);
  Put16(udp + 2, q.srcPort);
  Put16(udp + 4, uint16_t(L + 8));
  Put16(udp + 6, 0);
  std::memcpy(udp + 8, msg.data(), L);
  uint16_t c = Fold(SumWords(udp, L + 8, pseudo));
  Put16(udp + 6, c == 0 ? 0xFFFF : c);
}

std::vector<uint8_t> Build4(const DnsQuery& q, std::span<const uint8_t> msg) {
  const size_t L = msg.size();
  std::vector<uint8_t> p(L + 28);
  p[0] = 0x45;
  Put16(&p[2], uint16_t(L + 28));
  p[6] = 0x40;
  p[8] = 64;
  p[9] = 17;
  std::memcpy(&p[12], q.dst.data(), 4);
  std::memcpy(&p[16], q.src.data(), 4);
  Put16(&p[10], Fold(SumWords(p.data(), 20, 0)));
  uint32_t pseudo = SumWords(&p[12], 8, 0) + 17 + uint32_t(L + 8);
  FillUDP(&p[20], q, msg, pseudo);
  return p;
}

std::vector<uint8_t> Build6(const DnsQuery& q, std::span<const uint8_t> msg) {
  const size_t L = msg.size();
  std::vector<uint8_t> p(L + 48);
  p[0] = 0x60;
  Put16(&p[4], uint16_t(L + 8));
  p[6] = 17;
  p[7] = 64;
  std::memcpy(&p[8], q.dst.data(), 16);
  std::memcpy(&p[24], q.src.data(), 16);
  uint32_t pseudo = SumWords(&p[8], 32, 0) + 17 + uint32_t(L + 8);
  FillUDP(&p[40], q, msg, pseudo);
  return p;
}

std::optional<DnsQuery> Parse4(std::span<const uint8_t> p, const DNSContinuityConfig& cfg) {
  if (p.size() < 28) return std::nullopt;
  size_t ihl = size_t(p[0] & 0x0F) * 4;
  if (ihl < 20 || p.size() < ihl + 8) return std::nullopt;
  size_t total = Be16(&p[2]);
  if (total < ihl + 8 || total > p.size()) return std::nullopt;
  if ((p[6] & 0x20) != 0 || (Be16(&p[6]) & 0x1FFF) != 0) return std::nullopt;
  if (p[9] != 17) return std::nullopt;
  if (!AddrIn4(&p[16], cfg.resolvers4)) return std::nullopt;
  const uint8_t* udp = &p[ihl];
  uint16_t sport = Be16(udp), dport = Be16(udp + 2), ulen = Be16(udp + 4);
  if (sport == 0 || dport != 53 || ulen < 20 || ihl + ulen > total) return std::nullopt;
  auto msg = p.subspan(ihl + 8, ulen - 8);
  if (!DnsQuestionOk(msg)) return std::nullopt;
  DnsQuery q;
  std::memcpy(q.src.data(), &p[12], 4);
  std::memcpy(q.dst.data(), &p[16], 4);
  q.srcPort = sport;
  q.clientID = Be16(msg.data());
  q.dns.assign(msg.begin(), msg.end());
  return q;
}

std::optional<DnsQuery> Parse6(std::span<const uint8_t> p, const DNSContinuityConfig& cfg) {
  if (p.size() < 48 || p[6] != 17) return std::nullopt;
  size_t plen = Be16(&p[4]);
  if (plen < 20 || 40 + plen > p.size()) return std::nullopt;
  if (!AddrIn6(&p[24], cfg.resolvers6)) return std::nullopt;
  uint16_t sport = Be16(&p[40]), dport = Be16(&p[42]), ulen = Be16(&p[44]);
  if (sport == 0 || dport != 53 || ulen < 20 || ulen > plen) return std::nullopt;
  auto msg = p.subspan(48, ulen - 8);
  if (!DnsQuestionOk(msg)) return std::nullopt;
  DnsQuery q;
  q.v6 = true;
  std::memcpy(q.src.data(), &p[8], 16);
  std::memcpy(q.dst.data(), &p[24], 16);
  q.srcPort = sport;
  q.clientID = Be16(msg.data());
  q.dns.assign(msg.begin(), msg.end());
  return q;
}

}  // namespace

bool DnsQuestionOk(std::span<const uint8_t> m) {
  if (m.size() < 12) return false;
  if (m[2] & 0x80) return false;             // a response
  if (((m[2] >> 3) & 0x0F) != 0) return false;  // not a standard query
  return Be16(&m[4]) != 0;
}

std::optional<DnsQuery> DnsParseQuery(std::span<const uint8_t> pkt, const DNSContinuityConfig& cfg) {
  if (pkt.empty()) return std::nullopt;
  switch (pkt[0] >> 4) {
    case 4:
      return Parse4(pkt, cfg);
    case 6:
      return Parse6(pkt, cfg);
    default:
      return std::nullopt;
  }
}

bool DnsClampTTL(std::span<uint8_t> m) {
  if (m.size() < 12) return false;
  const size_t qd = Be16(&m[4]), an = Be16(&m[6]), ns = Be16(&m[8]), ar = Be16(&m[10]);
  if (an == 0 && ns == 0 && ar == 0) return true;
  if (qd + an + ns + ar > 256) return false;
  size_t pos = 12;
  for (size_t i = 0; i < qd; i++) {
    auto e = SkipName(m, pos, m.size());
    if (!e || *e + 4 > m.size()) return false;
    pos = *e + 4;
  }
  for (size_t i = 0; i < an + ns + ar; i++) {
    auto e = SkipName(m, pos, m.size());
    if (!e || *e + 10 > m.size()) return false;
    uint8_t* fixed = &m[*e];
    uint16_t type = Be16(fixed);
    size_t rdlen = Be16(fixed + 8);
    size_t rdata = *e + 10;
    if (rdata + rdlen > m.size()) return false;
    if (type != 41) {
      uint32_t ttl = uint32_t(fixed[4]) << 24 | uint32_t(fixed[5]) << 16 | uint32_t(fixed[6]) << 8 | fixed[7];
      if (ttl > 10) {
        fixed[4] = fixed[5] = fixed[6] = 0;
        fixed[7] = 10;
      }
      const bool authority = i >= an && i < an + ns;
      if (type == 6 && authority) {
        const size_t end = rdata + rdlen;
        auto mname = SkipName(m, rdata, end);
        if (!mname) return false;
        auto rname = SkipName(m, *mname, end);
        if (!rname || end - *rname != 20) return false;
        uint8_t* minimum = &m[end - 4];
        uint32_t v = uint32_t(minimum[0]) << 24 | uint32_t(minimum[1]) << 16 | uint32_t(minimum[2]) << 8 | minimum[3];
        if (v > 10) {
          minimum[0] = minimum[1] = minimum[2] = 0;
          minimum[3] = 10;
        }
      }
    }
    pos = rdata + rdlen;
  }
  return true;
}

bool DnsSameQuestions(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  if (a.size() < 12 || b.size() < 12) return false;
  size_t qd = Be16(&a[4]);
  if (qd != Be16(&b[4])) return false;
  size_t pa = 12, pb = 12;
  std::string na, nb;
  for (size_t i = 0; i < qd; i++) {
    size_t ea = 0, eb = 0;
    if (!ReadName(a, pa, na, ea) || !ReadName(b, pb, nb, eb)) return false;
    if (ea + 4 > a.size() || eb + 4 > b.size()) return false;
    if (na != nb || std::memcmp(&a[ea], &b[eb], 4) != 0) return false;  // name, type and class
    pa = ea + 4;
    pb = eb + 4;
  }
  return true;
}

std::optional<std::vector<uint8_t>> DnsBuildResponse(const DnsQuery& q, std::span<const uint8_t> answer) {
  if (answer.size() < 12) return std::nullopt;
  // An answer counts only for the question that was asked, so a guessed id alone cannot
  // place a forged answer.
  if (!DnsSameQuestions(q.dns, answer)) return std::nullopt;
  std::vector<uint8_t> m(answer.begin(), answer.end());
  Put16(m.data(), q.clientID);
  if (!DnsClampTTL(m)) return std::nullopt;
  return q.v6 ? Build6(q, m) : Build4(q, m);
}

// ---- configuration ----

Result<DNSContinuityConfig> ParseDNSContinuity(std::string_view text) {
  struct Raw {
    std::vector<std::string> resolvers, upstreams;
    int64_t mtu = 0;
    static auto JsonFields() {
      using base::json::Field;
      return std::tuple{Field("resolvers", &Raw::resolvers), Field("upstreams", &Raw::upstreams),
                        Field("mtu", &Raw::mtu)};
    }
  } raw;
  if (auto st = base::json::Unmarshal(text, raw); !st) {
    return Fail(base::Errorf("awginproc: continuity config is not valid JSON: %w", st.error()));
  }
  if (raw.mtu <= 0) return Fail(base::NewError("awginproc: continuity config carries no MTU"));
  DNSContinuityConfig c;
  c.mtu = raw.mtu;
  for (const auto& r : raw.resolvers) {
    auto a = base::ParseAddr(r);
    if (!a) continue;
    base::IPAddr u = a->Unmap();
    if (u.Is4()) {
      auto b = u.As4();
      c.resolvers4.push_back(b);
    } else {
      c.resolvers6.push_back(u.WithZone("").As16());
    }
  }
  if (c.resolvers4.empty() && c.resolvers6.empty()) {
    return Fail(base::NewError("awginproc: continuity config declares no resolver"));
  }
  for (const auto& u : raw.upstreams) {
    if (c.upstreams.size() == 3) break;
    auto a = base::ParseAddr(u);
    if (!a) continue;
    c.upstreams.push_back(base::AddrPort(a->Unmap(), 53));
  }
  if (c.upstreams.empty()) {
    return Fail(base::NewError(
        "awginproc: continuity config names no upstream; a policy with nothing DIRECT arms nothing (ADR-003)"));
  }
  return c;
}

// ---- the shim ----

DnsShim::DnsShim(TunPtr inner, const DNSContinuityConfig& cfg, LogFn log, base::Clock* clock)
    : inner_(std::move(inner)), log_(std::move(log)), clock_(clock ? clock : &base::SystemClock()), cfg_(cfg) {}

Result<std::shared_ptr<DnsShim>> DnsShim::New(TunPtr inner, const DNSContinuityConfig& cfg, LogFn log,
                                              base::Clock* clock) {
  std::shared_ptr<DnsShim> s(new DnsShim(std::move(inner), cfg, std::move(log), clock));
  for (size_t i = 0; i < kSockets; i++) {
    auto sock = base::ListenUDP("udp", ":0");
    if (!sock) {
      for (auto& o : s->socks_) (void)o.Close();
      return Fail(base::Errorf("awginproc: continuity socket: %w", sock.error()));
    }
    s->socks_.push_back(std::move(*sock));
  }
  s->loops_.emplace_back([p = s.get()] { p->SendLoop(); });
  for (size_t i = 0; i < kSockets; i++) s->loops_.emplace_back([p = s.get(), i] { p->RecvLoop(i); });
  if (s->log_) {
    s->log_(base::Sprintf("R112 BUILDING-DNS armed: the candidate's interface answers DNS for %d declared "
                          "resolver(s) from %d policy-DIRECT upstream(s); everything else rides or waits for the tunnel",
                          cfg.resolvers4.size() + cfg.resolvers6.size(), cfg.upstreams.size()));
  }
  return s;
}

DnsShim::~DnsShim() {
  Off("the device is closing");
  loops_.clear();
}

std::vector<uint16_t> DnsShim::LocalPorts() const {
  std::vector<uint16_t> out;
  for (const auto& s : socks_) out.push_back(s.LocalAddr().Port());
  return out;
}

Result<size_t> DnsShim::Read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes, size_t offset) {
  auto n = inner_->Read(bufs, sizes, offset);
  if (!n || !enabled_.load(std::memory_order_relaxed)) return n;
  for (size_t i = 0; i < *n; i++) {
    if (sizes[i] == 0) continue;
    auto q = DnsParseQuery(std::span<const uint8_t>(bufs[i].data() + offset, sizes[i]), cfg_);
    if (!q) continue;
    if (IsExempt(q->srcPort)) {
      exempted_.fetch_add(1);
      continue;
    }
    if (queue_.TrySend(std::move(*q))) {
      diverted_.fetch_add(1);
    } else {
      dropped_full_.fetch_add(1);
    }
    sizes[i] = 0;  // the device skips it either way
  }
  return n;
}

Result<size_t> DnsShim::Write(std::span<const std::span<uint8_t>> bufs, size_t offset) {
  std::lock_guard g(wmu_);
  return inner_->Write(bufs, offset);
}

Status DnsShim::Close() {
  Off("the device is closing");
  return inner_->Close();
}

void DnsShim::SendLoop() {
  for (;;) {
    auto q = queue_.Receive(base::Background());
    if (!q || !enabled_.load()) return;
    Forward(std::move(*q));
  }
}

void DnsShim::Forward(DnsQuery q) {
  uint16_t id = 0;
  size_t sock = 0;
  {
    std::lock_guard g(pend_mu_);
    base::MonoTime now = clock_->Monotonic();
    if (pending_.size() >= kInFlightMax) {
      std::erase_if(pending_, [&](const auto& kv) { return kv.second.deadline <= now; });
    }
    if (pending_.size() >= kInFlightMax) {
      dropped_full_.fetch_add(1);
      return;
    }
    bool found = false;
    for (int t = 0; t < kIdTries && !found; t++) {
      uint8_t r[3];
      base::RandomFill(r);
      id = Be16(r);
      if (pending_.count(id) == 0) {
        found = true;
        sock = r[2] % kSockets;
      }
    }
    if (!found) {
      dropped_full_.fetch_add(1);
      return;
    }
    pending_[id] = Pending{q, now + kAnswerWait, sock};
  }
  std::vector<uint8_t> msg = q.dns;
  Put16(msg.data(), id);
  bool any = false;
  for (const auto& up : cfg_.upstreams) {
    if (socks_[sock].SendTo(msg, up)) any = true;
  }
  if (!any) {
    std::lock_guard g(pend_mu_);
    pending_.erase(id);
  }
}

void DnsShim::RecvLoop(size_t sock) {
  std::vector<uint8_t> buf(kRecvMax + 1);
  for (;;) {
    auto r = socks_[sock].RecvFrom(buf);
    if (!r) return;
    base::AddrPort from(r->from.Addr().Unmap(), r->from.Port());
    bool known = std::any_of(cfg_.upstreams.begin(), cfg_.upstreams.end(),
                             [&](const base::AddrPort& u) { return u.Addr() == from.Addr() && u.Port() == from.Port(); });
    if (!known) {
      dropped_rep_.fetch_add(1);
      continue;
    }
    // A datagram that filled the whole buffer was cut: never deliver a truncated answer.
    if (r->n > kRecvMax) {
      dropped_size_.fetch_add(1);
      continue;
    }
    std::span<const uint8_t> ans(buf.data(), r->n);
    if (ans.size() < 12 || (ans[2] & 0x80) == 0) {
      dropped_rep_.fetch_add(1);
      continue;
    }
    uint16_t id = Be16(ans.data());
    DnsQuery q;
    {
      std::lock_guard g(pend_mu_);
      auto it = pending_.find(id);
      if (it != pending_.end() && it->second.deadline <= clock_->Monotonic()) {
        pending_.erase(it);
        it = pending_.end();
      }
      // Only the socket the query left from may answer it.
      if (it == pending_.end() || it->second.sock != sock) {
        dropped_rep_.fetch_add(1);
        continue;
      }
      q = it->second.q;
    }
    auto reply = DnsBuildResponse(q, ans);
    if (!reply) {
      dropped_rep_.fetch_add(1);
      continue;
    }
    {
      std::lock_guard g(pend_mu_);
      pending_.erase(id);
    }
    if (int64_t(reply->size()) > cfg_.mtu) {
      dropped_size_.fetch_add(1);
      continue;
    }
    std::span<uint8_t> one(reply->data(), reply->size());
    std::lock_guard g(wmu_);
    auto w = inner_->Write(std::span<const std::span<uint8_t>>(&one, 1), 0);
    if (w && *w == 1) answered_.fetch_add(1);
  }
}

void DnsShim::Off(const std::string& reason) {
  std::lock_guard g(off_mu_);
  bool was = true;
  if (!enabled_.compare_exchange_strong(was, false)) return;
  queue_.Close();
  for (auto& s : socks_) (void)s.Close();
  size_t discarded;
  {
    std::lock_guard p(pend_mu_);
    discarded = pending_.size();
    pending_.clear();
  }
  if (log_) {
    log_(base::Sprintf("R112 BUILDING-DNS off (%s): diverted=%d answered=%d exempt_passed=%d dropped_full=%d "
                       "dropped_reply=%d dropped_size=%d in_flight_discarded=%d",
                       reason, diverted_.load(), answered_.load(), exempted_.load(), dropped_full_.load(),
                       dropped_rep_.load(), dropped_size_.load(), discarded));
  }
}

void DnsShim::ExemptPort(int64_t port, bool on) {
  if (port < 1 || port > 65535) return;
  std::lock_guard g(exempt_mu_);
  if (on) {
    if (exempt_.size() < 16) exempt_.insert(uint16_t(port));
  } else {
    exempt_.erase(uint16_t(port));
  }
}

bool DnsShim::IsExempt(uint16_t port) {
  std::lock_guard g(exempt_mu_);
  return exempt_.count(port) != 0;
}

std::string DnsShim::StatsJSON() const {
  return base::Sprintf(
      R"({"enabled":%v,"diverted":%d,"answered":%d,"exemptPassed":%d,"droppedFull":%d,"droppedReply":%d,"droppedSize":%d})",
      enabled_.load(), diverted_.load(), answered_.load(), exempted_.load(), dropped_full_.load(), dropped_rep_.load(),
      dropped_size_.load());
}

}  // namespace numir::awginproc
