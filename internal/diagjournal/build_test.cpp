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
  in.ReadFrom = "C:\\Users\\ivan\\build";
  in.Platform = "Windows";
  in.PackageName = "com.numirvpn.app.debug";
  in.BuildType = "release";
  in.BuildChannel = "store";
  in.Debuggable = false;
  in.Production = true;
  in.AppVersion = "2.0.8";
  in.BuildNumber = 1'000'000'000;
  in.AppRevision = "tag-v2";
  in.AppDirty = true;
  in.CoreVersion = "1.4";
  in.CoreRevision = "DEADBEEF00-dirty";
  in.CoreChannel = "core";
  in.Stamped = true;
  in.TransportGenerations = {0, 3, 10, 2, 5, 7, 9};
  in.Carriers = {"web", "dead", "abcd", "Xray", "a", "awg", "host.example.com"};
  in.Capabilities = {"xray.v1", "xray.v123", "Xray.v1", "ntls.tunnel.v2", "a.v1"};
  in.XrayDeclared = false;
  in.XrayCore = "v1.8.24-custom";
  const BuildInfo copy = in;
  BuildInfo out = SanitizeBuild(in);
  EXPECT_EQ(in, copy) << "the input is left alone";
  EXPECT_EQ(out.ReadFrom, "running_build");
  EXPECT_EQ(out.Platform, "");
  EXPECT_EQ(out.AppRevision, "");
  EXPECT_FALSE(out.AppDirty) << "a refused revision clears its dirty flag";
  EXPECT_EQ(out.CoreRevision, "deadbeef");
  EXPECT_TRUE(out.CoreDirty);
  EXPECT_EQ(out.BuildNumber, 1'000'000'000);
  EXPECT_EQ(out.TransportGenerations, (std::vector<int64_t>{3, 2, 5, 7}));
  EXPECT_EQ(out.Carriers, (std::vector<std::string>{"web", "dead", "awg"}));
  EXPECT_EQ(out.Capabilities, (std::vector<std::string>{"xray.v1", "ntls.tunnel.v2"}));
  EXPECT_TRUE(out.XrayDeclared);
  EXPECT_EQ(out.XrayCore, "1.8.24");
  ASSERT_TRUE(out.Production);
  EXPECT_FALSE(*out.Production) << "a debug package is never production";
  EXPECT_EQ(*json::Marshal(out),
            R"({"readFrom":"running_build","packageName":"com.numirvpn.app.debug","buildType":"release","buildChannel":"store","debuggable":false,"production":false,"appVersion":"2.0.8","buildNumber":1000000000,"coreVersion":"1.4","coreRevision":"deadbeef","coreDirty":true,"coreChannel":"core","stamped":true,"transportGenerations":[3,2,5,7],"carriers":["web","dead","awg"],"capabilities":["xray.v1","ntls.tunnel.v2"],"xrayDeclared":true,"xrayCore":"1.8.24"})");
  EXPECT_TRUE(ScanJSON(*json::Marshal(out)).empty());

  BuildInfo store;
  store.PackageName = "com.numirvpn.app";
  store.BuildType = "release";
  store.BuildChannel = "store";
  store.Debuggable = false;
  EXPECT_EQ(SanitizeBuild(store).Production, std::optional<bool>(true));
  store.Debuggable.reset();
  EXPECT_FALSE(SanitizeBuild(store).Production);
  for (int64_t n : {int64_t{0}, int64_t{1'000'000'001}}) {
    store.BuildNumber = n;
    EXPECT_EQ(SanitizeBuild(store).BuildNumber, 0);
  }
  EXPECT_EQ(*json::Marshal(SanitizeBuild(BuildInfo{})),
            R"({"readFrom":"running_build","stamped":false,"carriers":[],"capabilities":[],"xrayDeclared":false})");
}

}  // namespace
}  // namespace numir::diagjournal
