// The map scene every frame of the app's map paints: land dots in the world's fit (the ground,
// cached), 73 flags clipped to circles, dashed arcs between them and labels. Prints the
// median and 95th percentile of its frame time on the recording canvas; on Windows also the
// frame loop's wake-ups per second of a real window, idle and driven at 60 Hz.
// "--frames N" sets the number of timed frames, "--seconds S" each loop run's length.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/time.h"
#include "internal/windowsui/canvas.h"
#include "internal/windowsui/paths.h"
#include "internal/windowsui/recording.h"
#include "internal/windowsui/resources.h"
#include "internal/windowsui/text.h"
#include "internal/winart/winart.h"

#ifdef _WIN32
#include <windows.h>

#include "internal/windowsui/native.h"
#endif

using namespace numir;
using namespace numir::windowsui;

namespace {

constexpr int kW = 960, kH = 600;

struct FlagArt {
  std::string code;
  double x = 0, y = 0;
  std::vector<std::pair<Colorref, std::shared_ptr<Path>>> paths;
};

struct Scene {
  std::vector<PointF> land;
  std::vector<FlagArt> flags;
  std::vector<std::vector<PointF>> arcs;
  std::vector<std::pair<Rect, std::string>> labels;
};

Colorref Bgr(uint32_t rgb) { return ((rgb & 0xFF) << 16) | (rgb & 0xFF00) | ((rgb >> 16) & 0xFF); }

Scene Build() {
  Scene s;
  std::vector<winart::LatLon> places;
  std::vector<std::string> codes;
  for (const std::string& code : winart::CodeList()) {
    if (code.empty()) continue;
    auto p = winart::PlaceOf(code);
    if (!p || !winart::FlagFor(code)) continue;
    places.push_back(*p);
    codes.push_back(code);
    if (codes.size() == 73) break;
  }
  winart::View v = winart::FitBox(places, 0, 0, kW, kH);
  for (double lat = -58; lat <= 82; lat += 1.5)
    for (double lon = -180; lon < 180; lon += 1.5)
      if (winart::IsLand(lon, lat)) {
        auto [x, y] = v.Project({lat, lon});
        if (x >= 0 && x < kW && y >= 0 && y < kH) s.land.push_back({x, y});
      }
  for (size_t i = 0; i < codes.size(); ++i) {
    FlagArt f;
    f.code = codes[i];
    std::tie(f.x, f.y) = v.Project(places[i]);
    auto flag = winart::FlagFor(codes[i]);
    for (const auto& p : flag->paths) f.paths.push_back({Bgr(p.rgb), ParsePath(p.d)});
    s.flags.push_back(std::move(f));
  }
  // Arcs from the first flag to every seventh, bowed upwards; labels under them.
  for (size_t i = 7; i < s.flags.size(); i += 7) {
    const FlagArt &a = s.flags[0], &b = s.flags[i];
    std::vector<PointF> arc;
    double mx = (a.x + b.x) / 2, my = (a.y + b.y) / 2 - 0.25 * std::hypot(b.x - a.x, b.y - a.y);
    for (int k = 0; k <= 24; ++k) {
      double t = k / 24.0, u = 1 - t;
      arc.push_back({u * u * a.x + 2 * u * t * mx + t * t * b.x, u * u * a.y + 2 * u * t * my + t * t * b.y});
    }
    s.arcs.push_back(std::move(arc));
    s.labels.push_back({Rect{int(b.x) - 60, int(b.y) + 14, 120, 18}, winart::Name(b.code, false)});
  }
  return s;
}

void Paint(Canvas& c, const Scene& s) {
  c.Fill(0, 0, kW, kH, 0x201814);
  c.Cached("ground", {0, 0, double(kW), double(kH)}, [&](Canvas& g) {
    for (const PointF& p : s.land) g.Dot(p.X, p.Y, 1.2, 0x5A4A3C);
  });
  for (const auto& arc : s.arcs) c.StrokeA(arc, 0xF0B060, 0.8, 1.5, 4, 4);
  for (const FlagArt& f : s.flags) {
    bool pushed = c.PushCircle(f.x, f.y, 9);
    for (const auto& [colour, path] : f.paths)
      if (path) c.FillPath(path.get(), f.x - 9, f.y - 9, 18.0 / 512, colour, 1);
    if (pushed) c.PopCircle();
    c.CircleStroke(f.x, f.y, 9.5, 0xFFFFFF, 0.6, 1, 0, 0);
  }
  TextStyle st;
  st.Size = 12;
  for (const auto& [r, text] : s.labels) c.Text(r, text, 0xE0E0E0, kAlignCentre, st);
}

double Percentile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  size_t i = size_t(std::ceil(q * double(v.size()))) - 1;
  return v[std::min(i, v.size() - 1)];
}

