// The map scene inside the real app over the recording shell, wired as the program wires it:
// the frames the animation state delivers paint the scene through the home page's scene area,
// repaint what moved, and stop when nothing moves.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cmd/numir-app/core/app.h"
#include "cmd/numir-app/core/prefs.h"
#include "cmd/numir-app/core/shell_testing.h"
#include "cmd/numir-app/draw/kit.h"
#include "cmd/numir-app/map/layer.h"
#include "cmd/numir-app/map/level.h"
#include "cmd/numir-app/scene/painter.h"
#include "internal/windowsui/recording.h"
#include "internal/windowsui/resources.h"

namespace numir::app {
namespace app_scene_test {

using windowsipc::Request;
using windowsipc::Response;
using windowsipc::Status;

// A 10 MHz counter that follows the manual clock, and a 60 Hz compositor.
struct ClockPace : paceSystem {
  explicit ClockPace(base::Clock& c) : clock(c) {}
  base::Clock& clock;
  double qpf() override { return 1e7; }
  int64_t counter() override { return clock.Monotonic().ns / 100; }
  dwmTiming dwmClock() override { return {counter(), 1, true, 60}; }
  uint64_t processCycles() override { return 0; }
  void frameAt(base::Duration) override {}
  void cancelFrameAt() override {}
  void setFrameTimer(int) override {}
  void killFrameTimer() override {}
  void timerResolution(bool) override {}
  int64_t wallMs() override { return 0; }
};

Status withCountries(std::string phase, const std::vector<std::string>& codes, std::string selected) {
  Status st;
  st.phase = std::move(phase);
  st.servers.emplace();
  for (const auto& c : codes) st.servers->locations.push_back({c + "-1", c, 1, true});
  if (!selected.empty()) st.servers->selected = selected + "-1";
  if (st.phase == "connected") st.servers->live = windowsipc::ServerPlace{selected, 1};
  return st;
}

bool has(const std::vector<std::string>& calls, const std::string& prefix, const std::string& part = "") {
  return std::any_of(calls.begin(), calls.end(), [&](const std::string& l) {
    return l.starts_with(prefix) && l.find(part) != std::string::npos;
  });
}

// The program's app, its frames painted on a Direct2D recording canvas with a layer cache as
// the window paints them: each repaint paints the page's scene area at once.
class AppScene : public shell_testing::appSuite {
 protected:
  AppScene() : appSuite("numir-appscene-*") {}
  void SetUp() override {
    appSuite::SetUp();
    if (HasFatalFailure()) return;
    shell_.place = placed{100, 100, 960, 640, false};
    ASSERT_TRUE(writePrefs(prefsPath(roaming_), prefs{}));  // no first-run intro
  }
  App& Start(Status st) {
    status_ = std::move(st);
    app_ = std::make_unique<App>(shell_, clock_, [this](const base::Context&, const Request&) {
      Response r;
      r.v = 1;
      r.ok = true;
      r.status = status_;
      return base::Result<Response>(r);
    });
    wireProgram(*app_, memo_, clock_);
    // The window's own ports come after the wiring, as the program gives them.
    animPorts w;
    // The live numbers' own repaints on the tick are not the scene's.
    w.repaintRect = [this](Rect r) {
      const auto& live = app_->home().liveRects();
      if (std::find(live.begin(), live.end(), r) == live.end()) repaints_.push_back(r);
    };
    w.paintNow = [this] { paint(); };
    app_->setAnimPorts(std::move(w));
    app_->setPaceSystem(pace_);
    (void)app_->start({"numir-app.exe"});
    app_->onShowState();
    t0_ = clock_.Monotonic();
    return *app_;
  }
  void push(Status st) {
    status_ = std::move(st);
    Request req;
    req.op = "status";
    (void)app_->link().call(base::Background(), req);
    app_->applyStatus();
  }
  double now() { return (clock_.Monotonic() - t0_).Seconds(); }
  // Frames every 1/60 s while the pacer runs, a UI tick every 0.5 s; the frame at `shoot` is
  // recorded.
  void runTo(double to, double shoot = -1) {
    while (now() + 1e-9 < to) {
      clock_.Advance(base::Second / 60);
      shoot_ = shoot >= 0 && std::abs(now() - shoot) < 0.5 / 60;
      frames_ += app_->power().pc() ? 1 : 0;
      if (app_->power().pc()) app_->frame();
      if (++steps_ % 30 == 0) app_->tick();
      shoot_ = false;
    }
  }
  void paint() {
    ++paints_;
    if (shoot_) shot_ = paintArea();
  }
  // A paint of the whole window between frames.
  std::vector<std::string> wholePaint() {
    scenePtr s = app_->homeScene();
    if (s) s->clip.reset();
    return paintArea();
  }
  std::vector<std::string> paintArea() {
    windowsui::AreaPtr area;
    for (const auto& a : shell_.content)
      if (a && a->Name == "scene") area = a;
    EXPECT_TRUE(area);
    if (!area) return {};
    canvas_.Reset(1);
    caches_.beginPaint();
    canvas_.BeginD2DWith(&caches_, 0, 0);
    canvas_.Clear();
    area->Paint(canvas_, false, false);
    return canvas_.Calls();
  }

