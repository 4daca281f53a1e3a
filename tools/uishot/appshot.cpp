// Starts the desktop app itself over its real window with a fixed status for one home kind
// ("off", "connected", "connecting", "held", "noservice", "update"), in a theme, a language
// and a window size (WxH, 960x640 unless given; a last "--gdi" paints without Direct2D), prints the client rectangle once the page has painted, and waits to be
// photographed (it closes itself after a while in case nobody ends it). Motion is reduced
// so that the picture holds still. "--frames" instead counts the frames of the connected
// home while it moves, shown and then minimised, and prints them; "--breath" moves the app's
// clock on at its UI ticks (once a second with a session), 2 s a tick so that no gap
// restarts the count, to 40 s after the first frame (at rest) and then to 56 s, and counts
// the frames of 1.5 s at rest and of the 8 s that hold the first breath (58.6 s to 61 s).
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "cmd/numir-app/core/app.h"
#include "cmd/numir-app/core/shell_windows.h"
#include "cmd/numir-app/map/level.h"
#include "internal/base/os.h"
#include "internal/windowsui/native.h"
#include "internal/windowsui/startup.h"

using namespace numir;
using namespace numir::app;

namespace {

// The system's clocks moved on by a shift that only grows.
class ShiftedClock : public base::Clock {
 public:
  base::Time Now() override { return base::SystemClock().Now().Add(shift()); }
  base::MonoTime Monotonic() override { return base::SystemClock().Monotonic() + shift(); }
  base::Duration shift() const { return base::Duration(shift_ns_.load()); }
  void add(base::Duration d) { shift_ns_ += d.ns; }

 private:
  std::atomic<int64_t> shift_ns_{0};
};

windowsipc::Status statusFor(const std::string& kind) {
  windowsipc::Status st;
  st.servers.emplace();
  for (const char* c : {"de", "nl", "fi", "us"}) st.servers->locations.push_back({std::string(c) + "-1", c, 1, true});
  if (kind == "connected") {
    st.phase = "connected";
    st.protected_ = true;
    st.desiredOn = true;
    st.servers->live = windowsipc::ServerPlace{"de", 1};
  } else if (kind == "connecting") {
    st.phase = "connecting";
    st.desiredOn = true;
  } else if (kind == "held") {
    st.phase = "recovering";
    st.protected_ = true;
    st.desiredOn = true;
  } else {
    st.phase = "disconnected";
  }
  return st;
}

// The real shell with a settings folder of its own and no session lock; it reports the
// painted window from a helper thread and ends the loop after a while.
class ShotShell : public WindowsShell {
 public:
  enum class mode { shot, frames, breath };
  ShotShell(std::string roaming, mode m, ShiftedClock& clock) : roaming_(std::move(roaming)), mode_(m), clock_(clock) {}
  ~ShotShell() override {
    if (helper_.joinable()) helper_.join();
  }
  std::string roamingFolder() override { return roaming_; }
  bool takeInstanceLock(std::string_view) override { return true; }
  bool reduceMotion() override { return mode_ == mode::shot; }
  bool systemIsRussian() override { return false; }
  base::Status createWindow(const windowSpec& spec) override {
    base::Status st = WindowsShell::createWindow(spec);
    if (!st || !window()) return st;
    auto inner = window()->OnFrame;
    window()->OnFrame = [this, inner] {
      // The scene's motion starts with its first frame.
      if (frames_++ == 0) start_ns_ = clock_.Monotonic().ns;
      if (inner) inner();
    };
    auto tick = window()->OnTick;
    window()->OnTick = [this, tick] {
      base::Duration left = base::Duration(target_ns_.load()) - sinceStart();
      if (left > base::Duration(0)) clock_.add(std::min(left, 2 * base::Second));
      if (tick) tick();
    };
    return st;
  }
  base::Status run() override {
    helper_ = std::thread([this] { report(); });
    return WindowsShell::run();
  }

