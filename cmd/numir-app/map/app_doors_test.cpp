// The door layer inside the real app over the recording shell, wired as the program wires it:
// the laid-out doors and their areas, a door's click by kind, and the level switch.
#include <gtest/gtest.h>

#include <algorithm>

#include "cmd/numir-app/core/app.h"
#include "cmd/numir-app/core/prefs.h"
#include "cmd/numir-app/core/shell_testing.h"
#include "cmd/numir-app/map/layer.h"
#include "cmd/numir-app/map/level.h"
#include "cmd/numir-app/map/phase3.h"
#include "cmd/numir-app/scene/painter.h"
#include "internal/base/os.h"
#include "internal/base/testing.h"
#include "internal/windowsui/recording.h"

namespace numir::app {

namespace app_doors_test {

using shell_testing::plain;
using shell_testing::RecordingShell;
using shell_testing::Session;
using windowsipc::Request;
using windowsipc::Response;
using windowsipc::Status;

Status withCountries(std::string phase, const std::vector<std::string>& codes) {
  Status st;
  st.phase = std::move(phase);
  st.servers.emplace();
  for (const auto& c : codes) st.servers->locations.push_back({c + "-1", c, 1, true});
  return st;
}

// The program's app: the service answers with the status, takes a location choice into it,
// and records every request.
class AppDoors : public shell_testing::appSuite {
 protected:
  AppDoors() : appSuite("numir-appdoors-*") {}
  App& Start(Status st) {
    {
      // Each start is a new session of its own.
      std::lock_guard lock(session_.mu);
      session_.locks.clear();
      session_.windows.clear();
    }
    status_ = std::move(st);
    app_ = std::make_unique<App>(shell_, clock_, [this](const base::Context&, const Request& req) {
      if (req.op != "status") sent_.push_back(req.op + " " + req.server + " " + req.reason);
      if (req.op == "server-select" && status_.servers) status_.servers->selected = req.server;
      Response r;
      r.v = 1;
      r.ok = true;
      r.status = status_;
      return base::Result<Response>(r);
    });
    wireProgram(*app_, memo_, clock_);
    (void)app_->start({"numir-app.exe", "--tray"});
    return *app_;
  }
  doorsPtr Layer() {
    scenePtr s = app_->homeScene();
    return s ? s->layer : nullptr;
  }
  const doorBead* Door(const std::string& iso) {
    doorsPtr d = Layer();
    if (!d) return nullptr;
    for (const auto& b : d->beads)
      if (b.iso == iso) return &b;
    return nullptr;
  }
  bool OnPage(const windowsui::AreaPtr& a) {
    return a && std::find(shell_.content.begin(), shell_.content.end(), a) != shell_.content.end();
  }

