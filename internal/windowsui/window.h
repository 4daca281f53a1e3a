// A top-level window with a flat list of interactive areas, its closure queue, message
// dispatch and painting through a back buffer. The native side is reached through Platform:
// the window procedure on Windows, a recording stand-in in tests. Each concern of the window
// (areas and input, painting, placement and show state, the tray and the shell's services)
// keeps its work in a file of its own and its fields in a record of its own.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <tuple>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/windowsui/canvas.h"
#include "internal/windowsui/shared.h"
#include "internal/windowsui/tray.h"
#include "internal/windowsui/uia.h"

namespace numir::windowsui {

// Window messages the window answers.
namespace msg {
inline constexpr uint32_t kDestroy = 0x0002, kPaint = 0x000F, kClose = 0x0010, kEraseBkgnd = 0x0014,
                          kSettingChange = 0x001A, kActivateApp = 0x001C, kTimeChange = 0x001E,
                          kSetCursor = 0x0020, kWindowPosChanged = 0x0047, kCommand = 0x0111,
                          kTimer = 0x0113, kUser = 0x0400, kApp = 0x8000;
inline constexpr uint32_t kLButtonUp = 0x0202, kRButtonUp = 0x0205, kCaptureChanged = 0x0215;
inline constexpr uint32_t kSize = 0x0005, kActivate = 0x0006, kShowWindow = 0x0018, kGetMinMaxInfo = 0x0024,
                          kNcCalcSize = 0x0083, kNcHitTest = 0x0084, kNcMouseMove = 0x00A0,
                          kNcLButtonDown = 0x00A1, kNcLButtonUp = 0x00A2, kNcLButtonDblClk = 0x00A3,
                          kKeyDown = 0x0100, kMouseMove = 0x0200, kLButtonDown = 0x0201, kMouseWheel = 0x020A,
                          kPowerBroadcast = 0x0218, kEnterSizeMove = 0x0231, kExitSizeMove = 0x0232,
                          kGetObject = 0x003D, kNcMouseLeave = 0x02A2, kMouseLeave = 0x02A3, kDpiChanged = 0x02E0, kQuit = 0x0012;
}  // namespace msg

// Hit-test codes, show commands, SetWindowPos flags, metrics and keys the window uses.
namespace ht {
inline constexpr int kClient = 1, kCaption = 2, kMaxButton = 9, kTop = 12, kTopLeft = 13, kTopRight = 14;
}
namespace sw {
inline constexpr int kHide = 0, kShowMaximized = 3, kMaximize = 3, kShow = 5, kMinimize = 6, kRestore = 9;
}
namespace swp {
inline constexpr uint32_t kNoSize = 0x1, kNoMove = 0x2, kNoZOrder = 0x4, kNoActivate = 0x10, kFrameChanged = 0x20;
}
namespace sm {
inline constexpr int kCxIcon = 11, kCyFrame = 33, kCxSmIcon = 49, kCxPaddedBorder = 92;
}
namespace vk {
inline constexpr uint32_t kTab = 0x09, kReturn = 0x0D, kEscape = 0x1B, kSpace = 0x20, kPrior = 0x21, kNext = 0x22,
                          kEnd = 0x23, kHome = 0x24, kUp = 0x26, kDown = 0x28;
}
inline constexpr uint32_t msgTrayCallback = msg::kApp + 1;
inline constexpr uint32_t msgShowWindow = msg::kApp + 2;
inline constexpr uint32_t msgRunPosted = msg::kApp + 3;

struct Area {
  Rect rect;  // content coordinates unless Pinned
  std::function<void(Canvas&, bool hot, bool pressed)> Paint;
  std::function<void()> Click;
  std::function<void(int x, int y)> Down;
  std::function<void(int x, int y)> Move;
  bool Disabled = false;
  bool Hidden = false;
  bool Pinned = false;
  int FocusRadius = 0;
  bool FocusInside = false;
  std::string Name;
  std::string Says;
  int Role = 0;
  std::vector<Rect> Hover;
};
using AreaPtr = std::shared_ptr<Area>;

struct Message {
  uint32_t message = 0;
  uint64_t wparam = 0;
  int64_t lparam = 0;
};

// A monitor and its work area, (l, t, r, b) in screen px kept as X=l, Y=t, W=r, H=b.
struct MonitorInfo {
  Rect monitor, work;
};

class LoopSys;
class VisSys;

// Device pixels of the client area, edges left and top inclusive.
struct DevRect {
  int32_t left = 0, top = 0, right = 0, bottom = 0;
  bool operator==(const DevRect&) const = default;
  bool overlaps(const DevRect& o) const {
    return left < o.right && o.left < right && top < o.bottom && o.top < bottom;
  }
  int w() const { return right - left; }
  int h() const { return bottom - top; }
};

// Saved pixels of the back buffer: memory DCs and bitmaps on Windows.
class PixelStore {
 public:
  virtual ~PixelStore() = default;
  // The memory DC the pictures are copied through; false when it cannot be made.
  virtual bool Ready() = 0;
  // A bitmap compatible with the back buffer; 0 on failure.
  virtual uintptr_t CreateBitmap(int w, int h) = 0;
  virtual void DeleteBitmap(uintptr_t bmp) = 0;
  virtual std::pair<int, int> BitmapSize(uintptr_t bmp) = 0;
  // The back buffer's pixels of r into the bitmap at (0, 0), and back.
  virtual void Take(uintptr_t bmp, DevRect r) = 0;
  virtual void Put(uintptr_t bmp, DevRect r) = 0;
};

// The saved pictures of one area: 0 cold, 1 hot.
struct hoverSnap {
  DevRect dev;
  uintptr_t bmp[2] = {0, 0};
  bool have[2] = {false, false};
};

// What the window needs of the system, in one part per concern of the window: the loop,
// areas and input; painting; placement, show state and the frame; the tray and the shell's
// services. Platform is all of them, and the window reaches each through it.
class InputPlatform {
 public:
  virtual ~InputPlatform() = default;
  virtual uint32_t CurrentThreadId() = 0;
  // Posts msgRunPosted to the window; false when the message could not be posted.
  virtual bool PostRunPosted() = 0;
  virtual void SetTimer(int id, int ms) = 0;
  virtual void KillTimer(int id) = 0;
  virtual void SetCapture() = 0;
  virtual void ReleaseCapture() = 0;
  virtual void SetHandCursor() = 0;
  virtual void Destroy() = 0;
  virtual void PostQuit() = 0;
  // The next message of the thread; false at WM_QUIT or an error.
  virtual bool NextMessage(Message* m) = 0;
  virtual void Dispatch(const Message& m) = 0;
  virtual void TrackLeave(bool /*nonclient*/) {}
  virtual bool ShiftDown() { return false; }
  virtual int64_t DefProc(uint32_t, uint64_t, int64_t) { return 0; }
  virtual std::pair<int, int> ScreenToClient(int x, int y) { return {x, y}; }
  // The window's handle for records that carry it.
  virtual uintptr_t Hwnd() { return 0; }
  // The frame clock's and visibility's system calls; null where there are none.
  virtual LoopSys* Loop() { return nullptr; }
  virtual VisSys* Vis() { return nullptr; }
  // The automation calls, bound once per process; null where they cannot be bound.
  virtual std::shared_ptr<UiaSys> Uia() { return nullptr; }
};

class PaintPlatform {
 public:
  virtual ~PaintPlatform() = default;
  // Invalidates device pixels without erasing; nullopt is the whole client area. (l, t, r, b)
  // are kept in a Rect as X=l, Y=t, W=r, H=b.
  virtual void Invalidate(const std::optional<Rect>& device_ltrb) = 0;
  // BeginPaint answers whether a device context came with the invalid rectangle.
  virtual bool BeginPaint(Rect* ltrb) = 0;
  virtual void EndPaint() = 0;
  virtual std::pair<int, int> ClientSize() = 0;
  // Makes the back buffer w x h unless it already is; true when it is new.
  virtual bool EnsureBuffer(int w, int h) = 0;
  virtual void DropBuffer() = 0;
  // The canvas every render uses, bound to the back buffer.
  virtual Canvas& PaintCanvas() = 0;
  // GDI's height of the text wrapped to width logical px at the scale, 0 where there is no
  // GDI; it needs no paint under way and no back buffer.
  virtual int GdiTextHeight(int /*width*/, std::string_view /*text*/, const TextStyle& /*st*/, double /*scale*/) {
    return 0;
  }
  // GDI's width of the text on one line in logical px; nullopt where there is no GDI.
  virtual std::optional<double> GdiTextWidth(std::string_view /*text*/, const TextStyle& /*st*/, double /*scale*/) {
    return std::nullopt;
  }
  // Begins Direct2D on the buffer's device rectangle; false leaves the canvas on GDI.
  virtual bool BeginD2D(Canvas& c, int l, int t, int r, int b) = 0;
  virtual void TextParams(bool chrome) = 0;
  virtual void EndD2D(Canvas& c) = 0;
  virtual void Blit(int l, int t, int r, int b) = 0;
  virtual void UpdateWindow() {}
  // Whether the back buffer exists, and its saved pictures; null where there are none.
  virtual bool HasBuffer() { return false; }
  virtual PixelStore* Pixels() { return nullptr; }
};

class PlacePlatform {
 public:
  virtual ~PlacePlatform() = default;
  // The frame follows the palette (the chrome's own hook).
  virtual void ApplyFrameTheme() {}
  // Enables or greys the system menu's Close entry.
  virtual void EnableSystemClose(bool /*enabled*/) {}
  virtual bool IsZoomed() { return false; }
  virtual bool IsIconic() { return false; }
  virtual bool IsVisible() { return false; }
  virtual int SysMetric(int /*index*/, int /*dpi*/) { return 0; }
  virtual void ShowWindow(int /*cmd*/) {}
  virtual void PostClose() {}
  // WM_NCCALCSIZE with a rectangle: the default sides, the proposed top edge moved down by extra.
  virtual void NcCalcSize(int64_t /*lparam*/, int /*extra*/) {}
  virtual void SetMinTrackSize(int64_t /*lparam*/, int /*w*/, int /*h*/) {}
  // WM_DPICHANGED's suggested rectangle.
  virtual void TakeSuggestedRect(int64_t /*lparam*/) {}
  // The window's size less its client area's, device px.
  virtual std::pair<int, int> Frame() { return {0, 0}; }
  virtual std::optional<MonitorInfo> MonitorOfRect(Rect /*ltrb*/) { return std::nullopt; }
  virtual std::optional<MonitorInfo> MonitorOfWindow() { return std::nullopt; }
  // GetWindowPlacement's normal rectangle (l, t, r, b), in workspace coordinates.
  virtual bool NormalRect(Rect* /*ltrb*/) { return false; }
  virtual void SetWindowPos(int, int, int, int, uint32_t /*flags*/) {}
  virtual void SetForeground() {}
  virtual int DpiForWindow() { return 0; }
  // The program's icon resource at a size (0 on failure), WM_SETICON, DestroyIcon.
  virtual uintptr_t LoadIconResource(int /*id*/, int /*size*/) { return 0; }
  virtual void SetIcon(bool /*big*/, uintptr_t /*icon*/) {}
  virtual void DestroyIcon(uintptr_t /*icon*/) {}
};

class ShellPlatform {
 public:
  virtual ~ShellPlatform() = default;
  // Shell_NotifyIconW with a whole record; false with the system's error on failure.
  virtual bool NotifyIcon(uint32_t /*nim*/, const std::array<uint8_t, 976>& /*record*/, int64_t* /*err*/) {
    return false;
  }
  // Popup menus: CreatePopupMenu (0 on failure), AppendMenuW, SetMenuDefaultItem by position,
  // GetCursorPos, TrackPopupMenu owned by the window (the chosen id or 0), PostMessage WM_NULL,
  // DestroyMenu.
  virtual uintptr_t CreatePopupMenu() { return 0; }
  virtual void AppendMenuItem(uintptr_t /*menu*/, uint32_t /*flags*/, int /*id*/, const std::u16string& /*text*/) {}
  virtual void SetMenuDefaultItem(uintptr_t /*menu*/, int /*pos*/) {}
  virtual std::pair<int, int> CursorPos() { return {0, 0}; }
  virtual int TrackPopupMenu(uintptr_t /*menu*/, uint32_t /*flags*/, int /*x*/, int /*y*/) { return 0; }
  virtual void PostNull() {}
  // RegisterWindowMessageW: the message's number, 0 on failure.
  virtual uint32_t RegisterMessage(const std::u16string& /*name*/) { return 0; }
  virtual void DestroyMenu(uintptr_t /*menu*/) {}
  // The WM_POWERBROADCAST record lParam points at, whole.
  virtual std::vector<uint8_t> PowerRecord(int64_t /*lparam*/) { return {}; }
};

class Platform : public InputPlatform, public PaintPlatform, public PlacePlatform, public ShellPlatform {
 public:
  ~Platform() override = default;
};

// The power settings a window hears of.
struct PowerState {
  std::vector<uintptr_t> handles;
  uint32_t display = 1, saving = 0, energySaver = 0;
};

class Window {
 public:
  Window(std::unique_ptr<Platform> platform, std::string cls, bool chrome = true);
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  void SetContent(std::vector<AreaPtr> areas, int content_height);
  // The area list of a window that does not scroll.
  void SetAreas(std::vector<AreaPtr> areas) { SetContent(std::move(areas), 0); }
  void ScrollTo(int y);
  void scrollBy(int dy);
  void Tick(int ms);
  void Post(std::function<void()> fn);
  base::Status Run();
  void Close();
  void Repaint();
  void RepaintRect(Rect r);
  void SetUnseen(bool unseen);

