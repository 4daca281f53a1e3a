/*
 * Implements the toolkit's windows, message handling, painting surface and icons directly on
 * Win32, calling the system through sys::Call. A creation function pairs a Window with its
 * Win32Platform and publishes the pair in g_creating; wndProc then finds it by HWND and hands
 * messages to Window::HandleMessage, with DefWindowProcW taking what that declines. A paint runs
 * from BeginPaint through EnsureBuffer and drawing on the back buffer, by Direct2D or GDI, to Blit
 * and EndPaint. Text measures use a memory DC of their own, so they work before a buffer exists.
 * The tray icons are drawn off screen, first with Direct2D and, when that gives no pixels, through
 * GDI with a mask.
 */
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

#include "internal/base/encoding.h"
#include "internal/base/format.h"
#include "internal/windowsui/d2dcanvas_windows.h"
#include "internal/windowsui/frameclock.h"
#include "internal/windowsui/native.h"
#include "internal/windowsui/sys_windows.h"
#include "internal/windowsui/theme.h"
#include "internal/windowsui/visibility.h"

namespace numir::windowsui {

namespace {

// GDI through gdi32 and user32 on a device context.
class Gdi32Sink : public GdiSink {
 public:
  // Borrowed: the sink never deletes it. Win32Platform changes it between paints, so a canvas
  // built on the sink follows along without being rebuilt.
  HDC dc = nullptr;
  uintptr_t CreateSolidBrush(Colorref c) override {
    // The top byte is cleared here and in the pens and text colour, because a COLORREF with a
    // non-zero high byte may be read as a palette reference instead of an RGB value.
    return reinterpret_cast<uintptr_t>(sys::Call(sys::CreateSolidBrush(), COLORREF(c & 0xFFFFFF)));
  }
  uintptr_t CreatePen(int width, Colorref c) override {
    return reinterpret_cast<uintptr_t>(sys::Call(sys::CreatePen(), PS_SOLID, width, COLORREF(c & 0xFFFFFF)));
  }
  uintptr_t CreateGeometricPen(int width, Colorref c) override {
    LOGBRUSH lb = {BS_SOLID, COLORREF(c & 0xFFFFFF), 0};
    DWORD style = PS_GEOMETRIC | PS_SOLID | PS_ENDCAP_ROUND | PS_JOIN_ROUND;
    return reinterpret_cast<uintptr_t>(
        sys::Call(sys::ExtCreatePen(), style, DWORD(width), (const LOGBRUSH*)&lb, DWORD(0), (const DWORD*)nullptr));
  }
  uintptr_t HollowBrush() override { return reinterpret_cast<uintptr_t>(sys::Call(sys::GetStockObject(), HOLLOW_BRUSH)); }
  uintptr_t Select(uintptr_t obj) override {
    // A pen or brush that could not be created arrives as 0; the DC then keeps its current object
    // and the caller gets 0, meaning there is nothing to put back.
    if (!obj) return 0;
    return reinterpret_cast<uintptr_t>(sys::Call(sys::SelectObject(), dc, reinterpret_cast<HGDIOBJ>(obj)));
  }
  void DeleteObject(uintptr_t obj) override { sys::Call(sys::DeleteObject(), reinterpret_cast<HGDIOBJ>(obj)); }
  void FillRect(int l, int t, int r, int b, uintptr_t brush) override {
    RECT rc = {l, t, r, b};
    sys::Call(sys::FillRect(), dc, (const RECT*)&rc, reinterpret_cast<HBRUSH>(brush));
  }
  void RoundRect(int l, int t, int r, int b, int ew, int eh) override { sys::Call(sys::RoundRect(), dc, l, t, r, b, ew, eh); }
  void Ellipse(int l, int t, int r, int b) override { sys::Call(sys::Ellipse(), dc, l, t, r, b); }
  void PolyBezier(const std::vector<std::pair<int, int>>& pts) override {
    std::vector<POINT> p;
    for (auto [x, y] : pts) p.push_back({x, y});
    sys::Call(sys::PolyBezier(), dc, (const POINT*)p.data(), DWORD(p.size()));
  }
  void SetViewportOrg(int x, int y) override { sys::Call(sys::SetViewportOrgEx(), dc, x, y, (LPPOINT) nullptr); }
  void Polyline(const std::vector<std::pair<int, int>>& pts) override {
    std::vector<POINT> p;
    for (auto [x, y] : pts) p.push_back({x, y});
    sys::Call(sys::Polyline(), dc, (const POINT*)p.data(), int(p.size()));
  }
  uintptr_t CreateDashedPen(int width, Colorref c, int dash, int gap) override {
    // With dash 6 and gap 3 the pen gets PS_USERSTYLE and the two lengths {6, 3}. With dash 0 it
    // is a solid pen, and ExtCreatePen then requires a style count of 0 and a null array.
    LOGBRUSH lb = {BS_SOLID, COLORREF(c & 0xFFFFFF), 0};
    DWORD lengths[2] = {DWORD(dash), DWORD(gap)};
    DWORD style = PS_GEOMETRIC | (dash > 0 ? PS_USERSTYLE : PS_SOLID) | PS_ENDCAP_ROUND | PS_JOIN_ROUND;
    return reinterpret_cast<uintptr_t>(sys::Call(sys::ExtCreatePen(), style, DWORD(width), (const LOGBRUSH*)&lb,
                                                 DWORD(dash > 0 ? 2 : 0), (const DWORD*)(dash > 0 ? lengths : nullptr)));
  }
  // Replays the commands into a GDI path, so nothing shows until FillPath fills the whole outline
  // with the selected brush. The fill mode decides whether overlapping figures cut holes
  // (ALTERNATE) or merge by direction (WINDING). A command with too few points is skipped.
  void FillPathPoly(bool even_odd,
                    const std::vector<std::pair<char, std::vector<std::pair<int, int>>>>& cmds) override {
    sys::Call(sys::SetPolyFillMode(), dc, even_odd ? ALTERNATE : WINDING);
    sys::Call(sys::BeginPath(), dc);
    for (const auto& [op, pts] : cmds) {
      if (op == 'M' && !pts.empty()) sys::Call(sys::MoveToEx(), dc, pts[0].first, pts[0].second, (LPPOINT) nullptr);
      if (op == 'L' && !pts.empty()) sys::Call(sys::LineTo(), dc, pts[0].first, pts[0].second);
      // PolyBezierTo starts from the current position, so the three points are two control points
      // and the end point; an 'M', 'L' or 'C' must have set that position before.
      if (op == 'C' && pts.size() == 3) {
        POINT p[3] = {{pts[0].first, pts[0].second}, {pts[1].first, pts[1].second}, {pts[2].first, pts[2].second}};
        sys::Call(sys::PolyBezierTo(), dc, (const POINT*)p, DWORD(3));
      }
      if (op == 'Z') sys::Call(sys::CloseFigure(), dc);
    }
    sys::Call(sys::EndPath(), dc);
    sys::Call(sys::FillPath(), dc);
  }
  uintptr_t MakeFont(const GdiFont& f) override {
    std::wstring face = base::UTF8ToWide(f.face);
    return reinterpret_cast<uintptr_t>(sys::Call(sys::CreateFontW(), f.height, 0, 0, 0, f.weight, DWORD(0), DWORD(0),
                                                 DWORD(0), DWORD(DEFAULT_CHARSET), DWORD(OUT_DEFAULT_PRECIS),
                                                 DWORD(CLIP_DEFAULT_PRECIS), DWORD(CLEARTYPE_QUALITY),
                                                 DWORD(DEFAULT_PITCH | FF_DONTCARE), (LPCWSTR)face.c_str()));
  }
  void SetTextColour(Colorref c) override {
    // Without the transparent mode GDI would paint a box in the background colour behind the
    // glyphs.
    sys::Call(sys::SetBkMode(), dc, TRANSPARENT);
    sys::Call(sys::SetTextColor(), dc, COLORREF(c & 0xFFFFFF));
  }
  void SetTextCharacterExtra(int extra) override { sys::Call(sys::SetTextCharacterExtra(), dc, extra); }
  // The rect carries its right and bottom edges in W and H, as IntersectClipRect expects. The old
  // clip is removed first because intersecting can only shrink a region; a null rect therefore
  // leaves the DC unclipped.
  void SetClip(const std::optional<Rect>& r) override {
    sys::Call(sys::SelectClipRgn(), dc, (HRGN) nullptr);
    if (r) sys::Call(sys::IntersectClipRect(), dc, r->X, r->Y, r->W, r->H);
  }
  // Draws or measures, depending on the flags. DrawTextW may change the rect, as it does with
  // DT_CALCRECT, so it is copied back to the caller. The length -1 makes the text end at its first
  // null unit.
  int DrawTextUnits(const std::u16string& text, Rect* ltrb, uint32_t flags) override {
    RECT rc = {ltrb->X, ltrb->Y, ltrb->W, ltrb->H};
    int h = sys::Call(sys::DrawTextW(), dc, (LPCWSTR)text.c_str(), -1, &rc, UINT(flags));
    *ltrb = {rc.left, rc.top, rc.right, rc.bottom};
    return h;
  }
};

// Here a Rect holds edges, not a size: {10, 20, 110, 60} means right 110 and bottom 60, an area
// 100 wide and 40 high. FromRect keeps the same convention the other way.
RECT Ltrb(const Rect& r) { return {r.X, r.Y, r.W, r.H}; }
Rect FromRect(const RECT& r) { return {r.left, r.top, r.right, r.bottom}; }

std::optional<MonitorInfo> InfoOf(HMONITOR m) {
  if (!m) return std::nullopt;
  MONITORINFO mi = {};
  // GetMonitorInfoW fails unless the size is filled in beforehand.
  mi.cbSize = sizeof mi;
  if (!sys::Call(sys::GetMonitorInfoW(), m, &mi)) return std::nullopt;
  return MonitorInfo{FromRect(mi.rcMonitor), FromRect(mi.rcWork)};
}

// The waitable timers and the combined wait of the frame clock.
class Win32Loop : public LoopSys {
 public:
  uintptr_t CreateTimer(bool high_resolution) override {
    HANDLE h = sys::Call(sys::CreateWaitableTimerExW(), (LPSECURITY_ATTRIBUTES) nullptr, (LPCWSTR) nullptr,
                         DWORD(high_resolution ? 0x2 : 0), DWORD(0x1F0003));
    return reinterpret_cast<uintptr_t>(h);
  }
  // The due time goes to Windows unchanged, in units of 100 ns: a negative value counts from now,
  // so -80000 fires in 8 ms, and a positive one is an absolute time. The period of 0 makes the
  // timer fire once, so each frame has to arm it again.
  void ArmTimer(uintptr_t t, int64_t due) override {
    LARGE_INTEGER li;
    li.QuadPart = due;
    sys::Call(sys::SetWaitableTimer(), reinterpret_cast<HANDLE>(t), (const LARGE_INTEGER*)&li, LONG(0),
              (PTIMERAPCROUTINE) nullptr, (LPVOID) nullptr, FALSE);
  }
  void CancelTimer(uintptr_t t) override { sys::Call(sys::CancelWaitableTimer(), reinterpret_cast<HANDLE>(t)); }
  void CloseTimer(uintptr_t t) override { sys::Call(sys::CloseHandle(), reinterpret_cast<HANDLE>(t)); }
  Wake WaitTimerOrInput(uintptr_t t) override {
    HANDLE h = reinterpret_cast<HANDLE>(t);
    // Without extra flags this wait wakes for input that arrived since the queue was last
    // examined. Messages seen but left in the queue do not end it, so the queue has to be drained
    // with PeekNext before waiting.
    DWORD r = sys::Call(sys::MsgWaitForMultipleObjectsEx(), DWORD(1), (const HANDLE*)&h, DWORD(INFINITE),
                        DWORD(QS_ALLINPUT), DWORD(0));
    // The timer is the one handle in the list and so has index 0; a result of WAIT_OBJECT_0 + 1
    // means input and falls through to kInput.
    if (r == WAIT_OBJECT_0) return Wake::kTimer;
    if (r == WAIT_FAILED) return Wake::kFailed;
    return Wake::kInput;
  }
  void WaitMessage() override { sys::Call(sys::WaitMessage()); }
  // Takes messages of all the thread's windows without blocking. The full MSG stays in msg_ for
  // TranslateDispatch. WM_QUIT comes out like any other message here, so the caller has to look
  // for it.
  bool PeekNext(Message* m) override {
    if (!sys::Call(sys::PeekMessageW(), &msg_, (HWND) nullptr, UINT(0), UINT(0), UINT(PM_REMOVE))) return false;
    *m = {msg_.message, uint64_t(msg_.wParam), int64_t(msg_.lParam)};
    return true;
  }
  // Ignores its argument and dispatches msg_, because Message does not carry the target window. It
  // must therefore follow the PeekNext that fetched the message, before another one overwrites the
  // buffer.
  void TranslateDispatch(const Message&) override {
    sys::Call(sys::TranslateMessage(), (const MSG*)&msg_);
    sys::Call(sys::DispatchMessageW(), (const MSG*)&msg_);
  }
  bool Signalled(uintptr_t t) override {
    // The zero timeout makes this a poll that returns at once.
    return sys::Call(sys::WaitForSingleObject(), reinterpret_cast<HANDLE>(t), DWORD(0)) == WAIT_OBJECT_0;
  }

