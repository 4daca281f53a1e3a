// Starts the desktop app itself over its real window and walks its home scene through fixed
// instants of its own clock: connecting at 0.1, 1.2 and 2.4 s; connected after the hand-over
// from the connecting pass at 1.15 s (f0 about 0.5) at 0.2, 0.45, 0.9, 1.7 and 6 s; off 0.2 s
// after connected. A stand-in service on a private named pipe gives each status.
//   sceneshot THEME ACKDIR [--gdi]
// The app's clock runs with the system's until the walk starts; from then on it stands still
// except when set by hand, so the scene clock reads exactly the instant asked for. At each
// instant the program prints "frame NAME" once the window has been painted by the animation's
// own frames (through their moving rectangles only, except for the first instant of a scene;
// off has no frames),
// then "full NAME" after a whole-window paint; after each line it waits for ACKDIR\ack-N
// (N counting from 1) that the caller writes once it has photographed the window.
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cmd/numir-app/core/app.h"
#include "cmd/numir-app/core/shell_windows.h"
#include "cmd/numir-app/map/level.h"
#include "internal/base/format.h"
#include "internal/base/os.h"
#include "internal/windowsipc/pipe.h"
#include "internal/windowsui/native.h"
#include "internal/windowsui/startup.h"

using namespace numir;
using namespace numir::app;

namespace {

using namespace std::chrono_literals;

// The system's clocks until the first hand setting; then the monotonic clock stands at what
// was set. Settings only move it on.
class HandClock : public base::Clock {
 public:
  base::Time Now() override { return base::SystemClock().Now(); }
  base::MonoTime Monotonic() override {
    int64_t at = held_ns_.load();
    return at != 0 ? base::MonoTime{at} : base::SystemClock().Monotonic();
  }
  // Stops the clock where it is and returns that reading.
  base::MonoTime hold() {
    base::MonoTime now = base::SystemClock().Monotonic();
    held_ns_ = now.ns;
    return now;
  }
  void set(base::MonoTime t) {
    if (t.ns > held_ns_.load()) held_ns_ = t.ns;
  }

 private:
  std::atomic<int64_t> held_ns_{0};
};

struct StandIn {
  std::mutex mu;
  windowsipc::Status st;

  windowsipc::Response answer(const windowsipc::Request&) {
    std::lock_guard lock(mu);
    windowsipc::Response r;
    r.v = 1;
    r.ok = true;
    r.status = st;
    return r;
  }
  void set(const std::string& kind) {
    std::lock_guard lock(mu);
    st.phase = kind == "connected" ? "connected" : kind == "connecting" ? "connecting" : "disconnected";
    st.protected_ = kind == "connected";
    st.desiredOn = kind != "off";
    if (kind == "connected") st.servers->live = windowsipc::ServerPlace{"de", 1};
    else st.servers->live.reset();
  }
};

windowsipc::Status baseStatus() {
  windowsipc::Status st;
  st.phase = "disconnected";
  st.servers.emplace();
  for (const char* c : {"de", "nl", "fi", "us"}) st.servers->locations.push_back({std::string(c) + "-1", c, 1, true});
  st.servers->selected = "de-1";
  return st;
}

class SceneShell : public WindowsShell {
 public:
  SceneShell(std::string roaming, std::string ack, App*& app, StandIn& service, HandClock& clock)
      : roaming_(std::move(roaming)), ack_(std::move(ack)), app_(app), service_(service), clock_(clock) {}
  ~SceneShell() override {
    if (helper_.joinable()) helper_.join();
  }
  std::string roamingFolder() override { return roaming_; }
  bool takeInstanceLock(std::string_view) override { return true; }
  bool reduceMotion() override { return false; }
  bool systemIsRussian() override { return false; }
  base::Status createWindow(const windowSpec& spec) override {
    base::Status st = WindowsShell::createWindow(spec);
    if (!st || !window()) return st;
    auto inner = window()->OnFrame;
    window()->OnFrame = [this, inner] {
      ++frames_;
      if (inner) inner();
    };
    return st;
  }
  base::Status run() override {
    helper_ = std::thread([this] { walk(); });
    return WindowsShell::run();
  }

