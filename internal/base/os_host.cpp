// POSIX implementation of os.h.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "internal/base/os.h"

namespace numir::base {

std::string OSErrorText(int64_t code) {
  char buf[256];
  // The GNU form returns the text, which may or may not be buf.
  const char* text = strerror_r(static_cast<int>(code), buf, sizeof buf);
  std::string s = text ? text : "unknown error";
  // Go's texts start in lower case ("no such file or directory").
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

Error OSError(int64_t code) {
  std::vector<Error> causes;
  switch (code) {
    case ENOENT: causes.push_back(ErrNotExist); break;
    case EEXIST:
    case ENOTEMPTY: causes.push_back(ErrExist); break;
    case EACCES:
    case EPERM: causes.push_back(ErrPermission); break;
    default: break;
  }
  return Error::FromOS(OSErrorText(code), code, std::move(causes));
}

namespace {

Error PathErrno(std::string_view op, std::string_view path, int err) {
  return PathError(op, path, OSError(err));
}

// The path as a NUL-terminated string; a path holding a NUL cannot name a file.
Result<std::string> CPath(std::string_view op, std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return Fail(PathErrno(op, path, EINVAL));
  return std::string(path);
}

FileInfo InfoFrom(const struct stat& st, std::string_view path) {
  FileInfo fi;
  fi.name = Base(path);
  fi.size = static_cast<int64_t>(st.st_size);
  fi.mode = st.st_mode & 07777;
  fi.is_dir = S_ISDIR(st.st_mode);
  fi.mtime_unix_nano = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  fi.has_owner = true;
  fi.uid = st.st_uid;
  fi.gid = st.st_gid;
  fi.dev = static_cast<uint64_t>(st.st_dev);
  fi.ino = static_cast<uint64_t>(st.st_ino);
  return fi;
}

}  // namespace

File::File(File&& o) noexcept : fd_(o.fd_), name_(std::move(o.name_)) { o.fd_ = -1; }

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    name_ = std::move(o.name_);
    o.fd_ = -1;
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

bool File::is_open() const { return fd_ >= 0; }

Result<File> OpenFile(std::string_view path, int flags, FileMode mode) {
  if (Error e = os_detail::InjectedFault("open", path)) return Fail(e);
  NUMIR_TRY(std::string p, CPath("open", path));
  int oflags = O_CLOEXEC;
  switch (flags & 3) {
    case kOpenWrite: oflags |= O_WRONLY; break;
    case kOpenReadWrite: oflags |= O_RDWR; break;
    default: oflags |= O_RDONLY; break;
  }
  if (flags & kOpenAppend) oflags |= O_APPEND;
  if (flags & kOpenCreate) oflags |= O_CREAT;
  if (flags & kOpenExclusive) oflags |= O_EXCL;
  if (flags & kOpenTruncate) oflags |= O_TRUNC;
  int fd;
  do {
    fd = ::open(p.c_str(), oflags, static_cast<mode_t>(mode & 07777));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(PathErrno("open", path, errno));
  File f;
  f.fd_ = fd;
  f.name_ = std::string(path);
  return f;
}

Result<size_t> File::Read(std::span<uint8_t> out) {
  if (fd_ < 0) return Fail(PathError("read", name_, ErrFileClosed));
  if (Error e = os_detail::InjectedFault("read", name_)) return Fail(e);
  for (;;) {
    ssize_t n = ::read(fd_, out.data(), out.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return Fail(PathErrno("read", name_, errno));
  }
}

Status File::Write(std::span<const uint8_t> data) {
  if (fd_ < 0) return Fail(PathError("write", name_, ErrFileClosed));
  NUMIR_TRY(const size_t limit, os_detail::WriteLimit(name_, data.size()));
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = done < limit ? ::write(fd_, data.data() + done, limit - done) : 0;
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathErrno("write", name_, errno));
    }
    if (n == 0) return Fail(PathError("write", name_, ShortWriteError(done, data.size())));
    done += static_cast<size_t>(n);
  }
  return Ok();
}

Status File::Seek(int64_t offset) {
  if (fd_ < 0) return Fail(PathError("seek", name_, ErrFileClosed));
  if (Error e = os_detail::InjectedFault("seek", name_)) return Fail(e);
  if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) return Fail(PathErrno("seek", name_, errno));
  return Ok();
}

