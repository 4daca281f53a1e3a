#include "cmd/numir-app/b_doors_layer3.h"

#include <gtest/gtest.h>

#include <cmath>

#include "cmd/numir-app/b_scene.h"

namespace numir::app {
namespace b_doors_layer3_test {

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
    EXPECT_EQ(d.frame, (Rect{684, 24, 32, 32}));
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

}  // namespace b_doors_layer3_test
}  // namespace numir::app
