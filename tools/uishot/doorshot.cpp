// Starts the desktop app itself over its real window with a fixed status whose countries make
// both map levels work, at the world level (the region as one group bead) or at the region
// level, in a theme and a language; a stand-in service answers on a named pipe of its own.
//   doorshot world|region THEME LANG   prints the level and the client rectangle once the page
//                                      has painted, and waits to be photographed;
//   doorshot home-world|home-grid ...  the same for the home page connected through Germany:
//                                      a few neighbours (the world level, every door named) or
//                                      a crowd in Europe with a few beyond (the region level's
//                                      grid, the others as edge markers);
//   doorshot home-notice ...           the grid's home page in the smallest window with a
//                                      service notice, unfolded over the map by its title
//                                      button; also prints the notice's rectangle and how many
//                                      of the page's areas under it are hidden ("notice X Y W H
//                                      hidden N");
//   doorshot --walk                    posts Tab to the window once per area and prints the
//                                      name of each focused area ("tab NAME"), then clicks
//                                      Japan's door with posted mouse messages and prints what
//                                      the service received ("received OP SERVER REASON").
// Motion is reduced so that the picture holds still; the program closes itself when done.
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cmd/numir-app/core/app.h"
#include "cmd/numir-app/core/shell_windows.h"
#include "cmd/numir-app/map/layer.h"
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

// The service's side: the status, a location choice taken into it, every other request
// than "status" noted.
struct StandIn {
  std::mutex mu;
  windowsipc::Status st;
  std::vector<std::string> seen;

  windowsipc::Response answer(const windowsipc::Request& req) {
    std::lock_guard lock(mu);
    if (req.op != "status") seen.push_back(req.op + " " + req.server + " " + req.reason);
    if (req.op == "server-select" && st.servers) st.servers->selected = req.server;
    windowsipc::Response r;
    r.v = 1;
    r.ok = true;
    r.status = st;
    return r;
  }
  std::vector<std::string> received() {
    std::lock_guard lock(mu);
    return seen;
  }
};

// Off, with Germany selected. The world's countries make both levels work (the region
// decided by its crowd, the world with the group bead on the switch); the region's, too many
// to be laid out at the world level and too many overseas for edge markers beside the region,
// give the region level's grid.
windowsipc::Status fixedStatus(const std::string& mode) {
  bool world = mode == "world";
  if (mode == "home-world" || mode == "home-grid" || mode == "home-notice") {
    static const std::vector<std::string> kNear = {"de", "nl", "be", "fr"};
    static const std::vector<std::string> kGrid = {"pt", "fi", "gr", "es", "de", "us", "jp"};
    windowsipc::Status st;
    st.phase = "connected";
    st.servers.emplace();
    for (const auto& c : mode == "home-world" ? kNear : kGrid)
      st.servers->locations.push_back({c + "-1", c, 1, true});
    st.servers->selected = "de-1";
    st.servers->live = windowsipc::ServerPlace{"de", 1};
    if (mode == "home-notice") {
      windowsipc::NoticeCard n;
      n.id = "1", n.key = "svc:shot", n.severity = "warning", n.dismissible = true;
      n.titleEn = "Planned maintenance tonight";
      n.bodyEn = "Servers in Germany restart between 02:00 and 03:00; the connection moves to another "
                 "country for a few minutes and returns by itself.";
      n.titleRu = "Плановые работы сегодня ночью";
      n.bodyRu = "Серверы в Германии перезапустятся между 02:00 и 03:00; на несколько минут соединение "
                 "перейдёт в другую страну и вернётся само.";
      st.notices = {n};
    }
    return st;
  }
  static const std::vector<std::string> kWorld = {"de", "nl", "be", "lu", "fr", "ch", "at",
                                                  "cz", "it", "dk", "us", "jp", "nz", "is"};
  static const std::vector<std::string> kRegion = {"de", "nl", "be", "lu", "fr", "ch", "at", "cz", "it",
                                                   "us", "ca", "mx", "br", "ar", "cl", "jp", "kr", "au",
                                                   "nz", "sg", "in", "za", "ae", "qa", "bh", "kw"};
  windowsipc::Status st;
  st.phase = "disconnected";
  st.servers.emplace();
  for (const auto& c : world ? kWorld : kRegion) st.servers->locations.push_back({c + "-1", c, 1, true});
  st.servers->selected = "de-1";
  return st;
}

