// Links what the service program links and nothing else: what it registers at start is what
// the program offers.
#include "cmd/numir-windows-service/carriers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/testing.h"
#include "internal/carrier/carrier.h"
#include "internal/routecheck/routecheck.h"

namespace numir::service {
namespace carriers_test {

using base::testing::IsOk;

TEST(RegisterCarriers, EveryFamilyOfTheBuild) {
  EXPECT_THAT(carrier::Families(), ::testing::IsEmpty()) << "a family registered itself before the call";
  ASSERT_THAT(RegisterCarriers(), IsOk()) << "the proxy engine's self check fails in this build";
  EXPECT_THAT(RegisterCarriers(), IsOk()) << "a second call registered again or changed its verdict";
  EXPECT_EQ(carrier::Families(), (std::vector<std::string>{"vision", "web", "xhttp"}));
  for (const char* family : {"vision", "web", "xhttp"}) {
    SCOPED_TRACE(family);
    auto a = carrier::Lookup(family);
    ASSERT_THAT(a, IsOk());
    EXPECT_EQ((*a)->Family(), family);
    EXPECT_EQ((*a)->L4(), "tcp");
  }
  EXPECT_EQ(carrier::UpstreamOf("web"), "");
  EXPECT_NE(carrier::UpstreamOf("vision"), "");
  EXPECT_EQ(carrier::UpstreamOf("xhttp"), carrier::UpstreamOf("vision"));
}

// The route checks the service runs (the place return's) find a method for every family.
TEST(RegisterCarriers, EveryRouteCheckMethod) {
  ASSERT_THAT(RegisterCarriers(), IsOk());
  routecheck::Env env;
  env.LightOnly = false;
  for (const char* family : {"awg", "ntls", "xray-vision", "xray-xhttp"}) {
    SCOPED_TRACE(family);
    auto m = routecheck::lookup(family);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->Family(), family);
    EXPECT_NE(routecheck::CanCheck(routecheck::Rung{"door", "key", family, "{}"}, env).why, "no-method");
  }
}

}  // namespace carriers_test
}  // namespace numir::service