 private:
  MSG msg_ = {};  // the message buffer of the loop
};

// Answers the visibility checks about this window and the ones stacked over it.
class Win32Vis : public VisSys {
 public:
  // Points at the platform's hwnd instead of copying it, since the handle is not known until the
  // window is being created. The platform must not be moved or copied while this is in use.
  HWND* self = nullptr;
  uintptr_t Self() override { return reinterpret_cast<uintptr_t>(*self); }
  // The next window higher in the Z order, or 0 at the top, which ends a walk upwards.
  uintptr_t Above(uintptr_t h) override {
    return reinterpret_cast<uintptr_t>(sys::Call(sys::GetWindow(), reinterpret_cast<HWND>(h), UINT(GW_HWNDPREV)));
  }
  bool Visible(uintptr_t h) override { return sys::Call(sys::IsWindowVisible(), reinterpret_cast<HWND>(h)); }
  bool Iconic(uintptr_t h) override { return sys::Call(sys::IsIconic(), reinterpret_cast<HWND>(h)); }
  uint32_t ExStyle(uintptr_t h) override {
    return uint32_t(sys::Call(sys::GetWindowLongPtrW(), reinterpret_cast<HWND>(h), int(GWL_EXSTYLE)));
  }
  bool Cloaked(uintptr_t h) override {
    DWORD v = 0;
    HRESULT hr = sys::Call(sys::DwmGetWindowAttribute(), reinterpret_cast<HWND>(h), DWORD(14), (PVOID)&v,
                           DWORD(sizeof v));
    // A missing procedure answers 0, which reads as success: the value then stays 0.
    return SUCCEEDED(hr) && v != 0;
  }
  Rect FrameRect(uintptr_t h) override {
    RECT rc = {};
    HRESULT hr = sys::Call(sys::DwmGetWindowAttribute(), reinterpret_cast<HWND>(h), DWORD(9), (PVOID)&rc,
                           DWORD(sizeof rc));
    // A missing DWM procedure answers 0, which looks like success, so the procedure itself is
    // tested too. In that case, on failure or when both side edges are 0, the plain window rect is
    // used. The result holds edges, not a size.
    if (FAILED(hr) || sys::DwmGetWindowAttribute().Get() == nullptr || (rc.left == 0 && rc.right == 0)) {
      rc = {};
      sys::Call(sys::GetWindowRect(), reinterpret_cast<HWND>(h), &rc);
    }
    return FromRect(rc);
  }
  uintptr_t RegisterPower(const std::array<uint8_t, 16>& guid) override {
    GUID g;
    // The 16 bytes must already be in the memory order of a GUID, whose first three fields are
    // little-endian on Windows.
    std::memcpy(&g, guid.data(), 16);
    return reinterpret_cast<uintptr_t>(sys::Call(sys::RegisterPowerSettingNotification(), (HANDLE)*self,
                                                 (LPCGUID)&g, DWORD(DEVICE_NOTIFY_WINDOW_HANDLE)));
  }
  void UnregisterPower(uintptr_t h) override {
    sys::Call(sys::UnregisterPowerSettingNotification(), reinterpret_cast<HPOWERNOTIFY>(h));
  }
};

// The system side of one window, owned by its Window. It keeps the back buffer, the DC of the
// current paint, the text measuring DC and the copies of buffer areas. As PixelStore it hands out
// those copies itself, since they are made from its own buffer.
class Win32Platform : public Platform, public PixelStore {
 public:
  HWND hwnd = nullptr;
  Gdi32Sink sink;
  // Members initialise in declaration order, so sink has to stay above canvas; the same holds for
  // measure_sink and measure.
  WindowCanvas canvas{sink};
  HDC paint_dc = nullptr;
  PAINTSTRUCT ps = {};
  HDC buf_dc = nullptr;
  HBITMAP buf_bmp = nullptr, buf_old = nullptr;
  int buf_w = 0, buf_h = 0;
  // Set by each BeginD2D and reported by LastRenderUsedD2D.
  bool last_d2d = false;
  HCURSOR hand = nullptr;
  Win32Loop loop;
  Win32Vis vis;
  Win32Platform() { vis.self = &hwnd; }

