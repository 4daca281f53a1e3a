/*
 * Drives the setup wizard's run against a fake machine and checks the pages, facts and system
 * calls that come out of it. Make builds a rig with a window and a manual clock, a FakeSystem on
 * that clock and a wizardRun over both. A test shows a page, presses a button or calls start, and
 * the work then waits in the fake's queue until Finish runs it and drains what it posted. In
 * between, the elevated half is a lambda that appends lines to an in-memory progress file and
 * returns an exit code. The wizard's facts, steps, details and cancel flag are shared under
 * wz->mu, and the fake guards its files and noted calls with a mutex of its own.
 */
#include "cmd/numir-setup/run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <future>
#include <set>
#include <thread>

#include "cmd/numir-setup/setup_ui_testing.h"
#include "internal/base/thread_exit_test_util.h"

namespace run_test {

using namespace numir::setup;
using numir::base::Millisecond;
using numir::base::NewError;
using numir::setup::testing::WizardRig;

// The machine as the run meets it: every call noted, files in memory, tasks run when the
// test says, waits moving a manual clock.
struct FakeSystem : wizardSystem {
  explicit FakeSystem(numir::base::ManualClock& c) : clock(c) {}
  numir::base::ManualClock& clock;
  // Guards calls and files. They are touched from more than one thread: while the half runs on the
  // test's thread, the run's poller reads the progress file and writes the cancel file.
  std::mutex mu;
  std::vector<std::string> calls;
  std::map<std::string, std::string> files;
  std::set<std::string> unwritable;  // paths writeFile refuses
  std::deque<std::function<void()>> tasks;
  // The defaults describe a plain first install: not elevated, so work goes through elevateWait,
  // with enough space, no retry value left behind and a home folder.
  bool elevated = false, free_ok = true, retry_exists = false, nav = false, home = true;
  int64_t free_mb = 7;
  // The elevated half: what it writes to the progress file and how it ends.
  std::function<ElevateResult(FakeSystem&, const std::vector<std::string>&)> half;
  // Left empty, the engine functions stand for success: install returns an empty Error and
  // uninstall a default Outcome.
  std::function<numir::base::Error(const StepHook&)> engine_install;
  std::function<Outcome(const StepHook&, bool)> engine_uninstall;
  std::vector<std::string> half_args;

  void note(std::string s) {
    std::lock_guard<std::mutex> lock(mu);
    calls.push_back(std::move(s));
  }
  // Matches the whole noted string, so asking for "engine uninstall" does not find "engine
  // uninstall purge".
  bool called(const std::string& s) {
    std::lock_guard<std::mutex> lock(mu);
    return std::find(calls.begin(), calls.end(), s) != calls.end();
  }
  // Creates the file if it is not there yet and otherwise adds to its end, as the half's writes
  // do. A test can therefore stop in the middle of a line and complete it with a later call.
  void append(const std::string& path, const std::string& data) {
    std::lock_guard<std::mutex> lock(mu);
    files[path] += data;
  }
  void runTasks() {
    // Each task is moved out and popped before it is called, so a task that spawns another can
    // push to the queue safely, and the loop picks up the new one too.
    while (!tasks.empty()) {
      auto t = std::move(tasks.front());
      tasks.pop_front();
      t();
    }
  }

  void closeWindow() override { note("close"); }
  void closeButton(bool on) override { note(on ? "close-on" : "close-off"); }
  void setTitle(std::string_view t) override { note("title " + std::string(t)); }
  void repaint() override {}
  void openURL(std::string_view u) override { note("url " + std::string(u)); }
  bool navKeyPressed() override { return nav; }
  // Only queues the task. The run stays busy until runTasks is called, which lets a test look at
  // the wizard between the start of a run and its work.
  void spawn(std::function<void()> t) override {
    note("spawn");
    tasks.push_back(std::move(t));
  }
  // The walk's waits move the clock; the poller's only yield, so that a run's length is the
  // test's own.
  bool waits_move_clock = false;
  void sleep(numir::base::Duration d) override {
    if (waits_move_clock) clock.Advance(d);
    std::this_thread::yield();
  }
  bool isElevated() override { return elevated; }
  ElevateResult elevateWait(const std::vector<std::string>& args) override {
    half_args = args;
    note("elevate");
    // Without a half, the process counts as started and ended with 0, but no progress line is
    // written.
    return half ? half(*this, args) : ElevateResult{true, 0, {}};
  }
  // Together with pid 77 this gives the progress file its name; kProgress has to be changed along
  // with either of them.
  std::string tempDir() override { return "T\\"; }
  uint32_t pid() override { return 77; }
  bool freeSpaceOK(std::string_view, int64_t bytes) override {
    // The byte count is part of the noted call, so a test also checks the conversion from
    // megabytes: NeedMB 120 is noted as "space 125829120", which is 120 * 1048576.
    note("space " + std::to_string(bytes));
    return free_ok;
  }
  int64_t freeMB(std::string_view) override { return free_mb; }
  void launchApp() override { note("launch"); }
  void restartApp() override { note("restart-app"); }
  void restartComputer() override { note("reboot"); }
  void showInExplorer(std::string_view p) override { note("explorer " + std::string(p)); }
  // A file that does not exist gives nullopt and an empty one gives an empty string. The tests
  // tell the two apart, for instance when they check that the progress file was made before the
  // half started.
  std::optional<std::string> readFile(std::string_view p) override {
    std::lock_guard<std::mutex> lock(mu);
    auto it = files.find(std::string(p));
    if (it == files.end()) return std::nullopt;
    return it->second;
  }
  bool createEmpty(std::string_view p) override {
    std::lock_guard<std::mutex> lock(mu);
    // emplace leaves an existing entry alone, so a path that is already taken returns false and
    // keeps its content.
    return files.emplace(std::string(p), "").second;
  }
  void remove(std::string_view p) override {
    std::lock_guard<std::mutex> lock(mu);
    files.erase(std::string(p));
  }
  bool writeFile(std::string_view p, std::string_view d) override {
    std::lock_guard<std::mutex> lock(mu);
    // A refused path leaves the files as they were, which is how the report tests force the fall
    // back from one folder to the next.
    if (unwritable.count(std::string(p))) return false;
    files[std::string(p)] = std::string(d);
    return true;
  }
  std::optional<std::string> homeDir() override {
    if (!home) return std::nullopt;
    return std::string("C:\\Users\\u");
  }
  std::string windowsName() override { return "Windows 11 24H2"; }
  bool retryExists() override { return retry_exists; }
  void writeRetry(std::string_view a) override { note("retry " + std::string(a)); }
  void deleteRetry() override { note("retry-delete"); }
  void setAutostart(bool on) override { note(on ? "autostart-on" : "autostart-off"); }
  void removeUserSettings() override { note("remove-settings"); }
  numir::base::Error install(const StepHook& h) override {
    note("engine install");
    return engine_install ? engine_install(h) : numir::base::Error();
  }
  Outcome uninstall(const StepHook& h, bool purge) override {
    note(std::string("engine uninstall") + (purge ? " purge" : ""));
    return engine_uninstall ? engine_uninstall(h, purge) : Outcome{};
  }
};

const std::string kProgress = "T\\numir-setup-77.progress";

// Holds one wizard and its run. Tests that go through several cases call Make again for each, so
// that no facts, calls or queued tasks carry over.
struct Run : ::testing::Test {
  WizardRig* rig = nullptr;
  std::unique_ptr<WizardRig> rig_owned;
  std::unique_ptr<FakeSystem> sys;
  std::unique_ptr<wizardRun> run;
  // The rig wants its hooks before there is a run, so the hooks get the address of this pointer,
  // and Make fills it in once the run exists.
  wizardRun* self = nullptr;

