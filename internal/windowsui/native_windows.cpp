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
  HDC dc = nullptr;
  uintptr_t CreateSolidBrush(Colorref c) override {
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
    LOGBRUSH lb = {BS_SOLID, COLORREF(c & 0xFFFFFF), 0};
    DWORD lengths[2] = {DWORD(dash), DWORD(gap)};
    DWORD style = PS_GEOMETRIC | (dash > 0 ? PS_USERSTYLE : PS_SOLID) | PS_ENDCAP_ROUND | PS_JOIN_ROUND;
    return reinterpret_cast<uintptr_t>(sys::Call(sys::ExtCreatePen(), style, DWORD(width), (const LOGBRUSH*)&lb,
                                                 DWORD(dash > 0 ? 2 : 0), (const DWORD*)(dash > 0 ? lengths : nullptr)));
  }
  void FillPathPoly(bool even_odd,
                    const std::vector<std::pair<char, std::vector<std::pair<int, int>>>>& cmds) override {
    sys::Call(sys::SetPolyFillMode(), dc, even_odd ? ALTERNATE : WINDING);
    sys::Call(sys::BeginPath(), dc);
    for (const auto& [op, pts] : cmds) {
      if (op == 'M' && !pts.empty()) sys::Call(sys::MoveToEx(), dc, pts[0].first, pts[0].second, (LPPOINT) nullptr);
      if (op == 'L' && !pts.empty()) sys::Call(sys::LineTo(), dc, pts[0].first, pts[0].second);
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
    sys::Call(sys::SetBkMode(), dc, TRANSPARENT);
    sys::Call(sys::SetTextColor(), dc, COLORREF(c & 0xFFFFFF));
  }
  void SetTextCharacterExtra(int extra) override { sys::Call(sys::SetTextCharacterExtra(), dc, extra); }
  int DrawTextUnits(const std::u16string& text, Rect* ltrb, uint32_t flags) override {
    RECT rc = {ltrb->X, ltrb->Y, ltrb->W, ltrb->H};
    int h = sys::Call(sys::DrawTextW(), dc, (LPCWSTR)text.c_str(), -1, &rc, UINT(flags));
    *ltrb = {rc.left, rc.top, rc.right, rc.bottom};
    return h;
  }
};

RECT Ltrb(const Rect& r) { return {r.X, r.Y, r.W, r.H}; }
Rect FromRect(const RECT& r) { return {r.left, r.top, r.right, r.bottom}; }

std::optional<MonitorInfo> InfoOf(HMONITOR m) {
  if (!m) return std::nullopt;
  MONITORINFO mi = {};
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
    DWORD r = sys::Call(sys::MsgWaitForMultipleObjectsEx(), DWORD(1), (const HANDLE*)&h, DWORD(INFINITE),
                        DWORD(QS_ALLINPUT), DWORD(0));
    if (r == WAIT_OBJECT_0) return Wake::kTimer;
    if (r == WAIT_FAILED) return Wake::kFailed;
    return Wake::kInput;
  }
  void WaitMessage() override { sys::Call(sys::WaitMessage()); }
  bool PeekNext(Message* m) override {
    if (!sys::Call(sys::PeekMessageW(), &msg_, (HWND) nullptr, UINT(0), UINT(0), UINT(PM_REMOVE))) return false;
    *m = {msg_.message, uint64_t(msg_.wParam), int64_t(msg_.lParam)};
    return true;
  }
  void TranslateDispatch(const Message&) override {
    sys::Call(sys::TranslateMessage(), (const MSG*)&msg_);
    sys::Call(sys::DispatchMessageW(), (const MSG*)&msg_);
  }
  bool Signalled(uintptr_t t) override {
    return sys::Call(sys::WaitForSingleObject(), reinterpret_cast<HANDLE>(t), DWORD(0)) == WAIT_OBJECT_0;
  }

 private:
  MSG msg_ = {};  // the message buffer of the loop
};

class Win32Vis : public VisSys {
 public:
  HWND* self = nullptr;
  uintptr_t Self() override { return reinterpret_cast<uintptr_t>(*self); }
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
    if (FAILED(hr) || sys::DwmGetWindowAttribute().Get() == nullptr || (rc.left == 0 && rc.right == 0)) {
      rc = {};
      sys::Call(sys::GetWindowRect(), reinterpret_cast<HWND>(h), &rc);
    }
    return FromRect(rc);
  }
  uintptr_t RegisterPower(const std::array<uint8_t, 16>& guid) override {
    GUID g;
    std::memcpy(&g, guid.data(), 16);
    return reinterpret_cast<uintptr_t>(sys::Call(sys::RegisterPowerSettingNotification(), (HANDLE)*self,
                                                 (LPCGUID)&g, DWORD(DEVICE_NOTIFY_WINDOW_HANDLE)));
  }
  void UnregisterPower(uintptr_t h) override {
    sys::Call(sys::UnregisterPowerSettingNotification(), reinterpret_cast<HPOWERNOTIFY>(h));
  }
};

