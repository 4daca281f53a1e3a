/*
 * Runs the install engine against a simulated machine and checks the files, registry records,
 * service and restart queue that remain after success, refusal, cancellation, failure or a kill. A
 * typical test prepares a Rig, optionally with an old version on it, takes an engine from it,
 * calls install or finishRestore, and compares the reported steps and a snapshot of the machine
 * with what it expects. Trouble is injected through the machine's settings: scripted answers of
 * the service program, a fault callback, or the number of an operation at which to fail or be
 * killed. The sweeping tests first let one undisturbed run count its operations, then repeat the
 * run on a fresh Rig for each number up to that count.
 */
#include "cmd/numir-setup/install.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/numir-setup/setup_testing.h"
#include "internal/base/os.h"

namespace install_test {

using namespace numir;
using namespace numir::setup;
using namespace numir::setup::testing;
using ::testing::ElementsAre;
using ::testing::Pair;

const std::string kSvc = std::string(kDir) + "\\numir-windows-service.exe";

// Counts the cancel checks and answers yes from the n-th on.
struct CancelAt {
  explicit CancelAt(int n) {
    // The check keeps a pointer to this object, so the object has to stay where it is until its
    // destructor takes the check away. With n = 2 the first check answers no, and the second and
    // later ones answer yes.
    SetCancelCheck([this, n] { return ++seen >= n; });
  }
  // The check is held in a process-wide variable of the installer. Left set, it would be called by
  // the next test's install after this object is gone.
  ~CancelAt() { SetCancelCheck(nullptr); }
  int seen = 0;
};

TEST(Install, NewInstallLaysFilesRecordsShortcutAndStartsTheService) {
  Rig r;
  Engine e = r.engine();
  // install returns an error object that is false when nothing went wrong, so ASSERT_FALSE here
  // demands success.
  ASSERT_FALSE(e.install(kDir, r.hook));
  EXPECT_THAT(r.steps, ElementsAre(Pair("files", ""), Pair("service", ""), Pair("shortcuts", ""),
                                   Pair("register", ""), Pair("start", "")));
  auto tree = r.w.Tree(kDir);
  // Four payload files, the uninstaller and the manifest make six. A marker or a backup left in
  // the folder would raise the count.
  EXPECT_EQ(tree.size(), 6u) << Show(Snap(r.w));
  // The manifest lists the payload names in the order the table yields them, then the uninstaller.
  // It does not list itself, so it has five lines for six files.
  EXPECT_EQ(r.w.Data(std::string(kDir) + "\\" + std::string(kManifestName)),
            "numir-app.exe\nnumir-windows-service.exe\nnumir.ico\nwintun.dll\nnumir-uninstall.exe\n");
  EXPECT_EQ(r.w.Data(kSvc), "new service");
  EXPECT_EQ(r.w.Data(std::string(kDir) + "\\numir-uninstall.exe"), "new setup");
  EXPECT_TRUE(r.w.service.running);
  EXPECT_EQ(r.w.service.binary, kSvc);
  EXPECT_EQ(r.w.Data(r.w.common_programs + "\\NUMIR.lnk"),
            "link:C:\\Program Files\\NUMIR\\numir-app.exe:QuilloLabs.NUMIR");
  auto id = r.w.Reg(Hive::kMachine, std::string(kAppIDKey), "DisplayName");
  ASSERT_TRUE(id);
  EXPECT_EQ(id->text, "NUMIR");
  EXPECT_EQ(r.w.Reg(Hive::kMachine, std::string(kAppIDKey), "IconUri")->text, "C:\\Program Files\\NUMIR\\numir.ico");
  // Nothing of the run is left behind.
  EXPECT_FALSE(r.w.Has(std::string(kDir) + "\\" + std::string(kMarkerName)));
  // The runs of the service program, in order.
  EXPECT_THAT(r.w.runs, ElementsAre("numir-windows-service.exe install", "numir-windows-service.exe start"));
}

// The installer's file on disk is the user's to replace (a download folder, the updater's
// folder, a renamed running image); the uninstaller, run elevated later, is the image that
// runs, and a copy that does not match it is refused.
TEST(Install, UninstallerIsTheRunningImageNeverTheFileAtItsPath) {
  Rig r;
  // Gives the file at the installer's path other bytes than the running image has. The engine
  // takes the uninstaller from OwnImage, so "planted" must not turn up in the program folder.
  r.w.PutFile(r.w.own_exe, "planted");
  Engine e = r.engine();
  ASSERT_FALSE(e.install(kDir, r.hook));
  EXPECT_EQ(r.w.Data(std::string(kDir) + "\\numir-uninstall.exe"), "new setup");

  Rig bad;
  bad.InstallOld();
  Picture old_state = Snap(bad.w);
  // Flips the lowest bit of the first byte, so that the uninstaller read back has another SHA-256
  // than the running image. The comparison comes after all files are written, so the rollback that
  // follows has every replaced file to bring back.
  bad.w.damage = [](const std::string& path, std::string& data) {
    if (path.ends_with("numir-uninstall.exe")) data[0] ^= 1;
  };
  Engine e2 = bad.engine();
  base::Error err = e2.install(kDir, bad.hook);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "копия установщика numir-uninstall.exe не совпадает с ним");
  bad.w.damage = nullptr;
  // The backups were renamed over the new files and the marker was deleted, which leaves the
  // machine exactly as it was before the run.
  EXPECT_EQ(Snap(bad.w), old_state) << Show(Snap(bad.w));
}

