// The installation against a real kernel: rtnetlink inside a namespace the test makes,
// results checked with the namespace's own ip(8), not with our reader.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/format.h"
#include "internal/base/testing.h"
#include "internal/iphelper/netns_testing.h"
#include "internal/windowsroute/install.h"

namespace install_host_test {
using namespace numir;
using namespace numir::windowsroute;
using ::testing::HasSubstr;
using ::testing::Not;

base::IPAddr A(std::string_view s) { return *base::ParseAddr(s); }
base::IPPrefix P(std::string_view s) { return *base::ParsePrefix(s); }

class InstallHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = ns_.Make();
    if (!why.empty()) GTEST_SKIP() << why;
    ip_ = std::make_unique<IPHelper>(ns_.api(), base::SystemClock());
    auto tun = ip_->LUIDByAlias("numir0");
    auto eth = ip_->LUIDByAlias("eth0");
    ASSERT_THAT(tun, base::testing::IsOk());
    ASSERT_THAT(eth, base::testing::IsOk());
    tun_ = *tun;
    eth_ = *eth;
    tun_index_ = *ip_->IndexByLUID(tun_);
    eth_index_ = *ip_->IndexByLUID(eth_);
  }

  iphelper::testing::Netns ns_;
  std::unique_ptr<IPHelper> ip_;
  uint64_t tun_ = 0, eth_ = 0;
  uint32_t tun_index_ = 0, eth_index_ = 0;
};

TEST_F(InstallHostTest, LUIDsCarryTheInterfaceType) {
  EXPECT_EQ(tun_ >> 48, 53u) << "TUN reports as a virtual adapter";
  EXPECT_EQ(eth_ >> 48, 6u);
  EXPECT_GT(tun_, uint64_t{1} << 53);
  EXPECT_EQ((tun_ >> 24) & 0xffffff, tun_index_);
  auto gone = ip_->IndexByLUID(tun_ + (uint64_t{1000} << 24));
  ASSERT_FALSE(gone);
  EXPECT_EQ(base::OSCode(gone.error()), 2);
  EXPECT_EQ(base::OSCode(ip_->LUIDByAlias("nothing").error()), 87);
}

TEST_F(InstallHostTest, ApplyAndRemoveAPlan) {
  Input in;
  in.TunnelLUID = tun_;
  in.TunnelIndex = tun_index_;
  in.Inner = {P("10.7.0.5/24")};
  in.Split.Mode = "full-tunnel";
  in.Split.Add = {*splitcore::ParsePrefix("0.0.0.0/1"), *splitcore::ParsePrefix("128.0.0.0/1")};
  in.Split.Direct = {*splitcore::ParsePrefix("10.0.0.0/8")};
  auto hop = ip_->BestHopTo(A("203.0.113.9"), tun_);
  ASSERT_THAT(hop, base::testing::IsOk());
  EXPECT_EQ(hop->String(), base::Sprintf("luid=%#x ifIndex=%d via 192.168.50.1", eth_, eth_index_));
  in.V4Hop = *hop;
  in.Pins = {A("203.0.113.9")};
  auto plan = Build(in);
  ASSERT_THAT(plan, base::testing::IsOk());

  auto [res, err] = ip_->Apply(Reconcile(*plan, Plan{}));
  ASSERT_THAT(err, base::testing::IsOk()) << res.String();
  EXPECT_EQ(res.AddedAddresses, 1);
  EXPECT_EQ(res.AddedRoutes, 3);
  std::string routes = ns_.Run("ip -4 route show");
  EXPECT_THAT(routes, HasSubstr("0.0.0.0/1 dev numir0 proto static scope link"));
  EXPECT_THAT(routes, HasSubstr("128.0.0.0/1 dev numir0 proto static scope link"));
  EXPECT_THAT(routes, HasSubstr("203.0.113.9 via 192.168.50.1 dev eth0 proto static"));
  EXPECT_THAT(ns_.Run("ip -4 addr show dev numir0"), HasSubstr("inet 10.7.0.5/32"));

  // Now the tunnel carries the best route: the pin's hop falls back to the default scan.
  auto again = ip_->BestHopTo(A("1.1.1.1"), tun_);
  ASSERT_THAT(again, base::testing::IsOk());
  EXPECT_EQ(again->LUID, eth_);
  auto installed = ip_->Installed(tun_);
  ASSERT_THAT(installed, base::testing::IsOk());
  ASSERT_EQ(installed->size(), 2u);
  EXPECT_EQ((*installed)[0].Key(), base::Sprintf("route/%#x/0.0.0.0/1/", tun_));

  // The same rows again: the kernel says they exist, and ours are overwritten in place.
  Diff d = Reconcile(*plan, Plan{});
  for (const auto& r : plan->Routes) d.NamedRoutes.insert(r.Key());
  d.AddRoutes[0].Metric = 7;
  auto [res2, err2] = ip_->Apply(d);
  ASSERT_THAT(err2, base::testing::IsOk());
  EXPECT_EQ(res2.ReplacedRoutes, 3);
  EXPECT_THAT(ns_.Run("ip -4 route show"), HasSubstr("0.0.0.0/1 dev numir0 proto static scope link metric 7"));

  auto [rm, rm_err] = ip_->Remove(*plan);
  ASSERT_THAT(rm_err, base::testing::IsOk());
  EXPECT_EQ(rm.RemovedRoutes, 3);
  EXPECT_EQ(rm.RemovedAddresses, 1);
  routes = ns_.Run("ip -4 route show");
  EXPECT_THAT(routes, Not(HasSubstr("numir0")));
  EXPECT_THAT(routes, Not(HasSubstr("203.0.113.9")));
  EXPECT_THAT(routes, HasSubstr("default via 192.168.50.1 dev eth0"));
  EXPECT_THAT(ns_.Run("ip -4 addr show dev numir0"), Not(HasSubstr("10.7.0.5")));
  auto [rm2, rm2_err] = ip_->Remove(*plan);
  ASSERT_THAT(rm2_err, base::testing::IsOk()) << "gone rows are skipped";
  EXPECT_EQ(rm2.RemovedRoutes + rm2.RemovedAddresses, 0);
}

