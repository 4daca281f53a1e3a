#include "internal/base/net.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "internal/base/testing.h"

namespace numir::base {
namespace net_test {

// The fixtures under testdata/net come from Go 1.19's net/netip and net packages
// (tools/gofixtures/net.go); inputs are hex so that any byte can appear.
std::vector<std::vector<std::string>> ReadTable(const std::string& name) {
  std::ifstream in(testing::Testdata("net/" + name), std::ios::binary);
  EXPECT_TRUE(in.good()) << "missing fixture " << name;
  std::vector<std::vector<std::string>> rows;
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> fields;
    std::stringstream ss(line);
    std::string f;
    while (std::getline(ss, f, '\t')) fields.push_back(f);
    if (!line.empty() && line.back() == '\t') fields.emplace_back();
    rows.push_back(std::move(fields));
  }
  EXPECT_FALSE(rows.empty()) << name;
  return rows;
}

std::string Unhex(const std::string& h) {
  if (h == "-") return "";
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  }
  return out;
}

std::string Hex(std::span<const uint8_t> b) {
  static const char k[] = "0123456789abcdef";
  std::string out;
  for (uint8_t c : b) {
    out += k[c >> 4];
    out += k[c & 15];
  }
  return out;
}

std::string Flags(const IPAddr& a) {
  std::string f;
  for (bool b : {a.Is4(), a.Is6(), a.Is4In6(), a.IsLoopback(), a.IsMulticast(), a.IsUnspecified(),
                 a.IsPrivate(), a.IsLinkLocalUnicast(), a.IsLinkLocalMulticast(),
                 a.IsInterfaceLocalMulticast(), a.IsGlobalUnicast()}) {
    f += b ? '1' : '0';
  }
  return f;
}

TEST(ParseAddr, MatchesGo) {
  for (const auto& row : ReadTable("addr.tsv")) {
    ASSERT_EQ(row.size(), 10u);
    std::string in = Unhex(row[0]);
    SCOPED_TRACE("input " + row[0]);
    auto a = ParseAddr(in);
    if (row[1] == "0") {
      ASSERT_FALSE(a.has_value()) << a->String();
      EXPECT_EQ(a.error().message(), row[9]);
      continue;
    }
    ASSERT_TRUE(a.has_value()) << a.error().message();
    EXPECT_EQ(a->String(), row[2]);
    EXPECT_EQ(std::to_string(a->BitLen()), row[3]);
    EXPECT_EQ(a->Zone(), row[4]);
    EXPECT_EQ(Flags(*a), row[5]);
    EXPECT_EQ(a->Unmap().String(), row[6]);
    EXPECT_EQ(Hex(a->AsSlice()), row[7]);
    EXPECT_EQ(a->StringExpanded(), row[8]);
    // The canonical text reads back as the same address.
    auto again = ParseAddr(a->String());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *a);
  }
}

TEST(ParseAddr, ZeroValueAndBuilders) {
  IPAddr zero;
  EXPECT_FALSE(zero.IsValid());
  EXPECT_EQ(zero.String(), "invalid IP");
  EXPECT_EQ(zero.BitLen(), 0);
  EXPECT_TRUE(zero.AsSlice().empty());
  EXPECT_FALSE(zero.IsGlobalUnicast());

  const uint8_t four[] = {192, 0, 2, 1};
  EXPECT_EQ(IPAddr::FromSlice(four).String(), "192.0.2.1");
  const uint8_t three[] = {1, 2, 3};
  EXPECT_FALSE(IPAddr::FromSlice(three).IsValid());
  EXPECT_EQ(IPAddr::IPv6Loopback().String(), "::1");
  // IPv4 addresses never take a zone.
  EXPECT_EQ(IPAddr::From4({1, 2, 3, 4}).WithZone("x").String(), "1.2.3.4");
  // The mapped and plain IPv4 forms are different addresses until unmapped.
  auto mapped = ParseAddr("::ffff:1.2.3.4").value();
  auto plain = ParseAddr("1.2.3.4").value();
  EXPECT_NE(mapped, plain);
  EXPECT_EQ(mapped.Unmap(), plain);
  EXPECT_EQ(mapped.As4(), plain.As4());
}

TEST(ParseAddr, OrderingMatchesGo) {
  std::vector<IPAddr> want;
  for (const auto& row : ReadTable("order.tsv")) want.push_back(ParseAddr(row[0]).value());
  std::vector<IPAddr> got(want.rbegin(), want.rend());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, want);
  EXPECT_LT(IPAddr(), IPAddr::IPv4Unspecified());
}