  // Chrome (chrome.cpp): the fixed-size dialog variant, the minimum client size and the close
  // button.
  void setChrome(bool fixed, int min_w, int min_h);
  void SetCloseOff(bool off);
  // The close button and the system menu's Close: off draws the button at 40 % of its ink,
  // ignores presses on it and greys the menu entry.
  void SetCloseEnabled(bool enabled);
  void RefreshFrameTheme() { platform_->ApplyFrameTheme(); }
  // The window's large and small icons from the resource, for its DPI.
  void SetAppIcons(int id);
  void reapplyAppIcons();
  std::function<std::pair<Colorref, bool>()> CaptionInk;
  // The message's caption and frame handling; false lets it continue into the table.
  bool chromeProc(uint32_t message, uint64_t wparam, int64_t lparam, int64_t* result);
  void drawCaptionButtons(Canvas& c);
  int captionButtonAt(int x, int y);  // device px of the client area; 0 none
  void centre(int w, int h);
  int capHot();
  int capPressed();

  // Input and focus (input.cpp).
  AreaPtr hitTest(int x, int y);
  void mouseMove(int x, int y);
  void mouseDown(int x, int y);
  void mouseUp(int x, int y);
  // The mouse capture went elsewhere: the pressed area and caption button are let go unclicked.
  void cancelPress();
  void moveLeave();
  void wheel(int delta);
  bool keyDown(uint32_t key);
  void moveFocus(bool backward);
  void revealArea(const AreaPtr& a);
  void FocusArea(const AreaPtr& a);
  bool IsFocused(const AreaPtr& a);
  AreaPtr HotArea() { return hotArea(); }

