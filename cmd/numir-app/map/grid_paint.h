// Grid mode's live painting over the cached door layer: the end label coming in, the swap of the
// main door, the selection fade, the held badge and arrival ring; the dim zone under the end
// label that route strokes and comets pass through; and the grid-mode helpers of a rebuild (the
// name pill's place, doors hidden under an overlaid notice).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cmd/numir-app/map/layer.h"
#include "internal/base/time.h"

namespace numir::app {

// Outgoing and incoming alphas t seconds into a hand-over.
std::pair<double, double> swapAlphas(double t);
inline constexpr double kSelFade = 0.25;

// Seconds since the selection changed on the monotonic clock, or none when the fade is over:
// no selection time, 0.25 s or more, or a time that lies ahead of now.
std::optional<double> selElapsed(const sceneSpec& s, base::MonoTime now);
bool selFading(const sceneSpec& s, base::MonoTime now);

std::string swapOld(const sceneSpec& s);
RectF swapLane(const mapDoors& d, const std::string& code);
double gridNameProgress(const sceneSpec& s, double x);
std::string endLabelMode(const sceneSpec& s, const mapDoors& d, double x);

using flagTest = std::function<bool(const std::string& iso)>;
bool endHides(const mapDoors& d, const doorBead& b, const flagTest& hasFlag);
bool underLane(const RectF& lane, const doorBead& b, const flagTest& hasFlag);

// ---- inks ----

inline constexpr double kEndLineDim = 0.2;
windowsui::Colorref pathInk(bKind kind);
windowsui::Colorref overLine(bKind kind);
windowsui::Colorref amberInk(bKind kind);
windowsui::Colorref badgeInks();

// ---- the dim zone under the end label ----

struct dimZone {
  double x = 0, y = 0, w = 0, h = 0;
  double dim = 1;
  double soft[4] = {6, 6, 6, 6};  // left, top, right, bottom
  RectF grow(int n) const;
  double level(int n) const;
  double at(double px, double py, double pad) const;
};

struct endDimOut {
  bool ok = false;
  RectF box;
  double level = 1;
};
endDimOut endDim(const sceneSpec& s, const mapDoors& d);
std::pair<dimZone, bool> endZone(const sceneSpec& s, const mapDoors& d);
// The zone of a label box over an end marker at p, at a dim level.
dimZone zoneFor(const RectF& label, PointF p, double level);
double glowDim(double level);
std::vector<RectF> bandsOutside(const RectF& outer, const RectF& inner);

// Strokes a run of points (none: the whole path) at an alpha factor.
using bandStroke = std::function<void(const std::vector<PointF>* run, double a)>;
void dimStroke(std::optional<dimZone> zone, const std::vector<PointF>& pts, bool fine, bool glow,
               const bandStroke& stroke, Canvas& c, double width);

// ---- pills and the notice ----

struct pillBounds {
  double X = 0, Y = 0, W = 0, H = 0;
};
RectF gridPill(double x, double y, double w, const pillBounds& B);
// (cuts, inside)
std::pair<int, int> pillCuts(const std::vector<RectF>& boxes, const RectF& P);
RectF gridPillSpot(const std::vector<RectF>& boxes, double x, double y, double w, const pillBounds& B);
void hideUnder(mapDoors& d, bool overlay, Rect N);

// ---- live painting ----

// The live pass of a grid scene at scene time x (below 0: a paint outside the animation), now
// being the monotonic time of the frame.
void paintGridTop(Canvas& c, sceneSpec& s, const mapDoors& d, double x, base::MonoTime now,
                  const textMeasure& m, const flagTest& hasFlag);

}  // namespace numir::app
