#include "internal/windowsui/native.h"
#include "internal/windowsui/recording.h"

namespace numir::windowsui {

namespace {

// This machine has no Direct2D: the layer's procedures cannot be bound, so it never starts
// and every paint takes the GDI branch, as on a Windows without it.
class NoD2D : public D2DApi {
 public:
  bool BindProcedures() override { return false; }
  bool CreateD2DFactory() override { return false; }
  bool CreateDWriteFactory() override { return false; }
  void ReleaseFactories() override {}
  Handle CreateStrokeStyle(const StrokeProps&) override { return nullptr; }
  void ReleaseStrokeStyle(Handle) override {}
  bool CreateTarget() override { return false; }
  void ReleaseTarget() override {}
  bool BindDC(uintptr_t, int, int, int, int) override { return false; }
  void BeginDraw() override {}
  int32_t EndDraw() override { return 0; }
  Handle CreateCustomTextParams() override { return nullptr; }
  void SetTextParams(Handle) override {}
  void SetTransform(const Canvas&) override {}
  void Release(Handle) override {}
};

}  // namespace

D2DLayer& SharedD2D() {
  static NoD2D* api = new NoD2D;
  static D2DLayer* layer = new D2DLayer(*api);
  return *layer;
}

void DisableDirect2D() {}

// The window of this machine records what it asks of the system.
base::Result<std::unique_ptr<Window>> NewPlainWindow(const std::string& cls, int x, int y, int w, int h) {
  auto state = std::make_shared<RecordingState>();
  state->client_w = w;
  state->client_h = h;
  state->d2d = false;
  state->paint_rect = {x, y, w, h};
  auto win = std::make_unique<Window>(std::make_unique<RecordingPlatform>(state), cls, false);
  state->window = win.get();
  win->SetSize(w, h);
  return win;
}

void ShowNative(Window& w) {
  auto& p = static_cast<RecordingPlatform&>(w.platform());
  p.state()->calls.push_back("ShowWindow");
  w.Repaint();
}

Rect ClientRectOnScreen(Window& w) {
  auto& s = *static_cast<RecordingPlatform&>(w.platform()).state();
  return {s.paint_rect.X, s.paint_rect.Y, s.client_w, s.client_h};
}

bool LastRenderUsedD2D(Window&) { return false; }

uintptr_t WindowHandle(Window&) { return 0; }

}  // namespace numir::windowsui