  // Scale, placement and show state (placement.cpp).
  double Scale();
  // The height of the text wrapped to width at the window's scale: DirectWrite's when it can
  // answer, else GDI's. Pages measure before the first paint, so this needs no paint.
  int TextHeight(int width, std::string_view text, const TextStyle& st);
  // The width of the text on one line, measured as the text will be drawn.
  double TextWidth(std::string_view text, const TextStyle& st);
  std::pair<int, int> Size();
  void readScale();
  void QAClientSize(int w, int h);
  bool Minimized() { return platform_->IsIconic(); }
  bool Maximized() { return platform_->IsZoomed(); }
  bool Sizing() { return show_.sizing; }
  bool Visible() { return platform_->IsVisible(); }
  struct Placed {
    int x = 0, y = 0, w = 0, h = 0;
    bool maximised = false;
    bool operator==(const Placed&) const = default;
  };
  // Screen coordinates, which SetPlacement takes back.
  Placed Placement();
  void SetPlacement(int x, int y, int w, int h, bool maximised);
  void Show();
  void Hide() { platform_->ShowWindow(sw::kHide); }
  void Animate(int ms);

  // The notification-area icon, balloons and popup menus (tray_window.cpp).
  base::Status AddTrayIcon(const std::string& tip);
  // "TaskbarCreated" came: the icon asked for is added again.
  void trayRecreated();
  void SetTrayTip(const std::string& tip);
  void TrayNotice(const std::string& title, const std::string& text, bool quiet);
  void RemoveTrayIcon();
  void SetNoticeIcon(uintptr_t icon) { tray_.notice_icon = icon; }
  // Replaces the icon's picture; nothing without the icon or for icon 0.
  void SetTrayIcon(uintptr_t icon);
  // The window's icon, shown in the notification area.
  void setIcon(uintptr_t icon) { tray_.icon = icon; }
  TrayRecord trayData(const std::string& tip);
  bool hasTray() const { return tray_.added; }
  int PopupMenu(const std::vector<MenuItem>& items);

