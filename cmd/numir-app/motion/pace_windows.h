// The pacer's system on Windows: the performance counter, the compositor's timing, the
// process's cycle count, the window's waitable frame timer and window timer 2, and the 1 ms
// timer resolution.
#pragma once

#include <memory>

#include "cmd/numir-app/motion/pacing.h"
#include "internal/base/time.h"
#include "internal/windowsui/window.h"

namespace numir::app {

std::unique_ptr<paceSystem> newWindowsPace(base::Clock& clock, windowsui::Window& win);
// Paints the window's invalid region now, and whether it has one (true without a window).
void paintWindowNow(windowsui::Window& win);
bool windowUpdatePending(windowsui::Window* win);

}  // namespace numir::app
