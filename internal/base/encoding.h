// Byte and text encodings: hex, base64, base32, UTF-8 and UTF-16. Decoders follow the
// reference library's rules byte for byte, since stored files and peers depend on them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace numir::base {

using Bytes = std::vector<uint8_t>;

// Views a text as its bytes, for the encoders that take bytes.
inline std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
inline std::string_view AsText(std::span<const uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// ---- hex ----

inline const Error ErrHexInvalidByte = NewError("encoding/hex: invalid byte");
inline const Error ErrHexOddLength = NewError("encoding/hex: odd length hex string");

// Lower-case hex.
std::string HexEncode(std::span<const uint8_t> data);
inline std::string HexEncode(std::string_view data) { return HexEncode(AsBytes(data)); }
// Accepts upper and lower case digits and nothing else. An invalid byte yields
// "encoding/hex: invalid byte: U+0067 'g'" wrapping ErrHexInvalidByte.
Result<Bytes> HexDecode(std::string_view text);

// ---- base64 ----

// "illegal base64 data at input byte N" wraps this sentinel.
inline const Error ErrBase64Corrupt = NewError("illegal base64 data");

class Base64Encoding {
 public:
  constexpr Base64Encoding(bool url, bool padded, bool strict)
      : url_(url), padded_(padded), strict_(strict) {}

  std::string Encode(std::span<const uint8_t> data) const;
  std::string Encode(std::string_view data) const { return Encode(AsBytes(data)); }
  // CR and LF are skipped anywhere, as the reference decoder does; any other byte outside
  // the alphabet, wrong padding, or (for strict encodings) non-zero unused bits in the last
  // symbol is refused.
  Result<Bytes> Decode(std::string_view text) const;

  // The same encoding refusing non-canonical trailing bits.
  constexpr Base64Encoding Strict() const { return {url_, padded_, true}; }
  size_t EncodedLen(size_t n) const { return padded_ ? (n + 2) / 3 * 4 : (n * 8 + 5) / 6; }

 private:
  bool url_, padded_, strict_;
};

// The four standard encodings, lenient about trailing bits like their reference
// counterparts; use .Strict() for canonical-only decoding.
inline constexpr Base64Encoding Base64Std{false, true, false};
inline constexpr Base64Encoding Base64URL{true, true, false};
inline constexpr Base64Encoding Base64RawStd{false, false, false};
inline constexpr Base64Encoding Base64RawURL{true, false, false};

// ---- base32 ----

// "illegal base32 data at input byte N" wraps this sentinel.
inline const Error ErrBase32Corrupt = NewError("illegal base32 data");

class Base32Encoding {
 public:
  // alphabet: 32 distinct ASCII characters.
  constexpr Base32Encoding(const char* alphabet, bool padded)
      : alphabet_(alphabet), padded_(padded) {}

  std::string Encode(std::span<const uint8_t> data) const;
  std::string Encode(std::string_view data) const { return Encode(AsBytes(data)); }
  // Case-sensitive, CR and LF skipped; trailing bits are not checked (as the reference).
  Result<Bytes> Decode(std::string_view text) const;

 private:
  const char* alphabet_;
  bool padded_;
};

inline constexpr Base32Encoding Base32Std{"ABCDEFGHIJKLMNOPQRSTUVWXYZ234567", true};
inline constexpr Base32Encoding Base32RawStd{"ABCDEFGHIJKLMNOPQRSTUVWXYZ234567", false};
// Crockford's alphabet with RFC 4648 bit order, unpadded.
inline constexpr Base32Encoding Base32Crockford{"0123456789ABCDEFGHJKMNPQRSTVWXYZ", false};

// ---- UTF-8 ----

inline constexpr char32_t kRuneError = 0xFFFD;
inline constexpr char32_t kMaxRune = 0x10FFFF;

struct DecodedRune {
  char32_t rune;
  size_t size;  // bytes consumed; 0 only for empty input
};

// The first rune of s. Invalid or truncated encodings, surrogates and overlong forms give
// {U+FFFD, 1}; empty input gives {U+FFFD, 0}.
DecodedRune DecodeRune(std::string_view s);
// The last rune of s, with the same error rules.
DecodedRune DecodeLastRune(std::string_view s);
bool ValidUTF8(std::string_view s);
bool ValidRune(char32_t r);
// Appends r's encoding; invalid runes are written as U+FFFD.
void AppendRune(std::string& out, char32_t r);
// Number of runes, each invalid byte counting as one.
size_t RuneCount(std::string_view s);
// The longest prefix of s of at most max_bytes bytes that does not split a rune.
std::string_view CutUTF8(std::string_view s, size_t max_bytes);
// Replaces every invalid byte sequence with U+FFFD (one per invalid byte).
std::string ToValidUTF8(std::string_view s);

// ---- UTF-16 ----

// r's UTF-16 units into out: 1, or 2 for a surrogate pair (r above U+FFFF); r is a valid rune.
size_t EncodeUTF16(char32_t r, char16_t out[2]);
// Each invalid UTF-8 byte becomes one U+FFFD.
std::u16string UTF8ToUTF16(std::string_view s);
// An unpaired surrogate becomes U+FFFD.
std::string UTF16ToUTF8(std::u16string_view s);

#ifdef _WIN32
// The platform's wide strings are UTF-16.
std::wstring UTF8ToWide(std::string_view s);
std::string WideToUTF8(std::wstring_view s);
#endif

}  // namespace numir::base