  // Hover pictures (hover.cpp).
  std::tuple<AreaPtr, AreaPtr, AreaPtr, bool> hoverStep(int x, int y);
  void noteContent(std::optional<DevRect> r);
  void ForgetHoverPictures();
  void applySnapDrops();
  void dropAllSnaps();
  DevRect areaDev(const Area& a);
  bool snapClear(const Area* a, DevRect r, const std::vector<AreaPtr>& areas, const AreaPtr& hot,
                 const AreaPtr& pressed, const AreaPtr& focused);
  void captureSnaps(DevRect rendered, int bw, int bh);
  void hoverRepaint(const AreaPtr& a, int i);
  size_t snapCount() const { return hover_.snaps.size(); }
  const hoverSnap* snapOf(const Area* a) const {
    auto it = hover_.snaps.find(a);
    return it == hover_.snaps.end() ? nullptr : &it->second;
  }

  // Frame clock (frameclock.cpp).
  void SetClock(base::Clock& clock) { clock_ = &clock; }
  void FrameAt(base::MonoTime at);
  bool waitFrameOrMessages(uintptr_t timer);
  void runFrame();
  bool inFrame() const { return paint_.in_frame; }

  // Visibility and power (visibility.cpp).
  bool Occluded();
  void WatchPower(std::function<void(bool display_on, bool saver_on)> cb);
  void unwatchPower();
  void powerSetting(const uint8_t* record, size_t size);
  const PowerState& power() const { return power_; }
  // Dispatch of one message; false when the system's default handling is owed.
  bool HandleMessage(uint32_t message, uint64_t wparam, int64_t lparam, int64_t* result);

