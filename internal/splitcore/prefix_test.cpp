#include "internal/splitcore/prefix.h"

#include <gtest/gtest.h>

#include "internal/base/encoding.h"

namespace numir::splitcore {
namespace prefix_test {

// An address as hexadecimal bytes, for the expectations.
std::string Hex(const std::optional<Address>& a) { return a ? base::HexEncode(a->bytes()) : "none"; }

Prefix P(std::string_view text) {
  std::optional<Prefix> p = ParsePrefix(text);
  EXPECT_TRUE(p) << text;
  return p.value_or(Prefix{});
}

TEST(ParseAddr, Cases) {
  struct Case {
    std::string_view text;
    std::string_view hex;  // "none" when it must not read
  };
  const Case cases[] = {
      {"10.0.0.1", "0a000001"},
      {" \t10.0.0.1\u00a0 ", "0a000001"},
      {"\u200910.0.0.1\u3000", "0a000001"},
      {"10.0.0.1%5", "0a000001"},
      {"fe80::1%eth0", "fe800000000000000000000000000001"},
      {"01.02.03.004", "01020304"},
      {"+1.2.3.4", "01020304"},
      {"1.-0.+0.010", "0100000a"},
      {"1.2.3", "none"},
      {"1.2.3.4.5", "none"},
      {"1.2.3.256", "none"},
      {"1.2.3.-1", "none"},
      {"1..3.4", "none"},
      {"1.2.3.4 ", "01020304"},
      {"1.2.3.0x4", "none"},
      {"1.2.3.+", "none"},
      {"1.2.3.99999999999999999999", "none"},
      {"", "none"},
      {"   ", "none"},
      {"%eth0", "none"},
      {"::", "00000000000000000000000000000000"},
      {"::1", "00000000000000000000000000000001"},
      {"1:2:3:4:5:6:7:8", "00010002000300040005000600070008"},
      {"1:2:3:4::5:6:7:8", "00010002000300040005000600070008"},
      {"1::2::3", "00010000000000000000000000020003"},
      {"1:2:3:4:5:6:7", "none"},
      {"1:2:3:4:5:6:7:8:9", "none"},
      {"1:2:3:4:5::6:7:8:9", "none"},
      {"12345::", "none"},
      {"0000000ff::", "00ff0000000000000000000000000000"},
      {"+ff::-0", "00ff0000000000000000000000000000"},
      {"-1::", "none"},
      {"0x1::", "none"},
      {"FE80::A", "fe80000000000000000000000000000a"},
      {"fffffffff::", "none"},  // beyond the signed 32-bit range
      {"1.2::3", "none"},
      {"::ffff:1.2.3.4", "00000000000000000000ffff01020304"},
      {"::1.2.3.4", "00000000000000000000000001020304"},
      {"::ffff:1.2.3.256", "none"},
      {"1:2:3:4:5:6:1.2.3.4", "00010002000300040005000601020304"},
      {":1:2:3:4:5:6:7", "none"},
      {"1:2:3:4:5:6:7:", "none"},
      {"g::", "none"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Hex(ParseAddr(c.text)), c.hex) << c.text;
  }
}

TEST(ParsePrefix, Cases) {
  struct Case {
    std::string_view text;
    std::string_view want;  // String() of the result, or "none"
  };
  const Case cases[] = {
      {"10.0.0.0/8", "10.0.0.0/8"},
      {"10.0.0.0 / 8", "10.0.0.0/8"},
      {"10.1.2.3/8", "10.0.0.0/8"},
      {"10.255.255.255/9", "10.128.0.0/9"},
      {"10.1.2.3/+24", "10.1.2.0/24"},
      {"10.1.2.3/0", "0.0.0.0/0"},
      {"10.1.2.3/32", "10.1.2.3/32"},
      {"10.0.0.1%eth0/24", "10.0.0.0/24"},
      {"/8", "none"},
      {"10.0.0.0", "none"},
      {"10.0.0.0/", "none"},
      {"10.0.0.0/33", "none"},
      {"10.0.0.0/-1", "none"},
      {"10.0.0.0/8/9", "none"},
      {"10.0.0.0/8a", "none"},
      {"10.0.0/8", "none"},
      {"::/0", "0:0:0:0:0:0:0:0/0"},
      {"::/129", "none"},
      {"2001:db8::1/32", "2001:db8:0:0:0:0:0:0/32"},
      {"2001:db8:ffff::/33", "2001:db8:8000:0:0:0:0:0/33"},
      {"fe80::1/128", "fe80:0:0:0:0:0:0:1/128"},
      {"::ffff:1.2.3.4/120", "0:0:0:0:0:ffff:102:300/120"},
      {"1.2.3.4/31", "1.2.3.4/31"},
      {"1.2.3.5/31", "1.2.3.4/31"},
  };
  for (const Case& c : cases) {
    std::optional<Prefix> p = ParsePrefix(c.text);
    EXPECT_EQ(p ? p->String() : "none", c.want) << c.text;
  }
}

TEST(Prefix, StringKeyAndWidth) {
  struct Case {
    std::string_view text;
    std::string_view str;
    std::string_view key;
    int width;
    bool v6;
  };
  const Case cases[] = {
      {"192.0.2.0/24", "192.0.2.0/24", "c0000200/24", 32, false},
      {"10.0.0.0/8", "10.0.0.0/8", "0a000000/8", 32, false},
      {"0.0.0.0/0", "0.0.0.0/0", "00000000/0", 32, false},
      {"2001:db8::/32", "2001:db8:0:0:0:0:0:0/32", "20010db8000000000000000000000000/32", 128, true},
      {"::/0", "0:0:0:0:0:0:0:0/0", "00000000000000000000000000000000/0", 128, true},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff/128", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff/128",
       "ffffffffffffffffffffffffffffffff/128", 128, true},
      {"a:b0:c00:d000::/64", "a:b0:c00:d000:0:0:0:0/64", "000a00b00c00d0000000000000000000/64", 128, true},
  };
  for (const Case& c : cases) {
    Prefix p = P(c.text);
    EXPECT_EQ(p.String(), c.str) << c.text;
    EXPECT_EQ(p.key(), c.key) << c.text;
    EXPECT_EQ(p.Width(), c.width) << c.text;
    EXPECT_EQ(p.V6(), c.v6) << c.text;
    // The full form reads back to the same prefix.
    EXPECT_TRUE(P(p.String()).Equal(p)) << c.text;
  }
  EXPECT_EQ(DefaultV4().String(), "0.0.0.0/0");
  EXPECT_EQ(DefaultV6().String(), "0:0:0:0:0:0:0:0/0");
}

TEST(Prefix, Relations) {
  struct Case {
    std::string_view a, b;
    bool contains, overlaps, equal;  // a.ContainsPrefix(b), a.Overlaps(b), a.Equal(b)
  };
  const Case cases[] = {
      {"10.0.0.0/8", "10.255.0.0/16", true, true, false},
      {"10.0.0.0/8", "11.0.0.0/16", false, false, false},
      {"10.0.0.0/16", "10.0.0.0/8", false, true, false},
      {"10.0.0.0/8", "10.0.0.0/8", true, true, true},
      {"10.0.0.0/9", "10.128.0.0/9", false, false, false},
      {"10.0.0.0/23", "10.0.1.0/24", true, true, false},
      {"10.0.0.0/23", "10.0.2.0/24", false, false, false},
      {"0.0.0.0/0", "::/0", false, false, false},
      {"::/0", "0.0.0.0/0", false, false, false},
      {"0.0.0.0/0", "255.255.255.255/32", true, true, false},
      {"::/0", "2001:db8::/32", true, true, false},
      {"::ffff:0.0.0.0/96", "1.2.3.4/32", false, false, false},
      {"2001:db8::/32", "2001:db9::/32", false, false, false},
      {"2001:db8::/31", "2001:db9::/32", true, true, false},
  };
  for (const Case& c : cases) {
    Prefix a = P(c.a), b = P(c.b);
    EXPECT_EQ(a.ContainsPrefix(b), c.contains) << c.a << " contains " << c.b;
    EXPECT_EQ(a.Overlaps(b), c.overlaps) << c.a << " overlaps " << c.b;
    EXPECT_EQ(b.Overlaps(a), c.overlaps) << c.b << " overlaps " << c.a;
    EXPECT_EQ(a.Equal(b), c.equal) << c.a << " equals " << c.b;
    EXPECT_EQ(a.key() == b.key(), c.equal) << c.a << " key " << c.b;
  }
}

TEST(Prefix, ContainsIP) {
  struct Case {
    std::string_view prefix, ip;
    bool want;
  };
  const Case cases[] = {
      {"0.0.0.0/0", "0.0.0.0", true},
      {"0.0.0.0/0", "255.255.255.255", true},
      {"0.0.0.0/0", "::", false},
      {"0.0.0.0/0", "::ffff:1.2.3.4", false},
      {"::/0", "1.2.3.4", false},
      {"::/0", "2001:db8::1", true},
      {"10.0.0.0/8", "10.255.255.255", true},
      {"10.0.0.0/8", "11.0.0.0", false},
      {"10.1.2.3/32", "10.1.2.3", true},
      {"10.1.2.3/32", "10.1.2.2", false},
      {"10.1.2.0/25", "10.1.2.127", true},
      {"10.1.2.0/25", "10.1.2.128", false},
      {"2001:db8::/33", "2001:db8:7fff::", true},
      {"2001:db8::/33", "2001:db8:8000::", false},
  };
  for (const Case& c : cases) {
    std::optional<Address> ip = ParseAddr(c.ip);
    ASSERT_TRUE(ip) << c.ip;
    EXPECT_EQ(P(c.prefix).ContainsIP(*ip), c.want) << c.prefix << " " << c.ip;
  }
}

TEST(Prefix, Halves) {
  struct Case {
    std::string_view prefix, lo, hi;
  };
  const Case cases[] = {
      {"10.0.0.0/8", "10.0.0.0/9", "10.128.0.0/9"},
      {"0.0.0.0/0", "0.0.0.0/1", "128.0.0.0/1"},
      {"10.0.0.0/31", "10.0.0.0/32", "10.0.0.1/32"},
      {"10.0.0.6/31", "10.0.0.6/32", "10.0.0.7/32"},
      {"::/0", "::/1", "8000::/1"},
      {"2001:db8::/127", "2001:db8::/128", "2001:db8::1/128"},
  };
  for (const Case& c : cases) {
    Prefix p = P(c.prefix);
    const std::string before = p.String();
    auto h = p.Halves();
    ASSERT_TRUE(h) << c.prefix;
    EXPECT_TRUE(h->first.Equal(P(c.lo))) << c.prefix << " lo " << h->first.String();
    EXPECT_TRUE(h->second.Equal(P(c.hi))) << c.prefix << " hi " << h->second.String();
    EXPECT_EQ(p.String(), before) << "halving changed its operand";
  }
  // There is no half of a full-width prefix: refused, not made up.
  for (std::string_view full : {"10.0.0.1/32", "255.255.255.255/32", "2001:db8::1/128"}) {
    EXPECT_FALSE(P(full).Halves()) << full;
  }
}

TEST(NewPrefix, ClearsHostBitsOfACopy) {
  std::optional<Address> a = ParseAddr("255.255.255.255");
  ASSERT_TRUE(a);
  struct Case {
    int bits;
    std::string_view want;
  };
  const Case cases[] = {{0, "0.0.0.0/0"}, {1, "128.0.0.0/1"}, {7, "254.0.0.0/7"}, {8, "255.0.0.0/8"},
                        {13, "255.248.0.0/13"}, {31, "255.255.255.254/31"}, {32, "255.255.255.255/32"}};
  for (const Case& c : cases) EXPECT_EQ(NewPrefix(*a, c.bits).String(), c.want) << c.bits;
  EXPECT_EQ(Hex(a), "ffffffff");
}

TEST(Parse, Lists) {
  struct Case {
    std::string name;
    std::string text;
    std::vector<std::string> want;
    int unreadable;
  };
  const std::string lf = "10.0.0.0/8  # ten\n\n# a comment line\n10.1.2.3/16\nnot a prefix\n";
  auto with = [&](std::string_view end) {
    std::string s;
    for (char c : lf) {
      if (c == '\n') s += end;
      else s.push_back(c);
    }
    return s;
  };
  const std::vector<std::string> both = {"10.0.0.0/8", "10.1.0.0/16"};
  const Case cases[] = {
      {"LF", lf, both, 1},
      {"CR LF", with("\r\n"), both, 1},
      {"lone CR", with("\r"), both, 1},
      {"mixed ends", "10.0.0.0/8\r\n\r10.1.2.3/16\rbad\n", both, 1},
      {"no final end", "10.0.0.0/8\n10.1.0.0/16", both, 0},
      {"empty", "", {}, 0},
      {"only comments and blanks", "#\n   \n\t# x\n\r\n", {}, 0},
      {"every line damaged", "10.0.0.0/33\n1.2.3\nfoo/8\n", {}, 3},
      {"comment right after the prefix", "10.0.0.0/8#x\n::/0 #y", {"10.0.0.0/8", "0:0:0:0:0:0:0:0/0"}, 0},
      {"duplicates kept in order", "2.0.0.0/8\n1.0.0.0/8\n2.0.0.0/8\n", {"2.0.0.0/8", "1.0.0.0/8", "2.0.0.0/8"}, 0},
      {"white space around", "  \t10.0.0.0/8 \t\n", {"10.0.0.0/8"}, 0},
  };
  for (const Case& c : cases) {
    ParsedList got = Parse(c.text);
    std::vector<std::string> texts;
    for (const Prefix& p : got.prefixes) texts.push_back(p.String());
    EXPECT_EQ(texts, c.want) << c.name;
    EXPECT_EQ(got.unreadable, c.unreadable) << c.name;
  }
}

}  // namespace
}  // namespace numir::splitcore
