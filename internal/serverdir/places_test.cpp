// Designated initialisers name only the members a case is about.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/base/os.h"
#include "internal/base/testing.h"
#include "internal/serverdir/serverdir.h"

namespace numir::serverdir {
namespace places_test {

using base::testing::ErrIs;
using base::testing::IsOk;

TEST(Places, PlaceOf) {
  struct Case {
    const char* label;
    const char* country;  // "" when not a place
    const char* city;
  };
  const std::vector<Case> cases = {
      {"nl-ams", "NL", "amsterdam"},
      {"fra", "DE", "frankfurt"},
      {"waw", "PL", "warsaw"},
      {"NL-AMS", "", ""},
      {"de-a", "", ""},
      {"de-fra-1", "DE", "fra-1"},
      {"de-test-1", "", ""},
      {"pl-backup", "", ""},
      {"de-testing", "DE", "testing"},
      {"ru-mow", "", ""},
      {"xx-abc", "", ""},
      {"uk-lon", "GB", "lon"},
      {"gb-lon", "GB", "lon"},
      {"eu-fra", "", ""},
      {"at-vie-2", "", ""},
      {"at-vienna", "", ""},
      {"at-graz", "AT", "graz"},
      {"de--x", "", ""},
      {"de-a-b", "DE", "a-b"},
      {"de-x-", "", ""},
      {"de-ab", "DE", "ab"},
      {"", "", ""},
  };
  for (const Case& tc : cases) {
    PlaceResult p = PlaceOf(tc.label);
    EXPECT_EQ(p.OK, std::string(tc.country) != "") << tc.label;
    EXPECT_EQ(p.Country, tc.country) << tc.label;
    EXPECT_EQ(p.City, tc.city) << tc.label;
  }
  const std::string site31 = "a" + std::string(29, '0') + "z";
  EXPECT_TRUE(PlaceOf("de-" + site31).OK);
  EXPECT_FALSE(PlaceOf("de-" + site31 + "9").OK);
}

TEST(Places, NeverPlaceRegion) {
  for (const char* yes : {" RU-MOW ", "ru", "RU", "ru-anything", "Ru-x"}) EXPECT_TRUE(NeverPlaceRegion(yes)) << yes;
  for (const char* no : {"russia", "fra", "", "   ", "de-ber", "uk-lon"}) EXPECT_FALSE(NeverPlaceRegion(no)) << no;
}

// The committed code table against Debian's iso-codes.
TEST(Places, AlphaTwoMatchesIsoCodes) {
  const std::string path = base::testing::HostPath("/usr/share/iso-codes/json/iso_3166-1.json");
  auto data = base::ReadFile(path);
  if (!data) GTEST_SKIP() << "iso-codes is not installed (" << path << ")";
  auto doc = base::json::Parse(*data).value();
  std::set<std::string> want;
  for (const auto& m : doc.members()) {
    if (m.key != "3166-1") continue;
    for (const auto& entry : m.value.items()) {
      for (const auto& f : entry.members()) {
        if (f.key == "alpha_2") want.insert(f.value.text());
      }
    }
  }
  std::set<std::string> have(isoAlpha2.begin(), isoAlpha2.end());
  EXPECT_EQ(isoAlpha2.size(), 249u);
  EXPECT_EQ(have, want);
  EXPECT_FALSE(have.contains("UK"));
  EXPECT_FALSE(have.contains("EU"));
  EXPECT_FALSE(have.contains("XK"));
}

// Vectors from Python's hmac and base64 (tools/signfixtures/make_catalogue_fixtures.py).
TEST(PublicIDs, MatchIndependentVectors) {
  EXPECT_EQ(PublicIDKey.size(), 28u);
  int rows = 0;
  for (const auto& f : base::testing::TabLines(base::testing::ReadTestdata("publicids.tsv"))) {
    ++rows;
    if (f[0] == "door") {
      ASSERT_EQ(f.size(), 3u);
      EXPECT_EQ(DoorID(PublicIDKey, f[1]), f[2]) << f[1];
    } else {
      ASSERT_EQ(f.size(), 4u);
      EXPECT_EQ(PublicID(PublicIDKey, f[1], f[2]), f[3]) << f[1] << "/" << f[2];
    }
    EXPECT_EQ(f.back().size(), 17u);
  }
  EXPECT_GT(rows, 0);
}

fleet::Node N(std::string id, std::string region, uint64_t enrolled = 0, uint32_t weight = 1,
              const fleet::NodeState& state = fleet::StateActive) {
  fleet::Node n;
  n.NodeID = std::move(id);
  n.Region = std::move(region);
  n.EnrolledAtRevision = enrolled;
  n.Weight = weight;
  n.State = state;
  n.Capacity.AdmissionOpen = true;
  n.Endpoints = std::vector<fleet::Endpoint>{};
  return n;
}

TEST(Local, FromNodesFor) {
  const base::Time now = base::Time::FromUnix(1780000000, 700000000);
  fleet::Node issuer = N("iss", "de-fra");
  issuer.Endpoints->push_back(fleet::Endpoint{.Kind = "issuer"});
  std::vector<fleet::Node> nodes = {N("c", "de-ber", 5), N("b", "de-fra", 3), N("a", "fra", 3),
                                    N("solo", "nl-ams"), issuer,  N("lost", ""), N("moscow", "ru-mow"),
                                    N("cp-fleet-vie-1", "se-sto")};
  auto out = FromNodesFor(nodes, {}, PublicIDKey, 42, base::Duration(0), now);
  ASSERT_FALSE(out.Err) << out.Err.message();
  ASSERT_TRUE(out.Catalogue.has_value());
  const Catalogue& c = *out.Catalogue;
  EXPECT_EQ(c.Revision, 42u);
  EXPECT_EQ(c.IssuedAt, base::Time::FromUnix(1780000000));
  EXPECT_EQ(c.ExpiresAt, base::Time::FromUnix(1780000000 + 24 * 3600));
  std::map<std::string, int64_t> n_of;
  for (const Location& l : c.Locations) {
    ASSERT_EQ(l.Nodes.size(), 1u);
    EXPECT_EQ(l.ID, DoorID(PublicIDKey, l.Nodes[0]));
    EXPECT_TRUE(l.City.empty());
    n_of[l.Nodes[0]] = l.N;
  }
  EXPECT_EQ(n_of, (std::map<std::string, int64_t>{{"a", 1}, {"b", 2}, {"c", 3}, {"solo", 0}}));
  for (size_t i = 1; i < c.Locations.size(); ++i) EXPECT_LT(c.Locations[i - 1].ID, c.Locations[i].ID);
  EXPECT_EQ(out.Explanations,
            (std::vector<std::string>{
                "cp-fleet-vie-1: a service node (an issuer endpoint or a pinned serverdir.ServiceNodeIDs id), not a door",
                "iss: a service node (an issuer endpoint or a pinned serverdir.ServiceNodeIDs id), not a door",
                "lost: region (empty) is not a place (not in serverdir.Regions, and not a <cc>-<site> label of a "
                "country; see serverdir.PlaceOf)",
                "moscow: region \"ru-mow\" is not a place (not in serverdir.Regions, and not a <cc>-<site> label of a "
                "country; see serverdir.PlaceOf)"}));

  auto nokey = FromNodesFor(nodes, {}, "", 1, base::Hour, now);
  EXPECT_THAT(base::Status(base::Fail(nokey.Err)), ErrIs(ErrNoCatalogueKey));
  EXPECT_FALSE(nokey.Catalogue.has_value());
  EXPECT_TRUE(nokey.Explanations.empty());

  auto twice = FromNodesFor({N("x", "nl-ams"), N("x", "nl-ams", 1)}, {}, PublicIDKey, 1, base::Hour, now);
  ASSERT_TRUE(twice.Err);
  EXPECT_EQ(twice.Err.message(), "serverdir: location " + DoorID(PublicIDKey, "x") + " appears twice");
}

TEST(Local, Admission) {
  struct Case {
    fleet::Node node;
    bool in_extra;
    bool want;
  };
  fleet::Node draining = N("d", "nl-ams");
  draining.Capacity.Draining = true;
  fleet::Node closed = N("c", "nl-ams");
  closed.Capacity.AdmissionOpen = false;
  const std::vector<Case> cases = {
      {N("a", "nl-ams", 0, 1), false, true},
      {N("a", "nl-ams", 0, 1, fleet::StateDegraded), false, true},
      {N("a", "nl-ams", 0, 1, fleet::StateDraining), false, false},
      {N("a", "nl-ams", 0, 0), false, false},
      {N("a", "nl-ams", 0, 0), true, true},
      {N("a", "nl-ams", 0, 0, fleet::StateDegraded), true, false},
      {draining, true, false},
      {closed, true, false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    std::set<std::string> extra;
    if (cases[i].in_extra) extra.insert(cases[i].node.NodeID);
    EXPECT_EQ(AdmittedOn(cases[i].node, extra), cases[i].want) << i;
  }
}

TEST(Local, ForDevice) {
  Catalogue c;
  c.Locations = {Location{.ID = "loc_a", .Country = "DE", .Nodes = {"x", "y"}, .Available = true},
                 Location{.ID = "loc_b", .Country = "NL", .Nodes = {"z"}, .Available = false}};
  EXPECT_FALSE(ForDevice(std::nullopt, {"x"}).has_value());
  auto some = ForDevice(c, {"y", "", "q"}).value();
  EXPECT_EQ(some.Locations[0].Nodes, std::vector<std::string>{"y"});
  EXPECT_TRUE(some.Locations[1].Nodes.empty());
  EXPECT_FALSE(some.Locations[1].Available);
  auto none = ForDevice(c, {}).value();
  ASSERT_EQ(none.Locations.size(), 2u);
  EXPECT_TRUE(none.Locations[0].Nodes.empty());
  EXPECT_EQ(c.Locations[0].Nodes.size(), 2u);  // the original is untouched
}

TEST(Services, Rows) {
  EXPECT_TRUE(IsServiceNodeID("cp-issuer-vie-1"));
  EXPECT_FALSE(IsServiceNodeID("n-de-1"));
  EXPECT_TRUE(IsServiceRowID(DoorID(PublicIDKey, "cp-fleet-vie-1")));
  EXPECT_FALSE(IsServiceRowID(DoorID(PublicIDKey, "n-de-1")));
}

class SelectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = base::MkdirTemp("", base::Sprintf("serverdir-sel-%d-*", ::getpid()));
    ASSERT_TRUE(d.has_value());
    dir_ = *d;
    store_.Dir = dir_;
  }
  void TearDown() override { (void)base::RemoveAll(dir_); }
  std::string File() const { return base::ReadFile(base::Join(dir_, "servers.selection.json")).value_or("<none>"); }
  void Put(const std::string& text) { ASSERT_THAT(base::WriteFile(base::Join(dir_, "servers.selection.json"), text, 0600), IsOk()); }

