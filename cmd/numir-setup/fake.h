// A model machine for the engine's tests: an in-memory file system with reparse points,
// a registry, the service program's sub-commands and the service they drive. Every
// operation that changes something is numbered; a test makes operation k fail (as a full
// disk would) or kills the run just before it (Crash is thrown), so that operation k-1 was
// the last one done.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cmd/numir-setup/seam.h"

namespace numir::setup::fake {

// Thrown when the run is killed.
struct Crash {};

struct Node {
  std::string name;  // the path as written
  bool dir = false;
  bool link = false;
  std::string target;  // of a link
  std::string data;
  bool writable_by_others = false;
};

struct RegValue {
  bool dword = false;
  std::string text;
  uint32_t number = 0;
};

struct Service {
  bool registered = false;
  std::string binary;
  bool running = false;
  std::string running_program;  // the bytes the running service was started from
  bool rules = false;  // the machine's network rules are in place
};

struct World {
  std::map<std::string, Node> files;  // by lower-case path
  std::map<std::string, std::map<std::string, RegValue>> registry;  // "m\key" / "u\key", lower case
  Service service;
  std::vector<std::string> reboot_deletes;
  std::vector<std::string> log;  // every numbered operation, "op path"
  std::vector<std::string> runs;  // "program-base sub-command"
  std::vector<std::optional<base::Duration>> limits;  // the time limit of each run
  std::map<std::string, std::string> shortcuts;  // link path to target

  // Faults: the operation numbered fail_at fails with fail_error; the run is killed as the
  // one numbered crash_at begins. fault sees every numbered operation first.
  int ops = 0;
  int fail_at = 0;
  int crash_at = 0;
  base::Error fail_error;
  std::function<base::Error(const std::string& op, const std::string& path)> fault;

  // The service program's behaviour, by sub-command: a scripted answer replaces the model.
  std::map<std::string, RunResult> scripted;
  int marked_for_deletion_installs = 0;  // "install" answers 1072 this many times
  std::set<std::string> refuse_start;    // programs whose run Windows refuses

  // Windows and time.
  int app_windows = 0;       // the application's window closes after this many WM_CLOSE
  bool app_hides = false;    // ... or never
  bool app_running = false;
  int closes_posted = 0;
  base::Duration clock;

  // Known folders.
  std::string program_files = "C:\\Program Files";
  std::string program_data = "C:\\ProgramData";
  std::string common_programs = "C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs";
  std::string roaming = "C:\\Users\\u\\AppData\\Roaming";
  std::string windows_dir = "C:\\Windows";
  std::string own_exe = "C:\\Users\\u\\Downloads\\numir-setup.exe";
  std::string own_image = "new setup";  // the bytes the installer runs from
  // Changes the bytes a write puts at a path (a disk or filter that damages them).
  std::function<void(const std::string& path, std::string& data)> damage;
  uint32_t pid = 4242;
  std::map<uint32_t, std::string> messages = {
      {1072, "The specified service has been marked for deletion."},
      {1060, "The specified service does not exist as an installed service."}};

  // Counts one operation: may fail it, or throw Crash instead of starting it.
  base::Error Begin(const std::string& op, const std::string& path);

  // Test helpers.
  void PutFile(const std::string& path, const std::string& data);  // parents made
  void PutDir(const std::string& path);
  void PutLink(const std::string& path, const std::string& target);
  bool Has(const std::string& path) const;
  std::string Data(const std::string& path) const;
  // Every file below dir (at any depth, links not entered), path to bytes.
  std::map<std::string, std::string> Tree(const std::string& dir) const;
  std::optional<RegValue> Reg(Hive hive, const std::string& key, const std::string& name) const;
  bool RegKey(Hive hive, const std::string& key) const;
  // The machine restarts: the queued deletions happen (a folder only when empty).
  void Restart();

};

class FakeFs : public Fs {
 public:
  explicit FakeFs(World& w) : w_(w) {}
  base::Result<FsInfo> Stat(std::string_view path) override;
  base::Result<std::string> ReadFile(std::string_view path) override;
  base::Status WriteDurable(std::string_view path, std::string_view data, uint32_t mode) override;
  base::Status WritePlain(std::string_view path, std::string_view data, uint32_t mode) override;
  base::Status Rename(std::string_view from, std::string_view to) override;
  base::Status Remove(std::string_view path) override;
  base::Result<std::vector<FsEntry>> ReadDir(std::string_view path) override;
  base::Status MkdirAll(std::string_view path) override;
  base::Status MkdirPrivate(std::string_view path) override;
  void MoveOnReboot(std::string_view path) override;
  void KeepAtReboot(std::string_view path) override;
  bool WritableByOthers(std::string_view path) override;

 private:
  base::Status Write(const char* op, std::string_view path, std::string_view data);
  World& w_;
};

class FakeHost : public Host {
 public:
  FakeHost(World& w, Fs& fs) : w_(w), fs_(fs) {}
  std::string ProgramFiles() override { return w_.program_files; }
  std::string ProgramData() override { return w_.program_data; }
  std::string CommonPrograms() override { return w_.common_programs; }
  std::string RoamingAppData() override { return w_.roaming; }
  std::string WindowsDir() override { return w_.windows_dir; }
  std::string SystemDir() override { return w_.windows_dir + "\\System32"; }
  base::Result<std::string> OwnExecutable() override { return w_.own_exe; }
  base::Result<std::string> OwnImage() override { return w_.own_image; }
  uint32_t ProcessId() override { return w_.pid; }
  RunResult Run(std::string_view program, const std::vector<std::string>& args,
                std::optional<base::Duration> limit) override;
  void Spawn(std::string_view program, const std::vector<std::string>& args) override;
  void Sleep(base::Duration d) override { w_.clock += d; }
  base::Duration Monotonic() override { return w_.clock; }
  uint32_t KeyCreate(Hive hive, std::string_view key) override;
  uint32_t KeyOpen(Hive hive, std::string_view key, bool write) override;
  uint32_t ValueSetString(Hive hive, std::string_view key, std::string_view name, std::string_view value) override;
  uint32_t ValueSetDword(Hive hive, std::string_view key, std::string_view name, uint32_t value) override;
  uint32_t ValueGetString(Hive hive, std::string_view key, std::string_view name, size_t room,
                        std::string* out) override;
  uint32_t KeyDeleteTree(Hive hive, std::string_view key) override;
  uint32_t ValueDelete(Hive hive, std::string_view key, std::string_view name) override;
  std::pair<int, base::Error> QueryService() override;
  uint64_t FindAppWindow() override;
  void PostClose(uint64_t window) override;
  base::Status CreateShortcut(std::string_view link, std::string_view target, std::string_view dir,
                              std::string_view icon, std::string_view description,
                              std::string_view app_id) override;
  std::string SystemMessage(uint32_t code) override;

 private:
  uint32_t RegFault(const char* op, Hive hive, std::string_view key);
  World& w_;
  Fs& fs_;
};

}  // namespace numir::setup::fake
