#include "internal/fleet/document.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "internal/base/encoding.h"
#include "internal/base/json.h"
#include "internal/base/testing.h"
#include "internal/fleet/fleet_testing.h"

namespace numir::fleet {
namespace document_test {

using base::testing::ErrIs;
using base::testing::IsOk;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const base::Time kNow = base::Time::Date(2026, 1, 10);

TEST(SigningBytes, MatchTheIndependentSignerAndIgnoreNodeOrder) {
  for (const Fixture& f : Fixtures()) {
    SCOPED_TRACE(f.name);
    auto doc = ParseDocument(f.json);
    ASSERT_THAT(doc, IsOk());
    std::vector<std::string> order;
    for (const Node& n : doc->Nodes) order.push_back(n.NodeID);

    FleetDocument canonical = *doc;
    canonical.Signature.clear();
    std::sort(canonical.Nodes.begin(), canonical.Nodes.end(),
              [](const Node& a, const Node& b) { return a.NodeID < b.NodeID; });
    EXPECT_EQ(*signing::CanonicalJSON(canonical), f.canonical);

    auto sb = doc->SigningBytes();
    ASSERT_THAT(sb, IsOk());
    EXPECT_EQ(sb->size(), 56u);
    EXPECT_EQ(base::HexEncode(*sb), f.signing_bytes);
    EXPECT_EQ(doc->Digest(), f.digest);
    EXPECT_EQ(doc->BodyDigest(), f.body_digest);

    // The caller's list keeps its order.
    std::vector<std::string> after;
    for (const Node& n : doc->Nodes) after.push_back(n.NodeID);
    EXPECT_EQ(after, order);
  }
}

TEST(SigningBytes, DigestsFollowContentRevisionAndSigner) {
  const Fixture& base = FixtureNamed("base");
  const Fixture& reordered = FixtureNamed("base-reordered");
  const Fixture& rev2 = FixtureNamed("revision-2");
  EXPECT_EQ(base.digest, reordered.digest);
  EXPECT_EQ(base.body_digest, reordered.body_digest);
  EXPECT_NE(base.digest, rev2.digest);
  EXPECT_EQ(base.body_digest, rev2.body_digest);

  FleetDocument doc = *ParseDocument(base.json);
  FleetDocument other = doc;
  other.SignerID = "f-other";
  EXPECT_NE(other.Digest(), doc.Digest());
  EXPECT_NE(other.BodyDigest(), doc.BodyDigest());
  other = doc;
  other.LineageTransitions.push_back(lineage::Transition{});
  EXPECT_NE(other.Digest(), doc.Digest());
  EXPECT_NE(other.BodyDigest(), doc.BodyDigest());
  // Kind, schema and signature are forced or emptied before hashing.
  other = doc;
  other.Kind = "x";
  other.SchemaVersion = 7;
  other.Signature = {1, 2, 3};
  EXPECT_EQ(other.Digest(), doc.Digest());
}

TEST(Verify, AcceptsSignedDocumentsAndKeepsThemInNodeOrder) {
  signing::TrustStore store = FixtureStore();
  FleetDocument doc = *ParseDocument(FixtureNamed("base-reordered").json);
  const std::string first = doc.Nodes.front().NodeID;
  auto v = Verify(&doc, &store, kNow, "dev-9", lineage::Floor{}, nullptr);
  ASSERT_THAT(v, IsOk());
  EXPECT_EQ(v->Verdict, lineage::Advance);
  EXPECT_EQ(v->SignerID, "f-active");
  EXPECT_EQ(v->Digest, FixtureNamed("base").digest);
  EXPECT_EQ(v->State, deadline::Fresh);
  EXPECT_TRUE(std::is_sorted(v->Document->Nodes.begin(), v->Document->Nodes.end(),
                             [](const Node& a, const Node& b) { return a.NodeID < b.NodeID; }));
  EXPECT_EQ(doc.Nodes.front().NodeID, first);
  EXPECT_EQ(v->Document->IssuedAt.Offset(), 3 * 3600);

  auto due = Verify(&doc, &store, base::Time::Date(2026, 3, 1, 1), "", lineage::Floor{}, nullptr);
  ASSERT_THAT(due, IsOk());
  EXPECT_EQ(due->State, deadline::RefreshDue);
}

TEST(Verify, RefusalsInOrder) {
  signing::TrustStore store = FixtureStore();
  auto parsed = [](std::string_view name) { return *ParseDocument(FixtureNamed(name).json); };
  struct Case {
    std::string name;
    FleetDocument doc;
    const signing::TrustStore* trust;
    base::Time now;
    std::string client;
    std::string want;
  };
  FleetDocument tampered = parsed("base");
  tampered.Nodes[0].Weight += 1;
  FleetDocument wrong_kind = parsed("base");
  wrong_kind.Kind = "numir.fleet.doc";
  wrong_kind.Signature.clear();
  FleetDocument unsigned_doc = parsed("base");
  unsigned_doc.Signature.clear();
  FleetDocument broken = parsed("base");
  broken.ClusterID.clear();
  std::vector<Case> cases = {
      {"kind before anything", wrong_kind, nullptr, kNow, "",
       "fleet document has kind=\"numir.fleet.doc\" schemaVersion=1"},
      {"no trust", parsed("base"), nullptr, kNow, "",
       "no fleet trust bundle; an unverified fleet document is a list of servers an attacker chose"},
      {"structure before signature", broken, &store, kNow, "", "fleet document has no cluster id"},
      {"tampered", tampered, &store, kNow, "", "fleet document signature: signing: digest does not match payload"},
      {"unsigned", unsigned_doc, &store, kNow, "", "fleet document signature: "},
      {"signer mismatch", parsed("signed-by-other"), &store, kNow, "",
       "the fleet document names signer \"f-active\" but is signed by \"f-other\""},
      {"not yet valid", parsed("base"), &store, base::Time::Date(2025, 12, 31, 23), "",
       "fleet document revision 1 is not valid until 2026-01-01T00:00:00Z"},
      {"dead", parsed("base"), &store, base::Time::Date(2026, 4, 1), "",
       "fleet document revision 1 is past its survival deadline: DEAD: survival ended"},
      {"scope", parsed("pinned-for-dev-1"), &store, kNow, "dev-2",
       "the assignment scope \"client:dev-1\" does not cover client dev-2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = Verify(&c.doc, c.trust, c.now, c.client, lineage::Floor{}, nullptr);
    ASSERT_FALSE(v);
    EXPECT_THAT(v.error().message(), StartsWith(c.want));
  }
  EXPECT_EQ(Verify(nullptr, &store, kNow, "", {}, nullptr).error().message(), "no fleet document");
  FleetDocument tampered_copy = tampered;
  EXPECT_THAT(Verify(&tampered_copy, &store, kNow, "", {}, nullptr), ErrIs(signing::ErrDigestMismatch));
  FleetDocument pinned = parsed("pinned-for-dev-1");
  EXPECT_THAT(Verify(&pinned, &store, kNow, "dev-1", {}, nullptr), IsOk());
  EXPECT_THAT(Verify(&pinned, &store, kNow, "", {}, nullptr), IsOk());
}

TEST(Verify, LineageFloorDecides) {
  signing::TrustStore store = FixtureStore();
  FleetDocument base = *ParseDocument(FixtureNamed("base").json);
  FleetDocument migrated = *ParseDocument(FixtureNamed("migrated").json);
  lineage::Floor floor;
  floor.Position = {base.Lineage, 5};
  floor.HighestEpochSeen = 1;
  floor.SeenInstances[1] = "inst-one";

  auto low = Verify(&base, &store, kNow, "", floor, nullptr);
  ASSERT_FALSE(low);
  const FloorRefusal* r = base::As<FloorRefusal>(low.error());
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->Verdict, lineage::Downgrade);
  EXPECT_EQ(r->Revision, 1u);
  EXPECT_EQ(low.error().message(),
            "fleet document revision 1 refused by the durable floor (downgrade): publication counter 1 is below "
            "this device's floor 5 inside lineage fleet:eu/eu1/e1");

  // Without a verifier every transition is refused, with a text saying so.
  auto refused = Verify(&migrated, &store, kNow, "", floor, nullptr);
  ASSERT_FALSE(refused);
  r = base::As<FloorRefusal>(refused.error());
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->Verdict, lineage::UnauthorisedMigration);
  EXPECT_THAT(r->Why, HasSubstr("no lineage-transition verifier was supplied, so the succession 1 → 2 cannot be "
                                "checked; refusing rather than assuming"));

