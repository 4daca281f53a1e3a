#include <windows.h>

#include <map>
#include <mutex>

#include "internal/base/encoding.h"
#include "internal/base/format.h"
#include "internal/windowsui/d2dcanvas_windows.h"
#include "internal/windowsui/native.h"
#include "internal/windowsui/sys_windows.h"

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
  if (m == WM_SIZE) {
    w->SetSize(LOWORD(lp), HIWORD(lp));
    return 0;
  }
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