  mapMemo memo_;
  Status status_;
  std::vector<std::string> sent_;
};

TEST_F(AppDoors, AStatusWithDoorsLaysThemOutAndGivesTheirAreas) {
  Start(withCountries("disconnected", {"de", "us", "jp"}));
  doorsPtr d = Layer();
  ASSERT_TRUE(d);
  std::vector<std::string> codes;
  for (const auto& b : d->beads) codes.push_back(b.iso);
  std::sort(codes.begin(), codes.end());
  EXPECT_EQ(codes, (std::vector<std::string>{"de", "jp", "us"}));
  EXPECT_FALSE(d->key.empty());
  for (const auto& b : d->beads) {
    // Named (the end door has its own label), off the page's column and the chip, and
    // clickable from the page itself.
    if (!b.end) {
      EXPECT_GT(b.label.W, 0) << b.iso;
    }
    EXPECT_TRUE(OnPage(b.area)) << b.iso;
    EXPECT_TRUE(b.area->Click) << b.iso;
    for (const RectF& k : doorColumn(app_->home().keepRects(), app_->home().chipRect())) {
      RectF sq{b.p.X - 11, b.p.Y - 11, 22, 22};
      bool meets = sq.X < k.X + k.W && k.X < sq.X + sq.W && sq.Y < k.Y + k.H && k.Y < sq.Y + sq.H;
      EXPECT_FALSE(meets) << b.iso;
    }
  }
  EXPECT_EQ(plain(Door("de")->area->Name), "Germany. Select to connect");
  // The scene painter's port: the laid doors, and the layer's painting.
  scenePtr s = app_->homeScene();
  ASSERT_TRUE(s->doorsOn && s->doorsOn->paintDoorLayer);
  ASSERT_EQ(s->doorsOn->beads.size(), d->beads.size());
  for (size_t i = 0; i < d->beads.size(); i++) {
    EXPECT_EQ(s->doorsOn->beads[i].p, d->beads[i].p);
    EXPECT_EQ(s->doorsOn->beads[i].end, d->beads[i].end);
  }
  windowsui::RecordingCanvas canvas;
  canvas.Reset(1);
  s->doorsOn->paintDoorLayer(canvas);
  EXPECT_NE(canvas.Text().find(" Japan "), std::string::npos) << canvas.Text();
  // The region level's grid step: the edge markers carry names, the grid marker its code.
  EXPECT_GT(d->cellH, 0);
  EXPECT_NE(canvas.Text().find(" US "), std::string::npos) << canvas.Text();
  EXPECT_TRUE(s->under);
  // The hover pill's area closes the page, over the map without the row.
  ASSERT_TRUE(d->tip);
  EXPECT_EQ(shell_.content.back(), d->tip);
  EXPECT_EQ(d->tip->rect, (Rect{0, 0, 960, 640 - 44}));
  // The pointer over a door gives its pill; the focus on one does too.
  const doorBead* us = Door("us");
  shell_.at = windowsui::PointF{us->p.X, us->p.Y};
  EXPECT_EQ(app_->doors().doorUnder(*d), us);
  shell_.at.reset();
  EXPECT_EQ(app_->doors().doorUnder(*d), nullptr);
  shell_.focused = Door("jp")->area;
  EXPECT_EQ(app_->doors().doorUnder(*d), Door("jp"));
  EXPECT_TRUE(app_->doors().mapFocused());
}

TEST_F(AppDoors, AClickOnADoorSelectsAndConnectsByKind) {
  struct Case {
    std::string phase;
    std::vector<std::string> sent;
  } cases[] = {
      {"disconnected", {"server-select us-1 выбор страны", "connect  пользователь нажал кнопку"}},
      {"error", {"server-select us-1 выбор страны", "connect  пользователь выбрал страну на карте"}},
      {"connected", {"server-select us-1 выбор страны"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.phase);
    sent_.clear();
    Start(withCountries(c.phase, {"de", "us", "jp"}));
    const doorBead* us = Door("us");
    ASSERT_TRUE(us && us->area && us->area->Click);
    windowsui::AreaPtr old = us->area;
    old->Click();
    EXPECT_EQ(sent_, c.sent);
    // The page was built again: a new door, now the selected one, and the pulse on it.
    const doorBead* now = Door("us");
    ASSERT_TRUE(now);
    EXPECT_TRUE(now->sel);
    EXPECT_TRUE(OnPage(now->area));
    EXPECT_FALSE(OnPage(old));
    EXPECT_TRUE(app_->pulse().pulseOn(clock_.Monotonic()));
    EXPECT_EQ(app_->pulse().pulse().iso, "us");
    EXPECT_EQ(app_->pulse().pulse().p, now->p);
    EXPECT_FALSE(app_->routePick());
    // The selected country's door does nothing.
    sent_.clear();
    now->area->Click();
    EXPECT_TRUE(sent_.empty());
    app_.reset();
  }
}

TEST_F(AppDoors, TheLevelSwitchChangesTheLevelAndSavesThePreference) {
  Start(withCountries("disconnected", {"pt", "fi", "gr", "es", "de", "us", "jp"}));
  ASSERT_TRUE(memo_.view.has_value());
  ASSERT_TRUE(memo_.view->europe);
  ASSERT_TRUE(memo_.view->both);
  doorsPtr d = Layer();
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->lv.group);
  ASSERT_TRUE(OnPage(d->swA[1]));
  // The focused world segment keeps the focus on the new page's one.
  shell_.focused = d->swA[1];
  d->swA[1]->Click();
  EXPECT_EQ(app_->mapLevel(), "world");
  EXPECT_EQ(loadPrefs(prefsPath(roaming_)).map_level, "world");
  d = Layer();
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->lv.group);
  EXPECT_TRUE(OnPage(d->groupA));
  ASSERT_TRUE(OnPage(d->swA[1]));
  EXPECT_EQ(shell_.focused, d->swA[1]);
  // Esc on the world level goes back to the region, with the focus on its segment.
  app_->back();
  EXPECT_EQ(app_->mapLevel(), "europe");
  EXPECT_EQ(loadPrefs(prefsPath(roaming_)).map_level, "europe");
  d = Layer();
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->lv.group);
  EXPECT_EQ(shell_.focused, d->swA[0]);
  // The next start reads the level back.
  app_.reset();
  sent_.clear();
  shell_.focused.reset();
  Start(withCountries("disconnected", {"pt", "fi", "gr", "es", "de", "us", "jp"}));
  EXPECT_EQ(app_->mapLevel(), "europe");
  ASSERT_TRUE(Layer());
  EXPECT_FALSE(Layer()->lv.group);
}

