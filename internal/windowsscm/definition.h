// What a service is registered as, checked before the service manager sees it, and the names
// under which the manager's numbers are printed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/duration.h"
#include "internal/base/error.h"

namespace numir::windowsscm {

// The numbers cross the platform boundary by plain cast. None of them is 0, so the empty Status
// that Query returns on failure cannot be taken for a stopped service.
enum class State : uint32_t {
  kStopped = 1,
  kStartPending = 2,
  kStopPending = 3,
  kRunning = 4,
  kContinuePending = 5,
  kPausePending = 6,
  kPaused = 7,
};
// handlerEx casts whatever number the manager sends into this type, so a Handler can meet a value
// that has no enumerator here and needs a default branch.
enum class Control : uint32_t {
  kStop = 1,
  kPause = 2,
  kContinue = 3,
  kInterrogate = 4,
  kShutdown = 5,
  kParamChange = 6,
  kDeviceEvent = 11,
  kHardwareProfile = 12,
  kPowerEvent = 13,
  kSessionChange = 14,
  kPreShutdown = 15,
  kTimeChange = 16,
};
enum class PowerEvent : uint32_t {
  kQuerySuspend = 0,
  kSuspend = 4,
  kResumeCritical = 6,
  kResumeSuspend = 7,
  kResumeStandby = 8,
  kBatteryLow = 9,
  kPowerStatusChange = 10,
  kOEMEvent = 11,
  kResumeAutomatic = 18,
  kPowerSettingChange = 0x8013,
};
enum class StartType : uint32_t { kBoot = 0, kSystem = 1, kAuto = 2, kDemand = 3, kDisabled = 4 };
enum class ActionType : uint32_t { kNone = 0, kRestart = 1, kReboot = 2, kRunCommand = 3 };
inline constexpr ActionType ActionNone = ActionType::kNone;

std::string Name(State s);
std::string Name(Control c);
std::string Name(PowerEvent p);
std::string Name(StartType t);
std::string Name(ActionType a);

struct Action {
  ActionType type = ActionType::kNone;
  base::Duration delay;
};

struct Recovery {
  // Sent in whole seconds; a fraction is dropped, so 1500 ms becomes 1.
  base::Duration reset_period;
  // Order matters: the first entry answers the first failure, and the last one also answers every
  // failure after it. With three entries, the fifth failure gets the third.
  std::vector<Action> actions;
  bool on_non_crash_failure = false;

  base::Status validate() const;
  std::string String() const;
};

struct Spec {
  std::string name;
  std::string display_name;
  std::string description;
  std::string image_path;
  StartType start_type = StartType::kDemand;
  // Reaches the manager only when start_type is kAuto.
  bool delayed_start = false;
  std::vector<std::string> dependencies;
  std::string account;
  std::string password;
  // 0 sends no SID change at all, so Reconfigure leaves the registered type as it is.
  uint32_t sid_type = 0;
  Recovery recovery;

  base::Status Validate() const;
  std::string String() const;
};

struct Status {
  State state{};
  // A bit mask, not a Control value.
  uint32_t controls_accepted = 0;
  uint32_t win32_exit_code = 0;
  uint32_t service_exit_code = 0;
  uint32_t check_point = 0;
  uint32_t wait_hint = 0;  // milliseconds
  uint32_t process_id = 0;

  std::string String() const;
  friend bool operator==(const Status&, const Status&) = default;
};

// Shared values, so that a caller can tell this outcome from other failures without reading the
// text.
inline const base::Error ErrAlreadyInstalled = base::NewError("windowsscm: the service is already installed");
inline const base::Error ErrNotInstalled = base::NewError("windowsscm: the service is not installed");

// The command line of a service whose program is exe: quoted when it holds a space or a tab,
// then the arguments, unquoted.
std::string CommandLine(std::string_view exe, const std::vector<std::string>& args);

}  // namespace numir::windowsscm
