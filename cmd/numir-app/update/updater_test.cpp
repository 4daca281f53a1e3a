/*
 * Tests the updater against fake network and installer functions and a manual clock. The fixture
 * leaves spawn empty, so a check or start has ended, callbacks included, when the call returns,
 * and phases can be compared without waiting. UpdateUI puts such an updater behind an App with a
 * recording shell to test balloons, cards and the update page. The tests of stopping and of
 * boundedCall use real threads instead; there events and shared flags fix the order, and a launch
 * left running is released and waited for before the test ends.
 */
#include "cmd/numir-app/update/updater.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "cmd/numir-app/core/app.h"
#include "cmd/numir-app/core/shell_testing.h"
#include "internal/base/os.h"
#include "internal/base/sync.h"
#include "internal/base/thread_exit_test_util.h"

namespace numir::app {
namespace updater_test {

using base::testing::slowThreadEnds;

using base::Fail;
using base::NewError;

// Version is 2.0.9 whatever the build, so texts with the version do not change when a test moves
// on to build 20010 or 20011.
winupdate::Manifest manifest(int64_t build, int64_t minBuild) {
  winupdate::Manifest m;
  m.Version = "2.0.9";
  m.Build = build;
  m.MinSupportedBuild = minBuild;
  return m;
}

// The fakes capture this and read answer, downloaded and launched when called, so a test can
// change a result between two calls, and the fixture must outlive the updater. The defaults
// describe a success: build 20009 offered, a path that no fake opens, and a launch without error.
struct fixture {
  base::ManualClock clock;
  base::Result<winupdate::Manifest> answer = manifest(20009, 0);
  int fetches = 0, done = 0;
  base::Result<std::string> downloaded = std::string("/u/x.exe");
  base::Status launched;
  updaterDeps deps() {
    return {[this](const base::Context&) {
              ++fetches;
              return answer;
            },
            [this](const base::Context&, const winupdate::Manifest&) { return downloaded; },
            [this](const base::Context&, const std::string&, const winupdate::Manifest&) { return launched; }, {}};
  }
};

TEST(UpdateApp, CheckDecidesThePhase) {
  struct {
    int64_t build, minBuild;
    // Against the running build 20008: 20009 is newer, a minimum of 20009 rules the running build
    // out, and an equal or older build offers nothing.
    const char* want;
  } cases[] = {{20009, 0, "available"}, {20009, 20009, "must"}, {20008, 0, "none"}, {20007, 0, "none"}};
  for (const auto& c : cases) {
    fixture f;
    f.answer = manifest(c.build, c.minBuild);
    updater u(f.clock, "2.0.8", "20008", f.deps());
    u.check([&] { ++f.done; });
    EXPECT_EQ(u.snapshot().phase, c.want) << c.build << " " << c.minBuild;
    EXPECT_EQ(f.done, 1);
  }
}

TEST(UpdateApp, NoRequestForDevOrBuildZero) {
  struct {
    const char *version, *build;
  } cases[] = {{"2.0.8-dev", "20008"}, {"2.0.8", "0"}, {"2.0.8", "2000x"}, {"2.0.8", "1000000001"}};
  // The first case is stopped by its version, the rest by a build that runningBuild turns into 0:
  // "0" itself, a letter among the digits, and a number above the limit. done stays uncalled, yet
  // the time of the check is set.
  for (const auto& c : cases) {
    fixture f;
    updater u(f.clock, c.version, c.build, f.deps());
    u.check([&] { ++f.done; });
    EXPECT_EQ(u.snapshot().phase, "none") << c.version << " " << c.build;
    EXPECT_EQ(f.fetches, 0);
    EXPECT_EQ(f.done, 0);
    EXPECT_FALSE(u.lastChecked().IsZero());
  }
}

TEST(UpdateApp, FailedCheckWaitsADay) {
  fixture f;
  f.clock.SetWall(base::Time::FromUnix(1'800'000'000));
  f.answer = manifest(20009, 0);
  updater u(f.clock, "2.0.8", "20008", f.deps());
  EXPECT_TRUE(u.due(f.clock.Now()));
  u.check({});
  // check() does not ask due(), so the advance only sets the two check times apart. The failure is
  // stamped at hour 25, which makes the next check due at hour 49; one second earlier due() must
  // still be false.
  f.clock.Advance(std::chrono::hours(25));
  f.answer = Fail(NewError("no network"));
  u.check({});
  auto s = u.snapshot();
  EXPECT_EQ(s.phase, "");
  EXPECT_EQ(s.manifest.Build, 20009);  // an earlier manifest stays
  f.clock.Advance(std::chrono::hours(24) - std::chrono::seconds(1));
  EXPECT_FALSE(u.due(f.clock.Now()));
  f.clock.Advance(std::chrono::seconds(1));
  EXPECT_TRUE(u.due(f.clock.Now()));
}

TEST(UpdateApp, StartOnlyFromAvailableMustOrFailed) {
  fixture f;
  updater u(f.clock, "2.0.8", "20008", f.deps());
  u.start({});  // empty phase
  EXPECT_EQ(u.snapshot().phase, "");
  f.answer = manifest(20008, 0);
  u.check({});
  u.start({});
  EXPECT_EQ(u.snapshot().phase, "none");

  f.answer = manifest(20009, 0);
  f.clock.Advance(std::chrono::hours(24));
  u.check({});
  f.launched = Fail(NewError("update refused at signature: file is not signed"));
  std::vector<std::string> seen;
  u.start([&] { seen.push_back(u.snapshot().phase); });
  // "downloading" is missing because start calls done for the first time after the download. The
  // launch error then ends the run with the second call.
  EXPECT_EQ(seen, (std::vector<std::string>{"verifying", "failed"}));
  EXPECT_EQ(u.snapshot().lastErr, "update refused at signature: file is not signed");

  f.launched = {};
  seen.clear();
  u.start([&] { seen.push_back(u.snapshot().phase); });  // a retry from "failed"
  EXPECT_EQ(seen, (std::vector<std::string>{"verifying", "launched"}));
  EXPECT_EQ(u.snapshot().lastErr, "");
  u.start({});
  EXPECT_EQ(u.snapshot().phase, "launched");
}

TEST(UpdateApp, FailureMessageIsCutAtACharacterStart) {
  struct {
    std::string in, want;
  } cases[] = {
      {std::string(200, 'e'), std::string(200, 'e')},
      {std::string(250, 'e'), std::string(200, 'e') + "…"},
      // A two-byte letter across byte 200 goes whole to the cut part.
      {std::string(199, 'e') + "Ошибка", std::string(199, 'e') + "…"},
      {std::string(198, 'e') + "Ошибка", std::string(198, 'e') + "О…"},
  };
  // In the third case the letter takes bytes 199 and 200, so the cut moves back to 199. In the
  // fourth it takes 198 and 199, byte 200 starts the next letter, and all 200 bytes stay.
  for (const auto& c : cases) EXPECT_EQ(cutErr(c.in), c.want) << c.in.size();

  fixture f;
  f.downloaded = Fail(NewError(std::string(199, 'e') + "Ошибка"));
  updater u(f.clock, "2.0.8", "20008", f.deps());
  u.check({});
  u.start({});
  EXPECT_EQ(u.snapshot().phase, "failed");
  EXPECT_EQ(u.snapshot().lastErr, std::string(199, 'e') + "…");
}

TEST(UpdateApp, BalloonOncePerBuildAndOnlyHidden) {
  fixture f;
  updater u(f.clock, "2.0.8", "20008", f.deps());
  // With an empty phase notice returns before it records a build, so this call cannot use up the
  // balloon.
  EXPECT_FALSE(u.notice(false));  // nothing known yet
  u.check({});
  EXPECT_FALSE(u.notice(true));   // first seen while visible: never
  EXPECT_FALSE(u.notice(false));
  // A new build number makes the balloon due again, once: the first call records 20010 and the
  // second finds it recorded.
  f.answer = manifest(20010, 0);
  f.clock.Advance(std::chrono::hours(24));
  u.check({});
  EXPECT_TRUE(u.notice(false));
  EXPECT_FALSE(u.notice(false));
}

TEST(UpdateApp, CleanUpdatesKeepsTheDigestNamedInstaller) {
  auto dir = base::MkdirTemp("", "numir-upd-*");
  ASSERT_TRUE(dir.has_value());
  const std::string digest = "ab12cd";
  // The digest is in lower case and the first file in upper case, to show that case is ignored for
  // the name to keep as well as for x.PART. old.exe.bak has .exe only in the middle and stays.
  for (const char* f : {"AB12CD.exe", "ff00.exe", "ff00.exe.part", "x.PART", "notes.txt", "old.exe.bak"})
    ASSERT_TRUE(base::WriteFile(base::Join(*dir, f), "x", 0644).has_value()) << f;
  ASSERT_TRUE(base::Mkdir(base::Join(*dir, "kept.exe"), 0755).has_value());
  cleanUpdates(*dir, digest);
  auto entries = base::ReadDir(*dir);
  ASSERT_TRUE(entries.has_value());
  std::vector<std::string> left;
  for (const auto& e : *entries) left.push_back(e.name);
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"AB12CD.exe", "kept.exe", "notes.txt", "old.exe.bak"}));
  (void)base::RemoveAll(*dir);
}

TEST(UpdateApp, TurnOffCardBeforeContactWhileProtectionWanted) {
  auto card = [](const char* n) { cardSpec c; c.name = n; return c; };
  auto names = [](const std::vector<cardSpec>& cs) {
    std::vector<std::string> out;
    for (const auto& c : cs) out.push_back(c.name);
    return out;
  };
  EXPECT_EQ(names(updateCardRow({card("size"), card("notes")}, true, card("off"), card("contact"))),
            (std::vector<std::string>{"size", "notes", "off", "contact"}));
  EXPECT_EQ(names(updateCardRow({card("size")}, false, card("off"), card("contact"))),
            (std::vector<std::string>{"size", "contact"}));
}

TEST(UpdateApp, TheProgramsUpdaterWorksOffTheCallerAndStopEndsAndJoinsItsTasks) {
  base::ManualClock clock;
  const std::thread::id caller = std::this_thread::get_id();
  std::thread::id ran;
  base::Event entered;
  std::atomic<bool> ended_by_stop{false};
  updaterDeps d;
  d.fetch = [&](const base::Context& ctx) -> base::Result<winupdate::Manifest> {
    ran = std::this_thread::get_id();
    entered.Set();
    // Waits for the task's context to end; the limit turns a stop that cancels nothing into a
    // false flag instead of a hang.
    ended_by_stop = ctx.Done().WaitFor(30 * base::Second);
    return Fail(NewError("no answer"));
  };
  std::atomic<int> done{0};
  // Declared after the locals that fetch and done capture by reference, so its destructor joins
  // the tasks before those locals go.
  programUpdater p(clock, "2.0.8", "20008", d);
  updaterHooks h = p.hooks();
  h.check([&] { ++done; });
  // Makes sure that stop meets a fetch in progress and not a task that has yet to start.
  ASSERT_TRUE(entered.WaitFor(30 * base::Second));
  EXPECT_EQ(h.phase(), "checking");
  h.stop();
  EXPECT_TRUE(ended_by_stop.load());  // the task's context ended with the stop, not after 30 s
  EXPECT_EQ(done.load(), 1);          // joined: the task had ended when stop returned
  EXPECT_NE(ran, caller);
  EXPECT_EQ(h.phase(), "");
}

using shell_testing::plain;
using shell_testing::RecordingShell;
using shell_testing::Session;

// The app over the recording shell with a real updater whose tasks run in place.
class UpdateUI : public shell_testing::appSuite {
 protected:
  UpdateUI() : appSuite("numir-updui-*") {}
  App& Start() {
    upd_ = std::make_unique<updater>(f_.clock, "2.0.8", "20008", f_.deps());
    // The request function answers with status_ as it is at the time of the request, so a test can
    // fill it in before Start.
    app_ = std::make_unique<App>(shell_, f_.clock, [this](const base::Context&, const windowsipc::Request&) {
      windowsipc::Response r;
      r.v = 1;
      r.ok = true;
      r.status = status_;
      return base::Result<windowsipc::Response>(r);
    });
    app_->setUpdater(hooksOf(*upd_));
    (void)app_->start({"numir-app.exe", "--tray"});
    shell_.runPosted();
    return *app_;
  }
  // A check a day after the last one, with its change carried to the window thread.
  void Check(winupdate::Manifest m) {
    f_.answer = std::move(m);
    f_.clock.Advance(std::chrono::hours(24));
    // Tasks run in place here, so the check is over and markUpdateDirty has been called by the
    // time runPosted carries out the posted work.
    upd_->check([this] { app_->markUpdateDirty(); });
    shell_.runPosted();
  }

