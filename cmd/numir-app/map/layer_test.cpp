// The door layer's phase 1 and its memo, the group bead and the level switch, the layer key,
// the leaders and the named layout, over fixed text measures.
#include "cmd/numir-app/map/layer.h"

#include <gtest/gtest.h>

#include <random>

#include "cmd/numir-app/core/shell_testing.h"
#include "cmd/numir-app/map/level.h"
#include "cmd/numir-app/scene/map_testing.h"
#include "internal/windowsui/canvas.h"

namespace numir::app {
namespace layer_test {

using map_testing::fixedMeasure;
using map_testing::withCountries;

using shell_testing::plain;

// The region level is asked for with europe and step 1, the grid with europe and step 2, the world
// with step 0. Only the held kind changes the geometry's third argument. The status is copied in,
// so a test has to finish editing it before this call.
doorIn inputFor(const windowsipc::Status& st, bKind kind, bool europe, int step, bool group, bool sw,
                std::string l = "en") {
  doorIn in;
  in.kind = kind;
  in.W = 960, in.H = 640;
  in.europe = europe, in.step = step, in.group = group, in.sw = sw;
  in.v.st = st;
  in.v.l = l;
  in.v.reachable = true;
  in.g = homeGeoFor(960, 640, kind == kKindHeld);
  in.measure = fixedMeasure;
  in.keep = doorColumn({{56, 120, 300, 40}}, {56, 400, 120, 32});
  return in;
}

// Every scene starts from the same view. Phase 1 writes its own view, main door and grid flag into
// the scene, so each layout under comparison needs a scene of its own.
sceneSpec sceneOf(const doorIn& in) {
  sceneSpec s;
  s.kind = in.kind;
  s.W = in.W, s.H = in.H;
  s.view = {10, 50, 5};
  s.o = {189, 400};
  return s;
}

const std::vector<std::string> kEurope = {"de", "fr", "nl", "it", "es"};

// The lookup ignores the code's case. Two names differ from winart's table, "us" in English and
// "kr" in Russian; the same codes in the other language, and "de", come straight from the table.
TEST(Phase1, MapNamesFollowTheLanguage) {
  struct Case {
    std::string code;
    bool ru;
    std::string want;
  } cases[] = {
      {"us", false, "USA"},
      {"US", false, "USA"},
      {"us", true, winart::Name("us", true)},
      {"kr", true, "Корея"},
      {"kr", false, winart::Name("kr", false)},
      {"de", false, winart::Name("de", false)},
  };
  for (const auto& c : cases) EXPECT_EQ(mapName(c.code, c.ru), c.want) << c.code << c.ru;
  // If the table itself held these short names, the rows above would pass without any override, so
  // the difference is checked too.
  EXPECT_NE(winart::Name("us", false), "USA");
  EXPECT_NE(winart::Name("kr", true), "Корея");
}

// Whatever phase 1 read last time, the memo answers as a fresh layout would.
TEST(Phase1, TheMemoAnswersAsAFreshLayout) {
  // The selected id "gone-1" is not among the locations, so the country to select can come only
  // from the place. Both statuses of the case are otherwise equal.
  auto placeGone = [](const std::string& country) {
    auto st = withCountries({"de", "fr", "nl", "us"});
    st.servers->live = windowsipc::ServerPlace{"us", 1};
    st.servers->selected = "gone-1";
    st.servers->place = windowsipc::PlaceState{"fallback", "gone-1", country, ""};
    return st;
  };
  // The last field false makes the added location unavailable; an empty code leaves the status as
  // it is.
  auto withUnavailable = [](const std::string& extra) {
    auto st = withCountries(kEurope);
    if (!extra.empty()) st.servers->locations.push_back({extra + "-1", extra, 1, false});
    return st;
  };
  // Each row holds two statuses that differ in one respect. The memo is filled with a and then
  // asked for b, so an input the memo fails to compare shows up as a's answer given for b.
  struct Case {
    std::string name;
    windowsipc::Status a, b;
    bool europe;
    bKind kind = kKindOff;
  } cases[] = {
      // The place alone moves the selection from one door to another.
      {"place", placeGone("de"), placeGone("fr"), false, kKindConnected},
      // An unavailable country widens the region's view.
      {"unavailable", withUnavailable(""), withUnavailable("pt"), true},
      {"selected", [] { auto s = withCountries(kEurope); s.servers->selected = "de-1"; return s; }(),
       [] { auto s = withCountries(kEurope); s.servers->selected = "fr-1"; return s; }(), false},
  };
  for (const auto& c : cases) {
    step1Memo memo;
    auto inA = inputFor(c.a, c.kind, c.europe, c.europe ? 1 : 0, false, false);
    auto inB = inputFor(c.b, c.kind, c.europe, c.europe ? 1 : 0, false, false);
    // Three scenes, because each layout writes its results into the one it is given.
    sceneSpec sa = sceneOf(inA), sb = sceneOf(inB), fresh = sceneOf(inB);
    auto before = layDoors1(memo, inA, sa, false);
    ASSERT_TRUE(before) << c.name;
    auto got = layDoors1(memo, inB, sb, false);
    // The reference: this call takes no memo, so it cannot return anything remembered from a.
    auto want = layDoors1Now(inB, fresh);
    ASSERT_TRUE(got && want) << c.name;
    // The sizes must agree before the loop indexes both lists.
    ASSERT_EQ(got->beads.size(), want->beads.size()) << c.name;
    for (size_t i = 0; i < got->beads.size(); i++) {
      EXPECT_EQ(got->beads[i].iso, want->beads[i].iso) << c.name;
      EXPECT_EQ(got->beads[i].sel, want->beads[i].sel) << c.name << " " << got->beads[i].iso;
      EXPECT_EQ(got->beads[i].p, want->beads[i].p) << c.name << " " << got->beads[i].iso;
    }
    // The case changes the layout at all.
    bool differs = sa.view.lon0 != sb.view.lon0 || sa.view.k != sb.view.k;
    // The two statuses may lay out different numbers of doors, so the walk stops at the shorter
    // list.
    for (size_t i = 0; i < got->beads.size() && i < before->beads.size(); i++)
      differs = differs || before->beads[i].sel != got->beads[i].sel;
    // Without this, a pair that happens to lay out alike would pass even when the memo wrongly
    // answered with a's layout.
    EXPECT_TRUE(differs) << c.name;
    EXPECT_EQ(sb.view.lon0, fresh.view.lon0) << c.name;
    EXPECT_EQ(sb.view.k, fresh.view.k) << c.name;
  }
}

// The first call fills the memo and the second repeats the same input. In between, the first
// result is overwritten, so a memo that shared its beads with the caller would hand out the
// damaged ones.
TEST(Phase1, AMemoHitIsADeepCopyAndRestoresTheScene) {
  auto st = withCountries({"de", "fr", "nl", "zz"});
  // While connecting, the end door is the place being tried, which is why the scene's main door is
  // "fr" below.
  st.servers->trying = windowsipc::ServerPlace{"fr", 1};
  step1Memo memo;
  auto in = inputFor(st, kKindConnecting, false, 0, false, false);
  sceneSpec s1 = sceneOf(in);
  auto first = layDoors1(memo, in, s1, false);
  ASSERT_TRUE(first);
  ASSERT_TRUE(s1.main);
  EXPECT_EQ(s1.main->iso, "fr");
  EXPECT_TRUE(s1.endBead);
  EXPECT_EQ(s1.layer, first);
  // A copy by value, taken before the overwriting; the second answer is compared with this and not
  // with the changed first one.
  auto keep = *first;
  // Later phases write into the doors.
  for (auto& b : first->beads) b.p.X += 100, b.label = {1, 2, 3, 4};
  // A new scene with the starting view, so a matching view, main door, end flag and grid flag can
  // only have come from the second call.
  sceneSpec s2 = sceneOf(in);
  auto second = layDoors1(memo, in, s2, false);
  ASSERT_TRUE(second);
  EXPECT_NE(second, first);
  ASSERT_EQ(second->beads.size(), keep.beads.size());
  for (size_t i = 0; i < keep.beads.size(); i++) {
    EXPECT_EQ(second->beads[i].p, keep.beads[i].p);
    // Phase 1 leaves labels empty, since names are laid out later; the {1, 2, 3, 4} written above
    // must not return.
    EXPECT_EQ(second->beads[i].label, RectF{});
  }
  EXPECT_EQ(s2.view.lon0, s1.view.lon0);
  EXPECT_EQ(s2.view.k, s1.view.k);
  ASSERT_TRUE(s2.main);
  EXPECT_EQ(s2.main->p, s1.main->p);
  EXPECT_EQ(s2.endBead, s1.endBead);
  EXPECT_EQ(s2.grid, s1.grid);
  // The shelf door sits where the shelf put it.
  for (const auto& b : second->beads)
    if (b.iso == "zz") {
      EXPECT_TRUE(b.shelf);
      EXPECT_EQ(b.real, b.p);
    }
  // The splash and the kinds without a map get no layer.
  sceneSpec s3 = sceneOf(in);
  // The last argument refuses the layer although the memo already holds an answer for this very
  // input.
  EXPECT_FALSE(layDoors1(memo, in, s3, true));
  EXPECT_EQ(s3.layer, nullptr);
}

// At world level the European countries fold into one bead. The live country "de" stays a door of
// its own, yet the group still counts it: "Europe · 5" is de, fr, nl, it and es.
TEST(Phase1, TheGroupFoldsTheRegionButNeverTheEndCountry) {
  auto st = withCountries({"de", "fr", "nl", "it", "es", "us", "jp"});
  st.servers->live = windowsipc::ServerPlace{"de", 1};
  st.servers->selected = "fr-1";
  auto in = inputFor(st, kKindConnected, false, 0, true, true);
  sceneSpec s = sceneOf(in);
  auto d = layDoors1Now(in, s);
  ASSERT_TRUE(d);
  std::vector<std::string> codes;
  const doorBead* group = nullptr;
  for (const auto& b : d->beads) {
    codes.push_back(b.iso);
    if (b.group) group = &b;
  }
  // The single doors come out by code, not in the status's order of us before jp, and the group
  // bead follows them with an empty code.
  EXPECT_EQ(codes, (std::vector<std::string>{"de", "jp", "us", ""}));
  ASSERT_TRUE(group);
  EXPECT_EQ(plain(group->name), "Europe · 5");
  EXPECT_EQ(group->n, 5);
  // Three flags stand for the five countries. They are not the first three by alphabet, which
  // would be de, es, fr.
  EXPECT_EQ(group->flags, (std::vector<std::string>{"de", "fr", "nl"}));
  // The selected "fr" has no door of its own here, so the group carries the selection for it.
  EXPECT_TRUE(group->groupSel);
  ASSERT_EQ(d->end, 0);
  EXPECT_TRUE(d->beads[0].end);
  // Connected outside grid mode: the end door is the end label's.
  EXPECT_FALSE(d->endBead);
  // mid counts the group bead.
  double mid = (d->beads[0].real.X + d->beads[1].real.X + d->beads[2].real.X + group->real.X) / 4;
  // Every bead holds the same mid, the plain average of the real X of all four, the group bead
  // included.
  for (const auto& b : d->beads) EXPECT_DOUBLE_EQ(b.mid, mid);
  // Region level: edge markers and shelf doors stay out of mid.
  auto st2 = withCountries({"de", "fr", "nl", "us", "zz"});
  auto in2 = inputFor(st2, kKindOff, true, 1, false, false);
  sceneSpec s2 = sceneOf(in2);
  auto d2 = layDoors1Now(in2, s2);
  ASSERT_TRUE(d2);
  double sum = 0;
  int n = 0;
  for (const auto& b : d2->beads) {
    if (b.iso == "us") EXPECT_TRUE(b.edge);
    if (b.iso == "zz") EXPECT_TRUE(b.shelf);
    if (!b.edge && !b.shelf) sum += b.real.X, n++;
  }
  // Proves that exactly the two odd doors were left out, and guards the division by 3 below.
  ASSERT_EQ(n, 3);
  for (const auto& b : d2->beads) EXPECT_DOUBLE_EQ(b.mid, sum / 3);
}

// Connected outside the grid is the one row in which the layer leaves the end door to its label.
// The door is still found there, so end stays 0 and only endBead is false.
TEST(Phase1, TheEndDoorIsDrawnByKindAndGrid) {
  struct Case {
    bKind kind;
    bool grid;
    int end;  // -1: none
    bool endBead;
  } cases[] = {
      {kKindOff, false, 0, true},     {kKindConnected, false, 0, false}, {kKindConnected, true, 0, true},
      {kKindConnecting, false, 0, true}, {kKindHeld, false, 0, true},
  };
  for (const auto& c : cases) {
    // Both the live and the tried place are "de", so the connected and the connecting rows arrive
    // at the same end door.
    auto st = withCountries({"de", "fr", "nl"});
    st.servers->live = windowsipc::ServerPlace{"de", 1};
    st.servers->trying = windowsipc::ServerPlace{"de", 1};
    auto in = inputFor(st, c.kind, c.grid, c.grid ? 2 : 0, false, false);
    sceneSpec s = sceneOf(in);
    auto d = layDoors1Now(in, s);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->end, c.end) << c.kind << c.grid;
    EXPECT_EQ(d->endBead, c.endBead) << c.kind << c.grid;
    EXPECT_EQ(d->held, c.kind == kKindHeld);
    EXPECT_EQ(s.grid, c.grid);
    // In the grid, ordinary doors stay exactly on their real points; they are not pushed apart.
    if (c.grid)
      for (const auto& b : d->beads)
        if (!b.edge && !b.shelf) EXPECT_EQ(b.p, b.real);
  }
  // Not answering: no end door; no countries: no layer, and the default view.
  auto st = withCountries({"de", "fr"});
  auto in = inputFor(st, kKindNoService, false, 0, false, false);
  sceneSpec s = sceneOf(in);
  auto d = layDoors1Now(in, s);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->end, -1);
  step1Memo memo;
  // An empty status has no countries. The call returns no layer but still writes a view, so the
  // starting {10, 50, 5} must be gone afterwards.
  auto none = inputFor(windowsipc::Status{}, kKindNoService, false, 0, false, false);
  sceneSpec e = sceneOf(none);
  EXPECT_FALSE(layDoors1(memo, none, e, false));
  EXPECT_EQ(e.view.lon0, -13);
  EXPECT_EQ(e.view.lat0, 62.5);
  EXPECT_EQ(e.view.k, 16);
}

