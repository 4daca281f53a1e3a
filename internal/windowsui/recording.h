// Stand-ins that record what the toolkit asks of the system: the window's Platform (with a
// message queue of its own) and the GDI sink. The host build's platform is this one; tests on
// both builds drive the window through it.
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <memory>
#include <string>
#include <vector>

#include "internal/windowsui/canvas.h"
#include "internal/windowsui/frameclock.h"
#include "internal/windowsui/resources.h"
#include "internal/windowsui/visibility.h"
#include "internal/windowsui/window.h"

namespace numir::windowsui {

class RecordingGdiSink : public GdiSink {
 public:
  uintptr_t CreateSolidBrush(Colorref c) override;
  uintptr_t CreatePen(int width, Colorref c) override;
  uintptr_t CreateGeometricPen(int width, Colorref c) override;
  uintptr_t HollowBrush() override;
  uintptr_t Select(uintptr_t obj) override;
  void DeleteObject(uintptr_t obj) override;
  void FillRect(int l, int t, int r, int b, uintptr_t brush) override;
  void RoundRect(int l, int t, int r, int b, int ew, int eh) override;
  void Ellipse(int l, int t, int r, int b) override;
  void PolyBezier(const std::vector<std::pair<int, int>>& pts) override;
  void SetViewportOrg(int x, int y) override;
  void Polyline(const std::vector<std::pair<int, int>>& pts) override;
  uintptr_t CreateDashedPen(int width, Colorref c, int dash, int gap) override;
  void FillPathPoly(bool even_odd, const std::vector<std::pair<char, std::vector<std::pair<int, int>>>>& cmds) override;
  uintptr_t MakeFont(const GdiFont& f) override;
  void SetTextColour(Colorref c) override;
  void SetTextCharacterExtra(int extra) override;
  // Calculating, answers line_px per line of the text.
  int DrawTextUnits(const std::u16string& text, Rect* ltrb, uint32_t flags) override;
  void SetClip(const std::optional<Rect>& ltrb) override;
  int line_px = 20;

  // One line per call; objects as "brush#N BBGGRR" and "pen#N width BBGGRR".
  std::vector<std::string> calls;
  int live = 0;  // objects made and not yet deleted (stock objects apart)

 private:
  std::string name(uintptr_t h) const;
  struct Obj {
    std::string text;
  };
  std::vector<Obj> objs_;  // handle = index + 1; stock objects from 1000000 on
  // A device context starts with its own default brush and pen selected.
  uintptr_t selected_brush_ = 1000001, selected_pen_ = 1000002, selected_font_ = 1000003;
};

// Direct2D resources as numbered handles, with a line per call; any kind of creation can fail.
class RecordingResources : public D2dResources {
 public:
  Handle WindowTarget() override { return has_target ? H(1) : nullptr; }
  Handle PathGeometry(const Path& p) override;
  Handle LineGeometry(const std::vector<PointF>& pts) override;
  Handle CreateLayer(Handle target) override;
  Handle GradientBrush(Handle target, bool radial, const std::array<float, 4>& g,
                       const std::vector<GradientStop>& stops) override;
  Handle BeginPicture(Handle target, int pw, int ph, bool transparent) override;
  Handle EndPicture(Handle picture_target) override;
  void Release(Handle h) override;

  static Handle H(uintptr_t n) { return reinterpret_cast<Handle>(n); }
  int Count(std::string_view prefix) const;
  bool has_target = true;
  std::set<std::string> fail;  // "path", "line", "layer", "gradient", "picture", "bitmap"
  std::vector<std::string> calls;
  std::map<Handle, std::string> live;  // made and not released
  // The next picture target takes this handle (a target at a released one's address).
  Handle next_picture_target = nullptr;

 private:
  Handle make(const std::string& what);
  uintptr_t next_ = 2;
};

struct RecordingState {
  std::vector<std::string> calls;   // what the window asked of the system
  std::mutex mu;                    // guards queue (Post may come from any thread)
  std::deque<Message> queue;        // messages waiting for the loop
  uint32_t thread = 1;              // the "current" thread id the window sees
  int client_w = 0, client_h = 0;   // device px
  bool d2d = true;                  // Direct2D begins
  D2dCaches* caches = nullptr;      // when set, Direct2D passes draw through it (brushes, layers, pictures)
  Rect paint_rect;                  // BeginPaint's rectangle (l, t, r, b)
  bool has_dc = true;
  int buf_w = 0, buf_h = 0;
  int renders = 0;
  bool quit = false;
  int post_failures = 0;            // this many posts of msgRunPosted fail first
  Window* window = nullptr;         // receiver of dispatched messages
  std::string LastBlit() const;

