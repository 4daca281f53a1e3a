// Starts the desktop app itself over its real window, off, with a scripted service on a named
// pipe of its own, and presses the power button twice: once with the mouse, through SendInput
// at the button's place on the screen (falling back to posted mouse messages when no request
// arrives), and once with Enter on the focused button (SendInput, falling back to a posted
// key). The service answers "connect" by going to "connecting"; before the second press it is
// put back to off and the page is awaited in the off kind again. For each press it prints
//   press mouse|enter VIA          sendinput, posted or none
//   received OP REASON             every request other than "status" since the press
//   rebuilt yes|no BUTTON          whether the power button is a new area, and its name
//   focus NAME                     the focused area once the page was rebuilt
// and closes itself when done. Motion is reduced so that nothing moves under the pointer.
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

// The scripted service: off until asked to connect, then connecting; every request other
// than "status" noted.
struct Scripted {
  std::mutex mu;
  windowsipc::Status st;
  std::vector<std::string> seen;

  Scripted() { setOff(); }
  void setOff() {
    std::lock_guard lock(mu);
    st = {};
    st.phase = "disconnected";
    st.servers.emplace();
    for (const char* c : {"de", "nl", "fi", "us"}) st.servers->locations.push_back({std::string(c) + "-1", c, 1, true});
  }
  windowsipc::Response answer(const windowsipc::Request& req) {
    std::lock_guard lock(mu);
    if (req.op != "status") seen.push_back(req.op + " " + req.reason);
    if (req.op == windowsipc::kOpConnect) {
      st.phase = "connecting";
      st.desiredOn = true;
    }
    windowsipc::Response r;
    r.v = 1;
    r.ok = true;
    r.status = st;
    return r;
  }
  size_t count() {
    std::lock_guard lock(mu);
    return seen.size();
  }
  std::vector<std::string> since(size_t n) {
    std::lock_guard lock(mu);
    return {seen.begin() + std::ptrdiff_t(std::min(n, seen.size())), seen.end()};
  }
};

class ClickShell : public WindowsShell {
 public:
  ClickShell(std::string roaming, App*& app, Scripted& service)
      : roaming_(std::move(roaming)), app_(app), service_(service) {}
  ~ClickShell() override {
    if (helper_.joinable()) helper_.join();
  }
  std::string roamingFolder() override { return roaming_; }
  bool takeInstanceLock(std::string_view) override { return true; }
  bool reduceMotion() override { return true; }
  bool systemIsRussian() override { return false; }
  base::Status run() override {
    helper_ = std::thread([this] { script(); });
    return WindowsShell::run();
  }

