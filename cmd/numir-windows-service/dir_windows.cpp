// The directories' access lists through advapi32 (from the system directory), set on a
// handle of the directory opened without following a reparse point.
#include <windows.h>
// windows.h first
#include <aclapi.h>
#include <knownfolders.h>
#include <sddl.h>
#include <shlobj.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "cmd/numir-windows-service/dir.h"
#include "internal/base/encoding.h"
#include "internal/base/format.h"
#include "internal/base/os.h"
#include "internal/windowsdll/security_windows.h"
#include "internal/windowsdll/windowsdll.h"

namespace numir::service {

namespace {

// Each use defines an accessor, so NUMIR_DIR_PROC("advapi32.dll", EqualSid) yields PEqualSid().
// Its static LazyProc is built on the first call, and decltype takes the signature from the
// Windows headers. The name is also the export string, hence the W suffix has to be spelled out.
// Get() may give null, so callers test it before calling.
#define NUMIR_DIR_PROC(lib, name)                                                      \
  const windowsdll::LazyProc<decltype(::name)>& P##name() {                            \
    static const windowsdll::LazyProc<decltype(::name)> p(windowsdll::Sys(lib), #name); \
    return p;                                                                          \
  }
NUMIR_DIR_PROC("advapi32.dll", ConvertStringSecurityDescriptorToSecurityDescriptorW)
NUMIR_DIR_PROC("advapi32.dll", SetSecurityInfo)
NUMIR_DIR_PROC("advapi32.dll", CreateWellKnownSid)
NUMIR_DIR_PROC("advapi32.dll", IsWellKnownSid)
NUMIR_DIR_PROC("advapi32.dll", OpenProcessToken)
NUMIR_DIR_PROC("advapi32.dll", GetTokenInformation)
NUMIR_DIR_PROC("advapi32.dll", EqualSid)
NUMIR_DIR_PROC("shell32.dll", SHGetKnownFolderPath)
NUMIR_DIR_PROC("ole32.dll", CoTaskMemFree)
#undef NUMIR_DIR_PROC

std::mutex pd_mu;
// Guarded by pd_mu; empty means no override is set.
std::string pd_override;

// Takes the code as an argument so that callers can save GetLastError() before a CloseHandle that
// might overwrite it.
base::Error sysErr(DWORD code) { return base::OSError(static_cast<int64_t>(code)); }

}  // namespace

std::string programDataDir() {
  {
    // The inner block releases the mutex before the shell call below.
    std::lock_guard lock(pd_mu);
    if (!pd_override.empty()) return pd_override;
  }
  auto get = PSHGetKnownFolderPath().Get();
  if (get != nullptr) {
    PWSTR path = nullptr;
    if (get(FOLDERID_ProgramData, 0, nullptr, &path) == S_OK && path != nullptr) {
      std::string out = base::WideToUTF8(path);
      // The shell allocates the string and the caller frees it, so it is converted to UTF-8 first.
      // The failure branch below frees it too.
      if (auto free = PCoTaskMemFree().Get()) free(path);
      if (!out.empty()) return out;
    } else if (path != nullptr) {
      if (auto free = PCoTaskMemFree().Get()) free(path);
    }
  }
  // Reached when the export is absent, the call fails or the converted path is empty, so callers
  // get a non-empty path in each case.
  return "C:\\ProgramData";
}

void SetProgramDataForTesting(std::string dir) {
  std::lock_guard lock(pd_mu);
  pd_override = std::move(dir);
}

// Tries to create first and re-secures only when the name is already taken, so there is no gap
// between an existence test and the creation.
base::Status ensureDirSDDL(std::string_view path, std::string_view sddl) {
  auto conv = PConvertStringSecurityDescriptorToSecurityDescriptorW().Get();
  auto set = PSetSecurityInfo().Get();
  auto mk = PCreateWellKnownSid().Get();
  if (!conv || !set || !mk) {
    return base::Fail(base::Errorf("the security descriptor %q does not convert: %w", sddl, sysErr(ERROR_PROC_NOT_FOUND)));
  }
  PSECURITY_DESCRIPTOR sd = nullptr;
  std::wstring wsddl = base::UTF8ToWide(sddl);
  if (!conv(wsddl.c_str(), SDDL_REVISION_1, &sd, nullptr)) {
    return base::Fail(base::Errorf("the security descriptor %q does not convert: %w", sddl, sysErr(GetLastError())));
  }
  // The descriptor comes from LocalAlloc, and dacl below points into it. Freeing it in a
  // destructor keeps it alive through the SetSecurityInfo call and covers every return.
  struct Release {
    PSECURITY_DESCRIPTOR sd;
    ~Release() { LocalFree(sd); }
  } release{sd};
  std::wstring w = base::UTF8ToWide(path);
  // With the descriptor passed at creation, the directory never exists under the parent's
  // inherited list.
  SECURITY_ATTRIBUTES sa{sizeof(sa), sd, FALSE};
  if (CreateDirectoryW(w.c_str(), &sa)) return base::Ok();
  DWORD code = GetLastError();
  // A missing parent ends here. ERROR_ALREADY_EXISTS is also what a plain file of that name gives,
  // which is why the type is checked further down.
  if (code != ERROR_ALREADY_EXISTS) return base::Fail(base::Errorf("creating %s: %w", path, sysErr(code)));

  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  if (!GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted)) {
    return base::Fail(base::Errorf("reading the intended DACL: %w", sysErr(GetLastError())));
  }
  // The folder itself, never what a junction or link in its place points at.
  HANDLE h = CreateFileW(w.c_str(), READ_CONTROL | WRITE_DAC | WRITE_OWNER,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    return base::Fail(base::Errorf("setting the DACL on %s: winerr %d", path, static_cast<int64_t>(GetLastError())));
  }
  // The attributes are read from the same handle that is changed later, so swapping the name in
  // between cannot redirect the change to another object.
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) {
    DWORD e = GetLastError();
    CloseHandle(h);
    return base::Fail(base::Errorf("setting the DACL on %s: winerr %d", path, static_cast<int64_t>(e)));
  }
  // Tested before the directory bit because a junction carries both attributes and would pass as a
  // directory.
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    CloseHandle(h);
    return base::Fail(base::Errorf("%s is a link or a junction; the service does not follow it", path));
  }
  if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    CloseHandle(h);
    return base::Fail(base::Errorf("creating %s: %w", path, sysErr(ERROR_DIRECTORY)));
  }
  // The Administrators own it, so whoever made the folder first keeps no right to its list.
  BYTE admins[SECURITY_MAX_SID_SIZE];
  // In: the buffer's capacity; out: the length of the SID.
  DWORD size = sizeof(admins);
  if (!mk(WinBuiltinAdministratorsSid, nullptr, admins, &size)) {
    DWORD e = GetLastError();
    CloseHandle(h);
    return base::Fail(base::Errorf("setting the DACL on %s: winerr %d", path, static_cast<int64_t>(e)));
  }
  // The protected flag must be given here, since the bare ACL pointer does not carry the P of the
  // SDDL; without it the parent's inheritable entries would be merged in. The error is the return
  // value, not GetLastError(), so closing the handle first loses nothing.
  DWORD rc = set(h, SE_FILE_OBJECT,
                 OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, admins,
                 nullptr, dacl, nullptr);
  CloseHandle(h);
  if (rc != ERROR_SUCCESS) {
    return base::Fail(base::Errorf("setting the DACL on %s: winerr %d", path, static_cast<int64_t>(rc)));
  }
  return base::Ok();
}

