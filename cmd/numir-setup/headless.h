// The installer's windowless roles: the elevated half, which runs the engine and reports each
// step as a line of the progress file, and the silent removal; and the choice of role from
// the command line.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/numir-setup/install.h"
#include "cmd/numir-setup/support.h"

namespace numir::setup {

// A switch given as a whole argument, in any letter case.
bool hasSwitch(const std::vector<std::string>& args, std::string_view name);

enum class Role { kWizard, kInstallHalf, kRemovalHalf, kSilentRemoval };
// "--run-install" before "--run-uninstall", then "--uninstall" with "--silent".
Role chooseRole(const std::vector<std::string>& args);

// What the progress file's holder knows of the file the wizard made.
struct progressFacts {
  bool regular = false;  // a file, not a folder, device or reparse point
  uint32_t links = 0;
  int64_t size = 0;
};
// Only the empty file the wizard has just made is written to: a link or a file that holds
// something may be one that a program of the user pointed at another file.
bool progressUsable(const progressFacts& f);

// One progress file held open for a run; lines it cannot write are dropped.
class progressSink {
 public:
  virtual ~progressSink() = default;
  virtual void line(std::string_view text) = 0;
};

// What the windowless roles ask of the machine.
class halfSystem {
 public:
  virtual ~halfSystem() = default;
  // The file at path opened once for the run, null when it cannot be used.
  virtual std::unique_ptr<progressSink> openProgress(std::string_view path) = 0;
  virtual bool exists(std::string_view path) = 0;
  virtual void messageBox(std::string_view text) = 0;
  // Waits for the machine-wide engine lock; an error when it cannot be had safely.
  virtual base::Status lockEngine() = 0;
  virtual base::Error install(const StepHook& hook) = 0;
  virtual Outcome uninstall(const StepHook& hook, bool purge) = 0;
  virtual bool isElevated() = 0;
  virtual ElevateResult elevateWait(const std::vector<std::string>& args) = 0;
  virtual void setAutostart(bool on) = 0;
  virtual void deleteRetry() = 0;
};

// The elevated half: its exit code (0, 10 to 14; 10 or 12 when the engine lock failed).
int runHeadless(const std::vector<std::string>& args, bool removing, bool silent, halfSystem& sys);
// The silent removal: 0 or 1.
int silentRemoval(const std::vector<std::string>& args, halfSystem& sys);

}  // namespace numir::setup
