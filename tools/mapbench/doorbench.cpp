// Median and 95th percentile of the door layer's stages on statuses of 60 and 600 locations
// (60 and 237 doors: the map knows that many countries; 60 also at the region level of the
// grid) and of 600 countries (600 doors, those the map does not know on the shelf): phase 1 cold and from its memo, the named layout, the
// key, the areas, the doors painted into a display list, and the scene's door layer painted
// without the layer cache and through it (a frame with the layer already cached: the recording
// model of Direct2D's resources), beside the 4 ms goal of a layout.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "cmd/numir-app/map/layer.h"
#include "internal/winart/winart.h"
#include "internal/windowsui/canvas.h"
#include "internal/windowsui/recording.h"
#include "internal/windowsui/resources.h"

using namespace numir::app;

namespace {

double measure(std::string_view s, const numir::windowsui::TextStyle& st) {
  double n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n * st.Size * 0.55;
}

// All the map's codes, then two-letter codes it does not know, up to n countries.
std::vector<std::string> countryCodes(int n) {
  std::vector<std::string> out;
  for (const auto& c : numir::winart::CodeList())
    if (!c.empty()) out.push_back({char(std::tolower(c[0])), char(std::tolower(c[1]))});
  for (char a = 'a'; a <= 'z' && int(out.size()) < n; a++)
    for (char b = 'a'; b <= 'z' && int(out.size()) < n; b++) {
      std::string c{a, b};
      if (std::find(out.begin(), out.end(), c) == out.end()) out.push_back(c);
    }
  out.resize(std::min(out.size(), size_t(n)));
  return out;
}

doorIn inputFor(int locations, bool distinct, bool region) {
  doorIn in;
  in.kind = kKindOff;
  in.europe = region;
  in.step = region ? 2 : 0;
  in.W = 960, in.H = 640;
  in.v.l = "en";
  in.v.reachable = true;
  in.v.st.servers.emplace();
  const auto codes = distinct ? countryCodes(locations) : numir::winart::CodeList();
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
  std::printf("%-48s p50 %9.3f ms  p95 %9.3f ms  (goal 4 ms)\n", what.c_str(), med, p95);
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

int main(int argc, char** argv) {
  // doorbench [N...]: the cases of N locations only (all of them without arguments).
  std::vector<int> only;
  for (int i = 1; i < argc; i++) only.push_back(std::atoi(argv[i]));
  doorHost host;
  host.measure = measure;
  numir::base::Clock& clock = numir::base::SystemClock();
  doorLayers layers(host, clock);
  struct Case {
    int n;
    bool distinct;
    int runs;
    bool region = false;
  } cases[] = {{60, false, 40}, {60, false, 40, true}, {600, false, 8}, {600, true, 5}};
  for (const auto& [n, distinct, runs, region] : cases) {
    if (!only.empty() && std::find(only.begin(), only.end(), n) == only.end()) continue;
    doorIn in = inputFor(n, distinct, region);
    std::string name = std::to_string(n) + (distinct ? " countries" : " locations") + (region ? ", region" : "");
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
    sceneSpec scene = base;
    scene.layer = ld;
    report(name + " paintDoorLayer, no cache", timed(runs, [&] {
             numir::windowsui::RecordingCanvas c;
             c.Reset(1);
             paintDoorLayer(c, scene);
           }));
    {
      numir::windowsui::RecordingResources res;
      numir::windowsui::D2dCaches caches{res};
      numir::windowsui::RecordingCanvas c;
      auto frame = [&] {
        c.Reset(1);
        caches.beginPaint();
        c.BeginD2DWith(&caches, 0, 0);
        paintDoorLayer(c, scene);
        c.Clear();
        res.calls.clear();
      };
      frame();  // the first frame paints the layer into its picture
      report(name + " paintDoorLayer, cached", timed(std::max(runs, 40), frame));
    }
    std::printf("  (%zu doors)\n", ld->beads.size());
  }
}
