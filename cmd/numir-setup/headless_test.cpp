/*
 * Tests the windowless roles against a scripted machine that records what it is asked to do. Each
 * test sets the flags and callbacks of a FakeHalf, calls runHeadless or silentRemoval, then
 * compares the exit code, the progress lines, the message boxes and the order of calls. The
 * language and the cancel check are state shared beyond one FakeHalf, so tests that depend on the
 * language set it first, and one test checks that the cancel check is gone after a run.
 */
#include "cmd/numir-setup/headless.h"

#include <gtest/gtest.h>

#include <set>

#include "cmd/numir-setup/text.h"

namespace headless_test {

using namespace numir::setup;
using numir::base::NewError;

// Records requests in calls in the order they arrive, so one comparison proves both what ran and
// what did not. Questions (exists, isElevated) are not recorded there, and progress lines and
// boxes have their own lists, so a test that compares calls exactly need not expect them.
struct FakeHalf : halfSystem {
  std::vector<std::string> lines, boxes, calls, half_args;
  std::set<std::string> files;
  bool progress_ok = true, elevated = false, lock_fails = false;
  std::function<numir::base::Error(const StepHook&)> on_install;
  std::function<Outcome(const StepHook&, bool)> on_uninstall;
  ElevateResult elevate{true, 0, {}};

