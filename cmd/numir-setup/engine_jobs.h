// The installer engine's jobs, each over the Fs and Host seams: running the service program
// and the system's tools, the registry records and per-user values, install with backups and
// rollback, and removal with purge. Engine (install.h) puts them together behind one interface.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd/numir-setup/payload.h"
#include "cmd/numir-setup/seam.h"
#include "internal/base/duration.h"
#include "internal/base/error.h"

namespace numir::setup {

// Called once per step reached, with the step's key and its error (none on success).
using StepHook = std::function<void(std::string_view step, const base::Error& err)>;

// The process-wide cancel check; by default it always answers no. An empty function
// restores that.
void SetCancelCheck(std::function<bool()> check);
bool cancelRequested();

// Returned, as this very value, when an install stopped at the user's request.
inline const base::Error ErrCancelled = base::NewError("cancelled");

inline constexpr std::string_view kUninstallKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\NUMIR";
inline constexpr std::string_view kAppID = "QuilloLabs.NUMIR";
inline constexpr std::string_view kAppIDKey = "Software\\Classes\\AppUserModelId\\QuilloLabs.NUMIR";
inline constexpr std::string_view kRunKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr std::string_view kRunOnceKey = "Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce";
inline constexpr std::string_view kMarkerName = ".numir-restore-pending";
// The list of the files an install put in the program folder, one name a line: a removal
// deletes only a folder that holds it.
inline constexpr std::string_view kManifestName = ".numir-installed";
// Build settings.
inline constexpr std::string_view kPublisher = "Quillo Labs";
inline constexpr std::string_view kProductURL = "https://numir.quillolabs.com";

// What a removal left behind.
struct Outcome {
  bool rulesStuck = false;
  bool serviceStuck = false;
  bool tie = false;
  bool reboot = false;
  base::Error err;
};

// Removes path and what is inside it without entering a reparse point (the point itself
// is deleted); a path that is itself a reparse point is refused when top_refuses_links.
base::Status removeAllUnder(Fs& fs, std::string_view path, bool top_refuses_links);
// The bytes of the files under dir, reparse points not followed.
int64_t bytesUnder(Fs& fs, std::string_view dir);

// The service program and the system's tools (tools.cpp).
class engineTools {
 public:
  engineTools(Fs& fs, Host& host) : fs_(fs), host_(host) {}
  // The program's output (trimmed) and an error: "%s не найден", "exit status %d", Windows'
  // refusal to start it, or for runFor "%s %s: no answer in %s".
  std::pair<std::string, base::Error> run(std::string_view program, const std::vector<std::string>& args);
  std::pair<std::string, base::Error> runFor(base::Duration limit, std::string_view program,
                                             const std::vector<std::string>& args);
  void closeApp();
  // Whether the service program's "uninstall" output says the service is gone or going.
  bool goneOrGoing(std::string_view output);
  // Whether it says the service is marked for deletion.
  bool markedForDeletion(std::string_view output);

 private:
  Fs& fs_;
  Host& host_;
};

// The registry records and the per-user values (records.cpp).
class engineRecords {
 public:
  engineRecords(Fs& fs, Host& host, std::string version) : fs_(fs), host_(host), version_(std::move(version)) {}
  std::string regString(Hive hive, std::string_view key, std::string_view name);
  bool IsInstalled();
  std::string installedDir();
  base::Error registerUninstall(const layout& l);
  base::Error registerAppID(Hive hive, std::string_view key, std::string_view name, std::string_view icon);
  void setInstalledVersion(std::string_view version);
  base::Error deleteKeyTree(Hive hive, std::string_view key);
  base::Error deleteUninstallKey();
  base::Error setUserValue(std::string_view key, std::string_view name, std::string_view text);
  void deleteUserValue(std::string_view key, std::string_view name);
  void setAutostart(bool on);
  void writeRetry(std::string_view arg);
  void removeUserSettings();

 private:
  Fs& fs_;
  Host& host_;
  std::string version_;
};

// Install and upgrade with backups, the restore marker and rollback (install.cpp).
class engineInstall {
 public:
  engineInstall(Fs& fs, Host& host, const PayloadTable& payload, engineTools& tools, engineRecords& records)
      : fs_(fs), host_(host), payload_(payload), tools_(tools), records_(records) {}

  // Installs or upgrades into dir (always DefaultDir in the product).
  base::Error install(std::string_view dir, const StepHook& hook);
  // Finishes what an earlier, interrupted run of install left in the folder.
  base::Error finishRestore(const layout& l);
  const std::vector<std::string>& backups() const { return backups_; }

 private:
  struct Rollback {
    bool upgrade = false;
    layout l;
    bool started = false;
    StepHook hook;
    std::string previous;
    bool dir_made = false;  // the program folder is this run's
    std::string tag;        // names this run's backups
  };

  base::Status checkProgramFolder(std::string_view dir);
  base::Status writeFiles(const layout& l);
  base::Status writeFile(std::string_view path, std::string_view data);
  // Where this run keeps the previous file of path: a name of its own, never one an
  // earlier run queued for deletion at the restart.
  std::string backupOf(std::string_view path) const;
  base::Status restoreOld();
  void dropOld();
  std::pair<std::string, base::Error> installService(const layout& l);
  void rollback();
  void rollbackNew(const layout& l);
  // Takes a first install back: the service and records go, the files it added are deleted
  // and those it replaced put back, the folder goes when it made it. What stays is named by
  // the marker.
  base::Error undoFirst(const layout& l, const std::vector<std::string>& replaced, bool dir_made);
  std::string markerText(const std::vector<std::string>& paths, const std::vector<std::string>& created) const;
  void removeCreated();
  void deleteMarker(const layout& l);

  Fs& fs_;
  Host& host_;
  const PayloadTable& payload_;
  engineTools& tools_;
  engineRecords& records_;
  std::vector<std::string> backups_;
  std::vector<std::string> created_;  // program files this run added where none was
  Rollback rb_;
  bool marker_ours_ = false;
};

// Removal of the installed product and purge of its data (uninstall.cpp).
class engineRemoval {
 public:
  engineRemoval(Fs& fs, Host& host, const PayloadTable& payload, engineTools& tools, engineRecords& records)
      : fs_(fs), host_(host), payload_(payload), tools_(tools), records_(records) {}

  // Removes the installed product; on purge also the data folder but its "state".
  Outcome uninstall(const StepHook& hook, bool purge);
  // The reboot flag and the error of removing a program folder.
  std::pair<bool, base::Error> removeTree(std::string_view dir);
  // No error when dir is this product's program folder: not a reparse point, open to the
  // administrators alone, and holding the manifest that names the service program or being
  // the default program folder (versions that wrote no manifest); otherwise a sentence.
  base::Error ownFolder(std::string_view dir);

 private:
  std::pair<std::string, std::function<void()>> carriedService(base::Error* err);
  void purgeData(Outcome& out);

  Fs& fs_;
  Host& host_;
  const PayloadTable& payload_;
  engineTools& tools_;
  engineRecords& records_;
};

}  // namespace numir::setup