// A build that lacks a required file installs nothing, for an upgrade as for a first install.
TEST(Install, IncompletePayloadIsRefusedBeforeAnyChange) {
  for (bool upgrade : {false, true}) {
    SCOPED_TRACE(upgrade ? "upgrade" : "new install");
    Rig r;
    // Erased in the opposite order to the one the message uses: it names numir.ico before
    // wintun.dll.
    r.payload.erase("wintun.dll");
    r.payload.erase("numir.ico");
    if (upgrade) r.InstallOld();
    Picture before = Snap(r.w);
    int ops = r.w.ops;
    Engine e = r.engine();
    base::Error err = e.install(kDir, r.hook);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), "в этой сборке нет: numir.ico, wintun.dll");
    // A refusal reports "files" with the error and then "restore" without one, which tells the
    // listener that the machine is as it was.
    EXPECT_THAT(r.steps, ElementsAre(Pair("files", "в этой сборке нет: numir.ico, wintun.dll"), Pair("restore", "")));
    EXPECT_EQ(Snap(r.w), before);
    // Before the payload check install already asks whether the product is installed, whether the
    // service program exists and which version is recorded. An unchanged count therefore also
    // shows that such queries are not counted as operations, which matters to the tests that go
    // through operations by number.
    EXPECT_EQ(r.w.ops, ops);
    EXPECT_TRUE(r.w.runs.empty());
  }
}

// A first install into a folder that was already there takes back only what it added, at
// whatever operation it fails or is cancelled; what was there stays, and so does the folder.
TEST(Install, FirstInstallTakesBackOnlyWhatItAdded) {
  const std::string notes = std::string(kDir) + "\\notes.txt";
  const std::string icon = std::string(kDir) + "\\numir.ico";
  // One file the installer does not know and one whose name it will overwrite. The first must
  // never be touched; the second is renamed to a backup and has to come back with its own
  // contents.
  auto before = [&](Rig& r) {
    r.w.PutFile(notes, "mine");
    r.w.PutFile(icon, "an icon of mine");
  };
  {
    Rig r;
    before(r);
    // The first check comes before anything is written. rollbackNew then returns at once, because
    // there is no marker of this run, no created file and no backup, and so the folder is left
    // alone.
    CancelAt cancel(1);
    Engine e = r.engine();
    ASSERT_TRUE(base::Is(e.install(kDir, r.hook), ErrCancelled));
    EXPECT_THAT(r.w.Tree(kDir), ::testing::UnorderedElementsAre(Pair(icon, "an icon of mine"), Pair(notes, "mine")));
  }
  int total = 0;
  {
    Rig r;
    before(r);
    Engine e = r.engine();
    ASSERT_FALSE(e.install(kDir, r.hook));
    total = r.w.ops;
  }
  for (int k = 1; k <= total; ++k) {
    SCOPED_TRACE(::testing::Message() << "operation " << k << " fails");
    Rig r;
    before(r);
    // The counter lives in the callback and skips removals and renames, so it runs behind the
    // machine's own count. For the highest values of k it never reaches k and nothing fails.
    r.w.fault = [k, n = 0](const std::string& op, const std::string&) mutable -> base::Error {
      if (op == "remove" || op == "rename") return {};  // the way back itself works
      return ++n == k ? base::Error::FromOS("There is not enough space on the disk.", 112) : base::Error();
    };
    Engine e = r.engine();
    // Success is a valid outcome here: either the fault was never reached, or it hit a step whose
    // failure a first install only reports, such as the shortcut or the start of the service.
    if (!e.install(kDir, r.hook)) continue;
    r.w.fault = nullptr;
    // The icon returns from its backup by a rename. The folder stays because it existed before
    // writeFiles ran, so dir_made is false and undoFirst does not try to remove it.
    EXPECT_THAT(r.w.Tree(kDir), ::testing::UnorderedElementsAre(Pair(icon, "an icon of mine"), Pair(notes, "mine")));
  }
}

