/*
 * Installs, changes, removes, starts, stops and queries a service, writes to the event log, and
 * runs the process as a service. Calls to the manager, registry and event log go through the
 * current Platform, whose non-zero codes become errors or, for a few expected codes, success. The
 * control functions open the manager, then the service, act, and may poll for a state; the handles
 * close on return. To run as a service, Run fills the process-wide Dispatcher and blocks while
 * serviceMain registers handlerEx and calls the Handler. handlerEx queues controls for that
 * Handler, and the reporter carries its state back to the manager.
 */
#include "internal/windowsscm/scm.h"

#include <mutex>

#include "internal/base/encoding.h"
#include "internal/base/format.h"
#include "internal/base/os.h"

namespace numir::windowsscm {

namespace {

std::mutex platform_mu;
std::optional<Platform> test_platform;

// The lock covers only the choice. The reference is used after it is released, so a test must swap
// the platform while no other call is running.
Platform& P() {
  std::lock_guard lock(platform_mu);
  if (test_platform) return *test_platform;
  return SystemPlatform();
}

base::Error sysErr(std::string_view what, uint32_t code) {
  return base::Errorf("windowsscm: %s: %w", what, base::OSError(code));
}

constexpr uint32_t kErrServiceAlreadyRunning = 1056;
constexpr uint32_t kErrServiceNotActive = 1062;
constexpr uint32_t kErrFailedServiceControllerConnect = 1063;
constexpr uint32_t kErrServiceDoesNotExist = 1060;
constexpr uint32_t kErrServiceMarkedForDelete = 1072;
constexpr uint32_t kErrServiceExists = 1073;
constexpr uint32_t kErrFileNotFound = 2;

// Owns one handle, with 0 meaning nothing to close. Pass it by reference: a copy would close the
// same handle twice. Callers declare the manager's before the service's, so the service handle is
// closed first.
struct scmHandle {
  Handle h = 0;
  ~scmHandle() {
    if (h != 0) P().close_service_handle(h);
  }
};

base::Status openSCM(uint32_t access, scmHandle& out) {
  if (uint32_t rc = P().open_manager(access, &out.h); rc != 0) {
    // Whatever the failed call left in the handle is discarded, so the destructor does not close
    // it.
    out.h = 0;
    return base::Fail(sysErr("OpenSCManagerW", rc));
  }
  return base::Ok();
}

base::Status openService(const scmHandle& scm, std::string_view name, uint32_t access, scmHandle& out) {
  if (uint32_t rc = P().open_service(scm.h, std::string(name), access, &out.h); rc != 0) {
    out.h = 0;
    // Only this code becomes the shared error that callers can test for; other codes keep the
    // service name and the system error.
    if (rc == kErrServiceDoesNotExist) return base::Fail(ErrNotInstalled);
    return base::Fail(base::Errorf("windowsscm: OpenServiceW(%s): %w", name, base::OSError(rc)));
  }
  return base::Ok();
}

base::Status changeConfig2(Handle svc, const ConfigChange& c) {
  if (uint32_t rc = P().change_config2(svc, c); rc != 0) {
    return base::Fail(base::Errorf("windowsscm: ChangeServiceConfig2W(level %d): %w", static_cast<int64_t>(c.level),
                                   base::OSError(rc)));
  }
  return base::Ok();
}

// Sends one change per level and stops at the first failure; levels already sent stay in force.
// Install and Reconfigure share it. An empty description or a SID type of 0 is not sent, so on
// Reconfigure the registered value stays.
base::Status configure(Handle svc, const Spec& spec) {
  if (!spec.description.empty()) {
    ConfigChange c;
    c.level = 1;
    c.description = spec.description;
    NUMIR_TRY_STATUS(changeConfig2(svc, c));
  }
  // Sent for automatic start even when the flag is false, so that Reconfigure can switch a delayed
  // start off again.
  if (spec.start_type == StartType::kAuto) {
    ConfigChange c;
    c.level = 3;
    c.flag = spec.delayed_start;
    NUMIR_TRY_STATUS(changeConfig2(svc, c));
  }
  if (spec.sid_type != 0) {
    ConfigChange c;
    c.level = 5;
    c.sid_type = spec.sid_type;
    NUMIR_TRY_STATUS(changeConfig2(svc, c));
  }
  ConfigChange fa;
  fa.level = 2;
  fa.reset_seconds = static_cast<uint32_t>(spec.recovery.reset_period / base::Second);
  // Each action becomes a pair of type and milliseconds: a restart after 5 s is sent as (1, 5000).
  for (const auto& a : spec.recovery.actions) {
    fa.actions.emplace_back(static_cast<uint32_t>(a.type), static_cast<uint32_t>(a.delay / base::Millisecond));
  }
  NUMIR_TRY_STATUS(changeConfig2(svc, fa));
  ConfigChange flag;
  flag.level = 4;
  // Sent whether true or false, so that Reconfigure can also clear it.
  flag.flag = spec.recovery.on_non_crash_failure;
  return changeConfig2(svc, flag);
}

base::Result<Status> queryStatus(Handle svc) {
  Status st;
  if (uint32_t rc = P().query_status(svc, &st); rc != 0) return base::Fail(sysErr("QueryServiceStatusEx", rc));
  return st;
}

// The state is checked before the deadline, so a service already in the wanted state succeeds even
// with a limit of 0. With 500 ms the queries fall near 0, 200, 400 and 600 ms; the last one still
// counts as success if it finds the state. A failed query ends the wait at once.
base::Status waitFor(Handle svc, State want, base::Duration limit) {
  Platform& p = P();
  base::MonoTime deadline = p.now() + limit;
  for (;;) {
    NUMIR_TRY(Status st, queryStatus(svc));
    if (st.state == want) return base::Ok();
    if (p.now() > deadline) {
      return base::Fail(base::Errorf("windowsscm: the service did not reach %s within %s (%s)", Name(want),
                                     limit.String(), st.String()));
    }
    p.sleep(200 * base::Millisecond);
  }
}

base::Status controlAndWait(Handle svc, Control control, State want, base::Duration limit) {
  uint32_t rc = P().control_service(svc, static_cast<uint32_t>(control));
  if (rc == 0) return waitFor(svc, want, limit);
  // A service that is not running has nothing to stop. This fits because the callers here send
  // only kStop and wait for kStopped.
  if (rc == kErrServiceNotActive) return base::Ok();
  return base::Fail(base::Errorf("windowsscm: ControlService(%s): %w", Name(control), base::OSError(rc)));
}

}  // namespace

void SetPlatformForTesting(std::optional<Platform> p) {
  std::lock_guard lock(platform_mu);
  test_platform = std::move(p);
}

base::Result<std::u16string> ToUTF16(std::string_view s) {
  // The system reads these texts up to the first NUL, so one inside would silently cut the text
  // short.
  if (s.find('\0') != std::string_view::npos) {
    return base::Fail(base::NewError("windowsscm: a text holds a NUL character"));
  }
  return base::UTF8ToUTF16(s);
}

base::Status Install(const Spec& spec) {
  NUMIR_TRY_STATUS(spec.Validate());
  scmHandle scm;
  NUMIR_TRY_STATUS(openSCM(3, scm));
  // The converted texts are thrown away; the loop only checks them, so that a bad one is refused
  // before anything is created. The platform receives the definition itself.
  for (const auto& text : {spec.name, spec.display_name, spec.image_path, spec.account, spec.password}) {
    NUMIR_TRY_STATUS(ToUTF16(text));
  }
  scmHandle svc;
  uint32_t rc = P().create_service(scm.h, spec, &svc.h);
  if (rc == 0) return configure(svc.h, spec);
  // Cleared for the same reason as in openSCM: the create call failed, so there is nothing to
  // close.
  svc.h = 0;
  if (rc == kErrServiceMarkedForDelete) {
    return base::Fail(base::NewError(
        "windowsscm: a service of this name is marked for deletion; close Services.msc and any `sc` window holding "
        "a handle to it, then retry"));
  }
  if (rc == kErrServiceExists) return base::Fail(ErrAlreadyInstalled);
  return base::Fail(sysErr("CreateServiceW", rc));
}

base::Status Reconfigure(const Spec& spec) {
  NUMIR_TRY_STATUS(spec.Validate());
  scmHandle scm;
  NUMIR_TRY_STATUS(openSCM(1, scm));
  uint32_t access = 3;
  for (const auto& a : spec.recovery.actions) {
    // Windows asks for the right to start the service on a handle that sets a restart action. One
    // such action turns 3 into 0x13.
    if (a.type == ActionType::kRestart) access |= 0x10;
  }
  scmHandle svc;
  NUMIR_TRY_STATUS(openService(scm, spec.name, access, svc));
  return configure(svc.h, spec);
}

base::Status Uninstall(std::string_view name, base::Duration limit) {
  scmHandle scm;
  NUMIR_TRY_STATUS(openSCM(1, scm));
  scmHandle svc;
  NUMIR_TRY_STATUS(openService(scm, name, 0xF01FF, svc));
  // A failed query is not reported: the stop is skipped and the deletion still tried. If the stop
  // fails or runs out of time, the function returns before deleting.
  if (auto st = queryStatus(svc.h); st && st->state != State::kStopped) {
    NUMIR_TRY_STATUS(controlAndWait(svc.h, Control::kStop, State::kStopped, limit));
  }
  if (uint32_t rc = P().delete_service(svc.h); rc != 0) return base::Fail(sysErr("DeleteService", rc));
  return base::Ok();
}

base::Status Start(std::string_view name, const std::vector<std::string>& args, base::Duration limit) {
  scmHandle scm;
  NUMIR_TRY_STATUS(openSCM(1, scm));
  scmHandle svc;
  NUMIR_TRY_STATUS(openService(scm, name, 0x14, svc));
  for (const auto& a : args) NUMIR_TRY_STATUS(ToUTF16(a));
  uint32_t rc = P().start_service(svc.h, args);
  if (rc == 0) return waitFor(svc.h, State::kRunning, limit);
  // Already running counts as success without a wait. The arguments given here do not reach the
  // running service.
  if (rc == kErrServiceAlreadyRunning) return base::Ok();
  return base::Fail(sysErr("StartServiceW", rc));
}

base::Status Stop(std::string_view name, base::Duration limit) {
  scmHandle scm;
  NUMIR_TRY_STATUS(openSCM(1, scm));
  scmHandle svc;
  NUMIR_TRY_STATUS(openService(scm, name, 0x24, svc));
  return controlAndWait(svc.h, Control::kStop, State::kStopped, limit);
}

std::pair<Status, base::Error> Query(std::string_view name) {
  scmHandle scm;
  if (auto s = openSCM(1, scm); !s) return {Status{}, s.error()};
  scmHandle svc;
  if (auto s = openService(scm, name, 4, svc); !s) return {Status{}, s.error()};
  auto st = queryStatus(svc.h);
  if (!st) return {Status{}, st.error()};
  return {*st, base::Error()};
}

base::Result<std::string> ImagePath(const std::vector<std::string>& args) {
  NUMIR_TRY(std::string exe, P().executable());
  return CommandLine(exe, args);
}

// Event log.

void EventLog::Close() {
  // 0 marks a closed log, so the destructor after an explicit Close does nothing.
  if (h_ == 0) return;
  P().deregister_event_source(h_);
  h_ = 0;
}

base::Status EventLog::report(uint16_t type, uint32_t id, std::string_view text) {
  // Once the log is closed, messages are dropped and reported as success.
  if (h_ == 0) return base::Ok();
  NUMIR_TRY(std::u16string w, ToUTF16(text));
  if (uint32_t rc = P().report_event(h_, type, id, w); rc != 0) return base::Fail(sysErr("ReportEventW", rc));
  return base::Ok();
}

base::Result<std::unique_ptr<EventLog>> OpenEventLog(std::string_view source) {
  NUMIR_TRY(std::u16string w, ToUTF16(source));
  Handle h = 0;
  if (uint32_t rc = P().register_event_source(w, &h); rc != 0) return base::Fail(sysErr("RegisterEventSourceW", rc));
  return std::make_unique<EventLog>(h);
}

// Creates the source's key, then writes its two values, the second only if the first succeeded. A
// failed write leaves the key in place.
base::Status RegisterEventSource(std::string_view source) {
  Platform& p = P();
  std::string subkey = std::string(kEventLogKeyPrefix) + std::string(source);
  NUMIR_TRY_STATUS(ToUTF16(subkey));
  Handle key = 0;
  if (uint32_t rc = p.reg_create_key(subkey, &key); rc != 0) {
    return base::Fail(base::Errorf("windowsscm: RegCreateKeyExW(%s): winerr %d", subkey, static_cast<int64_t>(rc)));
  }
  base::Status result = base::Ok();
  // REG_EXPAND_SZ: the UTF-16 text with its NUL; REG_DWORD: four bytes, little-endian.
  std::u16string file = base::UTF8ToUTF16(kEventMessageFile);
  std::string bytes;
  // Low byte first: '%' is 0x0025 and becomes 25 00.
  for (char16_t u : file) {
    bytes.push_back(static_cast<char>(u & 0xff));
    bytes.push_back(static_cast<char>(u >> 8));
  }
  bytes.append(2, '\0');
  // In the second value, 7 is 1 + 2 + 4: error, warning and information. Its explicit length of 4
  // is needed because the text holds zero bytes, where a plain C string would end.
  if (uint32_t rc = p.reg_set_value(key, "EventMessageFile", 2, bytes); rc != 0) {
    result = base::Fail(base::Errorf("windowsscm: RegSetValueExW(%s): winerr %d", "EventMessageFile",
                                     static_cast<int64_t>(rc)));
  } else if (uint32_t rc2 = p.reg_set_value(key, "TypesSupported", 4, std::string("\x07\0\0\0", 4)); rc2 != 0) {
    result = base::Fail(base::Errorf("windowsscm: RegSetValueExW(%s): winerr %d", "TypesSupported",
                                     static_cast<int64_t>(rc2)));
  }
  // The key is closed on both paths, which is why a failed write is kept in result instead of
  // returned at once.
  p.reg_close_key(key);
  return result;
}

base::Status UnregisterEventSource(std::string_view source) {
  std::string subkey = std::string(kEventLogKeyPrefix) + std::string(source);
  NUMIR_TRY_STATUS(ToUTF16(subkey));
  uint32_t rc = P().reg_delete_key(subkey);
  // A key that is not there is the wanted end state, so a second call succeeds too.
  if (rc == 0 || rc == kErrFileNotFound) return base::Ok();
  return base::Fail(sysErr("RegDeleteKeyW", rc));
}

// Dispatcher.

namespace {

struct Dispatcher {
  std::mutex mu;  // handler, name, the queue and the service-main error
  Handler* handler = nullptr;
  std::string name;
  // handlerEx and serviceMain take the raw pointer under mu but use it after unlocking, so the
  // queue must not be replaced while a service runs.
  std::unique_ptr<base::BoundedQueue<Request>> queue;
  base::Error main_err;
  // Also guarded by mu. It stays 0 until serviceMain has registered the control handler.
  Handle status_handle = 0;

