#include "internal/webclient/webclient.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/testing.h"

namespace numir::webclient {
namespace webclient_test {

TEST(StartTest, RefusalsInCheckOrder) {
  Options good;
  good.Endpoint = "127.0.0.1:9";
  good.ServerName = "n.example";
  good.Prefix = "/p";
  good.PSK = base::Bytes(32, 1);
  good.CertSHA256 = base::Bytes(32, 2);
  struct Case {
    const char* name;
    std::function<void(Options&)> edit;
    std::string want;
  } cases[] = {
      // Each row also breaks every later check, so only the order can pick the text.
      {"fingerprint", [](Options& o) { o.Fingerprint = "netscape"; o.PSK.clear(); o.Prefix.clear(); },
       "webclient: unknown fingerprint \"netscape\"; this build offers ["},
      {"psk", [](Options& o) { o.PSK.resize(31); o.CertSHA256.clear(); o.Prefix.clear(); },
       "webclient: psk must be 32 bytes"},
      {"no pin", [](Options& o) { o.CertSHA256.clear(); o.Prefix.clear(); o.ServerName.clear(); },
       "webclient: no pin and no chain validation: the node would be unauthenticated"},
      {"prefix", [](Options& o) { o.Prefix.clear(); o.ServerName.clear(); }, "webclient: no path prefix"},
      {"server name", [](Options& o) { o.ServerName.clear(); }, "webclient: no server name"},
  };
  for (const auto& c : cases) {
    Options o = good;
    c.edit(o);
    auto s = Start(base::Background(), o);
    ASSERT_FALSE(s) << c.name;
    EXPECT_THAT(s.error().message(), ::testing::StartsWith(c.want)) << c.name;
  }
  // Chain validation alone is enough to start (the pins are then optional).
  Options chain = good;
  chain.CertSHA256.clear();
  chain.VerifyChain = true;
  chain.Endpoint = "127.0.0.1:1";
  auto s = Start(base::Background(), chain);
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().message(), ::testing::Not(::testing::StartsWith("webclient: no pin")));
}

TEST(ChunkSizeTest, Lines) {
  struct Case {
    std::string_view line;
    std::optional<int64_t> want;
  } cases[] = {
      {"1a", 26}, {"1A", 26}, {"0", 0}, {"  ff\t", 255}, {"10;name=value", 16}, {"10 ; ext", 16},
      {"7fffffffffffffff", INT64_MAX},
      {"", std::nullopt}, {";ext", std::nullopt}, {"0x10", std::nullopt}, {"-1", std::nullopt},
      {"-0", std::nullopt}, {"+5", std::nullopt}, {"1 2", std::nullopt}, {"zz", std::nullopt},
      {"8000000000000000", std::nullopt}, {"fffffffffffffffff", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseChunkSize(c.line), c.want) << '"' << c.line << '"';
}

}  // namespace
}  // namespace numir::webclient