// An added file the rollback could not delete stays named by the marker, and the next run
// deletes it: it never stays beside the version put back.
TEST(Install, AddedFileThatWouldNotGoIsDeletedByTheNextRun) {
  Rig r;
  // InstallOld lays down a version without this file, so the upgrade records it as created rather
  // than replaced. Only created files are deleted by a rollback; replaced ones are renamed back.
  r.payload["numir-helper.dll"] = "new helper";
  r.InstallOld();
  Picture old_state = Snap(r.w);
  const std::string helper = std::string(kDir) + "\\numir-helper.dll";
  // This answer holds for every "start", both the new version's, which triggers the rollback, and
  // the one the rollback makes for the old version.
  r.w.scripted["start"] = RunResult{"refused", 1, false, {}};
  r.w.fault = [&](const std::string& op, const std::string& path) -> base::Error {
    if (op == "remove" && path == helper) return base::Error::FromOS("Access is denied.", 5);
    return {};
  };
  {
    Engine e = r.engine();
    ASSERT_TRUE(e.install(kDir, r.hook));
  }
  ASSERT_TRUE(r.w.Has(helper));
  // With all backups back but the helper still there, rollback writes the marker again instead of
  // deleting it: the previous version, then a "new=" line with the helper's path.
  EXPECT_THAT(r.w.Data(std::string(kDir) + "\\" + std::string(kMarkerName)), ::testing::HasSubstr(helper));
  r.w.fault = nullptr;
  r.w.scripted.erase("start");
  Engine e = r.engine();
  // finishRestore deletes the file named by the "new=" line, records the version again, starts the
  // service and only then removes the marker. The scripted refusal had to go first, or the service
  // would not be running as it is in the old snapshot.
  EXPECT_FALSE(e.finishRestore(layoutFor(r.host, kDir)));
  EXPECT_FALSE(r.w.Has(helper));
  EXPECT_EQ(Snap(r.w), old_state) << Show(Snap(r.w));
}

TEST(Install, UninstallRecordValuesAreExact) {
  Rig r;
  Engine e = r.engine();
  ASSERT_FALSE(e.install(kDir, r.hook));
  const std::string k(kUninstallKey);
  const std::pair<const char*, const char*> strings[] = {
      {"DisplayName", "NUMIR"},
      {"Publisher", "Quillo Labs"},
      {"URLInfoAbout", "https://numir.quillolabs.com"},
      {"HelpLink", "https://numir.quillolabs.com/support/"},
      {"DisplayVersion", "2.0.8"},
      {"DisplayIcon", "C:\\Program Files\\NUMIR\\numir.ico"},
      {"InstallLocation", "C:\\Program Files\\NUMIR"},
      {"UninstallString", "\"C:\\Program Files\\NUMIR\\numir-uninstall.exe\" --uninstall"},
      {"QuietUninstallString", "\"C:\\Program Files\\NUMIR\\numir-uninstall.exe\" --uninstall --silent"},
  };
  for (const auto& [name, want] : strings) {
    auto v = r.w.Reg(Hive::kMachine, k, name);
    ASSERT_TRUE(v) << name;
    // Tells a string value from a number: the text alone would not show that the value was stored
    // with the wrong type.
    EXPECT_FALSE(v->dword) << name;
    EXPECT_EQ(v->text, want) << name;
  }
  // The folder's bytes: the payload and the uninstaller, in whole KiB.
  int64_t bytes = 0;
  for (const auto& [f, b] : r.w.Tree(kDir)) bytes += static_cast<int64_t>(b.size());
  const std::pair<const char*, uint32_t> numbers[] = {
      {"NoModify", 1}, {"NoRepair", 1}, {"EstimatedSize", static_cast<uint32_t>(bytes / 1024)}};
  for (const auto& [name, want] : numbers) {
    auto v = r.w.Reg(Hive::kMachine, k, name);
    ASSERT_TRUE(v) << name;
    EXPECT_TRUE(v->dword) << name;
    EXPECT_EQ(v->number, want) << name;
  }
  // Nine strings and three numbers. The count catches a value that is written but not listed
  // above.
  EXPECT_EQ(r.w.registry["m\\" + Rig::detail_lower(k)].size(), 12u);
}

TEST(Install, EstimatedSizeCountsKibibytesRoundedDown) {
  Rig r;
  // The app is 4072 bytes, 24 short of 4 KiB. The manifest (81 bytes), the service program (11)
  // and the uninstaller (9) bring the sum to at least 4173, so a remainder is left over to be
  // dropped.
  r.payload["numir-app.exe"] = std::string(3 * 1024 + 1000, 'a');
  Engine e = r.engine();
  ASSERT_FALSE(e.install(kDir, r.hook));
  int64_t bytes = 0;
  for (const auto& [f, b] : r.w.Tree(kDir)) bytes += static_cast<int64_t>(b.size());
  // A total that is a whole number of KiB would come out the same under any rounding, and the
  // comparison below would prove nothing.
  ASSERT_GT(bytes % 1024, 0);
  EXPECT_EQ(r.w.Reg(Hive::kMachine, std::string(kUninstallKey), "EstimatedSize")->number, bytes / 1024);
}