TEST(Switch, TheSwitchAndTheGroupBeadAreLaidOutAndPainted) {
  auto st = withCountries({"de", "fr", "nl", "it", "es", "us"});
  auto in = inputFor(st, kKindOff, false, 0, true, true);
  sceneSpec s = sceneOf(in);
  auto d = layDoors1Now(in, s);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->region, "eu");
  EXPECT_EQ(plain(d->swText[0]), "Europe");
  EXPECT_EQ(plain(d->swText[1]), "World · 6");
  // The expected sizes come from the text as measured, rounded up to whole pixels, plus fixed
  // room: 24 for the first half and 44 for the second.
  double w0 = std::ceil(fixedMeasure(d->swText[0], switchStyle())) + 24;
  double w1 = std::ceil(fixedMeasure(d->swText[1], switchStyle())) + 44;
  // The switch hangs in the area's lower right corner on whole pixels. It starts 30 above the
  // floored bottom and is 32 high, so it reaches 2 px below it.
  double right = std::floor(d->area.X + d->area.W), top = std::floor(d->area.Y + d->area.H) - 30;
  // The halves share an edge: the first ends at right - w1, exactly where the second begins.
  EXPECT_EQ(d->sw[0], (RectF{right - w0 - w1, top, w0, 32}));
  EXPECT_EQ(d->sw[1], (RectF{right - w1, top, w1, 32}));
  // The margin is added on every side, so 8 px widens the joint box by 16 and raises its height
  // from 32 to 48.
  EXPECT_EQ(swBox(*d, 8), (RectF{right - w0 - w1 - 8, top - 8, w0 + w1 + 16, 48}));
  // No door lands on the switch.
  RectF box = swBox(*d, 0);
  // A door counts as a 32 px square around its point. The comparisons are strict, so touching the
  // switch's edge is allowed. Shelf doors are exempt from the check.
  for (const auto& b : d->beads)
    if (!b.shelf)
      EXPECT_FALSE(b.p.X + 16 > box.X && b.p.X - 16 < box.X + box.W && b.p.Y + 16 > box.Y &&
                   b.p.Y - 16 < box.Y + box.H)
          << b.iso;
  // Three flags 8 px apart, the tick after the last one when the selection is inside.
  for (bool sel : {false, true}) {
    // Five countries, to show that only three flags are drawn. With the bead at x 200 they are
    // centred on 192, 200 and 208.
    doorBead g = groupBead({{"de", "de-1"}, {"fr", "fr-1"}, {"nl", "nl-1"}, {"it", "it-1"}, {"es", "es-1"}}, "en",
                           sel, s.view, in.g);
    g.p = {200, 300};
    windowsui::RecordingCanvas c;
    drawGroup(c, g);
    std::vector<std::string> rings;
    bool tick = false;
    for (const auto& line : c.Calls()) {
      // The recorded calls are plain text, so the rings and the tick are told apart by the sizes
      // printed in them. A change to either size in drawGroup has to be followed here.
      if (line.find("8.75") != std::string::npos) rings.push_back(line);
      if (line.find("6.75") != std::string::npos) tick = true;
    }
    // The count is asserted first because the next lines index the three rings.
    ASSERT_EQ(rings.size(), 3u);
    EXPECT_NE(rings[0].find("192"), std::string::npos) << rings[0];
    EXPECT_NE(rings[1].find("200"), std::string::npos) << rings[1];
    EXPECT_NE(rings[2].find("208"), std::string::npos) << rings[2];
    EXPECT_EQ(tick, sel);
    EXPECT_EQ(plain(g.full), "Europe · 5 — zoom in");
    EXPECT_EQ(plain(groupBead({{"de", "de-1"}, {"fr", "fr-1"}}, "ru", sel, s.view, in.g).name), "Европа · 2");
  }
}

