#include "cmd/numir-app/core/app.h"
#include "cmd/numir-app/core/shell_testing.h"

#include <cmath>
#include <deque>
#include <future>
#include <set>

#include <gtest/gtest.h>

#include "internal/base/encoding.h"
#include "internal/base/format.h"
#include "internal/base/os.h"

namespace numir::app {
namespace app_test {

using windowsipc::Request;
using windowsipc::Response;

using shell_testing::answering;
using shell_testing::RecordingShell;
using shell_testing::Session;

class AppStart : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::MkdirTemp("", "numir-app-*");
    ASSERT_TRUE(dir.has_value());
    roaming_ = *dir;
  }
  void TearDown() override { (void)base::RemoveAll(roaming_); }
  void PutPrefs(const std::string& text) {
    ASSERT_TRUE(base::MkdirAll(prefsDir(roaming_), 0700).has_value());
    ASSERT_TRUE(base::WriteFile(prefsPath(roaming_), text, 0600).has_value());
  }
  std::string Prefs() {
    auto r = base::ReadFile(prefsPath(roaming_));
    return r ? *r : "<missing>";
  }
  std::string roaming_;
  base::ManualClock clock_;
  Session session_;
};

TEST_F(AppStart, StepsRunInOrderAndTrayStartsHidden) {
  for (bool tray : {false, true}) {
    Session session;
    RecordingShell shell(session, roaming_);
    App app(shell, clock_, answering("disconnected"));
    std::vector<std::string> args = {"numir-app.exe", "--other"};
    if (tray) args.insert(args.begin() + 1, "--tray");
    EXPECT_EQ(app.start(args), 0);
    std::vector<std::string> want = {"aumid QuilloLabs.NUMIR", "lock", "dark", "theme system",
                                     "window NumirAppWindow NUMIR 960x640 min 880x464", "tray NUMIR",
                                     // the hidden plan stops the 500 ms tick; then the tick is set to it
                                     "tick 0", "tick 0"};
    if (!tray) want.push_back("show");
    want.push_back("run");
    want.push_back("drop tray");
    EXPECT_EQ(shell.events, want) << tray;
    EXPECT_FALSE(app.poller()->Running());  // stopped and joined when the loop ended
    EXPECT_EQ(app.pollEvery(), 4 * base::Second);  // planned while hidden
    EXPECT_EQ(Prefs(), "<missing>");               // starting writes nothing
  }
}

TEST_F(AppStart, ThemeLanguageLevelAndPlacementFromThePreferences) {
  struct Case {
    std::string file;
    bool russian;
    std::string theme, lang_mode, lang, level;
    bool placed;
  } cases[] = {
      {R"({"theme":"Dark","lang":"EN","mapLevel":"World"})", false, "system", "system", "en", "", false},
      {R"({"theme":"dark","lang":"en","mapLevel":"europe","winW":1000,"winH":700,"winX":5})", true, "dark", "en",
       "en", "europe", true},
      {R"({"theme":"light","lang":"system","winW":1000,"winH":0})", true, "light", "system", "ru", "", false},
      {R"({"lang":"ru","winW":-1,"winH":700})", false, "system", "ru", "ru", "", false},
      {R"({"theme":)", true, "system", "system", "ru", "", false},
  };
  for (const auto& c : cases) {
    PutPrefs(c.file);
    Session session;
    RecordingShell shell(session, roaming_);
    shell.russian = c.russian;
    App app(shell, clock_, answering("disconnected"));
    (void)app.start({"numir-app.exe"});
    EXPECT_EQ(app.themeMode(), c.theme) << c.file;
    EXPECT_EQ(app.langMode(), c.lang_mode) << c.file;
    EXPECT_EQ(app.effectiveLang(), c.lang) << c.file;
    EXPECT_EQ(app.mapLevel(), c.level) << c.file;
    EXPECT_EQ(shell.place.has_value(), c.placed) << c.file;
  }
}

