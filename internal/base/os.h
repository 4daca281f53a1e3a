// Files, directories, environment and paths: the one place that talks to the file
// system. The host build uses POSIX calls (os_host.cpp); the Windows build uses the
// wide-character Win32 API with UTF-8 paths converted to UTF-16 (os_windows.cpp).
//
// Errors read like Go's os package ("open /x/y: no such file or directory"), carry the
// OS error code (errno, or GetLastError on Windows) and wrap ErrNotExist, ErrExist or
// ErrPermission where the code means that, so callers test them with Is().
//
// File modes on Windows are best effort: only the owner-write bit (0200) has an effect
// (without it a file is created or made read-only); directories ignore their mode.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"

namespace numir::base {

inline const Error ErrNotExist = NewError("file does not exist");
inline const Error ErrExist = NewError("file already exists");
inline const Error ErrPermission = NewError("permission denied");
inline const Error ErrFileClosed = NewError("file already closed");
inline const Error ErrPatternHasSeparator = NewError("pattern contains path separator");

// Permission bits as in POSIX (0600, 0755, ...).
using FileMode = uint32_t;

// The platform's text for an OS error code ("no such file or directory" for ENOENT,
// Windows' message for a Win32 code).
std::string OSErrorText(int64_t code);
// An error for an OS code: the platform text, the code, and the portable sentinel the
// code stands for (ErrNotExist, ErrExist, ErrPermission), if any.
Error OSError(int64_t code);
// Go's PathError form: "<op> <path>: <text of cause>", wrapping cause.
Error PathError(std::string_view op, std::string_view path, Error cause);
// A write the system took only in part while reporting no error: written of total bytes.
// File::Write fails with a PathError around ShortWriteError; callers find the counts with
// As<ShortWrite>.
struct ShortWrite {
  size_t written = 0;
  size_t total = 0;
};
// "short write", with the counts as its payload.
Error ShortWriteError(size_t written, size_t total);
// For callers that name the path in their own words: the cause of a PathError made by
// this layer (its op and path dropped), or err itself when it is none.
Error WithoutPath(const Error& err);

struct FileInfo {
  std::string name;  // base name
  int64_t size = 0;
  FileMode mode = 0;  // permission bits only
  bool is_dir = false;
  int64_t mtime_unix_nano = 0;  // modification time, nanoseconds since 1970-01-01 UTC
  // The owner on POSIX systems; has_owner is false on Windows.
  bool has_owner = false;
  uint32_t uid = 0;
  uint32_t gid = 0;
  // Which file this is (device and inode; on Windows the volume serial number and file
  // index, known only from an open file's Stat). Zero when unknown.
  uint64_t dev = 0;
  uint64_t ino = 0;

  Time ModTime() const { return Time::FromUnixNano(mtime_unix_nano); }
};

struct DirEntry {
  std::string name;
  bool is_dir = false;
};

// Flags for OpenFile; combine with |.
enum OpenFlag : int {
  kOpenRead = 0,
  kOpenWrite = 1,
  kOpenReadWrite = 2,
  kOpenAppend = 1 << 3,
  kOpenCreate = 1 << 4,
  kOpenExclusive = 1 << 5,
  kOpenTruncate = 1 << 6,
};

// An open file. Move-only; the destructor closes it if still open.
class File {
 public:
  File() = default;
  File(File&& o) noexcept;
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  bool is_open() const;
  const std::string& Name() const { return name_; }

  // Reads up to out.size() bytes; 0 means end of file.
  Result<size_t> Read(std::span<uint8_t> out);
  // Writes all of data; a short write without an OS error is an error too (ShortWrite).
  Status Write(std::span<const uint8_t> data);
  Status Write(std::string_view data);
  // Moves the read position to offset bytes from the start.
  Status Seek(int64_t offset);
  // Flushes data and metadata to the device (fsync / FlushFileBuffers).
  Status Sync();
  // Applies the permission bits (on Windows only 0200 matters, as the read-only flag).
  Status Chmod(FileMode mode);
  // Changes the owner; does nothing on Windows.
  Status Chown(uint32_t uid, uint32_t gid);
  Result<FileInfo> Stat();
  // Closes the file; a second Close fails with ErrFileClosed.
  Status Close();