  // Input, chrome and placement.
  bool shift = false, zoomed = false, iconic = false, visible = false;
  int def_hit = 1;                  // DefWindowProcW's WM_NCHITTEST answer
  std::map<int, int> metrics;       // by index, at any DPI
  int dpi = 96;
  std::pair<int, int> frame = {0, 0};
  std::pair<int, int> client_origin = {0, 0};  // the client area's corner on the screen
  std::vector<MonitorInfo> monitors;
  Rect window_rect;                 // screen (l, t, r, b)
  std::vector<std::vector<uint8_t>> power_records;  // lParam n is the record n - 1

  // The frame clock: scripted timers. A timer armed 100 ns ahead is signalled at once.
  struct Timer {
    int64_t due = 0;
    bool signalled = false, closed = false, high_res = false;
  };
  std::map<uintptr_t, Timer> timers;
  bool high_res_timers = true, timers_ok = true;
  int failed_waits = 0;             // this many waits fail first
  int idle_waits = 0;               // waits with nothing to wake them (a quit ends each run)

  // Visibility: windows from the top of the z-order down; self is one of them.
  struct Win {
    uintptr_t h = 0;
    Rect frame;
    bool visible = true, iconic = false, cloaked = false;
    uint32_t ex_style = 0;
  };
  std::vector<Win> z;
  uintptr_t self = 0;
  bool register_power_ok = true;
  std::vector<int> icon_sizes_failing;  // icon loads at these sizes fail

  // The notification area and popup menus.
  bool tray_ok = true;
  int64_t tray_err = 5;
  std::vector<std::pair<uint32_t, std::array<uint8_t, 976>>> notified;
  bool menu_ok = true;
  // TrackPopupMenu's answer: the id at this position unless greyed or a separator; -1 dismisses.
  int menu_pick = -1;
  struct MenuEntry {
    uint32_t flags = 0;
    int id = 0;
    std::u16string text;
  };
  std::vector<MenuEntry> menu;
  int menu_default = -1;

  // Pixels, for hover pictures: the back buffer and the screen hold one int per device pixel
  // (areas paint their own values through PaintPixels); saved pictures are bitmaps of ints.
  bool pixels = false;
  std::vector<int> back, screen;
  DevRect render_rect;               // the rectangle of the render in progress
  struct Bitmap {
    int w = 0, h = 0;
    std::vector<int> px;
  };
  std::map<uintptr_t, Bitmap> bitmaps;
  bool snap_dc_ok = true, bitmaps_ok = true;
  uintptr_t next_bitmap = 1;
  // Fills the device rectangle of a logical one (under the canvas's scroll) within the render.
  void PaintPixels(const Canvas& c, Rect r, int value);
  int Back(int x, int y) const { return back[size_t(y) * size_t(buf_w) + size_t(x)]; }
  int Screen(int x, int y) const { return screen[size_t(y) * size_t(buf_w) + size_t(x)]; }
  int next_handle = 100;
};

// The number RegisterMessage gives "TaskbarCreated".
inline constexpr uint32_t kTaskbarCreatedForTesting = 0xC0DE;

class RecordingPlatform : public Platform, public LoopSys, public VisSys, public PixelStore {
 public:
  // canvas: the one the window paints through; null gives a RecordingCanvas.
  RecordingPlatform(std::shared_ptr<RecordingState> state, std::unique_ptr<Canvas> canvas = nullptr);

  uint32_t CurrentThreadId() override { return s_->thread; }
  void Invalidate(const std::optional<Rect>& device_ltrb) override;
  bool PostRunPosted() override;
  void SetTimer(int id, int ms) override;
  void KillTimer(int id) override;
  void SetCapture() override { s_->calls.push_back("SetCapture"); }
  void ReleaseCapture() override { s_->calls.push_back("ReleaseCapture"); }
  void SetHandCursor() override { s_->calls.push_back("SetCursor hand"); }
  void Destroy() override;
  void PostQuit() override;
  bool NextMessage(Message* m) override;
  void Dispatch(const Message& m) override;
  void ApplyFrameTheme() override { s_->calls.push_back("ApplyFrameTheme"); }
  void EnableSystemClose(bool enabled) override {
    s_->calls.push_back(enabled ? "EnableMenuItem SC_CLOSE enabled" : "EnableMenuItem SC_CLOSE grayed");
  }
  bool BeginPaint(Rect* ltrb) override;
  void EndPaint() override { s_->calls.push_back("EndPaint"); }
  std::pair<int, int> ClientSize() override { return {s_->client_w, s_->client_h}; }
  bool EnsureBuffer(int w, int h) override;
  void DropBuffer() override;
  Canvas& PaintCanvas() override { return *canvas_; }
  bool BeginD2D(Canvas& c, int l, int t, int r, int b) override;
  void TextParams(bool chrome) override;
  void EndD2D(Canvas& c) override;
  void Blit(int l, int t, int r, int b) override;