class Win32Platform : public Platform {
 public:
  HWND hwnd = nullptr;
  Gdi32Sink sink;
  WindowCanvas canvas{sink};
  HDC paint_dc = nullptr;
  PAINTSTRUCT ps = {};
  HDC buf_dc = nullptr;
  HBITMAP buf_bmp = nullptr, buf_old = nullptr;
  int buf_w = 0, buf_h = 0;
  bool last_d2d = false;
  HCURSOR hand = nullptr;
  Win32Loop loop;
  Win32Vis vis;
  Win32Platform() { vis.self = &hwnd; }

  ~Win32Platform() override { DropBuffer(); }
  uint32_t CurrentThreadId() override { return sys::Call(sys::GetCurrentThreadId()); }
  void Invalidate(const std::optional<Rect>& r) override {
    if (!hwnd) return;
    if (!r) {
      sys::Call(sys::InvalidateRect(), hwnd, (const RECT*)nullptr, FALSE);
      return;
    }
    RECT rc = {r->X, r->Y, r->W, r->H};
    sys::Call(sys::InvalidateRect(), hwnd, (const RECT*)&rc, FALSE);
  }
  void PostRunPosted() override { sys::Call(sys::PostMessageW(), hwnd, UINT(msgRunPosted), WPARAM(0), LPARAM(0)); }
  void SetTimer(int id, int ms) override { sys::Call(sys::SetTimer(), hwnd, UINT_PTR(id), UINT(ms), (TIMERPROC) nullptr); }
  void KillTimer(int id) override { sys::Call(sys::KillTimer(), hwnd, UINT_PTR(id)); }
  void SetCapture() override { sys::Call(sys::SetCapture(), hwnd); }
  void ReleaseCapture() override { sys::Call(sys::ReleaseCapture()); }
  void SetHandCursor() override {
    if (!hand) hand = sys::Call(sys::LoadCursorW(), (HINSTANCE) nullptr, (LPCWSTR)IDC_HAND);
    sys::Call(sys::SetCursor(), hand);
  }
  void Destroy() override { sys::Call(sys::DestroyWindow(), hwnd); }
  void PostQuit() override { sys::Call(sys::PostQuitMessage(), 0); }
  bool NextMessage(Message* m) override {
    MSG msg;
    if (sys::Call(sys::GetMessageW(), &msg, (HWND) nullptr, UINT(0), UINT(0)) < 1) return false;
    sys::Call(sys::TranslateMessage(), (const MSG*)&msg);
    sys::Call(sys::DispatchMessageW(), (const MSG*)&msg);
    m->message = 0;  // dispatched here already
    return true;
  }
  void Dispatch(const Message&) override {}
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
  bool EnsureBuffer(int w, int h) override {
    if (buf_dc && buf_w == w && buf_h == h) return false;
    DropBuffer();
    buf_dc = sys::Call(sys::CreateCompatibleDC(), paint_dc);
    buf_bmp = sys::Call(sys::CreateCompatibleBitmap(), paint_dc, w, h);
    buf_old = static_cast<HBITMAP>(sys::Call(sys::SelectObject(), buf_dc, (HGDIOBJ)buf_bmp));
    buf_w = w;
    buf_h = h;
    return true;
  }
  void DropBuffer() override {
    if (!buf_dc) return;
    sys::Call(sys::SelectObject(), buf_dc, (HGDIOBJ)buf_old);
    sys::Call(sys::DeleteObject(), (HGDIOBJ)buf_bmp);
    sys::Call(sys::DeleteDC(), buf_dc);
    buf_dc = nullptr;
    buf_bmp = nullptr;
  }
  Canvas& PaintCanvas() override {
    sink.dc = buf_dc;
    return canvas;
  }
  bool BeginD2D(Canvas& c, int l, int t, int r, int b) override {
    last_d2d = SharedD2D().d2dBeginRect(c, reinterpret_cast<uintptr_t>(buf_dc), l, t, r, b);
    return last_d2d;
  }
  void TextParams(bool chrome) override { SharedD2D().d2dTextParams(chrome); }
  void EndD2D(Canvas& c) override { SharedD2D().d2dEnd(c); }
  void Blit(int l, int t, int r, int b) override {
    sys::Call(sys::SetViewportOrgEx(), buf_dc, 0, 0, (LPPOINT) nullptr);
    sys::Call(sys::BitBlt(), paint_dc, l, t, r - l, b - t, buf_dc, l, t, DWORD(SRCCOPY));
  }

