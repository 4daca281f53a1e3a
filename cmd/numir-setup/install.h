// The installer's engine: install and upgrade with backups and rollback, removal and purge,
// and the registry records, shortcut and per-user values they write. Portable: every file,
// process, registry and shell operation goes through the Fs and Host seams. Each job is a
// part of its own (engine_jobs.h); the engine is their one interface.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd/numir-setup/engine_jobs.h"

namespace numir::setup {

class Engine {
 public:
  Engine(Fs& fs, Host& host, const PayloadTable& payload, std::string version)
      : tools_(fs, host),
        records_(fs, host, std::move(version)),
        install_(fs, host, payload, tools_, records_),
        removal_(fs, host, payload, tools_, records_),
        fs_(fs) {}
  // The parts refer to one another.
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Installs or upgrades into dir (always DefaultDir in the product).
  base::Error install(std::string_view dir, const StepHook& hook) { return install_.install(dir, hook); }
  // Removes the installed product; on purge also the data folder but its "state".
  Outcome uninstall(const StepHook& hook, bool purge) { return removal_.uninstall(hook, purge); }

  // Finishes what an earlier, interrupted run of install left in the folder.
  base::Error finishRestore(const layout& l) { return install_.finishRestore(l); }

  // The program's output (trimmed) and an error: "%s не найден", "exit status %d", Windows'
  // refusal to start it, or for runFor "%s %s: no answer in %s".
  std::pair<std::string, base::Error> run(std::string_view program, const std::vector<std::string>& args) {
    return tools_.run(program, args);
  }
  std::pair<std::string, base::Error> runFor(base::Duration limit, std::string_view program,
                                             const std::vector<std::string>& args) {
    return tools_.runFor(limit, program, args);
  }

  void closeApp() { tools_.closeApp(); }
  // The reboot flag and the error of removing a program folder.
  std::pair<bool, base::Error> removeTree(std::string_view dir) { return removal_.removeTree(dir); }
  // No error when dir is this product's program folder: not a reparse point, open to the
  // administrators alone, and holding the manifest that names the service program or being
  // the default program folder (versions that wrote no manifest); otherwise a sentence.
  base::Error ownFolder(std::string_view dir) { return removal_.ownFolder(dir); }
  // Whether the service program's "uninstall" output says the service is gone or going.
  bool goneOrGoing(std::string_view output) { return tools_.goneOrGoing(output); }
  // Whether it says the service is marked for deletion.
  bool markedForDeletion(std::string_view output) { return tools_.markedForDeletion(output); }

  // Registry records and per-user values.
  std::string regString(Hive hive, std::string_view key, std::string_view name) {
    return records_.regString(hive, key, name);
  }
  bool IsInstalled() { return records_.IsInstalled(); }
  std::string installedDir() { return records_.installedDir(); }
  base::Error registerUninstall(const layout& l) { return records_.registerUninstall(l); }
  base::Error registerAppID(Hive hive, std::string_view key, std::string_view name, std::string_view icon) {
    return records_.registerAppID(hive, key, name, icon);
  }
  void setInstalledVersion(std::string_view version) { records_.setInstalledVersion(version); }
  base::Error deleteKeyTree(Hive hive, std::string_view key) { return records_.deleteKeyTree(hive, key); }
  base::Error deleteUninstallKey() { return records_.deleteUninstallKey(); }
  base::Error setUserValue(std::string_view key, std::string_view name, std::string_view text) {
    return records_.setUserValue(key, name, text);
  }
  void deleteUserValue(std::string_view key, std::string_view name) { records_.deleteUserValue(key, name); }
  void setAutostart(bool on) { records_.setAutostart(on); }
  void writeRetry(std::string_view arg) { records_.writeRetry(arg); }
  void removeUserSettings() { records_.removeUserSettings(); }

  // Removes path and what is inside it without entering a reparse point (the point itself
  // is deleted); a path that is itself a reparse point is refused when top_refuses_links.
  base::Status removeAll(std::string_view path, bool top_refuses_links) {
    return removeAllUnder(fs_, path, top_refuses_links);
  }
  int64_t folderBytes(std::string_view dir) { return bytesUnder(fs_, dir); }

  const std::vector<std::string>& backups() const { return install_.backups(); }

 private:
  engineTools tools_;
  engineRecords records_;
  engineInstall install_;
  engineRemoval removal_;
  Fs& fs_;
};

}  // namespace numir::setup
