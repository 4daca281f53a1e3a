// Opens a toolkit window at a fixed place, paints the fixed scene, prints its client
// rectangle and which branch drew, and waits to be photographed (it closes itself after a
// while in case nobody ends it). "--gdi" paints without Direct2D. "--loop" checks the real
// message loop instead: closures posted from eight threads, a refused close, Run off its thread.
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "internal/windowsui/native.h"
#include "internal/windowsui/scene_testing.h"
#include "internal/windowsui/services.h"
#include "internal/windowsui/theme.h"

using namespace numir::windowsui;

namespace {

int CheckLoop() {
  auto win = NewPlainWindow("NumirLoopWindow", 0, 0, 100, 100);
  if (!win) {
    std::printf("loop: %s\n", win.error().message().c_str());
    return 1;
  }
  Window& w = **win;
  int failures = 0;
  auto fail = [&](const std::string& what) {
    std::printf("loop: %s\n", what.c_str());
    ++failures;
  };
  std::string off_thread;
  std::thread([&] {
    auto st = w.Run();
    off_thread = st ? "" : st.error().message();
  }).join();
  if (off_thread.find("Run was called on") == std::string::npos) fail("Run off its thread did not refuse: " + off_thread);

  constexpr int kThreads = 8, kEach = 1000;
  std::vector<std::vector<int>> seen(kThreads);
  std::atomic<int> closes{0};
  w.OnClose = [&] { return ++closes > 1; };
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t)
    posters.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) w.Post([&, t, i] { seen[t].push_back(i); });
    });
  for (auto& p : posters) p.join();
  // The first close is refused and the loop keeps running; the second ends it.
  w.Post([&] {
    int64_t r;
    w.HandleMessage(msg::kClose, 0, 0, &r);
    w.Post([&w] {
      int64_t r2;
      w.HandleMessage(msg::kClose, 0, 0, &r2);
    });
  });
  auto st = w.Run();
  if (!st) fail(st.error().message());
  for (int t = 0; t < kThreads; ++t) {
    if (seen[t].size() != size_t(kEach)) fail("thread " + std::to_string(t) + " lost closures");
    for (size_t i = 0; i < seen[t].size(); ++i)
      if (seen[t][i] != int(i)) {
        fail("thread " + std::to_string(t) + " out of order");
        break;
      }
  }
  if (closes != 2) fail("closes asked: " + std::to_string(closes.load()));
  std::printf("loop %s\n", failures ? "failed" : "ok");
  std::fflush(stdout);
  return failures ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--loop") return CheckLoop();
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