// A start whose lock is held but finds no window says why instead of ending silently: the
// first is starting or closing, or another account's program holds the name, named.
TEST_F(AppStart, AHeldLockWithoutAWindowIsSaid) {
  struct Case {
    std::string holder;
    bool russian;
    std::string says;
  };
  const Case cases[] = {
      {"", false,
       "NUMIR is already running, but its window did not open within 2 seconds: it may be starting or closing. "
       "Try again in a moment."},
      {"", true,
       "NUMIR уже запущен, но его окно не открылось за 2 секунды: возможно, он запускается или закрывается. "
       "Попробуйте ещё раз через минуту."},
      {"PC\\guest", false, "NUMIR cannot start: a program of the account PC\\guest holds the name it starts under."},
  };
  for (const auto& c : cases) {
    Session session;
    session.locks.insert(std::string(kInstanceLock));
    RecordingShell shell(session, roaming_);
    shell.lock_holder = c.holder;
    shell.russian = c.russian;
    App app(shell, clock_, answering("connected"));
    EXPECT_EQ(app.start({"numir-app.exe"}), 0);
    ASSERT_FALSE(shell.events.empty());
    EXPECT_EQ(shell.events.back(), "box " + c.says);
    EXPECT_TRUE(session.windows.empty());
  }
}

// Two starts at once both miss the other's window; the lock decides before either creates one.
TEST_F(AppStart, ASecondStartDuringStartUpCreatesNothing) {
  RecordingShell first(session_, roaming_);
  RecordingShell second(session_, roaming_);
  std::atomic<int> first_calls{0}, second_calls{0};
  App a(first, clock_, answering("connected", &first_calls));
  App b(second, clock_, answering("connected", &second_calls));
  int second_rc = -1;
  first.on_read_dark = [&] { second_rc = b.start({"numir-app.exe"}); };
  (void)a.start({"numir-app.exe"});
  EXPECT_EQ(second_rc, 0);
  EXPECT_EQ(second.events, (std::vector<std::string>{"aumid QuilloLabs.NUMIR", "lock taken", "no window", "holder",
                                                     "box " + secondStartText("", false)}));
  EXPECT_FALSE(b.pollerOn());
  EXPECT_EQ(second_calls.load(), 0);
  EXPECT_EQ(session_.windows.size(), 1u);
  // A later start finds the window and shows it.
  RecordingShell third(session_, roaming_);
  App c(third, clock_, answering("connected"));
  (void)c.start({"numir-app.exe"});
  EXPECT_EQ(third.events.back(), "posted show");
  EXPECT_EQ(session_.shown, std::vector<std::string>{"NumirAppWindow"});
}

TEST_F(AppStart, AWindowThatCannotBeCreatedIsReported) {
  RecordingShell shell(session_, roaming_);
  shell.fail_window = true;
  shell.russian = true;
  App app(shell, clock_, answering("connected"));
  EXPECT_EQ(app.start({"numir-app.exe"}), 0);
  EXPECT_EQ(shell.events.back(),
            "box Фоновая служба NUMIR не отвечает. Перезагрузите компьютер — она запускается сама.\n\n"
            "windowsui: CreateWindowExW: no desktop");
  EXPECT_FALSE(app.pollerOn());
}

TEST_F(AppStart, CloseHidesHintsOnceEverAndSavesEveryTime) {
  PutPrefs(R"({"theme":"dark","lang":"ru","firstRunSeen":true,"dismissedNotices":["k1"],"x":1})");
  RecordingShell shell(session_, roaming_);
  App app(shell, clock_, answering("disconnected"));
  shell.on_run = [&]() -> base::Status {
    shell.place = placed{0, 0, 1100, 700, false};
    EXPECT_FALSE(app.onClose());
    return base::Ok();
  };
  (void)app.start({"numir-app.exe"});
  EXPECT_EQ(shell.balloons.size(), 1u);
  EXPECT_EQ(shell.balloons[0].first, "NUMIR остаётся в трее");
  EXPECT_EQ(Prefs(), R"({"theme":"dark","lang":"ru","trayHint":true,"winW":1100,"winH":700,)"
                     R"("firstRunSeen":true,"dismissedNotices":["k1"]})");
  ASSERT_TRUE(base::Remove(prefsPath(roaming_)).has_value());
  EXPECT_FALSE(app.onClose());
  EXPECT_EQ(shell.balloons.size(), 1u);
  EXPECT_NE(Prefs(), "<missing>");
  // The next start remembers that the hint was shown.
  Session session;
  RecordingShell again(session, roaming_);
  App next(again, clock_, answering("disconnected"));
  (void)next.start({"numir-app.exe", "--tray"});
  EXPECT_TRUE(next.trayHintShown());
  EXPECT_FALSE(next.onClose());
  EXPECT_TRUE(again.balloons.empty());
}

