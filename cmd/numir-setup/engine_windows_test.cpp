// The engine over the real system with the real service program, under Wine in CI. Wine
// keeps no access lists, so the service program refuses to register itself, and it has no
// filtering platform, so the rules cannot be shown removed: these cases pin what the
// engine makes of both. They change machine records, so they run under Wine only.
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/numir-setup/install.h"
#include "cmd/numir-setup/platform.h"
#include "internal/base/os.h"
#include "internal/windowsdll/windowsdll.h"

namespace engine_windows_test {

using namespace numir;
using namespace numir::setup;
using windowsdll::JoinPath;

// Holds the real file system and host, the payload and the steps reported. The hook captures this,
// so an object must stay where it was made.
struct Real {
  std::unique_ptr<Fs> fs = SystemFs();
  std::unique_ptr<Host> host = SystemHost();
  PayloadTable payload;
  std::vector<std::pair<std::string, std::string>> steps;
  // An empty message in the second place means that the step succeeded.
  StepHook hook = [this](std::string_view k, const base::Error& e) { steps.emplace_back(std::string(k), e.message()); };
  std::string root;

  // False when the case cannot run here.
  bool Ready(std::string* why) {
    // Wine's ntdll exports wine_get_version and Windows' own does not, so on real Windows the case
    // stops before it touches any record.
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    if (!ntdll || !GetProcAddress(ntdll, "wine_get_version")) {
      *why = "changes the machine's records: runs under Wine only";
      return false;
    }
    auto self = host->OwnExecutable();
    if (!self) return false;
    // The service program is expected in a folder beside the one that holds this test program.
    std::string svc = JoinPath(base::Dir(*self), "..\\numir-windows-service\\numir-windows-service.exe");
    auto bytes = base::ReadFile(svc);
    if (!bytes) {
      *why = "the service program is not built: " + svc;
      return false;
    }
    // The service program has its real bytes because the engine runs it; the other three are short
    // texts.
    payload = {{"numir-windows-service.exe", *bytes}, {"numir-app.exe", "app"}, {"numir.ico", "icon"},
               {"wintun.dll", "wintun"}};
    // The process id keeps runs at the same time apart. root is set last, so when Ready gives up
    // earlier the destructor has nothing to delete.
    root = JoinPath(base::TempDir(), "numir-e2e-" + std::to_string(GetCurrentProcessId()));
    return true;
  }
  ~Real() {
    if (!root.empty()) (void)base::RemoveAll(root);
  }
};

TEST(RealPrograms, RefusedRegistrationLeavesNothingOfANewInstall) {
  Real r;
  std::string why;
  if (!r.Ready(&why)) GTEST_SKIP() << why;
  // An existing record would be changed by the install and would spoil the checks for absent keys
  // below.
  if (r.host->KeyOpen(Hive::kMachine, kUninstallKey, false) == 0) GTEST_SKIP() << "a product record exists here";
  std::string dir = JoinPath(r.root, "NUMIR");
  Engine e(*r.fs, *r.host, r.payload, "2.0.8");
  base::Error err = e.install(dir, r.hook);
  ASSERT_TRUE(err);
  // The error joins the exit status with the program's output; just the start is compared, as the
  // rest is the program's own wording.
  EXPECT_THAT(err.message(), ::testing::StartsWith("exit status 1: numir-windows-service: "));
  ASSERT_EQ(r.steps.size(), 2u);
  EXPECT_EQ(r.steps[0], std::make_pair(std::string("files"), std::string()));
  EXPECT_EQ(r.steps[1].first, "service");
  // The "files" step had succeeded, so the folder's absence shows that the rollback took the
  // written files away again.
  EXPECT_FALSE(r.fs->Exists(dir));
  // 2 is ERROR_FILE_NOT_FOUND: the key does not exist.
  EXPECT_EQ(r.host->KeyOpen(Hive::kMachine, kUninstallKey, false), 2u);
  EXPECT_EQ(r.host->KeyOpen(Hive::kMachine, kAppIDKey, false), 2u);
}

TEST(RealPrograms, RemovalWithoutAFilteringPlatformEndsRulesStuckAndKeepsTheFiles) {
  Real r;
  std::string why;
  if (!r.Ready(&why)) GTEST_SKIP() << why;
  if (r.host->KeyOpen(Hive::kMachine, kUninstallKey, false) == 0) GTEST_SKIP() << "a product record exists here";
  std::string dir = JoinPath(r.root, "NUMIR");
  // The product is laid out by hand, since an install cannot get past the service step here.
  ASSERT_TRUE(base::MkdirAll(dir, 0755));
  layout l = layoutFor(*r.host, dir);
  ASSERT_TRUE(base::WriteFile(l.service, r.payload["numir-windows-service.exe"], 0755));
  ASSERT_TRUE(base::WriteFile(l.app, "app", 0755));
  ASSERT_EQ(r.host->KeyCreate(Hive::kMachine, kUninstallKey), 0u);
  ASSERT_EQ(r.host->ValueSetString(Hive::kMachine, kUninstallKey, "InstallLocation", dir), 0u);

  Engine e(*r.fs, *r.host, r.payload, "2.0.8");
  Outcome out = e.uninstall(r.hook, false);
  // The removal ends at the failed "rules" step. The programs and the uninstall record stay, so it
  // can be started again.
  EXPECT_TRUE(out.rulesStuck);
  EXPECT_FALSE(out.serviceStuck);
  ASSERT_EQ(r.steps.size(), 3u);
  EXPECT_EQ(r.steps[0], std::make_pair(std::string("stop"), std::string()));
  EXPECT_EQ(r.steps[1], std::make_pair(std::string("service"), std::string())) << "\"not installed\" is done";
  EXPECT_EQ(r.steps[2].first, "rules");
  EXPECT_THAT(r.steps[2].second, ::testing::StartsWith("exit status 1: numir-windows-service: "));
  EXPECT_TRUE(r.fs->Exists(l.service));
  EXPECT_TRUE(r.fs->Exists(l.app));
  EXPECT_EQ(r.host->KeyOpen(Hive::kMachine, kUninstallKey, false), 0u);
  // The destructor deletes the folder but not the registry, so the record has to go here; left
  // behind, it would make both cases skip on the next run.
  EXPECT_EQ(r.host->KeyDeleteTree(Hive::kMachine, kUninstallKey), 0u);
}

}  // namespace engine_windows_test