// ---- the key ----

mapDoors keyed() {
  // Built by hand with one door of each sort the key treats differently: a labelled door, an end
  // door that the layer does not draw because endBead stays false, and a group with flags. The
  // fractions, 100.2 and 40.4, are there to show the rounding.
  mapDoors d;
  d.beads.resize(3);
  d.beads[0].iso = "de", d.beads[0].p = {100.2, 200}, d.beads[0].label = {120, 192, 40.4, 16};
  d.beads[1].iso = "fr", d.beads[1].p = {160, 240}, d.beads[1].end = true;
  d.beads[2].p = {300, 300}, d.beads[2].group = true, d.beads[2].flags = {"it", "nl"}, d.beads[2].name = "Europe · 2";
  d.end = 1;
  d.shelfText = "More countries";
  return d;
}

TEST(Key, TheKeyPrintsWhatChangesThePixels) {
  mapDoors d = keyed();
  layerFor(d, 960, 640, "en", {10, 50, 5});
  // Coordinates are printed as whole pixels, so 100.2 becomes 100 and the label width 40.4 becomes
  // 40. "fr" is missing because its marker is not drawn by the layer. The group has an empty code
  // before its colon and adds its flags, selection and name.
  EXPECT_EQ(d.key,
            "doors|960|640|en|10.00|50.00|5.000"
            "|de:100,200:false:false:120,192,40:false:0.00,0.00"
            "|:300,300:false:false:0,0,0:false:0.00,0.00:g[it nl]:false:Europe · 2"
            "|end:false|held:false");
  // The themes differ in the last field only.
  EXPECT_EQ(d.keyDark, d.key + "|true");
  EXPECT_EQ(d.keyLight, d.key + "|false");
  // The end door drawn through its label is out of the parts; the box covers the parts.
  ASSERT_EQ(d.parts.size(), 2u);
  // The parts skip the undrawn end door, so their indexes do not follow the beads: the group is
  // bead 2 but part 1. Its box reaches 20 px to each side of (300, 300).
  EXPECT_EQ(d.parts[1], (Rect{280, 280, 40, 40}));

  // Each row changes one field of the same doors and tells whether the key survives. Moving X from
  // 100.2 to 100.4 still prints 100 and keeps the key, while 101 changes it. A field that affects
  // the picture but not the key would let an outdated picture pass as current.
  struct Case {
    std::string name;
    std::function<void(mapDoors&)> change;
    bool same;
  } cases[] = {
      {"label height", [](mapDoors& m) { m.beads[0].label.H = 30; }, true},
      {"point that prints alike", [](mapDoors& m) { m.beads[0].p.X = 100.4; }, true},
      {"point", [](mapDoors& m) { m.beads[0].p.X = 101; }, false},
      {"hidden end door", [](mapDoors& m) { m.beads[1].hidden = true; }, false},
      {"end drawn", [](mapDoors& m) { m.endBead = true; }, false},
      {"shelf caption", [](mapDoors& m) { m.shelfCap = {10, 20, 80, 14}; }, false},
      {"held", [](mapDoors& m) { m.held = true; }, false},
      {"group selection", [](mapDoors& m) { m.beads[2].groupSel = true; }, false},
  };
  for (const auto& c : cases) {
    mapDoors m = keyed();
    // The change has to come before layerFor, which computes the key from the fields as they are
    // at that moment.
    c.change(m);
    layerFor(m, 960, 640, "en", {10, 50, 5});
    EXPECT_EQ(m.key == d.key, c.same) << c.name << "\n" << m.key;
  }
  // Hiding the end door adds its code to the key, but the parts stay at two, since the layer was
  // not drawing that door anyway.
  mapDoors h = keyed();
  h.beads[1].hidden = true;
  layerFor(h, 960, 640, "en", {10, 50, 5});
  EXPECT_NE(h.key.find("|hidden:fr"), std::string::npos);
  EXPECT_EQ(h.parts.size(), 2u);
  // A half pixel rounds away from zero.
  mapDoors half;
  half.beads.resize(1);
  half.beads[0].iso = "de", half.beads[0].p = {100.5, -20.5};
  layerFor(half, 960, 640, "en", {});
  // 100.5 becomes 101 and -20.5 becomes -21, so the part starts at (81, -41). Rounding by adding a
  // half and taking the floor would give -20 for the second.
  EXPECT_EQ(half.parts[0], (Rect{101 - 20, -21 - 20, 40, 40}));
  // With a single part the enclosing box equals it.
  EXPECT_EQ(half.box, (Rect{101 - 20, -21 - 20, 40, 40}));
}

