/*
 * Checks the server list from two sides: the in-memory rules on hand-built catalogues and
 * issuances, and the readers of the state directory on files that each test writes first. The
 * first group passes the output of Rung, Loc and Issuance straight to project, holds, issuedOn,
 * carrierOf and chooseCatalogue. The second stores a configuration as an Adopted record, adds a
 * fleet document where one is needed, and follows both through localCatalogueIn to
 * bestCatalogueIn. Files persist within a test, so later expectations depend on what earlier steps
 * wrote.
 */
#include "internal/clientflow/servers_local.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/json.h"
#include "internal/base/testing.h"
#include "internal/clientflow/docs_fixture_test.h"

namespace numir::clientflow {
namespace servers_local_test {

using docstest::kNow;
using serverdir::DoorID;
using serverdir::Location;
using serverdir::PublicID;
using serverdir::PublicIDKey;

// The payload is stored as raw bytes and never parsed here, so a case can carry text that is not
// JSON.
clientgen::TransportRef Rung(std::string id, std::string kind, std::string node, int64_t order = 0,
                             std::string opaque = "") {
  clientgen::TransportRef r;
  r.ID = std::move(id);
  r.Kind = std::move(kind);
  r.NodeID = std::move(node);
  r.Order = order;
  r.OpaqueConfig.bytes = std::move(opaque);
  return r;
}

// The number comes before the city in the parameters, so a named city needs an explicit number, 0
// included. Available keeps its default; a test that depends on it must set it itself.
Location Loc(std::string id, std::string country, std::vector<std::string> nodes, int64_t n = 0,
             std::string city = "") {
  Location l;
  l.ID = std::move(id);
  l.Country = std::move(country);
  l.City = std::move(city);
  l.Nodes = std::move(nodes);
  l.N = n;
  return l;
}

// Two climbable nodes with one rung each, and one service node that has no rungs. Each map key
// repeats its rung's node. doc stays unset, so whatever is tested on this value is decided by
// issued and service alone.
deviceIssuance Issuance() {
  deviceIssuance iss;
  iss.issued["n-a"] = {Rung("t_nt_a", "ntls", "n-a")};
  iss.issued["n-b"] = {Rung("t_nt_b", "ntls", "n-b")};
  iss.service = {"svc-1"};
  return iss;
}

// The public ids the control plane issues, computed independently with Python's hmac
// (HMAC-SHA256 under the 28-byte key, first 8 bytes, base32 without padding, lower case).
TEST(PublicIDs, MatchAnIndependentHmac) {
  // The expected ids hold only for this exact key. Eight bytes are 64 bits, which makes 13 base32
  // characters after the "loc_" prefix.
  EXPECT_EQ(PublicIDKey.size(), 28u);
  struct Case {
    std::string got, want;
  } cases[] = {
      {DoorID(PublicIDKey, "n-de-1"), "loc_em2uskblyewhc"},
      {DoorID(PublicIDKey, "svc-1"), "loc_teadao2oknfjc"},
      {DoorID(PublicIDKey, "node-ams-3"), "loc_oiyx7iul4md54"},
      {PublicID(PublicIDKey, "DE", "Frankfurt"), "loc_h7zdl3fbvycle"},
      {PublicID(PublicIDKey, "NL", "Amsterdam"), "loc_w2ssqrdtknwra"},
      {PublicID(PublicIDKey, "DE", ""), "loc_wl5fda6jqhwrq"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

// Eight rows go in and three come out, in their original order. The Warsaw row goes although it
// lists the issued n-a, because it also names svc-1: one service node rules out the whole row.
// Paris goes because none of its nodes is issued here.
TEST(Projection, KeepsOnlyPlacesIssuedToThisDeviceAndRenumbersThem) {
  serverdir::Catalogue cat;
  cat.SchemaVersion = 2;
  cat.Kind = "numir.servers";
  cat.Revision = 12;
  cat.IssuedAt = kNow.Add(-base::Hour);
  cat.ExpiresAt = kNow.Add(23 * base::Hour);
  cat.Locations = {
      // a service node's row, though its list names no service node
      Loc(DoorID(PublicIDKey, "svc-1"), "AT", {}),
      Loc(DoorID(PublicIDKey, std::string(serverdir::ServiceNodeIDs[0])), "AT", {}),
      // its id is the issued node's, its list does not name it: kept, node appended
      Loc(DoorID(PublicIDKey, "n-b"), "NL", {"other"}),
      Loc(PublicID(PublicIDKey, "DE", "Berlin"), "DE", {"n-a"}, 2, "Berlin"),
      Loc(PublicID(PublicIDKey, "DE", "Munich"), "DE", {"n-a"}, 1, "Munich"),
      Loc(PublicID(PublicIDKey, "FR", "Paris"), "FR", {"n-unissued"}, 0, "Paris"),
      Loc(PublicID(PublicIDKey, "PL", "Warsaw"), "PL", {"svc-1", "n-a"}, 0, "Warsaw"),
      Loc(PublicID(PublicIDKey, "AT", "vienna"), "AT", {"cp-issuer-vie-1"}, 0, "vienna"),
  };
  auto got = Issuance().project(cat);
  ASSERT_TRUE(got.has_value());
  // Comparing the whole JSON text also pins the field order and the omitted fields: the NL row has
  // neither "city" nor "n", being without a city and alone in its country. Berlin stays 2 and
  // Munich 1 because numbering follows the earlier numbers, not the position in the list.
  const std::string want = R"({"schemaVersion":2,"kind":"numir.servers","revision":12,)"
                           R"("issuedAt":"2026-11-02T09:00:00Z","expiresAt":"2026-11-03T09:00:00Z","locations":[)"
                           R"({"id":")" + DoorID(PublicIDKey, "n-b") +
                           R"(","country":"NL","nodes":["other","n-b"],"available":true},)"
                           R"({"id":")" + PublicID(PublicIDKey, "DE", "Berlin") +
                           R"(","country":"DE","city":"Berlin","nodes":["n-a"],"available":true,"n":2},)"
                           R"({"id":")" + PublicID(PublicIDKey, "DE", "Munich") +
                           R"(","country":"DE","city":"Munich","nodes":["n-a"],"available":true,"n":1}]})";
  EXPECT_EQ(base::json::Marshal(*got).value(), want);
  // No catalogue in means none out, not an empty catalogue.
  EXPECT_FALSE(Issuance().project(std::nullopt).has_value());
}

