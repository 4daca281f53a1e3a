#include "internal/tunproof/tunproof.h"

#include "internal/base/crypto.h"
#include "internal/base/format.h"
#include "internal/base/inet_checksum.h"
#include "internal/base/trim_space.h"

namespace numir::tunproof {
namespace {

void put16(Bytes& b, uint16_t v) {
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}
uint16_t be16(ByteView b, size_t at) { return uint16_t(b[at] << 8 | b[at + 1]); }

Bytes header(uint16_t id, uint16_t arcount) {
  Bytes b;
  for (uint16_t v : {id, uint16_t(0x0100), uint16_t(1), uint16_t(0), uint16_t(0), arcount}) put16(b, v);
  return b;
}

}  // namespace

struct Builder {
  static void setQuestion(Question& q, const Bytes& dns) { q.question_.assign(dns.begin() + 12, dns.end()); }
};

base::Result<Bytes> EncodeName(std::string_view name) {
  std::string_view n = base::TrimSpace(name);
  std::string trimmed(n);
  if (!n.empty() && n.back() == '.') n.remove_suffix(1);
  if (n.empty() || n.size() > 253) return base::Fail(base::Errorf("tunproof: bad qname %q", trimmed));
  Bytes out;
  for (;;) {
    size_t dot = n.find('.');
    std::string_view label = n.substr(0, dot);
    if (label.empty() || label.size() > 63) return base::Fail(base::Errorf("tunproof: bad label in %q", trimmed));
    out.push_back(uint8_t(label.size()));
    out.insert(out.end(), label.begin(), label.end());
    if (dot == std::string_view::npos) break;
    n.remove_prefix(dot + 1);
  }
  out.push_back(0);
  return out;
}

base::Result<Question> newQuestion(const base::IPAddr& src, const base::IPAddr& dst, uint16_t port,
                                   std::string_view name) {
  if (!src.Is4() || !dst.Is4())
    return base::Fail(base::Errorf("tunproof: proof needs IPv4 addresses, got %s -> %s", src.String(),
                                   base::AddrPort(dst, port).String()));
  uint8_t r[4];
  base::RandomFill(r);
  Question q;
  q.TxID = uint16_t(r[0] << 8 | r[1]);
  q.SrcPort = uint16_t(20000 + (r[2] << 8 | r[3]) % 40000);
  q.QName = std::string(name);
  q.Src = src;
  q.Dst = base::AddrPort(dst, port);
  return q;
}

Bytes Question::packet(ByteView dns) const {
  Bytes p;
  p.reserve(28 + dns.size());
  p.push_back(0x45);
  p.push_back(0);
  put16(p, uint16_t(28 + dns.size()));
  put16(p, TxID);
  put16(p, 0x4000);
  p.push_back(64);
  p.push_back(17);
  put16(p, 0);
  auto s = Src.As4(), d = Dst.Addr().As4();
  p.insert(p.end(), s.begin(), s.end());
  p.insert(p.end(), d.begin(), d.end());
  uint16_t sum = uint16_t(~base::ChecksumFold(base::ChecksumAdd(ByteView(p).first(20))));
  p[10] = uint8_t(sum >> 8);
  p[11] = uint8_t(sum);
  put16(p, SrcPort);
  put16(p, Dst.Port());
  put16(p, uint16_t(8 + dns.size()));
  put16(p, 0);
  p.insert(p.end(), dns.begin(), dns.end());
  return p;
}

base::Result<Built> BuildQuery(const base::IPAddr& src, const base::IPAddr& dst, uint16_t port,
                               std::string_view name, int64_t size) {
  NUMIR_TRY(Question q, newQuestion(src, dst, port, name));
  NUMIR_TRY(Bytes qname, EncodeName(name));
  const int64_t n = int64_t(qname.size());
  const bool opt = size > 44 + n;
  Bytes dns = header(q.TxID, opt ? 1 : 0);
  dns.insert(dns.end(), qname.begin(), qname.end());
  put16(dns, 1);
  put16(dns, 1);
  Builder::setQuestion(q, dns);
  if (opt) {
    int64_t p = std::max<int64_t>(0, size - (59 + n));
    // The option's own length field would hold up to 65,531, but the packet's 16-bit total
    // and UDP lengths cannot: refuse before they wrap.
    if (p > 65531 || 59 + n + p > kMaxPacket)
      return base::Fail(base::Errorf("tunproof: padding %d does not fit one option", p));
    dns.push_back(0);
    put16(dns, 41);
    put16(dns, 1232);
    put16(dns, 0);
    put16(dns, 0);
    put16(dns, uint16_t(p + 4));
    put16(dns, 12);
    put16(dns, uint16_t(p));
    dns.resize(dns.size() + size_t(p), 0);
  }
  Bytes pkt = q.packet(dns);
  return Built{std::move(q), std::move(pkt)};
}

base::Result<Built> BuildEDNSQuery(const base::IPAddr& src, const base::IPAddr& dst, uint16_t port,
                                   std::string_view name, uint16_t qtype, uint16_t udp_size) {
  NUMIR_TRY(Question q, newQuestion(src, dst, port, name));
  NUMIR_TRY(Bytes qname, EncodeName(name));
  Bytes dns = header(q.TxID, 1);
  dns.insert(dns.end(), qname.begin(), qname.end());
  put16(dns, qtype);
  put16(dns, 1);
  Builder::setQuestion(q, dns);
  dns.push_back(0);
  put16(dns, 41);
  put16(dns, udp_size);
  put16(dns, 0);
  put16(dns, 0);
  put16(dns, 0);
  Bytes pkt = q.packet(dns);
  return Built{std::move(q), std::move(pkt)};
}

base::Result<ByteView> Question::response(ByteView p) const {
  if (p.size() < 28) return base::Fail(ErrShort);
  if (p[0] >> 4 != 4) return base::Fail(ErrMismatch);
  size_t hl = size_t(p[0] & 0x0F) * 4;
  if (hl < 20 || p.size() < hl + 8) return base::Fail(ErrShort);
  if (p[9] != 17 || base::IPAddr::FromSlice(p.subspan(12, 4)) != Dst.Addr()) return base::Fail(ErrMismatch);
  if (be16(p, hl) != Dst.Port() || be16(p, hl + 2) != SrcPort) return base::Fail(ErrMismatch);
  ByteView dns = p.subspan(hl + 8);
  if (dns.size() < 12) return base::Fail(ErrShort);
  if (be16(dns, 0) != TxID || !(dns[2] & 0x80)) return base::Fail(ErrMismatch);
  return dns;
}

base::Status Question::Matches(ByteView pkt) const {
  NUMIR_TRY(ByteView dns, response(pkt));
  int rcode = dns[3] & 0x0F;
  if (rcode != 0) return base::Fail(base::Errorf("tunproof: resolver answered rcode %d", rcode));
  if (be16(dns, 4) != 1) return base::Fail(ErrMismatch);
  if (dns.size() < 12 + question_.size()) return base::Fail(ErrShort);
  if (!std::equal(question_.begin(), question_.end(), dns.begin() + 12)) return base::Fail(ErrMismatch);
  if (be16(dns, 6) == 0) return base::Fail(base::NewError("tunproof: resolver returned no answer record"));
  return base::Ok();
}

base::Result<Answer> Question::Answered(ByteView pkt) const {
  NUMIR_TRY(ByteView dns, response(pkt));
  int rcode = dns[3] & 0x0F;
  uint16_t qd = be16(dns, 4);
  bool answer = false;
  if (qd == 0 && rcode != 0) {
    answer = true;
  } else if (qd == 1) {
    if (dns.size() < 12 + question_.size()) return base::Fail(ErrShort);
    answer = std::equal(question_.begin(), question_.end(), dns.begin() + 12);
  }
  if (!answer) return base::Fail(ErrMismatch);
  return Answer{dns.size(), (dns[2] & 0x02) != 0, rcode, be16(dns, 6)};
}

bool Waiting(const base::Error& err) { return base::Is(err, ErrShort) || base::Is(err, ErrMismatch); }

}  // namespace numir::tunproof
