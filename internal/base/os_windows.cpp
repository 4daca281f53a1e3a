// Win32 implementation of os.h: wide-character calls, UTF-8 paths converted to UTF-16.
#include <windows.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "internal/base/os.h"

namespace numir::base {

namespace {

// Converts UTF-8 to UTF-16; fails on malformed input or an embedded NUL.
bool Widen(std::string_view s, std::wstring& out) {
  // out is cleared first, so after a failure it holds no text from an earlier use. Empty input
  // succeeds early because MultiByteToWideChar treats a length of 0 as an error.
  out.clear();
  if (s.empty()) return true;
  // The result is later passed on as c_str(), which would end at the NUL: "f\0x" would then
  // silently name the file "f".
  if (s.find('\0') != std::string_view::npos) return false;
  // The first call only measures. As the length is given explicitly, n doesn't count a terminator
  // and is exactly the size out needs.
  int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()),
                              nullptr, 0);
  if (n <= 0) return false;
  out.resize(static_cast<size_t>(n));
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()),
                      out.data(), n);
  return true;
}

// Converts UTF-16 to UTF-8, measuring first and then filling. With flags 0 an unpaired surrogate
// is replaced rather than reported, so a file name containing one doesn't convert back to the same
// name.
std::string Narrow(const wchar_t* s, size_t len) {
  if (len == 0) return "";
  int n = WideCharToMultiByte(CP_UTF8, 0, s, static_cast<int>(len), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(std::max(n, 0)), '\0');
  if (n > 0) WideCharToMultiByte(CP_UTF8, 0, s, static_cast<int>(len), out.data(), n, nullptr, nullptr);
  return out;
}

// Takes the code as an argument instead of calling GetLastError itself, so callers can capture it
// before another API call overwrites it.
Error PathLastError(std::string_view op, std::string_view path, DWORD code) {
  return PathError(op, path, OSError(code));
}

// Converts a path for a Win32 call. A path that can't be converted is reported as
// ERROR_INVALID_NAME under the caller's operation, in the same form as a failure of the system
// call.
Result<std::wstring> WPath(std::string_view op, std::string_view path) {
  std::wstring w;
  if (!Widen(path, w)) return Fail(PathLastError(op, path, ERROR_INVALID_NAME));
  return w;
}

int64_t FileTimeToUnixNano(const FILETIME& ft) {
  uint64_t t = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  // 100 ns ticks since 1601-01-01.
  constexpr int64_t kEpochDiff = 116444736000000000LL;
  // The offset is the distance from 1601 to 1970 in ticks. A tick count of 116444736010000000
  // leaves 10000000 ticks, which times 100 is 1000000000 ns, one second after the Unix epoch.
  return (static_cast<int64_t>(t) - kEpochDiff) * 100;
}

// Windows keeps no permission bits here, so they are made up from the attributes. The directory
// test comes first because the read-only attribute doesn't make a directory unwritable.
FileMode ModeFromAttributes(DWORD attrs) {
  if (attrs & FILE_ATTRIBUTE_DIRECTORY) return 0777;
  return (attrs & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
}

HANDLE H(void* h) { return static_cast<HANDLE>(h); }

}  // namespace

std::string OSErrorText(int64_t code) {
  wchar_t* buf = nullptr;
  // With ALLOCATE_BUFFER the system allocates the text and stores its address in buf, hence the
  // cast of &buf and the LocalFree below. IGNORE_INSERTS leaves placeholders such as %1 in the
  // text, since there are no arguments to fill them.
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                               FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, static_cast<DWORD>(code), MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                           reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  if (n == 0 || !buf) {
    // The English text may not be installed; language 0 lets the system choose one that is.
    n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                           FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  }
  if (n == 0 || !buf) return "winapi error #" + std::to_string(code);
  while (n > 0 && (buf[n - 1] == L'\n' || buf[n - 1] == L'\r')) n--;
  // The system's messages end in a line break, which was dropped above so that the text can be put
  // inside a longer message.
  std::string s = Narrow(buf, n);
  LocalFree(buf);
  return s;
}