  ~Win32Platform() override {
    DropBuffer();
    if (snap_dc) sys::Call(sys::DeleteDC(), snap_dc);
    // The measuring canvas is released while its DC still exists; the DC is deleted after it.
    measure.Release();
    if (measure_sink.dc) sys::Call(sys::DeleteDC(), measure_sink.dc);
  }
  uintptr_t Hwnd() override { return reinterpret_cast<uintptr_t>(hwnd); }
  // Hover pictures: bitmaps compatible with the back buffer, copied through one memory DC.
  HDC snap_dc = nullptr;
  // Sizes of the live bitmaps from CreateBitmap, by handle. An unknown handle has the size 0 x 0.
  std::map<uintptr_t, std::pair<int, int>> snap_sizes;
  bool HasBuffer() override { return buf_dc != nullptr; }
  PixelStore* Pixels() override { return this; }
  // The copying DC is made at the first call that finds a back buffer and then lives until the
  // platform goes. It outlasts DropBuffer, so true does not promise that a buffer exists now.
  bool Ready() override {
    if (!snap_dc && buf_dc) snap_dc = sys::Call(sys::CreateCompatibleDC(), buf_dc);
    return snap_dc != nullptr;
  }
  uintptr_t CreateBitmap(int w, int h) override {
    if (!buf_dc) return 0;
    // Compatible with buf_dc and not snap_dc on purpose: a new memory DC holds a 1 x 1 monochrome
    // bitmap, and a bitmap made compatible with it would be monochrome too.
    HBITMAP b = sys::Call(sys::CreateCompatibleBitmap(), buf_dc, w, h);
    if (b) snap_sizes[reinterpret_cast<uintptr_t>(b)] = {w, h};
    return reinterpret_cast<uintptr_t>(b);
  }
  void DeleteBitmap(uintptr_t bmp) override {
    snap_sizes.erase(bmp);
    sys::Call(sys::DeleteObject(), reinterpret_cast<HGDIOBJ>(bmp));
  }
  std::pair<int, int> BitmapSize(uintptr_t bmp) override {
    auto it = snap_sizes.find(bmp);
    return it == snap_sizes.end() ? std::make_pair(0, 0) : it->second;
  }
  // Copies a buffer area to the bitmap's top left corner: a rect 40 wide and 20 high at (10, 20)
  // lands at (0, 0). Put does the reverse. Both need Ready to have succeeded and a live buffer.
  void Take(uintptr_t bmp, DevRect r) override {
    HGDIOBJ old = sys::Call(sys::SelectObject(), snap_dc, reinterpret_cast<HGDIOBJ>(bmp));
    sys::Call(sys::BitBlt(), snap_dc, 0, 0, r.w(), r.h(), buf_dc, r.left, r.top, DWORD(SRCCOPY));
    // The bitmap is deselected again because GDI lets it be in one DC at a time and will not
    // delete it while it is selected.
    sys::Call(sys::SelectObject(), snap_dc, old);
  }
  void Put(uintptr_t bmp, DevRect r) override {
    HGDIOBJ old = sys::Call(sys::SelectObject(), snap_dc, reinterpret_cast<HGDIOBJ>(bmp));
    sys::Call(sys::BitBlt(), buf_dc, r.left, r.top, r.w(), r.h(), snap_dc, 0, 0, DWORD(SRCCOPY));
    sys::Call(sys::SelectObject(), snap_dc, old);
  }
  // The record is built elsewhere as raw bytes in the layout of NOTIFYICONDATAW; the assertion
  // stops the build if the structure's size differs. err is written on failure alone, straight
  // after the call so that nothing replaces the last error.
  bool NotifyIcon(uint32_t nim, const std::array<uint8_t, 976>& record, int64_t* err) override {
    static_assert(sizeof(NOTIFYICONDATAW) == 976);
    NOTIFYICONDATAW nid;
    std::memcpy(&nid, record.data(), sizeof nid);
    if (sys::Call(sys::Shell_NotifyIconW(), DWORD(nim), &nid)) return true;
    *err = sys::Call(sys::GetLastError());
    return false;
  }
  uintptr_t CreatePopupMenu() override { return reinterpret_cast<uintptr_t>(sys::Call(sys::CreatePopupMenu())); }
  void AppendMenuItem(uintptr_t menu, uint32_t flags, int id, const std::u16string& text) override {
    std::u16string z = text;
    sys::Call(sys::AppendMenuW(), reinterpret_cast<HMENU>(menu), UINT(flags), UINT_PTR(id),
              (LPCWSTR)(flags & MF_SEPARATOR ? nullptr : reinterpret_cast<const wchar_t*>(z.c_str())));
  }
  void SetMenuDefaultItem(uintptr_t menu, int pos) override {
    sys::Call(sys::SetMenuDefaultItem(), reinterpret_cast<HMENU>(menu), UINT(pos), UINT(TRUE));
  }
  std::pair<int, int> CursorPos() override {
    POINT pt = {};
    sys::Call(sys::GetCursorPos(), &pt);
    return {pt.x, pt.y};
  }
  // The result is the chosen item's id, or 0 for none, when the flags include TPM_RETURNCMD;
  // without that flag it merely tells whether the call worked.
  int TrackPopupMenu(uintptr_t menu, uint32_t flags, int x, int y) override {
    return int(sys::Call(sys::TrackPopupMenu(), reinterpret_cast<HMENU>(menu), UINT(flags), x, y, 0, hwnd,
                         (const RECT*)nullptr));
  }
  uint32_t RegisterMessage(const std::u16string& name) override {
    return sys::Call(sys::RegisterWindowMessageW(), reinterpret_cast<LPCWSTR>(name.c_str()));
  }
  void PostNull() override { sys::Call(sys::PostMessageW(), hwnd, UINT(WM_NULL), WPARAM(0), LPARAM(0)); }
  void DestroyMenu(uintptr_t menu) override { sys::Call(sys::DestroyMenu(), reinterpret_cast<HMENU>(menu)); }
  uint32_t CurrentThreadId() override { return sys::Call(sys::GetCurrentThreadId()); }
  void Invalidate(const std::optional<Rect>& r) override {
    // InvalidateRect with a null window would invalidate all windows on the desktop, and a Window
    // can be given its size before its HWND exists, as newChromeWindow does.
    if (!hwnd) return;
    if (!r) {
      // No rect means the whole client area. FALSE leaves the background alone, which avoids a
      // flash before the buffer is copied over it.
      sys::Call(sys::InvalidateRect(), hwnd, (const RECT*)nullptr, FALSE);
      return;
    }
    RECT rc = {r->X, r->Y, r->W, r->H};
    sys::Call(sys::InvalidateRect(), hwnd, (const RECT*)&rc, FALSE);
  }
  // Posting is allowed from any thread, so this can wake the window's message loop. False means
  // the message was not queued.
  bool PostRunPosted() override {
    return sys::Call(sys::PostMessageW(), hwnd, UINT(msgRunPosted), WPARAM(0), LPARAM(0)) != 0;
  }
  void SetTimer(int id, int ms) override { sys::Call(sys::SetTimer(), hwnd, UINT_PTR(id), UINT(ms), (TIMERPROC) nullptr); }
  void KillTimer(int id) override { sys::Call(sys::KillTimer(), hwnd, UINT_PTR(id)); }
  void SetCapture() override { sys::Call(sys::SetCapture(), hwnd); }
  void ReleaseCapture() override { sys::Call(sys::ReleaseCapture()); }
  void SetHandCursor() override {
    // A system cursor is shared, so it is loaded once and never destroyed.
    if (!hand) hand = sys::Call(sys::LoadCursorW(), (HINSTANCE) nullptr, (LPCWSTR)IDC_HAND);
    sys::Call(sys::SetCursor(), hand);
  }
  void Destroy() override { sys::Call(sys::DestroyWindow(), hwnd); }
  void PostQuit() override { sys::Call(sys::PostQuitMessage(), 0); }
  bool NextMessage(Message* m) override {
    MSG msg;
    // GetMessageW returns 0 for WM_QUIT and -1 for an error; both end the loop.
    if (sys::Call(sys::GetMessageW(), &msg, (HWND) nullptr, UINT(0), UINT(0)) < 1) return false;
    sys::Call(sys::TranslateMessage(), (const MSG*)&msg);
    sys::Call(sys::DispatchMessageW(), (const MSG*)&msg);
    // Dispatching happens here because the full MSG with its target window is at hand; Message has
    // no room for it. That is why Dispatch is empty.
    m->message = 0;  // dispatched here already
    return true;
  }
  void Dispatch(const Message&) override {}
  // Validates the update region, so it must be matched by EndPaint. paint_dc is usable between the
  // two, and EnsureBuffer and Blit depend on it. The rect receives edges in device px.
  bool BeginPaint(Rect* ltrb) override {
    paint_dc = sys::Call(sys::BeginPaint(), hwnd, &ps);
    *ltrb = {ps.rcPaint.left, ps.rcPaint.top, ps.rcPaint.right, ps.rcPaint.bottom};
    return paint_dc != nullptr;
  }
  void EndPaint() override {
    sys::Call(sys::EndPaint(), hwnd, (const PAINTSTRUCT*)&ps);
    paint_dc = nullptr;
  }
  std::pair<int, int> ClientSize() override {
    RECT rc = {};
    sys::Call(sys::GetClientRect(), hwnd, &rc);
    return {rc.right - rc.left, rc.bottom - rc.top};
  }
  // Returns true when a new buffer was made: its content is then undefined and everything has to
  // be drawn again. Any change of size replaces the buffer. Call it between BeginPaint and
  // EndPaint.
  bool EnsureBuffer(int w, int h) override {
    if (buf_dc && buf_w == w && buf_h == h) return false;
    DropBuffer();
    buf_dc = sys::Call(sys::CreateCompatibleDC(), paint_dc);
    // Made from paint_dc, since the new memory DC still holds its monochrome default bitmap.
    buf_bmp = sys::Call(sys::CreateCompatibleBitmap(), paint_dc, w, h);
    buf_old = static_cast<HBITMAP>(sys::Call(sys::SelectObject(), buf_dc, (HGDIOBJ)buf_bmp));
    buf_w = w;
    buf_h = h;
    return true;
  }
  void DropBuffer() override {
    if (!buf_dc) return;
    // The original bitmap goes back first, because one that is still selected cannot be deleted.
    sys::Call(sys::SelectObject(), buf_dc, (HGDIOBJ)buf_old);
    sys::Call(sys::DeleteObject(), (HGDIOBJ)buf_bmp);
    sys::Call(sys::DeleteDC(), buf_dc);
    buf_dc = nullptr;
    buf_bmp = nullptr;
  }
  Canvas& PaintCanvas() override {
    // Renewed on each call, as EnsureBuffer may have replaced the DC since the last paint.
    sink.dc = buf_dc;
    return canvas;
  }
  // Pages are laid out before the first paint and between paints, when there is no back
  // buffer to measure on: measures go to a memory DC of their own, compatible with the screen
  // as the buffer is, through a canvas at the caller's scale rather than the last paint's.
  Gdi32Sink measure_sink;
  GdiCanvas measure{measure_sink};
  int GdiTextHeight(int width, std::string_view text, const TextStyle& st, double scale) override {
    if (!measure_sink.dc) measure_sink.dc = sys::Call(sys::CreateCompatibleDC(), (HDC) nullptr);
    // A failure gives height 0 here, while GdiTextWidth returns nullopt, so a missing width can be
    // told from an empty text.
    if (!measure_sink.dc) return 0;
    measure.Reset(scale);
    int h = measure.TextHeight(width, text, st);
    measure.Release();
    return h;
  }
  std::optional<double> GdiTextWidth(std::string_view text, const TextStyle& st, double scale) override {
    if (!measure_sink.dc) measure_sink.dc = sys::Call(sys::CreateCompatibleDC(), (HDC) nullptr);
    if (!measure_sink.dc) return std::nullopt;
    measure.Reset(scale);
    double w = measure.LineWidth(text, st);
    measure.Release();
    return w;
  }
  // The rect is given as edges. False means that Direct2D did not start on the buffer and the
  // caller has to draw this paint with GDI.
  bool BeginD2D(Canvas& c, int l, int t, int r, int b) override {
    last_d2d = SharedD2D().d2dBeginRect(c, reinterpret_cast<uintptr_t>(buf_dc), l, t, r, b);
    return last_d2d;
  }
  void TextParams(bool chrome) override { SharedD2D().d2dTextParams(chrome); }
  void EndD2D(Canvas& c) override { SharedD2D().d2dEnd(c); }
  void Blit(int l, int t, int r, int b) override {
    // Drawing may have moved the buffer's origin, and BitBlt reads its source in those
    // coordinates: with an origin of (0, -20), asking for row 100 would copy row 80.
    sys::Call(sys::SetViewportOrgEx(), buf_dc, 0, 0, (LPPOINT) nullptr);
    sys::Call(sys::BitBlt(), paint_dc, l, t, r - l, b - t, buf_dc, l, t, DWORD(SRCCOPY));
  }

