// Median and 95th percentile of a connected home scene's frame with 60 doors, both comet
// threads and the breath live: a whole paint and a paint through the frame's moving rectangles,
// on the recording canvas in Direct2D mode with its layer cache, beside the 16.7 ms frame of
// 60 Hz; then the wake-ups per second of the real app's pacer over 10 s after the connected
// plan ends (goal 0) and while only the hump runs.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cmd/numir-app/core/app.h"
#include "cmd/numir-app/core/prefs.h"
#include "cmd/numir-app/core/shell_testing.h"
#include "cmd/numir-app/map/layer.h"
#include "cmd/numir-app/map/level.h"
#include "cmd/numir-app/motion/calm_app.h"
#include "cmd/numir-app/scene/painter.h"
#include "internal/base/os.h"
#include "internal/winart/winart.h"
#include "internal/windowsui/recording.h"
#include "internal/windowsui/resources.h"

using namespace numir::app;
namespace base = numir::base;
namespace ui = numir::windowsui;

namespace {

double measure(std::string_view s, const ui::TextStyle& st) {
  double n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n * st.Size * 0.55;
}

void report(const std::string& what, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  double med = ms[ms.size() / 2], p95 = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
  std::printf("%-44s median %8.3f ms  p95 %8.3f ms  (frame 16.7 ms)\n", what.c_str(), med, p95);
}

// A connected scene over a laid-out door layer of 60 locations, as the home page builds it.
scenePtr connectedScene(doorsPtr& layer) {
  doorIn in;
  in.kind = kKindConnected;
  in.W = 960, in.H = 640;
  in.v.l = "en";
  in.v.reachable = true;
  in.v.st.phase = "connected";
  in.v.st.servers.emplace();
  const auto& codes = numir::winart::CodeList();
  for (int i = 0; i < 60; i++) {
    const std::string& c = codes[size_t(i) % codes.size()];
    in.v.st.servers->locations.push_back({c + "-" + std::to_string(i), c, 1, true});
  }
  in.v.st.servers->live = numir::windowsipc::ServerPlace{"de", 1};
  in.g = homeGeoFor(960, 640, false);
  in.measure = measure;
  in.keep = doorColumn({{56, 120, 300, 40}, {56, 230, 300, 56}}, {56, 400, 120, 32});
  auto s = std::make_shared<sceneSpec>();
  s->kind = kKindConnected;
  s->W = 960, s->H = 640;
  s->S = in.g.S, s->MX = in.g.MX, s->MY = in.g.MY;
  s->o = {189, 400};
  s->view = {10, 50, 5};
  s->nameW = [](std::string_view t) { return measure(t, labelStyle()); };
  s->chipW = [](std::string_view t) { return measure(t, mapChipStyle()); };
  s->keepFn = [] { return std::vector<RectF>{{44, 108, 324, 64}, {44, 218, 324, 80}}; };
  layer = layDoors1Now(in, *s);
  auto port = std::make_shared<doorLayerPort>();
  if (layer) {
    for (const auto& b : layer->beads) {
      sceneBead sb;
      sb.p = b.p, sb.label = b.label, sb.codeR = b.codeR, sb.end = b.end;
      port->beads.push_back(sb);
      if (b.iso == "de") s->main = sceneDoor{"de", "Germany", b.p};
    }
    port->end = layer->end;
    auto painted = std::make_shared<sceneSpec>();
    painted->layer = layer;
    port->paintDoorLayer = [painted](Canvas& c) { paintDoorLayer(c, *painted); };
  }
  if (!s->main) s->main = sceneDoor{"de", "Germany", {635, 283}};
  s->doorsOn = port;
  s->calm = std::make_shared<calmState>(newCalm(planFor(false, false, false)));
  return s;
}

struct d2d {
  ui::RecordingResources res;
  ui::D2dCaches caches{res};
  ui::RecordingCanvas c;
  void begin() {
    c.Reset(1);
    caches.beginPaint();
    c.BeginD2DWith(&caches, 0, 0);
    c.Clear();
  }
};

void frameTimes() {
  doorsPtr layer;
  scenePtr s = connectedScene(layer);
  // An instant with both threads on, the breath started half a second before.
  double at = -1;
  for (double t = 2; t < 28 && at < 0; t += 1.0 / 60) {
    calmMoment m = calmAt(*s, t);
    if (m.comets[0].on && m.comets[1].on && m.comets[0].strength > 0 && m.comets[1].strength > 0) at = t;
  }
  if (at < 0) {
    std::printf("no instant with both comet threads on\n");
    return;
  }
  s->calm->breath = at - 0.5 - drawOnDelay(*s);
  std::printf("connected, 60 doors (%d laid), t %.3f s, breath gain %.3f\n", layer ? int(layer->beads.size()) : 0, at,
              breath(*s, at).glowGain);
  d2d d;
  // The layers are made once; the frames blit them.
  d.begin();
  paintGround(*s, d.c, {0, 0, s->W, s->H}, at);
  paintLive(*s, d.c, at);
  std::vector<double> whole, part;
  size_t whole_lines = 0, part_lines = 0;
  std::vector<Rect> moving;
  for (int i = 0; i < 300; i++) {
    double t = at + (i % 20) / 600.0;
    d.begin();
    auto t0 = std::chrono::steady_clock::now();
    paintGround(*s, d.c, {0, 0, s->W, s->H}, t);
    paintLive(*s, d.c, t);
    whole.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    whole_lines = d.c.Calls().size();
    d.begin();
    t0 = std::chrono::steady_clock::now();
    moving.clear();
    movingRectsInto(*s, moving, t);
    if (!moving.empty()) {
      Rect r = moving[0];
      for (const auto& m : moving) r = r.Union(m);
      s->clip = r;
    }
    paintGround(*s, d.c, {0, 0, s->W, s->H}, t);
    paintLive(*s, d.c, t);
    s->clip.reset();
    part.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    part_lines = d.c.Calls().size();
  }
  report("whole paint (" + std::to_string(whole_lines) + " calls)", whole);
  Rect u = moving.empty() ? Rect{} : moving[0];
  for (const auto& m : moving) u = u.Union(m);
  report("moving-rectangle paint (" + std::to_string(part_lines) + " calls)", part);
  std::printf("  last frame's moving rectangles: %d, union %dx%d at %d,%d\n", int(moving.size()), u.W, u.H, u.X, u.Y);
}

// A 10 MHz counter on the manual clock and a 60 Hz compositor; each armed frame is a wake-up.
struct clockPace : paceSystem {
  explicit clockPace(base::Clock& c) : clock(c) {}
  base::Clock& clock;
  long armed = 0;
  double qpf() override { return 1e7; }
  int64_t counter() override { return clock.Monotonic().ns / 100; }
  dwmTiming dwmClock() override { return {counter(), 1, true, 60}; }
  uint64_t processCycles() override { return 0; }
  // The armed wake-up's time; none when cancelled.
  std::optional<base::MonoTime> due;
  void frameAt(base::Duration d) override {
    ++armed;
    due = clock.Monotonic() + d;
  }
  void cancelFrameAt() override { due.reset(); }
  // The fallback: a periodic timer, each tick a wake-up.
  int timer_ms = 0;
  void setFrameTimer(int ms) override {
    timer_ms = ms;
    due = clock.Monotonic() + ms * base::Millisecond;
  }
  void killFrameTimer() override {
    timer_ms = 0;
    due.reset();
  }
  void timerResolution(bool) override {}
  int64_t wallMs() override { return 0; }
};

void wakeUps() {
  auto dir = base::MkdirTemp("", "numir-scenebench-*");
  if (!dir) return;
  base::ManualClock clock;
  shell_testing::Session session;
  shell_testing::RecordingShell shell(session, *dir);
  shell.place = placed{100, 100, 960, 640, false};
  (void)writePrefs(prefsPath(*dir), prefs{});
  numir::windowsipc::Status st;
  st.phase = "connected";
  st.servers.emplace();
  st.servers->locations.push_back({"de-1", "de", 1, true});
  st.servers->live = numir::windowsipc::ServerPlace{"de", 1};
  {
    mapMemo memo;
    App app(shell, clock, [&st](const base::Context&, const numir::windowsipc::Request&) {
      numir::windowsipc::Response r;
      r.v = 1;
      r.ok = true;
      r.status = st;
      return base::Result<numir::windowsipc::Response>(r);
    });
    wireProgram(app, memo, clock);
    clockPace pace(clock);
    app.setPaceSystem(pace);
    (void)app.start({"numir-app.exe"});
    app.onShowState();
    base::MonoTime t0 = clock.Monotonic();
    long steps = 0;
    auto now = [&] { return (clock.Monotonic() - t0).Seconds(); };
    // Wake-ups between two instants, with the times the hump alone ran.
    // Wake-ups between two instants; with hump_s, only those of steps in which the hump alone
    // runs, and their time.
    auto run = [&](double to, double* hump_s) {
      long n = 0;
      while (now() + 1e-9 < to) {
        long before = pace.armed;
        bool hump = app.anim().humpRun();
        // Steps of 1/240 s: a frame when its armed wake-up is due, a UI tick every 0.5 s.
        clock.Advance(base::Second / 240);
        if (app.power().pc() && pace.due && clock.Monotonic() >= *pace.due) {
          if (pace.timer_ms > 0) {
            ++pace.armed;
            pace.due = *pace.due + pace.timer_ms * base::Millisecond;
          } else {
            pace.due.reset();
          }
          app.frame();
        }
        if (++steps % 120 == 0) app.tick();
        if (!hump_s || hump) n += pace.armed - before;
        if (hump_s && hump) *hump_s += 1.0 / 240;
      }
      return n;
    };
    long first = run(20, nullptr);
    std::printf("%-44s %6.1f per s\n", "wake-ups over the first 20 s (comets)", double(first) / 20);
    // The hump alone: from the plan's last comet to rest.
    double hump = 0;
    long w = run(33, &hump);
    std::printf("%-44s %6.1f per s over %.2f s of hump alone\n", "wake-ups while only the hump runs",
                hump > 0 ? double(w) / hump : 0.0, hump);
    long rest = run(43, nullptr);
    std::printf("%-44s %6.1f per s (goal 0)\n", "wake-ups over 10 s after the plan ends", double(rest) / 10);
  }
  (void)base::RemoveAll(*dir);
}

}  // namespace

int main() {
  frameTimes();
  wakeUps();
  return 0;
}