TEST_F(InstallHostTest, KernelErrorsCarryWindowsCodes) {
  Route r{tun_, tun_index_, P("10.9.0.0/16"), {}, 0, "tunnel", {}};
  auto row = ip_->rowOf(r);
  EXPECT_EQ(ns_.api().CreateIpForwardEntry2(&row), 0u);
  EXPECT_EQ(ns_.api().CreateIpForwardEntry2(&row), 5010u);
  EXPECT_EQ(ns_.api().DeleteIpForwardEntry2(&row), 0u);
  EXPECT_EQ(ns_.api().DeleteIpForwardEntry2(&row), 1168u);
  Route nowhere = r;
  nowhere.LUID = tun_ + (uint64_t{999} << 24);
  auto bad = ip_->rowOf(nowhere);
  EXPECT_EQ(ns_.api().CreateIpForwardEntry2(&bad), 2u);
  Address a{tun_, tun_index_, P("10.7.0.5/32"), "inner"};
  ASSERT_THAT(ip_->addAddress(a), base::testing::IsOk());
  ASSERT_THAT(ip_->addAddress(a), base::testing::IsOk()) << "an address that exists is no failure";
  ASSERT_THAT(ip_->delAddress(a), base::testing::IsOk());
  auto again = ip_->delAddress(a);
  ASSERT_FALSE(again);
  EXPECT_TRUE(isGone(again.error())) << again.error().message();
}

// On the veth path IPv6 runs real duplicate address detection: the address is tentative
// first, and WaitPreferred waits for the kernel to clear the flag.
TEST_F(InstallHostTest, WaitPreferredFollowsDuplicateAddressDetection) {
  if (ns_.Run("cat /proc/sys/net/ipv6/conf/eth0/disable_ipv6").find('0') == std::string::npos) {
    GTEST_SKIP() << "IPv6 is disabled in the namespace";
  }
  Address a{eth_, eth_index_, P("fd00:50::2/128"), "inner"};
  ASSERT_THAT(ip_->addAddress(a), base::testing::IsOk());
  EXPECT_THAT(ns_.Run("ip -6 addr show dev eth0"), HasSubstr("fd00:50::2/128 scope global tentative"));
  auto ok = ip_->WaitPreferred(a, kPreferredLimit);
  ASSERT_THAT(ok, base::testing::IsOk());
  EXPECT_TRUE(*ok);
  EXPECT_THAT(ns_.Run("ip -6 addr show dev eth0"), HasSubstr("fd00:50::2/128 scope global \n"));
}

TEST_F(InstallHostTest, SetInterfaceMTU) {
  if (ns_.Run("cat /proc/sys/net/ipv6/conf/numir0/disable_ipv6") != "0\n") {
    GTEST_SKIP() << "IPv6 is disabled in the namespace";
  }
  auto [summary, err] = ip_->SetInterfaceMTU(tun_, 1400);
  ASSERT_THAT(err, base::testing::IsOk());
  EXPECT_EQ(summary, "IPv4 MTU 1400, IPv6 MTU 1400");
  EXPECT_THAT(ns_.Run("ip link show numir0"), HasSubstr("mtu 1400"));
  EXPECT_EQ(ns_.Run("cat /proc/sys/net/ipv6/conf/numir0/mtu"), "1400\n");
  ns_.Run("sysctl -qw net.ipv6.conf.numir0.disable_ipv6=1");
  auto [s2, e2] = ip_->SetInterfaceMTU(tun_, 0);
  ASSERT_THAT(e2, base::testing::IsOk());
  EXPECT_EQ(s2, "IPv4 MTU 1380, IPv6 not on the interface");
}

}  // namespace install_host_test
