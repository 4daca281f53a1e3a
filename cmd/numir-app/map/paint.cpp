// The door layer's areas, clicks, focus, the level switch's fade, and its painting.
#include <algorithm>
#include <cmath>

#include "cmd/numir-app/draw/kit.h"
#include "cmd/numir-app/map/grid_layout.h"
#include "cmd/numir-app/map/grid_paint.h"
#include "cmd/numir-app/map/layer.h"
#include "cmd/numir-app/map/level.h"
#include "cmd/numir-app/text/strings.h"
#include "internal/base/ascii.h"
#include "internal/base/format.h"
#include "internal/winart/winart.h"

namespace numir::app {

namespace doors_paint_impl {

// Rounds outwards to cover every touched pixel: X 1.5 with W 2 gives left 1 and width 3. The clamp
// to 1e9 keeps the casts defined and lets the difference of two ends still fit an int.
Rect paintRectI(const RectF& r) {
  auto i = [](double v) { return std::isfinite(v) ? int(std::clamp(v, -1e9, 1e9)) : 0; };
  int l = i(std::floor(r.X)), t = i(std::floor(r.Y));
  return {l, t, i(std::ceil(r.X + r.W)) - l, i(std::ceil(r.Y + r.H)) - t};
}

// Drops the fraction towards zero; the three helpers below round first and then share its handling
// of infinite and huge values.
int paintInt(double v) { return std::isfinite(v) ? int(std::clamp(v, -1e9, 1e9)) : 0; }
int paintFloor(double v) { return paintInt(std::floor(v)); }
int paintCeil(double v) { return paintInt(std::ceil(v)); }
int paintRound(double v) { return paintInt(std::round(v)); }

}  // namespace doors_paint_impl

using namespace doors_paint_impl;

// Plan 0 does nothing, 1 selects the country, and 2 selects it and then brings the connection up.
// Clicking the country that is already selected is plan 0.
doorPlanOut doorPlan(bKind kind, const std::string& code, const windowsipc::Status& st) {
  doorPlanOut o;
  if (code == selectedCountry(st)) return o;
  o.plan = (kind == kKindOff || kind == kKindHeld) ? 2 : 1;
  o.pulse = true;
  o.starts = true;
  if (kind == kKindConnected) {
    std::string live = st.servers && st.servers->live ? st.servers->live->country : std::string();
    // While connected, an empty code or the country already live doesn't count as the user
    // starting a new connection.
    if (code.empty() || base::EqualFoldASCII(code, live)) o.starts = false;
  }
  return o;
}

// Null without a scene. Callers fetch it again after a layout refresh, because the scene may then
// hold another layer.
doorsPtr doorLayers::currentLayer() {
  scenePtr s = host_.scene ? host_.scene() : nullptr;
  return s ? s->layer : nullptr;
}

windowsui::AreaPtr doorLayers::groupArea(mapDoors& d, const doorBead& b, const view& v) {
  lang l(v.l);
  auto a = std::make_shared<windowsui::Area>();
  PointF r = roundPt(b.p.X, b.p.Y);
  a->rect = squareI(r.X, r.Y);
  std::string region = d.region;
  // A layer without a region name borrows the region of the group's first flag.
  if (region.empty() && !b.flags.empty()) region = winart::Region(b.flags.front());
  a->Name = l.f("a11y_map_group", {l.t("b_region_" + region), int64_t(b.n)});
  a->FocusRadius = 16;
  a->Hover = doorHover(b);
  // A raw pointer, because a shared one held by the area's own closure would keep the area alive
  // for good.
  windowsui::Area* self = a.get();
  a->Click = [this, self] {
    bool focused = host_.hasFocus && host_.hasFocus(self);
    levelClick(false, focused, true);
  };
  std::vector<std::string> flags = b.flags;
  PointF p = b.p;
  a->Paint = [flags, p](Canvas& c, bool hot, bool pressed) {
    if (!hot && !pressed) return;
    const tokens& t = tok();
    double k = double(flags.size());
    // Rings follow the 8 px spacing of drawGroup, centred on the bead: three flags sit at -8, 0
    // and 8.
    for (size_t i = 0; i < flags.size(); i++)
      c.CircleStroke(p.X + (double(i) - (k - 1) / 2) * 8, p.Y, 8.75, pressed ? t.ink : t.accent, 1, 1.5, 0, 0);
  };
  return a;
}

std::vector<windowsui::AreaPtr> doorLayers::switchAreas(mapDoors& d, const view& v) {
  // Cleared before the early return, so a layer without a switch offers no areas from an earlier
  // call.
  d.swA = {};
  std::vector<windowsui::AreaPtr> out;
  if (!(d.sw[0].W > 0)) return out;
  lang l(v.l);
  std::string names[2] = {l.f("a11y_map_region", {d.swText[0]}),
                          l.f("a11y_map_world", {int64_t(doorsOf(v.st).size())})};
  // At the group level the world segment (1) is the current one, otherwise the region segment (0).
  int shown = d.lv.group ? 1 : 0;
  names[shown] += l.t("a11y_map_shown");
  std::optional<Rect> notice = host_.noticeOverlay ? host_.noticeOverlay() : std::nullopt;
  for (int i = 0; i < 2; i++) {
    Rect r = paintRectI(d.sw[size_t(i)]);
    bool isShown = i == shown;
    // The painter reads the switch's boxes and texts, copied here.
    mapDoors sw;
    sw.sw = d.sw, sw.swText = d.swText;
    auto paint = [sw, i, isShown](Canvas& c, bool hot, bool pressed) { paintSwitchPart(c, sw, i, isShown, hot, pressed); };
    auto a = std::make_shared<windowsui::Area>();
    a->rect = r;
    a->Paint = paint;
    if (notice && r.Intersects(*notice)) {
      // Under the notice: painted, but neither clicked nor focused.
      out.push_back(a);
      // The entry in swA stays null, so focusSwitch and mapFocused pass over this segment.
      continue;
    }
    a->Name = names[i];
    a->FocusRadius = 16;
    a->Hover = {r.Inset(-2)};
    windowsui::Area* self = a.get();
    bool world = i == 1;
    a->Click = [this, self, world] {
      bool focused = host_.hasFocus && host_.hasFocus(self);
      levelClick(world, focused, false);
    };
    d.swA[size_t(i)] = a;
    out.push_back(a);
  }
  return out;
}

// Rebuilds the areas of a layer and links them to their beads, which the focus functions rely on.
// The list runs through map doors, shelf doors, the switch and last the area that paints the name
// pill.
std::vector<windowsui::AreaPtr> doorLayers::doorAreas(const doorsPtr& layer, bKind kind, int W, int H,
                                                      const view& v) {
  if (!layer) return {};
  mapDoors& d = *layer;
  struct placedArea {
    PointF p;
    windowsui::AreaPtr a;
  };
  std::vector<placedArea> main, shelf;
  d.endA.reset();
  d.groupA.reset();
  bool grid = d.cellH > 0;
  for (size_t i = 0; i < d.beads.size(); i++) {
    doorBead& b = d.beads[i];
    // Dropped first, so a bead that is hidden now doesn't keep the area it had before.
    b.area.reset();
    if (b.hidden) continue;
    if (b.group) {
      b.area = groupArea(d, b, v);
      d.groupA = b.area;
      main.push_back({b.p, b.area});
      continue;
    }
    auto a = std::make_shared<windowsui::Area>();
    a->Name = doorName(v.l, kind, b);
    a->FocusInside = grid && !b.edge;
    doorBead copy = b;
    // The closure belongs to the area; a copy still holding that area would form a cycle that is
    // never freed.
    copy.area.reset();
    a->Click = [this, kind, copy] {
      // The click rebuilds the page, which drops this area and this closure: the door is
      // copied out first and the old areas stay alive until the click returns.
      std::vector<windowsui::AreaPtr> hold = host_.areas ? host_.areas() : std::vector<windowsui::AreaPtr>{};
      doorBead door = copy;
      doorClick(kind, door);
    };
    if (!b.end) {
      Rect r = squareI(b.p.X, b.p.Y);
      // In the grid an edge door answers on its label too: the area is the union of its 32 px
      // square and the label box.
      if (grid && b.edge && b.label.W > 0) {
        RectF sq{b.p.X - 16, b.p.Y - 16, 32, 32};
        double l = std::min(sq.X, b.label.X), t = std::min(sq.Y, b.label.Y);
        double rr = std::max(sq.X + sq.W, b.label.X + b.label.W), bb = std::max(sq.Y + sq.H, b.label.Y + b.label.H);
        r = paintRectI({l, t, rr - l, bb - t});
      }
      a->rect = r;
      a->FocusRadius = 16;
      a->Hover = doorHover(b);
      PointF p = b.p;
      a->Paint = [p](Canvas& c, bool hot, bool pressed) {
        if (pressed)
          c.CircleStroke(p.X, p.Y, 11, tok().ink, 1, 2, 0, 0);
        else if (hot)
          c.CircleStroke(p.X, p.Y, 11, tok().accent, 1, 2, 0, 0);
      };
      b.area = a;
      (b.shelf ? shelf : main).push_back({b.p, a});
    } else if (d.frame.W > 0) {
      // The end door uses the layer's frame, which can be larger than its square, and its ring
      // also shows for focus. Without a frame it gets no area.
      a->rect = d.frame;
      a->FocusRadius = 8;
      PointF p = b.p;
      double radius = d.endBead ? 11 : 12;
      windowsui::Area* self = a.get();
      auto focusedFn = host_.hasFocus;
      a->Paint = [p, radius, self, focusedFn](Canvas& c, bool hot, bool pressed) {
        bool focused = focusedFn && focusedFn(self);
        if (pressed)
          c.CircleStroke(p.X, p.Y, radius, tok().ink, 1, 2, 0, 0);
        else if (hot || focused)
          c.CircleStroke(p.X, p.Y, radius, tok().accent, 1, 2, 0, 0);
      };
      b.area = a;
      d.endA = a;
      main.push_back({b.p, a});
    }
  }
  // Left to right, then top to bottom; the stable sort leaves doors at the same spot in bead
  // order.
  std::stable_sort(main.begin(), main.end(), [](const placedArea& x, const placedArea& y) {
    return x.p.X != y.p.X ? x.p.X < y.p.X : x.p.Y < y.p.Y;
  });
  std::stable_sort(shelf.begin(), shelf.end(),
                   [](const placedArea& x, const placedArea& y) { return x.a->rect.X < y.a->rect.X; });
  std::vector<windowsui::AreaPtr> out;
  for (auto& m : main) out.push_back(m.a);
  for (auto& m : shelf) out.push_back(m.a);
  auto sw = switchAreas(d, v);
  out.insert(out.end(), sw.begin(), sw.end());
  auto tip = std::make_shared<windowsui::Area>();
  // One area over the window, less its lowest 44 px, serves every door: which pill to draw is
  // looked up at paint time.
  tip->rect = {0, 0, W, H - 44};
  tip->Pinned = true;
  // The layer owns its areas: the painter must not keep it alive.
  std::weak_ptr<mapDoors> weak = layer;
  tip->Paint = [this, weak](Canvas& c, bool, bool) {
    if (auto l = weak.lock()) paintDoorPill(c, *l);
  };
  d.tip = tip;
  out.push_back(tip);
  return out;
}

// Runs the steps of doorPlan in a fixed order: pulse, route pick cleared, start noted, place
// selected, then the connection. Each host callback may be unset and is then left out.
void doorLayers::doorClick(bKind kind, const doorBead& door_in) {
  doorBead door = door_in;
  view v = host_.snap ? host_.snap() : view{};
  doorPlanOut plan = doorPlan(kind, door.iso, v.st);
  if (plan.plan == 0) return;
  if (host_.startPulseAt) host_.startPulseAt(door.p, door.iso);
  if (host_.clearRoutePick) host_.clearRoutePick();
  if (plan.starts && host_.userStartedConnect) host_.userStartedConnect();
  // Taken again because the callbacks above may have changed the status from which the place is
  // resolved.
  view fresh = host_.snap ? host_.snap() : view{};
  std::string id = clickPlaceID(door.iso, door.id, fresh.st);
  if (host_.selectPlace) host_.selectPlace(id);
  if (host_.pulseFollow) host_.pulseFollow();
  // The calls below carry no place, so the selection has to be made before them.
  if (plan.plan != 2) return;
  if (kind == kKindHeld) {
    if (host_.verb) host_.verb(windowsipc::kOpConnect, "пользователь выбрал страну на карте");
  } else if (kind == kKindOff) {
    if (host_.powerAction) host_.powerAction();
  }
}

// Names the focused door in grid mode, empty otherwise. Unlike an area pointer, the code still
// identifies the door after a rebuild, and refocusBead takes it back.
std::string doorLayers::focusedBeadISO() {
  doorsPtr d = currentLayer();
  if (!d || d->cellH == 0 || !host_.hasFocus) return {};
  for (const auto& b : d->beads)
    if (b.area && host_.hasFocus(b.area.get())) return b.iso;
  // The end index is -1 or a valid bead, so it is tested before use.
  if (d->endA && d->end >= 0 && host_.hasFocus(d->endA.get())) return d->beads[size_t(d->end)].iso;
  return {};
}

void doorLayers::refocusBead(const std::string& code) {
  doorsPtr d = currentLayer();
  if (code.empty() || !d || !host_.focusArea) return;
  for (size_t i = 0; i < d->beads.size(); i++) {
    const doorBead& b = d->beads[i];
    if (b.iso != code) continue;
    windowsui::AreaPtr to;
    if (b.hidden) {
      // Under the notice laid over the map: its first control takes the focus.
      std::optional<Rect> n = noticeOverlay();
      std::vector<windowsui::AreaPtr> areas = host_.areas ? host_.areas() : std::vector<windowsui::AreaPtr>{};
      for (const auto& a : areas) {
        // Only an enabled, visible control with a click handler that lies wholly within the notice
        // qualifies.
        if (!n || !a || !a->Click || a->Hidden || a->Disabled) continue;
        const Rect& r = a->rect;
        if (r.X >= n->X && r.Y >= n->Y && r.X + r.W <= n->X + n->W && r.Y + r.H <= n->Y + n->H) {
          to = a;
          break;
        }
      }
    } else if (int(i) == d->end && d->endA) {
      to = d->endA;
    } else {
      to = b.area;
    }
    if (to) host_.focusArea(to);
    // The first bead with the code decides, even when it yields no area; the focus then stays
    // where it was.
    return;
  }
}

// Focuses the door of a country, or the first door in the areas' order when the code is empty or
// not found.
void doorLayers::focusDoor(const std::string& code) {
  doorsPtr d = currentLayer();
  if (!d) return;
  // At the group level a member may have no bead of its own. The map then switches to the region
  // level, and the layer is read again because the old one no longer matches the areas.
  if (!code.empty() && d->lv.group) {
    bool has = false;
    for (const auto& b : d->beads) has = has || b.iso == code;
    if (!has) {
      view v = host_.snap ? host_.snap() : view{};
      bool member = false;
      for (const auto& c : groupOf(v.st).first) member = member || c.iso == code;
      if (member) {
        switchLevel(false);
        if (host_.refreshLayout) host_.refreshLayout();
        d = currentLayer();
        if (!d) return;
      }
    }
  }
  std::vector<windowsui::AreaPtr> areas = host_.areas ? host_.areas() : std::vector<windowsui::AreaPtr>{};
  windowsui::AreaPtr fallback;
  for (const auto& a : areas) {
    const doorBead* owner = nullptr;
    // Matching by pointer leaves out the switch, the pill area and everything else that isn't a
    // door.
    for (const auto& b : d->beads)
      if (b.area && b.area == a) owner = &b;
    if (!owner) continue;
    if (!fallback) fallback = a;
    if (!code.empty() && owner->iso == code) {
      if (host_.focusArea) host_.focusArea(a);
      return;
    }
  }
  if (fallback && host_.focusArea) host_.focusArea(fallback);
}

// The pointer goes before the keyboard focus, and the end door never gets a pill.
const doorBead* doorLayers::doorUnder(const mapDoors& d) {
  std::optional<PointF> at = host_.pointer ? host_.pointer() : std::nullopt;
  if (at)
    for (const auto& b : d.beads) {
      if (b.end || !b.area) continue;
      const Rect& r = b.area->rect;
      // Floor instead of a plain cast: -0.5 becomes -1 and misses an area that starts at 0.
      if (r.contains(int(std::floor(at->X)), int(std::floor(at->Y)))) return &b;
    }
  for (const auto& b : d.beads)
    if (!b.end && b.area && host_.hasFocus && host_.hasFocus(b.area.get())) return &b;
  return nullptr;
}

void doorLayers::paintDoorPill(Canvas& c, const mapDoors& d) {
  const doorBead* b = doorUnder(d);
  if (!b) return;
  // In the grid a pill that would touch the notice is left out entirely.
  if (d.cellH > 0 && host_.noticeOverlay)
    if (auto n = host_.noticeOverlay(); n && paintRectI(b->pill).Intersects(*n)) return;
  auto [dirty, partial] = c.Dirty();
  // A partial repaint that misses the pill can stop here, but not when there are covers, as these
  // may lie outside the pill. The dirty box is first moved by the canvas shift to share the pill's
  // coordinates.
  if (partial && b->covers.empty()) {
    Rect cover = paintRectI(b->pill).Inset(-2);
    Rect shifted{dirty.X, dirty.Y + paintInt(c.shift()), dirty.W, dirty.H};
    if (!cover.Intersects(shifted)) return;
  }
  const tokens& t = tok();
  // Blanks out what lies beneath before the pill goes on top.
  for (const auto& r : b->covers) c.FillA(r.X, r.Y, r.W, r.H, t.surface, 1);
  const RectF& p = b->pill;
  c.RRect(p.X, p.Y, p.W, p.H, p.H / 2, t.surface, 1);
  c.RRect(p.X, p.Y, p.W, p.H, p.H / 2, t.chipFill, t.mchipA);
  c.RRectStroke(p.X, p.Y, p.W, p.H, p.H / 2, t.ink, t.chipRimA, 1);
  c.Text({paintInt(p.X) + 10, paintInt(p.Y), paintInt(p.W), paintInt(p.H)}, b->full.empty() ? b->name : b->full, t.tp,
         windowsui::kAlignLeft, pillStyle());
}

// ---- the level ----

void doorLayers::levelClick(bool world, bool focused, bool fromGroup) {
  // Nothing happens without a switch, or when the wanted level is already shown: world equal to
  // lv.group means just that.
  doorsPtr d = currentLayer();
  if (!d || !(d->sw[0].W > 0) || world == d->lv.group) return;
  // The rebuild replaces the areas whose click runs this: keep them, and read nothing of
  // them after it.
  std::vector<windowsui::AreaPtr> hold = host_.areas ? host_.areas() : std::vector<windowsui::AreaPtr>{};
  int segment = world ? 1 : 0;
  switchLevel(world);
  if (host_.refreshLayout) host_.refreshLayout();
  // The caller read the focus before the rebuild; a click without focus leaves it alone.
  if (!focused) return;
  // The group bead belongs to the level just left, so the focus moves to a door; after a click on
  // the switch it returns to the same segment.
  if (fromGroup)
    focusDoor("");
  else
    focusSwitch(segment);
}

// An index out of range or a segment under the notice, whose entry is null, changes nothing.
void doorLayers::focusSwitch(int index) {
  doorsPtr d = currentLayer();
  if (!d || index < 0 || index > 1) return;
  if (auto a = d->swA[size_t(index)]; a && host_.focusArea) host_.focusArea(a);
}

// Saves the choice and keeps the old scene for a fade. It doesn't lay anything out again, so both
// callers refresh the layout afterwards.
void doorLayers::switchLevel(bool world) {
  map_level_ = world ? "world" : "europe";
  if (host_.setMapLevel) host_.setMapLevel(map_level_);
  if (host_.savePrefs) host_.savePrefs();
  // Ends a fade still running, so the return below for reduced motion or no scene leaves none
  // behind.
  level_from_.reset();
  level_at_.reset();
  bool reduce = host_.reduceMotion && host_.reduceMotion();
  scenePtr cur = host_.scene ? host_.scene() : nullptr;
  if (reduce || !cur) return;
  auto from = std::make_shared<sceneSpec>(*cur);
  // Without its own predecessor the copy can't chain older scenes across repeated switches;
  // without the clip it stands for the whole picture.
  from->from.reset();
  from->clip.reset();
  level_from_ = from;
  // Monotonic: a wall clock set back would hold the fade open.
  level_at_ = clock_.Monotonic();
}

// Returns the old scene and how far the new one has come, over a quarter of a second with a cubic
// ease-out: after 0.125 s, t is 0.5 and the progress 0.875. No scene and 1 mean there is no fade.
std::pair<scenePtr, double> doorLayers::levelFadeNow() {
  if (!level_from_) return {nullptr, 1};
  double secs = level_at_ ? (clock_.Monotonic() - *level_at_).Seconds() : 1;
  double t = 4 * secs;
  bool reduce = host_.reduceMotion && host_.reduceMotion();
  // The negated test also ends the fade for a negative or undefined t. level_repaint_ is raised
  // once, as the next call returns at the top.
  if (t >= 1 || reduce || !(t >= 0)) {
    level_from_.reset();
    level_at_.reset();
    level_repaint_ = true;
    return {nullptr, 1};
  }
  return {level_from_, 1 - std::pow(1 - t, 3)};
}

// The end door, group bead and switch are asked first, then every bead.
bool doorLayers::mapFocused() {
  doorsPtr d = currentLayer();
  if (!d || !host_.hasFocus) return false;
  auto f = [&](const windowsui::AreaPtr& a) { return a && host_.hasFocus(a.get()); };
  if (f(d->endA) || f(d->groupA) || f(d->swA[0]) || f(d->swA[1])) return true;
  for (const auto& b : d->beads)
    if (f(b.area)) return true;
  return false;
}

// ---- painting ----

bool doorLayerMeets(const sceneSpec& s, const mapDoors& d) {
  // Without a clip or a list of parts nothing can be ruled out, so the layer counts as met.
  if (!s.clip || d.parts.empty()) return true;
  Rect c = s.clip->Inset(-2);
  for (const auto& p : d.parts)
    if (p.Intersects(c)) return true;
  return false;
}

namespace {

// A null now paints the resting state; with a time, the swap, the selection fade and the end
// label's mode are worked out as well.
void paintLayerAt(Canvas& c, sceneSpec& s, const base::MonoTime* now) {
  std::shared_ptr<mapDoors> d = s.layer;
  if (!d || d->box.W < 1) return;
  if (s.clip) {
    if (!d->box.Intersects(s.clip->Inset(-2))) return;
    if (!doorLayerMeets(s, *d)) return;
  }
  bool dark = tok().dark;
  std::string key = dark ? d->keyDark : d->keyLight;
  // A layer without a ready key for the theme gets one made from its base key, so dark and light
  // never share a cached drawing.
  if (key.empty()) key = d->key + base::Sprintf("|%v", dark);
  std::string swap, old;
  bool fading = false;
  // Cleared on every call, or a mode set by an earlier timed paint would leak into this one.
  d->endMode.clear();
  if (now) {
    swap = swapOld(s);
    // Each passing state adds its own suffix, so a drawing made in one state isn't taken for
    // another.
    if (!swap.empty()) key += "|swap:" + swap;
    if (selFading(s, *now)) {
      fading = true;
      old = s.selOld;
      key += "|sel:" + old;
    }
    d->endMode = endLabelMode(s, *d, s.phaseNow);
    if (!d->endMode.empty()) {
      key += "|end:" + d->endMode;
      d->endInk = amberInk(s.kind);
    }
  }
  // The closure holds the layer by shared pointer and the state by value, so neither depends on
  // the scene staying as it is.
  c.CachedLayer(key, d->box.F(), [d, swap, fading, old](Canvas& lc) {
    drawDoorsSel(lc, *d, swap, fading, old);
    drawShelfCap(lc, *d);
  });
}

}  // namespace

void paintDoorLayer(Canvas& c, sceneSpec& s) { paintLayerAt(c, s, nullptr); }

void paintDoorLayer(Canvas& c, sceneSpec& s, base::MonoTime now) { paintLayerAt(c, s, &now); }

void drawDoorsSel(Canvas& c, mapDoors& d, const std::string& swap, bool fading, const std::string& old) {
  if (!fading) return drawDoorsEx(c, d, swap);
  // Set on the layer just for this drawing, where drawDoorsEx reads it to leave out the labels
  // that are changing. Left set, it would hide them in later drawings too.
  d.selLive = true;
  d.selOldLive = old;
  drawDoorsEx(c, d, swap);
  d.selLive = false;
  d.selOldLive.clear();
}

void doorTick(Canvas& c, PointF p) {
  const tokens& t = tok();
  // The disc beneath is 0.75 px larger and shows as a rim that separates the tick from the flag.
  c.Circle(p.X, p.Y, 6.75, t.surface, 1);
  c.Circle(p.X, p.Y, 6, t.accent, 1);
  iconC(c, "check", t.tickInk, p.X, p.Y, 7, 1);
}

// Three points of an arrow around p; u must have length 1, as the directions from edgeMarkersOn
// do. For p (0, 0) and u (1, 0) they are (15.5, 4), (19.5, 0) and (15.5, -4).
std::array<PointF, 3> chevronPts(PointF p, PointF u) {
  PointF b{p.X + 15.5 * u.X, p.Y + 15.5 * u.Y};
  return {PointF{b.X + 4 * -u.Y, b.Y + 4 * u.X}, PointF{p.X + 19.5 * u.X, p.Y + 19.5 * u.Y},
          PointF{b.X + 4 * u.Y, b.Y + 4 * -u.X}};
}

void edgeChevron(Canvas& c, windowsui::Colorref col, PointF p, PointF u) {
  auto q = chevronPts(p, u);
  c.StrokeA({q[0], q[1], q[2]}, col, 1, 1.5, 0, 0);
}

void drawGroup(Canvas& c, const doorBead& b) {
  const tokens& t = tok();
  double k = double(b.flags.size());
  // Follows the flags to the right, so the tick sits at the lower right of the last one, which
  // overlaps those before it.
  double last = b.p.X;
  for (size_t i = 0; i < b.flags.size(); i++) {
    double x = b.p.X + (double(i) - (k - 1) / 2) * 8;
    c.Circle(x, b.p.Y, 9.75, t.surface, 1);
    flag(c, b.flags[i], x, b.p.Y, 14);
    c.CircleStroke(x, b.p.Y, 8.75, t.pathDirect, 1, 1.5, 0, 0);
    last = x;
  }
  if (b.groupSel) doorTick(c, {last + 6, b.p.Y + 6.5});
}

// Draws in three passes, leader lines, beads, then texts, so that no flag covers a name and no
// line crosses a flag.
void drawDoorsEx(Canvas& c, mapDoors& d, const std::string& swap) {
  const tokens& t = tok();
  bool grid = d.cellH > 0;
  if (grid && !swap.empty())
    for (const auto& b : d.beads)
      if (b.iso == swap && !b.sel && b.laneR.W > 0) break;  // the lane box is grid mode's to paint
  for (const auto& b : d.beads) {
    if (!b.leader) continue;
    double dx = b.real.X - b.p.X, dy = b.real.Y - b.p.Y, len = std::hypot(dx, dy);
    // Bead and real place coincide: there is no line to draw, and the division below would fail.
    if (!(len > 0)) continue;
    // The line starts 11.5 px from the bead's centre, at the rim of its ring. For a place at (30,
    // 40) from the bead that is (6.9, 9.2).
    PointF a{b.p.X + dx / len * 11.5, b.p.Y + dy / len * 11.5};
    c.StrokeA({a, b.real}, t.pathDirect, 0.6, 1, 0, 0);
    c.Circle(b.real.X, b.real.Y, 2, t.pathDirect, 0.6);
  }
  for (size_t i = 0; i < d.beads.size(); i++) {
    const auto& b = d.beads[i];
    // The end door's flag is drawn here only when the layer has it as a bead.
    if (b.hidden || (b.end && !d.endBead)) continue;
    if (b.group) {
      drawGroup(c, b);
      if (b.label.W > 0)
        c.Text({paintInt(b.label.X), paintInt(b.label.Y), paintInt(b.label.W) + 4, 16}, b.name, t.ts,
               windowsui::kAlignLeft, doorNameStyle(false));
      continue;
    }
    c.Circle(b.p.X, b.p.Y, 11.75, t.surface, 1);
    flag(c, b.iso, b.p.X, b.p.Y, 18);
    if (b.sel) {
      c.CircleStroke(b.p.X, b.p.Y, 11.25, t.accent, 1, 2.5, 0, 0);
      doorTick(c, {b.p.X + 8.5, b.p.Y + 8.5});
    } else {
      c.CircleStroke(b.p.X, b.p.Y, 10.75, t.pathDirect, 1, 1.5, 0, 0);
    }
    if (b.edge) edgeChevron(c, t.chev, b.p, b.out);
  }
  auto hasFlag = [](const std::string& iso) { return flagParsed(iso) != nullptr; };
  // The box of the swapped door's text; codes lying under it are left out further down.
  RectF lane = grid && !swap.empty() ? swapLane(d, swap) : RectF{};
  auto code = [&](const doorBead& b, const RectF& r, int h) {
    c.Text({paintFloor(r.X - 2), paintInt(r.Y), paintCeil(r.W + 4), h}, base::UpperASCII(b.iso), t.ts,
           windowsui::kAlignCentre, doorCodeStyle());
  };
  for (const auto& b : d.beads) {
    if (b.group || b.hidden || !(b.label.W > 0)) continue;
    if (grid) {
      // The live pass paints these while they change.
      if (b.end && b.lane && !b.sel && d.endMode.empty()) continue;
      if (!swap.empty() && b.iso == swap) continue;
      if (d.selLive && ((b.sel && b.lane) || b.iso == d.selOldLive)) continue;
      // The end door may show its short code in place of its name while the scene is in that mode.
      if (b.end && b.lane && !b.sel && d.endMode == "code") {
        code(b, b.codeR, 12);
        continue;
      }
    }
    if (b.lane) {
      windowsui::Colorref ink = t.tp;
      if (b.end && d.held) {
        if (grid && d.endMode == "name")
          ink = d.endInk;
        else
          ink = contrastOf(t.warn, t.surface) < 4.5 ? t.tp : t.warn;
      }
      c.Text({paintFloor(b.label.X - 2), paintInt(b.p.Y + 16), paintCeil(b.label.W + 4), 14},
             b.laneText.empty() ? b.name : b.laneText, ink, windowsui::kAlignCentre, doorCodeStyle());
      continue;
    }
    if (b.yield) {
      // A label that gives way is blank unless the end door is in code mode and endHides says this
      // bead is affected; then its code stands in.
      if (d.endMode == "code" && endHides(d, b, hasFlag)) code(b, b.codeR, 12);
      continue;
    }
    if (b.coded && !b.end) {
      if (!underLane(lane, b, hasFlag)) code(b, b.label, 12);
      continue;
    }
    // An ordinary end label isn't drawn in this pass; the exception is an edge door in the grid.
    if (b.end && !(grid && b.edge)) continue;
    bool strong = b.sel || b.end;
    c.Text({paintInt(b.label.X), paintInt(b.label.Y), paintInt(b.label.W) + 4, 16}, b.name, strong ? t.tp : t.ts,
           windowsui::kAlignLeft, doorNameStyle(strong));
  }
}

void drawShelfCap(Canvas& c, const mapDoors& d) {
  if (!(d.shelfCap.W > 0)) return;
  c.Text({paintInt(d.shelfCap.X), paintInt(d.shelfCap.Y), paintInt(d.shelfCap.W) + 4, 14}, d.shelfText, tok().tt,
         windowsui::kAlignLeft, shelfCapStyle());
}

// Paints one half of the switch. Each half draws the whole bar and clips it to its own box, so the
// two areas meet without rounded ends in the middle.
void paintSwitchPart(Canvas& c, const mapDoors& d, int seg, bool shown, bool hot, bool pressed) {
  const tokens& t = tok();
  const RectF& s = d.sw[size_t(seg & 1)];
  double barY = d.sw[0].Y + 2;
  // One pixel above and below the 28 px bar leaves room for its rim.
  c.PushClip(s.X, barY - 1, s.W, 30);
  c.RRect(d.sw[0].X, barY, d.sw[0].W + d.sw[1].W, 28, 14, t.surface, 1);
  c.RRect(d.sw[0].X, barY, d.sw[0].W + d.sw[1].W, 28, 14, t.chipFill, t.mchipA);
  c.RRectStroke(d.sw[0].X, barY, d.sw[0].W + d.sw[1].W, 28, 14, t.ink, t.chipRimA, 1);
  // The current segment keeps its look under the pointer; pressed goes before hover on the other.
  if (shown) {
    c.RRect(s.X + 2, barY + 2, s.W - 4, 24, 12, t.accentSoft, 1);
    c.RRectStroke(s.X + 2, barY + 2, s.W - 4, 24, 12, t.accent, 1, 1.5);
  } else if (pressed) {
    c.RRect(s.X + 2, barY + 2, s.W - 4, 24, 12, t.ink, 0.08);
  } else if (hot) {
    c.RRect(s.X + 2, barY + 2, s.W - 4, 24, 12, t.ink, 0.05);
  }
  windowsui::Colorref ink = shown ? t.tp : t.ts;
  double tx = s.X + 12;
  if (seg == 1) {
    iconW(c, "globe", ink, s.X + 19 - 17.5 / 2, barY + 14 - 17.5 / 2, 17.5, 1, 0.5);
    // Room for the globe, which spans 10.25 to 27.75 px from the segment's left, so the text
    // starts at 32.
    tx += 20;
  }
  c.Text({paintRound(tx), paintInt(barY) + 6, paintCeil(s.X + s.W - tx) + 2, 16}, d.swText[size_t(seg & 1)], ink,
         windowsui::kAlignLeft, switchStyle());
  c.PopClip();
}

}  // namespace numir::app