  // Set by the size, scale and input handling.
  void SetSize(int w, int h);
  void SetScale(double s);
  void SetHasHandle(bool has) { has_handle_ = has; }
  void setInputState(AreaPtr hot, AreaPtr pressed, AreaPtr move_over, int focus);
  int scrollY();
  int focusIndex();
  AreaPtr hotArea();
  AreaPtr pressedArea();
  Platform& platform() { return *platform_; }

  // Automation: WM_GETOBJECT's answer (result, handled), the end of the tree on WM_DESTROY,
  // and a change of areas, scroll offset or focus. The actions run on the window thread.
  std::pair<int64_t, bool> uiaGetObject(uint64_t wparam, int64_t lparam);
  void uiaDestroy();
  void uiaChanged();
  void uiaClickOnUI(const std::weak_ptr<Area>& area);
  void uiaFocusOnUI(const std::weak_ptr<Area>& area);
  // The snapshot clients read now; null before the first request.
  std::shared_ptr<const uiaSnap> uiaCurrent();
  // The root's IRawElementProviderSimple with a new reference, as handed to the system; null
  // before the first request and after WM_DESTROY.
  void* uiaRoot();

  std::function<void()> OnTick, OnTrayNotice, OnTimeChange, OnBack, OnTheme, OnFrame, OnShowState, OnActivate,
      OnWindowPos;
  std::function<void(bool right)> OnTray;
  std::function<bool()> OnClose;
  std::function<void(int id)> OnMenu;
  std::function<void(int w, int h)> OnResize;
  // The caption buttons' painter (the chrome's own), called after the areas.
  std::function<void(Canvas&)> PaintCaption;