Status File::Sync() {
  if (fd_ < 0) return Fail(PathError("sync", name_, ErrFileClosed));
  if (Error e = os_detail::InjectedFault("fsync", name_)) return Fail(e);
  if (::fsync(fd_) != 0) return Fail(PathErrno("sync", name_, errno));
  return Ok();
}

Status File::Chmod(FileMode mode) {
  if (fd_ < 0) return Fail(PathError("chmod", name_, ErrFileClosed));
  if (::fchmod(fd_, static_cast<mode_t>(mode & 07777)) != 0) {
    return Fail(PathErrno("chmod", name_, errno));
  }
  return Ok();
}

Status File::Chown(uint32_t uid, uint32_t gid) {
  if (fd_ < 0) return Fail(PathError("chown", name_, ErrFileClosed));
  if (::fchown(fd_, uid, gid) != 0) return Fail(PathErrno("chown", name_, errno));
  return Ok();
}

Result<FileInfo> File::Stat() {
  if (fd_ < 0) return Fail(PathError("stat", name_, ErrFileClosed));
  if (Error e = os_detail::InjectedFault("stat", name_)) return Fail(e);
  struct stat st;
  if (::fstat(fd_, &st) != 0) return Fail(PathErrno("stat", name_, errno));
  return InfoFrom(st, name_);
}

Status File::Close() {
  if (fd_ < 0) return Fail(PathError("close", name_, ErrFileClosed));
  int fd = fd_;
  fd_ = -1;
  // The descriptor is released even when close reports an error; never retry it.
  if (::close(fd) != 0 && errno != EINTR) return Fail(PathErrno("close", name_, errno));
  if (Error e = os_detail::InjectedFault("close", name_)) return Fail(e);
  return Ok();
}

Status Mkdir(std::string_view path, FileMode mode) {
  NUMIR_TRY(std::string p, CPath("mkdir", path));
  if (::mkdir(p.c_str(), static_cast<mode_t>(mode & 07777)) != 0) {
    return Fail(PathErrno("mkdir", path, errno));
  }
  return Ok();
}

Status Remove(std::string_view path) {
  if (Error e = os_detail::InjectedFault("remove", path)) return Fail(e);
  NUMIR_TRY(std::string p, CPath("remove", path));
  if (::unlink(p.c_str()) == 0) return Ok();
  int unlink_err = errno;
  if (::rmdir(p.c_str()) == 0) return Ok();
  int rmdir_err = errno;
  // rmdir of a file says ENOTDIR, so then the unlink error is the real one.
  return Fail(PathErrno("remove", path, rmdir_err == ENOTDIR ? unlink_err : rmdir_err));
}

Status RemoveAll(std::string_view path) {
  NUMIR_TRY(std::string p, CPath("unlinkat", path));
  if (path.empty()) return Ok();
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) {
    if (errno == ENOENT) return Ok();
    return Fail(PathErrno("unlinkat", path, errno));
  }
  if (S_ISDIR(st.st_mode)) {
    NUMIR_TRY(auto entries, ReadDir(path));
    for (const DirEntry& e : entries) {
      NUMIR_TRY_STATUS(RemoveAll(std::string(path) + "/" + e.name));
    }
    if (::rmdir(p.c_str()) != 0 && errno != ENOENT) return Fail(PathErrno("unlinkat", path, errno));
    return Ok();
  }
  if (::unlink(p.c_str()) != 0 && errno != ENOENT) return Fail(PathErrno("unlinkat", path, errno));
  return Ok();
}

