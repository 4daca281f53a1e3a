/*
 * Builds, once per process, the table of system libraries with the procedures named for each, and
 * reads the automation switch. The accessors call Startup() first, so no caller has to arrange the
 * order, and after that the state is only read, which is why it needs no lock. Library() turns a
 * bare file name into the entry made here, and the lazy procedure bindings start from it.
 */
#include "internal/windowsui/startup.h"

#include <mutex>

#include "internal/base/os.h"
#include "internal/windowsui/theme.h"

namespace numir::windowsui {

namespace {

struct StartState {
  std::vector<LibraryProcs> libs;
  bool automation_off = false;
};

// A local static is built on first use, so a global initialiser in another source file can reach
// it before this one's globals are set up.
StartState& State() {
  static StartState s;
  return s;
}

std::once_flag g_start;

// procs holds bare pointers, so pass string literals or other text that lives as long as the
// process.
void Name(std::vector<LibraryProcs>& out, const char* file, std::vector<const char*> procs) {
  out.push_back({windowsdll::Sys(file), std::move(procs)});
}

}  // namespace

void Startup() {
  // Nothing run inside this lambda may reach Startup() again, for instance through Library() or
  // AutomationOff(): entering the same once flag from its own callable deadlocks.
  std::call_once(g_start, [] {
    StartState& s = State();
    Name(s.libs, "dxgi.dll", {"CreateDXGIFactory1"});
    Name(s.libs, "user32.dll",
         {"IsZoomed", "IsIconic", "GetWindowRect", "GetSystemMetricsForDpi", "GetWindowPlacement",
          "MonitorFromRect", "MonitorFromWindow", "GetMonitorInfoW", "ScreenToClient",
          "MsgWaitForMultipleObjectsEx", "PeekMessageW", "WaitMessage", "GetDC", "ReleaseDC",
          "ClientToScreen", "GetSystemMetrics", "SystemParametersInfoW", "GetSysColor",
          "RegisterClassExW", "CreateWindowExW", "DefWindowProcW", "DestroyWindow", "ShowWindow",
          "UpdateWindow", "GetMessageW", "TranslateMessage", "DispatchMessageW", "PostQuitMessage",
          "BeginPaint", "EndPaint", "GetClientRect", "InvalidateRect", "FillRect", "DrawTextW",
          "SetTimer", "KillTimer", "LoadCursorW", "SetCursor", "AdjustWindowRectEx", "SetWindowPos",
          "SetForegroundWindow", "GetForegroundWindow", "MessageBoxW", "SetProcessDpiAwarenessContext",
          "GetDpiForWindow", "TrackMouseEvent", "PostMessageW", "CreatePopupMenu", "AppendMenuW",
          "TrackPopupMenu", "DestroyMenu", "GetCursorPos", "LoadImageW", "IsWindowVisible",
          "SetCapture", "ReleaseCapture", "GetMenuItemCount", "SetMenuDefaultItem", "GetWindow",
          "GetWindowLongPtrW", "RegisterPowerSettingNotification",
          "UnregisterPowerSettingNotification", "OpenClipboard", "CloseClipboard", "EmptyClipboard",
          "SetClipboardData", "CreateIconIndirect", "DestroyIcon", "FindWindowW", "GetSystemMenu",
          "EnableMenuItem", "RegisterWindowMessageW", "GetWindowThreadProcessId", "AllowSetForegroundWindow"});
    Name(s.libs, "gdi32.dll",
         {"BeginPath", "EndPath", "FillPath", "CloseFigure", "PolyBezierTo", "SetPolyFillMode",
          "ExtCreatePen", "Polyline", "PolyBezier", "SetTextCharacterExtra", "SetViewportOrgEx",
          "CreateDIBSection", "GdiFlush", "CreateSolidBrush", "DeleteObject", "SelectObject",
          "CreateFontW", "SetTextColor", "SetBkMode", "RoundRect", "Ellipse", "CreatePen", "MoveToEx",
          "LineTo", "GetStockObject", "CreateCompatibleDC", "CreateCompatibleBitmap", "BitBlt",
          "DeleteDC", "CreateRectRgn", "SetRectRgn", "CombineRgn", "CreateBitmap", "SelectClipRgn",
          "IntersectClipRect"});
    Name(s.libs, "kernel32.dll",
         {"CreateWaitableTimerExW", "SetWaitableTimer", "CancelWaitableTimer", "CloseHandle",
          "WaitForSingleObject", "GetCurrentThreadId", "GetModuleHandleW", "GetModuleFileNameW", "GetTimeZoneInformation",
          "GlobalAlloc", "GlobalLock", "GlobalUnlock", "GlobalFree", "RtlMoveMemory", "GetTickCount64",
          "Sleep"});
    Name(s.libs, "shell32.dll", {"Shell_NotifyIconW", "ShellExecuteW"});
    Name(s.libs, "dwmapi.dll", {"DwmSetWindowAttribute", "DwmGetWindowAttribute"});
    Name(s.libs, "uiautomationcore.dll",
         {"UiaReturnRawElementProvider", "UiaHostProviderFromHwnd", "UiaClientsAreListening",
          "UiaRaiseAutomationEvent", "UiaRaiseStructureChangedEvent"});
    Name(s.libs, "oleaut32.dll", {"SysAllocString", "SafeArrayCreateVector", "SafeArrayPutElement"});
    Name(s.libs, "advapi32.dll", {"RegGetValueW"});
    s.automation_off = AutomationOffFor(base::LookupEnv("NUMIR_NO_UIA"));
    // The theme's start value, {"system", dark}, is the theme cell's initial value.
    (void)Pal();
  });
}

const std::vector<LibraryProcs>& SystemLibraries() {
  Startup();
  return State().libs;
}

// Matches by the end of the path, with case significant, and takes the first hit, so give the
// whole lower-case file name: "32.dll" would stop at user32.dll, which is listed before the other
// libraries ending that way. A name that is not in the table goes straight to Sys(), and the table
// is left unchanged.
windowsdll::Dll Library(std::string_view file) {
  for (const auto& l : SystemLibraries())
    if (l.dll.Path().ends_with(file)) return l.dll;
  return windowsdll::Sys(file);
}

// Unset, empty, "0", "true" and "1 " with a space all leave automation on.
bool AutomationOffFor(const std::optional<std::string>& value) { return value && *value == "1"; }

bool AutomationOff() {
  Startup();
  return State().automation_off;
}

}  // namespace numir::windowsui
