/*
 * Names the account that owns a named mutex as "domain\account" in UTF-8, by reading the owner SID
 * from the mutex's security descriptor. An empty string covers both a failed step and an owner
 * equal to this process's own user.
 */
#include <windows.h>
#include <aclapi.h>

#include <string>
#include <vector>

#include "cmd/numir-app/core/windows_entry.h"
#include "internal/base/encoding.h"

namespace numir::app {

std::string lockHolderAccount(std::string_view name) {
  std::wstring wide = base::UTF8ToWide(name);
  HANDLE h = OpenMutexW(READ_CONTROL, FALSE, wide.c_str());
  if (!h) return "";  // another kind of object, or one closed to us: nothing to name
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  // owner points into sd, not into the handle, so the handle can be closed at once, but sd must
  // outlive the comparison and the account lookup.
  DWORD rc = GetSecurityInfo(h, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr, &sd);
  CloseHandle(h);
  std::string out;
  HANDLE token = nullptr;
  if (rc == ERROR_SUCCESS && owner && OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    DWORD size = 0;
    (void)GetTokenInformation(token, TokenUser, nullptr, 0, &size);  // asks for the size
    std::vector<uint8_t> user(size ? size : 1);
    bool mine = GetTokenInformation(token, TokenUser, user.data(), size, &size) &&
                EqualSid(owner, reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid);
    CloseHandle(token);
    wchar_t account[256], domain[256];
    DWORD an = 256, dn = 256;
    SID_NAME_USE use;
    if (!mine && LookupAccountSidW(nullptr, owner, account, &an, domain, &dn, &use)) {
      // On success an and dn hold lengths without the terminating null, so they bound the views
      // exactly.
      out = base::WideToUTF8(std::wstring_view(domain, dn));
      if (!out.empty()) out += "\\";
      out += base::WideToUTF8(std::wstring_view(account, an));
    }
  }
  if (sd) LocalFree(sd);
  return out;
}

}  // namespace numir::app