  void SetUp() override {
    // The tests compare pages with English texts, so the language is set before each test and not
    // taken from the machine or from a test that changed it.
    SetLanguage(Lang::kEnglish);
    numir::windowsui::SetThemeMode("dark");
    Make(false);
  }
  void TearDown() override {
    // The paint system holds a pointer to the rig's clock, so it is replaced here while the rig is
    // still alive.
    SetPaintSystemForTesting({});
    numir::windowsui::ResetThemeForTesting();
  }
  // The order matters: the system needs the rig's clock, and the run keeps to the wizard, the
  // system and the clock. With walk set, the run plays its steps on the clock instead of
  // elevating.
  void Make(bool walk) {
    rig_owned = std::make_unique<WizardRig>(452, wizardRun::hooksFor(&self));
    rig = rig_owned.get();
    // Set again for each rig, as the pointer must lead to the clock of the rig now in use.
    SetPaintSystemForTesting({[] { return false; }, {}, &rig->clock});
    sys = std::make_unique<FakeSystem>(rig->clock);
    run = std::make_unique<wizardRun>(*rig->wz, *sys, rig->clock, walk);
    self = run.get();
    std::lock_guard<std::mutex> lock(rig->wz->mu);
    rig->wz->facts.Dir = "C:\\Program Files\\NUMIR";
    rig->wz->facts.NeedMB = 120;
  }
  int Kind() { return rig->wz->current().Kind; }
  // Returns a copy taken under the lock, so the result can be compared at leisure. Don't call it
  // or State while holding wz->mu: a std::mutex can't be locked twice by one thread.
  Facts F() {
    std::lock_guard<std::mutex> lock(rig->wz->mu);
    return rig->wz->facts;
  }
  int State(const std::string& k) {
    std::lock_guard<std::mutex> lock(rig->wz->mu);
    auto it = rig->wz->state.find(k);
    // A step that has no entry yet counts as waiting.
    return it == rig->wz->state.end() ? kWaiting : it->second;
  }
  // Runs the started run's task and the tick that shows its end.
  void Finish() {
    sys->runTasks();
    run->drain();
  }
  // A half that writes these lines and ends with code.
  static auto Half(std::vector<std::string> lines, int64_t code) {
    // The lines and the code are captured by value because the lambda is stored in the fake and
    // runs later, when Half's arguments are gone.
    return [lines, code](FakeSystem& s, const std::vector<std::string>&) {
      for (const auto& l : lines) s.append(kProgress, l);
      return ElevateResult{true, code, {}};
    };
  }
};

// Checks how an exit code is read for installs and removals. The same code can mean different
// things: 11 is "after" for a removal but unknown for an install, and 10 is a plain failure for an
// install but unknown for a removal. A start error wins over everything, whether or not the
// process is said to have started.
TEST(Outcome, EveryEndingMapsToItsResult) {
  struct Row {
    bool removing, started;
    int64_t code;
    bool with_error;
    const char* want;  // the flags set, in order: declined unknown ok cancelled rules service after
    const char* err;
    const char* detail;
  };
  const Row rows[] = {
      {false, false, 0, true, "unknown", "no such file", "no such file"},
      {true, true, 0, true, "unknown", "no such file", "no such file"},
      {false, false, 0, false, "declined", "", ""},
      {false, true, 0, false, "ok", "", ""},
      {true, true, 0, false, "ok", "", ""},
      {false, true, 14, false, "cancelled", "", ""},
      {true, true, 12, false, "rules", "", ""},
      {true, true, 13, false, "service", "", ""},
      {true, true, 11, false, "after", "", ""},
      {false, true, 10, false, "", "exit 10", ""},
      {true, true, 10, false, "unknown", "exit 10", "the elevated half ended with 10"},
      {false, true, 11, false, "unknown", "exit 11", "the elevated half ended with 11"},
      {false, true, -1073741819, false, "unknown", "exit -1073741819", "the elevated half ended with -1073741819"},
  };
  for (const auto& row : rows) {
    result r;
    std::string d = outcome(row.removing, row.started, row.code, row.with_error ? NewError("no such file") : numir::base::Error(), r);
    std::string flags;
    // Joins the names of all flags that are set, so a row fails on a flag too many as well as on a
    // missing one.
    auto add = [&flags](bool on, const char* n) {
      if (on) flags += flags.empty() ? n : std::string(" ") + n;
    };
    add(r.declined, "declined");
    add(r.unknown, "unknown");
    add(r.ok, "ok");
    add(r.cancelled, "cancelled");
    add(r.rulesStuck, "rules");
    add(r.serviceStuck, "service");
    add(r.afterRules, "after");
    SCOPED_TRACE(std::to_string(row.code) + (row.removing ? " removal" : " install"));
    EXPECT_EQ(flags, row.want);
    EXPECT_EQ(r.err.message(), row.err);
    EXPECT_EQ(d, row.detail);
  }
}

TEST(OneLine, EveryBreakBecomesABlank) {
  // Each character is replaced by itself, so "\r\n" turns into two blanks and not one.
  EXPECT_EQ(oneLine("a\r\nb\nc\rd"), "a  b c d");
}

// Every spawned task runs, also when the thread of the one before is still ending (under
// winpthreads a detached thread could then start without its function, and the window would
// wait for a run that never started). Threads end slowly on Windows; run on one core
// (taskset -c N) a thread then mostly ends before its maker goes on.
TEST(SpawnTask, EveryTaskRuns) {
  numir::base::testing::slowThreadEnds slow;
  for (int i = 0; i < 200; ++i) {
    // A promise can be moved but not copied. Sharing it keeps the lambda copyable and the promise
    // alive for as long as the task needs it.
    auto ran = std::make_shared<std::promise<void>>();
    auto seen = ran->get_future();
    spawnTask([ran] { ran->set_value(); });
    // The time limit turns a task that never runs into a failure that names its number, where a
    // plain wait would hang the test.
    ASSERT_EQ(seen.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "task " << i;
  }
}

// Each whole line once however many reads saw it; a line without its "\n" waits; one "\r"
// goes; the first failure names the step and code, every failure is a detail line.
TEST_F(Run, ReaderAppliesEachWholeLineOnce) {
  {
    // The braces end the lock before reader.read and State, which need the wizard's state
    // themselves.
    std::lock_guard<std::mutex> lock(rig->wz->mu);
    rig->wz->steps = InstallSteps();
  }
  progressReader reader(kProgress);
  result r;
  EXPECT_FALSE(reader.read(*run, *sys, r));  // no file yet: nothing happens
  // The second line is cut off after "fail serv". Reading twice must apply "ok files" once and
  // leave the rest for later: files is done, service is merely running and no failure is known
  // yet.
  sys->append(kProgress, "ok files\r\nfail serv");
  ASSERT_TRUE(reader.read(*run, *sys, r));
  ASSERT_TRUE(reader.read(*run, *sys, r));
  EXPECT_EQ(State("files"), kStepDone);
  EXPECT_EQ(State("service"), kRunning);
  EXPECT_TRUE(r.failedKey.empty());
  // Completes the cut line to "fail service - the service" and adds the odd cases: an empty line,
  // a failure with two "\r", two notes and an unknown word. The empty line and the unknown word
  // change nothing.
  sys->append(kProgress, "ice - the service\n\nfail shortcuts 0x80070005 denied\r\r\nnote tie\nnote reboot\nwhatever\n");
  reader.read(*run, *sys, r);
  reader.read(*run, *sys, r);
  // The later failure of shortcuts changes neither the key nor the code.
  EXPECT_EQ(r.failedKey, "service");
  EXPECT_EQ(r.code, "");  // "-" is no code
  EXPECT_TRUE(r.tie);
  EXPECT_TRUE(r.reboot);
  EXPECT_EQ(State("service"), kStepFailed);
  // A failed step hands on to the next one just as a finished step does, so register is running
  // after shortcuts failed.
  EXPECT_EQ(State("register"), kRunning);
  std::lock_guard<std::mutex> lock(rig->wz->mu);
  EXPECT_EQ(rig->wz->detail,
            (std::vector<std::string>{"fail service - the service", "fail shortcuts 0x80070005 denied\r"}));
}

// The one valid line comes after more than 1048576 bytes of junk, including control and non-ASCII
// bytes. It must still be applied, and the junk must not be taken for a failure.
TEST_F(Run, ReaderStandsAMegabyteOfJunk) {
  std::string junk;
  while (junk.size() < (1u << 20)) junk += "zz \x01\xff junk line without meaning\n";
  sys->append(kProgress, junk + "ok files\n");
  {
    std::lock_guard<std::mutex> lock(rig->wz->mu);
    rig->wz->steps = InstallSteps();
  }
  progressReader reader(kProgress);
  result r;
  reader.read(*run, *sys, r);
  EXPECT_EQ(State("files"), kStepDone);
  EXPECT_TRUE(r.failedKey.empty());
}

TEST_F(Run, RulesLineRedrawsTheRemovalProgressOnce) {
  // The task that start queues is never run here; the test feeds the lines in by hand through
  // apply.
  run->start(true);
  rig->wz->removing = true;
  Page before = rig->wz->current();
  result r;
  // apply only posts the redraw, and drain carries it out. This is why the second "ok rules" can
  // be checked by looking for an empty posted list.
  run->apply("ok rules", r);
  run->drain();
  EXPECT_TRUE(F().RulesRemoved);
  Page after = rig->wz->current();
  EXPECT_EQ(after.Kind, kUninstalling);
  EXPECT_EQ(after, UninstallingPage(F()));
  EXPECT_NE(after, before);
  run->apply("ok rules", r);
  std::lock_guard<std::mutex> lock(rig->wz->mu);
  EXPECT_TRUE(rig->wz->posted.empty());
}

// The primary, secondary, third button, link and Escape on every page, not busy.
TEST_F(Run, ButtonsActAsTheirPageSays) {
  struct Row {
    int kind;
    const char* button;
    std::vector<std::string> calls;  // what reaches the system
    int page;                        // the page afterwards
  };
  const std::string support = "url " + std::string(kProductURL) + "/support/";
  // The order is part of the check: space is tested before the close button goes off, so a refused
  // install leaves the window as it was.
  const std::vector<std::string> install = {"space 125829120", "close-off", "spawn"};
  // A removal asks for no space, but writes its retry value before the task is spawned, so the
  // value is in place before any removal work starts.
  const std::vector<std::string> removal = {"close-off", "retry --retry", "spawn"};
  // No task is run in this test, so a button that starts work is seen on its progress page. An
  // empty call list means the button must not reach the system on that page.
  const std::vector<Row> rows = {
      {kWelcome, "primary", install, kInstalling},
      {kWelcome, "secondary", {"close"}, kWelcome},
      {kWelcome, "escape", {"close"}, kWelcome},
      {kInstalling, "primary", {}, kInstalling},
      {kDone, "primary", {"launch", "close"}, kDone},
      {kDone, "escape", {"close"}, kDone},
      {kUpdated, "primary", {"close"}, kUpdated},
      {kSame, "primary", {"close-off", "spawn"}, kInstalling},
      {kSame, "secondary", {"close"}, kSame},
      {kSame, "link", {"title " + WizardTitle(true)}, kUninstall},
      {kUpgrade, "primary", {"close-off", "spawn"}, kInstalling},
      {kUpgrade, "link", {}, kUpgrade},
      {kNewer, "primary", {"launch", "close"}, kNewer},
      {kNewer, "secondary", {"close"}, kNewer},
      {kFailed, "primary", {"close-off", "spawn"}, kInstalling},
      {kFailed, "secondary", {"close"}, kFailed},
      {kFailed, "link", {"explorer C:\\Users\\u\\Desktop\\NUMIR-setup-report.txt"}, kFailed},
      {kUnsupported, "primary", {"close"}, kUnsupported},
      {kUninstall, "primary", removal, kUninstalling},
      {kUninstall, "secondary", {"close"}, kUninstall},
      {kUninstalling, "escape", {"close"}, kUninstalling},
      {kUninstalled, "primary", {"close"}, kUninstalled},
      {kUninstalled, "link", {support}, kUninstalled},
      {kUninstallFailed, "primary", removal, kUninstalling},
      {kUninstallFailed, "secondary", {"retry --retry", "reboot"}, kUninstallFailed},
      {kUninstallFailed, "third", {"close"}, kUninstallFailed},
      {kUninstallFailed, "escape", {}, kUninstallFailed},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::to_string(row.kind) + " " + row.button);
    Make(false);
    Page p;
    // Only the kind is filled in, so the actions must follow from the page's kind and not from its
    // texts.
    p.Kind = row.kind;
    run->show(p);
    std::string b = row.button;
    if (b == "primary") run->onPrimary();
    if (b == "secondary") run->onSecondary();
    if (b == "third") run->onThird();
    if (b == "link") run->onLink();
    if (b == "escape") run->onEscape();
    EXPECT_EQ(sys->calls, row.calls);
    EXPECT_EQ(Kind(), row.page);
  }
}

// "Try again" on the page of a build without its files starts nothing: the same page stays.
TEST_F(Run, TryAgainWithoutTheFilesStartsNoInstall) {
  {
    std::lock_guard<std::mutex> lock(rig->wz->mu);
    rig->wz->facts.FailedStep = "payload";
  }
  Facts f;
  f.FailedStep = "payload";
  run->show(FailedPage(f));
  run->onPrimary();
  // The message after << is built only when the check fails, so front() is never called on an
  // empty list.
  EXPECT_TRUE(sys->calls.empty()) << sys->calls.front();
  EXPECT_EQ(Kind(), kFailed);
  EXPECT_FALSE(run->isBusy());
}

TEST_F(Run, WhileBusyOnlyTheCancelActs) {
  run->show(WelcomePage(kReasonNone, F()));
  // The queued task is left alone, which keeps the run busy for the rest of the test.
  run->onPrimary();
  ASSERT_TRUE(run->isBusy());
  sys->calls.clear();
  // False keeps the window open while work is going on.
  EXPECT_FALSE(run->onClose());
  run->onEscape();
  run->onPrimary();
  run->onLink();
  EXPECT_TRUE(sys->calls.empty());
  run->onSecondary();  // the installing page's cancel
  std::lock_guard<std::mutex> lock(rig->wz->mu);
  EXPECT_TRUE(rig->wz->cancel);
}

TEST_F(Run, ShortSpaceShowsTheFormAndCheckAgainRepeats) {
  sys->free_ok = false;
  run->show(WelcomePage(kReasonNone, F()));
  run->onPrimary();
  EXPECT_EQ(rig->wz->current(), WelcomePage(kReasonNoSpace, F()));
  // The 7 is the fake's free_mb; the page needs it to say how much space there is.
  EXPECT_EQ(F().FreeMB, 7);
  sys->free_ok = true;
  // Pressing the same button repeats the space check, which now passes and starts the install.
  run->onPrimary();
  EXPECT_EQ(Kind(), kInstalling);
}

TEST_F(Run, PurgeToggleKeepsTheDeclinedForm) {
  run->show(UninstallPage(kReasonDeclined, F()));
  // The toggle changes a fact that the page shows, so the page is built anew. The reason it was
  // shown for has to survive that, or the declined box would vanish at a click.
  run->togglePurge();
  EXPECT_TRUE(F().Purge);
  EXPECT_EQ(rig->wz->current(), UninstallPage(kReasonDeclined, F()));
  run->show(UninstallPage(kReasonNone, F()));
  run->togglePurge();
  EXPECT_EQ(rig->wz->current(), UninstallPage(kReasonNone, F()));
}

// How each end of a run becomes the next page, through the real elevated path.
TEST_F(Run, RunEndsBecomePages) {
  struct Row {
    const char* name;
    int from;
    bool removing;
    std::vector<std::string> lines;
    ElevateResult end;
    Page (*want)(const Facts&);
  };
  // The lambdas fix the reason, so that pages with and without one fit the same function pointer
  // in Row. They capture nothing, which is what allows the conversion.
  auto welcome_declined = [](const Facts& f) { return WelcomePage(kReasonDeclined, f); };
  auto welcome_cancelled = [](const Facts& f) { return WelcomePage(kReasonCancelled, f); };
  auto removal_declined = [](const Facts& f) { return UninstallPage(kReasonDeclined, f); };
  // Exit code and lines count together. In "ok without rules line" the half ends with 0, yet the
  // rules step failed, so the removal counts as failed. In "after rules" the code is 11, but the
  // rules are gone, and the uninstalled page is shown.
  const std::vector<Row> rows = {
      {"installed", kWelcome, false, {"ok files\n", "ok service\n", "ok shortcuts\n", "ok register\n", "ok start\n"},
       {true, 0, {}}, DonePage},
      {"failed", kWelcome, false, {"ok files\n", "fail service 0x80070005 denied\n"}, {true, 10, {}}, FailedPage},
      {"odd code", kFailed, false, {"ok files\n"}, {true, 3, {}}, FailedPage},
      {"cancelled", kWelcome, false, {"ok files\n", "cancelled\n"}, {true, 14, {}}, welcome_cancelled},
      {"declined from welcome", kWelcome, false, {}, {false, 0, {}}, welcome_declined},
      {"declined from failed", kFailed, false, {}, {false, 0, {}}, welcome_declined},
      {"removed", kUninstall, true, {"ok stop\n", "ok service\n", "ok rules\n", "ok files\n", "ok register\n"},
       {true, 0, {}}, UninstalledPage},
      {"rules stuck", kUninstall, true, {"ok stop\n", "ok service\n", "fail rules - stuck\n"}, {true, 12, {}},
       UninstallFailedPage},
      {"service stuck", kUninstall, true, {"ok stop\n", "fail service - stuck\n", "ok rules\n"}, {true, 13, {}},
       UninstallFailedPage},
      {"ok without rules line", kUninstall, true, {"fail rules - x\n"}, {true, 0, {}}, UninstallFailedPage},
      {"after rules", kUninstall, true, {"ok rules\n", "fail files - busy\n"}, {true, 11, {}}, UninstalledPage},
      {"removal declined", kUninstall, true, {}, {false, 0, {}}, removal_declined},
      {"start error", kUninstall, true, {}, {false, 0, NewError("no such file")}, UninstallFailedPage},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Make(false);
    rig->wz->removing = row.removing;
    Page from;
    from.Kind = row.from;
    run->show(from);
    auto lines = row.lines;
    auto end = row.end;
    sys->half = [lines, end](FakeSystem& s, const std::vector<std::string>&) {
      for (const auto& l : lines) s.append(kProgress, l);
      return end;
    };
    run->start(row.removing);
    // Moves the clock between the start and the end of the run, so the run has a length of 2.5 s.
    rig->clock.Advance(2500 * Millisecond);
    Finish();
    EXPECT_FALSE(run->isBusy());
    // The wanted page is built from the facts the run left behind, so this checks the choice of
    // page; the values of the facts have tests of their own.
    EXPECT_EQ(rig->wz->current(), row.want(F()));
    EXPECT_TRUE(sys->called("close-on"));
    EXPECT_FALSE(sys->readFile(kProgress).has_value());  // both files gone after the run
    EXPECT_FALSE(sys->readFile(kProgress + ".cancel").has_value());
  }
}

TEST_F(Run, FinishedRunsSetTheirFacts) {
  // A failed install: done steps removed, unfinished ones not started.
  sys->half = Half({"ok files\n", "fail service 0x80070005 denied\n"}, 10);
  run->start(false);
  Finish();
  EXPECT_EQ(F().FailedStep, "service");
  EXPECT_EQ(F().ErrorCode, "0x80070005");
  EXPECT_FALSE(F().Interrupted);
  std::vector<int> states;
  // InstallSteps gives the order: files was done and is shown as removed, service failed, and the
  // three steps after it never started.
  for (const auto& s : InstallSteps()) states.push_back(State(s.Key));
  EXPECT_EQ(states, (std::vector<int>{kRemoved, kStepFailed, kNotStarted, kNotStarted, kNotStarted}));

  // A first install whose service start failed: start later, the open-now choice off,
  // autostart written, and the button then only closes.
  Make(false);
  run->show(WelcomePage(kReasonNone, F()));
  // The exit code is 0 although the start step failed, so the install counts as done and only the
  // start is put off.
  sys->half = Half({"ok files\n", "ok service\n", "ok shortcuts\n", "ok register\n", "fail start - later\n"}, 0);
  run->start(false);
  rig->clock.Advance(1500 * Millisecond);
  Finish();
  EXPECT_EQ(Kind(), kDone);
  EXPECT_TRUE(F().StartLater);
  EXPECT_EQ(F().Seconds, 2);  // 1.5 s rounds up
  EXPECT_TRUE(sys->called("autostart-on"));
  // Clears the calls of the run, so that only those of the button are compared.
  sys->calls.clear();
  run->onPrimary();
  EXPECT_EQ(sys->calls, (std::vector<std::string>{"close"}));

  // An unexpected code: interrupted, the detail line names it.
  Make(false);
  run->show(WelcomePage(kReasonNone, F()));
  sys->half = Half({}, 7);
  run->start(false);
  Finish();
  EXPECT_TRUE(F().Interrupted);
  std::lock_guard<std::mutex> lock(rig->wz->mu);
  EXPECT_EQ(rig->wz->detail, (std::vector<std::string>{"the elevated half ended with 7"}));
}

TEST_F(Run, RemovalEndsWriteAndDeleteTheRetryValue) {
  struct Row {
    const char* name;
    bool existed;  // an earlier failed removal left the value
    int code;
    bool started;
    // A value is written before the start only if there was none. When the user declines, it is
    // deleted only if this run wrote it, so a value left by an earlier failed removal survives.
    std::vector<std::string> registry;  // the value's calls after the start
    bool stuck, interrupted;
  };
  const std::vector<Row> rows = {
      {"declined, value ours", false, 0, false, {"retry --retry", "retry-delete"}, false, false},
      {"declined, value older", true, 0, false, {}, false, false},
      {"service stuck", true, 13, true, {"retry --retry=stuck"}, true, false},
      {"rules stuck", false, 12, true, {"retry --retry", "retry --retry"}, false, false},
      {"removed", false, 0, true, {"retry --retry", "autostart-off", "retry-delete"}, false, false},
      // Files or records left: the removal is tried again at the next sign-in.
      {"left over", false, 11, true, {"retry --retry", "autostart-off", "retry "}, false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Make(false);
    rig->wz->removing = true;
    run->show(UninstallPage(kReasonNone, F()));
    // Has to be set before start, which decides there whether to write the value.
    sys->retry_exists = row.existed;
    int code = row.code;
    bool started = row.started;
    sys->half = [code, started](FakeSystem& s, const std::vector<std::string>&) {
      // Each code gets lines that fit it. The removals that count as done, 0 and 11, need "ok
      // rules" in the file.
      if (code == 13) s.append(kProgress, "fail service - stuck\nok rules\n");
      if (code == 0 && started) s.append(kProgress, "ok rules\n");
      if (code == 11) s.append(kProgress, "ok rules\nfail files - busy\n");
      return ElevateResult{started, code, {}};
    };
    run->start(true);
    Finish();
    std::vector<std::string> reg;
    for (const auto& c : sys->calls) {
      // rfind with position 0 tests for a prefix, so "retry" also keeps "retry-delete", while
      // spawn, elevate and the close button calls drop out.
      if (c.rfind("retry", 0) == 0 || c.rfind("autostart", 0) == 0) reg.push_back(c);
    }
    EXPECT_EQ(reg, row.registry);
    EXPECT_EQ(F().ServiceStuck, row.stuck);
  }
}

// A removal declined from the failed page puts the failed page and its facts back.
TEST_F(Run, DeclinedRetryKeepsTheFailedPage) {
  rig->wz->removing = true;
  {
    std::lock_guard<std::mutex> lock(rig->wz->mu);
    // These are the facts of an earlier removal that got stuck. Starting again may reset them, so
    // they must be restored when the new attempt is declined.
    rig->wz->facts.ServiceStuck = true;
    rig->wz->facts.RulesRemoved = true;
  }
  Page failed = UninstallFailedPage(F());
  run->show(failed);
  sys->half = [](FakeSystem&, const std::vector<std::string>&) { return ElevateResult{false, 0, {}}; };
  run->onPrimary();
  Finish();
  EXPECT_EQ(rig->wz->current(), failed);
  EXPECT_TRUE(F().ServiceStuck);
  std::lock_guard<std::mutex> lock(rig->wz->mu);
  // The steps set up for the progress page must go as well, since the failed page had none before
  // the attempt.
  EXPECT_TRUE(rig->wz->steps.empty());
}

// Declined from the same-version or upgrade page: that page with the declined box.
TEST_F(Run, DeclinedUpgradeShowsItsPageWithTheBox) {
  rig->wz->upgrade = true;
  Page up = UpgradePage(F());
  run->show(up);
  sys->half = [](FakeSystem&, const std::vector<std::string>&) { return ElevateResult{false, 0, {}}; };
  run->onPrimary();
  Finish();
  // The welcome page's declined form serves as the source of the wanted box, so the test needs no
  // copy of the text.
  Page got = rig->wz->current(), d = WelcomePage(kReasonDeclined, F());
  EXPECT_EQ(got.Kind, kUpgrade);
  EXPECT_EQ(got.Title, up.Title);
  // The box takes the place of the body; the title and the kind stay those of the upgrade page.
  EXPECT_TRUE(got.Body.empty());
  EXPECT_EQ(got.BoxHead, d.BoxHead);
  EXPECT_EQ(got.BoxBody, d.BoxBody);
  EXPECT_TRUE(got.Warn);
}

TEST_F(Run, ElevatedArgumentsAndCancel) {
  rig->wz->removing = true;
  {
    std::lock_guard<std::mutex> lock(rig->wz->mu);
    rig->wz->facts.Purge = true;
  }
  run->show(UninstallPage(kReasonNone, F()));
  run->onPrimary();
  Finish();
  // The path is passed with its own quotes, so that a temp folder with blanks in its name stays
  // one argument on the command line. The language goes along so that both halves use the same
  // one.
  EXPECT_EQ(sys->half_args, (std::vector<std::string>{"--run-uninstall", "--progress", "\"" + kProgress + "\"",
                                                      "--purge", "--lang", "en"}));
  EXPECT_TRUE(sys->called("engine uninstall") == false);

  // The cancel request reaches the half as the cancel file; the half sees it and stops.
  Make(false);
  SetLanguage(Lang::kRussian);
  run->show(WelcomePage(kReasonNone, F()));
  bool empty_at_start = false;
  // Capturing by reference is fine here, as the half runs inside Finish while the locals still
  // exist.
  sys->half = [&](FakeSystem& s, const std::vector<std::string>&) {
    // True only if the file exists and is empty; a nullopt never equals a string.
    empty_at_start = s.readFile(kProgress) == std::string();
    s.append(kProgress, "ok files\n");
    {
      std::lock_guard<std::mutex> lock(rig->wz->mu);
      // The flag is set in a block of its own, because the poller needs wz->mu to see it. Held
      // during the wait below, the lock would keep the cancel file from ever being written.
      rig->wz->cancel = true;
    }
    while (!s.readFile(kProgress + ".cancel")) std::this_thread::yield();
    s.append(kProgress, "cancelled\n");
    return ElevateResult{true, 14, {}};
  };
  run->onPrimary();
  Finish();
  // Compared before the language goes back to English, as the page shown was built with Russian
  // texts.
  EXPECT_EQ(rig->wz->current(), WelcomePage(kReasonCancelled, F()));
  SetLanguage(Lang::kEnglish);
  EXPECT_TRUE(empty_at_start);  // the wizard made the file, empty
  EXPECT_EQ(sys->half_args.back(), "ru");
  EXPECT_EQ(sys->half_args.front(), "--run-install");
}

TEST_F(Run, InProcessRunAppliesTheSameLines) {
  // With rights already at hand, the run calls the engine directly, and the hook's calls stand in
  // for the lines of the progress file.
  sys->elevated = true;
  rig->wz->upgrade = true;
  run->show(UpgradePage(F()));
  std::vector<int> seen;
  sys->engine_install = [&](const StepHook& hook) {
    hook("files", {});
    hook("restore", {});
    // Looks at the state in the middle of the engine's work: the step after files must be running
    // already, not only once the run has ended.
    seen.push_back(State("service"));
    // A break inside the message would look like a second line, so the detail must hold it on one
    // line.
    hook("service", NewError("line one\nline two"));
    return NewError("failed");
  };
  run->onPrimary();
  Finish();
  EXPECT_FALSE(sys->called("elevate"));
  EXPECT_FALSE(sys->called("restart-app"));  // failed upgrades do not restart the app
  EXPECT_EQ(seen, (std::vector<int>{kRunning}));
  EXPECT_TRUE(F().Restored);
  EXPECT_EQ(F().FailedStep, "service");
  EXPECT_EQ(Kind(), kFailed);
  {
    std::lock_guard<std::mutex> lock(rig->wz->mu);
    EXPECT_EQ(rig->wz->detail, (std::vector<std::string>{"fail service - line one line two"}));
  }

  // An upgrade that ends cleanly restarts the app before the updated page.
  Make(false);
  sys->elevated = true;
  rig->wz->upgrade = true;
  run->show(UpgradePage(F()));
  run->onPrimary();
  Finish();
  EXPECT_TRUE(sys->called("restart-app"));
  EXPECT_EQ(Kind(), kUpdated);

  // A removal in process passes the purge choice and its ending.
  Make(false);
  sys->elevated = true;
  rig->wz->removing = true;
  run->show(UninstallPage(kReasonNone, F()));
  run->togglePurge();
  sys->engine_uninstall = [](const StepHook& hook, bool) {
    // Reports the rules as gone, which the uninstalled page depends on.
    hook("rules", {});
    Outcome o;
    o.tie = true;
    return o;
  };
  run->onPrimary();
  Finish();
  EXPECT_TRUE(sys->called("engine uninstall purge"));
  EXPECT_TRUE(sys->called("remove-settings"));
  EXPECT_EQ(Kind(), kUninstalled);
  EXPECT_TRUE(F().TieRemains);
}

TEST_F(Run, CancelInProcessIsTheEnginesCheck) {
  sys->elevated = true;
  run->show(WelcomePage(kReasonNone, F()));
  // The engine asks cancelRequested and knows nothing of the wizard. During the run that check
  // must answer from the wizard's flag; afterwards it must answer as before, or a later run would
  // start out cancelled.
  sys->engine_install = [&](const StepHook& hook) {
    hook("files", {});
    {
      std::lock_guard<std::mutex> lock(rig->wz->mu);
      rig->wz->cancel = true;
    }
    return cancelRequested() ? ErrCancelled : numir::base::Error();
  };
  run->onPrimary();
  Finish();
  EXPECT_FALSE(cancelRequested());  // the default check is back
  EXPECT_EQ(rig->wz->current(), WelcomePage(kReasonCancelled, F()));
}

TEST_F(Run, TestWalkTurnsStepsDoneOnTheClock) {
  Make(true);
  // Makes the fake's sleep advance the clock, so the walk takes no real time and its length can be
  // checked exactly.
  sys->waits_move_clock = true;
  run->show(WelcomePage(kReasonNone, F()));
  auto t0 = rig->clock.Monotonic();
  run->onPrimary();
  sys->runTasks();
  // Five install steps at 450 ms and 300 ms more make 2550 ms, which the seconds fact rounds up to
  // 3.
  EXPECT_EQ((rig->clock.Monotonic() - t0).Milliseconds(), 5 * 450 + 300);
  run->drain();
  EXPECT_EQ(Kind(), kDone);
  EXPECT_EQ(F().Seconds, 3);  // 2.55 s
  EXPECT_FALSE(sys->called("elevate"));
  EXPECT_FALSE(sys->called("autostart-on"));

  Make(true);
  rig->wz->removing = true;
  run->show(UninstallPage(kReasonNone, F()));
  run->onPrimary();
  Finish();
  EXPECT_EQ(Kind(), kUninstalled);
  // A walk changes nothing on the machine, so its removal must not write or delete the retry value
  // either.
  for (const auto& c : sys->calls) EXPECT_NE(c.rfind("retry", 0), 0u) << c;
}

TEST_F(Run, TickKeepsKeyboardRingsOnceUsed) {
  run->show(WelcomePage(kReasonNone, F()));
  run->drain();
  EXPECT_FALSE(rig->wz->kbd);
  sys->nav = true;
  run->drain();
  EXPECT_TRUE(rig->wz->kbd);
  // The key is let go again, and the rings must stay: one use of the keyboard is enough for the
  // rest of the window's life.
  sys->nav = false;
  run->drain();
  EXPECT_TRUE(rig->wz->kbd);
}

TEST_F(Run, ReportLinesAndPlace) {
  {
    std::lock_guard<std::mutex> lock(rig->wz->mu);
    rig->wz->facts.FailedStep = "payload";
    // Text outside ASCII must reach the report unchanged.
    rig->wz->detail = {"в этой сборке нет: numir.ico"};
  }
  // The clock stands at 1.234 s past midnight UTC in a zone three hours ahead. The report must
  // convert to UTC and drop the fraction, giving 00:00:01Z and not 03:00:01.
  rig->clock.SetWall(numir::base::Time::FromUnix(1767225600).Add(1234 * Millisecond).WithOffset(3 * 3600));
  const std::string desk = "C:\\Users\\u\\Desktop\\NUMIR-setup-report.txt";
  run->saveReport();
  // Lines end in "\r\n", and the error code keeps its line even when it is empty.
  const std::string want = "NUMIR setup report\r\nVersion: " + std::string(productVersion) +
                           "\r\nWindows: Windows 11 24H2\r\nTime (UTC): 2026-01-01T00:00:01Z\r\n"
                           "Failed step: payload\r\nError code: \r\n\r\nв этой сборке нет: numir.ico\r\n";
  EXPECT_EQ(sys->readFile(desk), want);
  EXPECT_EQ(sys->calls, (std::vector<std::string>{"explorer " + desk}));

  sys->calls.clear();
  // With the desktop refused, the same text goes to the temp folder, and Explorer must show the
  // file that was really written.
  sys->unwritable.insert(desk);
  run->saveReport();
  EXPECT_EQ(sys->readFile("T\\NUMIR-setup-report.txt"), want);
  EXPECT_EQ(sys->calls, (std::vector<std::string>{"explorer T\\NUMIR-setup-report.txt"}));

  sys->calls.clear();
  // Now both places refuse, so there is no file to show and Explorer must not be opened.
  sys->unwritable.insert("T\\NUMIR-setup-report.txt");
  run->saveReport();
  // Without a home folder nothing is written at all, not even to the temp folder, which accepts
  // files again here. The empty call list below covers both of these saves.
  sys->home = false;
  sys->unwritable.clear();
  sys->files.clear();
  run->saveReport();
  EXPECT_TRUE(sys->calls.empty());
  EXPECT_TRUE(sys->files.empty());
}

// Test pages: the sample facts, the named form, and no action that changes the system.
TEST_F(Run, TestPagesShowSamplesAndChangeNothing) {
  struct Row {
    const char* name;
    int kind;
    bool removing;
  };
  // An unknown name falls back to the welcome page.
  const Row rows[] = {{"failed", kFailed, false},          {"uninstall-stuck", kUninstallFailed, true},
                      {"welcome-cancel", kWelcome, false}, {"done-start-later", kDone, false},
                      {"updating", kInstalling, false},    {"unsupported-arm", kUnsupported, false},
                      {"no-such-page", kWelcome, false},   {"uninstall-uac", kUninstall, true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Make(false);
    rig->wz->qa = true;
    run->qaShow(row.name);
    EXPECT_EQ(Kind(), row.kind);
    EXPECT_EQ(rig->wz->removing, row.removing);
    // On ordinary pages these buttons would elevate, save a report or restart the computer. On
    // test pages the only call let through is the close of the unsupported page.
    run->onPrimary();
    run->onLink();
    if (row.kind == kUninstallFailed) run->onSecondary();
    std::vector<std::string> want;
    if (row.kind == kUnsupported) want = {"close"};
    EXPECT_EQ(sys->calls, want);
  }
  Make(false);
  rig->wz->qa = true;
  run->qaShow("failed");
  Page p = rig->wz->current();
  EXPECT_EQ(F().ErrorCode, "0x80070422");
  EXPECT_EQ(F().Dir, "C:\\Program Files\\NUMIR");
  EXPECT_EQ(p, FailedPage(F()));
  // Shown on the same run as the page before, so the new sample must replace the facts and step
  // states of the old one.
  run->qaShow("done-start-later");
  EXPECT_FALSE(rig->wz->openNow);
  EXPECT_EQ(State("start"), kStepFailed);
  run->qaShow("unsupported-arm");
  EXPECT_EQ(F().ThisOS, "Windows 11 on ARM");
}

// Files left for a restart are told only from the half's note, never from a failure after
// the rules step, which leaves files or records that no restart removes.
TEST_F(Run, RestartNoteOnlyFromTheHalfsNote) {
  struct Row {
    std::vector<std::string> lines;
    int code;
    bool reboot;
  };
  // The first and third rows end with the same code 11 and differ in the answer, so only the note
  // can decide it.
  const Row rows[] = {{{"ok rules\n", "fail files - busy\n"}, 11, false},
                      {{"ok rules\n", "note reboot\n"}, 0, true},
                      {{"ok rules\n", "note tie\n", "note reboot\n"}, 11, true}};
  for (const auto& row : rows) {
    Make(false);
    rig->wz->removing = true;
    run->show(UninstallPage(kReasonNone, F()));
    sys->half = Half(row.lines, row.code);
    run->onPrimary();
    Finish();
    EXPECT_EQ(Kind(), kUninstalled);
    EXPECT_EQ(F().RebootFiles, row.reboot) << row.code;
  }
}

// A removal that ends with files or records left says what is left, never that NUMIR has
// been removed, and keeps the removal's retry at the next sign-in.
TEST_F(Run, RemovalWithSomethingLeftSaysWhat) {
  struct Row {
    const char* line;
    const char* says;
  };
  const Row rows[] = {
      {"fail files - busy\n", "Not everything was removed: the folder C:\\Program Files\\NUMIR is still there."},
      {"fail register - denied\n", "Not everything was removed: NUMIR is still in the list of installed programs."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.line);
    Make(false);
    {
      std::lock_guard<std::mutex> lock(rig->wz->mu);
      // The first row's text quotes this folder, so the message is checked against the fact and
      // not a fixed path.
      rig->wz->facts.Dir = "C:\\Program Files\\NUMIR";
    }
    rig->wz->removing = true;
    run->show(UninstallPage(kReasonNone, F()));
    sys->half = Half({"ok rules\n", row.line}, 11);
    run->onPrimary();
    Finish();
    EXPECT_EQ(Kind(), kUninstalled);
    Page p = rig->wz->current();
    EXPECT_EQ(p.Title, "NUMIR is not removed completely");
    // Only the beginning is compared, as the box may go on with further advice.
    EXPECT_THAT(p.BoxBody, ::testing::StartsWith(row.says));
  }
}

// On the done page only the service's start is "after a restart"; a shortcut that failed
// stays failed.
TEST_F(Run, DonePageSaysRestartOnlyForTheStart) {
  // Two steps fail but the half ends with 0, so this is still the done page, and each failed step
  // needs its own wording there.
  sys->half = Half({"ok files\n", "ok service\n", "fail shortcuts - no folder\n", "ok register\n",
                    "fail start - later\n"}, 0);
  run->show(WelcomePage(kReasonNone, F()));
  run->onPrimary();
  Finish();
  // Stops the test here if the page is wrong, as the texts read below belong to the done page.
  ASSERT_EQ(Kind(), kDone);
  std::vector<std::string> says;
  for (const auto& a : rig->wz->laid) {
    // The dash sets off a remark after the step's name. Steps that went well have none, so exactly
    // the two failed ones are left, in the order of the page.
    if (a->Says.find(" — ") != std::string::npos) says.push_back(a->Says);
  }
  EXPECT_THAT(says, ::testing::ElementsAre("Start menu shortcut — failed", "Service start — after a restart"));
}

// An upgrade refused before any change says that the previous version is in place.
TEST_F(Run, UpgradeRefusedBeforeAnyChangeKeepsThePreviousVersion) {
  rig->wz->upgrade = true;
  {
    std::lock_guard<std::mutex> lock(rig->wz->mu);
    rig->wz->facts.Installed = "2.0.7";
  }
  // The very first step fails, so nothing was replaced, but the half still reports "ok restore".
  // That line is what lets the failed page speak of the previous version.
  sys->half = Half({"fail files - refused\n", "ok restore\n"}, 10);
  run->show(UpgradePage(F()));
  run->onPrimary();
  Finish();
  ASSERT_EQ(Kind(), kFailed);
  EXPECT_THAT(rig->wz->current().Body, ::testing::HasSubstr("the previous version is back"));
}

}  // namespace run_test
