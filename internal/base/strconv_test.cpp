#include "internal/base/strconv.h"

#include <gtest/gtest.h>

#include "internal/base/json.h"
#include "internal/base/json_secret.h"

namespace numir::base {
namespace strconv_test {

TEST(Atoi, ReferenceCases) {
  struct Case {
    std::string_view in;
    std::optional<int64_t> want;
  } cases[] = {
      {"0", 0},
      {"1280", 1280},
      {"+7", 7},
      {"-12", -12},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"--1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"0x10", std::nullopt},
      {"1.0", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(Atoi(c.in), c.want) << c.in;
}

TEST(Fields, SplitsAtUnicodeSpace) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(Fields(""), V{});
  EXPECT_EQ(Fields(" \t\n "), V{});
  EXPECT_EQ(Fields(" b  0x01\tx "), (V{"b", "0x01", "x"}));
  EXPECT_EQ(Fields("a\u00a0b\u2003c"), (V{"a", "b", "c"}));  // no-break and em space
  EXPECT_EQ(Fields("a\xff b"), (V{"a\xff", "b"}));         // an invalid byte is not space
}

TEST(TextWithoutInput, DropsTheQuotedByteOnly) {
  struct Case {
    std::string_view json, want;
  } cases[] = {
      {"{\"psk\":\"ab\x01\"}", "invalid character in string literal"},
      {R"({"psk":"a\qb"})", "invalid character in string escape code"},
      {R"({"psk":"a\'b"})", "invalid character in string escape code"},
      {R"({"psk": secret})", "invalid character looking for beginning of value"},
      {R"({"psk":"x"})", ""},
      {R"({"psk":"x")", "unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    auto r = json::Parse(c.json);
    if (c.want.empty()) {
      EXPECT_TRUE(r) << c.json;
      continue;
    }
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(json::TextWithoutInput(r.error()), c.want) << r.error().message();
  }
}

}  // namespace
}  // namespace numir::base
