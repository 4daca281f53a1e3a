// A directory that holds private keys: on Windows its access list is replaced by a
// protected one that lets only the system and the administrators in (mode bits mean
// nothing there, and the program-data folder lets every user read its subfolders). On
// other systems the directory's mode (0700) already does this and nothing is changed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace numir::base {

Status ProtectPrivateDir(std::string_view path);

// One entry of a directory's access list.
struct AccessEntry {
  std::string sid;     // "S-1-5-18"
  uint32_t mask = 0;   // access rights
  uint8_t flags = 0;   // inheritance flags
  bool allow = false;  // an allow entry (else a deny or other kind)
};

struct DirAccess {
  bool protectedList = false;  // inherits nothing from its parent
  std::vector<AccessEntry> entries;
};

// The access list ProtectPrivateDir puts on a directory (Windows only).
Result<DirAccess> PrivateDirAccess();
// The access list of a path as the system reports it (Windows only; elsewhere an error).
Result<DirAccess> ReadDirAccess(std::string_view path);

}  // namespace numir::base