TEST(Key, HoverAndAccessibleNames) {
  doorBead b;
  b.iso = "de";
  b.pill = {10.5, 20, 50.2, 24};
  b.covers = {{0, 0, 10, 10}};
  // Each rectangle grows by 2 px and is then rounded outwards to whole pixels. The pill spans 10.5
  // to 60.7, which becomes 8.5 to 62.7 and then 8 to 63, a width of 55. The covers follow the
  // pill, each as its own rectangle.
  EXPECT_EQ(doorHover(b), (std::vector<Rect>{{8, 18, 55, 28}, {-2, -2, 14, 14}}));
  std::string de = winart::Name("de", false);
  // For the end door the connection state comes before the selection: while connecting, a door
  // that is both end and selected reads "Connecting…". With the connection off, the same two flags
  // read as selected.
  struct Case {
    bKind kind;
    bool end, sel;
    std::string want;
  } cases[] = {
      {kKindConnected, true, false, "Connected: " + de},
      {kKindConnecting, true, true, de + ". Connecting…"},
      {kKindHeld, true, false, de + ". No answer on this network"},
      {kKindOff, true, true, de + ", selected"},
      {kKindOff, false, false, de + ". Select to connect"},
  };
  for (const auto& c : cases) {
    b.end = c.end, b.sel = c.sel;
    EXPECT_EQ(plain(doorName("en", c.kind, b)), c.want) << c.kind;
  }
}

