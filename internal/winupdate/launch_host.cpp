// This build has no Authenticode and no elevation: the checks fail, the launch refuses.
#include <sys/stat.h>

#include <cerrno>

#include "internal/base/os.h"
#include "internal/winupdate/trust_internal.h"
#include "internal/winupdate/winupdate.h"

namespace numir::winupdate {

namespace {
const base::Error kNoAuthenticode = base::NewError("winupdate: Authenticode is checked on Windows only");
}

// Uses lstat, so a symbolic link is described itself and counts as not regular, whatever it points
// to.
base::Result<Examined> examineFile(std::string_view path) {
  struct stat st {};
  if (::lstat(std::string(path).c_str(), &st) != 0) {
    return base::Fail(base::PathError("lstat", path, base::OSError(errno)));
  }
  return Examined{static_cast<int64_t>(st.st_size), S_ISREG(st.st_mode)};
}

// Both checks fail without looking at the path, so a verification that relies on them cannot
// succeed in this build.
base::Result<Signer> Authenticode::CheckSignature(std::string_view) { return base::Fail(kNoAuthenticode); }
base::Result<std::string> Authenticode::FileVersion(std::string_view) { return base::Fail(kNoAuthenticode); }

// Never returns success: a refusal from Verify is passed on as it is, and a file that got through
// would still be refused at "launch".
base::Status VerifyAndLaunch(std::string_view path, std::string_view running, void*, const Manifest& m) {
  Authenticode verifier;
  NUMIR_TRY_STATUS(Verify(path, running, &verifier, m));
  return base::Fail(Refuse("launch", base::NewError("winupdate: installers are started on Windows only")));
}

}  // namespace numir::winupdate
