/*
 * Checks the route plan builder, its prefix helpers and the plan's text forms on literal input,
 * mostly by comparing whole strings, so message wording and row order are part of what is tested.
 * The Build tests start from Base(), a valid IPv4 full-tunnel input, and change what the case
 * needs before looking at the returned rows, counters or error. Coverage of the IPv4 space is
 * tested both through Build and directly, the latter against a brute force and a data file. The
 * tests share no mutable state and can run in any order.
 */
#include "internal/windowsroute/plan.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "internal/base/format.h"
#include "internal/base/testing.h"

namespace plan_test {
using namespace numir;
using namespace numir::windowsroute;
using ::testing::HasSubstr;

// The two adapters need different LUIDs, since the expected strings tell tunnel rows from pinned
// rows by them: 0x1 against 0x6000002000000.
constexpr uint64_t kTun = 1;
constexpr uint64_t kEth = 0x6000002000000ull;

// These three helpers dereference the parse result at once, so they are for literals known to
// parse; bad values are built by hand in the tests that need them.
base::IPAddr A(std::string_view s) { return *base::ParseAddr(s); }
base::IPPrefix P(std::string_view s) { return *base::ParsePrefix(s); }
splitcore::Prefix SP(std::string_view s) { return *splitcore::ParsePrefix(s); }

// The input must stay acceptable to Build as it stands, or the one-change cases below would fail
// for the wrong reason. It has an IPv4 inner address and an IPv4 hop but nothing for IPv6, and the
// two /1 halves together cover all of IPv4. MaxRoutes stays 0, which selects the default ceiling.
Input Base() {
  Input in;
  in.TunnelLUID = kTun;
  in.TunnelIndex = 9;
  in.Inner = {P("10.7.0.5/24")};
  in.Split.Mode = "full-tunnel";
  in.Split.Add = {SP("0.0.0.0/1"), SP("128.0.0.0/1")};
  in.V4Hop = Hop{kEth, 2, A("192.168.1.1")};
  return in;
}

// Every case gets a fresh Base() and compares the full message, so a case that trips a different
// check than the intended one fails.
TEST(BuildTest, Refusals) {
  struct Case {
    const char* name;
    std::function<void(Input&)> change;
    std::string want;
  };
  // Shared by two cases: an empty Add list, and one whose IPv6 prefixes are all withheld because
  // the profile has no IPv6 inner address. What counts is the rows left after withholding, not the
  // prefixes asked for.
  const std::string nothing =
      "windowsroute: the plan routes NOTHING into the tunnel; installing it would leave every destination on the "
      "physical path, which is the exact shape of a silent leak";
  const std::vector<Case> cases = {
      {"no tunnel", [](Input& in) { in.TunnelLUID = 0; },
       "windowsroute: no tunnel interface; a route plan that names no adapter cannot be installed and must not be "
       "pretended"},
      {"no inner address", [](Input& in) { in.Inner.clear(); },
       "windowsroute: the profile assigned no address inside the tunnel; an interface with no address cannot source "
       "a packet, so routing into it would blackhole every destination in the plan"},
      {"invalid inner", [](Input& in) { in.Inner.push_back(base::IPPrefix(A("10.0.0.1"), 33)); },
       "windowsroute: \"invalid Prefix\" is not a prefix"},
      {"v4-mapped inner", [](Input& in) { in.Inner = {P("::ffff:10.7.0.5/128")}; },
       "windowsroute: inner address ::ffff:10.7.0.5 is a v4-mapped v6 address; give it as one family or the other"},
      {"v4 route without v4 inner", [](Input& in) {
         in.Inner = {P("fd00::5/64")};
         in.Split.Add = {SP("::/1"), SP("0.0.0.0/1")};
       },
       "windowsroute: the plan routes 0.0.0.0/1 into the tunnel and the profile assigned no IPv4 address inside it"},
      {"nothing added", [](Input& in) { in.Split.Add.clear(); }, nothing},
      {"only withheld v6", [](Input& in) { in.Split.Add = {SP("::/1"), SP("8000::/1")}; }, nothing},
      {"pin of none", [](Input& in) { in.Pins = {base::IPAddr()}; }, "windowsroute: a pin names no address"},
      {"pin unspecified v4", [](Input& in) { in.Pins = {A("0.0.0.0")}; }, "windowsroute: a pin names no address"},
      {"pin unspecified v6", [](Input& in) { in.Pins = {A("::")}; }, "windowsroute: a pin names no address"},
      {"pin v4-mapped", [](Input& in) { in.Pins = {A("::ffff:192.0.2.1")}; },
       "windowsroute: pin ::ffff:192.0.2.1 is a v4-mapped v6 address"},
      {"pin loopback", [](Input& in) { in.Pins = {A("127.0.0.1")}; },
       "windowsroute: 127.0.0.1 is a loopback address and is not an endpoint this device dials"},
      {"pin v6 without hop", [](Input& in) {
         // The inner address and the ::/0 route are both needed to reach this refusal. Without an
         // IPv6 row into the tunnel, Build would leave the pin out instead of failing.
         in.Inner.push_back(P("fd00::5/64"));
         in.Split.Add.push_back(SP("::/0"));
         in.Pins = {A("2001:db8::1")};
       },
       "windowsroute: 2001:db8::1 must be reached OUTSIDE the tunnel and this machine has no IPv6 path to pin it to; "
       "installing the plan without the pin would route NUMIR's own transport into NUMIR's own tunnel, and the "
       "tunnel would die as soon as it came up"},
      {"pin v4 without hop", [](Input& in) {
         in.V4Hop = Hop{};
         in.Pins = {A("203.0.113.9")};
       },
       "windowsroute: 203.0.113.9 must be reached OUTSIDE the tunnel and this machine has no IPv4 path to pin it to; "
       "installing the plan without the pin would route NUMIR's own transport into NUMIR's own tunnel, and the "
       "tunnel would die as soon as it came up"},
      {"negative ceiling", [](Input& in) { in.MaxRoutes = -1; },
       "windowsroute: the plan needs 2 routes and the ceiling is -1; refusing to install a truncated split policy, "
       "because the destinations that fell off the end would leave the tunnel and nobody would be told"},
      {"bad split prefix bits", [](Input& in) {
         // The length is overwritten after parsing, so that the bad value reaches Build rather
         // than stopping at the parser.
         splitcore::Prefix p = SP("10.0.0.0/8");
         p.Bits = 33;
         in.Split.Add.push_back(p);
       },
       "windowsroute: prefix 10.0.0.0/33 has 33 bits"},
  };
  for (const auto& c : cases) {
    Input in = Base();
    c.change(in);
    auto p = Build(in);
    ASSERT_FALSE(p) << c.name;
    EXPECT_EQ(p.error().message(), c.want) << c.name;
  }
}

// The byte count of the address decides the family, so a prefix with no bytes has none and is
// refused. The length is checked as well, including below zero.
TEST(BuildTest, PrefixOfOddAddressLengths) {
  splitcore::Prefix none;  // no address bytes
  auto r = prefixOf(none);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("has a 0-byte address"));
  EXPECT_THAT(r.error().message(), ::testing::StartsWith("windowsroute: prefix "));
  splitcore::Prefix neg = SP("::/0");
  neg.Bits = -1;
  ASSERT_FALSE(prefixOf(neg));
  EXPECT_EQ(prefixOf(neg).error().message(), "windowsroute: prefix 0:0:0:0:0:0:0:0/-1 has -1 bits");
  auto mapped = prefixOf(SP("::ffff:10.0.0.0/104"));
  ASSERT_TRUE(mapped);
  EXPECT_TRUE(mapped->Addr().Is6()) << "16 bytes stay IPv6 even when mapped";
}

