// Our headers come first: the SDK defines several of the filtering platform's constant names as
// macros.
#include "cmd/numir-windows-service/platform.h"
#include "internal/base/encoding.h"
#include "internal/base/format.h"
#include "internal/base/os.h"
#include "internal/windowsdll/windowsdll.h"
#include "internal/windowswfp/engine.h"

#include <windows.h>
// windows.h first
#include <aclapi.h>
#include <sddl.h>

#include <mutex>

namespace numir::service {

namespace {

#define NUMIR_PLATFORM_PROC(name)                                                                   \
  const windowsdll::LazyProc<decltype(::name)>& P##name() {                                         \
    static const windowsdll::LazyProc<decltype(::name)> p(windowsdll::Sys("advapi32.dll"), #name);  \
    return p;                                                                                       \
  }
NUMIR_PLATFORM_PROC(GetNamedSecurityInfoW)
NUMIR_PLATFORM_PROC(ConvertSidToStringSidW)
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

// The system, the Administrators, TrustedInstaller and the creator-owner placeholder.
bool trustedSid(PSID sid) {
  auto conv = PConvertSidToStringSidW().Get();
  if (!conv) return false;
  LPWSTR text = nullptr;
  if (!conv(sid, &text)) return false;
  std::string s = base::WideToUTF8(text);
  LocalFree(text);
  return s == "S-1-5-18" || s == "S-1-5-32-544" || s == "S-1-3-0" ||
         s == "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";
}

constexpr DWORD kWriteRights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_DELETE_CHILD | DELETE | WRITE_DAC |
                               WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_EA | FILE_WRITE_ATTRIBUTES;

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
  auto get = PGetNamedSecurityInfoW().Get();
  if (!get) return base::Fail(base::Errorf("checking %s: %w", path, base::OSError(ERROR_PROC_NOT_FOUND)));
  std::string p(path);
  for (;;) {
    std::wstring w = base::UTF8ToWide(p);
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    DWORD rc = get(w.data(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr,
                   &dacl, nullptr, &sd);
    if (rc != ERROR_SUCCESS) return base::Fail(base::Errorf("checking %s: %w", p, base::OSError(rc)));
    bool safe = owner != nullptr && trustedSid(owner) && dacl != nullptr;
    for (DWORD i = 0; safe && i < dacl->AceCount; ++i) {
      void* ace = nullptr;
      if (!GetAce(dacl, i, &ace)) continue;
      auto* h = static_cast<ACE_HEADER*>(ace);
      if (h->AceType != ACCESS_ALLOWED_ACE_TYPE || (h->AceFlags & INHERIT_ONLY_ACE)) continue;
      auto* a = static_cast<ACCESS_ALLOWED_ACE*>(ace);
      if ((a->Mask & kWriteRights) && !trustedSid(reinterpret_cast<PSID>(&a->SidStart))) safe = false;
    }
    LocalFree(sd);
    if (!safe) {
      return base::Fail(base::Errorf(
          "%s may be changed by an account that is not an administrator; install the service from a folder only "
          "administrators can write (Program Files)",
          p));
    }
    std::string parent = base::Dir(p);
    if (parent == p || parent.empty()) return base::Ok();
    p = parent;
  }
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