TEST_F(AppStart, OnlyAChangedPlacementAfterTheFirstIsSaved) {
  RecordingShell shell(session_, roaming_);
  App app(shell, clock_, answering("disconnected"));
  (void)app.start({"numir-app.exe"});
  shell.place = placed{10, 20, 1000, 700, false};
  app.onShowState();
  EXPECT_EQ(Prefs(), "<missing>");
  app.onShowState();
  EXPECT_EQ(Prefs(), "<missing>");
  shell.place = std::nullopt;  // moving, or minimised
  app.onShowState();
  EXPECT_EQ(Prefs(), "<missing>");
  shell.place = placed{10, 20, 1000, 700, true};
  app.onShowState();
  EXPECT_EQ(Prefs(), R"({"theme":"system","lang":"system","winX":10,"winY":20,"winW":1000,"winH":700,"winMax":true})");
}

// Minimised (or in the middle of a resize), the shell has no placement; a save then keeps the
// last restored rectangle rather than dropping it, so the next start opens where the window was.
TEST_F(AppStart, ASaveWhileMinimisedOrSizingKeepsTheRestoredRectangle) {
  for (bool minimised : {true, false}) {
    Session session;
    RecordingShell shell(session, roaming_);
    App app(shell, clock_, answering("disconnected"));
    (void)app.start({"numir-app.exe"});
    shell.place = placed{40, 30, 1000, 700, false};
    app.onShowState();
    shell.place = placed{40, 30, 1010, 700, false};
    app.onShowState();
    (minimised ? shell.minimised : shell.sizing) = true;
    app.onShowState();
    EXPECT_FALSE(app.onClose());
    EXPECT_EQ(Prefs(), R"({"theme":"system","lang":"system","trayHint":true,"winX":40,"winY":30,"winW":1010,"winH":700})")
        << (minimised ? "minimised" : "sizing");
    ASSERT_TRUE(base::Remove(prefsPath(roaming_)).has_value());
  }
}

// A preferences file the start could not take (not JSON, not an object, cut short) is not
// replaced by defaults at the next save: theme, language and dismissed notices would be lost.
TEST_F(AppStart, ASaveKeepsAPreferencesFileThatDidNotParse) {
  const struct {
    const char* text;
    bool replaced;
  } cases[] = {
      {R"({"theme":"dark","lang":"ru","dismissedNotices":["k1"])", false},
      {"[1,2]", false},
      {"\x01binary", false},
      {R"({"theme":7,"lang":"ru"})", true},  // an object: a wrong-typed member costs only itself
      {nullptr, true},                       // no file yet
  };
  for (const auto& c : cases) {
    if (c.text) PutPrefs(c.text);
    Session session;
    RecordingShell shell(session, roaming_);
    App app(shell, clock_, answering("disconnected"));
    (void)app.start({"numir-app.exe", "--tray"});
    EXPECT_FALSE(app.onClose());
    if (c.replaced) {
      EXPECT_NE(Prefs().find("\"trayHint\":true"), std::string::npos) << (c.text ? c.text : "none");
    } else {
      EXPECT_EQ(Prefs(), c.text);
    }
    (void)base::Remove(prefsPath(roaming_));
  }
}

