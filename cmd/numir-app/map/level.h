// The map's two levels: the world level that fits every country, and the region level that
// zooms onto the main region with edge markers for the rest; the decision between them, its
// memo, the views, the edge markers, the door area and the frames around the end door.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "cmd/numir-app/core/app.h"
#include "cmd/numir-app/draw/home_geometry.h"
#include "cmd/numir-app/motion/scene.h"
#include "cmd/numir-app/status/model.h"
#include "internal/base/time.h"
#include "internal/maplayout/spread.h"
#include "internal/winart/winart.h"

namespace numir::app {

// The map's pure layout (internal/maplayout) is named unqualified here.
using namespace maplayout;

inline constexpr double kCos48 = 0.6691306063588582;

RectF doorArea(int W, const homeGeo& g);
RectF edgeBox(const RectF& area);

// The stored level decision.
struct mapView {
  std::string key;
  bool europe = false;
  int step = 0;
  bool both = false;
};
struct mapMemo {
  std::optional<mapView> view;
};

// A trial layout of the door layer: the layer (none when there is nothing to lay out), and
// whether it is acceptable. The layer's `world` flag tells that its view had to be widened.
using levelTrial = std::function<std::pair<std::shared_ptr<mapDoors>, bool>(bKind, bool europe, int step,
                                                                             bool group, bool sw)>;
// Whether a laid-out layer had to widen its view.
using widenedFn = std::function<bool(const std::shared_ptr<mapDoors>&)>;

levelDecision mapViewFor(mapMemo& memo, base::Clock& clock, int W, int H, const std::function<bool()>& first,
                         const levelTrial& trial, const widenedFn& widened, double scale, const view& v);

std::pair<std::vector<bCountry>, std::string> groupOf(const windowsipc::Status& st);
// Countries with a map point whose continent is the main one of all the status's countries.
int regionCount(const windowsipc::Status& st);
std::vector<winart::LatLon> regionPoints(const std::vector<bCountry>& cs);
winart::View coreView(const std::vector<bCountry>& cs, const RectF& area, double homeY, const homeGeo& g);
std::pair<bool, winart::View> regionView(const std::vector<bCountry>& cs,
                                         const std::function<double(const std::string&)>& nameW,
                                         const RectF& area, double homeY, const homeGeo& g);
bool widenView(sceneSpec& s, const std::vector<bCountry>& cs, const RectF& area, const homeGeo& g);

struct edgeMarks {
  std::vector<PointF> pos, dir;
  std::vector<int> axis;  // 1 slides vertically (left, right), 2 horizontally (top, bottom)
};
edgeMarks edgeMarkersOn(std::span<const PointF> pts, std::span<const double> nameW, bool grid, const RectF& area,
                        const RectF& sw);

// The home page's map parts that this file and the countries provide: the selected and scene
// countries, the countries and their view, and the level decision kept in memo (which must
// outlive the parts). The door layer tells whether a laid-out layer was widened; scale gives
// the window's scale.
void mapHomeParts(homeParts& h, mapMemo& memo, base::Clock& clock, widenedFn widened,
                  std::function<double()> scale);

std::pair<windowsui::Rect, bool> endFrame(const sceneSpec* s);
std::pair<bool, RectF> noReplyBox(const sceneSpec* s);

}  // namespace numir::app
