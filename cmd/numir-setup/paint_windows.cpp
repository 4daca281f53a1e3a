#include "cmd/numir-setup/paint.h"

#include "internal/windowsui/sys_windows.h"

namespace numir::setup {

Colorref sysColor(int index) { return Colorref(windowsui::sys::Call(windowsui::sys::GetSysColor(), index)); }

}  // namespace numir::setup
