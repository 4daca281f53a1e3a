#include "internal/base/encoding.h"

#include <gtest/gtest.h>

#include <map>

#include "internal/base/golden_test_util.h"

namespace numir::base {
namespace encoding_test {

using testing::GoldenLines;
using testing::Unhex;

std::string Str(const Bytes& b) { return std::string(b.begin(), b.end()); }

// RFC 4648 section 10.
TEST(Encoding, RFC4648Vectors) {
  struct Case {
    const char* in;
    const char* b64;
    const char* b32;
    const char* hex;
  } cases[] = {
      {"", "", "", ""},
      {"f", "Zg==", "MY======", "66"},
      {"fo", "Zm8=", "MZXQ====", "666f"},
      {"foo", "Zm9v", "MZXW6===", "666f6f"},
      {"foob", "Zm9vYg==", "MZXW6YQ=", "666f6f62"},
      {"fooba", "Zm9vYmE=", "MZXW6YTB", "666f6f6261"},
      {"foobar", "Zm9vYmFy", "MZXW6YTBOI======", "666f6f626172"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Base64Std.Encode(c.in), c.b64);
    EXPECT_EQ(Base32Std.Encode(c.in), c.b32);
    EXPECT_EQ(HexEncode(c.in), c.hex);
    std::string raw64 = c.b64, raw32 = c.b32;
    raw64.erase(raw64.find_last_not_of('=') + 1);
    raw32.erase(raw32.find_last_not_of('=') + 1);
    if (raw64.empty()) raw64.clear();
    EXPECT_EQ(Base64RawStd.Encode(c.in), raw64);
    EXPECT_EQ(Base32RawStd.Encode(c.in), raw32);

    EXPECT_EQ(Str(Base64Std.Strict().Decode(c.b64).value()), c.in);
    EXPECT_EQ(Str(Base64RawStd.Strict().Decode(raw64).value()), c.in);
    EXPECT_EQ(Str(Base32Std.Decode(c.b32).value()), c.in);
    EXPECT_EQ(Str(Base32RawStd.Decode(raw32).value()), c.in);
    EXPECT_EQ(Str(HexDecode(c.hex).value()), c.in);
  }
}

TEST(Encoding, URLAlphabetAndCrockford) {
  const Bytes b = {0xfb, 0xff, 0xbf};
  EXPECT_EQ(Base64Std.Encode(b), "+/+/");
  EXPECT_EQ(Base64URL.Encode(b), "-_-_");
  EXPECT_EQ(Base64RawURL.Encode(Bytes{0xfb, 0xff}), "-_8");
  // Crockford alphabet, RFC 4648 bit order: 10 bytes make 16 symbols.
  Bytes ten(10, 0xff);
  EXPECT_EQ(Base32Crockford.Encode(ten), "ZZZZZZZZZZZZZZZZ");
  EXPECT_EQ(Base32Crockford.Encode(Bytes(10, 0)), "0000000000000000");
  EXPECT_EQ(Base32Crockford.Encode("f"), "CR");
}

const Base64Encoding* Base64ByName(const std::string& n) {
  static const std::map<std::string, Base64Encoding> m = {
      {"std", Base64Std},         {"std-strict", Base64Std.Strict()},
      {"url", Base64URL},         {"raw-std", Base64RawStd},
      {"raw-url", Base64RawURL},  {"raw-url-strict", Base64RawURL.Strict()},
  };
  auto it = m.find(n);
  return it == m.end() ? nullptr : &it->second;
}

const Base32Encoding* Base32ByName(const std::string& n) {
  static const std::map<std::string, Base32Encoding> m = {
      {"std", Base32Std}, {"raw-std", Base32RawStd}, {"crockford", Base32Crockford}};
  auto it = m.find(n);
  return it == m.end() ? nullptr : &it->second;
}

TEST(Encoding, Base64MatchesGoldenFile) {
  auto lines = GoldenLines("base64.txt");
  ASSERT_GT(lines.size(), 50u);
  for (const auto& l : lines) {
    ASSERT_EQ(l.size(), 4u);
    const Base64Encoding* enc = Base64ByName(l[0]);
    ASSERT_NE(enc, nullptr) << l[0];
    std::string in = Unhex(l[1]);
    auto got = enc->Decode(in);
    SCOPED_TRACE(l[0] + " " + testing::Unhex(l[1]));
    if (l[2] == "ok") {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(HexEncode(*got), l[3]);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), l[3]);
      EXPECT_TRUE(Is(got.error(), ErrBase64Corrupt));
    }
  }
}

// Where the reference base32 decoder accepts garbage, ours refuses it: trailing data after
// the padding, and an unpadded final group of 1, 3 or 6 symbols (which carries no whole byte).
bool Base32Deviation(const std::string& enc, const std::string& in) {
  std::string s;
  for (char c : in) {
    if (c != '\n' && c != '\r') s += c;
  }
  if (size_t eq = s.find('='); eq != std::string::npos) return s.size() > (eq / 8 + 1) * 8;
  if (enc == "std") return false;
  size_t rest = s.size() % 8;
  return rest == 1 || rest == 3 || rest == 6;
}