 private:
  base::Duration sinceStart() {
    int64_t at = start_ns_.load();
    return at == 0 ? base::Duration(0) : clock_.Monotonic() - base::MonoTime{at};
  }
  void onWindow(std::function<void()> fn) {
    if (window()) window()->Post(std::move(fn));
  }
  void report() {
    using namespace std::chrono_literals;
    std::this_thread::sleep_for(1500ms);
    std::atomic<bool> printed{false};
    onWindow([this, &printed] {
      windowsui::Rect r = windowsui::ClientRectOnScreen(*window());
      std::printf("client %d %d %d %d\n", r.X, r.Y, r.W, r.H);
      std::printf("branch %s\n", windowsui::LastRenderUsedD2D(*window()) ? "d2d" : "gdi");
      std::fflush(stdout);
      printed = true;
    });
    for (int i = 0; i < 1000 && !printed; ++i) std::this_thread::sleep_for(10ms);
    if (mode_ == mode::breath) {
      // At rest from 31 s after the arrival; the first breath from 58.6 s to 61 s.
      // The app's time since the first frame, moved on to t.
      auto to = [&](base::Duration t) {
        target_ns_ = t.ns;
        for (int i = 0; i < 6000 && sinceStart() < t; ++i) std::this_thread::sleep_for(10ms);
      };
      to(40 * base::Second);
      int a = frames_.load();
      std::this_thread::sleep_for(1500ms);
      int rest = frames_.load() - a;
      to(56 * base::Second);
      int b = frames_.load();
      std::this_thread::sleep_for(8000ms);
      int breath = frames_.load() - b;
      std::printf("breath rest %d breath %d\n", rest, breath);
      std::fflush(stdout);
    } else if (mode_ == mode::frames) {
      int a = frames_.load();
      std::this_thread::sleep_for(1000ms);
      int shown = frames_.load() - a;
      onWindow([this] { ShowWindow(static_cast<HWND>(windowHandle()), SW_MINIMIZE); });
      std::this_thread::sleep_for(500ms);
      int b = frames_.load();
      std::this_thread::sleep_for(1000ms);
      int minimised = frames_.load() - b;
      std::printf("frames shown %d minimised %d\n", shown, minimised);
      std::fflush(stdout);
    } else {
      std::this_thread::sleep_for(30s);
    }
    onWindow([this] { destroyWindow(); });
  }

  std::string roaming_;
  mode mode_;
  ShiftedClock& clock_;
  std::atomic<int> frames_{0};
  std::atomic<int64_t> target_ns_{0};
  std::atomic<int64_t> start_ns_{0};
  std::thread helper_;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  ShotShell::mode m = ShotShell::mode::shot;
  if (!args.empty() && args[0] == "--frames") m = ShotShell::mode::frames;
  if (!args.empty() && args[0] == "--breath") m = ShotShell::mode::breath;
  std::string kind = m != ShotShell::mode::shot ? "connected" : args.size() > 0 ? args[0] : "off";
  std::string theme = args.size() > 1 ? args[1] : "light", lang = args.size() > 2 ? args[2] : "en";
  int width = 960, height = 640;
  if (args.size() > 3 && std::sscanf(args[3].c_str(), "%dx%d", &width, &height) != 2) {
    std::printf("appshot: the size %s is not WxH\n", args[3].c_str());
    return 1;
  }
  if (m == ShotShell::mode::shot && args.size() > 4 && args[4] == "--gdi") windowsui::DisableDirect2D();
  windowsui::Startup();
  auto dir = base::MkdirTemp("", "numir-appshot-*");
  if (!dir) {
    std::printf("appshot: %s\n", dir.error().message().c_str());
    return 1;
  }
  // A settings file: no first-run intro, the theme and language, a fixed place.
  prefs p;
  p.theme = theme;
  p.lang = lang;
  p.first_run_seen = true;
  p.tray_hint = true;
  // Clear of the top-left corner, where Wine shows its own tray window without a desktop tray.
  p.win_x = 300, p.win_y = 150, p.win_w = width, p.win_h = height;
  if (!writePrefs(prefsPath(*dir), p)) {
    std::printf("appshot: the settings file could not be written\n");
    return 1;
  }
  int code = 0;
  {
    ShiftedClock clock;
    ShotShell shell(*dir, m, clock);
    mapMemo memo;
    windowsipc::Status st = statusFor(kind);
    // A session clock ticks the connected home every second.
    if (m == ShotShell::mode::breath) st.sessionStartUnixMs = clock.Now().UnixMilli();
    App app(shell, clock,
            [kind, st](const base::Context&, const windowsipc::Request&) -> base::Result<windowsipc::Response> {
              if (kind == "noservice") return base::Fail(base::NewError("appshot: no service here"));
              windowsipc::Response r;
              r.v = 1;
              r.ok = true;
              r.status = st;
              return r;
            });
    shell.bind(app);
    updaterHooks u;
    if (kind == "update") {
      u.phase = [] { return std::string("must"); };
      u.snapshot = [] {
        updater::snap s;
        s.phase = "must";
        s.manifest.Version = "2.1.0";
        s.manifest.Build = 20100;
        s.manifest.MinSupportedBuild = 20100;
        s.manifest.Size = 48 << 20;
        s.manifest.Notes = {{"en", "A faster start"}, {"ru", "Быстрый запуск"}};
        return s;
      };
    }
    app.setUpdater(u);
    wireProgram(app, memo, clock);
    app.setAnimPorts(shell.windowPorts());
    code = app.start({"numir_appshot.exe"});
  }
  (void)base::RemoveAll(*dir);
  return code;
}