 private:
  HWND hwnd() { return static_cast<HWND>(windowHandle()); }
  // Runs fn on the window thread and waits for it: posted behind every message before it.
  void onWindow(std::function<void()> fn) {
    std::atomic<bool> done{false};
    if (!window()) return;
    window()->Post([&] {
      fn();
      done = true;
    });
    for (int i = 0; i < 3000 && !done; ++i) std::this_thread::sleep_for(10ms);
  }
  // The home page's power button: the 300 × 56 area with a click.
  windowsui::AreaPtr powerButton() {
    for (const auto& a : app_->areas())
      if (a && a->Click && a->rect.W == 300 && a->rect.H == 56) return a;
    return nullptr;
  }
  std::string focusedName() {
    for (const auto& a : app_->areas())
      if (a && window()->IsFocused(a)) return a->Name;
    return "(none)";
  }
  // Waits up to 3 s for a request other than "status" after the first n.
  bool arrived(size_t n) {
    for (int i = 0; i < 300; ++i) {
      if (service_.count() > n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // The button's centre in client pixels and on the screen.
  struct spot {
    int cx = -1, cy = -1, sx = -1, sy = -1;
  };
  spot centreOf(const windowsui::AreaPtr& b) {
    spot s;
    double k = window()->Scale();
    windowsui::Rect c = windowsui::ClientRectOnScreen(*window());
    s.cx = int((b->rect.X + b->rect.W / 2.0) * k), s.cy = int((b->rect.Y + b->rect.H / 2.0) * k);
    s.sx = c.X + s.cx, s.sy = c.Y + s.cy;
    return s;
  }
  std::string clickAt(const spot& s, size_t n) {
    SetForegroundWindow(hwnd());
    int vw = GetSystemMetrics(SM_CXSCREEN), vh = GetSystemMetrics(SM_CYSCREEN);
    INPUT in[3] = {};
    for (auto& i : in) {
      i.type = INPUT_MOUSE;
      i.mi.dx = LONG((s.sx * 65535 + vw / 2) / std::max(1, vw - 1));
      i.mi.dy = LONG((s.sy * 65535 + vh / 2) / std::max(1, vh - 1));
    }
    in[0].mi.dwFlags = MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE;
    in[1].mi.dwFlags = MOUSEEVENTF_LEFTDOWN | MOUSEEVENTF_ABSOLUTE;
    in[2].mi.dwFlags = MOUSEEVENTF_LEFTUP | MOUSEEVENTF_ABSOLUTE;
    UINT sent = SendInput(1, &in[0], sizeof(INPUT));
    std::this_thread::sleep_for(100ms);
    sent += SendInput(2, &in[1], sizeof(INPUT));
    if (sent == 3 && arrived(n)) return "sendinput";
    LPARAM at = MAKELPARAM(s.cx, s.cy);
    PostMessageW(hwnd(), WM_MOUSEMOVE, 0, at);
    PostMessageW(hwnd(), WM_LBUTTONDOWN, MK_LBUTTON, at);
    PostMessageW(hwnd(), WM_LBUTTONUP, 0, at);
    return arrived(n) ? "posted" : "none";
  }
  std::string enter(size_t n) {
    SetForegroundWindow(hwnd());
    INPUT in[2] = {};
    for (auto& i : in) i.type = INPUT_KEYBOARD, i.ki.wVk = VK_RETURN;
    in[1].ki.dwFlags = KEYEVENTF_KEYUP;
    if (SendInput(2, in, sizeof(INPUT)) == 2 && arrived(n)) return "sendinput";
    PostMessageW(hwnd(), WM_KEYDOWN, VK_RETURN, 1);
    PostMessageW(hwnd(), WM_KEYUP, VK_RETURN, 0xC0000001);
    return arrived(n) ? "posted" : "none";
  }
  // After a press: what reached the service, whether the button was made anew, the focus.
  void afterPress(const char* what, const std::string& via, size_t n, const windowsui::AreaPtr& before) {
    std::printf("press %s %s\n", what, via.c_str());
    std::this_thread::sleep_for(300ms);
    onWindow([] {});
    for (const auto& r : service_.since(n)) std::printf("received %s\n", r.c_str());
    onWindow([&] {
      windowsui::AreaPtr b = powerButton();
      std::printf("rebuilt %s %s\n", b && b != before ? "yes" : "no", b ? b->Name.c_str() : "(none)");
      std::printf("focus %s\n", focusedName().c_str());
    });
    std::fflush(stdout);
  }
  // Waits up to 10 s for the power button to carry a name.
  bool awaitButton(const std::string& name) {
    for (int i = 0; i < 100; ++i) {
      bool ok = false;
      onWindow([&] { ok = powerButton() && powerButton()->Name == name; });
      if (ok) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  void script() {
    std::this_thread::sleep_for(1500ms);
    std::string off;
    onWindow([&] {
      windowsui::Rect r = windowsui::ClientRectOnScreen(*window());
      std::printf("client %d %d %d %d\n", r.X, r.Y, r.W, r.H);
      std::printf("branch %s\n", windowsui::LastRenderUsedD2D(*window()) ? "d2d" : "gdi");
      if (auto b = powerButton()) off = b->Name;
      std::printf("button %s\n", off.empty() ? "(none)" : off.c_str());
    });
    std::fflush(stdout);
    if (!off.empty()) {
      // The mouse.
      windowsui::AreaPtr before;
      spot s;
      onWindow([&] {
        before = powerButton();
        s = centreOf(before);
      });
      size_t n = service_.count();
      afterPress("mouse", clickAt(s, n), n, before);
      // Back to off, out of the busy window, the button focused with Tab, then Enter.
      service_.setOff();
      std::this_thread::sleep_for(1500ms);
      if (!awaitButton(off)) {
        std::printf("reset the page did not come back to off\n");
      } else {
        bool focused = false;
        size_t stops = 0;
        onWindow([&] { stops = app_->areas().size(); });
        for (size_t i = 0; i <= stops && !focused; ++i) {
          onWindow([&] { focused = window()->IsFocused(powerButton()); });
          if (!focused) PostMessageW(hwnd(), WM_KEYDOWN, VK_TAB, 1);
        }
        onWindow([&] { before = powerButton(); });
        n = service_.count();
        if (!focused) {
          std::printf("press enter none (Tab never reached the power button)\n");
        } else {
          afterPress("enter", enter(n), n, before);
        }
      }
    }
    std::printf("done\n");
    std::fflush(stdout);
    onWindow([this] { destroyWindow(); });
  }

  std::string roaming_;
  App*& app_;
  Scripted& service_;
  std::thread helper_;
};

}  // namespace

int main() {
  windowsui::Startup();
  auto dir = base::MkdirTemp("", "numir-clickshot-*");
  if (!dir) {
    std::printf("clickshot: %s\n", dir.error().message().c_str());
    return 1;
  }
  prefs p;
  p.theme = "light";
  p.lang = "en";
  p.first_run_seen = true;
  p.tray_hint = true;
  p.win_x = 300, p.win_y = 150, p.win_w = 960, p.win_h = 640;
  if (!writePrefs(prefsPath(*dir), p)) {
    std::printf("clickshot: the settings file could not be written\n");
    return 1;
  }
  Scripted service;
  windowsipc::ServerOptions so;
  so.address = base::Sprintf("\\\\.\\pipe\\numir-clickshot-%d", static_cast<int64_t>(GetCurrentProcessId()));
  auto server = windowsipc::Serve(
      [&](const windowsipc::Request& req, const windowsipc::Role&) { return service.answer(req); }, nullptr,
      std::string(windowsipc::kPipeSDDL), so);
  if (!server) {
    std::printf("clickshot: the scripted service: %s\n", server.error().message().c_str());
    return 1;
  }
  int code = 0;
  {
    App* bound = nullptr;
    ClickShell shell(*dir, bound, service);
    mapMemo memo;
    base::Clock& clock = base::SystemClock();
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
    code = app.start({"numir_clickshot.exe"});
  }
  (*server)->Close();
  (void)base::RemoveAll(*dir);
  return code;
}