class DoorShell : public WindowsShell {
 public:
  DoorShell(std::string roaming, bool walk, bool notice, App*& app, StandIn& service)
      : roaming_(std::move(roaming)), walk_(walk), notice_(notice), app_(app), service_(service) {}
  ~DoorShell() override {
    if (helper_.joinable()) helper_.join();
  }
  std::string roamingFolder() override { return roaming_; }
  bool takeInstanceLock(std::string_view) override { return true; }
  bool reduceMotion() override { return true; }
  bool systemIsRussian() override { return false; }
  base::Status run() override {
    helper_ = std::thread([this] { report(); });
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
  std::string focusedName() {
    for (const auto& a : app_->areas())
      if (a && window()->IsFocused(a)) return a->Name;
    return "(none)";
  }
  // Clicks the notice's title button, which unfolds the card over the map and lays the page out
  // again; then the notice's rectangle and the areas it hides.
  void unfoldNotice() {
    onWindow([this] {
      for (const auto& a : app_->areas())
        if (a && a->Click && a->Name.rfind("Planned maintenance", 0) == 0) {
          a->Click();
          break;
        }
    });
    std::this_thread::sleep_for(1000ms);
    onWindow([this] {
      std::optional<windowsui::Rect> n = app_->doors().noticeOverlay();
      int hidden = 0;
      for (const auto& a : app_->areas())
        if (a && n && a->Hidden && a->rect.Intersects(*n)) hidden++;
      windowsui::Rect r = n.value_or(windowsui::Rect{});
      std::printf("notice %d %d %d %d hidden %d\n", r.X, r.Y, r.W, r.H, hidden);
    });
  }
  void report() {
    std::this_thread::sleep_for(1500ms);
    if (notice_) unfoldNotice();
    onWindow([this] {
      doorsPtr d;
      if (scenePtr s = app_->homeScene()) d = s->layer;
      std::printf("level %s group %s step %d doors %d\n", app_->mapLevel().c_str(),
                  d && d->lv.group ? "true" : "false", d ? d->lv.step : -1, d ? int(d->beads.size()) : 0);
      windowsui::Rect r = windowsui::ClientRectOnScreen(*window());
      std::printf("client %d %d %d %d\n", r.X, r.Y, r.W, r.H);
      std::printf("branch %s\n", windowsui::LastRenderUsedD2D(*window()) ? "d2d" : "gdi");
      std::fflush(stdout);
    });
    if (!walk_) {
      std::this_thread::sleep_for(30s);
      onWindow([this] { destroyWindow(); });
      return;
    }
    size_t n = 0;
    onWindow([&] { n = app_->areas().size(); });
    // Once round the page and one more, so that the walk is seen to wrap.
    for (size_t i = 0; i <= n; ++i) {
      PostMessageW(hwnd(), WM_KEYDOWN, VK_TAB, 1);
      onWindow([this] { std::printf("tab %s\n", focusedName().c_str()); });
    }
    // Japan's door, clicked where it is painted.
    int x = -1, y = -1;
    onWindow([&] {
      scenePtr s = app_->homeScene();
      if (!s || !s->layer) return;
      double k = window()->Scale();
      for (const auto& b : s->layer->beads)
        if (b.iso == "jp" && b.area) x = int(b.p.X * k), y = int(b.p.Y * k);
    });
    if (x < 0) {
      std::printf("click no door for jp\n");
    } else {
      LPARAM at = MAKELPARAM(x, y);
      PostMessageW(hwnd(), WM_MOUSEMOVE, 0, at);
      PostMessageW(hwnd(), WM_LBUTTONDOWN, MK_LBUTTON, at);
      PostMessageW(hwnd(), WM_LBUTTONUP, 0, at);
      onWindow([] {});
      for (const auto& r : service_.received()) std::printf("received %s\n", r.c_str());
      std::printf("click done\n");
    }
    std::fflush(stdout);
    onWindow([this] { destroyWindow(); });
  }

  std::string roaming_;
  bool walk_, notice_;
  App*& app_;
  StandIn& service_;
  std::thread helper_;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  bool walk = !args.empty() && args[0] == "--walk";
  // The walk goes over the world level: doors, the group bead and the switch.
  std::string mode = walk ? "world" : args.empty() ? "region" : args[0];
  bool world = mode == "world" || mode == "home-world";
  std::string theme = args.size() > 1 ? args[1] : "light", lang = args.size() > 2 ? args[2] : "en";
  windowsui::Startup();
  auto dir = base::MkdirTemp("", "numir-doorshot-*");
  if (!dir) {
    std::printf("doorshot: %s\n", dir.error().message().c_str());
    return 1;
  }
  prefs p;
  p.theme = theme;
  p.lang = lang;
  p.first_run_seen = true;
  p.tray_hint = true;
  p.map_level = world ? "world" : "europe";
  p.win_x = 300, p.win_y = 150, p.win_w = 960, p.win_h = 640;
  // The smallest window: the only size at which this notice is a row that unfolds over the map.
  if (mode == "home-notice") p.win_w = 880, p.win_h = 464;
  if (!writePrefs(prefsPath(*dir), p)) {
    std::printf("doorshot: the settings file could not be written\n");
    return 1;
  }
  StandIn service;
  service.st = fixedStatus(mode);
  windowsipc::ServerOptions so;
  so.address = base::Sprintf("\\\\.\\pipe\\numir-doorshot-%d", static_cast<int64_t>(GetCurrentProcessId()));
  auto server = windowsipc::Serve(
      [&](const windowsipc::Request& req, const windowsipc::Role&) { return service.answer(req); }, nullptr,
      std::string(windowsipc::kPipeSDDL), so);
  if (!server) {
    std::printf("doorshot: the stand-in service: %s\n", server.error().message().c_str());
    return 1;
  }
  int code = 0;
  {
    App* bound = nullptr;
    DoorShell shell(*dir, walk, mode == "home-notice", bound, service);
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
    code = app.start({"numir_doorshot.exe"});
  }
  (*server)->Close();
  (void)base::RemoveAll(*dir);
  return code;
}
