// The app's notification area, clock zone, start-up facts and updater hooks, over the
// recording shell.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "cmd/numir-app/core/app.h"
#include "cmd/numir-app/core/shell_testing.h"
#include "cmd/numir-app/tray/tray_model.h"
#include "internal/base/local_time.h"
#include "internal/base/os.h"

namespace numir::app {
namespace tray_app_test {

using shell_testing::RecordingShell;
using shell_testing::Session;
using windowsipc::Request;
using windowsipc::Response;

class TrayApp : public shell_testing::appSuite {
 protected:
  TrayApp() : appSuite("numir-tray-*") {}
  App& Start(std::vector<std::string> args = {"numir-app.exe", "--tray"}) {
    app_ = std::make_unique<App>(shell_, clock_, [this](const base::Context&, const Request& req) {
      std::lock_guard lock(mu_);
      sent_.push_back(req.op + "/" + req.reason);
      Response r;
      r.v = 1;
      r.ok = true;
      r.status.phase = phase_;
      return base::Result<Response>(r);
    });
    app_->setPages(parts_);
    app_->setUpdater(upd_);
    (void)app_->start(args);
    return *app_;
  }
  std::vector<std::string> Sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }
  void SetPhase(std::string p) {
    std::lock_guard lock(mu_);
    phase_ = std::move(p);
  }

  pageParts parts_;
  updaterHooks upd_;
  // What the updater hooks touch: the app calls them until TearDown destroys it, after the
  // test body has returned, so they live as long as the fixture.
  std::string upd_phase_;
  std::atomic<int> upd_changed_{0}, upd_stopped_{0};
  std::mutex mu_;
  std::vector<std::string> sent_;
  std::string phase_ = "disconnected";
};

TEST_F(TrayApp, TheIconFollowsTheStateAndIsRemadeForANewTaskbar) {
  App& app = Start();
  EXPECT_EQ(shell_.icons_set, std::vector<int>{windowsui::kTrayOff});
  EXPECT_EQ(shell_.tip, "NUMIR · off\nyour internet goes direct");
  SetPhase("connecting");
  app.onPower(3);
  app.onPower(3);  // the same state: the icon is not set again
  EXPECT_EQ(shell_.icons_set, (std::vector<int>{windowsui::kTrayOff, windowsui::kTrayRing}));
  // The taskbar's colour is read once until the show state changes.
  shell_.taskbar_dark = true;
  app.applyStatus();
  EXPECT_EQ(shell_.icons_set.size(), 2u);
  int reads = shell_.taskbar_reads;
  shell_.events.clear();
  app.onShowState();
  app.applyStatus();
  EXPECT_EQ(shell_.taskbar_reads, reads + 1);
  EXPECT_EQ(shell_.events, std::vector<std::string>{"drop tray"});
  EXPECT_EQ(shell_.icons_set.back(), windowsui::kTrayRing);
  EXPECT_EQ(shell_.icons_set.size(), 3u);
  // A theme change drops the icons; the relayout sets the current one again.
  app.setTheme("light");
  EXPECT_EQ(shell_.icons_set.size(), 4u);
  app.onTheme();
  EXPECT_EQ(shell_.icons_set.size(), 5u);
}

TEST_F(TrayApp, TrayClicksAndMenuCommands) {
  App& app = Start();
  sent_.clear();
  // Left: show and ask the service, then hide.
  app.onTray(false);
  EXPECT_TRUE(shell_.visible);
  app.onTray(false);
  EXPECT_FALSE(shell_.visible);
  // Right: the menu of the state, and the chosen command.
  struct Case {
    int choice;
    std::string sent;
  } cases[] = {
      {0, ""},
      {kMenuConnect, "connect/меню в трее"},
      {kMenuDisconnect, "disconnect/меню в трее"},
      {kMenuReconnect, "connect/меню в трее: переподключить"},
      {kMenuOpen, "status/окно открыто"},
      {42, ""},
  };
  for (const auto& c : cases) {
    sent_.clear();
    shell_.menu_choice = c.choice;
    app.onTray(true);
    ASSERT_FALSE(shell_.menu.empty());
    EXPECT_EQ(shell_.menu[0].Text, "NUMIR · off") << c.choice;
    EXPECT_EQ(Sent(), c.sent.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.sent}) << c.choice;
  }
  EXPECT_TRUE(shell_.visible);  // "Open NUMIR"
  // Quit saves and ends the window; the service is not told.
  sent_.clear();
  EXPECT_FALSE(base::Stat(prefsPath(roaming_)).has_value());
  app.onMenu(kMenuQuit);
  EXPECT_TRUE(shell_.destroyed);
  EXPECT_TRUE(base::Stat(prefsPath(roaming_)).has_value());
  EXPECT_TRUE(Sent().empty());
}

