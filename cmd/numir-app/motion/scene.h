// The home map scene as the app core holds it: the fields the animation state reads and hands
// over. The scene painter fills and paints the rest. Scenes are shared: the page, the
// animation state and a later scene's hand-over all keep the one they use alive.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <vector>

#include "cmd/numir-app/status/model.h"
#include "internal/base/time.h"
#include "internal/winart/winart.h"
#include "internal/windowsui/shared.h"

namespace numir::windowsui {
class Canvas;
}

namespace numir::app {

struct sceneDoor {
  std::string iso;  // lower-case country code
  std::string name;
  windowsui::PointF p;
  bool left = false, below = false, neutral = false;
};

// The calm motion's state of a scene; owned by the calm motion plans.
struct calmState;
// The laid-out door layer.
struct mapDoors;

// What the scene painter keeps per scene (keys, dot lists, cut arcs); a copy of a scene starts
// with an empty memo, so it never paints from another scene's state.
struct sceneMemo;
struct sceneMemoBox {
  sceneMemoBox();
  sceneMemoBox(const sceneMemoBox&);
  sceneMemoBox& operator=(const sceneMemoBox&);
  sceneMemoBox(sceneMemoBox&&) noexcept;
  sceneMemoBox& operator=(sceneMemoBox&&) noexcept;
  ~sceneMemoBox();
  sceneMemo& get() const { return *p; }
  std::unique_ptr<sceneMemo> p;
};

// The door layer as the scene painter reads it (defined with the painter).
struct doorLayerPort;

struct sceneSpec {
  bKind kind = kKindOff;
  int W = 0, H = 0;
  double S = 1, MX = 0, MY = 0;
  winart::View view;
  std::vector<sceneDoor> doors;
  std::optional<sceneDoor> main;
  windowsui::PointF o, tip;
  std::string noReply;
  bool ru = false, lite = false, grid = false;
  std::string selOld;
  std::optional<base::MonoTime> selAt;
  // The hand-over: the previous scene (one link at most), its fraction and fades.
  std::shared_ptr<sceneSpec> from;
  bool hasF0 = false;
  double f0 = 0, a0 = 0, fromLA = 0;
  bool fromPause = false;
  std::shared_ptr<calmState> calm;
  // The rectangle the painter may limit itself to; none is everything.
  std::optional<windowsui::Rect> clip;
  // The end arc's own control point (none: the default curve), and the measures of the main
  // door's name, chip and the no-response text (empty: not measured).
  std::optional<windowsui::PointF> endCtl;
  std::function<double(std::string_view)> nameW, chipW, noReplyW;
  // The view changed under the painter's cached keys.
  bool stale = false;
  // The door layer it paints: a scene faded out after a rebuild still paints its own.
  std::shared_ptr<mapDoors> layer;
  // The painter's inputs from the home screen and the door layer.
  std::function<std::vector<windowsui::RectF>()> keepFn;
  std::shared_ptr<const doorLayerPort> doorsOn;
  // The end door is drawn as a door.
  bool endBead = false, flip = false;
  std::function<void(windowsui::Canvas&)> under;
  // Written while painting.
  double phaseNow = -1, keepGrow = 0;
  bool cutEnds[2] = {false, false};
  sceneMemoBox memo;
};
using scenePtr = std::shared_ptr<sceneSpec>;

}  // namespace numir::app
