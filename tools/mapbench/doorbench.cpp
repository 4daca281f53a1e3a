// Median and 95th percentile of the door layer's stages on statuses of 60 and 600 locations:
// phase 1 cold and from its memo, the named layout, the key, the areas and the uncached paint
// into a display list, beside the 4 ms goal of a layout.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "cmd/numir-app/b_doors_layer.h"
#include "internal/windowsui/canvas.h"
#include "internal/winart/winart.h"

using namespace numir::app;

namespace {

double measure(std::string_view s, const numir::windowsui::TextStyle& st) {
  double n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n * st.Size * 0.55;
}

doorIn inputFor(int locations) {
  doorIn in;
  in.kind = kKindOff;
  in.W = 960, in.H = 640;
  in.v.l = "en";
  in.v.reachable = true;
  in.v.st.servers.emplace();
  const auto& codes = numir::winart::CodeList();
  for (int i = 0; i < locations; i++) {
    const std::string& c = codes[size_t(i) % codes.size()];
    in.v.st.servers->locations.push_back({c + "-" + std::to_string(i), c, 1, true});
  }
  in.g = homeGeoFor(960, 640, false);
  in.measure = measure;
  in.keep = doorColumn({{56, 120, 300, 40}, {56, 230, 300, 56}}, {56, 400, 120, 32});
  return in;
}

void report(const std::string& what, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  double med = ms[ms.size() / 2], p95 = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
  std::printf("%-36s median %9.3f ms  p95 %9.3f ms  (goal 4 ms)\n", what.c_str(), med, p95);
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

int main() {
  doorHost host;
  host.measure = measure;
  numir::base::Clock& clock = numir::base::SystemClock();
  doorLayers layers(host, clock);
  for (int n : {60, 600}) {
    int runs = n == 60 ? 40 : 8;
    doorIn in = inputFor(n);
    std::string name = std::to_string(n) + " locations";
    sceneSpec base;
    base.o = {189, 400};
    base.view = {10, 50, 5};
    doorsPtr d;
    report(name + " phase 1 cold", timed(runs, [&] {
             sceneSpec s = base;
             d = layDoors1Now(in, s);
           }));
    step1Memo memo;
    {
      sceneSpec s = base;
      layDoors1(memo, in, s, false);
    }
    report(name + " phase 1 memo hit", timed(runs, [&] {
             sceneSpec s = base;
             layDoors1(memo, in, s, false);
           }));
    namedIn ni;
    ni.bounds = {8, 60, 944, 504};
    ni.measure = measure;
    mapDoors laid;
    report(name + " named layout", timed(runs, [&] {
             laid = *d;
             layDoorsNamed(laid, ni);
           }));
    auto ld = std::make_shared<mapDoors>(laid);
    report(name + " layerFor", timed(runs, [&] { layerFor(*ld, 960, 640, "en", base.view); }));
    report(name + " doorAreas", timed(runs, [&] { layers.doorAreas(ld, kKindOff, 960, 640, in.v); }));
    report(name + " paint, not cached", timed(runs, [&] {
             numir::windowsui::RecordingCanvas c;
             drawDoorsEx(c, *ld, "");
           }));
    std::printf("  (%zu doors)\n", ld->beads.size());
  }
}
