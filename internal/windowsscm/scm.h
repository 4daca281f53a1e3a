// The service's own layer over the Windows service manager and the event log. The logic
// (checks, sequences, waits, the dispatcher's queue and reports) is portable; every call into
// the system goes through Platform, which advapi32 fills on Windows and a model of the
// manager fills on other systems.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/base/sync.h"
#include "internal/base/time.h"
#include "internal/windowsscm/definition.h"

// windows.h spells these as macros of its own functions; ours keep their names.
#undef OpenEventLog
#undef RegisterEventSource
#undef ReportEvent

namespace numir::windowsscm {

using Handle = uintptr_t;

// One ChangeServiceConfig2W call.
struct ConfigChange {
  uint32_t level = 0;  // 1 description, 2 failure actions, 3 delayed start, 4 failure flag, 5 SID type
  std::string description;
  bool flag = false;  // delayed start, or the failure-actions flag
  uint32_t sid_type = 0;
  uint32_t reset_seconds = 0;
  std::vector<std::pair<uint32_t, uint32_t>> actions;  // type, delay in ms
};

// The platform's status record as sent to the manager.
struct ServiceStatus {
  uint32_t service_type = 0x10;
  uint32_t current_state = 0;
  uint32_t controls_accepted = 0;
  uint32_t win32_exit_code = 0;
  uint32_t service_exit_code = 0;
  uint32_t check_point = 0;
  uint32_t wait_hint = 0;
  friend bool operator==(const ServiceStatus&, const ServiceStatus&) = default;
};

// The system calls this layer makes; every code is the system's error code (0 success).
struct Platform {
  std::function<uint32_t(uint32_t access, Handle* scm)> open_manager;
  std::function<uint32_t(Handle scm, const Spec& spec, Handle* svc)> create_service;
  std::function<uint32_t(Handle scm, const std::string& name, uint32_t access, Handle* svc)> open_service;
  std::function<void(Handle)> close_service_handle;
  std::function<uint32_t(Handle svc, const ConfigChange& change)> change_config2;
  std::function<uint32_t(Handle svc)> delete_service;
  std::function<uint32_t(Handle svc, const std::vector<std::string>& args)> start_service;
  std::function<uint32_t(Handle svc, uint32_t control)> control_service;
  std::function<uint32_t(Handle svc, Status* out)> query_status;
  std::function<void(base::Duration)> sleep;
  std::function<base::MonoTime()> now;
  std::function<base::Result<std::string>()> executable;

  // Event log and registry (under the local machine hive).
  std::function<uint32_t(const std::u16string& source, Handle* h)> register_event_source;
  std::function<void(Handle)> deregister_event_source;
  std::function<uint32_t(Handle h, uint16_t type, uint32_t id, const std::u16string& text)> report_event;
  std::function<uint32_t(const std::string& subkey, Handle* key)> reg_create_key;
  std::function<uint32_t(Handle key, const std::string& value, uint32_t type, const std::string& bytes)> reg_set_value;
  std::function<void(Handle key)> reg_close_key;
  std::function<uint32_t(const std::string& subkey)> reg_delete_key;

  // Dispatcher: blocks until the service has stopped; calls service_main on a thread of its own.
  std::function<uint32_t(const std::u16string& name, std::function<void(std::vector<std::u16string> args)> service_main)>
      start_dispatcher;
  // Registers the control handler; the handler's result is always 0.
  std::function<uint32_t(const std::u16string& name,
                         std::function<uint32_t(uint32_t control, uint32_t event_type, uintptr_t event_data)> handler,
                         Handle* status_handle)>
      register_handler;
  std::function<uint32_t(Handle status_handle, const ServiceStatus& status)> set_status;
};

// The platform of this system: advapi32 on Windows, the model of the manager elsewhere.
Platform& SystemPlatform();
// Replaces the platform for this process (tests); an empty platform restores the system's.
void SetPlatformForTesting(std::optional<Platform> p);

// The text as NUL-terminated UTF-16; a NUL inside is refused.
base::Result<std::u16string> ToUTF16(std::string_view s);

// Installation and control.
base::Status Install(const Spec& spec);
base::Status Reconfigure(const Spec& spec);
base::Status Uninstall(std::string_view name, base::Duration limit);
base::Status Start(std::string_view name, const std::vector<std::string>& args, base::Duration limit);
base::Status Stop(std::string_view name, base::Duration limit);
// On any failure the status is all zero.
std::pair<Status, base::Error> Query(std::string_view name);
base::Result<std::string> ImagePath(const std::vector<std::string>& args);

// Event log.
inline constexpr uint16_t kEventError = 1;
inline constexpr uint16_t kEventWarning = 2;
inline constexpr uint16_t kEventInformation = 4;
inline constexpr std::string_view kEventLogKeyPrefix = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\";
inline constexpr std::string_view kEventMessageFile = "%SystemRoot%\\System32\\EventCreate.exe";

class EventLog {
 public:
  explicit EventLog(Handle h) : h_(h) {}
  EventLog(const EventLog&) = delete;
  EventLog& operator=(const EventLog&) = delete;
  ~EventLog() { Close(); }
  void Close();
  base::Status report(uint16_t type, uint32_t id, std::string_view text);
  base::Status Info(uint32_t id, std::string_view text) { return report(kEventInformation, id, text); }
  base::Status Warn(uint32_t id, std::string_view text) { return report(kEventWarning, id, text); }
  base::Status Error(uint32_t id, std::string_view text) { return report(kEventError, id, text); }

 private:
  Handle h_ = 0;
};

base::Result<std::unique_ptr<EventLog>> OpenEventLog(std::string_view source);
base::Status RegisterEventSource(std::string_view source);
base::Status UnregisterEventSource(std::string_view source);

// Dispatcher.
struct Request {
  Control control{};
  uint32_t event_type = 0;
  uintptr_t event_data = 0;
  base::Time at;
};

class Reporter {
 public:
  virtual ~Reporter() = default;
  virtual void Accept(uint32_t controls) = 0;
  virtual base::Status Report(State state, uint32_t checkpoint, base::Duration wait_hint) = 0;
};

class Handler {
 public:
  virtual ~Handler() = default;
  virtual uint32_t Execute(const std::vector<std::string>& args, base::BoundedQueue<Request>& requests,
                           Reporter& reporter) = 0;
};

inline const base::Error ErrNotUnderSCM =
    base::NewError("windowsscm: this process was not started by the Service Control Manager");
inline constexpr size_t kRequestQueue = 16;

base::Status Run(std::string_view name, Handler& handler);

// The arguments the manager passed, read from UTF-16 texts of at most 32768 units each.
std::vector<std::string> decodeArgs(const std::vector<const char16_t*>& argv);

namespace detail {
// Forgets the process's one Run (tests only).
void ResetDispatcherForTesting();
}  // namespace detail

}  // namespace numir::windowsscm
