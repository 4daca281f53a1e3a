/*
 * Tests endpoint, policy and intent validation, the removal of duplicate endpoints and the two
 * conversions from splitcore types. Most validation tests are tables that compare the full
 * message, which pins down both the wording and the order of the checks. Small builders at the top
 * produce valid values, and each row then breaks what it needs.
 */
#include "internal/windowswfp/intent.h"

#include <gtest/gtest.h>

#include "internal/base/testing.h"

namespace numir::windowswfp {
namespace intent_test {

using base::testing::IsOk;

// Dereferences the parse result without testing it, so it takes only literals that parse.
base::IPAddr A(const char* s) { return *base::ParseAddr(s); }
// The defaults form a valid bootstrap role and source, so a row spells them out only when they
// matter.
Endpoint E(const char* addr, const char* proto, int64_t port, const char* role = "bootstrap",
           const char* src = "embedded-bootstrap") {
  return Endpoint{A(addr), proto, port, role, src};
}
// If FromBytes yields nothing, Addr keeps its default. SP({}, 8) ends up with a 0-byte address,
// which is how the tables get a prefix that is neither v4 nor v6.
splitcore::Prefix SP(std::vector<uint8_t> bytes, int bits) {
  splitcore::Prefix p;
  if (auto a = splitcore::Address::FromBytes(bytes)) p.Addr = *a;
  p.Bits = bits;
  return p;
}
// Maps success to "<ok>", so one string column in a table can hold either outcome.
std::string ErrText(const base::Status& s) { return s ? std::string("<ok>") : s.error().message(); }

TEST(EndpointTest, KeyAndText) {
  EXPECT_EQ(E("192.0.2.1", "udp", 443).Key(), "v4/192.0.2.1/udp/443");
  // The key uses the normalised address, so different spellings of one IPv6 address share a key.
  EXPECT_EQ(E("2001:0db8:0:0::1", "tcp", 8443).Key(), "v6/2001:db8::1/tcp/8443");
  // The zone stays in key and text; IPv6 is not bracketed.
  Endpoint z = E("fe80::1%eth0", "udp", 51820, "node", "door-state");
  EXPECT_EQ(z.Key(), "v6/fe80::1%eth0/udp/51820");
  EXPECT_EQ(z.String(), "udp/fe80::1%eth0:51820 node door-state");
  // Role and source do not enter the key.
  EXPECT_EQ(E("192.0.2.1", "udp", 1, "node", "signed-fleet").Key(), E("192.0.2.1", "udp", 1).Key());
  EXPECT_EQ(E("192.0.2.1", "tcp", 1).protoNum(), 6);
  EXPECT_EQ(E("192.0.2.1", "udp", 1).protoNum(), 17);
  // Anything but "tcp" falls through to 17, even a protocol that Validate refuses.
  EXPECT_EQ(E("192.0.2.1", "sctp", 1).protoNum(), 17);
}

// Each row breaks its step and every later one.
TEST(EndpointTest, ValidateStepsInOrder) {
  // "UDP", port 0, role "x" and source "y" are all invalid. A message about the address therefore
  // proves that the address check ran before the others. The row with a quote and a newline in the
  // protocol shows that %q escapes them.
  struct Row {
    Endpoint e;
    std::string want;
  } rows[] = {
      {Endpoint{base::IPAddr(), "UDP", 0, "x", "y"}, "windowswfp: an endpoint names no address"},
      {E("0.0.0.0", "UDP", 0, "x", "y"), "windowswfp: an endpoint names no address"},
      {E("::", "UDP", 0, "x", "y"), "windowswfp: an endpoint names no address"},
      {E("::ffff:192.0.2.1", "UDP", 0, "x", "y"),
       "windowswfp: endpoint ::ffff:192.0.2.1 is a v4-mapped v6 address; give it as one family or "
       "the other"},
      {E("fe80::1%eth0", "UDP", 0, "x", "y"),
       "windowswfp: endpoint fe80::1%eth0 carries zone \"eth0\"; a permit cannot be held to one "
       "interface, so a zoned address is not an endpoint this package will permit"},
      {E("192.0.2.1", "UDP", 0, "x", "y"),
       "windowswfp: endpoint 192.0.2.1 carries protocol \"UDP\"; only udp and tcp can be rendered "
       "as a tuple"},
      {E("192.0.2.1", "ud\"p\n", 0, "x", "y"),
       "windowswfp: endpoint 192.0.2.1 carries protocol \"ud\\\"p\\n\"; only udp and tcp can be "
       "rendered as a tuple"},
      {E("192.0.2.1", "udp", 0, "x", "y"),
       "windowswfp: endpoint 192.0.2.1 carries port 0, which is not a port"},
      {E("192.0.2.1", "udp", 65536, "x", "y"),
       "windowswfp: endpoint 192.0.2.1 carries port 65536, which is not a port"},
      {E("192.0.2.1", "udp", -1, "x", "y"),
       "windowswfp: endpoint 192.0.2.1 carries port -1, which is not a port"},
      {E("192.0.2.1", "udp", 1, "Node", "y"),
       "windowswfp: endpoint v4/192.0.2.1/udp/1 carries role \"Node\""},
      {E("2001:db8::1", "tcp", 65535, "node", "signed"),
       "windowswfp: endpoint v6/2001:db8::1/tcp/65535 carries source \"signed\"; a permit whose "
       "provenance is not a signed artifact or the embedded bundle is not a permit this package "
       "will install"},
  };
  for (const Row& r : rows) EXPECT_EQ(ErrText(r.e.Validate()), r.want) << r.e.String();
  // The lowest and highest valid ports, 1 and 65535, are tried with each accepted source, once per
  // role and address family.
  for (const char* src : {"door-state", "signed-fleet", "signed-document", "embedded-bootstrap"}) {
    EXPECT_THAT(E("192.0.2.1", "udp", 1, "node", src).Validate(), IsOk()) << src;
    EXPECT_THAT(E("2001:db8::1", "tcp", 65535, "bootstrap", src).Validate(), IsOk()) << src;
  }
}

TEST(DedupeTest, FirstOfAKeyStaysAndKeysSortByteWise) {
  std::vector<Endpoint> in = {
      E("2001:db8::1", "udp", 443),
      E("192.0.2.9", "udp", 443, "node", "signed-fleet"),
      E("192.0.2.10", "udp", 443),
      E("192.0.2.9", "udp", 443, "bootstrap", "door-state"),  // same key: dropped
      E("10.0.0.1", "udp", 443),
      E("192.0.2.9", "tcp", 443),
  };
  std::vector<Endpoint> copy = in;
  auto out = dedupeEndpoints(in);
  ASSERT_THAT(out, IsOk());
  std::vector<std::string> keys;
  for (const Endpoint& e : *out) keys.push_back(e.Key());
  EXPECT_EQ(keys, (std::vector<std::string>{"v4/10.0.0.1/udp/443", "v4/192.0.2.10/udp/443",
                                            "v4/192.0.2.9/tcp/443", "v4/192.0.2.9/udp/443",
                                            "v6/2001:db8::1/udp/443"}));
  EXPECT_EQ((*out)[3].Src, "signed-fleet");
  EXPECT_EQ((*out)[3].Role, "node");
  // The input is untouched.
  ASSERT_EQ(in.size(), copy.size());
  for (size_t i = 0; i < in.size(); ++i) EXPECT_EQ(in[i].String(), copy[i].String());
}

TEST(DedupeTest, FirstInvalidEndpointEndsIt) {
  // Three entries are invalid, and the message must name the second, the first of them in list
  // order. The third repeats the first one's key, but its bad role would still be an error.
  auto out = dedupeEndpoints({E("192.0.2.1", "udp", 1), E("192.0.2.2", "udp", 0),
                              E("192.0.2.1", "udp", 1, "bad"), E("192.0.2.3", "tcp", 70000)});
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message(), "windowswfp: endpoint 192.0.2.2 carries port 0, which is not a port");
  // An empty list is valid at this level; the demand for a bootstrap endpoint belongs to
  // Intent::Validate.
  auto empty = dedupeEndpoints({});
  ASSERT_THAT(empty, IsOk());
  EXPECT_TRUE(empty->empty());
}

TEST(PolicyViewTest, Validate) {
  // The first row also carries a prefix, to show that an empty source is reported before anything
  // else. The "none" row with two equal prefixes expects the count 2, since the message gives the
  // size of the list and not the number of distinct entries. Source words are case-sensitive,
  // hence the "Signed-Overlay" row.
  struct Row {
    PolicyView p;
    std::string want;
  } rows[] = {
      {PolicyView{"", "", "", {SP({10, 0, 0, 0}, 8)}},
       "windowswfp: the policy names no source; say \"none\" if there is none"},
      {PolicyView{"none", "", "", {}}, "<ok>"},
      {PolicyView{"none", "r1", "full-tunnel", {}}, "<ok>"},
      {PolicyView{"none", "", "", {SP({10, 0, 0, 0}, 8), SP({10, 0, 0, 0}, 8)}},
       "windowswfp: policy source is \"none\" and yet it carries 2 direct prefixes; a prefix with "
       "no provenance is not a prefix this package will permit"},
      {PolicyView{"embedded-infra", "", "", {}}, "windowswfp: policy from embedded-infra carries no mode"},
      {PolicyView{"signed-overlay", "", "", {SP({10, 0, 0, 0}, 8)}},
       "windowswfp: policy from signed-overlay carries no mode"},
      {PolicyView{"signed-overlay", "", "complement", {}}, "<ok>"},
      {PolicyView{"embedded-infra", "", "complement", {SP({10, 0, 0, 0}, 8)}}, "<ok>"},
      {PolicyView{"Signed-Overlay", "", "complement", {}},
       "windowswfp: unknown policy source \"Signed-Overlay\""},
  };
  for (const Row& r : rows) EXPECT_EQ(ErrText(r.p.validate()), r.want) << r.p.Source;
}

// A small valid intent: one bootstrap endpoint, no node endpoints and no tunnel, which only
// "connected" requires.
Intent Protecting() {
  Intent in;
  in.State = "protecting";
  in.Policy = PolicyView{"embedded-infra", "", "complement", {}};
  in.Bootstrap = {E("192.0.2.1", "tcp", 443)};
  return in;
}

// Each row breaks its step and every later one the state lets run.
TEST(IntentTest, ValidateStepsInOrder) {
  // Builds a fresh intent for each row, so one row's damage can't reach the next.
  auto with = [](auto change) {
    Intent in = Protecting();
    change(in);
    return in;
  };
  // Plants a fault for each check after the tunnel test: a node endpoint with port 0 and the wrong
  // role, no bootstrap endpoint, and a direct prefix without address bytes.
  auto breakAllLater = [](Intent& in) {
    in.NodeEndpoints = {E("192.0.2.5", "udp", 0, "bootstrap")};
    in.Bootstrap = {};
    in.Policy.Direct = {SP({}, 8)};
  };
  struct Row {
    const char* name;
    Intent in;
    std::string want;
  } rows[] = {
      {"state", with([&](Intent& in) {
         // State words match exactly, so the capital letter alone makes this one unknown.
         in.State = "Connected";
         in.Policy.Source = "";
         breakAllLater(in);
       }),
       "windowswfp: unknown state \"Connected\""},
      {"policy", with([&](Intent& in) {
         // TunnelLUID is still 0, so the tunnel check would fail as well; the policy message has
         // to win.
         in.State = "connected";
         in.Policy.Source = "";
         breakAllLater(in);
       }),
       "windowswfp: the policy names no source; say \"none\" if there is none"},
      {"connected without a tunnel", with([&](Intent& in) {
         in.State = "connected";
         breakAllLater(in);
       }),
       "windowswfp: state is \"connected\" and no tunnel interface is named; a connected machine "
       "with no tunnel permit would block the traffic it just built a tunnel for"},
      {"disabled with a tunnel", with([&](Intent& in) {
         // Bootstrap is cleared so that the tunnel is the only permit left to trigger the refusal.
         // The next two rows isolate the two endpoint lists in the same way.
         in.State = "disabled";
         in.Bootstrap = {};
         in.TunnelLUID = 1;
       }),
       "windowswfp: state is \"disabled\" and the intent still carries permits; disabled means "
       "nothing is installed"},
      {"disabled with a bootstrap endpoint", with([&](Intent& in) {
         in.State = "disabled";
         // Port 0 and the "node" role are both wrong here, yet the message is about the state: a
         // disabled intent is refused for having entries at all, before they are validated.
         in.Bootstrap = {E("192.0.2.6", "tcp", 0, "node")};
       }),
       "windowswfp: state is \"disabled\" and the intent still carries permits; disabled means "
       "nothing is installed"},
      {"disabled with a node endpoint", with([&](Intent& in) {
         in.State = "disabled";
         in.Bootstrap = {};
         in.NodeEndpoints = {E("192.0.2.5", "udp", 9, "node")};
       }),
       "windowswfp: state is \"disabled\" and the intent still carries permits; disabled means "
       "nothing is installed"},
      {"node endpoint invalid", with([&](Intent& in) {
         in.NodeEndpoints = {E("192.0.2.5", "udp", 0, "bootstrap")};
         in.Bootstrap = {E("192.0.2.6", "tcp", 0, "node")};
         in.Policy.Direct = {SP({}, 8)};
       }),
       "windowswfp: endpoint 192.0.2.5 carries port 0, which is not a port"},
      {"bootstrap endpoint invalid", with([&](Intent& in) {
         // The node entry is valid by itself but has the wrong role for its list. The expected
         // message still concerns the bootstrap port, because both lists are validated before
         // roles are compared.
         in.NodeEndpoints = {E("192.0.2.5", "udp", 7, "bootstrap")};
         in.Bootstrap = {E("192.0.2.6", "tcp", 0, "node")};
         in.Policy.Direct = {SP({}, 8)};
       }),
       "windowswfp: endpoint 192.0.2.6 carries port 0, which is not a port"},
      {"node role", with([&](Intent& in) {
         // The first entry has the right role, so the loop must go on to the second to find the
         // fault.
         in.NodeEndpoints = {E("192.0.2.4", "udp", 7, "node"), E("192.0.2.5", "udp", 7, "bootstrap")};
         in.Bootstrap = {E("192.0.2.6", "tcp", 1, "node")};
         in.Policy.Direct = {SP({}, 8)};
       }),
       "windowswfp: v4/192.0.2.5/udp/7 is listed as a node endpoint and carries role \"bootstrap\""},
      {"bootstrap role", with([&](Intent& in) {
         // NodeEndpoints stays empty, which is allowed, so the first fault met is the bootstrap
         // role.
         in.Bootstrap = {E("192.0.2.6", "tcp", 1, "node")};
         in.Policy.Direct = {SP({}, 8)};
       }),
       "windowswfp: v4/192.0.2.6/tcp/1 is listed as a bootstrap endpoint and carries role \"node\""},
      {"no bootstrap", with([&](Intent& in) {
         // Uses a state other than the builder's to show that the rule isn't tied to "protecting"
         // and that the message repeats the state given.
         in.State = "recovering";
         in.Bootstrap = {};
         in.Policy.Direct = {SP({}, 8)};
       }),
       "windowswfp: state \"recovering\" with no bootstrap endpoint would close the only channel "
       "that can repair this device; supply the door set"},
      {"direct prefix width", with([&](Intent& in) {
         // The 4-byte prefix passes and the second one fails. With no address bytes its text is
         // just "/3".
         in.Policy = PolicyView{"signed-overlay", "", "complement", {SP({10, 0, 0, 0}, 8), SP({}, 3)}};
       }),
       "windowswfp: direct prefix /3 is neither v4 nor v6"},
  };
  for (const Row& r : rows) EXPECT_EQ(ErrText(r.in.Validate()), r.want) << r.name;
}

TEST(IntentTest, ValidIntents) {
  // "connected" is left out because it also needs a tunnel, which the next case supplies.
  for (const char* st : {"protecting", "recovering", "updating-policy"}) {
    Intent in = Protecting();
    in.State = st;
    EXPECT_THAT(in.Validate(), IsOk()) << st;
  }
  Intent c = Protecting();
  c.State = "connected";
  // Validate asks only that this isn't zero.
  c.TunnelLUID = 0x1000;
  EXPECT_THAT(c.Validate(), IsOk());
  // Disabled may keep direct prefixes and the LAN setting; they are not permits.
  Intent d;
  d.State = "disabled";
  d.AllowLAN = true;
  // The source and mode still have to be valid, since the policy is checked before the disabled
  // branch returns. The 0-byte prefix passes because the width loop is never reached.
  d.Policy = PolicyView{"embedded-infra", "", "complement", {SP({10, 0, 0, 0}, 8), SP({}, 3)}};
  EXPECT_THAT(d.Validate(), IsOk());
  // Bit counts are the compiler's business.
  Intent bits = Protecting();
  // Four address bytes satisfy the width check; the PrefixOf test below shows the same 33 bits
  // being refused.
  bits.Policy = PolicyView{"signed-overlay", "", "complement", {SP({10, 0, 0, 0}, 33)}};
  EXPECT_THAT(bits.Validate(), IsOk());
}

TEST(PrefixOfTest, Conversion) {
  // Converted IPv6 prefixes print compressed, as 2001:db8::/32, while the error spells out each
  // zero group. Widths are tried just outside the valid range: -1 and 33 for v4, 129 for v6.
  struct Row {
    splitcore::Prefix p;
    std::string want;  // the prefix's text, or the error
  } rows[] = {
      {SP({10, 1, 0, 0}, 8), "10.1.0.0/8"},  // host bits stay
      {SP({192, 0, 2, 7}, 32), "192.0.2.7/32"},
      {SP({0, 0, 0, 0}, 0), "0.0.0.0/0"},
      {SP({10, 0, 0, 0}, 33), "windowswfp: prefix 10.0.0.0/33 has 33 bits"},
      {SP({10, 0, 0, 0}, -1), "windowswfp: prefix 10.0.0.0/-1 has -1 bits"},
      {SP({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 32), "2001:db8::/32"},
      {SP({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 129),
       "windowswfp: prefix 2001:db8:0:0:0:0:0:0/129 has 129 bits"},
      // A 16-byte mapped value stays IPv6.
      {SP({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 0}, 104), "::ffff:10.0.0.0/104"},
      {SP({}, 8), "windowswfp: prefix /8 has a 0-byte address"},
  };
  for (const Row& r : rows) {
    auto got = prefixOf(r.p);
    EXPECT_EQ(got ? got->String() : got.error().message(), r.want);
    if (got && r.p.Addr.size() == 16) {
      EXPECT_TRUE(got->Addr().Is6());
    }
  }
}

TEST(PolicyFromPlanTest, CopiesWithoutChecking) {
  splitcore::Plan plan;
  plan.Mode = "complement";
  // The source "bogus" and this second prefix would both fail validation, yet they must come
  // through unchanged.
  plan.Direct = {SP({10, 0, 0, 0}, 8), SP({}, 99)};
  // Add has no counterpart in PolicyView; the size check on Direct below confirms that its entry
  // doesn't leak in.
  plan.Add = {SP({1, 0, 0, 0}, 8)};
  PolicyView v = PolicyFromPlan("bogus", "rev 7", plan);
  EXPECT_EQ(v.Source, "bogus");
  EXPECT_EQ(v.Revision, "rev 7");
  EXPECT_EQ(v.Mode, "complement");
  ASSERT_EQ(v.Direct.size(), 2u);
  EXPECT_EQ(v.Direct[0].String(), "10.0.0.0/8");
  EXPECT_EQ(v.Direct[1].Bits, 99);
}

}  // namespace intent_test
}  // namespace numir::windowswfp
