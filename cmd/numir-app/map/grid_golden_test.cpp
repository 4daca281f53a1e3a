// Grid mode's live pass and dim bands in the program's own wiring, against a committed golden:
// the layer of a real page laid out in the region level's grid, painted through the scene's
// port at fixed scene times (the connecting end label, a swap of the main door, a selection
// fade, the held badge), and the bands a route stroke is split into under the end label.
#include <gtest/gtest.h>

#include "cmd/numir-app/core/app.h"
#include "cmd/numir-app/core/golden_testing.h"
#include "cmd/numir-app/core/shell_testing.h"
#include "cmd/numir-app/map/layer.h"
#include "cmd/numir-app/map/level.h"
#include "cmd/numir-app/scene/painter.h"
#include "internal/base/testing.h"
#include "internal/windowsui/recording.h"

namespace numir::app {
namespace grid_golden_test {

using windowsipc::Request;
using windowsipc::Response;
using windowsipc::Status;

// Compares with a committed golden; NUMIR_UPDATE_GOLDENS=1 rewrites it instead.
const std::vector<std::string> kCrowd = {"pt", "fi", "gr", "es", "de", "us", "jp"};

// Spain is where the scene points, chosen automatically (so its door is not the selected one)
// but for the selection fade; Germany is the other grid door the cases hand over from.
Status status(const std::string& kind) {
  Status st;
  st.phase = kind == "connecting" ? "connecting" : "connected";
  st.servers.emplace();
  for (const auto& c : kCrowd) st.servers->locations.push_back({c + "-1", c, 1, true});
  windowsipc::ServerPlace es{"es", 1};
  if (kind == "connecting" || kind == "held") st.servers->trying = es;
  if (kind != "connecting") st.servers->live = es;
  if (kind == "selected") st.servers->selected = "es-1";
  if (kind == "held") {
    st.carry.emplace();
    st.carry->state = "unproven";
  }
  return st;
}

bool has(const std::vector<std::string>& calls, const std::string& prefix, const std::string& part) {
  for (const auto& c : calls)
    if (c.starts_with(prefix) && c.find(part) != std::string::npos) return true;
  return false;
}

class GridGolden : public shell_testing::appSuite {
 protected:
  GridGolden() : appSuite("numir-gridgolden-*") {}
  scenePtr Start(const std::string& kind) {
    app_.reset();
    {
      std::lock_guard lock(session_.mu);
      session_.locks.clear();
      session_.windows.clear();
    }
    st_ = status(kind);
    memo_ = mapMemo{};
    app_ = std::make_unique<App>(shell_, clock_, [this](const base::Context&, const Request&) {
      Response r;
      r.v = 1;
      r.ok = true;
      r.status = st_;
      return base::Result<Response>(r);
    });
    wireProgram(*app_, memo_, clock_);
    (void)app_->start({"numir-app.exe", "--tray"});
    return app_->homeScene();
  }

  Status st_;
  mapMemo memo_;
};

TEST_F(GridGolden, LivePassAndDimBandsAtFixedTimes) {
#ifdef _WIN32
  GTEST_SKIP() << "the golden holds the host's text measures";
#endif
  struct Case {
    std::string name, kind;
    double x;
    bool swap = false, fade = false;
    // What the case is there to show, so that a rewritten golden still shows it.
    std::string shows;
  } cases[] = {
      {"connecting 2.2 s: the end door's code", "connecting", 2.2, false, false, " ES "},
      {"connecting 2.4 s: code and name cross", "connecting", 2.4, false, false, " Spain "},
      {"connecting 2.6 s: the name in the layer", "connecting", 2.6, false, false, " Spain "},
      {"swap 0.05 s: the old main door's name going", "connected", 0.05, true, false, " Germany "},
      {"swap 0.2 s: the old main door's code coming", "connected", 0.2, true, false, " DE "},
      {"selection fade 0.2 s: the new selection's name coming", "selected", -1, false, true, " Spain "},
      {"held at rest: the badge", "held", -1, false, false, " ! "},
  };
  std::string out;
  for (const auto& c : cases) {
    scenePtr s = Start(c.kind);
    ASSERT_TRUE(s && s->grid && s->layer && s->doorsOn && s->doorsOn->paintGridTop) << c.name;
    const mapDoors& d = *s->layer;
    ASSERT_EQ(d.cellH, 46) << c.name;
    if (c.kind == "held") ASSERT_EQ(s->kind, kKindHeld);
    const doorBead* de = nullptr;
    for (const auto& b : d.beads)
      if (b.iso == "de") de = &b;
    ASSERT_TRUE(de) << c.name;
    if (c.swap) {
      auto from = std::make_shared<sceneSpec>();
      from->grid = true;
      from->kind = kKindConnected;
      from->main = sceneDoor{"de", "Germany", de->p};
      s->from = from;
    }
    if (c.fade) {
      s->selOld = "de";
      s->selAt = clock_.Monotonic() - 200 * base::Millisecond;
    }
    windowsui::RecordingCanvas canvas;
    canvas.Reset(1);
    s->doorsOn->paintGridTop(canvas, *s, c.x);
    EXPECT_TRUE(has(canvas.Calls(), "Text", c.shows)) << c.name << "\n" << canvas.Text();
    out += "== " + c.name + "\n";
    for (const auto& call : canvas.Calls()) out += "  " + call + "\n";
    if (c.fade) {
      // A route stroke across the end label, through the end dim zone's bands.
      ASSERT_TRUE(s->doorsOn->dimStroke);
      ASSERT_GE(d.end, 0);
      const RectF& l = d.beads[size_t(d.end)].label;
      std::vector<PointF> path;
      for (int i = 0; i <= 40; i++) path.push_back({l.X - 40 + i * (l.W + 80) / 40, l.Y + l.H / 2});
      int runs = 0;
      out += "== dim bands across the end label " + keyRect(l) + "\n";
      s->doorsOn->dimStroke(path, 2, true, false, [&](const std::vector<PointF>* run, double a) {
        runs++;
        out += "  band " + (run ? std::to_string(run->size()) + " points from " + keyPt(run->front()) : "whole") +
               " alpha " + windowsui::Num(a) + "\n";
      });
      EXPECT_GT(runs, 1) << "the stroke is split into bands";
    }
  }
  golden("doors/grid-live.txt", out);
}

}  // namespace grid_golden_test
}  // namespace numir::app
