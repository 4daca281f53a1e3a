// System procedures of the toolkit, bound by name from the libraries start-up named, at
// their first call. A missing procedure makes its call answer zero and do nothing.
#pragma once

#include <windows.h>
#include <dwmapi.h>
#include <shellapi.h>

#include <type_traits>

#include "internal/windowsdll/windowsdll.h"
#include "internal/windowsui/startup.h"

namespace numir::windowsui::sys {

// Runs one bound procedure. The argument types are deduced, so each must convert to its parameter
// as it stands: a plain 0 arrives as int and does not become a null pointer, so write nullptr or a
// cast. Output arguments are left untouched when the procedure is missing, so give them a start
// value first, as with a process id set to 0 before GetWindowThreadProcessId.
template <class Fn, class... A>
auto Call(const windowsdll::LazyProc<Fn>& p, A... a) {
  using R = std::invoke_result_t<Fn*, A...>;
  // Get() answers null for a procedure that could not be bound, so f has to be tested before use.
  Fn* f = p.Get();
  if constexpr (std::is_void_v<R>) {
    // There is no result to report, so the caller cannot tell that nothing ran: a missing Sleep
    // returns at once without pausing.
    if (f) f(a...);
  } else {
    // R{} is 0 for numbers and null for handles, and the caller cannot tell it from a real zero.
    // What it means depends on the procedure: from FindWindowW it reads as no window found, from
    // PostMessageW as not posted, and as an HRESULT it reads as S_OK, since that is 0.
    return f ? f(a...) : R{};
  }
}

// Defines an accessor named after the SDK function it binds; the leading :: in decltype is what
// picks the SDK function and not the accessor. inline lets several source files include this
// header and still share one p. Give the exported name with its W: a generic name such as
// MessageBox is an SDK macro, which would expand in the declaration while #name kept the text
// unexpanded, and user32.dll exports no plain MessageBox.
#define NUMIR_SYS(lib, name)                                                                          \
  inline const ::numir::windowsdll::LazyProc<decltype(::name)>& name() {                             \
    static const ::numir::windowsdll::LazyProc<decltype(::name)> p(::numir::windowsui::Library(lib), \
                                                                   #name);                          \
    return p;                                                                                        \
  }

// Each line only defines a function, so an entry that is never called looks nothing up. Use goes
// through Call, as in sys::Call(sys::GetDC(), hwnd), where GetDC() yields the binding and Call
// runs it. Spell the library name as in the start-up table, because Library() compares text.
NUMIR_SYS("gdi32.dll", CreateSolidBrush)
NUMIR_SYS("gdi32.dll", SelectClipRgn)
NUMIR_SYS("gdi32.dll", IntersectClipRect)
NUMIR_SYS("gdi32.dll", CreatePen)
NUMIR_SYS("gdi32.dll", ExtCreatePen)
NUMIR_SYS("gdi32.dll", GetStockObject)
NUMIR_SYS("gdi32.dll", SelectObject)
NUMIR_SYS("gdi32.dll", DeleteObject)
NUMIR_SYS("gdi32.dll", RoundRect)
NUMIR_SYS("gdi32.dll", Ellipse)
NUMIR_SYS("gdi32.dll", PolyBezier)
NUMIR_SYS("gdi32.dll", SetViewportOrgEx)
NUMIR_SYS("gdi32.dll", CreateCompatibleDC)
NUMIR_SYS("gdi32.dll", CreateCompatibleBitmap)
NUMIR_SYS("gdi32.dll", BitBlt)
NUMIR_SYS("gdi32.dll", DeleteDC)
NUMIR_SYS("user32.dll", FillRect)
NUMIR_SYS("user32.dll", RegisterClassExW)
NUMIR_SYS("user32.dll", CreateWindowExW)
NUMIR_SYS("user32.dll", DefWindowProcW)
NUMIR_SYS("user32.dll", DestroyWindow)
NUMIR_SYS("user32.dll", ShowWindow)
NUMIR_SYS("user32.dll", UpdateWindow)
NUMIR_SYS("user32.dll", GetMessageW)
NUMIR_SYS("user32.dll", TranslateMessage)
NUMIR_SYS("user32.dll", DispatchMessageW)
NUMIR_SYS("user32.dll", PostQuitMessage)
NUMIR_SYS("user32.dll", BeginPaint)
NUMIR_SYS("user32.dll", EndPaint)
NUMIR_SYS("user32.dll", GetClientRect)
NUMIR_SYS("user32.dll", InvalidateRect)
NUMIR_SYS("user32.dll", SetTimer)
NUMIR_SYS("user32.dll", KillTimer)
NUMIR_SYS("user32.dll", LoadCursorW)
NUMIR_SYS("user32.dll", SetCursor)
NUMIR_SYS("user32.dll", PostMessageW)
NUMIR_SYS("user32.dll", RegisterWindowMessageW)
NUMIR_SYS("user32.dll", SetCapture)
NUMIR_SYS("user32.dll", ClientToScreen)
NUMIR_SYS("user32.dll", ReleaseCapture)
NUMIR_SYS("kernel32.dll", GetCurrentThreadId)
NUMIR_SYS("kernel32.dll", GetModuleHandleW)
NUMIR_SYS("kernel32.dll", GetModuleFileNameW)

NUMIR_SYS("gdi32.dll", Polyline)
NUMIR_SYS("gdi32.dll", BeginPath)
NUMIR_SYS("gdi32.dll", EndPath)
NUMIR_SYS("gdi32.dll", FillPath)
NUMIR_SYS("gdi32.dll", MoveToEx)
NUMIR_SYS("gdi32.dll", LineTo)
NUMIR_SYS("gdi32.dll", PolyBezierTo)
NUMIR_SYS("gdi32.dll", CloseFigure)
NUMIR_SYS("gdi32.dll", SetPolyFillMode)
NUMIR_SYS("shell32.dll", Shell_NotifyIconW)
NUMIR_SYS("user32.dll", CreatePopupMenu)
NUMIR_SYS("user32.dll", AppendMenuW)
NUMIR_SYS("user32.dll", SetMenuDefaultItem)
NUMIR_SYS("user32.dll", GetCursorPos)
NUMIR_SYS("user32.dll", TrackPopupMenu)
NUMIR_SYS("user32.dll", DestroyMenu)
NUMIR_SYS("user32.dll", MessageBoxW)
NUMIR_SYS("user32.dll", FindWindowW)
NUMIR_SYS("user32.dll", GetSysColor)
NUMIR_SYS("user32.dll", GetSystemMenu)
NUMIR_SYS("user32.dll", EnableMenuItem)
NUMIR_SYS("user32.dll", CreateIconIndirect)
NUMIR_SYS("kernel32.dll", GetTimeZoneInformation)
NUMIR_SYS("gdi32.dll", CreateDIBSection)
NUMIR_SYS("gdi32.dll", CreateBitmap)
NUMIR_SYS("gdi32.dll", GdiFlush)
NUMIR_SYS("user32.dll", GetDC)
NUMIR_SYS("user32.dll", ReleaseDC)
NUMIR_SYS("gdi32.dll", CreateFontW)
NUMIR_SYS("gdi32.dll", SetTextColor)
NUMIR_SYS("gdi32.dll", SetBkMode)
NUMIR_SYS("gdi32.dll", SetTextCharacterExtra)
NUMIR_SYS("user32.dll", DrawTextW)
NUMIR_SYS("user32.dll", IsZoomed)
NUMIR_SYS("user32.dll", IsIconic)
NUMIR_SYS("user32.dll", IsWindowVisible)
NUMIR_SYS("user32.dll", GetSystemMetricsForDpi)
NUMIR_SYS("user32.dll", GetSystemMetrics)
NUMIR_SYS("user32.dll", ScreenToClient)
NUMIR_SYS("user32.dll", GetWindowRect)
NUMIR_SYS("user32.dll", GetWindowPlacement)
NUMIR_SYS("user32.dll", MonitorFromRect)
NUMIR_SYS("user32.dll", MonitorFromWindow)
NUMIR_SYS("user32.dll", GetMonitorInfoW)
NUMIR_SYS("user32.dll", SetWindowPos)
NUMIR_SYS("user32.dll", SetForegroundWindow)
NUMIR_SYS("user32.dll", GetDpiForWindow)
NUMIR_SYS("user32.dll", TrackMouseEvent)
NUMIR_SYS("user32.dll", MsgWaitForMultipleObjectsEx)
NUMIR_SYS("user32.dll", PeekMessageW)
NUMIR_SYS("user32.dll", WaitMessage)
NUMIR_SYS("user32.dll", GetWindow)
NUMIR_SYS("user32.dll", GetWindowLongPtrW)
NUMIR_SYS("user32.dll", RegisterPowerSettingNotification)
NUMIR_SYS("user32.dll", UnregisterPowerSettingNotification)
NUMIR_SYS("user32.dll", SetProcessDpiAwarenessContext)
NUMIR_SYS("user32.dll", GetKeyState)
NUMIR_SYS("user32.dll", LoadImageW)
NUMIR_SYS("user32.dll", SendMessageW)
NUMIR_SYS("user32.dll", DestroyIcon)
NUMIR_SYS("kernel32.dll", GetLastError)
NUMIR_SYS("kernel32.dll", CreateWaitableTimerExW)
NUMIR_SYS("kernel32.dll", SetWaitableTimer)
NUMIR_SYS("kernel32.dll", CancelWaitableTimer)
NUMIR_SYS("kernel32.dll", CloseHandle)
NUMIR_SYS("kernel32.dll", WaitForSingleObject)
NUMIR_SYS("dwmapi.dll", DwmSetWindowAttribute)
NUMIR_SYS("dwmapi.dll", DwmGetWindowAttribute)

#undef NUMIR_SYS

}  // namespace numir::windowsui::sys
