// Opens a toolkit window at a fixed place, paints the fixed scene, prints its client
// rectangle and which branch drew, and waits to be photographed (it closes itself after a
// while in case nobody ends it). "--gdi" paints without Direct2D.
#include <cstdio>
#include <string>

#include "internal/windowsui/native.h"
#include "internal/windowsui/scene_testing.h"
#include "internal/windowsui/services.h"
#include "internal/windowsui/theme.h"

using namespace numir::windowsui;

int main(int argc, char** argv) {
  bool gdi = argc > 1 && std::string(argv[1]) == "--gdi";
  if (gdi) DisableDirect2D();
  SetThemeMode("dark");
  auto win = NewPlainWindow("NumirShotWindow", 40, 40, testing::kSceneW, testing::kSceneH);
  if (!win) {
    std::fprintf(stderr, "uishot: %s\n", win.error().message().c_str());
    return 1;
  }
  Window& w = **win;
  testing::InstallScene(w);
  w.OnTick = [&w] { w.Close(); };
  w.Tick(60000);
  ShowNative(w);
  // Runs after the first paint, which showing the window sent.
  w.Post([&w] {
    Rect r = ClientRectOnScreen(w);
    AdapterIdentity a = AdapterInfo();
    std::printf("adapter %s vendor %04x device %04x flags %x\n", a.available ? "available" : "unavailable", a.vendor,
                a.device, a.flags);
    std::printf("client %d %d %d %d\nbranch %s\n", r.X, r.Y, r.W, r.H, LastRenderUsedD2D(w) ? "d2d" : "gdi");
    std::fflush(stdout);
  });
  auto st = w.Run();
  if (!st) {
    std::fprintf(stderr, "uishot: %s\n", st.error().message().c_str());
    return 1;
  }
  return 0;
}
