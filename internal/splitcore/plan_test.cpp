#include "internal/splitcore/plan.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/testing.h"
#include "internal/splitcore/sets.h"

// The cases name only the inputs they set.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace numir::splitcore {
namespace plan_test {

const Limits& Fixture() {
  static const Limits l = Limits::FromTexts("10.0.0.0/15\n10.4.0.0/16\n100.64.0.0/13\n192.0.2.0/24\n198.51.101.0/24\n",
                                            "2001:db8:0:0:0:0:0:0/32\n", "198.51.100.0/24\n", "8.8.8.0/24\n");
  return l;
}

std::string Overlay(const std::string& body) {
  return "# numir-overlay rev=r1 sha256=" + base::HexEncode(base::Sha256(body)) + "\n" + body + "\n";
}

using Strings = std::vector<std::string>;

Strings Texts(const Policy& set) {
  Strings out;
  for (const Prefix& p : set) out.push_back(p.String());
  return out;
}

Plan Build(const PlanInput& in) {
  base::Result<Plan> p = BuildPlan(in, Fixture());
  EXPECT_THAT(p, base::testing::IsOk());
  return p.value_or(Plan{});
}

const Strings kDefaults = {"0.0.0.0/0", "0:0:0:0:0:0:0:0/0"};

Strings ComplementThenV6(const Strings& direct) {
  Policy set;
  for (const std::string& s : direct) set.push_back(*ParsePrefix(s));
  Strings out = Texts(*Complement(set, false, 1500));
  out.push_back("0:0:0:0:0:0:0:0/0");
  return out;
}

TEST(BuildPlan, InputErrors) {
  struct Case {
    std::vector<std::string> reserved, alive;
    std::string message;
  };
  const Case cases[] = {
      {{"10.0.0.0/8", "10.0.0.0/33"}, {}, "reserved CIDR \"10.0.0.0/33\" does not parse"},
      {{}, {"9.9.9.9", "dns.example"}, "alive target \"dns.example\" does not parse"},
      {{"bad\t"}, {"bad"}, "reserved CIDR \"bad\\t\" does not parse"},
  };
  for (const Case& c : cases) {
    PlanInput in;
    in.Base = "10.0.0.0/16";
    in.Reserved = c.reserved;
    in.Alive = c.alive;
    base::Result<Plan> p = BuildPlan(in, Fixture());
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().message(), c.message);
  }
}

struct Want {
  std::string mode;
  Strings direct, add, exclude, refused, unregistered;
  bool overlay_used = false;
};

void Expect(const Plan& p, const Want& w, const std::string& name) {
  EXPECT_EQ(p.Mode, w.mode) << name;
  EXPECT_EQ(Texts(p.Direct), w.direct) << name;
  EXPECT_EQ(Texts(p.Add), w.add) << name;
  EXPECT_EQ(Texts(p.Exclude), w.exclude) << name;
  EXPECT_EQ(Texts(p.Refused), w.refused) << name;
  EXPECT_EQ(Texts(p.Unregistered), w.unregistered) << name;
  EXPECT_EQ(p.OverlayUsed, w.overlay_used) << name;
}

