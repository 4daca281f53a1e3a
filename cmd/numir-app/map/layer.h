// The door layer: one laid-out set of country doors over the map, with the region's group bead
// and the level switch. Phase 1 decides which doors exist and where their centres go; the named
// layout gives them names, the shelf its caption and the leaders; the key, parts and box let the
// canvas cache the painted layer. Layout and keys are pure functions of their input; the app's
// side (clicks, focus, the level fade) goes through doorHost.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd/numir-app/draw/home_geometry.h"
#include "cmd/numir-app/link/service.h"
#include "cmd/numir-app/motion/scene.h"
#include "cmd/numir-app/status/model.h"
#include "internal/base/time.h"
#include "internal/maplayout/spread.h"
#include "internal/windowsui/canvas.h"
#include "internal/windowsui/text.h"
#include "internal/windowsui/window.h"

namespace numir::app {

// The map's pure layout (internal/maplayout) is named unqualified here.
using namespace maplayout;

using windowsui::Rect;

// The level a layer is laid out for.
struct doorLevel {
  bool europe = false;
  int step = 0;  // 0 world, 1 region, 2 and above region in grid mode
  bool group = false;
  bool sw = false;
  // "|g%v|s%v" when group or sw is set, else empty.
  std::string keyTail() const;
  friend bool operator==(const doorLevel&, const doorLevel&) = default;
};

struct doorBead {
  std::string iso, id, name, full;
  PointF real, p;
  bool shelf = false, sel = false, end = false, leader = false;
  RectF label, pill;
  std::vector<RectF> covers;
  bool edge = false;
  int slide = 0;
  double mid = 0;
  PointF out;
  bool coded = false;
  int row = 0, col = 0;
  bool lane = false, yield = false, hidden = false;
  std::string laneText;
  RectF codeR, laneR;
  bool group = false;
  std::vector<std::string> flags;
  bool groupSel = false;
  int n = 0;
  windowsui::AreaPtr area;
};

struct mapDoors {
  std::vector<doorBead> beads;
  int end = -1;
  bool endBead = false;
  Rect frame, box;
  std::string key, keyDark, keyLight;
  std::vector<Rect> parts;
  windowsui::AreaPtr endA, tip;
  RectF area, shelfCap;
  std::string shelfText;
  bool world = false, spreadOK = true, europe = false, fitted = false;
  int step = 0;
  doorLevel lv;
  int cellH = 0;
  bool selLive = false;
  std::string selOldLive, endMode;
  windowsui::Colorref endInk = 0;
  bool held = false;
  std::string noReply;
  std::array<RectF, 2> sw{};
  std::array<std::string, 2> swText;
  std::array<windowsui::AreaPtr, 2> swA;
  windowsui::AreaPtr groupA;
  std::string region;
};
using doorsPtr = std::shared_ptr<mapDoors>;

// A point and a rectangle as the layout memos' keys print them: "{x y}", "{x y w h}".
std::string keyPt(PointF p);
std::string keyRect(const RectF& r);

// Logical width of one line of text in a style.
using textMeasure = std::function<double(std::string_view, const windowsui::TextStyle&)>;

windowsui::TextStyle doorNameStyle(bool sel);
windowsui::TextStyle doorCodeStyle();
windowsui::TextStyle switchStyle();
windowsui::TextStyle shelfNameStyle();
windowsui::TextStyle shelfCapStyle();
windowsui::TextStyle pillStyle();

// What phase 1 reads besides the scene: the page's kind and size, the level, the snapshot, the
// home geometry, the window's scale, the page's keep-out boxes and the text measure.
struct doorIn {
  bKind kind = kKindOff;
  int W = 0, H = 0;
  bool europe = false;
  int step = 0;
  bool group = false, sw = false;
  view v;
  homeGeo g;
  double scale = 1;
  std::vector<RectF> keep;
  textMeasure measure;
  const std::string& lang() const { return v.l; }
  bool ru() const { return v.l == "ru"; }
};

// The page's boxes (texts first, then the chip when it has a width), each grown by 12.
std::vector<RectF> doorColumn(const std::vector<Rect>& keep, Rect chip);
std::string mapName(std::string_view code, bool ru);
double doorNameW(const textMeasure& m, const doorBead& d);
double doorCodeW(const textMeasure& m, const doorBead& d);
bool doorNameLeft(const RectF& area, double w, const doorBead& d);
itemExt doorExt(const textMeasure& m, const RectF& area, const doorBead& d);

// ---- the level switch and the group bead ----

doorBead groupBead(const std::vector<bCountry>& members, const std::string& lang, bool sel, const winart::View& v,
                   const homeGeo& g);
void levelSwitch(mapDoors& d, const doorIn& in);
// The whole switch with a margin; all zero without a switch.
RectF swBox(const mapDoors& d, double m);
RectF swBar(const mapDoors& d);

// ---- phase 1 ----

// The app's private copy of the last phase-1 result.
struct step1Memo {
  std::string key;
  std::optional<mapDoors> d;
  winart::View view;
  std::optional<sceneDoor> main;
  bool endBead = false, grid = false;
};

std::string step1Key(const doorIn& in, const sceneSpec& s);
doorsPtr layDoors1Now(const doorIn& in, sceneSpec& s);
// The memo's way; splash says the first-run intro is showing. The scene keeps the layer.
doorsPtr layDoors1(step1Memo& memo, const doorIn& in, sceneSpec& s, bool splash);
void fleetView(sceneSpec& s, const doorIn& in);

// Grid mode keeps its edge markers off the grid's column and the home point; until grid mode
// lays itself out, the markers stay where the edge placed them.
void gridClearMarkers(mapDoors& d, const doorIn& in);

// ---- key, parts, hover, names, leaders ----

Rect wholeBox(const RectF& r);
Rect inkBox(const RectF& r);
void layerFor(mapDoors& d, int W, int H, const std::string& lang, const winart::View& v);
std::vector<Rect> doorHover(const doorBead& d);
std::string doorName(const std::string& lang, bKind kind, const doorBead& d);
std::vector<PointF> leaderSeg(const doorBead& d);
void leadersFor(mapDoors& d, const RectF& notice, const RectF& endLabel);

// ---- the named layout ----

struct namedIn {
  std::vector<RectF> spreadKeep, labelKeep;
  labelBounds bounds;
  RectF notice, endLabel;
  std::vector<RectF> interactive;
  std::vector<PointF> arc;
  textMeasure measure;
};
// Returns the number of passes it ran.
int layDoorsNamed(mapDoors& d, const namedIn& in);

// ---- areas, clicks, focus, painting ----

// The click plan: 0 nothing, 1 select, 2 select and connect; whether it starts a connection,
// and whether the pulse shows.
struct doorPlanOut {
  int plan = 0;
  bool starts = false, pulse = false;
};
doorPlanOut doorPlan(bKind kind, const std::string& code, const windowsipc::Status& st);

// What the door layer asks of the app.
struct doorHost {
  std::function<view()> snap;
  std::function<bool()> reduceMotion;
  std::function<std::optional<Rect>()> noticeOverlay;
  std::function<bool(const windowsui::Area*)> hasFocus;
  std::function<void(const windowsui::AreaPtr&)> focusArea;
  // The page's areas in order.
  std::function<std::vector<windowsui::AreaPtr>()> areas;
  // The home page's current scene, or none.
  std::function<scenePtr()> scene;
  std::function<void()> refreshLayout;
  // The chosen level goes to the preferences' record before they are saved.
  std::function<void(const std::string& level)> setMapLevel;
  std::function<void()> savePrefs;
  std::function<void(const std::string& id)> selectPlace;
  std::function<void(std::string_view op, std::string_view reason)> verb;
  // The home power button's action for the current status.
  std::function<void()> powerAction;
  std::function<void(PointF p, const std::string& iso)> startPulseAt;
  std::function<void()> pulseFollow;
  std::function<void()> clearRoutePick;
  std::function<void()> userStartedConnect;
  // The pointer's current position in content coordinates, when over the window.
  std::function<std::optional<PointF>()> pointer;
  textMeasure measure;
};

struct phase3Memos;

// The app's door-layer state: the phase-1 and phase-3 memos, the chosen level and its fade.
class doorLayers {
 public:
  doorLayers(doorHost host, base::Clock& clock) : host_(std::move(host)), clock_(clock) {}

