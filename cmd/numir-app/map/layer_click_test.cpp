// The door layer's areas and clicks, the level switch's clicks and fade, and the layer's
// painting, over a recording host.
#include <gtest/gtest.h>

#include "cmd/numir-app/core/shell_testing.h"
#include "cmd/numir-app/draw/kit.h"
#include "cmd/numir-app/map/layer.h"
#include "cmd/numir-app/scene/map_testing.h"
#include "internal/windowsui/canvas.h"
#include "internal/windowsui/theme.h"

namespace numir::app {
namespace layer_click_test {

using map_testing::fixedMeasure;
using map_testing::withCountries;

using shell_testing::plain;

// The app as the door layer sees it: one page of areas and one scene, rebuilt on request.
struct Host {
  base::ManualClock clock;
  view v;
  std::vector<std::string> calls;
  std::vector<windowsui::AreaPtr> areas;
  scenePtr scene;
  bool reduce = false;
  std::optional<Rect> notice;
  // Held as a bare address and only ever compared, so it does not keep an area alive; a rebuild
  // replaces the areas, and focusArea has to point it at a new one.
  const windowsui::Area* focused = nullptr;
  // Made in the constructor's body, because build() reads the level from it. The hooks it receives
  // capture this, so a Host has to stay at the address where it was constructed.
  std::unique_ptr<doorLayers> layers;
  bKind kind = kKindOff;
  // The page: phase 1 and the areas, as the home page makes them.
  void build() {
    doorIn in;
    in.kind = kind;
    in.W = 960, in.H = 640;
    // Only the exact string "world" gives the world level, with step 0 and the group bead; any
    // other level string lays out Europe at step 1. The switch is asked for in both cases.
    bool world = layers->mapLevel() == "world";
    in.europe = !world, in.step = world ? 0 : 1, in.group = world, in.sw = true;
    in.v = v;
    in.g = homeGeoFor(960, 640, false);
    in.measure = fixedMeasure;
    auto s = std::make_shared<sceneSpec>();
    s->o = {189, 400};
    // The memo lives in layers and outlasts each page, so repeated builds go through the same
    // phase-1 memo, as they do in the app.
    auto d = layDoors1(layers->memo(), in, *s, false);
    scene = s;
    areas.clear();  // the old page goes
    // Without a layer the page simply ends up with no areas, since the old ones are already
    // cleared.
    if (d) {
      layerFor(*d, 960, 640, v.l, s->view);
      areas = layers->doorAreas(d, kind, 960, 640, v);
    }
  }
  doorHost hooks() {
    doorHost h;
    h.snap = [this] { return v; };
    h.reduceMotion = [this] { return reduce; };
    h.noticeOverlay = [this] { return notice; };
    // The null check matters: focused starts as null, and an absent area must not count as having
    // the focus.
    h.hasFocus = [this](const windowsui::Area* a) { return a && a == focused; };
    h.focusArea = [this](const windowsui::AreaPtr& a) {
      focused = a.get();
      calls.push_back("focus " + plain(a->Name));
    };
    h.areas = [this] { return areas; };
    h.scene = [this] { return scene; };
    // The call is recorded before the build, so anything the new page triggers comes later in the
    // list. selectPlace also rebuilds but records no "rebuild", which is why the expected lists
    // for door clicks don't contain one.
    h.refreshLayout = [this] {
      calls.push_back("rebuild");
      build();
    };
    // Records the level that doorLayers holds at the moment of saving, so "save world" also proves
    // that the level was changed before the save and not after it.
    h.savePrefs = [this] { calls.push_back("save " + layers->mapLevel()); };
    h.selectPlace = [this](const std::string& id) {
      calls.push_back("server-select " + id);
      // The snapshot has to change before the build, so that the new layer is laid out with the
      // new selection.
      v.st.servers->selected = id;
      build();
    };
    h.verb = [this](std::string_view op, std::string_view reason) {
      calls.push_back(std::string(op) + " " + std::string(reason));
    };
    h.powerAction = [this] { calls.push_back("power"); };
    h.startPulseAt = [this](PointF, const std::string& iso) { calls.push_back("pulse " + iso); };
    h.pulseFollow = [this] { calls.push_back("follow"); };
    h.clearRoutePick = [] {};
    h.userStartedConnect = [this] { calls.push_back("user start"); };
    h.measure = fixedMeasure;
    return h;
  }
  // The snapshot, the layers and the level must all be in place before build() reads them. The
  // first page is built as kKindOff; a test that needs another kind sets it and builds again.
  explicit Host(windowsipc::Status st, std::string level = "europe") {
    v.st = std::move(st);
    v.l = "en";
    v.reachable = true;
    layers = std::make_unique<doorLayers>(hooks(), clock);
    layers->setMapLevel(std::move(level));
    build();
  }
  // Returns an owning pointer, or null when no door has this code. A caller that wants to see the
  // area die in a rebuild must first release its copy.
  windowsui::AreaPtr doorArea(const std::string& iso) {
    for (const auto& b : scene->layer->beads)
      if (b.iso == iso) return b.area;
    return nullptr;
  }
};

TEST(DoorClick, ThePlanFollowsTheKindAndTheSelection) {
  struct Case {
    bKind kind;
    std::string code;
    int plan;
    bool starts;
  } cases[] = {
      {kKindOff, "de", 0, false},       // the selected country
      {kKindOff, "fr", 2, true},        {kKindHeld, "fr", 2, true},      {kKindConnecting, "fr", 1, true},
      {kKindConnected, "fr", 1, true},  {kKindConnected, "nl", 1, false},  // the live one
      {kKindConnected, "", 1, false},   {kKindNoService, "fr", 1, true},
  };
  auto st = withCountries({"de", "fr", "nl"});
  st.servers->selected = "de-1";
  // The live place is in capitals while the case table asks for "nl", so the plan has to match
  // country codes without regard to case. That row expects plan 1 with no start: the live country
  // is selected, but no connection begins.
  st.servers->live = windowsipc::ServerPlace{"NL", 1};
  for (const auto& c : cases) {
    auto p = doorPlan(c.kind, c.code, st);
    EXPECT_EQ(p.plan, c.plan) << c.kind << c.code;
    EXPECT_EQ(p.starts, c.plan != 0 && c.starts) << c.kind << c.code;
    EXPECT_EQ(p.pulse, c.plan != 0) << c.kind << c.code;
  }
}

TEST(DoorClick, AClickSelectsAndConnectsByKind) {
  // The lists are compared whole, so order counts: the pulse comes before the selection that
  // rebuilds the page, and any connecting step comes last. Held connects through the verb with a
  // reason, off goes through the power action, and connected stops after the pulse follows.
  struct Case {
    bKind kind;
    std::vector<std::string> want;
  } cases[] = {
      {kKindHeld,
       {"pulse fr", "user start", "server-select fr-1", "follow", "connect пользователь выбрал страну на карте"}},
      {kKindOff, {"pulse fr", "user start", "server-select fr-1", "follow", "power"}},
      {kKindConnected, {"pulse fr", "user start", "server-select fr-1", "follow"}},
  };
  for (const auto& c : cases) {
    auto st = withCountries({"de", "fr", "nl"});
    st.servers->selected = "de-1";
    st.servers->live = windowsipc::ServerPlace{"nl", 1};
    st.servers->trying = windowsipc::ServerPlace{"nl", 1};
    Host h(st);
    h.kind = c.kind;
    // The constructor has already laid out a page for kKindOff, and its areas were made for that
    // kind; this build replaces them.
    h.build();
    auto a = h.doorArea("fr");
    ASSERT_TRUE(a && a->Click) << c.kind;
    windowsui::Area* raw = a.get();
    // Dropping this reference is the point of the raw pointer: kept, it would hold the area alive
    // through the rebuild and hide a handler that uses its own captures after they are gone.
    a.reset();
    // Only the page and its layer hold the area now; the click's rebuild drops them.
    raw->Click();
    EXPECT_EQ(h.calls, c.want) << c.kind;
    // The selected door does nothing.
    h.calls.clear();
    // The click above made fr-1 the selected place, so the plan for this door is now 0. Walking
    // the current scene's beads while clicking relies on that, as a rebuild would replace the list
    // under the loop.
    for (const auto& b : h.scene->layer->beads)
      if (b.iso == "fr") h.layers->doorClick(c.kind, b);
    EXPECT_TRUE(h.calls.empty()) << c.kind;
  }
}

TEST(DoorAreas, TheOrderIsTheTabOrder) {
  auto st = withCountries({"de", "fr", "nl", "it", "us", "zz", "yy"});
  Host h(st, "europe");
  const auto& d = *h.scene->layer;
  // Doors by (x, y), then the shelf by x, the switch, the tip.
  std::vector<const windowsui::Area*> doors, shelf;
  std::vector<std::pair<PointF, const windowsui::Area*>> want;
  for (const auto& b : d.beads)
    if (b.area && !b.shelf) want.push_back({b.p, b.area.get()});
  // Sorted by X, with Y only breaking ties; the sort is stable, so doors at the same point keep
  // their bead order.
  std::stable_sort(want.begin(), want.end(), [](const auto& x, const auto& y) {
    return x.first.X != y.first.X ? x.first.X < y.first.X : x.first.Y < y.first.Y;
  });
  std::vector<const windowsui::Area*> got;
  for (const auto& a : h.areas) got.push_back(a.get());
  // Stops the test here if areas are missing, because the code below indexes got by door and
  // computes n - 3 in an unsigned type.
  ASSERT_GE(got.size(), want.size() + 3);
  for (size_t i = 0; i < want.size(); i++) EXPECT_EQ(got[i], want[i].second) << i;
  size_t n = got.size();
  std::vector<int> shelfX;
  // What lies between the map doors and the last three areas is the shelf. With five map doors
  // there are ten areas, and the loop reads indexes 5 and 6.
  for (size_t i = want.size(); i < n - 3; i++) shelfX.push_back(got[i]->rect.X);
  EXPECT_TRUE(std::is_sorted(shelfX.begin(), shelfX.end()));
  EXPECT_EQ(shelfX.size(), 2u);
  EXPECT_EQ(got[n - 3], d.swA[0].get());
  EXPECT_EQ(got[n - 2], d.swA[1].get());
  EXPECT_EQ(got[n - 1], d.tip.get());
  EXPECT_TRUE(d.tip->Pinned);
  EXPECT_EQ(d.tip->rect, (Rect{0, 0, 960, 640 - 44}));
  EXPECT_FALSE(d.tip->Click);
  // The door's own area is the 32 px square around its rounded point.
  for (const auto& b : d.beads)
    if (b.area && !b.end) EXPECT_EQ(b.area->rect, squareI(b.p.X, b.p.Y)) << b.iso;
  EXPECT_EQ(plain(d.swA[0]->Name), "Zoom in on Europe, shown");
  // The count covers all seven given countries, including the two on the shelf.
  EXPECT_EQ(plain(d.swA[1]->Name), "Show the world, 7 countries");
}

TEST(Switch, ASegmentUnderTheNoticeIsPaintedButNotClicked) {
  auto st = withCountries({"de", "fr", "nl", "it", "us"});
  Host h(st, "europe");
  // Copied by value, because the build below replaces the layer it comes from.
  RectF seg = h.scene->layer->sw[1];
  // A 10 by 10 box just inside the segment's corner: a partial overlap is enough to take the click
  // away.
  h.notice = Rect{int(seg.X) + 4, int(seg.Y) + 4, 10, 10};
  h.build();
  const auto& d = *h.scene->layer;
  EXPECT_TRUE(d.swA[0]);
  EXPECT_FALSE(d.swA[1]);
  const windowsui::Area* covered = nullptr;
  // The layer's own pointer for this segment is null, so the painted area is found by its corner,
  // the segment's origin rounded down.
  for (const auto& a : h.areas)
    if (a->rect.X == int(std::floor(seg.X)) && a->rect.Y == int(std::floor(seg.Y))) covered = a.get();
  ASSERT_TRUE(covered);
  EXPECT_FALSE(covered->Click);
  EXPECT_TRUE(covered->Name.empty());
  windowsui::RecordingCanvas c;
  covered->Paint(c, false, false);
  EXPECT_NE(plain(c.Text()).find("World · 5"), std::string::npos) << c.Text();
}

TEST(Switch, ClicksWriteTheLevelOnlyWhenItChanges) {
  auto st = withCountries({"de", "fr", "nl", "it", "us"});
  Host h(st, "europe");
  // The shown segment: nothing at all.
  h.scene->layer->swA[0]->Click();
  EXPECT_TRUE(h.calls.empty());
  // The world segment, with the focus: saved, rebuilt, and the focus stays on the segment.
  h.focused = h.scene->layer->swA[1].get();
  windowsui::Area* raw = h.scene->layer->swA[1].get();
  raw->Click();
  EXPECT_EQ(h.layers->mapLevel(), "world");
  // Exactly save, rebuild, focus: the segment's new area exists only after the rebuild, so the
  // focus can't move earlier.
  ASSERT_EQ(h.calls.size(), 3u);
  EXPECT_EQ(h.calls[0], "save world");
  EXPECT_EQ(h.calls[1], "rebuild");
  EXPECT_EQ(h.calls[2].rfind("focus Show the world", 0), 0u) << h.calls[2];
  EXPECT_TRUE(h.scene->layer->lv.group);
  // The group bead, with the focus: the region level and its first door.
  h.calls.clear();
  ASSERT_TRUE(h.scene->layer->groupA);
  h.focused = h.scene->layer->groupA.get();
  h.scene->layer->groupA->Click();
  EXPECT_EQ(h.layers->mapLevel(), "europe");
  ASSERT_EQ(h.calls.size(), 3u);
  EXPECT_EQ(h.calls[1], "rebuild");
  // The outer loop follows the page's order, so this finds the first door in tab order and not the
  // first in the bead list.
  const windowsui::Area* first = nullptr;
  for (const auto& a : h.areas)
    for (const auto& b : h.scene->layer->beads)
      if (!first && b.area == a) first = a.get();
  EXPECT_EQ(h.focused, first);
  EXPECT_TRUE(h.layers->mapFocused());
}

TEST(Switch, TheFadeRunsOnTheMonotonicClock) {
  auto st = withCountries({"de", "fr", "nl", "it", "us"});
  Host h(st, "europe");
  h.layers->switchLevel(true);
  auto [from, t] = h.layers->levelFadeNow();
  EXPECT_TRUE(from);
  EXPECT_EQ(t, 0);
  // The wall clock set back an hour does not hold the fade.
  h.clock.SetWall(h.clock.Now().Add(-base::Hour));
  h.clock.Advance(125 * base::Millisecond);
  auto [mid, tm] = h.layers->levelFadeNow();
  EXPECT_TRUE(mid);
  // Halfway through a 250 ms fade the linear progress is 0.5, and a cubic ease-out gives 1 - 0.5^3
  // = 0.875.
  EXPECT_DOUBLE_EQ(tm, 1 - 0.125);
  h.clock.Advance(125 * base::Millisecond);
  auto [gone, tg] = h.layers->levelFadeNow();
  EXPECT_FALSE(gone);
  EXPECT_EQ(tg, 1);
  // The end of the fade leaves a repaint request, which stays set until clearLevelRepaint().
  EXPECT_TRUE(h.layers->levelRepaint());
  // Reduced motion: no fade at all.
  h.reduce = true;
  h.layers->switchLevel(false);
  EXPECT_FALSE(h.layers->levelFrom());
  EXPECT_FALSE(h.layers->levelFadeNow().first);
}

// The scene being faded out paints its own layer after two rebuilds replaced the page's.
TEST(Switch, AFadedSceneStillPaintsItsLayer) {
  auto st = withCountries({"de", "fr", "nl", "it", "us"});
  Host h(st, "europe");
  // Taken before the switch, to show at the end that later layouts did not write into the old
  // layer.
  std::string key = h.scene->layer->keyLight;
  h.layers->switchLevel(true);
  h.build();
  h.v.st.servers->selected = "fr-1";
  h.build();
  // The clock has not moved since the switch, so the fade is still at its start and must hand back
  // the old scene.
  auto [from, t] = h.layers->levelFadeNow();
  ASSERT_TRUE(from && from->layer);
  EXPECT_NE(from->layer, h.scene->layer);
  windowsui::RecordingCanvas c;
  windowsui::SetThemeMode("light");
  paintDoorLayer(c, *from);
  // Its doors: a disc of 11.75 each.
  size_t discs = 0;
  // The spaces around the number keep a longer one such as 111.75 from matching; each matching
  // call adds one.
  for (const auto& line : c.Calls()) discs += line.find(" 11.75 ") != std::string::npos;
  EXPECT_EQ(discs, from->layer->beads.size()) << c.Text();
  EXPECT_EQ(from->layer->keyLight, key);
}

TEST(Paint, TheThemePicksItsKeyWithoutALayout) {
  auto st = withCountries({"de", "fr", "nl", "it", "us"});
  st.servers->selected = "fr-1";
  Host h(st, "europe");
  // Holding the pointer lets the end of the test check that painting kept the very same layer, not
  // an equal copy.
  auto layer = h.scene->layer;
  std::string before = layer->key;
  for (bool dark : {false, true}) {
    windowsui::SetThemeMode(dark ? "dark" : "light");
    windowsui::RecordingCanvas c;
    paintDoorLayer(c, *h.scene);
    std::string text = c.Text();
    // The selected door's tick, and the theme's own accent.
    EXPECT_NE(text.find("6.75"), std::string::npos) << text;
    // tok() is read after the mode is set, so the expected accent changes with each pass of the
    // loop.
    EXPECT_NE(text.find(windowsui::Hex(tok().accent)), std::string::npos) << text;
  }
  // The theme mode is global, so it is put back to light for whatever runs next.
  windowsui::SetThemeMode("light");
  EXPECT_EQ(layer->key, before);
  EXPECT_EQ(h.scene->layer, layer);
  EXPECT_EQ(layer->keyDark.substr(0, before.size()), before);
  // A clip that misses every part paints nothing.
  h.scene->clip = Rect{0, 0, 2, 2};
  windowsui::RecordingCanvas none;
  paintDoorLayer(none, *h.scene);
  EXPECT_TRUE(none.Calls().empty()) << none.Text();
}

}  // namespace layer_click_test
}  // namespace numir::app
