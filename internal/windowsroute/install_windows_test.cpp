// The procedures bound from the system's iphlpapi.dll. Under Wine the forward table is
// real and route and address creation are not: their failures must still name the call and
// carry the system's code. The interface named here does not exist, so nothing is created
// on a real Windows either.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/testing.h"
#include "internal/windowsroute/install.h"

namespace install_windows_test {
using namespace numir;
using namespace numir::windowsroute;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr uint64_t kNoSuchTunnel = 0x35000fff000000ull;

TEST(SystemIPHelperTest, TablesAreReadAndFailuresCarryCodes) {
  IPHelper ip;
  auto installed = ip.Installed(kNoSuchTunnel);
  ASSERT_THAT(installed, base::testing::IsOk());
  EXPECT_TRUE(installed->empty());

  auto hop = ip.bestDefaultExcluding(false, kNoSuchTunnel);
  if (!hop) {
    EXPECT_EQ(hop.error().message(), "windowsroute: this machine has no IPv4 default route outside the NUMIR interface");
  } else {
    EXPECT_NE(hop->LUID, kNoSuchTunnel);
  }

  Diff d;
  d.AddAddresses = {Address{kNoSuchTunnel, 4095, *base::ParsePrefix("10.7.0.5/32"), "inner"}};
  auto [res, err] = ip.Apply(d);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.message(), StartsWith("windowsroute: CreateUnicastIpAddressEntry(10.7.0.5/32 on luid "));
  EXPECT_TRUE(base::OSCode(err).has_value()) << err.message();
  EXPECT_EQ(res.AddedAddresses, 0);

  Diff r;
  r.AddRoutes = {Route{kNoSuchTunnel, 4095, *base::ParsePrefix("10.9.0.0/16"), {}, 0, "tunnel", {}}};
  auto [res2, err2] = ip.Apply(r);
  ASSERT_TRUE(err2);
  EXPECT_THAT(err2.message(), HasSubstr("CreateIpForwardEntry2(10.9.0.0/16 via on-link on luid 0x35000fff000000"));
  EXPECT_TRUE(base::OSCode(err2).has_value());
  EXPECT_EQ(res2.AddedRoutes, 0);
}

}  // namespace install_windows_test
