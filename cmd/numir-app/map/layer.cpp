/*
 * Lays out the map's country doors in two phases and builds the key and boxes of the cached layer
 * that shows them. layDoors1 picks the view, turns the status into beads (plain, edge, shelf,
 * group, end) and gives each a first place, or returns a copy from a one-entry memo. layDoorsNamed
 * takes that mapDoors and spreads it again until the names fit, then adds shelf, caption and
 * leaders. layerFor reads the finished positions, labels and leaders, so it has to come after
 * them. Both phases share the width helpers, so room reserved while spreading matches the label
 * placed later.
 */
#include "cmd/numir-app/map/layer.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "cmd/numir-app/map/level.h"
#include "cmd/numir-app/text/strings.h"
#include "internal/base/ascii.h"
#include "internal/base/format.h"
#include "internal/winart/winart.h"
#include "internal/windowsui/canvas.h"

namespace numir::app {

namespace layer_impl {

// Non-finite or absurd measures count as nothing, so that a hostile name cannot push a layout
// loop past its bounds.
double layerMeasure(const textMeasure& m, std::string_view s, const windowsui::TextStyle& st) {
  // An empty measure function gives 0, so a layout also runs without one. A finite width above 1e6
  // is cut to 1e6 rather than dropped.
  if (!m) return 0;
  double w = m(s, st);
  if (!std::isfinite(w) || w < 0) return 0;
  return std::min(w, 1e6);
}

// The view's own coordinates are scaled by S and then moved by MX and MY: with S 2 and MX 10, a
// projected x of 5 lands at 20.
PointF layerProject(const winart::View& v, winart::LatLon p, const homeGeo& g) {
  auto [x, y] = v.Project(p);
  return {g.S * x + g.MX, g.S * y + g.MY};
}

// None means the country has no point on the map; phase 1 puts such a door on the shelf.
std::optional<winart::LatLon> layerPoint(std::string_view iso) {
  auto [k, p] = winart::PointOf(iso);
  if (k == 0) return std::nullopt;
  return p;
}

// The border counts as inside, so a door exactly on the edge box stays a plain door and gets no
// edge marker.
bool layerInside(PointF p, const RectF& b) {
  return p.X >= b.X && p.X <= b.X + b.W && p.Y >= b.Y && p.Y <= b.Y + b.H;
}

std::string num(double v) { return windowsui::Num(v); }


std::string viewText(const winart::View& v) {
  return "{Lon0:" + num(v.lon0) + " Lat0:" + num(v.lat0) + " K:" + num(v.k) + "}";
}

std::string geoText(const homeGeo& g) {
  return base::Sprintf("{sm:%v S:%s MX:%s MY:%s X:%d top:%d chipY:%d rowY:%d rowW:%d textW:%d bodyW:%d}", g.sm,
                       num(g.S), num(g.MX), num(g.MY), g.X, g.top, g.chipY, g.rowY, g.rowW, g.textW, g.bodyW);
}

std::string countriesText(const std::vector<bCountry>& cs) {
  std::string out = "[";
  for (size_t i = 0; i < cs.size(); i++) {
    if (i) out += " ";
    out += base::Sprintf("{%s %s %v}", cs[i].iso, cs[i].id, cs[i].issue);
  }
  return out + "]";
}

std::string placeText(const std::optional<windowsipc::ServerPlace>& p) {
  return p ? base::Sprintf("{%s %d}", p->country, p->n) : std::string("{ 0}");
}

// The fallback door is part of the phase 1 key because the layout reads it: its neutral flag picks
// the view when the status has no doors.
std::string mainText(const std::optional<sceneDoor>& m) {
  if (!m) return "<none>";
  return base::Sprintf("{%s %s %s %s %v %v %v}", m->iso, m->name, num(m->p.X), num(m->p.Y), m->left, m->below,
                       m->neutral);
}

RectF layerGrown(const RectF& r, double m) { return {r.X - m, r.Y - m, r.W + 2 * m, r.H + 2 * m}; }

// Strict on all sides: boxes that only touch do not overlap. The shelf caption relies on this,
// since its bottom touches the grown squares beneath it.
bool layerOverlaps(const RectF& a, const RectF& b) {
  return a.X < b.X + b.W && b.X < a.X + a.W && a.Y < b.Y + b.H && b.Y < a.Y + a.H;
}

}  // namespace layer_impl

std::string keyPt(PointF p) { return "{" + windowsui::Num(p.X) + " " + windowsui::Num(p.Y) + "}"; }
std::string keyRect(const RectF& r) {
  return "{" + windowsui::Num(r.X) + " " + windowsui::Num(r.Y) + " " + windowsui::Num(r.W) + " " + windowsui::Num(r.H) + "}";
}

using namespace layer_impl;

// Empty when both flags are off, so the key then ends without a tail.
std::string doorLevel::keyTail() const {
  if (!group && !sw) return "";
  return base::Sprintf("|g%v|s%v", group, sw);
}

// A selected name is heavier and usually wider, so a width has to be measured with the door's
// current sel.
windowsui::TextStyle doorNameStyle(bool sel) {
  windowsui::TextStyle st;
  st.Size = 12.5, st.Weight = sel ? 600 : 400, st.Face = 1, st.Line = 16;
  return st;
}
windowsui::TextStyle doorCodeStyle() {
  windowsui::TextStyle st;
  st.Size = 11.5, st.Weight = 600, st.Face = 1, st.Line = 14;
  return st;
}
windowsui::TextStyle switchStyle() {
  windowsui::TextStyle st;
  st.Size = 12.5, st.Weight = 500, st.Face = 1, st.Line = 16;
  return st;
}
windowsui::TextStyle shelfNameStyle() { return doorNameStyle(false); }
windowsui::TextStyle shelfCapStyle() {
  windowsui::TextStyle st;
  st.Size = 11.5, st.Weight = 500, st.Face = 1, st.Line = 14;
  return st;
}
windowsui::TextStyle pillStyle() {
  windowsui::TextStyle st;
  st.Size = 13, st.Weight = 600, st.Face = 0;
  return st;
}

// The chip is skipped when it has no width; grown by 12 it would otherwise become a 24 px wide
// obstacle around nothing.
std::vector<RectF> doorColumn(const std::vector<Rect>& keep, Rect chip) {
  std::vector<RectF> out;
  for (const auto& r : keep) out.push_back(layerGrown(r.F(), 12));
  if (chip.W > 0) out.push_back(layerGrown(chip.F(), 12));
  return out;
}

// Two countries get a shorter form for the map only; the bead's full name and doorName take
// winart::Name directly.
std::string mapName(std::string_view code, bool ru) {
  if (!ru && base::EqualFoldASCII(code, "us")) return "USA";
  if (ru && base::EqualFoldASCII(code, "kr")) return "Корея";
  return winart::Name(base::LowerASCII(code), ru);
}

// Rounded up plus one spare pixel: 40.2 gives 42. The result is at least 1 even for an empty name.
double doorNameW(const textMeasure& m, const doorBead& d) {
  return 1 + std::ceil(layerMeasure(m, d.name, doorNameStyle(d.sel)));
}

double doorCodeW(const textMeasure& m, const doorBead& d) {
  return 1 + std::ceil(layerMeasure(m, base::UpperASCII(d.iso), doorCodeStyle()));
}

// True puts the name left of the marker. Edge markers go by their outward direction, others by the
// room at their real point, so spreading p does not flip the side. In an area from 0 to 800, a 60
// px name has a reach of 43.5, and a door at 760 goes left because 803.5 passes the border. With
// room on both sides the name points away from mid; a mid of 0 means none was set.
bool doorNameLeft(const RectF& area, double w, const doorBead& d) {
  if (d.edge) {
    // With slide 1, or an outward direction that is nearly vertical, the direction says nothing
    // here and the half of the area decides.
    if (d.slide != 1) {
      if (d.out.X > 0.2) return true;
      if (d.out.X < -0.2) return false;
    }
    return d.p.X > area.X + area.W / 2;
  }
  double reach = w - 16.5;
  if (d.real.X + reach > area.X + area.W) return true;
  if (d.real.X - reach < area.X) return false;
  return d.mid != 0 && d.real.X < d.mid;
}

// The room a door needs left and right of its centre. 17.5 is the 11.5 px marker radius plus a 6
// px gap, so a 60 px name on the left gives L 77.5 and R 16. layDoorsNamed reads the side back by
// testing L > 16, so the bare side must stay at 16.
itemExt doorExt(const textMeasure& m, const RectF& area, const doorBead& d) {
  double w = doorNameW(m, d) + (d.group ? 6 : 0);
  if (doorNameLeft(area, w, d)) return {17.5 + w, 16, true, 0};
  return {16, 17.5 + w, true, 0};
}

// ---- the group bead and the switch ----

doorBead groupBead(const std::vector<bCountry>& members, const std::string& code, bool sel, const winart::View& v,
                   const homeGeo& g) {
  // Builds one bead standing for all members. Its iso stays unset, so code that looks beads up by
  // country has to test group or an empty country first. p is left to the caller's spreading or
  // grid step.
  lang l(code);
  doorBead b;
  b.group = true;
  b.groupSel = sel;
  b.n = int(members.size());
  std::string region = members.empty() ? std::string() : winart::Region(base::LowerASCII(members.front().iso));
  std::string rname = l.t("b_region_" + region);
  b.name = l.f("b_map_group", {rname, int64_t(b.n)});
  b.full = l.f("b_map_group_tip", {rname, int64_t(b.n)});
  // At most three flags are shown, while the name and tip carry the full count.
  for (size_t i = 0; i < members.size() && i < 3; i++) b.flags.push_back(members[i].iso);
  double lat = 0, lon = 0;
  int k = 0;
  for (const auto& m : members)
    if (auto p = layerPoint(m.iso)) lat += p->lat, lon += p->lon, k++;
  // The place is the mean of the members that have a point, divided by their number and not by all
  // members. With none, real keeps its default.
  if (k > 0) b.real = layerProject(v, {lat / k, lon / k}, g);
  return b;
}

// Sizes the two switch segments from their texts and sets them against the bottom right corner of
// the area. With a bottom of 600 the boxes span 570 to 602, and the 28 px bar of swBar inside them
// spans 572 to 600, flush with the area.
void levelSwitch(mapDoors& d, const doorIn& in) {
  lang l(in.v.l);
  d.region = groupOf(in.v.st).second;
  d.swText[0] = l.t("b_region_" + d.region);
  d.swText[1] = l.f("b_map_world", {int64_t(doorsOf(in.v.st).size())});
  double w0 = std::ceil(layerMeasure(in.measure, d.swText[0], switchStyle())) + 24;
  double w1 = std::ceil(layerMeasure(in.measure, d.swText[1], switchStyle())) + 24 + 14 + 6;
  double right = std::floor(d.area.X + d.area.W), bottom = std::floor(d.area.Y + d.area.H);
  double top = bottom - 28 - 2;
  d.sw[0] = {right - w0 - w1, top, w0, 32};
  d.sw[1] = {right - w1, top, w1, 32};
}

// Both segments as one box grown by m, or an empty box while levelSwitch has not run. The negated
// test also turns away a NaN width.
RectF swBox(const mapDoors& d, double m) {
  const RectF &r = d.sw[0], &v = d.sw[1];
  if (!(r.W > 0)) return {};
  return {r.X - m, r.Y - m, r.W + v.W + 2 * m, r.H + 2 * m};
}

RectF swBar(const mapDoors& d) { return {d.sw[0].X, d.sw[0].Y + 2, d.sw[0].W + d.sw[1].W, 28}; }

// ---- phase 1 ----

std::string step1Key(const doorIn& in, const sceneSpec& s) {
  // Text of the inputs of phase 1. An input the layout starts to read must be added here, or
  // layDoors1 would hand back doors laid out for its old value.
  const auto& st = in.v.st;
  const windowsipc::ServersStatus* sv = st.servers ? &*st.servers : nullptr;
  std::vector<RectF> col = in.keep;
  std::string keep = "[";
  for (size_t i = 0; i < col.size(); i++) keep += (i ? " " : "") + keyRect(col[i]);
  keep += "]";
  doorLevel lv{in.europe, in.step, in.group, in.sw};
  std::string key = base::Sprintf("%v|%s|%s|%s|%s|%s|%dx%d|%s|%s|%v|%v|%.4f|%s|%s|%s", int64_t(in.kind),
                                  sceneCountry(in.kind, st), countriesText(doorsOf(st)), sv ? sv->selected : "",
                                  placeText(sv ? sv->live : std::nullopt), placeText(sv ? sv->trying : std::nullopt),
                                  in.W, in.H, geoText(in.g), viewText(s.view), in.europe, in.step, in.scale,
                                  in.v.l, keep, mainText(s.main));
  // The selected country follows the place's state, and the region view reads every country
  // of the status, available or not: both change the layout without touching the fields above.
  key += base::Sprintf("|%s|%s", selectedCountry(st), countriesText(countriesOf(st)));
  return key + lv.keyTail();
}

// A region view asked for without countries or names, for scenes that have no doors to fit. Like
// the other places here that write s.view, it marks the scene stale.
void fleetView(sceneSpec& s, const doorIn& in) {
  RectF area = doorArea(in.W, in.g);
  s.view = regionView({}, nullptr, area, s.o.Y, in.g).second;
  s.stale = true;
}

void gridClearMarkers(mapDoors&, const doorIn&) {}

// Does the work of phase 1 in a fixed order: the view first, because real points are projected
// through it, then beads, edge markers, spreading, shelf and last the end door, whose final p is
// copied into s.main. Returns null when the status has no doors.
doorsPtr layDoors1Now(const doorIn& in, sceneSpec& s) {
  const auto& st = in.v.st;
  std::vector<bCountry> cs = doorsOf(st);
  if (cs.empty()) {
    if (s.main && s.main->neutral) fleetView(s, in);
    return nullptr;
  }
  // Grid mode needs both the region view and step 2 or more; a high step in the world view still
  // spreads the doors.
  bool grid = in.europe && in.step >= 2;
  // Sorting by code makes bead order, and with it the spreading, independent of the order in the
  // status.
  std::stable_sort(cs.begin(), cs.end(), [](const bCountry& a, const bCountry& b) { return a.iso < b.iso; });
  bool ru = in.ru();
  std::string sel = selectedCountry(st);
  auto d = std::make_shared<mapDoors>();
  d->end = -1;
  d->area = doorArea(in.W, in.g);
  d->shelfText = lang(in.v.l).t("b_map_shelf");
  d->europe = in.europe;
  d->step = in.step;
  d->lv = {in.europe, in.step, in.group, in.sw};
  d->held = in.kind == kKindHeld;
  // The view.
  std::vector<bCountry> all = countriesOf(st);
  if (in.europe) {
    // The probe bead never sets sel, so the widths given to regionView do not change with the
    // selection.
    auto nameW = [&](const std::string& code) {
      doorBead b;
      b.iso = code;
      b.name = mapName(code, ru);
      return doorNameW(in.measure, b);
    };
    auto [fitted, v] = regionView(all, nameW, d->area, s.o.Y, in.g);
    d->fitted = fitted;
    s.view = v;
    s.stale = true;
    // The view has just changed, so the main door's old position is projected again. A country
    // without a point keeps the position it had.
    if (s.main)
      if (auto p = layerPoint(s.main->iso)) s.main->p = layerProject(s.view, *p, in.g);
  } else {
    d->world = widenView(s, all, d->area, in.g);
  }
  // Keep-out boxes.
  std::vector<RectF> keep = in.keep;
  // Stays empty without a switch. With one, the same box, 8 px wider on each side, keeps off both
  // the spread doors and the edge markers.
  RectF sw8;
  if (in.sw) {
    levelSwitch(*d, in);
    sw8 = swBox(*d, 8);
    keep.push_back(sw8);
  }
  RectF ebox = edgeBox(d->area);
  std::string endCountry = in.kind == kKindNoService ? std::string() : sceneCountry(in.kind, st);
  std::vector<bCountry> group;
  std::set<std::string> groupSet;
  if (in.group) {
    group = groupOf(st).first;
    for (const auto& c : group) groupSet.insert(c.iso);
  }
  bool groupSel = false;
  std::vector<double> shelfW;
  for (const auto& c : cs) {
    // Group members get no bead of their own, except the end country, which must stay visible as
    // the end door. The group's count still includes it. A selected member is remembered so that
    // the group bead can show the selection.
    if (groupSet.count(c.iso) && c.iso != endCountry) {
      if (c.iso == sel) groupSel = true;
      continue;
    }
    doorBead b;
    b.iso = c.iso;
    b.id = placeIDOf(c.iso, c.id, c.issue, st);
    b.name = mapName(c.iso, ru);
    b.full = winart::Name(c.iso, ru);
    b.sel = c.iso == sel;
    if (auto p = layerPoint(c.iso)) {
      b.real = layerProject(s.view, *p, in.g);
      if (in.europe && !layerInside(b.real, ebox)) b.edge = true;
    } else {
      // The width is taken unselected because shelf names are drawn in the unselected style.
      // shelfW follows bead order, and the shelf step below hands out places in that same order.
      b.shelf = true;
      doorBead plainB = b;
      plainB.sel = false;
      shelfW.push_back(doorNameW(in.measure, plainB));
    }
    d->beads.push_back(std::move(b));
  }
  int groupAt = -1, endInGroup = -1;
  if (!group.empty()) {
    // The group bead is the last one pushed, so the indexes taken from here on stay valid.
    d->beads.push_back(groupBead(group, in.v.l, groupSel, s.view, in.g));
    groupAt = int(d->beads.size()) - 1;
    if (groupSet.count(endCountry))
      for (size_t i = 0; i < d->beads.size(); i++)
        if (d->beads[i].iso == endCountry) endInGroup = int(i);
  }
  // mid.
  double sum = 0;
  // mid is the mean x of the doors that stand on the map, without shelf and edge doors. Doors at
  // 100, 200 and 600 give 300, so the one at 200 prefers its name on the left and the one at 600
  // on the right.
  int k = 0;
  for (const auto& b : d->beads)
    if (!b.shelf && !b.edge) sum += b.real.X, k++;
  if (k > 0)
    for (auto& b : d->beads) b.mid = sum / k;
  // Edge markers.
  std::vector<size_t> edges;
  for (size_t i = 0; i < d->beads.size(); i++)
    if (d->beads[i].edge) edges.push_back(i);
  if (!edges.empty()) {
    // pts and ws run parallel to edges, so result j belongs to bead edges[j]. A shorter result
    // leaves the remaining beads at their defaults.
    std::vector<PointF> pts;
    std::vector<double> ws;
    for (size_t i : edges) pts.push_back(d->beads[i].real), ws.push_back(doorNameW(in.measure, d->beads[i]));
    edgeMarks m = edgeMarkersOn(pts, ws, grid, d->area, sw8);
    for (size_t j = 0; j < edges.size(); j++) {
      auto& b = d->beads[edges[j]];
      if (j < m.pos.size()) b.p = m.pos[j];
      if (j < m.dir.size()) b.out = m.dir[j];
      if (j < m.axis.size()) b.slide = m.axis[j];
    }
    if (grid) gridClearMarkers(*d, in);
  }
  // Spread.
  d->spreadOK = true;
  // Spreads the beads listed in idx and returns the new points in the same order. Edge markers and
  // the bead fixedGroup (-1 for none) are held at p; the others start from their real points.
  auto spread = [&](const std::vector<size_t>& idx, int fixedGroup) {
    std::vector<PointF> pts, ref;
    std::vector<std::string> codes;
    std::vector<itemExt> exts;
    std::vector<int> slides;
    // A plain array, since std::vector<bool> packs its bits and cannot be viewed as a span of
    // bool.
    std::unique_ptr<bool[]> fixed(new bool[idx.size() + 1]());
    for (size_t j = 0; j < idx.size(); j++) {
      const auto& b = d->beads[idx[j]];
      bool fixedHere = b.edge || (int(idx[j]) == fixedGroup);
      pts.push_back(b.edge || int(idx[j]) == fixedGroup ? b.p : b.real);
      codes.push_back(b.iso);
      ref.push_back(b.real);
      if (b.edge)
        exts.push_back(doorExt(in.measure, d->area, b));
      else if (b.coded)
        exts.push_back({16, 16, true, doorCodeW(in.measure, b)});
      else
        exts.push_back(kPlainExt);
      fixed[j] = fixedHere;
      slides.push_back(b.slide);
    }
    spreadIn si{.pts = pts,
                .codes = codes,
                .fixed = std::span<const bool>(fixed.get(), idx.size()),
                .exts = exts,
                .area = d->area,
                .obst = keep,
                .ref = ref,
                .slide = slides,
                .slideBox = ebox};
    si.keepOrder = true;
    auto out = spreadDoors(si);
    bool ok = spreadOK(out, si);
    return std::pair{out, ok};
  };
  // Grid mode does not spread: doors stay on their real points even where they overlap, and edge
  // doors keep their marker place.
  if (grid) {
    for (auto& b : d->beads)
      if (!b.shelf && !b.edge) b.p = b.real;
  } else {
    // When the end country belongs to the group, spreading runs twice. The first run leaves the
    // end door out and settles the group bead; the second holds that bead and fits the end door
    // around it. The group's place therefore does not depend on the end door having a bead of its
    // own.
    int fixedGroup = -1;
    if (groupAt >= 0 && endInGroup >= 0) {
      std::vector<size_t> idx;
      for (size_t i = 0; i < d->beads.size(); i++)
        if (int(i) != endInGroup && !d->beads[i].shelf) idx.push_back(i);
      auto [out, ok] = spread(idx, -1);
      d->spreadOK = ok;
      for (size_t j = 0; j < idx.size(); j++)
        if (int(idx[j]) == groupAt && j < out.size()) d->beads[size_t(groupAt)].p = out[j];
      fixedGroup = groupAt;
    }
    std::vector<size_t> idx;
    for (size_t i = 0; i < d->beads.size(); i++)
      if (!d->beads[i].shelf) idx.push_back(i);
    auto [out, ok] = spread(idx, fixedGroup);
    for (size_t j = 0; j < idx.size() && j < out.size(); j++) d->beads[idx[j]].p = out[j];
    d->spreadOK = d->spreadOK && ok;
  }
  // Shelf.
  if (!shelfW.empty()) {
    // The shelf is placed after spreading because it has to avoid the doors' final places. In grid
    // mode the doors are not passed to it.
    shelfPlaced placed;
    if (!grid)
      for (const auto& b : d->beads)
        if (!b.shelf) placed.doors.push_back(b.p);
    shelfOut so = shelfDoorsOK(shelfW, keep, {}, d->area.X, d->area.Y, d->area.W, d->area.H, placed);
    size_t j = 0;
    for (auto& b : d->beads)
      if (b.shelf && j < so.doors.size()) b.p = b.real = so.doors[j++];
  }
  // The end door.
  if (in.kind != kKindNoService) {
    // Runs after the shelf step, so an end door on the shelf also has its place by now. The end
    // door never shows a code here, and s.main is replaced as a whole rather than updated.
    for (size_t i = 0; i < d->beads.size(); i++) {
      auto& b = d->beads[i];
      if (b.group || b.iso != endCountry || endCountry.empty()) continue;
      d->end = int(i);
      b.end = true;
      b.coded = false;
      sceneDoor m;
      m.iso = b.iso, m.name = b.name, m.p = b.p;
      if (b.edge) {
        m.left = doorNameLeft(d->area, doorNameW(in.measure, b), b);
        // A marker on the top border of the edge box, within half a pixel, has its label below it.
        m.below = b.p.Y <= ebox.Y + 0.5;
      }
      s.main = m;
      break;
    }
  }
  // In grid mode, or while the kind is not connected, the end door is part of the layer. Otherwise
  // layerFor leaves it out of the box and the parts.
  d->endBead = d->end >= 0 && (grid || in.kind != kKindConnected);
  s.endBead = d->endBead;
  s.grid = grid;
  return d;
}

// Phase 1 behind a memo of one entry. A hit must restore the scene fields that layDoors1Now
// writes, not just the doors; a new write to the scene there needs a matching field in the memo.
doorsPtr layDoors1(step1Memo& memo, const doorIn& in, sceneSpec& s, bool splash) {
  s.layer.reset();
  if (in.kind >= kKindOff && in.kind <= kKindHeld && !splash) {
    // The key has to be built before the layout runs, because the layout overwrites s.view and
    // s.main, which are both part of it.
    std::string key = step1Key(in, s);
    if (memo.d && memo.key == key) {
      s.view = memo.view;
      s.stale = true;
      s.grid = memo.grid;
      s.endBead = memo.endBead;
      if (memo.main) s.main = *memo.main;
      // The caller gets its own copy, since the second phase moves doors and adds labels in place.
      auto d = std::make_shared<mapDoors>(*memo.d);
      // Areas are the page's: a copy starts without them.
      for (auto& b : d->beads) b.area.reset();
      s.layer = d;
      return d;
    }
    doorsPtr d = layDoors1Now(in, s);
    memo.key = key;
    memo.d.reset();
    // Stored by value for the same reason: later changes to d do not reach the memo. A null result
    // leaves memo.d empty, so the next call lays out again.
    if (d) memo.d = *d;
    memo.view = s.view;
    memo.main = s.main;
    memo.endBead = d && d->endBead;
    memo.grid = s.grid;
    s.layer = d;
    return d;
  }
  // No layer comes out of this path; without doors these two kinds still get a view.
  if ((in.kind == kKindNoService || in.kind == kKindUpdate) && doorsOf(in.v.st).empty()) fleetView(s, in);
  return nullptr;
}

// ---- key, parts, hover, names ----

Rect wholeBox(const RectF& r) {
  // The smallest whole-pixel box around r: x 10.4 with width 5 spans 10 to 16. Non-finite values
  // become 0, and the clamp keeps the cast defined, since converting a double beyond int's range
  // is undefined. At 1e9 the difference of two edges still fits an int.
  auto i = [](double v) { return std::isfinite(v) ? int(std::clamp(v, -1e9, 1e9)) : 0; };
  int l = i(std::floor(r.X)), t = i(std::floor(r.Y));
  int rr = i(std::ceil(r.X + r.W)), b = i(std::ceil(r.Y + r.H));
  return {l, t, rr - l, b - t};
}

// Like wholeBox but with a margin for text, wider on the right. X 10.4, Y 20.6, W 30.2, H 16 gives
// left 9, top 19, right 46 and bottom 37.
Rect inkBox(const RectF& r) {
  auto i = [](double v) { return std::isfinite(v) ? int(std::clamp(v, -1e9, 1e9)) : 0; };
  int l = i(std::floor(r.X)) - 1, t = i(std::floor(r.Y)) - 1;
  int rr = i(std::floor(r.X)) + i(std::ceil(r.W)) + 5, b = i(std::floor(r.Y)) + i(std::ceil(r.H)) + 1;
  return {l, t, rr - l, b - t};
}

// Collects the parts to paint, their common box and the cache key in one walk. Whatever changes
// the look of the layer must enter the key, or an old picture is reused. Positions enter as whole
// pixels, so 99.8 and 100.2 count as the same place.
void layerFor(mapDoors& d, int W, int H, const std::string& code, const winart::View& v) {
  std::string key = base::Sprintf("doors|%d|%d|%s|%.2f|%.2f|%.3f", W, H, code, v.lon0, v.lat0, v.k);
  Rect box;
  bool have = false;
  d.parts.clear();
  for (size_t i = 0; i < d.beads.size(); i++) {
    const auto& b = d.beads[i];
    if (b.end && !d.endBead) continue;
    Rect part = squareI(b.p.X, b.p.Y);
    // A negative inset grows the box; an edge marker takes 12 px more on each side than a plain
    // square.
    if (b.edge) part = part.Inset(-12);
    // Joining the square with the small box at the real point also covers the line between them.
    if (b.leader) part = part.Union(wholeBox({b.real.X - 3, b.real.Y - 3, 6, 6}));
    if (b.label.W > 0) part = part.Union(inkBox(b.label));
    box = have ? box.Union(part) : part;
    have = true;
    d.parts.push_back(part.Inset(-4));
    key += base::Sprintf("|%s:%.0f,%.0f:%v:%v:%.0f,%.0f,%.0f:%v:%.2f,%.2f", b.iso, b.p.X, b.p.Y, b.sel, b.leader,
                         b.label.X, b.label.Y, b.label.W, b.edge, b.out.X, b.out.Y);
    // A group has no code to tell it apart, and its members can change while it stays in place, so
    // flags, selection and name are added.
    if (b.group) key += base::Sprintf(":g%v:%v:%s", b.flags, b.groupSel, b.name);
  }
  // Hidden doors keep their parts, so only the key tells a layer with them hidden from one
  // without.
  for (const auto& b : d.beads)
    if (b.hidden) key += base::Sprintf("|hidden:%s", b.iso);
  if (d.shelfCap.W > 0) {
    Rect c = wholeBox(d.shelfCap);
    box = have ? box.Union(c) : c;
    have = true;
    d.parts.push_back(c.Inset(-4));
    key += base::Sprintf("|shelf:%.0f,%.0f:%s", d.shelfCap.X, d.shelfCap.Y, d.shelfText);
  }
  key += base::Sprintf("|end:%v", d.endBead);
  // A held end door paints its lane in another ink.
  key += base::Sprintf("|held:%v", d.held);
  d.box = have ? box.Inset(-4) : Rect{};
  d.key = key;
  d.keyDark = key + "|true";
  d.keyLight = key + "|false";
}

// The pill and each cover stay separate boxes, so the gaps between them do not count as hover.
std::vector<Rect> doorHover(const doorBead& d) {
  std::vector<Rect> out{wholeBox(d.pill).Inset(-2)};
  for (const auto& c : d.covers) out.push_back(wholeBox(c).Inset(-2));
  return out;
}

// The state of the end door goes before the selection: a connected door that is also selected is
// announced as live. In other kinds an end door falls through to the selected or plain text.
std::string doorName(const std::string& code, bKind kind, const doorBead& d) {
  lang l(code);
  std::string name = winart::Name(d.iso, code == "ru");
  std::string key = "a11y_door";
  if (d.end && kind == kKindConnected)
    key = "a11y_door_live";
  else if (d.end && kind == kKindConnecting)
    key = "a11y_door_trying";
  else if (d.end && kind == kKindHeld)
    key = "a11y_door_noreply";
  else if (d.sel)
    key = "a11y_door_selected";
  return l.f(key, {name});
}

// ---- leaders ----

std::vector<PointF> leaderSeg(const doorBead& d) {
  // Sample points along the leader, used to test it against texts. It starts 11.5 px from the
  // centre, at the marker's rim: from (0,0) to (30,40) the first point is (6.9, 9.2). The four
  // extra points stand for the dot at the real end. A door on its real point has no direction and
  // gives none.
  double dx = d.real.X - d.p.X, dy = d.real.Y - d.p.Y;
  double len = std::hypot(dx, dy);
  if (!(len > 0)) return {};
  PointF a{d.p.X + dx / len * 11.5, d.p.Y + dy / len * 11.5};
  std::vector<PointF> seg{a, d.real};
  auto out = densify(seg, 2);
  PointF r = d.real;
  out.insert(out.end(), {{r.X - 2, r.Y}, {r.X + 2, r.Y}, {r.X, r.Y - 2}, {r.X, r.Y + 2}});
  return out;
}

// Decides which moved doors get a line back to their real point. It needs final positions and
// labels, and resets every flag first so that a repeated layout leaves no old leaders.
void leadersFor(mapDoors& d, const RectF& notice, const RectF& endLabel) {
  std::vector<RectF> cover, texts;
  for (const auto& b : d.beads)
    if (!b.end || d.endBead) cover.push_back({b.p.X - 16, b.p.Y - 16, 32, 32});
  if (d.frame.W > 0 && !d.endBead) cover.push_back(d.frame.F());
  for (const auto& b : d.beads)
    if (!b.end && b.label.W > 0) texts.push_back(b.label);
  if (endLabel.W > 0) texts.push_back(endLabel);
  if (d.shelfCap.W > 0) texts.push_back(d.shelfCap);
  std::vector<size_t> order(d.beads.size());
  for (size_t i = 0; i < order.size(); i++) order[i] = i;
  // Order matters because an earlier leader blocks a later one whose dot is less than 6 px away;
  // sorting by code makes the winner the same each time.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return d.beads[a].iso < d.beads[b].iso; });
  std::vector<PointF> dots;
  auto strictly = [](PointF p, const RectF& r) { return p.X > r.X && p.X < r.X + r.W && p.Y > r.Y && p.Y < r.Y + r.H; };
  for (size_t i : order) {
    auto& b = d.beads[i];
    b.leader = false;
    if (b.shelf || b.edge || b.group || (b.end && !d.endBead)) continue;
    if (!leaderFor(cover, b.real, b.p)) continue;
    auto seg = leaderSeg(b);
    bool skip = false;
    if (notice.W > 0)
      for (auto p : seg) skip = skip || strictly(p, notice);
    // The door's own label is among the texts, so a leader that would run through its own name is
    // dropped too.
    for (const auto& t : texts)
      for (auto p : seg) skip = skip || strictly(p, layerGrown(t, 1));
    for (auto q : dots) skip = skip || std::hypot(q.X - b.real.X, q.Y - b.real.Y) < 6;
    if (skip) continue;
    b.leader = true;
    // Only an accepted leader adds its dot; a refused one does not block its neighbours.
    dots.push_back(b.real);
  }
}

// ---- the named layout ----

int layDoorsNamed(mapDoors& d, const namedIn& in) {
  // Phase 2: each pass spreads the doors, sets code labels, places names and then the shelf. If a
  // name finds no place, the next pass reserves room for it while spreading. Ends when no further
  // room can be asked for or after six passes, and returns the number of passes.
  auto& beads = d.beads;
  // roomFor grows from pass to pass with the doors whose names failed; everything then asks for
  // room for all names.
  std::set<std::string> edgeCodes, roomFor;
  for (const auto& b : beads)
    if (b.edge) edgeCodes.insert(b.iso);
  bool everything = false;
  std::vector<PointF> start;
  for (const auto& b : beads) start.push_back(b.p);
  std::vector<size_t> named;
  std::vector<RectF> placedLabels;
  // The passes spread the same doors from where the last one left them.
  spreadTried tried;
  int passes = 0;
  for (int pass = 0; pass < 6; pass++) {
    passes = pass + 1;
    // Spreading input.
    std::vector<size_t> idx;
    for (size_t i = 0; i < beads.size(); i++)
      if (!beads[i].shelf) idx.push_back(i);
    std::vector<PointF> pts, ref;
    std::vector<std::string> codes;
    std::vector<itemExt> exts;
    std::vector<int> slides;
    std::unique_ptr<bool[]> fixed(new bool[idx.size() + 1]());
    for (size_t j = 0; j < idx.size(); j++) {
      const auto& b = beads[idx[j]];
      pts.push_back(start[idx[j]]);
      ref.push_back(b.real);
      codes.push_back(b.iso);
      // Edge, end and group beads were settled in phase 1 and are held, so only the other doors
      // move to make room.
      fixed[j] = edgeCodes.count(b.iso) || b.end || b.group;
      slides.push_back(b.end ? 0 : b.slide);
      if (b.coded)
        exts.push_back({16, 16, true, doorCodeW(in.measure, b)});
      else if (b.end || !(everything || roomFor.count(b.iso) || b.edge))
        exts.push_back(kPlainExt);
      else
        exts.push_back(doorExt(in.measure, d.area, b));
    }
    spreadIn si{.pts = pts,
                .codes = codes,
                .fixed = std::span<const bool>(fixed.get(), idx.size()),
                .exts = exts,
                .area = d.area,
                .obst = in.spreadKeep,
                .arc = in.arc,
                .arcGap = 8,
                .ref = ref,
                .slide = slides,
                .slideBox = edgeBox(d.area),
                .byParts = true};
    si.keepOrder = true;
    // Once the passes have spent the layout's work, a later one keeps the doors where the last
    // left them (its last resort) and only names them again.
    auto out = pass > 0 && tried.work.left == 0 ? pts : spreadDoors(si, &tried);
    // One failed pass marks the layout for good; a later good pass does not set the flag back.
    if (!spreadOK(out, si)) d.spreadOK = false;
    // Remembers on which side spreading reserved room for a name, so that the label is asked for
    // on that side. Coded doors are left out because their extent is for the code.
    std::map<size_t, bool> side;
    for (size_t j = 0; j < idx.size(); j++)
      if (j < exts.size() && exts[j].named && !beads[idx[j]].coded) side[idx[j]] = exts[j].L > 16;
    for (size_t j = 0; j < idx.size() && j < out.size(); j++) beads[idx[j]].p = out[j];
    // Code labels and the named list.
    std::vector<RectF> codeBoxes;
    named.clear();
    for (size_t i = 0; i < beads.size(); i++) {
      auto& b = beads[i];
      if (b.coded) {
        std::vector<itemExt> one{{16, 16, true, doorCodeW(in.measure, b)}};
        PointF p1[1] = {b.p};
        spreadIn sc{.pts = p1, .exts = one};
        // The box comes from the same parts call that describes a door to the spreader, so the
        // code sits where its room was reserved.
        b.label = sc.parts(0, b.p.X, b.p.Y).second;
        codeBoxes.push_back(layerGrown(b.label, 12));
      } else if (!b.end && !b.shelf) {
        named.push_back(i);
      }
    }
    // Sets the order of the requests and of the boxes that come back: the selected door, then
    // doors with reserved room, then left to right and top to bottom.
    std::stable_sort(named.begin(), named.end(), [&](size_t a, size_t c) {
      const auto &A = beads[a], &C = beads[c];
      if (A.sel != C.sel) return A.sel;
      bool ma = !A.coded, mc = !C.coded;
      if (ma != mc) return ma;
      bool sa = side.count(a), sc = side.count(c);
      if (sa != sc) return sa;
      if (A.p.X != C.p.X) return A.p.X < C.p.X;
      return A.p.Y < C.p.Y;
    });
    std::vector<labelReq> reqs;
    for (size_t i : named) {
      const auto& b = beads[i];
      labelReq r;
      r.p = b.p;
      r.w = doorNameW(in.measure, b);
      r.must = !b.coded;
      // An edge name is decided again from its current place instead of the reserved side.
      r.left = side.count(i) && !b.edge ? side[i] : doorNameLeft(d.area, r.w, b);
      r.only = b.edge;
      r.pad = b.group ? 6 : 0;
      reqs.push_back(r);
    }
    // The end door is a square to the names wherever the layer draws it.
    std::vector<RectF> squares;
    for (const auto& b : beads)
      if ((!b.end || d.endBead) && !b.shelf) squares.push_back({b.p.X - 16, b.p.Y - 16, 32, 32});
    std::vector<RectF> obstacles = in.labelKeep;
    obstacles.insert(obstacles.end(), codeBoxes.begin(), codeBoxes.end());
    placedLabels = placeLabels(reqs, in.interactive, squares, in.bounds, obstacles, in.arc);
    // The shelf.
    std::vector<size_t> shelf;
    for (size_t i = 0; i < beads.size(); i++)
      if (beads[i].shelf && !beads[i].end) shelf.push_back(i);
    if (!shelf.empty()) {
      // The shelf first tries to fit around the names already placed, then, if refused, without
      // regard to them.
      std::vector<double> ws;
      for (size_t i : shelf) ws.push_back(std::ceil(layerMeasure(in.measure, beads[i].name, shelfNameStyle())) + 1);
      shelfPlaced placed;
      for (const auto& b : beads)
        if (!b.shelf) placed.doors.push_back(b.p);
      placed.labels = placedLabels;
      for (size_t i : named) placed.labelDoors.push_back(beads[i].p);
      shelfOut so = shelfDoorsOK(ws, in.spreadKeep, in.arc, d.area.X, d.area.Y, d.area.W, d.area.H, placed);
      if (!so.ok) {
        placed.labels.clear();
        placed.labelDoors.clear();
        so = shelfDoorsOK(ws, in.spreadKeep, in.arc, d.area.X, d.area.Y, d.area.W, d.area.H, placed);
        // Refused twice: the overflowing doors share one point, which is no arrangement.
        if (!so.ok) d.spreadOK = false;
        // Now the names give way: they are placed again with the shelf's names and squares as
        // added obstacles.
        std::vector<RectF> obs2 = obstacles, sq2 = squares;
        for (const auto& n : so.names) obs2.push_back(layerGrown(n, 12));
        for (const auto& p : so.doors) sq2.push_back({p.X - 16, p.Y - 16, 32, 32});
        placedLabels = placeLabels(reqs, in.interactive, sq2, in.bounds, obs2, in.arc);
      }
      for (size_t j = 0; j < shelf.size() && j < so.doors.size(); j++)
        beads[shelf[j]].p = beads[shelf[j]].real = so.doors[j];
    }
    // Retry?
    bool again = false;
    // An unplaced name widens the request step by step. If "aa" fails in pass 1 it gets room in
    // pass 2; if it fails again, pass 3 reserves room for all names. An edge door had room from
    // the start, so its failure goes straight to that last step. Once everything is set, only a
    // door not yet in roomFor can cause another pass.
    for (size_t j = 0; j < named.size(); j++) {
      if (j < placedLabels.size() && placedLabels[j].W > 0) continue;
      const auto& b = beads[named[j]];
      if (roomFor.count(b.iso) || b.edge) {
        if (!everything) again = true;
        everything = true;
      } else {
        roomFor.insert(b.iso);
        again = true;
      }
    }
    if (!again) break;
    // The next pass continues from these places instead of starting over, which is also what tried
    // expects.
    for (size_t i = 0; i < beads.size(); i++) start[i] = beads[i].p;
  }
  // Labels are written only after the last pass. A name without a place gets an empty box, which
  // also clears any label from an earlier layout.
  for (size_t j = 0; j < named.size(); j++) beads[named[j]].label = j < placedLabels.size() ? placedLabels[j] : RectF{};
  // Shelf labels and the caption.
  d.shelfCap = {};
  double minX = 1e18, maxR = -1e18, minTop = 1e18;
  bool anyShelf = false;
  for (auto& b : beads) {
    if (!b.shelf || b.end) continue;
    anyShelf = true;
    double w = std::ceil(layerMeasure(in.measure, b.name, shelfNameStyle())) + 1;
    // Shelf names always stand left of the marker: for a door at x 700 and a width of 50 the label
    // spans 632.5 to 682.5, 6 px short of the marker's rim.
    b.label = {b.p.X - 11.5 - 6 - w, b.p.Y - 8, w, 16};
    minX = std::min(minX, b.label.X);
    maxR = std::max(maxR, b.p.X + 16);
    minTop = std::min(minTop, b.p.Y - 16);
  }
  if (anyShelf) {
    double c = std::ceil(layerMeasure(in.measure, d.shelfText, shelfCapStyle())) + 1;
    // The 14 px caption ends 4 px above the highest shelf square, exactly the vertical clearance
    // tested below, so that square does not block it.
    double y = minTop - 4 - 14;
    std::vector<RectF> clear;
    for (const auto& b : beads) {
      if (!b.end && b.label.W > 0) clear.push_back(b.label);
      if (!b.end || d.endBead) clear.push_back({b.p.X - 16, b.p.Y - 16, 32, 32});
    }
    clear.insert(clear.end(), in.interactive.begin(), in.interactive.end());
    // Two places are tried, flush with the leftmost name and then with the right side of the
    // squares. If both are blocked or too high, shelfCap stays empty and the layer has no caption.
    for (double x : {minX, maxR - c}) {
      RectF cap{x, y, c, 14};
      if (y < d.area.Y - 8) break;
      bool ok = true;
      for (const auto& r : clear)
        if (layerOverlaps(cap, {r.X - 6, r.Y - 4, r.W + 12, r.H + 8})) ok = false;
      if (ok) {
        d.shelfCap = cap;
        break;
      }
    }
  }
  // Leaders come last because they must avoid the final names and the caption.
  leadersFor(d, in.notice, in.endLabel);
  return passes;
}

}  // namespace numir::app
