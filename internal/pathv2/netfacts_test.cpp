#include "internal/pathv2/netfacts.h"

#include <gtest/gtest.h>

// Cases name only the fields they set; the rest keep their defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include "internal/base/encoding.h"
#include "internal/base/testing.h"

namespace numir::pathv2 {
namespace netfacts_test {

using base::testing::ReadTestdata;
using base::testing::TabLines;

std::string Unhex(const std::string& h) {
  auto b = base::HexDecode(h);
  EXPECT_TRUE(b) << h;
  return b ? std::string(base::AsText(*b)) : std::string();
}

// Keys computed independently with Python's hmac module (tools/pathfixtures/netkeys.py).
TEST(NetFacts, KeysMatchTheIndependentHMAC) {
  auto lines = TabLines(ReadTestdata("netkeys.txt"));
  ASSERT_GT(lines.size(), 40u);
  for (const auto& f : lines) {
    ASSERT_EQ(f.size(), 15u);
    std::string salt = Unhex(f[0]);
    NetFacts n;
    n.Transport = Unhex(f[1]);
    n.Operator = Unhex(f[2]);
    n.Roaming = f[3] == "1";
    n.SSID = Unhex(f[4]);
    n.BSSID = Unhex(f[5]);
    n.Link = LocalLink(Unhex(f[6]));
    n.HasV4 = f[7] == "1";
    n.HasV6 = f[8] == "1";
    n.NetID = Unhex(f[9]);
    NetworkKey k = n.Key(base::AsBytes(salt));
    SCOPED_TRACE(f[10]);
    EXPECT_EQ(k.String(), f[10]);
    EXPECT_EQ(n.Identity(), f[11]);
    EXPECT_EQ(k.Class(), f[12]);
    EXPECT_EQ(n.Scope(base::AsBytes(salt)), f[13]);
    EXPECT_EQ(k.Coarse(), f[14] == "1");
  }
}

TEST(NetFacts, KeyRules) {
  auto key = [](NetFacts n, std::string_view salt = "s") { return n.Key(base::AsBytes(salt)); };
  NetFacts a{.Transport = "wifi", .SSID = "Home", .BSSID = "AA:BB:CC:DD:EE:FF"};
  NetFacts b{.Transport = "wifi", .SSID = "Home", .BSSID = "aa:bb:cc:dd:ee:ff "};
  NetFacts c{.Transport = "wifi", .SSID = "HOME", .BSSID = "aa:bb:cc:dd:ee:ff"};
  EXPECT_EQ(key(a).WifiHash, key(b).WifiHash);
  EXPECT_NE(key(a).WifiHash, key(c).WifiHash);
  EXPECT_NE(key(a, "s").WifiHash, key(a, "t").WifiHash);
  NetFacts link{.Transport = "wifi", .Link = LocalLink("l1")};
  EXPECT_NE(key(link, "s").WifiHash, key(link, "t").WifiHash);
  EXPECT_EQ(link.Identity(), "weak");

  NetworkKey cell{.Transport = "cellular", .Roaming = true};
  EXPECT_EQ(cell.String(), "roam=1;t=cellular");
  EXPECT_TRUE(cell.Coarse());
  EXPECT_TRUE(cell.Known());
  EXPECT_FALSE((NetworkKey{.Transport = "other"}).Known());
  EXPECT_FALSE((NetworkKey{.Transport = "none"}).Known());
  EXPECT_EQ((NetworkKey{.Transport = "cellular", .Operator = "25001", .IPEnv = "dual"}).Class(),
            "cellular:25001:home:dual");
  EXPECT_EQ((NetworkKey{.Transport = "cellular", .Operator = "25001", .Roaming = true, .IPEnv = "v4"})
                .String(),
            "ip=v4;op=25001;roam=1;t=cellular");
  // The key text always carries "t=", even for a transport left empty by hand.
  EXPECT_EQ(NetworkKey{}.String(), "t=");
}

TEST(LocalLink, NeverShowsItsValue) {
  LocalLink l("secret-link");
  EXPECT_EQ(l.String(), "<local-link>");
  EXPECT_EQ(l.GoString(), "\"<local-link>\"");
  EXPECT_EQ(LocalLink().String(), "");
  EXPECT_EQ(LocalLink().GoString(), "\"\"");

  NetFacts with{.Transport = "wifi", .Link = l};
  EXPECT_EQ(*base::json::Marshal(with), R"({"transport":"wifi","link":""})");
  NetFacts without{.Transport = "wifi"};
  EXPECT_EQ(*base::json::Marshal(without), R"({"transport":"wifi"})");
  // Reading keeps the text.
  auto back = base::json::Decode<NetFacts>(R"({"transport":"wifi","link":"l-7"})");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Link.Value(), "l-7");
}

TEST(NetFacts, JsonLeavesOutEmptyMembers) {
  NetFacts none;
  EXPECT_EQ(*base::json::Marshal(none), R"({"transport":""})");
  NetFacts full{.Transport = "cellular", .Operator = "25001", .Roaming = true, .SSID = "s",
                .BSSID = "b", .Link = LocalLink("x"), .HasV4 = true, .HasV6 = true,
                .DNS = {"10.0.0.1"}, .NetID = "7", .CLAT = false, .Validated = true,
                .Metered = false, .Tethering = true};
  EXPECT_EQ(*base::json::Marshal(full),
            R"({"transport":"cellular","operator":"25001","roaming":true,"ssid":"s","bssid":"b",)"
            R"("link":"","hasV4":true,"hasV6":true,"dns":["10.0.0.1"],"netId":"7","clat":false,)"
            R"("validated":true,"metered":false,"tethering":true})");
}

}  // namespace
}  // namespace numir::pathv2
