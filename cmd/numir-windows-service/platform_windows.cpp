// Our headers come first: the SDK defines several of the filtering platform's constant names as
// macros.
#include "cmd/numir-windows-service/platform.h"
#include "internal/base/encoding.h"
#include "internal/base/format.h"
#include "internal/base/os.h"
#include "internal/windowsdll/windowsdll.h"
#include "internal/winsec/winsec.h"
#include "internal/windowswfp/engine.h"

#include <windows.h>
// windows.h first
#include <aclapi.h>
#include <sddl.h>

#include "internal/windowsdll/security_windows.h"

#include <mutex>

namespace numir::service {

namespace {

#define NUMIR_PLATFORM_PROC(name)                                                                   \
  const windowsdll::LazyProc<decltype(::name)>& P##name() {                                         \
    static const windowsdll::LazyProc<decltype(::name)> p(windowsdll::Sys("advapi32.dll"), #name);  \
    return p;                                                                                       \
  }
NUMIR_PLATFORM_PROC(ConvertSecurityDescriptorToStringSecurityDescriptorW)
#undef NUMIR_PLATFORM_PROC

std::mutex interrupt_mu;
std::function<void()> interrupt_fn;

BOOL WINAPI onConsoleCtrl(DWORD type) {
  if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT) return FALSE;
  std::function<void()> fn;
  {
    std::lock_guard lock(interrupt_mu);
    fn = interrupt_fn;
  }
  if (!fn) return FALSE;
  fn();
  return TRUE;
}

// One level's descriptor as SDDL, read through a handle of the level itself: a link or a
// junction anywhere on the path is refused, since its target could be changed under us.
base::Result<winsec::Descriptor> levelDescriptor(const std::string& path) {
  auto text = PConvertSecurityDescriptorToStringSecurityDescriptorW().Get();
  if (!text) return base::Fail(base::Errorf("checking %s: %w", path, base::OSError(ERROR_PROC_NOT_FOUND)));
  std::wstring w = base::UTF8ToWide(path);
  HANDLE h = CreateFileW(w.c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return base::Fail(base::Errorf("checking %s: %w", path, base::OSError(GetLastError())));
  BY_HANDLE_FILE_INFORMATION info{};
  bool link = GetFileInformationByHandle(h, &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
  const SECURITY_INFORMATION what = OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
  auto sec = windowsdll::ReadSecurity(h, SE_FILE_OBJECT, what);
  CloseHandle(h);
  if (link) {
    return base::Fail(base::Errorf("%s is a link or a junction; install the service from a folder only administrators "
                                   "can write (Program Files)",
                                   path));
  }
  if (!sec) return base::Fail(base::Errorf("checking %s: %w", path, sec.error()));
  LPWSTR sddl = nullptr;
  BOOL ok = text(sec->Descriptor(), SDDL_REVISION_1, what, &sddl, nullptr);
  DWORD code = GetLastError();
  if (!ok) return base::Fail(base::Errorf("checking %s: %w", path, base::OSError(code)));
  std::string out = base::WideToUTF8(sddl);
  LocalFree(sddl);
  auto d = winsec::ParseSDDL(out);
  if (!d) return base::Fail(base::Errorf("checking %s: %w", path, d.error()));
  return std::move(*d);
}

}  // namespace

std::function<void()> installInterrupt(std::function<void()> cancel) {
  {
    std::lock_guard lock(interrupt_mu);
    interrupt_fn = std::move(cancel);
  }
  SetConsoleCtrlHandler(onConsoleCtrl, TRUE);
  return [] {
    SetConsoleCtrlHandler(onConsoleCtrl, FALSE);
    std::lock_guard lock(interrupt_mu);
    interrupt_fn = nullptr;
  };
}

base::Status imageIsSafeOnSystem(std::string_view path) {
  std::vector<winsec::PathLevel> chain;
  std::string p(path);
  for (;;) {
    NUMIR_TRY(auto sd, levelDescriptor(p));
    chain.push_back({p, std::move(sd)});
    std::string parent = base::Dir(p);
    if (parent == p || parent.empty()) break;
    p = parent;
  }
  return winsec::ProgramIsProtected(chain);
}

// RtlGetVersion, which compatibility shims do not alter.
std::string osBuildString() {
  static const windowsdll::LazyProc<LONG(OSVERSIONINFOW*)> get(windowsdll::Sys("ntdll.dll"), "RtlGetVersion");
  auto* f = get.Get();
  if (!f) return "";
  OSVERSIONINFOW v{};
  v.dwOSVersionInfoSize = sizeof(v);
  if (f(&v) != 0) return "";
  return base::Sprintf("%d.%d.%d", static_cast<int64_t>(v.dwMajorVersion), static_cast<int64_t>(v.dwMinorVersion),
                       static_cast<int64_t>(v.dwBuildNumber));
}

base::Result<std::string> hostName() {
  wchar_t buf[256];
  DWORD n = 256;
  if (!GetComputerNameExW(ComputerNameDnsHostname, buf, &n)) {
    return base::Fail(base::Error::FromOS("GetComputerNameExW", GetLastError()));
  }
  return base::WideToUTF8(std::wstring_view(buf, n));
}

}  // namespace numir::service
