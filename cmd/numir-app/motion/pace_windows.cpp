/*
 * Backs the pacer with the Windows performance counter, the compositor's timing and two ways to
 * wake a frame: the window's waitable timer and window timer 2. Functions that may be absent are
 * looked up once and have a fallback. The object keeps references to the clock and the window, so
 * both must outlive it.
 */
#include "cmd/numir-app/motion/pace_windows.h"

#include <windows.h>
#include <dwmapi.h>

#include "internal/windowsdll/windowsdll.h"
#include "internal/windowsui/native.h"

namespace numir::app {

namespace {

// dwmClock reports this size in cbSize, so a differently packed struct would not match the record
// the call fills.
static_assert(sizeof(DWM_TIMING_INFO) == 292, "the compositor's timing record is 292 bytes");

using dwmTimingFn = HRESULT(WINAPI*)(HWND, DWM_TIMING_INFO*);
using periodFn = UINT(WINAPI*)(UINT);
using coalescableFn = UINT_PTR(WINAPI*)(HWND, UINT_PTR, UINT, TIMERPROC, ULONG);

class windowsPace : public paceSystem {
 public:
  windowsPace(base::Clock& clock, windowsui::Window& win) : clock_(clock), win_(win) {
    LARGE_INTEGER f;
    freq_ = QueryPerformanceFrequency(&f) ? static_cast<double>(f.QuadPart) : 0;
  }
  ~windowsPace() override {
    // Gives back a resolution request still held, since each timeBeginPeriod needs its matching
    // timeEndPeriod.
    if (res_) timerResolution(false);
  }

  double qpf() override { return freq_; }
  int64_t counter() override {
    LARGE_INTEGER c;
    return QueryPerformanceCounter(&c) ? c.QuadPart : 0;
  }
  dwmTiming dwmClock() override {
    static auto fn = reinterpret_cast<dwmTimingFn>(windowsdll::Sys("dwmapi.dll").Proc("DwmGetCompositionTimingInfo"));
    if (!fn) return {};
    DWM_TIMING_INFO ti{};
    ti.cbSize = sizeof ti;
    bool ok = SUCCEEDED(fn(nullptr, &ti));
    return dwmFrom(ok, static_cast<int64_t>(ti.qpcVBlank), ti.cRefresh, ti.rateRefresh.uiNumerator,
                   ti.rateRefresh.uiDenominator);
  }
  uint64_t processCycles() override {
    ULONG64 c = 0;
    return QueryProcessCycleTime(GetCurrentProcess(), &c) ? c : 0;
  }
  void frameAt(base::Duration ahead) override { win_.FrameAt(clock_.Monotonic() + ahead); }
  void cancelFrameAt() override { win_.FrameAt(base::MonoTime{}); }
  void setFrameTimer(int ms) override {
    static auto fn = reinterpret_cast<coalescableFn>(windowsdll::Sys("user32.dll").Proc("SetCoalescableTimer"));
    HWND h = hwnd();
    if (!h) return;
    // Setting timer 2 again replaces the pending one, so re-arming needs no kill first. The timer
    // repeats until it is killed or set anew.
    if (fn) {
      fn(h, 2, static_cast<UINT>(ms), nullptr, TIMERV_NO_COALESCING);
    } else {
      SetTimer(h, 2, static_cast<UINT>(ms), nullptr);
    }
  }
  void killFrameTimer() override {
    if (HWND h = hwnd()) KillTimer(h, 2);
  }
  void timerResolution(bool hold) override {
    static auto begin = reinterpret_cast<periodFn>(windowsdll::Sys("winmm.dll").Proc("timeBeginPeriod"));
    static auto end = reinterpret_cast<periodFn>(windowsdll::Sys("winmm.dll").Proc("timeEndPeriod"));
    // Ignoring a repeated request keeps the begin and end calls paired, however often callers ask.
    if (hold == res_) return;
    res_ = hold;
    if (hold && begin) begin(1);
    if (!hold && end) end(1);
  }
  int64_t wallMs() override { return clock_.Now().UnixMilli(); }
  bool windowOccluded() override { return win_.Occluded(); }
  void setUnseen(bool unseen) override { win_.SetUnseen(unseen); }
  bool remoteSession() override { return GetSystemMetrics(SM_REMOTESESSION) != 0; }

 private:
  // Fetched on each use rather than stored, so the timer methods can do nothing while there is no
  // window.
  HWND hwnd() { return reinterpret_cast<HWND>(windowsui::WindowHandle(win_)); }

  base::Clock& clock_;
  windowsui::Window& win_;
  double freq_ = 0;
  bool res_ = false;
};

}  // namespace

std::unique_ptr<paceSystem> newWindowsPace(base::Clock& clock, windowsui::Window& win) {
  return std::make_unique<windowsPace>(clock, win);
}

void paintWindowNow(windowsui::Window& win) {
  // UpdateWindow sends the paint message straight to the window procedure, past the queue, and
  // does nothing if no region is invalid.
  if (HWND h = reinterpret_cast<HWND>(windowsui::WindowHandle(win))) UpdateWindow(h);
}

bool windowUpdatePending(windowsui::Window* win) {
  HWND h = win ? reinterpret_cast<HWND>(windowsui::WindowHandle(*win)) : nullptr;
  if (!h) return true;
  // The null rectangle and FALSE make this a pure query: nothing is erased and the region stays
  // invalid.
  return GetUpdateRect(h, nullptr, FALSE) != 0;
}

}  // namespace numir::app
