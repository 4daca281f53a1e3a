#include "internal/base/encoding.h"

#include <array>
#include <string>

namespace numir::base {

namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

int HexValue(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The text of an invalid hex byte: U+0067 'g' for printable ASCII, U+000A otherwise
// (the reference prints the byte as a rune).
Error HexByteError(uint8_t c) {
  std::string msg = "encoding/hex: invalid byte: U+00";
  static constexpr char kUpperHex[] = "0123456789ABCDEF";
  msg += kUpperHex[c >> 4];
  msg += kUpperHex[c & 15];
  if (c >= 0x20 && c < 0x7f) {
    msg += " '";
    msg += static_cast<char>(c);
    msg += '\'';
  } else if (c >= 0xa1 && c != 0xad) {
    // Latin-1 printable runes are printed as themselves, in UTF-8.
    msg += " '";
    AppendRune(msg, c);
    msg += '\'';
  }
  return Error(std::move(msg), {ErrHexInvalidByte});
}

Error CorruptAt(const Error& sentinel, const char* what, size_t offset) {
  return Error(std::string("illegal ") + what + " data at input byte " + std::to_string(offset),
               {sentinel});
}

constexpr char kStd64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

struct DecodeMap {
  std::array<uint8_t, 256> v{};
  explicit constexpr DecodeMap(const char* alphabet, int n) {
    for (auto& x : v) x = 0xff;
    for (int i = 0; i < n; ++i) v[static_cast<uint8_t>(alphabet[i])] = static_cast<uint8_t>(i);
  }
};
constexpr DecodeMap kStd64Map(kStd64, 64);
constexpr DecodeMap kURL64Map(kURL64, 64);

bool IsNewline(uint8_t c) { return c == '\n' || c == '\r'; }

}  // namespace

std::string HexEncode(std::span<const uint8_t> data) {
  std::string out;
  out.reserve(data.size() * 2);
  for (uint8_t b : data) {
    out += kLowerHex[b >> 4];
    out += kLowerHex[b & 15];
  }
  return out;
}

Result<Bytes> HexDecode(std::string_view text) {
  Bytes out;
  out.reserve(text.size() / 2);
  size_t j = 1;
  for (; j < text.size(); j += 2) {
    uint8_t p = text[j - 1], q = text[j];
    int a = HexValue(p), b = HexValue(q);
    if (a < 0) return Fail(HexByteError(p));
    if (b < 0) return Fail(HexByteError(q));
    out.push_back(static_cast<uint8_t>(a << 4 | b));
  }
  if (text.size() % 2 == 1) {
    // An invalid last character is reported before the odd length.
    uint8_t last = text[j - 1];
    if (HexValue(last) < 0) return Fail(HexByteError(last));
    return Fail(ErrHexOddLength);
  }
  return out;
}

// ---- base64 ----

std::string Base64Encoding::Encode(std::span<const uint8_t> data) const {
  const char* alpha = url_ ? kURL64 : kStd64;
  std::string out;
  out.reserve(EncodedLen(data.size()));
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = uint32_t(data[i]) << 16 | uint32_t(data[i + 1]) << 8 | data[i + 2];
    out += alpha[v >> 18 & 63];
    out += alpha[v >> 12 & 63];
    out += alpha[v >> 6 & 63];
    out += alpha[v & 63];
  }
  size_t rest = data.size() - i;
  if (rest == 0) return out;
  uint32_t v = uint32_t(data[i]) << 16;
  if (rest == 2) v |= uint32_t(data[i + 1]) << 8;
  out += alpha[v >> 18 & 63];
  out += alpha[v >> 12 & 63];
  if (rest == 2) {
    out += alpha[v >> 6 & 63];
    if (padded_) out += '=';
  } else if (padded_) {
    out += "==";
  }
  return out;
}