  std::string dir_;
  Store store_;
};

TEST_F(SelectionTest, Select) {
  const base::Time now = base::Time::FromUnix(1780000000, 999999999);
  ASSERT_THAT(store_.Select(Selection{.ID = "   ", .Country = "DE", .City = "x", .N = 2}, now), IsOk());
  EXPECT_EQ(File(), "{\"id\":\"auto\",\"at\":\"2026-05-28T20:26:40Z\"}");
  ASSERT_THAT(store_.Select(Selection{.ID = " loc_abc ", .Country = "DE", .City = "frankfurt", .N = 1,
                                      .At = base::Time::FromUnix(5)},
                            now),
              IsOk());
  EXPECT_EQ(File(), "{\"id\":\"loc_abc\",\"country\":\"DE\",\"city\":\"frankfurt\",\"n\":1,\"at\":\"2026-05-28T20:26:40Z\"}");
  EXPECT_EQ(store_.Selection().ID, "loc_abc");

  // Retired places become "auto" without error.
  ASSERT_THAT(store_.Select(Selection{.ID = "loc_zzz", .Country = "AT", .City = "vienna"}, now), IsOk());
  EXPECT_EQ(File(), "{\"id\":\"auto\",\"at\":\"2026-05-28T20:26:40Z\"}");
  ASSERT_THAT(store_.Select(Selection{.ID = DoorID(PublicIDKey, "cp-issuer-vie-1"), .Country = "DE"}, now), IsOk());
  EXPECT_EQ(store_.Selection().ID, "auto");

  const std::string before = File();
  auto bad = store_.Select(Selection{.ID = "x", .Country = "DE"}, now);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "serverdir: \"x\" is not a location id");
  bad = store_.Select(Selection{.ID = "loc_a", .Country = "GBR"}, now);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "serverdir: a manual choice must name its country, got \"GBR\"");
  EXPECT_EQ(File(), before);
  EXPECT_THAT(Store{.Dir = ""}.Select(Selection{.ID = "auto"}, now), ErrIs(ErrNoDirectory));
}