  ClockPace pace_{clock_};
  mapMemo memo_;
  Status status_;
  base::MonoTime t0_{};
  windowsui::RecordingResources res_;
  windowsui::D2dCaches caches_{res_};
  windowsui::RecordingCanvas canvas_;
  bool shoot_ = false;
  int steps_ = 0, frames_ = 0, paints_ = 0, new_port_repaints_ = 0;
  std::vector<Rect> repaints_;
  std::vector<std::string> shot_;
};

TEST_F(AppScene, FramesPaintTheConnectingAndConnectedSceneAndStopAtRest) {
  App& app = Start(withCountries("connecting", {"de", "fr", "es"}, "de"));
  scenePtr s = app.homeScene();
  ASSERT_TRUE(s && s->main);
  ASSERT_EQ(s->kind, kKindConnecting);
  EXPECT_TRUE(s->keepFn && s->nameW && s->chipW) << "the painter's inputs";
  ASSERT_TRUE(app.anim().animating());
  std::string path = windowsui::Hex(tok().pathNumir), core = windowsui::Hex(tok().cometCore);
  // A frame inside the first pass: the ground, the drawn part of the arc, the comet and the
  // door's label, painted under the frame's clip: what moves.
  runTo(1.2, 1.2);
  ASSERT_FALSE(shot_.empty());
  EXPECT_TRUE(has(shot_, "StrokeA", path + " ")) << "the drawn arc";
  EXPECT_TRUE(has(shot_, "Circle", core)) << "the comet's head";
  // The door's label fades in at the end of each pass; it does not move, so a whole paint, as
  // the window repaints it, shows it.
  EXPECT_FALSE(has(wholePaint(), "TextA", " Germany "));
  runTo(2.58);
  EXPECT_TRUE(has(wholePaint(), "TextA", " Germany ")) << "the door's label";
  EXPECT_TRUE(has(shot_, "DrawBitmap")) << "the ground from the layer cache";
  ASSERT_FALSE(repaints_.empty());
  Rect all{0, 0, s->W, s->H};
  EXPECT_NE(repaints_.back(), all) << "a frame repaints what moved, not the window";
  EXPECT_LT(repaints_.back().W * repaints_.back().H, bounds(*s).W * bounds(*s).H + 1);

  // Connected: the scene is handed over, the route draws on, the door and its label show.
  push(withCountries("connected", {"de", "fr", "es"}, "de"));
  scenePtr on = app.homeScene();
  ASSERT_TRUE(on && on->kind == kKindConnected);
  EXPECT_EQ(on->from, s) << "handed over from the connecting scene";
  EXPECT_TRUE(on->hasF0);
  double t1 = now();
  runTo(t1 + 0.3, t1 + 0.3);
  EXPECT_TRUE(has(shot_, "StrokeA", path + " ")) << "the route";
  runTo(t1 + 1.5);
  EXPECT_TRUE(has(wholePaint(), "Text", " Germany ")) << "the door's chip";
  // Later the comet threads run on the drawn route.
  runTo(t1 + 5.1, t1 + 5.1);
  EXPECT_TRUE(has(shot_, "Circle", core)) << "a comet";
  // At rest the frames stop: the last repaint is the stop's, on the scene's bounds or the
  // hump's box on the door, and nothing is painted afterwards.
  runTo(t1 + 40);
  EXPECT_FALSE(app.anim().animating());
  EXPECT_FALSE(app.power().pc());
  Rect hump{windowsui::SatInt(on->main->p.X - 44), windowsui::SatInt(on->main->p.Y - 44), 88, 88};
  EXPECT_TRUE(repaints_.back() == bounds(*on) || repaints_.back() == hump) << repaints_.back().X;
  int paints = paints_, frames = frames_;
  size_t repaints = repaints_.size();
  runTo(t1 + 50);
  EXPECT_EQ(paints_, paints);
  EXPECT_EQ(frames_, frames);
  EXPECT_EQ(repaints_.size(), repaints);
}

// New ports (the window's, given again) reach the running animation: its scene, key and start
// stay, and the repaints go to the new port.
TEST_F(AppScene, NewAnimationPortsKeepTheRunningAnimation) {
  App& app = Start(withCountries("connecting", {"de", "fr", "es"}, "de"));
  runTo(0.5);
  scenePtr s = app.homeScene();
  ASSERT_TRUE(s && app.anim().animating());
  std::string key = app.anim().animKey();
  base::MonoTime start = app.anim().animStart();
  animPorts w;
  w.repaintRect = [this](Rect) { ++new_port_repaints_; };
  w.paintNow = [this] { paint(); };
  app.setAnimPorts(std::move(w));
  EXPECT_EQ(app.homeScene(), s);
  EXPECT_TRUE(app.anim().animating());
  EXPECT_EQ(app.anim().animKey(), key);
  EXPECT_EQ(app.anim().animStart(), start);
  runTo(1);
  EXPECT_GT(new_port_repaints_, 0);
}

TEST_F(AppScene, TheLevelFadePaintsThePreviousLevelUnderTheNewOneThenTheWholeScene) {
  App& app = Start(withCountries("disconnected", {"pt", "fi", "gr", "es", "de", "us", "jp"}, ""));
  ASSERT_FALSE(app.anim().animating()) << "an off scene is still";
  scenePtr before = app.homeScene();
  doorsPtr d = before ? before->layer : nullptr;
  ASSERT_TRUE(d && d->swA[1] && d->swA[1]->Click);
  d->swA[1]->Click();
  scenePtr after = app.homeScene();
  ASSERT_TRUE(after && after != before);
  ASSERT_TRUE(app.anim().animating()) << "the fade moves";
  runTo(0.1, 0.1);
  ASSERT_FALSE(shot_.empty());
  // The old level first at rest, then the new one inside an opacity layer.
  auto push = std::find_if(shot_.begin(), shot_.end(), [](const std::string& l) { return l.starts_with("PushLayer"); });
  ASSERT_NE(push, shot_.end());
  EXPECT_NE(push, shot_.begin()) << "the previous level is painted before the layer";
  EXPECT_TRUE(has(shot_, "PopLayer"));
  // The fade's end repaints the whole scene once as the frames stop (the fade's own frames
  // repaint all of it too).
  Rect all{0, 0, after->W, after->H};
  EXPECT_EQ(repaints_.back(), all);
  size_t n = repaints_.size();
  while (app.anim().animating() && now() < 2) {
    n = repaints_.size();
    runTo(now() + 1.0 / 60);
  }
  ASSERT_FALSE(app.anim().animating());
  ASSERT_GT(repaints_.size(), n);
  EXPECT_EQ(repaints_.back(), all) << "the stop's repaint";
  n = repaints_.size();
  runTo(3);
  EXPECT_EQ(repaints_.size(), n);
}

// The keep-out boxes the scene asks for: the page's recorded boxes and controls grown by 12 px,
// never the chip or the door layer's own areas.
TEST_F(AppScene, TheSceneKeepsClearOfThePagesControlsButNotOfItsDoorsOrTheChip) {
  App& app = Start(withCountries("disconnected", {"de", "fr", "es"}, ""));
  scenePtr s = app.homeScene();
  ASSERT_TRUE(s && s->keepFn && s->layer);
  std::vector<RectF> keep = s->keepFn();
  auto grown = [](Rect r) { return RectF{r.X - 12.0, r.Y - 12.0, r.W + 24.0, r.H + 24.0}; };
  auto kept = [&](Rect r) { return std::find(keep.begin(), keep.end(), grown(r)) != keep.end(); };
  ASSERT_FALSE(app.home().keepRects().empty());
  for (const Rect& r : app.home().keepRects()) EXPECT_TRUE(kept(r)) << r.X << "," << r.Y;
  EXPECT_FALSE(kept(app.home().chipRect()));
  int controls = 0;
  for (const auto& a : app.areas()) {
    if (!a || !a->Click || a->Hidden || a->Pinned) continue;
    bool door = a == s->layer->tip || a == s->layer->endA;
    for (const auto& b : s->layer->beads) door = door || a == b.area;
    EXPECT_EQ(kept(a->rect), !door) << a->Name;
    controls += !door;
  }
  EXPECT_GT(controls, 0);
}

// A new selection in grid mode hands the name over for a quarter of a second on the monotonic
// clock: frames run that long (a wall clock set back an hour changes nothing), the cached layer
// leaves both names to the live pass meanwhile, and the end repaints the whole scene once.
TEST_F(AppScene, TheGridSelectionFadeRunsAQuarterSecondOfFramesThenRepaintsTheScene) {
  const std::vector<std::string> codes = {"pt", "fi", "gr", "es", "de", "us", "jp"};
  App& app = Start(withCountries("disconnected", codes, "de"));
  scenePtr before = app.homeScene();
  ASSERT_TRUE(before && before->grid && before->layer);
  ASSERT_FALSE(app.anim().animating()) << "an off scene is still";
  push(withCountries("disconnected", codes, "es"));
  scenePtr after = app.homeScene();
  ASSERT_TRUE(after && after != before && after->grid);
  EXPECT_EQ(after->selOld, "de");
  clock_.SetWall(clock_.Now().Add(-base::Hour));
  ASSERT_TRUE(app.anim().animating()) << "the selection fade moves";
  double start = now();
  runTo(start + 0.1, start + 0.1);
  ASSERT_FALSE(shot_.empty());
  // Mid-fade the door layer is cached under the fade's own key, and the live pass paints the
  // old name over it.
  const mapDoors& d = *after->layer;
  auto cached = [&](const std::string& part) {
    std::string key = d.keyDark + part;
    return caches_.hasPicture(key) || caches_.hasPicture(key + "|end:" + d.endMode);
  };
  std::vector<std::string> mid = wholePaint();
  EXPECT_TRUE(cached("|sel:de")) << ::testing::PrintToString(mid);
  EXPECT_TRUE(has(mid, "TextA", "Spain")) << ::testing::PrintToString(mid);
  Rect all{0, 0, after->W, after->H};
  EXPECT_EQ(repaints_.back(), all);
  size_t n = repaints_.size();
  while (app.anim().animating() && now() < start + 2) {
    n = repaints_.size();
    runTo(now() + 1.0 / 60);
  }
  ASSERT_FALSE(app.anim().animating());
  EXPECT_LT(now() - start, 0.25 + 3.0 / 60);
  ASSERT_GT(repaints_.size(), n);
  EXPECT_EQ(repaints_.back(), all) << "the stop's repaint";
  caches_.dropTargetResources();
  std::vector<std::string> rest = wholePaint();
  EXPECT_TRUE(cached(""));
  EXPECT_FALSE(cached("|sel:de"));
  n = repaints_.size();
  int frames = frames_;
  runTo(now() + 3);
  EXPECT_EQ(repaints_.size(), n);
  EXPECT_EQ(frames_, frames);
}

// Once the connected grid scene rests, the cached layer holds the end door's name under the
// end label's mode; the live pass only paints it while it comes in.
TEST_F(AppScene, AtRestTheCachedGridLayerHoldsTheEndDoorsName) {
  // The automatic choice runs through Spain: the end door is not the selected one.
  Status st = withCountries("connected", {"pt", "fi", "gr", "es", "de", "us", "jp"}, "es");
  st.servers->selected.clear();
  App& app = Start(st);
  scenePtr s = app.homeScene();
  ASSERT_TRUE(s && s->grid && s->layer);
  const mapDoors& d = *s->layer;
  ASSERT_GE(d.end, 0);
  ASSERT_TRUE(d.beads[size_t(d.end)].lane && !d.beads[size_t(d.end)].sel);
  runTo(12);
  caches_.dropTargetResources();
  std::vector<std::string> rest = wholePaint();
  EXPECT_EQ(d.endMode, "name");
  EXPECT_TRUE(caches_.hasPicture(d.keyDark + "|end:name"));
  EXPECT_FALSE(has(rest, "TextA", "Spain")) << ::testing::PrintToString(rest);
}

}  // namespace app_scene_test
}  // namespace numir::app