  // Guards last. Where both locks are held, mu is taken first; the reporting code releases this
  // one before setStatus takes mu.
  std::mutex status_mu;
  ServiceStatus last;
};

Dispatcher& D() {
  static Dispatcher d;
  return d;
}

base::Status setStatus(const ServiceStatus& st) {
  Handle h;
  {
    std::lock_guard lock(D().mu);
    // Copied out so that the system call runs without the lock, which handlerEx needs on another
    // thread.
    h = D().status_handle;
  }
  if (h == 0) return base::Fail(base::NewError("windowsscm: no service status handle"));
  if (uint32_t rc = P().set_status(h, st); rc != 0) return base::Fail(sysErr("SetServiceStatus", rc));
  return base::Ok();
}

class reporter final : public Reporter {
 public:
  void Accept(uint32_t controls) override {
    std::lock_guard lock(mu_);
    // Nothing is sent here; the mask reaches the manager with the next Report.
    accepts_ = controls;
  }
  base::Status Report(State state, uint32_t checkpoint, base::Duration wait_hint) override {
    uint32_t accepts;
    {
      std::lock_guard lock(mu_);
      accepts = accepts_;
    }
    ServiceStatus st{.current_state = static_cast<uint32_t>(state),
                     .controls_accepted = accepts,
                     .check_point = checkpoint,
                     .wait_hint = static_cast<uint32_t>(wait_hint / base::Millisecond)};
    // A settled state has no progress to announce, so Report(kRunning, 3, 30 s) is sent with
    // checkpoint and wait hint 0.
    if (state == State::kRunning || state == State::kStopped) {
      st.check_point = 0;
      st.wait_hint = 0;
    }
    {
      std::lock_guard lock(D().status_mu);
      // Stored before it is sent, so a later interrogate repeats this status even if the send
      // fails.
      D().last = st;
    }
    return setStatus(st);
  }
  // Carries the exit code, which Report has no parameter for. The accepted controls stay 0 by
  // default.
  void reportExit(State state, uint32_t code) {
    ServiceStatus st{.current_state = static_cast<uint32_t>(state), .win32_exit_code = code};
    {
      std::lock_guard lock(D().status_mu);
      D().last = st;
    }
    (void)setStatus(st);  // nobody to tell
  }