TEST(BuildTest, AddressesTunnelRoutesAndPins) {
  Input in = Base();
  in.Inner = {P("10.7.0.5/24"), P("10.7.0.5/32"), P("10.7.0.2/24")};
  in.Split.Add = {SP("128.0.0.0/1"), SP("0.0.0.0/1"), SP("::/1"), SP("8000::/1"), SP("0.0.0.0/1")};
  // Pins, unlike tunnel prefixes, are de-duplicated: three entries give two rows, and 3 + 2 makes
  // the five routes expected below.
  in.Pins = {A("203.0.113.9"), A("198.51.100.1"), A("203.0.113.9")};
  // A direct prefix raises the counter in Meta but adds no row of its own.
  in.Split.Direct = {SP("10.0.0.0/8")};
  auto p = Build(in);
  ASSERT_THAT(p, base::testing::IsOk());
  std::vector<std::string> addrs, routes;
  for (const auto& a : p->Addresses) addrs.push_back(a.Key() + " " + a.Reason);
  for (const auto& r : p->Routes) routes.push_back(r.String());
  EXPECT_THAT(addrs, ::testing::ElementsAre("addr/0x1/10.7.0.2/32 inner", "addr/0x1/10.7.0.5/32 inner"));
  EXPECT_THAT(routes, ::testing::ElementsAre("0.0.0.0/1 via on-link on luid 0x1 metric 0 (tunnel)",
                                             "0.0.0.0/1 via on-link on luid 0x1 metric 0 (tunnel)",
                                             "128.0.0.0/1 via on-link on luid 0x1 metric 0 (tunnel)",
                                             "198.51.100.1/32 via 192.168.1.1 on luid 0x6000002000000 metric 0 (pin)",
                                             "203.0.113.9/32 via 192.168.1.1 on luid 0x6000002000000 metric 0 (pin)"));
  const PlanMeta& m = p->Meta;
  EXPECT_EQ(m.Mode, "full-tunnel");
  EXPECT_EQ(m.TunnelLUID, kTun);
  EXPECT_EQ(m.Addresses, 2);
  EXPECT_EQ(m.Routes, 5);
  EXPECT_EQ(m.TunnelRows, 3) << "tunnel routes are not de-duplicated";
  EXPECT_EQ(m.PinRows, 2);
  EXPECT_EQ(m.DirectPrefixes, 1);
  // V6 tells whether IPv6 is routed, V6Withheld whether it was asked for and dropped. CarriesAll
  // looks at IPv4 coverage, so it stays true here and Protects() with it.
  EXPECT_TRUE(m.V4);
  EXPECT_FALSE(m.V6);
  EXPECT_TRUE(m.V6Withheld);
  EXPECT_TRUE(m.CarriesAll);
  EXPECT_TRUE(p->Protects());
  EXPECT_EQ(m.Explanation,
            "IPv6 is NOT routed into the tunnel because the profile assigned no address inside it; the fail-closed "
            "layer blocks foreign IPv6 instead");
  EXPECT_EQ(m.Digest, p->Digest());
  // The index does not appear in String(), so it is checked apart: tunnel rows take TunnelIndex,
  // pinned rows take the index of the hop.
  EXPECT_EQ(p->Routes[0].Index, 9u);
  EXPECT_EQ(p->Routes[3].Index, 2u);
}

