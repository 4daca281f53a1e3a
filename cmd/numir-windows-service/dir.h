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
// is set aside and named in set_aside (the control-plane client starts again from what remains).
base::Result<std::string> EnsureStateDir(std::string_view data_dir, std::vector<std::string>* set_aside = nullptr);

// A file or folder the service may use: when it exists, is a reparse point, or is owned by neither
// the system, the Administrators nor this process's own account, it is refused.
base::Status checkTrustedFile(std::string_view path);

// Every entry of the data directory (the state directory has its own sweep) that
// checkTrustedFile refuses: whoever made the folder before the service took it over may have
// planted a configuration, the journal's folder or the log, as theirs or as a link. Each is
// set aside, not removed: the service never reads or deletes inside another account's folder,
// where a child can be swapped for a junction between a check and the next step. The names set
// aside are returned.
base::Result<std::vector<std::string>> removeForeignFiles(std::string_view data_dir);

// What a set-aside entry is renamed to: its name, this marker and a number. Entries that carry
// the marker are left where they are and never used.
inline constexpr std::string_view kSetAsideMarker = ".foreign-";
// Renames the entry itself (a link or junction as the link) to to within the same folder,
// never over an existing name.
base::Status setAsideEntry(std::string_view from, std::string_view to);

// The journal's folder in the data directory, with the data directory's access list.
base::Result<std::string> EnsureDiagDir(std::string_view data_dir);

// The salt of the machine's failure memory, made once and kept in the data directory.
std::string deviceSalt(std::string_view data_dir);

}  // namespace numir::service
