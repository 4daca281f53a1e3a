// The directories on a system without access lists: the system and the Administrators are
// root, the built-in Users everybody else; the data directory is 0755 and the state directory
// 0700, both owned by root.
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

#include "cmd/numir-windows-service/dir.h"
#include "internal/base/format.h"
#include "internal/base/os.h"

namespace numir::service {

namespace {
std::mutex pd_mu;
std::string pd_override;
}  // namespace

std::string programDataDir() {
  std::lock_guard lock(pd_mu);
  return pd_override.empty() ? std::string("/var/lib/numir-programdata") : pd_override;
}

void SetProgramDataForTesting(std::string dir) {
  std::lock_guard lock(pd_mu);
  pd_override = std::move(dir);
}

base::Status ensureDirSDDL(std::string_view path, std::string_view sddl) {
  mode_t mode;
  if (sddl == kDataDirSDDL) {
    mode = 0755;
  } else if (sddl == kStateDirSDDL) {
    mode = 0700;
  } else {
    return base::Fail(base::Errorf("the security descriptor %q does not convert: %w", sddl, base::OSError(EINVAL)));
  }
  std::string p(path);
  if (::mkdir(p.c_str(), mode) == 0) return base::Ok();
  if (errno != EEXIST) return base::Fail(base::Errorf("creating %s: %w", path, base::OSError(errno)));
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return base::Fail(base::Errorf("creating %s: %w", path, base::OSError(errno)));
  if (S_ISLNK(st.st_mode)) {
    return base::Fail(base::Errorf("%s is a link or a junction; the service does not follow it", path));
  }
  if (!S_ISDIR(st.st_mode)) return base::Fail(base::Errorf("creating %s: %w", path, base::OSError(ENOTDIR)));
  // Through the directory itself, opened without following a link put there since.
  int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (fd < 0) return base::Fail(base::Errorf("setting the DACL on %s: winerr %d", path, static_cast<int64_t>(errno)));
  int rc = ::fchown(fd, 0, 0);
  if (rc == 0) rc = ::fchmod(fd, mode);
  int err = errno;
  ::close(fd);
  if (rc != 0) return base::Fail(base::Errorf("setting the DACL on %s: winerr %d", path, static_cast<int64_t>(err)));
  return base::Ok();
}

base::Status checkTrustedFile(std::string_view path) {
  struct stat st {};
  if (::lstat(std::string(path).c_str(), &st) != 0) return base::Ok();
  if (S_ISLNK(st.st_mode)) return base::Fail(base::Errorf("%s is a link; the service does not follow it", path));
  if (st.st_uid != 0) {
    return base::Fail(base::Errorf("%s is owned by neither the system nor the Administrators", path));
  }
  return base::Ok();
}

}  // namespace numir::service

namespace numir::service {

// rename(2) moves a symbolic link itself; the link check keeps it from replacing a name.
base::Status setAsideEntry(std::string_view from, std::string_view to) {
  std::string f(from), t(to);
  if (::renameat2(AT_FDCWD, f.c_str(), AT_FDCWD, t.c_str(), RENAME_NOREPLACE) != 0) {
    return base::Fail(base::PathError("rename", from, base::OSError(errno)));
  }
  return base::Ok();
}

}  // namespace numir::service