TEST(BuildTest, IPv6PinsAndInnerAddresses) {
  Input in = Base();
  in.Inner = {P("fd00::5/64"), P("10.7.0.5/32")};
  in.Split.Add = {SP("::/1"), SP("0.0.0.0/0")};
  // A hop with a LUID but no next hop is valid and yields an on-link pin. The row's key then ends
  // in a bare slash, as the next hop part is empty.
  in.V6Hop = Hop{kEth, 2, base::IPAddr()};
  // The zone is not carried into the route; the expected destination is plain 2001:db8::9/128.
  in.Pins = {A("2001:db8::9%eth0")};
  auto p = Build(in);
  ASSERT_THAT(p, base::testing::IsOk());
  EXPECT_TRUE(p->Meta.V6);
  EXPECT_FALSE(p->Meta.V6Withheld);
  EXPECT_TRUE(p->Meta.Explanation.empty());
  EXPECT_EQ(p->Routes.back().String(), "2001:db8::9/128 via on-link on luid 0x6000002000000 metric 0 (pin)");
  EXPECT_EQ(p->Routes.back().Key(), "route/0x6000002000000/2001:db8::9/128/");
}

// A family the plan routes nothing of into the tunnel cannot send a pinned endpoint into it:
// with no hop of that family its pins are left out and the rest of the plan stands.
TEST(BuildTest, PinsOfAFamilyWithNoHopAndNoTunnelRoute) {
  for (bool withheld : {false, true}) {
    SCOPED_TRACE(withheld ? "v6 prefixes withheld" : "no v6 prefix");
    Input in = Base();
    // Asking for ::/0 changes nothing for the pin, because Base() has no IPv6 inner address and
    // the prefix never becomes a row. Both rounds must therefore end with the IPv4 pin alone.
    if (withheld) in.Split.Add.push_back(SP("::/0"));
    in.Pins = {A("2001:db8::443"), A("203.0.113.9")};
    auto p = Build(in);
    ASSERT_THAT(p, base::testing::IsOk());
    EXPECT_EQ(p->Meta.PinRows, 1);
    EXPECT_EQ(p->Routes.back().Dest.String(), "203.0.113.9/32");
    EXPECT_TRUE(p->Protects());
  }
}

