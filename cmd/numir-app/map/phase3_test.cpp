#include "cmd/numir-app/map/phase3.h"

#include <gtest/gtest.h>

#include <cmath>

#include "cmd/numir-app/scene/painter.h"

namespace numir::app {
namespace phase3_test {

textMeasure byteMeasure() {
  return [](std::string_view t, const windowsui::TextStyle&) { return 7.0 * double(t.size()); };
}

doorBead door(std::string iso, std::string name, PointF p) {
  doorBead b;
  b.iso = std::move(iso), b.name = std::move(name), b.real = p, b.p = p;
  return b;
}

phase3In inputs(int W = 1280, int H = 760) {
  phase3In in;
  in.kind = kKindOff, in.W = W, in.H = H, in.lang = "en";
  in.g = homeGeoFor(W, H, false);
  in.measure = byteMeasure();
  in.grid.preciseMs = [] { return 0.0; };
  in.hasFlag = [](const std::string&) { return true; };
  return in;
}

// A named world layer of a few doors well apart.
mapDoors namedLayer() {
  mapDoors d;
  d.world = true;
  d.area = {400, 80, 800, 500};
  d.beads = {door("de", "Germany", {700, 200}), door("fr", "France", {600, 330}), door("es", "Spain", {900, 420})};
  return d;
}

// A grid layer at the region level's step 2.
mapDoors gridLayer() {
  mapDoors d;
  d.lv.europe = true, d.lv.step = 2;
  d.area = {420, 80, 760, 480};
  const char* codes[] = {"de", "fr", "nl", "be", "at", "ch", "it", "pl"};
  for (int i = 0; i < 8; i++) d.beads.push_back(door(codes[i], std::string("Name") + codes[i], {600.0 + 60 * (i % 4), 180.0 + 90 * (i / 4)}));
  d.beads[1].sel = true;
  return d;
}

TEST(Phase3, AMemoHitNeedsTheKeyAndTheDoorCountAndEqualsAColdRun) {
  phase3Memos memo;
  sceneSpec s;
  mapDoors cold = namedLayer(), warm = cold;
  (void)layDoors3Layout(cold, s, inputs(), memo);
  std::string key = memo.doors.key;
  ASSERT_FALSE(key.empty());
  // A marked memo shows whether the second run read it.
  memo.doors.beads[0].label.X += 1000;
  mapDoors hit = warm;
  (void)layDoors3Layout(hit, s, inputs(), memo);
  EXPECT_EQ(hit.beads[0].label.X, cold.beads[0].label.X + 1000);
  // The same key with another number of doors is laid out afresh.
  memo.doors.beads.pop_back();
  mapDoors fresh = warm;
  (void)layDoors3Layout(fresh, s, inputs(), memo);
  EXPECT_EQ(fresh.beads[0].label, cold.beads[0].label);
  // A real hit repeats the cold run exactly.
  mapDoors again = warm;
  (void)layDoors3Layout(again, s, inputs(), memo);
  ASSERT_EQ(again.beads.size(), cold.beads.size());
  for (size_t i = 0; i < cold.beads.size(); i++) {
    EXPECT_EQ(again.beads[i].p, cold.beads[i].p);
    EXPECT_EQ(again.beads[i].label, cold.beads[i].label);
    EXPECT_EQ(again.beads[i].pill, cold.beads[i].pill);
  }
  EXPECT_EQ(again.key, cold.key);
}

TEST(Phase3, TheVerdictHasFourTerms) {
  struct row {
    const char* what;
    bool spread, named, world, far, group, want;
  } rows[] = {
      {"all hold", true, true, true, false, true, true},
      {"spread failed", false, true, true, false, true, false},
      {"a door unnamed", true, false, true, false, true, false},
      {"far at the world level", true, true, true, true, true, false},
      {"far at the region level", true, true, false, true, true, true},
      {"the group bead in the way", true, true, true, false, false, false},
  };
  for (const auto& r : rows) {
    mapDoors d = namedLayer();
    for (auto& b : d.beads) b.label = {b.p.X + 20, b.p.Y - 8, 40, 16};
    d.spreadOK = r.spread;
    d.world = r.world;
    if (!r.named) d.beads[1].label = {};
    if (r.far) d.beads[2].p.X += 151;
    EXPECT_EQ(layDoors3Verdict(d, r.group), r.want) << r.what;
  }
  // 150 px exactly is still near; the end door and the shelf need no label.
  mapDoors d = namedLayer();
  for (auto& b : d.beads) b.label = {1, 1, 1, 1};
  d.beads[0].p.X += 150;
  d.end = 1;
  d.beads[1].label = {};
  d.beads[2].shelf = true, d.beads[2].label = {};
  EXPECT_TRUE(layDoors3Verdict(d, true));
}

TEST(Phase3, GridModeLaysMarkersAndCoversOnlyTheEndLabelAndShelfCaption) {
  phase3Memos memo;
  sceneSpec s;
  s.grid = true;
  mapDoors d = gridLayer();
  (void)layDoors3Layout(d, s, inputs(), memo);
  EXPECT_GT(d.cellH, 0);
  EXPECT_GE(d.step, 2);
  for (const auto& b : d.beads) {
    EXPECT_TRUE(b.covers.empty()) << b.iso;
    EXPECT_GT(b.pill.W, 0) << b.iso;
    EXPECT_GE(b.pill.Y, 60);
    EXPECT_LE(b.pill.Y + b.pill.H, 760 - 48);
  }
  if (d.step == 2) EXPECT_TRUE(d.beads[1].lane);
  // Grid mode keeps the layout in its memos too.
  EXPECT_FALSE(memo.grid.keys.empty());
  EXPECT_FALSE(memo.doors.key.empty());
}

TEST(Phase3, AnOverlaidNoticeHidesTheDoorsUnderIt) {
  phase3Memos memo;
  sceneSpec s;
  s.grid = true;
  mapDoors d = gridLayer();
  phase3In in = inputs();
  in.noticeOverlay = true;
  // Laid out around the folded notice, hidden under the unfolded one.
  in.noticeRect = {0, 0, 700, 760};
  in.noticeFold = {};
  (void)layDoors3Layout(d, s, in, memo);
  int hidden = 0, shown = 0;
  for (const auto& b : d.beads) {
    bool under = b.p.X - 16 < 704;
    if (under) EXPECT_TRUE(b.hidden) << b.iso;
    (b.hidden ? hidden : shown)++;
  }
  EXPECT_GT(hidden, 0);
  EXPECT_GT(shown, 0);
}

TEST(Phase3, AConnectedEndLabelNearTheTopFlipsOnce) {
  for (bool flipped : {false, true}) {
    phase3Memos memo;
    sceneSpec s;
    s.kind = kKindConnected;
    s.main = sceneDoor{"de", "Germany", {700, 40}};
    s.flip = flipped;
    mapDoors d = namedLayer();
    d.beads[0].p = d.beads[0].real = {700, 40};
    d.beads[0].end = true;
    d.end = 0;
    phase3In in = inputs();
    in.kind = kKindConnected;
    (void)layDoors3Layout(d, s, in, memo);
    EXPECT_TRUE(s.flip);
    // The square and the pill below the door, from (718, 54), 45 wide without a chip measure.
    EXPECT_EQ(d.frame, (Rect{684, 24, 763 - 684, 84 - 24}));
  }
}

TEST(Phase3, BadInputsEndInBoundedTime) {
  // Tiny windows, an empty door area, a long no-reply text and many obstacles.
  phase3Memos memo;
  sceneSpec s;
  s.grid = true;
  s.kind = kKindHeld;
  s.noReply = std::string(10000, 'x');
  mapDoors d = gridLayer();
  d.area = {};
  phase3In in = inputs(300, 90);
  for (int i = 0; i < 10000; i++) in.column.push_back({double(i % 100) * 7, double(i / 100) * 5, 3, 3});
  (void)layDoors3Layout(d, s, in, memo);
  for (const auto& b : d.beads) EXPECT_TRUE(std::isfinite(b.p.X) && std::isfinite(b.p.Y)) << b.iso;
}

// The end label's box is where the scene paints it: the connected pill, else the label
// rectangle; none in grid mode or without a main door. The named layout keeps the other
// doors' labels off it.
TEST(Phase3, TheEndLabelBoxIsWhereTheScenePaintsItAndNamesKeepOffIt) {
  auto width = [](std::string_view t) { return 7.0 * double(t.size()); };
  struct Case {
    bKind kind;
    bool grid, main;
  } cases[] = {{kKindOff, false, true},       {kKindConnecting, false, true}, {kKindHeld, false, true},
               {kKindConnected, false, true}, {kKindOff, true, true},         {kKindOff, false, false}};
  for (const auto& c : cases) {
    sceneSpec s;
    s.kind = c.kind, s.grid = c.grid;
    if (c.main) s.main = sceneDoor{"de", "Germany", {700, 200}};
    s.nameW = width, s.chipW = width;
    RectF got = endLabelBox(s), want;
    if (c.main && !c.grid) {
      if (c.kind == kKindConnected) {
        PointF p = pillXY(s);
        want = {p.X, p.Y, 45 + 49, 30};
      } else {
        auto r = labelRect(s);
        ASSERT_TRUE(r) << c.kind;
        want = {double(r->X), double(r->Y), 50, 18};
      }
    }
    EXPECT_EQ(got, want) << c.kind << " grid " << c.grid << " main " << c.main;
  }
  // Czechia right beside the end door: its name goes elsewhere than over Germany's.
  phase3Memos memo;
  sceneSpec s;
  s.kind = kKindOff;
  s.main = sceneDoor{"de", "Germany", {700, 200}};
  s.nameW = width;
  mapDoors d = namedLayer();
  d.beads[0].end = true;
  d.end = 0;
  d.beads.push_back(door("cz", "Czechia", {748, 214}));
  (void)layDoors3Layout(d, s, inputs(), memo);
  RectF end = endLabelBox(s);
  ASSERT_GT(end.W, 0);
  for (const auto& b : d.beads) {
    if (b.end || b.label.W == 0) continue;
    bool meets = b.label.X < end.X + end.W && end.X < b.label.X + b.label.W && b.label.Y < end.Y + end.H &&
                 end.Y < b.label.Y + b.label.H;
    EXPECT_FALSE(meets) << b.iso << " " << keyRect(b.label) << " over " << keyRect(end);
  }
}

// Named layouts around an end door whose neighbours crowd its label, in a roomy area: no two
// labels meet, no other door or label covers the end label, and every door gets its name.
TEST(Phase3, NamedLayoutsKeepLabelsApartAndOffTheEndLabel) {
  auto width = [](std::string_view t) { return 7.0 * double(t.size()); };
  auto meets = [](const RectF& a, const RectF& b) {
    return a.X < b.X + b.W && b.X < a.X + a.W && a.Y < b.Y + b.H && b.Y < a.Y + a.H;
  };
  struct Case {
    const char* name;
    bKind kind;
    bool left, europe;
    std::vector<std::pair<std::string, PointF>> near;  // beside Germany at (700, 260)
  } cases[] = {
      {"off, a neighbour on the label", kKindOff, false, true, {{"cz", {770, 262}}}},
      {"off, neighbours along the label", kKindOff, false, true, {{"cz", {742, 268}}, {"pl", {800, 256}}}},
      {"off, a neighbour above the label", kKindOff, false, true, {{"cz", {730, 246}}, {"lu", {690, 230}}}},
      {"off, the label on the left", kKindOff, true, true, {{"fr", {640, 262}}, {"be", {660, 238}}}},
      {"connecting", kKindConnecting, false, true, {{"cz", {760, 262}}, {"at", {730, 300}}}},
      {"connected, a neighbour on the pill", kKindConnected, false, false, {{"cz", {760, 226}}}},
      {"held, world", kKindHeld, false, false, {{"cz", {760, 262}}, {"pl", {820, 250}}}},
  };
  for (const auto& c : cases) {
    phase3Memos memo;
    sceneSpec s;
    s.kind = c.kind;
    s.main = sceneDoor{"de", "Germany", {700, 260}};
    s.main->left = c.left;
    s.endBead = c.kind != kKindConnected;
    s.nameW = width, s.chipW = width;
    mapDoors d;
    d.world = !c.europe;
    d.lv.europe = c.europe, d.lv.step = c.europe ? 1 : 0;
    d.area = {400, 80, 800, 500};
    d.beads = {door("de", "Germany", {700, 260}), door("es", "Spain", {520, 480})};
    for (const auto& [iso, p] : c.near) d.beads.push_back(door(iso, "Name" + iso, p));
    d.beads[0].end = true;
    d.end = 0;
    d.endBead = s.endBead;
    phase3In in = inputs();
    in.kind = c.kind;
    (void)layDoors3Layout(d, s, in, memo);
    RectF end = endLabelBox(s);
    ASSERT_GT(end.W, 0) << c.name;
    EXPECT_TRUE(allNamed(d)) << c.name;
    for (size_t i = 0; i < d.beads.size(); i++) {
      const doorBead& b = d.beads[i];
      if (b.end) continue;
      RectF sq{b.p.X - 16, b.p.Y - 16, 32, 32};
      EXPECT_FALSE(meets(sq, end)) << c.name << ": " << b.iso << "'s door over the end label";
      if (b.label.W == 0) continue;
      EXPECT_FALSE(meets(b.label, end)) << c.name << ": " << b.iso << " " << keyRect(b.label) << " over "
                                        << keyRect(end);
      for (size_t j = i + 1; j < d.beads.size(); j++)
        if (d.beads[j].label.W > 0)
          EXPECT_FALSE(meets(b.label, d.beads[j].label)) << c.name << ": " << b.iso << " and " << d.beads[j].iso;
    }
  }
}

}  // namespace phase3_test
}  // namespace numir::app