  // The request is used up by the leave message it produces, so it has to be made again when the
  // mouse returns.
  void TrackLeave(bool nonclient) override {
    TRACKMOUSEEVENT tme = {};
    tme.cbSize = sizeof tme;
    tme.dwFlags = TME_LEAVE | (nonclient ? TME_NONCLIENT : 0);
    tme.hwndTrack = hwnd;
    tme.dwHoverTime = 0;
    sys::Call(sys::TrackMouseEvent(), &tme);
  }
  // The high bit means down; the low bit is the toggle state and is masked off. GetKeyState
  // matches the message being handled, not the key's state at this instant.
  bool ShiftDown() override { return (sys::Call(sys::GetKeyState(), int(VK_SHIFT)) & 0x8000) != 0; }
  int64_t DefProc(uint32_t m, uint64_t wp, int64_t lp) override {
    return sys::Call(sys::DefWindowProcW(), hwnd, UINT(m), WPARAM(wp), LPARAM(lp));
  }
  bool IsZoomed() override { return sys::Call(sys::IsZoomed(), hwnd); }
  bool IsIconic() override { return sys::Call(sys::IsIconic(), hwnd); }
  bool IsVisible() override { return sys::Call(sys::IsWindowVisible(), hwnd); }
  int SysMetric(int index, int dpi) override {
    // Where the per-DPI function is missing, the system-wide metric is used and dpi has no effect.
    if (sys::GetSystemMetricsForDpi().Get()) return sys::Call(sys::GetSystemMetricsForDpi(), index, UINT(dpi));
    return sys::Call(sys::GetSystemMetrics(), index);
  }
  std::pair<int, int> ScreenToClient(int x, int y) override {
    POINT p = {x, y};
    sys::Call(sys::ScreenToClient(), hwnd, &p);
    return {p.x, p.y};
  }
  void ShowWindow(int cmd) override { sys::Call(sys::ShowWindow(), hwnd, cmd); }
  void PostClose() override { sys::Call(sys::PostMessageW(), hwnd, UINT(WM_CLOSE), WPARAM(0), LPARAM(0)); }
  void NcCalcSize(int64_t lparam, int extra) override {
    auto* p = reinterpret_cast<NCCALCSIZE_PARAMS*>(lparam);
    // DefWindowProcW overwrites this rect in place, so the window's top is saved first. The
    // default left, right and bottom borders stay, while the top is put back: with top 100 and
    // extra 0 the client area starts at 100, where the caption would have been.
    LONG top = p->rgrc[0].top;
    sys::Call(sys::DefWindowProcW(), hwnd, UINT(WM_NCCALCSIZE), WPARAM(TRUE), LPARAM(lparam));
    p->rgrc[0].top = top + extra;
  }
  // lparam must be that of WM_GETMINMAXINFO. The size is the whole window's in device px, frame
  // included.
  void SetMinTrackSize(int64_t lparam, int w, int h) override {
    auto* mm = reinterpret_cast<MINMAXINFO*>(lparam);
    mm->ptMinTrackSize = {w, h};
  }
  void TakeSuggestedRect(int64_t lparam) override {
    // The rect holds edges, so width and height are differences. Z order and activation stay as
    // they were.
    const RECT* r = reinterpret_cast<const RECT*>(lparam);
    sys::Call(sys::SetWindowPos(), hwnd, (HWND) nullptr, int(r->left), int(r->top), int(r->right - r->left),
              int(r->bottom - r->top), UINT(SWP_NOZORDER | SWP_NOACTIVATE));
  }
  // What the frame adds to the client area: an outer size of 816 x 639 around a client area of 800
  // x 600 gives {16, 39}.
  std::pair<int, int> Frame() override {
    RECT wr = {}, cr = {};
    sys::Call(sys::GetWindowRect(), hwnd, &wr);
    sys::Call(sys::GetClientRect(), hwnd, &cr);
    return {(wr.right - wr.left) - (cr.right - cr.left), (wr.bottom - wr.top) - (cr.bottom - cr.top)};
  }
  std::optional<MonitorInfo> MonitorOfRect(Rect r) override {
    RECT rc = Ltrb(r);
    // The rect is read as edges. The nearest monitor is taken, so a rect that lies off all screens
    // still gets one.
    return InfoOf(sys::Call(sys::MonitorFromRect(), (LPCRECT)&rc, DWORD(MONITOR_DEFAULTTONEAREST)));
  }
  std::optional<MonitorInfo> MonitorOfWindow() override {
    return InfoOf(sys::Call(sys::MonitorFromWindow(), hwnd, DWORD(MONITOR_DEFAULTTONEAREST)));
  }
  // The position the window returns to when restored, even while it is maximised or minimised. On
  // failure the caller's rect is left alone.
  bool NormalRect(Rect* ltrb) override {
    WINDOWPLACEMENT wp = {};
    wp.length = 44;
    if (!sys::Call(sys::GetWindowPlacement(), hwnd, &wp)) return false;
    *ltrb = FromRect(wp.rcNormalPosition);
    return true;
  }
  void SetWindowPos(int x, int y, int w, int h, uint32_t flags) override {
    sys::Call(sys::SetWindowPos(), hwnd, (HWND) nullptr, x, y, w, h, UINT(flags));
  }
  void SetForeground() override { sys::Call(sys::SetForegroundWindow(), hwnd); }
  void UpdateWindow() override { sys::Call(sys::UpdateWindow(), hwnd); }
  int DpiForWindow() override { return int(sys::Call(sys::GetDpiForWindow(), hwnd)); }
  std::vector<uint8_t> PowerRecord(int64_t lparam) override {
    if (!lparam) return {};
    auto* rec = reinterpret_cast<const uint8_t*>(lparam);
    uint32_t len;
    std::memcpy(&len, rec + 16, 4);
    // The record is a 16-byte GUID, a 4-byte length and the data, so a setting with 4 bytes of
    // data gives 24 bytes. The length is capped at 4096 to bound the copy.
    return std::vector<uint8_t>(rec, rec + 20 + std::min<uint32_t>(len, 4096));
  }
  void EnableSystemClose(bool enabled) override {
    // FALSE asks for the window's own copy of the menu; TRUE would reset it. A window without a
    // system menu gives null and is left as it is.
    HMENU menu = sys::Call(sys::GetSystemMenu(), hwnd, FALSE);
    if (menu) sys::Call(sys::EnableMenuItem(), menu, UINT(SC_CLOSE), UINT(MF_BYCOMMAND | (enabled ? MF_ENABLED : MF_GRAYED)));
  }
  void ApplyFrameTheme() override {
    const Palette* pal = Pal();
    BOOL dark = pal->Dark ? TRUE : FALSE;
    // Attribute 19 is tried when Windows refuses 20. The procedure is tested as well, since a call
    // to a missing one returns 0 and would pass for success.
    if (FAILED(sys::Call(sys::DwmSetWindowAttribute(), hwnd, DWORD(20), (LPCVOID)&dark, DWORD(sizeof dark))) ||
        !sys::DwmSetWindowAttribute().Get())
      sys::Call(sys::DwmSetWindowAttribute(), hwnd, DWORD(19), (LPCVOID)&dark, DWORD(sizeof dark));
    COLORREF caption = pal->Surface, text = pal->TextPrimary, border = pal->Outline;
    // The results are ignored: where these attributes are unknown, the frame keeps the system's
    // colours.
    sys::Call(sys::DwmSetWindowAttribute(), hwnd, DWORD(35), (LPCVOID)&caption, DWORD(4));
    sys::Call(sys::DwmSetWindowAttribute(), hwnd, DWORD(36), (LPCVOID)&text, DWORD(4));
    sys::Call(sys::DwmSetWindowAttribute(), hwnd, DWORD(34), (LPCVOID)&border, DWORD(4));
  }
  uintptr_t LoadIconResource(int id, int size) override { return windowsui::LoadIconResource(id, size); }
  void SetIcon(bool big, uintptr_t icon) override {
    sys::Call(sys::SendMessageW(), hwnd, UINT(WM_SETICON), WPARAM(big ? ICON_BIG : ICON_SMALL), LPARAM(icon));
  }
  void DestroyIcon(uintptr_t icon) override { sys::Call(sys::DestroyIcon(), reinterpret_cast<HICON>(icon)); }
  LoopSys* Loop() override { return &loop; }
  VisSys* Vis() override { return &vis; }
  std::shared_ptr<UiaSys> Uia() override { return uiaInit(); }
};

// Guards g_table and g_creating. It is not recursive and wndProc can be re-entered, so it must not
// be held across a call that may send messages.
std::mutex g_table_mu;
std::map<HWND, std::pair<Window*, Win32Platform*>> g_table;
// The pair whose window is being created. There is a single slot, so two creations must not
// overlap.
std::pair<Window*, Win32Platform*> g_creating = {nullptr, nullptr};

// Finds the pair of a window. CreateWindowExW sends messages before it returns the handle, so an
// unknown HWND seen during a creation is bound to the pair in g_creating and its platform gets the
// handle at once. Otherwise an unknown window yields nulls. The result is a copy, so the lock is
// free again while the message is handled.
std::pair<Window*, Win32Platform*> lookup(HWND h) {
  std::lock_guard lock(g_table_mu);
  if (auto it = g_table.find(h); it != g_table.end()) return it->second;
  if (g_creating.first) {
    g_creating.second->hwnd = h;
    g_table[h] = g_creating;
    return g_creating;
  }
  return {nullptr, nullptr};
}

LRESULT CALLBACK wndProc(HWND h, UINT m, WPARAM wp, LPARAM lp) {
  auto [w, p] = lookup(h);
  if (!w) return sys::Call(sys::DefWindowProcW(), h, m, wp, lp);
  if (m == WM_DESTROY) {
    std::lock_guard lock(g_table_mu);
    // Messages after this one, such as WM_NCDESTROY, no longer find the Window and go to
    // DefWindowProcW. This message itself still reaches it through w, after the lock has been
    // dropped.
    g_table.erase(h);
  }
  int64_t result = 0;
  if (w->HandleMessage(m, wp, lp, &result)) return LRESULT(result);
  return sys::Call(sys::DefWindowProcW(), h, m, wp, lp);
}

}  // namespace

namespace {

// Creates a hidden, frameless window, so the outer size and the client size are the same. With
// HWND_MESSAGE as the parent it is message-only. The Window returned owns the platform.
base::Result<std::unique_ptr<Window>> newPopup(const std::string& cls, int x, int y, int w, int h, HWND parent) {
  std::wstring wcls = base::UTF8ToWide(cls);
  HINSTANCE inst = sys::Call(sys::GetModuleHandleW(), (LPCWSTR) nullptr);
  WNDCLASSEXW wc = {};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = wndProc;
  wc.hInstance = inst;
  wc.lpszClassName = wcls.c_str();
  // The result is not checked because a second window of the same class fails to register it
  // again, yet can be created. A class that is really missing shows up as a failure of
  // CreateWindowExW.
  sys::Call(sys::RegisterClassExW(), (const WNDCLASSEXW*)&wc);
  auto platform = std::make_unique<Win32Platform>();
  Win32Platform* p = platform.get();
  auto win = std::make_unique<Window>(std::move(platform), cls, false);
  {
    // Published for lookup just before creation. The lock ends with this block: wndProc runs on
    // this thread inside CreateWindowExW and takes the same mutex.
    std::lock_guard lock(g_table_mu);
    g_creating = {win.get(), p};
  }
  HWND hwnd = sys::Call(sys::CreateWindowExW(), DWORD(0), (LPCWSTR)wcls.c_str(), (LPCWSTR)wcls.c_str(),
                        DWORD(WS_POPUP), x, y, w, h, parent, (HMENU) nullptr, inst, (LPVOID) nullptr);
  {
    std::lock_guard lock(g_table_mu);
    g_creating = {nullptr, nullptr};
  }
  if (!hwnd) return std::unexpected(base::Errorf("windowsui: CreateWindowExW failed for the class %q", cls));
  p->hwnd = hwnd;
  win->SetSize(w, h);
  return win;
}

}  // namespace

base::Result<std::unique_ptr<Window>> NewPlainWindow(const std::string& cls, int x, int y, int w, int h) {
  return newPopup(cls, x, y, w, h, nullptr);
}

base::Result<std::unique_ptr<Window>> NewMessageWindow(const std::string& cls, int w, int h) {
  return newPopup(cls, 0, 0, w, h, HWND_MESSAGE);
}

// Shared by the dialog and the application window; fixed picks between them. Settings the Window
// needs come first, then class, creation, theme, scale and position. The window stays hidden, as
// its style lacks WS_VISIBLE.
base::Result<std::unique_ptr<Window>> newChromeWindow(const std::string& cls, const std::string& title, int w,
                                                      int h, int min_w, int min_h, uintptr_t icon, bool fixed) {
  // Takes effect only if the process has not settled its DPI awareness yet, so it runs before the
  // window is created. A refusal is ignored.
  sys::Call(sys::SetProcessDpiAwarenessContext(), (DPI_AWARENESS_CONTEXT)(intptr_t)-3);
  auto platform = std::make_unique<Win32Platform>();
  Win32Platform* p = platform.get();
  auto win = std::make_unique<Window>(std::move(platform), cls, true);
  win->setIcon(icon);
  // Chrome, minimums and size are set before creation because the first messages already reach
  // HandleMessage from inside CreateWindowExW.
  win->setChrome(fixed, min_w, min_h);
  win->SetSize(w, h);
  std::wstring wcls = base::UTF8ToWide(cls), wtitle = base::UTF8ToWide(title);
  HINSTANCE inst = sys::Call(sys::GetModuleHandleW(), (LPCWSTR) nullptr);
  WNDCLASSEXW wc = {};
  wc.cbSize = 80;
  wc.style = CS_HREDRAW | CS_VREDRAW;
  wc.lpfnWndProc = wndProc;
  wc.hInstance = inst;
  wc.hCursor = sys::Call(sys::LoadCursorW(), (HINSTANCE) nullptr, (LPCWSTR)IDC_ARROW);
  wc.hIcon = reinterpret_cast<HICON>(icon);
  wc.hIconSm = reinterpret_cast<HICON>(icon);
  wc.lpszClassName = wcls.c_str();
  // Unlike in newPopup a failure ends the creation, so a class name already registered by this
  // process gives an error.
  if (!sys::Call(sys::RegisterClassExW(), (const WNDCLASSEXW*)&wc))
    return std::unexpected(chromeError("RegisterClassExW", sys::Call(sys::GetLastError())));
  {
    std::lock_guard lock(g_table_mu);
    g_creating = {win.get(), p};
  }
  // The fixed style leaves out the sizing border and the maximise button that WS_OVERLAPPEDWINDOW
  // brings.
  DWORD style = fixed ? WS_CLIPCHILDREN | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX : WS_CLIPCHILDREN | WS_OVERLAPPEDWINDOW;
  HWND hwnd = sys::Call(sys::CreateWindowExW(), DWORD(WS_EX_APPWINDOW), (LPCWSTR)wcls.c_str(), (LPCWSTR)wtitle.c_str(),
                        style, int(CW_USEDEFAULT), int(CW_USEDEFAULT), 800, 600, (HWND) nullptr, (HMENU) nullptr, inst,
                        (LPVOID) nullptr);
  // Read before the lock is taken, as a later system call could replace the last error.
  DWORD err = hwnd ? 0 : sys::Call(sys::GetLastError());
  {
    std::lock_guard lock(g_table_mu);
    g_creating = {nullptr, nullptr};
  }
  if (!hwnd) return std::unexpected(chromeError("CreateWindowExW", err));
  p->hwnd = hwnd;
  readSystemDark();
  p->ApplyFrameTheme();
  DWORD round = 2;
  sys::Call(sys::DwmSetWindowAttribute(), hwnd, DWORD(33), (LPCVOID)&round, DWORD(sizeof round));
  // The scale has to be known before centre, which is given the size in logical px.
  win->readScale();
  // Moves and resizes nothing. SWP_FRAMECHANGED makes Windows send WM_NCCALCSIZE again, so the
  // frame is recalculated now that the window is set up.
  sys::Call(sys::SetWindowPos(), hwnd, (HWND) nullptr, 0, 0, 0, 0,
            UINT(SWP_NOSIZE | SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED));
  win->centre(w, h);
  return win;
}

base::Result<std::unique_ptr<Window>> NewDialogWindow(const std::string& cls, const std::string& title, int w, int h,
                                                      uintptr_t icon) {
  return newChromeWindow(cls, title, w, h, 0, 0, icon, true);
}

base::Result<std::unique_ptr<Window>> NewAppWindow(const std::string& cls, const std::string& title, int w, int h,
                                                   int min_w, int min_h, uintptr_t icon) {
  return newChromeWindow(cls, title, w, h, min_w, min_h, icon, false);
}

// The cast, as in the functions below, holds only for a Window whose platform was created here as
// a Win32Platform.
uintptr_t WindowHandle(Window& w) { return reinterpret_cast<uintptr_t>(static_cast<Win32Platform&>(w.platform()).hwnd); }

void ShowNative(Window& w) {
  auto& p = static_cast<Win32Platform&>(w.platform());
  sys::Call(sys::ShowWindow(), p.hwnd, SW_SHOW);
  // Sends the pending WM_PAINT directly, so the content is drawn before this returns instead of
  // when the loop next runs.
  sys::Call(sys::UpdateWindow(), p.hwnd);
}

Rect ClientRectOnScreen(Window& w) {
  auto& p = static_cast<Win32Platform&>(w.platform());
  RECT rc = {};
  sys::Call(sys::GetClientRect(), p.hwnd, &rc);
  POINT origin = {0, 0};
  sys::Call(sys::ClientToScreen(), p.hwnd, &origin);
  // This Rect does hold a width and a height. A client rect starts at (0, 0), so its place on the
  // screen comes from ClientToScreen.
  return {origin.x, origin.y, rc.right - rc.left, rc.bottom - rc.top};
}

std::unique_ptr<GdiSink> NewDcSink(uintptr_t hdc) {
  auto sink = std::make_unique<Gdi32Sink>();
  sink->dc = reinterpret_cast<HDC>(hdc);
  return sink;
}

bool LastRenderUsedD2D(Window& w) { return static_cast<Win32Platform&>(w.platform()).last_d2d; }

// Shell helpers.

void MessageBox(const std::string& title, const std::string& text, bool error) {
  std::u16string t = utf16(title), x = utf16(text);
  // Without an owner the box disables none of the program's windows. The call returns once the box
  // is closed.
  sys::Call(sys::MessageBoxW(), (HWND) nullptr, (LPCWSTR)x.c_str(), (LPCWSTR)t.c_str(),
            UINT(MB_OK | (error ? MB_ICONERROR : MB_ICONINFORMATION)));
}

// Matches on the class alone, whatever the title. It returns 0 when there is none, and does not
// find message-only windows.
uintptr_t FindWindow(const std::string& cls) {
  std::u16string c = utf16(cls);
  return reinterpret_cast<uintptr_t>(sys::Call(sys::FindWindowW(), (LPCWSTR)c.c_str(), (LPCWSTR) nullptr));
}

// The icon is loaded without LR_SHARED, so the caller owns it and must pass it to DestroyIcon.
uintptr_t LoadIconResource(int id, int size) {
  HINSTANCE inst = sys::Call(sys::GetModuleHandleW(), (LPCWSTR) nullptr);
  if (!inst) return 0;
  return reinterpret_cast<uintptr_t>(sys::Call(sys::LoadImageW(), inst, (LPCWSTR)MAKEINTRESOURCEW(id),
                                               UINT(IMAGE_ICON), size, size, UINT(0)));
}

uintptr_t LoadProgramIcon(int size) {
  // The icon file beside the program comes first, then the built-in resource.
  std::u16string self(32768, u'\0');
  DWORD n = sys::Call(sys::GetModuleFileNameW(), (HMODULE) nullptr, (LPWSTR)self.data(), DWORD(self.size()));
  // A result equal to the buffer's length means the path was cut off; that and a failure both go
  // to the resource.
  if (n > 0 && n < self.size()) {
    self.resize(n);
    size_t cut = self.find_last_of(u"\\/");
    // The name is kept up to its last separator: C:\Apps\numir.exe becomes C:\Apps\numir.ico.
    std::u16string path = (cut == std::u16string::npos ? std::u16string() : self.substr(0, cut + 1)) + u"numir.ico";
    if (auto icon = reinterpret_cast<uintptr_t>(sys::Call(sys::LoadImageW(), (HINSTANCE) nullptr,
                                                          (LPCWSTR)path.c_str(), UINT(IMAGE_ICON), size, size,
                                                          UINT(LR_LOADFROMFILE)))) {
      return icon;
    }
  }
  return LoadIconResource(1, size);
}

int LargeIconSize() { return sys::Call(sys::GetSystemMetrics(), SM_CXICON); }

void DestroyIcon(uintptr_t icon) { sys::Call(sys::DestroyIcon(), reinterpret_cast<HICON>(icon)); }

// r tells whether standard or daylight time applies, which decides the bias to add. Windows counts
// biases as UTC minus local time, so a zone at UTC+1 has a Bias of -60.
std::pair<int, bool> ZoneOffsetMinutes() {
  TIME_ZONE_INFORMATION tz = {};
  DWORD r = sys::Call(sys::GetTimeZoneInformation(), &tz);
  return zoneOffsetFrom(uint32_t(r), tz.Bias, tz.StandardBias, tz.DaylightBias);
}

// Tray-state icons.

namespace {

BITMAPINFO TopDown(int size) {
  BITMAPINFO bi = {};
  bi.bmiHeader.biSize = 40;
  bi.bmiHeader.biWidth = size;
  // A negative height stores the top row first. At 32 bits a row needs no padding, so pixel (x, y)
  // starts at byte (y * size + x) * 4.
  bi.bmiHeader.biHeight = -size;
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 32;
  bi.bmiHeader.biCompression = BI_RGB;
  return bi;
}

// A memory DC with its pixel bitmap selected. bits belongs to bmp and is invalid once dibRelease
// has deleted it.
struct Dib {
  HDC dc = nullptr;
  HBITMAP bmp = nullptr;
  HGDIOBJ old = nullptr;
  void* bits = nullptr;
  size_t len = 0;
};

// On failure it has already freed what it made, so dibRelease must be called only after a true
// result. For size 16, len is 1024.
bool dibSection(int size, Dib* d) {
  d->dc = sys::Call(sys::CreateCompatibleDC(), (HDC) nullptr);
  if (!d->dc) return false;
  BITMAPINFO bi = TopDown(size);
  d->bmp = sys::Call(sys::CreateDIBSection(), d->dc, (const BITMAPINFO*)&bi, UINT(DIB_RGB_COLORS), &d->bits,
                     (HANDLE) nullptr, DWORD(0));
  if (!d->bmp || !d->bits) {
    if (d->bmp) sys::Call(sys::DeleteObject(), (HGDIOBJ)d->bmp);
    sys::Call(sys::DeleteDC(), d->dc);
    return false;
  }
  d->old = sys::Call(sys::SelectObject(), d->dc, (HGDIOBJ)d->bmp);
  d->len = size_t(size) * size_t(size) * 4;
  return true;
}

void dibRelease(Dib& d) {
  sys::Call(sys::SelectObject(), d.dc, d.old);
  sys::Call(sys::DeleteObject(), (HGDIOBJ)d.bmp);
  sys::Call(sys::DeleteDC(), d.dc);
}

}  // namespace

// Renders the picture over black and over white, from which alpha follows: a channel reading 100
// on black and 227 on white differs by 127, so alpha is 128 of 255 and the straight colour about
// 199. The painter must draw the same shapes both times. The result is empty without Direct2D, for
// a size below 1 or when either render fails.
std::vector<uint8_t> trayPixelsWith(int size, const std::function<void(Canvas&, Colorref bg)>& painter) {
  D2DLayer& d2d = SharedD2D();
  d2d.d2dInit();
  if (!d2d.available() || size <= 0) return {};
  if (!d2d.hasTarget() && !d2d.d2dCreateRT()) return {};
  Dib dib;
  if (!dibSection(size, &dib)) return {};
  std::vector<uint8_t> renders[2];
  Gdi32Sink sink;
  sink.dc = dib.dc;
  for (int i = 0; i < 2; ++i) {
    Colorref bg = i == 0 ? 0x000000 : 0xFFFFFF;
    WindowCanvas c(sink);
    c.Reset(1);
    // A render that cannot begin leaves its vector empty, which the check after the loop turns
    // into an empty result.
    if (!d2d.d2dBeginRect(c, reinterpret_cast<uintptr_t>(dib.dc), 0, 0, size, size)) continue;
    painter(c, bg);
    d2d.d2dEnd(c);
    c.Release();
    // GDI may batch its work, so it is flushed before the bitmap's memory is read directly.
    sys::Call(sys::GdiFlush());
    auto* p = static_cast<const uint8_t*>(dib.bits);
    renders[i].assign(p, p + dib.len);
  }
  dibRelease(dib);
  if (renders[0].empty() || renders[1].empty()) return {};
  return straightFromTwo(renders[0], renders[1]);
}

std::vector<uint8_t> trayStatePixels(int size, bool dark, bool contrast, Colorref text, int state) {
  return trayPixelsWith(size, [&](Canvas& c, Colorref bg) { trayStatePaint(c, size, dark, contrast, text, state, bg); });
}

// Builds an icon from rows stored top first. The caller owns the icon and frees it with
// DestroyIcon; 0 means failure.
uintptr_t iconFromStraightBGRA(int size, const std::vector<uint8_t>& pixels) {
  BITMAPINFO bi = TopDown(size);
  void* bits = nullptr;
  HBITMAP colour = sys::Call(sys::CreateDIBSection(), (HDC) nullptr, (const BITMAPINFO*)&bi, UINT(DIB_RGB_COLORS),
                             &bits, (HANDLE) nullptr, DWORD(0));
  if (!colour || !bits) {
    if (colour) sys::Call(sys::DeleteObject(), (HGDIOBJ)colour);
    return 0;
  }
  // The smaller of the two sizes is copied, so a vector of the wrong length can overrun neither
  // buffer.
  std::memcpy(bits, pixels.data(), std::min(pixels.size(), size_t(size) * size_t(size) * 4));
  // CreateIconIndirect demands a mask, though with alpha in the 32-bit colour bitmap it is the
  // alpha that shapes the icon.
  HBITMAP mask = sys::Call(sys::CreateBitmap(), size, size, UINT(1), UINT(1), (const void*)nullptr);
  if (!mask) {
    sys::Call(sys::DeleteObject(), (HGDIOBJ)colour);
    return 0;
  }
  ICONINFO ii = {TRUE, 0, 0, mask, colour};
  HICON icon = sys::Call(sys::CreateIconIndirect(), &ii);
  // The icon holds copies of both bitmaps, so they are deleted whether or not it was created.
  sys::Call(sys::DeleteObject(), (HGDIOBJ)colour);
  sys::Call(sys::DeleteObject(), (HGDIOBJ)mask);
  return reinterpret_cast<uintptr_t>(icon);
}

// The GDI way to a tray icon: the same shapes are drawn into a colour bitmap and a 1-bit mask, so
// edges are hard instead of blended. The caller owns the result; 0 means failure.
uintptr_t StateIcon(int size, Colorref badge_colour, bool badge) {
  if (size < 1) size = 16;
  Colorref left = Pal()->TextSecondary, right = Pal()->Accent;
  HDC screen = sys::Call(sys::CreateCompatibleDC(), (HDC) nullptr);
  if (!screen) return 0;
  auto draw = [&](HBITMAP bmp, Colorref ground, Colorref l, Colorref r, Colorref b) {
    HDC dc = sys::Call(sys::CreateCompatibleDC(), (HDC) nullptr);
    HGDIOBJ old = sys::Call(sys::SelectObject(), dc, (HGDIOBJ)bmp);
    Gdi32Sink sink;
    sink.dc = dc;
    GdiCanvas c(sink);
    c.Reset(1);
    c.Fill(0, 0, size, size, ground);
    c.Mark({0, 0, size, size}, l, r);
    if (badge) {
      // Places the badge in the lower right corner, half a pixel inside: for size 16 the radius is
      // 3.04 and the centre 12.46, so it ends at 15.5.
      double rad = 0.19 * size, at = size - rad - 0.5;
      c.Dot(at, at, rad, b);
    }
    c.Release();
    // Deselected before the DC goes, since CreateIconIndirect needs bitmaps that are not selected
    // anywhere.
    sys::Call(sys::SelectObject(), dc, old);
    sys::Call(sys::DeleteDC(), dc);
  };
  // The screen's DC is used for the format; a bitmap compatible with a fresh memory DC would be
  // monochrome.
  HDC ref = sys::Call(sys::GetDC(), (HWND) nullptr);
  HBITMAP colour = sys::Call(sys::CreateCompatibleBitmap(), ref, size, size);
  sys::Call(sys::ReleaseDC(), (HWND) nullptr, ref);
  HBITMAP mask = sys::Call(sys::CreateBitmap(), size, size, UINT(1), UINT(1), (const void*)nullptr);
  HICON icon = nullptr;
  if (colour && mask) {
    // The ground is black because Windows combines the colour bitmap with the screen by XOR where
    // the mask is white, and black leaves the screen unchanged there.
    draw(colour, 0x000000, left, right, badge_colour);
    // In the mask white is transparent and black opaque, so the mark and the badge are all drawn
    // in black.
    draw(mask, 0xFFFFFF, 0x000000, 0x000000, 0x000000);
    ICONINFO ii = {TRUE, 0, 0, mask, colour};
    icon = sys::Call(sys::CreateIconIndirect(), &ii);
  }
  if (colour) sys::Call(sys::DeleteObject(), (HGDIOBJ)colour);
  if (mask) sys::Call(sys::DeleteObject(), (HGDIOBJ)mask);
  sys::Call(sys::DeleteDC(), screen);
  return reinterpret_cast<uintptr_t>(icon);
}

int TraySize() { return traySizeFrom(sys::Call(sys::GetSystemMetrics(), SM_CXSMICON)); }

// Makes a new icon on each call, which the caller must free with DestroyIcon.
uintptr_t TrayStateIcon(int state) {
  int size = TraySize();
  bool contrast = HighContrast();
  // The system's text colour is read for high contrast alone; otherwise 0 is passed.
  Colorref text = contrast ? Colorref(sys::Call(sys::GetSysColor(), COLOR_WINDOWTEXT)) : 0;
  auto pixels = trayStatePixels(size, TaskbarDark(), contrast, text, state);
  // Empty pixels mean that Direct2D could not draw, and the GDI icon is made instead. If the
  // pixels exist but the icon cannot be built, 0 is returned without trying GDI.
  if (!pixels.empty()) return iconFromStraightBGRA(size, pixels);
  auto [colour, badge] = gdiBadge(state, trayInks(TaskbarDark(), contrast, text));
  return StateIcon(size, colour, badge);
}

}  // namespace numir::windowsui
