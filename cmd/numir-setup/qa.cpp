#include "cmd/numir-setup/qa.h"

#include "cmd/numir-setup/support.h"
#include "cmd/numir-setup/version.h"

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

std::vector<qaSample> qaPages() {
  const Facts f = qaFacts();
  auto with = [&f](auto&& edit) {
    Facts g = f;
    edit(g);
    return g;
  };
  const std::vector<Step> install = InstallSteps(), removal = UninstallSteps();
  const std::map<std::string, int> first_running = {{"files", kStepDone}, {"service", kRunning}};
  const std::map<std::string, int> upgrade_running = {
      {"files", kStepDone}, {"service", kStepDone}, {"shortcuts", kStepDone}, {"register", kRunning}};
  const std::map<std::string, int> start_failed = {{"files", kStepDone},
                                                   {"service", kStepDone},
                                                   {"shortcuts", kStepDone},
                                                   {"register", kStepDone},
                                                   {"start", kStepFailed}};
  const std::map<std::string, int> service_failed = {{"files", kRemoved},
                                                     {"service", kStepFailed},
                                                     {"shortcuts", kNotStarted},
                                                     {"register", kNotStarted},
                                                     {"start", kNotStarted}};
  const std::map<std::string, int> put_back = {{"files", kRemoved},
                                               {"service", kRemoved},
                                               {"shortcuts", kRemoved},
                                               {"register", kRemoved},
                                               {"start", kStepFailed}};
  const std::map<std::string, int> removing = {{"stop", kStepDone}, {"service", kStepDone}, {"rules", kRunning}};
  Facts later = with([](Facts& g) {
    g.Seconds = 41;
    g.StartLater = true;
  });
  Facts same = with([](Facts& g) { g.Installed = std::string(productVersion); });
  Facts newer = with([](Facts& g) { g.Installed = "2.0.5"; });
  Facts failed = with([](Facts& g) { g.Installed.clear(); });
  Facts update_failed = with([](Facts& g) {
    g.Upgrade = true;
    g.Restored = true;
    g.FailedStep = "start";
  });
  Facts update_unrestored = with([](Facts& g) {
    g.Upgrade = true;
    g.FailedStep = "start";
  });
  Facts update_interrupted = with([](Facts& g) {
    g.Upgrade = true;
    g.Interrupted = true;
  });
  Facts old = with([](Facts& g) { g.Unsupported = kTooOld; });
  Facts arm = with([](Facts& g) {
    g.Unsupported = kNotIntel;
    g.ThisOS = typeset(English() ? "Windows 11 on ARM" : "Windows 11 на ARM");
  });
  Facts win10 = with([](Facts& g) {
    g.Unsupported = kBefore2004;
    g.ThisOS = win10Name(18363);
  });
  Facts purge = with([](Facts& g) { g.Purge = true; });
  Facts purged = with([](Facts& g) {
    g.Purge = true;
    g.TieRemains = true;
  });
  Facts retry = with([](Facts& g) { g.Interrupted = true; });
  Facts stuck = with([](Facts& g) {
    g.ServiceStuck = true;
    g.RulesRemoved = true;
  });
  // name, facts, page, steps, step states, the wizard's upgrade flag, the open-now choice off
  return {
      {"welcome", f, WelcomePage(kReasonNone, f), {}, {}},
      {"welcome-cancel", f, WelcomePage(kReasonCancelled, f), {}, {}},
      {"welcome-uac", f, WelcomePage(kReasonDeclined, f), {}, {}},
      {"welcome-space", f, WelcomePage(kReasonNoSpace, f), {}, {}},
      {"installing", f, InstallingPage(false), install, first_running},
      {"updating", f, InstallingPage(true), install, upgrade_running, true},
      {"done", f, DonePage(f), {}, {}},
      {"done-start-later", later, DonePage(later), install, start_failed, false, true},
      {"updated", f, UpdatedPage(f), {}, {}},
      {"same", same, SamePage(same), {}, {}},
      {"upgrade", f, UpgradePage(f), {}, {}},
      {"newer", newer, NewerPage(newer), {}, {}},
      {"failed", failed, FailedPage(failed), install, service_failed},
      {"update-failed", update_failed, FailedPage(update_failed), install, put_back, true},
      {"update-unrestored", update_unrestored, FailedPage(update_unrestored), {}, {}, true},
      {"update-interrupted", update_interrupted, FailedPage(update_interrupted), {}, {}, true},
      {"unsupported-old", old, UnsupportedPage(old), {}, {}},
      {"unsupported-arm", arm, UnsupportedPage(arm), {}, {}},
      {"unsupported-win10", win10, UnsupportedPage(win10), {}, {}},
      {"uninstall", f, UninstallPage(kReasonNone, f), {}, {}},
      {"uninstall-purge", purge, UninstallPage(kReasonNone, purge), {}, {}},
      {"uninstall-uac", f, UninstallPage(kReasonDeclined, f), {}, {}},
      {"uninstalling", f, UninstallingPage(f), removal, removing},
      {"uninstalled", f, UninstalledPage(f), {}, {}},
      {"uninstalled-purge", purged, UninstalledPage(purged), {}, {}},
      {"uninstall-failed", f, UninstallFailedPage(f), {}, {}},
      {"uninstall-retry", retry, UninstallFailedPage(retry), {}, {}},
      {"uninstall-stuck", stuck, UninstallFailedPage(stuck), {}, {}},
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