// ---- leaders ----

TEST(Leaders, OnlyWhereTheLineIsClearAndOncePerSpot) {
  // Sets the drawn point and the real point apart from each other, since the gap between them is
  // what decides about a leader.
  auto door = [](std::string iso, PointF p, PointF real) {
    doorBead b;
    b.iso = std::move(iso), b.p = p, b.real = real;
    return b;
  };
  // The offset (6, 4) is about 7.2 px long, under the limit of 8, so no leader. The spots (160,
  // 100) and (163, 103) are about 4.2 px apart and share one leader, which goes to "be" although
  // "nl" comes first in the list. A notice from y 60 to 100 only touches the line at y 100 and
  // leaves it; one reaching y 140 is crossed and drops it.
  struct Case {
    std::string name;
    std::vector<doorBead> beads;
    RectF notice;
    std::vector<bool> want;
  } cases[] = {
      {"on its point", {door("de", {100, 100}, {100, 100})}, {}, {false}},
      {"within 8 px", {door("de", {100, 100}, {106, 104})}, {}, {false}},
      {"far", {door("de", {100, 100}, {160, 100})}, {}, {true}},
      {"two spots under 6 px: the first code",
       {door("nl", {100, 100}, {160, 100}), door("be", {100, 160}, {163, 103})}, {}, {false, true}},
      {"touching the notice's edge", {door("de", {100, 100}, {160, 100})}, {120, 60, 20, 40}, {true}},
      {"through the notice", {door("de", {100, 100}, {160, 100})}, {120, 60, 20, 80}, {false}},
  };
  for (const auto& c : cases) {
    mapDoors d;
    d.beads = c.beads;
    leadersFor(d, c.notice, {});
    for (size_t i = 0; i < c.want.size(); i++) EXPECT_EQ(d.beads[i].leader, c.want[i]) << c.name << " " << i;
  }
  // A label on the way, or within 1 px of it, drops the leader; shelf, edge, group never get one.
  mapDoors d;
  // The first door has the geometry of the "far" case, which does get a leader, so only the label
  // set next can take it away. That label belongs to the other door.
  d.beads = {door("de", {100, 100}, {160, 100}), door("fr", {300, 300}, {300, 200})};
  d.beads[1].label = {129, 101, 40, 16};  // 1 px below the line
  leadersFor(d, {}, {});
  EXPECT_FALSE(d.beads[0].leader);
  // The same far geometry again, with one flag set in each round, so a missing leader is due to
  // that flag alone.
  for (int k = 0; k < 3; k++) {
    mapDoors e;
    e.beads = {door("de", {100, 100}, {160, 100})};
    (k == 0 ? e.beads[0].shelf : k == 1 ? e.beads[0].edge : e.beads[0].group) = true;
    leadersFor(e, {}, {});
    EXPECT_FALSE(e.beads[0].leader) << k;
  }
}