TEST(Renumber, WithinEachCountryByNumberThenIdAndALoneLocationGetsZero) {
  // FR shows both sort keys: loc_c and loc_d tie on 0, so the id decides and they become 1 and 2,
  // and loc_e with 3 comes last and stays 3. NL has one location, so its 7 becomes 0.
  std::vector<Location> locs = {Loc("loc_b", "DE", {}, 2), Loc("loc_a", "DE", {}, 1), Loc("loc_z", "NL", {}, 7),
                                Loc("loc_d", "FR", {}, 0), Loc("loc_c", "FR", {}, 0), Loc("loc_e", "FR", {}, 3)};
  // Works in place and changes only the numbers; the list below is compared in order, so moving a
  // row would fail too.
  renumber(locs);
  std::vector<std::pair<std::string, int64_t>> got;
  for (const Location& l : locs) got.emplace_back(l.ID, l.N);
  EXPECT_THAT(got, ::testing::ElementsAre(std::pair<std::string, int64_t>{"loc_b", 2}, std::pair<std::string, int64_t>{"loc_a", 1},
                                          std::pair<std::string, int64_t>{"loc_z", 0}, std::pair<std::string, int64_t>{"loc_d", 2},
                                          std::pair<std::string, int64_t>{"loc_c", 1}, std::pair<std::string, int64_t>{"loc_e", 3}));
}

