// Median and 95th percentile of grid mode and phase 3 on crowds of 60 and 600 doors: the grid
// layout and naming cold and from the memos, phase 3 at the region's grid step and at the world
// level, and one live grid frame into a display list, beside the 16.7 ms frame and the 4 ms goal.
// The cold phase 3 runs once untimed first.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "cmd/numir-app/map/phase3.h"
#include "internal/windowsui/canvas.h"

using namespace numir::app;

namespace {

double measure(std::string_view s, const numir::windowsui::TextStyle& st) {
  double n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n * st.Size * 0.55;
}

mapDoors crowd(int n, bool grid) {
  mapDoors d;
  d.lv.europe = grid, d.lv.step = grid ? 2 : 0;
  d.world = !grid;
  d.area = {420, 80, 760, 480};
  std::mt19937 rng(42);
  std::uniform_real_distribution<double> x(440, 1160), y(100, 540);
  for (int i = 0; i < n; i++) {
    doorBead b;
    b.iso = {char('a' + i / 26 % 26), char('a' + i % 26)};
    if (i >= 676) b.iso += char('a' + i / 676);
    b.name = "Country " + b.iso;
    b.p = b.real = {std::round(x(rng)), std::round(y(rng))};
    d.beads.push_back(b);
  }
  d.beads[1].sel = true;
  d.beads[2].end = true;
  d.end = 2;
  return d;
}

phase3In inputs() {
  phase3In in;
  in.W = 1280, in.H = 760, in.lang = "en";
  in.g = homeGeoFor(1280, 760, false);
  in.measure = measure;
  in.grid.preciseMs = [] {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
  };
  in.hasFlag = [](const std::string&) { return true; };
  return in;
}

void report(const std::string& what, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  double med = ms[ms.size() / 2], p95 = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
  std::printf("%-40s median %9.3f ms  p95 %9.3f ms  (frame 16.7 ms, goal 4 ms)\n", what.c_str(), med, p95);
}

std::vector<double> timed(int runs, const std::function<void()>& f) {
  std::vector<double> out;
  for (int r = 0; r < runs; r++) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    out.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  return out;
}

}  // namespace

// gridbench [N...]: the crowds of N doors only (60 and 600 without arguments).
int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  std::vector<int> sizes;
  for (int i = 1; i < argc; i++) sizes.push_back(std::atoi(argv[i]));
  if (sizes.empty()) sizes = {60, 600};
  for (int n : sizes) {
    int runs = n == 60 ? 20 : 3;
    for (bool grid : {true, false}) {
      std::string tag = std::to_string(n) + (grid ? " grid" : " world");
      auto cold = [&] {
        phase3Memos memo;
        sceneSpec s;
        s.grid = grid;
        mapDoors d = crowd(n, grid);
        (void)layDoors3Layout(d, s, inputs(), memo);
      };
      // The process's first layout also pays its page faults and lazy binding, once; and the
      // 95th of 20 runs would be their slowest, so 60 doors run 100 times.
      cold();
      report(tag + " phase 3 cold", timed(n == 60 ? 100 : runs, cold));
      phase3Memos memo;
      {
        sceneSpec s;
        s.grid = grid;
        mapDoors d = crowd(n, grid);
        (void)layDoors3Layout(d, s, inputs(), memo);
      }
      report(tag + " phase 3 memo hit", timed(n == 60 ? 100 : 5, [&] {
               sceneSpec s;
               s.grid = grid;
               mapDoors d = crowd(n, grid);
               (void)layDoors3Layout(d, s, inputs(), memo);
             }));
    }
    sceneSpec s;
    s.grid = true;
    s.kind = kKindConnecting;
    phase3Memos memo;
    mapDoors d = crowd(n, true);
    (void)layDoors3Layout(d, s, inputs(), memo);
    s.main = sceneDoor{d.beads[2].iso, d.beads[2].name, d.beads[2].p};
    // Connecting at 2.45 s: the end label is in transition, so its name and codes are painted live.
    d.beads[2].lane = true, d.beads[2].label = {d.beads[2].p.X - 20, d.beads[2].p.Y + 18, 40, 10};
    numir::base::ManualClock clock;
    report(std::to_string(n) + " grid live frame", timed(runs * 20, [&] {
             numir::windowsui::RecordingCanvas c;
             paintGridTop(c, s, d, 2.45, clock.Monotonic(), measure, inputs().hasFlag);
           }));
  }
}