  lineage::Verifier check = [&](const lineage::Transition& t) -> base::Status {
    NUMIR_TRY(std::string sb, t.SigningBytes());
    std::string sig(t.Signature->begin(), t.Signature->end());
    return store.VerifyAny(sb, sig, kNow);
  };
  auto moved = Verify(&migrated, &store, kNow, "", floor, check);
  ASSERT_THAT(moved, IsOk());
  EXPECT_EQ(moved->Verdict, lineage::Migration);
}

// A document that passes the structural check; each case breaks one rule.
FleetDocument Valid() {
  FleetDocument d;
  d.SchemaVersion = 1;
  d.Kind = std::string(kDocumentKind);
  d.ClusterID = "eu1";
  d.Lineage = {"eu1", 1, "inst", ""};
  d.Revision = 1;
  d.IssuedAt = base::Time::Date(2026, 1, 1);
  d.ExpiresAt = base::Time::Date(2026, 2, 1);
  d.PolicyID = "pol";
  for (const char* id : {"a", "b"}) {
    Node n;
    n.NodeID = id;
    n.NodePublicKey = std::string("pk-") + id;
    n.State = StateActive;
    n.Endpoints = std::vector<Endpoint>{{"awg", "ip4", "192.0.2.1", 51820, "udp", ""}};
    d.Nodes.push_back(n);
  }
  d.Assignment.Mode = ModeDerived;
  d.Assignment.Scope = "*";
  d.Assignment.Candidates = 2;
  d.Assignment.Policy.PolicyID = "pol";
  return d;
}

TEST(Structure, EveryRuleWithItsText) {
  ASSERT_THAT(Valid().Structure(), IsOk());
  struct Case {
    std::string want;
    std::function<void(FleetDocument&)> edit;
  };
  auto endpoint = [](FleetDocument& d) -> Endpoint& { return (*d.Nodes[1].Endpoints)[0]; };
  std::vector<Case> cases = {
      {"fleet document has no cluster id", [](FleetDocument& d) { d.ClusterID.clear(); }},
      {"fleet document lineage is not usable: lineage has no issuer epoch", [](FleetDocument& d) { d.Lineage.IssuerEpoch = 0; }},
      {"fleet document is for cluster \"eu1\" but its lineage names \"eu2\"",
       [](FleetDocument& d) { d.Lineage.ClusterID = "eu2"; }},
      {"fleet revision 0 is reserved for 'never issued'", [](FleetDocument& d) { d.Revision = 0; }},
      {"fleet document declares no policy identity", [](FleetDocument& d) { d.PolicyID.clear(); }},
      {"fleet document has no expiry; invariant 12", [](FleetDocument& d) { d.ExpiresAt = base::Time{}; }},
      {"fleet document expires at 2026-01-01T00:00:00Z, at or before its issue time 2026-01-01T00:00:00Z",
       [](FleetDocument& d) { d.ExpiresAt = d.IssuedAt.WithOffset(3600); }},
      {"fleet document lists no nodes", [](FleetDocument& d) { d.Nodes.clear(); }},
      {"fleet document lists 513 nodes; the bound is 512",
       [](FleetDocument& d) {
         d.Nodes.resize(513, d.Nodes[0]);
         for (size_t i = 0; i < d.Nodes.size(); ++i) {
           d.Nodes[i].NodeID = "n" + std::to_string(i);
           d.Nodes[i].NodePublicKey = "k" + std::to_string(i);
         }
       }},
      {"node has no id", [](FleetDocument& d) { d.Nodes[1].NodeID.clear(); }},
      {"node id \"b\\tx\" contains a separator", [](FleetDocument& d) { d.Nodes[1].NodeID = "b\tx"; }},
      {"node id \"b/x\" contains a separator", [](FleetDocument& d) { d.Nodes[1].NodeID = "b/x"; }},
      {"node b has no public key; a member a client cannot verify is not a member",
       [](FleetDocument& d) { d.Nodes[1].NodePublicKey.clear(); }},
      {"node b has state \"asleep\", which is not one of active, degraded, draining, maintenance, full, unavailable",
       [](FleetDocument& d) { d.Nodes[1].State = NodeState("asleep"); }},
      {"node b is in state full but publishes no endpoint",
       [](FleetDocument& d) {
         d.Nodes[1].State = StateFull;
         d.Nodes[1].Endpoints.reset();
       }},
      {"node b endpoint 0: endpoint has no transport kind", [&](FleetDocument& d) { endpoint(d).Kind.clear(); }},
      {"node b endpoint 0: endpoint has no address", [&](FleetDocument& d) { endpoint(d).Addr.clear(); }},
      {"node b endpoint 0: endpoint port 65536 is out of range", [&](FleetDocument& d) { endpoint(d).Port = 65536; }},
      {"node b endpoint 0: endpoint port 0 is out of range", [&](FleetDocument& d) { endpoint(d).Port = 0; }},
      {"node b endpoint 0: endpoint family \"ipv4\" is not ip4 or ip6", [&](FleetDocument& d) { endpoint(d).Family = "ipv4"; }},
      {"node b endpoint 0: endpoint proto \"quic\" is not udp or tcp", [&](FleetDocument& d) { endpoint(d).Proto = "quic"; }},
      {"node a appears twice in one fleet document", [](FleetDocument& d) { d.Nodes[1].NodeID = "a"; }},
      {"nodes a and b publish the same public key; two machines cannot share one identity",
       [](FleetDocument& d) { d.Nodes[1].NodePublicKey = "pk-a"; }},
      {"assignment mode \"random\" is neither derived nor pinned",
       [](FleetDocument& d) { d.Assignment.Mode = AssignmentMode("random"); }},
      {"assignment has no scope; an unscoped assignment is one a client cannot tell was meant for it",
       [](FleetDocument& d) { d.Assignment.Scope.clear(); }},
      {"a pinned assignment names no primary node", [](FleetDocument& d) { d.Assignment.Mode = ModePinned; }},
      {"assignment allows 0 candidates; a client with one node has no failover and invariant 8 is unsatisfiable",
       [](FleetDocument& d) { d.Assignment.Candidates = -1; }},
      {"assignment carries no policy identity; a migration under an unnamed policy cannot be shown to preserve the "
       "user's policy",
       [](FleetDocument& d) { d.Assignment.Policy.PolicyID.clear(); }},
      {"the assignment requires policy \"other\" but the document declares \"pol\"",
       [](FleetDocument& d) { d.Assignment.Policy.PolicyID = "other"; }},
      {"the assignment pins node z, which is not in this document",
       [](FleetDocument& d) {
         d.Assignment.Mode = ModePinned;
         d.Assignment.PrimaryNodeID = "z";
       }},
      {"the assignment names backup node y, which is not in this document",
       [](FleetDocument& d) { d.Assignment.BackupNodeIDs = {"a", "y", "x"}; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    FleetDocument d = Valid();
    c.edit(d);
    auto st = d.Structure();
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().message(), StartsWith(c.want));
  }

  // What passes: 512 nodes, an unavailable node without endpoints, a pinned node that
  // placement would refuse.
  FleetDocument wide = Valid();
  wide.Nodes.resize(512, wide.Nodes[0]);
  for (size_t i = 0; i < wide.Nodes.size(); ++i) {
    wide.Nodes[i].NodeID = "n" + std::to_string(i);
    wide.Nodes[i].NodePublicKey = "k" + std::to_string(i);
  }
  EXPECT_THAT(wide.Structure(), IsOk());
  FleetDocument gone = Valid();
  gone.Nodes[1].State = StateUnavailable;
  gone.Nodes[1].Endpoints.reset();
  gone.Assignment.Mode = ModePinned;
  gone.Assignment.PrimaryNodeID = "b";
  EXPECT_THAT(gone.Structure(), IsOk());
}

TEST(Sign, PublisherRoundTripsThroughVerify) {
  FleetDocument d = Valid();
  std::reverse(d.Nodes.begin(), d.Nodes.end());
  // A key of our own: the signature format is what the independent fixtures check.
  base::Bytes seed(32, 7);
  auto signer = signing::Signer::New("local", seed);
  ASSERT_THAT(signer, IsOk());
  ASSERT_THAT(d.Sign(*signer, base::Time::Date(2026, 1, 1)), IsOk());
  EXPECT_EQ(d.Nodes.front().NodeID, "a");
  EXPECT_EQ(d.SignerID, "local");
  signing::TrustStore store;
  store.SchemaVersion = 1;
  store.Kind = "numir.truststore";
  store.Keys.push_back(signer->PublicEntry(signing::StatusActive, ""));
  EXPECT_THAT(Verify(&d, &store, kNow, "", {}, nullptr), IsOk());
}

TEST(Satisfies, PolicyCompatibility) {
  struct Case {
    PolicyCompat node, required;
    std::string want;  // "" when compatible
  };
  std::vector<Case> cases = {
      {{"p", 3, "aaaaaaaaaaaaaaaa"}, {"", 3, ""},
       "no policy identity was required; refusing to place a client under an unnamed policy"},
      {{"", 3, ""}, {"p", 3, ""}, "the node declares no policy identity"},
      {{"q", 3, ""}, {"p", 3, ""}, "the node serves policy \"q\", the client requires \"p\""},
      {{"p", 2, ""}, {"p", 3, ""}, "the node serves policy p revision 2, the client requires at least 3"},
      {{"p", 3, "sha256:111111111111"}, {"p", 3, "sha256:222222222222"},
       "the node and the client agree on policy p revision 3 but the compiled allow-lists differ (sha256:11111 vs "
       "sha256:22222); a migration here would change the user's policy silently"},
      {{"p", 5, "sha256:111111111111"}, {"p", 3, "sha256:222222222222"}, ""},
      {{"p", 3, ""}, {"p", 3, "sha256:222222222222"}, ""},
      {{"p", 3, "sha256:1"}, {"p", 3, ""}, ""},
      {{"p", 3, "x"}, {"p", 3, "x"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    auto st = c.node.Satisfies(c.required);
    if (c.want.empty()) {
      EXPECT_THAT(st, IsOk());
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.want);
    }
  }
}

TEST(NodeHelpers, FreshnessCapacityAndEndpoints) {
  const base::Time now = base::Time::Date(2026, 1, 1, 12);
  struct FreshCase {
    base::Duration offset;  // observation relative to now
    base::Duration max_age;
    bool fresh;
  };
  for (const FreshCase& c : std::vector<FreshCase>{{90 * base::Second, base::Hour, true},
                                                    {91 * base::Second, base::Hour, false},
                                                    {-base::Hour, base::Hour, true},
                                                    {-base::Hour - base::Nanosecond, base::Hour, false},
                                                    {base::Duration(0), base::Duration(0), false},
                                                    {base::Duration(0), -base::Second, false}}) {
    Freshness f{now.Add(c.offset), c.max_age};
    EXPECT_EQ(f.Fresh(now), c.fresh) << c.offset.String() << " " << c.max_age.String();
  }
  EXPECT_FALSE((Freshness{base::Time{}, base::Hour}).Fresh(base::Time{}));

  Capacity cap;
  cap.ActiveSessions = 25;
  cap.SessionLimit = 100;
  EXPECT_EQ(cap.Headroom(), 75u);
  EXPECT_DOUBLE_EQ(cap.Occupancy(), 0.25);
  cap.ActiveSessions = 120;
  EXPECT_EQ(cap.Headroom(), 0u);
  EXPECT_DOUBLE_EQ(cap.Occupancy(), 1.0);

  Node n;
  n.Endpoints = std::vector<Endpoint>{{"awg", "ip4", "192.0.2.1", 51820, "udp", "k"},
                                      {"issuer", "ip6", "2001:db8::1", 443, "tcp", ""},
                                      {"fleet", "ip4", "192.0.2.2", 8443, "tcp", ""},
                                      {"ntls", "ip4", "192.0.2.3", 443, "tcp", ""}};
  EXPECT_EQ(n.ControlURL("issuer"), std::make_pair(std::string("https://[2001:db8::1]:443"), true));
  EXPECT_EQ(n.ControlURL("fleet"), std::make_pair(std::string("https://192.0.2.2:8443"), true));
  EXPECT_FALSE(n.ControlURL("mirror").second);
  ASSERT_EQ(n.DataEndpoints().size(), 2u);
  EXPECT_EQ(n.DataEndpoints()[1].Kind, "ntls");
  EXPECT_EQ((*n.Endpoints)[0].String(), "awg/ip4/192.0.2.1:51820/udp");
  EXPECT_EQ((*n.Endpoints)[0].ID(), "awg|ip4|192.0.2.1|51820|udp");
}

TEST(NodeState, Predicates) {
  struct Case {
    NodeState s;
    bool accepts, serves;
    int rank;
  };
  for (const Case& c : std::vector<Case>{{StateActive, true, true, 0},
                                         {StateDegraded, true, true, 1},
                                         {StateDraining, false, true, 2},
                                         {StateMaintenance, false, true, 2},
                                         {StateFull, false, true, 2},
                                         {StateUnavailable, false, false, 2}}) {
    EXPECT_EQ(c.s.AcceptsNew(), c.accepts) << c.s.String();
    EXPECT_EQ(c.s.ServesExisting(), c.serves) << c.s.String();
    EXPECT_EQ(c.s.Rank(), c.rank) << c.s.String();
  }
}

}  // namespace
}  // namespace numir::fleet
