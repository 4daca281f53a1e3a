// What the installer's engine asks of the machine: the file system and everything else
// (known folders, child processes, the registry, the service's state, windows, the shell).
// The Windows build answers with the system (platform_windows.cpp); tests answer with a
// model that can fail or stop at any operation (fake.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/duration.h"
#include "internal/base/error.h"

namespace numir::setup {

struct FsInfo {
  bool is_dir = false;
  bool is_link = false;  // a reparse point (junction, symbolic link, mount point)
  int64_t size = 0;
};

struct FsEntry {
  std::string name;
  bool is_dir = false;
  bool is_link = false;
};

// Paths are Windows paths. Nothing here follows a reparse point: Stat describes the
// point itself and Remove deletes the point, never what it leads to.
class Fs {
 public:
  virtual ~Fs() = default;
  // Errors wrap base::ErrNotExist for a missing path.
  virtual base::Result<FsInfo> Stat(std::string_view path) = 0;
  virtual base::Result<std::string> ReadFile(std::string_view path) = 0;
  // Old content or new, never a mix, flushed before it returns.
  virtual base::Status WriteDurable(std::string_view path, std::string_view data, uint32_t mode) = 0;
  // Created or truncated and written, nothing more.
  virtual base::Status WritePlain(std::string_view path, std::string_view data, uint32_t mode) = 0;
  virtual base::Status Rename(std::string_view from, std::string_view to) = 0;
  // A file, an empty folder or a reparse point itself.
  virtual base::Status Remove(std::string_view path) = 0;
  // Entries sorted by name.
  virtual base::Result<std::vector<FsEntry>> ReadDir(std::string_view path) = 0;
  virtual base::Status MkdirAll(std::string_view path) = 0;
  // A new folder whose access list admits only the system and the administrators; fails
  // (wrapping base::ErrExist) when the name is taken.
  virtual base::Status MkdirPrivate(std::string_view path) = 0;
  // Deletion at the next restart; its outcome is not known now.
  virtual void MoveOnReboot(std::string_view path) = 0;
  // Drops a deletion at the next restart queued for path, so that a name about to hold a
  // live file is not deleted then.
  virtual void KeepAtReboot(std::string_view path) = 0;
  // Whether anyone but the system, the administrators and trusted installers may write
  // into the folder or replace it.
  virtual bool WritableByOthers(std::string_view path) = 0;

  bool Exists(std::string_view path) { return Stat(path).has_value(); }
};

// The system's queue of file operations at the next restart (PendingFileRenameOperations:
// source and destination in turn, an empty destination deleting the source, paths in the
// "\\??\\" form) without the deletions of path.
std::vector<std::string> withoutRebootDelete(const std::vector<std::string>& queue, std::string_view path);

enum class Hive { kMachine, kUser };

struct RunResult {
  std::string output;  // standard output and error, in order, possibly cut short
  int64_t exit_code = 0;
  bool timed_out = false;  // killed at the time limit
  base::Error start_error;  // Windows refused to start the program
};

class Host {
 public:
  virtual ~Host() = default;

  // Known folders, from the system rather than the environment: FOLDERID_ProgramFiles,
  // FOLDERID_ProgramData, FOLDERID_CommonPrograms, FOLDERID_RoamingAppData (empty when the
  // system does not answer), GetSystemWindowsDirectoryW and the system directory.
  virtual std::string ProgramFiles() = 0;
  virtual std::string ProgramData() = 0;
  virtual std::string CommonPrograms() = 0;
  virtual std::string RoamingAppData() = 0;
  virtual std::string WindowsDir() = 0;
  virtual std::string SystemDir() = 0;
  virtual base::Result<std::string> OwnExecutable() = 0;
  // The bytes of the image this installer runs from, read through the handle it opened at
  // start, which lets nobody write, rename or delete the file; never read back by path.
  virtual base::Result<std::string> OwnImage() = 0;
  virtual uint32_t ProcessId() = 0;

  // Runs a program without a console window and waits, at most limit when given.
  virtual RunResult Run(std::string_view program, const std::vector<std::string>& args,
                        std::optional<base::Duration> limit) = 0;
  // Starts a program and does not wait.
  virtual void Spawn(std::string_view program, const std::vector<std::string>& args) = 0;
  virtual void Sleep(base::Duration d) = 0;
  // A monotonic reading, for the retry windows.
  virtual base::Duration Monotonic() = 0;

  // The registry: Windows error codes, 0 for success, 2 for a key or value not found.
  virtual uint32_t KeyCreate(Hive hive, std::string_view key) = 0;
  virtual uint32_t KeyOpen(Hive hive, std::string_view key, bool write) = 0;
  virtual uint32_t ValueSetString(Hive hive, std::string_view key, std::string_view name,
                                std::string_view value) = 0;
  virtual uint32_t ValueSetDword(Hive hive, std::string_view key, std::string_view name, uint32_t value) = 0;
  // Reads into room UTF-16 units, the terminating zero included; a longer value fails.
  virtual uint32_t ValueGetString(Hive hive, std::string_view key, std::string_view name, size_t room,
                                std::string* out) = 0;
  virtual uint32_t KeyDeleteTree(Hive hive, std::string_view key) = 0;
  virtual uint32_t ValueDelete(Hive hive, std::string_view key, std::string_view name) = 0;

  // The state of the service NumirService (1 stopped ... 4 running), or the query's error.
  virtual std::pair<int, base::Error> QueryService() = 0;

  // The desktop application's top-level window, or 0.
  virtual uint64_t FindAppWindow() = 0;
  virtual void PostClose(uint64_t window) = 0;

  virtual base::Status CreateShortcut(std::string_view link, std::string_view target, std::string_view dir,
                                      std::string_view icon, std::string_view description,
                                      std::string_view app_id) = 0;

  // FormatMessageW's text for a system error code in the system's language, trimmed.
  virtual std::string SystemMessage(uint32_t code) = 0;
};

}  // namespace numir::setup