  void TrackLeave(bool nonclient) override {
    TRACKMOUSEEVENT tme = {};
    tme.cbSize = sizeof tme;
    tme.dwFlags = TME_LEAVE | (nonclient ? TME_NONCLIENT : 0);
    tme.hwndTrack = hwnd;
    tme.dwHoverTime = 0;
    sys::Call(sys::TrackMouseEvent(), &tme);
  }
  bool ShiftDown() override { return (sys::Call(sys::GetKeyState(), int(VK_SHIFT)) & 0x8000) != 0; }
  int64_t DefProc(uint32_t m, uint64_t wp, int64_t lp) override {
    return sys::Call(sys::DefWindowProcW(), hwnd, UINT(m), WPARAM(wp), LPARAM(lp));
  }
  bool IsZoomed() override { return sys::Call(sys::IsZoomed(), hwnd); }
  bool IsIconic() override { return sys::Call(sys::IsIconic(), hwnd); }
  bool IsVisible() override { return sys::Call(sys::IsWindowVisible(), hwnd); }
  int SysMetric(int index, int dpi) override {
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
    LONG top = p->rgrc[0].top;
    sys::Call(sys::DefWindowProcW(), hwnd, UINT(WM_NCCALCSIZE), WPARAM(TRUE), LPARAM(lparam));
    p->rgrc[0].top = top + extra;
  }
  void SetMinTrackSize(int64_t lparam, int w, int h) override {
    auto* mm = reinterpret_cast<MINMAXINFO*>(lparam);
    mm->ptMinTrackSize = {w, h};
  }
  void TakeSuggestedRect(int64_t lparam) override {
    const RECT* r = reinterpret_cast<const RECT*>(lparam);
    sys::Call(sys::SetWindowPos(), hwnd, (HWND) nullptr, int(r->left), int(r->top), int(r->right - r->left),
              int(r->bottom - r->top), UINT(SWP_NOZORDER | SWP_NOACTIVATE));
  }
  std::pair<int, int> Frame() override {
    RECT wr = {}, cr = {};
    sys::Call(sys::GetWindowRect(), hwnd, &wr);
    sys::Call(sys::GetClientRect(), hwnd, &cr);
    return {(wr.right - wr.left) - (cr.right - cr.left), (wr.bottom - wr.top) - (cr.bottom - cr.top)};
  }
  std::optional<MonitorInfo> MonitorOfRect(Rect r) override {
    RECT rc = Ltrb(r);
    return InfoOf(sys::Call(sys::MonitorFromRect(), (LPCRECT)&rc, DWORD(MONITOR_DEFAULTTONEAREST)));
  }
  std::optional<MonitorInfo> MonitorOfWindow() override {
    return InfoOf(sys::Call(sys::MonitorFromWindow(), hwnd, DWORD(MONITOR_DEFAULTTONEAREST)));
  }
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
    return std::vector<uint8_t>(rec, rec + 20 + std::min<uint32_t>(len, 4096));
  }
  void ApplyFrameTheme() override {
    const Palette* pal = Pal();
    BOOL dark = pal->Dark ? TRUE : FALSE;
    if (FAILED(sys::Call(sys::DwmSetWindowAttribute(), hwnd, DWORD(20), (LPCVOID)&dark, DWORD(sizeof dark))) ||
        !sys::DwmSetWindowAttribute().Get())
      sys::Call(sys::DwmSetWindowAttribute(), hwnd, DWORD(19), (LPCVOID)&dark, DWORD(sizeof dark));
    COLORREF caption = pal->Surface, text = pal->TextPrimary, border = pal->Outline;
    sys::Call(sys::DwmSetWindowAttribute(), hwnd, DWORD(35), (LPCVOID)&caption, DWORD(4));
    sys::Call(sys::DwmSetWindowAttribute(), hwnd, DWORD(36), (LPCVOID)&text, DWORD(4));
    sys::Call(sys::DwmSetWindowAttribute(), hwnd, DWORD(34), (LPCVOID)&border, DWORD(4));
  }
  uintptr_t LoadIconResource(int id, int size) override {
    HINSTANCE inst = sys::Call(sys::GetModuleHandleW(), (LPCWSTR) nullptr);
    return reinterpret_cast<uintptr_t>(sys::Call(sys::LoadImageW(), inst, (LPCWSTR)MAKEINTRESOURCEW(id), UINT(IMAGE_ICON),
                                                 size, size, UINT(0)));
  }
  void SetIcon(bool big, uintptr_t icon) override {
    sys::Call(sys::SendMessageW(), hwnd, UINT(WM_SETICON), WPARAM(big ? ICON_BIG : ICON_SMALL), LPARAM(icon));
  }
  void DestroyIcon(uintptr_t icon) override { sys::Call(sys::DestroyIcon(), reinterpret_cast<HICON>(icon)); }
  LoopSys* Loop() override { return &loop; }
  VisSys* Vis() override { return &vis; }
};