 private:
  std::mutex mu_;
  uint32_t accepts_ = 0;
};

// Called by the manager, so it does not wait for the Handler: an interrogate is answered by
// resending the last status, and other controls are queued without blocking.
uint32_t handlerEx(uint32_t control, uint32_t event_type, uintptr_t event_data) {
  if (control == static_cast<uint32_t>(Control::kInterrogate)) {
    ServiceStatus st;
    {
      std::lock_guard lock(D().status_mu);
      st = D().last;
    }
    (void)setStatus(st);  // the manager asked; a failure has no one to go to
    return 0;
  }
  base::BoundedQueue<Request>* q;
  {
    std::lock_guard lock(D().mu);
    q = D().queue.get();
  }
  // A full queue drops the control; the manager is still told it was handled.
  (void)q->TrySend(Request{static_cast<Control>(control), event_type, event_data, base::SystemClock().Now()});
  return 0;
}

// It cannot return an error, so failures before Execute go into main_err, where Run finds them
// once the dispatcher has returned.
void serviceMain(std::vector<std::u16string> wargs) {
  std::vector<std::string> args;
  for (const auto& w : wargs) args.push_back(base::UTF16ToUTF8(w));
  Dispatcher& d = D();
  std::string name;
  Handler* handler;
  base::BoundedQueue<Request>* q;
  {
    std::lock_guard lock(d.mu);
    name = d.name;
    handler = d.handler;
    q = d.queue.get();
  }
  auto wname = ToUTF16(name);
  if (!wname) {
    std::lock_guard lock(d.mu);
    d.main_err = wname.error();
    return;
  }
  Handle h = 0;
  if (uint32_t rc = P().register_handler(*wname, handlerEx, &h); rc != 0) {
    std::lock_guard lock(d.mu);
    d.main_err = sysErr("RegisterServiceCtrlHandlerExW", rc);
    return;
  }
  {
    std::lock_guard lock(d.mu);
    // Must come before the first report, because setStatus refuses a handle of 0.
    d.status_handle = h;
  }
  reporter rep;
  // No controls are accepted while starting. The Handler has to call Accept and then
  // Report(kRunning, ...) itself.
  rep.Accept(0);
  (void)rep.Report(State::kStartPending, 1, 30 * base::Second);  // report errors are ignored
  uint32_t code = handler->Execute(args, *q, rep);
  rep.Accept(0);
  // Kept as the last step, since the process may be ended once the manager has been told that the
  // service stopped. The reporter lives on this stack, so a Handler must not use it after Execute
  // returns.
  rep.reportExit(State::kStopped, code);
}

}  // namespace

std::vector<std::string> decodeArgs(const std::vector<const char16_t*>& argv) {
  std::vector<std::string> out;
  for (const char16_t* p : argv) {
    // Null entries are skipped, so later arguments move down one place.
    if (p == nullptr) continue;
    size_t n = 0;
    while (n < 32768 && p[n] != 0) ++n;
    out.push_back(base::UTF16ToUTF8(std::u16string_view(p, n)));
  }
  return out;
}

// Blocks until the service has ended, so handler must live that long. The stored pointer is not
// cleared on return, even after a failure, so a second call is refused.
base::Status Run(std::string_view name, Handler& handler) {
  Dispatcher& d = D();
  {
    std::lock_guard lock(d.mu);
    if (d.handler != nullptr) {
      return base::Fail(base::NewError("windowsscm: Run has already been called in this process"));
    }
    d.handler = &handler;
    d.name = std::string(name);
    d.queue = std::make_unique<base::BoundedQueue<Request>>(kRequestQueue);
  }
  NUMIR_TRY(std::u16string wname, ToUTF16(name));
  uint32_t rc = P().start_dispatcher(wname, serviceMain);
  if (rc == 0) {
    std::lock_guard lock(d.mu);
    // A dispatcher code of 0 does not mean the service ran; registration may have failed inside
    // serviceMain.
    if (!d.main_err.ok()) return base::Fail(d.main_err);
    return base::Ok();
  }
  // Lets a program tell a start from a console from a real failure.
  if (rc == kErrFailedServiceControllerConnect) return base::Fail(ErrNotUnderSCM);
  return base::Fail(sysErr("StartServiceCtrlDispatcherW", rc));
}

namespace detail {
void ResetDispatcherForTesting() {
  Dispatcher& d = D();
  std::lock_guard lock(d.mu);
  d.handler = nullptr;
  d.name.clear();
  d.main_err = base::Error();
  d.status_handle = 0;
  // Taken while mu is held, which sets the lock order. The queue is left alone; the next Run
  // replaces it.
  std::lock_guard lock2(d.status_mu);
  d.last = ServiceStatus{};
}
}  // namespace detail

}  // namespace numir::windowsscm
