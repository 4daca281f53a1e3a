#include "cmd/numir-setup/qa.h"

#include <functional>

#include "cmd/numir-setup/support.h"
#include "cmd/numir-setup/version.h"

namespace numir::setup {

Facts qaFacts() {
  return {.Dir = "C:\\Program Files\\NUMIR", .NeedMB = 120, .FreeMB = 64, .Installed = "2.0.3", .Seconds = 38,
          .FailedStep = "service", .ErrorCode = "0x80070422", .ThisOS = "Windows 8.1"};
}

namespace {

// One page's sample in one set: its name (empty when the set has none of the page), its facts,
// the steps it shows with their states, and the wizard's flags.
struct qaColumn {
  std::string name = {};
  Facts facts = {};
  std::vector<Step> steps = {};
  std::map<std::string, int> states = {};
  bool upgrade = false;
  bool openNowOff = false;
};

// A page and its two samples: the gallery's (qaSamples) and the test page's (qaPages).
struct qaRow {
  std::function<Page(const Facts&)> page;
  qaColumn gallery, test;
};

std::vector<qaRow> qaTable() {
  auto with = [](Facts f, auto&& edit) {
    edit(f);
    return f;
  };
  // The gallery's facts: an installed 2.0.1, and a machine without it.
  const Facts base{.Dir = "C:\\Program Files\\NUMIR", .NeedMB = 48, .FreeMB = 12, .Installed = "2.0.1", .Seconds = 23,
                   .FailedStep = {}, .ErrorCode = {}, .ThisOS = "Windows 10 1909"};
  Facts fresh = with(base, [](Facts& f) { f.Installed.clear(); });
  Facts nospace = with(fresh, [](Facts& f) { f.Dir = "D:\\NUMIR"; });
  Facts fresh_later = with(fresh, [](Facts& f) { f.StartLater = true; });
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
  // The test pages' facts: qaFacts and its variants.
  const Facts f = qaFacts();
  Facts t_later = with(f, [](Facts& g) {
    g.Seconds = 41;
    g.StartLater = true;
  });
  Facts t_same = with(f, [](Facts& g) { g.Installed = std::string(productVersion); });
  Facts t_newer = with(f, [](Facts& g) { g.Installed = "2.0.5"; });
  Facts t_failed = with(f, [](Facts& g) { g.Installed.clear(); });
  Facts update_failed = with(f, [](Facts& g) {
    g.Upgrade = true;
    g.Restored = true;
    g.FailedStep = "start";
  });
  Facts update_unrestored = with(f, [](Facts& g) {
    g.Upgrade = true;
    g.FailedStep = "start";
  });
  Facts update_interrupted = with(f, [](Facts& g) {
    g.Upgrade = true;
    g.Interrupted = true;
  });
  Facts t_old = with(f, [](Facts& g) { g.Unsupported = kTooOld; });
  Facts t_arm = with(f, [](Facts& g) {
    g.Unsupported = kNotIntel;
    g.ThisOS = typeset(English() ? "Windows 11 on ARM" : "Windows 11 на ARM");
  });
  Facts t_win10 = with(f, [](Facts& g) {
    g.Unsupported = kBefore2004;
    g.ThisOS = win10Name(18363);
  });
  Facts t_purge = with(f, [](Facts& g) { g.Purge = true; });
  Facts t_purged = with(f, [](Facts& g) {
    g.Purge = true;
    g.TieRemains = true;
  });
  Facts t_retry = with(f, [](Facts& g) { g.Interrupted = true; });
  Facts t_stuck = with(f, [](Facts& g) {
    g.ServiceStuck = true;
    g.RulesRemoved = true;
  });
  // The steps and their states.
  const std::vector<Step> install = InstallSteps(), removal = UninstallSteps();
  const std::map<std::string, int> running = {{"files", kStepDone}, {"service", kRunning}};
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
  auto welcome = [](int reason) { return [reason](const Facts& x) { return WelcomePage(reason, x); }; };
  auto installing = [](bool update) { return [update](const Facts&) { return InstallingPage(update); }; };
  auto uninstall = [](int reason) { return [reason](const Facts& x) { return UninstallPage(reason, x); }; };
  // page; the gallery's name, facts, steps and states; the test page's name, facts, steps,
  // states, the wizard's upgrade flag and the open-now choice off. The gallery keeps this order.
  return {
      {welcome(kReasonNone), {"welcome", fresh}, {"welcome", f}},
      {welcome(kReasonCancelled), {"welcome-cancelled", fresh}, {"welcome-cancel", f}},
      {welcome(kReasonDeclined), {"welcome-declined", fresh}, {"welcome-uac", f}},
      {welcome(kReasonNoSpace), {"welcome-nospace", nospace}, {"welcome-space", f}},
      {installing(false), {"installing", fresh, install, running}, {"installing", f, install, running}},
      {installing(true), {"updating", base, install, running}, {"updating", f, install, upgrade_running, true}},
      {DonePage, {"done", fresh, install, start_failed}, {"done", f}},
      {DonePage,
       {"done-later", fresh_later, install, start_failed},
       {"done-start-later", t_later, install, start_failed, false, true}},
      {UpdatedPage, {"updated", base}, {"updated", f}},
      {SamePage, {"same", base}, {"same", t_same}},
      {UpgradePage, {"upgrade", base}, {"upgrade", f}},
      {NewerPage, {"newer", newer}, {"newer", t_newer}},
      {FailedPage,
       {"failed-install", failed_install, install, service_failed},
       {"failed", t_failed, install, service_failed}},
      {FailedPage, {"failed-payload", payload}, {}},
      {FailedPage, {"failed-interrupted", cut}, {}},
      {FailedPage, {"failed-restored", restored}, {"update-failed", update_failed, install, put_back, true}},
      {FailedPage, {"failed-unrestored", unrestored}, {"update-unrestored", update_unrestored, {}, {}, true}},
      {FailedPage,
       {"failed-upgrade-interrupted", upgrade_cut},
       {"update-interrupted", update_interrupted, {}, {}, true}},
      {UnsupportedPage, {}, {"unsupported-old", t_old}},
      {UnsupportedPage, {"unsupported", old_windows}, {"unsupported-win10", t_win10}},
      {UnsupportedPage, {"unsupported-cpu", arm}, {"unsupported-arm", t_arm}},
      {uninstall(kReasonNone), {"uninstall", base}, {"uninstall", f}},
      {uninstall(kReasonNone), {"uninstall-purge", purge}, {"uninstall-purge", t_purge}},
      {uninstall(kReasonDeclined), {"uninstall-declined", base}, {"uninstall-uac", f}},
      {UninstallingPage, {"uninstalling", base, removal, removing}, {"uninstalling", f, removal, removing}},
      {UninstalledPage, {"uninstalled", base}, {"uninstalled", f}},
      {UninstalledPage, {"uninstalled-purge", purged}, {"uninstalled-purge", t_purged}},
      {UninstallFailedPage, {"uninstall-failed", base}, {"uninstall-failed", f}},
      {UninstallFailedPage, {"uninstall-failed-stuck", stuck}, {"uninstall-stuck", t_stuck}},
      {UninstallFailedPage, {"uninstall-failed-interrupted", removal_cut}, {"uninstall-retry", t_retry}},
  };
}

std::vector<qaSample> qaColumnOf(qaColumn qaRow::*column) {
  std::vector<qaSample> out;
  for (auto& row : qaTable()) {
    qaColumn& c = row.*column;
    if (c.name.empty()) continue;
    Page page = row.page(c.facts);
    out.push_back({std::move(c.name), std::move(c.facts), std::move(page), std::move(c.steps), std::move(c.states),
                   c.upgrade, c.openNowOff});
  }
  return out;
}

}  // namespace

std::vector<qaSample> qaSamples() { return qaColumnOf(&qaRow::gallery); }

std::vector<qaSample> qaPages() { return qaColumnOf(&qaRow::test); }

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