Result<Bytes> Base64Encoding::Decode(std::string_view text) const {
  const auto& map = (url_ ? kURL64Map : kStd64Map).v;
  const auto* src = reinterpret_cast<const uint8_t*>(text.data());
  const size_t len = text.size();
  Bytes out;
  out.reserve(len / 4 * 3 + 3);
  size_t si = 0;
  while (si < len) {
    // One quantum of up to four symbols, in the same order of checks as the reference
    // decoder so that the reported offsets agree.
    uint8_t dbuf[4] = {0, 0, 0, 0};
    size_t dlen = 4;
    bool trailing_garbage = false;
    size_t garbage_at = 0;
    bool done = false;
    for (size_t j = 0; j < 4 && !done;) {
      if (si == len) {
        if (j == 0) return out;
        if (j == 1 || padded_) return Fail(CorruptAt(ErrBase64Corrupt, "base64", si - j));
        dlen = j;
        break;
      }
      uint8_t in = src[si++];
      uint8_t v = map[in];
      if (v != 0xff) {
        dbuf[j++] = v;
        continue;
      }
      if (IsNewline(in)) continue;
      if (!padded_ || in != '=') return Fail(CorruptAt(ErrBase64Corrupt, "base64", si - 1));
      if (j < 2) return Fail(CorruptAt(ErrBase64Corrupt, "base64", si - 1));
      if (j == 2) {
        while (si < len && IsNewline(src[si])) ++si;
        if (si == len) return Fail(CorruptAt(ErrBase64Corrupt, "base64", len));
        if (src[si] != '=') return Fail(CorruptAt(ErrBase64Corrupt, "base64", si - 1));
        ++si;
      }
      while (si < len && IsNewline(src[si])) ++si;
      if (si < len) {
        trailing_garbage = true;
        garbage_at = si;
      }
      dlen = j;
      done = true;
    }
    uint32_t val = uint32_t(dbuf[0]) << 18 | uint32_t(dbuf[1]) << 12 | uint32_t(dbuf[2]) << 6 |
                   dbuf[3];
    uint8_t b0 = val >> 16, b1 = val >> 8, b2 = val;
    switch (dlen) {
      case 4:
        out.push_back(b0);
        out.push_back(b1);
        out.push_back(b2);
        break;
      case 3:
        if (strict_ && b2 != 0) return Fail(CorruptAt(ErrBase64Corrupt, "base64", si - 1));
        out.push_back(b0);
        out.push_back(b1);
        break;
      case 2:
        if (strict_ && (b1 != 0 || b2 != 0))
          return Fail(CorruptAt(ErrBase64Corrupt, "base64", si - 2));
        out.push_back(b0);
        break;
    }
    if (trailing_garbage) return Fail(CorruptAt(ErrBase64Corrupt, "base64", garbage_at));
    if (dlen < 4) break;
  }
  return out;
}

// ---- base32 ----

std::string Base32Encoding::Encode(std::span<const uint8_t> data) const {
  std::string out;
  out.reserve((data.size() + 4) / 5 * 8);
  for (size_t i = 0; i < data.size(); i += 5) {
    uint8_t b[5] = {0, 0, 0, 0, 0};
    size_t n = std::min<size_t>(5, data.size() - i);
    for (size_t k = 0; k < n; ++k) b[k] = data[i + k];
    uint64_t v = uint64_t(b[0]) << 32 | uint64_t(b[1]) << 24 | uint64_t(b[2]) << 16 |
                 uint64_t(b[3]) << 8 | b[4];
    // Symbols carrying at least one input bit: 2, 4, 5, 7 or 8.
    static constexpr size_t kSymbols[6] = {0, 2, 4, 5, 7, 8};
    size_t syms = kSymbols[n];
    for (size_t k = 0; k < 8; ++k) {
      if (k < syms) {
        out += alphabet_[v >> (35 - 5 * k) & 31];
      } else if (padded_) {
        out += '=';
      }
    }
  }
  return out;
}