// The ceiling is inclusive, and a MaxRoutes of 0 means 12288, so each limit is tried at its exact
// value and one above. There are no pins here, so the row count equals the number of prefixes
// added.
TEST(BuildTest, TheRouteCeiling) {
  struct Case {
    int64_t max;
    int routes;
    bool ok;
  };
  for (const Case& c : {Case{0, 12288, true}, Case{0, 12289, false}, Case{10, 10, true}, Case{10, 11, false}}) {
    Input in = Base();
    in.Split.Add.clear();
    for (int i = 0; i < c.routes; ++i) {
      in.Split.Add.push_back(splitcore::Prefix{
          splitcore::Address::V4(10, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i & 0xff), 0), 24});
    }
    in.MaxRoutes = c.max;
    auto p = Build(in);
    EXPECT_EQ(p.has_value(), c.ok) << c.max << " " << c.routes;
    if (!c.ok) {
      EXPECT_THAT(p.error().message(), HasSubstr(base::Sprintf("the plan needs %d routes and the ceiling is %d", c.routes,
                                                               c.max ? c.max : 12288)));
    }
  }
}

// Tunnel prefixes and direct prefixes count together towards covering IPv4, since an address in
// either set has been decided on.
TEST(BuildTest, CarriesAll) {
  struct Case {
    std::vector<std::string> add, direct;
    bool want;
  };
  const std::vector<Case> cases = {
      {{"128.0.0.0/1"}, {"0.0.0.0/1"}, true},
      {{"128.0.0.0/2"}, {"0.0.0.0/1"}, false},
      {{"0.0.0.0/1", "128.0.0.0/2", "192.0.0.0/2"}, {}, true},
      {{"11.0.0.0/8", "12.0.0.0/6", "16.0.0.0/4", "32.0.0.0/3", "64.0.0.0/2", "128.0.0.0/1", "0.0.0.0/5",
        "8.0.0.0/7"},
       {}, false},
      {{"11.0.0.0/8", "12.0.0.0/6", "16.0.0.0/4", "32.0.0.0/3", "64.0.0.0/2", "128.0.0.0/1", "0.0.0.0/5",
        "8.0.0.0/7"},
       {"10.1.2.3/8"}, true},
      {{"128.0.0.0/1", "::/0"}, {"::/1"}, false},
  };
  for (const auto& c : cases) {
    Input in = Base();
    // Both families get an inner address, so ::/0 really is routed in the last case instead of
    // being withheld before coverage is judged.
    in.Inner = {P("10.7.0.5/32"), P("fd00::5/128")};
    in.Split.Add.clear();
    for (const auto& s : c.add) in.Split.Add.push_back(SP(s));
    for (const auto& s : c.direct) {
      // A direct prefix keeps host bits here: give the address bytes as written.
      auto pre = base::ParsePrefix(s);
      auto bytes = pre->Addr().AsSlice();
      in.Split.Direct.push_back(splitcore::Prefix{*splitcore::Address::FromBytes(bytes), pre->Bits()});
    }
    auto p = Build(in);
    ASSERT_THAT(p, base::testing::IsOk());
    EXPECT_EQ(p->Meta.CarriesAll, c.want) << ::testing::PrintToString(c.add);
  }
  // Pins do not count.
  Input in = Base();
  in.Split.Add = {SP("0.0.0.0/1")};
  in.Pins = {A("128.0.0.1")};
  in.Split.Direct = {SP("128.0.0.0/2")};
  EXPECT_FALSE(Build(in)->Meta.CarriesAll);
}

