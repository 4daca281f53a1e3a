// The recording shell the app's suites start the app over: the session's lock and windows,
// the tray, the page and a text measure of fixed advance.
#pragma once

#include <atomic>
#include <cmath>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/numir-app/core/app.h"
#include "internal/base/encoding.h"
#include "internal/base/format.h"
#include "internal/base/os.h"
#include "internal/base/time.h"

namespace numir::app::shell_testing {

using windowsipc::Request;
using windowsipc::Response;

// The per-session objects two processes share: the lock and the windows of the class.
struct Session {
  std::mutex mu;
  std::set<std::string> locks;
  std::set<std::string> windows;
  std::vector<std::string> shown;  // show messages posted, by class
};

struct RecordingShell : Shell {
  Session& session;
  std::string roaming;
  bool russian = false;
  std::optional<placed> place;
  bool fail_window = false;
  std::vector<std::string> events;
  std::function<void()> on_read_dark;  // a hook into the middle of start-up
  std::function<base::Status()> on_run;
  bool visible = false;
  std::mutex posted_mu;
  std::vector<std::function<void()>> posted;
  std::vector<std::pair<std::string, std::string>> balloons;

  RecordingShell(Session& s, std::string r) : session(s), roaming(std::move(r)) {}
  void ev(std::string e) { events.push_back(std::move(e)); }