// Builds the error for a Win32 code and attaches the portable sentinel that Is() looks for. Codes
// outside these groups still carry their number and text but match none of the three sentinels.
Error OSError(int64_t code) {
  std::vector<Error> causes;
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH: causes.push_back(ErrNotExist); break;
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS:
    // A directory that isn't empty counts as ErrExist, which callers of Remove can test for.
    case ERROR_DIR_NOT_EMPTY: causes.push_back(ErrExist); break;
    case ERROR_ACCESS_DENIED:
    // Another process holding the file without sharing it is reported like a denied access.
    case ERROR_SHARING_VIOLATION: causes.push_back(ErrPermission); break;
    default: break;
  }
  return Error::FromOS(OSErrorText(code), code, std::move(causes));
}

// The source gives up the handle, so just one of the two objects closes it. The moved-from File
// reports is_open() as false.
File::File(File&& o) noexcept : handle_(o.handle_), name_(std::move(o.name_)) { o.handle_ = nullptr; }

File& File::operator=(File&& o) noexcept {
  // Without this check a self-assignment would close the handle and then keep it.
  if (this != &o) {
    if (handle_) CloseHandle(H(handle_));
    handle_ = o.handle_;
    name_ = std::move(o.name_);
    o.handle_ = nullptr;
  }
  return *this;
}

File::~File() {
  // The destructor can't report a failed close; code that needs to know calls Close() first, which
  // leaves nothing to do here.
  if (handle_) CloseHandle(H(handle_));
}

bool File::is_open() const { return handle_ != nullptr; }

Result<File> OpenFile(std::string_view path, int flags, FileMode mode) {
  // The hook is asked before the path is converted or the file touched, so an injected failure
  // neither creates nor truncates it.
  if (Error e = os_detail::InjectedFault("open", path)) return Fail(e);
  NUMIR_TRY(std::wstring w, WPath("open", path));
  DWORD access = 0;
  // The low two bits hold the access mode; the other flags are separate bits, tested below. A
  // value that is neither write nor read-write opens for reading.
  switch (flags & 3) {
    case kOpenWrite: access = GENERIC_WRITE; break;
    case kOpenReadWrite: access = GENERIC_READ | GENERIC_WRITE; break;
    default: access = GENERIC_READ; break;
  }
  if (flags & kOpenAppend) {
    // Appending: every write goes to the end.
    access &= ~static_cast<DWORD>(GENERIC_WRITE);
    access |= FILE_APPEND_DATA | FILE_WRITE_ATTRIBUTES | SYNCHRONIZE;
  }
  DWORD disposition = OPEN_EXISTING;
  bool create = flags & kOpenCreate, excl = flags & kOpenExclusive, trunc = flags & kOpenTruncate;
  // The most specific combination is tested first. Create with exclusive wins over truncate, since
  // a newly made file is empty anyway; exclusive without create has no effect.
  if (create && excl) {
    disposition = CREATE_NEW;
  } else if (create && trunc) {
    disposition = CREATE_ALWAYS;
  } else if (create) {
    disposition = OPEN_ALWAYS;
  } else if (trunc) {
    disposition = TRUNCATE_EXISTING;
  }
  DWORD attrs = FILE_ATTRIBUTE_NORMAL;
  // Of the mode only the owner's write bit matters here. The attribute applies to the file being
  // created, and the handle returned by that same call can still write to it.
  if (create && !(mode & 0200)) attrs = FILE_ATTRIBUTE_READONLY;
  // Sharing deletion lets others rename or remove the file while it is open, as on POSIX.
  // FILE_FLAG_BACKUP_SEMANTICS is what allows CreateFileW to open a directory.
  HANDLE h = CreateFileW(w.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, disposition, attrs | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD err = GetLastError();
    // Truncating an existing file opened for create: CREATE_ALWAYS on a hidden or
    // read-only file fails; the caller gets the access error as Go does.
    return Fail(PathLastError("open", path, err));
  }
  File f;
  // From here on the File owns the handle and its destructor closes it.
  f.handle_ = h;
  f.name_ = std::string(path);
  return f;
}

