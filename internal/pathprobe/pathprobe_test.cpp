#include "internal/pathprobe/pathprobe.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/testing.h"

namespace numir::pathprobe {
namespace pathprobe_test {

using base::testing::ErrIs;
using base::testing::IsOk;

const std::string kPsk = "WlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlo=";  // 32 bytes of 'Z'
const std::string kHex = std::string(64, 'a');

base::json::Raw R(std::string s) { return base::json::Raw{std::move(s)}; }

TEST(ParamsTest, Table) {
  struct Case {
    const char* name;
    std::string in;
    std::string wantErr;  // empty: accepted
  } cases[] = {
      {"minimal", R"({"serverName":"n.example","prefix":"/p","psk":")" + kPsk + R"(","certSha256":")" + kHex + "\"}", ""},
      {"psk with blanks and upper-case pin", R"({"serverName":"n","prefix":"/p","psk":"  )" + kPsk +
                                                 R"( ","spkiSha256":" )" + std::string(64, 'F') + " \"}",
       ""},
      {"empty server name passes", R"({"serverName":"","prefix":"/p","psk":")" + kPsk + "\"}", ""},
      {"empty", "", "web params: no params"},
      {"unknown key", R"({"serverName":"n","prefix":"/p","psk":")" + kPsk + R"(","extra":1})",
       "web params: json: unknown field \"extra\""},
      {"second object", R"({"serverName":"n","prefix":"/p","psk":")" + kPsk + R"("} {})", "web params: trailing data"},
      {"stray brace", R"({"serverName":"n","prefix":"/p","psk":")" + kPsk + R"("}})", "web params: trailing data"},
      {"short psk", R"({"serverName":"n","prefix":"/p","psk":"AAAA"})", "web psk: key is 3 bytes, want 32"},
      {"blank pin", R"({"serverName":"n","prefix":"/p","psk":")" + kPsk + R"(","certSha256":"   "})",
       "web cert pin: pin is 0 bytes, want 32"},
      {"short spki pin", R"({"serverName":"n","prefix":"/p","psk":")" + kPsk + R"(","spkiSha256":"abcd"})",
       "web spki pin: pin is 2 bytes, want 32"},
  };
  webAdapter a;
  for (const auto& c : cases) {
    auto st = a.Validate(R(c.in));
    if (c.wantErr.empty()) {
      EXPECT_THAT(st, IsOk()) << c.name;
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().message(), c.wantErr) << c.name;
    }
  }
  EXPECT_THAT(a.Validate(R("")), ErrIs(carrier::ErrNoParams));
}

TEST(AdapterTest, RegisteredAsWeb) {
  webAdapter a;
  EXPECT_EQ(a.Family(), "web");
  EXPECT_EQ(a.L4(), "tcp");
  Register();
  Register();  // once per process, however often called
  auto found = carrier::Lookup("web");
  ASSERT_THAT(found, IsOk());
  EXPECT_EQ((*found)->Family(), "web");
}

TEST(AdapterTest, StartRefusesEmptyServerName) {
  webAdapter a;
  carrier::Spec s;
  s.Endpoint = "127.0.0.1:9";
  s.Params = R(R"({"serverName":"","prefix":"/p","psk":")" + kPsk + R"(","certSha256":")" + kHex + "\"}");
  auto c = a.Start(base::Background(), s);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "webclient: no server name");
}

}  // namespace
}  // namespace numir::pathprobe
