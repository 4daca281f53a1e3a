// An object's security descriptor, read through a handle of it with advapi32 taken from the
// system directory. Windows only: the host tree has no such objects.
#pragma once

#include <windows.h>
// windows.h first
#include <aclapi.h>

#include "internal/base/error.h"

namespace numir::windowsdll {

// The parts of one descriptor that were asked for; the descriptor is freed with it, and the
// owner points into it.
class ObjectSecurity {
 public:
  ObjectSecurity() = default;
  ObjectSecurity(ObjectSecurity&& o) noexcept : sd_(o.sd_), owner_(o.owner_) {
    o.sd_ = nullptr;
    o.owner_ = nullptr;
  }
  ObjectSecurity& operator=(ObjectSecurity&& o) noexcept;
  ObjectSecurity(const ObjectSecurity&) = delete;
  ObjectSecurity& operator=(const ObjectSecurity&) = delete;
  ~ObjectSecurity();

  PSECURITY_DESCRIPTOR Descriptor() const { return sd_; }
  // Null unless OWNER_SECURITY_INFORMATION was asked for and the object has one.
  PSID Owner() const { return owner_; }

 private:
  friend base::Result<ObjectSecurity> ReadSecurity(HANDLE h, SE_OBJECT_TYPE type, SECURITY_INFORMATION what);
  PSECURITY_DESCRIPTOR sd_ = nullptr;
  PSID owner_ = nullptr;
};

// GetSecurityInfo on the handle, which must hold READ_CONTROL; ErrNoProcedure when advapi32
// lacks it, else the system's error code of a failed read.
base::Result<ObjectSecurity> ReadSecurity(HANDLE h, SE_OBJECT_TYPE type, SECURITY_INFORMATION what);

}  // namespace numir::windowsdll
