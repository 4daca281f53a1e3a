/*
 * Runs the click ring from its start to its end and handles the click that returns the route
 * choice to "auto". startPulseAt records place and start time, and then asks for frames through
 * syncAnim; ring size, fade and end follow from the age on the monotonic clock. pulseOn is the
 * call that switches an expired pulse off, while painting just reads the state.
 */
#include "cmd/numir-app/motion/pulse.h"

#include <algorithm>
#include <cmath>

#include "cmd/numir-app/map/layer.h"
#include "cmd/numir-app/motion/calm.h"

namespace numir::app {

pulseLook pulseAt(double t) {
  // Written as a negation so that NaN is rejected too. Below kPulseDrawn, 1 - u stays positive for
  // the power. Halfway, at 0.16 s, the radius is 24.25 and the opacity about 0.19.
  if (!(t >= 0) || t >= kPulseDrawn) return {};
  double u = t / kPulseDrawn;
  return {true, 12 + 14 * easeOut(u), 0.55 * std::pow(1 - u, 1.5)};
}

void pulseMotion::startPulseAt(std::string iso, double x, double y) {
  if (reduce()) return;
  // Replaces a running pulse, and is set before syncAnim so that a check made from there finds it
  // on.
  pulse_ = {{x, y}, std::move(iso), clock_.Monotonic(), true};
  if (h_.syncAnim) h_.syncAnim();
}

std::pair<bool, double> pulseMotion::pulseT(base::MonoTime now) const {
  if (!pulse_.on) return {false, 0};
  return {true, (now - pulse_.at).Seconds()};
}

bool pulseMotion::pulseOn(base::MonoTime now) {
  if (reduce()) return false;
  auto [running, t] = pulseT(now);
  // A start in the future is no pulse either: it would ask for frames until it came.
  if (running && !(t >= 0 && t < kPulseOff)) {
    pulse_.on = false;
    return false;
  }
  return running;
}

void pulseMotion::paintPulse(windowsui::Canvas& c) {
  auto [running, t] = pulseT(clock_.Monotonic());
  if (!running) return;
  pulseLook l = pulseAt(t);
  if (!l.visible) return;
  c.CircleStroke(pulse_.p.X, pulse_.p.Y, l.radius, h_.accent ? h_.accent() : 0, l.opacity, 1.5, 0, 0);
}

void pulseMotion::pulseRects(std::vector<windowsui::Rect>& rects) {
  scenePtr s = h_.scene ? h_.scene() : nullptr;
  if (!s || !pulseOn(clock_.Monotonic())) return;
  // Kept inside the scene; a scene smaller than the box starts it at 0.
  auto at = [](double v, int size) {
    if (std::isnan(v)) return 0;
    // hi is at least 0, as std::clamp needs. Clamping happens in double, since converting a huge
    // value to int is undefined. In a scene 960 wide, 300.7 gives 272 and 958 gives 904.
    double hi = std::max(0, size - kPulseBox);
    return static_cast<int>(std::clamp(std::floor(v) - kPulseBox / 2, 0.0, hi));
  };
  int x = at(pulse_.p.X, s->W), y = at(pulse_.p.Y, s->H);
  rects.push_back({x, y, kPulseBox, kPulseBox});
}

// Moves the centre and keeps the start time, so a rebuild does not restart the ring.
void pulseMotion::pulseFollow() {
  if (!pulse_.on || pulse_.iso.empty()) return;
  scenePtr s = h_.scene ? h_.scene() : nullptr;
  if (!s) return;
  // The laid door, which the spreading may have moved off its country's point.
  if (s->layer) {
    for (const doorBead& b : s->layer->beads) {
      if (b.iso == pulse_.iso) {
        pulse_.p = b.p;
        return;
      }
    }
    // A layer has the last word: without a matching bead the ring stays put and the scene's own
    // doors are not consulted.
    return;
  }
  for (const sceneDoor& d : s->doors) {
    if (d.iso == pulse_.iso) {
      pulse_.p = d.p;
      return;
    }
  }
}

void autoClick(bool& route_pick, const autoClickHost& h) {
  route_pick = false;
  view v = h.snap ? h.snap() : view{};
  const auto& servers = v.st.servers;
  if (servers && !servers->selected.empty() && servers->selected != "auto") {
    bKind k = h.kind ? h.kind(v) : kKindOff;
    // Reported before selectPlace, with the kind read before the choice changes.
    if (k != kKindOff && k != kKindConnected && h.userStartedConnect) h.userStartedConnect();
    if (h.selectPlace) h.selectPlace("auto");
    return;
  }
  if (h.refreshLayout) h.refreshLayout();
}

}  // namespace numir::app
