#include "internal/fleetcred/fleetcred.h"

#include <gtest/gtest.h>

#include "internal/base/encoding.h"
#include "internal/base/testing.h"

namespace numir::fleetcred {
namespace fleetcred_test {

using base::testing::ErrIs;

std::string Unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      out.push_back(s[i + 1] == 't' ? '\t' : s[i + 1] == 'n' ? '\n' : s[i + 1]);
      ++i;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Tokens computed by Python's hmac (tools/fleetcredfixtures/gen.py).
TEST(Fleetcred, TokensMatchAnIndependentHmac) {
  auto lines = base::testing::TabLines(base::testing::ReadTestdata("tokens.tsv"));
  ASSERT_FALSE(lines.empty());
  for (const auto& f : lines) {
    ASSERT_EQ(f.size(), 7u);
    auto key = ParseKey(Unescape(f[1]));
    ASSERT_TRUE(key.has_value()) << f[0];
    EXPECT_EQ(base::HexEncode(std::span<const uint8_t>(*key)), f[2]) << f[0];
    auto token = Mint(*key, f[3], f[4], base::Time::FromUnix(std::stoll(f[5])));
    ASSERT_TRUE(token.has_value()) << f[0];
    EXPECT_EQ(*token, f[6]) << f[0] << " " << f[3] << " " << f[5];
    EXPECT_EQ(token->size(), 7u + 22u);
  }
}

TEST(Fleetcred, WindowsAndMethodCase) {
  base::Bytes key(32, 7);
  auto at = [&](const char* method, const char* path, int64_t unix) {
    return *Mint(key, method, path, base::Time::FromUnix(unix, 999999999));
  };
  EXPECT_EQ(at("GET", "/v1/fleet/doors", 600), at("GET", "/v1/fleet/doors", 899));
  EXPECT_NE(at("GET", "/v1/fleet/doors", 899), at("GET", "/v1/fleet/doors", 900));
  EXPECT_EQ(at("get", "/v1/fleet/doors", 600), at("GET", "/v1/fleet/doors", 700));
  EXPECT_NE(at("GET", "/v1/fleet/doors", 600), at("GET", "/v1/fleet/document", 600));
  EXPECT_NE(at("GET", "/v1/fleet/doors", 600), at("POST", "/v1/fleet/doors", 600));

  struct Case {
    int64_t unix;
    int64_t window;
  };
  for (const Case& c : {Case{0, 0}, Case{299, 0}, Case{300, 1}, Case{-1, 0}, Case{-300, -1}, Case{-301, -1},
                        Case{1767225600, 5890752}}) {
    EXPECT_EQ(WindowOf(base::Time::FromUnix(c.unix)), c.window) << c.unix;
  }
}

TEST(Fleetcred, RefusedKeys) {
  const std::string hex64 = std::string(63, 'a') + "F";
  struct Case {
    std::string text;
    const char* want;  // "" when the key parses
  };
  const Case cases[] = {
      {"", "fleetcred: no key"},
      {" \t\n", "fleetcred: no key"},
      {hex64, ""},
      // 64 characters, not all hex: tried as base64, which gives 48 bytes.
      {std::string(63, 'a') + "g", "fleetcred: a key must be 32 bytes as hex or base64"},
      {std::string(62, 'a'), "fleetcred: a key must be 32 bytes as hex or base64"},
      {base::Base64Std.Encode(std::string(31, 'k')), "fleetcred: a key must be 32 bytes as hex or base64"},
      {base::Base64Std.Encode(std::string(33, 'k')), "fleetcred: a key must be 32 bytes as hex or base64"},
      {"not base64 at all!!", "fleetcred: a key must be 32 bytes as hex or base64"},
  };
  for (const Case& c : cases) {
    auto key = ParseKey(c.text);
    if (*c.want == 0) {
      EXPECT_TRUE(key.has_value()) << c.text;
      continue;
    }
    ASSERT_FALSE(key.has_value()) << c.text;
    EXPECT_EQ(key.error().message(), c.want);
  }
  EXPECT_THAT(ParseKey("").error(), ErrIs(ErrNoKey));
  for (size_t n : {0u, 16u, 31u, 33u}) {
    base::Bytes key(n, 1);
    auto t = Mint(key, "GET", "/v1/fleet/doors", base::Time::FromUnix(600));
    ASSERT_FALSE(t.has_value());
    EXPECT_THAT(t.error(), ErrIs(ErrNoKey));
  }
}

TEST(Fleetcred, IsHex) {
  EXPECT_TRUE(IsHex("0123456789abcdefABCDEF"));
  EXPECT_TRUE(IsHex(""));
  EXPECT_FALSE(IsHex("0x12"));
  EXPECT_FALSE(IsHex("12 "));
}

}  // namespace
}  // namespace numir::fleetcred
