// The service's data directory and its state directory, each with a protected access list
// and an owner of our choosing, and the service's small files inside them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace numir::service {

inline constexpr std::string_view kDataDirSDDL = "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)";
inline constexpr std::string_view kStateDirSDDL = "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

// The machine-wide program-data folder as the system knows it (never the environment,
// which an elevated command inherits from a user who may have set it).
std::string programDataDir();
void SetProgramDataForTesting(std::string dir);  // empty restores the system's

// NUMIR in the program-data folder.
std::string dataDir();

// Creates the directory (its parent must exist) or re-secures it: the owner becomes the
// Administrators, the access list the SDDL's, set through a handle of the directory itself.
// A reparse point (a junction or a link) is refused, never followed.
base::Status ensureDirSDDL(std::string_view path, std::string_view sddl);
// The state directory, secured as above; then every entry in it that checkTrustedFile refuses
// is removed and named in removed (the control-plane client starts again from what remains).
base::Result<std::string> EnsureStateDir(std::string_view data_dir, std::vector<std::string>* removed = nullptr);

// A file the service trusts (service.json, desired.json, routes.json, salt): when it exists,
// is a reparse point, or is owned by neither the system, the Administrators nor this process's own
// account, it is refused.
base::Status checkTrustedFile(std::string_view path);

// The files of the data directory that steer the service. One that another account owns (it
// made the folder first, or planted a link) is removed, so that the service starts from its
// defaults; the names removed are returned.
inline constexpr const char* kKnownFiles[] = {"service.json", "desired.json", "routes.json", "salt"};
base::Result<std::vector<std::string>> removeForeignFiles(std::string_view data_dir);

// The salt of the machine's failure memory, made once and kept in the data directory.
std::string deviceSalt(std::string_view data_dir);

}  // namespace numir::service
