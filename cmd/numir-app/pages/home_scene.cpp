#include "cmd/numir-app/pages/home_scene.h"

#include <algorithm>
#include <memory>

#include "cmd/numir-app/map/grid_paint.h"
#include "cmd/numir-app/map/layer.h"
#include "cmd/numir-app/pages/widgets.h"

namespace numir::app {

std::vector<RectF> sceneKeepOut(App& app) {
  // The app's recorded boxes are whole boxes already: recorded without line boxes, as they are.
  pageKit kit{pageMeasure{}};
  for (const Rect& r : app.home().keepRects()) kit.noteLines("", {}, r);
  kit.setChipRect(app.home().chipRect());
  scenePtr s = app.homeScene();
  doorsPtr d = s ? s->layer : nullptr;
  keepDoors kd;
  if (d) {
    auto rectOf = [](const windowsui::AreaPtr& a) { return a ? a->rect : Rect{}; };
    kd.tip = rectOf(d->tip), kd.endA = rectOf(d->endA), kd.groupA = rectOf(d->groupA);
    for (const auto& a : d->swA) kd.swA.push_back(rectOf(a));
    kd.cellH = d->cellH;
    kd.europe = d->lv.europe;
    kd.step = d->lv.step;
    for (const auto& b : d->beads) {
      keepBead k;
      k.label = b.label, k.area = rectOf(b.area);
      k.end = b.end, k.edge = b.edge, k.hidden = b.hidden, k.yield = b.yield;
      kd.beads.push_back(k);
    }
  }
  std::vector<RectF> out = kit.keepOutBoxes(app.areas(), d ? &kd : nullptr);
  // An edge marker's frame is not known here: its empty box would keep a point at the origin.
  std::erase_if(out, [](const RectF& r) { return r.W <= 0 || r.H <= 0; });
  return out;
}

void paintHomeScene(App& app, Canvas& c, sceneSpec& s) {
  double t = app.calm().phaseOf(&s);
  Rect whole{0, 0, s.W, s.H};
  auto [prev, alpha] = app.doors().levelFadeNow();
  bool pushed = false;
  if (prev && prev.get() != &s) {
    prev->clip = s.clip;
    paintGround(*prev, c, {0, 0, prev->W, prev->H}, -1);
    paintLive(*prev, c, -1);
    prev->clip.reset();
    pushed = c.PushAlpha(alpha);
  }
  paintGround(s, c, whole, t);
  paintLive(s, c, t);
  if (pushed) c.PopAlpha();
}

void wireScene(App& app, homeParts& h) {
  h.paintScene = [&app](Canvas& c, sceneSpec& s) { paintHomeScene(app, c, s); };
  h.deviceChip = [](Canvas& c, std::string_view text, bool active, int x, int y, double w) {
    deviceChip(c, text, active, x, y, w);
  };
  h.sceneInputs = [&app](sceneSpec& s) {
    s.nameW = [&app](std::string_view t) { return app.textWidth(t, labelStyle()); };
    s.chipW = [&app](std::string_view t) { return app.textWidth(t, mapChipStyle()); };
    s.noReplyW = s.nameW;
    s.keepFn = [&app] { return sceneKeepOut(app); };
  };
  animPorts p;
  p.movingRectsInto = [](sceneSpec& s, std::vector<Rect>& into, double t) { movingRectsInto(s, into, t); };
  p.handOver = [](sceneSpec& next, const scenePtr& prev, double t) { handOver(next, prev, t); };
  p.bounds = [](const sceneSpec& s) { return bounds(s); };
  // The fade's end asks for one whole repaint, which the next frame (or the stop) gives.
  p.levelFadeNow = [&app] {
    bool on = app.doors().levelFadeNow().first != nullptr;
    if (app.doors().levelRepaint()) {
      app.doors().clearLevelRepaint();
      app.anim().setLevelRepaint();
    }
    return on;
  };
  // Grid mode's selection hand-over runs frames while it lasts, on the monotonic clock; its end
  // asks for one whole repaint, so that both names settle into the cached layer.
  p.selFading = [&app, was = std::make_shared<bool>(false)] {
    scenePtr s = app.anim().scene();
    bool on = s && selFading(*s, app.calm().clock());
    if (*was && !on) app.anim().setLevelRepaint();
    *was = on;
    return on;
  };
  app.setScenePorts(std::move(p));
}

}  // namespace numir::app