TEST(Holds, TheStoredChoiceAgainstIssuanceAndCatalogue) {
  serverdir::Catalogue cat;
  cat.Locations = {Loc(PublicID(PublicIDKey, "DE", "Berlin"), "DE", {"n-a"}, 0, "Berlin")};
  // Country and city default to empty because a door id is matched without them; only place ids
  // are recomputed from the two names.
  auto sel = [](std::string id, std::string country = "", std::string city = "") {
    serverdir::Selection s;
    s.ID = std::move(id);
    s.Country = std::move(country);
    s.City = std::move(city);
    return s;
  };
  // The cases run from the strongest rule to the weakest. A service row is refused even without a
  // catalogue. An issued node's door id or an id found in the catalogue is enough, so "XX" and
  // "Nowhere" do no harm. Otherwise the id must equal the one derived from country and city, and a
  // catalogue, if given, must have that country: Munich passes through Berlin's DE row, Paris
  // fails.
  struct Case {
    const char* name;
    bool with_catalogue;
    serverdir::Selection sel;
    bool want;
  } cases[] = {
      {"service row", true, sel(DoorID(PublicIDKey, "svc-1")), false},
      {"built-in service row", false, sel(DoorID(PublicIDKey, std::string(serverdir::ServiceNodeIDs[1]))), false},
      {"issued node by door id", true, sel(DoorID(PublicIDKey, "n-b")), true},
      {"catalogue location", true, sel(PublicID(PublicIDKey, "DE", "Berlin"), "XX", "Nowhere"), true},
      {"place id, no catalogue", false, sel(PublicID(PublicIDKey, "FR", "Paris"), "FR", "Paris"), true},
      {"place id, catalogue has the country", true, sel(PublicID(PublicIDKey, "DE", "Munich"), "DE", "Munich"), true},
      {"place id, catalogue lacks the country", true, sel(PublicID(PublicIDKey, "FR", "Paris"), "FR", "Paris"), false},
      {"id that is no place id", false, sel("loc_madeupvalue00", "FR", "Paris"), false},
  };
  const deviceIssuance iss = Issuance();
  for (const Case& tc : cases) {
    // A null catalogue means that none is at hand, which is looser than a catalogue without the
    // country: the same Paris choice is held in the first case and not in the second.
    EXPECT_EQ(iss.holds(tc.with_catalogue ? &cat : nullptr, tc.sel), tc.want) << tc.name;
  }
}

TEST(IssuedOn, ListedNodeFirstThenTheLocationsOwnDoorId) {
  const deviceIssuance iss = Issuance();
  // The location's own node order decides: n-zz is not issued, so n-b is taken before n-a.
  EXPECT_EQ(iss.issuedOn(Loc("loc_x", "DE", {"n-zz", "n-b", "n-a"})), "n-b");
  // No listed node is issued here, so the id is compared with the door ids of the issued nodes.
  EXPECT_EQ(iss.issuedOn(Loc(DoorID(PublicIDKey, "n-a"), "DE", {"n-zz"})), "n-a");
  // A service node has no issued rungs, so naming it gives the empty answer.
  EXPECT_EQ(iss.issuedOn(Loc("loc_x", "DE", {"svc-1"})), "");
}

TEST(CarrierOf, KindAndPayloadFamily) {
  // Valid JSON, but with over 9000 bytes it exceeds the 8192 that are read for the family. The
  // result is then "xray-" with nothing after it, the same as for a payload that does not parse.
  const std::string big = R"({"family":"vision","pad":")" + std::string(9000, 'x') + R"("})";
  struct Case {
    clientgen::TransportRef rung;
    std::string want;
  } cases[] = {
      {Rung("t_nt_1", "ntls", "n"), "ntls"},
      {Rung("t_xa_1", "xray", "n", 0, R"({"family":"vision"})"), "xray-vision"},
      {Rung("t_xa_2", "xray", "n", 0, R"({"family":"xhttp"})"), "xray-xhttp"},
      {Rung("t_xa_3", "xray", "n", 0, big), "xray-"},
      {Rung("t_xa_4", "xray", "n", 0, "not json"), "xray-"},
      {Rung("t_w_1", "web", "n"), ""},
  };
  for (const Case& tc : cases) EXPECT_EQ(carrierOf(tc.rung), tc.want) << tc.rung.ID;
}

TEST(ChooseCatalogue, TheLocalListWinsATie) {
  auto cat = [](uint64_t rev, std::string kind) {
    serverdir::Catalogue c;
    c.Revision = rev;
    c.Kind = std::move(kind);
    return std::optional<serverdir::Catalogue>(c);
  };
  // The case with 1 << 63 guards the unsigned comparison: as a signed 64-bit number that revision
  // would be negative, and the local 5 would wrongly win.
  struct Case {
    std::optional<serverdir::Catalogue> signed_one, local;
    std::string want;  // kind of the winner, "" for none
  } cases[] = {
      {cat(10, "signed"), cat(10, "local"), "local"},
      {cat(11, "signed"), cat(10, "local"), "signed"},
      {cat(10, "signed"), cat(11, "local"), "local"},
      {cat(uint64_t{1} << 63, "signed"), cat(5, "local"), "signed"},
      {std::nullopt, cat(1, "local"), "local"},
      {cat(1, "signed"), std::nullopt, "signed"},
      {std::nullopt, std::nullopt, ""},
  };
  for (const Case& tc : cases) {
    auto got = chooseCatalogue(tc.signed_one, tc.local);
    EXPECT_EQ(got ? got->Kind : "", tc.want);
  }
}

