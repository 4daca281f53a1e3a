// Every screen of the app as its window paints it with Direct2D (brushes, layers, circle masks
// and cached pictures through the recording resources), the program's own parts wired over a
// fixed status and laid out in the reference renderer's face: for tools/gallery.sh and the
// pixel goldens (app/Pictures), written into the folder NUMIR_D2D_LISTS names as
// "screen-theme-lang-WxH.txt". The tray menu and the balloon are the shell's: they are drawn
// as Windows 11 shows them, from what the app hands the shell.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <thread>

#include "cmd/numir-app/core/app.h"
#include "cmd/numir-app/map/level.h"
#include "cmd/numir-app/core/shell_testing.h"
#include "internal/base/format.h"
#include "internal/base/os.h"
#include "internal/windowsui/face_testing.h"
#include "internal/windowsui/recording.h"
#include "internal/windowsui/resources.h"
#include "internal/windowsui/theme.h"
#include "internal/windowsui/window.h"

namespace numir::app {
namespace gallery_test {

using shell_testing::RecordingShell;
using shell_testing::Session;
using windowsipc::Request;
using windowsipc::Response;
using windowsipc::Status;

windowsui::testing::RendererFace& face() {
  static auto* f = new windowsui::testing::RendererFace(std::string(NUMIR_SOURCE_DIR) + "/tools/refrender/advances.txt");
  return *f;
}

// The recording shell measuring in the renderer's face.
struct galleryShell : RecordingShell {
  using RecordingShell::RecordingShell;
  double measureWidth(std::string_view text, const windowsui::TextStyle& st) override { return face().Width(text, st); }
  int measureText(int width, std::string_view text, const windowsui::TextStyle& st) override {
    ++measures;
    return face().Height(width, text, st);
  }
};

struct screen {
  std::string name;
  std::function<void(Status&)> status;  // from the off status with four countries
  std::string upd;                      // the updater's phase
  int tab = 0;                          // 0 home, 1 help, 2 settings
  std::function<void(App&, galleryShell&)> after;  // what the user did before the picture
  bool silent = false;                  // the service does not answer
  std::vector<std::pair<int, int>> sizes = {{960, 640}, {880, 464}};
};

// What the user clicks on the page: the area whose name is the text of key in the app's language.
std::function<void(App&, galleryShell&)> clicking(std::string key) {
  return [key](App& app, galleryShell& shell) {
    shell.size = {960, 640};
    app.refreshLayout();
    std::string name = shell_testing::plain(lang(app.link().snap().l).t(key));
    for (const auto& a : shell.content)
      if (a->Click && shell_testing::plain(a->Name) == name) return a->Click();
    ADD_FAILURE() << "no area named " << name;
  };
}

// The report sent: the send link clicked, then what its task posts run until the link says so
// (a few seconds at most).
void reportSent(App& app, galleryShell& shell) {
  clicking("b_report_send")(app, shell);
  std::string sent = shell_testing::plain(lang(app.link().snap().l).t("b_report_sent"));
  for (int i = 0; i < 300; i++) {
    shell.runPosted();
    for (const auto& a : shell.content)
      if (shell_testing::plain(a->Name) == sent) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ADD_FAILURE() << "the report was not sent";
}

Status base(const std::vector<std::string>& countries = {"de", "nl", "fi", "us"}) {
  Status st;
  st.phase = "disconnected";
  st.clientId = "c-0123456789";
  st.build = "20008";
  st.servers.emplace();
  for (const auto& c : countries) st.servers->locations.push_back({c + "-1", c, 1, true});
  return st;
}

void connected(Status& st) {
  st.phase = "connected";
  st.protected_ = true;
  st.desiredOn = true;
  st.servers->live = windowsipc::ServerPlace{st.servers->locations[0].country, 1};
}

// The window's paint of the app's content at its size, as a display list.
std::string paintWindow(galleryShell& shell, int w, int h) {
  auto state = std::make_shared<windowsui::RecordingState>();
  auto canvas = std::make_unique<windowsui::RecordingCanvas>();
  windowsui::RecordingCanvas* c = canvas.get();
  c->text_styles = true;
  windowsui::RecordingResources res;
  windowsui::D2dCaches caches{res};
  windowsui::Window win(std::make_unique<windowsui::RecordingPlatform>(state, std::move(canvas)), "NumirAppWindow");
  state->window = &win;
  state->caches = &caches;
  win.setChrome(false, 880, 464);
  win.SetSize(w, h);
  state->client_w = w;
  state->client_h = h;
  state->paint_rect = {0, 0, w, h};
  win.SetContent(shell.content, shell.content_height);
  c->Clear();
  int64_t r;
  win.HandleMessage(windowsui::msg::kPaint, 0, 0, &r);
  std::string out;
  for (const auto& l : res.calls)
    if (l.starts_with("Create ")) out += l + "\n";
  for (const auto& l : c->Calls()) out += l + "\n";
  return out;
}

// The notification area's menu as Windows 11 draws it: a rounded panel of 32 px rows.
std::string paintMenu(const std::vector<windowsui::MenuItem>& items, bool dark) {
  const char* panel = dark ? "2C2C2C" : "F9F9F9";
  const char* ink = dark ? "FFFFFF" : "1A1A1A";
  const char* grey = dark ? "8A8A8A" : "8C8C8C";
  const char* rule = dark ? "404040" : "E0E0E0";
  int h = 8;
  for (const auto& it : items) h += it.Separator ? 9 : 32;
  h += 4;
  std::string out = "Reset 1\nBeginD2D 0 0\n";
  out += base::Sprintf("RoundRect 4 4 272 %d 8 %s %s\n", h, panel, rule);
  int y = 8;
  for (const auto& it : items) {
    if (it.Separator) {
      out += base::Sprintf("Fill 5 %d 270 1 %s\n", y + 4, rule);
      y += 9;
      continue;
    }
    // A tab parts the item's text from its right-aligned second column.
    std::string text = it.Text, right;
    if (size_t tab = text.find('\t'); tab != std::string::npos) right = text.substr(tab + 1), text.resize(tab);
    if (it.Default) out += "TextStyle w600\n";
    out += base::Sprintf("Text 20 %d 240 32 %s %s 36 14\n", y, text, it.Disabled ? grey : ink);
    if (!right.empty()) out += base::Sprintf("Text 20 %d 240 32 %s %s 38 14\n", y, right, grey);
    y += 32;
  }
  out += "EndD2D\n";
  return out;
}

// The balloon as a Windows 11 notification: the app's name, the title and the text.
std::string paintBalloon(const std::string& title, const std::string& body, bool dark) {
  const char* panel = dark ? "2C2C2C" : "F3F3F3";
  const char* ink = dark ? "FFFFFF" : "1A1A1A";
  const char* soft = dark ? "C5C5C5" : "5D5D5D";
  std::string out = "Reset 1\nBeginD2D 0 0\n";
  out += base::Sprintf("RoundRect 4 4 364 132 8 %s %s\n", panel, dark ? "404040" : "E0E0E0");
  out += base::Sprintf("Text 20 14 300 20 NUMIR %s 36 12\n", soft);
  out += "TextStyle w600\n";
  out += base::Sprintf("Text 20 44 332 22 %s %s 36 14\n", title, ink);
  out += base::Sprintf("Text 20 68 332 60 %s %s 16 14\n", body, soft);
  out += "EndD2D\n";
  return out;
}

TEST(Gallery, Direct2DListsForTheGallery) {
  const char* dir = std::getenv("NUMIR_D2D_LISTS");
  if (!dir || !*dir) GTEST_SKIP() << "NUMIR_D2D_LISTS names no folder";
  std::vector<screen> screens = {
      {"splash", [](Status&) {}},
      {"off", [](Status&) {}},
      {"connecting", [](Status& st) { st.phase = "connecting", st.desiredOn = true; }},
      {"connected", connected},
      {"recovering", [](Status& st) { st.phase = "recovering", st.protected_ = true, st.desiredOn = true; }},
      {"blocked", [](Status& st) { st.phase = "error", st.desiredOn = true; }},
      {"held",
       [](Status& st) {
         connected(st);
         st.carry.emplace();
         st.carry->state = "unproven";
       }},
      {"noservice", [](Status&) {}, "", 0, nullptr, true},
      {"update-offered", [](Status&) {}, "available"},
      {"update-required", [](Status&) {}, "must"},
      {"update-downloading", [](Status&) {}, "downloading"},
      {"notice",
       [](Status& st) {
         connected(st);
         windowsipc::NoticeCard n;
         n.key = "svc:warn";
         n.severity = "warn";
         n.dismissible = true;
         n.titleEn = "Planned maintenance tonight";
         n.titleRu = "Сегодня ночью плановые работы";
         n.bodyEn = "Connections may drop for about a minute between two and three in the morning.";
         n.bodyRu = "Между двумя и тремя часами ночи соединение может пропасть примерно на минуту.";
         st.notices = {n};
       }},
      {"help", connected, "", 1},
      {"help-article", connected, "", 1, [](App& app, galleryShell&) { app.openArticle("a1"); }},
      {"help-report-sent", connected, "", 1, reportSent},
      {"settings", connected, "none", 2},
      {"settings-theme", connected, "none", 2, clicking("theme_title")},
      {"settings-lang", connected, "none", 2, clicking("lang_title")},
      {"settings-advanced", connected, "none", 2, clicking("b_advanced")},
      {"settings-update", connected, "available", 2},
      {"world", [](Status& st) { st = base({"de", "nl", "be", "fr"}), connected(st); }},
      {"region",
       [](Status& st) { st = base({"pt", "fi", "gr", "es", "de"}), connected(st); }},
      {"grid",
       [](Status& st) { st = base({"es", "pt", "fi", "gr", "de", "us", "jp"}), connected(st); }},
  };
  for (const auto& sc : screens) {
    for (const char* theme : {"light", "dark"}) {
      for (const char* lang : {"en", "ru"}) {
        // A roaming folder of its own: each start is a first run. It is the home too, where the
        // host's report would be written.
        auto dir_ = base::MkdirTemp("", "numir-gallery-*");
        ASSERT_TRUE(dir_.has_value());
        std::string home = base::Getenv("HOME");
        ASSERT_TRUE(base::Setenv("HOME", *dir_));
        Status st = base();
        sc.status(st);
        Session session;
        galleryShell shell(session, *dir_);
        base::ManualClock clock;
        std::string upd = sc.upd;
        App app(shell, clock, [&](const base::Context&, const Request&) -> base::Result<Response> {
          if (sc.silent) return base::Fail(base::NewError("windowsipc: the service does not answer"));
          Response r;
          r.v = 1;
          r.ok = true;
          r.status = st;
          return r;
        });
        mapMemo memo;
        wireProgram(app, memo, clock);
        updaterHooks u;
        u.phase = [&upd] { return upd; };
        u.snapshot = [&upd] {
          updater::snap s{upd, "", {}};
          if (!upd.empty() && upd != "none" && upd != "checking") {
            s.manifest.Version = "2.1.0";
            s.manifest.Size = 48 << 20;
            s.manifest.Notes = {{"en", "Faster connects on busy networks"}, {"ru", "Быстрее подключается в загруженных сетях"}};
          }
          return s;
        };
        u.lastChecked = [] { return base::Time::FromUnix(1767225600); };
        app.setUpdater(u);
        windowsui::SetThemeMode(theme);
        ASSERT_EQ(app.start({"numir-app.exe"}), 0) << sc.name;
        app.setTheme(theme);
        app.setLang(lang);
        // The first run's intro: in its middle for the splash, else over.
        clock.Advance(sc.name == "splash" ? 800 * base::Millisecond : 3 * base::Second);
        app.splash().splashFrame();
        if (sc.tab) app.goTab(sc.tab);
        if (sc.after) sc.after(app, shell);
        for (auto [w, h] : sc.sizes) {
          shell.size = {w, h};
          app.refreshLayout();
          std::string stem = base::Sprintf("%s-%s-%s-%dx%d", sc.name, theme, lang, w, h);
          std::ofstream(std::string(dir) + "/" + stem + ".txt", std::ios::binary) << paintWindow(shell, w, h);
        }
        if (sc.name == "connected") {
          // The notification area's menu, and the balloon of the first close.
          app.onTray(true);
          int menu_h = 16;
          for (const auto& it : shell.menu) menu_h += it.Separator ? 9 : 32;
          std::ofstream(std::string(dir) + "/" + base::Sprintf("tray-menu-%s-%s-280x%d.txt", theme, lang, menu_h),
                        std::ios::binary)
              << paintMenu(shell.menu, std::string(theme) == "dark");
          shell.balloons.clear();
          app.onClose();
          if (!shell.balloons.empty()) {
            std::ofstream(std::string(dir) + "/" + base::Sprintf("balloon-%s-%s-372x140.txt", theme, lang),
                          std::ios::binary)
                << paintBalloon(shell.balloons.back().first, shell.balloons.back().second,
                                std::string(theme) == "dark");
          }
        }
        app.shutdown();
        (void)base::Setenv("HOME", home);  // as it was; nothing after needs it
        (void)base::RemoveAll(*dir_);
      }
    }
  }
  windowsui::ResetThemeForTesting();
}

}  // namespace gallery_test
}  // namespace numir::app
