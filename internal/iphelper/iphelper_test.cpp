#include "internal/iphelper/iphelper.h"

#include <gtest/gtest.h>

namespace iphelper_test {
using namespace numir;
using namespace numir::iphelper;

TEST(SockaddrTest, FamiliesAndBytes) {
  struct Case {
    const char* addr;
    uint16_t family;
    std::string back;
  };
  for (const Case& c : {Case{"192.0.2.7", kAfInet, "192.0.2.7"}, Case{"2001:db8::1", kAfInet6, "2001:db8::1"},
                        Case{"::ffff:192.0.2.7", kAfInet6, "::ffff:192.0.2.7"},
                        Case{"fe80::1%eth0", kAfInet6, "fe80::1"}}) {
    auto a = *base::ParseAddr(c.addr);
    SockaddrInet s = SockaddrOf(a);
    EXPECT_EQ(s.si_family, c.family) << c.addr;
    EXPECT_EQ(s.port, 0) << c.addr;
    EXPECT_EQ(AddrOf(s).String(), c.back) << c.addr << ": the scope is not carried";
  }
  SockaddrInet v4 = SockaddrOf(*base::ParseAddr("10.1.2.3"));
  EXPECT_EQ(v4.u.v4.addr[0], 10);
  EXPECT_EQ(v4.u.v4.addr[3], 3) << "network order";
  EXPECT_EQ(SockaddrOf(base::IPAddr()).si_family, 0);
  SockaddrInet other;
  other.si_family = 17;
  EXPECT_FALSE(AddrOf(other).IsValid());
}

TEST(WinErrorTest, CarriesTheCode) {
  for (uint32_t c : {2u, 87u, 1168u, 5010u}) {
    base::Error e = WinError(c);
    EXPECT_EQ(base::OSCode(e), static_cast<int64_t>(c));
    EXPECT_FALSE(e.message().empty());
  }
}

}  // namespace iphelper_test
