#include "internal/clientgen/clientgen.h"

#include <gtest/gtest.h>

#include <functional>

#include "internal/base/testing.h"
#include "internal/clientgen/testutil_test.h"

namespace numir::clientgen {
namespace clientgen_test {

using base::testing::ErrIs;

using base::testing::ReadTestdata;

HealthTarget Target(std::string id, std::string kind, std::string domain = "") {
  HealthTarget t;
  t.ID = std::move(id);
  t.Kind = std::move(kind);
  t.FailureDomain = std::move(domain);
  return t;
}

// The valid fixture decoded, changed by the caller, written back, signed here and verified
// with the fixture's own input (floor and capabilities as the manifest's defaults give).
class Mutated : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = MustStore();
    auto doc = base::json::Decode<Document>(ReadTestdata("valid.json"));
    ASSERT_TRUE(doc) << doc.error().message();
    doc_ = std::move(*doc);
  }

  VerifyInput Input(const Document& d) {
    auto body = base::json::Marshal(d);
    EXPECT_TRUE(body);
    VerifyInput in;
    in.Payload = *body;
    auto sig = FixtureSigner("cg-active").Sign(in.Payload, Ts("2026-03-01T00:00:00Z"));
    EXPECT_TRUE(sig);
    in.Signature = *sig;
    in.Store = &store_;
    in.Now = Ts("2026-03-10T12:00:00Z");
    in.BuildVersion = "2.0.8";
    in.Capabilities = std::set<std::string>{"awg.v1", "awg.v2", "awg.opaque.v1", "ntls.v1", "ntls.v2"};
    return in;
  }

  VerifyOutcome Run(const std::function<void(Document&)>& change,
                    const std::function<void(VerifyInput&)>& input = nullptr) {
    Document d = doc_;
    change(d);
    VerifyInput in = Input(d);
    if (input) input(in);
    return Verify(in);
  }

  TransportRef& Rung(Document& d, std::string_view id) {
    for (auto& r : *d.Transports) {
      if (r.ID == id) return r;
    }
    ADD_FAILURE() << "no rung " << id;
    return d.Transports->front();
  }

  signing::TrustStore store_;
  Document doc_;
};

