/*
 * Runs the removal against a fake machine and checks what is left on it. A Rig holds that
 * machine's files, registry, service, clock and list of programs run; most tests first install
 * into it, change one thing, then call uninstall and compare the reported steps, the Outcome and
 * the remaining files. Failures come in through scripted answers of the service program or through
 * a fault function asked about file operations. These must be set after the install, or they would
 * disturb it as well. The last test kills the removal at successive operations and expects a
 * second run to finish the job.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/numir-setup/install.h"
#include "cmd/numir-setup/setup_testing.h"

namespace uninstall_test {

using namespace numir;
using namespace numir::setup;
using namespace numir::setup::testing;
using ::testing::ElementsAre;
using ::testing::Pair;

const std::string kSvc = std::string(kDir) + "\\numir-windows-service.exe";
const std::string kUninst = std::string(kDir) + "\\numir-uninstall.exe";

// Version 2.0.8 as an install leaves it, run from its own uninstaller.
void Installed(Rig& r) {
  // The ASSERT leaves only this helper when the install fails; the calling test goes on and fails
  // at its own checks.
  Engine e = r.engine();
  ASSERT_FALSE(e.install(kDir, r.hook));
  // The install has filled these lists too. Emptying them lets a test compare whole lists with
  // what the removal alone did.
  r.steps.clear();
  r.w.runs.clear();
  r.w.limits.clear();
  // A removal run from inside the program folder cannot delete its own file, so removeTree parks
  // it. Tests that need the folder emptied set another path after this call.
  r.w.own_exe = kUninst;
}

// removeTree deletes everything but the running uninstaller, moves that to the Windows Temp folder
// and can then delete the emptied program folder. The user is not asked to restart for it: reboot
// stays false when the program's own file is the only leftover.
TEST(Uninstall, FromTheInstalledUninstallerLeavesOnlyItsOwnFileParked) {
  Rig r;
  Installed(r);
  Engine e = r.engine();
  Outcome out = e.uninstall(r.hook, false);
  EXPECT_THAT(r.steps, ElementsAre(Pair("stop", ""), Pair("service", ""), Pair("rules", ""), Pair("files", ""),
                                   Pair("register", "")));
  EXPECT_FALSE(out.err) << out.err.message();
  EXPECT_FALSE(out.reboot || out.rulesStuck || out.serviceStuck || out.tie);
  EXPECT_FALSE(r.w.Has(kDir));
  // The name is built from the fake process id, 4242, the file's place among the leftovers, 0, and
  // its own name, so that parked files do not collide.
  const std::string parked = "C:\\Windows\\Temp\\numir-removed-4242-0-numir-uninstall.exe";
  EXPECT_EQ(r.w.Data(parked), "new setup");
  EXPECT_THAT(r.w.reboot_deletes, ElementsAre(parked));
  EXPECT_FALSE(r.w.RegKey(Hive::kMachine, std::string(kUninstallKey)));
  EXPECT_FALSE(r.w.RegKey(Hive::kMachine, std::string(kAppIDKey)));
  EXPECT_FALSE(r.w.Has(r.w.common_programs + "\\NUMIR.lnk"));
  EXPECT_FALSE(r.w.service.registered || r.w.service.rules);
  // The list keeps the program's name and its first argument only, so the confirming "-yes" of the
  // last call is not seen here.
  EXPECT_THAT(r.w.runs, ElementsAre("taskkill.exe /F", "numir-windows-service.exe disconnect",
                                    "numir-windows-service.exe uninstall",
                                    "numir-windows-service.exe remove-protection"));
  // In the order of the calls: taskkill, disconnect, uninstall, remove-protection. Each has a
  // limit, so that a hanging program cannot hold the removal for ever.
  EXPECT_THAT(r.w.limits, ElementsAre(30 * base::Second, 20 * base::Second, 90 * base::Second, 90 * base::Second));
  // No window is open, so closeApp does not sleep and the pause after the disconnect is the whole
  // of the clock. The clock is not reset after the install, so a sleep there would show here as
  // well.
  EXPECT_EQ(r.w.clock, 1500 * base::Millisecond) << "the tunnel is given 1.5 s after a disconnect";
}

// Each case scripts the service program's answer to one or two verbs and follows it to the
// outcome. A refusal to uninstall does not stop the rules from being removed, but ends the removal
// before the files and records. A failed disconnect changes nothing.
TEST(Uninstall, ServiceToolAnswers) {
  struct Case {
    const char* name;
    // Keyed by the verb. The four values are the output, the exit status, whether the time ran
    // out, and an error in starting the program.
    std::map<std::string, RunResult> scripted;
    std::vector<std::pair<std::string, std::string>> steps;
    // When both calls fail, only rulesStuck is set: that branch returns before serviceStuck is
    // reached, yet it reports the service's error as the first cause. A service marked for
    // deletion asks for a restart; one that does not exist does not.
    bool rulesStuck, serviceStuck, reboot;
    // Built as the error, a colon and the program's output. A timeout is reported with whatever
    // was printed until then: after 90 seconds the text reads "no answer in 1m30s: stopping",
    // although the exit status is 0.
    std::string err;
    bool files_kept;
  };
  const std::string ok_steps_files = "";
  const Case cases[] = {
      {"already gone",
       {{"uninstall", {"not installed\nremoved 0 filter objects", 0, false, {}}}},
       {{"stop", ""}, {"service", ""}, {"rules", ""}, {"files", ""}, {"register", ""}},
       false, false, false, "", false},
      {"marked for deletion, English",
       {{"uninstall", {"numir-windows-service: The specified service has been marked for deletion.", 1, false, {}}}},
       {{"stop", ""}, {"service", ""}, {"rules", ""}, {"files", ""}, {"register", ""}},
       false, false, true, "", false},
      {"marked for deletion, Russian system text",
       {{"uninstall", {"numir-windows-service: Указанная служба была отмечена для удаления.", 1, false, {}}}},
       {{"stop", ""}, {"service", ""}, {"rules", ""}, {"files", ""}, {"register", ""}},
       false, false, true, "", false},
      {"gone, Russian system text",
       {{"uninstall", {"numir-windows-service: Указанная служба не установлена.", 1, false, {}}}},
       {{"stop", ""}, {"service", ""}, {"rules", ""}, {"files", ""}, {"register", ""}},
       false, false, false, "", false},
      {"service stuck",
       {{"uninstall", {"numir-windows-service: Access is denied.", 1, false, {}}}},
       {{"stop", ""}, {"service", "exit status 1: numir-windows-service: Access is denied."}, {"rules", ""}},
       false, true, false, "exit status 1: numir-windows-service: Access is denied.", true},
      {"service never answers",
       {{"uninstall", {"stopping", 0, true, {}}}},
       {{"stop", ""}, {"service", "numir-windows-service.exe uninstall: no answer in 1m30s: stopping"}, {"rules", ""}},
       false, true, false, "numir-windows-service.exe uninstall: no answer in 1m30s: stopping", true},
      {"rules stuck",
       {{"remove-protection", {"numir-windows-service: removing NUMIR's filters: boom", 1, false, {}}}},
       {{"stop", ""}, {"service", ""}, {"rules", "exit status 1: numir-windows-service: removing NUMIR's filters: boom"}},
       true, false, false, "exit status 1: numir-windows-service: removing NUMIR's filters: boom", true},
      {"both stuck: the service's error, marked as rules",
       {{"uninstall", {"x", 1, false, {}}}, {"remove-protection", {"y", 1, false, {}}}},
       {{"stop", ""}, {"service", "exit status 1: x"}, {"rules", "exit status 1: y"}},
       true, false, false, "exit status 1: x", true},
      {"disconnect fails: the removal goes on",
       {{"disconnect", {"not running", 1, false, {}}}},
       {{"stop", ""}, {"service", ""}, {"rules", ""}, {"files", ""}, {"register", ""}},
       false, false, false, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    // The service program prints the system's message without its number, so the Russian cases
    // match only through these texts. The closing full stop is cut off before the search.
    r.w.messages = {{1072, "Указанная служба была отмечена для удаления."}, {1060, "Указанная служба не установлена."}};
    Installed(r);
    r.w.scripted = c.scripted;
    Engine e = r.engine();
    Outcome out = e.uninstall(r.hook, false);
    EXPECT_EQ(r.steps, c.steps);
    EXPECT_EQ(out.rulesStuck, c.rulesStuck);
    EXPECT_EQ(out.serviceStuck, c.serviceStuck);
    EXPECT_EQ(out.reboot, c.reboot);
    EXPECT_EQ(out.err.message(), c.err);
    // An early return leaves the service program and the uninstall record together, so the next
    // removal still finds both the folder and the tool it needs.
    EXPECT_EQ(r.w.Has(kSvc), c.files_kept);
    EXPECT_EQ(r.w.RegKey(Hive::kMachine, std::string(kUninstallKey)), c.files_kept);
  }
}

// With the installed service program missing, uninstall writes the carried copy into a new private
// folder. Both ways out are tried, since each return path has to call the cleanup itself.
TEST(Uninstall, CarriedServiceProgramRunsFromAPrivateFolderAndGoes) {
  for (bool rules_stuck : {false, true}) {
    SCOPED_TRACE(rules_stuck ? "returns early" : "runs to the end");
    Rig r;
    Installed(r);
    r.w.files.erase(Rig::detail_lower(kSvc));
    if (rules_stuck) r.w.scripted["remove-protection"] = RunResult{"no", 1, false, {}};
    std::vector<std::string> made;
    // The function is only a recorder here: an empty error lets the operation go ahead.
    r.w.fault = [&](const std::string& op, const std::string& path) -> base::Error {
      if (op == "mkdir-private") made.push_back(path);
      // A plain write anywhere in this removal fails the test, as the copy has to go through
      // WriteDurable.
      if (op == "write") ADD_FAILURE() << "the copy is written durably: " << path;
      return {};
    };
    Engine e = r.engine();
    Outcome out = e.uninstall(r.hook, false);
    EXPECT_EQ(out.rulesStuck, rules_stuck);
    ASSERT_EQ(made.size(), 1u);
    EXPECT_THAT(made[0], ::testing::StartsWith("C:\\Windows\\Temp\\numir-tool-"));
    EXPECT_FALSE(r.w.Has(made[0]));
    ASSERT_GE(r.w.runs.size(), 2u);
    // Entry 0 is the taskkill of closeApp, so the service program's calls begin at 1.
    EXPECT_EQ(r.w.runs[1], "numir-windows-service.exe disconnect");
  }
}

// An emptied program folder that cannot go now (a window still has it open) goes at the next
// restart: the removal succeeded, with files left for the restart.
TEST(Uninstall, EmptiedFolderHeldOpenGoesAtTheRestart) {
  Rig r;
  Installed(r);
  // The running file lies outside the program folder, so there are no leftovers and removeTree
  // takes its branch for an empty folder.
  r.w.own_exe = "C:\\Users\\u\\Downloads\\numir-setup.exe";
  r.w.fault = [&](const std::string& op, const std::string& path) -> base::Error {
    // Error 32 is the system's sharing violation. Only the folder itself resists; the files in it
    // have already gone.
    if (op == "remove" && path == kDir) return base::OSError(32);
    return {};
  };
  Engine e = r.engine();
  Outcome out = e.uninstall(r.hook, false);
  EXPECT_FALSE(out.err) << out.err.message();
  EXPECT_TRUE(out.reboot);
  EXPECT_THAT(r.w.reboot_deletes, ElementsAre(std::string(kDir)));
  EXPECT_THAT(r.steps, ElementsAre(Pair("stop", ""), Pair("service", ""), Pair("rules", ""), Pair("files", ""),
                                   Pair("register", "")));
}

// Creating the folder must fail when the name exists, so that a folder someone else made is never
// used. Only that failure leads to another draw, up to 16 in all; here the third name is free.
TEST(Uninstall, TakenToolFolderNameIsDrawnAgain) {
  Rig r;
  Installed(r);
  r.w.files.erase(Rig::detail_lower(kSvc));
  int tries = 0;
  r.w.fault = [&](const std::string& op, const std::string& path) -> base::Error {
    // The count rises only for this operation, because the comparison before it cuts the condition
    // short for others.
    if (op == "mkdir-private" && ++tries <= 2) r.w.PutDir(path);  // someone was first
    return {};
  };
  Engine e = r.engine();
  Outcome out = e.uninstall(r.hook, false);
  EXPECT_EQ(tries, 3);
  EXPECT_FALSE(out.err) << out.err.message();
}

// With neither an installed nor a carried service program the network rules cannot be removed. The
// removal therefore stops before the files and reports rulesStuck, with the same cause under both
// "service" and "rules".
TEST(Uninstall, NoToolAtAll) {
  Rig r;
  Installed(r);
  r.w.files.erase(Rig::detail_lower(kSvc));
  r.payload.erase("numir-windows-service.exe");
  Engine e = r.engine();
  Outcome out = e.uninstall(r.hook, false);
  EXPECT_THAT(r.steps, ElementsAre(Pair("stop", ""), Pair("service", "этот установщик не несёт службу"),
                                   Pair("rules", "нет средства убрать сетевые правила: этот установщик не несёт службу")));
  EXPECT_TRUE(out.rulesStuck);
  EXPECT_EQ(out.err.message(), "этот установщик не несёт службу");
  // Nothing was deleted, so the user can run the removal again from a complete installer.
  EXPECT_TRUE(r.w.Has(kUninst));
}

// Without a record the removal must aim at the product's folder: the installer's own folder
// is wherever the user saved it.
// A record that names a folder not the product's own (Documents, even with a service
// program or a manifest planted there) has nothing deleted there and nothing run from it.
TEST(Uninstall, AFolderNotTheProductsOwnIsRefused) {
  const std::string docs = "C:\\Users\\u\\Documents";
  struct Case {
    const char* name;
    bool manifest, others_write;
  };
  // The first two rows are refused because others can write to the folder; with a manifest there,
  // that test must come before the manifest is read, or the planted one would be believed. The
  // third passes it, but has no manifest and is not the default folder.
  for (const Case c : {Case{"plain", false, true}, Case{"with a manifest", true, true},
                       Case{"closed, no manifest", false, false}}) {
    SCOPED_TRACE(c.name);
    Rig r;
    Installed(r);
    r.w.PutFile(docs + "\\thesis.docx", "chapter one");
    r.w.PutFile(docs + "\\numir-windows-service.exe", "planted");
    if (c.manifest) r.w.PutFile(docs + "\\" + std::string(kManifestName), "numir-windows-service.exe\n");
    r.w.files[Rig::detail_lower(docs)].writable_by_others = c.others_write;
    // The fake registry is keyed in lower case, with "m\" in front for the machine hive. This
    // points the install record at Documents.
    r.w.registry["m\\" + Rig::detail_lower(std::string(kUninstallKey))]["installlocation"] = {false, docs, 0};
    Engine e = r.engine();
    Outcome out = e.uninstall(r.hook, false);
    EXPECT_EQ(r.w.Data(docs + "\\thesis.docx"), "chapter one");
    EXPECT_EQ(r.w.Data(docs + "\\numir-windows-service.exe"), "planted");
    const std::string refusal = "папка " + docs + " — не папка программы NUMIR; не удаляю её";
    EXPECT_EQ(out.err.message(), refusal);
    // The refusal is reported under "files" only. The service, the rules and the records are still
    // removed, through the carried program.
    EXPECT_THAT(r.steps, ElementsAre(Pair("stop", ""), Pair("service", ""), Pair("rules", ""), Pair("files", refusal),
                                     Pair("register", "")));
    for (const auto& run : r.w.runs) EXPECT_THAT(run, ::testing::Not(::testing::HasSubstr("Documents")));
    ASSERT_GE(r.w.runs.size(), 2u);
    EXPECT_EQ(r.w.runs[1], "numir-windows-service.exe disconnect") << "the carried program runs instead";
  }
}

TEST(Uninstall, WithoutARecordTheDownloadsFolderIsLeftAlone) {
  Rig r;
  r.w.PutFile("C:\\Users\\u\\Downloads\\holiday.jpg", "photo");
  Engine e = r.engine();
  Outcome out = e.uninstall(r.hook, false);
  EXPECT_EQ(r.w.Data("C:\\Users\\u\\Downloads\\holiday.jpg"), "photo");
  EXPECT_TRUE(r.w.Has(r.w.own_exe));
  EXPECT_FALSE(out.err) << out.err.message();
  // Nothing is installed, yet all five steps are reported, because a missing folder or record is
  // not an error.
  EXPECT_THAT(r.Keys(), ElementsAre("stop", "service", "rules", "files", "register"));
}

TEST(Uninstall, FileThatResistsIsParkedAndAsksForARestart) {
  Rig r;
  Installed(r);
  const std::string app = std::string(kDir) + "\\numir-app.exe";
  // The fake names a rename as "from -> to". Matching the Temp target alone refuses the first
  // parking place and leaves the second, inside the program folder, open.
  r.w.fault = [&](const std::string& op, const std::string& path) -> base::Error {
    if ((op == "remove" && path == app) ||
        (op == "rename" && path.starts_with(app + " -> C:\\Windows\\Temp"))) {
      return base::Error::FromOS("The process cannot access the file because it is being used by another process.", 32);
    }
    return {};
  };
  Engine e = r.engine();
  Outcome out = e.uninstall(r.hook, false);
  EXPECT_TRUE(out.reboot);
  // A file that waits for the restart is not a failure; reboot alone tells of it.
  EXPECT_FALSE(out.err);
  // Moved within its own folder, since the Windows Temp folder refused it.
  const std::string parked = std::string(kDir) + "\\.numir-removed-4242-0-numir-app.exe";
  EXPECT_TRUE(r.w.Has(parked));
  EXPECT_THAT(r.w.reboot_deletes, ::testing::Contains(parked));
  // The parked file keeps the folder from being empty. removeTree marks the file first and the
  // folder after it, since a folder can only be deleted once nothing is in it.
  EXPECT_THAT(r.w.reboot_deletes, ::testing::Contains(std::string(kDir))) << "the folder could not go";
}

// closeApp posts at most 30 times and sleeps 100 ms after each: two windows cost 200 ms, and an
// application that only hides costs the full 3 seconds. The kill follows in all three cases, also
// when no window was found.
TEST(CloseApp, PostsCloseUntilTheWindowGoesThenKills) {
  struct Case {
    int windows;
    bool hides;
    int posts;
    base::Duration waited;
  };
  for (const Case& c : {Case{0, false, 0, {}}, Case{2, false, 2, 200 * base::Millisecond},
                        Case{0, true, 30, 3 * base::Second}}) {
    SCOPED_TRACE(c.posts);
    Rig r;
    r.w.app_windows = c.windows;
    r.w.app_hides = c.hides;
    r.w.PutFile("C:\\Windows\\System32\\taskkill.exe", "tk");
    Engine e = r.engine();
    e.closeApp();
    EXPECT_EQ(r.w.closes_posted, c.posts);
    EXPECT_EQ(r.w.clock, c.waited);
    EXPECT_THAT(r.w.runs, ElementsAre("taskkill.exe /F"));
    // The hidden application ignored all 30 requests, so only the kill can have ended it.
    EXPECT_FALSE(r.w.app_hides);
  }
}

// purgeData empties the data folder except for "state", and removes the folder itself only when
// "state" is missing or empty. Otherwise it stays and tie is set. A link found inside is deleted
// as a link, so the document behind it must survive each case.
TEST(Purge, KeepsTheDeviceIdentityAndNeverEntersALink) {
  struct Case {
    const char* name;
    std::function<void(fake::World&)> setup;
    bool data_left;
    bool tie;
  };
  const std::string d = kData;
  const Case cases[] = {
      {"empty state", [&](fake::World& w) { w.PutFile(d + "\\logs\\a.log", "l"); w.PutDir(d + "\\state"); }, false, false},
      {"identity in state",
       [&](fake::World& w) { w.PutFile(d + "\\logs\\a.log", "l"); w.PutFile(d + "\\State\\device.json", "id"); },
       true, true},
      {"no data folder", [](fake::World&) {}, false, false},
      {"a junction inside", [&](fake::World& w) { w.PutLink(d + "\\logs", "C:\\Users\\u\\Documents"); }, false, false},
      {"state is a junction to a full folder",
       [&](fake::World& w) { w.PutLink(d + "\\state", "C:\\Users\\u\\Documents"); }, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    Installed(r);
    r.w.PutFile("C:\\Users\\u\\Documents\\thesis.docx", "years of work");
    c.setup(r.w);
    Engine e = r.engine();
    Outcome out = e.uninstall(r.hook, true);
    EXPECT_FALSE(out.err) << out.err.message();
    EXPECT_EQ(out.tie, c.tie);
    EXPECT_EQ(r.w.Has(d), c.data_left);
    EXPECT_FALSE(r.w.Has(d + "\\logs\\a.log"));
    EXPECT_EQ(r.w.Data("C:\\Users\\u\\Documents\\thesis.docx"), "years of work");
  }
}

// Purging through a link would delete the folder behind it, so purgeData reports an error and
// leaves the link too. The purge comes last, so the program and its records have already gone by
// then.
TEST(Purge, DataFolderThatIsALinkIsRefused) {
  Rig r;
  Installed(r);
  r.w.PutFile("C:\\Users\\u\\Documents\\thesis.docx", "years of work");
  r.w.PutLink(kData, "C:\\Users\\u\\Documents");
  Engine e = r.engine();
  Outcome out = e.uninstall(r.hook, true);
  EXPECT_TRUE(out.err);
  EXPECT_EQ(r.w.Data("C:\\Users\\u\\Documents\\thesis.docx"), "years of work");
  EXPECT_TRUE(r.w.Has(kData));
}

// A folder that does not exist is not checked for being the product's own, and removeTree treats
// it as done. Refusing it would leave the uninstall record behind with no way to clear it.
TEST(Uninstall, MissingProgramFolderStillClearsTheRecords) {
  Rig r;
  Installed(r);
  for (const auto& [f, b] : r.w.Tree(kDir)) r.w.files.erase(Rig::detail_lower(f));
  // The folder has an entry of its own besides those of its files; without this line it would
  // still exist, only empty.
  r.w.files.erase(Rig::detail_lower(kDir));
  r.payload = Payload("new");
  Engine e = r.engine();
  Outcome out = e.uninstall(r.hook, false);
  EXPECT_THAT(r.steps, ElementsAre(Pair("stop", ""), Pair("service", ""), Pair("rules", ""), Pair("files", ""),
                                   Pair("register", "")));
  EXPECT_FALSE(r.w.RegKey(Hive::kMachine, std::string(kUninstallKey)));
}

}  // namespace uninstall_test

namespace uninstall_test {

// A removal killed before any of its operations is finished by the next one, started from
// a downloaded installer: nothing of the product is left.
TEST(Crash, KilledRemovalIsFinishedByTheNext) {
  // A complete removal is run first to count its operations, and that count bounds the loop below.
  int total = 0;
  {
    Rig r;
    Installed(r);
    int before = r.w.ops;
    Engine e = r.engine();
    (void)e.uninstall(r.hook, true);
    total = r.w.ops - before;
  }
  for (int k = 1; k <= total; ++k) {
    SCOPED_TRACE(::testing::Message() << "killed before operation " << k << " of the removal");
    Rig r;
    Installed(r);
    r.w.PutFile(std::string(kData) + "\\logs\\a.log", "l");
    // The counter already includes the install, so the crash point is set relative to it: k = 1
    // stops the removal at its first operation.
    r.w.crash_at = r.w.ops + k;
    {
      Engine e = r.engine();
      // The crash is thrown through uninstall, so the steps after it do not run. The engine then
      // goes out of scope, and only the machine's state passes to the second run.
      EXPECT_THROW((void)e.uninstall(r.hook, true), fake::Crash);
    }
    // Zero turns the crash off, so the second run can reach its end.
    r.w.crash_at = 0;
    // The second run is not started from the program folder, so it has no file of its own to park
    // there.
    r.w.own_exe = "C:\\Users\\u\\Downloads\\numir-setup.exe";
    r.steps.clear();
    Engine e = r.engine();
    Outcome out = e.uninstall(r.hook, true);
    EXPECT_FALSE(out.err) << out.err.message();
    EXPECT_FALSE(out.rulesStuck || out.serviceStuck);
    // A file may remain only if it is already marked for deletion at the restart, by the killed
    // run or by this one.
    for (const auto& [f, b] : r.w.Tree(kDir)) {
      bool parked = false;
      for (const auto& p : r.w.reboot_deletes) parked = parked || p == f;
      EXPECT_TRUE(parked) << f << " is left and not waiting for the restart";
    }
    EXPECT_FALSE(r.w.RegKey(Hive::kMachine, std::string(kUninstallKey)));
    EXPECT_FALSE(r.w.RegKey(Hive::kMachine, std::string(kAppIDKey)));
    EXPECT_FALSE(r.w.service.registered || r.w.service.rules);
    EXPECT_FALSE(r.w.Has(r.w.common_programs + "\\NUMIR.lnk"));
    // The data holds no device identity, so the purge has no reason to keep the folder.
    EXPECT_FALSE(r.w.Has(kData));
  }
}

}  // namespace uninstall_test