// ---- the named layout ----

namedIn namedFor(const mapDoors& d, int W, int H) {
  // Leaves 8 px on both sides, starts at y 60 and gives up 64 + 72 px of height. At 960 x 640 that
  // is {8, 60, 944, 504}.
  namedIn in;
  in.bounds = {8, 60, double(W) - 16, double(H) - 64 - 72};
  in.measure = fixedMeasure;
  (void)d;
  return in;
}

TEST(Named, LabelsTheDoorsButNeverTheEndDoor) {
  auto st = withCountries({"de", "fr", "nl", "it", "es", "us", "jp", "br", "zz", "yy"});
  // The live place makes "de" the end door of a connected map outside the grid, the case in which
  // the layer gives it neither marker nor name.
  st.servers->live = windowsipc::ServerPlace{"de", 1};
  auto in = inputFor(st, kKindConnected, false, 0, false, false);
  sceneSpec s = sceneOf(in);
  auto d = layDoors1Now(in, s);
  ASSERT_TRUE(d);
  // The return value counts the layout passes; the upper bound shows that the search for free
  // places stops.
  int passes = layDoorsNamed(*d, namedFor(*d, 960, 640));
  EXPECT_GE(passes, 1);
  EXPECT_LE(passes, 6);
  for (const auto& b : d->beads) {
    if (b.end) EXPECT_EQ(b.label.W, 0) << b.iso;
    // A shelf door has no point on the map, so its real point has to move along whenever the shelf
    // places it.
    if (b.shelf) EXPECT_EQ(b.real, b.p) << b.iso;
  }
  // The caption sits above the topmost shelf door, no more than 8 px above the area.
  if (d->shelfCap.W > 0) {
    EXPECT_GE(d->shelfCap.Y, d->area.Y - 8);
    // Starts below every possible door so that the minimum always takes over. With the topmost
    // shelf door at y 400, its square begins at 384 and the caption belongs at 366.
    double top = 1e9;
    for (const auto& b : d->beads)
      if (b.shelf) top = std::min(top, b.p.Y - 16);
    EXPECT_EQ(d->shelfCap.Y, top - 18);
  }
}

