#include "internal/windowsui/frameclock.h"

#include <map>
#include <mutex>

namespace numir::windowsui {

namespace {
std::mutex g_clock_mu;
std::map<const Window*, uintptr_t>& clockTable() {
  static auto* table = new std::map<const Window*, uintptr_t>;
  return *table;
}
}  // namespace

uintptr_t frameClockOf(const Window* w) {
  std::lock_guard lock(g_clock_mu);
  auto it = clockTable().find(w);
  return it == clockTable().end() ? 0 : it->second;
}

void Window::FrameAt(base::MonoTime at) {
  LoopSys* sys = platform_->Loop();
  if (!sys) return;
  bool stop = at.ns == 0;
  uintptr_t t = 0;
  {
    std::lock_guard lock(g_clock_mu);
    auto& table = clockTable();
    if (auto it = table.find(this); it != table.end()) t = it->second;
    if (!t && !stop) {
      t = sys->CreateTimer(true);
      if (!t) t = sys->CreateTimer(false);
      if (t) table[this] = t;
    }
  }
  if (!t) return;
  if (stop) {
    sys->CancelTimer(t);
    sys->CloseTimer(t);
    std::lock_guard lock(g_clock_mu);
    clockTable().erase(this);
    return;
  }
  int64_t units = (at - clock_->Monotonic()).ns / 100;
  if (units < 1) units = 1;
  sys->ArmTimer(t, -units);
}

// After a frame the queue is pumped as after input: a frame slower than its period keeps the
// timer signalled, and the timer's lower index would win every wait.
bool Window::waitFrameOrMessages(uintptr_t timer) {
  LoopSys* sys = platform_->Loop();
  if (!sys) return false;
  switch (sys->WaitTimerOrInput(timer)) {
    case LoopSys::Wake::kTimer:
      runFrame();
      break;
    case LoopSys::Wake::kFailed:
      sys->WaitMessage();
      break;
    case LoopSys::Wake::kInput:
      break;
  }
  Message m;
  while (sys->PeekNext(&m)) {
    if (m.message == msg::kQuit) return false;
    sys->TranslateDispatch(m);
    if (uintptr_t t = frameClockOf(this); t && sys->Signalled(t)) runFrame();
  }
  return true;
}

void Window::runFrame() {
  if (!OnFrame) return;
  struct Clear {
    bool& flag;
    ~Clear() { flag = false; }
  } clear{paint_.in_frame};
  paint_.in_frame = true;
  OnFrame();
}

}  // namespace numir::windowsui
