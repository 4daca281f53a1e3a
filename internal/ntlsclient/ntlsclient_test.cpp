#include "internal/ntlsclient/ntlsclient.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/format.h"
#include "internal/base/testing.h"
#include "internal/nhello/nhello.h"

namespace numir::ntlsclient {
namespace ntlsclient_test {

using base::testing::ErrIs;
using base::testing::IsOk;

const char* kPsk = "5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a";
const char* kPin = "0101010101010101010101010101010101010101010101010101010101010101";

TEST(HelloForTest, Names) {
  // The names come from the hello table of this build, sorted.
  auto names = nhello::Names();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(Fingerprints(), names);
  ASSERT_THAT(names, ::testing::Contains("chrome_2609"));
  struct Case {
    std::string in, want;
  } ok[] = {{"", "chrome_2609"}, {"chrome_2609", "chrome_2609"}, {names.front(), names.front()}};
  for (const auto& c : ok) {
    auto got = helloFor(c.in);
    ASSERT_THAT(got, IsOk()) << c.in;
    EXPECT_EQ(*got, c.want);
  }
  auto bad = helloFor("opera");
  ASSERT_THAT(bad, ErrIs(ErrUnknownFingerprint));
  std::string list;
  for (const auto& n : names) list += (list.empty() ? "" : " ") + n;
  EXPECT_EQ(bad.error().message(),
            "ntlsclient: unknown ClientHello fingerprint: \"opera\"; this build offers [" + list + "]");
}

TEST(QuietMsTest, ZeroTimeIsMinusOne) {
  base::Time now = base::Time::FromUnix(1767225600);
  EXPECT_EQ(quietMs(base::Time(), now), -1);
  EXPECT_EQ(quietMs(now, now), 0);
  EXPECT_EQ(quietMs(now.Add(-1500 * base::Millisecond), now), 1500);
}

TEST(StatusTest, MissingCarrier) {
  Shim none;
  EXPECT_EQ(none.StatusJSON(),
            R"({"running":false,"up":false,"state":"","sessions":0,"reconnects":0,"framesOut":0,"framesIn":0,)"
            R"("quietMs":0,"uptimeMs":0,"endpoints":0})");
  EXPECT_FALSE(none.Up());
  EXPECT_FALSE(none.Proven());
  EXPECT_EQ(none.LocalAddr(), "");
  EXPECT_EQ(none.FirstPassReport(), "");
  EXPECT_THAT(none.Close(), IsOk());
}

ntls::Config Payload(std::string extra = "") {
  auto c = ntls::Parse(base::Sprintf(
      R"({"version":2,"endpoints":[{"addr":"127.0.0.1","port":9,"certSha256":%q}],"psk":%q%s})", kPin, kPsk, extra));
  EXPECT_THAT(c, IsOk());
  return c ? *c : ntls::Config{};
}

TEST(StartTest, Refusals) {
  EXPECT_THAT(Start(nullptr, "", {}, {}, {}, {}, {}), ErrIs(ErrNoConfig));
  ntls::Config bad = Payload();
  bad.Version = 7;
  EXPECT_THAT(Start(&bad, "", {}, {}, {}, {}, {}), ErrIs(ntls::ErrUnsupportedVersion));
  ntls::Config c = Payload();
  EXPECT_THAT(Start(&c, "127.0.0.1:99999", {}, {}, {}, {}, {}), ::testing::Not(IsOk()));
}

TEST(StartTest, StatusBeforeFirstSession) {
  ntls::Config c = Payload(R"(,"profileId":"p1")");
  // A dialler that never connects keeps the carrier before its first session.
  relay::DialFunc never = [](const base::Context&, std::string_view, std::string_view) -> base::Result<base::Conn> {
    return base::Fail(base::NewError("connect: connection refused"));
  };
  auto s = Start(&c, "", never, {}, {}, {}, {});
  ASSERT_THAT(s, IsOk());
  EXPECT_THAT((*s)->LocalAddr(), ::testing::StartsWith("127.0.0.1:"));
  std::string j = (*s)->StatusJSON();
  EXPECT_THAT(j, ::testing::HasSubstr(R"("running":true)"));
  EXPECT_THAT(j, ::testing::HasSubstr(R"("profileId":"p1")"));
  EXPECT_THAT(j, ::testing::HasSubstr(R"("fingerprint":"chrome_2609")"));
  EXPECT_THAT(j, ::testing::HasSubstr(R"("quietMs":-1)"));
  EXPECT_THAT(j, ::testing::HasSubstr(R"("endpoints":1)"));
  EXPECT_THAT((*s)->Close(), IsOk());
  EXPECT_THAT((*s)->Close(), IsOk());
}

}  // namespace
}  // namespace numir::ntlsclient