TEST(Install, UpgradeReplacesFilesAndDropsTheBackups) {
  Rig r;
  r.InstallOld();
  Engine e = r.engine();
  ASSERT_FALSE(e.install(kDir, r.hook));
  EXPECT_THAT(r.Keys(), ElementsAre("files", "service", "shortcuts", "register", "start"));
  // The new bytes on disk are not enough: the old process could still be running from its renamed
  // file. This looks at the program the service actually runs.
  EXPECT_EQ(r.w.service.running_program, "new service");
  EXPECT_EQ(r.w.Reg(Hive::kMachine, std::string(kUninstallKey), "DisplayVersion")->text, "2.0.8");
  for (const auto& [f, b] : r.w.Tree(kDir)) EXPECT_FALSE(f.ends_with(".old")) << f;
  // A file the new payload lacks is left as it was.
  EXPECT_EQ(r.w.Data(std::string(kDir) + "\\ru-direct-services.txt"), "old list");
  // "install" runs while the old service is still up; "stop" comes only after the records are
  // written, right before "start". A failure in an earlier step thus does not interrupt the
  // running service.
  EXPECT_THAT(r.w.runs, ElementsAre("numir-windows-service.exe install", "numir-windows-service.exe stop",
                                    "numir-windows-service.exe start"));
}

