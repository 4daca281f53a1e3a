// System procedures of the toolkit, bound by name from the libraries start-up named, at
// their first call. A missing procedure makes its call answer zero and do nothing.
#pragma once

#include <windows.h>

#include <type_traits>

#include "internal/windowsdll/windowsdll.h"
#include "internal/windowsui/startup.h"

namespace numir::windowsui::sys {

template <class Fn, class... A>
auto Call(const windowsdll::LazyProc<Fn>& p, A... a) {
  using R = std::invoke_result_t<Fn*, A...>;
  Fn* f = p.Get();
  if constexpr (std::is_void_v<R>) {
    if (f) f(a...);
  } else {
    return f ? f(a...) : R{};
  }
}

#define NUMIR_SYS(lib, name)                                                                          \
  inline const ::numir::windowsdll::LazyProc<decltype(::name)>& name() {                             \
    static const ::numir::windowsdll::LazyProc<decltype(::name)> p(::numir::windowsui::Library(lib), \
                                                                   #name);                          \
    return p;                                                                                        \
  }

NUMIR_SYS("gdi32.dll", CreateSolidBrush)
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
NUMIR_SYS("user32.dll", SetCapture)
NUMIR_SYS("user32.dll", ClientToScreen)
NUMIR_SYS("user32.dll", ReleaseCapture)
NUMIR_SYS("kernel32.dll", GetCurrentThreadId)
NUMIR_SYS("kernel32.dll", GetModuleHandleW)

#undef NUMIR_SYS

}  // namespace numir::windowsui::sys
