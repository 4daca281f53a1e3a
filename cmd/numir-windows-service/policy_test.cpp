#include "cmd/numir-windows-service/policy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/os.h"
#include "internal/base/testing.h"
#include "internal/splitcore/overlay.h"

namespace numir::service {
namespace policy_test {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::vector<std::string> Texts(const std::vector<base::IPPrefix>& ps) {
  std::vector<std::string> out;
  for (const auto& p : ps) out.push_back(p.String());
  return out;
}

std::vector<std::string> Texts(const splitcore::Policy& ps) {
  std::vector<std::string> out;
  for (const auto& p : ps) out.push_back(base::ParsePrefix(p.String())->String());
  return out;
}

std::vector<std::string> Fields(const std::string& s) {
  std::vector<std::string> out;
  if (s.empty()) return out;
  size_t start = 0;
  for (;;) {
    size_t c = s.find(',', start);
    out.push_back(s.substr(start, c - start));
    if (c == std::string::npos) return out;
    start = c + 1;
  }
}

base::IPAddr Addr(std::string_view s) { return *base::ParseAddr(s); }

// A routing overlay whose header digest matches its body.
std::string SignedLooking(const std::string& rev_token, const std::string& body) {
  return "# numir-overlay " + rev_token + " sha256=" + base::HexEncode(base::Sha256(body)) + "\n" + body + "\n";
}

// The carving, against the table Python's ipaddress module computed (tools/carvegen).
TEST(CarveHosts, AgreesWithPythonIpaddress) {
  auto rows = base::testing::TabLines(base::testing::ReadTestdata("carve.tsv"));
  ASSERT_GE(rows.size(), 5u);
  for (const auto& row : rows) {
    ASSERT_EQ(row.size(), 4u);
    splitcore::Policy direct;
    for (const auto& t : Fields(row[0])) direct.push_back(*splitcore::ParsePrefix(t));
    std::vector<base::IPAddr> addrs;
    for (const auto& t : Fields(row[1])) addrs.push_back(Addr(t));
    auto [carved, cut] = carveHosts(direct, addrs);
    EXPECT_EQ(Texts(carved), Fields(row[2])) << row[0] << " around " << row[1];
    EXPECT_EQ(cut, std::stoi(row[3])) << row[0] << " around " << row[1];
  }
}

TEST(CarveHosts, SplitAroundAndLastOf) {
  EXPECT_THAT(Texts(splitAround(*base::ParsePrefix("10.0.0.0/30"), Addr("10.0.0.2"))),
              ElementsAre("10.0.0.0/31", "10.0.0.3/32"));
  EXPECT_EQ(splitAround(*base::ParsePrefix("10.0.0.0/16"), Addr("10.0.200.1")).size(), 16u);
  EXPECT_TRUE(splitAround(*base::ParsePrefix("10.0.0.7/32"), Addr("10.0.0.7")).empty());
  EXPECT_EQ(lastOf(*base::ParsePrefix("10.1.2.3/16")).String(), "10.1.255.255");
  EXPECT_EQ(lastOf(*base::ParsePrefix("2001:db8::/32")).String(), "2001:db8:ffff:ffff:ffff:ffff:ffff:ffff");
  EXPECT_EQ(lastOf(*base::ParsePrefix("0.0.0.0/0")).String(), "255.255.255.255");
}

TEST(PolicyText, RevisionAndDigest) {
  struct Case {
    std::string text, rev;
  } cases[] = {
      {"# numir-overlay rev=2026.12.1 sha256=00\n10.0.0.0/8\n", "2026.12.1"},
      {"10.0.0.0/8\n  # later rev=r2 x\n# rev=r3\n", "r2"},
      {"# no token here\n# rev=\n", ""},
      {"# revision=7 prev=1\n10.0.0.0/8\n", "unknown"},
      {"", "unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(overlayRevision(c.text), c.rev) << c.text;
  EXPECT_EQ(shortDigest("abc"), "ba7816bf8f01");
}

TEST(BuildPolicy, NoInputIsAFullTunnel) {
  auto b = buildPolicy("", "2.56.88.0/22\n", "", {});
  EXPECT_EQ(b.view.Source, "none");
  EXPECT_EQ(b.view.Revision, "");
  EXPECT_EQ(b.view.Mode, "");
  EXPECT_TRUE(b.view.Direct.empty());
  EXPECT_THAT(b.view.validate(), base::testing::IsOk());
  EXPECT_EQ(b.plan.Mode, "full-tunnel-lockdown");
  EXPECT_THAT(Texts(b.plan.Add), ElementsAre("0.0.0.0/0", "::/0"));
  EXPECT_TRUE(b.plan.Direct.empty());
  EXPECT_FALSE(b.plan.OverlayUsed);
  ASSERT_EQ(b.lines.size(), 1u);
  EXPECT_THAT(b.lines[0], HasSubstr("NO POLICY AT ALL"));
}

TEST(BuildPolicy, SourcesAndRevisions) {
  const std::string infra = "2.56.24.0/22\n";
  const std::string svc = "# services\n2.56.88.0/22\n";
  struct Case {
    std::string name, services, overlay, source, rev;
    bool overlay_used;
  } cases[] = {
      {"infrastructure alone", "", "", "embedded-infra", "embedded", false},
      {"white-space services", " \n\t\n", "", "embedded-infra", "embedded", false},
      {"services file", svc, "", "embedded-infra", "embedded+svc:" + shortDigest(svc), false},
      {"overlay that passes", svc, SignedLooking("rev=r7", "2.56.180.0/22"), "signed-overlay", "r7", true},
      {"overlay that fails its check", svc, "# rev=r8\n2.56.180.0/22\n", "signed-overlay", "r8", false},
      {"overlay without a revision", "", SignedLooking("", "2.56.180.0/22"), "signed-overlay", "unknown", true},
  };
  for (const auto& c : cases) {
    auto b = buildPolicy(infra, c.services, c.overlay, {});
    EXPECT_EQ(b.view.Source, c.source) << c.name;
    EXPECT_EQ(b.view.Revision, c.rev) << c.name;
    EXPECT_EQ(b.plan.OverlayUsed, c.overlay_used) << c.name;
    EXPECT_EQ(b.view.Mode, b.plan.Mode) << c.name;
    ASSERT_FALSE(b.lines.empty()) << c.name;
    EXPECT_THAT(b.lines.back(), HasSubstr(c.overlay_used ? "overlayUsed=true" : "overlayUsed=false")) << c.name;
    EXPECT_THAT(b.view.validate(), base::testing::IsOk()) << c.name;
  }
}

TEST(BuildPolicy, ResolversAreCarvedOut) {
  const std::string infra = "2.56.24.0/22\n2.56.88.0/22\n";
  const auto direct_of = [](const BuiltPolicy& b) { return Texts(b.view.Direct); };

  auto plain = buildPolicy(infra, "", "", {});
  EXPECT_EQ(plain.view.Revision, "embedded");
  EXPECT_THAT(direct_of(plain), ElementsAre("2.56.24.0/22", "2.56.88.0/22"));

  // A private resolver outside every direct prefix, loopback and link-local change nothing.
  auto untouched = buildPolicy(infra, "", "", {Addr("192.168.1.1"), Addr("127.0.0.53"), Addr("fe80::1")});
  EXPECT_EQ(untouched.view.Revision, "embedded");
  EXPECT_EQ(direct_of(untouched), direct_of(plain));
  EXPECT_EQ(untouched.lines, plain.lines);

  auto carved = buildPolicy(infra, "", "", {Addr("2.56.25.1"), Addr("::ffff:2.56.25.9")});
  const auto d = direct_of(carved);
  EXPECT_EQ(std::count(d.begin(), d.end(), "2.56.24.0/22"), 0);
  EXPECT_EQ(std::count(d.begin(), d.end(), "2.56.88.0/22"), 1);
  for (const auto& a : {Addr("2.56.25.1"), Addr("2.56.25.9")}) {
    for (const auto& p : carved.view.Direct) {
      EXPECT_FALSE(base::ParsePrefix(p.String())->Contains(a)) << p.String() << " still holds " << a.String();
    }
  }
  // The digest names the carved prefixes in their standard text, joined by ",".
  std::string joined;
  for (const auto& p : carveHosts(plain.plan.Direct, {Addr("2.56.25.1"), Addr("2.56.25.9")}).first) {
    joined += (joined.empty() ? "" : ",") + p.String();
  }
  EXPECT_EQ(carved.view.Revision, "embedded+own:" + shortDigest(joined));
  ASSERT_EQ(carved.lines.size(), 2u);
  EXPECT_EQ(carved.lines[0], "the machine's own resolvers are not direct: 2 hole(s) carved");
  EXPECT_THAT(carved.lines[1], HasSubstr("plan: mode="));
  EXPECT_EQ(carved.view.Direct.size(), carved.plan.Direct.size());
}

// The table's row as IP Helper lays it out: family, port, then the address.
wincarry::SockAddrEntry V4Server(std::array<uint8_t, 4> a) {
  wincarry::SockAddrEntry s;
  s.length = 16;
  s.bytes = {2, 0, 0, 53, a[0], a[1], a[2], a[3], 0, 0, 0, 0, 0, 0, 0, 0};
  return s;
}
wincarry::SockAddrEntry V6Server(const base::IPAddr& a) {
  wincarry::SockAddrEntry s;
  s.length = 28;
  s.bytes.assign(28, 0);
  s.bytes[0] = 23;
  auto b = a.As16();
  std::copy(b.begin(), b.end(), s.bytes.begin() + 8);
  return s;
}

TEST(SystemResolvers, TableAndRetries) {
  std::vector<wincarry::AdapterEntry> table = {
      {1, 1, {V4Server({192, 0, 2, 53}), V6Server(Addr("2001:db8::53"))}},
      {2, 2, {V4Server({198, 51, 100, 1})}},  // down
      {3, 1, {V4Server({192, 0, 2, 53}), V6Server(Addr("::ffff:203.0.113.5")), {8, {2, 0, 0, 0}}}},
  };
  int calls = 0;
  std::vector<uint32_t> sizes;
  auto answering = [&](int overflows) {
    calls = 0;
    sizes.clear();
    return [&, overflows](std::vector<uint8_t>& buf, uint32_t* size, std::vector<wincarry::AdapterEntry>& out) {
      sizes.push_back(static_cast<uint32_t>(buf.size()));
      if (calls++ < overflows) {
        *size += 1000;
        return wincarry::kErrorBufferOverflow;
      }
      out = table;
      return 0u;
    };
  };
  std::vector<std::string> got;
  for (const auto& a : systemResolversUsing(answering(0))) got.push_back(a.String());
  EXPECT_THAT(got, ElementsAre("192.0.2.53", "2001:db8::53", "203.0.113.5"));
  EXPECT_THAT(sizes, ElementsAre(16384u));

  EXPECT_EQ(systemResolversUsing(answering(3)).size(), 3u);
  EXPECT_THAT(sizes, ElementsAre(16384u, 17384u, 18384u, 19384u));
  EXPECT_TRUE(systemResolversUsing(answering(4)).empty());
  EXPECT_EQ(calls, 4);

  auto failing = [&](std::vector<uint8_t>&, uint32_t*, std::vector<wincarry::AdapterEntry>& out) {
    out = table;
    return 87u;
  };
  EXPECT_TRUE(systemResolversUsing(failing).empty());
}

TEST(PolicyLists, BuiltInListThenFilesBesideTheProgram) {
  auto dir = base::MkdirTemp("", "policy-lists-");
  ASSERT_THAT(dir, base::testing::IsOk());
  EXPECT_EQ(embeddedInfraFrom("", *dir), "");
  EXPECT_EQ(embeddedServicesFrom(*dir), "");
  ASSERT_THAT(base::WriteFile(base::Join(*dir, "ru-direct.txt"), "2.56.24.0/22\n", 0644), base::testing::IsOk());
  ASSERT_THAT(base::WriteFile(base::Join(*dir, "ru-direct-services.txt"), "2.56.88.0/22\n", 0644),
              base::testing::IsOk());
  EXPECT_EQ(embeddedInfraFrom("", *dir), "2.56.24.0/22\n");
  EXPECT_EQ(embeddedInfraFrom(base::Base64Std.Encode("2.56.180.0/22\n"), *dir), "2.56.180.0/22\n");
  EXPECT_EQ(embeddedInfraFrom("not base64!", *dir), "2.56.24.0/22\n");
  EXPECT_EQ(embeddedServicesFrom(*dir), "2.56.88.0/22\n");
  (void)base::RemoveAll(*dir);  // a temporary directory left behind is harmless
}

// The lists the product ships: the built-in one is lists/ru-direct.txt, and every listed prefix
// is either direct or held back by the address limits (a network's space registered abroad),
// none refused, so a bad regeneration shows here rather than as a silently smaller list.
TEST(PolicyLists, ShippedListsCompileWhole) {
  auto read = [](const char* name) {
    auto t = base::ReadFile(std::string(NUMIR_SOURCE_DIR) + "/cmd/numir-windows-service/lists/" + name);
    EXPECT_THAT(t, base::testing::IsOk()) << name;
    return t ? *t : std::string();
  };
  auto count = [](const std::string& text) {
    size_t n = 0;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
      if (!line.empty() && line[0] != '#') n++;
    return n;
  };
  const std::string infra = read("ru-direct.txt"), services = read("ru-direct-services.txt");
  EXPECT_EQ(embeddedInfra(), infra);
  ASSERT_GT(count(infra), 150u);
  ASSERT_GT(count(services), count(infra));

  auto only = buildPolicy(embeddedInfra(), "", "", {});
  EXPECT_EQ(only.view.Source, "embedded-infra");
  EXPECT_EQ(only.view.Revision, "embedded");
  EXPECT_EQ(only.plan.Direct.size() + only.plan.Unregistered.size(), count(infra));
  EXPECT_GT(only.plan.Direct.size(), count(infra) * 9 / 10);
  EXPECT_THAT(only.view.validate(), base::testing::IsOk());

  auto both = buildPolicy(embeddedInfra(), services, "", {});
  EXPECT_EQ(both.view.Revision, "embedded+svc:" + shortDigest(services));
  EXPECT_TRUE(both.plan.Refused.empty());
  EXPECT_GT(both.plan.Direct.size(), only.plan.Direct.size());
  EXPECT_THAT(both.view.validate(), base::testing::IsOk());
}

}  // namespace policy_test
}  // namespace numir::service
