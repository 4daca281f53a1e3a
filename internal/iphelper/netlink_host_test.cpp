// The rtnetlink binding in a namespace the test makes, asked before anything else.
#include <gtest/gtest.h>

#include <optional>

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

// A row lookup answers from a cache fed by the kernel's announcements: changes made behind the
// binding's back (another program, an address or a link that goes and takes its routes with
// it) must show in the next lookup as they would in a fresh table read.
TEST(NetlinkHostTest, RowLookupsFollowChangesMadeElsewhere) {
  testing::Netns ns;
  if (auto why = ns.Make(); !why.empty()) GTEST_SKIP() << why;
  auto api = OpenNamespace(ns.name());
  ASSERT_TRUE(api.has_value()) << api.error().message();
  uint64_t eth0 = 0;
  ASSERT_EQ((*api)->ConvertInterfaceAliasToLuid(u"eth0", &eth0), 0u);
  auto row = [&](const char* dest, uint8_t len) {
    MibIpForwardRow2 r;
    DefaultForwardRow(&r);
    r.InterfaceLuid = eth0;
    r.DestinationPrefix.Prefix = SockaddrOf(*base::ParseAddr(dest));
    r.DestinationPrefix.PrefixLength = len;
    r.NextHop = SockaddrOf(*base::ParseAddr("192.168.50.1"));
    r.Metric = 7;
    return r;
  };
  auto held = [&](const char* dest, uint8_t len) -> std::optional<uint32_t> {
    MibIpForwardRow2 r = row(dest, len);
    if ((*api)->GetIpForwardEntry2(&r) != 0) return std::nullopt;
    return r.Metric;
  };
  // Ours: created, found, refused a second time, gone once deleted.
  MibIpForwardRow2 mine = row("198.51.100.0", 24);
  ASSERT_EQ((*api)->CreateIpForwardEntry2(&mine), 0u);
  EXPECT_EQ(held("198.51.100.0", 24), 7u);
  EXPECT_EQ((*api)->CreateIpForwardEntry2(&mine), kErrorObjectAlreadyExists);
  struct Step {
    const char* what;
    std::string cmd;
    const char* dest;
    uint8_t len;
    std::optional<uint32_t> want;
  };
  for (const Step& st : {
           Step{"another program adds a row", "ip route add 203.0.113.0/24 via 192.168.50.1 dev eth0 metric 40",
                "203.0.113.0", 24, 40u},
           Step{"and changes its metric",
                "sh -c 'ip route del 203.0.113.0/24 via 192.168.50.1 dev eth0 metric 40 && ip route add "
                "203.0.113.0/24 via 192.168.50.1 dev eth0 metric 41'",
                "203.0.113.0", 24, 41u},
           Step{"and deletes it", "ip route del 203.0.113.0/24 via 192.168.50.1 dev eth0 metric 41", "203.0.113.0", 24,
                std::nullopt},
           Step{"the next hop's subnet goes, and every row through it", "ip addr del 192.168.50.2/24 dev eth0",
                "198.51.100.0", 24, std::nullopt},
       }) {
    SCOPED_TRACE(st.what);
    ASSERT_EQ(testing::Sh(ns.Exec(st.cmd)).second, true) << st.cmd;
    EXPECT_EQ(held(st.dest, st.len), st.want);
  }
  // Deleted behind our back: our own delete finds nothing to delete.
  EXPECT_EQ((*api)->DeleteIpForwardEntry2(&mine), kErrorNotFound);
  // An interface that goes takes new rows with it: they are refused, not sent to the kernel.
  uint64_t tun = 0;
  ASSERT_EQ((*api)->ConvertInterfaceAliasToLuid(u"numir0", &tun), 0u);
  MibIpForwardRow2 on_tun;
  DefaultForwardRow(&on_tun);
  on_tun.InterfaceLuid = tun;
  on_tun.DestinationPrefix.Prefix = SockaddrOf(*base::ParseAddr("10.77.0.0"));
  on_tun.DestinationPrefix.PrefixLength = 16;
  ASSERT_EQ((*api)->CreateIpForwardEntry2(&on_tun), 0u);
  ASSERT_TRUE(testing::Sh(ns.Exec("ip link del numir0")).second);
  on_tun.DestinationPrefix.PrefixLength = 17;
  EXPECT_EQ((*api)->CreateIpForwardEntry2(&on_tun), kErrorFileNotFound);
}

}  // namespace netlink_host_test
}  // namespace numir::iphelper