class LocalListTest : public docstest::DocsTest {};

// Copies the text byte for byte, so a body that is not JSON can be stored as well.
std::vector<uint8_t> Bytes(std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); }

TEST_F(LocalListTest, HeldDocumentAndItsNodes) {
  // t_aw_1 names no node and so falls to the server node svc-1. The rungs are deliberately not
  // listed by "order", which lets the test tell document order from climb order.
  const std::string good =
      R"({"serverIdentity":{"publicKey":"","keyVersion":0,"nodeId":"svc-1"},"transports":[)"
      R"({"id":"t_aw_2","kind":"awg","order":1,"nodeId":"n-b"},{"id":"t_aw_1","kind":"awg","order":0},)"
      R"({"id":"t_aw_3","kind":"awg","order":2,"nodeId":"n-b"},{"id":"t_xa_1","kind":"xray","order":3,"nodeId":"n-c",)"
      R"("opaqueConfig":{"family":"vision"}}]})";
  Adopted rec;
  rec.Body = Bytes(good);
  ASSERT_TRUE(writeJSONPrivate(base::Join(c.dir(), kAdoptedFile), rec));

  auto [nodes, found] = localLadderNodes(c.dir());
  EXPECT_TRUE(found);
  // By "order" svc-1 would come first, with 0 against 1. The second rung on n-b adds no second
  // entry.
  EXPECT_THAT(nodes, ::testing::ElementsAre("n-b", "svc-1", "n-c"));
  // the server node serves the control plane: no place is issued on it
  const deviceIssuance iss = readIssuance(c.dir());
  EXPECT_THAT(iss.service, ::testing::ElementsAre("svc-1"));
  // The xray rung on n-c is not climbable in a build without the vision carrier.
  auto rungs = IssuedRungsIn(c.dir());
  // Of four rungs two are left: t_aw_1 lies on the service node and t_xa_1 cannot be climbed. The
  // size is checked first because the lookup below would insert a missing key.
  ASSERT_EQ(rungs.size(), 1u);
  EXPECT_THAT(rungs["n-b"], ::testing::ElementsAre(IssuedRung{"n-b", "t_aw_2", ""}, IssuedRung{"n-b", "t_aw_3", ""}));

  // A staged configuration whose body does not decode hides the durable one.
  Adopted bad;
  bad.Body = Bytes("{not json");
  ASSERT_TRUE(writeJSONPrivate(base::Join(c.dir(), kStagedFile), bad));
  // The good durable file is still on disk, so only the staged one can cause this result. The
  // ladder, the issuance and the missing reason all follow from it.
  EXPECT_FALSE(localDocument(c.dir()).has_value());
  EXPECT_FALSE(localLadderNodes(c.dir()).second);
  EXPECT_TRUE(readIssuance(c.dir()).issued.empty());
  EXPECT_EQ(LocalListMissing(c.dir(), kNow), "no-config");
  // An empty staged body is passed over.
  Adopted empty;
  // Overwrites the undecodable staged record; the durable configuration written at the start is
  // found again.
  ASSERT_TRUE(writeJSONPrivate(base::Join(c.dir(), kStagedFile), empty));
  EXPECT_TRUE(localDocument(c.dir()).has_value());
}

