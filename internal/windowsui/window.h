// A top-level window with a flat list of interactive areas, its closure queue, message
// dispatch and painting through a back buffer. The native side is reached through Platform:
// the window procedure on Windows, a recording stand-in in tests.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/windowsui/canvas.h"
#include "internal/windowsui/shared.h"

namespace numir::windowsui {

// Window messages the window answers.
namespace msg {
inline constexpr uint32_t kDestroy = 0x0002, kPaint = 0x000F, kClose = 0x0010, kEraseBkgnd = 0x0014,
                          kSettingChange = 0x001A, kActivateApp = 0x001C, kTimeChange = 0x001E,
                          kSetCursor = 0x0020, kWindowPosChanged = 0x0047, kCommand = 0x0111,
                          kTimer = 0x0113, kUser = 0x0400, kApp = 0x8000;
inline constexpr uint32_t kLButtonUp = 0x0202, kRButtonUp = 0x0205;
}  // namespace msg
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

// What the window needs of the system.
class Platform {
 public:
  virtual ~Platform() = default;
  virtual uint32_t CurrentThreadId() = 0;
  // Invalidates device pixels without erasing; nullopt is the whole client area. (l, t, r, b)
  // are kept in a Rect as X=l, Y=t, W=r, H=b.
  virtual void Invalidate(const std::optional<Rect>& device_ltrb) = 0;
  virtual void PostRunPosted() = 0;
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
  // The frame follows the palette (the chrome's own hook).
  virtual void ApplyFrameTheme() {}

  // Painting. BeginPaint answers whether a device context came with the invalid rectangle.
  virtual bool BeginPaint(Rect* ltrb) = 0;
  virtual void EndPaint() = 0;
  virtual std::pair<int, int> ClientSize() = 0;
  // Makes the back buffer w x h unless it already is; true when it is new.
  virtual bool EnsureBuffer(int w, int h) = 0;
  virtual void DropBuffer() = 0;
  // The canvas every render uses, bound to the back buffer.
  virtual Canvas& PaintCanvas() = 0;
  // Begins Direct2D on the buffer's device rectangle; false leaves the canvas on GDI.
  virtual bool BeginD2D(Canvas& c, int l, int t, int r, int b) = 0;
  virtual void TextParams(bool chrome) = 0;
  virtual void EndD2D(Canvas& c) = 0;
  virtual void Blit(int l, int t, int r, int b) = 0;
};

class Window {
 public:
  Window(std::unique_ptr<Platform> platform, std::string cls, bool chrome = true);
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  void SetContent(std::vector<AreaPtr> areas, int content_height);
  void ScrollTo(int y);
  void scrollBy(int dy);
  void Tick(int ms);
  void Post(std::function<void()> fn);
  base::Status Run();
  void Close();
  void Repaint();
  void RepaintRect(Rect r);
  void SetUnseen(bool unseen);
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

  std::function<void()> OnTick, OnTrayNotice, OnTimeChange, OnBack, OnTheme, OnFrame, OnShowState, OnActivate,
      OnWindowPos;
  std::function<void(bool right)> OnTray;
  std::function<bool()> OnClose;
  std::function<void(int id)> OnMenu;
  std::function<void(int w, int h)> OnResize;
  // The caption buttons' painter (the chrome's own), called after the areas.
  std::function<void(Canvas&)> PaintCaption;
  std::function<void()> OnShow;

 private:
  void runPosted();
  void paint();
  void paintDC(Rect ltrb);
  bool render(int w, int h, int l, int t, int r, int b);
  void paintArea(Canvas& c, const Area& a, bool hot, bool pressed, bool focused);
  void noteContent() { need_render_.store(true); }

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

  std::atomic<bool> need_render_{false};
  bool unseen_ = false, unseen_owed_ = false;
  bool in_frame_ = false;
  std::vector<AreaPtr> paint_areas_;
};

// Focus-ring colours of a palette: outer (2 px), inner (1 px).
std::pair<Colorref, Colorref> FocusColours(bool dark);

}  // namespace numir::windowsui