// The end door the layer draws (every kind but connected) is a door like the others to the
// names: France selected among its neighbours, Belgium's name once lay over France's marker.
TEST(Named, NoNameCoversTheEndDoorTheLayerDraws) {
  auto st = withCountries({"de", "fr", "nl", "it", "es", "be", "at", "gt", "sv", "hn", "ni", "cr", "pa", "ae",
                           "qa", "bh", "us", "xa", "xb", "xc"});
  st.servers->selected = "fr-1";
  // Both kinds make the layer draw the end door itself, which is the condition for its marker to
  // count as an obstacle.
  for (bKind kind : {kKindOff, kKindConnecting}) {
    auto in = inputFor(st, kind, false, 0, true, true);
    sceneSpec s = sceneOf(in);
    auto d = layDoors1Now(in, s);
    ASSERT_TRUE(d);
    // Asserted before the end index is used: without an end door it is -1, and the cast to size_t
    // would turn that into a huge index.
    ASSERT_TRUE(d->endBead) << kind;
    layDoorsNamed(*d, namedFor(*d, 960, 640));
    const doorBead& end = d->beads[size_t(d->end)];
    RectF sq{end.p.X - 16, end.p.Y - 16, 32, 32};
    for (const auto& b : d->beads) {
      // The end door is told apart by address. Doors without a label are skipped, since an empty
      // rectangle covers nothing.
      if (&b == &end || !(b.label.W > 0)) continue;
      bool over = b.label.X < sq.X + sq.W && sq.X < b.label.X + b.label.W && b.label.Y < sq.Y + sq.H &&
                  sq.Y < b.label.Y + b.label.H;
      EXPECT_FALSE(over) << kind << ": " << b.iso << "'s name over " << end.iso;
    }
  }
}

// A shelf that cannot take its doors even without labels stacks them: no arrangement.
TEST(Named, AShelfRefusedTwiceIsNoArrangement) {
  // The area is 200 by 40. Eight doors of 32 px need 256 px side by side, and the height leaves
  // room for one row only, so dropping the labels cannot help.
  mapDoors d;
  d.area = {100, 100, 200, 40};
  for (int i = 0; i < 8; i++) {
    doorBead b;
    // Gives the doors distinct codes, "ax" to "hx".
    b.iso = std::string(1, char('a' + i)) + "x";
    b.name = "A country with a long name";
    b.shelf = true;
    d.beads.push_back(b);
  }
  d.shelfText = "More countries";
  namedIn in;
  in.bounds = {8, 60, 944, 500};
  in.measure = fixedMeasure;
  layDoorsNamed(d, in);
  // The refusal is reported in the doors themselves and not through the return value, which counts
  // passes.
  EXPECT_FALSE(d.spreadOK);
}

// ---- property: random statuses ----

TEST(Named, RandomStatusesKeepLabelsApartAndLeadersOffThem) {
  const auto& all = winart::CodeList();
  // The generator starts from a fixed value, so a failure repeats on the next run. It is shared by
  // all rounds, so a round depends on those before it; to reproduce a late one, run the loop from
  // the start.
  std::mt19937 rng(7);
  for (int seed = 0; seed < 12; seed++) {
    std::vector<std::string> codes;
    // Takes 6 to 15 distinct countries; the last two rounds are back at 6 and 7. The sample keeps
    // the order of the code list, which makes the reversed list further down a truly different
    // order.
    std::sample(all.begin(), all.end(), std::back_inserter(codes), 6 + seed % 10, rng);
    auto st = withCountries(codes);
    // With no selection the end door would be the list's first country.
    st.servers->selected = codes[3] + "-1";
    auto in = inputFor(st, kKindOff, false, 0, false, false);
    sceneSpec s = sceneOf(in);
    auto d = layDoors1Now(in, s);
    ASSERT_TRUE(d);
    namedIn ni = namedFor(*d, 960, 640);
    layDoorsNamed(*d, ni);
    // Shelf names are left out, as the shelf places them by rules of its own.
    std::vector<const doorBead*> labelled;
    for (const auto& b : d->beads)
      if (b.label.W > 0 && !b.shelf) labelled.push_back(&b);
    for (const auto* b : labelled) {
      // The small tolerance absorbs floating-point error in sums such as X + W. Only the left and
      // right bounds are checked.
      EXPECT_GE(b->label.X, ni.bounds.X - 1e-9) << b->iso;
      EXPECT_LE(b->label.X + b->label.W, ni.bounds.X + ni.bounds.W + 1e-9) << b->iso;
      for (const auto& o : d->beads) {
        // The end door is an obstacle only when the layer draws it, as it does for this kind. A
        // name may come close to its own door, and shelf doors are not counted.
        if ((o.end && !d->endBead) || o.shelf || &o == b) continue;
        // Names keep a wider distance here than the marker itself needs: 22 px to each side
        // instead of the 16 used for a door's square.
        RectF sq{o.p.X - 22, o.p.Y - 22, 44, 44};
        bool over = b->label.X < sq.X + sq.W && sq.X < b->label.X + b->label.W && b->label.Y < sq.Y + sq.H &&
                    sq.Y < b->label.Y + b->label.H;
        EXPECT_FALSE(over) << seed << " " << b->iso << " over " << o.iso;
      }
    }
    // The leader is tested at the points leaderSeg returns, each against every map label grown by
    // 1 px.
    for (const auto& b : d->beads) {
      if (!b.leader) continue;
      for (auto p : leaderSeg(b))
        for (const auto* l : labelled)
          EXPECT_FALSE(p.X > l->label.X - 1 && p.X < l->label.X + l->label.W + 1 && p.Y > l->label.Y - 1 &&
                       p.Y < l->label.Y + l->label.H + 1)
              << seed << " leader of " << b.iso << " through " << l->iso;
    }
    // The same countries in another order give the same layer.
    std::vector<std::string> back(codes.rbegin(), codes.rend());
    // The layout must depend on the set of countries and not on the order in which the status
    // lists them. The selection is copied over so that order is the only difference left.
    auto st2 = withCountries(back);
    st2.servers->selected = st.servers->selected;
    auto in2 = inputFor(st2, kKindOff, false, 0, false, false);
    sceneSpec s2 = sceneOf(in2);
    auto d2 = layDoors1Now(in2, s2);
    ASSERT_TRUE(d2);
    layDoorsNamed(*d2, namedFor(*d2, 960, 640));
    // The keys exist only after layerFor. Each layer is given the view of its own scene, and the
    // view is part of the key, so one comparison covers the view together with the doors and their
    // labels.
    layerFor(*d, 960, 640, "en", s.view);
    layerFor(*d2, 960, 640, "en", s2.view);
    EXPECT_EQ(d->key, d2->key) << seed;
  }
}

