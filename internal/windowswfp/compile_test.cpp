#include "internal/windowswfp/compile.h"

#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "internal/base/testing.h"
#include "internal/windowswfp/reconcile.h"

namespace numir::windowswfp {
namespace compile_test {

using base::testing::IsOk;

base::IPAddr A(const char* s) { return *base::ParseAddr(s); }
Endpoint E(const char* addr, const char* proto, int64_t port, const char* role,
           const char* src = "signed-fleet") {
  return Endpoint{A(addr), proto, port, role, src};
}
Endpoint Boot(const char* addr, const char* proto = "tcp", int64_t port = 443) {
  return E(addr, proto, port, "bootstrap", "embedded-bootstrap");
}
Endpoint Node(const char* addr, const char* proto = "udp", int64_t port = 51820) {
  return E(addr, proto, port, "node", "door-state");
}
splitcore::Prefix SP(const char* text) {
  // Written with the host bits the test means; splitcore's reader would clear them.
  std::string s(text);
  size_t slash = s.find('/');
  auto a = base::ParseAddr(s.substr(0, slash));
  splitcore::Prefix p;
  p.Addr = *splitcore::Address::FromBytes(a->AsSlice());
  p.Bits = std::stoi(s.substr(slash + 1));
  return p;
}
std::vector<uint8_t> AppID() {
  std::string s = "\\device\\harddiskvolume3\\program files\\numir\\numir-windows-service.exe";
  return std::vector<uint8_t>(s.begin(), s.end());
}

Intent Minimal() {
  Intent in;
  in.State = "protecting";
  in.Policy = PolicyView{"none", "", "", {}};
  in.Bootstrap = {Boot("192.0.2.1")};
  return in;
}

Intent Connected() {
  Intent in;
  in.State = "connected";
  in.Persistent = true;
  in.TunnelLUID = 0x1000;
  in.Policy = PolicyView{"embedded-infra", "infra 2026-12", "complement",
                         {SP("77.88.0.0/18"), SP("2a02:6b8::/32")}};
  in.NodeEndpoints = {Node("198.51.100.7"), Node("2001:db8::7", "tcp", 443)};
  in.Bootstrap = {Boot("192.0.2.1"), Boot("2001:db8::53", "tcp", 8443)};
  in.ServiceAppID = AppID();
  return in;
}

Intent LAN() {
  Intent in = Minimal();
  in.AllowLAN = true;
  return in;
}

Intent RecoveringDirect() {
  Intent in;
  in.State = "recovering";
  in.Policy = PolicyView{"signed-overlay", "overlay r9", "complement-infra",
                         {SP("5.255.255.0/24"), SP("::ffff:10.0.0.0/104"), SP("5.255.255.0/24"),
                          SP("0.0.0.0/0")}};
  in.NodeEndpoints = {Node("198.51.100.7", "udp", 443), Node("198.51.100.7", "udp", 443),
                      Node("198.51.100.8", "tcp", 443)};
  in.Bootstrap = {Boot("192.0.2.1"), Boot("192.0.2.1")};
  return in;
}

Intent Disabled() {
  Intent in;
  in.State = "disabled";
  in.AllowLAN = true;
  in.Policy = PolicyView{"embedded-infra", "", "complement", {SP("77.88.0.0/18")}};
  return in;
}

// Compares with testdata/compile/<name>.txt; NUMIR_UPDATE_GOLDENS=1 rewrites it. Digests come
// from compile/digests.tsv, written with sha256sum, not with our code.
void Golden(const std::string& name, const Set& s) {
  std::string rel = "compile/" + name + ".txt";
  if (const char* up = std::getenv("NUMIR_UPDATE_GOLDENS"); up && std::string(up) == "1") {
    std::ofstream(base::testing::Testdata(rel), std::ios::binary) << s.String();
    return;
  }
  EXPECT_EQ(s.String(), base::testing::ReadTestdata(rel)) << name;
  std::map<std::string, std::string> digests;
  for (const auto& l : base::testing::TabLines(base::testing::ReadTestdata("compile/digests.tsv"))) {
    ASSERT_EQ(l.size(), 2u);
    digests[l[1]] = l[0];
  }
  EXPECT_EQ(s.Digest(), digests[rel]) << name;
}

TEST(CompileTest, Goldens) {
  struct Row {
    const char* name;
    Intent in;
  } rows[] = {{"minimal", Minimal()},
              {"connected", Connected()},
              {"lan", LAN()},
              {"recovering-direct", RecoveringDirect()},
              {"disabled", Disabled()}};
  for (const Row& r : rows) {
    auto s = Compile(r.in);
    ASSERT_THAT(s, IsOk()) << r.name;
    Golden(r.name, *s);
  }
}

size_t Count(const Intent& in) {
  auto s = Compile(in);
  EXPECT_THAT(s, IsOk());
  return s ? s->Rules.size() : 0;
}

TEST(CompileTest, RuleCounts) {
  // Eight name-server blocks (two connect layers, four ports) stand in every set.
  size_t base = Count(Minimal());
  EXPECT_EQ(base, 29u);
  auto with = [](auto change) {
    Intent in = Minimal();
    change(in);
    return Count(in);
  };
  EXPECT_EQ(with([](Intent& in) { in.TunnelLUID = 9; }), base + 4);
  EXPECT_EQ(with([](Intent& in) { in.AllowLAN = true; }), base + 16);
  EXPECT_EQ(with([](Intent& in) { in.NodeEndpoints = {Node("198.51.100.1")}; }), base + 2);
  EXPECT_EQ(with([](Intent& in) { in.NodeEndpoints = {Node("198.51.100.1", "tcp")}; }), base + 1);
  EXPECT_EQ(with([](Intent& in) { in.Bootstrap.push_back(Boot("2001:db8::1", "udp")); }), base + 1);
  // One endpoint's rules for two entries that differ only in source.
  EXPECT_EQ(with([](Intent& in) {
              in.NodeEndpoints = {E("198.51.100.1", "udp", 1, "node", "door-state"),
                                  E("198.51.100.1", "udp", 1, "node", "signed-document")};
            }),
            base + 2);
  EXPECT_EQ(with([](Intent& in) {
              in.Policy = PolicyView{"signed-overlay", "", "m", {SP("5.0.0.0/8"), SP("5.0.0.0/8")}};
            }),
            base + 1);
}

TEST(CompileTest, MetadataCountsWhatWasGiven) {
  auto s = Compile(RecoveringDirect());
  ASSERT_THAT(s, IsOk());
  SetMeta want;
  want.State = "recovering";
  want.PolicySource = "signed-overlay";
  want.PolicyRevision = "overlay r9";
  want.PolicyMode = "complement-infra";
  want.DirectPrefixes = 4;
  want.NodeEndpoints = 3;
  want.BootstrapCount = 2;
  EXPECT_EQ(s->Meta, want);
  auto c = Compile(Connected());
  ASSERT_THAT(c, IsOk());
  EXPECT_TRUE(c->Meta.Persistent);
  EXPECT_EQ(c->Meta.TunnelLUID, 0x1000u);
  EXPECT_FALSE(c->Meta.Scoped);
}

TEST(CompileTest, DisabledIsTheEmptySetWithItsMetadata) {
  auto s = Compile(Disabled());
  ASSERT_THAT(s, IsOk());
  EXPECT_TRUE(s->Rules.empty());
  EXPECT_EQ(s->Digest(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(s->Meta.State, "disabled");
  EXPECT_TRUE(s->Meta.AllowLAN);
  EXPECT_EQ(s->Meta.DirectPrefixes, 1);
  EXPECT_FALSE(s->Protects());
}

const Rule* Find(const Set& s, const std::string& id) {
  for (const Rule& r : s.Rules) {
    if (r.ID == id) return &r;
  }
  return nullptr;
}

TEST(CompileTest, NodePermits) {
  auto s = Compile(Connected());
  ASSERT_THAT(s, IsOk());
  const Rule* c = Find(*s, "permit/node/v4/198.51.100.7/udp/51820/ALE_AUTH_CONNECT_V4");
  const Rule* r = Find(*s, "permit/node/v4/198.51.100.7/udp/51820/ALE_AUTH_RECV_ACCEPT_V4");
  ASSERT_TRUE(c && r);
  EXPECT_TRUE(c->Conds.SharesWith(r->Conds));
  ASSERT_EQ(c->Conds.size(), 4u);
  EXPECT_EQ(c->Conds[3].Field, kAppID);
  EXPECT_EQ(c->Conds[3].Blob, AppID());
  // TCP: the connect layer only.
  EXPECT_TRUE(Find(*s, "permit/node/v6/2001:db8::7/tcp/443/ALE_AUTH_CONNECT_V6"));
  EXPECT_FALSE(Find(*s, "permit/node/v6/2001:db8::7/tcp/443/ALE_AUTH_RECV_ACCEPT_V6"));
  // A remote address condition has no zone: a zoned endpoint would be permitted on every
  // interface, and is refused.
  Intent zoned = Connected();
  zoned.NodeEndpoints.push_back(Node("fe80::1%eth0", "udp", 51820));
  auto refused = Compile(zoned);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), testing::HasSubstr("carries zone \"eth0\""));
  // Bootstrap permits never name the application.
  const Rule* b = Find(*s, "permit/bootstrap/v4/192.0.2.1/tcp/443/ALE_AUTH_CONNECT_V4");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Conds.size(), 3u);