TEST_F(TrayApp, ABalloonClickOpensTheTabOfItsKind) {
  upd_phase_ = "available";
  upd_.phase = [this] { return upd_phase_; };
  App& app = Start();
  struct Case {
    std::string name;
    int kind;  // 0: no balloon yet
    int ago_s;
    std::string phase;
    int tab;
  } cases[] = {
      {"no balloon, an update offered", 0, 0, "available", kScreenSettings},
      {"no balloon, nothing offered", 0, 0, "none", kScreenHome},
      {"a status balloon a minute ago", kStatusBalloon, 60, "available", kScreenHome},
      {"the update balloon 2 minutes ago", kUpdateBalloon, 120, "none", kScreenSettings},
      {"the update balloon 3 minutes ago, an update offered", kUpdateBalloon, 180, "must", kScreenSettings},
      {"a status balloon 3 minutes ago, an update offered", kStatusBalloon, 180, "available", kScreenSettings},
      {"a status balloon 3 minutes ago", kStatusBalloon, 180, "", kScreenHome},
  };
  for (const auto& c : cases) {
    if (c.kind != 0) app.tray().notify(c.kind, "t", "b");
    clock_.Advance(c.ago_s * base::Second);
    upd_phase_ = c.phase;
    shell_.visible = false;
    app.goTab(c.tab == kScreenHome ? kScreenHelp : kScreenHome);
    app.onTrayNotice();
    EXPECT_TRUE(shell_.visible) << c.name;
    EXPECT_EQ(app.tab(), c.tab) << c.name;
  }
}

TEST_F(TrayApp, AChangedZoneIsKeptUntilItMatchesTheLocalOneAgain) {
  App& app = Start();
  base::Time now = clock_.Now();
  int local = base::InLocalZone(now).Offset();
  int other = local + 3 * 3600;
  struct Case {
    int minutes;
    bool known;
    std::optional<int> want;
  } cases[] = {
      {other / 60, false, std::nullopt},
      {local / 60, true, std::nullopt},
      {other / 60, true, other},
  };
  for (const auto& c : cases) EXPECT_EQ(zoneFor(c.minutes, c.known, now), c.want) << c.minutes << c.known;

  int before = shell_.rebuilds;
  shell_.zone = {other / 60, true};
  app.onTimeChange();
  EXPECT_EQ(shell_.rebuilds, before + 1);
  EXPECT_EQ(app.now().Offset(), other);
  EXPECT_EQ(app.zone()(now).Offset(), other);
  app.onTimeChange();  // unchanged
  EXPECT_EQ(shell_.rebuilds, before + 1);
  shell_.zone = {local / 60, true};
  app.onTimeChange();
  EXPECT_EQ(shell_.rebuilds, before + 2);
  EXPECT_EQ(app.now().Offset(), local);
}

TEST_F(TrayApp, StartUpKeepsTheFirstRunFactsOfTheFile) {
  struct Case {
    std::string name;
    std::optional<std::string> file;  // none: no file
    bool folder = false;
    firstRunFacts want;
  } cases[] = {
      {"no file", std::nullopt, false, {false, false, false}},
      {"both flags", R"({"firstRunSeen":true,"soundOff":true})", false, {true, true, true}},
      {"garbage", "{{{", false, {true, false, false}},
      {"a folder in its place", std::nullopt, true, {true, false, false}},
  };
  for (const auto& c : cases) {
    (void)base::RemoveAll(prefsDir(roaming_));
    ASSERT_TRUE(base::MkdirAll(prefsDir(roaming_), 0700).has_value());
    if (c.file) ASSERT_TRUE(base::WriteFile(prefsPath(roaming_), *c.file, 0600).has_value());
    if (c.folder) ASSERT_TRUE(base::MkdirAll(prefsPath(roaming_), 0700).has_value());
    EXPECT_EQ(readFirstRun(prefsPath(roaming_)), c.want) << c.name;
  }
  EXPECT_EQ(readFirstRun(""), (firstRunFacts{true, false, false}));
  // The start-up reading is what later saves keep.
  (void)base::RemoveAll(prefsDir(roaming_));
  ASSERT_TRUE(base::MkdirAll(prefsDir(roaming_), 0700).has_value());
  ASSERT_TRUE(base::WriteFile(prefsPath(roaming_), R"({"firstRunSeen":true})", 0600).has_value());
  App& app = Start();
  EXPECT_EQ(app.firstRun(), (firstRunFacts{true, true, false}));
  app.savePrefs();
  auto text = base::ReadFile(prefsPath(roaming_));
  ASSERT_TRUE(text.has_value());
  EXPECT_NE(text->find(R"("firstRunSeen":true)"), std::string::npos) << *text;
}

TEST_F(TrayApp, TheUpdaterMarksItsChangeFromItsOwnTaskAndIsStoppedFirst) {
  upd_.phase = [this] { return upd_phase_; };
  upd_.changed = [this] { ++upd_changed_; };
  upd_.stop = [this] { ++upd_stopped_; };
  App& app = Start();
  EXPECT_EQ(upd_stopped_.load(), 1);  // the loop's end stopped it
  shell_.runPosted();
  int before = shell_.rebuilds;
  std::thread task([&] { app.markUpdateDirty(); });
  task.join();
  upd_phase_ = "must";
  EXPECT_EQ(upd_changed_.load(), 0);
  shell_.runPosted();
  EXPECT_EQ(upd_changed_.load(), 1);
  EXPECT_EQ(shell_.rebuilds, before + 1);  // the phase is part of the key
  // Another status without a change does not tell the updater again.
  app.postStatus();
  shell_.runPosted();
  EXPECT_EQ(upd_changed_.load(), 1);
  EXPECT_EQ(shell_.rebuilds, before + 1);
}

}  // namespace tray_app_test
}  // namespace numir::app