Result<size_t> File::Read(std::span<uint8_t> out) {
  if (!handle_) return Fail(PathError("read", name_, ErrFileClosed));
  if (Error e = os_detail::InjectedFault("read", name_)) return Fail(e);
  // ReadFile takes a 32-bit count, so a larger buffer is filled at most 1 GiB per call. Callers
  // must expect fewer bytes than they asked for.
  DWORD want = static_cast<DWORD>(std::min<size_t>(out.size(), 1u << 30));
  DWORD got = 0;
  if (!::ReadFile(H(handle_), out.data(), want, &got, nullptr)) {
    DWORD err = GetLastError();
    // A pipe whose writer has closed is an ordinary end of input, so both codes give 0 like the
    // end of a file.
    if (err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF) return size_t{0};
    return Fail(PathLastError("read", name_, err));
  }
  return static_cast<size_t>(got);
}

// Writes all the data or fails. WriteLimit sets how many bytes may go out, which lets a test hook
// cause a partial write; with empty data the loop doesn't run and the result is success.
Status File::Write(std::span<const uint8_t> data) {
  if (!handle_) return Fail(PathError("write", name_, ErrFileClosed));
  NUMIR_TRY(const size_t limit, os_detail::WriteLimit(name_, data.size()));
  size_t done = 0;
  while (done < data.size()) {
    // With 8 bytes and a limit of 3, the first round writes 3. In the second the chunk is 0, the
    // system call is skipped, wrote stays 0, and the short write below reports 3 of 8.
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(limit - done, 1u << 30));
    DWORD wrote = 0;
    if (chunk != 0 && !::WriteFile(H(handle_), data.data() + done, chunk, &wrote, nullptr)) {
      return Fail(PathLastError("write", name_, GetLastError()));
    }
    // Also ends the loop when the system accepts a write but takes no bytes; otherwise it would
    // spin forever.
    if (wrote == 0) return Fail(PathError("write", name_, ShortWriteError(done, data.size())));
    done += wrote;
  }
  return Ok();
}

// Offsets count from the start of the file, as FILE_BEGIN says, not from the current position.
Status File::Seek(int64_t offset) {
  if (!handle_) return Fail(PathError("seek", name_, ErrFileClosed));
  if (Error e = os_detail::InjectedFault("seek", name_)) return Fail(e);
  LARGE_INTEGER to;
  to.QuadPart = offset;
  if (!SetFilePointerEx(H(handle_), to, nullptr, FILE_BEGIN)) return Fail(PathLastError("seek", name_, GetLastError()));
  return Ok();
}

Status File::Sync() {
  if (!handle_) return Fail(PathError("sync", name_, ErrFileClosed));
  // The hook sees "fsync" here and "sync" in SyncDir, so a test can fail one without the other.
  if (Error e = os_detail::InjectedFault("fsync", name_)) return Fail(e);
  if (!FlushFileBuffers(H(handle_))) return Fail(PathLastError("sync", name_, GetLastError()));
  return Ok();
}

Status File::Chmod(FileMode mode) {
  if (!handle_) return Fail(PathError("chmod", name_, ErrFileClosed));
  // The record also carries the timestamps, so it is read first and written back with only the
  // attributes changed.
  FILE_BASIC_INFO info{};
  if (!GetFileInformationByHandleEx(H(handle_), FileBasicInfo, &info, sizeof info)) {
    return Fail(PathLastError("chmod", name_, GetLastError()));
  }
  DWORD attrs = info.FileAttributes;
  if (mode & 0200) {
    attrs &= ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
  } else {
    attrs |= FILE_ATTRIBUTE_READONLY;
  }
  // An attribute value of 0 in this record means "leave unchanged". If read-only was the last flag
  // set, clearing it gives 0, and without NORMAL the file would stay read-only.
  if (attrs == 0) attrs = FILE_ATTRIBUTE_NORMAL;
  if (attrs == info.FileAttributes) return Ok();
  info.FileAttributes = attrs;
  if (!SetFileInformationByHandle(H(handle_), FileBasicInfo, &info, sizeof info)) {
    return Fail(PathLastError("chmod", name_, GetLastError()));
  }
  return Ok();
}

// Accepts the ids and does nothing, so shared callers need no special case for Windows.
Status File::Chown(uint32_t, uint32_t) { return Ok(); }