TEST_F(SelectionTest, ReadingFallsBackToAuto) {
  struct Case {
    const char* file;  // nullptr: no file
    const char* id;
    bool retired;
  };
  const std::vector<Case> cases = {
      {nullptr, "auto", false},
      {"{not json", "auto", false},
      {"{\"id\":\"auto\",\"country\":\"DE\"}", "auto", false},
      {"{\"id\":\"AUTO\",\"country\":\"DE\"}", "AUTO", false},  // exact comparison: manual
      {"{\"id\":\"loc_q\",\"country\":\"AT\",\"city\":\"vienna\"}", "auto", true},
      {"{\"id\":\"loc_q\",\"country\":\"DE\",\"extra\":1}", "loc_q", false},
  };
  for (const Case& tc : cases) {
    (void)base::Remove(base::Join(dir_, "servers.selection.json"));
    if (tc.file) Put(tc.file);
    Selection s = store_.Selection();
    EXPECT_EQ(s.ID, tc.id) << (tc.file ? tc.file : "none");
    if (std::string(tc.id) == "auto") {
      EXPECT_TRUE(s.Country.empty());
    }
    EXPECT_EQ(store_.RetiredChoice(), tc.retired) << (tc.file ? tc.file : "none");
  }
}

TEST(Constraint, ForChoice) {
  const base::Time now = base::Time::Date(2026, 6, 1);
  Catalogue c;
  c.SchemaVersion = 2;
  c.Kind = "numir.servers";
  c.IssuedAt = now;
  c.ExpiresAt = now.Add(base::Hour);
  const std::string place_id = PublicID(PublicIDKey, "DE", "frankfurt");
  c.Locations = {Location{.ID = "loc_other", .Country = "DE", .City = "frankfurt", .Nodes = {"f1"}, .Available = true},
                 Location{.ID = "loc_off", .Country = "NL", .Nodes = {"n1", "n2"}, .Available = false}};
  int calls = 0;
  auto loader = [&](std::optional<Catalogue> v) {
    return [&calls, v]() -> base::Result<std::optional<Catalogue>> {
      ++calls;
      return v;
    };
  };

  // Automatic: never loads, constrains nothing.
  Constraint a = ConstraintFor(loader(c), now, Selection{.ID = "auto"});
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(a.Allows("anything"));
  EXPECT_FALSE(a.Leads());
  EXPECT_FALSE(a.InPlace("f1"));

  // Found by place when the id is that place's public id.
  Constraint p = ConstraintFor(loader(c), now, Selection{.ID = place_id, .Country = "DE", .City = "frankfurt"});
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(p.Location.ID, "loc_other");
  EXPECT_TRUE(p.Leads());
  EXPECT_TRUE(p.Prefers("f1"));
  EXPECT_FALSE(p.Allows("n1"));
  EXPECT_FALSE(p.Allows(""));

  Constraint off = ConstraintFor(loader(c), now, Selection{.ID = "loc_off", .Country = "NL"});
  EXPECT_EQ(off.Err.message(), "serverdir: that location is not available right now: NL");
  EXPECT_EQ(ReasonOf(off.Err), "server-location-unavailable");
  EXPECT_FALSE(off.Leads());
  EXPECT_FALSE(off.Allows("n1"));
  EXPECT_TRUE(off.InPlace("n1"));

  Constraint gone = ConstraintFor(loader(c), now, Selection{.ID = "loc_gone", .Country = "DE", .City = "frankfurt"});
  EXPECT_EQ(gone.Err.message(), "serverdir: no such location: loc_gone");
  EXPECT_EQ(ReasonOf(gone.Err), "server-location-gone");
  EXPECT_EQ(gone.Location.Country, "DE");

  Constraint old = ConstraintFor(loader(c), now.Add(7 * 24 * base::Hour + base::Hour + base::Second),
                                 Selection{.ID = "loc_other", .Country = "DE"});
  EXPECT_TRUE(base::Is(old.Err, ErrNoUsableCatalogue));
  EXPECT_EQ(ReasonOf(old.Err), "server-catalogue-unavailable");
  Constraint missing = ConstraintFor(loader(std::nullopt), now, Selection{.ID = "loc_other", .Country = "DE"});
  EXPECT_TRUE(base::Is(missing.Err, ErrNoUsableCatalogue));
  Constraint failing = ConstraintFor([] { return base::Result<std::optional<Catalogue>>(base::Fail(base::NewError("x"))); },
                                     now, Selection{.ID = "loc_other", .Country = "DE"});
  EXPECT_TRUE(base::Is(failing.Err, ErrNoUsableCatalogue));
  EXPECT_EQ(calls, 5);

  EXPECT_EQ(ReasonOf(base::Errorf("%w: rung", ErrNoPath)), "server-no-path");
  EXPECT_EQ(ReasonOf(base::NewError("serverdir: no such location")), "");  // by identity, not text
  EXPECT_EQ(ReasonOf({}), "");
}

}  // namespace
}  // namespace numir::serverdir
