#include "cmd/numir-setup/run.h"

#include <atomic>
#include <cstdio>
#include <thread>

#include "cmd/numir-setup/version.h"

namespace numir::setup {

namespace {

constexpr std::string_view kReportName = "NUMIR-setup-report.txt";

std::vector<std::string> Fields(std::string_view line) {
  std::vector<std::string> out;
  size_t i = 0;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (i < line.size()) {
    while (i < line.size() && space(line[i])) ++i;
    size_t b = i;
    while (i < line.size() && !space(line[i])) ++i;
    if (i > b) out.emplace_back(line.substr(b, i - b));
  }
  out.emplace_back();
  out.emplace_back();
  return out;
}

int StateOf(const std::map<std::string, int>& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? kWaiting : it->second;
}

}  // namespace

std::string oneLine(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return out;
}

std::string outcome(bool removing, bool started, int64_t code, const base::Error& start_err, result& r) {
  if (start_err) {
    r.unknown = true;
    r.err = start_err;
    return start_err.message();
  }
  if (!started) {
    r.declined = true;
    return {};
  }
  if (code == 0) {
    r.ok = true;
  } else if (code == 14) {
    r.cancelled = true;
  } else if (removing && code == 12) {
    r.rulesStuck = true;
  } else if (removing && code == 13) {
    r.serviceStuck = true;
  } else if (removing && code == 11) {
    r.afterRules = true;
  } else if (!removing && code == 10) {
    r.err = base::NewError("exit 10");
  } else {
    r.unknown = true;
    r.err = base::NewError("exit " + std::to_string(code));
    return "the elevated half ended with " + std::to_string(code);
  }
  return {};
}

bool progressReader::read(wizardRun& run, wizardSystem& sys, result& r) {
  std::lock_guard<std::mutex> lock(mu_);
  auto data = sys.readFile(path_);
  if (!data) return false;
  size_t pos = 0, index = 0;
  for (;;) {
    size_t nl = data->find('\n', pos);
    if (nl == std::string::npos) break;  // the rest is not a whole line yet
    if (index >= applied_) {
      std::string_view line(data->data() + pos, nl - pos);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      run.apply(line, r);
      ++applied_;
    }
    ++index;
    pos = nl + 1;
  }
  sys.repaint();
  return true;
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

std::string wizardRun::progressPath() {
  return sys_.tempDir() + "numir-setup-" + std::to_string(sys_.pid()) + ".progress";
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

void wizardRun::apply(std::string_view line, result& r) {
  auto f = Fields(line);
  bool redraw = false;
  {
    std::lock_guard<std::mutex> lock(w_.mu);
    if (f[0] == "ok") {
      w_.state[f[1]] = kStepDone;
      if (f[1] == "restore") w_.facts.Restored = true;
      if (f[1] == "rules" && !w_.facts.RulesRemoved) {
        w_.facts.RulesRemoved = true;
        redraw = w_.page.Kind == kUninstalling;
      }
    } else if (f[0] == "fail") {
      w_.state[f[1]] = kStepFailed;
      if (r.failedKey.empty()) {
        r.failedKey = f[1];
        r.code = f[2] == "-" ? "" : f[2];
      }
      w_.detail.emplace_back(line);
    } else if (f[0] == "note") {
      if (f[1] == "tie") r.tie = true;
      if (f[1] == "reboot") r.reboot = true;
    } else if (f[0] == "cancelled") {
      r.cancelled = true;
    }
    for (const auto& s : w_.steps) {
      int st = StateOf(w_.state, s.Key);
      if (st == kWaiting || st == kRunning) {
        w_.state[s.Key] = kRunning;
        break;
      }
    }
  }
  if (redraw) {
    post([this] {
      Facts facts;
      {
        std::lock_guard<std::mutex> lock(w_.mu);
        if (w_.page.Kind != kUninstalling) return;
        facts = w_.facts;
      }
      show(UninstallingPage(facts));
    });
  }
}

result wizardRun::runElevated(bool removing) {
  const std::string path = progressPath(), cancel_path = path + ".cancel";
  sys_.remove(cancel_path);
  sys_.remove(path);
  // The half writes only into a file the wizard made, so nothing planted at the name is
  // written to with administrator rights.
  (void)sys_.createEmpty(path);
  bool purge;
  {
    std::lock_guard<std::mutex> lock(w_.mu);
    purge = w_.facts.Purge;
  }
  std::vector<std::string> args = {removing ? "--run-uninstall" : "--run-install", "--progress", "\"" + path + "\""};
  if (removing && purge) args.emplace_back("--purge");
  args.emplace_back("--lang");
  args.emplace_back(English() ? "en" : "ru");

  result r;
  apply("", r);
  progressReader reader(path);
  std::atomic<bool> stop{false};
  std::thread poller([&] {
    while (!stop.load()) {
      sys_.sleep(150 * base::Millisecond);
      if (stop.load()) break;
      bool want;
      {
        std::lock_guard<std::mutex> lock(w_.mu);
        want = w_.cancel;
      }
      if (want) (void)sys_.createEmpty(cancel_path);
      reader.read(*this, sys_, r);
    }
  });
  ElevateResult e = sys_.elevateWait(args);
  stop.store(true);
  poller.join();
  reader.read(*this, sys_, r);
  const bool cancelled = r.cancelled;
  std::string line = outcome(removing, e.started, e.exit_code, e.err, r);
  if (cancelled) r.cancelled = true;
  sys_.remove(cancel_path);
  sys_.remove(path);
  if (!line.empty()) {
    std::lock_guard<std::mutex> lock(w_.mu);
    w_.detail.push_back(line);
  }
  return r;
}

result wizardRun::runHere(bool removing) {
  SetCancelCheck([this] {
    std::lock_guard<std::mutex> lock(w_.mu);
    return w_.cancel;
  });
  result r;
  apply("", r);
  StepHook hook = [&](std::string_view key, const base::Error& err) {
    std::string line = err ? "fail " + std::string(key) + " " + errorCode(err) + " " + oneLine(err.message())
                           : "ok " + std::string(key);
    apply(line, r);
    sys_.repaint();
  };
  if (removing) {
    bool purge;
    {
      std::lock_guard<std::mutex> lock(w_.mu);
      purge = w_.facts.Purge;
    }
    Outcome o = sys_.uninstall(hook, purge);
    r.tie = r.tie || o.tie;
    r.reboot = r.reboot || o.reboot;
    r.rulesStuck = o.rulesStuck;
    r.serviceStuck = o.serviceStuck;
    const bool stuck = o.rulesStuck || o.serviceStuck;
    r.afterRules = bool(o.err) && !stuck;
    r.ok = !o.err && !stuck;
  } else {
    base::Error e = sys_.install(hook);
    if (e && base::Is(e, ErrCancelled)) {
      r.cancelled = true;
    } else if (e) {
      r.err = e;
    }
  }
  SetCancelCheck({});
  return r;
}

void wizardRun::walk(bool removing) {
  result r;
  apply("", r);
  std::vector<Step> list;
  {
    std::lock_guard<std::mutex> lock(w_.mu);
    list = w_.steps;
  }
  for (const auto& s : list) {
    sys_.sleep(450 * base::Millisecond);
    apply("ok " + s.Key, r);
    sys_.repaint();
  }
  sys_.sleep(300 * base::Millisecond);
  post([this, removing] { finish(removing, result{}); });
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
        int st = StateOf(w_.state, s.Key);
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
    w_.facts.StartLater = StateOf(w_.state, "start") == kStepFailed;
    if (w_.facts.StartLater) w_.openNow = false;
    f = w_.facts;
  }
  show(DonePage(f));
}

void wizardRun::saveReport() {
  std::vector<std::string> detail;
  Facts f;
  {
    std::lock_guard<std::mutex> lock(w_.mu);
    detail = w_.detail;
    f = w_.facts;
  }
  std::string text;
  auto add = [&text](std::string_view line) {
    text += line;
    text += "\r\n";
  };
  add("NUMIR setup report");
  add("Version: " + std::string(productVersion));
  add("Windows: " + sys_.windowsName());
  add("Time (UTC): " + clock_.Now().UTC().Truncate(base::Second).FormatRFC3339());
  add("Failed step: " + f.FailedStep);
  add("Error code: " + f.ErrorCode);
  add("");
  for (const auto& d : detail) add(d);
  auto home = sys_.homeDir();
  if (!home) return;
  std::string path = *home + "\\Desktop\\" + std::string(kReportName);
  if (!sys_.writeFile(path, text)) {
    path = sys_.tempDir() + std::string(kReportName);
    if (!sys_.writeFile(path, text)) return;
  }
  sys_.showInExplorer(path);
}

Facts qaFacts() {
  Facts f;
  f.Dir = "C:\\Program Files\\NUMIR";
  f.NeedMB = 120;
  f.FreeMB = 64;
  f.Installed = "2.0.3";
  f.Seconds = 38;
  f.FailedStep = "service";
  f.ErrorCode = "0x80070422";
  f.ThisOS = "Windows 8.1";
  return f;
}

void wizardRun::qaShow(std::string_view name) {
  Facts f = qaFacts();
  std::vector<Step> steps;
  std::map<std::string, int> st;
  const std::vector<Step> install = InstallSteps(), removal = UninstallSteps();
  auto upgrade = [&] {
    w_.upgrade = true;
    f.Upgrade = true;
  };
  Page p;
  bool found = true;
  if (name == "welcome") {
    p = WelcomePage(kReasonNone, f);
  } else if (name == "welcome-cancel") {
    p = WelcomePage(kReasonCancelled, f);
  } else if (name == "welcome-uac") {
    p = WelcomePage(kReasonDeclined, f);
  } else if (name == "welcome-space") {
    p = WelcomePage(kReasonNoSpace, f);
  } else if (name == "installing") {
    steps = install;
    st = {{"files", kStepDone}, {"service", kRunning}};
    p = InstallingPage(false);
  } else if (name == "updating") {
    w_.upgrade = true;
    steps = install;
    st = {{"files", kStepDone}, {"service", kStepDone}, {"shortcuts", kStepDone}, {"register", kRunning}};
    p = InstallingPage(true);
  } else if (name == "done") {
    p = DonePage(f);
  } else if (name == "done-start-later") {
    steps = install;
    st = {{"files", kStepDone}, {"service", kStepDone}, {"shortcuts", kStepDone}, {"register", kStepDone},
          {"start", kStepFailed}};
    f.Seconds = 41;
    f.StartLater = true;
    std::lock_guard<std::mutex> lock(w_.mu);
    w_.openNow = false;
  } else if (name == "updated") {
    p = UpdatedPage(f);
  } else if (name == "same") {
    f.Installed = std::string(productVersion);
    p = SamePage(f);
  } else if (name == "upgrade") {
    p = UpgradePage(f);
  } else if (name == "newer") {
    f.Installed = "2.0.5";
    p = NewerPage(f);
  } else if (name == "failed") {
    steps = install;
    st = {{"files", kRemoved}, {"service", kStepFailed}, {"shortcuts", kNotStarted}, {"register", kNotStarted},
          {"start", kNotStarted}};
    f.Installed.clear();
    p = FailedPage(f);
  } else if (name == "update-failed") {
    upgrade();
    f.Restored = true;
    steps = install;
    st = {{"files", kRemoved}, {"service", kRemoved}, {"shortcuts", kRemoved}, {"register", kRemoved},
          {"start", kStepFailed}};
    f.FailedStep = "start";
    p = FailedPage(f);
  } else if (name == "update-unrestored") {
    upgrade();
    f.FailedStep = "start";
    p = FailedPage(f);
  } else if (name == "update-interrupted") {
    upgrade();
    f.Interrupted = true;
    p = FailedPage(f);
  } else if (name == "unsupported-old") {
    f.Unsupported = kTooOld;
    p = UnsupportedPage(f);
  } else if (name == "unsupported-arm") {
    f.Unsupported = kNotIntel;
    f.ThisOS = typeset(English() ? "Windows 11 on ARM" : "Windows 11 на ARM");
    p = UnsupportedPage(f);
  } else if (name == "unsupported-win10") {
    f.Unsupported = kBefore2004;
    f.ThisOS = win10Name(18363);
    p = UnsupportedPage(f);
  } else if (name == "uninstall") {
    p = UninstallPage(kReasonNone, f);
  } else if (name == "uninstall-purge") {
    f.Purge = true;
    p = UninstallPage(kReasonNone, f);
  } else if (name == "uninstall-uac") {
    p = UninstallPage(kReasonDeclined, f);
  } else if (name == "uninstalling") {
    steps = removal;
    st = {{"stop", kStepDone}, {"service", kStepDone}, {"rules", kRunning}};
    p = UninstallingPage(f);
  } else if (name == "uninstalled") {
    p = UninstalledPage(f);
  } else if (name == "uninstalled-purge") {
    f.Purge = true;
    f.TieRemains = true;
    p = UninstalledPage(f);
  } else if (name == "uninstall-failed") {
    p = UninstallFailedPage(f);
  } else if (name == "uninstall-retry") {
    f.Interrupted = true;
    p = UninstallFailedPage(f);
  } else if (name == "uninstall-stuck") {
    f.ServiceStuck = true;
    f.RulesRemoved = true;
    p = UninstallFailedPage(f);
  } else {
    found = false;
  }
  if (name == "done-start-later") p = DonePage(f);
  if (!found) p = WelcomePage(kReasonNone, f);
  if (name.substr(0, 9) == "uninstall") w_.removing = true;
  {
    std::lock_guard<std::mutex> lock(w_.mu);
    w_.facts = f;
    w_.steps = steps;
    w_.state = st;
  }
  show(p);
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