Result<FileInfo> File::Stat() {
  if (!handle_) return Fail(PathError("stat", name_, ErrFileClosed));
  if (Error e = os_detail::InjectedFault("stat", name_)) return Fail(e);
  BY_HANDLE_FILE_INFORMATION bh{};
  if (!GetFileInformationByHandle(H(handle_), &bh)) {
    return Fail(PathLastError("stat", name_, GetLastError()));
  }
  FileInfo fi;
  fi.name = Base(name_);
  fi.size = static_cast<int64_t>((static_cast<uint64_t>(bh.nFileSizeHigh) << 32) | bh.nFileSizeLow);
  fi.is_dir = bh.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY;
  fi.mode = ModeFromAttributes(bh.dwFileAttributes);
  fi.mtime_unix_nano = FileTimeToUnixNano(bh.ftLastWriteTime);
  // Volume serial number and file index together identify the file. They need an open handle, so
  // the path-based Stat below doesn't fill them in.
  fi.dev = bh.dwVolumeSerialNumber;
  fi.ino = (static_cast<uint64_t>(bh.nFileIndexHigh) << 32) | bh.nFileIndexLow;
  return fi;
}

Status File::Close() {
  if (!handle_) return Fail(PathError("close", name_, ErrFileClosed));
  HANDLE h = H(handle_);
  // Cleared before the close is tried: even if that fails, a second Close or the destructor won't
  // use the old handle value again.
  handle_ = nullptr;
  if (!CloseHandle(h)) return Fail(PathLastError("close", name_, GetLastError()));
  // Asked after the real close, so an injected failure doesn't leak the handle.
  if (Error e = os_detail::InjectedFault("close", name_)) return Fail(e);
  return Ok();
}

// The mode is ignored; the new directory gets its access rights by inheritance from its parent.
Status Mkdir(std::string_view path, FileMode) {
  NUMIR_TRY(std::wstring w, WPath("mkdir", path));
  if (!CreateDirectoryW(w.c_str(), nullptr)) return Fail(PathLastError("mkdir", path, GetLastError()));
  return Ok();
}

namespace {

// A read-only file refuses deletion; clear the flag and retry, as removal means it.
bool DeleteClearingReadOnly(const std::wstring& w, DWORD& err) {
  if (DeleteFileW(w.c_str())) return true;
  err = GetLastError();
  if (err == ERROR_ACCESS_DENIED) {
    DWORD attrs = GetFileAttributesW(w.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_READONLY) &&
        !(attrs & FILE_ATTRIBUTE_DIRECTORY)) {
      SetFileAttributesW(w.c_str(), attrs & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
      if (DeleteFileW(w.c_str())) return true;
      err = GetLastError();
      // The file is still there, so it gets its read-only flag back. err was saved before this
      // call, which could change the last error.
      SetFileAttributesW(w.c_str(), attrs);
    }
  }
  return false;
}

}  // namespace

Status Remove(std::string_view path) {
  if (Error e = os_detail::InjectedFault("remove", path)) return Fail(e);
  NUMIR_TRY(std::wstring w, WPath("remove", path));
  // Directories and files need different calls. If the attributes can't be read, the file branch
  // runs and its delete supplies the error, such as "not found".
  DWORD attrs = GetFileAttributesW(w.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) {
    if (RemoveDirectoryW(w.c_str())) return Ok();
    return Fail(PathLastError("remove", path, GetLastError()));
  }
  DWORD err = 0;
  if (DeleteClearingReadOnly(w, err)) return Ok();
  return Fail(PathLastError("remove", path, err));
}

// Deletes a tree depth first: the entries of a directory go before the directory itself. A missing
// path is success, so it can be repeated; the first failure stops it and leaves the rest in place.
Status RemoveAll(std::string_view path) {
  NUMIR_TRY(std::wstring w, WPath("unlinkat", path));
  if (path.empty()) return Ok();
  DWORD attrs = GetFileAttributesW(w.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return Ok();
    return Fail(PathLastError("unlinkat", path, err));
  }
  // A directory junction or symbolic link is removed itself, never followed.
  if ((attrs & FILE_ATTRIBUTE_DIRECTORY) && !(attrs & FILE_ATTRIBUTE_REPARSE_POINT)) {
    NUMIR_TRY(auto entries, ReadDir(path));
    for (const DirEntry& e : entries) {
      NUMIR_TRY_STATUS(RemoveAll(std::string(path) + "\\" + e.name));
    }
    if (!RemoveDirectoryW(w.c_str())) {
      DWORD err = GetLastError();
      // Something else may have removed the directory in the meantime, which is the wanted result
      // anyway.
      if (err != ERROR_FILE_NOT_FOUND && err != ERROR_PATH_NOT_FOUND) {
        return Fail(PathLastError("unlinkat", path, err));
      }
    }
    return Ok();
  }
  // Only directory links get here. RemoveDirectoryW removes the link and leaves the directory it
  // points to alone.
  if (attrs & FILE_ATTRIBUTE_DIRECTORY) {
    if (!RemoveDirectoryW(w.c_str())) return Fail(PathLastError("unlinkat", path, GetLastError()));
    return Ok();
  }
  DWORD err = 0;
  if (!DeleteClearingReadOnly(w, err) && err != ERROR_FILE_NOT_FOUND) {
    return Fail(PathLastError("unlinkat", path, err));
  }
  return Ok();
}