 private:
  friend Result<File> OpenFile(std::string_view path, int flags, FileMode mode);
#ifdef _WIN32
  void* handle_ = nullptr;
#else
  int fd_ = -1;
#endif
  std::string name_;
};

Result<File> OpenFile(std::string_view path, int flags, FileMode mode);
inline Result<File> Open(std::string_view path) { return OpenFile(path, kOpenRead, 0); }

struct TempFile {
  std::string path;
  File file;
};
// Creates a new file in dir (the system temp directory when empty) whose name is
// pattern with its last "*" replaced by a random decimal number (appended when there
// is no "*"), opened for writing with mode 0600 and created exclusively: an existing
// name is never reused, another number is drawn.
Result<TempFile> CreateTemp(std::string_view dir, std::string_view pattern);
// The same for a new directory (mode 0700); returns its path.
Result<std::string> MkdirTemp(std::string_view dir, std::string_view pattern);

Result<std::string> ReadFile(std::string_view path);
// Creates or truncates path with mode (applied at creation) and writes data. Not
// atomic and not flushed: state files go through the durable writer instead.
Status WriteFile(std::string_view path, std::string_view data, FileMode mode);
Status Mkdir(std::string_view path, FileMode mode);
// Creates path and any missing parents; success when it already is a directory.
Status MkdirAll(std::string_view path, FileMode mode);
// Removes a file or an empty directory.
Status Remove(std::string_view path);
// Removes path and everything under it; success when it does not exist. It walks by path: a
// link met on the way is removed itself, but a tree another account may change meanwhile can
// swap a folder for a link between the look and the descent, so such a tree is never given to
// it by a privileged process (the service sets another account's entries aside instead).
Status RemoveAll(std::string_view path);
// Renames from over to, replacing an existing file (on Windows with write-through). A
// target that readers hold open with delete sharing (as OpenFile opens) is replaced too
// where the system offers POSIX-semantics renames (Windows 10 1607 and later, on NTFS);
// elsewhere on Windows such a rename is refused with "Access is denied".
Status Rename(std::string_view from, std::string_view to);
Result<FileInfo> Stat(std::string_view path);
// The entries of a directory, sorted by name, without "." and "..".
Result<std::vector<DirEntry>> ReadDir(std::string_view path);
// Flushes a directory's entries to disk after a rename or create (POSIX); Windows has
// no such call and this succeeds without doing anything.
Status SyncDir(std::string_view path);
// Sets a file's access and modification times.
Status Chtimes(std::string_view path, Time atime, Time mtime);

// A seam for tests of the code above this layer, which cannot make a disk fail on cue.
// While a hook is set, the calls below ask it first with their op and path: SyncDir
// ("sync"), OpenFile ("open"), Stat and File::Stat ("stat"), File::Read ("read"),
// File::Write ("write"), File::Seek ("seek"), File::Sync ("fsync"), Rename ("rename", the source path) and
// Remove ("remove"); File::Close asks ("close") after releasing the file. An error the
// hook returns is taken as the system's (wrapped in a PathError as a real one would be),
// except that a "write" answered with ShortWriteError(n, ...) writes n bytes at most and
// then stops as a system that takes no more without an error would.
// An empty hook removes it.
using OSFaultHook = std::function<Error(std::string_view op, std::string_view path)>;
void SetOSFaultHookForTesting(OSFaultHook hook);
namespace os_detail {
Error InjectedFault(std::string_view op, std::string_view path);
// How many of total bytes the system will take in one File::Write: total, fewer when the
// hook asks for a short write, or the hook's error.
Result<size_t> WriteLimit(std::string_view path, size_t total);
}  // namespace os_detail

// The system's directory for temporary files.
std::string TempDir();
Result<std::string> Getwd();

std::string Getenv(std::string_view name);
std::optional<std::string> LookupEnv(std::string_view name);
Status Setenv(std::string_view name, std::string_view value);
Status Unsetenv(std::string_view name);

// Ends the process with the code after flushing the standard streams.
[[noreturn]] void Exit(int code);

// Paths with Go's path/filepath semantics for the platform: '/' on POSIX; on Windows
// '\\' (with '/' accepted on input) and volume names such as "C:" or "\\\\host\\share".
inline constexpr char kPathSeparator =
#ifdef _WIN32
    '\\';
#else
    '/';
#endif
bool IsPathSeparator(char c);
std::string Clean(std::string_view path);
std::string Join(std::initializer_list<std::string_view> parts);
inline std::string Join(std::string_view a, std::string_view b) { return Join({a, b}); }
std::string Dir(std::string_view path);
std::string Base(std::string_view path);
std::string Ext(std::string_view path);
bool IsAbs(std::string_view path);
// The cleaned absolute form of path (joined with the working directory if relative).
Result<std::string> Abs(std::string_view path);
// The volume name at the start of path ("C:", "\\\\host\\share"); always "" on POSIX.
std::string VolumeName(std::string_view path);

}  // namespace numir::base