  // Writes into the owner's list rather than its own, because runHeadless destroys the sink before
  // the test reads the lines.
  struct Sink : progressSink {
    FakeHalf* h;
    explicit Sink(FakeHalf* f) : h(f) {}
    void line(std::string_view t) override { h->lines.emplace_back(t); }
  };
  std::unique_ptr<progressSink> openProgress(std::string_view path) override {
    calls.push_back("open " + std::string(path));
    if (!progress_ok) return nullptr;
    return std::make_unique<Sink>(this);
  }
  bool exists(std::string_view p) override { return files.count(std::string(p)) > 0; }
  void messageBox(std::string_view t) override { boxes.emplace_back(t); }
  numir::base::Status lockEngine() override {
    calls.push_back("lock");
    if (lock_fails) return numir::base::Fail(NewError("the engine lock is held by another account"));
    return {};
  }
  numir::base::Error install(const StepHook& h) override {
    calls.push_back("install");
    // With no callback set, the install succeeds without reporting a step; uninstall likewise
    // returns a default Outcome.
    return on_install ? on_install(h) : numir::base::Error();
  }
  Outcome uninstall(const StepHook& h, bool purge) override {
    calls.push_back(purge ? "uninstall purge" : "uninstall");
    return on_uninstall ? on_uninstall(h, purge) : Outcome{};
  }
  bool isElevated() override { return elevated; }
  ElevateResult elevateWait(const std::vector<std::string>& a) override {
    half_args = a;
    calls.push_back("elevate");
    return elevate;
  }
  void setAutostart(bool on) override { calls.push_back(on ? "autostart-on" : "autostart-off"); }
  void deleteRetry() override { calls.push_back("retry-delete"); }
};

TEST(Role, WholeSwitchesInAnyCase) {
  struct Row {
    std::vector<std::string> args;
    Role want;
  };
  // "--uninstall=x" and "--run-installer" must not match, since a switch is compared whole, not by
  // prefix. The row with both run switches lists the removal first and still expects the install
  // half: the order of the checks decides, not the order of the arguments.
  const Row rows[] = {
      {{}, Role::kWizard},
      {{"--UNINSTALL", "--Silent"}, Role::kSilentRemoval},
      {{"--uninstall=x", "--silent"}, Role::kWizard},
      {{"--uninstall"}, Role::kWizard},
      {{"--silent"}, Role::kWizard},
      {{"--run-uninstall", "--run-install"}, Role::kInstallHalf},
      {{"--uninstall", "--silent", "--run-uninstall"}, Role::kRemovalHalf},
      {{"--run-installer"}, Role::kWizard},
      {{"--qa-page", "welcome", "--bogus"}, Role::kWizard},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(chooseRole(row.args), row.want) << (row.args.empty() ? "" : row.args[0]);
  }
}

TEST(ProgressFile, OnlyTheWizardsEmptyFileIsWritten) {
  EXPECT_TRUE(progressUsable({true, 1, 0}));
  EXPECT_FALSE(progressUsable({false, 1, 0}));  // a folder, a junction or a symbolic link
  EXPECT_FALSE(progressUsable({true, 2, 0}));   // a hard link to a file elsewhere
  EXPECT_FALSE(progressUsable({true, 1, 12}));  // someone else's file
}

TEST(Half, ReportsEachStepAndEndsWithItsCode) {
  struct Row {
    const char* name;
    // Chooses which engine is called, and so which of install_err and out has an effect; the other
    // stays at its default.
    bool removing;
    numir::base::Error install_err;
    Outcome out;
    std::vector<std::string> lines;
    int code;
  };
  Outcome tie_reboot;
  tie_reboot.reboot = true;
  tie_reboot.tie = true;
  Outcome rules;
  rules.rulesStuck = true;
  // Both flags are set on purpose: the expected 12 shows that stuck rules win over a stuck
  // service.
  rules.serviceStuck = true;
  Outcome service;
  service.serviceStuck = true;
  Outcome after;
  after.err = NewError("files remain");
  // Every row reports a failed "service" step, yet "installed" expects 0: the code comes from what
  // the engine returns, not from the steps it reports.
  const std::vector<Row> rows = {
      {"installed", false, {}, {}, {"ok files", "fail service 0x80070005 access\r\ndenied"}, 0},
      {"install failed", false, NewError("x"), {}, {"ok files", "fail service 0x80070005 access\r\ndenied"}, 10},
      {"cancelled", false, ErrCancelled, {}, {"ok files", "fail service 0x80070005 access\r\ndenied", "cancelled"}, 14},
      {"removed with notes", true, {}, tie_reboot, {"ok stop", "fail service 0x80070005 access\r\ndenied", "note tie", "note reboot"}, 0},
      {"rules stuck", true, {}, rules, {"ok stop", "fail service 0x80070005 access\r\ndenied"}, 12},
      {"service stuck", true, {}, service, {"ok stop", "fail service 0x80070005 access\r\ndenied"}, 13},
      {"after rules", true, {}, after, {"ok stop", "fail service 0x80070005 access\r\ndenied"}, 11},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    FakeHalf h;
    auto steps = [&](const StepHook& hook) {
      hook(row.removing ? "stop" : "files", {});
      // System error 5 is printed in its HRESULT form, 0x80070000 + 5, which gives the 0x80070005
      // in the expected line.
      hook("service", numir::base::Error::FromOS("access\r\ndenied", 5));
    };
    h.on_install = [&](const StepHook& hook) {
      steps(hook);
      return row.install_err;
    };
    h.on_uninstall = [&](const StepHook& hook, bool) {
      steps(hook);
      return row.out;
    };
    // The path is passed with quotes around it, and the recorded open call below must show it
    // without them.
    int code = runHeadless({"--progress", "\"C:\\T\\p\""}, row.removing, false, h);
    EXPECT_EQ(code, row.code);
    std::vector<std::string> want = row.lines;
    // The carriage return and the line feed each become a space, hence two spaces. A raw line
    // break would split one report into two lines of the progress file.
    want[1] = "fail service 0x80070005 access  denied";  // one line
    EXPECT_EQ(h.lines, want);
    EXPECT_EQ(h.calls.front(), "open C:\\T\\p");
    EXPECT_TRUE(h.boxes.empty());
  }
}

TEST(Half, CancelFileStopsTheInstallAndBoxesOnlyWhenRunByHand) {
  FakeHalf h;
  h.files.insert("p.cancel");
  // Stands in for an engine that polls for cancelling: with path "p" the check looks for
  // "p.cancel", which is in files, so the run ends with 14.
  h.on_install = [](const StepHook&) { return cancelRequested() ? ErrCancelled : numir::base::Error(); };
  EXPECT_EQ(runHeadless({"--run-install", "--progress", "p"}, false, false, h), 14);
  EXPECT_FALSE(cancelRequested());

  SetLanguage(Lang::kEnglish);
  struct Row {
    std::vector<std::string> args;
    bool silent;
    size_t boxes;
  };
  // A box needs both a run that is not silent and no progress path; the second and third rows each
  // break one of these conditions.
  const Row rows[] = {{{"--run-install"}, false, 1}, {{"--run-install", "--silent"}, true, 0},
                      {{"--run-install", "--progress", "p"}, false, 0}};
  for (const auto& row : rows) {
    FakeHalf b;
    b.on_install = [](const StepHook& hook) {
      hook("service", NewError("it broke"));
      return NewError("it broke");
    };
    EXPECT_EQ(runHeadless(row.args, false, row.silent, b), 10);
    ASSERT_EQ(b.boxes.size(), row.boxes);
    // The hook was given only the key "service"; the box must show that step's label, which is the
    // second entry of the install steps.
    if (row.boxes) EXPECT_EQ(b.boxes[0], StepFailedLine(InstallSteps()[1].Label, "it broke"));
  }
}

// A second engine waits for the first; a lock it cannot trust runs no engine at all.
TEST(Half, EngineLockComesFirst) {
  FakeHalf h;
  h.lock_fails = true;
  EXPECT_EQ(runHeadless({"--run-uninstall", "--progress", "p"}, true, true, h), 12);
  // No "uninstall" follows "lock", so the engine was never entered. The sink was opened first,
  // which is what lets the failure be written as a "stop" step.
  EXPECT_EQ(h.calls, (std::vector<std::string>{"open p", "lock"}));
  ASSERT_EQ(h.lines.size(), 1u);
  // The "-" fills the place of the error code, as this error was made from text alone and carries
  // no system code.
  EXPECT_EQ(h.lines[0].rfind("fail stop - ", 0), 0u) << h.lines[0];
  FakeHalf i;
  i.lock_fails = true;
  EXPECT_EQ(runHeadless({"--run-install"}, false, true, i), 10);
  // Without "--progress" no file is opened, so the lock is the only call.
  EXPECT_EQ(i.calls, (std::vector<std::string>{"lock"}));
}

TEST(SilentRemoval, EndsAndCleansAsTheHalfEnded) {
  struct Row {
    const char* name;
    ElevateResult end;
    int code;
    bool cleaned;
  };
  // Whatever code the half failed with, the caller sees 1. The last two rows never started: one
  // has no error, the other has one, and both count as failure even though exit_code is 0.
  const Row rows[] = {
      {"removed", {true, 0, {}}, 0, true},
      {"files remain", {true, 11, {}}, 1, false},
      {"rules stuck", {true, 12, {}}, 1, false},
      {"service stuck", {true, 13, {}}, 1, false},
      {"declined", {false, 0, {}}, 1, false},
      {"no start", {false, 0, NewError("denied")}, 1, false},
  };
  SetLanguage(Lang::kRussian);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    FakeHalf h;
    h.elevate = row.end;
    EXPECT_EQ(silentRemoval({"--uninstall", "--silent", "--purge"}, h), row.code);
    EXPECT_EQ(h.half_args, (std::vector<std::string>{"--run-uninstall", "--silent", "--purge", "--lang", "ru"}));
    // True only when both cleaning calls were made.
    bool cleaned = std::find(h.calls.begin(), h.calls.end(), "retry-delete") != h.calls.end() &&
                   std::find(h.calls.begin(), h.calls.end(), "autostart-off") != h.calls.end();
    EXPECT_EQ(cleaned, row.cleaned);
  }
  // Changes the "--lang" value handed to the half from "ru" to "en"; the run below also leaves out
  // "--purge", which must then be absent from the half's switches.
  SetLanguage(Lang::kEnglish);
  FakeHalf plain;
  silentRemoval({"--uninstall", "--silent"}, plain);
  EXPECT_EQ(plain.half_args, (std::vector<std::string>{"--run-uninstall", "--silent", "--lang", "en"}));

  // Already elevated: the removal runs here, purge honoured, no box, its code.
  FakeHalf here;
  here.elevated = true;
  here.on_uninstall = [](const StepHook& hook, bool) {
    hook("service", NewError("stuck"));
    Outcome o;
    o.serviceStuck = true;
    return o;
  };
  EXPECT_EQ(silentRemoval({"--uninstall", "--silent", "--PURGE"}, here), 13);
  // No "elevate" in the list shows that the engine ran in this process, and "uninstall purge" that
  // the upper-case switch was recognised.
  EXPECT_EQ(here.calls, (std::vector<std::string>{"lock", "uninstall purge"}));
  EXPECT_TRUE(here.boxes.empty());
}

}  // namespace headless_test
