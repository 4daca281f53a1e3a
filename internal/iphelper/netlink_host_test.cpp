// The rtnetlink binding in a namespace the test makes, asked before anything else.
#include <gtest/gtest.h>

#include "internal/base/net.h"
#include "internal/iphelper/netns_testing.h"

namespace numir::iphelper {
namespace netlink_host_test {

// A route dump names each row's interface by LUID, which reads the links: the first table
// read of a fresh binding must not wait on its own request.
TEST(NetlinkHostTest, TheFirstRouteReadResolvesInterfaces) {
  testing::Netns ns;
  if (auto why = ns.Make(); !why.empty()) GTEST_SKIP() << why;
  for (int fresh = 0; fresh < 2; ++fresh) {
    SCOPED_TRACE(fresh == 0 ? "route table" : "best route");
    auto api = OpenNamespace(ns.name());
    ASSERT_TRUE(api.has_value()) << api.error().message();
    std::vector<MibIpForwardRow2> rows;
    if (fresh == 0) {
      ASSERT_EQ((*api)->GetIpForwardTable2(kAfInet, &rows), 0u);
    } else {
      SockaddrInet dest = SockaddrOf(*base::ParseAddr("198.51.100.1"));
      MibIpForwardRow2 best;
      ASSERT_EQ((*api)->GetBestRoute2(nullptr, 0, nullptr, &dest, 0, &best, nullptr), 0u);
      rows.push_back(best);
    }
    uint64_t eth0 = 0;
    ASSERT_EQ((*api)->ConvertInterfaceAliasToLuid(u"eth0", &eth0), 0u);
    bool found = false;
    // The best route reads back as the destination's own prefix.
    for (const auto& r : rows) found |= (fresh == 1 || r.DestinationPrefix.PrefixLength == 0) && r.InterfaceLuid == eth0;
    EXPECT_TRUE(found) << "the default route through eth0, with its interface's LUID";
  }
}

}  // namespace netlink_host_test
}  // namespace numir::iphelper