TEST(Encoding, Base32MatchesGoldenFile) {
  auto lines = GoldenLines("base32.txt");
  ASSERT_GT(lines.size(), 50u);
  int deviations = 0;
  for (const auto& l : lines) {
    ASSERT_EQ(l.size(), 4u);
    const Base32Encoding* enc = Base32ByName(l[0]);
    ASSERT_NE(enc, nullptr) << l[0];
    std::string in = Unhex(l[1]);
    auto got = enc->Decode(in);
    SCOPED_TRACE(l[0] + " " + in);
    if (l[2] == "ok" && Base32Deviation(l[0], in)) {
      EXPECT_FALSE(got.has_value());
      ++deviations;
      continue;
    }
    if (l[2] == "ok") {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(HexEncode(*got), l[3]);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), l[3]);
      EXPECT_TRUE(Is(got.error(), ErrBase32Corrupt));
    }
  }
  EXPECT_GT(deviations, 0);  // the golden file does exercise them
}

TEST(Encoding, HexDecodeErrors) {
  struct Case {
    const char* in;
    const char* want;  // "" = ok
  } cases[] = {
      {"00ff", ""},
      {"ABcd", ""},
      {"0", "encoding/hex: odd length hex string"},
      {"abc", "encoding/hex: odd length hex string"},
      {"zz", "encoding/hex: invalid byte: U+007A 'z'"},
      {"0g", "encoding/hex: invalid byte: U+0067 'g'"},
      {"00g", "encoding/hex: invalid byte: U+0067 'g'"},
      {"0\n", "encoding/hex: invalid byte: U+000A"},
      {" 00", "encoding/hex: invalid byte: U+0020 ' '"},
  };
  for (const auto& c : cases) {
    auto got = HexDecode(c.in);
    if (*c.want == 0) {
      EXPECT_TRUE(got.has_value()) << c.in;
      continue;
    }
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().message(), c.want);
    EXPECT_TRUE(Is(got.error(), ErrHexInvalidByte) || Is(got.error(), ErrHexOddLength));
  }
  EXPECT_TRUE(Is(HexDecode("1").error(), ErrHexOddLength));
}

TEST(Encoding, RoundTripsAllLengths) {
  Bytes data;
  for (int n = 0; n < 40; ++n) {
    SCOPED_TRACE(n);
    for (const Base64Encoding* e : {&Base64Std, &Base64URL, &Base64RawStd, &Base64RawURL}) {
      std::string s = e->Encode(data);
      EXPECT_EQ(s.size(), e->EncodedLen(data.size()));
      EXPECT_EQ(e->Strict().Decode(s).value(), data);
    }
    for (const Base32Encoding* e : {&Base32Std, &Base32RawStd, &Base32Crockford}) {
      EXPECT_EQ(e->Decode(e->Encode(data)).value(), data);
    }
    EXPECT_EQ(HexDecode(HexEncode(data)).value(), data);
    data.push_back(static_cast<uint8_t>(n * 37 + 11));
  }
}

TEST(UTF8, DecodeRune) {
  struct Case {
    std::string in;
    char32_t rune;
    size_t size;
  } cases[] = {
      {"", kRuneError, 0},
      {"a", 'a', 1},
      {"\xc3\xa9x", 0xe9, 2},
      {"\xe2\x80\xa8", 0x2028, 3},
      {"\xf0\x9f\x98\x80", 0x1f600, 4},
      {"\xf4\x8f\xbf\xbf", 0x10ffff, 4},
      {"\xef\xbf\xbd", 0xfffd, 3},
      {"\x80", kRuneError, 1},
      {"\xc0\x80", kRuneError, 1},            // overlong
      {"\xc1\xbf", kRuneError, 1},            // overlong
      {"\xe0\x80\x80", kRuneError, 1},        // overlong
      {"\xed\xa0\x80", kRuneError, 1},        // surrogate
      {"\xf4\x90\x80\x80", kRuneError, 1},    // above U+10FFFF
      {"\xf0\x9f\x98", kRuneError, 1},        // truncated
      {"\xf5\x80\x80\x80", kRuneError, 1},
      {"\xff", kRuneError, 1},
  };
  for (const auto& c : cases) {
    DecodedRune r = DecodeRune(c.in);
    EXPECT_EQ(uint32_t(r.rune), uint32_t(c.rune)) << HexEncode(c.in);
    EXPECT_EQ(r.size, c.size) << HexEncode(c.in);
    bool valid = !(c.rune == kRuneError && c.size == 1);
    EXPECT_EQ(ValidUTF8(c.in.substr(0, c.size)), valid) << HexEncode(c.in);
  }
  EXPECT_EQ(DecodeLastRune("a\xe2\x80\xa8").rune, U'\u2028');
  EXPECT_EQ(DecodeLastRune("a\xe2\x80\xa8").size, 3u);
  EXPECT_EQ(DecodeLastRune("a\x80").size, 1u);
  EXPECT_EQ(DecodeLastRune("\xe2\x80").rune, kRuneError);
  EXPECT_EQ(RuneCount("a\xc3\xa9\xff"), 3u);
}

