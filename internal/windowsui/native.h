// The Windows side of the toolkit: the process's Direct2D layer, the canvas every window
// paint uses (Direct2D, else GDI on the back buffer) and native windows.
#pragma once

#include <functional>
#include <memory>
#include <utility>
#include <vector>
#include <string>

#include "internal/base/error.h"
#include "internal/windowsui/d2d.h"
#include "internal/windowsui/window.h"

namespace numir::windowsui {

// The process's device layer (started at its first use).
D2DLayer& SharedD2D();
// Makes every later paint take the GDI branch, as when Direct2D cannot start.
void DisableDirect2D();

// The toolkit's window with its own title bar, centred on its monitor's work area at the
// logical client size and hidden until Show; fixed is the dialog variant (no maximise, no
// resizing, minimums 0). icon is an HICON.
base::Result<std::unique_ptr<Window>> newChromeWindow(const std::string& cls, const std::string& title, int w,
                                                      int h, int min_w, int min_h, uintptr_t icon, bool fixed);
// The fixed-size dialog form: a 32 px caption with close and minimise only, no sizing,
// cut to the work area and centred on it.
base::Result<std::unique_ptr<Window>> NewDialogWindow(const std::string& cls, const std::string& title, int w, int h,
                                                      uintptr_t icon);
base::Result<std::unique_ptr<Window>> NewAppWindow(const std::string& cls, const std::string& title, int w, int h,
                                                   int min_w, int min_h, uintptr_t icon);

// A borderless toolkit window whose client area is (x, y, w, h) in device px on the screen;
// created hidden. Windows only.
base::Result<std::unique_ptr<Window>> NewPlainWindow(const std::string& cls, int x, int y, int w, int h);
// The same as a message-only window, which no desktop shows: it paints on WM_PAINT and
// measures as a plain one, and needs no display.
base::Result<std::unique_ptr<Window>> NewMessageWindow(const std::string& cls, int w, int h);
void ShowNative(Window& w);
// The window's HWND.
uintptr_t WindowHandle(Window& w);
// gdi32 drawing on the device context (an HDC) the caller owns.
std::unique_ptr<GdiSink> NewDcSink(uintptr_t hdc);
// The client area on the screen in device px.
Rect ClientRectOnScreen(Window& w);
// Whether the last render of the window drew with Direct2D.
bool LastRenderUsedD2D(Window& w);

// Shell helpers; they need no window. (windows.h may have made two of the names macros.)
#ifdef MessageBox
#undef MessageBox
#endif
#ifdef FindWindow
#undef FindWindow
#endif
void MessageBox(const std::string& title, const std::string& text, bool error);
uintptr_t FindWindow(const std::string& cls);
// The program's icon resource at a size; 0 on failure.
uintptr_t LoadIconResource(int id, int size);
// The program's icon at a size: numir.ico beside the program when it loads, else the icon
// resource 1; 0 when neither does.
uintptr_t LoadProgramIcon(int size);
int LargeIconSize();
void DestroyIcon(uintptr_t icon);
std::pair<int, bool> ZoneOffsetMinutes();

// Tray-state icons: drawn twice with Direct2D for straight alpha, else through GDI with a mask.
std::vector<uint8_t> trayPixelsWith(int size, const std::function<void(Canvas&, Colorref bg)>& painter);
std::vector<uint8_t> trayStatePixels(int size, bool taskbar_dark, bool high_contrast, Colorref window_text, int state);
uintptr_t iconFromStraightBGRA(int size, const std::vector<uint8_t>& pixels);
uintptr_t StateIcon(int size, Colorref badge_colour, bool badge);
int TraySize();
uintptr_t TrayStateIcon(int state);

}  // namespace numir::windowsui