  fixture f_;
  windowsipc::Status status_;
  std::unique_ptr<updater> upd_;
};

TEST_F(UpdateUI, TheUpdateBalloonOncePerBuildWhileHiddenAndTheChangeRebuildsThePage) {
  App& app = Start();
  using balloon = std::pair<std::string, std::string>;
  const balloon en{"A new version of NUMIR is available", "Version 2.0.9. Updating takes about a minute."};
  Check(manifest(20009, 0));
  ASSERT_EQ(shell_.balloons, std::vector<balloon>{en});
  app.goTab(kScreenHome);
  app.onTrayNotice();  // within two minutes of the update balloon
  EXPECT_EQ(app.tab(), kScreenSettings);

  // The same build again: no balloon, but the page is built again though its key is unchanged.
  app.goTab(kScreenHome);
  int before = shell_.rebuilds;
  app.markUpdateDirty();
  shell_.runPosted();
  EXPECT_EQ(shell_.balloons.size(), 1u);
  EXPECT_EQ(shell_.rebuilds, before + 1);

  // A build first seen while the window shows never gets one.
  shell_.visible = true;
  Check(manifest(20010, 0));
  shell_.visible = false;
  app.markUpdateDirty();
  shell_.runPosted();
  EXPECT_EQ(shell_.balloons.size(), 1u);

  // Nothing offered: none.
  Check(manifest(20008, 0));
  EXPECT_EQ(shell_.balloons.size(), 1u);

  // Russian, without the typographic pass; "must" as well.
  app.setLang("ru");
  // The minimum equals the new build and lies above 20008, which gives "must"; the version in the
  // text is still the helper's 2.0.9.
  Check(manifest(20011, 20011));
  ASSERT_EQ(shell_.balloons.size(), 2u);
  EXPECT_EQ(shell_.balloons.back(),
            (balloon{"Доступна новая версия NUMIR", "Версия 2.0.9. Обновление займёт около минуты."}));
}

TEST_F(UpdateUI, TheInformationCardsOfTheUpdateRow) {
  App& app = Start();
  // The size card needs a size above 0 and the notes card a first line that is not empty; without
  // a version neither appears. 5 << 20 is 5,242,880 bytes, shown as 5 MB, and 1 << 10 is shown as
  // 1 KB.
  struct Case {
    std::string name;
    std::string version;
    int64_t size;
    std::map<std::string, std::string> notes;
    std::string lang;
    std::vector<std::string> titles, captions, icons;
  } cases[] = {
      {"size and a note", "2.0.9", 5 << 20, {{"en", "Faster start\r\nand more"}, {"ru", "Быстрый старт"}}, "en",
       {"5 MB · about a minute", "What’s new in 2.0.9"}, {"with administrator rights", "Faster start"},
       {"download", "list"}},
      {"Russian note", "2.0.9", 5 << 20, {{"en", "Faster start"}, {"ru", "Быстрый старт\nи другое"}}, "ru",
       {"5 МБ · около минуты", "Что нового в 2.0.9"}, {"с правами администратора", "Быстрый старт"},
       {"download", "list"}},
      {"no Russian note: the English one", "2.0.9", 0, {{"en", "Faster start"}, {"ru", ""}}, "ru",
       {"Что нового в 2.0.9"}, {"Faster start"}, {"list"}},
      {"a note whose first line is empty", "2.0.9", 1 << 10, {{"en", "\nlater"}}, "en",
       {"1 KB · about a minute"}, {"with administrator rights"}, {"download"}},
      {"neither", "2.0.9", 0, {}, "en", {}, {}, {}},
      {"no version", "", 5 << 20, {{"en", "Faster start"}}, "en", {}, {}, {}},
  };
  for (const auto& c : cases) {
    winupdate::Manifest m = manifest(20009, 0);
    m.Version = c.version;
    m.Size = c.size;
    m.Notes = c.notes;
    Check(m);
    view v = app.link().snap();
    v.l = c.lang;
    std::vector<cardSpec> cards = app.updateCards(v);
    std::vector<std::string> titles, captions;
    for (size_t i = 0; i < cards.size(); ++i) {
      titles.push_back(plain(cards[i].name));
      EXPECT_FALSE(cards[i].click) << c.name;
      EXPECT_FALSE(cards[i].sel || cards[i].dim || cards[i].live) << c.name;
      ASSERT_TRUE(cards[i].paint) << c.name;
      windowsui::RecordingCanvas card, icon;
      cards[i].paint(card, {0, 0, 300, 72}, false);
      // More cards than expected must end the test here, before c.icons is indexed past its end.
      // Too few are caught by the comparison of titles after the loop.
      ASSERT_LT(i, c.icons.size()) << c.name;
      // The expected icon is drawn alone on a second canvas, and the card's calls must begin with
      // the same ones, which checks the icon without asking the card for its name. At least two
      // more calls must follow, the last being the caption.
      tile(icon, c.icons[i], tok().accent, 16, 18, 36);
      ASSERT_GE(card.Calls().size(), icon.Calls().size() + 2) << c.name;
      EXPECT_TRUE(std::equal(icon.Calls().begin(), icon.Calls().end(), card.Calls().begin())) << c.name << " " << i;
      std::string caption = card.Calls().back();
      const std::string at = "Text 64 38 228 16 ";
      ASSERT_EQ(caption.rfind(at, 0), 0u) << c.name << ": " << caption;
      // A caption contains spaces itself, so the three values after it are cut from the end, one
      // at each step: "Faster start a b c" becomes "Faster start".
      for (int k = 0; k < 3; ++k) caption.resize(caption.rfind(' '));  // colour, alignment, size
      captions.push_back(plain(caption.substr(at.size())));
    }
    EXPECT_EQ(titles, c.titles) << c.name;
    EXPECT_EQ(captions, c.captions) << c.name;
  }
}

TEST_F(UpdateUI, TheUpdateRequiredPageTakesTheUpdatersVersionCardsAndStart) {
  // desiredOn is what brings the turn-off card into the row; status_ is filled before Start so
  // that requests made there already get it.
  status_.phase = "connecting";
  status_.desiredOn = true;
  App& app = Start();
  winupdate::Manifest m = manifest(20009, 20009);
  m.Size = 5 << 20;
  m.Notes = {{"en", "Faster start"}};
  Check(m);
  EXPECT_EQ(upd_->snapshot().phase, "must");
  pageOut p = app.home().buildHome(960, 640, kKindUpdate, app.link().snap());
  std::vector<std::string> names;
  for (const auto& a : p.areas) names.push_back(plain(a->Name));
  for (const char* want : {"Update to 2.0.9", "5 MB · about a minute", "What’s new in 2.0.9", "Turn NUMIR off",
                           "Contact us"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), want), names.end()) << want;
  }
  auto at = [&](std::string_view n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
  EXPECT_LT(at("What’s new in 2.0.9"), at("Turn NUMIR off"));
  EXPECT_LT(at("Turn NUMIR off"), at("Contact us"));
  // The button starts the download, verification and launch.
  f_.launched = Fail(NewError("update refused at signature: file is not signed"));
  // The tasks run in place, so the click returns after the whole run. The launch error in lastErr
  // shows that the download step was passed.
  p.areas[at("Update to 2.0.9")]->Click();
  EXPECT_EQ(upd_->snapshot().phase, "failed");
  EXPECT_EQ(upd_->snapshot().lastErr, "update refused at signature: file is not signed");
}

}  // namespace updater_test
namespace updater_test {

// Quitting while the signature check or the elevation prompt is pending: the update's task
// stops waiting at once (the app's tasks are joined before it exits), and the launch is
// left to end on its own.
TEST(UpdateApp, QuittingDoesNotWaitForAPendingLaunch) {
  fixture f;
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool started = false, released = false, finished = false;
  };
  // Shared ownership, because the launch thread goes on using the gate after start() has returned.
  auto gate = std::make_shared<Gate>();
  updaterDeps deps = f.deps();
  deps.launch = [gate](const base::Context&, const std::string&, const winupdate::Manifest&) {
    std::unique_lock lk(gate->mu);
    gate->started = true;
    gate->cv.notify_all();
    gate->cv.wait(lk, [&] { return gate->released; });
    gate->finished = true;
    gate->cv.notify_all();
    return base::Ok();
  };
  auto quit = base::WithCancel(base::Background());
  // Cancels only once the launch has begun, so the cancellation meets the wait in boundedCall and
  // not the download before it.
  std::thread quitter([&] {
    std::unique_lock lk(gate->mu);
    gate->cv.wait(lk, [&] { return gate->started; });
    quit.cancel();
  });
  deps.spawn = [&](std::function<void(const base::Context&)> task) { task(quit.ctx); };
  updater u(f.clock, "2.0.8", "20008", deps);
  u.check(nullptr);
  u.start(nullptr);  // returns only once the task has
  quitter.join();
  EXPECT_EQ(u.snapshot().phase, "failed");
  // This is the text of a cancellation, so the wait was ended by quit and not by the update's time
  // limit.
  EXPECT_EQ(u.snapshot().lastErr, "context canceled");
  std::unique_lock lk(gate->mu);
  // The launch is let go and awaited at the end, so its work is finished before the test returns.
  gate->released = true;
  gate->cv.notify_all();
  gate->cv.wait(lk, [&] { return gate->finished; });
}

