#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/numir-setup/install.h"
#include "cmd/numir-setup/setup_testing.h"

namespace records_test {

using namespace numir;
using namespace numir::setup;
using namespace numir::setup::testing;

TEST(Records, DeletingKeysCountsNotFoundAsDone) {
  Rig r;
  Engine e = r.engine();
  EXPECT_FALSE(e.deleteUninstallKey());
  EXPECT_FALSE(e.deleteKeyTree(Hive::kMachine, kAppIDKey));
  r.w.fail_error = base::Error::FromOS("Access is denied.", 5);
  r.w.fail_at = r.w.ops + 1;
  EXPECT_EQ(e.deleteUninstallKey().message(), "не удалось убрать программу из списка (код 5)");
  r.w.fail_at = r.w.ops + 1;
  EXPECT_EQ(e.deleteKeyTree(Hive::kMachine, kAppIDKey).message(),
            "не удалось убрать запись Software\\Classes\\AppUserModelId\\QuilloLabs.NUMIR (код 5)");
}

TEST(Records, WriteErrorsNameTheValueAndCode) {
  struct Case {
    int op;  // the failing registry operation of registerUninstall
    std::string want;
  };
  const Case cases[] = {
      {1, "не удалось зарегистрировать программу (код 5)"},
      {2, "не удалось записать DisplayName (код 5)"},
      {11, "не удалось записать NoModify (код 5)"},
      {13, "не удалось записать EstimatedSize (код 5)"},
  };
  for (const auto& c : cases) {
    Rig r;
    Engine e = r.engine();
    r.w.fail_error = base::Error::FromOS("Access is denied.", 5);
    r.w.fail_at = r.w.ops + c.op;
    EXPECT_EQ(e.registerUninstall(layoutFor(r.host, kDir)).message(), c.want);
  }
  Rig r;
  Engine e = r.engine();
  r.w.fail_error = base::Error::FromOS("Access is denied.", 5);
  r.w.fail_at = r.w.ops + 1;
  EXPECT_EQ(e.registerAppID(Hive::kMachine, kAppIDKey, "NUMIR", "x").message(),
            "не удалось зарегистрировать имя для уведомлений (код 5)");
  r.w.fail_at = r.w.ops + 1;
  EXPECT_EQ(e.setUserValue(kRunKey, "NUMIR", "x").message(),
            "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run (код 5)");
}

TEST(Records, InstalledFolderAndVersion) {
  Rig r;
  Engine e = r.engine();
  EXPECT_EQ(e.installedDir(), kDir) << "no record: the default folder";
  const std::string key = "m\\" + Rig::detail_lower(std::string(kUninstallKey));
  r.w.registry[key];
  EXPECT_EQ(e.installedDir(), kDir) << "no InstallLocation: the default folder";
  r.w.registry[key]["installlocation"] = {false, "D:\\NUMIR", 0};
  EXPECT_EQ(e.installedDir(), "D:\\NUMIR");
  r.w.registry[key]["displayversion"] = {false, std::string(259, '9'), 0};
  EXPECT_EQ(e.regString(Hive::kMachine, kUninstallKey, "DisplayVersion"), std::string(259, '9'));
  r.w.registry[key]["displayversion"] = {false, std::string(260, '9'), 0};
  EXPECT_EQ(e.regString(Hive::kMachine, kUninstallKey, "DisplayVersion"), "");
}

TEST(Records, PerUserValues) {
  Rig r;
  Engine e = r.engine();
  e.setAutostart(false);  // no Run key: nothing happens
  EXPECT_FALSE(r.w.RegKey(Hive::kUser, std::string(kRunKey)));
  e.writeRetry("--retry");
  EXPECT_FALSE(r.w.RegKey(Hive::kUser, std::string(kRunOnceKey))) << "no uninstaller, no value";

  r.w.PutFile(std::string(kDir) + "\\numir-uninstall.exe", "u");
  e.writeRetry("--retry=stuck");
  EXPECT_EQ(r.w.Reg(Hive::kUser, std::string(kRunOnceKey), "NUMIR-uninstall")->text,
            "\"C:\\Program Files\\NUMIR\\numir-uninstall.exe\" --uninstall --retry=stuck");
  e.setAutostart(true);
  EXPECT_EQ(r.w.Reg(Hive::kUser, std::string(kRunKey), "NUMIR")->text,
            "\"C:\\Program Files\\NUMIR\\numir-app.exe\" --tray");
  e.setAutostart(false);
  EXPECT_FALSE(r.w.Reg(Hive::kUser, std::string(kRunKey), "NUMIR"));
}

TEST(Records, UserSettingsFolderIsRemovedButNeverThroughALink) {
  Rig r;
  Engine e = r.engine();
  r.w.PutFile(r.w.roaming + "\\NUMIR\\app.json", "{}");
  e.removeUserSettings();
  EXPECT_FALSE(r.w.Has(r.w.roaming + "\\NUMIR"));

  r.w.PutFile("C:\\Users\\u\\Documents\\thesis.docx", "years");
  r.w.PutLink(r.w.roaming + "\\NUMIR", "C:\\Users\\u\\Documents");
  e.removeUserSettings();
  EXPECT_EQ(r.w.Data("C:\\Users\\u\\Documents\\thesis.docx"), "years");

  r.w.roaming = "";
  e.removeUserSettings();  // unavailable: nothing happens
}

}  // namespace records_test
