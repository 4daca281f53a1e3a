#include "internal/diagjournal/build.h"

#include "internal/base/testing.h"
#include "internal/diagjournal/scan.h"

namespace numir::diagjournal {
namespace build_test {

TEST(BuildInfo, SanitizeRevision) {
  struct Case {
    std::string in;
    Revision want;
  } cases[] = {
      {"0123456789ABCDEF-dirty", {"01234567", true}},
      {"  0123456789abcdef+dirty\n", {"01234567", true}},
      {"01234567", {"01234567", false}},
      {std::string(40, 'a'), {"aaaaaaaa", false}},
      {"0123456", {}},
      {std::string(41, 'a'), {}},
      {"v2.0.8", {}},
      {"01234567-clean", {}},
      {"01234567 dirty", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(SanitizeRevision(c.in), c.want) << c.in;
}

TEST(BuildInfo, SanitizeBuildFieldByField) {
  BuildInfo in;
  in.read_from = "C:\\Users\\ivan\\build";
  in.platform = "Windows";
  in.package_name = "com.numirvpn.app.debug";
  in.build_type = "release";
  in.build_channel = "store";
  in.debuggable = false;
  in.production = true;
  in.app_version = "2.0.8";
  in.build_number = 1'000'000'000;
  in.app_revision = "tag-v2";
  in.app_dirty = true;
  in.core_version = "1.4";
  in.core_revision = "DEADBEEF00-dirty";
  in.core_channel = "core";
  in.stamped = true;
  in.transport_generations = {0, 3, 10, 2, 5, 7, 9};
  in.carriers = {"web", "dead", "abcd", "Xray", "a", "awg", "host.example.com"};
  in.capabilities = {"xray.v1", "xray.v123", "Xray.v1", "ntls.tunnel.v2", "a.v1"};
  in.xray_declared = false;
  in.xray_core = "v1.8.24-custom";
  const BuildInfo copy = in;
  BuildInfo out = SanitizeBuild(in);
  EXPECT_EQ(in, copy) << "the input is left alone";
  EXPECT_EQ(out.read_from, "running_build");
  EXPECT_EQ(out.platform, "");
  EXPECT_EQ(out.app_revision, "");
  EXPECT_FALSE(out.app_dirty) << "a refused revision clears its dirty flag";
  EXPECT_EQ(out.core_revision, "deadbeef");
  EXPECT_TRUE(out.core_dirty);
  EXPECT_EQ(out.build_number, 1'000'000'000);
  EXPECT_EQ(out.transport_generations, (std::vector<int64_t>{3, 2, 5, 7}));
  EXPECT_EQ(out.carriers, (std::vector<std::string>{"web", "dead", "awg"}));
  EXPECT_EQ(out.capabilities, (std::vector<std::string>{"xray.v1", "ntls.tunnel.v2"}));
  EXPECT_TRUE(out.xray_declared);
  EXPECT_EQ(out.xray_core, "1.8.24");
  ASSERT_TRUE(out.production);
  EXPECT_FALSE(*out.production) << "a debug package is never production";
  EXPECT_EQ(*json::Marshal(out),
            R"({"readFrom":"running_build","packageName":"com.numirvpn.app.debug","buildType":"release","buildChannel":"store","debuggable":false,"production":false,"appVersion":"2.0.8","buildNumber":1000000000,"coreVersion":"1.4","coreRevision":"deadbeef","coreDirty":true,"coreChannel":"core","stamped":true,"transportGenerations":[3,2,5,7],"carriers":["web","dead","awg"],"capabilities":["xray.v1","ntls.tunnel.v2"],"xrayDeclared":true,"xrayCore":"1.8.24"})");
  EXPECT_TRUE(ScanJSON(*json::Marshal(out)).empty());

  BuildInfo store;
  store.package_name = "com.numirvpn.app";
  store.build_type = "release";
  store.build_channel = "store";
  store.debuggable = false;
  EXPECT_EQ(SanitizeBuild(store).production, std::optional<bool>(true));
  store.debuggable.reset();
  EXPECT_FALSE(SanitizeBuild(store).production);
  for (int64_t n : {int64_t{0}, int64_t{1'000'000'001}}) {
    store.build_number = n;
    EXPECT_EQ(SanitizeBuild(store).build_number, 0);
  }
  EXPECT_EQ(*json::Marshal(SanitizeBuild(BuildInfo{})),
            R"({"readFrom":"running_build","stamped":false,"carriers":[],"capabilities":[],"xrayDeclared":false})");
}

}  // namespace
}  // namespace numir::diagjournal