// Quitting while the poller waits on a call: the loop ends, and the record goes only after
// the call was cancelled and the task joined.
TEST_F(AppStart, QuitDuringABlockedPollJoinsThePoller) {
  std::atomic<int> calls{0};
  std::promise<void> blocked;
  std::atomic<bool> done{false};
  Transport t = [&](const base::Context& ctx, const Request& req) -> base::Result<Response> {
    if (++calls == 1) return answering("connected")(ctx, req);
    if (calls == 2) blocked.set_value();
    while (!ctx.IsDone()) std::this_thread::yield();
    done = true;
    return base::Fail(ctx.Err());
  };
  RecordingShell shell(session_, roaming_);
  {
    auto app = std::make_unique<App>(shell, clock_, t);
    app->setPollRecheckForTesting(base::Millisecond);
    shell.on_run = [&]() -> base::Status {
      clock_.Advance(5 * base::Second);
      blocked.get_future().wait();
      return base::Ok();  // the tray menu's quit
    };
    EXPECT_EQ(app->start({"numir-app.exe", "--tray"}), 0);
    EXPECT_TRUE(done);
    EXPECT_FALSE(app->poller()->Running());
  }
  std::lock_guard lock(shell.posted_mu);
  EXPECT_TRUE(shell.posted.size() <= 1u);
}

TEST_F(AppStart, CountersAloneRepaintLiveAndCommandsGoThroughVerb) {
  std::mutex mu;
  std::vector<Request> sent;
  Response now;
  now.v = 1;
  now.ok = true;
  now.status.phase = "connected";
  now.status.sessionStartUnixMs = 1767225600000;
  Transport t = [&](const base::Context&, const Request& req) -> base::Result<Response> {
    std::lock_guard lock(mu);
    sent.push_back(req);
    return now;
  };
  RecordingShell shell(session_, roaming_);
  App app(shell, clock_, t);
  (void)app.start({"numir-app.exe", "--tray"});
  EXPECT_EQ(shell.rebuilds, 1);
  {
    std::lock_guard lock(mu);
    now.status.rxBytes = 5000;
  }
  app.onPower(3);
  EXPECT_EQ(shell.rebuilds, 1);
  // The live numbers of the connected home wait for the next paint; the window is not
  // repainted whole.
  EXPECT_EQ(shell.live, 0);
  EXPECT_TRUE(app.anim().liveDue());
  {
    std::lock_guard lock(mu);
    now.status.phase = "disconnected";
  }
  app.onPower(2);
  EXPECT_EQ(shell.rebuilds, 2);
  shell.size = {0, 0};  // minimised: the key changes, the old page stays
  app.refreshLayout();
  EXPECT_EQ(shell.rebuilds, 2);
  shell.size = {1000, 700};
  app.onPower(1);
  app.onPower(7);
  EXPECT_EQ(shell.rebuilds, 3);
  std::lock_guard lock(mu);
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0].reason, "запуск приложения");
  EXPECT_EQ(sent[1].op, "status");
  EXPECT_EQ(sent[1].reason, "повтор: служба не ответила");
  EXPECT_EQ(sent[2].op, "disconnect");
  EXPECT_EQ(sent[3].op, "connect");
  EXPECT_EQ(sent[3].reason, "пользователь нажал кнопку");
}

// A drag sends a size for every step: the sizes that reach the window thread before it gets
// back to its queue give one page build, at the last size.
TEST_F(AppStart, SizeChangesBeforeTheQueueShareOneBuild) {
  RecordingShell shell(session_, roaming_);
  App app(shell, clock_, answering("disconnected"));
  (void)app.start({"numir-app.exe", "--tray"});
  shell.runPosted();
  int before = shell.rebuilds;
  for (int w : {1000, 1010, 1020}) {
    shell.size = {w, 700};
    app.onResize();
  }
  EXPECT_EQ(shell.rebuilds, before);
  shell.runPosted();
  EXPECT_EQ(shell.rebuilds, before + 1);
  ASSERT_TRUE(app.homeScene());
  EXPECT_EQ(app.homeScene()->W, 1020);
  shell.size = {1030, 700};
  app.onResize();
  shell.runPosted();
  EXPECT_EQ(shell.rebuilds, before + 2);
}

