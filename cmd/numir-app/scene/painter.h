// The home map scene's painter: its timing, route arcs and comets, the rectangles that move,
// the cached static and base layers, the labels and pills, the connected door and the live
// layer. Everything runs on the window thread and draws on the toolkit's canvas; times are
// seconds of scene time, negative (or not finite) for a still frame.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd/numir-app/motion/calm.h"
#include "cmd/numir-app/motion/scene.h"
#include "internal/windowsui/canvas.h"
#include "internal/windowsui/paths.h"
#include "internal/windowsui/shared.h"

namespace numir::app {

using windowsui::Canvas;
using windowsui::Colorref;
using windowsui::PointF;
using windowsui::Rect;
using windowsui::RectF;

// One dot of the map's dot field.
struct mapDot {
  double X = 0, Y = 0, r = 0, a = 0;
  Colorref col = 0;
  double lon = 0, lat = 0;
  friend bool operator==(const mapDot&, const mapDot&) = default;
};

// One arc cut into runs around the keep-out boxes; runs of more than one point only.
struct arcLine {
  PointF p;
  double t0 = 0, t1 = 0;
  std::vector<std::shared_ptr<windowsui::Polyline>> lines;
  std::vector<Rect> boxes;
  std::vector<std::vector<PointF>> runs;
};

// One bead of the laid-out door layer, as the painter reads it.
struct sceneBead {
  PointF p;
  RectF label, codeR;
  bool end = false, edge = false, hidden = false, shelf = false, group = false, yield = false;
};

// A piece of a path at a dimming level; no piece means the whole path (under a clip of the band
// when the dimming is coarse).
using dimPaint = std::function<void(const std::vector<PointF>* piece, double level)>;

// The door layer in effect for a scene: its beads and the services the painter asks of it.
// An empty function is a service the layer does not offer: no dimming (the whole path at level
// 1), no dim zone, nothing painted, no bead hidden under the end label.
struct doorLayerPort {
  std::vector<sceneBead> beads;
  int end = -1;
  // The layer draws its end bead itself.
  bool drawsEnd = false;
  std::function<void(Canvas&)> paintDoorLayer;
  // The scene being painted comes along: its hand-over is set after the page is built.
  std::function<void(Canvas&, sceneSpec&, double t)> paintGridTop;
  // The end-label dim zone for the base key: its box and level.
  std::function<std::optional<std::pair<RectF, double>>()> endDim;
  // The dim zone's level at a point for a dot radius; absent: no zone.
  std::function<std::optional<double>(PointF p, double r)> endZoneAt;
  std::function<void(const std::vector<PointF>& path, double width, bool fine, bool thick, const dimPaint& paint)>
      dimStroke;
  std::function<bool(const sceneBead&)> endHides;
};

// The painter's per-scene memo (kept in sceneSpec::memo).
struct sceneMemo {
  struct keysMemo {
    bool ok = false, dark = false;
    std::string cache, base, dim, dimOf;
    double dimF = 0;
    RectF dimBox;
    bool goOk = false;
    Rect goBox;
    PointF goFor;
  } keys;
  std::vector<mapDot> held;
  bool heldDone = false;
  std::vector<mapDot> arrDots;
  bool arrDone = false;
  double arrRmax = 0;
  std::vector<RectF> clear;
  bool clearDone = false;
  std::vector<RectF> keep;
  bool keepDone = false;
  bool visDone = false;
  PointF visFor;
  std::set<std::pair<long long, long long>> visPts;
  std::vector<std::unique_ptr<arcLine>> arcLines;
};

// ---- timing ----

inline constexpr double kGoPass = 2.6, kGoDraw = 2.3, kEndGap = 13.5, kLabelAlpha = 0.86;

// A time the painter treats as a still frame: negative, NaN or infinite.
inline bool stillTime(double t) { return !(t >= 0) || t == std::numeric_limits<double>::infinity(); }

double goHead(double t);
double goF(const sceneSpec& s, double t);
double goPass(const sceneSpec& s, double t);
// The arc parameter at which the arc to (x, y) stops: 1, or 13.5 px short under the end bead.
double endT(const sceneSpec& s, double x, double y);
double labelAlpha(const sceneSpec& s, double t);
// The hand-over's draw-on time W, delay D and arrival end.
double drawOnTime(const sceneSpec& s);
double handOverDelay(const sceneSpec& s);
double arrivalEnd(const sceneSpec& s);

// ---- arcs ----

// The arc to d: a quadratic curve from o through the control point (endCtl for the main door's
// exact point).
PointF arcCtl(const sceneSpec& s, PointF d);
PointF arcPoint(PointF o, PointF c, PointF d, double t);
// The arc to d between two curve parameters: max(4, 56 (t1 - t0)) segments; none for points or
// parameters that are not finite.
std::vector<PointF> arcPts(const sceneSpec& s, PointF d, double t0, double t1);
// The scene's arcs (at most one).
std::vector<std::vector<PointF>> arcs(const sceneSpec& s);
struct arcRunsOut {
  std::vector<std::vector<PointF>> runs;
  bool cut = false;
};
arcRunsOut arcRuns(sceneSpec& s, const std::vector<PointF>& arc);
// The memo entry of the cut arc, made on first use.
const arcLine& arcLineOf(sceneSpec& s, PointF d, double t0, double t1);
void strokeArc(sceneSpec& s, Canvas& c, const std::vector<PointF>& pts, Colorref col, double a, double width,
               double dash, double gap);
void strokeDim(sceneSpec& s, Canvas& c, const std::vector<PointF>& pts, Colorref col, double a, double width,
               double dash, double gap);
void strokeArcKept(sceneSpec& s, Canvas& c, Colorref col, PointF d, double t0, double t1, double a, double width,
                   double dash, double gap);
// A comet with its trail of 23 dots, head at curve parameter h.
void ctrailL(sceneSpec& s, Canvas& c, PointF d, double h, double trail, double strength);
double cometDim(const sceneSpec& s, PointF p, double r);
void strokeRamped(Canvas& c, const std::vector<PointF>& pts, Colorref col, double a, double width, bool ramp_start,
                  bool ramp_end);
double runLen(const std::vector<PointF>& pts);
bool betweenCuts(const std::vector<PointF>& run, const std::vector<PointF>& arc);

// ---- keep-out and visibility tests ----

const std::vector<RectF>& keepBoxes(sceneSpec& s);
bool inKeep(sceneSpec& s, double x, double y);
std::optional<RectF> endNameAside(const sceneSpec& s);
bool onVisible(sceneSpec& s, PointF d, double x, double y);
bool underFlag(const sceneSpec& s, double x, double y, double r);
bool underLabel(const sceneSpec& s, double x, double y, double r);
// Whether a box meets the scene's clip grown by 2 px (always without a clip).
bool meetsClip(const sceneSpec& s, double x0, double y0, double x1, double y1);

// ---- repaint regions ----

Rect bounds(const sceneSpec& s);
// Appends this frame's moving rectangles; the list is never cleared here.
void movingRectsInto(sceneSpec& s, std::vector<Rect>& into, double t);
Rect goBox(sceneSpec& s);
Rect trailBox(const sceneSpec& s, PointF d, double h);
// The eased share of the remaining arc a connected scene has drawn at progress u.
double drawOn(const sceneSpec& s, double u);
void doorOffA(Canvas& c, double x, double y, double alpha);

// ---- static layer ----

// The motion class of a kind: 1 connected, 2 connecting, 0 the still ones.
int mapKind(bKind k);
// The static layer's key (the grid flag included) and the base layer's key, which also names
// the route the base layer draws: its control point, end parameter and, in grid mode, the beads
// that cut it. Made once per theme; never stored.
const std::string& cacheKey(sceneSpec& s);
const std::string& baseKey(sceneSpec& s);
using dotVisitor = std::function<void(Colorref col, bool clear, double x, double y, double r, double a, double lon,
                                      double lat)>;
void dots(sceneSpec& s, const dotVisitor& visit);
void paintStatic(sceneSpec& s, Canvas& c);
void paintHeld(sceneSpec& s, Canvas& c, double level);

// ---- labels ----

// The door label's rectangle, when the scene has one.
std::optional<Rect> labelRect(const sceneSpec& s);
// The rectangles the dot field keeps clear (memo).
const std::vector<RectF>& clearRects(sceneSpec& s);
windowsui::TextStyle labelStyle();
windowsui::TextStyle mapChipStyle();
windowsui::TextStyle deviceChipStyle();
// The name pill's top left corner.
PointF pillXY(const sceneSpec& s);
// The boxes of the scene's texts, for the notice card's placement.
std::vector<Rect> labelBoxes(sceneSpec& s);
void paintLabels(sceneSpec& s, Canvas& c, double t);
void mapChip(Canvas& c, std::string_view code, std::string_view name, double x, double y);
void mapChipScaled(Canvas& c, std::string_view code, std::string_view name, double x, double y, double k, double g);
void chipMark(Canvas& c, std::string_view code, double cx, double cy, double d);
void pillOut(Canvas& c, std::string_view code, std::string_view name, bool lite, double x, double y, double p);
double pillSpring(double u);
void deviceChip(Canvas& c, std::string_view name, bool active, double x, double y, double w);

// ---- the connected door ----

struct onClockOut {
  double reach = 1, strokeA = 1, glow = 1;
};
onClockOut onClock(const sceneSpec& s, double t);
struct breathOut {
  double glowGain = 1, sizeGain = 1;
};
breathOut breath(const sceneSpec& s, double t);
void paintOnStrokes(sceneSpec& s, Canvas& c, double t);
void paintOnPoint(sceneSpec& s, Canvas& c, double t);
const std::vector<mapDot>& arrivalDots(sceneSpec& s);
// Tops a small country's own dots up to 8 from its surroundings: 24 px, then 40 px, nearest
// first (ties by Y, then X).
std::vector<mapDot> arrivalFloor(std::vector<mapDot> base, std::vector<mapDot> nearby, double x, double y);
void paintArrivalDots(sceneSpec& s, Canvas& c, double t);
void paintRings(sceneSpec& s, Canvas& c, double t);

// ---- ground, base and live layers ----

// Links a new scene to the one it replaces (one link deep) with the previous scene's time.
void handOver(sceneSpec& s, const std::shared_ptr<sceneSpec>& prev, double tp);
void paintGround(sceneSpec& s, Canvas& c, Rect r, double t);
void paintBase(sceneSpec& s, Canvas& c);
void paintLive(sceneSpec& s, Canvas& c, double t);
// Where a held route stops in grid mode, as a curve parameter (0.76 down to 0.05).
double heldStop(const sceneSpec& s, double x, double y);

}  // namespace numir::app