Status Rename(std::string_view from, std::string_view to) {
  auto fail = [&](int err) {
    std::string text = "rename ";
    text.append(from);
    text += ' ';
    text.append(to);
    Error cause = OSError(err);
    text += ": " + cause.message();
    return Fail(Error(std::move(text), {cause}));
  };
  if (from.find('\0') != std::string_view::npos || to.find('\0') != std::string_view::npos) {
    return fail(EINVAL);
  }
  if (Error e = os_detail::InjectedFault("rename", from)) return Fail(e);
  if (::rename(std::string(from).c_str(), std::string(to).c_str()) != 0) return fail(errno);
  return Ok();
}

Result<FileInfo> Stat(std::string_view path) {
  if (Error e = os_detail::InjectedFault("stat", path)) return Fail(e);
  NUMIR_TRY(std::string p, CPath("stat", path));
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return Fail(PathErrno("stat", path, errno));
  return InfoFrom(st, path);
}

Result<std::vector<DirEntry>> ReadDir(std::string_view path) {
  NUMIR_TRY(std::string p, CPath("open", path));
  DIR* d = ::opendir(p.c_str());
  if (!d) return Fail(PathErrno("open", path, errno));
  std::vector<DirEntry> out;
  for (;;) {
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (!e) {
      int err = errno;
      ::closedir(d);
      if (err != 0) return Fail(PathErrno("readdirent", path, err));
      break;
    }
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      std::string full = p + "/" + name;
      is_dir = ::lstat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    out.push_back(DirEntry{std::move(name), is_dir});
  }
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

Status SyncDir(std::string_view path) {
  if (Error e = os_detail::InjectedFault("sync", path)) return Fail(e);
  NUMIR_TRY(std::string p, CPath("open", path));
  int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(PathErrno("open", path, errno));
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) return Fail(PathErrno("sync", path, err));
  return Ok();
}

Status Chtimes(std::string_view path, Time atime, Time mtime) {
  NUMIR_TRY(std::string p, CPath("chtimes", path));
  auto spec = [](Time t) {
    int64_t ns = t.UnixNano();
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(ns / 1000000000 - (ns % 1000000000 < 0 ? 1 : 0));
    ts.tv_nsec = static_cast<long>(ns - static_cast<int64_t>(ts.tv_sec) * 1000000000);
    return ts;
  };
  const timespec times[2] = {spec(atime), spec(mtime)};
  if (::utimensat(AT_FDCWD, p.c_str(), times, 0) != 0) return Fail(PathErrno("chtimes", path, errno));
  return Ok();
}

std::string TempDir() {
  const char* t = std::getenv("TMPDIR");
  if (t && *t) return t;
  return "/tmp";
}

Result<std::string> Getwd() {
  std::string buf(4096, '\0');
  for (;;) {
    if (::getcwd(buf.data(), buf.size())) return std::string(buf.c_str());
    if (errno != ERANGE) return Fail(Error("getwd: " + OSErrorText(errno), {OSError(errno)}));
    buf.resize(buf.size() * 2);
  }
}

Result<std::string> Abs(std::string_view path) {
  if (IsAbs(path)) return Clean(path);
  NUMIR_TRY(std::string wd, Getwd());
  return Join(wd, path);
}

std::optional<std::string> LookupEnv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

std::string Getenv(std::string_view name) { return LookupEnv(name).value_or(""); }

Status Setenv(std::string_view name, std::string_view value) {
  if (name.empty() || name.find_first_of(std::string_view("=\0", 2)) != std::string_view::npos ||
      value.find('\0') != std::string_view::npos) {
    return Fail(Error("setenv: " + OSErrorText(EINVAL), {OSError(EINVAL)}));
  }
  if (::setenv(std::string(name).c_str(), std::string(value).c_str(), 1) != 0) {
    return Fail(Error("setenv: " + OSErrorText(errno), {OSError(errno)}));
  }
  return Ok();
}

Status Unsetenv(std::string_view name) {
  if (::unsetenv(std::string(name).c_str()) != 0) {
    return Fail(Error("unsetenv: " + OSErrorText(errno), {OSError(errno)}));
  }
  return Ok();
}

}  // namespace numir::base
