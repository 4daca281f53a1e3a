// The click pulse, a ring that answers a door click at once and follows its door across page
// rebuilds, and the automatic route click that gives the route choice back to the service.
// Window thread only; the pulse's age is measured on the monotonic clock.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "cmd/numir-app/link/service.h"
#include "cmd/numir-app/motion/scene.h"
#include "cmd/numir-app/status/model.h"
#include "internal/base/time.h"
#include "internal/windowsui/canvas.h"

namespace numir::app {

struct clickPulse {
  windowsui::PointF p;
  std::string iso;
  base::MonoTime at{};
  bool on = false;
};

inline constexpr double kPulseDrawn = 0.32;
inline constexpr double kPulseOff = 0.37;
inline constexpr int kPulseBox = 56;

struct pulseLook {
  bool visible = false;
  double radius = 0, opacity = 0;
};
pulseLook pulseAt(double t);

struct pulseHost {
  std::function<bool()> reduce;
  std::function<void()> syncAnim;
  std::function<scenePtr()> scene;
  std::function<windowsui::Colorref()> accent;
};

class pulseMotion {
 public:
  pulseMotion(base::Clock& clock, pulseHost host) : clock_(clock), h_(std::move(host)) {}

  void startPulseAt(std::string iso, double x, double y);
  void pulseFollow();
  std::pair<bool, double> pulseT(base::MonoTime now) const;
  bool pulseOn(base::MonoTime now);
  void paintPulse(windowsui::Canvas& c);
  void pulseRects(std::vector<windowsui::Rect>& rects);
  const clickPulse& pulse() const { return pulse_; }

 private:
  bool reduce() const { return h_.reduce && h_.reduce(); }

  base::Clock& clock_;
  pulseHost h_;
  clickPulse pulse_;
};

struct autoClickHost {
  std::function<view()> snap;
  std::function<bKind(const view&)> kind;
  std::function<void()> userStartedConnect;
  std::function<void(const std::string& id)> selectPlace;
  std::function<void()> refreshLayout;
};
// Closes the route picker; sends "auto" when a particular place is chosen.
void autoClick(bool& route_pick, const autoClickHost& h);

}  // namespace numir::app