// The launch is given the update's context, and a call that answers in time is answered.
TEST(UpdateApp, BoundedCallAnswersOrEndsWithTheContext) {
  EXPECT_TRUE(boundedCall(base::Background(), [] { return base::Ok(); }));
  auto st = boundedCall(base::Background(), [] { return base::Status(Fail(NewError("refused"))); });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "refused");
  // The context has ended before the call and fn cannot return until release is set, so the only
  // possible answer is the context's error. The flags are shared because fn outlasts the call.
  auto gone = base::WithCancel(base::Background());
  gone.cancel();
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto ended = boundedCall(gone.ctx, [release, done] {
    while (!release->load()) std::this_thread::yield();
    done->store(true);
    return base::Ok();
  });
  ASSERT_FALSE(ended);
  EXPECT_TRUE(base::Is(ended.error(), base::ErrCanceled));
  release->store(true);
  while (!done->load()) std::this_thread::yield();
}

// Every call runs its work, also when the thread of the one before is still ending (under
// winpthreads a detached thread could then start without its function, and the wait lasted
// until its context ended).
TEST(UpdateApp, EveryBoundedCallRunsItsWork) {
  slowThreadEnds slow;
  for (int i = 0; i < 200; ++i) {
    // A call whose work never ran would end with this limit's error and fail the assertion below,
    // instead of blocking the test.
    auto limit = base::WithTimeout(base::Background(), 20 * base::Second);
    auto ran = std::make_shared<std::atomic<bool>>(false);
    auto st = boundedCall(limit.ctx, [ran] {
      ran->store(true);
      return base::Ok();
    });
    limit.cancel();
    ASSERT_TRUE(st) << "call " << i << ": " << st.error().message();
    ASSERT_TRUE(ran->load()) << "call " << i;
  }
  base::ProcessTasks().Wait();  // none of the calls' threads is still ending after the test
}

}  // namespace updater_test

}  // namespace numir::app
