/*
 * Checks how a status's server list becomes countries, a selected country, a scene country and the
 * id to send. The first three tests call the model functions on hand-built statuses; the last runs
 * a whole app over the recording shell and looks at the requests that reach its transport. Country
 * codes are matched without regard to case, and the derived countries carry them in lower case.
 */
#include <gtest/gtest.h>

#include "cmd/numir-app/core/app.h"
#include "cmd/numir-app/core/shell_testing.h"
#include "cmd/numir-app/status/model.h"
#include "internal/base/os.h"

namespace numir::app {
namespace model_places_test {

using windowsipc::ServerLocation;
using windowsipc::ServerPlace;
using windowsipc::Status;

Status withLocations(std::vector<ServerLocation> locs) {
  Status st;
  st.servers.emplace();
  st.servers->locations = std::move(locs);
  return st;
}

TEST(Countries, OneEntryPerCodeWithTheFirstAvailableID) {
  struct Case {
    const char* name;
    std::vector<ServerLocation> locs;
    std::vector<bCountry> want;
  };
  // In the first case d1 opens the "de" entry as unavailable, then d2 supplies both the id and the
  // available flag. Once an available id is in place, a later one doesn't replace it. In the
  // ordering case "nl" keeps its first position although its id comes from the third location.
  const Case cases[] = {
      {"second German available", {{"d1", "DE", 1, false}, {"d2", "DE", 2, true}}, {{"de", "d2", true}}},
      {"none available", {{"d1", "DE", 1, false}, {"d2", "de", 2, false}}, {{"de", "d1", false}}},
      {"first available stays", {{"d1", "de", 1, true}, {"d2", "DE", 2, true}}, {{"de", "d1", true}}},
      {"bad codes skipped", {{"x", "DEU", 1, true}, {"y", "", 1, true}, {"f", "Fr", 1, true}}, {{"fr", "f", true}}},
      {"order of first appearance",
       {{"n", "nl", 1, false}, {"d", "de", 1, true}, {"n2", "NL", 2, true}},
       {{"nl", "n2", true}, {"de", "d", true}}},
  };
  for (const auto& c : cases) EXPECT_EQ(countriesOf(withLocations(c.locs)), c.want) << c.name;

  // Unavailable countries get no door, so of these two only "de" is left.
  Status mixed = withLocations({{"n", "nl", 1, false}, {"d", "de", 1, true}});
  ASSERT_EQ(doorsOf(mixed).size(), 1u);
  EXPECT_EQ(doorsOf(mixed)[0].iso, "de");

  Status none;  // no "servers" at all
  EXPECT_TRUE(countriesOf(none).empty());
  EXPECT_EQ(selectedCountry(none), "");
  for (bKind k : {0, 1, 2, 3, 10, 11}) EXPECT_EQ(sceneCountry(k, none), "") << k;
  // With no countries the view must equal the one fitted to an empty list, field by field.
  winart::View def = winart::Fit({});
  winart::View got = viewFor(countriesOf(none));
  EXPECT_EQ(got.lon0, def.lon0);
  EXPECT_EQ(got.lat0, def.lat0);
  EXPECT_EQ(got.k, def.k);
}

// A selected place that is no longer listed: which country stays selected and which id follows.
TEST(Countries, AGoneSelectedPlaceFollowsItsCountry) {
  struct Case {
    const char* name;
    std::vector<ServerLocation> locs;
    std::string selected, placeId, placeCountry;
    std::optional<ServerPlace> live;
    std::string gone, sel, follow;
    bool follows;
  };
  // fr-1 is listed in neither table, so a selection of it counts as gone, and the recorded place
  // country "FR" is what links it to another French entry.
  const std::vector<ServerLocation> fr = {{"fr-2", "FR", 2, true}, {"de-1", "DE", 1, true}};
  // Both entries are available here, so following fr-3 rather than the earlier fr-2 can only come
  // from the live place, French server 3.
  const std::vector<ServerLocation> frLive = {{"fr-2", "FR", 2, true}, {"fr-3", "FR", 3, true}};
  const Case cases[] = {
      {"another French entry", fr, "fr-1", "fr-1", "FR", {}, "fr", "fr", "fr-2", true},
      {"empty place id", fr, "fr-1", "", "FR", {}, "fr", "fr", "fr-2", true},
      {"live French server kept", frLive, "fr-1", "fr-1", "FR", ServerPlace{"fr", 3}, "fr", "fr", "fr-3", true},
      {"no French entry left", {{"de-1", "DE", 1, true}}, "fr-1", "fr-1", "FR", {}, "fr", "", "", false},
      {"place id names another", fr, "fr-1", "fr-9", "FR", {}, "", "", "", false},
      {"three-letter place country", fr, "fr-1", "fr-1", "FRA", {}, "", "", "", false},
      {"selection still listed", fr, "de-1", "de-1", "FR", {}, "", "de", "", false},
      {"auto", fr, "auto", "", "FR", {}, "", "", "", false},
      {"nothing selected", fr, "", "", "FR", {}, "", "", "", false},
  };
  for (const auto& c : cases) {
    Status st = withLocations(c.locs);
    st.servers->selected = c.selected;
    st.servers->place = windowsipc::PlaceState{"", c.placeId, c.placeCountry, ""};
    st.servers->live = c.live;
    EXPECT_EQ(goneCountry(st), c.gone) << c.name;
    EXPECT_EQ(selectedCountry(st), c.sel) << c.name;
    // ok tells whether there is an id to follow; in the cases where it is false the id is empty.
    // With no French entry left, the country is still reported as gone, but nothing is selected
    // and nothing followed.
    auto [id, ok] = placeFollowID(st);
    EXPECT_EQ(ok, c.follows) << c.name;
    EXPECT_EQ(id, c.follow) << c.name;
  }
}

TEST(Countries, ClicksAndTheSceneCountry) {
  Status st = withLocations({{"de-1", "DE", 1, true}, {"de-7", "DE", 7, true}, {"nl-1", "NL", 1, true},
                             {"fi-1", "FI", 1, false}});
  // The live place has a lower-case code and the tried one an upper-case code, so the lookups
  // below also cover case folding. Germany has two available ids, which lets the live server's
  // de-7 be told apart from the first, de-1.
  st.servers->live = ServerPlace{"de", 7};
  st.servers->trying = ServerPlace{"NL", 1};
  EXPECT_EQ(clickPlaceID("de", "x", st), "de-7");  // the live server, not the first id
  EXPECT_EQ(clickPlaceID("nl", "x", st), "nl-1");
  EXPECT_EQ(clickPlaceID("fi", "fb", st), "fb");  // not available
  EXPECT_EQ(clickPlaceID("se", "fb", st), "fb");
  // A live place whose server number is not listed falls through to the country's id.
  st.servers->live = ServerPlace{"de", 9};
  EXPECT_EQ(placeIDOf("de", "de-1", true, st), "de-1");
  st.servers->live = ServerPlace{"de", 7};

  st.servers->selected = "fi-1";
  struct Case {
    bKind kind;
    std::string want;
  };
  // With live, trying and selected each in a different country, the answer shows which source a
  // kind reads: 1 the live place, 2 and 3 the place being tried, 0 and 10 the selection.
  for (const auto& c : std::vector<Case>{{1, "de"}, {2, "nl"}, {3, "nl"}, {0, "fi"}, {10, "fi"}})
    EXPECT_EQ(sceneCountry(c.kind, st), c.want) << c.kind;
  st.servers->trying.reset();
  EXPECT_EQ(sceneCountry(3, st), "");   // held: no further fallback
  EXPECT_EQ(sceneCountry(2, st), "fi");  // connecting falls back to the selection
  st.servers->selected = "";
  EXPECT_EQ(sceneCountry(2, st), "de");  // then the live place
  st.servers->live.reset();
  EXPECT_EQ(sceneCountry(0, st), "de");  // then the first country, available or not
}

class SelectPlace : public shell_testing::appSuite {
 protected:
  SelectPlace() : appSuite("numir-places-*") {}
  void SetUp() override {
    appSuite::SetUp();
    // A fatal failure in the base SetUp returns only from that function, so it has to be checked
    // here before going on without a folder.
    if (HasFatalFailure()) return;
    status_ = withLocations({{"de-1", "DE", 1, true}});
    status_.phase = "idle";
    // The transport captures this fixture and reads status_ on each call. The base TearDown resets
    // app_ before the members used here are destroyed.
    app_ = std::make_unique<App>(shell_, clock_, [this](const base::Context&, const windowsipc::Request& req) {
      sent_.push_back(req.op + "/" + req.reason + "/" + req.server);
      windowsipc::Response r;
      r.v = 1;
      r.ok = true;
      r.status = status_;
      return base::Result<windowsipc::Response>(r);
    });
    (void)app_->start({"numir-app.exe", "--tray"});
    // Drops whatever start-up sent, so that the test sees only the requests its own selections
    // cause.
    sent_.clear();
  }
  Status status_;
  std::vector<std::string> sent_;
};

TEST_F(SelectPlace, SendsListedIDsAndAutoOnly) {
  selectPlace(*app_, "");
  selectPlace(*app_, "de-9");
  EXPECT_TRUE(sent_.empty());
  selectPlace(*app_, "de-1");
  selectPlace(*app_, "auto");
  EXPECT_EQ(sent_, (std::vector<std::string>{"server-select/выбор страны/de-1", "server-select/выбор страны/auto"}));
}

}  // namespace model_places_test
}  // namespace numir::app
