// Grid mode's layout at the region level: round markers on the solver's rows, edge markers kept
// clear of the route arcs, and sparse names (a lane under the selected and end doors, codes under
// the rest). Pure but for the app's two memos, which the caller owns and passes in.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "cmd/numir-app/map/layer.h"
#include "internal/maplayout/grid.h"

namespace numir::app {

// The map's pure layout (internal/maplayout) is named unqualified here.
using namespace maplayout;

// ---- geometry ----

RectF unionF(const RectF& a, const RectF& b);
bool gridOverlaps(const RectF& a, const RectF& b);
RectF gridGrow(const RectF& r, double d);
// Whole pixels: left and top down, right and bottom up.
Rect rectI(const RectF& r);
bool pointsIn(const std::vector<PointF>& pts, const RectF& box);

double markerNameW(const textMeasure& m, const doorBead& d);
std::array<RectF, 2> labelSpots(PointF p, double w, bool left);
RectF markerName(const textMeasure& m, const RectF& area, const doorBead& d);
RectF markerFrame(const textMeasure& m, const RectF& area, const doorBead& d);
RectF gridCodeBox(const textMeasure& m, const doorBead& d);
// Samples of the route arc from o to p; never more than kArcSamplesMax + 1 of them.
std::vector<PointF> arcFrom(PointF o, PointF p);
inline constexpr int kArcSamplesMax = 8192;
RectF laneSpot(const std::vector<RectF>& blocking, double x, double y, double w, const RectF& area);
// WCAG contrast of two 0x00BBGGRR colours.
double contrastOf(uint32_t a, uint32_t b);

// ---- the keep-out column ----

// What gridColumn measures with: the page's wrapped-text height and balanced width.
struct gridTexts {
  std::function<int(int width, std::string_view, const windowsui::TextStyle&)> textH, balanced;
};
windowsui::TextStyle gridTitleStyle(bool small);
windowsui::TextStyle gridBodyStyle();
// Title, body and button boxes of the four home kinds, then the chip when it has a width.
std::vector<RectF> gridColumn(int W, int H, const std::string& lang, Rect chip, const gridTexts& tx);

// ---- the memoised solve ----

struct gridKeep {
  std::vector<std::string> keys;
  std::vector<gridOut> outs;
  std::vector<double> ms;
};
inline constexpr size_t kGridMemoMax = 8;
using msNow = std::function<double()>;

std::string gridKey(const gridIn& in);
std::pair<gridOut, double> gridForMs(gridKeep& memo, const std::string& key, const std::function<gridOut()>& solve,
                                     const msNow& preciseMs);
std::pair<gridOut, double> gridFor(gridKeep& memo, const gridIn& in, const msNow& preciseMs);
std::pair<gridOut, double> gridForAt(gridKeep& memo, const gridIn& in, std::array<int, 2> anchor,
                                     const msNow& preciseMs);
// The second solve keeps the first one's origin when the first spent more than half the
// solve's budget: a search of every origin again would likely spend past a layout's share.
// Work, not time, so that the layout is the same on a slow machine and a fast one.
bool anchoredResolve(int64_t solveWork);

struct pass2 {
  bool moved = false, atFirst = false;
  std::map<std::string, PointF> ps;
  double ms = 0;
};
using pass2Keep = std::map<std::string, pass2>;
inline constexpr size_t kPass2MemoMax = 32;

// Everything the grid layout reads from the app.
struct gridCtx {
  gridKeep* memo = nullptr;
  pass2Keep* pass2Memo = nullptr;
  msNow preciseMs;
  textMeasure measure;
  gridTexts texts;
  Rect chip;
};

// ---- layout ----

// Shifts each side's slid edge markers together by the least whole pixels that clears them of the
// route arcs. The work is charged by the arc samples built and looked at and by each shift's
// checks; once spent the markers stay where they are, and every shift taken is a clear one. The
// costliest clearing the suites lay out spends about 300,000.
inline constexpr int64_t kClearWork = 400000;
void clearMarkers(mapDoors& d, const std::vector<int>& edges, const std::vector<PointF>* gridPts, PointF o,
                  const RectF& S, const std::vector<RectF>& column, const textMeasure& m, workBudget& work);
void clearMarkers(mapDoors& d, const std::vector<int>& edges, const std::vector<PointF>* gridPts, PointF o,
                  const RectF& S, const std::vector<RectF>& column, const textMeasure& m);

struct pass2Result {
  bool changed = false;
  gridIn in;
  gridOut out;
};
pass2Result markerPass2(mapDoors& d, const std::vector<int>& idx, PointF o, double ms,
                        const std::vector<RectF>& column, const std::function<std::vector<RectF>()>& obstFn,
                        const gridIn& in, const gridOut& out, gridCtx& ctx);

void layGrid(mapDoors& d, sceneSpec& s, Rect notice, int W, int H, const std::string& lang, gridCtx& ctx);

// hasFlag tells whether a country has round flag art.
void gridNames(mapDoors& d, const std::vector<RectF>& K, const std::vector<RectF>& O, const textMeasure& m,
               const std::string& lang, const std::function<bool(const std::string&)>& hasFlag);

}  // namespace numir::app