void TimeFrames(const Scene& s, int frames) {
  RecordingResources res;
  D2dCaches caches{res};
  RecordingCanvas c;
  std::vector<double> us;
  size_t calls = 0;
  for (int i = 0; i < frames + 10; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    c.Reset(1);
    caches.beginPaint();
    c.BeginD2DWith(&caches, 0, 0);
    c.Clear();
    Paint(c, s);
    c.EndD2D();
    calls = c.Calls().size();
    auto t1 = std::chrono::steady_clock::now();
    if (i >= 10) us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  std::printf("recording canvas: %d frames, %zu land dots, %zu flags, %zu arcs, %zu calls a frame\n", frames,
              s.land.size(), s.flags.size(), s.arcs.size(), calls);
  std::printf("  frame time median %.1f us, 95th percentile %.1f us\n", Percentile(us, 0.5), Percentile(us, 0.95));
}

#ifdef _WIN32
// Every message the thread takes from its queue, and every frame, is one wake of the loop.
std::atomic<long> g_messages{0};
LRESULT CALLBACK CountMessages(int code, WPARAM wp, LPARAM lp) {
  if (code >= 0 && wp == PM_REMOVE) ++g_messages;
  return CallNextHookEx(nullptr, code, wp, lp);
}

// Counts over the run's seconds only; the closing after them is not counted.
void LoopWakes(double seconds, bool at60) {
  auto made = NewPlainWindow(at60 ? "NumirBench60" : "NumirBenchIdle", 40, 40, 320, 200);
  if (!made) {
    std::printf("frame loop: %s\n", made.error().message().c_str());
    return;
  }
  Window& w = **made;
  ShowNative(w);
  MSG m;
  while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&m);
  base::Clock& clock = base::SystemClock();
  const base::Duration period(16'666'667);
  std::atomic<long> frames{0};
  HHOOK hook = SetWindowsHookExW(WH_GETMESSAGE, CountMessages, nullptr, GetCurrentThreadId());
  g_messages = 0;
  base::MonoTime start = clock.Monotonic(), end = start + base::Duration(int64_t(seconds * 1e9));
  base::MonoTime due = start + period;
  std::vector<double> late_ms;
  w.OnFrame = [&] {
    base::MonoTime now = clock.Monotonic();
    if (now >= end) return;
    ++frames;
    late_ms.push_back(double((now - due).ns) / 1e6);
    if (!at60) return;
    // Frames at fixed instants, as an animation keeps them; a late one does not push the next.
    due = due + period;
    if (due < now) due = now + period;
    w.FrameAt(due);
  };
  if (at60) w.FrameAt(due);
  long counted_frames = 0, counted_messages = 0;
  std::jthread closer([&] {
    while (clock.Monotonic() < end) Sleep(20);
    counted_frames = frames;
    counted_messages = g_messages;
    w.Post([&] { w.Close(); });
  });
  (void)w.Run();
  closer.join();
  if (hook) UnhookWindowsHookEx(hook);
  double wakes = double(counted_frames + counted_messages) / seconds;
  std::printf("frame loop %s: %.1f s, %ld frames, %ld other messages (hook %s): %.2f wake-ups a second\n",
              at60 ? "at 60 Hz" : "idle", seconds, counted_frames, counted_messages, hook ? "on" : "missing", wakes);
  if (!late_ms.empty())
    std::printf("  frame lateness median %.2f ms, 95th percentile %.2f ms\n", Percentile(late_ms, 0.5),
                Percentile(late_ms, 0.95));
}
#endif

}  // namespace

int main(int argc, char** argv) {
  int frames = 300;
  double seconds = 10;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--frames")) frames = std::max(1, std::atoi(argv[i + 1]));
    if (!std::strcmp(argv[i], "--seconds")) seconds = std::max(0.5, std::atof(argv[i + 1]));
  }
  Scene s = Build();
  TimeFrames(s, frames);
#ifdef _WIN32
  LoopWakes(seconds, false);
  LoopWakes(seconds, true);
#else
  (void)seconds;
  std::printf("frame loop: measured on Windows (run the Windows build, under Wine here)\n");
#endif
  return 0;
}
