#include "internal/pathv2/policy.h"

#include <gtest/gtest.h>

// Cases name only the fields they set; the rest keep their defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include "internal/base/encoding.h"
#include "internal/base/testing.h"

namespace numir::pathv2 {
namespace policy_test {

using base::testing::ReadTestdata;
using base::testing::TabLines;

const std::string kKey = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";

std::string BaseDoc() {
  return R"({"kind":"numir.paths","schemaVersion":2,"scope":"client:c1","revision":3,)"
         R"("issuedAt":"2026-01-01T00:00:00Z","notBefore":"2026-01-01T00:00:00Z","expiresAt":"2026-01-08T00:00:00Z",)"
         R"("slots":[{"id":"s1","publicKey":")" + kKey + R"(","addresses":["10.7.0.2/32"],"egress":["e1"]}],)"
         R"("race":{},)"
         R"("egress":[{"id":"e1","publicKey":")" + kKey + R"(","profiles":{"p1":{"mtu":1280}}}],)"
         R"("ingress":[{"id":"r1","mode":"relay","routes":[{"upstream":{"addr":"192.0.2.7","port":443},"l4":"tcp",)"
         R"("addr":"198.51.100.1","port":443,"serviceClass":"https"}]}],)"
         R"("candidates":[{"id":"c1","family":"ntls","l4":"tcp","ip":"v4","endpoint":{"addr":"192.0.2.1","port":443},)"
         R"("serviceClass":"https","ingressMode":"direct","egress":"e1","hint":50},)"
         R"({"id":"c2","family":"awg","l4":"udp","ip":"v6","endpoint":{"addr":"2001:db8::1","port":51820},)"
         R"("serviceClass":"udp-high","ingressMode":"relay","via":"r1","egress":"e1","hint":10}]})";
}

const base::Time kNow = base::Time::Date(2026, 1, 2);
const Capabilities kCaps = {{"ntls", true}, {"awg", true}};

std::string Replace(std::string doc, const std::string& from, const std::string& to) {
  size_t at = doc.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  EXPECT_EQ(doc.find(from, at + 1), std::string::npos) << "not unique: " << from;
  if (at != std::string::npos) doc.replace(at, from.size(), to);
  return doc;
}

TEST(Parse, ValidDocument) {
  ParseResult r = Parse(BaseDoc(), kCaps, kNow);
  ASSERT_FALSE(r.err) << r.err.message();
  ASSERT_TRUE(r.parsed);
  EXPECT_EQ(r.parsed->Usable.size(), 2u);
  EXPECT_TRUE(r.parsed->Skipped.empty());
  EXPECT_EQ(r.parsed->Race, DefaultRace());
  ASSERT_TRUE(r.parsed->EgressByID("e1"));
  ASSERT_TRUE(r.parsed->IngressByID("r1"));
  EXPECT_FALSE(r.parsed->IngressByID("e1"));
  EXPECT_TRUE(Parse(BaseDoc() + "\n \t", kCaps, kNow).parsed);
}

// Each row changes one thing of the valid document; the refusal names exactly that.
TEST(Parse, RefusalsInRuleOrder) {
  struct Case {
    std::string from, to, want;
  };
  const std::string bad = "pathv2: bad policy: ";
  const std::vector<Case> cases = {
      {R"("kind":"numir.paths")", R"("kind":"numir.path")", bad + "kind \"numir.path\""},
      {R"("schemaVersion":2)", R"("schemaVersion":3)", bad + "schemaVersion 3"},
      {R"("scope":"client:c1")", R"("scope":"Client:c1")", bad + "scope \"Client:c1\""},
      {R"("revision":3)", R"("revision":0)", bad + "revision 0"},
      {R"("expiresAt":"2026-01-08T00:00:00Z")", R"("expiresAt":"2026-01-01T00:00:00Z")", bad + "validity window"},
      {R"(,"expiresAt":"2026-01-08T00:00:00Z")", "", bad + "validity window"},
      {R"("race":{})", R"("race":{},"refreshAfter":"2026-01-09T00:00:00Z")", bad + "refreshAfter outside the validity window"},
      {R"("race":{})", R"("race":{},"refreshAfter":"2025-12-31T00:00:00Z")", bad + "refreshAfter outside the validity window"},
      {R"("id":"s1")", R"("id":"s 1")", bad + "slot id \"s 1\""},
      {R"("slots":[{"id":"s1","publicKey":")" + kKey, R"("slots":[{"id":"s1","publicKey":"short)", bad + "slot s1 public key"},
      {R"("addresses":["10.7.0.2/32"])", R"("addresses":[])", bad + "slot s1 has no address"},
      {R"("addresses":["10.7.0.2/32"])", R"("addresses":["10.7.0.2"])", bad + "slot s1 address \"10.7.0.2\""},
      {R"("race":{})", R"("race":{"maxInFlight":9,"connectMs":1})", bad + "race: maxInFlight 9 outside [1,8]"},
      {R"("id":"e1","publicKey":")" + kKey, R"("id":"e1","publicKey":" )" + kKey.substr(1), bad + "egress e1 public key"},
      {R"("profiles":{"p1":{"mtu":1280}})", R"("profiles":{})", bad + "egress e1 has no profile"},
      {R"("profiles":{"p1":{"mtu":1280}})", R"("profiles":{"p 1":{}})", bad + "egress e1 profile \"p 1\""},
      {R"("profiles":{"p1":{"mtu":1280}})", R"("profiles":{"p1":")" + std::string(8191, 'x') + R"("})", bad + "egress e1 profile \"p1\""},
      {R"("mode":"relay")", R"("mode":"relay","class":"odd")", bad + "ingress r1 class \"odd\""},
      {R"("mode":"relay")", R"("mode":"direct")", bad + "ingress r1 mode \"direct\""},
      {R"("l4":"tcp","addr":"198.51.100.1")", R"("l4":"sctp","addr":"198.51.100.1")", bad + "ingress r1 route 0: l4 \"sctp\""},
      {R"("addr":"198.51.100.1")", R"("addr":"relay.example")", bad + "ingress r1 route 0: listen addr \"relay.example\""},
      {R"("addr":"198.51.100.1","port":443)", R"("addr":"198.51.100.1","port":0)", bad + "ingress r1 route 0: listen port 0"},
      {R"("upstream":{"addr":"192.0.2.7","port":443})", R"("upstream":{"addr":"192.0.2.7","port":70000})", bad + "ingress r1 route 0: upstream port 70000"},
      {R"("port":443,"serviceClass":"https"}]}])", R"("port":443,"serviceClass":"udp-https"}]}])", bad + "ingress r1 route 0: service class \"udp-https\" over tcp"},
      {R"("port":443,"serviceClass":"https"}]}])", R"("port":443,"serviceClass":"https","hint":101}]}])", bad + "ingress r1 route 0: hint 101"},
      {R"("upstream":{"addr":"192.0.2.7","port":443})", R"("upstream":{"addr":"198.51.100.1","port":443})", bad + "ingress r1 route 0: route splices to itself"},
      {R"("port":443,"serviceClass":"https"}]}])", R"("port":443,"serviceClass":"https","families":["a b"]}]}])", bad + "ingress r1 route 0: family \"a b\""},
      {R"("mode":"relay")", R"("mode":"relay","state":"Active")", bad + "ingress r1 state \"Active\""},
      {R"("mode":"relay")", R"("mode":"relay","domain":{"prefix":"10.0.0.0"})", bad + "ingress r1 domain prefix \"10.0.0.0\""},
      {R"("mode":"relay")", R"("mode":"relay","allowedEgress":["x y"])", bad + "ingress r1 allowedEgress \"x y\""},
      {R"("egress":["e1"])", R"("egress":["e1","e9"])", bad + "slot s1 names unknown egress \"e9\""},
      {R"("id":"c2")", R"("id":"c1")", bad + "candidate id \"c1\""},
      {R"("family":"ntls","l4":"tcp")", R"("family":"ntls","l4":"udp")", bad + "candidate c1: family ntls over tcp"},
      {R"("family":"ntls","l4":"tcp")", R"("family":"other","l4":"sctp")", bad + "candidate c1: l4 \"sctp\""},
      {R"("ip":"v4")", R"("ip":"v5")", bad + "candidate c1: ip \"v5\""},
      {R"("addr":"192.0.2.1")", R"("addr":"host.example")", bad + "candidate c1: endpoint addr \"host.example\""},
      {R"("addr":"192.0.2.1")", R"("addr":"::ffff:192.0.2.1")", bad + "candidate c1: endpoint ::ffff:192.0.2.1 is not v4"},
      {R"("addr":"2001:db8::1")", R"("addr":"192.0.2.9")", bad + "candidate c2: endpoint 192.0.2.9 is not v6"},
      {R"("addr":"192.0.2.1","port":443)", R"("addr":"192.0.2.1","port":-1)", bad + "candidate c1: port -1"},
      {R"("serviceClass":"udp-high")", R"("serviceClass":"high")", bad + "candidate c2: service class \"high\" over udp"},
      {R"("addr":"192.0.2.1","port":443)", R"("addr":"192.0.2.1","port":8443)", bad + "candidate c1: class https on port 8443"},
      {R"("ingressMode":"direct","egress":"e1")", R"("ingressMode":"direct","egress":"e2")", bad + "candidate c1: unknown egress \"e2\""},
      {R"("ingressMode":"direct","egress":"e1")", R"("ingressMode":"direct","egress":"e1","profile":"p2")", bad + "candidate c1: egress e1 has no profile \"p2\""},
      {R"("via":"r1")", R"("via":"r2")", bad + "candidate c2: relay via unknown ingress \"r2\""},
      {R"("via":"r1")", R"("via":"r1","upstream":{"addr":"x","port":1})", bad + "candidate c2: upstream addr \"x\""},
      {R"("via":"r1")", R"("via":"r1","upstream":{"addr":"192.0.2.7","port":0})", bad + "candidate c2: upstream port 0"},
      {R"("via":"r1")", R"("via":"r1","upstream":{"addr":"2001:db8::1","port":51820})", bad + "candidate c2: upstream is the first hop"},
      {R"("ingressMode":"direct","egress":"e1")", R"("ingressMode":"direct","via":"r1","egress":"e1")", bad + "candidate c1: direct candidate names a relay"},
      {R"("ingressMode":"direct","egress":"e1")", R"("ingressMode":"direct","upstream":{"addr":"192.0.2.7"},"egress":"e1")", bad + "candidate c1: direct candidate names an upstream"},
      {R"("ingressMode":"direct","egress":"e1")", R"("ingressMode":"Direct","egress":"e1")", bad + "candidate c1: ingressMode \"Direct\""},
      {R"("hint":50)", R"("hint":-1)", bad + "candidate c1: hint -1"},
      {R"("hint":50)", R"("hint":50,"params":")" + std::string(8191, 'p') + R"(")", bad + "candidate c1: params too large"},
      {R"("id":"c2","family":"awg","l4":"udp","ip":"v6","endpoint":{"addr":"2001:db8::1")",
       R"("id":"c2","family":"ntls","l4":"tcp","ip":"v4","endpoint":{"addr":"192.0.2.1","port":443},"x":{"addr":"2001:db8::1")",
       bad + "decode: json: unknown field \"x\""},
      {R"("slots":[{"id":"s1")", R"("slots":[{"ID":"s1","extra":1)", bad + "decode: json: unknown field \"extra\""},
      {R"("race":{})", R"("race":{"maxinflight":2,"zz":1})", bad + "decode: json: unknown field \"zz\""},
  };
  for (const Case& c : cases) {
    ParseResult r = Parse(Replace(BaseDoc(), c.from, c.to), kCaps, kNow);
    EXPECT_EQ(r.err.message(), c.want) << c.to;
    EXPECT_TRUE(base::Is(r.err, ErrBadPolicy)) << c.to;
    EXPECT_FALSE(r.parsed) << c.to;
  }
}

TEST(Parse, DecodingAndTrailingData) {
  struct Case {
    std::string doc, want;
  };
  const std::vector<Case> cases = {
      {"", "pathv2: bad policy: decode: EOF"},
      {"   ", "pathv2: bad policy: decode: EOF"},
      {"{", "pathv2: bad policy: decode: unexpected EOF"},
      {"[]", "pathv2: bad policy: decode: json: cannot unmarshal array into Go value of type Policy"},
      {BaseDoc() + "{}", "pathv2: bad policy: trailing data"},
      {BaseDoc() + "}", "pathv2: bad policy: trailing data"},
      {BaseDoc() + " ]", "pathv2: bad policy: trailing data"},
  };
  for (const Case& c : cases) {
    ParseResult r = Parse(c.doc, {}, base::Time());
    EXPECT_EQ(r.err.message(), c.want) << c.doc.substr(0, 10);
    EXPECT_TRUE(base::Is(r.err, ErrBadPolicy));
    EXPECT_FALSE(r.parsed);
  }
}

TEST(Parse, ValidityWindowSlack) {
  struct Case {
    base::Time now;
    bool outside;
  };
  const base::Time nb = base::Time::Date(2026, 1, 1), ex = base::Time::Date(2026, 1, 8);
  const base::Duration minute(60LL * 1000000000);
  const std::vector<Case> cases = {
      {nb.Add(base::Duration(-4 * minute.ns)), false},
      {nb.Add(base::Duration(-6 * minute.ns)), true},
      {ex.Add(base::Duration(4 * minute.ns)), false},
      {ex.Add(base::Duration(6 * minute.ns)), true},
  };
  for (const Case& c : cases) {
    ParseResult r = Parse(BaseDoc(), kCaps, c.now);
    if (c.outside) {
      EXPECT_TRUE(r.err.same(ErrOutsideWindow)) << r.err.message();
      EXPECT_FALSE(base::Is(r.err, ErrBadPolicy));
      EXPECT_FALSE(r.parsed);
    } else {
      EXPECT_FALSE(r.err) << r.err.message();
    }
  }
  EXPECT_FALSE(Parse(Replace(BaseDoc(), R"("scope":"client:c1")", R"("scope":"lab:")"), kCaps, kNow).err);
}

std::string Many(const std::string& item, int n) {
  std::string out;
  for (int i = 0; i < n; i++) {
    std::string s = item;
    for (size_t at; (at = s.find("#")) != std::string::npos;) s.replace(at, 1, std::to_string(i));
    out += (i ? "," : "") + s;
  }
  return out;
}

TEST(Parse, CountLimits) {
  struct Case {
    std::string doc, want;
  };
  const std::string slot = R"({"id":"t#","publicKey":")" + kKey + R"(","addresses":["10.7.0.#/32"]})";
  const std::string egress = R"({"id":"e#","publicKey":")" + kKey + R"(","profiles":{"p":1}})";
  const std::string relay = R"({"id":"q#","mode":"relay"})";
  const std::string cand = R"({"id":"k#","family":"awg","l4":"udp","ip":"v4","endpoint":{"addr":"192.0.2.1","port":1#},)"
                           R"("serviceClass":"udp-high","ingressMode":"direct","egress":"e1","hint":1})";
  std::string base = BaseDoc();
  const std::vector<Case> cases = {
      {Replace(base, R"("slots":[)", R"("slots":[)" + Many(slot, 4) + ","), "pathv2: bad policy: 5 slots"},
      {Replace(base, R"("slots":[{"id":"s1","publicKey":")" + kKey + R"(","addresses":["10.7.0.2/32"],"egress":["e1"]}])", R"("slots":[])"),
       "pathv2: bad policy: 0 slots"},
      {Replace(base, R"("egress":[{"id":"e1")", R"("egress":[)" + Many(egress, 16) + R"(,{"id":"e1")"), "pathv2: bad policy: 17 egress"},
      {Replace(base, R"("ingress":[)", R"("ingress":[)" + Many(relay, 32) + ","), "pathv2: bad policy: 33 ingress"},
      {Replace(base, R"("candidates":[)", R"("candidates":[)" + Many(cand, 63) + ","), "pathv2: bad policy: 65 candidates"},
      {Replace(base, R"("routes":[)", R"("routes":[)" + Many(R"({"upstream":{"addr":"192.0.2.7","port":443},"l4":"tcp","addr":"198.51.100.1","port":1#,"serviceClass":"high"})", 16) + ","),
       "pathv2: bad policy: ingress r1 has 17 routes"},
  };
  for (const Case& c : cases) EXPECT_EQ(Parse(c.doc, kCaps, kNow).err.message(), c.want);
  // At the limits the document passes.
  std::string at_limits = Replace(base, R"("candidates":[)", R"("candidates":[)" + Many(cand, 62) + ",");
  at_limits = Replace(at_limits, R"("slots":[)", R"("slots":[)" + Many(slot, 3) + ",");
  at_limits = Replace(at_limits, R"("ingress":[)", R"("ingress":[)" + Many(relay, 31) + ",");
  ParseResult r = Parse(at_limits, kCaps, kNow);
  EXPECT_FALSE(r.err) << r.err.message();
  ASSERT_TRUE(r.parsed);
  EXPECT_EQ(r.parsed->Usable.size(), 64u);
}

TEST(Parse, SeenSetAndSkipping) {
  // A slot and a candidate may share an id; two paths that differ only in id may not.
  EXPECT_FALSE(Parse(Replace(BaseDoc(), R"("id":"c1")", R"("id":"s1")"), kCaps, kNow).err);
  std::string dup = Replace(BaseDoc(), R"("id":"c2","family":"awg","l4":"udp","ip":"v6","endpoint":{"addr":"2001:db8::1","port":51820},"serviceClass":"udp-high","ingressMode":"relay","via":"r1")",
                            R"("id":"c2","family":"ntls","l4":"tcp","ip":"v4","endpoint":{"addr":"192.0.2.1","port":443},"serviceClass":"https","ingressMode":"direct")");
  EXPECT_EQ(Parse(dup, kCaps, kNow).err.message(),
            "pathv2: bad policy: candidate c2 duplicates path ntls/tcp/v4/direct/192.0.2.1:443");

  // Disabled relay: skipped even when supported; draining: hint 1.
  ParseResult r = Parse(Replace(BaseDoc(), R"("mode":"relay")", R"("mode":"relay","state":"disabled")"), kCaps, kNow);
  ASSERT_TRUE(r.parsed);
  EXPECT_EQ(r.parsed->Skipped, (std::vector<Skipped>{{"c2", "ingress_disabled:r1"}}));
  EXPECT_EQ(r.parsed->Usable.size(), 1u);
  r = Parse(Replace(BaseDoc(), R"("mode":"relay")", R"("mode":"relay","state":"draining")"), kCaps, kNow);
  ASSERT_TRUE(r.parsed);
  EXPECT_EQ(r.parsed->Usable[1].Hint, 1);
  EXPECT_EQ(r.parsed->Policy.Candidates[1].Hint, 10);

  // No family this build can use: every candidate skipped, and the result comes back.
  r = Parse(BaseDoc(), {{"awg", false}, {"web", true}}, kNow);
  EXPECT_TRUE(r.err.same(ErrNoCandidate));
  ASSERT_TRUE(r.parsed);
  EXPECT_EQ(r.parsed->Skipped,
            (std::vector<Skipped>{{"c1", "family_unsupported:ntls"}, {"c2", "family_unsupported:awg"}}));

  // Authorisation: an exit listed by one slot is served by that slot only.
  std::string two = Replace(BaseDoc(), R"("slots":[)", R"("slots":[{"id":"s0","publicKey":")" + kKey + R"(","addresses":["10.7.0.3/32"],"egress":["e0"]},)");
  two = Replace(two, R"("egress":[{"id":"e1")", R"("egress":[{"id":"e0","publicKey":")" + kKey + R"(","profiles":{"p":1}},{"id":"e1")");
  EXPECT_FALSE(Parse(two, kCaps, kNow).err);
  std::string only_listed = Replace(two, R"("egress":["e1"])", R"("egress":["e0"])");
  EXPECT_EQ(Parse(only_listed, kCaps, kNow).err.message(),
            "pathv2: bad policy: candidate c1: no slot is authorised at egress e1");
}

TEST(AuthorisedSlots, ListedAndUnstated) {
  std::vector<Slot> slots = {{"a", "", {}, {"e1"}}, {"b", "", {}, {}}, {"c", "", {}, {"e1", "e2"}}};
  auto ids = [](const std::vector<Slot>& s) {
    std::vector<std::string> out;
    for (const auto& x : s) out.push_back(x.ID);
    return out;
  };
  EXPECT_EQ(ids(AuthorisedSlots(slots, "e1")), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(ids(AuthorisedSlots(slots, "e2")), (std::vector<std::string>{"c"}));
  EXPECT_EQ(ids(AuthorisedSlots(slots, "e3")), (std::vector<std::string>{"b"}));
  EXPECT_TRUE(slots[1].ServesEgress("e1"));  // the looser rule
  EXPECT_FALSE(slots[0].ServesEgress("e2"));
}

TEST(RaceBudget, BoundsAndDefaults) {
  struct Case {
    RaceConfig in;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{.PerDestMax = 2}, "perDestinationMax 2 outside [1,1]"},
      {{.ConnectMs = -1}, "connectMs -1ms outside [300ms,5s]"},
      {{.WaveGapMs = 10}, "waveGapMs 10ms outside [50ms,3s]"},
      {{.DestCooldownBaseMs = 90000}, "destCooldownBaseMs 1m30s outside [1s,1m0s]"},
      {{.DestCooldownMaxMs = 3600001}, "destCooldownMaxMs 1h0m0.001s outside [5s,1h0m0s]"},
      {{.MaxInFlight = 9, .ConnectMs = 1}, "maxInFlight 9 outside [1,8]"},
      {{.UsableMs = 1, .RacesPerMinute = 31}, "racesPerMinute 31 outside [1,30]"},
      {{.LKGPatienceMs = 5001}, "lkgPatienceMs 5.001s outside [0s,5s]"},
      {{.DeadlineMs = 1999}, "deadlineMs 1.999s outside [2s,20s]"},
  };
  for (const Case& c : cases) {
    auto [b, err] = Budget(c.in);
    EXPECT_EQ(err.message(), "pathv2: bad policy: race: " + c.err);
    EXPECT_TRUE(base::Is(err, ErrBadPolicy));
    EXPECT_EQ(b, RaceBudget{});
  }
  auto [d, err] = Budget({});
  EXPECT_FALSE(err);
  EXPECT_EQ(d, DefaultRace());
  EXPECT_EQ(d.Connect.ns, 2500000000);
  EXPECT_EQ(d.JitterFrac, 0.25);
  EXPECT_EQ(Budget({.FirstWave = 8}).first.FirstWave, 6);
  EXPECT_EQ(Budget({.MaxInFlight = 2}).first.FirstWave, 2);
  EXPECT_EQ(Budget({.LKGHeadMs = 0}).first.LKGHeadStart.ns, 300000000);
  EXPECT_EQ(Budget({.DestCooldownMaxMs = 3600000}).first.DestCooldownMax.ns, 3600000000000);
  EXPECT_EQ(Budget({.MaxInFlight = 8, .FirstWave = 8, .WaveGapMs = 3000}).first.WaveGap.ns, 3000000000);
}

// The canonical form as the reference encoder writes it for the same rows.
TEST(CanonicalHash, MatchesTheReferenceEncoder) {
  auto lines = TabLines(ReadTestdata("canonical.txt"));
  ASSERT_GE(lines.size(), 5u);
  for (const auto& f : lines) {
    auto doc = base::HexDecode(f[0]);
    auto form = base::HexDecode(f[1]);
    ASSERT_TRUE(doc && form);
    Policy p;
    ASSERT_TRUE(base::json::Unmarshal(base::AsText(*doc), p)) << f[0];
    EXPECT_EQ(p.CanonicalForm(), base::AsText(*form));
    EXPECT_EQ(p.CanonicalHash(), f[2]);
  }
}

TEST(CanonicalHash, WhatCountsAndWhatDoesNot) {
  auto hash = [](const std::string& doc) {
    auto p = base::json::Decode<Policy>(doc);
    EXPECT_TRUE(p) << doc;
    return p ? p->CanonicalHash() : "";
  };
  std::string two_slots = Replace(BaseDoc(), R"("slots":[)", R"("slots":[{"id":"s0","publicKey":"k","addresses":["b/1","a/1"],"egress":["y","x"]},)");
  const std::string h = hash(two_slots);
  const std::vector<std::pair<std::string, std::string>> same = {
      {R"("issuedAt":"2026-01-01T00:00:00Z")", R"("issuedAt":"2020-01-01T00:00:00Z")"},
      {R"("race":{})", R"("race":{"maxInFlight":3})"},
      {R"("profiles":{"p1":{"mtu":1280}})", R"("profiles":{"p1":{"mtu":1400}},"region":"x")"},
      {R"("mode":"relay")", R"("mode":"relay","state":"disabled")"},
      {R"("serviceClass":"udp-high")", R"("serviceClass":"udp-https")"},
      {R"("addresses":["b/1","a/1"],"egress":["y","x"])", R"("addresses":["a/1","b/1"],"egress":["x","y"])"},
  };
  for (const auto& [from, to] : same) EXPECT_EQ(hash(Replace(two_slots, from, to)), h) << to;
  // Order of slots and candidates.
  auto p = base::json::Decode<Policy>(two_slots);
  ASSERT_TRUE(p);
  std::swap(p->Slots[0], p->Slots[1]);
  std::swap(p->Candidates[0], p->Candidates[1]);
  EXPECT_EQ(p->CanonicalHash(), h);

  const std::vector<std::pair<std::string, std::string>> differ = {
      {R"("hint":50)", R"("hint":51)"},
      {R"("publicKey":"k")", R"("publicKey":"j")"},
      {R"("race":{})", R"("race":{},"ext":{"a":[1,2]})"},
  };
  for (const auto& [from, to] : differ) EXPECT_NE(hash(Replace(two_slots, from, to)), h) << to;
  EXPECT_NE(hash(Replace(two_slots, R"("race":{})", R"("race":{},"ext":{"a":[1, 2]})")),
            hash(Replace(two_slots, R"("race":{})", R"("race":{},"ext":{"a":[1,2]})")));
  // No exits in a slot: null, no extensions: [].
  auto s = base::json::Decode<Policy>(R"({"slots":[{"id":"s","publicKey":"k"}]})");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->CanonicalForm(),
            R"({"candidates":[],"ext":[],"kind":"","revision":0,"schema":0,"scope":"","slots":[{"ID":"s","Pub":"k","Egress":null,"Addrs":null}]})");
  EXPECT_EQ(s->CanonicalHash().size(), 64u);
}

TEST(PolicyKeys, EndpointsRelaysAndLegs) {
  const std::vector<std::pair<Endpoint, std::string>> hp = {
      {{"192.0.2.1", 443}, "192.0.2.1:443"},
      {{"2001:db8::1", 443}, "[2001:db8::1]:443"},
      {{"::ffff:192.0.2.1", 443}, "[::ffff:192.0.2.1]:443"},
      {{"fe80::1%eth0", 53}, "[fe80::1%eth0]:53"},
      {{"2001:DB8:0::1", 1}, "[2001:DB8:0::1]:1"},
      {{"host.example", 8443}, "host.example:8443"},
  };
  for (const auto& [e, want] : hp) EXPECT_EQ(e.HostPort(), want);

  Ingress r{.ID = "r9"};
  EXPECT_EQ(r.FailureDomainKey(), "ingress:r9");
  r.Domain = IngressDomain{};
  r.ASN = 64500;
  EXPECT_EQ(r.FailureDomainKey(), "asn:64500");
  r.Provider = "p";
  r.Domain->Prefix = "192.0.2.0/24";
  EXPECT_EQ(r.FailureDomainKey(), "prefix:192.0.2.0/24");
  EXPECT_EQ((Ingress{.ID = "x", .Provider = "prov"}).FailureDomainKey(), "provider:prov");
  EXPECT_FALSE((Ingress{.State = "Active"}).Active());
  EXPECT_FALSE((Ingress{.State = "Active"}).Draining());
  EXPECT_FALSE((Ingress{.State = "Active"}).Disabled());
  EXPECT_TRUE((Ingress{}).Active());

  Policy p;
  p.Ingress = {{.ID = "b", .Provider = "p1"}, {.ID = "a", .Provider = "p1"}, {.ID = "c", .Provider = "p1", .State = "disabled"},
               {.ID = "d"}};
  EXPECT_EQ(p.IngressDomains(),
            (std::map<std::string, std::vector<std::string>>{{"provider:p1", {"a", "b"}}, {"ingress:d", {"d"}}}));
  EXPECT_TRUE(Policy{}.IngressDomains().empty());

  IngressRoute cp{.Egress = "control-plane"}, loud{.Egress = "CONTROL-PLANE"}, other{.Egress = "e1"};
  p.Ingress = {{.ID = "a", .Routes = {cp, other, cp}}, {.ID = "b", .Class = "hostile", .Routes = {loud, cp}, .State = "draining"},
               {.ID = "c", .Routes = {cp}, .State = "disabled"}};
  auto routes = p.ControlPlaneRoutes();
  ASSERT_EQ(routes.size(), 3u);
  EXPECT_EQ(routes[2].first->ID, "b");
  EXPECT_TRUE(routes[2].first->HostileIngress());
  EXPECT_TRUE(cp.IsControlPlane());
  EXPECT_FALSE(loud.IsControlPlane());
  EXPECT_TRUE(other.ServesFamily("x"));

  Candidate direct{.ID = "c", .Family = "awg", .L4 = "udp", .IP = "v4", .Endpoint = {"192.0.2.1", 51820},
                   .Class = "udp-high", .IngressMode = "direct"};
  EXPECT_EQ(direct.LegKey(), "");
  EXPECT_EQ(direct.DestKey(), "udp/192.0.2.1:51820");
  EXPECT_EQ(direct.DiversityKey(), "awg|udp|udp-high|direct");
  EXPECT_EQ(direct.PathKey(), "awg/udp/v4/direct/192.0.2.1:51820");
  Candidate relay = direct;
  relay.IngressMode = "relay";
  relay.Via = "r1";
  relay.L4 = "tcp";
  relay.Upstream = {"192.0.2.7", 443};
  EXPECT_TRUE(relay.Composed());
  EXPECT_EQ(relay.LegKey(), "r1->192.0.2.7:443/tcp");
  relay.Upstream = {"2001:db8::7", 443};
  EXPECT_EQ(relay.LegKey(), "r1->[2001:db8::7]:443/tcp");
  relay.Upstream.Port = 0;
  EXPECT_TRUE(relay.Composed());
  EXPECT_EQ(&relay.ExitEndpoint(), &relay.FirstHop());
}

TEST(PolicyExt, LegacyMerge) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"true", true}, {"false", false}, {"null", false}, {"\"true\"", false}, {"1", false}, {"[true]", false}};
  for (const auto& [raw, want] : cases) {
    Policy p;
    p.Ext["numir.mergeLegacy"] = Raw{raw};
    EXPECT_EQ(p.WantsLegacyMerge(), want) << raw;
  }
  EXPECT_FALSE(Policy{}.WantsLegacyMerge());
  auto spaced = base::json::Decode<Policy>(R"({"ext":{"numir.mergeLegacy":  true  }})");
  ASSERT_TRUE(spaced);
  EXPECT_TRUE(spaced->WantsLegacyMerge());
}

}  // namespace
}  // namespace numir::pathv2
