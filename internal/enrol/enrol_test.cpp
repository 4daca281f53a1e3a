#include "internal/enrol/enrol.h"

#include <gtest/gtest.h>

namespace numir::enrol {
namespace enrol_test {

TEST(ClientIDFor, DerivesFromTheTrimmedKeyText) {
  struct Case {
    std::string key, want;
  } cases[] = {
      {"abc", "c_2PFFP5E7RE6HGGK0"},
      {"  abc  ", "c_2PFFP5E7RE6HGGK0"},
      {"abc\n", "c_2PFFP5E7RE6HGGK0"},
      {"\t\r\nabc\v\f ", "c_2PFFP5E7RE6HGGK0"},
  };
  for (const auto& c : cases) EXPECT_EQ(ClientIDFor(c.key), c.want) << c.key;
}

TEST(ClientIDFor, HashesTheTextNotTheDecodedKey) {
  // Same 32 key bytes, different texts: one with the padding character, one without.
  const std::string padded = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";
  const std::string unpadded = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo";
  EXPECT_NE(ClientIDFor(padded), ClientIDFor(unpadded));
  EXPECT_NE(ClientIDFor(padded), ClientIDFor("11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURp="));
}

TEST(ClientIDFor, AlwaysEighteenCharactersOfTheAlphabet) {
  const std::string alphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  std::string key = "seed";
  for (int i = 0; i < 200; ++i) {
    key += static_cast<char>('A' + i % 26);
    std::string id = ClientIDFor(key);
    ASSERT_EQ(id.size(), 18u) << id;
    ASSERT_EQ(id.substr(0, 2), "c_");
    for (char ch : id.substr(2)) ASSERT_NE(alphabet.find(ch), std::string::npos) << id;
  }
}

}  // namespace
}  // namespace numir::enrol

namespace numir::enrol {
namespace enrol_test {

TEST(Response, ReadsTheMembersTheDeviceUses) {
  auto r = base::json::Decode<Response>(
      R"({"clientId":"c_2PFFP5E7RE6HGGK0","nodeId":"n-7","addresses":["10.8.0.2/32","fd00::2/128"],)"
      R"("alreadyEnrolled":true,"peerAdmitted":true,"peerReadyAfterSeconds":15,"unknown":{"a":1}})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->ClientID, "c_2PFFP5E7RE6HGGK0");
  EXPECT_EQ(r->NodeID, "n-7");
  EXPECT_EQ(r->Addresses, (std::vector<std::string>{"10.8.0.2/32", "fd00::2/128"}));
  EXPECT_TRUE(r->AlreadyEnrolled);
  EXPECT_TRUE(r->PeerAdmitted);
  EXPECT_EQ(r->PeerReadyAfterSeconds, 15);

  auto minimal = base::json::Decode<Response>(R"({"clientId":"c_X"})");
  ASSERT_TRUE(minimal);
  EXPECT_FALSE(minimal->PeerAdmitted);
  EXPECT_TRUE(minimal->Addresses.empty());
}

}  // namespace
}  // namespace numir::enrol