TEST(Install, CancelIsHonouredUpToTheRegisterStep) {
  struct Case {
    int cancel_at;  // the cancel check that answers yes first
    bool upgrade;
    std::vector<std::string> keys;
  };
  // install asks four times: before the files, and after the files, the service and the shortcut.
  // A fifth yes is never asked for, so those rows finish the whole run. A cancelled upgrade ends
  // with "restore", while a cancelled first install is taken back without reporting a step:
  // cancelling at the first check gives {"restore"} for the one and no step at all for the other.
  const Case cases[] = {
      {1, false, {}},
      {2, false, {"files"}},
      {3, false, {"files", "service"}},
      {4, false, {"files", "service", "shortcuts"}},
      {5, false, {"files", "service", "shortcuts", "register", "start"}},
      {1, true, {"restore"}},
      {2, true, {"files", "restore"}},
      {4, true, {"files", "service", "shortcuts", "restore"}},
      {5, true, {"files", "service", "shortcuts", "register", "start"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "cancel at " << c.cancel_at << (c.upgrade ? " upgrade" : " new"));
    Rig r;
    if (c.upgrade) r.InstallOld();
    Picture before = Snap(r.w);
    Engine e = r.engine();
    base::Error err;
    {
      // The inner scope ends the cancelling before the machine is examined.
      CancelAt cancel(c.cancel_at);
      err = e.install(kDir, r.hook);
    }
    EXPECT_EQ(r.Keys(), c.keys);
    if (c.cancel_at < 5) {
      EXPECT_TRUE(err.same(ErrCancelled)) << err.message();
      EXPECT_EQ(Snap(r.w), before) << Show(Snap(r.w));
      EXPECT_FALSE(r.w.RegKey(Hive::kMachine, std::string(kAppIDKey)));
    } else {
      EXPECT_FALSE(err) << err.message();
      EXPECT_EQ(r.w.service.running_program, "new service");
    }
  }
}

TEST(Install, CancelledIsTheValueNotTheText) {
  Rig r;
  Engine e = r.engine();
  CancelAt cancel(1);
  base::Error err = e.install(kDir, r.hook);
  // The cancel paths return ErrCancelled itself, not wrapped in another message, so a caller can
  // tell a cancelled run from a failed one without reading its text.
  EXPECT_TRUE(err.same(ErrCancelled));
  EXPECT_FALSE(base::NewError("cancelled").same(ErrCancelled));
}

TEST(Install, FailedStartOfAnUpgradeBringsTheOldVersionBack) {
  Rig r;
  r.InstallOld();
  Picture before = Snap(r.w);
  // This callback injects no error. It is used because it runs ahead of each operation: it looks
  // at which service program is on disk and sets the answer to "start" accordingly. After the
  // rollback has renamed the old program back, the same command succeeds.
  r.w.fault = [&r](const std::string& op, const std::string& path) -> base::Error {
    // The new program does not come up; the old one does.
    if (op == "run" && path == "numir-windows-service.exe start" && r.w.Data(kSvc) == "new service") {
      r.w.scripted["start"] = RunResult{"", 1, false, {}};
    } else {
      r.w.scripted.erase("start");
    }
    return {};
  };
  Engine e = r.engine();
  base::Error err = e.install(kDir, r.hook);
  // The message is the error, a colon and the program's output. The output is empty here, so the
  // text ends in a colon and a space.
  EXPECT_EQ(err.message(), "exit status 1: ");
  EXPECT_THAT(r.steps, ElementsAre(Pair("files", ""), Pair("service", ""), Pair("shortcuts", ""),
                                   Pair("register", ""), Pair("start", "exit status 1: "), Pair("restore", "")));
  EXPECT_EQ(Snap(r.w), before) << Show(Snap(r.w));
}

TEST(Install, FailedStartOfANewInstallIsNoError) {
  Rig r;
  r.w.scripted["start"] = RunResult{"numir-windows-service: windowsscm: the service did not reach running", 1, false, {}};
  Engine e = r.engine();
  // The step carries the error but install returns none: the service is registered for automatic
  // start and can come up at the next boot.
  EXPECT_FALSE(e.install(kDir, r.hook));
  EXPECT_EQ(r.steps.back().first, "start");
  EXPECT_EQ(r.steps.back().second,
            "exit status 1: numir-windows-service: windowsscm: the service did not reach running");
  EXPECT_TRUE(r.w.RegKey(Hive::kMachine, std::string(kUninstallKey)));
  EXPECT_TRUE(r.w.Has(r.w.common_programs + "\\NUMIR.lnk"));
  EXPECT_TRUE(r.w.service.registered);
  // A marker left here would make the next run undo an install that was reported as done.
  EXPECT_FALSE(r.w.Has(std::string(kDir) + "\\" + std::string(kMarkerName)));
}

// The old service that will not stop keeps running its program from the backup; taking
// "start" for success would leave the old program running beside the new files.
TEST(Install, AnUpgradeWhoseOldServiceWillNotStopRollsBack) {
  Rig r;
  r.InstallOld();
  Picture before = Snap(r.w);
  // The failure comes before the engine notes that it has started anything, so the rollback does
  // not try "stop" a second time. It renames the files back and runs "start".
  r.w.scripted["stop"] = RunResult{"numir-windows-service: windowsscm: the service did not reach stopped within 1m0s (...)",
                                   1, false, {}};
  Engine e = r.engine();
  base::Error err = e.install(kDir, r.hook);
  EXPECT_EQ(err.message(),
            "exit status 1: numir-windows-service: windowsscm: the service did not reach stopped within 1m0s (...)");
  EXPECT_THAT(r.Keys(), ElementsAre("files", "service", "shortcuts", "register", "start", "restore"));
  EXPECT_EQ(Snap(r.w), before) << Show(Snap(r.w));
}

TEST(Install, ServiceMarkedForDeletionIsRetriedForTenSeconds) {
  struct Case {
    int refusals;
    bool ok;
    int installs;
  };
  // Three refusals need a fourth attempt. With fifty, attempts are made at 0, 1, 2 and so on up to
  // 10 seconds: a retry follows only while less than 10 seconds have passed, so the one at 10 is
  // the last, the eleventh.
  for (const Case& c : {Case{3, true, 4}, Case{50, false, 11}}) {
    SCOPED_TRACE(c.refusals);
    Rig r;
    r.w.marked_for_deletion_installs = c.refusals;
    Engine e = r.engine();
    base::Error err = e.install(kDir, r.hook);
    int installs = 0;
    for (const auto& run : r.w.runs) installs += run == "numir-windows-service.exe install";
    EXPECT_EQ(installs, c.installs);
    EXPECT_EQ(!err, c.ok) << err.message();
    if (!c.ok) {
      EXPECT_THAT(err.message(), ::testing::StartsWith("exit status 1: numir-windows-service: windowsscm: a service"));
      EXPECT_EQ(r.steps.back().first, "service");
      // The files were already written when the service step gave up. Undoing deletes them and the
      // marker, and then the folder, which this run had made.
      EXPECT_FALSE(r.w.Has(kDir)) << "a new install leaves nothing";
    }
  }
}

TEST(Install, MissingServiceProgramIsNamed) {
  Rig r;
  Engine e = r.engine();
  // The program is looked for before it is started, so the error names the file and no run is
  // recorded.
  auto [out, err] = e.run("C:\\nowhere\\numir-windows-service.exe", {"start"});
  EXPECT_EQ(err.message(), "numir-windows-service.exe не найден");
  EXPECT_TRUE(r.w.runs.empty());
  r.w.PutFile("C:\\t\\numir-windows-service.exe", "x");
  // Scripted answers are found by the first argument. The third field stands for a program that
  // did not finish in time; what it had printed by then is still returned, trimmed.
  r.w.scripted["remove-protection"] = RunResult{"  half an answer\n", 0, true, {}};
  auto [out3, err3] = e.runFor(90 * base::Second, "C:\\t\\numir-windows-service.exe", {"remove-protection", "-yes"});
  EXPECT_EQ(err3.message(), "numir-windows-service.exe remove-protection -yes: no answer in 1m30s");
  EXPECT_EQ(out3, "half an answer");
}

bool IsBackupOf(const std::string& path, const std::string& of) {
  // The middle of a backup's name is random, eight hex digits from four bytes, as in
  // numir-app.exe.1a2b3c4d.old, so a test can match only the two ends. The plain numir-app.exe.old
  // matches as well.
  return path.starts_with(of + ".") && path.ends_with(".old");
}

// A file in use can be renamed but not deleted: its backup waits for the next restart.
TEST(Install, BackupInUseIsDeletedAtTheNextRestart) {
  Rig r;
  r.InstallOld();
  const std::string app = std::string(kDir) + "\\numir-app.exe";
  r.w.fault = [&](const std::string& op, const std::string& path) -> base::Error {
    // Before making a backup, writeFile also removes any leftover of that name. Requiring the file
    // to exist limits the refusal to the real backup, which dropOld tries to delete at the end of
    // the run.
    if (op == "remove" && IsBackupOf(path, app) && r.w.Has(path)) {
      return base::Error::FromOS("The process cannot access the file because it is being used by another process.", 32);
    }
    return {};
  };
  Engine e = r.engine();
  ASSERT_FALSE(e.install(kDir, r.hook));
  EXPECT_EQ(r.w.Data(app), "new app");
  ASSERT_EQ(r.w.reboot_deletes.size(), 1u);
  EXPECT_TRUE(IsBackupOf(r.w.reboot_deletes[0], app)) << r.w.reboot_deletes[0];
  for (const auto& [f, b] : r.w.Tree(kDir)) EXPECT_TRUE(f == r.w.reboot_deletes[0] || !f.ends_with(".old")) << f;
  // Once queued for the restart, the backup is no longer the engine's concern, so a later rollback
  // cannot rename it back.
  EXPECT_TRUE(e.backups().empty());
}

// A backup queued for deletion at the restart is never the name of a later run's live
// backup: an upgrade killed after that run's backups were made is still put back after the
// restart. A live file whose name a removal queued for deletion is taken off the queue.
TEST(Install, NamesQueuedForTheRestartAreNotReused) {
  Rig r;
  r.InstallOld();
  const std::string app = std::string(kDir) + "\\numir-app.exe";
  r.w.fault = [&](const std::string& op, const std::string& path) -> base::Error {
    if (op == "remove" && IsBackupOf(path, app) && r.w.Has(path)) return base::Error::FromOS("In use.", 32);
    return {};
  };
  {
    Engine e = r.engine();
    ASSERT_FALSE(e.install(kDir, r.hook));
  }
  ASSERT_EQ(r.w.reboot_deletes.size(), 1u);
  Picture installed = Snap(r.w);
  // The next version, killed once every file of the folder has its backup.
  r.payload = Payload("newer");
  r.w.fault = nullptr;
  r.w.crash_at = 0;
  int renames = 0;
  r.w.fault = [&](const std::string& op, const std::string&) -> base::Error {
    // The kill comes in the middle of replacing files. No rollback runs, so the marker and the
    // backups made so far stay on disk for finishRestore.
    if (op == "rename" && ++renames == 4) throw fake::Crash{};
    return {};
  };
  {
    Engine e = r.engine("2.0.9");
    EXPECT_THROW((void)e.install(kDir, r.hook), fake::Crash);
  }
  r.w.fault = nullptr;
  // The first run's backup of the app is still queued for deletion at this point. If both runs
  // used one fixed backup name, the restart would delete the second run's only copy of the working
  // app.
  r.w.Restart();
  Engine e = r.engine();
  EXPECT_FALSE(e.finishRestore(layoutFor(r.host, kDir)));
  // Only the files are compared, because the restart may have changed the state of the service.
  EXPECT_EQ(Snap(r.w).files, installed.files) << Show(Snap(r.w));

  // A removal left the live app queued for deletion; an install before the restart keeps it.
  r.w.reboot_deletes = {app};
  Engine again = r.engine();
  ASSERT_FALSE(again.install(kDir, r.hook));
  // writeFile takes a name off the queue before it touches the file. Without that, the restart
  // below would delete the app just installed.
  EXPECT_TRUE(r.w.reboot_deletes.empty());
  r.w.Restart();
  EXPECT_EQ(r.w.Data(app), "newer app");
}

// The restart queue without the deletions of one path, other entries kept whole.
TEST(RebootQueue, OnlyTheDeletionsOfThePathGo) {
  // The queue holds pairs of source and target, and an empty target means deletion. The first and
  // third pairs delete the app, the third in other letter case, and go. The second concerns other
  // files. The fourth has the app as its source but moves it, so it stays: four pairs become two.
  const std::vector<std::string> queue = {"\\??\\C:\\Program Files\\NUMIR\\numir-app.exe", "",
                                          "\\??\\C:\\a.tmp", "!\\??\\C:\\b",
                                          "\\??\\c:\\program files\\numir\\NUMIR-APP.EXE", "",
                                          "\\??\\C:\\Program Files\\NUMIR\\numir-app.exe", "\\??\\C:\\moved"};
  EXPECT_EQ(withoutRebootDelete(queue, "C:\\Program Files\\NUMIR\\numir-app.exe"),
            (std::vector<std::string>{"\\??\\C:\\a.tmp", "!\\??\\C:\\b",
                                      "\\??\\C:\\Program Files\\NUMIR\\numir-app.exe", "\\??\\C:\\moved"}));
  EXPECT_EQ(withoutRebootDelete(queue, "C:\\other"), queue);
}

TEST(Install, UnsafeProgramFolderIsRefusedBeforeAnyChange) {
  for (bool link : {true, false}) {
    SCOPED_TRACE(link ? "reparse point" : "writable by users");
    Rig r;
    if (link) {
      r.w.PutLink(kDir, "C:\\Users\\u\\Planted");
      r.w.PutDir("C:\\Users\\u\\Planted");
    } else {
      r.w.PutDir(kDir);
      r.w.files[Rig::detail_lower(kDir)].writable_by_others = true;
    }
    Engine e = r.engine();
    base::Error err = e.install(kDir, r.hook);
    EXPECT_TRUE(err);
    // The folder is checked ahead of finishRestore, so a marker found in such a folder is not read
    // or acted upon either.
    EXPECT_THAT(r.Keys(), ElementsAre("files", "restore")) << "nothing was changed";
    EXPECT_TRUE(r.w.Tree("C:\\Users\\u\\Planted").empty());
    EXPECT_TRUE(r.w.Tree(kDir).empty());
    EXPECT_TRUE(r.w.runs.empty());
  }
}

// An earlier run's marker: every backup is put back, the marker stays while one remains,
// whatever the service does.
TEST(FinishRestore, MarkerStaysWhileABackupRemains) {
  for (bool running : {true, false}) {
    SCOPED_TRACE(running ? "service running" : "service stopped");
    Rig r;
    r.InstallOld();
    const std::string app = std::string(kDir) + "\\numir-app.exe";
    r.w.PutFile(app + ".old", "old app");
    r.w.PutFile(kSvc + ".old", "old service");
    r.w.PutFile(kSvc, "new service");
    // The lines carry no bar, so the backup of each is taken to be the path with ".old" added, the
    // form earlier versions wrote.
    r.w.PutFile(std::string(kDir) + "\\" + std::string(kMarkerName), "version=2.0.7\n" + app + "\n" + kSvc + "\n");
    r.w.fault = [&](const std::string& op, const std::string& path) -> base::Error {
      if (op == "rename" && path.starts_with(app + ".old")) return base::Error::FromOS("Access is denied.", 5);
      return {};
    };
    // finishRestore ignores the result of "start": the marker depends on the files alone.
    if (!running) r.w.scripted["start"] = RunResult{"no", 1, false, {}};
    Engine e = r.engine();
    base::Error err = e.install(kDir, r.hook);
    EXPECT_EQ(err.message(), "прежняя версия ещё не возвращена (numir-app.exe): Access is denied.");
    // No "restore" step follows, since the previous version is not back yet and reporting it would
    // be untrue.
    EXPECT_THAT(r.steps, ElementsAre(Pair("files", err.message())));
    EXPECT_EQ(r.w.Data(kSvc), "old service");
    // The service program is back and its line is gone. The app's line stays with the version, so
    // a later run retries only what is left.
    EXPECT_EQ(r.w.Data(std::string(kDir) + "\\" + std::string(kMarkerName)), "version=2.0.7\n" + app + "\n");
  }
}

TEST(FinishRestore, MarkerOfAnInterruptedRunIsFinished) {
  struct Case {
    const char* name;
    std::string marker;
    bool new_install;  // the folder goes
  };
  const std::string svc = kSvc;
  // The version line selects the path. With a version, the files and the recorded version go back.
  // Without the line only the files do, and DisplayVersion keeps 2.0.8. An empty version means an
  // unfinished first install; as no files are named after it, those of the known layout are
  // deleted, and the folder with them.
  const Case cases[] = {
      {"upgrade", "version=2.0.7\n" + svc + "\n", false},
      {"no version line", svc + "\n", false},
      {"first install", "version=\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    if (c.new_install) {
      r.w.PutFile(kSvc, "new service");
      r.w.PutFile(std::string(kDir) + "\\numir-app.exe", "new app");
      r.w.PutFile(r.w.common_programs + "\\NUMIR.lnk", "link");
      r.w.registry["m\\" + Rig::detail_lower(std::string(kUninstallKey))]["displayversion"] = {false, "2.0.8", 0};
      r.w.service = {true, kSvc, true, "new service", true};
    } else {
      r.InstallOld();
      r.w.PutFile(kSvc + ".old", "old service");
      r.w.PutFile(kSvc, "new service");
      r.w.registry["m\\" + Rig::detail_lower(std::string(kUninstallKey))]["displayversion"] = {false, "2.0.8", 0};
    }
    r.w.PutFile(std::string(kDir) + "\\" + std::string(kMarkerName), c.marker);
    Engine e = r.engine();
    layout l = layoutFor(r.host, kDir);
    EXPECT_FALSE(e.finishRestore(l));
    EXPECT_FALSE(r.w.Has(std::string(kDir) + "\\" + std::string(kMarkerName)));
    if (c.new_install) {
      EXPECT_FALSE(r.w.Has(kDir));
      EXPECT_FALSE(r.w.service.registered);
      EXPECT_FALSE(r.w.RegKey(Hive::kMachine, std::string(kUninstallKey)));
      EXPECT_FALSE(r.w.Has(r.w.common_programs + "\\NUMIR.lnk"));
    } else {
      EXPECT_EQ(r.w.Data(kSvc), "old service");
      EXPECT_FALSE(r.w.Has(kSvc + ".old"));
      EXPECT_EQ(r.w.service.running_program, "old service");
      EXPECT_EQ(r.w.Reg(Hive::kMachine, std::string(kUninstallKey), "DisplayVersion")->text,
                c.marker.starts_with("version=") ? "2.0.7" : "2.0.8");
    }
  }
}

// The run is killed just before its k-th operation, for every k. The next run finishes
// the work; a next run that fails at its first write leaves the old version whole.
TEST(Crash, KilledAtEveryOperationLeavesOldOrNewNeverAMix) {
  for (bool upgrade : {true, false}) {
    // The new version brings a file the old one lacked.
    auto payload = Payload("new");
    payload["numir-helper.dll"] = "new helper";
    Picture old_state, new_state;
    int total = 0;
    {
      Rig r;
      r.payload = payload;
      if (upgrade) r.InstallOld();
      old_state = Snap(r.w);
      Engine e = r.engine();
      ASSERT_FALSE(e.install(kDir, r.hook));
      new_state = Snap(r.w);
      // The undisturbed run tells how many operations there are to be killed at. The simulated
      // machine is expected to repeat the same sequence each time, which EXPECT_THROW below
      // confirms for every k.
      total = r.w.ops;
    }
    // If both states were equal, accepting either of them below would accept anything the engine
    // did.
    ASSERT_NE(old_state, new_state);
    for (int k = 1; k <= total; ++k) {
      for (int next_fails : {0, 1, 2}) {
        SCOPED_TRACE(::testing::Message() << (upgrade ? "upgrade" : "new install") << ", killed before operation " << k
                                          << (next_fails == 1   ? ", next run fails at its first write"
                                              : next_fails == 2 ? ", next run fails to register the service"
                                                                : ""));
        Rig r;
        r.payload = payload;
        if (upgrade) r.InstallOld();
        r.w.crash_at = k;
        {
          Engine e = r.engine();
          EXPECT_THROW((void)e.install(kDir, r.hook), fake::Crash);
        }
        std::string killed_after = r.w.log.empty() ? "nothing" : r.w.log.back();
        r.w.crash_at = 0;
        if (next_fails == 2) r.w.scripted["install"] = RunResult{"refused", 1, false, {}};
        if (next_fails == 1) {
          // Only the first durable write fails. Everything after it works, so the run is able to
          // clean up after itself.
          r.w.fault = [done = false](const std::string& op, const std::string&) mutable -> base::Error {
            if (done || op != "write-durable") return {};
            done = true;
            return base::Error::FromOS("There is not enough space on the disk.", 112);
          };
        }
        r.steps.clear();
        Engine e = r.engine();
        base::Error err = e.install(kDir, r.hook);
        Picture now = Snap(r.w);
        if (!next_fails) {
          EXPECT_FALSE(err) << err.message();
          // A kill followed by a normal run has to end exactly where an undisturbed run does.
          EXPECT_EQ(now, new_state) << "killed after " << killed_after << "\n" << Show(now);
        } else {
          // Both states are allowed because it depends on when the kill came. While the marker
          // stands, the next run first puts the old state back; after the marker is gone the new
          // version counts as installed, and a failed run returns to that.
          EXPECT_TRUE(now == old_state || now == new_state) << "killed after " << killed_after << "\n" << Show(now);
        }
      }
    }
  }
}

// A full disk, or any refusal, at each operation of an upgrade: the run either finishes or
// leaves the old version whole.
TEST(Crash, FailureAtEveryOperationLeavesOldOrNew) {
  Picture old_state, new_state;
  int total = 0;
  auto payload = Payload("new");
  payload["numir-helper.dll"] = "new helper";
  {
    Rig r;
    r.payload = payload;
    r.InstallOld();
    old_state = Snap(r.w);
    Engine e = r.engine();
    ASSERT_FALSE(e.install(kDir, r.hook));
    new_state = Snap(r.w);
    total = r.w.ops;
  }
  for (int k = 1; k <= total; ++k) {
    Rig r;
    r.payload = payload;
    r.InstallOld();
    r.w.fail_at = k;
    Engine e = r.engine();
    base::Error err = e.install(kDir, r.hook);
    // The log counts from zero, so the k-th operation is entry k - 1.
    SCOPED_TRACE(::testing::Message() << "operation " << k << " failed: " << r.w.log[k - 1]);
    Picture now = Snap(r.w);
    if (err) {
      EXPECT_EQ(now, old_state) << err.message() << "\n" << Show(now);
      EXPECT_EQ(r.steps.back().first, "restore");
    } else {
      // Some failures are only reported and do not end the run, such as a shortcut that could not
      // be made. The rest of the machine may then differ from the undisturbed run, so only the
      // files and the running program are compared.
      EXPECT_EQ(now.files, new_state.files) << Show(now);
      EXPECT_EQ(now.running_program, "new service");
    }
  }
}

}  // namespace install_test
