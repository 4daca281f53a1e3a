/*
 * Lays out the map's door beads, their names and hover pills, then wires the result into the scene
 * that paints them. layDoors3 gathers measurements, keep-out rectangles and the notice from the
 * app, and layDoors3Layout places everything in the layer. The costly naming step runs behind a
 * one-entry memo whose text key is built from the beads and rectangles going in, so the order is
 * fixed: grid and end frame first, then the key, then names, then pills. Afterwards layDoors3
 * hands the scene a port with painting callbacks and returns the click areas with a verdict on
 * whether the layout succeeded.
 */
#include "cmd/numir-app/map/phase3.h"

#include <charconv>
#include <cmath>

#include "cmd/numir-app/core/app.h"
#include "cmd/numir-app/draw/kit.h"
#include "cmd/numir-app/map/end_arc.h"
#include "cmd/numir-app/map/level.h"
#include "cmd/numir-app/scene/painter.h"
#include "internal/base/format.h"

namespace numir::app {

namespace {

// The key's parts are appended to one string: a key of 60 doors is some 20 kB, and building it
// from temporaries cost about as much as the grid solve.
// windowsui::Num's text (the shortest that reads back the same), appended.
void p3Num(std::string& s, double v) {
  // NaN is keyed as text, so two NaN coordinates match each other here although they would differ
  // as doubles.
  if (std::isnan(v)) {
    s += "NaN";
  } else if (std::isinf(v)) {
    s += v > 0 ? "+Inf" : "-Inf";
  } else {
    // The shortest form of a double takes at most 24 characters, as in -2.2250738585072014e-308,
    // so the conversion cannot run out of room and its error code is not looked at.
    char buf[40];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    s.append(buf, r.ptr);
  }
}
// keyPt's and keyRect's texts, appended.
void addKeyPt(std::string& s, PointF p) {
  s += '{';
  p3Num(s, p.X);
  s += ' ';
  p3Num(s, p.Y);
  s += '}';
}
void addKeyRect(std::string& s, const RectF& r) {
  s += '{';
  for (double v : {r.X, r.Y, r.W}) {
    p3Num(s, v);
    s += ' ';
  }
  p3Num(s, r.H);
  s += '}';
}

void p3Rects(std::string& s, const std::vector<RectF>& rs) {
  // The brackets keep neighbouring lists apart: no rectangles give [], and two give [{1 2 3 4} {5
  // 6 7 8}].
  s += '[';
  for (size_t i = 0; i < rs.size(); i++) {
    if (i) s += ' ';
    addKeyRect(s, rs[i]);
  }
  s += ']';
}
void p3Bool(std::string& s, bool b) { s += b ? "true" : "false"; }
void p3Int(std::string& s, long long v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  s.append(buf, r.ptr);
}
void p3Strings(std::string& s, const std::vector<std::string>& v) {
  s += '[';
  for (size_t i = 0; i < v.size(); i++) {
    if (i) s += ' ';
    s += v[i];
  }
  s += ']';
}

// Every field in order, each followed by a space; the hit area is never set yet and prints as
// absent.
void p3Door(std::string& s, const doorBead& b) {
  // The memo can notice a change in a bead only through this text. A new bead field that
  // influences naming has to be appended here too, or old positions come back for new input.
  auto str = [&](const std::string& t) { s += t, s += ' '; };
  auto pt = [&](PointF p) { addKeyPt(s, p), s += ' '; };
  auto rect = [&](const RectF& r) { addKeyRect(s, r), s += ' '; };
  auto flag = [&](bool v) { p3Bool(s, v), s += ' '; };
  auto num = [&](int v) { p3Int(s, v), s += ' '; };
  s += '{';
  str(b.iso), str(b.id), str(b.name), str(b.full);
  pt(b.real), pt(b.p);
  flag(b.shelf), flag(b.sel), flag(b.end), flag(b.leader);
  rect(b.label), rect(b.pill);
  p3Rects(s, b.covers), s += ' ';
  flag(b.edge);
  num(b.slide);
  p3Num(s, b.mid), s += ' ';
  pt(b.out);
  flag(b.coded);
  num(b.row), num(b.col);
  flag(b.lane), flag(b.yield), flag(b.hidden);
  str(b.laneText);
  rect(b.codeR), rect(b.laneR);
  flag(b.group);
  p3Strings(s, b.flags), s += ' ';
  flag(b.groupSel);
  num(b.n);
  s += "<nil>}";
}

// The centre stays put: {10, 10, 20, 20} grown by 3 becomes {7, 7, 26, 26}. An empty rectangle
// would grow into a real one, which is why the layout tests the width of the notice and the frame
// before growing them.
RectF p3Grown(const RectF& r, double m) { return {r.X - m, r.Y - m, r.W + 2 * m, r.H + 2 * m}; }

bool p3GridMode(const mapDoors& d) { return d.lv.europe && d.lv.step >= 2; }

// The live copy takes the painted scene's hand-over. Of the previous scene it keeps only what
// the swap reads, so that no scene holds on to the chain of those before it.
void p3Follow(sceneSpec& live, const sceneSpec& at) {
  live.hasF0 = at.hasF0, live.f0 = at.f0;
  live.selOld = at.selOld, live.selAt = at.selAt;
  const sceneSpec* from = at.from.get();
  auto code = [](const sceneSpec& x) { return x.main ? std::optional<std::string>(x.main->iso) : std::nullopt; };
  // Both sides must agree on the grid flag and on the main door's code, with a missing door equal
  // only to another missing one. While they agree the existing stub stays, so repeated frames
  // allocate nothing.
  bool same = from ? live.from && live.from->grid == from->grid && code(*live.from) == code(*from) : !live.from;
  if (same) return;
  live.from.reset();
  if (!from) return;
  // The stub's own previous scene is left empty, which ends the chain after one step.
  auto stub = std::make_shared<sceneSpec>();
  stub->kind = from->kind, stub->grid = from->grid, stub->main = from->main;
  live.from = stub;
}

void p3Relabel(sceneSpec& s, bool flip) {
  s.flip = flip;
  s.stale = true;
}

}  // namespace

phase3Memos& doorLayers::memo3() {
  // Made on first use and then kept, so that later layouts of the same layers find the earlier
  // results.
  if (!memo3_) memo3_ = std::make_shared<phase3Memos>();
  return *memo3_;
}

bool allNamed(const mapDoors& d) {
  // A label of zero width means no name was placed. The end bead and shelf beads are exempt; a
  // negative end index matches no bead, so then every bead off the shelf needs a name.
  for (size_t i = 0; i < d.beads.size(); i++)
    if (int(i) != d.end && !d.beads[i].shelf && d.beads[i].label.W == 0) return false;
  return true;
}

bool nearReal(const mapDoors& d) {
  // The limit is inclusive: a shift of 90 by 120 is exactly 150 and passes. Shelf and edge beads
  // are exempt from the distance test.
  for (const auto& b : d.beads)
    if (!b.shelf && !b.edge && std::hypot(b.p.X - b.real.X, b.p.Y - b.real.Y) > 150) return false;
  return true;
}

RectF endLabelBox(const sceneSpec& s) {
  if (!s.main || s.grid) return {};
  // Where the scene paints it: the pill of the connected kind, else the label rectangle.
  if (s.kind == kKindConnected) {
    PointF p = pillXY(s);
    double cw = s.chipW ? s.chipW(s.main->name) : 0;
    return {p.X, p.Y, 45 + cw, 30};
  }
  auto r = labelRect(s);
  if (!r) return {};
  double nw = s.nameW ? s.nameW(s.main->name) : 0;
  // The width is rounded up with one unit to spare, so a name measuring 40.2 gets 42. Without a
  // measuring function the box is 1 wide.
  return {double(r->X), double(r->Y), std::ceil(nw) + 1, 18};
}

std::string step3Key(const mapDoors& d, const step3Parts& k, double scale) {
  std::string s;
  s.reserve(256 * (d.beads.size() + 4));
  s += '[';
  for (size_t i = 0; i < d.beads.size(); i++) {
    if (i) s += ' ';
    p3Door(s, d.beads[i]);
  }
  s += "]|";
  // The arc is keyed by its point count and two end points, not point by point. An empty arc reads
  // 0:{0 0}:{0 0}.
  PointF first = k.arc.empty() ? PointF{} : k.arc.front(), last = k.arc.empty() ? PointF{} : k.arc.back();
  RectF b{k.bounds.X, k.bounds.Y, k.bounds.W, k.bounds.H};
  p3Rects(s, k.spreadKeep), s += '|';
  p3Rects(s, k.labelKeep), s += '|';
  p3Rects(s, k.interactive), s += '|';
  addKeyRect(s, b), s += '|';
  p3Int(s, (long long)k.arc.size());
  s += ':', addKeyPt(s, first), s += ':', addKeyPt(s, last), s += '|';
  addKeyRect(s, d.area), s += '|';
  addKeyRect(s, k.notice), s += '|';
  addKeyRect(s, k.endLabel), s += '|';
  // Four decimals fix the precision at which two scales count as equal: 1.25 is written s1.2500.
  s += base::Sprintf("s%.4f", scale);
  // A grid trial and a named layout can start from the same doors: the mode keeps them apart.
  s += '|', p3Bool(s, d.lv.europe), s += ' ', p3Int(s, d.lv.step), s += ' ', p3Int(s, d.cellH);
  return s;
}

bool layDoors3Layout(mapDoors& d, sceneSpec& s, const phase3In& in, phase3Memos& memo) {
  // An overlaid notice counts with its folded size here, while hideUnder below gets the full
  // rectangle. Zero width stands for no notice.
  RectF notice = in.noticeOverlay ? in.noticeFold.F() : in.noticeRect.F();
  bool grid = p3GridMode(d);
  if (grid) {
    // Works on a copy because the input is const and the memo pointers and fallback measure are
    // filled in per call.
    gridCtx ctx = in.grid;
    ctx.memo = &memo.grid, ctx.pass2Memo = &memo.pass2;
    if (!ctx.measure) ctx.measure = in.measure;
    layGrid(d, s, in.noticeOverlay ? in.noticeFold : in.noticeRect, in.W, in.H, in.lang, ctx);
    d.held = s.kind == kKindHeld;
    d.noReply = s.noReply;
  }
  if (auto [frame, ok] = endFrame(&s); ok) {
    // A connected frame starting above 60, say at 52, is flipped and measured again, since the
    // first frame belongs to the unflipped label. The flip is tried once, and the second frame is
    // taken wherever it lands.
    if (s.kind == kKindConnected && frame.Y < 60 && !s.flip) {
      p3Relabel(s, true);
      frame = endFrame(&s).first;
    }
    d.frame = frame;
  } else {
    d.frame = {};
  }
  // Judged before the naming step, which can replace the beads, so it speaks of the beads as they
  // stand here.
  bool groupClear = clearOfGroup(d, s);
  step3Parts k;
  k.notice = notice.W > 0 ? p3Grown(notice, 12) : RectF{};
  auto [has_no_reply, no_reply] = noReplyBox(&s);
  // Beads and names have separate keep-outs: the end frame counts for beads only, and the margins
  // differ, such as 8 against 12 around the switch box.
  k.spreadKeep = in.column;
  if (d.frame.W > 0) k.spreadKeep.push_back(p3Grown(d.frame.F(), 2));
  if (RectF b = swBox(d, 8); b.W > 0) k.spreadKeep.push_back(b);
  if (notice.W > 0) k.spreadKeep.push_back(p3Grown(notice, 16));
  if (has_no_reply) k.spreadKeep.push_back(p3Grown(no_reply, 8));
  for (const auto& a : arcs(s)) {
    auto dense = densify(a, 2);
    k.arc.insert(k.arc.end(), dense.begin(), dense.end());
  }
  k.labelKeep = in.column;
  if (notice.W > 0) k.labelKeep.push_back(p3Grown(notice, 16));
  if (RectF b = swBox(d, 12); b.W > 0) k.labelKeep.push_back(b);
  if (has_no_reply) k.labelKeep.push_back(no_reply);
  k.endLabel = d.frame.W > 0 ? endLabelBox(s) : RectF{};
  // With W 1000 and rowY 700 this is {8, 60, 984, 636}, which reaches from 8 to 992 across and
  // from 60 to 696 down.
  k.bounds = {8, 60, double(in.W) - 16, double(in.g.rowY) - 64};
  k.interactive = in.interactive;
  if (d.frame.W > 0) k.interactive.push_back(d.frame.F());
  if (d.sw[0].W > 0) k.interactive.insert(k.interactive.end(), d.sw.begin(), d.sw.end());
  // The beads are both input and output of the naming step, so the key must be taken before it
  // moves them.
  std::string key = step3Key(d, k, in.scale);
  // A hit restores just the beads, the shelf cap and spreadOK. Anything else the naming step might
  // write to the doors would be lost on a hit unless it is stored in the memo as well.
  if (memo.doors.key == key && memo.doors.beads.size() == d.beads.size()) {
    d.beads = memo.doors.beads;
    d.shelfCap = memo.doors.shelfCap;
    d.spreadOK = memo.doors.spreadOK;
  } else {
    if (grid) {
      std::vector<RectF> obst;
      if (RectF b = swBox(d, 8); b.W > 0) obst.push_back(b);
      if (notice.W > 0) obst.push_back(p3Grown(notice, 16));
      obst.insert(obst.end(), in.column.begin(), in.column.end());
      // Edge beads block inner names with their marker, grown by 3, and with their name, grown by
      // 16.
      for (const auto& b : d.beads) {
        if (!b.edge) continue;
        obst.push_back(p3Grown(markerFrame(in.measure, d.area, b), 3));
        obst.push_back(p3Grown(markerName(in.measure, d.area, b), 16));
      }
      gridNames(d, k.spreadKeep, obst, in.measure, in.lang, in.hasFlag);
    } else {
      namedIn n;
      n.spreadKeep = k.spreadKeep;
      n.labelKeep = k.labelKeep;
      n.bounds = k.bounds;
      n.notice = k.notice;
      n.endLabel = k.endLabel;
      n.interactive = k.interactive;
      n.arc = k.arc;
      n.measure = in.measure;
      (void)layDoorsNamed(d, n);
    }
    memo.doors = {key, d.beads, d.shelfCap, d.spreadOK};
  }
  // Needs the label from the naming step, so it follows the memo and is worked out again on a hit.
  // The frame becomes the union of the 32 by 32 square around the bead and its name.
  if (d.cellH > 0 && d.end >= 0 && d.frame.W > 0) {
    const doorBead& e = d.beads[size_t(d.end)];
    if (e.edge && e.label.W > 0) d.frame = rectI(unionF({e.p.X - 16, e.p.Y - 16, 32, 32}, e.label));
  }
  // Runs after the memo was filled, so the stored beads do not carry the hiding done for this
  // notice.
  if (d.cellH > 0) hideUnder(d, in.noticeOverlay, in.noticeRect);
  std::vector<RectF> obst;
  for (size_t i = 0; i < d.beads.size(); i++) {
    // The end bead's square is an obstacle only when the layer itself draws that bead.
    if (int(i) == d.end && !d.endBead) continue;
    obst.push_back({d.beads[i].p.X - 16, d.beads[i].p.Y - 16, 32, 32});
  }
  if (d.sw[0].W > 0) obst.push_back(swBox(d, 0));
  std::vector<RectF> shown;
  if (d.cellH > 0) {
    for (const auto& b : d.beads)
      if (b.label.W > 0 && !b.yield && !b.hidden) shown.push_back(b.label);
    if (d.shelfCap.W > 0) shown.push_back(d.shelfCap);
  }
  pillBounds pb{8, 60, double(in.W) - 16, double(in.H) - 108};
  // Each name's ink, once: every pill looks at all of them.
  std::vector<RectF> inks;
  if (d.cellH <= 0) {
    inks.reserve(d.beads.size());
    // A nameless bead gets an empty rectangle, which keeps inks[j] in step with beads[j] for the
    // loop below.
    for (const auto& o : d.beads) inks.push_back(o.label.W == 0 ? RectF{} : inkBox(o.label).F());
  }
  for (size_t i = 0; i < d.beads.size(); i++) {
    doorBead& b = d.beads[i];
    double mw = in.measure ? in.measure(b.full.empty() ? b.name : b.full, pillStyle()) : 0;
    // Missing, negative, infinite or NaN measurements count as 0 and huge ones stop at a million,
    // so the pill's width is finite and at least 20. A text of 83.4 gives 84 + 20 = 104.
    double w = std::ceil(std::isfinite(mw) && mw > 0 ? std::min(mw, 1e6) : 0) + 20;
    if (d.cellH > 0 && !b.edge && !b.shelf)
      b.pill = gridPillSpot(shown, b.p.X, b.p.Y, w, pb);
    else
      b.pill = pillSpot(obst, b.p.X, b.p.Y, w, pb.X, pb.Y, pb.W, pb.H);
    // Rebuilt from nothing, since beads can arrive with covers from an earlier pass. Outside the
    // grid, they collect the ink of other visible names under the pill; the end's name is skipped
    // there and enters through endLabel instead.
    b.covers.clear();
    if (d.cellH <= 0) {
      for (size_t j = 0; j < d.beads.size(); j++) {
        const doorBead& o = d.beads[j];
        if (j == i || o.label.W == 0 || o.yield || o.hidden || int(j) == d.end) continue;
        if (gridOverlaps(b.pill, inks[j])) b.covers.push_back(inks[j]);
      }
    }
    if (k.endLabel.W > 0)
      if (RectF ink = inkBox(k.endLabel).F(); gridOverlaps(b.pill, ink)) b.covers.push_back(ink);
    if (d.shelfCap.W > 0)
      if (RectF ink = inkBox(d.shelfCap).F(); gridOverlaps(b.pill, ink)) b.covers.push_back(ink);
  }
  layerFor(d, in.W, in.H, in.lang, s.view);
  return groupClear;
}

bool layDoors3Verdict(const mapDoors& d, bool groupClear) {
  // Distance from the real place counts only for world layouts; the other three conditions hold
  // for all.
  return d.spreadOK && allNamed(d) && (!d.world || nearReal(d)) && groupClear;
}

std::pair<std::vector<windowsui::AreaPtr>, bool> layDoors3(App& app, phase3Memos& memo,
                                                           base::Clock& clock, bKind kind, int W, int H,
                                                           sceneSpec& s,
                                                           const std::vector<windowsui::AreaPtr>& built) {
  doorsPtr layer = s.layer;
  // A scene without a door layer has nothing to place and counts as a success.
  if (!layer) return {{}, true};
  mapDoors& d = *layer;
  view v = app.link().snap();
  phase3In in;
  in.kind = kind, in.W = W, in.H = H, in.lang = v.l;
  in.g = homeGeoFor(W, H, kind == kKindHeld);
  in.scale = app.scale();
  in.column = doorColumn(app.home().keepRects(), app.home().chipRect());
  if (auto n = app.doors().noticeOverlay()) in.noticeRect = in.noticeFold = *n, in.noticeOverlay = true;
  // Only visible, clickable areas become obstacles.
  for (const auto& a : built)
    if (a && a->Click && !a->Hidden) in.interactive.push_back(a->rect.F());
  in.measure = [&app](std::string_view t, const windowsui::TextStyle& st) { return app.textWidth(t, st); };
  in.grid.preciseMs = [&clock] { return double(clock.Monotonic().ns) / 1e6; };
  in.grid.measure = in.measure;
  in.grid.texts.textH = [&app](int w, std::string_view t, const windowsui::TextStyle& st) { return app.textH(w, t, st); };
  in.grid.texts.balanced = [&app](int w, std::string_view t, const windowsui::TextStyle& st) {
    return app.balanced(w, t, st);
  };
  in.grid.chip = app.home().chipRect();
  in.hasFlag = [](const std::string& iso) { return flagParsed(iso) != nullptr; };
  // The scene keeps a reference to the app in this callback, so the app must outlive it.
  s.under = [&app](Canvas& c) { app.pulse().paintPulse(c); };
  bool groupClear = layDoors3Layout(d, s, in, memo);
  // The scene paints the layer through a port that keeps the layer, so that a copy of the scene
  // fading out still paints what it showed.
  auto port = std::make_shared<doorLayerPort>();
  // The port takes copies, so this has to follow the layout; later changes to the beads do not
  // reach it.
  for (const auto& b : d.beads) {
    sceneBead sb;
    sb.p = b.p, sb.label = b.label, sb.codeR = b.codeR;
    sb.end = b.end, sb.edge = b.edge, sb.hidden = b.hidden, sb.shelf = b.shelf, sb.group = b.group;
    sb.yield = b.yield;
    port->beads.push_back(sb);
  }
  port->end = d.end;
  port->drawsEnd = d.endBead;
  // Holds the layer alone. Capturing the scene itself would tie it in a loop, because the scene
  // owns the port.
  auto painted = std::make_shared<sceneSpec>();
  painted->layer = layer;
  port->paintDoorLayer = [painted](Canvas& c) { paintDoorLayer(c, *painted); };
  if (d.cellH > 0) {
    // The live pass reads the scene as it is painted (the hand-over comes after the build); the
    // frame's own clip is not known here, so it paints its few texts unclipped.
    auto live = std::make_shared<sceneSpec>();
    // The callbacks below share this one copy. paintGridTop refreshes it at each painting, and the
    // others answer from its latest state, or from these starting values before the first
    // painting.
    live->kind = s.kind, live->main = s.main, live->grid = s.grid;
    live->selOld = s.selOld, live->selAt = s.selAt;
    live->layer = layer;
    flagTest flags = in.hasFlag;
    port->paintGridTop = [live, flags, &clock](Canvas& c, sceneSpec& at, double t) {
      p3Follow(*live, at);
      live->phaseNow = t;
      // Read once, so both painting calls work from the same instant. The clock is held by
      // reference and must outlive the port.
      base::MonoTime now = clock.Monotonic();
      paintDoorLayer(c, *live, now);
      paintGridTop(c, *live, *live->layer, t, now, nullptr, flags);
    };
    port->endDim = [live]() -> std::optional<std::pair<RectF, double>> {
      endDimOut e = endDim(*live, *live->layer);
      if (!e.ok) return std::nullopt;
      return std::make_pair(e.box, e.level);
    };
    port->endZoneAt = [live](PointF p, double r) -> std::optional<double> {
      auto [z, ok] = endZone(*live, *live->layer);
      if (!ok) return std::nullopt;
      return z.at(p.X, p.Y, r);
    };
    port->dimStroke = [live](const std::vector<PointF>& path, double width, bool, bool thick, const dimPaint& paint) {
      auto [z, ok] = endZone(*live, *live->layer);
      // Without the canvas the bands go as runs of the path, each at its band's level.
      windowsui::RecordingCanvas none;
      dimStroke(ok ? std::optional<dimZone>(z) : std::nullopt, path, true, thick,
                [&](const std::vector<PointF>* run, double a) { paint(run, a); }, none, width);
    };
  }
  s.doorsOn = port;
  liftEndArc(d, s, in.measure);
  auto areas = app.doors().doorAreas(layer, kind, W, H, v);
  // Areas under an overlaid notice stay in the list but are hidden, so they do not compete with
  // it; the tip is spared.
  if (in.noticeOverlay)
    for (const auto& a : areas)
      if (a && a != d.tip && a->rect.Intersects(in.noticeRect)) a->Hidden = true;
  return {std::move(areas), layDoors3Verdict(d, groupClear)};
}

}  // namespace numir::app