std::mutex g_table_mu;
std::map<HWND, std::pair<Window*, Win32Platform*>> g_table;
std::pair<Window*, Win32Platform*> g_creating = {nullptr, nullptr};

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
    g_table.erase(h);
  }
  int64_t result = 0;
  if (w->HandleMessage(m, wp, lp, &result)) return LRESULT(result);
  return sys::Call(sys::DefWindowProcW(), h, m, wp, lp);
}

}  // namespace

base::Result<std::unique_ptr<Window>> NewPlainWindow(const std::string& cls, int x, int y, int w, int h) {
  std::wstring wcls = base::UTF8ToWide(cls);
  HINSTANCE inst = sys::Call(sys::GetModuleHandleW(), (LPCWSTR) nullptr);
  WNDCLASSEXW wc = {};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = wndProc;
  wc.hInstance = inst;
  wc.lpszClassName = wcls.c_str();
  sys::Call(sys::RegisterClassExW(), (const WNDCLASSEXW*)&wc);
  auto platform = std::make_unique<Win32Platform>();
  Win32Platform* p = platform.get();
  auto win = std::make_unique<Window>(std::move(platform), cls, false);
  {
    std::lock_guard lock(g_table_mu);
    g_creating = {win.get(), p};
  }
  HWND hwnd = sys::Call(sys::CreateWindowExW(), DWORD(0), (LPCWSTR)wcls.c_str(), (LPCWSTR)wcls.c_str(),
                        DWORD(WS_POPUP), x, y, w, h, (HWND) nullptr, (HMENU) nullptr, inst, (LPVOID) nullptr);
  {
    std::lock_guard lock(g_table_mu);
    g_creating = {nullptr, nullptr};
  }
  if (!hwnd) return std::unexpected(base::Errorf("windowsui: CreateWindowExW failed for the class %q", cls));
  p->hwnd = hwnd;
  win->SetSize(w, h);
  return win;
}

base::Result<std::unique_ptr<Window>> newChromeWindow(const std::string& cls, const std::string& title, int w,
                                                      int h, int min_w, int min_h, uintptr_t icon, bool fixed) {
  sys::Call(sys::SetProcessDpiAwarenessContext(), (DPI_AWARENESS_CONTEXT)(intptr_t)-3);
  auto platform = std::make_unique<Win32Platform>();
  Win32Platform* p = platform.get();
  auto win = std::make_unique<Window>(std::move(platform), cls, true);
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
  if (!sys::Call(sys::RegisterClassExW(), (const WNDCLASSEXW*)&wc))
    return std::unexpected(chromeError("RegisterClassExW", sys::Call(sys::GetLastError())));
  {
    std::lock_guard lock(g_table_mu);
    g_creating = {win.get(), p};
  }
  DWORD style = fixed ? WS_CLIPCHILDREN | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX : WS_CLIPCHILDREN | WS_OVERLAPPEDWINDOW;
  HWND hwnd = sys::Call(sys::CreateWindowExW(), DWORD(WS_EX_APPWINDOW), (LPCWSTR)wcls.c_str(), (LPCWSTR)wtitle.c_str(),
                        style, int(CW_USEDEFAULT), int(CW_USEDEFAULT), 800, 600, (HWND) nullptr, (HMENU) nullptr, inst,
                        (LPVOID) nullptr);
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
  win->readScale();
  sys::Call(sys::SetWindowPos(), hwnd, (HWND) nullptr, 0, 0, 0, 0,
            UINT(SWP_NOSIZE | SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED));
  win->centre(w, h);
  return win;
}

base::Result<std::unique_ptr<Window>> NewAppWindow(const std::string& cls, const std::string& title, int w, int h,
                                                   int min_w, int min_h, uintptr_t icon) {
  return newChromeWindow(cls, title, w, h, min_w, min_h, icon, false);
}

uintptr_t WindowHandle(Window& w) { return reinterpret_cast<uintptr_t>(static_cast<Win32Platform&>(w.platform()).hwnd); }

void ShowNative(Window& w) {
  auto& p = static_cast<Win32Platform&>(w.platform());
  sys::Call(sys::ShowWindow(), p.hwnd, SW_SHOW);
  sys::Call(sys::UpdateWindow(), p.hwnd);
}

Rect ClientRectOnScreen(Window& w) {
  auto& p = static_cast<Win32Platform&>(w.platform());
  RECT rc = {};
  sys::Call(sys::GetClientRect(), p.hwnd, &rc);
  POINT origin = {0, 0};
  sys::Call(sys::ClientToScreen(), p.hwnd, &origin);
  return {origin.x, origin.y, rc.right - rc.left, rc.bottom - rc.top};
}

bool LastRenderUsedD2D(Window& w) { return static_cast<Win32Platform&>(w.platform()).last_d2d; }

}  // namespace numir::windowsui