Result<Bytes> Base32Encoding::Decode(std::string_view text) const {
  std::array<uint8_t, 256> map;
  map.fill(0xff);
  for (int i = 0; i < 32; ++i) map[static_cast<uint8_t>(alphabet_[i])] = static_cast<uint8_t>(i);

  // Line breaks are dropped before decoding; offsets count the remaining bytes.
  std::string src;
  src.reserve(text.size());
  for (char c : text) {
    if (!IsNewline(static_cast<uint8_t>(c))) src += c;
  }
  const size_t olen = src.size();
  Bytes out;
  size_t pos = 0;
  bool end = false;
  while (pos < olen && !end) {
    uint8_t dbuf[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    size_t dlen = 8;
    size_t pad_at = 0;
    for (size_t j = 0; j < 8;) {
      if (pos == olen) {
        if (padded_) return Fail(CorruptAt(ErrBase32Corrupt, "base32", olen - j));
        dlen = j;
        end = true;
        break;
      }
      uint8_t in = src[pos++];
      size_t left = olen - pos;
      if (padded_ && in == '=' && j >= 2 && left < 8) {
        if (left + j < 7) return Fail(CorruptAt(ErrBase32Corrupt, "base32", olen));
        for (size_t k = 0; k < 7 - j; ++k) {
          if (left > k && src[pos + k] != '=')
            return Fail(CorruptAt(ErrBase32Corrupt, "base32", pos + k - 1));
        }
        pad_at = pos - 1;
        pos += 7 - j;
        dlen = j;
        end = true;
        break;
      }
      dbuf[j] = map[in];
      if (dbuf[j] == 0xff) return Fail(CorruptAt(ErrBase32Corrupt, "base32", pos - 1));
      ++j;
    }
    // 1, 3 and 6 symbols cannot carry a whole byte. The reference only refuses this
    // with padding; unpadded it silently drops them, which would accept garbage.
    if (dlen == 1 || dlen == 3 || dlen == 6) {
      return Fail(CorruptAt(ErrBase32Corrupt, "base32", padded_ ? pad_at : olen));
    }
    uint8_t q[5] = {
        static_cast<uint8_t>(dbuf[0] << 3 | dbuf[1] >> 2),
        static_cast<uint8_t>(dbuf[1] << 6 | dbuf[2] << 1 | dbuf[3] >> 4),
        static_cast<uint8_t>(dbuf[3] << 4 | dbuf[4] >> 1),
        static_cast<uint8_t>(dbuf[4] << 7 | dbuf[5] << 2 | dbuf[6] >> 3),
        static_cast<uint8_t>(dbuf[6] << 5 | dbuf[7]),
    };
    size_t nbytes = dlen * 5 / 8;
    for (size_t k = 0; k < nbytes; ++k) out.push_back(q[k]);
  }
  // The reference ignores anything after the padding; that would let two different texts
  // stand for one value, so it is refused.
  if (pos < olen) return Fail(CorruptAt(ErrBase32Corrupt, "base32", pos));
  return out;
}

// ---- UTF-8 ----

namespace {
constexpr DecodedRune kBad{kRuneError, 1};
}

DecodedRune DecodeRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  auto b = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  uint8_t c0 = b(0);
  if (c0 < 0x80) return {c0, 1};
  auto cont = [&](size_t i, uint8_t lo = 0x80, uint8_t hi = 0xbf) {
    return i < s.size() && b(i) >= lo && b(i) <= hi;
  };
  if (c0 >= 0xc2 && c0 <= 0xdf) {
    if (!cont(1)) return kBad;
    return {char32_t(c0 & 0x1f) << 6 | (b(1) & 0x3f), 2};
  }
  if (c0 >= 0xe0 && c0 <= 0xef) {
    uint8_t lo = c0 == 0xe0 ? 0xa0 : 0x80;
    uint8_t hi = c0 == 0xed ? 0x9f : 0xbf;  // no surrogates
    if (!cont(1, lo, hi) || !cont(2)) return kBad;
    return {char32_t(c0 & 0x0f) << 12 | char32_t(b(1) & 0x3f) << 6 | (b(2) & 0x3f), 3};
  }
  if (c0 >= 0xf0 && c0 <= 0xf4) {
    uint8_t lo = c0 == 0xf0 ? 0x90 : 0x80;
    uint8_t hi = c0 == 0xf4 ? 0x8f : 0xbf;
    if (!cont(1, lo, hi) || !cont(2) || !cont(3)) return kBad;
    return {char32_t(c0 & 0x07) << 18 | char32_t(b(1) & 0x3f) << 12 |
                char32_t(b(2) & 0x3f) << 6 | (b(3) & 0x3f),
            4};
  }
  return kBad;
}