  void setAppUserModelID(std::string_view id) override { ev("aumid " + std::string(id)); }
  bool takeInstanceLock(std::string_view name) override {
    std::lock_guard lock(session.mu);
    bool took = session.locks.insert(std::string(name)).second;
    ev(took ? "lock" : "lock taken");
    return took;
  }
  std::string lock_holder;
  std::string instanceLockHolder(std::string_view) override {
    ev("holder");
    return lock_holder;
  }
  bool showRunning(std::string_view cls, base::Duration) override {
    std::lock_guard lock(session.mu);
    if (!session.windows.count(std::string(cls))) {
      ev("no window");
      return false;
    }
    session.shown.push_back(std::string(cls));
    ev("posted show");
    return true;
  }
  void readSystemDark() override {
    ev("dark");
    if (on_read_dark) on_read_dark();
  }
  std::string roamingFolder() override { return roaming; }
  bool systemIsRussian() override { return russian; }
  bool reduceMotion() override { return false; }
  bool autostartOn() override { return false; }
  void setThemeMode(std::string_view m) override { ev("theme " + std::string(m)); }
  base::Status createWindow(const windowSpec& spec) override {
    if (fail_window) return base::Fail(base::NewError("windowsui: CreateWindowExW: no desktop"));
    std::lock_guard lock(session.mu);
    session.windows.insert(spec.cls);
    ev(base::Sprintf("window %s %s %dx%d min %dx%d", spec.cls, spec.title, spec.w, spec.h, spec.min_w, spec.min_h));
    return base::Ok();
  }
  void setPlacement(const placed& p) override {
    place = p;
    ev(base::Sprintf("placement %d,%d %dx%d", p.x, p.y, p.w, p.h));
  }
  base::Status addTrayIcon(std::string_view tip) override {
    ev("tray " + std::string(tip));
    return base::Fail(base::NewError("no tray here"));
  }
  void setTick(int ms) override { ev("tick " + std::to_string(ms)); }
  void show() override {
    visible = true;
    ev("show");
  }
  void hide() override {
    visible = false;
    ev("hide");
  }
  bool windowShown() override { return visible; }
  // As the Windows shell: no placement while minimised or being sized.
  bool minimised = false, sizing = false;
  std::optional<placed> placement() override {
    if (minimised || sizing) return std::nullopt;
    return place;
  }
  base::Status run() override {
    ev("run");
    return on_run ? on_run() : base::Ok();
  }
  bool windowVisible() override { return visible; }
  void applyFrameTheme() override {}
  void messageBox(std::string_view text) override { ev("box " + std::string(text)); }
  std::vector<std::string> urls;
  void openURL(std::string_view url) override { urls.emplace_back(url); }
  std::vector<std::string> clipboard;
  bool clipboard_fails = false;
  bool copyText(std::string_view text) override {
    if (clipboard_fails) return false;
    clipboard.emplace_back(text);
    return true;
  }
  void notify(std::string_view title, std::string_view text) override {
    balloons.emplace_back(std::string(title), std::string(text));
  }
  std::string tip;
  std::vector<int> icons_set;
  bool taskbar_dark = false;
  int taskbar_reads = 0;
  std::vector<windowsui::MenuItem> menu;
  int menu_choice = 0;
  bool destroyed = false;
  std::pair<int, bool> zone{0, false};
  void setTrayTip(std::string_view t) override { tip = t; }
  void setTrayIcon(int state) override { icons_set.push_back(state); }
  void dropTrayIcons() override { ev("drop tray"); }
  bool taskbarDark() override {
    ++taskbar_reads;
    return taskbar_dark;
  }
  int popupMenu(const std::vector<windowsui::MenuItem>& items) override {
    menu = items;
    return menu_choice;
  }
  void destroyWindow() override { destroyed = true; }
  std::pair<int, bool> zoneOffsetMinutes() override { return zone; }
  bool post(std::function<void()> fn) override {
    std::lock_guard lock(posted_mu);
    posted.push_back(std::move(fn));
    return true;
  }
  int rebuilds = 0, live = 0, content_height = 0;
  std::vector<int> scrolls;
  std::vector<windowsui::AreaPtr> content;
  std::pair<int, int> size{960, 640};
  int measures = 0;
  void setContent(std::vector<windowsui::AreaPtr> areas, int h) override {
    ++rebuilds;
    content = std::move(areas);
    content_height = h;
  }
  void scrollTo(int y) override { scrolls.push_back(y); }
  void repaintLive() override { ++live; }
  void forgetHoverPictures() override {}
  // The focus is one of the page's areas; a focus outside the page is none.
  windowsui::AreaPtr focused;
  std::optional<windowsui::PointF> at;
  bool isFocused(const windowsui::AreaPtr& a) override { return a && a == focused; }
  void focusArea(const windowsui::AreaPtr& a) override { focused = a; }
  std::optional<windowsui::PointF> pointer() override { return at; }
  std::pair<int, int> clientSize() override { return size; }
  double scale() override { return 1; }
  // A face of fixed advance: half the size per code point, lines 1.25 of the size, broken
  // anywhere.
  double measureWidth(std::string_view text, const windowsui::TextStyle& st) override {
    return static_cast<double>(base::RuneCount(text)) * st.Size * 0.5;
  }
  int measureText(int width, std::string_view text, const windowsui::TextStyle& st) override {
    ++measures;
    double w = measureWidth(text, st);
    if (w <= 0 || width <= 0) return 0;
    int lines = static_cast<int>(std::ceil(w / width));
    return static_cast<int>(lines * st.Size * 1.25);
  }
  // Runs what the poller posted, on the test's thread as the window thread.
  void runPosted() {
    std::vector<std::function<void()>> fns;
    {
      std::lock_guard lock(posted_mu);
      fns.swap(posted);
    }
    for (auto& f : fns) f();
  }
};

inline Transport answering(std::string phase, std::atomic<int>* calls = nullptr) {
  return [phase, calls](const base::Context&, const Request&) -> base::Result<Response> {
    if (calls) ++*calls;
    Response r;
    r.v = 1;
    r.ok = true;
    r.status.phase = phase;
    return r;
  };
}

// A text without the typographic pass's non-breaking spaces, for tests about which text shows.
inline std::string plain(std::string s) {
  for (size_t i; (i = s.find("\u00A0")) != std::string::npos;) s.replace(i, 2, " ");
  return s;
}

// A suite whose app runs over the recording shell with a roaming folder of its own, removed
// after each test once the app is gone.
class appSuite : public ::testing::Test {
 protected:
  explicit appSuite(std::string folder) : folder_(std::move(folder)) {}
  void SetUp() override {
    auto dir = base::MkdirTemp("", folder_);
    ASSERT_TRUE(dir.has_value());
    roaming_ = *dir;
    shell_.roaming = roaming_;
  }
  void TearDown() override {
    app_.reset();
    (void)base::RemoveAll(roaming_);
  }

  std::string folder_, roaming_;
  base::ManualClock clock_;
  Session session_;
  RecordingShell shell_{session_, ""};
  std::unique_ptr<App> app_;
};

}  // namespace numir::app::shell_testing