// ---- bad input ----

TEST(Phase1, BadInputIsLaidOutWithoutFault) {
  // Most rows have no expected layout: they pass when every phase runs to its end, and phase 1 may
  // also answer with no layer. Only the two rows named at the bottom promise a result.
  struct Case {
    std::string name;
    std::function<void(doorIn&)> edit;
  } cases[] = {
      {"every country, two places each",
       [](doorIn& in) {
         in.v.st = withCountries({});
         // Runs through the code list twice, with the index wrapping round. The number i in the id
         // keeps both places of a country distinct.
         for (int i = 0; i < int(2 * winart::CodeList().size()); i++) {
           std::string c = winart::CodeList()[size_t(i) % winart::CodeList().size()];
           in.v.st.servers->locations.push_back({c + "-" + std::to_string(i), c, 1, true});
         }
       }},
      {"non-ASCII codes", [](doorIn& in) { in.v.st = withCountries({"дe", "\xff\xfe", "fr"}); }},
      {"duplicate ids",
       [](doorIn& in) {
         // "de-1" is already the id of the German place, so the location added next gives one id
         // to two countries.
         in.v.st = withCountries({"de", "fr"});
         in.v.st.servers->locations.push_back({"de-1", "nl", 1, true});
       }},
      {"huge names", [](doorIn& in) { in.measure = [](std::string_view, const windowsui::TextStyle&) { return 70000.0; }; }},
      {"0 x 0", [](doorIn& in) { in.W = 0, in.H = 0, in.g = homeGeoFor(0, 0, false); }},
      {"scale 0", [](doorIn& in) { in.scale = 0, in.g.S = 0; }},
  };
  for (const auto& c : cases) {
    auto in = inputFor(withCountries({"de", "fr", "nl", "zz"}), kKindOff, false, 0, false, false);
    // The edit has to come before sceneOf, which copies the width and height into the scene.
    c.edit(in);
    sceneSpec s = sceneOf(in);
    auto d = layDoors1Now(in, s);
    if (d) {
      namedIn ni = namedFor(*d, in.W, in.H);
      // namedFor installs the ordinary measure, so the row's own one is put back; otherwise the
      // huge names would reach phase 1 only.
      ni.measure = in.measure;
      layDoorsNamed(*d, ni);
      layerFor(*d, in.W, in.H, in.v.l, s.view);
    }
    // For a window of 0 x 0 the name bounds become -16 by -136. A layer must still come back,
    // marked as having no valid arrangement.
    if (c.name == "0 x 0") {
      ASSERT_TRUE(d) << c.name;
      EXPECT_FALSE(d->spreadOK) << c.name;
    }
    // A name 70000 px wide fits nowhere within bounds of 944, so the doors stay without a label;
    // the name is not cut to fit.
    if (c.name == "huge names") {
      ASSERT_TRUE(d) << c.name;
      for (const auto& b : d->beads)
        if (!b.shelf) EXPECT_EQ(b.label.W, 0) << b.iso;
    }
  }
}

}  // namespace layer_test
}  // namespace numir::app
