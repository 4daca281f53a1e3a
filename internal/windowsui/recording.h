// Stand-ins that record what the toolkit asks of the system: the window's Platform (with a
// message queue of its own) and the GDI sink. The host build's platform is this one; tests on
// both builds drive the window through it.
#pragma once

#include <deque>
#include <mutex>
#include <memory>
#include <string>
#include <vector>

#include "internal/windowsui/canvas.h"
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
  uintptr_t selected_brush_ = 1000001, selected_pen_ = 1000002;
};

struct RecordingState {
  std::vector<std::string> calls;   // what the window asked of the system
  std::mutex mu;                    // guards queue (Post may come from any thread)
  std::deque<Message> queue;        // messages waiting for the loop
  uint32_t thread = 1;              // the "current" thread id the window sees
  int client_w = 0, client_h = 0;   // device px
  bool d2d = true;                  // Direct2D begins
  Rect paint_rect;                  // BeginPaint's rectangle (l, t, r, b)
  bool has_dc = true;
  int buf_w = 0, buf_h = 0;
  int renders = 0;
  bool quit = false;
  Window* window = nullptr;         // receiver of dispatched messages
  std::string LastBlit() const;
};

class RecordingPlatform : public Platform {
 public:
  // canvas: the one the window paints through; null gives a RecordingCanvas.
  RecordingPlatform(std::shared_ptr<RecordingState> state, std::unique_ptr<Canvas> canvas = nullptr);

  uint32_t CurrentThreadId() override { return s_->thread; }
  void Invalidate(const std::optional<Rect>& device_ltrb) override;
  void PostRunPosted() override;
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

  Canvas* canvas() { return canvas_.get(); }
  const std::shared_ptr<RecordingState>& state() const { return s_; }

 private:
  std::shared_ptr<RecordingState> s_;
  std::unique_ptr<Canvas> canvas_;
};

// Pumps every queued message (and those they post) through the window.
void PumpAll(RecordingState& s);

}  // namespace numir::windowsui
