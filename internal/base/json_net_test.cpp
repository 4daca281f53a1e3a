#include "internal/base/json_net.h"

#include <gtest/gtest.h>

namespace numir::base::json {
namespace json_net_test {

struct Holder {
  IPAddr a;
  static auto JsonFields() { return std::tuple{Field("a", &Holder::a)}; }
};

TEST(JsonNet, AddressRoundTrips) {
  struct Case {
    std::string in;
    std::string out;  // "" when refused
  } cases[] = {
      {R"({"a":"192.0.2.1"})", R"({"a":"192.0.2.1"})"},
      {R"({"a":"2001:DB8::1"})", R"({"a":"2001:db8::1"})"},
      {R"({"a":"::ffff:192.0.2.1"})", R"({"a":"::ffff:192.0.2.1"})"},
      {R"({"a":""})", R"({"a":""})"},
      {R"({"a":null})", R"({"a":""})"},
      {R"({"a":"host.example"})", ""},
      {R"({"a":7})", ""},
  };
  for (const auto& c : cases) {
    auto h = Decode<Holder>(c.in);
    if (c.out.empty()) {
      EXPECT_FALSE(h) << c.in;
      continue;
    }
    ASSERT_TRUE(h) << c.in << ": " << h.error().message();
    auto text = Marshal(*h);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, c.out) << c.in;
  }
}

}  // namespace
}  // namespace numir::base::json
