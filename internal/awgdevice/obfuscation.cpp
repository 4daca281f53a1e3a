#include "internal/awgdevice/obfuscation.h"

#include <cctype>
#include <charconv>

#include "internal/awgdevice/noise.h"
#include "internal/base/crypto.h"
#include "internal/base/encoding.h"

namespace numir::awgdevice {

using base::Error;
using base::Fail;

inline const Error ErrBadTemplate = base::NewError("awgdevice: malformed special packet template");

namespace {

bool IsTemplateSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// A length argument: decimal with an optional sign, as the reference reads it; a negative
// length is refused (the reference would fail when it builds the packet).
bool ParseTemplateLength(std::string_view s, size_t& n) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  auto [e, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || e != s.data() + s.size()) return false;
  return !negative || n == 0;
}

}  // namespace

base::Result<std::vector<TemplatePart>> ParseTemplate(std::string_view s) {
  std::vector<TemplatePart> parts;
  size_t total = 0;
  // Each length is checked against the room left before it is added, so no sum can wrap.
  auto add = [&total](size_t n) {
    if (n > kMaxSpecialSize - total) return false;
    total += n;
    return true;
  };
  for (size_t i = s.find('<'); i != std::string_view::npos; i = s.find('<', i)) {
    size_t close = s.find('>', i);
    if (close == std::string_view::npos) return Fail(ErrBadTemplate);
    std::string_view tag = s.substr(i + 1, close - i - 1);
    i = close + 1;
    std::string_view words[2];
    size_t nwords = 0;
    for (size_t k = 0; k < tag.size() && nwords < 2;) {
      while (k < tag.size() && IsTemplateSpace(tag[k])) k++;
      size_t from = k;
      while (k < tag.size() && !IsTemplateSpace(tag[k])) k++;
      if (k > from) words[nwords++] = tag.substr(from, k - from);
    }
    if (nwords == 0) return Fail(ErrBadTemplate);
    std::string_view name = words[0], arg = words[1];
    TemplatePart p{};
    if (name == "b") {
      if (arg.starts_with("0x")) arg.remove_prefix(2);
      auto raw = base::HexDecode(arg);
      if (arg.empty() || arg.size() % 2 != 0 || !raw) return Fail(ErrBadTemplate);
      p.kind = TemplatePart::Kind::kBytes;
      p.bytes = std::move(*raw);
      if (!add(p.bytes.size())) return Fail(ErrBadTemplate);
    } else if (name == "r" || name == "rc" || name == "rd" || name == "dz") {
      size_t n = 0;
      if (!ParseTemplateLength(arg, n)) return Fail(ErrBadTemplate);
      p.kind = name == "r"    ? TemplatePart::Kind::kRandom
               : name == "rc" ? TemplatePart::Kind::kRandomLetters
               : name == "rd" ? TemplatePart::Kind::kRandomDigits
                              : TemplatePart::Kind::kDataSize;
      p.length = n;
      if (!add(n)) return Fail(ErrBadTemplate);
    } else if (name == "c" || name == "t") {
      p.kind = name == "c" ? TemplatePart::Kind::kCounter : TemplatePart::Kind::kTimestamp;
      if (!add(4)) return Fail(ErrBadTemplate);
    } else if (name == "d" || name == "ds") {
      // Special packets carry no data: both render nothing there.
      p.kind = name == "d" ? TemplatePart::Kind::kData : TemplatePart::Kind::kDataBase64;
    } else {
      return Fail(ErrBadTemplate);
    }
    parts.push_back(std::move(p));
  }
  return parts;
}

