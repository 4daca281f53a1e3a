// The service manager, the event log and the registry through advapi32, loaded by its full
// path in the system directory and bound by name at the first call.
#include <windows.h>

#include <mutex>
#include <thread>

#include "internal/base/encoding.h"
#include "internal/base/os.h"
#include "internal/windowsdll/windowsdll.h"
#include "internal/windowsscm/scm.h"

namespace numir::windowsscm {

namespace {

#define NUMIR_SCM_PROC(name)                                                                          \
  const windowsdll::LazyProc<decltype(::name)>& P##name() {                                           \
    static const windowsdll::LazyProc<decltype(::name)> p(windowsdll::Sys("advapi32.dll"), #name);    \
    return p;                                                                                         \
  }
NUMIR_SCM_PROC(OpenSCManagerW)
NUMIR_SCM_PROC(CreateServiceW)
NUMIR_SCM_PROC(OpenServiceW)
NUMIR_SCM_PROC(CloseServiceHandle)
NUMIR_SCM_PROC(ChangeServiceConfig2W)
NUMIR_SCM_PROC(DeleteService)
NUMIR_SCM_PROC(StartServiceW)
NUMIR_SCM_PROC(ControlService)
NUMIR_SCM_PROC(QueryServiceStatusEx)
NUMIR_SCM_PROC(RegisterEventSourceW)
NUMIR_SCM_PROC(DeregisterEventSource)
NUMIR_SCM_PROC(ReportEventW)
NUMIR_SCM_PROC(RegCreateKeyExW)
NUMIR_SCM_PROC(RegSetValueExW)
NUMIR_SCM_PROC(RegCloseKey)
NUMIR_SCM_PROC(RegDeleteKeyW)
NUMIR_SCM_PROC(StartServiceCtrlDispatcherW)
NUMIR_SCM_PROC(RegisterServiceCtrlHandlerExW)
NUMIR_SCM_PROC(SetServiceStatus)
#undef NUMIR_SCM_PROC

constexpr uint32_t kProcMissing = ERROR_PROC_NOT_FOUND;

std::wstring W(std::string_view s) { return base::UTF8ToWide(s); }
const wchar_t* WP(const std::u16string& s) { return reinterpret_cast<const wchar_t*>(s.c_str()); }
SC_HANDLE SC(Handle h) { return reinterpret_cast<SC_HANDLE>(h); }

// The one service-main and control handler of the process, reached from the C callbacks.
std::mutex cb_mu;
std::function<void(std::vector<std::u16string>)> service_main_fn;
std::function<uint32_t(uint32_t, uint32_t, uintptr_t)> handler_fn;

void WINAPI serviceMainTrampoline(DWORD argc, LPWSTR* argv) {
  std::vector<const char16_t*> raw;
  if (argv != nullptr) {
    for (DWORD i = 0; i < argc; ++i) raw.push_back(reinterpret_cast<const char16_t*>(argv[i]));
  }
  std::vector<std::u16string> args;
  for (const auto& a : decodeArgs(raw)) args.push_back(base::UTF8ToUTF16(a));
  std::function<void(std::vector<std::u16string>)> fn;
  {
    std::lock_guard lock(cb_mu);
    fn = service_main_fn;
  }
  if (fn) fn(std::move(args));
}

DWORD WINAPI handlerTrampoline(DWORD control, DWORD event_type, LPVOID event_data, LPVOID) {
  std::function<uint32_t(uint32_t, uint32_t, uintptr_t)> fn;
  {
    std::lock_guard lock(cb_mu);
    fn = handler_fn;
  }
  if (fn) fn(control, event_type, reinterpret_cast<uintptr_t>(event_data));
  return NO_ERROR;
}

Platform makeWindows() {
  Platform p;
  p.open_manager = [](uint32_t access, Handle* out) -> uint32_t {
    auto f = POpenSCManagerW().Get();
    if (!f) return kProcMissing;
    SC_HANDLE h = f(nullptr, nullptr, access);
    if (!h) return GetLastError();
    *out = reinterpret_cast<Handle>(h);
    return 0;
  };
  p.create_service = [](Handle scm, const Spec& s, Handle* out) -> uint32_t {
    auto f = PCreateServiceW().Get();
    if (!f) return kProcMissing;
    std::wstring deps;
    for (const auto& d : s.dependencies) {
      deps += W(d);
      deps.push_back(L'\0');
    }
    deps.push_back(L'\0');
    std::wstring name = W(s.name), display = W(s.display_name), image = W(s.image_path);
    std::wstring account = W(s.account.empty() ? std::string("LocalSystem") : s.account);
    std::wstring password = W(s.password);
    SC_HANDLE h = f(SC(scm), name.c_str(), display.c_str(), 0xF01FF, 0x10, static_cast<DWORD>(s.start_type), 1,
                    image.c_str(), nullptr, nullptr, s.dependencies.empty() ? nullptr : deps.c_str(),
                    account.c_str(), s.password.empty() ? nullptr : password.c_str());
    if (!h) return GetLastError();
    *out = reinterpret_cast<Handle>(h);
    return 0;
  };
  p.open_service = [](Handle scm, const std::string& name, uint32_t access, Handle* out) -> uint32_t {
    auto f = POpenServiceW().Get();
    if (!f) return kProcMissing;
    SC_HANDLE h = f(SC(scm), W(name).c_str(), access);
    if (!h) return GetLastError();
    *out = reinterpret_cast<Handle>(h);
    return 0;
  };
  p.close_service_handle = [](Handle h) {
    if (auto f = PCloseServiceHandle().Get()) f(SC(h));
  };
  p.change_config2 = [](Handle svc, const ConfigChange& c) -> uint32_t {
    auto f = PChangeServiceConfig2W().Get();
    if (!f) return kProcMissing;
    BOOL ok = FALSE;
    switch (c.level) {
      case 1: {
        std::wstring d = W(c.description);
        SERVICE_DESCRIPTIONW v{d.data()};
        ok = f(SC(svc), 1, &v);
        break;
      }
      case 2: {
        std::vector<SC_ACTION> acts;
        for (auto [type, ms] : c.actions) acts.push_back(SC_ACTION{static_cast<SC_ACTION_TYPE>(type), ms});
        SERVICE_FAILURE_ACTIONSW v{};
        v.dwResetPeriod = c.reset_seconds;
        v.cActions = static_cast<DWORD>(acts.size());
        v.lpsaActions = acts.data();
        ok = f(SC(svc), 2, &v);
        break;
      }
      case 3: {
        SERVICE_DELAYED_AUTO_START_INFO v{c.flag ? TRUE : FALSE};
        ok = f(SC(svc), 3, &v);
        break;
      }
      case 4: {
        SERVICE_FAILURE_ACTIONS_FLAG v{c.flag ? TRUE : FALSE};
        ok = f(SC(svc), 4, &v);
        break;
      }
      case 5: {
        SERVICE_SID_INFO v{c.sid_type};
        ok = f(SC(svc), 5, &v);
        break;
      }
      default:
        return ERROR_INVALID_LEVEL;
    }
    return ok ? 0 : GetLastError();
  };
  p.delete_service = [](Handle svc) -> uint32_t {
    auto f = PDeleteService().Get();
    if (!f) return kProcMissing;
    return f(SC(svc)) ? 0 : GetLastError();
  };
  p.start_service = [](Handle svc, const std::vector<std::string>& args) -> uint32_t {
    auto f = PStartServiceW().Get();
    if (!f) return kProcMissing;
    std::vector<std::wstring> w;
    for (const auto& a : args) w.push_back(W(a));
    std::vector<LPCWSTR> ptrs;
    for (const auto& a : w) ptrs.push_back(a.c_str());
    return f(SC(svc), static_cast<DWORD>(ptrs.size()), ptrs.empty() ? nullptr : ptrs.data()) ? 0 : GetLastError();
  };
  p.control_service = [](Handle svc, uint32_t control) -> uint32_t {
    auto f = PControlService().Get();
    if (!f) return kProcMissing;
    SERVICE_STATUS st{};
    return f(SC(svc), control, &st) ? 0 : GetLastError();
  };
  p.query_status = [](Handle svc, Status* out) -> uint32_t {
    auto f = PQueryServiceStatusEx().Get();
    if (!f) return kProcMissing;
    SERVICE_STATUS_PROCESS sp{};
    static_assert(sizeof(SERVICE_STATUS_PROCESS) == 36);
    DWORD need = 0;
    if (!f(SC(svc), SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&sp), sizeof(sp), &need)) return GetLastError();
    *out = Status{static_cast<State>(sp.dwCurrentState), sp.dwControlsAccepted, sp.dwWin32ExitCode,
                  sp.dwServiceSpecificExitCode, sp.dwCheckPoint, sp.dwWaitHint, sp.dwProcessId};
    return 0;
  };
  p.sleep = [](base::Duration d) { std::this_thread::sleep_for(d.Chrono()); };
  p.now = [] { return base::SystemClock().Monotonic(); };
  p.executable = []() -> base::Result<std::string> {
    std::wstring buf(32768, L'\0');
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0 || n >= buf.size()) return base::Fail(base::OSError(GetLastError()));
    buf.resize(n);
    return base::WideToUTF8(buf);
  };
  p.register_event_source = [](const std::u16string& source, Handle* out) -> uint32_t {
    auto f = PRegisterEventSourceW().Get();
    if (!f) return kProcMissing;
    HANDLE h = f(nullptr, WP(source));
    if (!h) return GetLastError();
    *out = reinterpret_cast<Handle>(h);
    return 0;
  };
  p.deregister_event_source = [](Handle h) {
    if (auto f = PDeregisterEventSource().Get()) f(reinterpret_cast<HANDLE>(h));
  };
  p.report_event = [](Handle h, uint16_t type, uint32_t id, const std::u16string& text) -> uint32_t {
    auto f = PReportEventW().Get();
    if (!f) return kProcMissing;
    LPCWSTR strings[1] = {WP(text)};
    return f(reinterpret_cast<HANDLE>(h), type, 0, id, nullptr, 1, 0, strings, nullptr) ? 0 : GetLastError();
  };
  p.reg_create_key = [](const std::string& subkey, Handle* out) -> uint32_t {
    auto f = PRegCreateKeyExW().Get();
    if (!f) return kProcMissing;
    HKEY key = nullptr;
    LONG rc = f(HKEY_LOCAL_MACHINE, W(subkey).c_str(), 0, nullptr, 0, 0xF003F, nullptr, &key, nullptr);
    if (rc != 0) return static_cast<uint32_t>(rc);
    *out = reinterpret_cast<Handle>(key);
    return 0;
  };
  p.reg_set_value = [](Handle key, const std::string& name, uint32_t type, const std::string& bytes) -> uint32_t {
    auto f = PRegSetValueExW().Get();
    if (!f) return kProcMissing;
    return static_cast<uint32_t>(f(reinterpret_cast<HKEY>(key), W(name).c_str(), 0, type,
                                   reinterpret_cast<const BYTE*>(bytes.data()), static_cast<DWORD>(bytes.size())));
  };
  p.reg_close_key = [](Handle key) {
    if (auto f = PRegCloseKey().Get()) f(reinterpret_cast<HKEY>(key));
  };
  p.reg_delete_key = [](const std::string& subkey) -> uint32_t {
    auto f = PRegDeleteKeyW().Get();
    if (!f) return kProcMissing;
    return static_cast<uint32_t>(f(HKEY_LOCAL_MACHINE, W(subkey).c_str()));
  };
  p.start_dispatcher = [](const std::u16string& name,
                          std::function<void(std::vector<std::u16string>)> main) -> uint32_t {
    auto f = PStartServiceCtrlDispatcherW().Get();
    if (!f) return kProcMissing;
    {
      std::lock_guard lock(cb_mu);
      service_main_fn = std::move(main);
    }
    std::u16string n = name;
    SERVICE_TABLE_ENTRYW table[2] = {
        {reinterpret_cast<LPWSTR>(n.data()), serviceMainTrampoline},
        {nullptr, nullptr},
    };
    return f(table) ? 0 : GetLastError();
  };
  p.register_handler = [](const std::u16string& name, std::function<uint32_t(uint32_t, uint32_t, uintptr_t)> handler,
                          Handle* out) -> uint32_t {
    auto f = PRegisterServiceCtrlHandlerExW().Get();
    if (!f) return kProcMissing;
    {
      std::lock_guard lock(cb_mu);
      handler_fn = std::move(handler);
    }
    SERVICE_STATUS_HANDLE h = f(WP(name), handlerTrampoline, nullptr);
    if (!h) return GetLastError();
    *out = reinterpret_cast<Handle>(h);
    return 0;
  };
  p.set_status = [](Handle h, const ServiceStatus& s) -> uint32_t {
    auto f = PSetServiceStatus().Get();
    if (!f) return kProcMissing;
    SERVICE_STATUS st{s.service_type,      s.current_state, s.controls_accepted, s.win32_exit_code,
                      s.service_exit_code, s.check_point,   s.wait_hint};
    return f(reinterpret_cast<SERVICE_STATUS_HANDLE>(h), &st) ? 0 : GetLastError();
  };
  return p;
}

}  // namespace

Platform& SystemPlatform() {
  static Platform p = makeWindows();
  return p;
}

}  // namespace numir::windowsscm