  // Without an application id the condition is left out and the text changes, not the key.
  Intent noapp = Connected();
  noapp.ServiceAppID.clear();
  auto n = Compile(noapp);
  ASSERT_THAT(n, IsOk());
  const Rule* nc = Find(*n, c->ID);
  ASSERT_TRUE(nc);
  EXPECT_EQ(nc->Conds.size(), 3u);
  EXPECT_NE(nc->String(), c->String());
  EXPECT_EQ(nc->FilterKey(), c->FilterKey());
  EXPECT_NE(n->Digest(), s->Digest());
  // A different application id: one more text change under the same key.
  Intent other = Connected();
  other.ServiceAppID.back() ^= 1;
  auto o = Compile(other);
  ASSERT_THAT(o, IsOk());
  EXPECT_NE(Find(*o, c->ID)->String(), c->String());
  EXPECT_EQ(o->Keys(), s->Keys());
}

TEST(CompileTest, TunnelIDsAndProtects) {
  auto s = Compile(Connected());
  ASSERT_THAT(s, IsOk());
  EXPECT_EQ(s->Rules[1].ID, "permit/tunnel/0x1000/ALE_AUTH_CONNECT_V4");
  EXPECT_EQ(s->Rules[0].ID, "permit/loopback/ALE_AUTH_CONNECT_V4");
  EXPECT_EQ(s->Rules.back().ID, "block-all/ALE_AUTH_RECV_ACCEPT_V6");
  EXPECT_TRUE(s->Protects());
  for (const Rule& r : s->Rules) EXPECT_LT(r.Layer.v, 4) << r.ID;
  EXPECT_FALSE(s->WithoutDefaultDeny().Protects());
}

TEST(CompileTest, Refusals) {
  auto with = [](auto change) {
    Intent in = Minimal();
    change(in);
    auto s = Compile(in);
    return s ? std::string("<ok>") : s.error().message();
  };
  struct Row {
    const char* name;
    std::string got, want;
  } rows[] = {
      {"host bits", with([](Intent& in) {
         in.Policy = PolicyView{"signed-overlay", "", "m", {SP("10.1.0.0/8")}};
       }),
       "windowswfp: rule permit/ru-direct/10.1.0.0/8/ALE_AUTH_CONNECT_V4 carries an unmasked "
       "prefix 10.1.0.0/8"},
      {"33 bits", with([](Intent& in) {
         in.Policy = PolicyView{"signed-overlay", "", "m", {SP("5.0.0.0/8"), SP("10.0.0.0/33")}};
       }),
       "windowswfp: prefix 10.0.0.0/33 has 33 bits"},
      {"a prefix of neither width", with([](Intent& in) {
         in.Policy = PolicyView{"signed-overlay", "", "m", {splitcore::Prefix{{}, 8}}};
       }),
       "windowswfp: direct prefix /8 is neither v4 nor v6"},
      {"mapped endpoint", with([](Intent& in) { in.Bootstrap = {Boot("::ffff:192.0.2.1")}; }),
       "windowswfp: endpoint ::ffff:192.0.2.1 is a v4-mapped v6 address; give it as one family or "
       "the other"},
      {"upper-case protocol", with([](Intent& in) { in.NodeEndpoints = {Node("198.51.100.1", "UDP")}; }),
       "windowswfp: endpoint 198.51.100.1 carries protocol \"UDP\"; only udp and tcp can be "
       "rendered as a tuple"},
      {"state", with([](Intent& in) { in.State = "on"; }), "windowswfp: unknown state \"on\""},
  };
  for (const Row& r : rows) EXPECT_EQ(r.got, r.want) << r.name;
}

// Name-server traffic leaves only through the tunnel (or loopback), whatever the
// destination: a resolver inside a direct prefix or the local network is not reached outside.
TEST(CompileTest, NameServerPortsStayInTheTunnel) {
  Intent in = Connected();
  in.AllowLAN = true;
  in.ServiceAppID.clear();
  in.Bootstrap.push_back(Boot("192.0.2.53", "udp", 53));
  auto s = Compile(in);
  ASSERT_THAT(s, IsOk());
  auto pk = [](const char* remote, uint8_t proto, uint16_t port, uint64_t iface = 7) {
    Packet p;
    p.Remote = A(remote);
    p.Protocol = proto;
    p.RemotePort = port;
    p.Interface = iface;
    return p;
  };
  struct Row {
    const char* name;
    Packet p;
    bool permitted;
  } rows[] = {
      {"udp 53 to a resolver in a direct prefix", pk("77.88.8.8", 17, 53), false},
      {"tcp 53 to a resolver in a direct prefix", pk("77.88.8.8", 6, 53), false},
      {"853 to a resolver in a direct prefix", pk("77.88.8.8", 6, 853), false},
      {"v6 53 in a direct prefix", pk("2a02:6b8::feed:ff", 17, 53), false},
      {"mdns in a direct prefix", pk("77.88.8.8", 17, 5353), false},
      {"llmnr in a direct prefix", pk("2a02:6b8::1", 17, 5355), false},
      {"53 to the LAN", pk("192.168.1.1", 17, 53), false},
      {"mdns to multicast", pk("224.0.0.251", 17, 5353), false},
      {"llmnr to v6 multicast", pk("ff02::1:3", 17, 5355), false},
      {"53 to a public resolver", pk("203.0.113.53", 17, 53), false},
      {"tcp 5353 is not a name-server port", pk("77.88.8.8", 6, 5353), true},
      {"web in a direct prefix", pk("77.88.8.8", 6, 443), true},
      {"web on the LAN", pk("192.168.1.1", 6, 80), true},
      {"53 through the tunnel", pk("77.88.8.8", 17, 53, 0x1000), true},
      {"53 to a door that serves on it", pk("192.0.2.53", 17, 53), true},
  };
  for (const Row& r : rows) EXPECT_EQ(Classify(*s, r.p).Permitted(), r.permitted) << r.name;
  Packet loop = pk("127.0.0.53", 17, 53);
  loop.Loopback = true;
  EXPECT_TRUE(Classify(*s, loop).Permitted());
}

TEST(LabTest, BlockAndPermit) {
  auto b = LabBlockDestination(A("203.0.113.9"));
  ASSERT_THAT(b, IsOk());
  EXPECT_EQ(b->String(),
            "ALE_AUTH_CONNECT_V4 block lab w=100 {remote-address eq 203.0.113.9/32} "
            "#lab/block/203.0.113.9/32/ALE_AUTH_CONNECT_V4\n");
  EXPECT_FALSE(b->Protects());
  SetMeta want;
  want.State = "protecting";
  want.Scoped = true;
  want.PolicySource = "none";
  want.PolicyMode = "laboratory/203.0.113.9";
  EXPECT_EQ(b->Meta, want);

  auto p = LabPermitInterface(A("fe80::1%eth0"), 0x2a);
  ASSERT_THAT(p, IsOk());
  EXPECT_EQ(p->String(),
            "ALE_AUTH_CONNECT_V6 permit lab w=200 {remote-address eq fe80::1/128 AND "
            "local-interface eq 42} #lab/permit-iface/fe80::1/128/0x2a/ALE_AUTH_CONNECT_V6\n"
            "ALE_AUTH_CONNECT_V6 block lab w=100 {remote-address eq fe80::1/128} "
            "#lab/block/fe80::1/128/ALE_AUTH_CONNECT_V6\n");
  EXPECT_EQ(p->Meta.PolicyMode, "laboratory/fe80::1%eth0");
  EXPECT_EQ(p->Meta.TunnelLUID, 0x2au);
  EXPECT_TRUE(p->Meta.Scoped);
}

TEST(LabTest, Refusals) {
  struct Row {
    base::Result<Set> got;
    std::string want;
  } rows[] = {
      {LabBlockDestination(base::IPAddr()),
       "windowswfp: laboratory destination \"invalid IP\" is not an address"},
      {LabBlockDestination(A("::ffff:203.0.113.9")),
       "windowswfp: laboratory destination \"::ffff:203.0.113.9\" is not an address"},
      // The LUID is looked at first.
      {LabPermitInterface(base::IPAddr(), 0), "windowswfp: laboratory interface permit needs a LUID"},
      {LabPermitInterface(A("::ffff:203.0.113.9"), 5),
       "windowswfp: laboratory destination \"::ffff:203.0.113.9\" is not an address"},
  };
  for (const Row& r : rows) {
    ASSERT_FALSE(r.got.has_value()) << r.want;
    EXPECT_EQ(r.got.error().message(), r.want);
  }
}

// Random intents, valid and not: Compile either refuses or returns a set that keeps the
// invariants finalise promises, and the same intent always gives the same digest.
TEST(CompileFuzzTest, ErrorOrAFinalisedSet) {
  std::mt19937_64 rng(20261217);
  auto pick = [&](auto const& v) { return v[rng() % v.size()]; };
  const std::vector<std::string> states = {"disabled", "protecting", "connected", "recovering",
                                           "updating-policy", "Protecting", ""};
  const std::vector<std::string> sources = {"none", "embedded-infra", "signed-overlay", "", "x"};
  const std::vector<std::string> protos = {"udp", "tcp", "tcp", "udp", "UDP", "icmp"};
  const std::vector<std::string> roles = {"node", "bootstrap"};
  const std::vector<std::string> srcs = {"door-state", "signed-fleet", "signed-document",
                                         "embedded-bootstrap", "dns"};
  // Mostly sound values, so that many intents compile; each kind of fault now and then.
  auto rare = [&](int n) { return rng() % n == 0; };
  auto addr = [&]() {
    if (rare(25)) return rng() % 2 ? A("0.0.0.0") : base::IPAddr();
    if (rare(25)) return A("::ffff:192.0.2.1");
    if (rare(25)) return A("fe80::1").WithZone(rng() % 2 ? "eth0" : "wlan0");
    switch (rng() % 4) {
      case 0: return base::IPAddr::From4({192, 0, 2, static_cast<uint8_t>(rng() % 4)});
      case 1: return base::IPAddr::From4({static_cast<uint8_t>(rng()), 1, 2, 3});
      case 2: {
        std::array<uint8_t, 16> b{0x20, 0x01, 0x0d, 0xb8};
        b[15] = static_cast<uint8_t>(rng() % 3);
        return base::IPAddr::From16(b);
      }
      default: return A("fe80::1");
    }
  };
  auto endpoint = [&](const std::string& role) {
    Endpoint e{addr(), rng() % 2 ? "udp" : "tcp", static_cast<int64_t>(1 + rng() % 3), role,
               srcs[rng() % 4]};
    if (rare(40)) e.Proto = pick(protos);
    if (rare(40)) e.Port = rng() % 2 ? 0 : 65536;
    if (rare(40)) e.Role = pick(roles);
    if (rare(40)) e.Src = pick(srcs);
    return e;
  };
  auto prefix = [&]() {
    splitcore::Prefix p;
    bool v6 = rng() % 2;
    std::vector<uint8_t> b(v6 ? 16 : 4);
    for (auto& x : b) x = rng() % 3 == 0 ? static_cast<uint8_t>(rng()) : 0;
    int width = v6 ? 128 : 32;
    int bits = static_cast<int>(rng() % (width + 1));
    auto a = splitcore::Address::FromBytes(b);
    p = splitcore::NewPrefix(*a, bits);  // masked
    if (rare(30)) p.Bits = static_cast<int>(rng() % 140) - 4;
    if (rare(30)) p.Addr = *splitcore::Address::FromBytes(b);  // host bits kept
    if (rare(40)) p.Addr = splitcore::Address();
    return p;
  };
  int compiled = 0;
  for (int iter = 0; iter < 1000; ++iter) {
    Intent in;
    in.State = rare(20) ? pick(states) : states[rng() % 5];
    in.Persistent = rng() % 2;
    in.TunnelLUID = rng() % 3 == 0 ? 0 : rng();
    in.Policy.Source = rare(20) ? pick(sources) : sources[1 + rng() % 2];
    in.Policy.Mode = rare(20) ? "" : "complement";
    for (size_t i = rng() % 4; i > 0; --i) in.Policy.Direct.push_back(prefix());
    for (size_t i = rng() % 4; i > 0; --i) in.NodeEndpoints.push_back(endpoint("node"));
    for (size_t i = rare(20) ? 0 : 1 + rng() % 3; i > 0; --i) {
      in.Bootstrap.push_back(endpoint("bootstrap"));
    }
    if (in.State == "disabled" && !rare(5)) {
      in.TunnelLUID = 0;
      in.NodeEndpoints.clear();
      in.Bootstrap.clear();
    }
    in.AllowLAN = rng() % 2;
    if (rng() % 2) in.ServiceAppID = {static_cast<uint8_t>(rng()), 2, 3};

    auto s = Compile(in);
    if (!s) {
      EXPECT_TRUE(s.error().message().starts_with("windowswfp: ")) << s.error().message();
      continue;
    }
    ++compiled;
    std::set<std::string> ids;
    std::set<GUID> keys;
    for (size_t i = 0; i < s->Rules.size(); ++i) {
      const Rule& r = s->Rules[i];
      EXPECT_THAT(r.Validate(), IsOk());
      EXPECT_TRUE(ids.insert(r.ID).second) << r.ID;
      EXPECT_TRUE(keys.insert(r.FilterKey()).second) << r.ID;
      EXPECT_LT(r.Layer.v, 4) << r.ID;
      if (i > 0) {
        const Rule& q = s->Rules[i - 1];
        bool ordered = q.Layer.v < r.Layer.v ||
                       (q.Layer.v == r.Layer.v &&
                        (q.Weight > r.Weight || (q.Weight == r.Weight && q.ID < r.ID)));
        EXPECT_TRUE(ordered) << q.ID << " before " << r.ID;
      }
    }
    EXPECT_EQ(s->Protects(), in.State != "disabled");
    auto again = Compile(in);
    ASSERT_THAT(again, IsOk());
    EXPECT_EQ(again->Digest(), s->Digest());
  }
  // The generator must reach the success path often enough to mean something.
  EXPECT_GT(compiled, 300) << compiled;
}

}  // namespace compile_test
}  // namespace numir::windowswfp