TEST_F(Mutated, CapabilityFilter) {
  struct Case {
    std::string name;
    std::function<void(Document&)> change;
    std::function<void(VerifyInput&)> input;
    const base::Error* sentinel;
    std::string detail;
    std::map<std::string, std::vector<std::string>> skipped;
  } cases[] = {
      {"as fixed", [](Document&) {}, nullptr, nullptr, "", {{"quic-fra", {"kind:quic"}}}},
      {"primary needs xray.v1, policy skip",
       [this](Document& d) { Rung(d, "awg-fra").RequiredCapabilities = {"xray.v1"}, Rung(d, "awg-fra").Required = false; },
       nullptr, &ErrNoViableLadder, "1 rungs survive, minViableLadder is 2, primary supported=false", {}},
      {"primary needs xray.v1, one survivor suffices",
       [this](Document& d) {
         Rung(d, "awg-fra").RequiredCapabilities = {"xray.v1"};
         Rung(d, "awg-fra").Required = false;
         d.MinViableLadder = 1;
       },
       nullptr, &ErrNoViableLadder, "1 rungs survive, minViableLadder is 1, primary supported=false", {}},
      {"primary needs xray.v1, policy reject",
       [this](Document& d) {
         Rung(d, "awg-fra").RequiredCapabilities = {"xray.v1"};
         Rung(d, "awg-fra").Required = false;
         d.UnknownTransportPolicy = "reject";
       },
       nullptr, &ErrRequiredTransport, "transport awg-fra needs [xray.v1]", {}},
      {"reject also refuses an unknown kind",
       [](Document& d) { d.UnknownTransportPolicy = "reject"; }, nullptr, &ErrRequiredTransport,
       "transport quic-fra needs [kind:quic]", {}},
      {"reject is exact", [](Document& d) { d.UnknownTransportPolicy = "Reject"; }, nullptr, nullptr, "",
       {{"quic-fra", {"kind:quic"}}}},
      {"reasons: missing capabilities in order, then the kind as written",
       [this](Document& d) {
         Rung(d, "quic-fra").Kind = " Quic ";
         Rung(d, "quic-fra").RequiredCapabilities = {"xray.xhttp.v1", "awg.v1", "xray.v1"};
       },
       nullptr, nullptr, "", {{"quic-fra", {"xray.xhttp.v1", "xray.v1", "kind: Quic "}}}},
      {"a kind with white space around it is still known",
       [this](Document& d) {
         Rung(d, "quic-fra").Kind = " awg";
         d.MinViableLadder = 3;
       },
       nullptr, nullptr, "", {}},
      {"absent capabilities miss nothing",
       [this](Document& d) { Rung(d, "ntls-fra").RequiredCapabilities = {"xray.v1", "future.v9"}; },
       [](VerifyInput& in) { in.Capabilities.reset(); }, nullptr, "", {{"quic-fra", {"kind:quic"}}}},
      {"an empty set misses everything",
       [](Document&) {}, [](VerifyInput& in) { in.Capabilities.emplace(); }, &ErrRequiredTransport,
       "transport awg-fra needs [awg.v2 awg.opaque.v1]", {}},
      {"minViableLadder 0 counts as 1",
       [this](Document& d) {
         d.MinViableLadder = 0;
         Rung(d, "ntls-fra").RequiredCapabilities = {"xray.v1"};
       },
       nullptr, nullptr, "", {{"ntls-fra", {"xray.v1"}}, {"quic-fra", {"kind:quic"}}}},
      {"negative minViableLadder counts as 1",
       [this](Document& d) {
         d.MinViableLadder = -4;
         Rung(d, "ntls-fra").RequiredCapabilities = {"xray.v1"};
       },
       nullptr, nullptr, "", {{"ntls-fra", {"xray.v1"}}, {"quic-fra", {"kind:quic"}}}},
      {"three wanted, two survive", [](Document& d) { d.MinViableLadder = 3; }, nullptr, &ErrNoViableLadder,
       "2 rungs survive, minViableLadder is 3, primary supported=true", {}},
      {"no rungs", [](Document& d) { d.Transports.reset(), d.MinViableLadder = 0; }, nullptr, &ErrNoViableLadder,
       "0 rungs survive, minViableLadder is 1, primary supported=false", {}},
      {"a later rung with a repeated id replaces the entry",
       [this](Document& d) {
         TransportRef extra = Rung(d, "quic-fra");
         extra.Order = 5;
         extra.Kind = "wireguard2";
         d.Transports->push_back(extra);
       },
       nullptr, nullptr, "", {{"quic-fra", {"kind:wireguard2"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VerifyOutcome out = Run(c.change, c.input);
    if (c.sentinel == nullptr) {
      ASSERT_FALSE(out.Err) << out.Err.message();
      EXPECT_EQ(out.Result->SkippedRungs, c.skipped);
      continue;
    }
    ASSERT_TRUE(out.Err);
    EXPECT_FALSE(out.Result);
    EXPECT_THAT(out.Err, ErrIs(*c.sentinel)) << out.Err.message();
    EXPECT_EQ(out.Err.message(), c.sentinel->message() + ": " + c.detail);
  }
}

TEST_F(Mutated, RestartClassAndFailureDomains) {
  const std::string restart_tail =
      ". A device moving between them would have to restart its engine, and this protocol has no candidate-runtime "
      "mechanism; declare one device-scoped profile for the whole document";
  struct Case {
    std::string name;
    std::function<void(Document&)> change;
    const base::Error* sentinel;
    std::string detail;
  } cases[] = {
      {"keepalive and fwMark are not device-scoped",
       [this](Document& d) {
         Rung(d, "ntls-fra").Engine->Keepalive = 99;
         Rung(d, "quic-fra").Engine->FwMark = 51820;
       },
       nullptr, ""},
      {"a rung without an engine block next to a full one",
       [this](Document& d) { Rung(d, "ntls-fra").Engine.reset(); }, &ErrRestartClass,
       "rungs awg-fra and ntls-fra differ on [jc jmin jmax s1 s2 h1 h2 h3 h4]" + restart_tail},
      {"the comparison is with the lowest order",
       [this](Document& d) {
         Rung(d, "awg-fra").Order = 3;
         Rung(d, "ntls-fra").Order = 0;
         Rung(d, "quic-fra").Engine->S2 = 21;
         Rung(d, "quic-fra").Engine->Jc = 5;
       },
       &ErrRestartClass, "rungs ntls-fra and quic-fra differ on [jc s2]" + restart_tail},
      {"no rung has an engine block",
       [](Document& d) {
         for (auto& r : *d.Transports) r.Engine.reset();
       },
       nullptr, ""},
      {"two different domains pass", [](Document&) {}, nullptr, ""},
      {"a target of another kind is not looked at",
       [](Document& d) { d.Health.Tunnel = {Target("p", "ping"), Target("d", "dns", "x")}; },
       nullptr, ""},
      {"one target with a domain passes",
       [](Document& d) { d.Health.Tunnel = {Target("d", "udp", "x")}; }, nullptr, ""},
      {"a blank domain",
       [](Document& d) { d.Health.Tunnel = {Target("d1", "dns", " \t")}; },
       &ErrMalformedDocument,
       "tunnel target d1 (dns) declares no failureDomain; two unlabelled signals are treated as dependent, so their "
       "conjunction can never condemn the tunnel"},
      {"kinds compare exactly", [](Document& d) { d.Health.Tunnel = {Target("d1", "DNS")}; }, nullptr, ""},
      {"local and product targets are not looked at",
       [](Document& d) {
         d.Health.Local = {Target("l", "dns")};
         d.Health.Product = {Target("p", "tcp"), Target("q", "tcp")};
       },
       nullptr, ""},
      {"domains compare as written",
       [](Document& d) {
         d.Health.Tunnel = {Target("a", "dns", "x"),
                            Target("b", "tcp", " x")};
       },
       nullptr, ""},
      {"three sharing one",
       [](Document& d) {
         d.Health.Tunnel = {Target("a", "dns", "isp"),
                            Target("b", "tcp", "isp"),
                            Target("c", "udp", "isp")};
       },
       &ErrMalformedDocument,
       "every tunnel target shares failure domain \"isp\"; one outage there would look exactly like a dead tunnel "
       "and move the whole fleet"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VerifyOutcome out = Run(c.change);
    if (c.sentinel == nullptr) {
      EXPECT_FALSE(out.Err) << out.Err.message();
      continue;
    }
    ASSERT_TRUE(out.Err);
    EXPECT_THAT(out.Err, ErrIs(*c.sentinel));
    EXPECT_EQ(out.Err.message(), c.sentinel->message() + ": " + c.detail);
  }
}

TEST_F(Mutated, ReissueAndRollbackAgainstTheHeldConfiguration) {
  // Held 3.2; the document's generation and revision vary.
  struct Case {
    uint64_t gen, rev;
    bool same_digest;
    std::string detail;  // "" passes
  } cases[] = {
      {3, 2, true, ""},
      {3, 2, false, "generation 3 revision 2 re-issued with different content"},
      {3, 1, true, "offered 3.1, device holds 3.2"},
      {2, 9, true, "offered 2.9, device holds 3.2"},
      {3, 3, true, ""},
      {4, 0, true, ""},
  };
  for (const auto& c : cases) {
    VerifyOutcome out = Run(
        [&](Document& d) {
          d.Generation = c.gen;
          d.Revision = c.rev;
        },
        [&](VerifyInput& in) {
          in.HaveGeneration = 3;
          in.HaveRevision = 2;
          in.HaveDigest = c.same_digest ? signing::Digest(in.Payload) : "sha256:" + std::string(64, 'a');
        });
    if (c.detail.empty()) {
      EXPECT_FALSE(out.Err) << c.gen << "." << c.rev << ": " << out.Err.message();
    } else {
      EXPECT_THAT(out.Err, ErrIs(ErrOlderGeneration)) << c.gen << "." << c.rev;
      EXPECT_EQ(out.Err.message(), ErrOlderGeneration.message() + ": " + c.detail);
    }
  }
  // Holding nothing, every generation passes; an unknown digest passes a re-issue.
  EXPECT_FALSE(Run([](Document& d) { d.Generation = 0, d.Revision = 0, d.AntiRollback = {}; }).Err);
  EXPECT_FALSE(Run([](Document&) {}, [](VerifyInput& in) { in.HaveGeneration = 3, in.HaveRevision = 2; }).Err);
  // minRevision above the revision is accepted.
  EXPECT_FALSE(Run([](Document& d) { d.AntiRollback = {3, 99}; }).Err);
}

TEST_F(Mutated, StepsRunInOrder) {
  // A document wrong in several ways is refused by the earliest step.
  auto all_wrong = [this](Document& d) {
    d.TrustBundleVersion = 1;
    d.ClientID = "c_OTHER";
    d.Nonce = "n-old";
    d.NotBefore = Ts("2019-06-01T00:00:00Z");
    d.ExpiresAt = Ts("2020-01-01T00:00:00Z");
    d.MinClientVersion = "9";
    d.EmergencyDisable = true;
    Rung(d, "ntls-fra").Engine.reset();
  };
  struct Step {
    std::function<void(VerifyInput&)> input;
    const base::Error* sentinel;
  } steps[] = {
      {[](VerifyInput& in) { in.TrustBundleVersion = 2, in.ClientID = "c_ME", in.Nonce = "n-new"; },
       &ErrOlderTrustBundle},
      {[](VerifyInput& in) { in.ClientID = "c_ME", in.Nonce = "n-new"; }, &ErrWrongClient},
      {[](VerifyInput& in) { in.Nonce = "n-new"; }, &ErrNonceMismatch},
      {[](VerifyInput&) {}, &ErrOutsideWindow},
      {[](VerifyInput& in) { in.Now = Ts("2019-12-31T23:59:00Z"); }, &ErrBuildTooOld},
      {[](VerifyInput& in) { in.Now = Ts("2019-12-31T23:59:00Z"), in.BuildVersion = ""; }, &ErrRestartClass},
  };
  for (const auto& s : steps) {
    VerifyOutcome out = Run(all_wrong, s.input);
    EXPECT_THAT(out.Err, ErrIs(*s.sentinel)) << s.sentinel->message() << " / " << out.Err.message();
  }
  // The window's bounds, with the skew.
  auto at = [this](std::string_view nb, std::string_view exp) {
    return Run([&](Document& d) { d.NotBefore = Ts(nb), d.ExpiresAt = Ts(exp); }).Err;
  };
  EXPECT_FALSE(at("2026-03-10T12:05:00Z", "2026-04-01T00:00:00Z"));
  EXPECT_FALSE(at("2026-03-01T00:00:00Z", "2026-03-10T11:55:00Z"));
  base::Error late = at("2026-03-10T12:05:00.000000001Z", "2026-04-01T00:00:00Z");
  EXPECT_THAT(late, ErrIs(ErrNotYetValid));
  EXPECT_THAT(late, ErrIs(ErrOutsideWindow));
  EXPECT_EQ(late.message(), ErrOutsideWindow.message() + ": notBefore 2026-03-10T12:05:00Z");
  EXPECT_TRUE(NotBeforeOf(late).second);
  base::Error gone = at("2026-03-01T00:00:00Z", "2026-03-10T11:54:59.999Z");
  EXPECT_THAT(gone, ErrIs(ErrOutsideWindow));
  EXPECT_THAT(gone, ::testing::Not(ErrIs(ErrNotYetValid)));
  EXPECT_FALSE(NotBeforeOf(gone).second);
  EXPECT_EQ(gone.message(), ErrOutsideWindow.message() + ": expiresAt 2026-03-10T11:54:59Z");
}

TEST_F(Mutated, AbsentStoreIsRefusedAtTheSignatureStep) {
  VerifyInput in = Input(doc_);
  in.Store = nullptr;
  VerifyOutcome out = Verify(in);
  EXPECT_THAT(out.Err, ErrIs(signing::ErrNoUsableKey));
  EXPECT_EQ(out.Err.message(), "client generation signature: signing: trust store contains no usable key: no trust store");
}

TEST(Endpoint, Operations) {
  struct Case {
    Endpoint e;
    std::string str, key, valid;  // valid "" passes
    Endpoint normalized;
  } cases[] = {
      {{"v4", "192.0.2.1", 51820, ""}, "192.0.2.1:51820", "v4/192.0.2.1/udp/51820", "", {"v4", "192.0.2.1", 51820, "udp"}},
      {{"", "2001:DB8::0:1", 443, "tcp"}, "[2001:DB8::0:1]:443", "/2001:DB8::0:1/tcp/443", "",
       {"v6", "2001:db8::1", 443, "tcp"}},
      {{"v6", "::ffff:192.0.2.9", 443, "tcp"}, "[::ffff:192.0.2.9]:443", "v6/::ffff:192.0.2.9/tcp/443",
       R"(endpoint ::ffff:192.0.2.9 declares family "v6" and its address is v4)", {"v4", "192.0.2.9", 443, "tcp"}},
      {{"", "edge.example.com", 443, ""}, "edge.example.com:443", "/edge.example.com/udp/443",
       R"(endpoint address "edge.example.com" is not an IP address: ParseAddr("edge.example.com"): unexpected character (at "edge.example.com"))",
       {"", "edge.example.com", 443, "udp"}},
      {{"", "0.0.0.0", 1, ""}, "0.0.0.0:1", "/0.0.0.0/udp/1", R"(endpoint address "0.0.0.0" names no host)",
       {"v4", "0.0.0.0", 1, "udp"}},
      {{"", "::ffff:0.0.0.0", 1, ""}, "[::ffff:0.0.0.0]:1", "/::ffff:0.0.0.0/udp/1",
       R"(endpoint address "::ffff:0.0.0.0" names no host)", {"v4", "0.0.0.0", 1, "udp"}},
      {{"", "::", 1, ""}, "[::]:1", "/::/udp/1", R"(endpoint address "::" names no host)", {"v6", "::", 1, "udp"}},
      {{"", "239.1.1.1", 5000, ""}, "239.1.1.1:5000", "/239.1.1.1/udp/5000",
       R"(endpoint address "239.1.1.1" is multicast and cannot be a unicast grant)", {"v4", "239.1.1.1", 5000, "udp"}},
      {{"v4", "192.0.2.1", 0, ""}, "192.0.2.1:0", "v4/192.0.2.1/udp/0",
       "endpoint 192.0.2.1 carries port 0, which is not a port", {"v4", "192.0.2.1", 0, "udp"}},
      {{"v4", "192.0.2.1", 65536, ""}, "192.0.2.1:65536", "v4/192.0.2.1/udp/65536",
       "endpoint 192.0.2.1 carries port 65536, which is not a port", {"v4", "192.0.2.1", 65536, "udp"}},
      {{"v4", "192.0.2.1", 443, "TCP"}, "192.0.2.1:443", "v4/192.0.2.1/TCP/443",
       R"(endpoint 192.0.2.1 carries protocol "TCP"; a grant can only be rendered for udp or tcp)",
       {"v4", "192.0.2.1", 443, "TCP"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.e.Addr);
    EXPECT_EQ(c.e.String(), c.str);
    EXPECT_EQ(c.e.Key(), c.key);
    auto st = c.e.Validate();
    EXPECT_EQ(st ? "" : st.error().message(), c.valid);
    EXPECT_EQ(c.e.Normalized(), c.normalized);
  }
  auto mapped = Endpoint{"", "::ffff:10.0.0.1", 1, ""}.IP();
  ASSERT_TRUE(mapped);
  EXPECT_TRUE(mapped->Is4());
  EXPECT_EQ(mapped->String(), "10.0.0.1");
}

TEST(Document, EndpointListsAndAccessors) {
  auto doc = base::json::Decode<Document>(ReadTestdata("valid.json"));
  ASSERT_TRUE(doc);
  auto keys = [](const std::vector<Endpoint>& es) {
    std::vector<std::string> out;
    for (const auto& e : es) out.push_back(e.Key());
    return out;
  };
  using K = std::vector<std::string>;
  EXPECT_EQ(keys(doc->DataEndpoints()),
            (K{"v4/198.51.100.20/tcp/443", "v4/198.51.100.10/udp/51820", "v6/2001:db8::10/udp/443"}));
  Document d = *doc;
  TransportRef copy = (*d.Transports)[0];
  copy.Ingress.Proto.clear();  // filled from the kind: "ntls" is carried over TCP
  copy.Ingress.Addr = "::ffff:198.51.100.20";
  copy.Ingress.Family = "v6";
  d.Transports->push_back(copy);
  d.KillSwitch.BootstrapEndpoints.push_back({"", "203.0.113.1", 443, "tcp"});
  d.KillSwitch.BootstrapEndpoints.push_back({"", "203.0.113.2", 53, ""});
  EXPECT_EQ(keys(d.DataEndpoints()), (K{"v4/198.51.100.20/tcp/443", "v4/198.51.100.10/udp/51820",
                                        "v6/2001:db8::10/udp/443", "v4/198.51.100.20/tcp/443"}));
  EXPECT_EQ(keys(d.Endpoints()), (K{"v4/198.51.100.20/tcp/443", "v4/198.51.100.10/udp/51820",
                                    "v6/2001:db8::10/udp/443", "v4/203.0.113.1/tcp/443", "v4/203.0.113.2/udp/53"}));

  std::vector<std::string> order;
  for (const auto& r : doc->Ladder()) order.push_back(r.ID);
  EXPECT_EQ(order, (K{"awg-fra", "ntls-fra", "quic-fra"}));
  EXPECT_EQ(doc->NodeOf((*doc->Transports)[0]), "node-fra-1");
  EXPECT_EQ(doc->NodeOf((*doc->Transports)[2]), "node-fra-2");
  EXPECT_EQ(NodeOf(nullptr, (*doc->Transports)[0]), "");
  EXPECT_EQ(doc->Position().String(), "fleet:eu@c1/e5/inst-fiv@41");
  EXPECT_TRUE(doc->Newer(3, 1));
  EXPECT_TRUE(doc->Newer(2, 99));
  EXPECT_FALSE(doc->Newer(3, 2));
  EXPECT_FALSE(doc->Newer(4, 0));
  EXPECT_EQ(doc->ClientIdentity.Families(), (std::vector<bool>{false, true}));
  Identity id;
  id.Addresses = {"fd00::1/128", "bogus", "::ffff:10.0.0.1/128"};
  EXPECT_EQ(id.Families(), (std::vector<bool>{false, true}));
  id.Addresses = {"fd00::1/64"};
  EXPECT_EQ(id.Families(), (std::vector<bool>{true}));
  id.Addresses = {"10.0.0.1"};  // not a prefix
  EXPECT_EQ(id.Families(), (std::vector<bool>{}));

  // Equal orders keep their document order in the ladder; the identifier sorts by id too.
  Document ties = *doc;
  for (auto& r : *ties.Transports) r.Order = 1;
  order.clear();
  for (const auto& r : ties.Ladder()) order.push_back(r.ID);
  EXPECT_EQ(order, (K{"ntls-fra", "awg-fra", "quic-fra"}));
  Document reordered = ties;
  std::reverse(reordered.Transports->begin(), reordered.Transports->end());
  EXPECT_EQ(ties.ActivationID(), reordered.ActivationID());
}

TEST(ActivationID, WhatNamesContent) {
  auto doc = base::json::Decode<Document>(ReadTestdata("valid.json"));
  ASSERT_TRUE(doc);
  const std::string id = doc->ActivationID();
  struct Case {
    std::string name;
    std::function<void(Document&)> change;
    bool same;
  } cases[] = {
      {"generation and revision", [](Document& d) { d.Generation = 99, d.Revision = 7; }, true},
      {"publication revision and source hash", [](Document& d) { d.PublicationRevision = 0, d.SourceStateHash = "x"; }, true},
      {"timestamps", [](Document& d) { d.IssuedAt = d.ProducedAt = d.NotBefore = d.ExpiresAt = base::Time{}; }, true},
      {"nonce and floor", [](Document& d) { d.Nonce = "", d.AntiRollback = {100, 100}; }, true},
      {"identity expiry", [](Document& d) { d.ClientIdentity.NotAfter.reset(), d.ServerIdentity.NotAfter = base::Time{}; }, true},
      {"a port", [](Document& d) { (*d.Transports)[0].Ingress.Port++; }, false},
      {"a policy", [](Document& d) { d.MTU.Value = 1280; }, false},
      {"the lineage", [](Document& d) { d.Lineage.Instance = "other"; }, false},
      {"the disable switch", [](Document& d) { d.EmergencyDisable = true; }, false},
      {"a payload byte", [](Document& d) { (*d.Transports)[1].OpaqueConfig.bytes += " "; }, true},
      {"a payload value", [](Document& d) { (*d.Transports)[1].OpaqueConfig.bytes = R"({"version":2})"; }, false},
      {"an empty ladder and an absent one",
       [](Document& d) { d.Transports.emplace(); }, false},
  };
  for (const auto& c : cases) {
    Document d = *doc;
    c.change(d);
    EXPECT_EQ(d.ActivationID() == id, c.same) << c.name;
  }
  Document empty_ladder = *doc, no_ladder = *doc;
  empty_ladder.Transports.emplace();
  no_ladder.Transports.reset();
  EXPECT_EQ(empty_ladder.ActivationID(), no_ladder.ActivationID());

  EXPECT_EQ(ActivationID(nullptr), "");
  EXPECT_EQ(ActivationIDOf(""), "");
  EXPECT_EQ(ActivationIDOf("{"), "");
  EXPECT_EQ(ActivationIDOf(R"({"generation":"three"})"), "");
  // Lenient: members outside the schema are ignored.
  std::string body = ReadTestdata("valid.json");
  body.insert(1, R"("futureMember":{"a":[1,2]},)");
  EXPECT_EQ(ActivationIDOf(body), id);
  // A payload that is not valid JSON cannot be written.
  Document broken = *doc;
  (*broken.Transports)[0].OpaqueConfig.bytes = "{";
  EXPECT_EQ(broken.ActivationID(), "");
}

TEST(VersionBelow, NumbersNotTexts) {
  struct Case {
    std::string a, b;
    bool below;
  } cases[] = {
      {"2.0.8", "2.0.10", true}, {"2.0.10", "2.0.8", false}, {"2.0.8", "2.0.8", false},
      {"2.0.8", "2.1", true},    {"2.0.8", "2.0.8.0", false}, {"2.0.8.0", "2.0.8", false},
      {"2.0.8", "2.0.8.1", true}, {"2", "10", true},          {"2.0.8-rc1", "2.0.8", false},
      {"2.x.9", "2.0.1", false}, {"2. 1", "2.0", false},      {"2.-1", "2.0", true},
      {"", "0.0.1", true},       {"1.2", "", false},          {"2.+3", "2.3", false},
  };
  for (const auto& c : cases) EXPECT_EQ(VersionBelow(c.a, c.b), c.below) << c.a << " vs " << c.b;
}

TEST(LineageRefusal, TextAndChain) {
  lineage::Floor floor;
  floor.Position = {{"c1", 6, "inst-six-bbbb", ""}, 9};
  LineageRefusal r{lineage::Downgrade, "why not", {{"c1", 6, "inst-six-bbbb", ""}, 3}, floor};
  EXPECT_EQ(r.Error(), ErrOlderGeneration.message() +
                           ": downgrade: why not (document at c1/e6/inst-six@3, device floor at c1/e6/inst-six@9)");
  base::Error e = base::Errorf("sync: %w", r.AsError());
  EXPECT_THAT(e, ErrIs(ErrOlderGeneration));
  ASSERT_NE(base::As<LineageRefusal>(e), nullptr);
  EXPECT_EQ(base::As<LineageRefusal>(e)->Why, "why not");
  EXPECT_FALSE(NotBeforeOf(e).second);
  base::Error zero = base::Error::WithPayload("x", notYetValid{}, {ErrNotYetValid});
  EXPECT_FALSE(NotBeforeOf(zero).second);
}

}  // namespace
}  // namespace numir::clientgen