  void TrackLeave(bool nonclient) override;
  bool ShiftDown() override { return s_->shift; }
  int64_t DefProc(uint32_t m, uint64_t wp, int64_t lp) override;
  bool IsZoomed() override { return s_->zoomed; }
  bool IsIconic() override { return s_->iconic; }
  bool IsVisible() override { return s_->visible; }
  int SysMetric(int index, int dpi) override;
  std::pair<int, int> ScreenToClient(int x, int y) override;
  void ShowWindow(int cmd) override;
  void PostClose() override;
  void NcCalcSize(int64_t lparam, int extra) override;
  void SetMinTrackSize(int64_t lparam, int w, int h) override;
  void TakeSuggestedRect(int64_t lparam) override;
  std::pair<int, int> Frame() override { return s_->frame; }
  std::optional<MonitorInfo> MonitorOfRect(Rect ltrb) override;
  std::optional<MonitorInfo> MonitorOfWindow() override { return MonitorOfRect(s_->window_rect); }
  bool NormalRect(Rect* ltrb) override;
  void SetWindowPos(int x, int y, int w, int h, uint32_t flags) override;
  void SetForeground() override { s_->calls.push_back("SetForegroundWindow"); }
  void UpdateWindow() override { s_->calls.push_back("UpdateWindow"); }
  int DpiForWindow() override { return s_->dpi; }
  std::vector<uint8_t> PowerRecord(int64_t lparam) override;
  uintptr_t LoadIconResource(int id, int size) override;
  void SetIcon(bool big, uintptr_t icon) override;
  void DestroyIcon(uintptr_t icon) override;
  uintptr_t Hwnd() override { return 0x1234; }
  bool HasBuffer() override { return s_->buf_w > 0; }
  PixelStore* Pixels() override { return s_->pixels ? this : nullptr; }
  bool Ready() override;
  uintptr_t CreateBitmap(int w, int h) override;
  void DeleteBitmap(uintptr_t bmp) override;
  std::pair<int, int> BitmapSize(uintptr_t bmp) override;
  void Take(uintptr_t bmp, DevRect r) override;
  void Put(uintptr_t bmp, DevRect r) override;
  bool NotifyIcon(uint32_t nim, const std::array<uint8_t, 976>& record, int64_t* err) override;
  uintptr_t CreatePopupMenu() override;
  void AppendMenuItem(uintptr_t menu, uint32_t flags, int id, const std::u16string& text) override;
  void SetMenuDefaultItem(uintptr_t menu, int pos) override;
  std::pair<int, int> CursorPos() override { return {300, 400}; }
  int TrackPopupMenu(uintptr_t menu, uint32_t flags, int x, int y) override;
  void PostNull() override { s_->calls.push_back("PostMessage WM_NULL"); }
  uint32_t RegisterMessage(const std::u16string& name) override;
  void DestroyMenu(uintptr_t menu) override { s_->calls.push_back("DestroyMenu " + std::to_string(menu)); }
  LoopSys* Loop() override { return this; }
  VisSys* Vis() override { return this; }

  // LoopSys
  uintptr_t CreateTimer(bool high_resolution) override;
  void ArmTimer(uintptr_t timer, int64_t due) override;
  void CancelTimer(uintptr_t timer) override;
  void CloseTimer(uintptr_t timer) override;
  Wake WaitTimerOrInput(uintptr_t timer) override;
  void WaitMessage() override { s_->calls.push_back("WaitMessage"); }
  bool PeekNext(Message* m) override;
  void TranslateDispatch(const Message& m) override { Dispatch(m); }
  bool Signalled(uintptr_t timer) override;

  // VisSys
  uintptr_t Self() override { return s_->self; }
  uintptr_t Above(uintptr_t h) override;
  bool Visible(uintptr_t h) override;
  bool Iconic(uintptr_t h) override;
  uint32_t ExStyle(uintptr_t h) override;
  bool Cloaked(uintptr_t h) override;
  Rect FrameRect(uintptr_t h) override;
  uintptr_t RegisterPower(const std::array<uint8_t, 16>& guid) override;
  void UnregisterPower(uintptr_t handle) override;

  Canvas* canvas() { return canvas_.get(); }
  const std::shared_ptr<RecordingState>& state() const { return s_; }

 private:
  std::shared_ptr<RecordingState> s_;
  std::unique_ptr<Canvas> canvas_;
};

// Pumps every queued message (and those they post) through the window.
void PumpAll(RecordingState& s);

}  // namespace numir::windowsui
