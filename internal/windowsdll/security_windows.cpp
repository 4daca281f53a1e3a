/*
 * Reads an object's security descriptor through GetSecurityInfo, looked up in advapi32 at the
 * first read, into a value that owns the memory and gives it back with LocalFree.
 */
#include "internal/windowsdll/security_windows.h"

#include <utility>

#include "internal/base/os.h"
#include "internal/windowsdll/windowsdll.h"

namespace numir::windowsdll {

ObjectSecurity& ObjectSecurity::operator=(ObjectSecurity&& o) noexcept {
  // Without this test, assigning a value to itself would free the descriptor it keeps.
  if (this != &o) {
    if (sd_) LocalFree(sd_);
    sd_ = std::exchange(o.sd_, nullptr);
    owner_ = std::exchange(o.owner_, nullptr);
  }
  return *this;
}

ObjectSecurity::~ObjectSecurity() {
  if (sd_) LocalFree(sd_);
}

base::Result<ObjectSecurity> ReadSecurity(HANDLE h, SE_OBJECT_TYPE type, SECURITY_INFORMATION what) {
  static const LazyProc<decltype(::GetSecurityInfo)> get(Sys("advapi32.dll"), "GetSecurityInfo");
  NUMIR_TRY(auto fn, get.Find());
  ObjectSecurity out;
  // A null here leaves the owner out; the descriptor is returned either way.
  PSID* owner = (what & OWNER_SECURITY_INFORMATION) ? &out.owner_ : nullptr;
  DWORD rc = fn(h, type, what, owner, nullptr, nullptr, nullptr, &out.sd_);
  if (rc != ERROR_SUCCESS) return base::Fail(base::OSError(static_cast<int64_t>(rc)));
  return out;
}

}  // namespace numir::windowsdll