TEST(BuildPlan, Modes) {
  const std::string overlay = Overlay("10.0.1.0/24\n10.0.2.0/24\n203.0.113.0/24");
  const std::string failing = "# numir-overlay sha256=" + std::string(64, '0') + "\n10.0.1.0/24\n";
  struct Case {
    std::string name;
    PlanInput in;
    Want want;
  };
  const Case cases[] = {
      {"all inputs empty", {}, {"full-tunnel", {}, kDefaults, {}, {}, {}, false}},
      {"lockdown keeps the three fields",
       {.Overlay = overlay, .Alive = {"10.0.1.5"}, .Lockdown = true},
       {"full-tunnel-lockdown", {}, kDefaults, {}, {"10.0.1.0/24"}, {"203.0.113.0/24"}, true}},
      {"a passing overlay replaces the base list",
       {.Base = "10.1.0.0/16", .Overlay = Overlay("10.0.1.0/24")},
       {"complement", {"10.0.1.0/24"}, ComplementThenV6({"10.0.1.0/24"}), {}, {}, {}, true}},
      {"a failing overlay leaves the base list",
       {.Base = "10.1.0.0/16\nnot a line", .Overlay = failing},
       {"complement", {"10.1.0.0/16"}, ComplementThenV6({"10.1.0.0/16"}), {}, {}, {}, false}},
      {"an alive target refuses an overlay member",
       {.Overlay = overlay, .Alive = {"10.0.2.9"}},
       {"complement", {"10.0.1.0/24"}, ComplementThenV6({"10.0.1.0/24"}), {}, {"10.0.2.0/24"}, {"203.0.113.0/24"}, true}},
      {"a pin outside the limits is unregistered",
       {.Base = "10.0.0.0/16", .Pins = {"203.0.113.7", "10.0.9.9", "192.0.2.1"}},
       {"complement", {"10.0.0.0/16", "192.0.2.1/32"}, ComplementThenV6({"10.0.0.0/16", "192.0.2.1/32"}), {}, {},
        {"203.0.113.7/32"}, false}},
      {"a reserved prefix inside a candidate removes all of it",
       {.Base = "10.0.0.0/16\n10.4.0.0/16", .Reserved = {"10.0.0.0/24"}},
       {"complement", {"10.4.0.0/16"}, ComplementThenV6({"10.4.0.0/16"}), {}, {}, {}, false}},
      {"candidates are collapsed first",
       {.Base = "10.0.0.0/16\n10.1.0.0/16\n10.0.5.0/24"},
       {"complement", {"10.0.0.0/15"}, ComplementThenV6({"10.0.0.0/15"}), {}, {}, {}, false}},
      {"IPv6 only without IPv6 direct",
       {.Base = "2001:db8::/48"},
       {"full-tunnel", {}, kDefaults, {}, {}, {}, false}},
      {"IPv6 direct allowed",
       {.Base = "2001:db8::/33\n10.0.0.0/16", .V6Direct = true},
       {"complement", {"10.0.0.0/16", "2001:db8:0:0:0:0:0:0/33"},
        [] {
          Strings v4 = Texts(*Complement({*ParsePrefix("10.0.0.0/16")}, false, 1500));
          Strings v6 = Texts(*Complement({*ParsePrefix("2001:db8::/33")}, true, 1500));
          v4.insert(v4.end(), v6.begin(), v6.end());
          return v4;
        }(),
        {}, {}, {}, false}},
      {"exclude routes",
       {.Base = "10.0.0.0/16\n2001:db8::/48", .V6Direct = true, .ExcludeRoutes = true},
       {"exclude-routes", {"10.0.0.0/16", "2001:db8:0:0:0:0:0:0/48"}, kDefaults,
        {"10.0.0.0/16", "2001:db8:0:0:0:0:0:0/48"}, {}, {}, false}},
      {"exclude routes with nothing direct",
       {.Base = "203.0.113.0/24", .ExcludeRoutes = true},
       {"full-tunnel", {}, kDefaults, {}, {}, {"203.0.113.0/24"}, false}},
      {"foreign allow and infra floor are direct candidates",
       {.Infra = "198.51.100.0/24", .Base = "10.1.0.0/16"},
       {"complement", {"10.1.0.0/16", "198.51.100.0/24"}, ComplementThenV6({"10.1.0.0/16", "198.51.100.0/24"}), {},
        {}, {}, false}},
  };
  for (const Case& c : cases) Expect(Build(c.in), c.want, c.name);
}

// Collapsing may merge a foreign-allow block and the registry block beside it into a
// parent that neither list covers; both stay direct.
TEST(BuildPlan, MergedNeighboursAreJudgedByTheirParts) {
  struct Case {
    std::string name, base;
    Strings direct, unregistered;
  };
  const Case cases[] = {
      {"allow block and registry block", "198.51.100.0/24\n198.51.101.0/24", {"198.51.100.0/24", "198.51.101.0/24"}, {}},
      {"a deeper merge", "198.51.100.0/25\n198.51.100.128/25\n198.51.101.0/24",
       {"198.51.100.0/24", "198.51.101.0/24"}, {}},
      {"a permitted half and an unregistered half", "192.0.2.0/24\n192.0.3.0/24", {"192.0.2.0/24"}, {"192.0.3.0/24"}},
      {"nothing permitted keeps the merged form", "203.0.113.0/25\n203.0.113.128/25", {}, {"203.0.113.0/24"}},
      {"an unregistered candidate is not split", "203.0.112.0/23\n10.4.0.0/16", {"10.4.0.0/16"}, {"203.0.112.0/23"}},
  };
  for (const Case& c : cases) {
    Plan p = Build(PlanInput{.Base = c.base, .ExcludeRoutes = true});
    EXPECT_EQ(Texts(p.Direct), c.direct) << c.name;
    EXPECT_EQ(Texts(p.Unregistered), c.unregistered) << c.name;
  }
}

// Isolated /25s inside a registered block: each needs its own routes around it.
std::string Scattered(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += "100." + std::to_string(64 + i / 256) + "." + std::to_string(i % 256) + ".0/25\n";
  return out;
}