void RenderTemplate(const std::vector<TemplatePart>& parts, uint32_t counter, uint32_t unix_seconds,
                    std::vector<uint8_t>& out, std::span<const uint8_t> data) {
  out.clear();
  for (const auto& p : parts) {
    switch (p.kind) {
      case TemplatePart::Kind::kBytes:
        out.insert(out.end(), p.bytes.begin(), p.bytes.end());
        break;
      case TemplatePart::Kind::kRandom: {
        size_t at = out.size();
        out.resize(at + p.length);
        base::RandomFill(std::span<uint8_t>(out.data() + at, p.length));
        break;
      }
      case TemplatePart::Kind::kRandomLetters:
      case TemplatePart::Kind::kRandomDigits: {
        size_t at = out.size();
        out.resize(at + p.length);
        base::RandomFill(std::span<uint8_t>(out.data() + at, p.length));
        for (size_t k = at; k < out.size(); k++) {
          if (p.kind == TemplatePart::Kind::kRandomDigits) {
            out[k] = uint8_t('0' + out[k] % 10);
          } else {
            uint8_t v = out[k] % 52;
            out[k] = uint8_t(v < 26 ? 'a' + v : 'A' + (v - 26));
          }
        }
        break;
      }
      case TemplatePart::Kind::kCounter:
      case TemplatePart::Kind::kTimestamp: {
        uint32_t v = p.kind == TemplatePart::Kind::kCounter ? counter : unix_seconds;
        for (int k = 3; k >= 0; k--) out.push_back(uint8_t(v >> (8 * k)));
        break;
      }
      case TemplatePart::Kind::kData:
        out.insert(out.end(), data.begin(), data.end());
        break;
      case TemplatePart::Kind::kDataBase64: {
        std::string b64 = base::Base64RawStd.Encode(data);
        out.insert(out.end(), b64.begin(), b64.end());
        break;
      }
      case TemplatePart::Kind::kDataSize: {
        // The length's low bytes, big-endian; wider fields are zero in front.
        uint64_t v = data.size();
        size_t at = out.size();
        out.resize(at + p.length, 0);
        for (size_t k = 0; k < p.length && k < 8; k++) out[at + p.length - 1 - k] = uint8_t(v >> (8 * k));
        break;
      }
    }
  }
}

bool Obfuscation::HeadersDefault() const {
  for (uint32_t t = 0; t < 4; t++)
    if (header[t].lo != t + 1 || header[t].hi != t + 1) return false;
  return true;
}

base::Status Obfuscation::Validate() const {
  static const Error ErrInvalid = base::NewError("awgdevice: invalid obfuscation settings");
  static const Error ErrShortNonce =
      base::NewError("awgdevice: header protection needs s1 to s4 of at least 12 bytes (its nonce)");
  if (jc < 0 || jc > kMaxJunkCount || jmin < 0 || jmax < 0 || jmax > kMaxJunkSize || jmin > jmax)
    return Fail(ErrInvalid);
  for (auto p : pad)
    if (p < 0 || p > kMaxPadding) return Fail(ErrInvalid);
  if (content_padding_addition < 0 || content_padding_addition > kMaxPadding) return Fail(ErrInvalid);
  for (int a = 0; a < 4; a++) {
    if (header[a].lo > header[a].hi) return Fail(ErrInvalid);
    for (int b = a + 1; b < 4; b++)
      if (header[a].lo <= header[b].hi && header[b].lo <= header[a].hi) return Fail(ErrInvalid);
  }
  if (has_header_protection_key)
    for (auto p : pad)
      if (p < int64_t(kHeaderNonceSize)) return Fail(ErrShortNonce);
  return {};
}

void Obfuscation::MaskHeader(const uint8_t* nonce, std::span<uint8_t> out) const {
  if (!has_header_protection_key) return;
  // Key and nonce sizes are fixed and the span is short, so this cannot fail.
  (void)base::ChaCha20Xor(base::ByteView(header_protection_key.data(), header_protection_key.size()), 0,
                          base::ByteView(nonce, kHeaderNonceSize), base::ByteView(out.data(), out.size()), out);
}

uint32_t Obfuscation::PickHeader(uint32_t type) const {
  const HeaderRange& r = header[type - 1];
  if (r.lo == r.hi) return r.lo;
  uint64_t span = uint64_t(r.hi) - r.lo + 1;
  uint64_t v;
  base::RandomFill(std::span<uint8_t>(reinterpret_cast<uint8_t*>(&v), sizeof v));
  return uint32_t(r.lo + v % span);
}

Classification Classify(const Obfuscation& o, std::span<const uint8_t> d, const uint8_t* mask) {
  Classification c;
  auto at = [&](uint32_t type, size_t size) {
    size_t pad = o.Pad(type);
    if (size != 0 && d.size() != pad + size) return false;
    if (size == 0 && d.size() < pad + kTransportMinSize) return false;
    uint32_t h = Le32(&d[pad]);
    if (mask) h ^= Le32(mask);
    return o.header[type - 1].Contains(h);
  };
  c.initiation = at(kTypeInitiation, kInitiationSize);
  c.response = at(kTypeResponse, kResponseSize);
  c.cookie = at(kTypeCookie, kCookieSize);
  c.transport = at(kTypeTransport, 0);
  return c;
}

}  // namespace numir::awgdevice