namespace {

// The account this process runs as: what it wrote itself it may read back (an administrator's
// console run may own its files as the user rather than as the Administrators).
bool ownedBySelf(PSID owner) {
  auto open = POpenProcessToken().Get();
  auto info = PGetTokenInformation().Get();
  auto equal = PEqualSid().Get();
  // Any failure in this function answers false, so an account that cannot be determined never
  // counts as the owner.
  if (!open || !info || !equal) return false;
  HANDLE token = nullptr;
  if (!open(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  // TOKEN_USER is followed by the SID it points to, both in this buffer. A SID takes at most 68
  // bytes, so 256 is enough.
  alignas(TOKEN_USER) BYTE buf[256];
  DWORD size = 0;
  bool same = info(token, TokenUser, buf, sizeof(buf), &size) &&
              equal(owner, reinterpret_cast<TOKEN_USER*>(buf)->User.Sid);
  CloseHandle(token);
  return same;
}

}  // namespace

base::Status checkTrustedFile(std::string_view path) {
  auto known = PIsWellKnownSid().Get();
  std::wstring w = base::UTF8ToWide(path);
  HANDLE h = CreateFileW(w.c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD e = GetLastError();
    // A missing entry passes, so success does not prove that the file exists; deviceSalt still
    // calls Stat. Any other open failure, such as access denied, is a refusal, and setAsideForeign
    // then tries to move the entry away.
    if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) return base::Ok();
    return base::Fail(base::Errorf("%s cannot be checked: %w", path, sysErr(e)));
  }
  BY_HANDLE_FILE_INFORMATION info{};
  bool link = GetFileInformationByHandle(h, &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
  auto sec = windowsdll::ReadSecurity(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION);
  CloseHandle(h);
  PSID owner = sec ? sec->Owner() : nullptr;
  // The process token is consulted only when neither well-known SID matches. Without
  // IsWellKnownSid nothing is accepted, not even this account's own files.
  bool trusted = owner != nullptr && known &&
                 (known(owner, WinLocalSystemSid) || known(owner, WinBuiltinAdministratorsSid) || ownedBySelf(owner));
  // Comes before the owner's verdict: a link is refused even when the Administrators own it.
  if (link) return base::Fail(base::Errorf("%s is a link; the service does not follow it", path));
  if (!trusted) return base::Fail(base::Errorf("%s is owned by neither the system nor the Administrators", path));
  return base::Ok();
}

}  // namespace numir::service

namespace numir::service {

// Through a handle of the entry itself, opened without following a reparse point: the rename
// moves the link, never what it points at, and FILE_RENAME_INFO without ReplaceIfExists never
// takes another name's place. DELETE is granted through the folder's delete-child right,
// whatever the entry's own list says.
base::Status setAsideEntry(std::string_view from, std::string_view to) {
  std::wstring wf = base::UTF8ToWide(from);
  std::wstring wt = base::UTF8ToWide(to);
  HANDLE h = CreateFileW(wf.c_str(), DELETE | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return base::Fail(base::PathError("rename", from, sysErr(GetLastError())));
  // FileNameLength counts bytes without a terminator: C:\a.foreign-1 is 14 characters, so 28
  // bytes. The structure already holds one WCHAR of the name, so the zero-filled buffer still ends
  // in a null.
  const size_t bytes = wt.size() * sizeof(WCHAR);
  std::vector<unsigned char> buf(sizeof(FILE_RENAME_INFO) + bytes);
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buf.data());
  // A taken name makes the rename fail; setAsideForeign goes on to its next number when the error
  // is base::ErrExist.
  info->ReplaceIfExists = FALSE;
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(bytes);
  std::memcpy(info->FileName, wt.data(), bytes);
  BOOL ok = SetFileInformationByHandle(h, FileRenameInfo, info, static_cast<DWORD>(buf.size()));
  // Read before CloseHandle can change it, and used only when the rename failed.
  DWORD code = GetLastError();
  CloseHandle(h);
  if (!ok) return base::Fail(base::PathError("rename", from, sysErr(code)));
  return base::Ok();
}

}  // namespace numir::service
