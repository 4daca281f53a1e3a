#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/json.h"
#include "mobile/internal.h"
#include "mobile/stamp.h"

namespace numir::mobile {
namespace docs_test {

TEST(Provenance, TheRecordsMembersInOrderWithTheBuildsStamps) {
  std::string text = ProvenanceJSON();
  auto v = base::json::Parse(text);
  ASSERT_TRUE(v) << text;
  std::vector<std::string> keys;
  for (const auto& m : v->members()) keys.push_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"appVersion", "coreRevision", "coreTreeHash", "coreBuiltAt",
                                            "buildChannel", "stamped", "transportGenerations", "pathsAccept",
                                            "helloProfiles", "defaultHello", "camoSchema", "fleetCredential",
                                            "pathsAuthoritySources", "carriers", "capabilities"}));
  EXPECT_EQ(v->Find("appVersion")->text(), NUMIR_VERSION);
  EXPECT_EQ(v->Find("coreRevision")->text(), std::string(stamp::CoreRevision()));
  EXPECT_EQ(v->Find("buildChannel")->text(), std::string(stamp::BuildChannel()));
  // A development build names no revision and so is not stamped.
  EXPECT_EQ(v->Find("stamped")->boolean(), !stamp::CoreRevision().empty());
  EXPECT_THAT(text, ::testing::HasSubstr(R"("transportGenerations":[1,2],)"
                                         R"("pathsAccept":["numir.paths/2","numir.paths/2+ingress-rollout"],)"
                                         R"("helloProfiles":["chrome","chrome_2609","edge","firefox","ios","safari"],)"
                                         R"("defaultHello":"chrome_2609","camoSchema":"numir.camo/2026.09-ncf1",)"));
  EXPECT_THAT(text, ::testing::HasSubstr(R"("pathsAuthoritySources":["build","doorset","carried"],"carriers":[],)"));
  EXPECT_EQ(transportGenerations(), (std::vector<int64_t>{1, 2}));
}

TEST(Notices, WithoutAClientTheNoticeErrorAnswers) {
  EXPECT_EQ(NoticeIfNewerJSONOf(nullptr, "etag", 0), R"({"error":"notice: no client","status":"error"})");
}

}  // namespace docs_test
}  // namespace numir::mobile