TEST(UTF8, CutAtRuneBoundary) {
  const std::string s = "ab\xc3\xa9\xf0\x9f\x98\x80z";  // a b é 😀 z
  struct Case {
    size_t max;
    size_t want;
  } cases[] = {{0, 0}, {2, 2}, {3, 2}, {4, 4}, {5, 4}, {7, 4}, {8, 8}, {9, 9}, {100, 9}};
  for (const auto& c : cases) {
    std::string_view cut = CutUTF8(s, c.max);
    EXPECT_EQ(cut.size(), c.want) << c.max;
    EXPECT_TRUE(ValidUTF8(cut));
  }
  // Invalid bytes count as one-byte runes.
  EXPECT_EQ(CutUTF8("\xff\xfe\xfd", 2), "\xff\xfe");
  EXPECT_EQ(ToValidUTF8("a\xffz\xed\xa0\x80"), "a\xef\xbf\xbdz\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");
}

TEST(UTF16, Conversion) {
  struct Case {
    std::string utf8;
    std::u16string utf16;
  } cases[] = {
      {"", u""},
      {"abc", u"abc"},
      {"\xc3\xa9\xe2\x82\xac", u"\u00e9\u20ac"},
      {"\xf0\x9f\x98\x80", u"\U0001F600"},
      {"\xef\xbf\xbd", u"\uFFFD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UTF8ToUTF16(c.utf8), c.utf16);
    EXPECT_EQ(UTF16ToUTF8(c.utf16), c.utf8);
  }
  // Invalid UTF-8: one U+FFFD per bad byte.
  EXPECT_EQ(UTF8ToUTF16("a\xff\xf0\x9f\x98"), std::u16string(u"a\uFFFD\uFFFD\uFFFD\uFFFD"));
  // Unpaired surrogates become U+FFFD; a pair in the wrong order is two errors.
  const char16_t lone_hi[] = {u'x', 0xD83D, u'y', 0};
  const char16_t lone_lo[] = {0xDE00, 0};
  const char16_t reversed[] = {0xDE00, 0xD83D, 0};
  const char16_t trailing_hi[] = {u'a', 0xD83D, 0};
  EXPECT_EQ(UTF16ToUTF8(lone_hi), "x\xef\xbf\xbdy");
  EXPECT_EQ(UTF16ToUTF8(lone_lo), "\xef\xbf\xbd");
  EXPECT_EQ(UTF16ToUTF8(reversed), "\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_EQ(UTF16ToUTF8(trailing_hi), "a\xef\xbf\xbd");
#ifdef _WIN32
  EXPECT_EQ(WideToUTF8(UTF8ToWide("\xf0\x9f\x98\x80")), "\xf0\x9f\x98\x80");
#endif
}

}  // namespace
}  // namespace numir::base

namespace numir::base {
namespace encoding_test {

// Strict decoding is canonical: whatever it accepts (without line breaks) encodes back to
// the same text, and nothing it is fed makes it misbehave.
TEST(Encoding, StrictDecodingIsCanonical) {
  const std::string alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/-_=  \x80";
  uint64_t seed = 0x9e3779b97f4a7c15;
  auto next = [&] {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return seed;
  };
  int accepted = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string s;
    size_t len = next() % 13;
    // Mostly alphabet symbols so that a fair share of inputs is valid.
    for (size_t k = 0; k < len; ++k) {
      uint64_t r = next();
      s += (r % 8 == 0) ? alphabet[64 + r / 8 % (alphabet.size() - 64)] : alphabet[r / 8 % 64];
    }
    for (const Base64Encoding* e : {&Base64Std, &Base64RawStd}) {
      auto strict = e->Strict().Decode(s);
      if (strict) {
        ++accepted;
        EXPECT_EQ(e->Encode(*strict), s);
        // Lenient decoding accepts a superset.
        EXPECT_TRUE(e->Decode(s).has_value());
      }
    }
    std::string upper;
    for (char c : s) upper += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
    for (const Base32Encoding* e : {&Base32Std, &Base32RawStd, &Base32Crockford}) {
      if (auto d = e->Decode(upper)) (void)e->Encode(*d);
    }
    (void)HexDecode(s);  // must not crash; any answer will do
  }
  EXPECT_GT(accepted, 100);
}

}  // namespace
}  // namespace numir::base
