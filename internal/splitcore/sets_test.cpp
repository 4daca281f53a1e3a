#include "internal/splitcore/sets.h"

#include <gtest/gtest.h>

#include <bitset>
#include <random>

namespace numir::splitcore {
namespace sets_test {

Prefix P(std::string_view text) {
  std::optional<Prefix> p = ParsePrefix(text);
  EXPECT_TRUE(p) << text;
  return p.value_or(Prefix{});
}

Policy Ps(std::initializer_list<std::string_view> texts) {
  Policy out;
  for (std::string_view t : texts) out.push_back(P(t));
  return out;
}

Address A(std::string_view text) {
  std::optional<Address> a = ParseAddr(text);
  EXPECT_TRUE(a) << text;
  return a.value_or(Address{});
}

std::vector<std::string> Texts(const Policy& set) {
  std::vector<std::string> out;
  for (const Prefix& p : set) out.push_back(p.String());
  return out;
}

using Strings = std::vector<std::string>;

TEST(Sets, IsDirect) {
  EXPECT_TRUE(IsDirect(Ps({"10.0.0.0/8"}), A("10.1.2.3")));
  EXPECT_FALSE(IsDirect(Ps({"10.0.0.0/8"}), A("11.1.2.3")));
  EXPECT_FALSE(IsDirect(Ps({"0.0.0.0/0"}), A("2001:db8::1")));
  EXPECT_FALSE(IsDirect(Ps({"::/0"}), A("1.2.3.4")));
  EXPECT_TRUE(IsDirect(Ps({"1.0.0.0/8", "::/0"}), A("2001:db8::1")));
  EXPECT_FALSE(IsDirect({}, A("1.2.3.4")));
}

TEST(Sets, WithPins) {
  struct Case {
    std::string name;
    Strings set, pins, want;
  };
  const Case cases[] = {
      {"no pins", {"10.0.0.0/8"}, {}, {"10.0.0.0/8"}},
      {"a pin inside a member", {"10.0.0.0/8"}, {"10.1.2.3"}, {"10.0.0.0/8"}},
      {"an unlisted pin twice", {"10.0.0.0/8"}, {"192.0.2.1", "192.0.2.1"}, {"10.0.0.0/8", "192.0.2.1/32"}},
      {"a pin that does not read", {"10.0.0.0/8"}, {"not-an-ip", "1.2.3"}, {"10.0.0.0/8"}},
      {"pins in pin order", {}, {"192.0.2.9", "2001:db8::1", "192.0.2.1"},
       {"192.0.2.9/32", "2001:db8:0:0:0:0:0:1/128", "192.0.2.1/32"}},
      {"a zone and spaces are dropped", {}, {" fe80::1%eth0 "}, {"fe80:0:0:0:0:0:0:1/128"}},
      {"tested against the set, not earlier pins", {}, {"192.0.2.1", " 192.0.2.1"}, {"192.0.2.1/32"}},
  };
  for (const Case& c : cases) {
    Policy set;
    for (const std::string& s : c.set) set.push_back(P(s));
    EXPECT_EQ(Texts(WithPins(set, c.pins)), c.want) << c.name;
  }
}

TEST(Sets, Collapsed) {
  struct Case {
    Strings in, want;
  };
  const Case cases[] = {
      {{"10.0.0.0/25", "10.0.0.128/25"}, {"10.0.0.0/24"}},
      {{"10.0.0.0/24", "10.0.0.0/8"}, {"10.0.0.0/8"}},
      {{"10.0.1.0/24", "10.0.2.0/24"}, {"10.0.1.0/24", "10.0.2.0/24"}},
      {{"10.0.3.0/24", "10.0.1.0/24", "10.0.0.0/24", "10.0.2.0/24"}, {"10.0.0.0/22"}},
      {{"10.0.0.0/8", "0.0.0.0/0", "192.0.2.0/24"}, {"0.0.0.0/0"}},
      {{"0.0.0.0/1", "128.0.0.0/1"}, {"0.0.0.0/0"}},
      {{"2001:db8::/32", "10.0.0.0/8"}, {"10.0.0.0/8", "2001:db8:0:0:0:0:0:0/32"}},
      {{"10.0.0.0/8", "10.0.0.0/8", "10.1.0.0/16"}, {"10.0.0.0/8"}},
      {{"10.0.0.128/25", "10.0.1.0/24", "10.0.0.0/25"}, {"10.0.0.0/23"}},  // a merge that enables another
      {{"10.0.1.0/24", "10.0.2.0/23", "10.0.0.0/24"}, {"10.0.0.0/22"}},
      {{"::/1", "8000::/1"}, {"0:0:0:0:0:0:0:0/0"}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    Policy in;
    for (const std::string& s : c.in) in.push_back(P(s));
    const Strings before = Texts(in);
    EXPECT_EQ(Texts(Collapsed(in)), c.want) << ::testing::PrintToString(c.in);
    EXPECT_EQ(Texts(in), before) << "operand changed";
  }
}

TEST(Sets, Protecting) {
  auto [kept, refused] = Protecting(Ps({"1.0.0.0/8", "2.0.0.0/8", "1.0.0.0/8"}), {A("1.2.3.4")});
  EXPECT_EQ(Texts(kept), (Strings{"2.0.0.0/8"}));
  EXPECT_EQ(Texts(refused), (Strings{"1.0.0.0/8", "1.0.0.0/8"}));

  auto [kept2, refused2] = Protecting(Ps({"1.0.0.0/8", "::/0"}), {A("9.9.9.9"), A("2001:db8::1")});
  EXPECT_EQ(Texts(kept2), (Strings{"1.0.0.0/8"}));
  EXPECT_EQ(Texts(refused2), (Strings{"0:0:0:0:0:0:0:0/0"}));

  auto [kept3, refused3] = Protecting(Ps({"1.0.0.0/8"}), {});
  EXPECT_EQ(Texts(kept3), (Strings{"1.0.0.0/8"}));
  EXPECT_TRUE(refused3.empty());

  // An IPv4 address never refuses an IPv6 member, whatever its bytes.
  auto [kept4, refused4] = Protecting(Ps({"::/8"}), {A("0.0.0.1")});
  EXPECT_EQ(kept4.size(), 1u);
  EXPECT_TRUE(refused4.empty());
}

TEST(Sets, MinusAndV4) {
  EXPECT_TRUE(Minus(Ps({"10.0.0.0/8"}), Ps({"10.0.0.0/24"})).empty());
  EXPECT_EQ(Texts(Minus(Ps({"10.0.0.0/24", "11.0.0.0/8", "10.0.0.0/8"}), Ps({"10.0.0.0/9"}))),
            (Strings{"11.0.0.0/8"}));
  EXPECT_EQ(Texts(Minus(Ps({"10.0.0.0/8", "::/0"}), Ps({"0.0.0.0/0"}))), (Strings{"0:0:0:0:0:0:0:0/0"}));
  EXPECT_EQ(Texts(Minus(Ps({"10.0.0.0/8"}), {})), (Strings{"10.0.0.0/8"}));
  EXPECT_EQ(Texts(V4(Ps({"::/0", "10.0.0.0/8", "2001:db8::/32", "1.0.0.0/8"}))), (Strings{"10.0.0.0/8", "1.0.0.0/8"}));
}

TEST(Sets, Complement) {
  const Strings ten = {"0.0.0.0/5",  "8.0.0.0/7",  "11.0.0.0/8", "12.0.0.0/6",
                       "16.0.0.0/4", "32.0.0.0/3", "64.0.0.0/2", "128.0.0.0/1"};
  EXPECT_EQ(Texts(*Complement(Ps({"10.0.0.0/8"}), false, 8)), ten);
  EXPECT_FALSE(Complement(Ps({"10.0.0.0/8"}), false, 7));
  EXPECT_EQ(Texts(*Complement({}, false, 1)), (Strings{"0.0.0.0/0"}));
  EXPECT_EQ(Texts(*Complement(Ps({"10.0.0.0/8"}), true, 1)), (Strings{"0:0:0:0:0:0:0:0/0"}));
  EXPECT_TRUE(Complement(Ps({"0.0.0.0/0"}), false, 1)->empty());
  EXPECT_TRUE(Complement(Ps({"0.0.0.0/1", "128.0.0.0/1"}), false, 1)->empty());
  EXPECT_EQ(Texts(*Complement(Ps({"128.0.0.0/1", "::/0"}), false, 1)), (Strings{"0.0.0.0/1"}));
  // A host route deep down: 32 routes, one at each length.
  std::optional<Policy> host = Complement(Ps({"10.1.2.3/32"}), false, 32);
  ASSERT_TRUE(host);
  EXPECT_EQ(host->size(), 32u);
  EXPECT_EQ(host->back().String(), "128.0.0.0/1");
  EXPECT_FALSE(Complement(Ps({"10.1.2.3/32"}), false, 31));
  EXPECT_EQ(Complement(Ps({"2001:db8::1/128"}), true, 128)->size(), 128u);
}

// ---- against a brute-force reference over one small region ----

// Members drawn inside one /24 (or /120) of the family, so their union fits a bitmap.
struct Region {
  Prefix block;
  std::bitset<256> member;

  bool Inside(const Prefix& node) const { return block.ContainsPrefix(node); }
  // For a node inside the region: how many of its addresses hold a member.
  int Members(const Prefix& node) const {
    int lo = node.Addr[node.Addr.size() - 1];
    int n = 1 << (node.Width() - node.Bits);
    int count = 0;
    for (int i = lo; i < lo + n; ++i) count += member[i];
    return count;
  }
};

// The unique fewest aligned blocks covering what want() says, found from the bitmap.
// state: 1 all wanted, 0 none wanted, -1 mixed.
void Cover(const Prefix& node, const std::function<int(const Prefix&)>& state, Policy& out) {
  int s = state(node);
  if (s == 1) out.push_back(node);
  if (s != -1) return;
  auto h = node.Halves();
  ASSERT_TRUE(h);
  Cover(h->first, state, out);
  Cover(h->second, state, out);
}

TEST(Sets, CollapsedAndComplementMatchABruteForceReference) {
  std::mt19937 rng(20260616);
  for (int trial = 0; trial < 400; ++trial) {
    const bool v6 = trial % 4 == 3;
    Region r{v6 ? P("2001:db8::ab00/120") : P("10.20.30.0/24"), {}};
    const int width = r.block.Width();
    Policy members;
    const int n = static_cast<int>(rng() % 9);
    for (int i = 0; i < n; ++i) {
      int bits = width - 8 + static_cast<int>(rng() % 9);
      Address a = r.block.Addr;
      a[a.size() - 1] = static_cast<uint8_t>(rng());
      Prefix p = NewPrefix(a, bits);
      members.push_back(p);
      if (rng() % 5 == 0) members.push_back(p);  // a duplicate now and then
      int lo = p.Addr[p.Addr.size() - 1];
      for (int k = lo; k < lo + (1 << (width - bits)); ++k) r.member.set(k);
    }
    if (rng() % 3 == 0) members.push_back(P(v6 ? "10.0.0.0/8" : "2001:db8::/32"));  // the other family

    // Collapsed gives the unique minimal cover of the members' union.
    Policy want_collapsed;
    Cover(r.block, [&](const Prefix& node) {
      int m = r.Members(node);
      return m == 0 ? 0 : m == (1 << (width - node.Bits)) ? 1 : -1;
    }, want_collapsed);
    Policy got = Collapsed(members);
    Policy got_family;
    for (const Prefix& p : got) {
      if (p.V6() == v6) got_family.push_back(p);
    }
    EXPECT_EQ(Texts(got_family), Texts(want_collapsed)) << "trial " << trial << " " << ::testing::PrintToString(Texts(members));

    // Complement gives the unique minimal cover of everything else, ascending.
    Policy want;
    Cover(v6 ? DefaultV6() : DefaultV4(), [&](const Prefix& node) {
      if (!node.Overlaps(r.block)) return 1;
      if (!r.Inside(node)) return r.member.none() ? 1 : -1;
      int m = r.Members(node);
      return m == 0 ? 1 : m == (1 << (width - node.Bits)) ? 0 : -1;
    }, want);
    std::optional<Policy> comp = Complement(members, v6, 1 << 20);
    ASSERT_TRUE(comp);
    EXPECT_EQ(Texts(*comp), Texts(want)) << "trial " << trial << " " << ::testing::PrintToString(Texts(members));
    for (const Prefix& c : *comp) {
      for (const Prefix& m : members) EXPECT_FALSE(c.Overlaps(m)) << c.String() << " covers member " << m.String();
    }
    // Exactly the needed budget succeeds; one less stops.
    const int need = static_cast<int>(comp->size());
    EXPECT_TRUE(Complement(members, v6, need)) << trial;
    if (r.member.any()) {
      EXPECT_FALSE(Complement(members, v6, need - 1)) << trial;
    } else {
      EXPECT_TRUE(Complement(members, v6, 0)) << "no member of the family: the default route, whatever the budget";
    }
  }
}

// The walk stops as soon as the budget is passed instead of finishing the complement.
TEST(Sets, ComplementWalkStopsAtTheBudget) {
  Policy members;
  for (int i = 0; i < 4096; ++i) members.push_back(NewPrefix(Address::V4(10, static_cast<uint8_t>(i >> 4), static_cast<uint8_t>(i << 4), 0), 24));
  Policy out;
  EXPECT_TRUE(complementWalk(DefaultV4(), members, out, 10));
  EXPECT_EQ(out.size(), 11u);
}

}  // namespace
}  // namespace numir::splitcore
