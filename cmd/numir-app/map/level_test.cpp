#include "cmd/numir-app/map/level.h"
#include "cmd/numir-app/scene/map_testing.h"

#include <gtest/gtest.h>

#include <cmath>

namespace numir::app {
namespace level_test {

using map_testing::withCountries;

const std::vector<std::string> kEurope = {"de", "fr", "nl", "be", "at", "ch", "it", "es", "pl", "cz", "se"};

// Trials without a layer definition: each trial is a distinct address, never read.
struct Trials {
  std::vector<std::string> calls;
  std::vector<bool> ok;  // per call; missing: acceptable
  int none_at = -1;      // this call returns no layer
  int widened_at = -1;   // this call's layer was widened
  std::vector<std::shared_ptr<int>> held;
  std::shared_ptr<mapDoors> widened_layer;
  levelTrial fn() {
    return [this](bKind k, bool eu, int step, bool group, bool sw) -> std::pair<std::shared_ptr<mapDoors>, bool> {
      size_t i = calls.size();
      calls.push_back(std::to_string(k) + (eu ? "E" : "W") + std::to_string(step) + (group ? "g" : "") + (sw ? "s" : ""));
      if (int(i) == none_at) return {nullptr, true};
      held.push_back(std::make_shared<int>(0));
      std::shared_ptr<mapDoors> layer(held.back(), reinterpret_cast<mapDoors*>(held.back().get()));
      if (int(i) == widened_at) widened_layer = layer;
      return {layer, i < ok.size() ? bool(ok[i]) : true};
    };
  }
  widenedFn widened() {
    return [this](const std::shared_ptr<mapDoors>& l) { return l && l == widened_layer; };
  }
};

TEST(Levels, TheDecisionIsKeptUnderItsKey) {
  base::ManualClock clock;
  mapMemo memo;
  view v;
  v.st = withCountries({"nl", "de", "fi"});
  v.l = "en";
  Trials t;
  int firsts = 0;
  auto first = [&] { return ++firsts, false; };
  auto d = mapViewFor(memo, clock, 1280, 800, first, t.fn(), t.widened(), 1.25, v);
  EXPECT_FALSE(d.europe);
  ASSERT_TRUE(memo.view);
  EXPECT_EQ(memo.view->key, "[de fi nl]|1280x800|1.2500|en");
  EXPECT_EQ(t.calls, (std::vector<std::string>{"1W0", "2W0", "3W0", "0W0"}));
  // Another live place, kind or unavailable country: the same key, no work.
  v.st.servers->live = windowsipc::ServerPlace{"de", 1};
  v.st.servers->locations.push_back({"se-1", "se", 1, false});
  (void)mapViewFor(memo, clock, 1280, 800, first, t.fn(), t.widened(), 1.25, v);
  EXPECT_EQ(firsts, 1);
  EXPECT_EQ(t.calls.size(), 4u);
  (void)mapViewFor(memo, clock, 1280, 801, first, t.fn(), t.widened(), 1.25, v);
  EXPECT_EQ(firsts, 2);
}

TEST(Levels, RegionCountAndTheGroupChooseTheRegionLevel) {
  base::ManualClock clock;
  struct Case {
    const char* name;
    int countries;
    bool first;
    std::vector<bool> ok;
    int none_at;
    bool europe, both;
    size_t trials;
  };
  const Case cases[] = {
      {"eleven of one region", 11, false, {}, -1, true, true, 4},
      {"ten are not enough", 10, false, {}, -1, false, false, 4},
      {"the first test says so", 3, true, {}, -1, true, true, 4},
      {"a failing group trial", 3, true, {true, false}, -1, true, false, 2},
      {"no layer ends the loop as both", 3, true, {}, 1, true, true, 2},
      {"one country is no group", 1, true, {}, -1, true, false, 0},
  };
  for (const auto& c : cases) {
    mapMemo memo;
    view v;
    v.st = withCountries(std::vector<std::string>(kEurope.begin(), kEurope.begin() + c.countries));
    Trials t;
    t.ok = c.ok;
    t.none_at = c.none_at;
    auto d = mapViewFor(memo, clock, 1280, 800, [&] { return c.first; }, t.fn(), t.widened(), 1, v);
    EXPECT_EQ(d.europe, c.europe) << c.name;
    EXPECT_EQ(d.both, c.both) << c.name;
    EXPECT_EQ(t.calls.size(), c.trials) << c.name;
    if (c.europe) {
      EXPECT_EQ(d.step, 2) << c.name;
      for (const auto& call : t.calls) EXPECT_EQ(call.substr(1), "W0gs") << c.name;
    }
  }
  EXPECT_EQ(regionCount(withCountries(kEurope)), 11);
  EXPECT_EQ(regionCount(withCountries({"zz", "qq"})), 0);
}

TEST(Levels, AFailingWorldTrialWidensToStepOneOnlyWhenWidened) {
  base::ManualClock clock;
  struct Case {
    std::vector<bool> ok;
    int widened_at;
    bool europe;
    int step;
  };
  const Case cases[] = {
      {{false}, 0, true, 1},               // the failing one itself was widened
      {{false}, -1, false, 0},             // not widened: the world level stays
      {{true, true, false}, 1, true, 1},   // an earlier layer was widened
      {{true, false}, 3, false, 0},        // widened only after the failure: never tried
      // The region level's own layout fails (its first trial, after the failing world one):
      // the grid's region level instead.
      {{false, false}, 0, true, 2},
      {{false, true, true, false}, 0, true, 2},
  };
  for (const auto& c : cases) {
    mapMemo memo;
    view v;
    v.st = withCountries({"de", "us", "jp"});
    Trials t;
    t.ok = c.ok;
    t.widened_at = c.widened_at;
    auto d = mapViewFor(memo, clock, 1000, 700, [] { return false; }, t.fn(), t.widened(), 1, v);
    EXPECT_EQ(d.europe, c.europe) << c.widened_at;
    EXPECT_EQ(d.step, c.step) << c.widened_at;
    EXPECT_FALSE(d.both);
  }
}

TEST(Levels, AreasViewsAndProjection) {
  EXPECT_EQ(kCos48, 0.6691306063588582);
  homeGeo g;
  g.S = 1, g.MX = 40, g.MY = 60, g.X = 40, g.rowW = 600, g.rowY = 70;
  RectF a = doorArea(960, g);
  EXPECT_EQ(a.H, 0);  // the card row starts above top + 16
  EXPECT_EQ(a.X, 40);
  EXPECT_EQ(edgeBox({0, 0, 40, 40}), (RectF{26, 26, 0, 0}));
  std::vector<bCountry> none;
  winart::View v = coreView(none, {0, 0, 500, 400}, 0, g);
  EXPECT_EQ(v.lon0, -13);
  EXPECT_EQ(v.lat0, 62.5);
  EXPECT_EQ(v.k, 16);
  std::vector<bCountry> de = {{"de", "de-1", true}};
  homeGeo zero = g;
  zero.S = 0;
  EXPECT_EQ(coreView(de, {0, 0, 500, 400}, 0, zero).k, 16);
  EXPECT_EQ(coreView(de, {0, 0, 500, 400}, 0, zero).lon0, -13);
  // One country sits at the edge box's centre under the core view.
  RectF area{24, 72, 500, 400};
  winart::View one = coreView(de, area, 0, g);
  auto [k, p] = winart::PointOf("de");
  ASSERT_NE(k, 0);
  auto [x, y] = one.Project(p);
  RectF e = edgeBox(area);
  EXPECT_NEAR(g.S * x + g.MX, e.X + e.W / 2, 1e-9);
  EXPECT_NEAR(g.S * y + g.MY, e.Y + e.H / 2, 1e-9);
  EXPECT_FALSE(regionView(de, nullptr, area, 0, g).first);  // already inside
  // A door area of 56 px or less gives FitBox no room: its fallback keeps K positive.
  std::vector<bCountry> spread = {{"de", "", true}, {"es", "", true}, {"se", "", true}, {"it", "", true}};
  for (double side : {56.0, 40.0, 0.0}) {
    auto [fitted, rv] = regionView(spread, nullptr, {24, 72, side, side}, 0, g);
    EXPECT_GT(rv.k, 0) << side;
    EXPECT_TRUE(std::isfinite(rv.lon0) && std::isfinite(rv.lat0)) << side;
  }
}

TEST(Levels, EdgeMarkers) {
  RectF area{0, 0, 452, 352};  // edge box 26, 26, 400, 300: centre (226, 176)
  std::vector<PointF> right = {{900, 176}, {900, 176}};
  auto m = edgeMarkersOn(right, {}, false, area, {});
  EXPECT_EQ(m.pos[0], (PointF{426, 176}));
  EXPECT_EQ(m.pos[1], (PointF{426, 210}));
  EXPECT_EQ(m.axis[0], 1);
  std::vector<PointF> bottom = {{200, 900}, {200, 900}};
  std::vector<double> names = {60, 10};
  auto b = edgeMarkersOn(bottom, names, false, area, {});
  EXPECT_EQ(b.pos[0], (PointF{200, 326}));
  EXPECT_EQ(b.pos[1], (PointF{260 + 50, 326}));
  EXPECT_EQ(b.axis[1], 2);
  // In grid mode everything goes left or right.
  auto gm = edgeMarkersOn(bottom, names, true, area, {});
  for (auto q : gm.pos) EXPECT_TRUE(q.X == 26 || q.X == 426);
  // The centre itself: direction (1, 0), the right side.
  std::vector<PointF> centre = {{226, 176}};
  auto c = edgeMarkersOn(centre, {}, false, area, {});
  EXPECT_EQ(c.dir[0], (PointF{1, 0}));
  EXPECT_EQ(c.pos[0].X, 426);
  // A switch on the right side caps the markers above it; no lower clamp below the box's top.
  std::vector<PointF> many = {{900, 176}, {900, 176}, {900, 176}};
  auto s = edgeMarkersOn(many, {}, false, area, {420, 100, 60, 30});
  EXPECT_EQ(s.pos[2].Y, 100 - 16);
  EXPECT_EQ(s.pos[1].Y, 100 - 16 - 34);
  EXPECT_EQ(s.pos[0].Y, 100 - 16 - 68);
  EXPECT_LT(s.pos[0].Y, 26);
}

TEST(Levels, EndFrameAndTheNoResponseBox) {
  EXPECT_FALSE(endFrame(nullptr).second);
  sceneSpec s;
  EXPECT_FALSE(endFrame(&s).second);
  // The frame holds the door's square and its label where the scene paints it: the label
  // rectangle 13 px right of the door and 9 px above its centre (below it when flipped), the
  // connected kind's pill 18 px right and 42 px above (14 px below).
  s.main = sceneDoor{"de", "Germany", {100.4, 200.6}};
  s.nameW = [](std::string_view) { return 50.2; };
  s.chipW = [](std::string_view) { return 40.0; };
  struct {
    const char* name;
    bKind kind;
    bool flip, grid;
    windowsui::Rect want;
  } cases[] = {
      // The label at (113, 191), 1 + ceil(50.2) wide and 18 high, to (165, 209).
      {"off", kKindOff, false, false, {84, 185, 165 - 84, 217 - 185}},
      {"held, flipped", kKindHeld, true, false, {84, 185, 165 - 84, 228 - 185}},
      // The pill at (118.4, 158.6), 45 + 40 wide and 30 high.
      {"connected", kKindConnected, false, false, {84, 158, 204 - 84, 217 - 158}},
      {"connected, flipped", kKindConnected, true, false, {84, 185, 204 - 84, 245 - 185}},
      {"grid", kKindOff, false, true, {84, 185, 32, 32}},
      {"update", kKindUpdate, false, false, {84, 185, 32, 32}},
  };
  for (const auto& c : cases) {
    s.kind = c.kind, s.flip = c.flip, s.grid = c.grid;
    EXPECT_EQ(endFrame(&s).first, c.want) << c.name;
  }
  s.flip = s.grid = false;

  s.kind = kKindHeld;
  s.o = {0, 0};
  s.noReply = "";
  EXPECT_FALSE(noReplyBox(&s).first);
  s.noReply = "no response";
  s.main->p = {100, 100};
  auto [ok, r] = noReplyBox(&s);
  ASSERT_TRUE(ok);
  // Control point (78, 4); B = 0.3648 * c + 0.5776 * p.
  EXPECT_NEAR(r.X, 0.3648 * 78 + 57.76 + 14, 1e-9);
  EXPECT_NEAR(r.Y, 0.3648 * 4 + 57.76 - 9, 1e-9);
  EXPECT_EQ(r.W, 220);
  s.kind = kKindOff;
  EXPECT_FALSE(noReplyBox(&s).first);
}

TEST(Levels, TheHomePagePartsReadTheStatus) {
  base::ManualClock clock;
  mapMemo memo;
  homeParts h;
  mapHomeParts(h, memo, clock, nullptr, [] { return 1.5; });
  view v;
  v.st = withCountries({"DE", "fi"});
  v.st.servers->locations.push_back({"nl-1", "NL", 1, false});
  v.st.servers->selected = "fi-1";
  v.l = "ru";
  EXPECT_EQ(h.selectedCountry(v), "fi");
  EXPECT_EQ(h.sceneCountry(kKindOff, v), "fi");
  EXPECT_EQ(h.countries(v), (std::vector<std::string>{"de", "fi", "nl"}));
  EXPECT_TRUE(h.anyAvailable(v));
  Trials t;
  (void)h.mapViewFor(800, 600, [] { return false; }, t.fn(), v);
  ASSERT_TRUE(memo.view);
  EXPECT_EQ(memo.view->key, "[de fi]|800x600|1.5000|ru");
}

}  // namespace level_test
}  // namespace numir::app
