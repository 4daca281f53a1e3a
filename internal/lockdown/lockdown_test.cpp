#include "internal/lockdown/lockdown.h"

#include <gtest/gtest.h>

namespace numir::lockdown {
namespace lockdown_test {

Grant G(std::string addr, std::string proto = "tcp", int64_t port = 443, std::string role = "bootstrap",
        std::string src = "document") {
  Grant g;
  if (!addr.empty()) g.Addr = *base::ParseAddr(addr);
  g.Proto = std::move(proto);
  g.Port = port;
  g.Role = std::move(role);
  g.Src = std::move(src);
  return g;
}

TEST(Grant, KeyAndString) {
  EXPECT_EQ(G("192.0.2.1").Key(), "ip/192.0.2.1/tcp/443");
  EXPECT_EQ(G("::ffff:192.0.2.1").Key(), "ip/::ffff:192.0.2.1/tcp/443");
  EXPECT_EQ(G("2001:db8::1", "udp", 51820, "data", "identity").Key(), "ip6/2001:db8::1/udp/51820");
  EXPECT_EQ(G("192.0.2.1").String(), "tcp/192.0.2.1:443 bootstrap document");
}

TEST(Grant, ValidateInOrder) {
  struct Case {
    Grant g;
    std::string want;  // "" when valid
  } cases[] = {
      {G(""), "lockdown: a grant names no address"},
      {G("0.0.0.0"), "lockdown: a grant names no address"},
      {G("::"), "lockdown: a grant names no address"},
      {G("192.0.2.1", "TCP"),
       R"(lockdown: grant for 192.0.2.1 carries protocol "TCP"; only udp and tcp can be rendered as a tuple)"},
      {G("192.0.2.1", "icmp", 0), R"(lockdown: grant for 192.0.2.1 carries protocol "icmp"; only udp and tcp can be rendered as a tuple)"},
      {G("192.0.2.1", "tcp", 0), "lockdown: grant for 192.0.2.1 carries port 0, which is not a port"},
      {G("192.0.2.1", "tcp", 65536), "lockdown: grant for 192.0.2.1 carries port 65536, which is not a port"},
      {G("192.0.2.1", "tcp", 443, "fleet"), R"(lockdown: grant ip/192.0.2.1/tcp/443 carries role "fleet")"},
      {G("192.0.2.1", "tcp", 443, "data", "door"), R"(lockdown: grant ip/192.0.2.1/tcp/443 carries source "door")"},
      {G("192.0.2.1", "udp", 65535, "data", "identity"), ""},
  };
  for (const auto& c : cases) {
    auto st = c.g.Validate();
    if (c.want.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st) << c.want;
      EXPECT_EQ(st.error().message(), c.want);
    }
  }
}

TEST(GrantsFor, MergesFirstOfEachKeyAndOrdersByKey) {
  auto out = GrantsFor({
      G("2001:db8::1"),
      G("192.0.2.9"),
      G("192.0.2.10"),
      G("192.0.2.9", "tcp", 443, "data", "identity"),  // same tuple, later: dropped
      G("192.0.2.9", "udp", 443),
  });
  ASSERT_TRUE(out);
  std::vector<std::string> keys;
  for (const auto& g : *out) keys.push_back(g.Key());
  EXPECT_EQ(keys, (std::vector<std::string>{"ip/192.0.2.10/tcp/443", "ip/192.0.2.9/tcp/443", "ip/192.0.2.9/udp/443",
                                            "ip6/2001:db8::1/tcp/443"}));
  EXPECT_EQ((*out)[1].Role, "bootstrap");

  auto empty = GrantsFor({});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  auto bad = GrantsFor({G("192.0.2.1"), G("192.0.2.2", "sctp")});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            R"(lockdown: grant for 192.0.2.2 carries protocol "sctp"; only udp and tcp can be rendered as a tuple)");
}

TEST(Grant, JsonMembers) {
  auto text = base::json::Marshal(G("2001:db8::1", "udp", 51820, "data", "identity"));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"addr":"2001:db8::1","proto":"udp","port":51820,"role":"data","src":"identity"})");
}

}  // namespace
}  // namespace numir::lockdown
