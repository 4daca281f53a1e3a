#include "cmd/numir-setup/qa.h"

namespace numir::setup {

std::vector<qaSample> qaSamples() {
  Facts base;
  base.Dir = "C:\\Program Files\\NUMIR";
  base.NeedMB = 48;
  base.FreeMB = 12;
  base.Installed = "2.0.1";
  base.Seconds = 23;
  base.ThisOS = "Windows 10 1909";
  Facts fresh = base;
  fresh.Installed.clear();
  auto with = [](Facts f, auto&& edit) {
    edit(f);
    return f;
  };
  const std::map<std::string, int> running = {{"files", kStepDone}, {"service", kRunning}};
  const std::map<std::string, int> rolled = {{"files", kRemoved},
                                             {"service", kStepFailed},
                                             {"shortcuts", kNotStarted},
                                             {"register", kNotStarted},
                                             {"start", kNotStarted}};
  const std::map<std::string, int> later = {{"files", kStepDone},
                                            {"service", kStepDone},
                                            {"shortcuts", kStepDone},
                                            {"register", kStepDone},
                                            {"start", kStepFailed}};
  const std::map<std::string, int> removing = {{"stop", kStepDone}, {"service", kStepDone}, {"rules", kRunning}};
  const std::vector<Step> install = InstallSteps(), removal = UninstallSteps();
  Facts nospace = with(fresh, [](Facts& f) { f.Dir = "D:\\NUMIR"; });
  Facts later_f = with(fresh, [](Facts& f) { f.StartLater = true; });
  Facts newer = with(base, [](Facts& f) { f.Installed = "9.1.0"; });
  Facts failed_install = with(fresh, [](Facts& f) {
    f.FailedStep = "service";
    f.ErrorCode = "0x80070005";
  });
  Facts payload = with(fresh, [](Facts& f) { f.FailedStep = "payload"; });
  Facts cut = with(fresh, [](Facts& f) { f.Interrupted = true; });
  Facts restored = with(base, [](Facts& f) {
    f.Upgrade = true;
    f.Restored = true;
    f.FailedStep = "start";
  });
  Facts unrestored = with(base, [](Facts& f) {
    f.Upgrade = true;
    f.FailedStep = "files";
    f.ErrorCode = "0x80070070";
  });
  Facts upgrade_cut = with(base, [](Facts& f) {
    f.Upgrade = true;
    f.Interrupted = true;
  });
  Facts old_windows = with(fresh, [](Facts& f) { f.Unsupported = kBefore2004; });
  Facts arm = with(fresh, [](Facts& f) {
    f.Unsupported = kNotIntel;
    f.ThisOS = "Windows 11 (ARM64)";
  });
  Facts purge = with(base, [](Facts& f) { f.Purge = true; });
  Facts purged = with(base, [](Facts& f) {
    f.Purge = true;
    f.TieRemains = true;
    f.RebootFiles = true;
  });
  Facts stuck = with(base, [](Facts& f) {
    f.ServiceStuck = true;
    f.Interrupted = true;
  });
  Facts removal_cut = with(base, [](Facts& f) { f.Interrupted = true; });
  return {
      {"welcome", fresh, WelcomePage(kReasonNone, fresh), {}, {}},
      {"welcome-cancelled", fresh, WelcomePage(kReasonCancelled, fresh), {}, {}},
      {"welcome-declined", fresh, WelcomePage(kReasonDeclined, fresh), {}, {}},
      {"welcome-nospace", nospace, WelcomePage(kReasonNoSpace, nospace), {}, {}},
      {"installing", fresh, InstallingPage(false), install, running},
      {"updating", base, InstallingPage(true), install, running},
      {"done", fresh, DonePage(fresh), install, later},
      {"done-later", later_f, DonePage(later_f), install, later},
      {"updated", base, UpdatedPage(base), {}, {}},
      {"same", base, SamePage(base), {}, {}},
      {"upgrade", base, UpgradePage(base), {}, {}},
      {"newer", newer, NewerPage(newer), {}, {}},
      {"failed-install", failed_install, FailedPage(failed_install), install, rolled},
      {"failed-payload", payload, FailedPage(payload), {}, {}},
      {"failed-interrupted", cut, FailedPage(cut), {}, {}},
      {"failed-restored", restored, FailedPage(restored), {}, {}},
      {"failed-unrestored", unrestored, FailedPage(unrestored), {}, {}},
      {"failed-upgrade-interrupted", upgrade_cut, FailedPage(upgrade_cut), {}, {}},
      {"unsupported", old_windows, UnsupportedPage(old_windows), {}, {}},
      {"unsupported-cpu", arm, UnsupportedPage(arm), {}, {}},
      {"uninstall", base, UninstallPage(kReasonNone, base), {}, {}},
      {"uninstall-purge", purge, UninstallPage(kReasonNone, purge), {}, {}},
      {"uninstall-declined", base, UninstallPage(kReasonDeclined, base), {}, {}},
      {"uninstalling", base, UninstallingPage(base), removal, removing},
      {"uninstalled", base, UninstalledPage(base), {}, {}},
      {"uninstalled-purge", purged, UninstalledPage(purged), {}, {}},
      {"uninstall-failed", base, UninstallFailedPage(base), {}, {}},
      {"uninstall-failed-stuck", stuck, UninstallFailedPage(stuck), {}, {}},
      {"uninstall-failed-interrupted", removal_cut, UninstallFailedPage(removal_cut), {}, {}},
  };
}

void qaShow(wizard& w, const qaSample& s) {
  {
    std::lock_guard<std::mutex> lock(w.mu);
    w.page = s.page;
    w.facts = s.facts;
    w.steps = s.steps;
    w.state = s.states;
  }
  w.layout();
}

}  // namespace numir::setup