  step1Memo& memo() { return memo_; }
  phase3Memos& memo3();
  const std::string& mapLevel() const { return map_level_; }
  void setMapLevel(std::string l) { map_level_ = std::move(l); }

  std::vector<windowsui::AreaPtr> doorAreas(const doorsPtr& d, bKind kind, int W, int H, const view& v);
  std::vector<windowsui::AreaPtr> switchAreas(mapDoors& d, const view& v);
  windowsui::AreaPtr groupArea(mapDoors& d, const doorBead& b, const view& v);
  void doorClick(bKind kind, const doorBead& door);
  void focusDoor(const std::string& code);
  // In grid mode, the country of the door (or the end label) that has the keyboard focus, else
  // empty; a rebuild gives that door's new area the focus again.
  std::string focusedBeadISO();
  void refocusBead(const std::string& code);
  const doorBead* doorUnder(const mapDoors& d);
  void paintDoorPill(Canvas& c, const mapDoors& d);

  void levelClick(bool world, bool focused, bool fromGroup);
  void focusSwitch(int index);
  void switchLevel(bool world);
  std::pair<scenePtr, double> levelFadeNow();
  bool levelRepaint() const { return level_repaint_; }
  void clearLevelRepaint() { level_repaint_ = false; }
  const scenePtr& levelFrom() const { return level_from_; }
  bool mapFocused();
  // The notice's rectangle while it lies over the map.
  std::optional<Rect> noticeOverlay() { return host_.noticeOverlay ? host_.noticeOverlay() : std::nullopt; }

 private:
  doorsPtr currentLayer();
  doorHost host_;
  base::Clock& clock_;
  step1Memo memo_;
  std::shared_ptr<phase3Memos> memo3_;
  std::string map_level_;
  scenePtr level_from_;
  std::optional<base::MonoTime> level_at_;
  bool level_repaint_ = false;
};

// Painting of the layer through the canvas's layer cache.
void paintDoorLayer(Canvas& c, sceneSpec& s);
// In grid mode the cached layer also follows the swap, the selection fade at now (the monotonic
// time of the frame) and the end label's mode at the scene's phase.
void paintDoorLayer(Canvas& c, sceneSpec& s, base::MonoTime now);
bool doorLayerMeets(const sceneSpec& s, const mapDoors& d);
void drawDoorsSel(Canvas& c, mapDoors& d, const std::string& swap, bool fading, const std::string& old);
void drawDoorsEx(Canvas& c, mapDoors& d, const std::string& swap);
void drawGroup(Canvas& c, const doorBead& b);
void paintSwitchPart(Canvas& c, const mapDoors& d, int seg, bool shown, bool hot, bool pressed);
void drawShelfCap(Canvas& c, const mapDoors& d);
void doorTick(Canvas& c, PointF p);
std::array<PointF, 3> chevronPts(PointF p, PointF u);
void edgeChevron(Canvas& c, windowsui::Colorref col, PointF p, PointF u);

}  // namespace numir::app
