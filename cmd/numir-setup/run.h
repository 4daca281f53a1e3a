// The wizard's run: the state machine between pages, what each button, link and key does,
// a run started from the window thread (in this process, through the elevated half and its
// progress file, or the test walk) and how its end becomes the next page. Portable: the
// window, the tasks and the machine are reached through wizardSystem.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/numir-setup/install.h"
#include "cmd/numir-setup/qa.h"
#include "cmd/numir-setup/support.h"
#include "cmd/numir-setup/version.h"
#include "cmd/numir-setup/wizard.h"
#include "internal/base/time.h"

namespace numir::setup {

// One finished install or removal run.
struct result {
  bool declined = false;
  bool unknown = false;
  base::Error err;
  std::string failedKey;
  std::string code;  // the failed step's code, empty for none
  bool cancelled = false;
  bool rulesStuck = false;
  bool serviceStuck = false;
  bool afterRules = false;
  bool tie = false;
  bool reboot = false;
  bool ok = false;
};

// The state of the step of that key: waiting when it has none.
int stepState(const std::map<std::string, int>& m, const std::string& key);

// The text with "\r" and "\n" each replaced by a blank.
std::string oneLine(std::string_view s);

// How the elevated half ended, mapped onto r; the detail line for the report, empty for none.
std::string outcome(bool removing, bool started, int64_t code, const base::Error& start_err, result& r);

// Starts task on a thread of its own: the window's spawn. One task at a time: a spawn first
// joins the task before it.
void spawnTask(std::function<void()> task);

// What the run asks outside the wizard's record. Every member runs on the window thread
// unless it says otherwise.
class wizardSystem {
 public:
  virtual ~wizardSystem() = default;
  // The window.
  virtual void closeWindow() = 0;
  virtual void closeButton(bool enabled) = 0;
  virtual void setTitle(std::string_view title) = 0;
  virtual void repaint() = 0;  // any thread
  virtual void openURL(std::string_view url) = 0;
  virtual bool navKeyPressed() = 0;
  // One background task; sleep is the tasks' wait (any thread).
  virtual void spawn(std::function<void()> task) = 0;
  virtual void sleep(base::Duration d) = 0;
  // The machine.
  virtual bool isElevated() = 0;
  virtual ElevateResult elevateWait(const std::vector<std::string>& args) = 0;  // worker
  virtual std::string tempDir() = 0;  // with a trailing separator
  virtual uint32_t pid() = 0;
  virtual bool freeSpaceOK(std::string_view dir, int64_t bytes) = 0;
  virtual int64_t freeMB(std::string_view dir) = 0;
  virtual void launchApp() = 0;
  virtual void restartApp() = 0;  // worker: closes the running app and starts the new one
  virtual void restartComputer() = 0;
  virtual void showInExplorer(std::string_view path) = 0;
  // Files: whole reads, a new empty file (fails when the name is taken), deletion, and a
  // whole write replacing what was there.
  virtual std::optional<std::string> readFile(std::string_view path) = 0;  // any thread
  virtual bool createEmpty(std::string_view path) = 0;                     // any thread
  virtual void remove(std::string_view path) = 0;                          // any thread
  virtual bool writeFile(std::string_view path, std::string_view data) = 0;
  virtual std::optional<std::string> homeDir() = 0;
  virtual std::string windowsName() = 0;
  // The current user's values.
  virtual bool retryExists() = 0;
  virtual void writeRetry(std::string_view arg) = 0;
  virtual void deleteRetry() = 0;
  virtual void setAutostart(bool on) = 0;
  virtual void removeUserSettings() = 0;
  // The engine in this process (worker).
  virtual base::Error install(const StepHook& hook) = 0;
  virtual Outcome uninstall(const StepHook& hook, bool purge) = 0;
};

// The progress file's reader: every whole line applied once, however often it is read.
class progressReader {
 public:
  explicit progressReader(std::string path) : path_(std::move(path)) {}
  // Reads the file and applies the lines not yet applied; false when it could not be read.
  bool read(class wizardRun& run, wizardSystem& sys, result& r);

 private:
  std::mutex mu_;  // taken before the wizard's
  std::string path_;
  size_t applied_ = 0;
};

class wizardRun {
 public:
  // walk: a started run is the test walk.
  wizardRun(wizard& w, wizardSystem& sys, base::Clock& clock, bool walk = false);

  // The layout's hooks bound to this run.
  static wizardHooks hooksFor(wizardRun** self);

  void post(std::function<void()> fn);
  void drain();
  void show(const Page& p);
  bool isBusy();
  void resetSteps();
  void finish(bool removing, const result& r);

  void onPrimary();
  void onSecondary();
  void onThird();
  void onLink();
  void onEscape();
  bool onClose();
  void togglePurge();

  void start(bool removing);
  // One progress line applied under the wizard's lock; folds its part into r.
  void apply(std::string_view line, result& r);
  result runElevated(bool removing);
  result runHere(bool removing);
  void walk(bool removing);

  void saveReport();
  // The test page of that name, from the sample facts.
  void qaShow(std::string_view name);
  // The first page of a normal start.
  void first(const firstInputs& in);

  std::string progressPath();

 private:
  void spaceCheckThenInstall();
  void toRemoval();
  void worker(bool removing);

  wizard& w_;
  wizardSystem& sys_;
  base::Clock& clock_;
  bool walk_ = false;
  base::MonoTime startedMono_;
};

}  // namespace numir::setup
