#include "cmd/numir-setup/run.h"

#include <atomic>
#include <cstdio>
#include <thread>

#include "cmd/numir-setup/version.h"

namespace numir::setup {

int stepState(const std::map<std::string, int>& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? kWaiting : it->second;
}

void spawnTask(std::function<void()> task) {
  // Never detached: under winpthreads a thread detached after its function returned can make
  // the next thread start without its function. The run before has posted its end by the
  // time the next starts, so the join waits only for its thread's exit. Never destroyed: the
  // last task may still run as the process exits.
  static std::mutex mu;
  static std::thread& last = *new std::thread;
  std::lock_guard<std::mutex> lock(mu);
  if (last.joinable()) last.join();
  last = std::thread(std::move(task));
}

wizardRun::wizardRun(wizard& w, wizardSystem& sys, base::Clock& clock, bool walk)
    : w_(w), sys_(sys), clock_(clock), walk_(walk) {}

wizardHooks wizardRun::hooksFor(wizardRun** self) {
  wizardHooks h;
  h.onPrimary = [self] { (*self)->onPrimary(); };
  h.onSecondary = [self] { (*self)->onSecondary(); };
  h.onThird = [self] { (*self)->onThird(); };
  h.onLink = [self] { (*self)->onLink(); };
  h.togglePurge = [self] { (*self)->togglePurge(); };
  h.openURL = [self](std::string_view u) { (*self)->sys_.openURL(u); };
  return h;
}

void wizardRun::post(std::function<void()> fn) {
  std::lock_guard<std::mutex> lock(w_.mu);
  w_.posted.push_back(std::move(fn));
}

void wizardRun::drain() {
  std::vector<std::function<void()>> todo;
  {
    std::lock_guard<std::mutex> lock(w_.mu);
    todo.swap(w_.posted);
  }
  for (auto& fn : todo) fn();
  if (w_.win && !w_.laid.empty() && w_.win->Scale() != w_.laidScale) w_.layout();
  if (w_.kbd) return;
  bool moved = false;
  if (w_.win) {
    for (const auto& a : w_.laid) {
      if (w_.win->IsFocused(a) && a->Name != w_.focusSet) moved = true;
    }
  }
  if (moved || sys_.navKeyPressed()) {
    w_.kbd = true;
    // Saved hover pictures were taken without rings.
    if (w_.win) w_.win->ForgetHoverPictures();
    sys_.repaint();
  }
}

void wizardRun::show(const Page& p) {
  {
    std::lock_guard<std::mutex> lock(w_.mu);
    w_.page = p;
  }
  w_.layout();
}

bool wizardRun::isBusy() {
  std::lock_guard<std::mutex> lock(w_.mu);
  return w_.busy;
}

void wizardRun::resetSteps() {
  std::lock_guard<std::mutex> lock(w_.mu);
  w_.steps.clear();
  w_.state.clear();
}

void wizardRun::onPrimary() {
  Page p = w_.current();
  if (isBusy()) return;
  if (w_.qa) {
    if (p.Kind == kUnsupported) sys_.closeWindow();
    return;
  }
  switch (p.Kind) {
    case kWelcome:
      spaceCheckThenInstall();
      break;
    case kFailed: {
      // The image carries what it carries: trying again cannot bring the missing files.
      Facts f;
      {
        std::lock_guard<std::mutex> lock(w_.mu);
        f = w_.facts;
      }
      if (f.FailedStep == "payload") {
        show(FailedPage(f));
        break;
      }
      start(false);
      break;
    }
    case kSame:
    case kUpgrade:
      start(false);
      break;
    case kDone: {
      bool open;
      {
        std::lock_guard<std::mutex> lock(w_.mu);
        open = w_.openNow;
      }
      if (open) sys_.launchApp();
      sys_.closeWindow();
      break;
    }
    case kNewer:
      sys_.launchApp();
      sys_.closeWindow();
      break;
    case kUpdated:
    case kUnsupported:
    case kUninstalled:
      sys_.closeWindow();
      break;
    case kUninstall:
    case kUninstallFailed:
      start(true);
      break;
    default:
      break;
  }
}

void wizardRun::onSecondary() {
  Page p = w_.current();
  if (p.Kind == kInstalling) {
    {
      std::lock_guard<std::mutex> lock(w_.mu);
      w_.cancel = true;
    }
    sys_.repaint();
    return;
  }
  if (isBusy()) return;
  switch (p.Kind) {
    case kWelcome:
    case kSame:
    case kUpgrade:
    case kNewer:
    case kFailed:
    case kUninstall:
      sys_.closeWindow();
      break;
    case kUninstallFailed: {
      if (w_.qa) return;
      bool stuck;
      {
        std::lock_guard<std::mutex> lock(w_.mu);
        stuck = w_.facts.ServiceStuck;
      }
      sys_.writeRetry(stuck ? "--retry=stuck" : "--retry");
      sys_.restartComputer();
      break;
    }
    default:
      break;
  }
}

void wizardRun::onThird() {
  if (isBusy()) return;
  if (w_.current().Kind == kUninstallFailed) sys_.closeWindow();
}

void wizardRun::onLink() {
  if (isBusy() || w_.qa) return;
  switch (w_.current().Kind) {
    case kSame:
      toRemoval();
      break;
    case kFailed:
      saveReport();
      break;
    case kUninstalled:
      sys_.openURL(std::string(kProductURL) + "/support/");
      break;
    default:
      break;
  }
}

void wizardRun::onEscape() {
  if (isBusy() || w_.current().Kind == kUninstallFailed) return;
  sys_.closeWindow();
}

bool wizardRun::onClose() { return !isBusy(); }

void wizardRun::togglePurge() {
  Facts f;
  bool warn;
  {
    std::lock_guard<std::mutex> lock(w_.mu);
    w_.facts.Purge = !w_.facts.Purge;
    warn = w_.page.Warn;
    f = w_.facts;
  }
  show(UninstallPage(warn ? kReasonDeclined : kReasonNone, f));
}

void wizardRun::spaceCheckThenInstall() {
  Facts f;
  {
    std::lock_guard<std::mutex> lock(w_.mu);
    f = w_.facts;
  }
  if (sys_.freeSpaceOK(f.Dir, f.NeedMB * (int64_t(1) << 20))) {
    start(false);
    return;
  }
  int64_t free = sys_.freeMB(f.Dir);
  {
    std::lock_guard<std::mutex> lock(w_.mu);
    w_.facts.FreeMB = free;
    f = w_.facts;
  }
  show(WelcomePage(kReasonNoSpace, f));
}

void wizardRun::toRemoval() {
  w_.removing = true;
  sys_.setTitle(WizardTitle(true));
  Facts f;
  {
    std::lock_guard<std::mutex> lock(w_.mu);
    f = w_.facts;
  }
  show(UninstallPage(kReasonNone, f));
}

void wizardRun::start(bool removing) {
  std::vector<Step> list = removing ? UninstallSteps() : InstallSteps();
  Facts f;
  {
    std::lock_guard<std::mutex> lock(w_.mu);
    w_.from = w_.page;
    w_.fromFacts = w_.facts;
    w_.busy = true;
    w_.cancel = false;
    w_.steps = list;
    w_.state.clear();
    w_.started = clock_.Now();
    w_.facts.RulesRemoved = w_.facts.ServiceStuck = w_.facts.Interrupted = false;
    w_.facts.Restored = w_.facts.StartLater = false;
    w_.facts.Upgrade = w_.upgrade;
    w_.detail.clear();
    f = w_.facts;
  }
  startedMono_ = clock_.Monotonic();
  sys_.closeButton(false);
  w_.wroteRetry = false;
  if (removing && !w_.qa && !walk_ && !sys_.retryExists()) {
    sys_.writeRetry("--retry");
    w_.wroteRetry = true;
  }
  show(removing ? UninstallingPage(f) : InstallingPage(w_.upgrade));
  sys_.spawn([this, removing] { worker(removing); });
}

void wizardRun::worker(bool removing) {
  if (walk_) {
    walk(removing);
    return;
  }
  result r = sys_.isElevated() ? runHere(removing) : runElevated(removing);
  if (!removing && !r.err && !r.declined && !r.cancelled && !r.unknown && w_.upgrade) sys_.restartApp();
  post([this, removing, r] { finish(removing, r); });
}

void wizardRun::finish(bool removing, const result& r) {
  Page from;
  Facts f;
  bool rules_gone;
  {
    std::lock_guard<std::mutex> lock(w_.mu);
    w_.busy = false;
    int64_t ms = (clock_.Monotonic() - startedMono_).Milliseconds();
    w_.facts.Seconds = (ms + 500) / 1000;
    w_.facts.TieRemains = r.tie;
    w_.facts.RebootFiles = r.reboot;
    rules_gone = w_.facts.RulesRemoved || (removing && r.ok && r.failedKey != "rules");
    if (rules_gone) w_.facts.RulesRemoved = true;
    from = w_.from;
    f = w_.facts;
  }
  sys_.closeButton(true);
  const bool real = !w_.qa && !walk_;

  if (r.declined) {
    if (removing && from.Kind == kUninstallFailed) {
      {
        std::lock_guard<std::mutex> lock(w_.mu);
        w_.facts = w_.fromFacts;
      }
      resetSteps();
      show(from);
    } else if (removing) {
      if (real && w_.wroteRetry) sys_.deleteRetry();
      resetSteps();
      show(UninstallPage(kReasonDeclined, f));
    } else if (from.Kind == kWelcome || from.Kind == kFailed) {
      resetSteps();
      show(WelcomePage(kReasonDeclined, f));
    } else {
      resetSteps();
      Page p = from, d = WelcomePage(kReasonDeclined, f);
      p.Body.clear();
      p.BoxHead = d.BoxHead;
      p.BoxBody = d.BoxBody;
      p.Warn = true;
      show(p);
    }
    return;
  }
  if (r.cancelled) {
    resetSteps();
    show(WelcomePage(kReasonCancelled, f));
    return;
  }
  if (removing) {
    if (r.rulesStuck || r.serviceStuck || r.unknown || !rules_gone) {
      {
        std::lock_guard<std::mutex> lock(w_.mu);
        w_.facts.ServiceStuck = r.serviceStuck && rules_gone;
        w_.facts.Interrupted = !r.rulesStuck && !w_.facts.ServiceStuck;
        f = w_.facts;
      }
      if (real) sys_.writeRetry(f.ServiceStuck ? "--retry=stuck" : "--retry");
      show(UninstallFailedPage(f));
      return;
    }
    // A removal that failed after its rules step left files or records: the page says which,
    // and the removal is tried again at the next sign-in.
    if (r.afterRules) {
      std::lock_guard<std::mutex> lock(w_.mu);
      w_.facts.LeftOver = true;
      w_.facts.FailedStep = r.failedKey;
      f = w_.facts;
    }
    if (real) {
      if (f.Purge) sys_.removeUserSettings();
      sys_.setAutostart(false);
      if (r.afterRules) {
        sys_.writeRetry("");
      } else {
        sys_.deleteRetry();
      }
    }
    show(UninstalledPage(f));
    return;
  }
  if (r.err || r.unknown) {
    {
      std::lock_guard<std::mutex> lock(w_.mu);
      w_.facts.FailedStep = r.failedKey;
      w_.facts.ErrorCode = r.code;
      w_.facts.Interrupted = r.unknown;
      for (const auto& s : w_.steps) {
        int st = stepState(w_.state, s.Key);
        if (st == kStepDone) {
          w_.state[s.Key] = kRemoved;
        } else if (st != kStepFailed) {
          w_.state[s.Key] = kNotStarted;
        }
      }
      f = w_.facts;
    }
    show(FailedPage(f));
    return;
  }
  if (w_.upgrade) {
    show(UpdatedPage(f));
    return;
  }
  bool autostart;
  {
    std::lock_guard<std::mutex> lock(w_.mu);
    autostart = w_.autostart;
  }
  if (real) sys_.setAutostart(autostart);
  {
    std::lock_guard<std::mutex> lock(w_.mu);
    w_.facts.StartLater = stepState(w_.state, "start") == kStepFailed;
    if (w_.facts.StartLater) w_.openNow = false;
    f = w_.facts;
  }
  show(DonePage(f));
}

void wizardRun::first(const firstInputs& in) {
  firstChoice c = chooseFirst(in);
  w_.upgrade = c.upgrade;
  {
    std::lock_guard<std::mutex> lock(w_.mu);
    w_.facts = c.facts;
    if (!c.detail.empty()) w_.detail.push_back(c.detail);
  }
  if (c.writeRetry) sys_.writeRetry("--retry");
  sys_.setTitle(c.title);
  show(c.page);
}

}  // namespace numir::setup