// The interval walk against a brute force over coarse cells and against Python's
// ipaddress on random sets.
TEST(CoversV4SpaceTest, AgainstIndependentReferences) {
  // The fixed seed makes every run use the same sets, so a failing round number can be reproduced.
  std::mt19937 rng(7);
  for (int n = 0; n < 2000; ++n) {
    std::vector<base::IPPrefix> set;
    // Each cell stands for one /6. Lengths drawn below go from 0 to 6, so every prefix fills whole
    // cells and the brute force is exact.
    std::vector<bool> cells(64, false);
    int k = 1 + static_cast<int>(rng() % 6);
    for (int i = 0; i < k; ++i) {
      int bits = static_cast<int>(rng() % 7);
      // Host bits are left in the address on purpose of coverage by range: the walk must start at
      // the masked network, as the cell computation does.
      uint32_t a = static_cast<uint32_t>(rng());
      set.push_back(base::IPPrefix(base::IPAddr::From4({uint8_t(a >> 24), uint8_t(a >> 16), uint8_t(a >> 8), uint8_t(a)}), bits));
      uint32_t first = (a >> 26) & ~((1u << (6 - bits)) - 1);
      for (uint32_t c = first; c < first + (1u << (6 - bits)); ++c) cells[c] = true;
    }
    bool want = std::all_of(cells.begin(), cells.end(), [](bool b) { return b; });
    EXPECT_EQ(coversV4Space(set), want) << n;
  }
  int lines = 0;
  for (const auto& f : base::testing::TabLines(base::testing::ReadTestdata("covers.txt"))) {
    ASSERT_EQ(f.size(), 2u);
    std::vector<base::IPPrefix> set;
    std::stringstream ss(f[0]);
    std::string item;
    while (std::getline(ss, item, ',')) set.push_back(P(item));
    EXPECT_EQ(coversV4Space(set), f[1] == "true") << f[0];
    ++lines;
  }
  // Guards against a data file with no lines, for which the loop above would pass without checking
  // anything.
  EXPECT_GT(lines, 0);
  EXPECT_FALSE(coversV4Space({}));
  EXPECT_FALSE(coversV4Space({P("::/0")}));
  EXPECT_TRUE(coversV4Space({P("0.0.0.0/0")}));
  EXPECT_TRUE(coversV4Space({P("128.0.0.0/1"), P("0.0.0.0/2"), P("64.0.0.0/2")}));
  EXPECT_FALSE(coversV4Space({P("0.0.0.0/1"), P("128.0.0.0/2"), P("192.0.0.0/3"), P("240.0.0.0/4")}));
}

TEST(PlanTextTest, DigestIgnoresReasonsIndicesAndMeta) {
  Plan p;
  p.Addresses = {Address{1, 9, P("10.7.0.5/32"), "inner"}};
  p.Routes = {Route{1, 9, P("0.0.0.0/1"), {}, 0, "tunnel", {}}, Route{1, 9, P("128.0.0.0/1"), {}, 0, "tunnel", {}},
              Route{kEth, 2, P("203.0.113.9/32"), A("192.168.1.1"), 0, "pin", {}}};
  // A fixed value pins the hashed text format itself; comparing two computed digests would not
  // notice if both changed.
  EXPECT_EQ(p.Digest(), "591ffe2b45aba241");  // sha256 of the documented lines, by python3 hashlib
  Plan q = p;
  q.Routes[2].Reason = "lab";
  q.Routes[2].Index = 77;
  q.Addresses[0].Index = 1;
  q.Meta.Mode = "x";
  EXPECT_EQ(q.Digest(), p.Digest());
  // The metric is part of what gets installed, so it has to change the digest, unlike the reason,
  // index and mode altered above.
  q.Routes[2].Metric = 1;
  EXPECT_NE(q.Digest(), p.Digest());
  EXPECT_EQ(Plan{}.Digest(), "6df8217540cc9817");
  EXPECT_TRUE(Plan{}.Empty());
}