TEST(ParsePrefix, MatchesGo) {
  for (const auto& row : ReadTable("prefix.tsv")) {
    ASSERT_EQ(row.size(), 6u);
    std::string in = Unhex(row[0]);
    SCOPED_TRACE("input " + in);
    auto p = ParsePrefix(in);
    if (row[1] == "0") {
      ASSERT_FALSE(p.has_value()) << p->String();
      EXPECT_EQ(p.error().message(), row[5]);
      continue;
    }
    ASSERT_TRUE(p.has_value()) << p.error().message();
    EXPECT_EQ(p->String(), row[2]);
    EXPECT_EQ(std::to_string(p->Bits()), row[3]);
    EXPECT_EQ(p->Masked().String(), row[4]);
  }
}

TEST(ParsePrefix, ContainsAndOverlapsMatchGo) {
  for (const auto& row : ReadTable("contains.tsv")) {
    SCOPED_TRACE(row[0] + " contains " + row[1]);
    auto p = ParsePrefix(row[0]).value();
    auto a = ParseAddr(row[1]).value();
    EXPECT_EQ(p.Contains(a), row[2] == "1");
  }
  for (const auto& row : ReadTable("overlaps.tsv")) {
    SCOPED_TRACE(row[0] + " overlaps " + row[1]);
    auto p = ParsePrefix(row[0]).value();
    auto q = ParsePrefix(row[1]).value();
    EXPECT_EQ(p.Overlaps(q), row[2] == "1");
  }
}

TEST(ParsePrefix, InvalidPrefixes) {
  IPPrefix zero;
  EXPECT_FALSE(zero.IsValid());
  EXPECT_EQ(zero.Bits(), -1);
  EXPECT_EQ(zero.String(), "invalid Prefix");
  EXPECT_FALSE(zero.Contains(IPAddr::IPv4Unspecified()));
  EXPECT_FALSE(IPPrefix(IPAddr::From4({1, 2, 3, 4}), 33).IsValid());
  EXPECT_TRUE(ParsePrefix("1.2.3.4/32").value().IsSingleIP());

  auto a = IPAddr::From4({10, 1, 2, 3});
  EXPECT_EQ(a.Prefix(8).value().String(), "10.0.0.0/8");
  EXPECT_EQ(a.Prefix(33).error().message(), "prefix length 33 too large for IPv4");
  EXPECT_FALSE(a.Prefix(-1).has_value());
  EXPECT_FALSE(IPPrefix().Overlaps(ParsePrefix("0.0.0.0/0").value()));
  // Prefixes never carry a zone, as Go's PrefixFrom drops it.
  EXPECT_EQ(IPPrefix(ParseAddr("fe80::1%eth0").value(), 64).String(), "fe80::1/64");
}

TEST(ParseAddrPort, MatchesGo) {
  for (const auto& row : ReadTable("addrport.tsv")) {
    ASSERT_EQ(row.size(), 6u);
    std::string in = Unhex(row[0]);
    SCOPED_TRACE("input " + in);
    auto ap = ParseAddrPort(in);
    if (row[1] == "0") {
      ASSERT_FALSE(ap.has_value()) << ap->String();
      EXPECT_EQ(ap.error().message(), row[5]);
      continue;
    }
    ASSERT_TRUE(ap.has_value()) << ap.error().message();
    EXPECT_EQ(ap->String(), row[2]);
    EXPECT_EQ(ap->Addr().String(), row[3]);
    EXPECT_EQ(std::to_string(ap->Port()), row[4]);
  }
  EXPECT_EQ(AddrPort().String(), "invalid AddrPort");
}

TEST(SplitHostPort, MatchesGo) {
  for (const auto& row : ReadTable("split.tsv")) {
    ASSERT_EQ(row.size(), 5u);
    std::string in = Unhex(row[0]);
    SCOPED_TRACE("input " + in);
    auto hp = SplitHostPort(in);
    if (row[1] == "0") {
      ASSERT_FALSE(hp.has_value());
      EXPECT_EQ(hp.error().message(), row[4]);
      continue;
    }
    ASSERT_TRUE(hp.has_value()) << hp.error().message();
    EXPECT_EQ(hp->host, Unhex(row[2]));
    EXPECT_EQ(hp->port, Unhex(row[3]));
  }
  for (const auto& row : ReadTable("join.tsv")) {
    EXPECT_EQ(JoinHostPort(Unhex(row[0]), Unhex(row[1])), Unhex(row[2]));
  }
}

}  // namespace
}  // namespace numir::base
