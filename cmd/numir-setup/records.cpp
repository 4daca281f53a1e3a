// Registry records, the shortcut's place and the per-user values.
#include "cmd/numir-setup/engine_jobs.h"

#include "internal/base/format.h"
#include "internal/base/os.h"
#include "internal/windowsdll/windowsdll.h"

namespace numir::setup {

using windowsdll::JoinPath;

std::string engineRecords::regString(Hive hive, std::string_view key, std::string_view name) {
  std::string out;
  if (host_.ValueGetString(hive, key, name, 260, &out) != 0) return "";
  return out.substr(0, out.find('\0'));
}

bool engineRecords::IsInstalled() { return host_.KeyOpen(Hive::kMachine, kUninstallKey, false) == 0; }

std::string engineRecords::installedDir() {
  // Without a record the removal still aims at the product's own folder, never at the
  // folder the installer happens to run from (a download folder).
  if (host_.KeyOpen(Hive::kMachine, kUninstallKey, false) != 0) return DefaultDir(host_);
  std::string dir;
  if (host_.ValueGetString(Hive::kMachine, kUninstallKey, "InstallLocation", 520, &dir) != 0) return DefaultDir(host_);
  dir = dir.substr(0, dir.find('\0'));
  return dir.empty() ? DefaultDir(host_) : dir;
}

base::Error engineRecords::registerUninstall(const layout& l) {
  if (uint32_t code = host_.KeyCreate(Hive::kMachine, kUninstallKey)) {
    return base::Errorf("не удалось зарегистрировать программу (код %d)", code);
  }
  uint32_t kib = static_cast<uint32_t>(bytesUnder(fs_, l.dir) / 1024);
  const std::pair<std::string_view, std::string> strings[] = {
      {"DisplayName", "NUMIR"},
      {"Publisher", std::string(kPublisher)},
      {"URLInfoAbout", std::string(kProductURL)},
      {"HelpLink", std::string(kProductURL) + "/support/"},
      {"DisplayVersion", version_},
      {"DisplayIcon", l.icon},
      {"InstallLocation", l.dir},
      {"UninstallString", "\"" + l.uninst + "\" --uninstall"},
      {"QuietUninstallString", "\"" + l.uninst + "\" --uninstall --silent"},
  };
  for (const auto& [name, value] : strings) {
    if (uint32_t code = host_.ValueSetString(Hive::kMachine, kUninstallKey, name, value)) {
      return base::Errorf("не удалось записать %s (код %d)", name, code);
    }
  }
  const std::pair<std::string_view, uint32_t> numbers[] = {{"NoModify", 1}, {"NoRepair", 1}, {"EstimatedSize", kib}};
  for (const auto& [name, value] : numbers) {
    if (uint32_t code = host_.ValueSetDword(Hive::kMachine, kUninstallKey, name, value)) {
      return base::Errorf("не удалось записать %s (код %d)", name, code);
    }
  }
  return {};
}

base::Error engineRecords::registerAppID(Hive hive, std::string_view key, std::string_view name, std::string_view icon) {
  if (uint32_t code = host_.KeyCreate(hive, key)) {
    return base::Errorf("не удалось зарегистрировать имя для уведомлений (код %d)", code);
  }
  if (uint32_t code = host_.ValueSetString(hive, key, "DisplayName", name)) {
    return base::Errorf("не удалось записать %s (код %d)", "DisplayName", code);
  }
  if (uint32_t code = host_.ValueSetString(hive, key, "IconUri", icon)) {
    return base::Errorf("не удалось записать %s (код %d)", "IconUri", code);
  }
  return {};
}

void engineRecords::setInstalledVersion(std::string_view version) {
  if (host_.KeyOpen(Hive::kMachine, kUninstallKey, true) != 0) return;
  (void)host_.ValueSetString(Hive::kMachine, kUninstallKey, "DisplayVersion", version);  // nothing is reported
}

base::Error engineRecords::deleteKeyTree(Hive hive, std::string_view key) {
  uint32_t code = host_.KeyDeleteTree(hive, key);
  if (code == 0 || code == 2) return {};
  return base::Errorf("не удалось убрать запись %s (код %d)", key, code);
}

base::Error engineRecords::deleteUninstallKey() {
  uint32_t code = host_.KeyDeleteTree(Hive::kMachine, kUninstallKey);
  if (code == 0 || code == 2) return {};
  return base::Errorf("не удалось убрать программу из списка (код %d)", code);
}

base::Error engineRecords::setUserValue(std::string_view key, std::string_view name, std::string_view text) {
  if (uint32_t code = host_.KeyCreate(Hive::kUser, key)) return base::Errorf("HKCU\\%s (код %d)", key, code);
  if (uint32_t code = host_.ValueSetString(Hive::kUser, key, name, text)) {
    return base::Errorf("не удалось записать %s (код %d)", name, code);
  }
  return {};
}

void engineRecords::deleteUserValue(std::string_view key, std::string_view name) {
  if (host_.KeyOpen(Hive::kUser, key, true) != 0) return;
  (void)host_.ValueDelete(Hive::kUser, key, name);  // its result is ignored
}

void engineRecords::setAutostart(bool on) {
  if (!on) {
    deleteUserValue(kRunKey, "NUMIR");
    return;
  }
  layout l = layoutFor(host_, installedDir());
  (void)setUserValue(kRunKey, "NUMIR", "\"" + l.app + "\" --tray");  // errors are ignored
}

void engineRecords::writeRetry(std::string_view arg) {
  layout l = layoutFor(host_, installedDir());
  if (!fs_.Exists(l.uninst)) return;
  (void)setUserValue(kRunOnceKey, "NUMIR-uninstall", "\"" + l.uninst + "\" --uninstall " + std::string(arg));  // ignored
}

void engineRecords::removeUserSettings() {
  std::string roaming = host_.RoamingAppData();
  if (roaming.empty()) return;
  (void)removeAllUnder(fs_, JoinPath(roaming, "NUMIR"), true);  // what stays is the user's to remove
}

}  // namespace numir::setup