TEST_F(AppStart, LanguageAndThemeSwitchesSaveAndRebuild) {
  RecordingShell shell(session_, roaming_);
  shell.russian = true;
  App app(shell, clock_, answering("disconnected"));
  (void)app.start({"numir-app.exe", "--tray"});
  int before = shell.rebuilds;
  app.setLang("en");
  EXPECT_EQ(app.effectiveLang(), "en");
  EXPECT_EQ(app.link().snap().l, "en");
  app.setLang("system");
  EXPECT_EQ(app.effectiveLang(), "ru");
  app.setTheme("light");
  EXPECT_EQ(shell.rebuilds, before + 3);
  EXPECT_EQ(Prefs(), R"({"theme":"light","lang":"system"})");
}

TEST_F(AppStart, ACommandShortensThePollAndWakesThePoller) {
  std::atomic<int> calls{0};
  RecordingShell shell(session_, roaming_);
  App app(shell, clock_, answering("disconnected", &calls));
  app.setPollRecheckForTesting(base::Millisecond);
  shell.on_run = [&]() -> base::Status {
    app.onShowState();  // the window became visible
    EXPECT_EQ(app.pollEvery(), 2 * base::Second);
    EXPECT_EQ(app.tickMs(), 0);
    int before = calls.load();
    app.verb("connect", "пользователь нажал кнопку");
    EXPECT_EQ(app.pollEvery(), base::Second);
    EXPECT_EQ(app.tickMs(), 1000);
    // Woken, the poller asks at once: the clock does not move.
    for (int i = 0; i < 2000000 && calls.load() < before + 2; ++i) std::this_thread::yield();
    EXPECT_GE(calls.load(), before + 2);
    clock_.Advance(11199 * base::Millisecond);
    app.retick();
    EXPECT_EQ(app.pollEvery(), base::Second);
    clock_.Advance(2 * base::Millisecond);
    app.retick();
    EXPECT_EQ(app.pollEvery(), 2 * base::Second);
    return base::Ok();
  };
  (void)app.start({"numir-app.exe"});
}

// While the updater checks, downloads or verifies, the page shows its progress: the poll is
// fast and the tick runs, as for a connect under way.
TEST_F(AppStart, AnUpdateUnderWayShortensThePoll) {
  std::string phase = "idle";
  RecordingShell shell(session_, roaming_);
  App app(shell, clock_, answering("disconnected"));
  updaterHooks u;
  u.phase = [&] { return phase; };
  app.setUpdater(u);
  shell.on_run = [&]() -> base::Status {
    app.onShowState();
    for (const char* p : {"idle", "downloading", "verifying", "checking", "offered"}) {
      phase = p;
      app.retick();
      bool under_way = phase == "downloading" || phase == "verifying" || phase == "checking";
      EXPECT_EQ(app.pollEvery(), under_way ? base::Second : 2 * base::Second) << p;
      EXPECT_EQ(app.tickMs(), under_way ? 1000 : 0) << p;
    }
    return base::Ok();
  };
  (void)app.start({"numir-app.exe"});
}

TEST(Autostart, RunValueQuotesThePathAndCountsTheZero) {
  EXPECT_EQ(runValueText(R"(C:\Program Files\NUMIR\numir-app.exe)"), R"("C:\Program Files\NUMIR\numir-app.exe" --tray)");
  EXPECT_EQ(runValueSize(u"\"C:\\a.exe\" --tray"), (17u + 1) * 2);
  EXPECT_TRUE(hasTrayFlag({"numir-app.exe", "x", "--tray"}));
  EXPECT_FALSE(hasTrayFlag({"--tray"}));
  EXPECT_FALSE(hasTrayFlag({"numir-app.exe", "--TRAY", "-tray"}));
}

}  // namespace app_test
}  // namespace numir::app