TEST(PlanTextTest, StringShowsSixTunnelRoutes) {
  Input in = Base();
  in.Split.Add.clear();
  for (int i = 0; i < 8; ++i) in.Split.Add.push_back(splitcore::Prefix{splitcore::Address::V4(uint8_t(10 + i), 0, 0, 0), 8});
  in.Split.Add.push_back(SP("::/0"));
  in.Pins = {A("203.0.113.9")};
  auto p = Build(in);
  ASSERT_THAT(p, base::testing::IsOk());
  std::string want = "route plan " + p->Meta.Digest +
                     ": mode=full-tunnel 1 addresses, 9 routes (8 into the tunnel, 1 pinned outside it); 0 signed "
                     "direct prefixes take the machine's own default route; v4=true v6=false carriesAll=false\n"
                     "  A 10.7.0.5/32 on luid 0x1 (inner)\n";
  for (int i = 10; i < 16; ++i) want += base::Sprintf("  R %d.0.0.0/8 via on-link on luid 0x1 metric 0 (tunnel)\n", i);
  want += "  R 203.0.113.9/32 via 192.168.1.1 on luid 0x6000002000000 metric 0 (pin)\n"
          "  R ... and 2 more tunnel routes\n"
          "  NOTE: IPv6 is NOT routed into the tunnel because the profile assigned no address inside it; the "
          "fail-closed layer blocks foreign IPv6 instead\n";
  EXPECT_EQ(p->String(), want);
  // Rebuilt from a ledger the plan has no tunnel count: six routes and no remainder line.
  Plan rebuilt = *p;
  // Clearing Meta also drops the explanation, hence no NOTE line. The nine lines are the heading,
  // one address, six tunnel rows and the pin.
  rebuilt.Meta = PlanMeta{};
  std::string text = rebuilt.String();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 9);
  EXPECT_THAT(text, ::testing::Not(HasSubstr("more tunnel routes")));
  // Default Meta has CarriesAll false, so a plan without its Meta does not claim to protect.
  EXPECT_FALSE(rebuilt.Protects());
  EXPECT_EQ((Hop{kEth, 2, {}}.String()), "luid=0x6000002000000 ifIndex=2 via on-link");
  EXPECT_FALSE((Hop{}.Valid()));
}

// The inner /24 is narrowed to a /32, and the single route is on-link through the tunnel. Scoped
// is set, which alone makes Protects() false.
TEST(LabHostRouteTest, BuildsOneAddressAndOneRoute) {
  auto p = LabHostRoute(A("198.51.100.7"), P("10.9.0.2/24"), 5, 3);
  ASSERT_THAT(p, base::testing::IsOk());
  ASSERT_EQ(p->Addresses.size(), 1u);
  ASSERT_EQ(p->Routes.size(), 1u);
  EXPECT_EQ(p->Addresses[0].String(), "10.9.0.2/32 on luid 0x5 (inner)");
  EXPECT_EQ(p->Routes[0].String(), "198.51.100.7/32 via on-link on luid 0x5 metric 0 (lab)");
  EXPECT_EQ(p->Meta.Mode, "laboratory");
  EXPECT_TRUE(p->Meta.Scoped);
  EXPECT_TRUE(p->Meta.V4);
  EXPECT_FALSE(p->Protects());
  EXPECT_EQ(p->Meta.Digest, p->Digest());
  EXPECT_EQ(p->Meta.Explanation,
            "one address and one host route, on an adapter that ceases to exist when the tunnel stops; no default "
            "route is touched");
  // A v4-mapped destination counts as IPv6, so pairing it with an IPv4 inner address is refused as
  // a family mismatch.
  struct Case {
    base::IPAddr dest;
    base::IPPrefix inner;
    uint64_t luid;
    std::string want;
  };
  const std::vector<Case> cases = {
      {A("198.51.100.7"), P("10.9.0.2/24"), 0, "windowsroute: no tunnel interface"},
      {base::IPAddr(), P("10.9.0.2/24"), 5, "windowsroute: a laboratory plan needs a destination and an inner address"},
      {A("198.51.100.7"), base::IPPrefix(), 5, "windowsroute: a laboratory plan needs a destination and an inner address"},
      {A("198.51.100.7"), P("fd00::2/64"), 5,
       "windowsroute: the laboratory destination and the inner address are different families"},
      {A("::ffff:198.51.100.7"), P("10.9.0.2/24"), 5,
       "windowsroute: the laboratory destination and the inner address are different families"},
  };
  for (const auto& c : cases) {
    auto r = LabHostRoute(c.dest, c.inner, c.luid, 3);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().message(), c.want);
  }
}

}  // namespace plan_test