 private:
  void runPosted();
  void paint();
  void paintDC(Rect ltrb);
  bool render(int w, int h, int l, int t, int r, int b);
  void paintArea(Canvas& c, const Area& a, bool hot, bool pressed, bool focused);
  struct SnapView {
    std::vector<AreaPtr> areas;
    AreaPtr hot, pressed, focused;
    double scale = 1;
    int scroll = 0, width = 0;
  };
  SnapView snapView();
  DevRect devOf(const Rect& r, double s, int scroll, bool pinned, double pad, int extra) const;
  void setCapHot(int n);
  void repaintButton(int n);
  Rect buttonRect(int n, int w);
  int ncHitTest(int64_t lparam);
  std::pair<int, int> logical(int x, int y, double s) const;
  void moveHooks(int x, int y);

  std::unique_ptr<Platform> platform_;
  std::string class_;
  bool chrome_;
  uint32_t thread_;
  bool has_handle_ = true;

  std::mutex mu_;
  std::vector<AreaPtr> areas_;
  int width_ = 0, height_ = 0;
  double scale_ = 1;
  AreaPtr hot_, pressed_, move_over_;
  int focus_ = -1;
  int content_ = 0;
  int scroll_y_ = 0;

  std::mutex post_mu_;
  std::vector<std::function<void()>> posted_;
  bool post_sent_ = false;  // a msgRunPosted is on its way for posted_

  int wheel_rest_ = 0;  // the part of a notch not yet scrolled (mu_)

  // Each concern keeps its fields in a record beside the file that works on it.
  // Painting (window.cpp): a render owed, the frame under way and the areas it paints.
  struct paintState {
    std::atomic<bool> need_render{false};
    bool unseen = false, unseen_owed = false;
    bool in_frame = false;
    std::vector<AreaPtr> areas;
  };
  paintState paint_;

  // The window's own title bar and frame (chrome.cpp), with its icons per DPI.
  struct IconSet {
    int id = 0, dpi = 0;
    uintptr_t big = 0, small = 0;
  };
  struct frameState {
    bool caption = false;  // the window draws and answers its own caption buttons
    bool fixed = false, close_off = false, active = true;
    int min_w = 0, min_h = 0, caption_h = 56;
    int cap_hot = 0, cap_pressed = 0;
    int nc_dpi = 0, nc_border = 0;
    std::mutex icon_mu;  // guards icons
    std::optional<IconSet> icons;
  };
  frameState frame_;

  // Placement and show state (placement.cpp); sizing is set by the move-size messages.
  struct showState {
    bool sizing = false;
    bool start_max = false, shown = false;
    int anim_ms = 0;
  };
  showState show_;

  base::Clock* clock_;

  PowerState power_;

  // Hover pictures (hover.cpp): the map, the DC and the bitmaps on the window thread; the
  // pending changes under mu (never held with the window's mu_).
  struct hoverState {
    std::map<const Area*, hoverSnap> snaps;
    bool ready = false;
    std::mutex mu;  // guards dirty and all
    std::vector<DevRect> dirty;
    bool all = false;
    DevRect rect;
  };
  hoverState hover_;

  // The notification-area icon (tray_window.cpp).
  struct trayState {
    bool added = false;
    bool wanted = false;  // asked for and not removed: added again when Explorer restarts
    uint32_t taskbar_created = 0;
    std::string tip;
    uintptr_t icon = 0, notice_icon = 0;
  };
  trayState tray_;
  std::function<void(bool, bool)> on_power_;

  void uiaSnapshot();
  void uiaPublish();
  bool uiaUsable(const AreaPtr& a);
  std::shared_ptr<uiaWin> uia_;  // window thread; shared with the objects handed out
};

// The constructor's failure: "windowsui: <call>: <the system's error>".
base::Error chromeError(std::string_view call, int64_t code);

// Focus-ring colours of a palette: outer (2 px), inner (1 px).
std::pair<Colorref, Colorref> FocusColours(bool dark);

}  // namespace numir::windowsui