DecodedRune DecodeLastRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  size_t end = s.size();
  if (static_cast<uint8_t>(s[end - 1]) < 0x80) return {static_cast<uint8_t>(s[end - 1]), 1};
  // Back up over at most three continuation bytes to a possible start byte.
  size_t lim = end >= 4 ? end - 4 : 0;
  size_t start = end - 1;
  while (start > lim && (static_cast<uint8_t>(s[start]) & 0xc0) == 0x80) --start;
  DecodedRune r = DecodeRune(s.substr(start));
  if (start + r.size != end) return kBad;
  return r;
}

bool ValidUTF8(std::string_view s) {
  while (!s.empty()) {
    DecodedRune r = DecodeRune(s);
    if (r.rune == kRuneError && r.size == 1) return false;
    s.remove_prefix(r.size);
  }
  return true;
}

bool ValidRune(char32_t r) { return r <= kMaxRune && !(r >= 0xd800 && r <= 0xdfff); }

void AppendRune(std::string& out, char32_t r) {
  if (!ValidRune(r)) r = kRuneError;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xc0 | r >> 6);
    out += static_cast<char>(0x80 | (r & 0x3f));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xe0 | r >> 12);
    out += static_cast<char>(0x80 | (r >> 6 & 0x3f));
    out += static_cast<char>(0x80 | (r & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | r >> 18);
    out += static_cast<char>(0x80 | (r >> 12 & 0x3f));
    out += static_cast<char>(0x80 | (r >> 6 & 0x3f));
    out += static_cast<char>(0x80 | (r & 0x3f));
  }
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  while (!s.empty()) {
    s.remove_prefix(DecodeRune(s).size);
    ++n;
  }
  return n;
}

std::string_view CutUTF8(std::string_view s, size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  size_t n = 0;
  while (n < s.size()) {
    size_t w = DecodeRune(s.substr(n)).size;
    if (n + w > max_bytes) break;
    n += w;
  }
  return s.substr(0, n);
}

std::string ToValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    DecodedRune r = DecodeRune(s);
    if (r.rune == kRuneError && r.size == 1) {
      AppendRune(out, kRuneError);
    } else {
      out.append(s.substr(0, r.size));
    }
    s.remove_prefix(r.size);
  }
  return out;
}

// ---- UTF-16 ----

size_t EncodeUTF16(char32_t r, char16_t out[2]) {
  if (r < 0x10000) {
    out[0] = static_cast<char16_t>(r);
    return 1;
  }
  char32_t v = r - 0x10000;
  out[0] = static_cast<char16_t>(0xd800 + (v >> 10));
  out[1] = static_cast<char16_t>(0xdc00 + (v & 0x3ff));
  return 2;
}

std::u16string UTF8ToUTF16(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  while (!s.empty()) {
    // ASCII, nearly all of the texts that cross here, is its own code unit.
    if (static_cast<uint8_t>(s.front()) < 0x80) {
      out.push_back(static_cast<char16_t>(s.front()));
      s.remove_prefix(1);
      continue;
    }
    DecodedRune r = DecodeRune(s);
    s.remove_prefix(r.size);
    char16_t u[2];
    out.append(u, EncodeUTF16(r.rune, u));
  }
  return out;
}

std::string UTF16ToUTF8(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char32_t c = s[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    if (c >= 0xd800 && c < 0xdc00 && i + 1 < s.size() && s[i + 1] >= 0xdc00 &&
        s[i + 1] < 0xe000) {
      c = 0x10000 + ((c - 0xd800) << 10) + (s[i + 1] - 0xdc00);
      ++i;
    } else if (c >= 0xd800 && c < 0xe000) {
      c = kRuneError;
    }
    AppendRune(out, c);
  }
  return out;
}

#ifdef _WIN32
std::wstring UTF8ToWide(std::string_view s) {
  std::u16string u = UTF8ToUTF16(s);
  return std::wstring(u.begin(), u.end());
}
std::string WideToUTF8(std::wstring_view s) {
  std::u16string u(s.begin(), s.end());
  return UTF16ToUTF8(u);
}
#endif

}  // namespace numir::base