namespace {

// The handle rename with POSIX semantics (Windows 10 1607 and later, NTFS): the name moves
// even while readers that share delete hold the old target open, and they keep reading the
// content they opened. Declared here because mingw-w64 offers the record's Flags and the
// class only to newer targets than ours.
struct renameInfoEx {
  DWORD Flags;
  HANDLE RootDirectory;
  DWORD FileNameLength;
  // The name runs on past this one-element array; FileNameLength gives its size in bytes, not
  // characters.
  WCHAR FileName[1];
};
// The system reads the buffer by its own layout, so a wrong offset would be taken as a different
// handle or name. These checks turn such a mismatch into a build error.
static_assert(offsetof(renameInfoEx, RootDirectory) == offsetof(FILE_RENAME_INFO, RootDirectory));
static_assert(offsetof(renameInfoEx, FileNameLength) == offsetof(FILE_RENAME_INFO, FileNameLength));
static_assert(offsetof(renameInfoEx, FileName) == offsetof(FILE_RENAME_INFO, FileName));
// Built from the last enumerator the headers are sure to have: FileRenameInfoEx comes two places
// after it.
constexpr auto kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(FileIdExtdDirectoryRestartInfo + 2);
constexpr DWORD kRenameReplaceIfExists = 0x1, kRenamePosixSemantics = 0x2;

// Whether the POSIX-semantics rename of a regular file went through, flushed as the
// write-through rename would be. False where the system or its file system refuses it
// (older Windows, FAT, Wine), or the source is no plain file or is read-only: the caller then takes the
// path rename, which fails where a reader holds the target open.
bool RenameOverReaders(const std::wstring& from, const std::wstring& to) {
  std::wstring full(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetFullPathNameW(to.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (n == 0) return false;
    // On success GetFullPathNameW returns the length without the terminator, which is less than
    // the buffer size. If the buffer is too small it returns the size needed with the terminator,
    // so the loop grows it and tries again.
    if (n < full.size()) {
      full.resize(n);
      break;
    }
    full.resize(n);
  }
  // GENERIC_WRITE is needed for the flush below, and is why a read-only source fails here.
  // OPEN_REPARSE_POINT opens a link itself, so the check below can see it and turn it down.
  HANDLE h = CreateFileW(from.c_str(), DELETE | GENERIC_WRITE | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  bool ok = false;
  BY_HANDLE_FILE_INFORMATION fi{};
  if (GetFileInformationByHandle(h, &fi) &&
      !(fi.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))) {
    const size_t bytes = full.size() * sizeof(WCHAR);
    // The struct already has room for one character, so after the name is copied a zero terminator
    // remains from the zero-filled vector.
    std::vector<unsigned char> buf(sizeof(renameInfoEx) + bytes);
    auto* info = reinterpret_cast<renameInfoEx*>(buf.data());
    info->Flags = kRenameReplaceIfExists | kRenamePosixSemantics;
    info->FileNameLength = static_cast<DWORD>(bytes);
    std::memcpy(info->FileName, full.data(), bytes);
    ok = SetFileInformationByHandle(h, kFileRenameInfoEx, info, static_cast<DWORD>(buf.size())) != 0;
    // The entry moved; flushing the handle puts the change on disk before the answer.
    if (ok) (void)FlushFileBuffers(h);  // the rename stands either way, as with write-through
  }
  CloseHandle(h);
  return ok;
}

}  // namespace

// Tries the handle rename first, as it works while readers hold the target open, then the path
// rename, which also handles directories. Both replace an existing target file.
Status Rename(std::string_view from, std::string_view to) {
  auto fail = [&](DWORD code) {
    std::string text = "rename ";
    text.append(from);
    text += ' ';
    text.append(to);
    // The OS error is kept as the cause, so Is() and OSCode() work although the message is put
    // together by hand to name both paths.
    Error cause = OSError(code);
    text += ": " + cause.message();
    return Fail(Error(std::move(text), {cause}));
  };
  std::wstring wf, wt;
  if (!Widen(from, wf) || !Widen(to, wt)) return fail(ERROR_INVALID_NAME);
  // Asked once, before either method, so an injected fault can't fall through to the second one.
  if (Error e = os_detail::InjectedFault("rename", from)) return Fail(e);
  if (RenameOverReaders(wf, wt)) return Ok();
  if (!MoveFileExW(wf.c_str(), wt.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    DWORD err = GetLastError();
    // Code 0 would produce an error whose text says that the operation succeeded.
    return fail(err != 0 ? err : ERROR_INVALID_PARAMETER);
  }
  return Ok();
}

Result<FileInfo> Stat(std::string_view path) {
  if (Error e = os_detail::InjectedFault("stat", path)) return Fail(e);
  NUMIR_TRY(std::wstring w, WPath("stat", path));
  // Reads the attributes by path without opening the file, so it isn't held up by another
  // process's sharing mode.
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(w.c_str(), GetFileExInfoStandard, &data)) {
    return Fail(PathLastError("stat", path, GetLastError()));
  }
  FileInfo fi;
  fi.name = Base(path);
  fi.size = static_cast<int64_t>((static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow);
  fi.is_dir = data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY;
  fi.mode = ModeFromAttributes(data.dwFileAttributes);
  fi.mtime_unix_nano = FileTimeToUnixNano(data.ftLastWriteTime);
  return fi;
}

Result<std::vector<DirEntry>> ReadDir(std::string_view path) {
  std::string pattern(path);
  if (pattern.empty() || !IsPathSeparator(pattern.back())) pattern += '\\';
  // FindFirstFileW takes a pattern, not a directory: "a\\b" is searched as "a\\b\\*".
  pattern += '*';
  NUMIR_TRY(std::wstring w, WPath("open", pattern));
  WIN32_FIND_DATAW fd;
  HANDLE h = FindFirstFileW(w.c_str(), &fd);
  if (h == INVALID_HANDLE_VALUE) return Fail(PathLastError("open", path, GetLastError()));
  std::vector<DirEntry> out;
  for (;;) {
    std::string name = Narrow(fd.cFileName, wcslen(fd.cFileName));
    if (name != "." && name != "..") {
      out.push_back(DirEntry{std::move(name), (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0});
    }
    if (!FindNextFileW(h, &fd)) {
      // Saved before FindClose, which may change the last error. Running out of entries is also
      // reported as a failure, with its own code.
      DWORD err = GetLastError();
      FindClose(h);
      if (err != ERROR_NO_MORE_FILES) return Fail(PathLastError("readdir", path, err));
      break;
    }
  }
  // The order of entries depends on the file system. Sorting the UTF-8 names bytewise makes it the
  // same everywhere, with upper case before lower case.
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

// Does no flushing of its own and doesn't check that the directory exists; just the hook can make
// it fail. Rename asks for its change to be written through itself.
Status SyncDir(std::string_view path) {
  if (Error e = os_detail::InjectedFault("sync", path)) return Fail(e);
  return Ok();
}

Status Chtimes(std::string_view path, Time atime, Time mtime) {
  NUMIR_TRY(std::wstring w, WPath("chtimes", path));
  auto ft = [](Time t) {
    constexpr int64_t kEpochDiff = 116444736000000000LL;
    // The reverse of FileTimeToUnixNano. Anything finer than 100 ns is cut off by the division.
    uint64_t ticks = static_cast<uint64_t>(t.UnixNano() / 100 + kEpochDiff);
    FILETIME f;
    f.dwLowDateTime = static_cast<DWORD>(ticks);
    f.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
    return f;
  };
  HANDLE h = CreateFileW(w.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(PathLastError("chtimes", path, GetLastError()));
  const FILETIME a = ft(atime), m = ft(mtime);
  // The null argument leaves the creation time as it is.
  BOOL ok = SetFileTime(h, nullptr, &a, &m);
  // Saved before CloseHandle, which could replace it.
  DWORD err = ok ? 0 : GetLastError();
  CloseHandle(h);
  if (!ok) return Fail(PathLastError("chtimes", path, err));
  return Ok();
}

std::string TempDir() {
  wchar_t buf[MAX_PATH + 2];
  DWORD n = GetTempPathW(MAX_PATH + 1, buf);
  if (n == 0 || n > MAX_PATH + 1) return "C:\\Windows\\Temp";
  while (n > 3 && buf[n - 1] == L'\\') n--;
  return Narrow(buf, n);
}

Result<std::string> Getwd() {
  // Called with no buffer it returns the size including the terminator; the second call returns
  // the length without it, which is what Narrow needs.
  DWORD n = GetCurrentDirectoryW(0, nullptr);
  std::wstring buf(n, L'\0');
  n = GetCurrentDirectoryW(n, buf.data());
  if (n == 0) return Fail(Error("getwd: " + OSErrorText(GetLastError()), {OSError(GetLastError())}));
  return Narrow(buf.data(), n);
}

Result<std::string> Abs(std::string_view path) {
  // Paths such as "C:a" or "\\a" aren't absolute by IsAbs, so they go on to the system, which adds
  // the drive or its current directory.
  if (IsAbs(path)) return Clean(path);
  std::wstring w;
  if (!Widen(path.empty() ? std::string_view(".") : path, w)) {
    return Fail(PathLastError("abs", path, ERROR_INVALID_NAME));
  }
  DWORD n = GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
  if (n == 0) return Fail(PathLastError("abs", path, GetLastError()));
  std::wstring buf(n, L'\0');
  n = GetFullPathNameW(w.c_str(), n, buf.data(), nullptr);
  if (n == 0) return Fail(PathLastError("abs", path, GetLastError()));
  return Clean(Narrow(buf.data(), n));
}

std::optional<std::string> LookupEnv(std::string_view name) {
  std::wstring w;
  if (!Widen(name, w) || w.empty()) return std::nullopt;
  // A result of 0 doesn't say why. Resetting the code keeps an old ERROR_ENVVAR_NOT_FOUND from
  // making a variable look missing.
  SetLastError(0);
  DWORD n = GetEnvironmentVariableW(w.c_str(), nullptr, 0);
  if (n == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  std::wstring buf(n, L'\0');
  n = GetEnvironmentVariableW(w.c_str(), buf.data(), n);
  return Narrow(buf.data(), n);
}

// Gives "" both for a missing and for an empty variable; use LookupEnv to tell them apart.
std::string Getenv(std::string_view name) { return LookupEnv(name).value_or(""); }

Status Setenv(std::string_view name, std::string_view value) {
  std::wstring wn, wv;
  // The "=" check comes before the system call, since "A=B" can't be stored as a name. A NUL or
  // malformed UTF-8 in name or value is refused by Widen.
  if (name.empty() || name.find('=') != std::string_view::npos || !Widen(name, wn) || !Widen(value, wv)) {
    return Fail(Error("setenv: " + OSErrorText(ERROR_INVALID_PARAMETER), {OSError(ERROR_INVALID_PARAMETER)}));
  }
  if (!SetEnvironmentVariableW(wn.c_str(), wv.c_str())) {
    DWORD err = GetLastError();
    return Fail(Error("setenv: " + OSErrorText(err), {OSError(err)}));
  }
  return Ok();
}

Status Unsetenv(std::string_view name) {
  std::wstring wn;
  // Setenv refuses such names, so there is nothing to remove and the call succeeds.
  if (!Widen(name, wn) || wn.empty()) return Ok();
  // Passing null removes the variable. One that doesn't exist is no error, so the call can be
  // repeated.
  if (!SetEnvironmentVariableW(wn.c_str(), nullptr) && GetLastError() != ERROR_ENVVAR_NOT_FOUND) {
    DWORD err = GetLastError();
    return Fail(Error("unsetenv: " + OSErrorText(err), {OSError(err)}));
  }
  return Ok();
}

}  // namespace numir::base
