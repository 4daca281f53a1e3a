// Starts the desktop app itself over its real window, a stand-in service answering on a named
// pipe of its own, and walks to one of its secondary screens with posted mouse clicks the way
// a user would: "help" (the Help tab), "article" (the Help tab, then its first question),
// "settings" (the Settings tab) or "advanced" (the Settings tab, then its Advanced row).
//   pageshot help|article|settings|advanced THEME LANG
//                                     prints each click ("click NAME done|missing"), the screen
//                                     reached and, but for the article, whether the page holds
//                                     the area that marks it ("shows NAME yes|no"), and the
//                                     client rectangle once the page has painted, then waits to
//                                     be photographed and closes itself after a while;
//   pageshot report                   clicks Help's "full report as a file", waits for the saved
//                                     label, then "send to support" and its sent label; prints
//                                     "export SIZE SHA256" of the service's connection log, each
//                                     label ("saved yes|no", "sent yes|no") and the chunks asked
//                                     for ("asked N"), then closes;
//   pageshot --url FILE URL           appends URL to FILE: the prefix's handler of the e-mail
//                                     address, so that the draft the app opens is recorded.
// Motion is reduced so that the picture holds still.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cmd/numir-app/core/app.h"
#include "cmd/numir-app/core/shell_windows.h"
#include "cmd/numir-app/map/level.h"
#include "cmd/numir-app/pages/connection_log.h"
#include "cmd/numir-app/pages/help.h"
#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/format.h"
#include "internal/base/os.h"
#include "internal/windowsipc/pipe.h"
#include "internal/windowsui/native.h"
#include "internal/windowsui/startup.h"

using namespace numir;
using namespace numir::app;

namespace {

using namespace std::chrono_literals;

// Off, reachable, with a computer ID and a build, so that every row of the pages has its text.
windowsipc::Status fixedStatus() {
  windowsipc::Status st;
  st.phase = "disconnected";
  st.clientId = "c-0123456789";
  st.build = "20008";
  st.servers.emplace();
  for (const char* c : {"de", "nl", "fi", "us"}) st.servers->locations.push_back({std::string(c) + "-1", c, 1, true});
  st.servers->selected = "de-1";
  return st;
}

// The service's connection log: two chunks, the second one short.
std::string fixedExport() {
  std::string events;
  for (int i = 0; events.size() < size_t(kDiagChunkBytes) + 4000; ++i)
    events += base::Sprintf("%s{\"at\":%d,\"text\":\"path %d found over the second carrier\"}", i ? "," : "", i, i);
  return "{\"kind\":\"numir.windows.diagnostics\",\"schemaVersion\":1,\"events\":[" + events + "]}";
}

// The stand-in service: the status for every call, the log's chunks for "diag-export".
struct StandIn {
  windowsipc::Status st = fixedStatus();
  std::string log = fixedExport();
  std::mutex mu;
  std::vector<int64_t> asked;