 private:
  HWND hwnd() { return static_cast<HWND>(windowHandle()); }
  // Runs fn on the window thread and waits for it.
  bool onWindow(std::function<void()> fn) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    if (!window()) return false;
    window()->Post([fn = std::move(fn), done] {
      fn();
      *done = true;
    });
    for (int i = 0; i < 3000 && !*done; ++i) std::this_thread::sleep_for(10ms);
    return *done;
  }
  // Waits until the animation has taken n more frames and their paints have landed.
  bool frames(int n) {
    int from = frames_.load();
    for (int i = 0; i < 1000 && frames_.load() < from + n; ++i) std::this_thread::sleep_for(10ms);
    onWindow([this] { UpdateWindow(hwnd()); });
    std::this_thread::sleep_for(150ms);
    return frames_.load() >= from + n;
  }
  // Prints the line and waits for the caller's photograph.
  void shot(const char* what, const std::string& name) {
    std::printf("%s %s\n", what, name.c_str());
    std::fflush(stdout);
    std::string ack = ack_ + "\\ack-" + std::to_string(++acks_);
    for (int i = 0; i < 6000; ++i) {
      if (GetFileAttributesA(ack.c_str()) != INVALID_FILE_ATTRIBUTES) return;
      std::this_thread::sleep_for(10ms);
    }
  }
  // The scene's kind and when its clock started, read on the window thread.
  std::pair<int, base::MonoTime> scene() {
    std::pair<int, base::MonoTime> r{-1, {}};
    onWindow([&] {
      if (scenePtr s = app_->homeScene()) r = {int(s->kind), app_->anim().animStart()};
    });
    return r;
  }
  // Hands the service a new status and waits for the scene of that kind.
  bool become(const std::string& kind, bKind want) {
    service_.set(kind);
    onWindow([this] {
      if (app_->poller()) app_->poller()->Wake();
    });
    for (int i = 0; i < 500; ++i) {
      if (scene().first == int(want)) return true;
      std::this_thread::sleep_for(10ms);
    }
    std::printf("error the scene did not become %s\n", kind.c_str());
    return false;
  }
  // moves: whether the app animates the scene at that instant. Where it does not, what the
  // window shows is the last paint, which must still match a whole paint.
  void at(base::MonoTime start, double t, const std::string& name, bool first, bool moves = true) {
    clock_.set(start + base::Duration(static_cast<int64_t>(t * 1e9)));
    if (!moves) {
      std::this_thread::sleep_for(300ms);
      onWindow([this] { UpdateWindow(hwnd()); });
      bool animating = true;
      onWindow([&] { animating = app_->anim().animating(); });
      if (animating) std::printf("error the scene moves at %s\n", name.c_str());
    } else if (!frames(first ? 3 : 2)) {
      std::printf("error no frames at %s\n", name.c_str());
    }
    onWindow([this] { std::printf("clock %.3f animating %d\n", app_->anim().sceneClock(), int(app_->anim().animating())); });
    shot("frame", name);
    onWindow([this] {
      InvalidateRect(hwnd(), nullptr, FALSE);
      UpdateWindow(hwnd());
    });
    std::this_thread::sleep_for(150ms);
    shot("full", name);
  }
  void walk() {
    std::this_thread::sleep_for(1500ms);
    onWindow([this] {
      windowsui::Rect r = windowsui::ClientRectOnScreen(*window());
      std::printf("client %d %d %d %d\n", r.X, r.Y, r.W, r.H);
      std::printf("branch %s\n", windowsui::LastRenderUsedD2D(*window()) ? "d2d" : "gdi");
      std::fflush(stdout);
    });
    clock_.hold();
    bool ok = become("connecting", kKindConnecting);
    base::MonoTime go = scene().second;
    for (double t : {0.1, 1.2, 2.4}) {
      if (!ok) break;
      at(go, t, base::Sprintf("connecting-%.1f", t), t == 0.1);
    }
    // The next pass at 1.15 s: the head about half way.
    if (ok) {
      clock_.set(go + base::Duration(3'750'000'000));
      frames(2);
      ok = become("connected", kKindConnected);
    }
    base::MonoTime on = scene().second;
    onWindow([this] {
      if (scenePtr s = app_->homeScene()) std::printf("handover f0 %.2f hasF0 %d\n", s->f0, int(s->hasF0));
    });
    for (double t : {0.2, 0.45, 0.9, 1.7, 6.0}) {
      if (!ok) break;
      at(on, t, base::Sprintf("connected-%g", t), t == 0.2);
    }
    if (ok) ok = become("off", kKindOff);
    // Off's first 0.4 s fade the connected picture out: it is still moving at 0.2 s.
    if (ok) at(scene().second, 0.2, "off-0.2", true);
    std::printf("done\n");
    std::fflush(stdout);
    onWindow([this] { destroyWindow(); });
  }

  std::string roaming_, ack_;
  App*& app_;
  StandIn& service_;
  HandClock& clock_;
  std::atomic<int> frames_{0};
  int acks_ = 0;
  std::thread helper_;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() < 2) {
    std::printf("usage: sceneshot THEME ACKDIR [--gdi]\n");
    return 2;
  }
  if (args.size() > 2 && args[2] == "--gdi") windowsui::DisableDirect2D();
  windowsui::Startup();
  auto dir = base::MkdirTemp("", "numir-sceneshot-*");
  if (!dir) {
    std::printf("sceneshot: %s\n", dir.error().message().c_str());
    return 1;
  }
  prefs p;
  p.theme = args[0];
  p.lang = "en";
  p.first_run_seen = true;
  p.tray_hint = true;
  p.win_x = 300, p.win_y = 150, p.win_w = 960, p.win_h = 640;
  if (!writePrefs(prefsPath(*dir), p)) {
    std::printf("sceneshot: the settings file could not be written\n");
    return 1;
  }
  StandIn service;
  service.st = baseStatus();
  windowsipc::ServerOptions so;
  so.address = base::Sprintf("\\\\.\\pipe\\numir-sceneshot-%d", static_cast<int64_t>(GetCurrentProcessId()));
  auto server = windowsipc::Serve(
      [&](const windowsipc::Request& req, const windowsipc::Role&) { return service.answer(req); }, nullptr,
      std::string(windowsipc::kPipeSDDL), so);
  if (!server) {
    std::printf("sceneshot: the stand-in service: %s\n", server.error().message().c_str());
    return 1;
  }
  int code = 0;
  {
    App* bound = nullptr;
    HandClock clock;
    SceneShell shell(*dir, args[1], bound, service, clock);
    mapMemo memo;
    App app(shell, clock, [&](const base::Context& ctx, const windowsipc::Request& req) {
      windowsipc::ClientOptions o;
      o.address = so.address;
      return windowsipc::CallReq(ctx, req, o);
    });
    bound = &app;
    shell.bind(app);
    app.setUpdater(updaterHooks{});
    wireProgram(app, memo, clock);
    app.setAnimPorts(shell.windowPorts());
    code = app.start({"numir_sceneshot.exe"});
  }
  (*server)->Close();
  (void)base::RemoveAll(*dir);
  return code;
}
