// The setup report saved from the failed page, and the test pages of --qa-page.
#include "cmd/numir-setup/qa.h"
#include "cmd/numir-setup/run.h"
#include "cmd/numir-setup/version.h"

namespace numir::setup {

namespace {

constexpr std::string_view kReportName = "NUMIR-setup-report.txt";

}  // namespace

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

void wizardRun::qaShow(std::string_view name) {
  std::vector<qaSample> pages = qaPages();
  const qaSample* s = nullptr;
  for (const auto& p : pages) {
    if (p.name == name) s = &p;
  }
  // A name not in the table shows the plain welcome page.
  qaSample plain{std::string(name), qaFacts(), WelcomePage(kReasonNone, qaFacts()), {}, {}};
  if (!s) s = &plain;
  if (s->upgrade) w_.upgrade = true;
  if (name.substr(0, 9) == "uninstall") w_.removing = true;
  {
    std::lock_guard<std::mutex> lock(w_.mu);
    if (s->openNowOff) w_.openNow = false;
    w_.facts = s->facts;
    w_.steps = s->steps;
    w_.state = s->states;
  }
  show(s->page);
}

}  // namespace numir::setup
