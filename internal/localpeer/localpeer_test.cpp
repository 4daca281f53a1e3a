#include "internal/localpeer/localpeer.h"

#include <gtest/gtest.h>

namespace numir::localpeer {
namespace localpeer_test {

base::AddrPort AP(const char* s) { return *base::ParseAddrPort(s); }

TEST(AcceptTest, Table) {
  struct Case {
    const char* name;
    const char* src;
    bool has_fn;
    uint16_t port;
    bool want;
  } cases[] = {
      {"no port function accepts anything", "192.0.2.7:9", false, 0, true},
      {"port 0 refuses loopback", "127.0.0.1:5000", true, 0, false},
      {"engine port on loopback", "127.0.0.1:5000", true, 5000, true},
      {"engine port on other loopback address", "127.8.9.1:5000", true, 5000, true},
      {"engine port on ::1", "[::1]:5000", true, 5000, true},
      {"engine port on mapped loopback", "[::ffff:127.0.0.1]:5000", true, 5000, true},
      {"other loopback port", "127.0.0.1:5001", true, 5000, false},
      {"engine port from outside", "192.0.2.7:5000", true, 5000, false},
      {"engine port from a v6 host", "[2001:db8::1]:5000", true, 5000, false},
  };
  for (const auto& c : cases) {
    PortFunc fn;
    if (c.has_fn) fn = [p = c.port] { return p; };
    EXPECT_EQ(Accept(AP(c.src), fn), c.want) << c.name;
  }
}

}  // namespace
}  // namespace numir::localpeer
