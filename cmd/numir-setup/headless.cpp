/*
 * Runs the install or removal engine without a window and turns its outcome into progress lines
 * and an exit code. chooseRole picks the role from the switches. silentRemoval calls runHeadless
 * directly when already elevated; otherwise it starts an elevated half with a rebuilt switch list
 * and judges it by its exit code. runHeadless sets up the progress sink and the cancel check
 * before it takes the engine lock, so a failed lock is reported through the same hook as a failed
 * step.
 */
#include "cmd/numir-setup/headless.h"

#include <map>

#include "cmd/numir-setup/run.h"
#include "cmd/numir-setup/text_internal.h"
#include "cmd/numir-setup/version.h"

namespace numir::setup {

bool hasSwitch(const std::vector<std::string>& args, std::string_view name) {
  const std::string want = detail::LowerAscii(name);
  for (const auto& a : args) {
    if (detail::LowerAscii(a) == want) return true;
  }
  return false;
}

Role chooseRole(const std::vector<std::string>& args) {
  if (hasSwitch(args, "--run-install")) return Role::kInstallHalf;
  if (hasSwitch(args, "--run-uninstall")) return Role::kRemovalHalf;
  if (hasSwitch(args, "--uninstall") && hasSwitch(args, "--silent")) return Role::kSilentRemoval;
  return Role::kWizard;
}

bool progressUsable(const progressFacts& f) { return f.regular && f.links == 1 && f.size == 0; }

int runHeadless(const std::vector<std::string>& args, bool removing, bool silent, halfSystem& sys) {
  const std::string path = argValue(args, "--progress", "");
  std::unique_ptr<progressSink> sink;
  // A null sink does not stop the run: report drops each line, and since path is still set, the
  // cancel file is watched and no box is shown.
  if (!path.empty()) sink = sys.openProgress(path);
  auto report = [&sink](std::string_view line) {
    if (sink) sink->line(line);
  };
  if (!path.empty()) {
    const std::string cancel = path + ".cancel";
    // The check is used after this block ends, so it holds its own copy of cancel. It only borrows
    // sys, so both exits clear it before returning.
    SetCancelCheck([&sys, cancel] { return sys.exists(cancel); });
  }
  std::map<std::string, std::string> labels;
  for (const auto& s : removing ? UninstallSteps() : InstallSteps()) labels[s.Key] = s.Label;
  StepHook hook = [&](std::string_view key, const base::Error& err) {
    if (!err) {
      report("ok " + std::string(key));
      return;
    }
    report("fail " + std::string(key) + " " + errorCode(err) + " " + oneLine(err.message()));
    if (path.empty() && !silent) {
      auto it = labels.find(std::string(key));
      sys.messageBox(StepFailedLine(it == labels.end() ? key : std::string_view(it->second), err.message()));
    }
  };
  // One engine at a time on the machine, whichever session or role started it.
  if (base::Status locked = sys.lockEngine(); !locked) {
    hook(removing ? "stop" : "files", locked.error());
    if (!removing) hook("restore", {});  // nothing was changed
    SetCancelCheck({});
    return removing ? 12 : 10;
  }
  int code;
  if (removing) {
    Outcome o = sys.uninstall(hook, hasSwitch(args, "--purge"));
    if (o.tie) report("note tie");
    if (o.reboot) report("note reboot");
    // Stuck rules outrank a stuck service, which outranks another error: with both flags set the
    // code is 12, not 13.
    code = o.rulesStuck ? 12 : o.serviceStuck ? 13 : o.err ? 11 : 0;
  } else {
    base::Error e = sys.install(hook);
    if (e && base::Is(e, ErrCancelled)) {
      report("cancelled");
      code = 14;
    } else {
      code = e ? 10 : 0;
    }
  }
  SetCancelCheck({});
  return code;
}

int silentRemoval(const std::vector<std::string>& args, halfSystem& sys) {
  if (sys.isElevated()) return runHeadless(args, true, true, sys);
  std::vector<std::string> half = {"--run-uninstall", "--silent"};
  // The user asked for the data folder to go too; the half does it with its rights.
  if (hasSwitch(args, "--purge")) half.emplace_back("--purge");
  half.emplace_back("--lang");
  half.emplace_back(English() ? "en" : "ru");
  ElevateResult r = sys.elevateWait(half);
  // 11: files or records remain, so the removal did not succeed.
  if (r.err || !r.started || r.exit_code != 0) return 1;
  // Reached only when the half started and ended with 0; after 11, 12 or 13 neither call is made.
  sys.setAutostart(false);
  sys.deleteRetry();
  return 0;
}

}  // namespace numir::setup