TEST_F(LocalListTest, MissingFleetTrustOrFleetDocument) {
  Adopted rec;
  rec.Body = Bytes(R"({"transports":[{"id":"t_nt_1","kind":"ntls","order":0,"nodeId":"n-a"}]})");
  ASSERT_TRUE(writeJSONPrivate(base::Join(c.dir(), kAdoptedFile), rec));
  // a held configuration but no fleet document
  EXPECT_EQ(LocalListMissing(c.dir(), kNow), "no-config");
  EXPECT_THAT(localCatalogueIn(c.dir(), kNow), base::testing::ErrIs(ErrNoFleetDocument));
  // a fleet document that does not verify
  fleet::FleetDocument fd;
  // Only the revision is set and nothing is signed. Saving succeeds all the same, so the failure
  // shows when the document is read back and verified.
  fd.Revision = 3;
  ASSERT_TRUE(fleet::Store{c.dir()}.SaveConfirmedDocument(fd));
  EXPECT_EQ(LocalListMissing(c.dir(), kNow), "unverified");
  auto lc = localCatalogueIn(c.dir(), kNow);
  ASSERT_FALSE(lc);
  // Only the prefix is compared, since the reason from the verification follows it.
  EXPECT_THAT(lc.error().message(), ::testing::StartsWith("clientflow: the stored fleet document does not verify: "));
  // a build without fleet trust
  WriteBundle({docstest::IssuerDoor("door-a", "192.0.2.1")}, /*fleet_trust=*/false);
  // The unverifiable document is still stored, yet the missing trust is the error reported.
  // LocalListMissing gives "unverified" for both.
  EXPECT_THAT(localCatalogueIn(c.dir(), kNow), base::testing::ErrIs(ErrNoFleetTrust));
  EXPECT_EQ(LocalListMissing(c.dir(), kNow), "unverified");
}