  windowsipc::Response answer(const windowsipc::Request& req) {
    windowsipc::Response r;
    r.v = 1;
    r.ok = true;
    r.status = st;
    if (req.op == "diag-export") {
      {
        std::lock_guard lock(mu);
        asked.push_back(req.chunk);
      }
      windowsipc::DiagChunk c;
      c.index = req.chunk;
      c.size = int64_t(log.size());
      c.count = (c.size + kDiagChunkBytes - 1) / kDiagChunkBytes;
      c.sha256 = base::HexEncode(base::Sha256(std::string_view(log)));
      size_t from = std::min(log.size(), size_t(req.chunk * kDiagChunkBytes));
      c.data = base::Base64Std.Encode(std::string_view(log).substr(from, size_t(kDiagChunkBytes)));
      r.diag = c;
    }
    return r;
  }
};

class PageShell : public WindowsShell {
 public:
  PageShell(std::string roaming, std::vector<std::string> clicks, std::string marker, App*& app, StandIn& service,
            bool report)
      : roaming_(std::move(roaming)),
        clicks_(std::move(clicks)),
        marker_(std::move(marker)),
        app_(app),
        service_(service),
        report_(report) {}
  ~PageShell() override {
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
  // Clicks the middle of the clickable area of that name; false when the page has none.
  bool click(const std::string& name) {
    int x = -1, y = -1;
    onWindow([&] {
      double k = window()->Scale();
      for (const auto& a : app_->areas())
        if (a && a->Click && a->Name == name) {
          x = int((a->rect.X + a->rect.W / 2.0) * k), y = int((a->rect.Y + a->rect.H / 2.0) * k);
          break;
        }
    });
    if (x < 0) return false;
    LPARAM at = MAKELPARAM(x, y);
    PostMessageW(hwnd(), WM_MOUSEMOVE, 0, at);
    PostMessageW(hwnd(), WM_LBUTTONDOWN, MK_LBUTTON, at);
    PostMessageW(hwnd(), WM_LBUTTONUP, 0, at);
    onWindow([] {});
    return true;
  }
  void report() {
    std::this_thread::sleep_for(1500ms);
    if (report_) return reportRun();
    for (const auto& name : clicks_) {
      bool found = click(name);
      std::printf("click %s %s\n", name.c_str(), found ? "done" : "missing");
      std::fflush(stdout);
      if (!found) break;
      std::this_thread::sleep_for(300ms);
    }
    // A last wait for the paint of the page the clicks reached.
    std::this_thread::sleep_for(700ms);
    onWindow([this] {
      bool shows = false;
      for (const auto& a : app_->areas()) shows = shows || (a && a->Name == marker_);
      std::printf("screen %d\n", app_->screen());
      if (!marker_.empty()) std::printf("shows %s %s\n", marker_.c_str(), shows ? "yes" : "no");
      windowsui::Rect r = windowsui::ClientRectOnScreen(*window());
      std::printf("client %d %d %d %d\n", r.X, r.Y, r.W, r.H);
      std::printf("branch %s\n", windowsui::LastRenderUsedD2D(*window()) ? "d2d" : "gdi");
      std::fflush(stdout);
    });
    std::this_thread::sleep_for(30s);
    onWindow([this] { destroyWindow(); });
  }

  // Waits up to a minute for an area of that name on the page.
  bool awaitArea(const std::string& name) {
    for (int i = 0; i < 600; ++i) {
      bool found = false;
      onWindow([&] {
        for (const auto& a : app_->areas()) found = found || (a && a->Name == name);
      });
      if (found) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  void reportRun() {
    lang l(app_->effectiveLang());
    std::printf("export %d %s\n", int(service_.log.size()),
                base::HexEncode(base::Sha256(std::string_view(service_.log))).c_str());
    bool saved = click(l.t("tab_help")) && click(l.t("b_report_file")) && awaitArea(l.t("b_report_saved"));
    std::printf("saved %s\n", saved ? "yes" : "no");
    bool sent = saved && click(l.t("b_report_send")) && awaitArea(l.t("b_report_sent"));
    std::printf("sent %s\n", sent ? "yes" : "no");
    {
      std::lock_guard lock(service_.mu);
      for (int64_t c : service_.asked) std::printf("asked %d\n", int(c));
    }
    std::fflush(stdout);
    onWindow([this] { destroyWindow(); });
  }

  std::string roaming_;
  std::vector<std::string> clicks_;
  std::string marker_;
  App*& app_;
  StandIn& service_;
  bool report_;
  std::thread helper_;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 3 && args[0] == "--url") {
    std::ofstream(args[1], std::ios::app | std::ios::binary) << args[2] << "\n";
    return 0;
  }
  std::string screen = args.size() > 0 ? args[0] : "help";
  std::string theme = args.size() > 1 ? args[1] : "light", language = args.size() > 2 ? args[2] : "en";
  lang l(language);
  // The clicks, and an area only the screen reached has.
  std::vector<std::string> clicks;
  std::string marker;
  const helpArticle* first = articleByID(helpQuestions().front().id);
  std::string question = first ? l.t(first->titleKey()) : "";
  if (screen == "help") {
    clicks = {l.t("tab_help")};
    marker = question;
  } else if (screen == "article") {
    // The article screen is told by the screen alone: its names are the Help tab's.
    clicks = {l.t("tab_help"), question};
  } else if (screen == "settings") {
    clicks = {l.t("tab_settings")};
    marker = l.t("b_advanced");
  } else if (screen == "advanced") {
    clicks = {l.t("tab_settings"), l.t("b_advanced")};
    marker = l.t("b_device_number");
  } else if (screen != "report") {
    std::printf("pageshot: no screen %s\n", screen.c_str());
    return 2;
  }
  windowsui::Startup();
  auto dir = base::MkdirTemp("", "numir-pageshot-*");
  if (!dir) {
    std::printf("pageshot: %s\n", dir.error().message().c_str());
    return 1;
  }
  prefs p;
  p.theme = theme;
  p.lang = language;
  p.first_run_seen = true;
  p.tray_hint = true;
  // Clear of the top-left corner, where Wine shows its own tray window without a desktop tray.
  p.win_x = 300, p.win_y = 150, p.win_w = 960, p.win_h = 640;
  if (!writePrefs(prefsPath(*dir), p)) {
    std::printf("pageshot: the settings file could not be written\n");
    return 1;
  }
  StandIn service;
  windowsipc::ServerOptions so;
  so.address = base::Sprintf("\\\\.\\pipe\\numir-pageshot-%d", static_cast<int64_t>(GetCurrentProcessId()));
  auto server = windowsipc::Serve(
      [&](const windowsipc::Request& req, const windowsipc::Role&) { return service.answer(req); }, nullptr, std::string(windowsipc::kPipeSDDL), so);
  if (!server) {
    std::printf("pageshot: the stand-in service: %s\n", server.error().message().c_str());
    return 1;
  }
  int code = 0;
  {
    App* bound = nullptr;
    PageShell shell(*dir, clicks, marker, bound, service, screen == "report");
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
    code = app.start({"numir_pageshot.exe"});
  }
  (*server)->Close();
  (void)base::RemoveAll(*dir);
  return code;
}