TEST(BuildPlan, BudgetTiers) {
  const std::string base = Scattered(1500);
  PlanInput big{.Infra = "10.0.0.0/16\n10.0.0.0/16\n2001:db8::/32", .Base = base, .RouteBudget = 1 << 20};
  Plan full = Build(big);
  ASSERT_EQ(full.Mode, "complement");
  const int need = static_cast<int>(full.Add.size()) - 1;  // less the IPv6 default
  ASSERT_GT(need, 1500);

  struct Case {
    std::string name;
    int budget;
    std::string infra;
    bool v6;
    std::string mode;
    Strings direct;  // checked for the fall-back tiers only
  };
  const Case cases[] = {
      {"exactly the budget", need, big.Infra, false, "complement", {}},
      {"one route short", need - 1, big.Infra, false, "complement-infra", {"10.0.0.0/16", "10.0.0.0/16"}},
      {"default budget", 0, big.Infra, false, "complement-infra", {"10.0.0.0/16", "10.0.0.0/16"}},
      {"the service's budget", 8192, big.Infra, false, "complement", {}},
      {"floor keeps IPv6 when allowed", 0, big.Infra, true, "complement-infra",
       {"10.0.0.0/16", "10.0.0.0/16", "2001:db8:0:0:0:0:0:0/32"}},
      {"no floor", 0, "", false, "full-tunnel", {}},
      {"a floor that does not fit either", 0, Scattered(1600), false, "full-tunnel", {}},
  };
  for (const Case& c : cases) {
    PlanInput in = big;
    in.RouteBudget = c.budget;
    in.Infra = c.infra;
    in.V6Direct = c.v6;
    Plan p = Build(in);
    EXPECT_EQ(p.Mode, c.mode) << c.name;
    if (c.mode == "complement-infra") {
      EXPECT_EQ(Texts(p.Direct), c.direct) << c.name;
    }
    if (c.mode == "full-tunnel") {
      EXPECT_EQ(Texts(p.Add), kDefaults) << c.name;
      EXPECT_TRUE(p.Direct.empty()) << c.name;
    }
    EXPECT_LE(p.Add.size(), 2u * static_cast<size_t>(c.budget == 0 ? 1500 : c.budget)) << c.name;
  }
}

// The fall-back tier takes the floor as read, but never returns a prefix holding an alive
// target as direct.
TEST(BuildPlan, FloorNeverHoldsAnAliveTarget) {
  PlanInput in{.Infra = "10.0.0.0/16\n10.4.0.0/16\n203.0.113.0/24", .Base = Scattered(1500), .Alive = {"10.4.2.3"}};
  Plan p = Build(in);
  EXPECT_EQ(p.Mode, "complement-infra");
  EXPECT_EQ(Texts(p.Direct), (Strings{"10.0.0.0/16"}));
  EXPECT_EQ(Texts(p.Refused), (Strings{"10.4.0.0/16"}));
  EXPECT_EQ(Texts(p.Unregistered), (Strings{"203.0.113.0/24"}));
  for (const Prefix& d : p.Direct) EXPECT_FALSE(d.ContainsIP(*ParseAddr("10.4.2.3")));
}

TEST(BuildPlan, ShippedLimits) {
  // One permitted IPv4 prefix, no IPv6: its complement then ::/0.
  base::Result<Plan> p = BuildPlan(PlanInput{.Base = "77.88.8.0/24\n192.0.2.0/24"});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Mode, "complement");
  EXPECT_EQ(Texts(p->Direct), (Strings{"77.88.8.0/24"}));
  EXPECT_EQ(Texts(p->Unregistered), (Strings{"192.0.2.0/24"}));
  EXPECT_EQ(Texts(p->Add), ComplementThenV6({"77.88.8.0/24"}));

  // Two halves of one registered block merge into it; a foreign-allow block stays apart
  // from the unregistered space beside it. (A foreign-allow block beside a registry block
  // is the fixture's "allow block and registry block".)
  base::Result<Plan> merged = BuildPlan(PlanInput{.Base = "87.250.192.0/19\n87.250.224.0/19", .ExcludeRoutes = true});
  ASSERT_TRUE(merged);
  EXPECT_EQ(Texts(merged->Direct), (Strings{"87.250.192.0/18"}));
  EXPECT_TRUE(merged->Unregistered.empty());
  base::Result<Plan> apart = BuildPlan(PlanInput{.Base = "100.43.64.0/19\n100.43.96.0/19", .ExcludeRoutes = true});
  ASSERT_TRUE(apart);
  EXPECT_EQ(Texts(apart->Direct), (Strings{"100.43.64.0/19"}));
  EXPECT_EQ(Texts(apart->Unregistered), (Strings{"100.43.96.0/19"}));
}

}  // namespace
}  // namespace numir::splitcore