// The level trials lay the doors out at the world level that the page does not show; the page's
// own layout still starts from the memo the previous page left, as a build without trials does.
TEST_F(AppDoors, TheLevelTrialsLeaveThePhase3MemoAsABuildWithoutThem) {
  Start(withCountries("disconnected", {"pt", "fi", "gr", "es", "de", "us", "jp"}));
  ASSERT_TRUE(memo_.view.has_value());
  ASSERT_TRUE(memo_.view->europe);
  // The memo each phase-3 run meets, and whether the run lays a trial's level.
  std::vector<std::pair<std::string, bool>> met;
  auto inner = app_->home().parts().layDoors3;
  app_->home().parts().layDoors3 = [&](const mapDoors& l, bKind kind, int W, int H, sceneSpec& s,
                                     const std::vector<windowsui::AreaPtr>& built) {
    met.emplace_back(app_->doors().memo3().doors.key, !l.lv.europe);
    return inner(l, kind, W, H, s, built);
  };
  app_->rebuild();
  ASSERT_EQ(met.size(), 1u);  // the decision is kept: no trials
  std::string before = met[0].first, after = app_->doors().memo3().doors.key;
  ASSERT_FALSE(before.empty());
  doorsPtr quiet = Layer();
  // A new decision runs its trials at the world level before the page's own layout.
  memo_.view.reset();
  met.clear();
  app_->rebuild();
  ASSERT_TRUE(memo_.view.has_value());
  ASSERT_GT(met.size(), 1u);
  EXPECT_TRUE(met.front().second);
  EXPECT_FALSE(met.back().second);
  EXPECT_EQ(met.back().first, before);
  EXPECT_EQ(app_->doors().memo3().doors.key, after);
  ASSERT_TRUE(Layer() && quiet);
  ASSERT_EQ(Layer()->beads.size(), quiet->beads.size());
  for (size_t i = 0; i < quiet->beads.size(); i++) {
    EXPECT_EQ(Layer()->beads[i].p, quiet->beads[i].p) << quiet->beads[i].iso;
    EXPECT_EQ(Layer()->beads[i].label, quiet->beads[i].label) << quiet->beads[i].iso;
  }
}

// A crowd of one region with many countries beyond it, too many for the world level: the
// region level without the grid would stop the edge markers that its sides cannot hold at the
// corner, one on another, and fail to spread the rest. The level that is shown lays out.
TEST_F(AppDoors, TheRegionLevelShownLaysOutItsEdgeMarkers) {
  Status st = withCountries("disconnected", {"de", "nl", "be", "lu", "fr", "ch", "at", "cz", "it", "us", "ca", "mx",
                                             "br", "ar", "cl", "jp", "kr", "au", "nz", "sg", "in", "za", "ae", "qa",
                                             "bh", "kw"});
  st.servers->selected = "de-1";
  Start(st);
  ASSERT_TRUE(memo_.view.has_value());
  EXPECT_TRUE(memo_.view->europe);
  doorsPtr d = Layer();
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->spreadOK) << "step " << d->step;
  std::vector<PointF> edges;
  for (const auto& b : d->beads)
    if (b.edge) edges.push_back(b.p);
  ASSERT_FALSE(edges.empty());
  for (size_t i = 0; i < edges.size(); i++)
    for (size_t j = i + 1; j < edges.size(); j++) EXPECT_FALSE(edges[i] == edges[j]) << i << " " << j;
}

// In grid mode a rebuild gives the keyboard focus back to the same country's door, or to the
// end label's area when the focused door is the end door.
TEST_F(AppDoors, AGridRebuildKeepsTheFocusOnTheSameDoor) {
  Status st = withCountries("connected", {"pt", "fi", "gr", "es", "de", "us", "jp"});
  st.servers->live = windowsipc::ServerPlace{"es", 1};
  Start(st);
  doorsPtr d = Layer();
  ASSERT_TRUE(d && d->cellH > 0);
  ASSERT_TRUE(Door("es") && Door("es")->end && d->endA);
  struct Case {
    std::string iso;
    bool endLabel;
  } cases[] = {{"de", false}, {"pt", false}, {"es", true}};
  for (const auto& c : cases) {
    const doorBead* b = Door(c.iso);
    ASSERT_TRUE(b && b->area) << c.iso;
    shell_.focused = c.endLabel ? Layer()->endA : b->area;
    ASSERT_TRUE(OnPage(shell_.focused)) << c.iso;
    windowsui::AreaPtr old = shell_.focused;
    app_->rebuild();
    ASSERT_TRUE(Door(c.iso)) << c.iso;
    windowsui::AreaPtr want = c.endLabel ? Layer()->endA : Door(c.iso)->area;
    EXPECT_NE(want, old) << c.iso;
    EXPECT_EQ(shell_.focused, want) << c.iso;
  }
  // A focus off the map stays where the page puts it.
  shell_.focused.reset();
  app_->rebuild();
  EXPECT_EQ(shell_.focused, nullptr);
}

}  // namespace app_doors_test
}  // namespace numir::app
