#include "internal/base/privdir.h"

#include <windows.h>
// windows.h first
#include <aclapi.h>
#include <sddl.h>

#include "internal/base/encoding.h"
#include "internal/base/format.h"

namespace numir::base {

namespace {

// Full control for the local system and the administrators group, inherited by files and
// folders below; "P" marks the list protected, so nothing of the parent's reaches it.
constexpr wchar_t kPrivateSDDL[] = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

Error winErr(std::string_view what, std::string_view path, DWORD code) {
  return Error::FromOS(Sprintf("%s %q: Windows error %d", what, path, static_cast<int64_t>(code)), code);
}

}  // namespace

Status ProtectPrivateDir(std::string_view path) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kPrivateSDDL, SDDL_REVISION_1, &sd, nullptr)) {
    return Fail(winErr("build the access list for", path, GetLastError()));
  }
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  if (!GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted) || !present) {
    DWORD code = GetLastError();
    LocalFree(sd);
    return Fail(winErr("read the access list built for", path, code));
  }
  std::wstring w = UTF8ToWide(path);
  // Through a handle of the directory itself (backup semantics opens a folder).
  HANDLE h = CreateFileW(w.c_str(), READ_CONTROL | WRITE_DAC, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD code = GetLastError();
    LocalFree(sd);
    return Fail(winErr("open", path, code));
  }
  DWORD rc = SetSecurityInfo(h, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                             nullptr, nullptr, dacl, nullptr);
  CloseHandle(h);
  LocalFree(sd);
  if (rc != ERROR_SUCCESS) return Fail(winErr("restrict access to", path, rc));
  return Ok();
}

namespace {

DirAccess describe(PSECURITY_DESCRIPTOR sd, PACL dacl) {
  DirAccess out;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (GetSecurityDescriptorControl(sd, &control, &revision)) out.protectedList = (control & SE_DACL_PROTECTED) != 0;
  if (dacl == nullptr) return out;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) continue;
    auto* header = static_cast<ACE_HEADER*>(ace);
    AccessEntry e;
    e.flags = header->AceFlags;
    e.allow = header->AceType == ACCESS_ALLOWED_ACE_TYPE;
    if (e.allow || header->AceType == ACCESS_DENIED_ACE_TYPE) {
      // Allow and deny entries share one layout: header, mask, then the SID.
      auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
      e.mask = allowed->Mask;
      LPSTR text = nullptr;
      if (ConvertSidToStringSidA(reinterpret_cast<PSID>(&allowed->SidStart), &text)) {
        e.sid = text;
        LocalFree(text);
      }
    }
    out.entries.push_back(std::move(e));
  }
  return out;
}

}  // namespace

Result<DirAccess> PrivateDirAccess() {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kPrivateSDDL, SDDL_REVISION_1, &sd, nullptr)) {
    return Fail(winErr("build the access list for", "", GetLastError()));
  }
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
  DirAccess out = describe(sd, present ? dacl : nullptr);
  LocalFree(sd);
  return out;
}

Result<DirAccess> ReadDirAccess(std::string_view path) {
  std::wstring w = UTF8ToWide(path);
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD rc = GetNamedSecurityInfoW(w.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                   nullptr, &sd);
  if (rc != ERROR_SUCCESS) return Fail(winErr("read the access list of", path, rc));
  DirAccess out = describe(sd, dacl);
  LocalFree(sd);
  return out;
}

}  // namespace numir::base
