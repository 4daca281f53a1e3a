/*
 * Builds DNS queries and checks answers against the question that was asked. DNSAddrs and
 * dnsAnswers follow one path: answerStart checks the header and the echoed question and yields an
 * offset, answerRecords walks the records from there, and the caller filters them. That order
 * matters, because answerRecords reads the answer count without a size check of its own. Owner
 * names are parsed to find each record's end but are not compared with the asked name.
 */
#include <algorithm>

#include "internal/base/ascii.h"
#include "internal/carryprobe/carryprobe.h"

namespace numir::carryprobe {
namespace {

// Big-endian read without a bounds check: callers make sure that at + 1 lies within m.
uint16_t be16(ByteView m, size_t at) { return uint16_t(m[at] << 8 | m[at + 1]); }

void put16(Bytes& out, uint16_t v) {
  out.push_back(uint8_t(v >> 8));
  out.push_back(uint8_t(v));
}

// Split on dots; the empty name gives no labels.
std::vector<std::string_view> splitName(std::string_view name) {
  std::vector<std::string_view> parts;
  if (name.empty()) return parts;
  for (;;) {
    size_t dot = name.find('.');
    parts.push_back(name.substr(0, dot));
    // A trailing dot leaves an empty last part, so callers strip one dot before they split.
    if (dot == std::string_view::npos) break;
    name.remove_prefix(dot + 1);
  }
  return parts;
}

// The header and question test; on success the offset of the answer section.
std::optional<size_t> answerStart(ByteView m, uint16_t id, std::string_view name, uint16_t type) {
  // Twelve bytes are the fixed header; this test covers the later fixed-offset reads, including
  // the count at offset 6.
  if (m.size() < 12 || be16(m, 0) != id) return std::nullopt;
  uint16_t flags = be16(m, 2);
  // Requires the response bit, operation code 0 and response code 0: 0x8180 passes, 0x8183 does
  // not. The truncation bit is ignored.
  if (!(flags & 0x8000) || ((flags >> 11) & 0xF) != 0 || (flags & 0xF) != 0) return std::nullopt;
  if (be16(m, 4) != 1) return std::nullopt;
  ReadName q = readName(m, 12, 0);
  if (!q.ok) return std::nullopt;
  // Label by label: a single label "a.b" in the message is not the two labels of "a.b".
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  auto want = splitName(name);
  if (want.size() != q.labels.size()) return std::nullopt;
  for (size_t i = 0; i < want.size(); ++i)
    if (!base::EqualFoldASCII(want[i], q.labels[i])) return std::nullopt;
  // A successful readName leaves next at or below m.size(), so the subtraction cannot wrap.
  if (m.size() - q.next < 4) return std::nullopt;
  if (be16(m, q.next) != type || be16(m, q.next + 2) != 1) return std::nullopt;
  return q.next + 4;
}

struct Record {
  uint16_t type, cls;
  ByteView data;
};

// Every answer-count record, whole within the message, or nothing.
std::optional<std::vector<Record>> answerRecords(ByteView m, size_t off) {
  std::vector<Record> out;
  for (unsigned n = be16(m, 6), i = 0; i < n; ++i) {
    ReadName owner = readName(m, off, 0);
    // The ten bytes are type, class, a four-byte time to live and the data length.
    if (!owner.ok || m.size() - owner.next < 10) return std::nullopt;
    size_t at = owner.next;
    size_t len = be16(m, at + 8);
    if (m.size() - (at + 10) < len) return std::nullopt;
    // data is a view into m, so records must not outlive the message.
    out.push_back({be16(m, at), be16(m, at + 2), m.subspan(at + 10, len)});
    off = at + 10 + len;
  }
  return out;
}

}  // namespace

std::string ReadName::Text() const {
  std::string s;
  for (const auto& l : labels) s += l + ".";
  return s.empty() ? "." : s;
}

base::Result<Bytes> DNSQuery(uint16_t id, std::string_view name, uint16_t type) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return base::Fail(ErrTarget);
  auto labels = splitName(name);
  for (auto l : labels)
    if (l.empty() || l.size() >= 64) return base::Fail(ErrTarget);
  Bytes out;
  put16(out, id);
  put16(out, 0x0100);
  put16(out, 1);
  put16(out, 0);
  put16(out, 0);
  put16(out, 0);
  for (auto l : labels) {
    out.push_back(uint8_t(l.size()));
    out.insert(out.end(), l.begin(), l.end());
  }
  out.push_back(0);
  put16(out, type);
  put16(out, 1);
  return out;
}

ReadName readName(ByteView m, size_t off, int depth) {
  // A failed read can still carry the labels gathered so far, so check ok first.
  ReadName r;
  if (depth > 8) return r;
  for (;;) {
    if (off >= m.size()) return r;
    uint8_t b = m[off];
    if (b == 0) {
      r.next = off + 1;
      r.ok = true;
      return r;
    }
    switch (b >> 6) {
      case 0: {
        if (m.size() - (off + 1) < b) return r;
        r.labels.emplace_back(reinterpret_cast<const char*>(m.data() + off + 1), b);
        off += 1 + b;
        break;
      }
      case 3: {
        if (off + 1 >= m.size()) return r;
        size_t to = size_t(be16(m, off) & 0x3FFF);
        // The target is compared with the pointer's own offset, not the name's start. The bytes
        // {1, 'a', 0xC0, 0} therefore lead back into themselves, and the depth limit ends that
        // loop.
        if (to >= off) return r;
        ReadName tail = readName(m, to, depth + 1);
        if (!tail.ok) return r;
        r.labels.insert(r.labels.end(), tail.labels.begin(), tail.labels.end());
        // Parsing resumes after the two pointer bytes, not where the tail ended.
        r.next = off + 2;
        r.ok = true;
        return r;
      }
      default:
        return r;
    }
  }
}

Addrs DNSAddrs(ByteView m, uint16_t id, std::string_view name, uint16_t type) {
  Addrs out;
  auto start = answerStart(m, id, name, type);
  if (!start) return out;
  auto records = answerRecords(m, *start);
  if (!records) return out;
  // An A record holds 4 bytes and an AAAA record 16; any other length is no address.
  const size_t want = type == 1 ? 4 : type == 28 ? 16 : 0;
  for (const auto& rec : *records) {
    if (rec.type != type || rec.data.size() != want) continue;
    // Unmap turns an IPv4-mapped AAAA address into plain IPv4, so a type 28 question can yield
    // IPv4 addresses.
    out.addrs.push_back(base::IPAddr::FromSlice(rec.data).Unmap());
  }
  // An answer without usable records is still ok, with addrs empty.
  out.ok = true;
  return out;
}

bool dnsAnswers(ByteView m, uint16_t id, std::string_view name) {
  auto start = answerStart(m, id, name, 1);
  if (!start) return false;
  auto records = answerRecords(m, *start);
  if (!records) return false;
  return std::any_of(records->begin(), records->end(),
                     [](const Record& r) { return r.type == 1 && r.cls == 1 && r.data.size() == 4; });
}

}  // namespace numir::carryprobe
