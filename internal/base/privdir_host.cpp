#include "internal/base/privdir.h"

namespace numir::base {

Status ProtectPrivateDir(std::string_view) { return Ok(); }

Result<DirAccess> PrivateDirAccess() { return Fail(NewError("access lists are read on Windows only")); }

Result<DirAccess> ReadDirAccess(std::string_view) {
  return Fail(NewError("access lists are read on Windows only"));
}

}  // namespace numir::base