// The local list from a fleet document that verifies: one place per node the held
// configuration climbs, service nodes and places that are none left out, revision and age
// from the fleet document; against a signed catalogue of the same revision it is the one
// chosen.
TEST_F(LocalListTest, BuiltFromTheVerifiedFleetDocument) {
  // The device climbs n-a, n-b and n-c, with svc-1 as server node. n-d is left out on purpose, to
  // get a place without a climbable node.
  const std::string body =
      R"({"serverIdentity":{"publicKey":"","keyVersion":0,"nodeId":"svc-1"},"transports":[)"
      R"({"id":"t_aw_1","kind":"awg","order":0,"nodeId":"n-a"},{"id":"t_aw_2","kind":"awg","order":1,"nodeId":"n-b"},)"
      R"({"id":"t_aw_3","kind":"awg","order":2,"nodeId":"n-c"}]})";
  Adopted rec;
  rec.Body = Bytes(body);
  ASSERT_TRUE(writeJSONPrivate(base::Join(c.dir(), kAdoptedFile), rec));

  // An issuer listens on tcp 443, any other kind on udp 51820. The policy values match those of
  // the document and its assignment below.
  auto node = [](std::string id, std::string region, std::string kind) {
    fleet::Node n;
    n.NodeID = id;
    n.NodePublicKey = "pk-" + id;
    n.Endpoints = std::vector<fleet::Endpoint>{{kind, "ip4", "192.0.2.9", kind == "issuer" ? 443 : 51820,
                                                kind == "issuer" ? "tcp" : "udp", ""}};
    n.Transports = std::vector<std::string>{"awg"};
    n.State = fleet::StateActive;
    n.Capacity.SessionLimit = 100;
    n.Capacity.AdmissionOpen = true;
    n.Weight = 10;
    n.Region = std::move(region);
    n.PolicyCompatibility = {"pol-ru", 4, "sha256:aaaa"};
    return n;
  };
  fleet::FleetDocument fd;
  fd.ClusterID = "eu1";
  fd.Lineage.ClusterID = "eu1";
  fd.Lineage.IssuerEpoch = 1;
  fd.Lineage.Instance = "inst-one";
  fd.Revision = 7;
  fd.IssuedAt = kNow.Add(-base::Hour);
  // Thirty days, far longer than the local list lives, so the checks of age below depend on the
  // list's own expiry and not on the document's.
  fd.ExpiresAt = kNow.Add(30 * 24 * base::Hour);
  fd.PolicyID = "pol-ru";
  fd.PolicyRevision = 4;
  fd.Nodes = {node("n-b", "nl-ams", "awg"), node("n-a", "de-fra", "awg"), node("svc-1", "de-fra", "issuer"),
              node("n-c", "", "awg"), node("n-d", "de-ber", "awg")};
  fd.Assignment.Mode = fleet::ModeDerived;
  fd.Assignment.Scope = "*";
  fd.Assignment.Candidates = 1;
  fd.Assignment.Policy = {"pol-ru", 4, "sha256:aaaa"};
  // Signing comes after the last field is set, because a change made afterwards would not be
  // covered by the signature and the document would no longer verify.
  ASSERT_THAT(fd.Sign(fleetKeys().signer, kNow.Add(-base::Hour)), base::testing::IsOk());
  const fleet::Store fleet_store{c.dir()};
  ASSERT_TRUE(fleet_store.SaveConfirmedDocument(fd));

  auto lc = localCatalogueIn(c.dir(), kNow);
  ASSERT_THAT(lc, base::testing::IsOk());
  EXPECT_EQ(lc->fleet.Revision, 7u);
  EXPECT_EQ(lc->catalogue.Revision, 7u);
  EXPECT_EQ(lc->catalogue.IssuedAt, fd.IssuedAt);
  // The expiry counts from the document's issue, not from now or from the document's own expiry:
  // issued an hour ago plus 24 hours leaves 23.
  EXPECT_EQ(lc->catalogue.ExpiresAt, fd.IssuedAt.Add(kLocalCatalogueLifetime));
  std::vector<std::string> places;
  // Flattens each row to its id, country and nodes, so a row without nodes ends at the country.
  // Row order is not compared.
  for (const Location& l : lc->catalogue.Locations) {
    std::string p = l.ID + " " + l.Country;
    for (const std::string& n : l.Nodes) p += " " + n;
    places.push_back(p);
  }
  // svc-1 serves the control plane and n-c's region is no place: no row. n-d is a place
  // this device climbs nothing on: its row stays, naming no node.
  EXPECT_THAT(places, ::testing::UnorderedElementsAre(DoorID(PublicIDKey, "n-a") + " DE n-a",
                                                      DoorID(PublicIDKey, "n-b") + " NL n-b",
                                                      DoorID(PublicIDKey, "n-d") + " DE"));
  EXPECT_EQ(LocalListMissing(c.dir(), kNow), "");
  // Usable until a week after its own expiry.
  const base::Time last = fd.IssuedAt.Add(kLocalCatalogueLifetime).Add(7 * 24 * base::Hour);
  // The limit is issue time plus 24 hours plus 7 days, that is kNow plus 7 days and 23 hours. That
  // second still counts as usable, the next one does not.
  EXPECT_EQ(LocalListMissing(c.dir(), last), "");
  EXPECT_EQ(LocalListMissing(c.dir(), last.Add(base::Second)), "too-old");

  // A signed catalogue: the local list wins a tie of revisions and loses to a newer one.
  auto config_trust = signing::ParseTrustStore(config().json);
  // Catalogues are signed with the configuration key and checked against this trust, while the
  // fleet document was signed with the fleet key.
  ASSERT_TRUE(config_trust);
  // Both passes use the same directory, so revision 8 is saved where revision 7 already lies.
  for (uint64_t rev : {uint64_t{7}, uint64_t{8}}) {
    SCOPED_TRACE(rev);
    serverdir::Catalogue cat;
    cat.SchemaVersion = 2;
    cat.Kind = "numir.servers";
    cat.Revision = rev;
    cat.IssuedAt = kNow.Add(-base::Hour);
    cat.ExpiresAt = kNow.Add(23 * base::Hour);
    cat.Locations = {Loc(PublicID(PublicIDKey, "DE", "Frankfurt"), "DE", {"n-a"}, 0, "Frankfurt")};
    cat.Locations[0].Available = true;
    const std::string json = base::json::Marshal(cat).value();
    // The signature covers these exact bytes, so the same string is encoded into the answer
    // instead of being marshalled again.
    const std::string sig = config().signer.Sign(json, kNow.Add(-base::Hour)).value();
    const std::string answer = R"({"catalogue":")" + base::Base64Std.Encode(base::AsBytes(json)) +
                               R"(","signature":")" + base::Base64Std.Encode(base::AsBytes(sig)) + "\"}";
    serverdir::Store store{c.dir(), nullptr, ""};
    ASSERT_THAT(store.SaveCatalogue(answer, &*config_trust, kNow), base::testing::IsOk());
    auto best = bestCatalogueIn(c.dir(), &*config_trust, kNow);
    ASSERT_THAT(best, base::testing::IsOk());
    // There are two layers: the result tells whether the lookup failed, the optional inside it
    // whether there is a list at all.
    ASSERT_TRUE(best->has_value());
    EXPECT_EQ((*best)->Revision, rev);
    // At revision 7 the local list wins with three rows, and projection drops n-d's because
    // nothing is issued there, leaving 2. At revision 8 the signed list wins with its one
    // Frankfurt row on n-a.
    EXPECT_EQ((*best)->Locations.size(), rev == 7 ? 2u : 1u) << "the local list's places issued here, or the signed one";
  }
}

}  // namespace
}  // namespace numir::clientflow
