// The run's protocol: the progress lines of the elevated half and of the in-process engine
// applied to the wizard's steps, the half's exit code mapped onto a result, and the test walk.
#include <atomic>
#include <thread>

#include "cmd/numir-setup/run.h"

namespace numir::setup {

namespace {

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

std::string wizardRun::progressPath() {
  return sys_.tempDir() + "numir-setup-" + std::to_string(sys_.pid()) + ".progress";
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
      int st = stepState(w_.state, s.Key);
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

}  // namespace numir::setup
